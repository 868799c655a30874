// ShotSched against the Schedule service in-process on temporary nodes (test clock), called over the
// service's real end point; the cluster path with a double of the cluster API naming those nodes.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/winerror.h"
#include "client/cluster_binding.h"
#include "registry/store.h"
#include "sched/atsvc.h"
#include "sched/program_path.h"
#include "sched/sched_client.h"
#include "sched/service.h"
#include "sched/tests/sched_fixture.h"
#include "shotsched/shotsched.h"
#include "shotsched/shotsched_internal.h"

namespace zhk::shotsched {
namespace {

using sched::testing::TempStore;
using sched::testing::Utc;

// Holds copies of the fields, the command included, so a job outlives the service buffer it was
// read from.
struct Job {
  DWORD id;
  DWORD time;
  UCHAR dow;
  UCHAR flags;
  std::u16string command;
};

// Every job of `server`, read with the service's API directly.
std::vector<Job> Jobs(const WCHAR* server) {
  std::vector<Job> jobs;
  // The resume handle starts at 0 and goes back into every call unchanged, so each call goes on
  // where the one before stopped.
  DWORD resume = 0;
  // The cap of 100 calls ends the loop even if the service kept answering ERROR_MORE_DATA; a test
  // then fails on its counts instead of hanging.
  for (int calls = 0; calls < 100; ++calls) {
    LPBYTE buffer = nullptr;
    DWORD read = 0, total = 0;
    DWORD s = NetScheduleJobEnum(server, &buffer, MAX_PREFERRED_LENGTH, &read, &total, &resume);
    EXPECT_TRUE(s == NERR_Success || s == ERROR_MORE_DATA) << s;
    auto* e = reinterpret_cast<AT_ENUM*>(buffer);
    for (DWORD i = 0; i < read; ++i) {
      // The command is copied into a string here because e[i].Command may not be used once the
      // buffer is freed below.
      jobs.push_back({e[i].JobId, DWORD(e[i].JobTime), e[i].DaysOfWeek, e[i].Flags, e[i].Command});
    }
    NetApiBufferFree(buffer);
    if (s != ERROR_MORE_DATA || read == 0) break;
  }
  return jobs;
}

// Adds a job with exactly this command, past the checks and formatting of ShotScheduleAdd, so a
// test can place forms the library itself would not write. The rest is fixed: 9 * 3600000 =
// 32400000 ms after midnight, which is 9:00, on all seven days (0x7F), periodic.
DWORD AddRaw(const WCHAR* server, const std::u16string& command) {
  AT_INFO info{9 * 3600000, 0, 0x7F, JOB_RUN_PERIODICALLY, const_cast<WCHAR*>(command.c_str())};
  DWORD id = 0;
  EXPECT_EQ(NetScheduleJobAdd(server, reinterpret_cast<LPBYTE>(&info), &id), NERR_Success);
  return id;
}

// Makes `root` a node whose Schedule service runs on the test clock and finds "KEENSHOT.EXE" as a
// probe that records its arguments in the job's log.
void PrepareNode(const std::string& root, registry::Store* store) {
  chmod(root.c_str(), 0755);
  std::string bin = root + "/bin";
  std::filesystem::create_directory(bin);
  // The mode create_directory gives depends on the umask, so it is set outright.
  chmod(bin.c_str(), 0755);
  // The link is lower case and has no extension although commands say KEENSHOT.EXE; the fired-job
  // test passes only if the service's lookup maps the one to the other.
  std::filesystem::create_symlink(ZHK_JOB_PROBE, bin + "/keenshot");
  EXPECT_EQ(sched::SetNodeProgramPath(store, {bin}), ERROR_SUCCESS);
  registry::KeyId key;
  EXPECT_EQ(store->CreateKey(registry::kRegistryKey, std::u16string(sched::kScheduleServiceKey) + u"\\Parameters", &key),
            ERROR_SUCCESS);
  store->SetValue(key, u"TestClock", registry::Value::Dword(1));
  // The clock starts at 08:00 so that a 9:00 job is still ahead; the fired-job test then moves it
  // to 09:30.
  store->SetValue(key, u"TestClockTime",
                  registry::Value::Qword(uint64_t(sched::ToFileTimeUnits(Utc("2026-06-10 08:00")))));
}

// The node of this process, its Schedule service running in this process.
class Node {
 public:
  // The store must be filled before the service starts, since the program path and the test clock
  // are read from it.
  Node() {
    PrepareNode(store_.dir(), store_.get());
    service_ = std::make_unique<sched::ScheduleService>(store_.get(), Options());
    std::string why;
    EXPECT_EQ(service_->Start(&why), ERROR_SUCCESS) << why;
  }
  sched::ServiceOptions Options() const {
    sched::ServiceOptions options;
    options.root = store_.dir();
    // The owner is the user running the test, whoever that is.
    options.owner_uid = geteuid();
    return options;
  }
  const std::string& root() const { return store_.dir(); }
  registry::Store* store() { return store_.get(); }

