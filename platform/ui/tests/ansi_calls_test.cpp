// The 8-bit window and list-view calls of a program built in the 8-bit character mode: texts convert
// at the call, in the platform's code page, and read back the same way through the wide calls.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>

#include "base/strings.h"
#include "ui/controls/commctrl.h"
#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"
#include "ui/resources/resources.h"
#include "ui/testing/driver.h"
#include "ui/win/winuser_ansi.h"

namespace {

using zhk::ui::testing::Text;

// Puts one dialog with an edit, a drop-down list, a list box and a report list view through the
// 8-bit calls. The suite registers the template once, and each test builds a fresh dialog from it,
// finding the controls by the ids below. Texts go in as Windows-1252 bytes, then are read back
// through the wide side, which shows what the control keeps, and through the 8-bit side, which
// shows the conversion back. The dialog procedure notes the edit's change notifications in a
// shared vector, so a test clears it before the step it counts.
enum : int { kEdit = 10, kCombo, kList, kView };
constexpr int kTemplate = 945;

std::vector<WORD> g_changes;  // EN_CHANGE of the edit

INT_PTR Proc(HWND, UINT message, WPARAM wparam, LPARAM) {
  // WM_COMMAND carries the control's id in the low word of wparam and the notification code in the
  // high word; testing both keeps the notifications of the combo and the list box out of the
  // count.
  if (message == WM_COMMAND && LOWORD(wparam) == kEdit && HIWORD(wparam) == EN_CHANGE) g_changes.push_back(kEdit);
  // For a dialog procedure TRUE on WM_INITDIALOG leaves the initial focus to the dialog manager,
  // and FALSE on the rest asks for default handling.
  return message == WM_INITDIALOG ? TRUE : FALSE;
}

class AnsiCallsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zhk::ui::testing::StartTestApplication();
    zhk::ui::RegisterDialogTemplate(
        nullptr, DialogTemplate{kTemplate, u"8-bit", u"MS Sans Serif", 8, WS_POPUP | WS_CAPTION, 0, 0, 220, 140,
                                {{kEdit, WC_EDIT, u"", ES_LEFT | WS_BORDER | WS_TABSTOP | WS_VISIBLE, 7, 7, 100, 14},
                                 {kCombo, WC_COMBOBOX, u"", CBS_DROPDOWNLIST | WS_TABSTOP | WS_VISIBLE, 7, 25, 100, 60},
                                 {kList, WC_LISTBOX, nullptr, LBS_NOTIFY | WS_BORDER | WS_VISIBLE, 112, 7, 100, 40},
                                 {kView, WC_LISTVIEW, nullptr, LVS_REPORT | LVS_SINGLESEL | WS_BORDER | WS_VISIBLE, 7,
                                  50, 200, 80}}});
  }
  void SetUp() override {
    // The null module and kTemplate are the pair the template was registered under, which is how
    // it is found here.
    dialog_ = CreateDialogParamW(nullptr, kTemplate, nullptr, Proc, 0);
    ASSERT_NE(dialog_, nullptr);
    // The vector outlives the dialogs, so whatever earlier tests or the creation of this dialog
    // recorded is dropped.
    g_changes.clear();
  }
  void TearDown() override { DestroyWindow(dialog_); }
  HWND Item(int id) { return GetDlgItem(dialog_, id); }
  HWND dialog_ = nullptr;
};

// "Größe" and "café" in the 8-bit code page (Windows-1252), with the euro sign at 0x80.
const std::string kLatin = "Gr\xF6\xDF" "e \x80" "5";
// The same eight characters as kLatin, where each takes one byte, so lengths agree in both forms.
// The literal of kLatin is broken after \xDF and \x80 because a hex escape takes in all hex digits
// that follow it, and 'e' and '5' are such digits.
const std::u16string kLatinWide = u"Größe €5";

