// HTML Help through its module: window types, topics, context numbers and control popups, recorded.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTextBrowser>

#include <cstdlib>
#include <unistd.h>

#include "base/strings.h"
#include "ui/controls/controls.h"
#include "ui/help/htmlhelp.h"
#include "ui/testing/driver.h"
#include "ui/win/window_table.h"
#include "win32/errors.h"
#include "win32/module.h"

namespace {

// Calls HTML Help through the entry point of a library loaded at run time, and checks both the
// windows it answers with and the record kept of each call. SetUp writes a small help tree to a
// temporary folder, in which the .chm is itself a folder, then loads the module and clears the
// record, so a test's first call is entry 0. TearDown closes the help windows through the same
// entry point before it frees the library. The last test does without the fixture, as it needs the
// load to fail.
void Write(const QString& path, const char* text) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(text);
}

class HelpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zhk::ui::testing::StartTestApplication(); }
  void SetUp() override {
    // The process id keeps test runs at the same time apart; whatever an earlier run left under
    // the same name is removed next.
    root_ = QDir::temp().filePath(QString("zhk-help-test-%1").arg(getpid()));
    QDir(root_).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(root_ + "/snapin.chm"));
    Write(root_ + "/snapin.chm/start.htm", "<html><body><h1>Start page</h1></body></html>");
    Write(root_ + "/snapin.chm/ctx.htm", "<html><body>Context page</body></html>");
    Write(root_ + "/snapin.chm/snapin.hhc", "");
    // Maps a context number to a page: 15 opens ctx.htm.
    Write(root_ + "/snapin.chm/contexts.txt", "15 ctx.htm\n");
    // Each .topic line gives a number, and the text below it is what the popup for that number
    // shows.
    Write(root_ + "/snapin.chm/snapin.txt", ".topic 1012\nThe name of the pool.\n.topic 1013\nIts size.\n");
    // Sits beside the .chm folder, so "..\secret.htm" leads to a page that does exist. When it
    // does not open, that is because it lies outside the help file.
    Write(root_ + "/secret.htm", "outside");
    // Has to be set before LoadLibraryW, which finds the module through it.
    setenv("ZHK_MODULE_DIR", ZHK_UI_MODULE_DIR, 1);
    module_ = LoadLibraryW(u"HHCTRL.OCX");
    ASSERT_NE(module_, nullptr);
    help_ = reinterpret_cast<HTMLHELPA>(GetProcAddress(module_, "HtmlHelpA"));
    ASSERT_NE(help_, nullptr);
    zhk::ui::ClearHelpCalls();
  }
  void TearDown() override {
    // TearDown also runs when an assertion stopped SetUp early, so either handle may still be
    // null. The close has to come before FreeLibrary, because help_ points into the module.
    if (help_ != nullptr) help_(nullptr, nullptr, HH_CLOSE_ALL, 0);
    if (module_ != nullptr) FreeLibrary(module_);
    unsetenv("ZHK_MODULE_DIR");
    QDir(root_).removeRecursively();
    zhk::ui::testing::Pump();
  }
  // The help file as a caller builds it: the installation path, then "\snapin.chm".
  std::string File(const char* rest = "") { return (root_ + "\\snapin.chm").toStdString() + rest; }

  QString root_;
  HMODULE module_ = nullptr;
  HTMLHELPA help_ = nullptr;
};

