// ShotCmd as a real process against the scripted management object, registered as the class
// Durivivozu in a test node's registry: each case gives the arguments (or the input of an interactive
// run), the object's answers, and expects standard output byte for byte, the exit code, the status
// line on standard error and the calls the object saw.
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "client/vyrmgrc.h"
#include "com/server.h"
#include "registry/store.h"
#include "sched/service.h"
#include "sched/slots.h"
#include "shotsched/shotsched.h"
#include "shotcmd/shotcmd.h"

namespace {

// A file that does not exist reads as empty, so a run that made no call has an empty log and not
// an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The management object's log as the calls alone: each line without its connection and status
// ("IQuilletMgr.MQlDeleteDisk p1 v1 @ALPHA = 0x00000000" reads "IQuilletMgr.MQlDeleteDisk p1 v1").
std::string Calls(const std::string& log) {
  // Cuts at the last " @", so one inside a name survives. A line without it is kept whole, because
  // rfind then answers npos and substr takes everything.
  std::stringstream in(log);
  std::string out;
  for (std::string line; std::getline(in, line);) out += line.substr(0, line.rfind(" @")) + "\n";
  return out;
}

// Pads to the column's width and never cuts: a longer text pushes the following columns to the
// right.
std::string Col(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

const std::string kRule = std::string(79, '-') + "\n";
const std::string kPoolHeading = "Name                     Capacity (MB)      Free Space (MB)     Owner\n" + kRule;
const std::string kDiskListHeading = "Name                     Pool                     Drive Family  Owner\n" + kRule;
const std::string kPoolDiskHeading =
    "Name                     Type       Capacity (MB)  Delspace (MB) Drive  Family\n" + kRule;
const std::string kUnitHeading = "Capacity (MB)             Disk Number      Type             \n" + kRule;
const std::string kSucceeded = "Succeeded.\n";
const std::string kIllegal =
    "Illegal syntax.\nFor the command forms, use ShotCmd /? (HELP at the ShotCmd> prompt).\n";
const std::string kNoConnect = "Failed. \nUnable to connect to the specified computer.\n";

// 2026-01-02 00:05:00 UTC as a FILETIME.
const std::string kFiveAfterMidnight = "134117859000000000";

// What one run left behind. The code stays -1 when the program could not be started, which no
// process that ran can give.
struct Result {
  std::string out, err, log;
  int code = -1;
};

// Each test gets a fresh directory that serves as the node's root, with a registry in which the
// scripted object is registered, so tests share no state on disk.
class ShotCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to the literal, because mkdtemp writes the chosen name over the
    // XXXXXX.
    char dir[] = "/tmp/zhk-shotcmd-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    empty_modules_ = dir_ + "/modules";
    std::filesystem::create_directory(empty_modules_);
    auto store = zhk::registry::Store::Open(dir_ + "/registry.db", {});
    ASSERT_TRUE(store);
    // RegisterServerModule takes no store, so the store is set as the node's for the time of the
    // call. The root keys are made first, since COM registration writes beneath them. The setting
    // is taken back before `store` is destroyed at the end of this method, or it would point at a
    // closed store.
    zhk::registry::SetNodeStore(store.get());
    zhk::registry::KeyId root, key;
    ASSERT_EQ(store->RootKey(zhk::registry::Root::ClassesRoot, &root), 0u);
    for (auto name : {u"CLSID", u"Interface", u"TypeLib"}) ASSERT_EQ(store->CreateKey(root, name, &key), 0u);
    ASSERT_EQ(zhk::com::RegisterServerModule(ZHK_DURIVIVOZU_DOUBLE), S_OK);
    zhk::registry::SetNodeStore(nullptr);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs shotcmd with `args` (no arguments: interactive, reading `input`).
  Result Run(const std::vector<std::string>& args, const std::string& script, const std::string& input = "",
             const std::string& module_dir = "", int slot = 0) {
    // The slot number starts each file name, as in "3.out", so runs with different slots can go on
    // at once in one directory. Two runs at the same time must not share a slot.
    std::string prefix = dir_ + "/" + std::to_string(slot) + ".";
    std::string script_path = prefix + "script", log_path = prefix + "log", out_path = prefix + "out",
                err_path = prefix + "err", in_path = prefix + "in";
    std::ofstream(script_path) << script;
    std::ofstream(in_path) << input;
    // The log is appended to, so without this a second run in the same slot would also show the
    // calls of the first. Output and error files are cut to zero when opened.
    std::filesystem::remove(log_path);
    // This list is the child's whole environment: the zone, node name and module directories come
    // from here and not from the machine running the tests. Without a `module_dir` the child gets
    // an empty directory, which is how a case runs without the cluster library.
    std::vector<std::string> env = {"ZHK_NODE_ROOT=" + dir_, "ZHK_DURIVIVOZU_SCRIPT=" + script_path,
                                    "ZHK_DURIVIVOZU_LOG=" + log_path, "TZ=UTC", "ZHK_NODE_NAME=ALPHA", "ZHK_NODE_DIR=" + empty_modules_,
                                    "ZHK_MODULE_DIR=" + (module_dir.empty() ? empty_modules_ : module_dir)};
    // The few variables passed on from the test's own environment: the sanitizers' options, so
    // that an instrumented build behaves alike in the child, and PATH.
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0 || std::strncmp(*e, "UBSAN_OPTIONS=", 14) == 0 ||
          std::strncmp(*e, "PATH=", 5) == 0) {
        env.push_back(*e);
      }
    }
    std::vector<std::string> argv_text = {SHOTCMD_PROGRAM};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // These hold pointers into the strings above, so they are filled after the last push_back on
    // argv_text and env; a later one could move the strings. Both lists must end with a null
    // pointer.
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from a file in every run, empty unless `input` is given, so a program
    // that reads when it should not meets the end of the file and does not wait on a terminal.
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Result r;
    int spawned = posix_spawn(&pid, SHOTCMD_PROGRAM, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error instead of setting errno. Leaving here keeps code at -1 and
    // avoids waiting for a child that does not exist.
    if (spawned != 0) return r;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gets the number a shell would show: 128 + 2 = 130 for SIGINT. An
    // ordinary exit gives its own code.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Read after waitpid, when the child has written all it will write.
    r.out = ReadFile(out_path);
    r.err = ReadFile(err_path);
    r.log = Calls(ReadFile(log_path));
    return r;
  }

