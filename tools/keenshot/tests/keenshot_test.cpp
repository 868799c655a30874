// keenshot as a real process against the scripted management object, registered as the class
// Durivivozu in a test node's registry: each case gives the arguments and the pool's disks, and expects
// the snapshots created and deleted (in order), the exit code and the events in the node's log.
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "client/vyrmgrc.h"
#include "com/server.h"
#include "keenshot/keenshot.h"
#include "qlapi/qlapi.h"
#include "registry/store.h"
#include "win32/eventlog.h"

namespace {

using zhk::keenshot::KeepCount;

// A file that cannot be opened reads as an empty string, so a run that leaves no log counts as one
// without calls.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The creations and deletions of the object's log, in order, as "create NAME" and "delete NAME".
std::vector<std::string> Changes(const std::string& log) {
  // Each log line holds the method, then its arguments, split at blanks. The new snapshot's name
  // is the fourth word of a creation, while the deleted disk's name is the third word of a
  // deletion. Calls scripted to fail are listed too, so the result shows what was attempted, not
  // what succeeded.
  std::stringstream in(log);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    std::stringstream words(line);
    std::string method, pool, a, b;
    words >> method >> pool >> a >> b;
    if (method == "IQuilletMgr.MQlCreateSnapshot") out.push_back("create " + b);
    if (method == "IQuilletMgr.MQlDeleteDisk") out.push_back("delete " + a);
  }
  return out;
}

// The defaulted comparison lets EXPECT_EQ compare whole vectors of events, so an extra, absent or
// reordered event fails the case.
struct Event {
  int type;
  std::string text;
  bool operator==(const Event&) const = default;
};
// gtest finds this operator through Event's own namespace and uses it to print both vectors when
// they differ.
std::ostream& operator<<(std::ostream& out, const Event& e) { return out << e.type << " " << e.text; }

