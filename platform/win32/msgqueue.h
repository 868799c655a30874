// Thread message queues: what a service's main loop needs (GetMessageW, PostThreadMessageW,
// DispatchMessageW, WM_QUIT). There are no windows here: messages are posted to threads, and
// DispatchMessageW has no window procedure to call.
//
// Every thread of the process has a queue from its first post or get: a message posted to a thread
// before it first asks for one waits for it (a thread id that names no thread of this process answers
// ERROR_INVALID_THREAD_ID). Thread ids are the system's (gettid).
#pragma once

#include <cstdint>

#include "base/types.h"

struct HWND__;
using HWND = HWND__*;
using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

struct POINT {
  LONG x;
  LONG y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;  // GetTickCount when posted
  POINT pt;
};

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

DWORD GetCurrentThreadId();
// Waits for the next message of the calling thread's queue within [filter_min, filter_max] (both 0:
// any). Answers 0 for WM_QUIT, -1 (ERROR_INVALID_ADDRESS) for a null `msg` or a window filter, else
// non-zero.
BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filter_min, UINT filter_max);
// As GetMessageW without waiting: FALSE when no message is there.
BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove);
BOOL PostThreadMessageW(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam);
// Posts WM_QUIT with `exit_code` to the calling thread.
void PostQuitMessage(int exit_code);
// Thread messages have no window: nothing to call, answers 0.
LRESULT DispatchMessageW(const MSG* msg);
BOOL TranslateMessage(const MSG* msg);

namespace zhk::win32 {

// The thread that has windows (the user-interface stand-in's GUI thread) keeps its messages in the
// windowing layer's queue, whose loop also lets the toolkit run. That layer registers its queue here
// once; from then on GetMessageW, PeekMessageW and PostQuitMessage called on that thread,
// PostThreadMessageW to it, and DispatchMessageW of a message for a window go to it.
struct WindowQueue {
  DWORD thread_id;
  BOOL (*get)(MSG* msg, HWND hwnd, UINT filter_min, UINT filter_max);
  BOOL (*peek)(MSG* msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove);
  BOOL (*post)(UINT message, WPARAM wparam, LPARAM lparam);
  void (*post_quit)(int exit_code);
  LRESULT (*dispatch)(const MSG* msg);
};
// `queue` must outlive the process's use of it; nullptr removes it.
void SetWindowQueue(const WindowQueue* queue);

}  // namespace zhk::win32