TEST_F(HelpTest, WindowTypesTopicsAndContextNumbersOpenTheHelpWindowAndAreRecorded) {
  // Kept as named strings because the struct below holds only pointers into them, which must stay
  // valid through the call.
  std::string file = File(), toc = File("::\\snapin.hhc"), index = File("::\\snapin.hhk");
  HH_WINTYPE type{};
  // A fixed number, not sizeof type: the record is expected to hand back the size the caller
  // stated.
  type.cbStruct = 192;
  type.pszType = "ZHKHelp_SNAPSHOT";
  type.fsValidMembers = 0x732;
  type.fsWinProperties = 0x520;
  type.pszCaption = "Storage Help";
  type.rcWindowPos = RECT{399, 0, 1019, 600};
  type.iNavWidth = 203;
  type.pszToc = toc.c_str();
  type.pszIndex = index.c_str();
  type.pszFile = file.c_str();
  type.fsToolBarFlags = 0x4300E;
  type.pszJump1 = "Maker";
  EXPECT_NE(help_(nullptr, nullptr, HH_SET_WIN_TYPE, reinterpret_cast<DWORD_PTR>(&type)), nullptr);

  // The part after ">" names the window type to use, and the topic travels as a pointer in the
  // last argument.
  HWND window = help_(nullptr, File(">ZHKHelp_SNAPSHOT").c_str(), HH_DISPLAY_TOPIC, reinterpret_cast<DWORD_PTR>("start.htm"));
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(zhk::ui::testing::Text(window), u"Storage Help") << "the window type's caption";
  RECT at;
  GetClientRect(window, &at);
  // The window position holds edges, not a size: 1019 - 399 = 620.
  EXPECT_EQ(at.right, 620) << "the window type's rectangle";
  auto* browser = qobject_cast<QTextBrowser*>(zhk::ui::FindWindow(window)->widget.data());
  ASSERT_NE(browser, nullptr);
  EXPECT_TRUE(browser->toPlainText().contains("Start page"));
  // The same type reuses its window; a context number finds its page through the file's map.
  EXPECT_EQ(help_(nullptr, File(">ZHKHelp_SNAPSHOT").c_str(), HH_HELP_CONTEXT, 15), window);
  EXPECT_TRUE(browser->toPlainText().contains("Context page"));
  // A page outside the help file, and a help file that is not there, open nothing.
  EXPECT_EQ(help_(nullptr, File(">ZHKHelp_SNAPSHOT").c_str(), HH_DISPLAY_TOPIC,
                  reinterpret_cast<DWORD_PTR>("..\\secret.htm")),
            nullptr);
  EXPECT_EQ(help_(nullptr, (root_ + "\\missing.chm").toStdString().c_str(), HH_DISPLAY_TOPIC, 0), nullptr);

  std::vector<zhk::ui::HelpCall> calls = zhk::ui::HelpCalls();
  // One window type, two pages opened and two refused: failed calls are recorded as well, with a
  // null answer.
  ASSERT_EQ(calls.size(), 5u);
  const zhk::ui::HelpCall& set = calls[0];
  EXPECT_EQ(set.command, HH_SET_WIN_TYPE);
  EXPECT_EQ(set.struct_size, 192);
  EXPECT_EQ(set.type_name, u"ZHKHelp_SNAPSHOT");
  EXPECT_EQ(set.valid_members, 0x732u);
  EXPECT_EQ(set.properties, 0x520u);
  EXPECT_EQ(set.toolbar_flags, 0x4300Eu);
  EXPECT_EQ(set.nav_width, 203);
  EXPECT_EQ(set.toc, zhk::FromUtf8(toc));
  EXPECT_EQ(set.jump1, u"Maker");
  EXPECT_EQ(calls[1].command, HH_DISPLAY_TOPIC);
  // The record splits what was passed as one string: the file without its ">" part here, the
  // window type on the next line.
  EXPECT_EQ(calls[1].file, zhk::FromUtf8(File()));
  EXPECT_EQ(calls[1].window_type, u"ZHKHelp_SNAPSHOT");
  EXPECT_EQ(calls[1].topic, u"start.htm");
  EXPECT_EQ(calls[2].context, 15u);
  EXPECT_EQ(calls[3].answer, nullptr);
  EXPECT_EQ(calls[4].answer, nullptr);
}

TEST_F(HelpTest, AControlsHelpIdShowsItsPopupTextFromThePopupFile) {
  HWND parent = CreateWindowExW(0, WC_STATIC, u"page", WS_POPUP, 0, 0, 200, 100, nullptr, nullptr, nullptr, nullptr);
  // For a child window the menu argument carries the control id, 1010, which the pairs below are
  // matched against.
  HWND control = CreateWindowExW(0, WC_EDIT, u"", WS_CHILD | WS_VISIBLE, 5, 5, 80, 20, parent,
                                 reinterpret_cast<void*>(std::uintptr_t(1010)), nullptr, nullptr);
  ASSERT_NE(control, nullptr);
  // Pairs of control id and topic number, ended by two zeros. Control 1010 leads to topic 1012,
  // "The name of the pool."
  const DWORD pairs[] = {1010, 1012, 0, 0};
  HWND popup = help_(control, File("::/snapin.txt").c_str(), HH_TP_HELP_CONTEXTMENU, reinterpret_cast<DWORD_PTR>(pairs));
  EXPECT_NE(popup, nullptr);
  EXPECT_TRUE(IsWindowVisible(popup));
  // A control that the pairs do not name, and a topic without text, show nothing.
  const DWORD other[] = {1011, 1013, 0, 0};
  EXPECT_EQ(help_(control, File("::/snapin.txt").c_str(), HH_TP_HELP_CONTEXTMENU, reinterpret_cast<DWORD_PTR>(other)),
            nullptr);
  // The reverse case: the control is named, but the popup file has no topic 1099.
  const DWORD silent[] = {1010, 1099, 0, 0};
  EXPECT_EQ(help_(control, File("::/snapin.txt").c_str(), HH_TP_HELP_CONTEXTMENU, reinterpret_cast<DWORD_PTR>(silent)),
            nullptr);
  std::vector<zhk::ui::HelpCall> calls = zhk::ui::HelpCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].caller, control);
  // What follows "::" is kept with its leading slash.
  EXPECT_EQ(calls[0].inner, u"/snapin.txt");
  // The closing pair of zeros is not part of the record.
  EXPECT_EQ(calls[0].pairs, (std::vector<std::pair<DWORD, DWORD>>{{1010, 1012}}));
  EXPECT_EQ(calls[0].popup_text, u"The name of the pool.");
  EXPECT_TRUE(calls[1].popup_text.empty());
  DestroyWindow(parent);
}

TEST(HelpModule, IsMissingWhenTheModuleFolderHasNone) {
  std::string empty = QDir::temp().filePath(QString("zhk-no-modules-%1").arg(getpid())).toStdString();
  QDir().mkpath(QString::fromStdString(empty));
  // The folder exists but is empty, so the error is about the module and not about a bad path.
  setenv("ZHK_MODULE_DIR", empty.c_str(), 1);
  EXPECT_EQ(LoadLibraryW(u"HHCTRL.OCX"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DLL_NOT_FOUND);
  // The environment belongs to the whole process, so the setting must not reach tests that run
  // later.
  unsetenv("ZHK_MODULE_DIR");
  QDir(QString::fromStdString(empty)).removeRecursively();
}

}  // namespace