  std::string dir_, empty_modules_;
};

// Goes on one character after each match, so overlapping ones count too: "aa" is found twice in
// "aaa". `what` must not be empty.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One row of the table below: what is typed, what the object answers, and everything that must be
// seen afterwards.
struct Case {
  const char* what;
  std::vector<std::string> args;
  std::string script;
  std::string out;
  // For a failing command this is the low byte of the status, as a process exit code keeps no
  // more: 0x2000000D gives 13, 0x21000031 gives 49 and 0x80004005 gives 5.
  int code;
  std::string status;                   // the status line's value ("" for none)
  // Compared with a line break after it, so an entry must reach the end of its log line but may
  // leave out the beginning. "MQlDeleteDisk p1 v1" does not match a call for v12.
  std::vector<std::string> calls = {};  // lines the object's log must hold
  // Compared anywhere in the log, so the bare method name rules out the call with any arguments.
  std::vector<std::string> never = {};  // calls it must not hold
};

// p1 shows as 2048 MB from cap=2 units=3, and pb as 5000 MB from units=2. A seg of 128 shows as 64
// KB, so p1's 4096 free segments are 256 MB and pb's 20 are 1 MB with the fraction dropped. The
// pool "empty" has a count of 0 and is expected to be missing from the listings.
const std::string kPools =
    "pool ALPHA p1 cap=2 units=3 free=4096 seg=128 count=2 major=2 minor=1 created=" + kFiveAfterMidnight +
    "\npool ALPHA empty cap=1 units=3 count=0\npool BETA pb cap=5000 units=2 free=20 seg=128 count=1\n";
// s1 is a snapshot in v1's family, and v2 stands alone without a drive letter, so the set covers
// both kinds and the case with no letter. The ns lines name ALPHA as the owner, which is why
// details show ALPHA even when the command connected to beta.
const std::string kDisks =
    "disk p1 v1 cap=64 units=2 del=3 family=1 drive=E: created=" + kFiveAfterMidnight +
    "\ndisk p1 s1 cap=64 units=2 del=1 family=1 snap=1 drive=F:\ndisk p1 v2 cap=3 units=3 family=2\n"
    "ns v1 p1 ALPHA\nns s1 p1 ALPHA\nns v2 p1 ALPHA\n";
// Three capacity units and three unit types: 8 with units=3 is 8192 MB, 4096 with units=2 stays
// 4096, and 3 with units=4 is 3145728 (3 * 1024 * 1024).
const std::string kUnits =
    "avail number=1 cap=8 units=3 type=1\navail number=2 cap=4096 units=2 type=2\n"
    "avail number=3 cap=3 units=4 type=4\n";

// The widths repeat those of kPoolHeading. The owner is the last column and gets no padding, so a
// trailing blank in the output would fail the comparison.
std::string PoolLine(const std::string& name, const std::string& cap, const std::string& free,
                     const std::string& owner) {
  return Col(name, 24) + " " + Col(cap, 18) + " " + Col(free, 19) + " " + owner + "\n";
}
std::string DiskLine(const std::string& name, const std::string& pool, const std::string& drive,
                     const std::string& family, const std::string& owner) {
  return Col(name, 24) + " " + Col(pool, 24) + " " + Col(drive, 5) + " " + Col(family, 7) + " " + owner + "\n";
}
// An empty type stands for one the tool has no word for: the line then ends after the number
// column and its blank, with no third column.
std::string UnitLine(const std::string& cap, const std::string& number, const std::string& type) {
  return Col(cap, 25) + " " + Col(number, 16) + " " + (type.empty() ? "" : Col(type, 16) + " ") + "\n";
}

// v1 of kDisks as its details print. One case cuts the last 7 characters, "ALPHA\n\n", to get the
// text with an empty owner, so the end of this string must keep that form.
const std::string kShowV1 =
    "\nVirtual disk: v1\nCapacity:     64 MB\nDelspace:     3 MB\nDrive letter: E:\nFamily:       1\n"
    "Created:      1/2/2026 0:05 AM\nPool:         p1\nOwner node:   ALPHA\n\n";

