// What the wizards' tests share: a wizard started from its folder's New item in the console host and
// driven page by page inside its sheet, the modals it brings in order, and readers of the pages.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "netdisk/tests/console_fixture.h"
#include "netdisk/wizards/wizard_page.h"
#include "ui/controls/commctrl.h"
#include "ui/testing/driver.h"

namespace zhk::netdisk::testing {

using zhk::ui::testing::Text;

// The sheet's current page.
inline HWND CurrentPage(HWND sheet) { return PropSheet_GetCurrentPageHwnd(sheet); }
inline std::u16string ItemText(HWND sheet, int id) { return Text(GetDlgItem(CurrentPage(sheet), id)); }
inline void SetItem(HWND sheet, int id, const char16_t* text) { SetDlgItemTextW(CurrentPage(sheet), id, text); }
inline void Press(HWND sheet, int button) { SendMessageW(sheet, WM_COMMAND, WPARAM(button), 0); }
inline void Next(HWND sheet) { Press(sheet, ID_WIZNEXT); }
inline void Back(HWND sheet) { Press(sheet, ID_WIZBACK); }
inline void Finish(HWND sheet) { Press(sheet, ID_WIZFINISH); }
inline void Cancel(HWND sheet) { Press(sheet, IDCANCEL); }
inline bool Enabled(HWND sheet, int id) { return IsWindowEnabled(GetDlgItem(sheet, id)) != FALSE; }
// The wizard's buttons as enabled now: "B" Back, "N" Next, "F" Finish.
inline std::string Buttons(HWND sheet) {
  std::string out;
  if (Enabled(sheet, ID_WIZBACK)) out += "B";
  if (Enabled(sheet, ID_WIZNEXT)) out += "N";
  if (Enabled(sheet, ID_WIZFINISH)) out += "F";
  return out;
}

// A list view's rows, each its cells' texts joined by " | ".
inline std::vector<std::u16string> ListRows(HWND list, int columns = 2) {
  std::vector<std::u16string> rows;
  const int count = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    std::u16string row;
    for (int c = 0; c < columns; ++c) {
      WCHAR buffer[260] = {};
      LVITEMW item{};
      item.iSubItem = c;
      item.pszText = buffer;
      item.cchTextMax = 260;
      SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(i), reinterpret_cast<LPARAM>(&item));
      row += (c == 0 ? u"" : u" | ") + std::u16string(buffer);
    }
    rows.push_back(row);
  }
  return rows;
}
inline std::vector<std::u16string> PageRows(HWND sheet, int columns = 2) {
  return ListRows(GetDlgItem(CurrentPage(sheet), IDC_WIZ_LIST), columns);
}
// Selects (or, with `selected` false, deselects) row `row` of the page's list.
inline void SelectRow(HWND sheet, int row, bool selected = true) {
  LVITEMW item{};
  item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  item.state = selected ? LVIS_SELECTED | LVIS_FOCUSED : 0;
  SendMessageW(GetDlgItem(CurrentPage(sheet), IDC_WIZ_LIST), LVM_SETITEMSTATE, WPARAM(row),
               reinterpret_cast<LPARAM>(&item));
}

class WizardFixture : public ConsoleFixture {
 protected:
  // Starts the wizard of `folder` from its New item `item`: `drive` runs inside the wizard's sheet
  // (captioned `title`), and `modals` are the dialogs and boxes expected on the way, in order. Answers
  // the calls made from the command on.
  std::string RunWizard(const char16_t* folder, const char16_t* item, const char16_t* title,
                        const std::function<void(HWND)>& drive, std::vector<ModalStep> modals = {}) {
    EXPECT_TRUE(console_->SelectScope(0, PathOf(folder)));
    zhk::ui::testing::Pump();
    Calls();
    ModalScript script;
    script.Expect({std::nullopt, std::u16string(title), std::nullopt,
                   [&](HWND sheet) {
                     zhk::ui::testing::Pump();
                     drive(sheet);
                   },
                   std::chrono::milliseconds(60000)});
    for (auto& m : modals) script.Expect(m);
    EXPECT_TRUE(console_->MenuCommand(0, std::u16string(u"New/") + item));
    EXPECT_EQ(script.Pending(), 0u);
    // The hand-offs the wizard posted reach the console now.
    zhk::ui::testing::Pump();
    return Calls();
  }
  int Pages() { return reinterpret_cast<KeloPartsPageCountFunction>(dlsym(snapin_module_, "KeloPartsPageCount"))(); }
};

}  // namespace zhk::netdisk::testing
