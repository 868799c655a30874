// zhk-console as a program on a test node: scripted runs that add the fixture snap-in, check what the
// window shows (with a screenshot checked against the console's geometry), save the console and
// open it again with "/Computer=" for the snap-in; a damaged file and a node not made for tests are
// refused; and the same console in a real window under a virtual X display.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "com/objbase.h"
#include "console/tests/modules/fixture.h"
#include "registry/store.h"
#include "tests/e2e/node_fixture.h"

namespace {

using zhk::e2e::RunProgram;

const std::string kFixture = std::filesystem::canonical(ZHK_CONSOLE_FIXTURE).string();

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zhk_console_program_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    root_ = (dir_ / "node").string();
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "CONSOLE1", "--root", root_, "--disk", "1M",
                                            "--test-clock"}),
              0);
    Register(root_);
    setenv("ZHK_NODE_ROOT", root_.c_str(), 1);
    // Qt and fontconfig keep caches for the life of a process; the leak checker of the program's
    // sanitizer build lets go of what those libraries' own frames allocated, as the tests' driver does.
    std::string suppressions = (dir_ / "lsan.supp").string();
    std::ofstream(suppressions) << "leak:libQt6Core\nleak:libQt6Gui\nleak:libQt6Widgets\nleak:libQt6XcbQpa\n"
                                   "leak:libqxcb\nleak:libfontconfig\nleak:libfreetype\nleak:libglib-2.0\n";
    setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZHK_NODE_ROOT");
    unsetenv("LSAN_OPTIONS");
    std::filesystem::remove_all(dir_);
  }

  // The fixture's classes and snap-in keys in the node's registry.
  static void Register(const std::string& root) {
    DWORD error = 0;
    auto store = zhk::registry::Store::Open(root + "/" + zhk::registry::kStoreFileName, {}, &error);
    ASSERT_NE(store, nullptr) << error;
    zhk::registry::SetNodeStore(store.get());
    zhk::registry::KeyId classes, k;
    ASSERT_EQ(store->RootKey(zhk::registry::Root::ClassesRoot, &classes), ERROR_SUCCESS);
    ASSERT_EQ(store->CreateKey(classes, u"CLSID", &k), ERROR_SUCCESS);
    ASSERT_EQ(zhk::com::RegisterServerModule(kFixture), S_OK);
    zhk::registry::SetNodeStore(nullptr);
  }

  std::string Script(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path) << text;
    return path;
  }

  std::filesystem::path dir_;
  std::string root_;
};

const std::string kShots = std::string(ZHK_CONSOLE_SHOTS);

