// The fixture ActiveX control of the container tests: its class, events and members.
#pragma once

#include "base/guid.h"
#include "ui/ole/oleauto.h"

inline constexpr CLSID CLSID_TestCalendar = {0x7A3F1C20, 0x5B1E, 0x4D2A, {0x9C, 0x11, 0x2E, 0x0D, 0x4F, 0x6A, 0x8B, 0x01}};
inline constexpr IID DIID_TestCalendarEvents = {0x7A3F1C21, 0x5B1E, 0x4D2A, {0x9C, 0x11, 0x2E, 0x0D, 0x4F, 0x6A, 0x8B, 0x01}};
inline constexpr GUID LIBID_TestCalendar = {0x7A3F1C22, 0x5B1E, 0x4D2A, {0x9C, 0x11, 0x2E, 0x0D, 0x4F, 0x6A, 0x8B, 0x01}};

// Methods and properties.
constexpr DISPID kDispGetStamp = 1;  // method (out DATE): 1 January 2000, noon
constexpr DISPID kDispCaption = 2;   // property, BSTR
constexpr DISPID kDispRing = 3;      // method (long n): fires kEventRang(n, caption)
// Events.
constexpr DISPID kEventRang = 1;

constexpr int kTestCalendarBitmap = 5;
constexpr DWORD kTestCalendarMiscStatus = 0x20191;  // OLEMISC_SETCLIENTSITEFIRST | ACTIVATEWHENVISIBLE | ...
