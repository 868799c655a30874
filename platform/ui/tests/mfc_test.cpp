// The framework classes: message maps, data exchange with validation, pages and sheets with pages
// that delete themselves on WM_DESTROY, and CString's formatting.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "ui/mfc/afxcoll.h"
#include "ui/mfc/afxdisp.h"
#include "ui/mfc/afxdlgs.h"
#include "ui/mfc/afxgdi.h"
#include "ui/mfc/afxwin.h"
#include "ui/resources/resources.h"
#include "ui/sheets/mmc_pages.h"
#include "ui/testing/driver.h"
#include "ui/testing/modal_script.h"
#include "ui/tests/fixture_dialog.h"

namespace {

namespace fx = zhk::ui::fixture;
using zhk::ui::testing::Click;
using zhk::ui::testing::ModalScript;
using zhk::ui::testing::Text;
using zhk::ui::testing::TypeText;

constexpr int kFixture = 930;
// The page ids serve as dialog template ids, as the value OnWizardNext returns to jump, as the
// offset of a help context and, for kPageA, as a string id.
constexpr int kPageA = 931;
constexpr int kPageB = 932;
constexpr int kPageC = 933;

// Handlers and page destructors append here, and a test compares the whole list, so both the order
// and the number of events count.
std::vector<std::string> g_events;

// The member defaults are what the controls show at first; after OK the members hold what the user
// left.
class CFixtureDlg : public CDialog {
 public:
  CFixtureDlg() : CDialog(kFixture) {}
  CStringW m_name = u"pool1";
  int m_count = 5;
  int m_check = 1;
  // A zero-based index within the group: 1 is kRadio2 and 0 is kRadio1.
  int m_radio = 1;
  // A prefix is enough when loading: "Be" selects the entry "Beta".
  CStringW m_choice = u"Be";
  int m_index = 1;
  CWnd m_upper;

 protected:
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    for (const char16_t* s : {u"Alpha", u"Beta", u"Gamma"}) SendDlgItemMessage(fx::kDropDown, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
    for (const char16_t* s : {u"One", u"Two"}) SendDlgItemMessage(fx::kDropList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
    // The combo boxes were still empty while the base call ran, so selecting "Beta" and index 1
    // needs this load after the entries are added.
    UpdateData(FALSE);
    return TRUE;
  }
  // The same lines serve both directions. Each range or length check directly follows the exchange
  // of its own control, because a failed check puts the focus on the control exchanged last, and
  // the steps after it do not run.
  void DoDataExchange(CDataExchange* dx) override {
    DDX_Control(dx, fx::kUpper, m_upper);
    DDX_Text(dx, fx::kEdit, m_name);
    // On loading this also sets the edit's typing limit to 8; on saving it checks the length.
    DDV_MaxChars(dx, m_name, 8);
    DDX_Text(dx, fx::kDigits, m_count);
    DDV_MinMaxInt(dx, m_count, 1, 10);
    DDX_Check(dx, fx::kAutoCheck, m_check);
    DDX_Radio(dx, fx::kRadio1, m_radio);
    DDX_CBString(dx, fx::kDropDown, m_choice);
    DDX_CBIndex(dx, fx::kDropList, m_index);
  }
  afx_msg void OnApplyClicked() { g_events.push_back("clicked"); }
  afx_msg void OnNameChanged() { g_events.push_back("changed"); }
  afx_msg void OnListChanged() { g_events.push_back("selchange"); }
  // The sum proves that both parameters arrive and that the result travels back to the sender: 40
  // and 2 give 42.
  afx_msg LRESULT OnPing(WPARAM w, LPARAM l) { return LRESULT(w + l); }
  afx_msg void OnDestroy() {
    g_events.push_back("destroy");
    CDialog::OnDestroy();
  }
  DECLARE_MESSAGE_MAP()
};

// Ties each message or notification to its handler. The kDigits edit has no entry, so changing it
// adds nothing to g_events, while the kEdit edit adds "changed".
BEGIN_MESSAGE_MAP(CFixtureDlg, CDialog)
  ON_BN_CLICKED(fx::kPush, OnApplyClicked)
  ON_EN_CHANGE(fx::kEdit, OnNameChanged)
  ON_CBN_SELCHANGE(fx::kDropList, OnListChanged)
  ON_MESSAGE(WM_USER + 9, OnPing)
  ON_WM_DESTROY()
END_MESSAGE_MAP()

class MfcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zhk::ui::testing::StartTestApplication();
    fx::RegisterFixtureResources();
    zhk::ui::RegisterDialogTemplate(nullptr, fx::FixtureTemplate(kFixture, u"MS Sans Serif", 8));
    // The three pages share one layout with a single edit and differ in id and caption.
    for (int id : {kPageA, kPageB, kPageC}) {
      zhk::ui::RegisterDialogTemplate(
          nullptr, DialogTemplate{id, id == kPageA ? u"Welcome" : id == kPageB ? u"Name" : u"Completing", u"MS Sans Serif", 8,
                                  WS_CHILD | WS_CAPTION, 0, 0, 200, 100,
                                  {{fx::kEdit, WC_EDIT, u"", ES_LEFT | WS_BORDER | WS_TABSTOP | WS_VISIBLE, 10, 10, 100, 14}}});
    }
  }
  // The list outlives a test, so each test starts from an empty one.
  void SetUp() override { g_events.clear(); }
};

