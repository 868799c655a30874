// The text measure the template checks use: a text cut by its control is told, one that fits is not;
// every template of a module is made (pages inside a window of their own) and told by its id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/controls/commctrl.h"
#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"
#include "ui/testing/driver.h"
#include "ui/testing/layout.h"

namespace {

using Problems = std::vector<std::string>;

// A module handle of this test's own, so that no other test's templates are counted.
HINSTANCE Module() {
  // Only the address is used. A static has one fixed, non-null address for the whole run, so every
  // call answers the same handle.
  static char module;
  return reinterpret_cast<HINSTANCE>(&module);
}

TEST(LayoutTest, TemplateTextsThatDoNotFitAreToldByTemplateAndControl) {
  zhk::ui::testing::StartTestApplication();
  constexpr DWORD kShown = WS_VISIBLE;
  // Used at the same width twice: it passes at 16 units high (103) and is too tall at 8 (104), so
  // static text is measured with its lines wrapped. The buttons that do not fit are told as too
  // wide only.
  const std::u16string sentence = u"Select the storage units that you want to add to the pool.";
  struct Case {
    DialogItem item;
    Problems problems;
  } cases[] = {
      {{101, WC_STATIC, u"Computer:", kShown, 4, 4, 60, 8}, {}},
      {{102, WC_STATIC, u"Maximum disk size:", kShown, 4, 4, 30, 8},
       {"control 102 \"Maximum disk size:\"'s text is wider than the control",
        "control 102 \"Maximum disk size:\"'s text is taller than the control"}},
      {{103, WC_STATIC, sentence.c_str(), kShown, 4, 4, 100, 16}, {}},
      {{104, WC_STATIC, sentence.c_str(), kShown, 4, 4, 100, 8},
       {"control 104 \"Select the storage units that you want to add to the pool.\"'s text is taller than the "
        "control"}},
      {{105, WC_BUTTON, u"&Add...", kShown | BS_PUSHBUTTON, 4, 4, 50, 14}, {}},
      {{106, WC_BUTTON, u"Allow any client", kShown | BS_AUTOCHECKBOX, 4, 4, 40, 10},
       {"control 106 \"Allow any client\"'s text is wider than the control"}},
      {{107, WC_BUTTON, u"Restore From Snapshot", kShown | BS_PUSHBUTTON, 4, 4, 40, 14},
       {"control 107 \"Restore From Snapshot\"'s text is wider than the control"}},
  };
  // The cases take ids 301 to 307 and their pages 401 to 407. The distance of 100 keeps the two
  // ranges apart as long as there are no more than 100 cases.
  int id = 300;
  for (const Case& c : cases) {
    zhk::ui::RegisterDialogTemplate(
        Module(), DialogTemplate{++id, u"Case", u"MS Sans Serif", 8, WS_POPUP | WS_CAPTION, 0, 0, 200, 40, {c.item}});
    Problems want;
    // The expected texts leave out the template, because its id is only known here; case 102
    // becomes "template 302: control 102 ...".
    for (const std::string& p : c.problems) want.push_back("template " + std::to_string(id) + ": " + p);
    // A page (a child template) is made as well, in a window that holds it.
    zhk::ui::RegisterDialogTemplate(Module(), DialogTemplate{id + 100, u"Page", u"MS Sans Serif", 8,
                                                             WS_CHILD | DS_CONTROL, 0, 0, 200, 40, {c.item}});
    Problems page_problems = zhk::ui::testing::TemplateTextProblems(Module(), "layout_case");
    // The check goes through every template of the module, so both ids are registered again with
    // no controls. Otherwise the problems of case 102 would turn up again in case 103.
    zhk::ui::RegisterDialogTemplate(Module(), DialogTemplate{id, u"", nullptr, 8, WS_POPUP, 0, 0, 10, 10, {}});
    zhk::ui::RegisterDialogTemplate(Module(), DialogTemplate{id + 100, u"", nullptr, 8, WS_POPUP, 0, 0, 10, 10, {}});
    Problems both = want;
    // The lists are compared in order: the problems of the popup come first, then the same ones
    // under the page's higher id.
    for (const std::string& p : c.problems) both.push_back("template " + std::to_string(id + 100) + ": " + p);
    EXPECT_EQ(page_problems, both) << "case " << c.item.id;
  }
}

TEST(LayoutTest, AReportListsColumnNarrowerThanItsTitleIsTold) {
  zhk::ui::testing::StartTestApplication();
  constexpr int kList = 1, kDialog = 900;
  zhk::ui::RegisterDialogTemplate(
      nullptr, DialogTemplate{kDialog, u"Columns", u"MS Sans Serif", 8, WS_POPUP | WS_CAPTION, 0, 0, 200, 80,
                              {{kList, WC_LISTVIEW, nullptr, WS_VISIBLE | LVS_REPORT, 4, 4, 190, 70}}});
  HWND dialog = CreateDialogParamW(nullptr, kDialog, nullptr, nullptr, 0);
  ASSERT_NE(dialog, nullptr);
  HWND list = GetDlgItem(dialog, kList);
  struct Column {
    const char16_t* title;
    int width;
  } columns[] = {{u"Unit", 60}, {u"Free Space (MB)", 40}, {u"Type", 60}};
  // The bound has to follow the number of entries in columns.
  for (int i = 0; i < 3; ++i) {
    // The mask says that only the text and the width are filled in. The cast is needed because the
    // struct's text pointer is not const, though inserting a column only reads it.
    LVCOLUMNW c{LVCF_TEXT | LVCF_WIDTH, 0, columns[i].width, const_cast<LPWSTR>(columns[i].title), 0, i};
    SendMessageW(list, LVM_INSERTCOLUMNW, WPARAM(i), reinterpret_cast<LPARAM>(&c));
  }
  ShowWindow(dialog, SW_SHOW);
  zhk::ui::testing::Pump();
  // Columns count from 0, so column 1 is the second. The 40 px is the width it was given, not the
  // width its title needs, and the quotes before it are empty because the list has no text of its
  // own. The other two titles fit their 60 pixels and are not told.
  EXPECT_EQ(zhk::ui::testing::TextProblems(dialog),
            Problems{"control 1 \"\"'s column 1 \"Free Space (MB)\" is narrower than its title (40 px)"});
  DestroyWindow(dialog);
}

}  // namespace