TEST_F(AnsiCallsTest, WindowTextCallsConvertAtTheBoundary) {
  struct Case {
    const char* what;
    // Takes both windows because SetDlgItemTextA addresses the edit by dialog and id, while the
    // other setters use its own handle.
    std::function<void(HWND dialog, HWND edit)> set;
    std::u16string shown;        // what the window keeps
    std::string read;            // what the 8-bit calls read back
    // Counts the terminator: a room of 4 leaves three characters of "abcdef", so "abc" is read.
    int room;                    // the buffer the reads are given
  };
  // shown and read differ on purpose in two cases. U+0416 stays in the window as it is and turns
  // into '?' on the 8-bit read, and the short buffer cuts what is read, not what is kept.
  const Case cases[] = {
      {"SetWindowTextA", [](HWND, HWND e) { EXPECT_TRUE(SetWindowTextA(e, kLatin.c_str())); }, kLatinWide, kLatin, 64},
      {"SetDlgItemTextA", [](HWND d, HWND) { EXPECT_TRUE(SetDlgItemTextA(d, kEdit, "pool1")); }, u"pool1", "pool1", 64},
      {"SendMessageA WM_SETTEXT",
       [](HWND, HWND e) { EXPECT_TRUE(SendMessageA(e, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("v1ZHK~0"))); },
       u"v1ZHK~0", "v1ZHK~0", 64},
      {"a character the code page lacks reads as '?'", [](HWND, HWND e) { SetWindowTextW(e, u"a\u0416b"); }, u"a\u0416b",
       "a?b", 64},
      {"a short buffer cuts the text and stays terminated", [](HWND, HWND e) { SetWindowTextA(e, "abcdef"); }, u"abcdef",
       "abc", 4},
      {"empty", [](HWND, HWND e) { SetWindowTextA(e, nullptr); }, u"", "", 64},
  };
  HWND edit = Item(kEdit);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared right before the setter, so the size checked below is the number of notifications
    // from this one call.
    g_changes.clear();
    c.set(dialog_, edit);
    EXPECT_EQ(Text(edit), c.shown);
    EXPECT_EQ(g_changes.size(), 1u) << "EN_CHANGE as for the wide call";
    char buffer[64];
    // The filler makes leftovers visible: bytes a read failed to write show up as x in the
    // comparison. It is renewed before each of the three reads so that none passes on the result
    // of the one before.
    std::memset(buffer, 'x', sizeof buffer);
    // The three reads answer the characters copied without the terminator, so one number serves
    // them all.
    const int expected = int(c.read.size());
    EXPECT_EQ(GetWindowTextA(edit, buffer, c.room), expected);
    EXPECT_EQ(std::string(buffer), c.read);
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(GetDlgItemTextA(dialog_, kEdit, buffer, c.room), UINT(expected));
    EXPECT_EQ(std::string(buffer), c.read);
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(SendMessageA(edit, WM_GETTEXT, WPARAM(c.room), reinterpret_cast<LPARAM>(buffer)), expected);
    EXPECT_EQ(std::string(buffer), c.read);
    // The length is that of the whole text, whatever room the reads had: 6 for "abcdef", although
    // the reads above answered 3.
    EXPECT_EQ(GetWindowTextLengthA(edit), int(zhk::ToAnsi(c.shown).size()));
  }
  // A missing control or window: nothing read, the buffer emptied.
  char buffer[8] = "old";
  EXPECT_EQ(GetDlgItemTextA(dialog_, 999, buffer, 8), 0u);
  EXPECT_STREQ(buffer, "");
  EXPECT_FALSE(SetDlgItemTextA(dialog_, 999, "x"));
  // With a size of 0 there is no room even for the terminator, so the answer is 0.
  EXPECT_EQ(GetWindowTextA(edit, buffer, 0), 0);
}