TEST_F(MfcTest, ADialogExchangesItsDataAndAFailedCheckKeepsItOpenOnTheControl) {
  CFixtureDlg dlg;
  ModalScript script;
  // The function runs inside DoModal, while dlg and its window both exist. The two message boxes
  // are expected in the order in which the failing OK clicks raise them.
  script.ExpectDialog(kFixture, [&dlg](HWND h) {
          // Loaded from the members.
          EXPECT_EQ(Text(GetDlgItem(h, fx::kEdit)), u"pool1");
          EXPECT_EQ(Text(GetDlgItem(h, fx::kDigits)), u"5");
          EXPECT_EQ(IsDlgButtonChecked(h, fx::kAutoCheck), BST_CHECKED);
          EXPECT_EQ(IsDlgButtonChecked(h, fx::kRadio2), BST_CHECKED);
          EXPECT_EQ(Text(GetDlgItem(h, fx::kDropDown)), u"Beta") << "the first entry with the prefix";
          EXPECT_EQ(SendDlgItemMessageW(h, fx::kDropList, CB_GETCURSEL, 0, 0), 1);
          // The limit was set by the length check during the load.
          EXPECT_EQ(SendDlgItemMessageW(h, fx::kEdit, EM_GETLIMITTEXT, 0, 0), 8);
          // The exchange attached the window to the member itself, so the permanent map gives back
          // its address.
          EXPECT_EQ(CWnd::FromHandlePermanent(GetDlgItem(h, fx::kUpper)), &dlg.m_upper);
          EXPECT_EQ(SendMessageW(h, WM_USER + 9, 40, 2), 42);
          // Filling the edit during start-up may have added events; the list compared at the end
          // starts here.
          g_events.clear();
          TypeText(GetDlgItem(h, fx::kEdit), "X");
          Click(GetDlgItem(h, fx::kPush));
          // Too long (the edit's limit does not cut the program's text): the message, the focus on the
          // field, the dialog stays.
          SetDlgItemTextW(h, fx::kEdit, u"pool1X789");
          // "pool1X789" has nine characters against a limit of eight. The message box opens and is
          // answered within this click, so the checks that follow see the dialog after the
          // refusal.
          Click(GetDlgItem(h, IDOK));
          EXPECT_TRUE(IsWindowVisible(h));
          EXPECT_EQ(GetFocus(), GetDlgItem(h, fx::kEdit));
          SetDlgItemTextW(h, fx::kEdit, u"pool1X");
          // Out of range: likewise.
          SetDlgItemTextW(h, fx::kDigits, u"11");
          // 11 is above the maximum of 10. The name was corrected first, because its check comes
          // earlier and would otherwise stop the save before the number is reached.
          Click(GetDlgItem(h, IDOK));
          EXPECT_TRUE(IsWindowVisible(h));
          EXPECT_EQ(GetFocus(), GetDlgItem(h, fx::kDigits));
          SetDlgItemTextW(h, fx::kDigits, u"7");
          CheckRadioButton(h, fx::kRadio1, fx::kRadio2, fx::kRadio1);
          SetDlgItemTextW(h, fx::kDropDown, u"Typed");
          // All checks pass now, so this click saves the members and ends DoModal.
          Click(GetDlgItem(h, IDOK));
        })
      .ExpectMessageBox(u"Error", u"Please enter no more than 8 characters.", IDOK)
      .ExpectMessageBox(u"Error", u"Please enter an integer between 1 and 10.", IDOK);
  EXPECT_EQ(dlg.DoModal(), IDOK);
  EXPECT_EQ(dlg.m_name, u"pool1X");
  EXPECT_EQ(dlg.m_count, 7);
  // kRadio1 was chosen, the first of the group, hence index 0.
  EXPECT_EQ(dlg.m_radio, 0);
  EXPECT_EQ(dlg.m_choice, u"Typed");
  EXPECT_EQ(dlg.m_hWnd, nullptr) << "detached with its window";
  // One "changed" for the typed X, "clicked" for the push button, two more "changed" for the two
  // texts set in the edit, and "destroy" when the window goes.
  EXPECT_EQ(g_events, (std::vector<std::string>{"changed", "clicked", "changed", "changed", "destroy"}));
}

