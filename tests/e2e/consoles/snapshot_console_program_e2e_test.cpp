// The snapshot console inside zhk-console, the program an administrator runs, over a node of zhk-node
// made for tests (the snapshot-disk driver, the management service and object, the Schedule service):
// scripts of user actions add the snap-in through the Add Snap-in dialog and the Select Computer page,
// run its three wizards (New Pool, New Virtual Disk formatted with a letter, New Snapshot with a letter),
// open the pages of what shotcmd made, add a storage unit, map, format and delete, and save the console
// and open it again for another computer name. What the console did is checked from outside: shotcmd's
// listings, the node's DOS devices, the volume read by the file system's own tool, the data each disk
// holds and the Schedule service's jobs. Every page of the runs is kept as a screenshot.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "com/objbase.h"
#include "shotsched/shotsched.h"
#include "tests/e2e/console_program.h"
#include "tests/e2e/vyrmgrs_fixture.h"
#include "ui/testing/driver.h"

namespace zhk::e2e {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string kRoot = "Vovadere Roruvez on Local Machine";

// The snap-in added through the Add Snap-in dialog (its texts as its About object gives them) and its
// Select Computer page managing this computer; `override_check` also ticks "Allow the selected computer
// to be changed when launching from the command line".
std::string AddSnapin(const std::string& shots, bool override_check = false) {
  return "modal Add Standalone Snap-in => select-rows 101 0 Vovadere Roruvez; "
         "expect-text 102 => Use the Vovadere Roruvez to manage pools, virtual disks, and snapshots.; "
         "screenshot " + shots + "add_snapin.png; 1\n"
         "modal Add Snap-in => expect-state 102 => enabled; expect-state 104 => disabled; " +
         std::string(override_check ? "click 106; " : "") + "screenshot " + shots + "select_computer.png; 12325\n"
         "add-snapin-dialog\n"
         "expect-scope => " + kRoot + "\n";
}

class SnapshotConsoleProgram : public VyrmgrsNode {
 protected:
  void SetUp() override {
    VyrmgrsNode::SetUp();
    setenv("ZHK_NODE_NAME", "e2enode", 1);
    // A node made for tests: only there does zhk-console run scripts; it has the Schedule service.
    create_args_ = {"--test-clock"};
    SuppressGuiLibraryLeaks(base_);
    shots_ = zhk::ui::testing::OutputFolder() + "/snapshot_console_program_";
  }
  void TearDown() override {
    unsetenv("LSAN_OPTIONS");
    unsetenv("ZHK_NODE_NAME");
    VyrmgrsNode::TearDown();
  }
  // The node with disks of these sizes, started as StartWithService starts its own.
  void Start(const std::vector<std::string>& disks) {
    CreateAndStart(disks, [](registry::Store& store) { AddService(store, u"QlDriver", 1, 1, ZHK_QLDRIVER_MODULE); });
    ASSERT_NO_FATAL_FAILURE(UseNodeStore());
    ASSERT_EQ(RunProgram(ZHK_VYRMGRS_PROGRAM, {"/SERVICE"}), 0);
    ASSERT_NO_FATAL_FAILURE(Restart());
    ASSERT_TRUE(WaitFor([] { return ServiceState() == SERVICE_RUNNING; }, std::chrono::seconds(30)));
    ASSERT_EQ(com::RegisterServerModule(ZHK_VYRMGRC_MODULE), S_OK);
    ASSERT_EQ(com::RegisterServerModule(ZHK_DATETIME_MODULE), S_OK);
    ASSERT_EQ(com::RegisterServerModule(ZHK_SNAPSHOT_MODULE), S_OK);
  }
  // One run of zhk-console; every step must hold and the console must report `failures` failures.
  void Console(const std::string& name, const std::string& steps, const std::vector<std::string>& args = {},
               int failures = 0) {
    Output o;
    EXPECT_EQ(RunConsoleScript(ZHK_CONSOLE_PROGRAM, base_, name,
                               steps + "expect-messages " + std::to_string(failures) + "\n", args, &o),
              0)
        << name << "\n" << o.out << o.err;
  }
  std::string Shotcmd(const std::vector<std::string>& args) {
    Output o;
    EXPECT_EQ(RunAs(nullptr, SHOTCMD_PROGRAM, args, &o, base_), 0) << o.out << o.err;
    return o.out;
  }
  // The highest drive letter the node has free, apart from `taken`.
  static char HighestFreeLetter(char taken = 0) {
    const DWORD drives = GetLogicalDrives();
    for (char letter = 'Z'; letter > 'A'; --letter) {
      if ((drives & (1u << (letter - 'A'))) == 0 && letter != taken) return letter;
    }
    return 0;
  }
  // The NT disk number behind a drive letter of the node, or -1.
  static int DiskOfLetter(char letter) {
    const WCHAR drive[3] = {WCHAR(letter), u':', 0};
    WCHAR target[260] = {};
    int number = -1;
    if (QueryDosDeviceW(drive, target, 260) == 0 ||
        std::sscanf(ToUtf8(target).c_str(), "\\Device\\Harddisk%d", &number) != 1) {
      return -1;
    }
    return number;
  }
  static _qlgetresource Record(const WCHAR* pool, ULONG type, const WCHAR* name) {
    _qlgetresource record{};
    EXPECT_EQ(QlGetResourceInfo(pool, type, name, sizeof record, &record), 0u) << ToUtf8(name);
    return record;
  }
  static _qlgetpoolstats Stats(const WCHAR* pool) {
    _qlgetpoolstats stats{};
    EXPECT_EQ(QlGetPoolStats(pool, sizeof stats, &stats), 0u);
    return stats;
  }
  // The line of the pool `name` in shotcmd's listing of pools: its capacity and free space in MB.
  std::pair<std::string, std::string> PoolFigures(const std::string& name) {
    const std::string listing = Shotcmd({"pools"});
    std::smatch m;
    const std::regex line("\n" + name + R"( +(\d+) +(\d+) )");
    EXPECT_TRUE(std::regex_search(listing, m, line)) << listing;
    return m.empty() ? std::pair<std::string, std::string>{} : std::pair{m[1].str(), m[2].str()};
  }

