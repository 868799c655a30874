// The consoles as a person at the screen meets them: zhk-console in a real window on a virtual X display
// (Debian's xvfb) on the two nodes of NetdiskExtensionProgram, worked with the mouse through the X
// server (XTEST) and judged by what the X server shows, not by the widgets:
// - on A the snapshot console (added through the Add Standalone Snap-in dialog and its Select Computer
//   page) runs New Pool, New Virtual Disk and New Snapshot, and its network-disk extension serves the
//   disk as D1 for NODEB; the pool's and the disk's property sheets open (the extension has no pages
//   for a disk it does not serve, and that is no failure), and deleting the snapshot asks first;
// - on A the network-disk console serves disk 0 as D2 through New Network Disk, shows its sheet and
//   asks before it stops serving it;
// - on B the network-disk console connects D1 through the connection wizard, shows the connection's
//   sheet and asks before it deletes the connection;
// - on A New Network Disk by the keyboard alone on a 640x480 screen serves one disk;
// - on B the connection wizard by the keyboard alone on a 2560x1600 screen, through the computer
//   browser, connects the disk A serves.
// Every wizard, sheet and message box opens with its whole frame on the screen and no text cut by its
// control (at each page the script looks at); after each Next the focus is on the page's first field
// (or the one the page chose); a right-click on a scope item while
// a result row is selected shows the item's menu. The screen is kept as a picture at each wizard page
// (folder console-screen in the build tree).
//
// Needs root (network namespaces), iproute2 and xvfb-run; skips without them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/e2e/netdisk_console_program.h"
#include "win32/device.h"

namespace zhk::e2e {
namespace {

const std::string kShots = std::string(ZHK_SCREEN_SHOTS) + "/";
const std::string kSnapshotRoot = "Vovadere Roruvez on Local Machine";
const std::vector<std::string> kXcb = {"QT_QPA_PLATFORM=xcb", "QT_ACCESSIBILITY=0",
                                       "DBUS_SESSION_BUS_ADDRESS=disabled:"};
const std::vector<std::string> kDisplay = {"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1024x768x24"};
const std::vector<std::string> kLargeDisplay = {"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 2560x1600x24"};
const std::vector<std::string> kSmallDisplay = {"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 640x480x24"};

// Next pressed with the mouse; the page's field with the focus (none on a completion page, which has no
// field); the screen.
std::string Next(int focus, const std::string& shot) {
  return "press 12324; on-screen; texts-fit; " +
         (focus > 0 ? "expect-focus " + std::to_string(focus) + "; " : std::string()) +
         "screen " + kShots + shot + "; ";
}

// A's disk 3, apart from the pool's two units, for New Network Disk to serve.
class ConsoleScreen : public NetdiskExtensionProgram {
 protected:
  ConsoleScreen() : NetdiskExtensionProgram({"8M", "16M", "16M", "8M"}) {}

  // Disk 3 with one partition, which a disk needs to be served.
  void PrepareNodeA() override {
    ASSERT_NO_FATAL_FAILURE(AddSnapshotDriverToA());
    ASSERT_NO_FATAL_FAILURE(PartitionDiskOfA(3, 8192));
  }

