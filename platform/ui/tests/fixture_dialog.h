// The fixture dialog: one control of each class and kind the stand-in builds, in a template whose font
// the tests choose. Used by the dialog tests and by the program that opens it in a real window.
#pragma once

#include "ui/controls/commctrl.h"
#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"
#include "ui/gdi/wingdi.h"
#include "ui/resources/resources.h"

namespace zhk::ui::fixture {

// Supplies a dialog template with many kinds of control, together with the icon, bitmap and window
// class it depends on. RegisterFixtureResources has to run before a dialog is made from
// FixtureTemplate, since the template names the painted class and the icon registered there.
// FixtureTemplate only returns data; the caller registers it, creates the dialog and shows it. The
// painted window fetches the bitmap by id each time it paints, so that resource is needed for as
// long as the dialog is open. Resources and class all belong to the null module.
enum : int {
  kPush = 101,
  kCheck = 102,
  kAutoCheck = 103,
  kRadio1 = 104,
  kRadio2 = 105,
  kGroup = 106,
  kEdit = 107,
  kDigits = 108,
  kUpper = 109,
  kReadOnly = 110,
  kMulti = 111,
  kStatic = 112,
  kDropDown = 113,
  kDropList = 114,
  kRightEdit = 115,
  kList = 116,
  kListView = 117,
  kSpinEdit = 118,
  kSpin = 119,
  kMasked = 120,
  kToolbar = 121,
  kIcon = 122,
  kPicture = 123,
  kPainted = 124,
  kSeparator = 125,
};

// Resources of the fixture: an icon, a bitmap with a colour table, and the class of a window that
// paints a sunken 3D frame on the window colour with the bitmap stretched inside.
enum : int { kIconResource = 300, kBitmapResource = 301 };
inline constexpr const char16_t* kPaintedClass = u"ZhkFixturePainted";

inline LRESULT PaintedProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Everything but painting gets the default handling, so the window keeps no state and draws from
  // scratch each time.
  if (message != WM_PAINT) return DefWindowProcW(hwnd, message, wparam, lparam);
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT r;
  GetClientRect(hwnd, &r);
  FillRect(dc, &r, reinterpret_cast<HBRUSH>(std::uintptr_t(COLOR_WINDOW + 1)));
  // BF_ADJUST moves r inward past the edge just drawn, so the steps below work on the inside of
  // the frame.
  DrawEdge(dc, &r, EDGE_SUNKEN, BF_RECT | BF_ADJUST);
  // Loaded anew for each paint, so it has to be deleted before the procedure returns or each
  // repaint would leak a bitmap.
  HBITMAP bitmap = LoadBitmapW(nullptr, MAKEINTRESOURCEW(kBitmapResource));
  HDC memory = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BITMAP bm;
  GetObjectW(bitmap, sizeof bm, &bm);
  // Leaves a ring of window colour 2 pixels wide between the sunken edge and the bitmap. With the
  // 2-pixel edge itself, the picture starts 4 pixels in from each side.
  InflateRect(&r, -2, -2);
  // The source size is read from the bitmap, so the whole picture is stretched to the space left,
  // whatever its own size.
  StretchBlt(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, memory, 0, 0, bm.bmWidth, bm.bmHeight, SRCCOPY);
  // The bitmap must be out of the memory DC before it is deleted, so the old object goes back
  // first.
  SelectObject(memory, old);
  DeleteDC(memory);
  DeleteObject(bitmap);
  EndPaint(hwnd, &ps);
  return 0;
}

inline void RegisterFixtureResources() {
  // A 16 by 16 icon at 4 bits per pixel: a red square on a magenta (see-through) ground.
  std::vector<std::uint32_t> icon(16 * 16, 1);
  // Rows and columns 4 to 11 get index 2, red, which leaves a magenta border 4 pixels wide on
  // every side. Index 0, black, is not used by any pixel.
  for (int y = 4; y < 12; ++y) {
    for (int x = 4; x < 12; ++x) icon[std::size_t(y * 16 + x)] = 2;
  }
  zhk::ui::RegisterIconResource(
      nullptr, kIconResource,
      zhk::ui::BuildPackedDib(16, 16, 4, {RGB(0, 0, 0), RGB(255, 0, 255), RGB(255, 0, 0)}, icon), RGB(255, 0, 255));
  // An 8 by 8 bitmap at 8 bits per pixel: blue on top, yellow below.
  std::vector<std::uint32_t> bits(8 * 8, 0);
  // Entry 32 is the start of row 4 in a picture 8 wide, so rows 0 to 3 stay blue and rows 4 to 7
  // turn yellow.
  for (std::size_t i = 32; i < bits.size(); ++i) bits[i] = 1;
  zhk::ui::RegisterBitmapResource(nullptr, kBitmapResource,
                                  zhk::ui::BuildPackedDib(8, 8, 8, {RGB(0, 0, 255), RGB(255, 255, 0)}, bits));
  WNDCLASSW wc{};
  wc.lpfnWndProc = PaintedProc;
  wc.lpszClassName = kPaintedClass;
  RegisterClassW(&wc);
}