TEST_F(ShotCmdTest, CommandLines) {
  // The modified line is empty after its label because kPools gives p1 no such time. The disks
  // follow in script order, snapshots among them, and v2 keeps a blank drive column and a delspace
  // of 0, since its line has neither key.
  const std::string pool_detail =
      "\nPool:         p1\nCapacity:     2048 MB\nFree space:   256 MB\nSegment size: 64 KB\n"
      "Created:      1/2/2026 0:05 AM\nModified:     \nVersion:      2.1\n\n" +
      kPoolDiskHeading + Col("v1", 24) + " " + Col("Virtual", 10) + " " + Col("64", 14) + " " + Col("3", 14) + " " +
      Col("E:", 6) + " " + Col("1", 6) + "\n" + Col("s1", 24) + " " + Col("Snapshot", 10) + " " + Col("64", 14) +
      " " + Col("1", 14) + " " + Col("F:", 6) + " " + Col("1", 6) + "\n" + Col("v2", 24) + " " +
      Col("Virtual", 10) + " " + Col("3072", 14) + " " + Col("0", 14) + " " + Col("", 6) + " " + Col("2", 6) + "\n";
  // Where input is refused, `never` shows how early: "/units:1,x" must fail before any connection,
  // while "/units:1,9" fails only once the available units are known. Deletions and mappings list
  // the calls on both sides, so a step that is skipped or made too much fails the row. A new row
  // needs its complete output, since that is compared byte for byte.
  const std::vector<Case> cases = {
      // Pools and units.
      {"POOLS, abbreviated; a pool without units is left out", {"po"}, kPools,
       kPoolHeading + PoolLine("p1", "2048", "256", "ALPHA"), 0, "", {"MVyrGetLocalNode", "MVyrConnect ALPHA"}},
      {"POOLS node-first", {"beta", "POOLS", "/NODE:x"}, kPools,
       kPoolHeading + PoolLine("pb", "5000", "1", "beta"), 0, "", {"MVyrConnect beta", "MQlListResource beta (null) 2 0"},
       {"MVyrGetLocalNode"}},
      {"POOLS with no pool", {"pools"}, "", kPoolHeading + "No pools.\n", 0},
      {"POOLS with one deleted between the listing and its look", {"po"},
       kPools + "fail MQlGetResourceInfo 0x2000001E p1\n", kPoolHeading, 0},
      {"POOL details, created at 00:05", {"pool", "p1"}, kPools + kDisks, pool_detail, 0},
      {"POOL /UNITS wins over /STATISTICS", {"pool", "p1", "/st", "/uni"},
       "unit p1 u1 cap=2 units=3 number=4 type=2\nunit p1 u2 cap=7 units=9 number=5 type=9\n",
       "\nStorate units in pool p1:\n\n" + kUnitHeading + UnitLine("2048", "4", "Shared") + UnitLine("0", "5", ""), 0},
      {"POOL /STATISTICS", {"pool", "p1", "/STATISTICS"}, "stats p1 1 2 3 4 5 6 4294967295\n",
       "\nPool:           p1\nCopy-outs:      1\nRead requests:  4\nWrite requests: 5\nDisk reads:     2\n"
       "Disk writes:    3\nSplit reads:    6\nSplit writes:   4294967295\n\n",
       0},
      {"POOL /UNITS:list creates the pool", {"pool", "p2", "/units:3,1", "/SEGSIZE:", "128"}, kUnits, "Succeeded.\n", 0, "",
       {"MQlCreatePool p2 (null) units=3,1 seg=128 flags=2"}},
      {"POOL /UNITS:1,x refuses and creates nothing", {"pool", "p2", "/units:1,x"}, kUnits,
       "Failed. \nThe unit number given is invalid.\n", 13, "0x2000000D", {}, {"MQlCreatePool", "MVyrConnect"}},
      {"POOL /UNITS:1,1 refuses", {"pool", "p2", "/units:1,1"}, kUnits, "Failed. \nThe unit number given is invalid.\n",
       13, "0x2000000D", {}, {"MQlCreatePool"}},
      {"POOL /UNITS:1,9 with 9 not available", {"pool", "p2", "/units:1,9"}, kUnits,
       "Failed. \nThe unit number given is invalid.\n", 13, "0x2000000D", {"MQlGetAvailableStorageUnits (null) 0 0"},
       {"MQlCreatePool"}},
      // No unit to take: nothing is made, and the exit says so.
      {"POOL /UNITS:1 with no unit available", {"pool", "p2", "/units:1"}, "", "No storage units.\n", 13, "0x2000000D",
       {"MQlGetAvailableStorageUnits (null) 0 0"}, {"MQlCreatePool"}},
      {"POOL /ADD with no unit available", {"pool", "p1", "/add:3"}, "ns p1 p1 BETA\n", "No storage units.\n", 13,
       "0x2000000D", {"MQlGetAvailableStorageUnits BETA 0 0"}, {"MQlAddStorageUnits"}},
      {"POOL /SEGSIZE:064", {"pool", "p2", "/units:1", "/segsize:064"}, kUnits,
       "Failed. \nThe specified segment size is invalid.\n", 4, "0x20000004", {}, {"MQlCreatePool"}},
      {"POOL /SEGSIZE:16MB", {"pool", "p2", "/units:1", "/segsize:16MB"}, kUnits,
       "Failed. \nThe specified segment size is invalid.\n", 4, "0x20000004", {}, {"MQlCreatePool"}},
      {"POOL with a 24-character name", {"pool", "abcdefghijklmnopqrstuvwx", "/units:1"}, kUnits,
       "Failed. \nThe specified name is invalid.\n", 17, "0x20000011", {}, {"MQlGetAvailableStorageUnits"}},
      {"POOL /ADD", {"pool", "p1", "/add:3"}, kUnits + "ns p1 p1 BETA\n", "Succeeded.\n", 0, "",
       {"MQlGetAvailableStorageUnits BETA 0 0", "MQlAddStorageUnits p1 units=3"}},
      {"POOL /ADD of a unit that is no number", {"pool", "p1", "/add:3x"}, kUnits, "Invalid unit number(s)", 13,
       "0x2000000D", {}, {"MQlAddStorageUnits"}},
      {"POOL /REMOVE is not supported", {"pool", "p1", "/rem:3"}, "",
       "Failed. \nThis command is not currently supported.\n", 10, "0x2000000A", {"MQlRemoveStorageUnits p1 units=3"}},
      {"POOL /DELETE of a pool with a disk", {"pool", "p1", "/delete"}, "fail MQlDeletePool 0x2000001D\n",
       "Unable to delete the pool.\n", 29, "0x2000001D", {"MQlDeletePool p1 1"}},
      {"POOL /DELETE", {"pool", "p1", "/d"}, "", "Succeeded.\n", 0, "", {"MQlDeletePool p1 1"}},
      {"UNITS", {"units"}, kUnits,
       kUnitHeading + UnitLine("8192", "1", "Local") + UnitLine("4096", "2", "Shared") +
           UnitLine("3145728", "3", "Network disk"),
       0, "", {"MQlGetAvailableStorageUnits (null) 0 1"}},
      {"UNITS with none", {"alpha", "uni", "/node:alpha"}, "", kUnitHeading + "No storage units.\n", 0},
      {"DRIVES with E, F and Z free", {"drives"}, "drives 0x2000030\n", "\nAvailable drive letters: ZFE\n\n", 0, "",
       {"MVyrGetAvailableDrives (null) 0"}},
      {"DRIVES /NODE asks the node alone", {"dri", "/node:beta"}, "drives 1\n", "\nAvailable drive letters: A\n\n", 0,
       "", {"MVyrGetAvailableDrives (null) 1"}},
      {"DRIVES failing", {"drives"}, "fail MVyrGetAvailableDrives 0x21000032\n",
       "Failed. \nUnknown error.\n", 50, "0x21000032"},
      // Virtual disks and snapshots.
      {"VIRTUALDISKS", {"vir"}, kPools + kDisks,
       kDiskListHeading + DiskLine("v1", "p1", "E:", "1", "ALPHA") + DiskLine("v2", "p1", "", "2", "ALPHA"), 0},
      {"SNAPSHOTS", {"snapshots"}, kPools + kDisks, kDiskListHeading + DiskLine("s1", "p1", "F:", "1", "ALPHA"), 0},
      {"SNAPSHOTS with none", {"sna"}, kPools, kDiskListHeading + "No snapshots.\n", 0},
      {"SNAPSHOTS with one deleted between the listing and its look", {"snapshots"},
       kPools + kDisks + "fail MQlGetResourceInfo 0x20000003 s1\n", kDiskListHeading + "No snapshots.\n", 0},
      {"SNAPSHOTS with one made between the count and the fetch", {"snapshots"},
       kPools + kDisks + "fail MQlListResource 0x2000000F p1,3 times=2\n",
       kDiskListHeading + DiskLine("s1", "p1", "F:", "1", "ALPHA"), 0, "", {"MQlListResource ALPHA p1 1 3"}},
      {"SNAPSHOTS of a pool that grows at every count fail in the end", {"snapshots"},
       kPools + kDisks + "fail MQlListResource 0x2000000F p1,3\n", kDiskListHeading + "Failed. \nThe buffer presented for this request is not large enough to handle the data.\n", 15,
       "0x2000000F"},
      {"VIRTUALDISKS with a pool deleted meanwhile", {"vir"}, kPools + kDisks + "fail MQlGetResourceInfo 0x2000001E p1\n",
       kDiskListHeading + "No virtual disks.\n", 0},
      {"VIRTUALDISK v1", {"virtualdisk", "v1"}, kDisks, kShowV1, 0, "", {"MQlQueryNameSpace v1"}},
      {"VIRTUALDISK v1 node-first without switches", {"beta", "virtualdisk", "v1"}, kDisks, kShowV1, 0, "",
       {"MVyrConnect beta"}},
      {"VIRTUALDISK v1 /POOL leaves the owner empty", {"vir", "v1", "/pool:p1"}, kDisks,
       kShowV1.substr(0, kShowV1.size() - 7) + "\n\n", 0, "", {}, {"MQlQueryNameSpace"}},
      {"VIRTUALDISK on a snapshot", {"virtualdisk", "s1"}, kDisks,
       "Failed. \nCould not find a virtual disk with the specified name.\n", 32, "0x20000020"},
      {"SNAPSHOT s1 node-first, abbreviated", {"beta", "sna", "s1"}, kDisks,
       "\nSnapshot:     s1\nCapacity:     64 MB\nDelspace:     1 MB\nDrive letter: F:\nFamily:       1\n"
       "Created:      \nPool:         p1\nOwner node:   ALPHA\n\n",
       0, "", {"MVyrConnect beta", "MQlGetResourceInfo p1 1 s1"}},
      {"SNAPSHOT on a virtual disk", {"snapshot", "v1"}, kDisks,
       "Failed. \nNo virtual disk or snapshot with this name found.\n", 34, "0x20000022"},
      {"VIRTUALDISK of an unknown name", {"virtualdisk", "zz"}, kDisks,
       "Failed. \nCould not find a resource with the specified name.\n", 3, "0x20000003"},
      {"/CAPACITY:9", {"virtualdisk", "d", "/capacity:9", "/pool:p1"}, "",
       "Invalid capacity; the capacity must be at least 10 MB and less than the available free space in the "
       "pool.\n",
       16, "0x20000010", {}, {"MQlCreatePrimaryDisk"}},
      {"/CAPACITY:010", {"virtualdisk", "d", "/capacity:010", "/pool:p1"}, "",
       "Invalid capacity; the capacity must be at least 10 MB and less than the available free space in the "
       "pool.\n",
       16, "0x20000010", {}, {"MQlCreatePrimaryDisk"}},
      {"/CAPACITY:10", {"virtualdisk", "d", "/c:10", "/po:p1"}, "", kSucceeded, 0, "",
       {"MQlCreatePrimaryDisk p1 d 10 0"}},
      {"/CAPACITY without /POOL", {"virtualdisk", "d", "/capacity:10"}, "",
       "Use the /POOL switch to specify the name of the pool that you want to create the virtual disk in.\n", 16,
       "0x20000010"},
      {"creation failing", {"virtualdisk", "d", "/capacity:10", "/pool:p1"}, "fail MQlCreatePrimaryDisk 0x20000015\n",
       "Failed. \nThere is not enough disk space to complete this request.\n", 21, "0x20000015"},
      {"/MAPDRIVE:e with E free", {"virtualdisk", "v1", "/mapdrive:e"}, kDisks + "drives 0x10\n", kSucceeded, 0, "",
       {"MVyrGetAvailableDrives (null) 0", "MQlMapDriveLetter p1 E: v1 0"}},
      {"/MAPDRIVE:E: with E taken", {"virtualdisk", "v1", "/m:E:"}, kDisks + "drives 0x20\n",
       "Unable to map drive letter; either the drive letter is not available or a drive letter is already mapped "
       "to the disk.\n",
       12, "0x2000000C", {}, {"MQlMapDriveLetter"}},
      {"/MAPDRIVE:EF is no letter", {"virtualdisk", "v1", "/mapdrive:EF"}, kDisks + "drives 0x3FFFFFF\n",
       "Unable to map drive letter; either the drive letter is not available or a drive letter is already mapped "
       "to the disk.\n",
       12, "0x2000000C", {}, {"MVyrConnect", "MQlMapDriveLetter"}},
      {"/MAPDRIVE:[ is no letter", {"virtualdisk", "v1", "/mapdrive:["}, kDisks + "drives 0x3FFFFFF\n",
       "Unable to map drive letter; either the drive letter is not available or a drive letter is already mapped "
       "to the disk.\n",
       12, "0x2000000C", {}, {"MQlMapDriveLetter"}},
      {"a failing mapping answers its status", {"virtualdisk", "v1", "/mapdrive:g"},
       kDisks + "drives 0x40\nfail MQlMapDriveLetter 0x20000027\n", "Failed. \nDisk is in use.\n", 39, "0x20000027"},
      {"/UNMAPDRIVE /MAPDRIVE:E unmaps", {"virtualdisk", "v1", "/unmapdrive", "/mapdrive:E"}, kDisks, kSucceeded, 0,
       "", {"MQlUnmapDriveLetter p1 E: v1 0"}, {"MQlMapDriveLetter"}},
      {"/UNMAPDRIVE of a disk without a letter", {"virtualdisk", "v2", "/unmapdrive"}, kDisks,
       "Unable to unmap the drive letter because no drive letter is mapped to the disk.\n", 12, "0x2000000C", {},
       {"MQlUnmapDriveLetter"}},
      {"SNAPSHOT /UNMAPDRIVE with /POOL", {"snapshot", "s1", "/pool:p1", "/unmap"}, kDisks, kSucceeded, 0, "",
       {"MQlUnmapDriveLetter p1 F: s1 0"}},
      {"/FORMAT /FS:fat", {"virtualdisk", "v1", "/format", "/fs:fat"}, kDisks, kSucceeded, 0, "",
       {"MQlFormatPrimaryDisk p1 v1 (null) 1"}},
      {"/FS:NTFS formats without /FORMAT", {"snapshot", "s1", "/FS:NTFS"}, kDisks, kSucceeded, 0, "",
       {"MQlFormatPrimaryDisk p1 s1 (null) 0"}},
      {"/FS other than FAT or NTFS formats nothing", {"virtualdisk", "v1", "/format", "/fs:FAT32"}, kDisks,
       "The file system must be FAT or NTFS.\n", 16, "0x20000010", {}, {"MVyrConnect", "MQlFormatPrimaryDisk"}},
      {"format without a letter", {"virtualdisk", "v2", "/format"}, kDisks + "fail MQlFormatPrimaryDisk 0x2000000C\n",
       "Unable to format the disk because a drive letter is not mapped to it.\n", 12, "0x2000000C"},
      {"/DELETE /UNMAPDRIVE without a letter", {"virtualdisk", "v2", "/delete", "/unmapdrive"}, kDisks, kSucceeded, 0,
       "", {"MQlDeleteDisk p1 v2"}, {"MQlUnmapDriveLetter"}},
      {"/DELETE /UNMAPDRIVE with a letter", {"virtualdisk", "v1", "/delete", "/unm"}, kDisks, kSucceeded, 0, "",
       {"MQlUnmapDriveLetter p1 E: v1 0", "MQlDeleteDisk p1 v1"}},
      {"/DELETE of a disk with snapshots", {"virtualdisk", "v2", "/delete"}, kDisks + "fail MQlDeleteDisk 0x2000001D\n",
       "Unable to delete the virtual disk because it has snapshots; delete them first.\n", 29, "0x2000001D",
       {"MQlDeleteDisk p1 v2"}},
      {"/DELETE /UNMAPDRIVE that fails gives the letter back", {"virtualdisk", "v1", "/delete", "/unm"},
       kDisks + "fail MQlDeleteDisk 0x2000001D\n",
       "Unable to delete the virtual disk because it has snapshots; delete them first.\n", 29, "0x2000001D",
       {"MQlUnmapDriveLetter p1 E: v1 0", "MQlDeleteDisk p1 v1", "MQlMapDriveLetter p1 E: v1 0"}},
      {"a letter that cannot be given back is named", {"snapshot", "s1", "/delete", "/unm"},
       kDisks + "fail MQlDeleteDisk 0x20000027\nfail MQlMapDriveLetter 0x20000012\n",
       "Failed. \nDisk is in use.\nThe drive letter F: was removed from the disk and could not be given back.\n", 39,
       "0x20000027", {"MQlDeleteDisk p1 s1", "MQlMapDriveLetter p1 F: s1 0"}},
      {"a failing unmapping keeps the disk", {"virtualdisk", "v1", "/delete", "/unm"},
       kDisks + "fail MQlUnmapDriveLetter 0x2000001C\n", "Failed. \nDismount failed.\n", 28, "0x2000001C", {},
       {"MQlDeleteDisk"}},
      {"SNAPSHOT /DELETE of a virtual disk", {"snapshot", "v1", "/delete"}, kDisks,
       "Failed. \nNo virtual disk or snapshot with this name found.\n", 34, "0x20000022", {}, {"MQlDeleteDisk"}},
      {"SNAPSHOT /DELETE", {"snapshot", "s1", "/delete"}, kDisks, kSucceeded, 0, "", {"MQlDeleteDisk p1 s1"}},
      {"SNAPSHOT /PARENT as separate arguments", {"alpha", "Snapshot", "s2", "/PARENT:", "v1", "/record"}, kDisks,
       kSucceeded, 0, "", {"MQlQueryNameSpace v1", "MQlCreateSnapshot p1 v1 s2 0"}},
      {"SNAPSHOT /PARENT of an unknown disk", {"snapshot", "s2", "/parent:zz"}, kDisks,
       "Failed. \nCould not find a resource with the specified name.\n", 3, "0x20000003"},
      {"SNAPSHOT /PARENT whose name space fails", {"snapshot", "s2", "/parent:v1"},
       kDisks + "fail MQlQueryNameSpace 0x21000040\n", "Failed. \nUnknown error.\n", 64, "0x21000040"},
      {"SNAPSHOT without /PARENT", {"snapshot", "s2", "/pool:p1", "/record"}, kDisks,
       "Use the /PARENT switch to specify the name of the disk that you want to create a snapshot of.\n", 16,
       "0x20000010"},
      // The language itself.
      {"HELP", {"help"}, "", "", 0, "", {}, {"MVyrConnect"}},
      {"MANAGE on the command line", {"manage", "beta"}, "", kIllegal, 5, "0x80004005"},
      {"EXIT on the command line", {"exit"}, "", kIllegal, 5, "0x80004005"},
      {"no command", {"frobnicate"}, "", kIllegal, 5, "0x80004005"},
      {"a name holding a switch stays a name", {"virtualdisk", "x/DELETE"}, kDisks,
       "Failed. \nCould not find a resource with the specified name.\n", 3, "0x20000003", {"MQlQueryNameSpace x/DELETE"},
       {"MQlDeleteDisk"}},
      {"a name with a blank", {"virtualdisk", "v 1", "/pool:p 1"}, "disk p 1 v 1 cap=1 units=2\n",
       "Failed. \nCould not find a resource with the specified name.\n", 3, "0x20000003",
       {"MQlGetResourceInfo p 1 1 v 1"}},
      {"an argument holding a quote", {"virtualdisk", "v1\" /delete \""}, kDisks, kIllegal, 5, "0x80004005", {},
       {"MVyrConnect"}},
      {"an argument that is not UTF-8", {"virtualdisk", "v\xff"}, kDisks, kIllegal, 5, "0x80004005"},
      {"a line too long", {"virtualdisk", std::string(1100, 'v')}, kDisks, kIllegal, 5, "0x80004005", {},
       {"MVyrConnect"}},
      // The session.
      {"access denied", {"pools"}, "fail MVyrConnect 5\n",
       "Failed. \nAccess denied; you do not have the correct security privileges.\n", 49, "0x21000031"},
      {"no service", {"beta", "pools"}, "fail MVyrConnect 0x21000031\n", kNoConnect, 49, "0x21000031"},
      {"a cluster member without the cluster library", {"pools"}, "cluster CL A,B\n",
       "\nYou must install the Microsoft Cluster administration tools\nbefore managing this machine.\n\n" + kNoConnect,
       49, "0x21000031"},
  };
  // The cases are independent processes: run them eight at a time.
  std::vector<Result> results(cases.size());
  // The min keeps the last batch within the table: with 20 rows the batches would hold 8, 8 and 4.
  for (size_t first = 0; first < cases.size(); first += 8) {
    std::vector<std::thread> batch;
    for (size_t i = first; i < std::min(cases.size(), first + 8); ++i) {
      // `i` is captured by value because the loop goes on while the thread runs. The results were
      // sized beforehand and each thread writes just its own element, so no lock is needed, and
      // `i` as the slot keeps the files apart.
      batch.emplace_back([&, i] { results[i] = Run(cases[i].args, cases[i].script, "", "", int(i)); });
    }
    // The whole batch ends before the next one starts, which bounds the number of processes. No
    // thread may outlive the vectors it refers to.
    for (auto& t : batch) t.join();
  }
  // The checks run here on the test's own thread and in table order, so a failure is reported with
  // its row's description whichever run ended first.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Result& r = results[i];
    SCOPED_TRACE(c.what);
    // The usage text is long and would have to be changed here with each edit, so one of its lines
    // stands for it and the row's `out` is not used.
    if (c.args.front() == "help") {
      EXPECT_NE(r.out.find("VIRTUALDISK name /CAPACITY:n /POOL:p\n"), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.code, c.code);
    // Standard error must hold the status line and nothing else, and must be empty after a
    // success, so a stray warning fails the case too.
    EXPECT_EQ(r.err, c.status.empty() ? "" : "shotcmd: status " + c.status + "\n");
    for (const auto& call : c.calls) EXPECT_NE(r.log.find(call + "\n"), std::string::npos) << call << "\n" << r.log;
    for (const auto& call : c.never) EXPECT_EQ(r.log.find(call), std::string::npos) << call << "\n" << r.log;
  }
}