  void SetUp() override {
    if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) GTEST_SKIP() << "xvfb-run (Debian xvfb) is missing";
    NetdiskExtensionProgram::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(kShots);
  }
  // zhk-console on the node's own virtual display; every step must hold, and the console reports no
  // failure in its status line.
  int OnScreen(const std::string& root, const std::string& script,
               const std::vector<std::string>& display = kDisplay) {
    return Console(root, script + "expect-messages 0\n", {}, kXcb, display);
  }
};

TEST_F(ConsoleScreen, WizardsSheetsAndMessagesOpenOnTheScreenAndTheMouseActsOnWhatItPoints) {
  const std::string& root = kSnapshotRoot;
  // New Virtual Disk offers the highest letter A has free.
  const int free_letter = AsNodeProgram(a_, [] {
    const DWORD drives = GetLogicalDrives();
    for (char letter = 'Z'; letter > 'C'; --letter) {
      if ((drives & (1u << (letter - 'A'))) == 0) return int(letter);
    }
    return 0;
  });
  ASSERT_GT(free_letter, 'C');
  const std::string v1 = "v1 (" + std::string(1, char(free_letter)) + ":)";
  // A: the snapshot console, its three wizards, its sheets, the extension's wizard and a question.
  EXPECT_EQ(OnScreen(a_,
                     "modal Add Standalone Snap-in => on-screen; texts-fit; select-rows 101 0 Vovadere Roruvez; "
                     "screen " + kShots + "add_standalone_snapin.png; 1\n"
                     "modal Add Snap-in => on-screen; texts-fit; "
                     "screen " + kShots + "snapshot_select_computer.png; 12325\n"
                     "show 0\n"
                     "add-snapin-dialog\n"
                     "select 0 " + root + "\n"
                     "modal New Pool Wizard => on-screen; texts-fit; screen " + kShots + "pool_0_welcome.png; " +
                     // The units page puts the focus on Add once it has listed the units.
                     "press 12324; on-screen; texts-fit; wait-rows 410 4; expect-focus 412; "
                     "screen " + kShots + "pool_1_units.png; select-rows 410 1 16 MB; click 412; " +
                     Next(243, "pool_2_name.png") + "set 243 p1; " + Next(0, "pool_3_done.png") + "12325\n"
                     "menu 0 New/Pool\n"
                     "expect-scope " + root + " => p1\n"
                     "select 0 " + root + "/p1\n"
                     "modal New Virtual Disk Wizard => on-screen; texts-fit; "
                     "screen " + kShots + "disk_0_welcome.png; " +
                     Next(243, "disk_1_name.png") + "set 243 v1; set 419 10; " + Next(346, "disk_2_drive.png") +
                     Next(421, "disk_3_format.png") + "click 422; " + Next(0, "disk_4_done.png") + "12325\n"
                     "menu 0 New/Virtual Disk\n"
                     "expect-scope " + root + "/p1 => " + v1 + "\n"
                     "select 0 " + root + "/p1/" + v1 + "\n"
                     "modal New Snapshot Wizard => on-screen; texts-fit; "
                     "screen " + kShots + "snapshot_0_welcome.png; " +
                     Next(243, "snapshot_1_name.png") + "set 243 s1; " + Next(347, "snapshot_2_drive.png") +
                     Next(0, "snapshot_3_done.png") + "12325\n"
                     "menu 0 New/Snapshot\n"
                     "expect-scope " + root + "/p1/" + v1 + " => s1\n"
                     // The root's menu, not that of the pool's row.
                     "select 0 " + root + "\n"
                     "rows 0 0\n"
                     "right-click 0 " + root + " => New/Pool\n"
                     // The sheets of the pool and of the disk (which the extension has no pages for).
                     "rows 0 0\n"
                     "verb 0 properties\n"
                     "expect-sheets 1\n"
                     "on-screen\ntexts-fit\n"
                     "screen " + kShots + "pool_properties.png\n"
                     "click 1\n"
                     "select 0 " + root + "/p1\n"
                     "rows 0 0\n"
                     "verb 0 properties\n"
                     "expect-sheets 1\n"
                     "on-screen\ntexts-fit\n"
                     "screen " + kShots + "disk_properties.png\n"
                     "click 1\n"
                     // The snapshot's deletion asks first.
                     "select 0 " + root + "/p1/" + v1 + "\n"
                     "rows 0 0\n"
                     "modal Delete object => on-screen; texts-fit; "
                     "screen " + kShots + "delete_snapshot_question.png; 1\n"
                     "key 0 Delete\n"
                     "expect-scope " + root + "/p1/" + v1 + " => \n"
                     // The disk served through the extension's wizard, from a right-click on its item.
                     "select 0 " + root + "/p1\n"
                     "rows 0 0\n"
                     "right-click 0 " + root + "/p1/" + v1 + " => All Tasks/Serve as Network Disk\n"
                     "modal New Network Disk Wizard => on-screen; texts-fit; "
                     "screen " + kShots + "serve_0_welcome.png; " +
                     Next(296, "serve_1_name.png") + "set 296 D1; " + Next(302, "serve_2_clients.png") +
                     "click 308; click 306; " + Next(0, "serve_3_done.png") +
                     "expect-text 301 => You have successfully served network disk D1.; 12325\n"
                     "modal #234 => on-screen; texts-fit; set 313 NODEB; 1\n"
                     "menu 0 All Tasks/Serve as Network Disk\n"
                     // Served, the disk's sheet has the extension's two pages too: four tabs.
                     "select 0 " + root + "/p1\n"
                     "rows 0 0\n"
                     "verb 0 properties\n"
                     "expect-sheets 1\n"
                     "on-screen\ntexts-fit\n"
                     "page 3\n"
                     "screen " + kShots + "served_disk_properties.png\n"
                     "click 1\n"),
            0);

  // A: the network-disk console serves disk 3, shows its sheet and asks before it stops.
  EXPECT_EQ(OnScreen(a_, AddSnapin("Served Network Disks") +
                             "show 0\n"
                             "modal New Network Disk Wizard => on-screen; texts-fit; "
                             "screen " + kShots + "newdisk_0_welcome.png; "
                             "press 12324; on-screen; texts-fit; wait-rows 298 1; expect-focus 298; "
                             "screen " + kShots + "newdisk_1_disk.png; "
                             "select-rows 298 0 Disk 3; " +
                             Next(296, "newdisk_2_name.png") + "set 296 D2; " + Next(302, "newdisk_3_clients.png") +
                             Next(0, "newdisk_4_done.png") + "12325\n"
                             "menu 0 New/Network Disk\n"
                             "expect-rows 0 => D1|D2\n"
                             "rows 0 1\n"
                             "verb 0 properties\n"
                             "expect-sheets 1\n"
                             "on-screen\ntexts-fit\n"
                             "screen " + kShots + "served_properties.png\n"
                             "click 1\n"
                             "rows 0 1\n"
                             "modal Confirmation ~ Do you really want to stop serving network disk 'D2'? => "
                             "on-screen; texts-fit; "
                             "screen " + kShots + "stop_serving_question.png; 6\n"
                             "menu 0 All Tasks/Stop serving\n"
                             "expect-rows 0 => D1\n"),
            0);

  // B: the connection wizard, the connection's sheet, and the question before it goes.
  EXPECT_EQ(OnScreen(b_, AddSnapin("Connected Network Disks") +
                             "show 0\n"
                             "modal Network Disk Connection Wizard => on-screen; texts-fit; "
                             "screen " + kShots + "connect_0_welcome.png; " + Next(296, "connect_1_computer.png") +
                             "set 296 nodea; " + Next(348, "connect_2_disk.png") + "select-row 298 0; " +
                             Next(0, "connect_3_done.png") +
                             "expect-text 301 => You have successfully connected to network disk D1.; 12325\n"
                             "menu 0 New/Connected Network Disk\n"
                             "expect-row 0 0 => \\\\NODEA\\D1|*|C\n"
                             "rows 0 0\n"
                             "verb 0 properties\n"
                             "expect-sheets 1\n"
                             "on-screen\ntexts-fit\n"
                             "screen " + kShots + "connected_properties.png\n"
                             "click 1\n"
                             "rows 0 0\n"
                             "modal Confirmation ~ Do you really wish to delete the connection to => on-screen; "
                             "texts-fit; "
                             "screen " + kShots + "disconnect_question.png; 6\n"
                             "key 0 Delete\n"
                             "expect-rows 0 => \n"),
            0);
}

// On a 640x480 screen the console's window (800x560 unless a console file says otherwise) is made to
// fit, and the New Pool Wizard's pages and its message box lie wholly on the screen too.
TEST_F(ConsoleScreen, OnASmallScreenTheWindowAndTheWizardFitOnIt) {
  const std::string& root = kSnapshotRoot;
  EXPECT_EQ(OnScreen(a_,
                     "modal Add Snap-in => 12325\n"
                     "add-snapin " + kSnapshotConsole + "\n"
                     "show 0\n"
                     "screen " + kShots + "small_console.png\n"
                     "select 0 " + root + "\n"
                     "modal New Pool Wizard => on-screen; texts-fit; press 12324; wait-rows 410 4; on-screen; "
                     "texts-fit; "
                     "screen " + kShots + "small_pool_units.png; select-rows 410 1 16 MB; click 412; press 12324; "
                     "on-screen; texts-fit; set 243 abcdefghijabcdefghijabcdefghijabcdefghij; press 12324; click 2; "
                     "on-screen; texts-fit; screen " + kShots + "small_pool_cancelled.png; 2\n"
                     "modal New Pool Wizard Error ~ Invalid name; a pool name cannot exceed 31 characters in length. "
                     "=> on-screen; texts-fit; 1\n"
                     "menu 0 New/Pool\n"
                     "expect-scope " + root + " => \n",
                     kSmallDisplay),
            0);
}

// The snapshot console by the keyboard alone, typed on the X server: New Pool (Return on the units
// page's "-->", Alt+N, a typed name, Return), its Finish pressed twice at once (one pool); New Virtual
// Disk with Alt+N through its pages and Alt+O for "No drive letter" (Alt+N stays Next's); New Snapshot
// left with Escape on its name page and closed with Escape on the completion page (nothing made).
TEST_F(ConsoleScreen, TheWizardsAreWorkedByTheKeyboardAlone) {
  const std::string& root = kSnapshotRoot;
  EXPECT_EQ(OnScreen(a_,
                     "modal Add Snap-in => 12325\n"
                     "add-snapin " + kSnapshotConsole + "\n"
                     "show 0\n"
                     "select 0 " + root + "\n"
                     "modal New Pool Wizard => expect-focus 12324; keys Return; wait-rows 410 4; expect-focus 412; "
                     "keys Return; expect-text 414 => 8; keys Return; expect-text 414 => 24; keys Tab; expect-focus 413; keys Alt+n; expect-focus 243; "
                     "keys k 1; keys Return; expect-text 355 => The pool was successfully created.; "
                     "expect-focus 12325; keys Return Return; 12325\n"
                     "menu 0 New/Pool\n"
                     "expect-scope " + root + " => k1\n"
                     "select 0 " + root + "/k1\n"
                     "modal New Virtual Disk Wizard => keys Return; expect-focus 243; keys d 1; keys Tab; "
                     "expect-focus 419; keys 1 0; keys Alt+n; expect-state 346 => enabled; keys Alt+o; keys Alt+n; "
                     "expect-text 355 => The virtual disk was successfully created.; keys Return; 12325\n"
                     "menu 0 New/Virtual Disk\n"
                     "expect-scope " + root + "/k1 => d1\n"
                     "select 0 " + root + "/k1/d1\n"
                     "modal New Snapshot Wizard => keys Return; expect-focus 243; keys Escape; "
                     "expect-text 355 => Cancel was selected.; keys Escape; 2\n"
                     "menu 0 New/Snapshot\n"
                     "expect-scope " + root + "/k1/d1 => \n"),
            0);
  const std::string pools = Shotcmd({"pools"}).out;
  EXPECT_NE(pools.find("\nk1 "), std::string::npos) << pools;
}


// New Network Disk by the keyboard alone on a 640x480 screen, typed on the X server: Return, Space on
// the disk, Alt+N through the name and client pages, Finish pressed twice at once (one disk served).
// Every page lies wholly on the screen.
TEST_F(ConsoleScreen, NewNetworkDiskIsWorkedByTheKeyboardAloneOnASmallScreen) {
  EXPECT_EQ(OnScreen(a_, AddSnapin("Served Network Disks") +
                             "show 0\n"
                             "modal New Network Disk Wizard => on-screen; texts-fit; expect-focus 12324; keys Return; "
                             "wait-rows 298 1; expect-focus 298; keys Space; on-screen; texts-fit; "
                             "screen " + kShots + "keys_newdisk_1_disk.png; keys Alt+n; expect-focus 296; "
                             "expect-text 296 => Disk3; on-screen; texts-fit; keys Alt+n; on-screen; texts-fit; "
                             "screen " + kShots + "keys_newdisk_3_clients.png; keys Alt+n; on-screen; texts-fit; "
                             "expect-text 301 => You have successfully served network disk Disk3.; "
                             "keys Return Return; 12325\n"
                             "menu 0 New/Network Disk\n"
                             "expect-rows 0 => DISK3\n",
                     kSmallDisplay),
            0);
  const std::string served = NetDiskCmd(a_, {"serve"}).out;
  EXPECT_NE(served.find("\nDISK3 "), std::string::npos) << served;
  EXPECT_EQ(served.find("\nDISK3 ", served.find("\nDISK3 ") + 1), std::string::npos) << served;
}

// The connection wizard by the keyboard alone on a 2560x1600 screen, typed on the X server: Return, Alt+R
// for the computer browser (Tab to its name, typed, Return), Alt+N, Tab to the disk list, Space on the
// disk, Return, and Finish by Return. After the browser closes the keys reach the wizard again: they
// went nowhere before, and the wizard stood still as if hung. B connects the disk.
TEST_F(ConsoleScreen, TheConnectionWizardIsWorkedByTheKeyboardAloneOnALargeScreen) {
  ASSERT_EQ(NetDiskCmd(a_, {"serve", "d1", "/disk:3"}).code, 0);
  ASSERT_EQ(NetDiskCmd(a_, {"register", "NODEB"}).code, 0);
  EXPECT_EQ(OnScreen(b_, AddSnapin("Connected Network Disks") +
                             "show 0\n"
                             "modal Network Disk Connection Wizard => on-screen; texts-fit; expect-focus 12324; "
                             "keys Return; "
                             "expect-focus 296; keys Alt+r; expect-text 296 => nodea; expect-focus 296; keys Alt+n; "
                             "wait-rows 298 1; on-screen; texts-fit; expect-focus 348; "
                             "screen " + kShots + "keys_connect_2_disk.png; "
                             "keys Tab; expect-focus 298; keys Space; expect-text 348 => D1; keys Return; "
                             "on-screen; texts-fit; "
                             "expect-text 301 => You have successfully connected to network disk D1.; "
                             "screen " + kShots + "keys_connect_3_done.png; keys Return; 12325\n"
                             "modal #32257 => on-screen; texts-fit; expect-focus 101; keys Tab; expect-focus 102; "
                             "keys n o d e a; "
                             "keys Return; 2\n"
                             "menu 0 New/Connected Network Disk\n"
                             "expect-row 0 0 => \\\\NODEA\\D1|*|C\n",
                     kLargeDisplay),
            0);
}

}  // namespace
}  // namespace zhk::e2e