TEST_F(AnsiCallsTest, ComboAndListStringMessagesConvert) {
  // Both controls go through the same steps; each tuple lists the matching CB_ or LB_ messages in
  // the same order, so one body serves the two.
  for (auto [id, add, find, select, get, length] :
       {std::tuple{kCombo, CB_ADDSTRING, CB_FINDSTRINGEXACT, CB_SELECTSTRING, CB_GETLBTEXT, CB_GETLBTEXTLEN},
        std::tuple{kList, LB_ADDSTRING, LB_FINDSTRINGEXACT, LB_SELECTSTRING, LB_GETTEXT, LB_GETTEXTLEN}}) {
    SCOPED_TRACE(id);
    HWND control = Item(id);
    // Neither control has a sort style, so the answers are positions in order of adding: 0 for
    // this entry, 1 for kLatin.
    EXPECT_EQ(SendDlgItemMessageA(dialog_, id, add, 0, reinterpret_cast<LPARAM>("NODE1")), 0);
    EXPECT_EQ(SendMessageA(control, add, 0, reinterpret_cast<LPARAM>(kLatin.c_str())), 1);
    // A start of -1 makes the search begin at the first entry.
    EXPECT_EQ(SendMessageA(control, find, WPARAM(-1), reinterpret_cast<LPARAM>(kLatin.c_str())), 1);
    EXPECT_EQ(SendMessageA(control, select, WPARAM(-1), reinterpret_cast<LPARAM>("nod")), 0) << "prefix, any case";
    EXPECT_EQ(SendMessageA(control, length, 1, 0), LRESULT(kLatin.size()));
    // The get messages carry no buffer size, so the caller must provide the length plus one for
    // the terminator: 8 + 1 here.
    std::string text(kLatin.size() + 1, 'x');
    EXPECT_EQ(SendMessageA(control, get, 1, reinterpret_cast<LPARAM>(text.data())), LRESULT(kLatin.size()));
    // The string is nine characters long with the terminator inside it; c_str() makes the
    // comparison stop at the terminator.
    EXPECT_EQ(text.c_str(), kLatin);
    WCHAR wide[32];
    SendMessageW(control, get, 1, reinterpret_cast<LPARAM>(wide));
    EXPECT_EQ(std::u16string(wide), kLatinWide) << "kept wide";
    const LRESULT error = id == kCombo ? CB_ERR : LB_ERR;
    // There are two entries, 0 and 1, so index 7 must give the control's error value for both the
    // text and the length.
    EXPECT_EQ(SendMessageA(control, get, 7, reinterpret_cast<LPARAM>(text.data())), error);
    EXPECT_EQ(SendMessageA(control, length, 7, 0), error);
  }
}

