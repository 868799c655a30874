// A program built in the 8-bit character mode: CString, TCHAR and _T are 8-bit, and the framework's
// calls take them; captions come from the string table.
#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>

#include "ui/mfc/afxdlgs.h"
#include "ui/mfc/afxwin.h"
#include "ui/testing/driver.h"
#include "ui/testing/modal_script.h"
#include "ui/tests/fixture_dialog.h"

namespace {

namespace fx = zhk::ui::fixture;
using zhk::ui::testing::Click;
using zhk::ui::testing::ModalScript;
using zhk::ui::testing::Text;

// Stops the build if the character mode is not 8-bit, since the tests below would then exercise
// other types.
static_assert(std::is_same_v<CString, CStringA> && std::is_same_v<TCHAR, char>);

constexpr int kPage = 941;
constexpr UINT kSheetCaption = 942;
constexpr UINT kPageCaption = 943;

class CAnsiPage : public CPropertyPage {
 public:
  // The caption id is resolved during construction: pszTitle already holds the text right
  // afterwards. The strings must therefore be registered before a page is made.
  CAnsiPage() : CPropertyPage(kPage, kPageCaption) {}
  CString m_name = _T("pool1");

 protected:
  void DoDataExchange(CDataExchange* dx) override {
    // Carries the 8-bit member to and from a control whose text the test reads as UTF-16.
    DDX_Text(dx, fx::kEdit, m_name);
    DDV_MaxChars(dx, m_name, 12);
  }
};

class MfcAnsiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zhk::ui::testing::StartTestApplication();
    // The template's own caption differs from the string table's "General", so a test can tell
    // which of the two a page uses.
    zhk::ui::RegisterDialogTemplate(
        nullptr, DialogTemplate{kPage, u"Template caption", u"MS Sans Serif", 8, WS_CHILD | WS_CAPTION, 0, 0, 200, 100,
                                {{fx::kEdit, WC_EDIT, u"", ES_LEFT | WS_BORDER | WS_TABSTOP | WS_VISIBLE, 10, 10, 100, 14}}});
    zhk::ui::RegisterStrings(nullptr, {{kSheetCaption, u"Pool Properties"}, {kPageCaption, u"General"}});
  }
};

TEST_F(MfcAnsiTest, StringsLoadAndCaptionsComeFromTheStringTable) {
  CString text;
  EXPECT_TRUE(text.LoadString(kPageCaption));
  EXPECT_STREQ(text, "General");
  // A failed load empties the string, so the "General" from the load above does not survive.
  EXPECT_FALSE(text.LoadString(9999));
  EXPECT_TRUE(text.IsEmpty());

  CAnsiPage page;
  ASSERT_NE(page.m_psp.dwFlags & PSP_USETITLE, 0u);
  EXPECT_EQ(std::u16string(page.m_psp.pszTitle), u"General");
  CPropertyPage plain(kPage);
  EXPECT_EQ(plain.m_psp.dwFlags & PSP_USETITLE, 0u) << "no caption id: the template's caption";

  // The sheet's caption from its string id; the page's data in 8-bit text.
  CPropertySheet sheet(kSheetCaption);
  sheet.AddPage(&page);
  ModalScript script;
  // The script is set up before DoModal because that call blocks; the function runs while the
  // sheet is open. The sheet is identified by its caption, the other fields being left open.
  script.Expect({std::nullopt, u"Pool Properties", std::nullopt, [](HWND h) {
    // The edit is a child of the page's dialog and not of the sheet, so the page's window is asked
    // for first.
    auto current = reinterpret_cast<HWND>(SendMessageW(h, PSM_GETCURRENTPAGEHWND, 0, 0));
    HWND edit = GetDlgItem(current, fx::kEdit);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(Text(edit), u"pool1");
    SetWindowTextW(edit, u"pool2");
    // OK saves the page's data, which carries "pool2" into m_name, and closes the sheet.
    Click(GetDlgItem(h, IDOK));
  }});
  EXPECT_EQ(sheet.DoModal(), IDOK);
  EXPECT_STREQ(page.m_name, "pool2");

  // This sheet is not shown; it covers the constructor and SetTitle with 8-bit literals.
  CPropertySheet titled("8-bit caption");
  titled.SetTitle("Another");
  const char* cls = AfxRegisterWndClass(0);
  EXPECT_EQ(std::strncmp(cls, "Afx:", 4), 0);
}

}  // namespace