// /? has a table of its own apart from HELP, so it gets its own run. The MANAGE line shows that
// the usage text covers the interactive commands as well.
TEST_F(ShotCmdTest, HelpSwitchAloneOnTheCommandLine) {
  Result r = Run({"/?"}, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("MANAGE [node] [/LOCAL]\n"), std::string::npos);
}

// An interrupt (Ctrl-C, a closed terminal, kill) while a change runs lets it finish and report, then ends
// the tool by that signal: a pool's creation reserves its units first, and a tool ended in between left
// them reserved with no pool (no longer listed, and refused to the next creation). A second interrupt
// ends it at once; a listing ends at the first.
TEST_F(ShotCmdTest, AChangeRunsToItsEndThroughAnInterrupt) {
  const std::string notice = "shotcmd: finishing the change under way; a second interrupt stops it half made\n";
  const struct {
    std::vector<std::string> args;
    std::string signals;
    // 128 plus the signal is what Run gives for a process the signal really ended. In the row with
    // two signals it is the second one's number, 15, that is expected.
    int code;
    std::string out;
    // `noticed` says whether the notice must stand on standard error, `made` whether the log must
    // hold exactly one creation of p2. The row with two signals expects the notice but neither
    // output nor a creation; the listing expects none of them.
    bool noticed, made;
  } cases[] = {
      {{"pool", "p2", "/units:1"}, "signal MQlCreatePool 2\n", 128 + SIGINT, kSucceeded, true, true},
      {{"pool", "p2", "/units:1"}, "signal MQlCreatePool 15\n", 128 + SIGTERM, kSucceeded, true, true},
      {{"pool", "p2", "/units:1"}, "signal MQlCreatePool 1\n", 128 + SIGHUP, kSucceeded, true, true},
      {{"pool", "p2", "/units:1"}, "signal MQlCreatePool 2 15\n", 128 + SIGTERM, "", true, false},
      {{"pools"}, "signal MQlListResource 2\n", 128 + SIGINT, "", false, false},
  };
  for (const auto& c : cases) {
    Result r = Run(c.args, kPools + kUnits + c.signals);
    EXPECT_EQ(r.code, c.code) << c.signals << r.err;
    EXPECT_EQ(r.out, c.out) << c.signals;
    // Compared as a whole, so the notice must appear once and without a status line after it.
    EXPECT_EQ(r.err, c.noticed ? notice : "") << c.signals;
    EXPECT_EQ(Count(r.log, "MQlCreatePool p2"), c.made ? 1u : 0u) << c.signals << r.log;
  }
}