// Positions and sizes are in dialog units, which scale with the font, so the face and point size
// given here decide how many pixels the dialog and its controls take. The style has no WS_VISIBLE,
// so a dialog made from this stays hidden until ShowWindow.
inline DialogTemplate FixtureTemplate(int id, const char16_t* face, int points) {
  // The order of the items matters. It is the tab order; WS_GROUP on kRadio1 and next on kCheck
  // bounds the group in which the two radio buttons exclude each other; and UDS_AUTOBUDDY makes
  // kSpin take the control just before it, so it has to follow kSpinEdit. The text "#300" of kIcon
  // spells out kIconResource and must change with it.
  return DialogTemplate{
      id, u"Fixture", face, points, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CONTEXTHELP, 0, 0, 240, 240,
      {
          {kStatic, WC_STATIC, u"&Name:", SS_LEFT | WS_VISIBLE, 7, 9, 40, 8},
          {kEdit, WC_EDIT, u"", ES_LEFT | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP | WS_VISIBLE, 50, 7, 100, 14},
          {kDigits, WC_EDIT, u"", ES_NUMBER | WS_BORDER | WS_TABSTOP | WS_VISIBLE, 50, 25, 40, 14},
          {kUpper, WC_EDIT, u"", ES_UPPERCASE | WS_BORDER | WS_TABSTOP | WS_VISIBLE, 95, 25, 55, 14},
          {kReadOnly, WC_EDIT, u"fixed", ES_READONLY | WS_BORDER | WS_VISIBLE, 50, 43, 100, 14},
          {kRightEdit, WC_EDIT, u"", ES_RIGHT | WS_BORDER | WS_TABSTOP | WS_VISIBLE, 155, 43, 40, 14},
          {kMulti, WC_EDIT, u"", ES_MULTILINE | ES_WANTRETURN | WS_BORDER | WS_TABSTOP | WS_VISIBLE, 50, 61, 100, 28},
          {kGroup, WC_BUTTON, u"Choice", BS_GROUPBOX | WS_VISIBLE, 155, 61, 78, 50},
          {kRadio1, WC_BUTTON, u"&First", BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP | WS_VISIBLE, 160, 73, 60, 10},
          {kRadio2, WC_BUTTON, u"&Second", BS_AUTORADIOBUTTON | WS_VISIBLE, 160, 86, 60, 10},
          {kCheck, WC_BUTTON, u"Plain", BS_CHECKBOX | WS_GROUP | WS_TABSTOP | WS_VISIBLE, 7, 95, 60, 10},
          {kAutoCheck, WC_BUTTON, u"&Auto", BS_AUTOCHECKBOX | WS_TABSTOP | WS_VISIBLE, 7, 108, 60, 10},
          {kDropDown, WC_COMBOBOX, u"", CBS_DROPDOWN | CBS_SORT | WS_VSCROLL | WS_TABSTOP | WS_VISIBLE, 70, 95, 80, 60},
          {kDropList, WC_COMBOBOX, u"", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP | WS_VISIBLE, 70, 113, 80, 60},
          {kList, WC_LISTBOX, nullptr, LBS_NOTIFY | LBS_SORT | WS_BORDER | WS_VSCROLL | WS_TABSTOP | WS_VISIBLE, 7, 130,
           70, 40},
          {kListView, WC_LISTVIEW, nullptr,
           LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER | WS_BORDER | WS_TABSTOP | WS_VISIBLE, 82,
           130, 110, 52},
          {kSpinEdit, WC_EDIT, u"", ES_NUMBER | WS_BORDER | WS_TABSTOP | WS_VISIBLE, 197, 130, 26, 14},
          {kSpin, UPDOWN_CLASS, nullptr,
           UDS_AUTOBUDDY | UDS_SETBUDDYINT | UDS_ARROWKEYS | UDS_NOTHOUSANDS | UDS_WRAP | WS_VISIBLE, 223, 130, 10, 14},
          {kMasked, WC_EDIT, u"", WS_BORDER | WS_TABSTOP | WS_VISIBLE, 197, 150, 36, 14},
          {kSeparator, WC_STATIC, u":", SS_CENTER | WS_VISIBLE, 197, 170, 10, 10},
          {kToolbar, TOOLBARCLASSNAME, nullptr, TBSTYLE_TOOLTIPS | CCS_NODIVIDER | CCS_NORESIZE | CCS_NOPARENTALIGN | WS_VISIBLE,
           7, 188, 100, 14},
          {kIcon, WC_STATIC, u"#300", SS_ICON | WS_VISIBLE, 112, 188, 20, 20},
          {kPicture, WC_STATIC, nullptr, SS_BLACKFRAME | WS_VISIBLE, 137, 188, 40, 24},
          {kPainted, kPaintedClass, nullptr, WS_VISIBLE, 182, 188, 51, 24},
          {kPush, WC_BUTTON, u"&Apply", BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 7, 219, 50, 14},
          {IDOK, WC_BUTTON, u"OK", BS_DEFPUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 129, 219, 50, 14},
          {IDCANCEL, WC_BUTTON, u"Cancel", BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 183, 219, 50, 14},
      }};
}

}  // namespace zhk::ui::fixture
