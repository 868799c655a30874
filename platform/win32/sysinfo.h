// The computer's name and the clock: GetComputerName, GetTickCount, Sleep, GetSystemTime, GetLocalTime.
//
// The computer's name is the node's: the value "ComputerName" under HKEY_LOCAL_MACHINE
// "SYSTEM\CurrentControlSet\Control\ComputerName\ComputerName". A node without that value (or without
// a store) answers the Linux host name, up to its first '.', upper-cased and cut to
// MAX_COMPUTERNAME_LENGTH characters. Times come from the process clock (base/clock.h), so a test's
// ManualClock moves them; Sleep always waits in real time.
#pragma once

#include <string>

#include "base/filetime.h"
#include "base/types.h"

constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;

// `size`: the room in characters on entry (terminator included), the name's length on success. A short
// room answers FALSE with ERROR_BUFFER_OVERFLOW and the room needed (terminator included) in *size.
BOOL GetComputerNameW(WCHAR* buffer, DWORD* size);
BOOL GetComputerNameA(char* buffer, DWORD* size);

// Milliseconds since an arbitrary start, wrapping at 2^32.
DWORD GetTickCount();
void Sleep(DWORD milliseconds);
void GetSystemTime(SYSTEMTIME* time);             // UTC
void GetLocalTime(SYSTEMTIME* time);              // the Linux time zone of the process
void GetSystemTimeAsFileTime(FILETIME* time);     // UTC

// The user's default language: the low 16 bits of the locale id written in hexadecimal in the value
// "Locale" of HKEY_CURRENT_USER "Control Panel\International" ("00000411" is Japanese); without it,
// or for text that is no such number, US English (0x0409).
using LANGID = WORD;
LANGID GetUserDefaultLangID();
constexpr WORD PRIMARYLANGID(LANGID lang) { return WORD(lang & 0x3FF); }
constexpr WORD LANG_CHINESE = 0x04;
constexpr WORD LANG_JAPANESE = 0x11;
constexpr WORD LANG_KOREAN = 0x12;

namespace zhk::win32 {
inline constexpr const char16_t* kInternationalKey = u"Control Panel\\International";
inline constexpr const char16_t* kComputerNameKey =
    u"SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
inline constexpr const char16_t* kComputerNameValue = u"ComputerName";
// The name GetComputerName answers.
std::u16string LocalComputerName();
}  // namespace zhk::win32