 private:
  // Declared before service_, so it is destroyed after it: the service holds a plain pointer to
  // this store.
  TempStore store_;
  std::unique_ptr<sched::ScheduleService> service_;
};

// A second node of the machine: its Schedule service is the zhk-schedule program (one service per
// process).
class OtherNode {
 public:
  // Only prepares the node's folder and registry. The store opened here is local to the
  // constructor, so it is gone before Start runs the program that uses the same registry file.
  explicit OtherNode(std::string root) : root_(std::move(root)) {
    std::filesystem::create_directory(root_);
    auto store = registry::Store::Open(root_ + "/registry.db", {});
    EXPECT_TRUE(store);
    if (store) PrepareNode(root_, store.get());
  }
  ~OtherNode() { Stop(); }
  // Runs the service program with this node's root and name in its environment, then waits until
  // it answers. It can be called again after Stop, as the cluster test does.
  void Start(const WCHAR* name) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      // strncmp is nonzero on a difference, so an entry is kept when it matches neither name; both
      // prefixes are 14 characters long. SetUp has put alpha's values in this environment, and a
      // second entry for the same name would leave it open which one the program sees.
      if (std::strncmp(*e, "ZHK_NODE_ROOT=", 14) && std::strncmp(*e, "ZHK_NODE_NAME=", 14)) env.push_back(*e);
    }
    env.push_back("ZHK_NODE_ROOT=" + root_);
    env.push_back("ZHK_NODE_NAME=" + ToUtf8(name));
    std::vector<char*> envp;
    // The pointers are taken only after the last push_back, because a growing vector moves its
    // strings and would leave earlier pointers dangling.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(ZHK_SCHEDULE_PROGRAM), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, ZHK_SCHEDULE_PROGRAM, nullptr, nullptr, argv, envp.data()), 0);
    DWORD s = NERR_ServiceNotInstalled;
    // Only "not installed" means "not up yet"; any other status ends the wait. With 50 ms before
    // every try but the first, 200 tries give the program about 10 seconds.
    for (int i = 0; i < 200 && s == NERR_ServiceNotInstalled; ++i) {
      if (i) usleep(50000);
      LPBYTE buffer = nullptr;
      DWORD read = 0, total = 0, resume = 0;
      s = NetScheduleJobEnum(name, &buffer, MAX_PREFERRED_LENGTH, &read, &total, &resume);
      NetApiBufferFree(buffer);
    }
    ASSERT_EQ(s, NERR_Success);
  }
  void Stop() {
    // Besides making a second Stop harmless, this keeps kill from getting 0 or -1, which would
    // signal a whole process group or every process it may reach.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Waiting for the exit reaps the child and makes sure the service is gone when Stop returns;
    // the cluster test counts on that for its next call.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::string root_;
  pid_t pid_ = -1;
};

// This process is a program of node ALPHA; BETA is a second node of the machine.
class ShotSchedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Job times are times of day, so the zone is pinned to UTC: a 9:00 job is then due at 09:00 of
    // the Utc() values the tests use.
    zone_ = std::make_unique<sched::testing::ZoneScope>("UTC");
    char dir[] = "/tmp/zhk-shotsched-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    nodes_ = dir;
    // mkdtemp makes the folder for its owner only (0700).
    chmod(dir, 0755);
    alpha_ = std::make_unique<Node>();
    // Nodes are found by name under nodes_: alpha is a link to its store's own folder, while beta
    // is created there as a real folder.
    std::filesystem::create_directory_symlink(alpha_->root(), nodes_ + "/alpha");
    setenv("ZHK_NODE_DIR", nodes_.c_str(), 1);
    setenv("ZHK_NODE_ROOT", alpha_->root().c_str(), 1);
    setenv("ZHK_NODE_NAME", "alpha", 1);
    // The store is lent, not handed over: alpha_ keeps owning it, so TearDown has to take it back
    // before alpha_ goes.
    registry::SetNodeStore(alpha_->store());
  }
  // Undoes SetUp in dependency order: first the borrowed pointers to the cluster double and
  // alpha's store, then the services, and the folders only when no service runs in them any more.
  void TearDown() override {
    clusbind::SetClusterApi(nullptr);
    registry::SetNodeStore(nullptr);
    beta_.reset();
    alpha_.reset();
    // remove_all deletes the alpha link itself and does not follow it; the folder behind it
    // belongs to the TempStore.
    std::filesystem::remove_all(nodes_);
    unsetenv("ZHK_NODE_DIR");
    unsetenv("ZHK_NODE_ROOT");
    unsetenv("ZHK_NODE_NAME");
  }
  // Starting a second process costs time, so only the test that needs two nodes calls this.
  void StartBeta() {
    beta_ = std::make_unique<OtherNode>(nodes_ + "/beta");
    beta_->Start(u"beta");
  }

  std::unique_ptr<sched::testing::ZoneScope> zone_;
  std::string nodes_;
  std::unique_ptr<Node> alpha_;
  std::unique_ptr<OtherNode> beta_;
};