// Each test gets a node of its own in a temporary folder. The test process prepares the registry
// there, and Run hands the same folder to the child as its node root, so both work on one registry
// and one event log. Within a test the node lives on through all runs; only the script, the
// object's log and the captured output are replaced for each.
class KeenshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/zhk-keenshot-XXXXXX";
    // mkdtemp writes the final name over the X characters, which is why the template is a local
    // array and is copied to dir_ only afterwards.
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    modules_ = dir_ + "/modules";
    std::filesystem::create_directory(modules_);
    store_ = zhk::registry::Store::Open(dir_ + "/registry.db", {});
    ASSERT_TRUE(store_);
    // The registrations further down go to the node's store, so it has to be set before them.
    zhk::registry::SetNodeStore(store_.get());
    zhk::registry::KeyId root, key;
    ASSERT_EQ(store_->RootKey(zhk::registry::Root::ClassesRoot, &root), 0u);
    for (auto name : {u"CLSID", u"Interface", u"TypeLib"}) ASSERT_EQ(store_->CreateKey(root, name, &key), 0u);
    ASSERT_EQ(zhk::com::RegisterServerModule(ZHK_DURIVIVOZU_DOUBLE), S_OK);
    ASSERT_EQ(QlRegisterEventSource(), 0u);
  }
  void TearDown() override {
    // The node's store is a raw pointer to what store_ owns, so it is cleared before the store is
    // destroyed. The folder goes last because the store's database lies in it.
    zhk::registry::SetNodeStore(nullptr);
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  struct Result {
    // Stays -1 when the process could not be started; an exit status is 0 to 255, so no case can
    // take this for a real result.
    int code = -1;
    std::string out, log;
    std::vector<Event> events;
  };
  // `modules`: the module folder (the cluster library's, for a cluster member), else an empty one.
  Result Run(const std::vector<std::string>& args, const std::string& script, const std::string& modules = "") {
    std::string script_path = dir_ + "/script", log_path = dir_ + "/log", out_path = dir_ + "/out";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the child starts.
    std::ofstream(script_path) << script;
    // Without this, a run that writes no log would be judged by the calls of the run before it.
    std::filesystem::remove(log_path);
    // The child's environment is built from nothing, so settings of the calling shell cannot
    // change a result. ALPHA is the node that Pool makes the owner. With a pause of 5 ms, even the
    // 60 looks a run may take last about 0.3 s instead of a minute.
    std::vector<std::string> env = {"ZHK_NODE_ROOT=" + dir_, "ZHK_DURIVIVOZU_SCRIPT=" + script_path,
                                    "ZHK_DURIVIVOZU_LOG=" + log_path, "ZHK_NODE_NAME=ALPHA",
                                    "ZHK_NODE_DIR=" + modules_,
                                    "ZHK_MODULE_DIR=" + (modules.empty() ? modules_ : modules), "TZ=UTC",
                                    "ZHK_TEST_KEENSHOT_LOOK_MS=5"};
    // Sanitizer options are the one thing passed on from the caller. The lengths 13 and 14 include
    // the equals sign, so only these exact variable names match.
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0 || std::strncmp(*e, "UBSAN_OPTIONS=", 14) == 0) env.push_back(*e);
    }
    // The program's path takes the place of argv[0], so an empty `args` gives the child an argc of
    // 1, the case without arguments.
    std::vector<std::string> argv_text = {KEENSHOT_PROGRAM};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    // These pointers lead into the strings of argv_text and env, so neither vector may change from
    // here until the spawn. Both pointer lists must end in a null pointer.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is captured; standard error stays the test's own. O_TRUNC drops the
    // output of the previous run.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Result r;
    int spawned = posix_spawn(&pid, KEENSHOT_PROGRAM, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error instead of setting errno. After a failure there is no child to
    // wait for.
    if (spawned != 0) return r;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives 128 plus the signal's number, as in a shell: a segmentation
    // fault, signal 11, reads as 139.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadFile(out_path);
    r.log = ReadFile(log_path);
    // The event log grows over all runs of a test, so reading resumes after the last record seen
    // and each result holds its own run's events.
    for (const auto& e : zhk::win32::ReadNodeEvents(last_event_)) {
      last_event_ = e.record;
      EXPECT_EQ(e.source, u"Velmora Tessivane");
      EXPECT_EQ(e.event_id, 1u);
      std::u16string text;
      EXPECT_TRUE(zhk::win32::FormatEventMessage(e, &text));
      // Only the first line of the message is compared. Without a line break, find returns npos
      // and substr keeps the whole text.
      r.events.push_back({e.type, zhk::ToUtf8(text.substr(0, text.find(u"\r\n")))});
    }
    return r;
  }

  std::string dir_, modules_;
  std::unique_ptr<zhk::registry::Store> store_;
  std::int64_t last_event_ = 0;
};

// The pool p1 of ALPHA with the virtual disk v1 (family 1), and `disks` more lines.
std::string Pool(const std::string& disks) { return "pool ALPHA p1\ndisk p1 v1 family=1\n" + disks; }
// A snapshot of v1's family: name, creation time, drive.
std::string Snap(const std::string& name, long long created, const std::string& drive = "", int family = 1) {
  // snap=1 marks the disk as a snapshot, and without `drive` it gets no letter, which a rotation
  // candidate must not have. Snap("v1ZHK~9", 40, "F:") gives "disk p1 v1ZHK~9 family=1 snap=1
  // created=40 drive=F:".
  return "disk p1 " + name + " family=" + std::to_string(family) + " snap=1 created=" + std::to_string(created) +
         (drive.empty() ? "" : " drive=" + drive) + "\n";
}
// The names o0, o1 and so on lack the rotation prefix, so these snapshots fill up the family of 12
// but can never be deleted.
std::string Others(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += Snap("o" + std::to_string(i), 50 + i);
  return s;
}
// The creation time rises with the counter, so the first is the oldest and the last names the next
// snapshot: 4 to 6 get the times 14, 15 and 16.
std::string Rotations(const std::string& prefix, int first, int last) {
  std::string s;
  for (int i = first; i <= last; ++i) s += Snap(prefix + std::to_string(i), 10 + i);
  return s;
}

