// Events and waits on several handles: CreateEventW, SetEvent, ResetEvent, WaitForSingleObjectEx,
// WaitForMultipleObjects and MsgWaitForMultipleObjectsEx.
//
// There are no asynchronous procedure calls here: an alertable wait is an ordinary wait and never
// answers WAIT_IO_COMPLETION. MsgWaitForMultipleObjectsEx waits on its handles alone (a thread's
// message queue cannot be waited on together with handles on this platform); its wake mask is
// accepted and not used.
#pragma once

#include "base/types.h"
#include "win32/wait.h"

struct SECURITY_ATTRIBUTES;

constexpr DWORD WAIT_IO_COMPLETION = 0x000000C0;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Wake masks and flags of MsgWaitForMultipleObjectsEx.
constexpr DWORD QS_KEY = 0x0001;
constexpr DWORD QS_MOUSEMOVE = 0x0002;
constexpr DWORD QS_MOUSEBUTTON = 0x0004;
constexpr DWORD QS_POSTMESSAGE = 0x0008;
constexpr DWORD QS_TIMER = 0x0010;
constexpr DWORD QS_PAINT = 0x0020;
constexpr DWORD QS_SENDMESSAGE = 0x0040;
constexpr DWORD QS_HOTKEY = 0x0080;
constexpr DWORD QS_MOUSE = QS_MOUSEMOVE | QS_MOUSEBUTTON;
constexpr DWORD QS_INPUT = QS_MOUSE | QS_KEY;
constexpr DWORD QS_ALLINPUT = QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY | QS_SENDMESSAGE;
constexpr DWORD MWMO_WAITALL = 0x0001;
constexpr DWORD MWMO_ALERTABLE = 0x0002;
constexpr DWORD MWMO_INPUTAVAILABLE = 0x0004;

// An unnamed event: manual-reset (stays signalled until ResetEvent) or auto-reset (one wait takes the
// signal). A name is refused with ERROR_INVALID_PARAMETER: events are not shared between processes
// here. Answers nullptr with the last error on failure.
HANDLE CreateEventW(SECURITY_ATTRIBUTES* security, BOOL manual_reset, BOOL initial_state, const char16_t* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD timeout_ms, BOOL alertable);
// Waits until one handle (wait_all FALSE) or every handle (TRUE) is signalled: WAIT_OBJECT_0 + the
// index of the first signalled one (wait_all: WAIT_OBJECT_0), WAIT_TIMEOUT, or WAIT_FAILED
// (ERROR_INVALID_PARAMETER for 0 or more than MAXIMUM_WAIT_OBJECTS handles, ERROR_INVALID_HANDLE).
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD timeout_ms);
// As WaitForMultipleObjects over the handles (MWMO_WAITALL: all of them). With no handles it waits
// out the timeout (an infinite wait on nothing fails with ERROR_INVALID_PARAMETER).
DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD timeout_ms, DWORD wake_mask,
                                  DWORD flags);

namespace zhk::win32 {
// Wakes the waits on several handles so that they look again; objects that become signalled call it.
void NotifyWaiters();
}  // namespace zhk::win32