// A wizard as the consoles build them: pages registered in a list that deletes a page when its window
// goes; the last page is the master that Cancel on another page shows.
std::vector<CPropertyPage*>* g_open_pages = nullptr;

class CTestPage : public CPropertyPage {
 public:
  // Enters itself in the open list, so g_open_pages must point to a list before a page is made.
  // Pages must come from new, because OnDestroy deletes them.
  CTestPage(UINT id, char name) : CPropertyPage(id), name_(name) { g_open_pages->push_back(this); }
  ~CTestPage() override { g_events.push_back(std::string("delete ") + name_); }
  int m_size = 0;
  // 0 lets the wizard go on to the following page; a template id makes it jump to that page.
  LRESULT next_answer = 0;
  CPropertySheet* sheet = nullptr;
  // The page that Cancel leads to. With no master, or on the master itself, Cancel closes the
  // sheet.
  CTestPage* master = nullptr;

 protected:
  void DoDataExchange(CDataExchange* dx) override {
    // Noted before the exchange, so a save that then fails its check still leaves its event.
    g_events.push_back(std::string(dx->m_bSaveAndValidate ? "save " : "load ") + name_);
    DDX_Text(dx, fx::kEdit, m_size);
    DDV_MinMaxInt(dx, m_size, 0, 99);
  }
  LRESULT OnWizardNext() override { return next_answer; }
  BOOL OnQueryCancel() override {
    if (master != nullptr && master != this) {
      // The switch happens here, and FALSE then refuses the cancel so that the sheet stays open on
      // the master.
      sheet->SetActivePage(master);
      return FALSE;
    }
    return TRUE;
  }
  afx_msg void OnDestroy() {
    // The base handler comes first because it still needs the object, which is gone after the
    // delete below.
    CPropertyPage::OnDestroy();
    auto& list = *g_open_pages;
    // The page must be in the list, as the constructor put it there; erasing the end position
    // would be invalid. The destructor does not touch the list.
    list.erase(std::find(list.begin(), list.end(), this));
    delete this;  // nothing of the page may be touched after this
  }
  char name_;
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CTestPage, CPropertyPage)
  ON_WM_DESTROY()
END_MESSAGE_MAP()

TEST_F(MfcTest, AWizardOfPagesThatDeleteThemselvesRunsThroughItsSheet) {
  std::vector<CPropertyPage*> open;
  // The list lives on this test's stack, so the pointer is reset at the end of the test.
  g_open_pages = &open;
  CPropertySheet sheet(u"New Virtual Disk");
  auto* a = new CTestPage(kPageA, 'a');
  auto* b = new CTestPage(kPageB, 'b');
  auto* c = new CTestPage(kPageC, 'c');
  for (CTestPage* p : {a, b, c}) {
    // Every page gets c as its master, c included, which is how c recognises that its own Cancel
    // should close the wizard.
    p->sheet = &sheet;
    p->master = c;
    // Run on the page's m_psp before AddPage, while the sheet does not know the page yet.
    EXPECT_EQ(MMCPropPageCallback(&p->m_psp), S_OK);
    sheet.AddPage(p);
  }
  a->next_answer = kPageC;  // skip the name page
  // One more than the allowed 99, so the first attempt to leave b by Next must fail.
  b->m_size = 100;
  // Must be set before DoModal, which creates the window in the chosen form.
  sheet.SetWizardMode();
  ModalScript script;
  // The raw page pointers are usable inside this function, while the sheet is open; once DoModal
  // has returned they point to deleted objects.
  script.Expect({std::nullopt, u"New Virtual Disk", std::nullopt, [&sheet, a, b, c](HWND h) {
                   EXPECT_EQ(sheet.m_hWnd, h);
                   EXPECT_EQ(sheet.GetActivePage(), a);
                   Click(GetDlgItem(h, ID_WIZNEXT));
                   EXPECT_EQ(sheet.GetActivePage(), c) << "jumped by template id";
                   // Back goes to the page before c in the order of adding, not to a, where the
                   // jump came from.
                   Click(GetDlgItem(h, ID_WIZBACK));
                   EXPECT_EQ(sheet.GetActivePage(), b);
                   // Leaving b validates it: too large.
                   Click(GetDlgItem(h, ID_WIZNEXT));
                   // The message box was answered during the click, and the refused save kept b
                   // active.
                   EXPECT_EQ(sheet.GetActivePage(), b);
                   SetDlgItemTextW(b->m_hWnd, fx::kEdit, u"64");
                   // Cancel on b shows the master instead of closing.
                   Click(GetDlgItem(h, IDCANCEL));
                   EXPECT_EQ(sheet.GetActivePage(), c);
                   // c is its own master, so this second Cancel is accepted and DoModal returns
                   // IDCANCEL.
                   Click(GetDlgItem(h, IDCANCEL));
                 }});
  script.ExpectMessageBox(u"Error", u"Please enter an integer between 0 and 99.", IDOK);
  EXPECT_EQ(sheet.DoModal(), IDCANCEL);
  EXPECT_TRUE(open.empty()) << "every page deleted itself";
  EXPECT_EQ(sheet.m_hWnd, nullptr);
  // Next from a gives "save a" and "load c" with no event for b; Back gives "save c" and "load b".
  // c loads again when it is shown a second time. The pages are deleted in the order they were
  // added.
  EXPECT_EQ(g_events, (std::vector<std::string>{"load a", "save a", "load c", "save c", "load b", "save b", "load c",
                                                "delete a", "delete b", "delete c"}));
  g_open_pages = nullptr;
}