TEST_F(ShotCmdTest, ClusterListingsWalkTheMembers) {
  std::string script = "cluster CL ALPHA,BETA\n" + kPools + "offline pb\n" + kDisks;
  // The cluster module directory is what sets this run apart from the table's cluster case, which
  // has no such library and is refused. pb is offline, so of BETA's pools nothing may be listed.
  Result r = Run({"pools"}, script, "", ZHK_CLUSTER_MODULE_DIR);
  EXPECT_EQ(r.out, kPoolHeading + PoolLine("p1", "2048", "256", "ALPHA"));
  EXPECT_EQ(r.code, 0);
  // One short-lived object per member, and the session's binding restored after each.
  EXPECT_EQ(Count(r.log, "MVyrConnect ALPHA\n"), 4u) << r.log;
  EXPECT_EQ(Count(r.log, "MVyrConnect BETA\n"), 1u) << r.log;
  r = Run({"virtualdisks"}, script, "", ZHK_CLUSTER_MODULE_DIR);
  // v1 and v2 must appear once each although two members are asked; a walk that listed a pool's
  // disks under both would double them.
  EXPECT_EQ(r.out, kDiskListHeading + DiskLine("v1", "p1", "E:", "1", "ALPHA") + DiskLine("v2", "p1", "", "2", "ALPHA"));
  r = Run({"units"}, script + kUnits, "", ZHK_CLUSTER_MODULE_DIR);
  // In a cluster the last number, the flags, is 0, where the UNITS case on a single node expects
  // 1.
  EXPECT_NE(r.log.find("MQlGetAvailableStorageUnits (null) 0 0\n"), std::string::npos) << r.log;
}

