// The console host against the fixture snap-in and its extension (tests/modules/fixture.h): the
// notifications each receives for the user's actions, menus, toolbars, sheets, saved consoles and
// teardown.
#include <dlfcn.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/gui_wait.h"
#include "base/strings.h"
#include "base/test_user.h"
#include "com/objbase.h"
#include "console/host/console.h"
#include "console/tests/modules/fixture.h"
#include "registry/store.h"
#include "ui/controls/commctrl.h"
#include "ui/sheets/prsht.h"
#include "ui/testing/driver.h"
#include "ui/testing/layout.h"
#include "ui/testing/modal_script.h"
// Qt last: the screenshots' images.
#include <QApplication>
#include <QContextMenuEvent>
#include <QImage>
#include <QMenu>
#include <QScrollBar>
#include <QSplitter>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QWidget>

namespace {

using zhk::console::Console;
using zhk::ui::testing::Click;
using zhk::ui::testing::ModalScript;
using zhk::ui::testing::Pump;
using zhk::ui::testing::Text;

const std::string kFixture = std::filesystem::canonical(ZHK_CONSOLE_FIXTURE).string();

class ConsoleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zhk::ui::testing::StartTestApplication(); }

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("zhk_console_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    DWORD error = 0;
    zhk::registry::StoreOptions options;
    options.durable = false;
    store_ = zhk::registry::Store::Open((dir_ / "registry.db").string(), options, &error);
    ASSERT_NE(store_, nullptr) << error;
    zhk::registry::SetNodeStore(store_.get());
    zhk::registry::KeyId root, k;
    ASSERT_EQ(store_->RootKey(zhk::registry::Root::ClassesRoot, &root), ERROR_SUCCESS);
    for (auto name : {u"CLSID", u"Interface", u"TypeLib"}) ASSERT_EQ(store_->CreateKey(root, name, &k), ERROR_SUCCESS);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ASSERT_EQ(zhk::com::RegisterServerModule(kFixture), S_OK);
    module_ = dlopen(kFixture.c_str(), RTLD_NOW);
    ASSERT_NE(module_, nullptr);
    log_ = reinterpret_cast<PFN_FIXTURELOG>(dlsym(module_, "FixtureLog"));
    reinterpret_cast<PFN_FIXTURERESET>(dlsym(module_, "FixtureReset"))();
  }

  void TearDown() override {
    console_.reset();
    CoUninitialize();
    if (module_ != nullptr) dlclose(module_);
    zhk::registry::SetNodeStore(nullptr);
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The log since the last call, one call per line.
  std::string Take() {
    std::string all = log_();
    std::string out = all.substr(seen_);
    seen_ = all.size();
    return out;
  }

  // A console with the fixture added (its Add Snap-in page finished) and its root selected.
  void Open() {
    console_ = std::make_unique<Console>();
    ModalScript script;
    script.Expect({std::nullopt, u"Add Snap-in", std::nullopt, ModalScript::Press(ID_WIZFINISH)});
    ASSERT_EQ(console_->AddSnapin(CLSID_FixtureSnapin), S_OK);
  }

  std::filesystem::path dir_;
  std::unique_ptr<zhk::registry::Store> store_;
  void* module_ = nullptr;
  PFN_FIXTURELOG log_ = nullptr;
  std::size_t seen_ = 0;
  std::unique_ptr<Console> console_;

  HRESULT ItemCall(const char* name, LPARAM cookie) {
    auto call = reinterpret_cast<PFN_FIXTUREITEMCALL>(dlsym(module_, name));
    return call != nullptr ? call(cookie) : E_NOTIMPL;
  }
};

std::vector<std::u16string> Names(const std::vector<std::vector<std::u16string>>& rows) {
  std::vector<std::u16string> out;
  for (auto& r : rows) out.push_back(r.front());
  return out;
}

TEST_F(ConsoleTest, AddingTheSnapinInitialisesItShowsItsManagerPageAndInsertsItsRoot) {
  Console console;
  auto offered = console.AvailableSnapins();
  ASSERT_EQ(offered.size(), 1u);  // the extension is not stand-alone
  EXPECT_EQ(offered[0].name, u"Fixture Snap-in");
  EXPECT_EQ(offered[0].description, u"Fixture for the console tests.");
  EXPECT_EQ(offered[0].provider, u"Test Provider");
  EXPECT_TRUE(offered[0].has_image);
  {
    ModalScript script;
    script.Expect({std::nullopt, u"Add Snap-in", std::nullopt, ModalScript::Press(ID_WIZFINISH)});
    ASSERT_EQ(console.AddSnapin(CLSID_FixtureSnapin), S_OK);
  }
  EXPECT_EQ(Take(),
            "data Initialize\n"
            "data CreatePropertyPages obj=Fixture Root handle\n"
            "page 901 shown\n"
            "page 901 gone\n"
            // The extension of the folder node type's name space comes with the console.
            "ext Initialize\n"
            // The view's component.
            "comp1 Initialize\n"
            "comp1 SetControlbar bar\n");
  EXPECT_EQ(console.ScopeChildren(u""), std::vector<std::u16string>{u"Fixture Root"});
  EXPECT_TRUE(console.Messages().empty());
  console.Close(false);
  EXPECT_EQ(Take(), "comp1 SetControlbar null\ncomp1 Destroy\ndata Destroy\next Destroy\n");
}