// A sheet whose help call is hooked, as the wizards' sheet is.
class CHelpSheet : public CPropertySheet {
 public:
  using CPropertySheet::CPropertySheet;
  // The pairs hold the data first and the command second, one for each press of Help.
  std::vector<std::pair<DWORD_PTR, UINT>> calls;
  // Does not call the base, so the test opens no help viewer.
  void WinHelp(DWORD_PTR data, UINT command) override { calls.emplace_back(data, command); }
};

TEST_F(MfcTest, TheSheetsHelpButtonCallsTheHelpHookWithTheActivePagesContext) {
  std::vector<CPropertyPage*> open;
  g_open_pages = &open;
  CHelpSheet sheet(u"Properties");
  // The flag goes into the sheet's header before DoModal, because the header is read when the
  // window is created.
  sheet.m_psh.dwFlags |= PSH_HASHELP;
  auto* a = new CTestPage(kPageA, 'a');
  auto* b = new CTestPage(kPageB, 'b');
  sheet.AddPage(a);
  sheet.AddPage(b);
  ModalScript script;
  script.Expect({std::nullopt, u"Properties", std::nullopt, [&sheet](HWND h) {
                   Click(GetDlgItem(h, IDHELP));
                   // Selects by position in the order of adding, so 1 is page b.
                   sheet.SetActivePage(1);
                   Click(GetDlgItem(h, IDHELP));
                   // These pages have no master, so Cancel closes the sheet at once.
                   Click(GetDlgItem(h, IDCANCEL));
                 }});
  sheet.DoModal();
  // The context is the base plus the active page's template id, so the two presses differ by
  // exactly one, 931 against 932.
  EXPECT_EQ(sheet.calls, (std::vector<std::pair<DWORD_PTR, UINT>>{{HID_BASE_RESOURCE + kPageA, HELP_CONTEXT},
                                                                  {HID_BASE_RESOURCE + kPageB, HELP_CONTEXT}}));
  g_open_pages = nullptr;
}

// A dialog that colours its label, hears context menu requests and sets a font on a control.
class CColourDlg : public CDialog {
 public:
  CColourDlg() : CDialog(kFixture) {}
  std::vector<std::pair<UINT, int>> coloured;  // kind, control id
  std::vector<int> menus;                      // the window clicked
  // A member rather than a local, because OnCtlColor hands out its handle and the brush is used
  // after the handler has returned.
  CBrush white{RGB(255, 255, 255)};
  // The edit keeps using this font without owning it, so it has to live as long as the window.
  CFont bold;

 protected:
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    LOGFONTW lf{};
    // CreatePointFontIndirect reads the height in tenths of a point, so 120 means 12 points.
    lf.lfHeight = 120;
    lf.lfWeight = 700;
    std::u16string face = u"Verdana";
    // The terminating zero is not copied; it is there because lf was zero-initialised.
    std::copy(face.begin(), face.end(), lf.lfFaceName);
    bold.CreatePointFontIndirect(&lf);
    GetDlgItem(fx::kEdit)->SetFont(&bold);
    return TRUE;
  }
  afx_msg HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT kind) {
    coloured.emplace_back(kind, control->GetDlgCtrlID());
    if (kind == CTLCOLOR_STATIC && control->GetDlgCtrlID() == fx::kStatic) {
      // The colour is used behind the text and the returned brush for the rest of the label;
      // setting just one of them would leave the other part in the default colour.
      dc->SetBkColor(RGB(255, 255, 255));
      return white;
    }
    return CDialog::OnCtlColor(dc, control, kind);
  }
  // The window argument is the control that was clicked, although the handler belongs to the
  // dialog.
  afx_msg void OnContextMenu(CWnd* window, POINT) { menus.push_back(window->GetDlgCtrlID()); }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CColourDlg, CDialog)
  ON_WM_CTLCOLOR()
  ON_WM_CONTEXTMENU()
END_MESSAGE_MAP()

