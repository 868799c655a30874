// The fixture control written in the framework's shape (an 8-bit module): its class, its page, its
// members and ids.
#pragma once

#include "base/guid.h"
#include "ui/ole/oleauto.h"

inline constexpr CLSID CLSID_TestClock = {0x3E9B0A10, 0x77C4, 0x4B5E, {0xA1, 0x02, 0x6D, 0x5F, 0x19, 0x8E, 0x40, 0x21}};
inline constexpr CLSID CLSID_TestClockPage = {0x3E9B0A11, 0x77C4, 0x4B5E, {0xA1, 0x02, 0x6D, 0x5F, 0x19, 0x8E, 0x40, 0x21}};
inline constexpr IID DIID_TestClock = {0x3E9B0A12, 0x77C4, 0x4B5E, {0xA1, 0x02, 0x6D, 0x5F, 0x19, 0x8E, 0x40, 0x21}};
inline constexpr IID DIID_TestClockEvents = {0x3E9B0A13, 0x77C4, 0x4B5E, {0xA1, 0x02, 0x6D, 0x5F, 0x19, 0x8E, 0x40, 0x21}};

constexpr DISPID kClockFont = 1;           // property: the font of the control's field
constexpr DISPID kClockGetTime = 2;        // method ([out] DATE*)
constexpr DISPID kClockSetTime = 3;        // method (DATE): shows "HH:MM", tells the host, fires kClockTimeSet
constexpr DISPID kClockAmbientPoints = 4;  // method ([out] long*): the site's font size in points
constexpr DISPID kClockTimeSet = 1;        // event (DATE)

constexpr int kClockField = 10;           // the control's child edit (made only when the program runs)
constexpr int kClockPage = 100;           // the page's template
constexpr int kClockPageEnabled = 101;    // the page's check box: the control's Enabled
constexpr unsigned kClockPageCaption = 1;  // "General"