// Each row: the actions, then exactly what the snap-ins receive.
TEST_F(ConsoleTest, UserActionsGiveTheSnapinsTheirNotificationsInOrder) {
  Open();
  Take();
  struct Case {
    const char* what;
    std::function<bool(Console&)> act;
    const char* expected;
  };
  const Case cases[] = {
      {"select the root", [](Console& c) { return c.SelectScope(0, u"Fixture Root"); },
       "data EXPAND obj=Fixture Root arg=1\n"
       "comp1 ADD_IMAGES obj=Fixture Root\n"
       "comp1 SHOW obj=Fixture Root selecting=1\n"
       "comp1 SELECT obj=Fixture Root scope=1 selected=1\n"
       "comp1 bar SELECT obj=Fixture Root scope=1 selected=1\n"},
      {"expanding again sends nothing", [](Console& c) { return c.Expand(0, u"Fixture Root"); }, ""},
      {"select a folder: the extension expands it too and its toolbar joins",
       [](Console& c) { return c.SelectScope(0, u"Fixture Root/Folder A"); },
       "comp1 SELECT obj=Fixture Root scope=1 selected=0\n"
       "comp1 bar SELECT obj=Fixture Root scope=1 selected=0\n"
       "comp1 SHOW obj=Fixture Root selecting=0\n"
       "data EXPAND obj=Folder A arg=1\n"
       "ext EXPAND obj=Folder A arg=1\n"
       "comp1 ADD_IMAGES obj=Folder A\n"
       "comp1 SHOW obj=Folder A selecting=1\n"
       "comp1 SELECT obj=Folder A scope=1 selected=1\n"
       "extcomp1 Initialize\n"
       "extcomp1 SetControlbar bar\n"
       "comp1 bar SELECT obj=Folder A scope=1 selected=1\n"
       "extcomp1 bar SELECT obj=Folder A scope=1 selected=1\n"},
      // The folder's list starts with its child scope item (the extension's), then the snap-in's rows.
      {"select one row", [](Console& c) { return c.SelectResults(0, {2}); },
       "comp1 SELECT obj=Item 2 scope=0 selected=1\n"
       "comp1 bar SELECT obj=Item 2 scope=0 selected=1\n"},
      {"select two rows: one multi-selection object",
       [](Console& c) { return c.SelectResults(0, {1, 3}); },
       "comp1 SELECT obj=Item 2 scope=0 selected=0\n"
       "comp1 bar SELECT obj=Item 2 scope=0 selected=0\n"
       "comp1 SELECT obj=Item 1+Item 3 scope=0 selected=1\n"
       "comp1 bar SELECT obj=Item 1+Item 3 scope=0 selected=1\n"},
      {"Delete key on them", [](Console& c) { return c.PressDelete(0); },
       "comp1 DELETE obj=Item 1+Item 3\n"},
      {"refresh verb", [](Console& c) { return c.Verb(0, MMC_VERB_REFRESH); },
       "comp1 REFRESH obj=Folder A\n"},
      {"column click", [](Console& c) { return c.ColumnClick(0, 1); },
       "comp1 COLUMN_CLICK obj=Folder A column=1 options=0\n"},
      {"the same column again sorts the other way", [](Console& c) { return c.ColumnClick(0, 1); },
       "comp1 COLUMN_CLICK obj=Folder A column=1 options=1\n"},
      {"F1", [](Console& c) { return c.ContextHelp(0); }, "comp1 CONTEXTHELP obj=Folder A\n"},
      {"help on the snap-in", [](Console& c) { return c.SnapinHelp(0); }, "comp1 SNAPINHELP obj=Folder A\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.act(*console_));
    EXPECT_EQ(Take(), c.expected);
  }
  EXPECT_EQ(console_->ScopeChildren(u"Fixture Root"), (std::vector<std::u16string>{u"Folder A", u"Folder B"}));
  EXPECT_EQ(console_->ScopeChildren(u"Fixture Root/Folder A"), std::vector<std::u16string>{u"Ext Child"});
  EXPECT_TRUE(console_->Messages().empty());
}

TEST_F(ConsoleTest, ResultListColumnsSortingAndVerbsFollowTheSnapin) {
  Open();
  ASSERT_TRUE(console_->SelectScope(0, u"Fixture Root/Folder A"));
  auto columns = console_->Columns(0);
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(columns[0].title, u"Name");
  EXPECT_EQ(columns[0].width, 120);
  EXPECT_EQ(columns[1].width, 80);
  // The child scope item first, then the snap-in's rows.
  EXPECT_EQ(Names(console_->ResultRows(0)), (std::vector<std::u16string>{u"Ext Child", u"Item 1", u"Item 2", u"Item 3"}));
  EXPECT_EQ(console_->ResultRows(0)[1][1], u"30");
  // A folder: refresh and properties, no delete; Delete does nothing.
  EXPECT_TRUE(console_->VerbEnabled(0, MMC_VERB_REFRESH));
  EXPECT_TRUE(console_->VerbEnabled(0, MMC_VERB_PROPERTIES));
  EXPECT_FALSE(console_->VerbEnabled(0, MMC_VERB_DELETE));
  EXPECT_FALSE(console_->PressDelete(0));
  // Sorted by the size column's text, then the other way.
  ASSERT_TRUE(console_->ColumnClick(0, 1));
  EXPECT_EQ(Names(console_->ResultRows(0)), (std::vector<std::u16string>{u"Ext Child", u"Item 2", u"Item 3", u"Item 1"}));
  ASSERT_TRUE(console_->ColumnClick(0, 1));
  EXPECT_EQ(Names(console_->ResultRows(0)), (std::vector<std::u16string>{u"Ext Child", u"Item 1", u"Item 3", u"Item 2"}));
  // A row: delete too; the snap-in deletes it.
  ASSERT_TRUE(console_->SelectResults(0, {3}));
  EXPECT_EQ(console_->DefaultVerb(0), MMC_VERB_PROPERTIES);
  ASSERT_TRUE(console_->PressDelete(0));
  EXPECT_EQ(Names(console_->ResultRows(0)), (std::vector<std::u16string>{u"Ext Child", u"Item 1", u"Item 3"}));
  EXPECT_TRUE(console_->SelectedRows(0).empty());
  // The root's list is single-selection: two rows are refused.
  ASSERT_TRUE(console_->SelectScope(0, u"Fixture Root"));
  EXPECT_TRUE(console_->Columns(0).empty());
  EXPECT_FALSE(console_->SelectResults(0, {0, 1}));
}

TEST_F(ConsoleTest, MenusMergeTheSnapinAndTheExtension) {
  Open();
  ASSERT_TRUE(console_->SelectScope(0, u"Fixture Root/Folder A"));
  Take();
  auto menu = console_->Menu(0);
  // New: the snap-in's item; All Tasks: its popup (one item grayed), then the extension's task.
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_EQ(menu[0].text, u"New");
  ASSERT_EQ(menu[0].items.size(), 1u);
  EXPECT_EQ(menu[0].items[0].text, u"Thing");
  EXPECT_EQ(menu[1].text, u"All Tasks");
  ASSERT_EQ(menu[1].items.size(), 2u);
  EXPECT_EQ(menu[1].items[0].text, u"Jobs");
  ASSERT_EQ(menu[1].items[0].items.size(), 2u);
  EXPECT_EQ(menu[1].items[0].items[0].text, u"Create");
  EXPECT_FALSE(menu[1].items[0].items[0].grayed);
  EXPECT_EQ(menu[1].items[0].items[1].text, u"Clean");
  EXPECT_TRUE(menu[1].items[0].items[1].grayed);
  EXPECT_EQ(menu[1].items[1].text, u"Ext Task");
  EXPECT_EQ(Take(),
            "data AddMenuItems obj=Folder A allowed=0xF\n"
            "ext AddMenuItems obj=Folder A allowed=0x6\n");
  // Commands go back to whoever added the item; a grayed one is not run.
  EXPECT_TRUE(console_->MenuCommand(0, u"All Tasks/Jobs/Create"));
  EXPECT_FALSE(console_->MenuCommand(0, u"All Tasks/Jobs/Clean"));
  EXPECT_TRUE(console_->MenuCommand(0, u"All Tasks/Ext Task"));
  std::string log = Take();
  EXPECT_NE(log.find("data Command 21 obj=Folder A\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Command 22"), std::string::npos) << log;
  EXPECT_NE(log.find("ext Command 100 obj=Folder A\n"), std::string::npos) << log;
  // Without the New point the snap-in adds nothing at all; only the extension's task is left.
  menu = console_->Menu(0, CCM_INSERTIONALLOWED_TASK);
  ASSERT_EQ(menu.size(), 1u);
  ASSERT_EQ(menu[0].items.size(), 1u);
  EXPECT_EQ(menu[0].items[0].text, u"Ext Task");
  // A row's menu comes from the component.
  ASSERT_TRUE(console_->SelectResults(0, {1}));
  EXPECT_TRUE(console_->MenuCommand(0, u"All Tasks/Inspect"));
  EXPECT_NE(Take().find("comp1 Command 30 obj=Item 1\n"), std::string::npos);
}

TEST_F(ConsoleTest, ToolbarButtonsFollowTheSelectionAndClicksReachTheirOwner) {
  Open();
  auto states = [&] {
    std::string out;
    for (auto& b : console_->Toolbar(0)) {
      if (!b.separator) out += zhk::ToUtf8(b.text) + (b.enabled ? "+ " : "- ");
    }
    return out;
  };
  ASSERT_TRUE(console_->SelectScope(0, u"Fixture Root"));
  EXPECT_EQ(states(), "New+ Open- Remove- ");
  ASSERT_TRUE(console_->SelectScope(0, u"Fixture Root/Folder A"));
  EXPECT_EQ(states(), "New- Open+ Remove- Ext+ ");
  ASSERT_TRUE(console_->SelectResults(0, {1}));  // Item 1, after the folder's child scope item
  EXPECT_EQ(states(), "New- Open- Remove+ ");  // the extension extends folders, not rows
  Take();
  EXPECT_FALSE(console_->ToolbarClick(0, 1));  // disabled
  EXPECT_TRUE(console_->ToolbarClick(0, 3));
  EXPECT_EQ(Take(), "comp1 BTN_CLICK obj=Item 1 command=3\n");
  ASSERT_TRUE(console_->SelectScope(0, u"Fixture Root/Folder B"));
  Take();
  EXPECT_TRUE(console_->ToolbarClick(0, 100));
  EXPECT_EQ(Take(), "extcomp1 BTN_CLICK obj=Folder B command=100\n");
}

TEST_F(ConsoleTest, PropertiesMergePrimaryAndExtensionPagesAndWizardsKeepTheirOrder) {
  Open();
  ASSERT_TRUE(console_->SelectScope(0, u"Fixture Root/Folder A"));
  Take();
  {
    ModalScript script;
    script.Expect({std::nullopt, u"Properties for Folder A", std::nullopt, [](HWND sheet) {
                     // Both pages are tabs of one sheet: show the second, then close.
                     PropSheet_SetCurSel(sheet, nullptr, 1);
                     zhk::ui::testing::Click(GetDlgItem(sheet, IDOK));
                   }});
    ASSERT_TRUE(console_->Verb(0, MMC_VERB_PROPERTIES));
  }
  zhk::ui::testing::Pump();
  std::string pages = Take();
  EXPECT_EQ(pages.substr(0, pages.find("page 904")),
            "data CreatePropertyPages obj=Folder A handle\n"
            "ext CreatePropertyPages obj=Folder A handle\n");
  ASSERT_NE(pages.find("page 904 shown\n"), std::string::npos) << pages;
  EXPECT_GT(pages.find("page 905 shown\n"), pages.find("page 904 shown\n")) << pages;
  // The page's MMCPropertyChangeNotify reached the snap-in object that made it, on this thread.
  EXPECT_NE(pages.find("data PROPERTY_CHANGE obj=none param=42\n"), std::string::npos) << pages;
  // An extension that declines to add pages is no failure: the primary's page alone, nothing reported.
  reinterpret_cast<PFN_FIXTUREEXTENSIONDECLINES>(dlsym(module_, "FixtureExtensionDeclines"))(TRUE);
  const std::size_t messages = console_->Messages().size();
  {
    ModalScript script;
    script.Expect({std::nullopt, u"Properties for Folder A", std::nullopt, [](HWND sheet) {
                     EXPECT_FALSE(PropSheet_SetCurSel(sheet, nullptr, 1)) << "the extension added no page";
                     zhk::ui::testing::Click(GetDlgItem(sheet, IDOK));
                   }});
    ASSERT_TRUE(console_->Verb(0, MMC_VERB_PROPERTIES));
  }
  zhk::ui::testing::Pump();
  EXPECT_EQ(console_->Messages().size(), messages) << zhk::ToUtf8(console_->Messages().back());
  pages = Take();
  EXPECT_NE(pages.find("ext CreatePropertyPages obj=Folder A handle\n"), std::string::npos) << pages;
  EXPECT_EQ(pages.find("page 905"), std::string::npos) << pages;
  reinterpret_cast<PFN_FIXTUREEXTENSIONDECLINES>(dlsym(module_, "FixtureExtensionDeclines"))(FALSE);
  // The wizard the snap-in asks for through the sheet provider: its pages in order.
  {
    ModalScript script;
    script.Expect({std::nullopt, u"Thing Wizard", std::nullopt, [](HWND sheet) {
                     zhk::ui::testing::Click(GetDlgItem(sheet, ID_WIZNEXT));
                     zhk::ui::testing::Click(GetDlgItem(sheet, ID_WIZFINISH));
                   }});
    ASSERT_TRUE(console_->MenuCommand(0, u"New/Thing"));
  }
  std::string log = Take();
  EXPECT_NE(log.find("data Command 10 obj=Folder A\n"
                     "data CreatePropertyPages obj=Folder A handle\n"
                     "page 902 shown\n"
                     "page 903 shown\n"
                     "page 902 gone\n"
                     "page 903 gone\n"
                     "data wizard 0x0\n"),
            std::string::npos)
      << log;
}

TEST_F(ConsoleTest, UpdateAllViewsReachesTheComponentOfEveryView) {
  Open();
  int second = console_->NewView();
  ASSERT_EQ(second, 1);
  ASSERT_TRUE(console_->SelectScope(0, u"Fixture Root/Folder A"));
  ASSERT_TRUE(console_->SelectScope(1, u"Fixture Root/Folder B"));
  EXPECT_EQ(Names(console_->ResultRows(1)), (std::vector<std::u16string>{u"Ext Child", u"Item 4"}));
  Take();
  // "Create" makes the snap-in call IConsole::UpdateAllViews (data 1, hint 7).
  ASSERT_TRUE(console_->MenuCommand(0, u"All Tasks/Jobs/Create"));
  EXPECT_EQ(Take(),
            "data AddMenuItems obj=Folder A allowed=0xF\n"
            "ext AddMenuItems obj=Folder A allowed=0x6\n"
            "data Command 21 obj=Folder A\n"
            "comp1 VIEW_CHANGE obj=Folder A data=1 hint=7\n"
            "comp2 VIEW_CHANGE obj=Folder A data=1 hint=7\n");
  EXPECT_TRUE(console_->Messages().empty());
  console_->Close(false);
  EXPECT_EQ(Take(),
            "comp1 SetControlbar null\n"
            "comp1 Destroy\n"
            "extcomp1 SetControlbar null\n"
            "extcomp1 Destroy\n"
            "comp2 SetControlbar null\n"
            "comp2 Destroy\n"
            "extcomp2 SetControlbar null\n"
            "extcomp2 Destroy\n"
            "data Destroy\n"
            "ext Destroy\n");
}

TEST_F(ConsoleTest, SavedConsoleReloadsWithTheSameBytesAndDamagedFilesAreRefused) {
  Open();
  ASSERT_TRUE(console_->SelectScope(0, u"Fixture Root/Folder B"));
  EXPECT_FALSE(console_->IsDirty());
  ASSERT_TRUE(console_->MenuCommand(0, u"All Tasks/Jobs/Create"));  // the fixture marks itself dirty
  EXPECT_TRUE(console_->IsDirty());
  std::string path = (dir_ / "fixture.zcn").string();
  std::u16string error;
  ASSERT_EQ(console_->Save(path, &error), S_OK) << zhk::ToUtf8(error);
  EXPECT_FALSE(console_->IsDirty());
  console_.reset();
  Take();

  Console reopened;
  ASSERT_EQ(reopened.Open(path, &error), S_OK) << zhk::ToUtf8(error);
  // Initialize, then Load with the bytes Save wrote (version 1, 5 characters, "NODE1").
  std::string log = Take();
  EXPECT_EQ(log.substr(0, log.find("ext Initialize")),
            "data Initialize\n"
            "data Load 010005004e004f00440045003100\n");
  EXPECT_EQ(reopened.SelectedScopePath(0), u"Fixture Root/Folder B");
  reopened.Close(false);
  Take();

  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct Damage {
    const char* what;
    std::string bytes;
    const char* reason;
  };
  std::string flipped = bytes;
  flipped[30] ^= 0x40;
  const Damage damaged[] = {
      {"empty", "", "not a console file"},
      {"another file", "hello world, this is text", "not a console file"},
      {"a flipped byte", flipped, "checksum"},
      {"cut short", bytes.substr(0, bytes.size() - 9), "checksum"},
  };
  for (const Damage& d : damaged) {
    SCOPED_TRACE(d.what);
    std::string bad = (dir_ / "bad.zcn").string();
    std::ofstream(bad, std::ios::binary) << d.bytes;
    Console console;
    std::u16string why;
    EXPECT_EQ(console.Open(bad, &why), E_FAIL);
    EXPECT_NE(zhk::ToUtf8(why).find(d.reason), std::string::npos) << zhk::ToUtf8(why);
    EXPECT_EQ(console.SnapinCount(), 0u);
  }
  EXPECT_EQ(Take(), "");  // no snap-in was made for a damaged file
}

// An administrator saving a console into a folder of another user's: what that user put beside the
// file (a link at a name the save would write first) is neither followed nor overwritten.
TEST_F(ConsoleTest, ASaveIntoAnotherUsersFolderWritesOnlyTheConsoleFile) {
  zhk::testing::TestUser outsider("zkfcons");
  if (!outsider.Available()) GTEST_SKIP() << outsider.Why();
  Open();
  const std::filesystem::path theirs = dir_ / "theirs", victim = dir_ / "victim";
  std::filesystem::create_directory(theirs);
  ASSERT_EQ(chown(theirs.c_str(), outsider.uid(), outsider.gid()), 0);
  std::ofstream(victim) << "root's own";
  const std::string path = (theirs / "mine.zcn").string(), planted = path + ".tmp";
  const pid_t child = fork();
  if (child == 0) _exit(outsider.Become() && symlink(victim.c_str(), planted.c_str()) == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::u16string error;
  ASSERT_EQ(console_->Save(path, &error), S_OK) << zhk::ToUtf8(error);
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "root's own");
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
  Console reopened;
  EXPECT_EQ(reopened.Open(path, &error), S_OK) << zhk::ToUtf8(error);
  reopened.Close(false);
  Take();
}

TEST_F(ConsoleTest, TheAddSnapinDialogListsTheStandaloneSnapinsAndAddsTheOneChosen) {
  Console console;
  auto check_list = [](HWND dialog) {
    HWND list = GetDlgItem(dialog, Console::kAddSnapinList);
    ASSERT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 1) << "the extension is not stand-alone";
    WCHAR text[64];
    LVITEMW item{LVIF_TEXT | LVIF_IMAGE, 0, 0, 0, 0, text, 64, -1, 0, 0};
    ASSERT_TRUE(SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    EXPECT_EQ(std::u16string(text), u"Fixture Snap-in");
    EXPECT_EQ(item.iImage, 0) << "its About image";
    item.iSubItem = 1;
    SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    EXPECT_EQ(std::u16string(text), u"Test Provider");
    EXPECT_EQ(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(-1), LVNI_SELECTED), 0);
    EXPECT_EQ(Text(GetDlgItem(dialog, Console::kAddSnapinDescription)), u"Fixture for the console tests.");
    EXPECT_EQ(zhk::ui::testing::TextProblems(dialog), std::vector<std::string>{}) << "its texts and column titles fit";
  };
  {
    ModalScript script;
    script.Expect({std::nullopt, u"Add Standalone Snap-in", std::nullopt, [&](HWND dialog) {
                     check_list(dialog);
                     Click(GetDlgItem(dialog, IDCANCEL));
                   }});
    EXPECT_EQ(console.AddSnapinDialog(), S_FALSE);
  }
  EXPECT_EQ(console.SnapinCount(), 0u);
  EXPECT_EQ(Take(), "");
  {
    ModalScript script;
    script.Expect({std::nullopt, u"Add Standalone Snap-in", std::nullopt, ModalScript::Press(IDOK)});
    script.Expect({std::nullopt, u"Add Snap-in", std::nullopt, ModalScript::Press(ID_WIZFINISH)});
    EXPECT_EQ(console.AddSnapinDialog(), S_OK);
  }
  EXPECT_EQ(console.ScopeChildren(u""), std::vector<std::u16string>{u"Fixture Root"});
  EXPECT_EQ(Take().rfind("data Initialize\n", 0), 0u);
}

