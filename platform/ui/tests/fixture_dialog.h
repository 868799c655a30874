// The fixture dialog: one control of each class and kind the stand-in builds, in a template whose font
// the tests choose. Used by the dialog tests and by the program that opens it in a real window.
#pragma once

#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"

namespace zhk::ui::fixture {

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
};

inline DialogTemplate FixtureTemplate(int id, const char16_t* face, int points) {
  return DialogTemplate{
      id, u"Fixture", face, points, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 240, 170,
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
          {kPush, WC_BUTTON, u"&Apply", BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 7, 149, 50, 14},
          {IDOK, WC_BUTTON, u"OK", BS_DEFPUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 129, 149, 50, 14},
          {IDCANCEL, WC_BUTTON, u"Cancel", BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE, 183, 149, 50, 14},
      }};
}

}  // namespace zhk::ui::fixture