TEST_F(ProgramTest, ScriptedRunsDriveTheRealProgramAndASavedConsoleReopens) {
  std::string console = (dir_ / "fixture.zcn").string();
  std::string first = Script("first.txt",
                             "modal Add Snap-in => 12325\n"
                             "add-snapin {5A1E0001-7C3D-4E21-9A10-001122334401}\n"
                             "expect-scope => Fixture Root\n"
                             "select 0 Fixture Root/Folder A\n"
                             "expect-scope Fixture Root/Folder A => Ext Child\n"
                             "expect-columns 0 => Name:120|Size:80\n"
                             "expect-rows 0 => Ext Child|Item 1|Item 2|Item 3\n"
                             "expect-row 0 1 => Item 1|30\n"
                             "rows 0 2\n"
                             "expect-toolbar 0 => New-|Open-|Remove+\n"
                             "screenshot 0 " + kShots + "/console_fixture.png\n"
                             "column 0 1\n"
                             "expect-rows 0 => Ext Child|Item 2|Item 3|Item 1\n"
                             "save " + console + "\n"
                             "expect-messages 0\n");
  std::string out;
  EXPECT_EQ(RunProgram(ZHK_CONSOLE_PROGRAM, {"--script", first}, &out), 0) << out;
  ASSERT_TRUE(std::filesystem::exists(console));

  // Opened again with an argument for the snap-in: it names its root after it, and the view shows
  // the item it showed when saved.
  std::string second = Script("second.txt",
                              "expect-scope => Fixture Root on NODE9\n"
                              "expect-rows 0 => Ext Child|Item 1|Item 2|Item 3\n"
                              "rows 0 1,3\n"
                              "screenshot 0 " + kShots + "/console_fixture_reopened.png\n"
                              "key 0 Delete\n"
                              "expect-rows 0 => Ext Child|Item 2\n"
                              "expect-messages 0\n");
  EXPECT_EQ(RunProgram(ZHK_CONSOLE_PROGRAM, {"--script", second, console, "/Computer=NODE9"}, &out), 0) << out;

  // A failing step fails the run and says which.
  std::string wrong = Script("wrong.txt", "expect-scope => Nothing\n");
  EXPECT_EQ(RunProgram(ZHK_CONSOLE_PROGRAM, {"--script", wrong}, &out), 1);
  EXPECT_NE(out.find("line 1: scope children are \"\""), std::string::npos) << out;

  // A damaged console is refused with a message.
  std::string bytes;
  {
    std::ifstream in(console, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bytes[bytes.size() / 2] ^= 0x10;
  std::string damaged = (dir_ / "damaged.zcn").string();
  std::ofstream(damaged, std::ios::binary) << bytes;
  EXPECT_EQ(RunProgram(ZHK_CONSOLE_PROGRAM, {"--script", first, damaged}, &out), 1);
  EXPECT_NE(out.find("cannot be opened: the file is damaged (checksum)"), std::string::npos) << out;
}

// The program runs sheets modeless: a script fills the open sheet and the modal dialogs by control id.
TEST_F(ProgramTest, ScriptsFillTheOpenSheetAndModalDialogs) {
  std::string fill = Script("fill.txt",
                            "modal Add Standalone Snap-in => select-row 101 0; "
                            "expect-text 103 => &Available standalone snap-ins:; 1\n"
                            "modal Add Snap-in => 12325\n"
                            "add-snapin-dialog\n"
                            "expect-scope => Fixture Root\n"
                            "select 0 Fixture Root/Folder A\n"
                            "verb 0 properties\n"
                            "expect-sheets 1\n"
                            "expect-text 1001 => General\n"
                            "set 1001 Renamed\n"
                            "expect-text 1001 => Renamed\n"
                            "page 1\n"
                            "expect-text 1001 => Ext Page\n"
                            // A second Properties brings the same sheet forward.
                            "verb 0 properties\n"
                            "expect-sheets 1\n"
                            "click 1\n"
                            "expect-sheets 0\n"
                            "expect-messages 0\n");
  std::string out;
  EXPECT_EQ(RunProgram(ZHK_CONSOLE_PROGRAM, {"--script", fill}, &out), 0) << out;

  // Each step that cannot be done is reported by its line, also inside a modal.
  std::string wrong = Script("wrong-fill.txt",
                             "set 1001 x\n"
                             "modal Add Standalone Snap-in => click 999; 2\n"
                             "add-snapin-dialog\n"
                             "modal Add Standalone Snap-in => 2\n"
                             "add-snapin-dialog\n"
                             "modal Add Standalone Snap-in => expect-text 103 => Other; 2\n"
                             "add-snapin-dialog\n"
                             "expect-row 0 5 => Item\n"
                             // An action where the ID of the ending control belongs: the modal is
                             // unexpected and cancelled, not left waiting for an answer.
                             "modal Add Standalone Snap-in => press 1\n"
                             "add-snapin-dialog\n"
                             // A control the modal does not have: it is cancelled.
                             "modal Add Standalone Snap-in => 999\n"
                             "add-snapin-dialog\n");
  EXPECT_EQ(RunProgram(ZHK_CONSOLE_PROGRAM, {"--script", wrong}, &out), 1);
  EXPECT_NE(out.find("line 1: no property sheet is open"), std::string::npos) << out;
  EXPECT_NE(out.find("line 3: in the modal: there is no control 999"), std::string::npos) << out;
  EXPECT_NE(out.find("line 3: \"add-snapin-dialog\" did not happen"), std::string::npos) << out;
  EXPECT_NE(out.find("line 5: \"add-snapin-dialog\" did not happen"), std::string::npos) << out << "cancelled";
  // The check inside the modal names the control's text as it is.
  EXPECT_NE(out.find("line 7: in the modal: "), std::string::npos) << out;
  EXPECT_NE(out.find("103 is \"&Available standalone snap-ins:\""), std::string::npos) << out;
  EXPECT_NE(out.find("line 7: \"add-snapin-dialog\" did not happen"), std::string::npos) << out;
  EXPECT_NE(out.find("line 8: there are 0 row(s)"), std::string::npos) << out;
  EXPECT_NE(out.find("line 9: modal needs the ID of the control that ends it last, not \"press 1\""),
            std::string::npos) << out;
  EXPECT_NE(out.find("line 10: unexpected modal \"Add Standalone Snap-in\""), std::string::npos) << out;
  EXPECT_NE(out.find("line 10: \"add-snapin-dialog\" did not happen"), std::string::npos) << out;
  EXPECT_NE(out.find("line 12: in the modal: there is no control 999 to end it"), std::string::npos) << out;
  EXPECT_NE(out.find("line 12: \"add-snapin-dialog\" did not happen"), std::string::npos) << out;
  EXPECT_NE(out.find("12 step(s) failed"), std::string::npos) << out;
}

TEST_F(ProgramTest, ScriptsRunOnlyOnTestNodes) {
  std::string plain = (dir_ / "plain").string();
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "PLAIN1", "--root", plain, "--disk", "1M"}), 0);
  setenv("ZHK_NODE_ROOT", plain.c_str(), 1);
  std::string out;
  EXPECT_EQ(RunProgram(ZHK_CONSOLE_PROGRAM, {"--script", Script("any.txt", "new-view\n")}, &out), 2);
  EXPECT_NE(out.find("only on a test node"), std::string::npos) << out;
}