// Sheets modeless, as zhk-console runs them: a second Properties brings the open sheet forward, the
// snap-in finds it through the provider, and teardown closes the sheets before the snap-ins go.
TEST_F(ConsoleTest, OpenSheetsComeForwardOnASecondPropertiesAndCloseFirstAtTeardown) {
  Open();
  console_->SetModelessSheets(true);
  constexpr LPARAM kFolderA = 1, kFolderB = 2;
  ASSERT_TRUE(console_->SelectScope(0, u"Fixture Root/Folder A"));
  EXPECT_EQ(ItemCall("FixtureFindSheet", kFolderA), S_FALSE);
  Take();
  ModalScript none;  // a modeless sheet is no modal: the verb comes back with it open
  ASSERT_TRUE(console_->Verb(0, MMC_VERB_PROPERTIES));
  ASSERT_EQ(console_->OpenSheets().size(), 1u);
  HWND a = console_->OpenSheets()[0];
  EXPECT_TRUE(IsWindowVisible(a));
  EXPECT_EQ(Text(a), u"Properties for Folder A");
  std::string log = Take();
  EXPECT_NE(log.find("data CreatePropertyPages obj=Folder A handle\next CreatePropertyPages obj=Folder A handle\n"),
            std::string::npos)
      << log;
  ASSERT_TRUE(console_->SelectScope(0, u"Fixture Root/Folder B"));
  ASSERT_TRUE(console_->Verb(0, MMC_VERB_PROPERTIES));
  ASSERT_EQ(console_->OpenSheets().size(), 2u);
  HWND b = console_->OpenSheets()[1];
  Pump();
  auto focused_in = [](HWND sheet) {
    HWND focus = GetFocus();
    return focus != nullptr && (focus == sheet || IsChild(sheet, focus));
  };

  // Folder A again: no new sheet and no new pages; its sheet comes forward.
  ASSERT_TRUE(console_->SelectScope(0, u"Fixture Root/Folder A"));
  Take();
  ASSERT_TRUE(console_->Verb(0, MMC_VERB_PROPERTIES));
  Pump();
  EXPECT_EQ(console_->OpenSheets().size(), 2u);
  EXPECT_EQ(Take().find("CreatePropertyPages"), std::string::npos);
  EXPECT_TRUE(focused_in(a));
  // The snap-in finds its open sheets through the sheet provider, which brings them forward too.
  EXPECT_EQ(ItemCall("FixtureFindSheet", kFolderB), S_OK);
  Pump();
  EXPECT_TRUE(focused_in(b));
  EXPECT_EQ(ItemCall("FixtureFindSheet", 0), S_FALSE) << "the root has no open sheet";
  // OK closes B: it is no longer found.
  Click(GetDlgItem(b, IDOK));
  EXPECT_TRUE(zhk::ui::testing::PumpUntil([&] { return !IsWindow(b); }));
  EXPECT_EQ(ItemCall("FixtureFindSheet", kFolderB), S_FALSE);
  EXPECT_EQ(console_->OpenSheets(), std::vector<HWND>{a});

  // Teardown: A's page goes before any component or snap-in is destroyed.
  Take();
  console_->Close(false);
  log = Take();
  EXPECT_EQ(log.rfind("page 904 gone\ncomp1 SetControlbar null\ncomp1 Destroy\n", 0), 0u) << log;
  EXPECT_FALSE(IsWindow(a));
}