// Holds the second argument's place, since the keep count is read from the third; the rotation
// itself takes nothing from it.
const std::string kGuid = "{5A0C8E3B-3F2A-4C61-9A57-0D3E5B1C7F21}";
constexpr int kError = EVENTLOG_ERROR_TYPE;

TEST(KeenshotArguments, KeepCountReadsTheNumberAfterTheFirstColon) {
  // "/KEEP:1:5" stops at the second colon and gives 1. The long row of nines already returns 12 at
  // its second digit, because 99 is above 12, so the value cannot overflow.
  const std::pair<const char*, ULONG> cases[] = {
      {nullptr, 12}, {"/KEEP:3", 3}, {"/KEEP:12", 12}, {"/KEEP:0", 12}, {"/KEEP:-3", 12}, {"/KEEP:20", 12},
      {"/KEEP:99999999999999999999", 12}, {"/KEEP", 12}, {"/KEEP:x", 12}, {"/KEEP:1:5", 1}, {"x:4y", 4},
  };
  for (const auto& [text, keep] : cases) EXPECT_EQ(KeepCount(text), keep) << (text ? text : "(none)");
}

TEST_F(KeenshotTest, Rotations) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string script;
    std::vector<std::string> changes;
    int code = 0;
    std::vector<Event> events = {};
  };
  // The prefix is "abcdefghijklmnopq" and "ZHK~". The snapshot named by the full name and "x"
  // therefore does not match it and must survive, even with a keep count of 1.
  const std::string long_name = "abcdefghijklmnopqrstuvwxyz0123";  // 30 characters
  // Some expectations need the arithmetic. With counters 0 to 10 there are 11 snapshots, and the
  // new one makes 12, so a keep count of 12 deletes nothing. Nine others, a lettered one and two
  // candidates fill the family, so the older candidate goes before the creation. For s1, itself a
  // snapshot, the first name s1ZHK~0 is passed over and s1ZHK~1 is tried at once. The exit code is
  // the status's low 8 bits, so 0x20000027 gives 0x27, while 0x20000000, whose low bits are zero,
  // gives 1.
  const std::vector<Case> cases = {
      {"keep 3 of 4, 5 and 6: 7 is made, then 4 goes", {"v1", kGuid, "/KEEP:3"},
       Pool(Rotations("v1ZHK~", 4, 6)), {"create v1ZHK~7", "delete v1ZHK~4"}},
      {"keep 1 of 4, 5 and 6: 7 is made, then the three go", {"v1", kGuid, "/KEEP:1"},
       Pool(Rotations("v1ZHK~", 4, 6)), {"create v1ZHK~7", "delete v1ZHK~4", "delete v1ZHK~5", "delete v1ZHK~6"}},
      {"the first rotation snapshot", {"v1", kGuid, "/KEEP:3"}, Pool(""), {"create v1ZHK~0"}},
      {"99 wraps to 0", {"v1", kGuid}, Pool(Rotations("v1ZHK~", 98, 99)), {"create v1ZHK~0"}},
      {"the newest by time names the next, whatever the counters", {"v1", kGuid, "/KEEP:2"},
       Pool(Snap("v1ZHK~0", 30) + Snap("v1ZHK~98", 20) + Snap("v1ZHK~99", 25)),
       {"create v1ZHK~1", "delete v1ZHK~98", "delete v1ZHK~99"}},
      {"equal times keep the pool's order", {"v1", kGuid, "/KEEP:2"},
       Pool(Snap("v1ZHK~7", 5) + Snap("v1ZHK~3", 5)), {"create v1ZHK~4", "delete v1ZHK~7"}},
      {"/KEEP:0 keeps 12", {"v1", kGuid, "/KEEP:0"}, Pool(Rotations("v1ZHK~", 0, 10)), {"create v1ZHK~11"}},
      {"/KEEP:-3 keeps 12", {"v1", kGuid, "/KEEP:-3"}, Pool(Rotations("v1ZHK~", 0, 10)), {"create v1ZHK~11"}},
      {"/KEEP:20 keeps 12", {"v1", kGuid, "/KEEP:20"}, Pool(Rotations("v1ZHK~", 0, 10)), {"create v1ZHK~11"}},
      {"a 30-character name keeps 17 of them in the prefix", {long_name, kGuid, "/KEEP:1"},
       "pool ALPHA p1\ndisk p1 " + long_name + " family=1\n" + Snap("abcdefghijklmnopqZHK~3", 1) +
           Snap(long_name + "x", 2),
       {"create abcdefghijklmnopqZHK~4", "delete abcdefghijklmnopqZHK~3"}},
      {"case does not matter in the prefix", {"v1", kGuid, "/KEEP:1"}, Pool(Snap("V1zhk~4", 1)),
       {"create v1ZHK~5", "delete V1zhk~4"}},
      {"a lettered rotation snapshot and another family's are left alone", {"v1", kGuid, "/KEEP:2"},
       Pool(Rotations("v1ZHK~", 1, 2) + Snap("v1ZHK~9", 40, "F:") + Snap("v1ZHK~5", 41, "", 2)),
       {"create v1ZHK~3", "delete v1ZHK~1"}},
      {"a lettered snapshot counts toward a full family: the oldest candidate makes room first",
       {"v1", kGuid}, Pool(Others(9) + Snap("v1ZHK~9", 40, "F:") + Rotations("v1ZHK~", 1, 2)),
       {"delete v1ZHK~1", "create v1ZHK~3"}},
      {"a full family with 3 candidates and keep 12 still rotates", {"v1", kGuid, "/KEEP:12"},
       Pool(Others(9) + Rotations("v1ZHK~", 0, 2)), {"delete v1ZHK~0", "create v1ZHK~3"}},
      {"a '~' in the disk name", {"a~b", kGuid, "/KEEP:3"},
       "pool ALPHA p1\ndisk p1 a~b family=1\n" + Snap("a~bZHK~4", 1) + Snap("a~bZHK~5", 2), {"create a~bZHK~6"}},
      {"a name that is taken: the next names are tried", {"v1", kGuid, "/KEEP:3"},
       Pool(Rotations("v1ZHK~", 4, 6) + "fail MQlCreateSnapshot 0x20000001 v1ZHK~7\n"),
       {"create v1ZHK~7", "create v1ZHK~8", "delete v1ZHK~4"}},
      {"a snapshot named: its snapshot takes the name after the first", {"s1", kGuid}, Pool(Snap("s1", 5)),
       {"create s1ZHK~1"}},
      {"no argument", {}, Pool(""), {}, 0, {{EVENTLOG_INFORMATION_TYPE, "No parms passed to Keenshot"}}},
      {"not the pool's owner: nothing", {"v1", kGuid, "/KEEP:1"}, Pool(Rotations("v1ZHK~", 4, 6)) + "ns v1 p1 BETA\n",
       {}},
      {"an unknown disk", {"nosuch", kGuid}, Pool(""), {}, 3, {{kError, "The name could not be found"}}},
      {"a family of 12 other snapshots", {"v1", kGuid}, Pool(Others(12) + Snap("v1ZHK~0", 1)), {}, 0x19,
       {{kError, "Could not create a snapshot because the parent disk's family already has the maximum number of "
                 "snapshots allowed"}}},
      {"the disk list fails", {"v1", kGuid}, Pool("fail MQlListResource 0x20000000\n"), {}, 1,
       {{kError, "Could not get a list of resources"}}},
      {"a deletion fails after the creation", {"v1", kGuid, "/KEEP:1"},
       Pool(Rotations("v1ZHK~", 4, 4) + "fail MQlDeleteDisk 0x20000027\n"), {"create v1ZHK~5", "delete v1ZHK~4"},
       0x27, {{kError, "Unable to delete the snapshot"}}},
  };
  // All cases share one node, and EXPECT rather than ASSERT lets the remaining ones run after a
  // mismatch.
  for (const Case& c : cases) {
    Result r = Run(c.args, c.script);
    EXPECT_EQ(Changes(r.log), c.changes) << c.what << "\n" << r.log;
    EXPECT_EQ(r.code, c.code) << c.what << "\n" << r.out;
    EXPECT_EQ(r.events, c.events) << c.what;
  }

  // On a cluster, a run on a node that does not own the pool watches the owner: an owner that went down
  // just before the slot still shows up for some seconds, until the cluster gives its pool to a
  // survivor, which must then rotate (once) for the slot.
  const long long now = (std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count() + 11644473600000000LL) * 10;
  const std::string cluster = "cluster ZCLUS ALPHA,BETA\n";
  // The looks decide these cases: an owner that is up is trusted from the eighth look on, so the
  // changes of owner are scripted to come sooner. `now` counts 100 ns units since 1601, which puts
  // the third case's snapshot 60 s back, inside the 120 s that count as the same slot. The time
  // the cases before it take adds to that age and must not use up the other 60 s.
  const std::vector<Case> failovers = {
      {"the owner seen up long enough rotates: nothing here", {"v1", kGuid, "/KEEP:3"},
       Pool(Rotations("v1ZHK~", 4, 6)) + cluster + "ns v1 p1 BETA\n", {}},
      {"the pool comes here while its owner still shows up: rotated here", {"v1", kGuid, "/KEEP:3"},
       Pool(Rotations("v1ZHK~", 4, 6)) + cluster + "ns v1 p1 BETA times=4\n", {"create v1ZHK~7", "delete v1ZHK~4"}},
      {"the pool comes here from a down owner that had made this slot's snapshot: nothing", {"v1", kGuid, "/KEEP:3"},
       Pool(Rotations("v1ZHK~", 4, 5) + Snap("v1ZHK~6", now - 60LL * 10000000)) + cluster +
           "ns v1 p1 BETA times=2\nnodestate BETA 1\n",
       {}},
      {"the pool is still coming online on its new owner: rotated once it is there", {"v1", kGuid, "/KEEP:3"},
       Pool(Rotations("v1ZHK~", 4, 6)) + cluster + "fail MQlListResource 0x2000001E times=3\n",
       {"create v1ZHK~7", "delete v1ZHK~4"}},
  };
  for (const Case& c : failovers) {
    // The cluster library's folder makes the child a cluster member; without that, ListDisks would
    // not wait for a pool that is still coming online.
    Result r = Run(c.args, c.script, ZHK_CLUSTER_MODULE_DIR);
    EXPECT_EQ(Changes(r.log), c.changes) << c.what << "\n" << r.log;
    EXPECT_EQ(r.code, c.code) << c.what << "\n" << r.out;
    EXPECT_EQ(r.events, c.events) << c.what;
  }

  // A creation that fails on every name deletes nothing: thirteen names, then the error.
  Result r = Run({"v1", kGuid, "/KEEP:3"}, Pool(Rotations("v1ZHK~", 0, 2) + "fail MQlCreateSnapshot 0x20000015\n"));
  std::vector<std::string> tried;
  // The newest counter is 2, so the names run from v1ZHK~3 to v1ZHK~15: the first one and the 12
  // further tries. Run returns before its last deletion step, so no deletion may appear even
  // though the keep count is already reached.
  for (int i = 0; i < 13; ++i) tried.push_back("create v1ZHK~" + std::to_string((3 + i) % 100));
  EXPECT_EQ(Changes(r.log), tried) << r.log;
  EXPECT_EQ(r.code, 0x15);
  EXPECT_EQ(r.events, (std::vector<Event>{{kError, "Unable to create the snapshot: There is not enough disk space "
                                                    "to complete this request"}}));

  // A system code that the table has no text for is told in the system's words.
  r = Run({"v1", kGuid}, Pool("fail MQlCreateSnapshot 0x15\n"));
  // Only the number of tries is checked here. The status 0x15 is 21 and shares its low 8 bits with
  // 0x20000015 above, so the exit code is the same and the event's text alone tells the two apart.
  EXPECT_EQ(Changes(r.log).size(), 13u) << r.log;
  EXPECT_EQ(r.code, 21);
  EXPECT_EQ(r.events, (std::vector<Event>{{kError, "Unable to create the snapshot: The device is not ready"}}));

}

}  // namespace