TEST_F(ProgramTest, TheConsoleOpensInARealWindow) {
  if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) GTEST_SKIP() << "xvfb-run (Debian xvfb) is missing";
  std::string console = (dir_ / "real.zcn").string();
  std::string make = Script("make.txt",
                            "modal Add Snap-in => 12325\n"
                            "add-snapin {5A1E0001-7C3D-4E21-9A10-001122334401}\n"
                            "select 0 Fixture Root/Folder A\n"
                            "save " + console + "\n");
  std::string out;
  ASSERT_EQ(RunProgram(ZHK_CONSOLE_PROGRAM, {"--script", make}, &out), 0) << out;
  std::string show = Script("show.txt",
                            "expect-rows 0 => Ext Child|Item 1|Item 2|Item 3\n"
                            "rows 0 3\n"
                            "screenshot 0 " + kShots + "/console_real_window.png\n");
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("QT_ACCESSIBILITY", "0", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  int code = RunProgram("/usr/bin/xvfb-run", {"-a", "-s", "-screen 0 1024x768x24", ZHK_CONSOLE_PROGRAM, "--script",
                                              show, console},
                        &out);
  unsetenv("QT_QPA_PLATFORM");
  EXPECT_EQ(code, 0) << out;
}

}  // namespace

namespace {

// The program in a real window on a virtual X display, worked through the display as a person does:
// the Add Standalone Snap-in dialog, the Add Snap-in sheet and a property sheet open over the console's
// window, wholly on the screen, though the console owns them by a hidden window; a right-click on a
// scope item while a result row is selected shows the item's menu, not the row's.
TEST_F(ProgramTest, OnARealDisplayDialogsOpenOnTheScreenAndARightClickActsOnTheItemUnderIt) {
  if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) GTEST_SKIP() << "xvfb-run (Debian xvfb) is missing";
  std::string script = Script("screen.txt",
                              "modal Add Standalone Snap-in => on-screen; select-row 101 0; 1\n"
                              "modal Add Snap-in => on-screen; screen " + kShots + "/console_screen_add_snapin.png; "
                              "12325\n"
                              "show 0\n"
                              "add-snapin-dialog\n"
                              "select 0 Fixture Root/Folder A\n"
                              "rows 0 1\n"
                              "right-click 0 Fixture Root/Folder A => New|All Tasks\n"
                              "expect-menu 0 => New\n"
                              "rows 0 1\n"
                              "right-click 0 Fixture Root/Folder B => Properties\n"
                              "verb 0 properties\n"
                              "expect-sheets 1\n"
                              "on-screen\n"
                              "screen " + kShots + "/console_screen_sheet.png\n"
                              "click 2\n"
                              "expect-messages 0\n");
  std::string out;
  EXPECT_EQ(RunProgram("/usr/bin/xvfb-run",
                       {"-a", "-s", "-screen 0 1024x768x24", "env", "QT_QPA_PLATFORM=xcb", "QT_ACCESSIBILITY=0",
                        "DBUS_SESSION_BUS_ADDRESS=disabled:", ZHK_CONSOLE_PROGRAM, "--script", script},
                       &out),
            0)
      << out;
}

}  // namespace