TEST_F(ConsoleTest, ActivationAndRemovedChildrenReachTheSnapins) {
  Open();
  int second = console_->NewView();
  ASSERT_TRUE(console_->SelectScope(0, u"Fixture Root/Folder A"));
  ASSERT_TRUE(console_->SelectScope(second, u"Fixture Root/Folder B"));
  Take();
  struct Case {
    const char* what;
    int view;
    bool ok;
    const char* expected;
  };
  const Case cases[] = {
      {"the first view activated", 0, true, "comp1 ACTIVATE obj=Folder A active=1\n"},
      {"activated again: nothing", 0, true, ""},
      {"the second view: the first one's component hears it first", 1, true,
       "comp1 ACTIVATE obj=Folder A active=0\ncomp2 ACTIVATE obj=Folder B active=1\n"},
      {"no such view", 5, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(console_->ActivateView(c.view), c.ok);
    EXPECT_EQ(Take(), c.expected);
  }
  // The snap-in deletes the folders' children: the extension, which added one under each, hears it
  // for that folder first; the snap-in that deletes them does not.
  EXPECT_EQ(ItemCall("FixtureDeleteChildren", 1), S_OK);
  EXPECT_EQ(Take(), "ext REMOVE_CHILDREN obj=Folder A\n");
  EXPECT_TRUE(console_->ScopeChildren(u"Fixture Root/Folder A").empty());
  EXPECT_EQ(ItemCall("FixtureDeleteChildren", 2), S_OK);
  EXPECT_EQ(Take(), "ext REMOVE_CHILDREN obj=Folder B\n");
  EXPECT_EQ(ItemCall("FixtureDeleteChildren", 2), S_OK);
  EXPECT_EQ(Take(), "") << "no children left";
  EXPECT_TRUE(console_->Messages().empty());
}

// A snap-in that changes its items and then waits for a call: the window paints meanwhile, but shows the
// change only once the call has ended, as the snap-in may be midway through its items until then.
TEST_F(ConsoleTest, ChangesMadeBeforeACallShowOnceTheCallHasEnded) {
  Open();
  ASSERT_TRUE(console_->SelectScope(0, u"Fixture Root/Folder A"));
  QWidget* window = console_->Window(0);
  window->show();
  Pump();
  auto* scope = window->findChild<QTreeWidget*>(QStringLiteral("scope"));
  ASSERT_NE(scope, nullptr);
  // The window remakes its items when it refills: each look finds them afresh.
  auto folder_a = [&] { return scope->topLevelItem(0)->child(0); };
  ASSERT_EQ(folder_a()->text(0), QStringLiteral("Folder A"));
  ASSERT_EQ(folder_a()->childCount(), 1);
  EXPECT_EQ(ItemCall("FixtureDeleteChildren", 1), S_OK);
  // A reply that does not come within the call's time.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_TRUE(zhk::WaitFdServingWindows(pipe_fds[0], POLLIN, 200));
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_EQ(folder_a()->childCount(), 1) << "the tree changed during the call";
  EXPECT_TRUE(zhk::ui::testing::PumpUntil([&] { return folder_a()->childCount() == 0; }))
      << "the change shows once the call has ended";
}

// The snap-ins' image strips (copied at the call: the fixture frees its bitmap at once) in the window:
// the folders' red image in the scope tree, the items' blue image at the left of their rows.
TEST_F(ConsoleTest, ImageStripsAreDrawnInTheScopeTreeAndTheResultList) {
  Open();
  ASSERT_TRUE(console_->SelectScope(0, u"Fixture Root/Folder A"));
  EXPECT_EQ(console_->ResultImages(0), (std::vector<int>{-1, 1, 1, 1}));
  QWidget* window = console_->Window(0);
  window->show();
  Pump();
  zhk::console::ViewGeometry g = console_->Geometry(0);
  ASSERT_EQ(g.rows.size(), 4u);
  QImage shot = window->grab().toImage();
  std::filesystem::create_directories(ZHK_CONSOLE_SHOTS);
  shot.save(QString::fromStdString(std::string(ZHK_CONSOLE_SHOTS) + "/console_images.png"));
  auto count = [&](QRect area, QColor colour) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x) n += shot.pixelColor(x, y) == colour;
    }
    return n;
  };
  const QColor red(255, 0, 0), blue(0, 0, 255);
  auto row_start = [&](std::size_t i) {
    const RECT& r = g.rows[i];
    return QRect(int(r.left), int(r.top), 24, int(r.bottom - r.top));
  };
  EXPECT_EQ(count(row_start(0), blue), 0) << "the extension's child has no image";
  for (std::size_t i = 1; i < 4; ++i) EXPECT_GE(count(row_start(i), blue), 100) << "row " << i;
  // The scope tree: Folder B's row (not selected, so not tinted) holds the red image, the root's none.
  auto* scope = window->findChild<QTreeWidget*>(QStringLiteral("scope"));
  ASSERT_NE(scope, nullptr);
  auto tree_row = [&](QTreeWidgetItem* item) {
    QRect r = scope->visualItemRect(item);
    return QRect(scope->viewport()->mapTo(window, r.topLeft()), r.size());
  };
  QTreeWidgetItem* root = scope->topLevelItem(0);
  ASSERT_NE(root, nullptr);
  ASSERT_GE(root->childCount(), 2);
  EXPECT_GE(count(tree_row(root->child(1)), red), 100);
  EXPECT_EQ(count(tree_row(root), red), 0);
}