TEST_F(ShotCmdTest, ClusterDiskListingsPassOverADownMember) {
  // BETA went down: its pools moved to ALPHA, and it answers no call.
  std::string script = "cluster CL ALPHA,BETA\n" + kPools + "offline pb\n" + kDisks +
                       "nodestate BETA 1\nfail MQlListResource 0x6BA BETA\n";
  Result r = Run({"virtualdisks"}, script, "", ZHK_CLUSTER_MODULE_DIR);
  EXPECT_EQ(r.out, kDiskListHeading + DiskLine("v1", "p1", "E:", "1", "ALPHA") + DiskLine("v2", "p1", "", "2", "ALPHA"));
  EXPECT_EQ(r.code, 0);
  // Snapshots are listed under the same conditions as the virtual disks, so a down member must be
  // passed over in both families.
  r = Run({"snapshots"}, script, "", ZHK_CLUSTER_MODULE_DIR);
  EXPECT_EQ(r.out, kDiskListHeading + DiskLine("s1", "p1", "F:", "1", "ALPHA"));
  EXPECT_EQ(r.code, 0);
  // A member that is up but does not answer still fails the listing: it may own pools.
  r = Run({"virtualdisks"}, "cluster CL ALPHA,BETA\n" + kPools + kDisks + "fail MQlListResource 0x6BA BETA\n", "",
          ZHK_CLUSTER_MODULE_DIR);
  // Any failure will do here; the point is that an incomplete listing does not pass for a whole
  // one.
  EXPECT_NE(r.code, 0);
}