TEST_F(MfcTest, ADialogColoursItsControlsHearsContextMenusAndSetsFonts) {
  CColourDlg dlg;
  ModalScript script;
  script.ExpectDialog(kFixture, [&dlg](HWND h) {
    HWND label = GetDlgItem(h, fx::kStatic);
    QImage shot = zhk::ui::testing::Grab(h, "mfc_coloured_label");
    RECT r{};
    GetWindowRect(label, &r);
    // The right and bottom of a rectangle lie outside it, so the last pixel is one less in both
    // directions. The corner is converted to the dialog's client coordinates, in which the picture
    // is read.
    POINT corner{r.right - 1, r.bottom - 1};
    ScreenToClient(h, &corner);
    EXPECT_EQ(shot.pixelColor(corner.x, corner.y), QColor(255, 255, 255)) << "the label's background";
    EXPECT_NE(std::find(dlg.coloured.begin(), dlg.coloured.end(), std::pair<UINT, int>{CTLCOLOR_STATIC, fx::kStatic}),
              dlg.coloured.end());
    zhk::ui::testing::RightClick(GetDlgItem(h, fx::kEdit));
    EXPECT_EQ(dlg.menus, std::vector<int>{fx::kEdit}) << "passed up from the edit";
    auto font = reinterpret_cast<HFONT>(SendDlgItemMessageW(h, fx::kEdit, WM_GETFONT, 0, 0));
    // The control gives back the very handle it was given, not that of an equal font.
    EXPECT_EQ(font, static_cast<HFONT>(dlg.bold));
    Click(GetDlgItem(h, IDCANCEL));
  });
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
}