// A scope pane narrower than its items: the tree scrolls sideways to each item's whole text rather than
// cutting the names short.
TEST_F(ConsoleTest, ScopeItemsWiderThanThePaneScrollIntoViewWhole) {
  Open();
  ASSERT_TRUE(console_->SelectScope(0, u"Fixture Root/Folder A"));
  QWidget* window = console_->Window(0);
  window->show();
  auto* split = window->findChild<QSplitter*>();
  auto* scope = window->findChild<QTreeWidget*>(QStringLiteral("scope"));
  ASSERT_NE(split, nullptr);
  ASSERT_NE(scope, nullptr);
  split->setSizes({60, 700});
  EXPECT_TRUE(zhk::ui::testing::PumpUntil([&] { return scope->horizontalScrollBar()->maximum() > 0; }))
      << "the pane scrolls sideways";
  ASSERT_LT(scope->viewport()->width(), 100);
  const QFontMetrics metrics(scope->font());
  for (QTreeWidgetItemIterator it(scope); *it != nullptr; ++it) {
    const QRect text = scope->visualItemRect(*it);
    const int icon = (*it)->icon(0).isNull() ? 0 : scope->iconSize().width();
    const int needed = icon + metrics.horizontalAdvance((*it)->text(0));
    EXPECT_GE(text.width(), needed) << (*it)->text(0).toStdString() << " is cut short";
  }
}