// One process takes all the lines below, so the output is a single string in which each prompt
// shows that a line was read. The input comes from a file and is not echoed, which is why the
// commands themselves do not appear.
TEST_F(ShotCmdTest, InteractiveSession) {
  std::string script = "cluster CL A,B,C,D,E\n";
  Result r = Run({}, script,
                 "drives\n\n  \ndrives\nmanage CL\nmanage\nmanage A /local\n/?\nmanage /local\n" +
                     std::string(1500, 'x') + " drives\nquit\ndrives\n",
                 ZHK_CLUSTER_MODULE_DIR);
  const std::string prompt = "ShotCmd>";
  // Each member takes 16 characters and four fit on a line, so the fifth, E, starts a new one.
  const std::string show =
      "Managing cluster CL.\nCluster members: A               B               C               D               \n"
      "E               \n";
  // The two blank lines give a bare prompt each. "manage A /local" and "/?" are refused in a
  // session, and the overlong line is refused once as a whole. The text ends with the prompt that
  // "quit" answered, so the "drives" after it was never read.
  EXPECT_EQ(r.out, "\nZHK Storage Software snapshot command-line tool\nCopyright (C) Korvane. All rights reserved.\n\n" +
                       prompt + "\nAvailable drive letters: \n\n" + prompt + prompt + prompt +
                       "\nAvailable drive letters: \n\n" + prompt + show + prompt + show + prompt + kIllegal + prompt +
                       kIllegal + prompt + "Managing local node.\n" + prompt + kIllegal + prompt);
  // A session ends with 0 and a silent standard error although three of its lines were refused: a
  // status becomes an exit code on a command-line run alone.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  // One connection for the two DRIVES, a second for MANAGE CL, closed by MANAGE /LOCAL; the long line
  // never ran its tail.
  EXPECT_EQ(Count(r.log, "MVyrConnect ALPHA\n"), 1u) << r.log;
  EXPECT_EQ(Count(r.log, "MVyrConnect CL\n"), 1u) << r.log;
  // Two and not three: the word "drives" at the end of the overlong line must not run as a command
  // of its own.
  EXPECT_EQ(Count(r.log, "MVyrGetAvailableDrives"), 2u) << r.log;
  EXPECT_EQ(Count(r.log, "MVyrDisconnect"), 2u) << r.log;

  // MANAGE without a node shows the session opened by the command before, a node of the cluster.
  r = Run({}, script, "drives\nmanage\n", ZHK_CLUSTER_MODULE_DIR);
  // MANAGE with no node reports on the connection that is already open, here the one "drives" made
  // to the local node; the single MVyrConnect in the next check confirms that it opens no other.
  EXPECT_NE(r.out.find(prompt + "Managing cluster node ALPHA.\n" + show + prompt), std::string::npos) << r.out;
  EXPECT_EQ(Count(r.log, "MVyrConnect"), 1u) << r.log;

  // End of input ends the session as EXIT does.
  r = Run({}, "", "manage beta\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Managing node beta.\n" + prompt), std::string::npos) << r.out;
  // A session that runs out of input must still close its connection, which the exit code alone
  // would not show.
  EXPECT_EQ(Count(r.log, "MVyrDisconnect"), 1u) << r.log;
}