std::u16string GuidText(const GUID& g) {
  WCHAR text[kGuidTextRoom];
  EXPECT_TRUE(FormatJobGuid(&g, text, kGuidTextRoom));
  return text;
}

TEST_F(ShotSchedTest, BadArgumentsAnswer87AndScheduleNothing) {
  GUID g{};
  struct Case {
    const WCHAR* disk;
    USHORT hour, minute;
    UCHAR days, keep;
  };
  // Each row has one bad field and is otherwise valid, so the refusal can only come from that
  // field: hour 24, minute 60, a day bit outside the seven of 0x7F, keep 13, then the disk names.
  const Case cases[] = {
      {u"v1", 24, 0, 0x7F, 3},  {u"v1", 0, 60, 0x7F, 3},    {u"v1", 0, 0, 0x80, 3},
      {u"v1", 0, 0, 0x7F, 13},  {u"", 0, 0, 0x7F, 3},       {nullptr, 0, 0, 0x7F, 3},
      {u"a\"b", 0, 0, 0x7F, 3},  // a quote would end the disk's argument and add others
      {u"a\nb", 0, 0, 0x7F, 3},  {u"a\tb", 0, 0, 0x7F, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShotScheduleAdd(nullptr, c.disk, c.hour, c.minute, c.days, c.keep, 1, &g), DWORD(ERROR_INVALID_PARAMETER))
        << c.hour << ":" << c.minute << " days " << int(c.days) << " keep " << int(c.keep);
  }
  // A name too long for its command to be read back.
  std::u16string longName(1000, u'x');
  EXPECT_EQ(ShotScheduleAdd(nullptr, longName.c_str(), 1, 0, 0x7F, 0, 1, &g), DWORD(ERROR_INVALID_PARAMETER));
  // Days 0 with periodic set: the service refuses the job and the add passes that on.
  EXPECT_EQ(ShotScheduleAdd(nullptr, u"v1", 1, 0, 0, 3, 1, &g), DWORD(ERROR_INVALID_PARAMETER));
  // Read from the service directly: ShotScheduleEnum would hide a leftover job whose command it
  // does not recognise.
  EXPECT_TRUE(Jobs(nullptr).empty());

  ULONG filled = 9, total = 9;
  JOBINFO table[1];
  EXPECT_EQ(ShotScheduleEnum(nullptr, u"", table, 1, &filled, &total), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(ShotScheduleEnum(nullptr, nullptr, table, 1, &filled, &total), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(ShotScheduleEnum(nullptr, u"v1", table, 1, nullptr, &total), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(ShotScheduleEnum(nullptr, u"v1", table, 1, &filled, nullptr), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(ShotScheduleDel(nullptr, u"", &g), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(ShotScheduleDel(nullptr, u"v1", nullptr), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(ShotSchedTest, CommandTextTimeAndListingRoundTrip) {
  GUID g3{}, g0{};
  ASSERT_EQ(ShotScheduleAdd(nullptr, u"v1", 7, 30, 0x7F, 3, 1, &g3), 0u);
  // Naming this node and passing null must reach the same service, so both adds show up in
  // Jobs(nullptr). Days 0x05 are bits 0 and 2, Monday and Wednesday.
  ASSERT_EQ(ShotScheduleAdd(u"alpha", u"v1", 23, 59, 0x05, 0, 0, &g0), 0u);
  EXPECT_NE(g3, g0);
  auto jobs = Jobs(nullptr);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].command, u"KEENSHOT.EXE \"v1\" \"" + GuidText(g3) + u"\" /KEEP:3");
  // 7 * 3600000 + 30 * 60000 = 27000000 ms after midnight.
  EXPECT_EQ(jobs[0].time, 27000000u);
  EXPECT_EQ(jobs[0].dow, 127);
  // The service reports flags of its own in the same byte, so only the bits given at the add are
  // compared; 1 is JOB_RUN_PERIODICALLY.
  EXPECT_EQ(jobs[0].flags & JOB_INPUT_FLAGS, 1);
  // A keep of 0 adds no /KEEP argument, and the listing below reads its absence back as 0.
  EXPECT_EQ(jobs[1].command, u"KEENSHOT.EXE \"v1\" \"" + GuidText(g0) + u"\"");
  EXPECT_EQ(jobs[1].flags & JOB_INPUT_FLAGS, 0);

  JOBINFO table[4];
  // The pattern makes a field the listing leaves alone recognisable afterwards.
  std::memset(table, 0xEE, sizeof table);
  ULONG filled = 0, total = 0;
  // Asked as "V1" for schedules added as "v1": disk names match without regard to case.
  ASSERT_EQ(ShotScheduleEnum(nullptr, u"V1", table, 4, &filled, &total), 0u);
  ASSERT_EQ(filled, 2u);
  EXPECT_EQ(total, 2u);
  EXPECT_EQ(table[0].guid, g3);
  EXPECT_EQ(table[0].hour, 7);
  EXPECT_EQ(table[0].minute, 30);
  EXPECT_EQ(table[0].daysOfWeek, 127u);
  EXPECT_EQ(table[0].keep, 3u);
  EXPECT_EQ(table[0].periodic, 1u);
  EXPECT_EQ(table[0].reserved, 0xEEEEEEEEu);  // not written
  EXPECT_EQ(table[1].guid, g0);
  EXPECT_EQ(table[1].hour, 23);
  EXPECT_EQ(table[1].minute, 59);
  EXPECT_EQ(table[1].daysOfWeek, 5u);
  EXPECT_EQ(table[1].keep, 0u);
  EXPECT_EQ(table[1].periodic, 0u);
}

TEST_F(ShotSchedTest, ListingCountsBeyondCapacityAndReadsOnlyThisDisksSchedules) {
  GUID g[3];
  for (auto& x : g) ASSERT_EQ(ShotScheduleAdd(nullptr, u"v1", 1, 0, 0x7F, 2, 1, &x), 0u);
  GUID other{};
  ASSERT_EQ(ShotScheduleAdd(nullptr, u"v2", 1, 0, 0x7F, 2, 1, &other), 0u);
  // Written by hand: the program word in lower case is still a schedule; the other forms are not.
  GUID lower = CreateGuid();
  AddRaw(nullptr, u"keenshot.exe \"v1\" \"" + GuidText(lower) + u"\" /keep:4");
  // This and the next three are each refused for one reason: no GUID, a GUID that does not parse,
  // a keep that is no number, another program.
  AddRaw(nullptr, u"KEENSHOT.EXE \"v1\" /SYNC");
  AddRaw(nullptr, u"KEENSHOT.EXE \"v1\" \"not-a-guid\"");
  AddRaw(nullptr, u"KEENSHOT.EXE \"v1\" \"" + GuidText(lower) + u"\" /KEEP:many");
  AddRaw(nullptr, u"probe \"v1\" \"" + GuidText(lower) + u"\"");
  // A negative count, which the rotation tool replaces by its default: still v1's schedule, its count none.
  GUID odd = CreateGuid();
  AddRaw(nullptr, u"KEENSHOT.EXE \"v1\" \"" + GuidText(odd) + u"\" /KEEP:-3");

  // Five jobs count as v1's: the three added, `lower` and `odd`. With room for two the listing
  // still answers 0, fills two and reports five, so a caller sees the shortfall only by comparing
  // the counts.
  JOBINFO table[2];
  ULONG filled = 0, total = 0;
  EXPECT_EQ(ShotScheduleEnum(nullptr, u"v1", table, 2, &filled, &total), 0u);
  EXPECT_EQ(filled, 2u);
  EXPECT_EQ(total, 5u);
  // A null table fills nothing even with a capacity of 2; this is how a caller asks for the count
  // alone.
  EXPECT_EQ(ShotScheduleEnum(nullptr, u"v1", nullptr, 2, &filled, &total), 0u);
  EXPECT_EQ(filled, 0u);
  EXPECT_EQ(total, 5u);
  JOBINFO all[8];
  ASSERT_EQ(ShotScheduleEnum(nullptr, u"v1", all, 8, &filled, &total), 0u);
  ASSERT_EQ(filled, 5u);
  // Rows come in the order the jobs were added, so the two made by hand follow the three at 0 to
  // 2.
  EXPECT_EQ(all[3].guid, lower);
  EXPECT_EQ(all[3].keep, 4u);
  EXPECT_EQ(all[4].guid, odd);
  EXPECT_EQ(all[4].keep, 0u);

  // Delete takes only v1's job with that GUID.
  EXPECT_EQ(ShotScheduleDel(nullptr, u"V1", &g[1]), 0u);
  EXPECT_EQ(ShotScheduleDel(nullptr, u"V1", &odd), 0u);
  // g[0] is v1's schedule, so asking for it under v2 must not touch it; all[0] below shows that it
  // is still there.
  EXPECT_EQ(ShotScheduleDel(nullptr, u"v2", &g[0]), 0u);  // no such schedule: nothing to do
  ASSERT_EQ(ShotScheduleEnum(nullptr, u"v1", all, 8, &filled, &total), 0u);
  ASSERT_EQ(filled, 3u);
  EXPECT_EQ(all[0].guid, g[0]);
  EXPECT_EQ(all[1].guid, g[2]);
  // 3 for v1, 1 for v2 and 6 by hand make 10 jobs, less the 2 deleted: the unrecognised ones are
  // left alone.
  EXPECT_EQ(Jobs(nullptr).size(), 8u);
  ASSERT_EQ(ShotScheduleEnum(nullptr, u"v2", all, 8, &filled, &total), 0u);
  EXPECT_EQ(filled, 1u);
}

TEST_F(ShotSchedTest, SchedulesNeedingSeveralEnumerationCallsAreEachListedOnce) {
  // Long names make large entries, so the library's 32000-byte calls hold some 40 jobs each.
  std::u16string disk(300, u'd');
  std::vector<GUID> added(100);
  // Each command is 364 characters, which is 730 bytes with its terminator, before the fixed part
  // of the entry.
  for (auto& g : added) ASSERT_EQ(ShotScheduleAdd(nullptr, disk.c_str(), 2, 0, 0x7F, 1, 1, &g), 0u);
  {
    // Checks the test's own premise: if one call of that size held all the jobs, the listing below
    // would pass without ever resuming.
    LPBYTE buffer = nullptr;
    DWORD read = 0, total = 0, resume = 0;
    EXPECT_EQ(NetScheduleJobEnum(nullptr, &buffer, 32000, &read, &total, &resume), DWORD(ERROR_MORE_DATA));
    EXPECT_LT(read, added.size() / 2);
    NetApiBufferFree(buffer);
  }
  // Twice the room needed, so a job listed twice would raise `filled` above 100 instead of being
  // cut off by the capacity.
  std::vector<JOBINFO> table(200);
  ULONG filled = 0, total = 0;
  ASSERT_EQ(ShotScheduleEnum(nullptr, disk.c_str(), table.data(), ULONG(table.size()), &filled, &total), 0u);
  ASSERT_EQ(filled, added.size());
  EXPECT_EQ(total, added.size());
  for (size_t i = 0; i < added.size(); ++i) EXPECT_EQ(table[i].guid, added[i]) << i;
  // Job 77 lies beyond the first call's entries, fewer than 50 as checked above, so the delete has
  // to resume its search too.
  EXPECT_EQ(ShotScheduleDel(nullptr, disk.c_str(), &added[77]), 0u);
  ASSERT_EQ(ShotScheduleEnum(nullptr, disk.c_str(), nullptr, 0, &filled, &total), 0u);
  EXPECT_EQ(total, added.size() - 1);
}

TEST_F(ShotSchedTest, FiredJobStartsTheRotationToolWithDiskGuidAndKeep) {
  GUID g{};
  // The space in the disk name shows that the quotes keep it one argument.
  ASSERT_EQ(ShotScheduleAdd(nullptr, u"v 1", 9, 0, 0x7F, 3, 1, &g), 0u);
  std::vector<sched::RunResultWire> results;
  // Moving the clock from 08:00 to 09:30 passes the 9:00 job once, hence exactly one result.
  ASSERT_EQ(sched::TestClockAdvance(nullptr, sched::ToFileTimeUnits(Utc("2026-06-10 09:30")), &results), 0u);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].exit_code, 0u);
  // The probe stands in for the rotation tool and prints its arguments to the job's log, which is
  // named by the job's id.
  std::ifstream in(alpha_->root() + "/log/schedule/job-" + std::to_string(results[0].job_id) + ".log");
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_NE(log.str().find("argv: [v 1] [" + ToUtf8(GuidText(g)) + "] [/KEEP:3]\n"), std::string::npos) << log.str();
}

// Needs no node or service, so it runs without the fixture.
TEST(ShotSchedGuidText, FormatNeedsItsRoomAndParseTakesOnlyTheFullForm) {
  // All digits differ in place, so a swapped field or byte order would show in the text.
  GUID g{0x0123ABCD, 0x4567, 0x89EF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
  WCHAR text[kGuidTextRoom];
  // The filler shows that a refused format has not begun to write.
  std::fill(std::begin(text), std::end(text), u'#');
  EXPECT_FALSE(FormatJobGuid(&g, text, kGuidTextRoom - 1));
  EXPECT_EQ(text[0], u'#');
  ASSERT_TRUE(FormatJobGuid(&g, text, kGuidTextRoom));
  EXPECT_EQ(std::u16string(text), u"{0123ABCD-4567-89EF-FEDC-BA9876543210}");
  GUID back{};
  ASSERT_TRUE(ParseJobGuid(text, &back));
  EXPECT_EQ(back, g);
  // In turn: no braces, a character after the closing brace, no dashes, and an empty text.
  for (const WCHAR* bad : {u"0123ABCD-4567-89EF-FEDC-BA9876543210", u"{0123ABCD-4567-89EF-FEDC-BA9876543210}x",
                           u"{0123ABCD456789EFFEDCBA9876543210}", u""}) {
    GUID untouched{};
    EXPECT_FALSE(ParseJobGuid(bad, &untouched));
    EXPECT_EQ(untouched, GUID{});
  }
}

// The cluster double: a cluster of the nodes named in g_cluster_nodes.
std::vector<std::u16string> g_cluster_nodes;
// Each open adds one and each close takes one away, so 0 at the end of a test means that every
// handle was closed.
int g_open_clusters = 0;
int g_open_enums = 0;
HCLUSTER DoubleOpenCluster(const WCHAR*) {
  ++g_open_clusters;
  // Any value but null will do: the double never looks behind its handles.
  return reinterpret_cast<HCLUSTER>(0x10);
}
BOOL DoubleCloseCluster(HCLUSTER) {
  --g_open_clusters;
  return TRUE;
}
HCLUSENUM DoubleOpenEnum(HCLUSTER, DWORD type) {
  EXPECT_EQ(type, CLUSTER_ENUM_NODE);
  ++g_open_enums;
  return reinterpret_cast<HCLUSENUM>(0x20);
}
DWORD DoubleEnum(HCLUSENUM, DWORD index, DWORD* type, WCHAR* name, DWORD* cch) {
  if (index >= g_cluster_nodes.size()) return ERROR_NO_MORE_ITEMS;
  const auto& n = g_cluster_nodes[index];
  // On entry *cch is the room including the terminator; on return it is the length without it. A
  // 16-character name therefore needs room for 17.
  if (n.size() + 1 > *cch) {
    *cch = DWORD(n.size());
    return ERROR_MORE_DATA;
  }
  std::copy(n.begin(), n.end(), name);
  name[n.size()] = 0;
  *cch = DWORD(n.size());
  *type = CLUSTER_ENUM_NODE;
  return ERROR_SUCCESS;
}
DWORD DoubleCloseEnum(HCLUSENUM) {
  --g_open_enums;
  return ERROR_SUCCESS;
}
// Holds just the calls that reading the node names takes: open the cluster, walk its nodes, close
// both handles.
const clusbind::ClusterApi kDouble = [] {
  clusbind::ClusterApi api;
  api.OpenCluster = DoubleOpenCluster;
  api.CloseCluster = DoubleCloseCluster;
  api.ClusterOpenEnum = DoubleOpenEnum;
  api.ClusterEnum = DoubleEnum;
  api.ClusterCloseEnum = DoubleCloseEnum;
  return api;
}();

TEST_F(ShotSchedTest, OnATwoNodeClusterTheScheduleIsOnEveryNodeOrOnNone) {
  StartBeta();
  g_cluster_nodes = {u"alpha", u"beta"};
  clusbind::SetClusterApi(&kDouble);
  GUID g{};
  ASSERT_EQ(ShotScheduleAdd(nullptr, u"v1", 7, 30, 0x7F, 3, 1, &g), 0u);
  auto a = Jobs(u"alpha"), b = Jobs(u"beta");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  // Equal commands mean that both nodes carry the same GUID, so one delete can find the job on
  // each.
  EXPECT_EQ(a[0].command, b[0].command);
  EXPECT_NE(a[0].command.find(GuidText(g)), std::u16string::npos);
  // Listing reads the given server only.
  JOBINFO info[2];
  ULONG filled = 0, total = 0;
  ASSERT_EQ(ShotScheduleEnum(u"beta", u"v1", info, 2, &filled, &total), 0u);
  EXPECT_EQ(total, 1u);
  EXPECT_EQ(info[0].guid, g);
  EXPECT_EQ(ShotScheduleDel(nullptr, u"v1", &g), 0u);
  EXPECT_TRUE(Jobs(u"alpha").empty());
  EXPECT_TRUE(Jobs(u"beta").empty());

  // The second node's service stopped: the add fails and leaves nothing on the first.
  beta_->Stop();
  // alpha stands before beta in the list, so a walk in that order has already added alpha's job
  // when beta fails.
  EXPECT_EQ(ShotScheduleAdd(nullptr, u"v1", 7, 30, 0x7F, 3, 1, &g), NERR_ServiceNotInstalled);
  EXPECT_TRUE(Jobs(u"alpha").empty());
  // Delete tries every node and answers the first failure: alpha's job still goes.
  g_cluster_nodes = {u"beta", u"alpha"};
  // Placed by hand, since an add through the library fails while beta is down.
  AddRaw(u"alpha", u"KEENSHOT.EXE \"v1\" \"" + GuidText(g) + u"\"");
  // beta is now first, so the failure comes before alpha's turn and must not end the walk.
  EXPECT_EQ(ShotScheduleDel(nullptr, u"v1", &g), NERR_ServiceNotInstalled);
  EXPECT_TRUE(Jobs(u"alpha").empty());
  beta_->Start(u"beta");

  // A node name of 16 characters does not fit: the add fails before anything is added.
  g_cluster_nodes = {u"alpha", u"sixteen-chars-xx"};
  // alpha comes first here as well: all names have to be read before the first add, or alpha would
  // be left with a job.
  EXPECT_EQ(ShotScheduleAdd(nullptr, u"v1", 7, 30, 0x7F, 3, 1, &g), DWORD(ERROR_MORE_DATA));
  EXPECT_TRUE(Jobs(u"alpha").empty());
  // The failed calls above count too, so the error paths must also close what they opened.
  EXPECT_EQ(g_open_clusters, 0);
  EXPECT_EQ(g_open_enums, 0);
}

// No double is set here, so the calls go through the real binding, whose load fails and whose
// OpenCluster then answers null.
TEST_F(ShotSchedTest, WithoutTheClusterLibraryTheServerAloneIsUsed) {
  // No "clusapi.dll" in an empty module folder.
  setenv("ZHK_MODULE_DIR", nodes_.c_str(), 1);
  GUID g{};
  EXPECT_EQ(ShotScheduleAdd(nullptr, u"v1", 7, 30, 0x7F, 3, 1, &g), 0u);
  EXPECT_EQ(Jobs(nullptr).size(), 1u);
  EXPECT_EQ(ShotScheduleDel(nullptr, u"v1", &g), 0u);
  EXPECT_TRUE(Jobs(nullptr).empty());
  // TearDown does not clear this variable. The checks above are EXPECTs, which do not leave the
  // test, so this line is reached.
  unsetenv("ZHK_MODULE_DIR");
}

}  // namespace
}  // namespace zhk::shotsched