// A right-click on a scope item selects it and shows its menu, whatever result row was selected; a
// right-click on a row shows the row's.
TEST_F(ConsoleTest, ARightClickShowsTheMenuOfWhatIsUnderThePointer) {
  Open();
  ASSERT_TRUE(console_->SelectScope(0, u"Fixture Root/Folder A"));
  ASSERT_TRUE(console_->SelectResults(0, {1}));
  QWidget* window = console_->Window(0);
  window->show();
  Pump();
  Take();
  auto right_click = [&](const char* pane, auto pick) {
    auto* tree = window->findChild<QTreeWidget*>(QString::fromLatin1(pane));
    QTreeWidgetItem* item = pick(tree);
    const QPoint at = tree->visualItemRect(item).center();
    QStringList shown;
    QTimer::singleShot(0, [&] {
      if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        for (QAction* a : menu->actions()) shown << a->text();
        menu->close();
      }
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, tree->viewport()->mapToGlobal(at));
    QApplication::sendEvent(tree->viewport(), &event);
    Pump();
    return shown;
  };
  QStringList shown = right_click("scope", [](QTreeWidget* t) { return t->topLevelItem(0)->child(1); });
  std::string log = Take();
  EXPECT_NE(log.find("AddMenuItems obj=Folder B"), std::string::npos) << log;
  EXPECT_EQ(log.find("AddMenuItems obj=Item"), std::string::npos) << log;
  EXPECT_FALSE(shown.isEmpty());
  EXPECT_EQ(console_->SelectedScopePath(0), u"Fixture Root/Folder B");
  // Right-clicking the selected scope item again while one of its rows is selected.
  ASSERT_TRUE(console_->SelectScope(0, u"Fixture Root/Folder A"));
  ASSERT_TRUE(console_->SelectResults(0, {1}));
  Pump();
  Take();
  right_click("scope", [](QTreeWidget* t) { return t->topLevelItem(0)->child(0); });
  log = Take();
  EXPECT_NE(log.find("AddMenuItems obj=Folder A"), std::string::npos) << log;
  EXPECT_EQ(log.find("AddMenuItems obj=Item"), std::string::npos) << log;
  // A row's own menu.
  right_click("results", [](QTreeWidget* t) { return t->topLevelItem(2); });
  log = Take();
  EXPECT_NE(log.find("AddMenuItems obj=Item 2"), std::string::npos) << log;
}

}  // namespace