TEST_F(ShotCmdTest, DeletingAVirtualDiskRemovesItsRotationSchedules) {
  // This process runs the node's Schedule service, on a test clock that never reaches a job's time.
  auto store = zhk::registry::Store::Open(dir_ + "/registry.db", {});
  ASSERT_TRUE(store);
  zhk::registry::KeyId key;
  ASSERT_EQ(store->CreateKey(zhk::registry::kRegistryKey,
                             std::u16string(zhk::sched::kScheduleServiceKey) + u"\\Parameters", &key),
            0u);
  // Both values are written before the service is built and started below, so that it begins on
  // the fixed clock.
  store->SetValue(key, u"TestClock", zhk::registry::Value::Dword(1));
  store->SetValue(key, u"TestClockTime", zhk::registry::Value::Qword(0));
  // The same root, node name and node directory that Run hands to the child, so the schedule calls
  // made in this process and those of the tool meet at the same service.
  setenv("ZHK_NODE_ROOT", dir_.c_str(), 1);
  setenv("ZHK_NODE_NAME", "ALPHA", 1);
  setenv("ZHK_NODE_DIR", empty_modules_.c_str(), 1);
  zhk::registry::SetNodeStore(store.get());
  zhk::sched::ServiceOptions options;
  options.root = dir_;
  options.owner_uid = geteuid();
  // The service works on a bare pointer to the store, so it must be stopped and destroyed before
  // the store is.
  auto service = std::make_unique<zhk::sched::ScheduleService>(store.get(), options);
  std::string why;
  ASSERT_EQ(service->Start(&why), 0u) << why;

  GUID guid{};
  // Two schedules for v1 show that all of a disk's schedules go, and one for v2 shows that other
  // disks keep theirs.
  ASSERT_EQ(ShotScheduleAdd(nullptr, u"v1", 9, 0, 0x7F, 3, 1, &guid), 0u);
  ASSERT_EQ(ShotScheduleAdd(nullptr, u"v1", 21, 30, 0x1F, 0, 1, &guid), 0u);
  ASSERT_EQ(ShotScheduleAdd(nullptr, u"v2", 9, 0, 0x7F, 3, 1, &guid), 0u);
  ULONG filled = 0, total = 0;
  // No buffer and room 0 ask for the total alone. The counts are asserted before the deletion, so
  // the 0 found later can only come from it.
  ASSERT_EQ(ShotScheduleEnum(nullptr, u"v1", nullptr, 0, &filled, &total), 0u);
  ASSERT_EQ(total, 2u);
  ASSERT_EQ(ShotScheduleEnum(nullptr, u"v2", nullptr, 0, &filled, &total), 0u);
  ASSERT_EQ(total, 1u);

  // With /POOL given, the schedules are still looked for on the node the name space names.
  Result r = Run({"virtualdisk", "v1", "/delete", "/pool:p1"}, kDisks);
  EXPECT_EQ(r.out, kSucceeded);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.log.find("MQlDeleteDisk p1 v1\n"), std::string::npos) << r.log;
  EXPECT_EQ(ShotScheduleEnum(nullptr, u"v1", nullptr, 0, &filled, &total), 0u);
  // The total is 0 while the call itself still succeeds: a disk without schedules is an empty list
  // and no error.
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(ShotScheduleEnum(nullptr, u"v2", nullptr, 0, &filled, &total), 0u);
  EXPECT_EQ(total, 1u);

  // A deletion that fails leaves the schedules alone.
  r = Run({"virtualdisk", "v2", "/delete"}, kDisks + "fail MQlDeleteDisk 0x20000027\n");
  // 39 is the low byte of the scripted 0x20000027, so the run failed in the deletion itself and
  // not at an earlier step.
  EXPECT_EQ(r.code, 39);
  EXPECT_EQ(ShotScheduleEnum(nullptr, u"v2", nullptr, 0, &filled, &total), 0u);
  EXPECT_EQ(total, 1u);

  // Stop, destroy, then clear the node store: `store` is closed when the test returns, and nothing
  // may still refer to it by then. The variables are removed because later tests run in this same
  // process.
  service->Stop();
  service.reset();
  zhk::registry::SetNodeStore(nullptr);
  unsetenv("ZHK_NODE_NAME");
  unsetenv("ZHK_NODE_DIR");
  unsetenv("ZHK_NODE_ROOT");
}

TEST(FormatFileTimeTest, TwelveHourClockInTheLocalZone) {
  const char* old = std::getenv("TZ");
  // Copied into a string because the setenv below may free or overwrite what getenv pointed to.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  // Makes the C library read TZ again; it is called after each change so that the next conversion
  // uses the new zone.
  tzset();
  // 2026-01-02 at the given UTC hour and minute 5.
  auto at = [](int hour) {
    // Adds whole hours in units of 100 ns, 3600 * 10000000 for each, to 00:05 on 2 January. The
    // last row's 24 * 30 + 1 hours are 30 days and one hour, which gives 1 February, 1:05.
    ULONGLONG t = 134117859000000000ULL + ULONGLONG(hour) * 3600 * 10000000;
    return FILETIME{DWORD(t), DWORD(t >> 32)};
  };
  // The rows sit at the edges of the 12-hour clock. Midnight is expected as 0:05 AM and not 12:05,
  // noon as 12:05 PM, and 13 is the first hour from which 12 is taken. Month, day and hour have no
  // leading zero.
  const std::vector<std::pair<int, std::u16string>> rows = {
      {0, u"1/2/2026 0:05 AM"}, {11, u"1/2/2026 11:05 AM"}, {12, u"1/2/2026 12:05 PM"},
      {13, u"1/2/2026 1:05 PM"}, {23, u"1/2/2026 11:05 PM"}, {24 * 30 + 1, u"2/1/2026 1:05 AM"}};
  for (const auto& [hour, text] : rows) {
    // Starts with a text that is not expected, so a call that writes nothing cannot pass.
    WCHAR buffer[35] = u"x";
    zhk::shotcmd::FormatFileTime(at(hour), buffer, 35);
    EXPECT_EQ(std::u16string(buffer), text) << hour;
  }
  WCHAR buffer[35] = u"x";
  // A zero time must overwrite the "x" with an empty string, unlike the small buffer below, which
  // must be left as it was.
  zhk::shotcmd::FormatFileTime(FILETIME{0, 0}, buffer, 35);
  EXPECT_EQ(std::u16string(buffer), u"");
  // 32 is the largest room that is still refused, although the text would fit; the "x" has to
  // survive.
  WCHAR small[32] = u"x";
  zhk::shotcmd::FormatFileTime(at(1), small, 32);
  EXPECT_EQ(std::u16string(small), u"x");
  setenv("TZ", "EST5", 1);  // a zone five hours west, without DST and without the zone files
  tzset();
  // 3:05 UTC on 2 January is 22:05 on the 1st five hours to the west, so the date has to move with
  // the hour: 10:05 PM.
  zhk::shotcmd::FormatFileTime(at(3), buffer, 35);
  EXPECT_EQ(std::u16string(buffer), u"1/1/2026 10:05 PM");
  // `old` now tells only whether TZ was set; its value is taken from the copy. An unset TZ must
  // become unset again and not empty, because an empty TZ means UTC.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