TEST_F(MfcTest, CStringFormatsAndEdits) {
  struct Case {
    CStringW got;
    const char16_t* want;
  };
  // Format writes into an object, so this wrapper turns a format and its arguments into a value
  // the table can hold.
  auto f = [](const char16_t* format, auto... args) {
    CStringW s;
    s.Format(format, args...);
    return s;
  };
  // Among the less common forms, %S takes text of the other character width, %.2s cuts "efgh" to
  // "ef", %-6s pads on the right, and %I64u takes a 64-bit value, here 1 shifted by 40.
  const Case cases[] = {
      {f(u"%d MB", 42), u"42 MB"},
      {f(u"%lu KB", std::uint32_t(4294967295u)), u"4294967295 KB"},
      {f(u"%x|%08X", 0x2au, 0xBEEFu), u"2a|0000BEEF"},
      {f(u"%s on %s", u"Disk 1", u"NODE1"), u"Disk 1 on NODE1"},
      {f(u"[%-6s][%5s][%.2s]", u"ab", u"cd", u"efgh"), u"[ab    ][   cd][ef]"},
      {f(u"%S!", "narrow"), u"narrow!"},
      {f(u"%I64u", std::uint64_t(1) << 40), u"1099511627776"},
      {f(u"%01d/%01d/%d %01d:%02d%%", 3, 7, 2001, 9, 5), u"3/7/2001 9:05%"},
      {f(u"%c%c", int(u'Z'), int(u'k')), u"Zk"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  CStringA a;
  // In the 8-bit string %s takes 8-bit text, whereas the wide one above takes UTF-16.
  a.Format("%s=%d", "count", -3);
  EXPECT_EQ(a, "count=-3");
  CStringW s(u"  Pool One \t");
  // Changes the string in place and removes the tab as well as the blanks.
  s.Trim();
  EXPECT_EQ(s, u"Pool One");
  EXPECT_EQ(s.Left(4), u"Pool");
  EXPECT_EQ(s.Mid(5), u"One");
  // Asking for more than the eight characters gives the whole string.
  EXPECT_EQ(s.Right(20), u"Pool One");
  EXPECT_EQ(s.Find(u"One"), 5);
  EXPECT_EQ(s.CompareNoCase(u"POOL ONE"), 0);
  // Returns the number of replacements and is case-sensitive: both letters in "Pool" change, while
  // the capital in "One" stays.
  EXPECT_EQ(s.Replace(u"o", u"0"), 2);
  EXPECT_EQ(s, u"P00l One");
}

TEST_F(MfcTest, DatesConvertAndFormatAsTheConsoleShowsThem) {
  struct Case {
    SYSTEMTIME st;
    DATE date;
  };
  // The third field is the day of the week, left at 0 and not compared. Day 0.0 is 30 December
  // 1899. For negative dates the fraction still counts forward from midnight: -1.25 is one day
  // earlier at 6:00, not 18:00 two days earlier.
  const Case cases[] = {
      {{1899, 12, 0, 30, 0, 0, 0, 0}, 0.0},       {{1900, 1, 0, 1, 0, 0, 0, 0}, 2.0},
      {{2000, 1, 0, 1, 0, 0, 0, 0}, 36526.0},     {{1899, 12, 0, 29, 6, 0, 0, 0}, -1.25},
      {{2000, 2, 0, 29, 12, 0, 0, 0}, 36585.5},   {{9999, 12, 0, 31, 0, 0, 0, 0}, 2958465.0},
      {{1800, 1, 0, 1, 18, 0, 0, 0}, -36522.75},
  };
  for (const Case& c : cases) {
    // Preset to a value that is in no case, so a call that writes nothing is noticed.
    DATE date = 99;
    EXPECT_TRUE(SystemTimeToVariantTime(&c.st, &date)) << c.date;
    EXPECT_DOUBLE_EQ(date, c.date);
    SYSTEMTIME back{};
    EXPECT_TRUE(VariantTimeToSystemTime(c.date, &back));
    EXPECT_EQ(back.wYear, c.st.wYear);
    EXPECT_EQ(back.wMonth, c.st.wMonth);
    EXPECT_EQ(back.wDay, c.st.wDay);
    EXPECT_EQ(back.wHour, c.st.wHour);
  }
  // 2001 is not a leap year, so 29 February does not exist. The next value has a real day but the
  // year 99, which is refused too.
  SYSTEMTIME bad{2001, 2, 0, 29, 0, 0, 0, 0};
  DATE date = 7;
  EXPECT_FALSE(SystemTimeToVariantTime(&bad, &date));
  bad = {99, 1, 0, 1, 0, 0, 0, 0};
  EXPECT_FALSE(SystemTimeToVariantTime(&bad, &date));
  // A refused conversion leaves the output as it was.
  EXPECT_EQ(date, 7);

  // The # flag drops the leading zero, so the day prints as 7 and the hour as 9, while minutes and
  // seconds keep two digits.
  const char16_t* kLong = u"%A, %B %#d, %Y %#I:%M:%S";
  EXPECT_EQ(COleDateTime(2001, 3, 7, 9, 5, 2).Format(kLong), u"Wednesday, March 7, 2001 9:05:02");
  // Half past midnight is hour 12 on the twelve-hour clock.
  EXPECT_EQ(COleDateTime(2024, 12, 25, 0, 30, 0).Format(kLong), u"Wednesday, December 25, 2024 12:30:00");
  // 2024 has 366 days and six of them follow 25 December, hence day 360.
  EXPECT_EQ(COleDateTime(2024, 12, 25, 13, 0, 9).Format("%d/%m/%y %H %I%p %j"), "25/12/24 13 01PM 360");
  // 30 February does not throw; the object takes the invalid status and formats as empty text.
  COleDateTime invalid(2023, 2, 30, 0, 0, 0);
  EXPECT_EQ(invalid.GetStatus(), COleDateTime::invalid);
  EXPECT_EQ(invalid.Format(kLong), u"");
  // Days count from Sunday as 1, so Wednesday is 4.
  EXPECT_EQ(COleDateTime(2001, 3, 7, 0, 0, 0).GetDayOfWeek(), 4);
}

TEST_F(MfcTest, CollectionsKeepOrderAndPositions) {
  CList<int, int> list;
  for (int v : {2, 3, 4}) list.AddTail(v);
  list.AddHead(1);
  POSITION three = list.Find(3);
  ASSERT_NE(three, nullptr);
  // The list is 1, 2, 3, 4 before this step and 1, 3, 35, 4 after the removal of 2.
  list.InsertAfter(three, 35);
  list.RemoveAt(list.Find(2));
  std::vector<int> seen;
  // GetNext returns the element at pos and moves pos on; after the last element pos is null, which
  // ends the loop.
  for (POSITION pos = list.GetHeadPosition(); pos != nullptr;) seen.push_back(list.GetNext(pos));
  EXPECT_EQ(seen, (std::vector<int>{1, 3, 35, 4}));
  EXPECT_EQ(list.GetCount(), 4);
  EXPECT_EQ(list.RemoveTail(), 4);
  // The index is zero-based, and 1, 3, 35 are left at this point.
  EXPECT_EQ(list.GetAt(list.FindIndex(2)), 35);
  EXPECT_EQ(list.Find(99), nullptr);

  // The array holds plain pointers to objects on the stack and does not own them.
  CObArray array;
  CObject a, b, c;
  EXPECT_EQ(array.Add(&a), 0);
  EXPECT_EQ(array.Add(&c), 1);
  // Inserting before index 1 moves c up, giving a, b, c; removing index 0 then leaves b, c.
  array.InsertAt(1, &b);
  EXPECT_EQ(array[1], &b);
  array.RemoveAt(0);
  EXPECT_EQ(array.GetSize(), 2);
  EXPECT_EQ(array.GetAt(0), &b);
  // Two elements are left, so index 2 is just past the end.
  EXPECT_THROW(array.RemoveAt(2), std::out_of_range);
}

TEST_F(MfcTest, DrawingObjectsPaintIntoAMemoryContext) {
  CDC dc;
  ASSERT_TRUE(dc.CreateCompatibleDC(nullptr));
  CBitmap bitmap;
  ASSERT_TRUE(bitmap.CreateCompatibleBitmap(&dc, 20, 10));
  BITMAP bm{};
  EXPECT_EQ(bitmap.GetBitmap(&bm), int(sizeof(BITMAP)));
  EXPECT_EQ(bm.bmWidth, 20);
  // The previous bitmap is kept so that it can be selected again at the end; bitmap is declared
  // after dc and is destroyed first, and must not still be selected then.
  HGDIOBJ old = dc.SelectObject(&bitmap);
  dc.FillSolidRect(0, 0, 20, 10, RGB(255, 255, 255));
  // The last two numbers before the colours are width and height: from 2, 2 with 10 by 6 the last
  // column is 11 and the last row 7. The first colour draws the top and left edges, the second the
  // right and bottom.
  dc.Draw3dRect(2, 2, 10, 6, RGB(255, 0, 0), RGB(0, 0, 255));
  EXPECT_EQ(dc.GetPixel(2, 2), RGB(255, 0, 0)) << "top left";
  EXPECT_EQ(dc.GetPixel(11, 4), RGB(0, 0, 255)) << "right edge";
  EXPECT_EQ(dc.GetPixel(6, 7), RGB(0, 0, 255)) << "bottom edge";
  EXPECT_EQ(dc.GetPixel(6, 4), RGB(255, 255, 255)) << "inside";
  CBrush grey(RGB(128, 128, 128));
  // A RECT holds edges, not sizes, and its right edge is excluded, so columns 15 to 19 are filled.
  RECT r{15, 0, 20, 10};
  dc.FillRect(&r, &grey);
  EXPECT_EQ(dc.GetPixel(17, 5), RGB(128, 128, 128));

  // The wizards' title font: Verdana, 14 points, bold, taller than an 8-point one.
  LOGFONTW title{};
  // Tenths of a point again: 140 is 14 points. At 96 dots per inch that is 14 * 96 / 72, about
  // 18.7 pixels, which fits the lower bound of 19 checked below.
  title.lfHeight = 140;
  title.lfWeight = FW_BOLD;
  title.lfCharSet = DEFAULT_CHARSET;
  std::u16string face = u"Verdana";
  std::copy(face.begin(), face.end(), title.lfFaceName);
  CFont big, small;
  ASSERT_TRUE(big.CreatePointFontIndirect(&title));
  ASSERT_TRUE(small.CreatePointFont(80, u"MS Sans Serif"));
  TEXTMETRICW tm_big{}, tm_small{};
  dc.SelectObject(&big);
  GetTextMetricsW(dc, &tm_big);
  dc.SelectObject(&small);
  GetTextMetricsW(dc, &tm_small);
  EXPECT_GE(tm_big.tmHeight, 19);
  EXPECT_GT(tm_big.tmHeight, tm_small.tmHeight);
  RECT text{0, 0, 200, 0};
  // DT_CALCRECT measures and draws nothing: it writes the extent into the rectangle and returns
  // the height.
  EXPECT_GT(dc.DrawText(CStringW(u"Completing the wizard"), &text, DT_CALCRECT | DT_SINGLELINE), 0);
  EXPECT_GT(text.right, 0);

  // A palette realises with nothing to change on a true-colour screen.
  std::vector<BYTE> storage(sizeof(LOGPALETTE) + 2 * sizeof(PALETTEENTRY));
  // LOGPALETTE ends in a variable-length entry array, so the structure is laid over a buffer with
  // room for the entries.
  auto* lp = reinterpret_cast<LOGPALETTE*>(storage.data());
  lp->palVersion = 0x300;
  lp->palNumEntries = 2;
  CPalette palette;
  ASSERT_TRUE(palette.CreatePalette(lp));
  EXPECT_EQ(palette.GetEntryCount(), 2);
  dc.SelectPalette(&palette, FALSE);
  EXPECT_EQ(dc.RealizePalette(), 0u);
  // Puts back the bitmap saved above before the objects are destroyed.
  dc.SelectObject(old);
}

// A dialog that notes the resource handle its messages run with.
class CStateDlg : public CDialog {
 public:
  CStateDlg() : CDialog(kFixture) {}
  HINSTANCE m_init = nullptr;
  HINSTANCE m_asked = nullptr;
  CStringW m_text;

 protected:
  BOOL OnInitDialog() override {
    // Read during the dialog's creation, before the base call, to record which state the start-up
    // message runs in.
    m_init = AfxGetResourceHandle();
    return CDialog::OnInitDialog();
  }
  afx_msg LRESULT OnAsk(WPARAM, LPARAM) {
    m_asked = AfxGetResourceHandle();
    // Loads by an id that has a different text in the program and in the module, so the text shows
    // which resources were searched.
    m_text.LoadString(kPageA);
    return 0;
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CStateDlg, CDialog)
  ON_MESSAGE(WM_USER + 10, OnAsk)
END_MESSAGE_MAP()

TEST_F(MfcTest, AModulesStateSwitchesTheResourcesAndItsWindowsRunInIt) {
  // A module loaded into the program: its state's handles are its own, one state however often asked.
  void* loaded = dlopen(ZHK_UI_TEST_CONTROL, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(loaded, nullptr) << dlerror();
  Dl_info info{};
  // Any exported symbol will do: dladdr turns its address into the module's load address, which
  // then serves as the instance handle.
  ASSERT_NE(dladdr(dlsym(loaded, "DllGetClassObject"), &info), 0);
  AFX_MODULE_STATE* module = AfxModuleStateAt(info.dli_fbase);
  auto* handle = reinterpret_cast<HINSTANCE>(info.dli_fbase);
  EXPECT_EQ(module->m_hCurrentResourceHandle, handle);
  EXPECT_EQ(module->m_hCurrentInstanceHandle, handle);
  // Asking again gives the same object, not a fresh copy.
  EXPECT_EQ(AfxModuleStateAt(info.dli_fbase), module);
  // The program's code runs in the program's state, whose resources are the program's own.
  EXPECT_EQ(AfxGetStaticModuleState(), AfxGetModuleState());
  // Null is the program's own resource handle, which is why its strings and templates are
  // registered under nullptr.
  EXPECT_EQ(AfxGetResourceHandle(), nullptr);
  zhk::ui::RegisterString(nullptr, kPageA, u"the program's");
  zhk::ui::RegisterString(handle, kPageA, u"the module's");
  DialogTemplate tmpl = fx::FixtureTemplate(kFixture, u"MS Sans Serif", 8);
  // The caption tells the two templates apart, as the id is the same for both: "Module" here,
  // "Fixture" for the program's.
  tmpl.caption = u"Module";
  zhk::ui::RegisterDialogTemplate(handle, tmpl);

  CStateDlg dlg;
  {
    // The state is switched until the enclosing block ends and then put back, hence the extra
    // braces.
    AFX_MANAGE_STATE(module);
    EXPECT_EQ(AfxGetResourceHandle(), handle);
    EXPECT_EQ(AfxGetInstanceHandle(), handle);
    CStringW text;
    text.LoadString(kPageA);
    EXPECT_EQ(text, u"the module's");
    {
      AFX_MANAGE_STATE(AfxGetStaticModuleState());
      EXPECT_EQ(AfxGetResourceHandle(), nullptr);
    }
    // The inner block restored the state that was current before it, the module's and not the
    // program's.
    EXPECT_EQ(AfxGetResourceHandle(), handle);
    // Each thread runs in a state of its own.
    HINSTANCE other = handle;
    // The variable starts as the module's handle, so the null compared afterwards must have been
    // written by the thread. The new thread does not inherit the switched state.
    std::thread([&] { other = AfxGetResourceHandle(); }).join();
    EXPECT_EQ(other, nullptr);
  }
  // A dialog made in the module's state, from the module's template.
  CStateDlg* in_module = nullptr;
  {
    AFX_MANAGE_STATE(module);
    // Made on the heap because it is used after this block, once the program's state is current
    // again.
    in_module = new CStateDlg;
    ASSERT_TRUE(in_module->Create(kFixture));
  }
  EXPECT_EQ(AfxGetResourceHandle(), nullptr);
  EXPECT_EQ(Text(in_module->m_hWnd), u"Module");
  EXPECT_EQ(reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(in_module->m_hWnd, GWLP_HINSTANCE)), handle);
  // Creation sent the start-up message inside the block, so the handler saw the module's handle.
  EXPECT_EQ(in_module->m_init, handle);
  // A message sent from the program's code runs in the module's state, and back.
  SendMessageW(in_module->m_hWnd, WM_USER + 10, 0, 0);
  // The caller was in the program's state; the window's messages are handled in the state it was
  // made in, and the check two lines down shows the caller's state restored.
  EXPECT_EQ(in_module->m_asked, handle);
  EXPECT_EQ(in_module->m_text, u"the module's");
  EXPECT_EQ(AfxGetResourceHandle(), nullptr);
  in_module->DestroyWindow();
  // A modeless dialog of this class does not delete itself, so its window is destroyed first and
  // then the object is freed.
  delete in_module;
  // The program's dialog, from the program's template, runs in the program's state.
  ASSERT_TRUE(dlg.Create(kFixture));
  EXPECT_EQ(Text(dlg.m_hWnd), u"Fixture");
  SendMessageW(dlg.m_hWnd, WM_USER + 10, 0, 0);
  EXPECT_EQ(dlg.m_asked, nullptr);
  // m_asked is null from the start, so it is this text that shows the handler ran and read the
  // program's resources.
  EXPECT_EQ(dlg.m_text, u"the program's");
  dlg.DestroyWindow();
  // Comes last, after the window made in the module's state is gone.
  dlclose(loaded);
}

}  // namespace
