// The storage-unit page in a sheet and in the wizard of the host's double: the values shown in disabled
// edits, nothing ever sent, and the wizard's Next and Finish refused.
#include <QImage>

#include "tests/extension_fixture.h"
#include "ui/help/htmlhelp.h"
#include "ui/win/app.h"
#include "unitres/unit_page.h"

namespace {

using cluadmex_test::HostData;
using zhk::ui::testing::Text;

constexpr const char16_t* kGuid = u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

class StorageUnitPageTest : public cluadmex_test::ExtensionPagesTest {
 protected:
  void SetUp() override {
    cluadmex_test::ExtensionPagesTest::SetUp();
    host_.name = u"Unit 3";
    host_.type_name = u"ZHK Storage Unit";
    zhk::cluster::PropertyListBuilder b;
    b.AddDword(u"DiskNumber", 4000000000u);
    b.AddString(u"Identifier", kGuid);
    b.AddDword(u"LocalDisk", 1);
    controls_.resource_properties = b.Finish();
  }
  HostData host_;
};

TEST_F(StorageUnitPageTest, SheetShowsTheValuesReadOnlyAndSendsNothing) {
  RunPages(host_, false, [&](HWND sheet, HWND page) {
    EXPECT_EQ(Text(GetDlgItem(page, IDC_SU_NUMBER)), u"4000000000") << "unsigned";
    EXPECT_EQ(Text(GetDlgItem(page, IDC_SU_ID)), kGuid);
    for (int id : {IDC_SU_NUMBER, IDC_SU_ID}) {
      EXPECT_TRUE(IsWindowVisible(GetDlgItem(page, id)));
      EXPECT_FALSE(IsWindowEnabled(GetDlgItem(page, id)));
    }
    EXPECT_TRUE(SendMessageW(sheet, PSM_APPLY, 0, 0));
    // A screenshot: the edits' text in the disabled text colour, none in the normal one.
    zhk::ui::testing::Pump(std::chrono::milliseconds(50));
    QImage image = zhk::ui::testing::Grab(page, "unitres_storage_unit_page");
    POINT origin{0, 0};
    ClientToScreen(page, &origin);
    const int gray = qGray(qRgb(GetRValue(GetSysColor(COLOR_GRAYTEXT)), GetGValue(GetSysColor(COLOR_GRAYTEXT)),
                                GetBValue(GetSysColor(COLOR_GRAYTEXT))));
    for (int id : {IDC_SU_NUMBER, IDC_SU_ID}) {
      // Inside the edit's border: the text's pixels, none darker than the disabled text colour.
      RECT r{};
      GetWindowRect(GetDlgItem(page, id), &r);
      int text = 0, darkest = 255;
      for (int y = r.top - origin.y + 3; y < r.bottom - origin.y - 3; ++y)
        for (int x = r.left - origin.x + 3; x < r.right - origin.x - 3; ++x) {
          int level = qGray(image.pixel(x, y));
          text += level < 200;
          darkest = std::min(darkest, level);
        }
      EXPECT_GT(text, 15) << "control " << id << ": its value is drawn";
      EXPECT_GE(darkest, gray - 8) << "control " << id << ": drawn in the disabled text colour, not the normal one";
      EXPECT_LE(darkest, gray + 8) << "control " << id;
    }
  });
  EXPECT_TRUE(controls_.sent.empty()) << "nothing is ever sent";
  EXPECT_EQ(controls_.reads, 1);
}

// The wizard shows the note; Next and Finish are refused without a message, and the host's Cancel
// ends it.
TEST_F(StorageUnitPageTest, WizardRefusesNextAndFinish) {
  INT_PTR result = RunPages(host_, true, [&](HWND sheet, HWND page) {
    EXPECT_NE(Text(GetDlgItem(page, IDC_SU_NOTE)).find(u"Storage Units cannot be created by hand"), std::u16string::npos);
    EXPECT_EQ(GetDlgItem(page, IDC_SU_NUMBER), nullptr);
    for (int button : {PSBTN_NEXT, PSBTN_FINISH}) {
      PropSheet_SetWizButtons(sheet, button == PSBTN_NEXT ? PSWIZB_NEXT : PSWIZB_FINISH);
      PropSheet_PressButton(sheet, button);
      zhk::ui::testing::Pump();
      EXPECT_TRUE(IsWindow(sheet)) << "the wizard stays";
      EXPECT_EQ(PropSheet_GetCurrentPageHwnd(sheet), page);
    }
  });
  EXPECT_EQ(result, 0) << "cancelled";
  EXPECT_TRUE(controls_.sent.empty());
}

// Help: the window type defined once for the module (at its first page), the popups by control.
TEST_F(StorageUnitPageTest, HelpPopupsByControl) {
  RunPages(host_, false, [&](HWND, HWND page) {
    std::vector<zhk::ui::HelpCall> types;
    for (auto& c : zhk::ui::HelpCalls()) {
      if (c.command == HH_SET_WIN_TYPE) types.push_back(c);
    }
    ASSERT_EQ(types.size(), 1u) << "once, however many pages the module made";
    EXPECT_EQ(types[0].type_name, u"MWSHelp_UNITRESADM");
    EXPECT_EQ(types[0].caption, u"Marrowind");
    EXPECT_EQ(types[0].caller, nullptr) << "the desktop";
    std::vector<zhk::ui::HelpCall> calls;
    struct {
      int control;
      DWORD topic;
    } const table[] = {{IDC_SU_NUMBER_LABEL, 1045}, {IDC_SU_NUMBER, 1045}, {IDC_SU_ID_LABEL, 1046}, {IDC_SU_ID, 1046},
                       {IDC_PP_TITLE, 0}};
    for (auto row : table) {
      zhk::ui::ClearHelpCalls();
      HELPINFO info{sizeof(HELPINFO), HELPINFO_WINDOW, row.control, GetDlgItem(page, row.control), 0, {0, 0}};
      SendMessageW(page, WM_HELP, 0, reinterpret_cast<LPARAM>(&info));
      calls = zhk::ui::HelpCalls();
      if (row.topic == 0) {
        EXPECT_TRUE(calls.empty());
        continue;
      }
      ASSERT_EQ(calls.size(), 1u) << row.control;
      EXPECT_EQ(calls[0].inner, u"/snapin.txt");
      EXPECT_EQ(calls[0].pairs, (std::vector<std::pair<DWORD, DWORD>>{{DWORD(row.control), row.topic}}));
      EXPECT_NE(calls[0].answer, nullptr) << "the topic's popup";
    }
  });
}

}  // namespace