TEST_F(AnsiCallsTest, ListViewEightBitMessages) {
  HWND view = Item(kView);
  // A writable array, since pszText is not const; the column read near the end is compared with it
  // again.
  char title[] = "Gr\xF6\xDF" "e";
  LVCOLUMNA column{LVCF_TEXT | LVCF_WIDTH, 0, 90, title, 0, 0};
  EXPECT_EQ(SendMessageA(view, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&column)), 0);
  char address[] = "Address";
  column.pszText = address;
  // Inserted at 0 as well, which moves the first column to index 1. That is why the column calls
  // below use 1.
  EXPECT_EQ(SendMessageA(view, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&column)), 0);

  // Through the wide calls, the texts are the converted ones.
  WCHAR wide[32];
  LVCOLUMNW wcol{LVCF_TEXT, 0, 0, wide, 32, 0};
  ASSERT_TRUE(SendMessageW(view, LVM_GETCOLUMNW, 1, reinterpret_cast<LPARAM>(&wcol)));
  EXPECT_EQ(std::u16string(wide), u"Größe");

  char c0[] = "10.1.2.3", c1[] = "M\xFC" "nchen";
  // 77 is the row's lParam, which the reads below expect back.
  LVITEMA item{LVIF_TEXT | LVIF_PARAM, 0, 0, 0, 0, c0, 0, 0, 77, 0};
  EXPECT_EQ(SendMessageA(view, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)), 0);
  // LVM_SETITEMTEXTA takes the row from wParam and the column from iSubItem, here row 0 and column
  // 1.
  LVITEMA sub{LVIF_TEXT, 0, 1, 0, 0, c1, 0, 0, 0, 0};
  EXPECT_TRUE(SendMessageA(view, LVM_SETITEMTEXTA, 0, reinterpret_cast<LPARAM>(&sub)));
  LVITEMW wi{LVIF_TEXT, 0, 1, 0, 0, wide, 32, 0, 0, 0};
  SendMessageW(view, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&wi));
  EXPECT_EQ(std::u16string(wide), u"München");

  struct Read {
    const char* what;
    UINT message;
    int sub_item;
    int room;
    LRESULT answer;
    std::string text;
  };
  // The rooms count the terminator: 5 leaves "10.1", and 3 leaves two bytes of the second column.
  // LVM_GETITEMA answers success, LVM_GETITEMTEXTA a length, hence TRUE beside 7 and 2.
  const Read reads[] = {
      {"GETITEMA first column", LVM_GETITEMA, 0, 32, TRUE, "10.1.2.3"},
      {"GETITEMA second column", LVM_GETITEMA, 1, 32, TRUE, "M\xFC" "nchen"},
      {"GETITEMA cut", LVM_GETITEMA, 0, 5, TRUE, "10.1"},
      {"GETITEMTEXTA answers the bytes copied", LVM_GETITEMTEXTA, 1, 32, 7, "M\xFC" "nchen"},
      {"GETITEMTEXTA cut", LVM_GETITEMTEXTA, 1, 3, 2, "M\xFC"},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.what);
    char buffer[32];
    std::memset(buffer, 'x', sizeof buffer);
    // lParam starts at 0, so a 77 found afterwards was written by the control.
    LVITEMA get{LVIF_TEXT | LVIF_PARAM, 0, r.sub_item, 0, 0, buffer, r.room, 0, 0, 0};
    EXPECT_EQ(SendMessageA(view, r.message, 0, reinterpret_cast<LPARAM>(&get)), r.answer);
    EXPECT_EQ(std::string(buffer), r.text);
    // The data belongs to the row, so the read of the second column returns 77 too.
    // LVM_GETITEMTEXTA deals in text alone and is left out.
    if (r.message == LVM_GETITEMA) {
      EXPECT_EQ(get.lParam, 77);
    }
  }

  // SETITEMA changes text and data; FINDITEMA finds by text (any case) and by data.
  char renamed[] = "\xC4rger";
  LVITEMA set{LVIF_TEXT | LVIF_PARAM, 0, 0, 0, 0, renamed, 0, 0, 78, 0};
  EXPECT_TRUE(SendMessageA(view, LVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&set)));
  // \xE4 is the small form of the \xC4 just stored, so a match needs case folding beyond ASCII,
  // done on the converted text.
  LVFINDINFOA find{LVFI_STRING, "\xE4rger", 0};
  EXPECT_EQ(SendMessageA(view, LVM_FINDITEMA, WPARAM(-1), reinterpret_cast<LPARAM>(&find)), 0);
  find = LVFINDINFOA{LVFI_PARAM, nullptr, 78};
  EXPECT_EQ(SendMessageA(view, LVM_FINDITEMA, WPARAM(-1), reinterpret_cast<LPARAM>(&find)), 0);
  // The row's former text must no longer be found, which shows that LVM_SETITEMA replaced it.
  find = LVFINDINFOA{LVFI_STRING, "10.1.2.3", 0};
  EXPECT_EQ(SendMessageA(view, LVM_FINDITEMA, WPARAM(-1), reinterpret_cast<LPARAM>(&find)), -1);

  // GETCOLUMNA and SETCOLUMNA.
  char buffer[16];
  LVCOLUMNA get{LVCF_TEXT | LVCF_WIDTH, 0, 0, buffer, 16, 0};
  ASSERT_TRUE(SendMessageA(view, LVM_GETCOLUMNA, 1, reinterpret_cast<LPARAM>(&get)));
  EXPECT_STREQ(buffer, title);
  EXPECT_EQ(get.cx, 90);
  char size[] = "Size";
  LVCOLUMNA put{LVCF_TEXT | LVCF_WIDTH, 0, 60, size, 0, 0};
  EXPECT_TRUE(SendMessageA(view, LVM_SETCOLUMNA, 1, reinterpret_cast<LPARAM>(&put)));
  ASSERT_TRUE(SendMessageA(view, LVM_GETCOLUMNA, 1, reinterpret_cast<LPARAM>(&get)));
  EXPECT_STREQ(buffer, "Size");
  EXPECT_EQ(get.cx, 60);

  // The names of the program's character mode are the 8-bit ones.
  static_assert(LVM_INSERTITEM == LVM_INSERTITEMA && std::is_same_v<LVITEM, LVITEMA>);
  // Row 0 is taken, so a request for row 1 appends and the answer is 1.
  LVITEM generic{LVIF_TEXT, 1, 0, 0, 0, address, 0, 0, 0, 0};
  EXPECT_EQ(SendMessage(view, LVM_INSERTITEM, 0, reinterpret_cast<LPARAM>(&generic)), 1);
  SetWindowText(Item(kEdit), "generic");
  EXPECT_EQ(Text(Item(kEdit)), u"generic");
  // A null record is refused, not read.
  EXPECT_EQ(SendMessageA(view, LVM_INSERTITEMA, 0, 0), -1);
  EXPECT_EQ(SendMessageA(view, LVM_GETITEMTEXTA, 0, 0), 0);
}

}  // namespace