  std::string shots_;
};

// The three wizards as an administrator runs them in the program: New Pool on the root with two units
// and the default segment size, New Virtual Disk of 100 MB on p1 with the highest free letter,
// formatted, New Snapshot of v1 with a letter; shotcmd lists what they made, the volume is NTFS with
// the disk's name as its label, and the snapshot keeps what v1 held when it was taken. A second v1 ends
// on the completion page with the service's text and Finish disabled; a New Pool cancelled on its units
// page makes nothing.
TEST_F(SnapshotConsoleProgram, TheWizardsMakeAPoolADiskAndASnapshot) {
  ASSERT_NO_FATAL_FAILURE(Start({"8M", "64M", "64M"}));
  const std::string console = base_ + "/snapshot.zcn";
  const std::string shots = shots_ + "wizards_";

  // New Pool: the two 64 MB units of the three offered; the total; the name; the default segment size.
  Console("pool.txt", AddSnapin(shots) +
                          "select 0 " + kRoot + "\n"
                          "modal New Pool Wizard => screenshot " + shots + "pool_0_welcome.png; click 12324; "
                          "wait-rows 410 3; select-rows 410 1 64 MB; click 412; expect-text 414 => 128; "
                          "expect-state 413 => enabled; screenshot " + shots + "pool_1_units.png; click 12324; "
                          "expect-text 357 => E2ENODE; expect-text 417 => Default; expect-text 418 => 256 GB; "
                          "set 243 p1; screenshot " + shots + "pool_2_name.png; click 12324; "
                          "expect-text 355 => The pool was successfully created.\\r\\n; "
                          "expect-state 12325 => enabled; expect-state 2 => disabled; "
                          "screenshot " + shots + "pool_3_done.png; 12325\n"
                          "menu 0 New/Pool\n"
                          "expect-scope " + kRoot + " => p1\n"
                          // Its Storage Units page lists the two units.
                          "rows 0 0\nverb 0 properties\nexpect-sheets 1\npage 1\nwait-rows 331 2\n"
                          "screenshot-sheet " + shots + "pool_units_page.png\nclick 1\nexpect-sheets 0\n"
                          // New Pool cancelled on its units page, where the 8 MB unit is left.
                          "select 0 " + kRoot + "/p1\nselect 0 " + kRoot + "\n"
                          "modal New Pool Wizard => click 12324; wait-rows 410 1; click 2; "
                          "expect-text 355 => Cancel was selected.\\r\\n; expect-state 12325 => disabled; "
                          "screenshot " + shots + "pool_cancelled.png; 2\n"
                          "menu 0 New/Pool\n"
                          "expect-scope " + kRoot + " => p1\n"
                          "save " + console + "\n");
  EXPECT_EQ(AvailableUnits(), std::vector<ULONG>{0}) << "the 8 MB unit is left";
  EXPECT_EQ(DriverNames(nullptr, QL_LIST_POOLS), std::vector<std::u16string>{u"p1"});
  const _qlgetresource pool = Record(u"p1", QL_RESOURCE_POOL, u"p1");
  EXPECT_EQ(pool.geql.gePoolInfo.gpiSegSize, 64u) << "the default segment size";

  // New Virtual Disk: 100 MB, the highest free letter, formatted.
  const char letter = HighestFreeLetter();
  ASSERT_NE(letter, 0);
  const std::string drive = std::string(1, letter) + ":";
  Console("disk.txt",
          "select 0 " + kRoot + "/p1\n"
          "modal New Virtual Disk Wizard => screenshot " + shots + "disk_0_welcome.png; click 12324; "
          "expect-text 357 => p1; set 243 v1; set 419 100; expect-text 420 => MB; "
          "screenshot " + shots + "disk_1_name.png; click 12324; "
          "expect-text 242 => " + drive + "; expect-state 242 => enabled; "
          "screenshot " + shots + "disk_2_drive.png; click 12324; "
          "screenshot " + shots + "disk_3_format.png; click 12324; "
          "expect-text 355 => The virtual disk was successfully created.\\r\\nThe drive letter was mapped.\\r\\n"
          "The virtual disk was formatted.\\r\\n; screenshot " + shots + "disk_4_done.png; 12325\n"
          "menu 0 New/Virtual Disk\n"
          "expect-scope " + kRoot + "/p1 => v1 (" + drive + ")\n",
          {console});
  EXPECT_EQ(Record(u"p1", QL_RESOURCE_VIRTUAL_DISK, u"v1").geResourceHdr.geResourceCapacity, 100u);
  // The file system's own tool reads the volume and its label.
  const std::string image = base_ + "/v1.img";
  ASSERT_TRUE(SaveVolume(WCHAR(letter), image));
  std::string info;
  EXPECT_EQ(RunProgram("/usr/bin/ntfsinfo", {"-m", image}, &info), 0) << info;
  EXPECT_TRUE(Has(info, "Volume Name: v1\n")) << info;
  std::filesystem::remove(image);
  constexpr const char* kSector = "4096";
  ASSERT_EQ(RunProgram(ZHK_SECTOR_PROGRAM, {drive, "write", kSector, "pattern one"}), 0);

  // New Snapshot of v1, mapped to the highest letter still free.
  const char snap_letter = HighestFreeLetter(letter);
  const std::string snap_drive = std::string(1, snap_letter) + ":";
  Console("snapshot.txt",
          "select 0 " + kRoot + "/p1/v1 (" + drive + ")\n"
          "modal New Snapshot Wizard => screenshot " + shots + "snapshot_0_welcome.png; click 12324; "
          "expect-text 357 => v1; set 243 s1; screenshot " + shots + "snapshot_1_name.png; click 12324; "
          "expect-state 242 => disabled; click 346; expect-text 242 => " + snap_drive + "; "
          "screenshot " + shots + "snapshot_2_drive.png; click 12324; "
          "expect-text 355 => The snapshot was successfully created.\\r\\nThe drive letter was mapped.\\r\\n; "
          "screenshot " + shots + "snapshot_3_done.png; 12325\n"
          "menu 0 New/Snapshot\n"
          "expect-scope " + kRoot + "/p1/v1 (" + drive + ") => s1 (" + snap_drive + ")\n",
          {console});
  // v1 overwritten: s1 keeps the first pattern, v1 reads the second.
  ASSERT_EQ(RunProgram(ZHK_SECTOR_PROGRAM, {drive, "write", kSector, "pattern two"}), 0);
  std::string sector;
  ASSERT_EQ(RunProgram(ZHK_SECTOR_PROGRAM, {snap_drive, "read", kSector}, &sector), 0);
  EXPECT_TRUE(Has(sector, "pattern one")) << sector;
  ASSERT_EQ(RunProgram(ZHK_SECTOR_PROGRAM, {drive, "read", kSector}, &sector), 0);
  EXPECT_TRUE(Has(sector, "pattern two")) << sector;
  const std::string listing = Shotcmd({"pool", "p1"});
  EXPECT_TRUE(Has(listing, "\nv1 ") && Has(listing, "\ns1 ")) << listing;
  EXPECT_TRUE(Has(listing, drive) && Has(listing, snap_drive)) << listing;

  // A second v1: the service's refusal on the completion page, Finish disabled, nothing made.
  Console("again.txt",
          "select 0 " + kRoot + "/p1\n"
          "modal New Virtual Disk Wizard => click 12324; set 243 v1; set 419 10; click 12324; click 347; "
          "click 12324; expect-text 355 => Another pool, virtual disk, or snapshot already has this name.\\r\\n; "
          "expect-text 356 => An error occurred.; expect-state 12325 => disabled; "
          "screenshot " + shots + "disk_refused.png; 2\n"
          "menu 0 New/Virtual Disk\n"
          "expect-scope " + kRoot + "/p1 => v1 (" + drive + ")\n",
          {console});
  EXPECT_EQ(DriverNames(u"p1", QL_LIST_POOL_DISKS), (std::vector<std::u16string>{u"s1", u"v1"}));
}

// What shotcmd made, managed in the program: p1 of two units, v1 with E:, its snapshot s1 and a schedule
// of v1. The pool's pages show shotcmd's figures and the statistics follow a write through v1; "Add..."
// adds the third unit; Z: mapped to s1 is s1's disk among the node's devices; v1 formatted from its menu
// is NTFS labelled "v1"; the console saved with the override allowed and opened with "/Computer=" shows
// the same tree, from which s1, v1 (its schedule with it) and p1 are deleted.
TEST_F(SnapshotConsoleProgram, WhatShotcmdMadeIsShownChangedAndDeleted) {
  ASSERT_NO_FATAL_FAILURE(Start({"8M", "16M", "16M"}));
  Shotcmd({"pool", "p1", "/units:1,2"});
  Shotcmd({"virtualdisk", "v1", "/capacity:10", "/pool:p1"});
  Shotcmd({"snapshot", "s1", "/parent:", "v1"});
  Shotcmd({"virtualdisk", "v1", "/mapdrive:e"});
  GUID job{};
  ASSERT_EQ(ShotScheduleAdd(nullptr, u"v1", 7, 30, 127, 3, 1, &job), 0u);
  std::string at;
  ASSERT_EQ(RunProgram(ZHK_AT_PROGRAM, {}, &at), 0);
  ASSERT_TRUE(Has(at, "KEENSHOT.EXE \"v1\"")) << at;
  const std::string console = base_ + "/managed.zcn";
  const std::string shots = shots_ + "managed_";
  const auto [capacity, free] = PoolFigures("p1");
  const _qlgetresource pool = Record(u"p1", QL_RESOURCE_POOL, u"p1");
  const std::string segment = std::to_string(pool.geql.gePoolInfo.gpiSegSize / 2) + " KB";
  auto stats_page = [&](const _qlgetpoolstats& s) {
    return "page 2\nexpect-text 244 => " + std::to_string(s.gpsNoOfQlReads) + "\nexpect-text 247 => " +
           std::to_string(s.gpsNoOfQlWrites) + "\n";
  };
  const _qlgetpoolstats before = Stats(u"p1");

  // Added through Add Snap-in and Select Computer; the result pane of the root and of p1; p1's pages.
  Console("pages.txt",
          AddSnapin(shots, true) +
              "select 0 " + kRoot + "\n"
              "expect-rows 0 => p1\n"
              "screenshot 0 " + shots + "root.png\n"
              "select 0 " + kRoot + "/p1\n"
              "expect-rows 0 => v1 (E:)\n"
              "screenshot 0 " + shots + "pool.png\n"
              "select 0 " + kRoot + "\n"
              "rows 0 0\nverb 0 properties\nexpect-sheets 1\n"
              "expect-text 296 => p1\nexpect-text 300 => " + capacity + " MB\nexpect-text 310 => " + free + " MB\n"
              "expect-text 305 => " + segment + "\nexpect-state 363 => hidden\nexpect-state 2 => disabled\n"
              "screenshot-sheet " + shots + "pool_general.png\n"
              "page 1\nwait-rows 331 2\nscreenshot-sheet " + shots + "pool_units.png\n" +
              stats_page(before) + "screenshot-sheet " + shots + "pool_statistics.png\n"
              "click 1\nexpect-sheets 0\n"
              "save " + console + "\n");

  // A write through v1's device: the Statistics page shows the grown counters.
  ASSERT_EQ(RunProgram(ZHK_SECTOR_PROGRAM, {"E:", "write", "8", "counted"}), 0);
  const _qlgetpoolstats after = Stats(u"p1");
  EXPECT_GT(after.gpsNoOfQlWrites, before.gpsNoOfQlWrites);
  // "Add..." adds the 8 MB unit; then Z: for s1 and a format of v1 from their menus.
  Console("changes.txt",
          "select 0 " + kRoot + "\n"
          "rows 0 0\nverb 0 properties\nexpect-sheets 1\n" + stats_page(after) +
              "page 1\n"
              "modal #285 => wait-rows 362 1; select-rows 362 0 Disk 0; screenshot " + shots + "add_units.png; 1\n"
              "modal Add Storage Units => 1\n"
              "click 213\n"
              "wait-rows 331 3\nscreenshot-sheet " + shots + "pool_units_added.png\nclick 1\nexpect-sheets 0\n"
              "select 0 " + kRoot + "/p1/v1 (E:)\n"
              "rows 0 0\n"
              "modal #286 => choose 242 Z:; screenshot " + shots + "map_drive.png; 1\n"
              "menu 0 All Tasks/Map Drive Letter\n"
              "expect-scope " + kRoot + "/p1/v1 (E:) => s1 (Z:)\n"
              "select 0 " + kRoot + "/p1\n"
              "rows 0 0\n"
              "modal Format Virtual Disk => 1\n"
              "modal Format Virtual Disk => 1\n"
              "menu 0 All Tasks/Format\n"
              "save " + console + "\n",
          {console});
  EXPECT_EQ(DriverNames(u"p1", QL_LIST_POOL_UNITS).size(), 3u);
  EXPECT_TRUE(AvailableUnits().empty());
  EXPECT_EQ(DiskOfLetter('Z'), int(Record(u"p1", QL_RESOURCE_SNAPSHOT, u"s1").geql.geSnapInfo.gsnpiUnitNumber));
  const std::string image = base_ + "/v1.img";
  ASSERT_TRUE(SaveVolume(u'E', image));
  std::string info;
  EXPECT_EQ(RunProgram("/usr/bin/ntfsinfo", {"-m", image}, &info), 0) << info;
  EXPECT_TRUE(Has(info, "Volume Name: v1\n")) << info;

  // A question no "modal" line answers, or one answered with a button it does not have, fails the run
  // and is answered No, not left open: v1 keeps E:.
  Output unasked;
  EXPECT_NE(RunConsoleScript(ZHK_CONSOLE_PROGRAM, base_, "unasked.txt",
                             "select 0 " + kRoot + "/p1\nrows 0 0\nmenu 0 All Tasks/Unmap Drive Letter\n"
                             "modal Confirmation => 1\nmenu 0 All Tasks/Unmap Drive Letter\n"
                             "expect-scope " + kRoot + "/p1 => v1 (E:)\n",
                             {console}, &unasked),
            0);
  EXPECT_TRUE(Has(unasked.out, "line 3: unexpected modal \"Confirmation\" Do you really wish to unmap drive letter E:"))
      << unasked.out << unasked.err;
  EXPECT_TRUE(Has(unasked.out, "line 5: in the modal: there is no control 1 to end it")) << unasked.out;
  EXPECT_NE(DiskOfLetter('E'), -1);

  // Opened again for this node by name: the same tree; then s1, v1 and p1 deleted from it.
  const std::string root = "Vovadere Roruvez on e2enode";
  Console("reopened.txt",
          "expect-scope => " + root + "\n"
          "expect-scope " + root + " => p1\n"
          "expand 0 " + root + "/p1\n"
          "expect-scope " + root + "/p1 => v1 (E:)\n"
          "expand 0 " + root + "/p1/v1 (E:)\n"
          "expect-scope " + root + "/p1/v1 (E:) => s1 (Z:)\n"
          "select 0 " + root + "/p1/v1 (E:)\n"
          "rows 0 0\n"
          "modal Warning => 1\n"
          "key 0 Delete\n"
          "expect-scope " + root + "/p1/v1 (E:) => \n"
          "select 0 " + root + "/p1\n"
          "rows 0 0\n"
          "modal Warning => 1\n"
          "key 0 Delete\n"
          "expect-scope " + root + "/p1 => \n"
          "select 0 " + root + "\n"
          "rows 0 0\n"
          "modal Delete object => 1\n"
          "key 0 Delete\n"
          "expect-scope " + root + " => \n",
          {console, "/Computer=e2enode"});
  EXPECT_EQ(DriverNames(nullptr, QL_LIST_POOLS), std::vector<std::u16string>{});
  EXPECT_EQ(AvailableUnits().size(), 3u) << "the units are free again";
  ASSERT_EQ(RunProgram(ZHK_AT_PROGRAM, {}, &at), 0);
  EXPECT_FALSE(Has(at, "KEENSHOT")) << at;
}


// A newcomer's mistakes in the three wizards, each refused in words on its page (or, for a name that
// is taken, by the service's text on the completion page with Finish disabled): no unit chosen, names
// too long or taken, capacities of 0, 9 MB, above the free space or not a number, an empty one; Back
// and Cancel halfway. The node is as it was: the listings, the free units and ql-poolcheck's verdict
// on the pool's units. Then a snapshot of a disk deleted from the shell while the wizard is open.
TEST_F(SnapshotConsoleProgram, ANewcomersMistakesInTheWizardsAreRefusedInWordsAndChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(Start({"8M", "64M", "64M"}));
  Shotcmd({"pool", "p1", "/units:1,2"});
  Shotcmd({"virtualdisk", "v1", "/capacity:10", "/pool:p1"});
  auto state = [&] { return Shotcmd({"pools"}) + Shotcmd({"pool", "p1"}); };
  const std::string before = state();
  const std::vector<ULONG> units = AvailableUnits();
  const std::string console = base_ + "/mistakes.zcn";
  Console("open.txt", AddSnapin(shots_ + "mistakes_") + "save " + console + "\n");
  const std::string too_long = "abcdefghijabcdefghijabcdefghij";
  auto refused = [](const std::string& caption, const std::string& text) {
    return "modal " + caption + " ~ " + text + " => 1\n";
  };

  // New Pool: no Next without a unit; a name over 31 characters; a taken name.
  std::string pool = "select 0 " + kRoot + "\n"
                     "modal New Pool Wizard => click 12324; wait-rows 410 1; expect-state 12324 => disabled; "
                     "select-rows 410 1 8 MB; click 412; select-rows 411 1 8 MB; click 413; expect-state 12324 => disabled; "
                     "select-rows 410 1 8 MB; click 412; "
                     "click 12324; set 243 " + too_long + too_long + "; click 12324; set 243 p1; click 12324; "
                     "expect-text 355 => Another pool, virtual disk, or snapshot already has this name.; "
                     "expect-state 12325 => disabled; 2\n" +
                     refused("New Pool Wizard Error", "Invalid name; a pool name cannot exceed 31 characters") +
                     "menu 0 New/Pool\n";
  // New Virtual Disk: each capacity (and the over-long name) refused with its words, then Back and
  // Cancel from the drive page.
  const struct {
    std::string name, capacity, message;
  } kDisk[] = {
      {"v2", "0", "Invalid capacity.  The minimum capacity is 10 MB."},
      {"v2", "9", "Invalid capacity.  The minimum capacity is 10 MB."},
      {"v2", "99999999", "Invalid capacity.  Value cannot exceed the capacity of the pool."},
      {"v2", "12a", "Invalid capacity.  Value cannot exceed the capacity of the pool."},
      {"v2", "", "Invalid capacity.  Value cannot exceed the capacity of the pool."},
      {too_long, "10", "Invalid name; the name of a virtual disk cannot exceed 23 characters."},
  };
  std::string disk = "select 0 " + kRoot + "/p1\nmodal New Virtual Disk Wizard => click 12324; ";
  std::string disk_refusals;
  for (const auto& c : kDisk) {
    disk += "set 243 " + c.name + "; set 419 " + c.capacity + "; click 12324; expect-text 243 => " + c.name + "; ";
    disk_refusals += refused("New Virtual Disk Wizard Error", c.message);
  }
  disk += "set 243 v2; set 419 10; click 12324; expect-state 346 => enabled; click 12323; expect-text 243 => v2; "
          "click 2; expect-text 355 => Cancel was selected.; expect-state 12325 => disabled; 2\n" +
          disk_refusals + "menu 0 New/Virtual Disk\n";
  // New Snapshot: an over-long name on its page; a taken one on the completion page.
  std::string snapshot = "expand 0 " + kRoot + "/p1\nselect 0 " + kRoot + "/p1/v1\n"
                         "modal New Snapshot Wizard => click 12324; set 243 " + too_long + "; click 12324; "
                         "set 243 v1; click 12324; click 12324; "
                         "expect-text 355 => Another pool, virtual disk, or snapshot already has this name.; "
                         "expect-text 356 => An error occurred.; expect-state 12325 => disabled; 2\n" +
                         refused("New Snapshot Wizard Error",
                                 "Invalid name.  The snapshot name cannot be longer than 23 characters.") +
                         "menu 0 New/Snapshot\n"
                         "expect-scope " + kRoot + "/p1 => v1\n"
                         "expect-scope " + kRoot + "/p1/v1 => \n";
  Console("mistakes.txt", pool + disk + snapshot, {console});

  EXPECT_EQ(state(), before);
  EXPECT_EQ(AvailableUnits(), units);
  std::string report;
  EXPECT_EQ(RunProgram(QL_POOLCHECK_PATH, {root_ + "/disks/disk1.img", root_ + "/disks/disk2.img"}, &report), 0)
      << report;

  // v1 deleted from the shell while its New Snapshot Wizard is open: the completion page says so and
  // nothing is made of the stale node.
  Console("deleted.txt",
          "expand 0 " + kRoot + "/p1\nselect 0 " + kRoot + "/p1/v1\n"
          "modal New Snapshot Wizard => click 12324; set 243 s1; click 12324; "
          "run " + std::string(SHOTCMD_PROGRAM) + " virtualdisk v1 /delete; click 12324; "
          "expect-text 355 => No virtual disk or snapshot with this name found.; "
          "expect-state 12325 => disabled; 2\n"
          "menu 0 New/Snapshot\n"
          "expect-scope " + kRoot + "/p1/v1 => \n",
          {console});
  const std::string listing = Shotcmd({"pool", "p1"});
  EXPECT_EQ(listing.find("\ns1 "), std::string::npos) << listing;
}

// The node stopped under an open console and started again: the refresh of v1, its pages and New
// Snapshot say in words that the node cannot be reached (the refresh keeps the tree as it was, the
// wizard ends with Finish disabled) and make nothing; once the node runs again, a refresh and New
// Snapshot work in the same console, without reopening it.
TEST_F(SnapshotConsoleProgram, ANodeStoppedUnderAnOpenConsoleIsReportedInWordsAndServesAgainWhenItIsBack) {
  ASSERT_NO_FATAL_FAILURE(Start({"8M", "16M", "16M"}));
  Shotcmd({"pool", "p1", "/units:1,2"});
  Shotcmd({"virtualdisk", "v1", "/capacity:10", "/pool:p1"});
  const std::string console = base_ + "/stopped.zcn";
  const std::string shots = shots_ + "stopped_";
  Console("open.txt", AddSnapin(shots) + "save " + console + "\n");
  const std::string node = std::string(ZHK_NODE_PROGRAM) + " ";
  const std::string unreachable = "The server that answers remote calls cannot be reached.";
  const std::string v1 = kRoot + "/p1/v1";
  Console("stopped.txt",
          "expand 0 " + kRoot + "/p1\n"
          "select 0 " + v1 + "\n"
          "run " + node + "stop --root " + root_ + "\n"
          // F5 on v1: the record cannot be read; the tree stays.
          "modal VovaDere Roruvez Error => expect-text 250 => Unable to get information about the selected object.; "
          "expect-text 326 => " + unreachable + "; 1\n"
          "key 0 F5\n"
          "expect-scope " + kRoot + "/p1 => v1\n"
          // The command reads v1's record first, the wizard's launch again; its drive page finds no letters.
          "modal #236 => expect-text 326 => " + unreachable + "; 1\n"
          "modal #236 => expect-text 326 => " + unreachable + "; 1\n"
          "modal New Snapshot Wizard => click 12324; set 243 s1; click 12324; click 12324; "
          "expect-text 356 => An error occurred.; expect-text 355 => " + unreachable + "; "
          "expect-state 12325 => disabled; screenshot " + shots + "snapshot.png; 2\n"
          "modal #236 => expect-text 250 => MVyrGetAvailableDrives failed; 1\n"
          "menu 0 New/Snapshot\n"
          "expect-scope " + v1 + " => \n"
          "run " + node + "start --wait --root " + root_ + "\n"
          "key 0 F5\n"
          "expect-scope " + kRoot + "/p1 => v1\n"
          "modal New Snapshot Wizard => click 12324; set 243 s1; click 12324; click 12324; "
          "expect-text 355 => The snapshot was successfully created.; 12325\n"
          "menu 0 New/Snapshot\n"
          "expect-scope " + v1 + " => s1\n",
          {console});
  const std::string listing = Shotcmd({"pool", "p1"});
  EXPECT_TRUE(Has(listing, "\ns1 ")) << listing;
}


// Disks and pools deleted by shotcmd (some made again under their names) while the console shows them:
// a refresh shows what is there; an Apply on the Snapshot Schedules page of a disk that went, a Delete
// of a disk whose name was given to a new one and "Add..." on the Storage Units page of a pool made
// again are each refused in words and touch nothing: no schedule job, the new disk and pool as made.
// A refresh of one disk drops the items of others that went; Properties of a disk that went says so
// instead of showing the disk.
TEST_F(SnapshotConsoleProgram, WhatShotcmdDeletesUnderAnOpenConsoleIsNeverActedOnThroughItsName) {
  ASSERT_NO_FATAL_FAILURE(Start({"8M", "16M", "16M"}));
  Shotcmd({"pool", "p1", "/units:1,2"});
  for (const char* disk : {"v1", "v2", "v3"}) Shotcmd({"virtualdisk", disk, "/capacity:10", "/pool:p1"});
  const std::string console = base_ + "/changed.zcn";
  Console("open.txt", AddSnapin(shots_ + "changed_") + "save " + console + "\n");
  const std::string shotcmd = "run " + std::string(SHOTCMD_PROGRAM) + " ";
  const std::string p1 = kRoot + "/p1";
  const std::string gone = "There is no pool, virtual disk, or snapshot with this name.";
  const std::string unreadable = "modal VovaDere Roruvez Error => expect-text 250 => Unable to get information about "
                                 "the selected object.; expect-text 326 => No virtual disk or snapshot with this name found.; 1\n";
  const std::string replaced = "modal Error ~ " + gone + " => 1\n";
  // A schedule added on the page of row `row`, then `change` from the shell, then Apply and OK: both
  // refused with `refusal`, the sheet open with its change until Cancel.
  auto schedule = [&](int row, const std::string& change, const std::string& refusal) {
    return "rows 0 " + std::to_string(row) + "\nverb 0 properties\nexpect-sheets 1\npage 1\n"
           "modal #289 => click 349; call 408 SetTime 07:30; 1\n"
           "click 392\n" + change + refusal + "click 12321\n" + refusal + "click 1\nexpect-sheets 1\n"
           "click 2\nexpect-sheets 0\n";
  };
  Console("disks.txt",
          "select 0 " + p1 + "\nexpect-rows 0 => v1|v2|v3\n" +
              shotcmd + "virtualdisk v2 /delete\n" + shotcmd + "virtualdisk v4 /capacity:10 /pool:p1\n"
              "verb 0 refresh\nexpect-rows 0 => v1|v3|v4\n" +
              schedule(0, shotcmd + "virtualdisk v1 /delete\n", unreadable) +
              schedule(1, shotcmd + "virtualdisk v3 /delete\n" + shotcmd + "virtualdisk v3 /capacity:12 /pool:p1\n",
                       replaced) +
              shotcmd + "virtualdisk v4 /delete\n" + shotcmd + "virtualdisk v4 /capacity:12 /pool:p1\n"
              "rows 0 2\nmodal Delete object => 1\n" + replaced + "key 0 Delete\n"
              // F5 on v4 reads its whole pool: v1's item goes with v1, and every item left opens.
              "key 0 F5\nexpect-scope " + p1 + " => v3|v4\nrows 0 0\nverb 0 properties\nexpect-text 243 => v3\n"
              "click 1\nexpect-sheets 0\n"
              // Properties of a disk that went: said in words, and no sheet shows it as it was.
              + shotcmd + "virtualdisk v3 /delete\nrows 0 0\n" + unreadable + "verb 0 properties\nexpect-sheets 0\n",
          {console}, 1);
  std::string at;
  ASSERT_EQ(RunProgram(ZHK_AT_PROGRAM, {}, &at), 0);
  EXPECT_FALSE(Has(at, "KEENSHOT")) << at;
  EXPECT_EQ(Record(u"p1", QL_RESOURCE_VIRTUAL_DISK, u"v4").geResourceHdr.geResourceCapacity, 12u);

  Shotcmd({"virtualdisk", "v4", "/delete"});
  Console("pool.txt",
          "select 0 " + kRoot + "\nrows 0 0\nverb 0 properties\nexpect-sheets 1\npage 1\nwait-rows 331 2\n" +
              shotcmd + "pool p1 /delete\n" + shotcmd + "pool p1 /units:1\n"
              "modal #285 => wait-rows 362 2; select-rows 362 0 Disk 2; 1\n" + replaced + "click 213\n"
              "click 1\nexpect-sheets 0\n",
          {console});
  EXPECT_EQ(DriverNames(u"p1", QL_LIST_POOL_UNITS).size(), 1u) << "the new p1 as it was made";
}


// The node's management service killed under an open console and started again: a refresh and v1's
// Properties say in words that it cannot be reached (the tree as it was, no sheet of what was read
// before); once it runs again, the same console refreshes, shows the pages and makes a disk with a
// New Virtual Disk Wizard during which the service was killed and started again.
TEST_F(SnapshotConsoleProgram, AManagementServiceKilledUnderAnOpenConsoleIsReportedAndServesAgainWhenStarted) {
  ASSERT_NO_FATAL_FAILURE(Start({"8M", "64M", "64M"}));
  Shotcmd({"pool", "p1", "/units:1,2"});
  Shotcmd({"virtualdisk", "v1", "/capacity:10", "/pool:p1"});
  const std::string console = base_ + "/killed.zcn";
  Console("open.txt", AddSnapin(shots_ + "killed_") + "save " + console + "\n");
  // Kills the service's process and waits until the node has seen it end.
  const std::string node = std::string(ZHK_NODE_PROGRAM);
  const std::string script = base_ + "/kill-vyrmgrs.sh";
  std::ofstream(script) << "running() { " << node << " status --root " << root_ << " | grep -i 'Vyrmgrs *running'; }\n"
                        << "pid=$(running | sed 's/.*(pid \\([0-9]*\\).*/\\1/')\n"
                        << "[ -n \"$pid\" ] || exit 1\nkill -9 \"$pid\"\n"
                        << "while running >/dev/null; do sleep 0.1; done\n";
  const std::string kill = "run /bin/sh " + script;
  const std::string start = "run " + node + " service start Vyrmgrs --root " + root_;
  const std::string p1 = kRoot + "/p1";
  const char letter = HighestFreeLetter();  // the wizard's choice for v2
  const std::string unreachable = "modal VovaDere Roruvez Error => expect-text 250 => Unable to get information about "
                                  "the selected object.; expect-text 326 => The server that answers remote calls "
                                  "cannot be reached.; 1\n";
  Console("killed.txt",
          "expand 0 " + p1 + "\nselect 0 " + p1 + "\n" + kill + "\n" + unreachable +
              "verb 0 refresh\nexpect-rows 0 => v1\n"
              "rows 0 0\n" + unreachable + "verb 0 properties\nexpect-sheets 0\n" +
              start + "\nverb 0 refresh\nexpect-rows 0 => v1\n"
              "rows 0 0\nverb 0 properties\nexpect-sheets 1\nexpect-text 243 => v1\nclick 1\nexpect-sheets 0\n"
              "rows 0 \n"
              "modal New Virtual Disk Wizard => click 12324; set 243 v2; set 419 10; " + kill + "; " + start + "; "
              "click 12324; click 12324; click 12324; "
              "expect-text 355 => The virtual disk was successfully created.\\r\\nThe drive letter was mapped.\\r\\n"
              "The virtual disk was formatted.\\r\\n; 12325\n"
              "menu 0 New/Virtual Disk\n"
              "expect-rows 0 => v1|v2 (" + std::string(1, letter) + ":)\n",
          {console}, 1);
  EXPECT_EQ(Record(u"p1", QL_RESOURCE_VIRTUAL_DISK, u"v2").geResourceHdr.geResourceCapacity, 10u);
}

}  // namespace
}  // namespace zhk::e2e
