// The Schedule service end to end: a node made with `zhk-node create --test-clock` and started by
// `zhk-node start`, a job added by name from a second node of the machine, run by the advanced test
// clock, a service killed right after an acknowledged add, and two days of downtime made up for by
// nothing.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/small_fs.h"
#include "node/node.h"
#include "registry/store.h"
#include "sched/atsvc.h"
#include "sched/job_store.h"
#include "sched/scheduler.h"
#include "sched/slots.h"
#include "sched/tests/sched_fixture.h"
#include "tests/e2e/node_fixture.h"

namespace zhk::e2e {
namespace {

using sched::ToFileTimeUnits;

using sched::testing::Utc;  // the node runs with TZ=UTC

class ScheduleE2eTest : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
    nodes_ = base_ + "/nodes";
    alpha_ = nodes_ + "/alpha";
    bin_ = base_ + "/bin";
    std::filesystem::create_directories(nodes_ + "/beta");
    std::filesystem::create_directories(bin_);
    std::filesystem::create_symlink(ZHK_JOB_PROBE, bin_ + "/probe");
    // This process is a program of the second node, BETA; ALPHA is found in the node directory.
    setenv("ZHK_NODE_DIR", nodes_.c_str(), 1);
    setenv("ZHK_NODE_ROOT", (nodes_ + "/beta").c_str(), 1);
    setenv("ZHK_NODE_NAME", "beta", 1);
    root_ = alpha_;  // stopped by the fixture
  }
  void TearDown() override {
    NodeTest::TearDown();
    unsetenv("ZHK_NODE_DIR");
    unsetenv("ZHK_NODE_NAME");
    unsetenv("TZ");
    tzset();
  }
  void SetClock(int64_t ms) {
    auto store = registry::Store::Open(alpha_ + "/registry.db");
    ASSERT_TRUE(store);
    registry::KeyId key;
    ASSERT_EQ(store->CreateKey(registry::kRegistryKey, std::u16string(sched::kScheduleServiceKey) + u"\\Parameters",
                               &key),
              ERROR_SUCCESS);
    ASSERT_EQ(store->SetValue(key, u"TestClockTime", registry::Value::Qword(uint64_t(ToFileTimeUnits(ms)))),
              ERROR_SUCCESS);
  }
  // Starts the node and waits until its Schedule service answers (it has loaded its jobs by then).
  void Start() {
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", alpha_}), 0);
    started_ = true;
    DWORD s = NERR_ServiceNotInstalled;
    WaitFor([&] {
      LPBYTE buffer = nullptr;
      DWORD read = 0, total = 0, resume = 0;
      s = NetScheduleJobEnum(u"ALPHA", &buffer, MAX_PREFERRED_LENGTH, &read, &total, &resume);
      NetApiBufferFree(buffer);
      return s != NERR_ServiceNotInstalled;
    }, std::chrono::seconds(60));
    ASSERT_EQ(s, NERR_Success);
  }
  void Stop() {
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", alpha_}), 0);
    started_ = false;
  }
  std::string At(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"\\\\ALPHA"};
    all.insert(all.end(), args.begin(), args.end());
    std::string out;
    EXPECT_EQ(RunProgram(ZHK_AT_PROGRAM, all, &out), 0) << out;
    return out;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The line of `zhk-node status` that shows the Schedule service.
  static std::string ScheduleLine(const std::string& status) {
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("  Schedule ")) return line;
    }
    return "";
  }
  size_t Events(DWORD id) {
    auto store = registry::Store::Open(alpha_ + "/registry.db");
    size_t n = 0;
    for (const auto& e : store->ReadEvents()) n += e.source == u"Schedule" && e.event_id == id;
    return n;
  }

  std::string nodes_, alpha_, bin_;
};

TEST_F(ScheduleE2eTest, JobAddedFromAnotherNodeRunsAndDowntimeIsNotMadeUp) {
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "alpha", "--root", alpha_, "--test-clock",
                                          "--program-dir", bin_}),
            0);
  SetClock(Utc("2026-06-10 08:00"));
  Start();
  // The service reports running itself, through its dispatcher (a program without one would stay start
  // pending until the node gave up waiting for it and took it as running without controls).
  std::string status;
  WaitFor([&] {
    status.clear();
    RunProgram(ZHK_NODE_PROGRAM, {"status", "--root", alpha_}, &status);
    return ScheduleLine(status).find(" running ") != std::string::npos;
  }, std::chrono::seconds(60));
  EXPECT_NE(ScheduleLine(status).find(" running (pid "), std::string::npos) << status;
  EXPECT_EQ(status.find("stopped"), std::string::npos) << status;
  const std::string started = Read(alpha_ + "/log/zhk-node.log");
  EXPECT_NE(started.find("Schedule: running (check point "), std::string::npos) << started;
  EXPECT_EQ(started.find("Schedule did not connect to the service controller"), std::string::npos) << started;

  std::u16string command = u"probe \"a b\" ; --exit=0";
  AT_INFO daily{9 * 3600000, 0, 0x7F, JOB_RUN_PERIODICALLY, command.data()};
  DWORD id = 0;
  ASSERT_EQ(NetScheduleJobAdd(u"\\\\ALPHA", reinterpret_cast<LPBYTE>(&daily), &id), NERR_Success);
  EXPECT_EQ(id, 1u);
  std::string out = At({"--advance", "2026-06-10 09:30"});
  EXPECT_NE(out.find("job 1 at 2026-06-10 09:00: exit 0"), std::string::npos) << out;
  EXPECT_NE(Read(alpha_ + "/log/schedule/job-1.log").find("argv: [a b] [;] [--exit=0]"), std::string::npos);
  // Advancing to a time before the clock is refused in words, and the clock stays.
  EXPECT_EQ(RunProgram(ZHK_AT_PROGRAM, {"\\\\ALPHA", "--advance", "2026-06-10 09:00"}, &out), 2);
  EXPECT_EQ(out, "zhk-at: advancing the clock: 2026-06-10 09:00 is before the test clock; --set-clock sets it back\n");
  EXPECT_EQ(At({"--clock"}), "2026-06-10 09:30\n");

  // A job acknowledged and the service killed at once: the job is there after the restart.
  std::u16string other = u"probe second";
  AT_INFO at10{10 * 3600000, 0, 0x7F, JOB_RUN_PERIODICALLY, other.data()};
  ASSERT_EQ(NetScheduleJobAdd(u"ALPHA", reinterpret_cast<LPBYTE>(&at10), &id), NERR_Success);
  pid_t pid = node::LivePid(alpha_ + "/run/Schedule.pid");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  Stop();
  // Down for two days (the clock moved while the node was stopped).
  SetClock(Utc("2026-06-12 12:00"));
  Start();
  EXPECT_EQ(Events(sched::kEventMissedSlot), 2u);  // one per job, naming its latest slot
  // The event log says so in words: the service names its own program as the source's message file.
  std::string events;
  EXPECT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"events", "--root", alpha_}, &events), 0);
  EXPECT_NE(events.find("Job 1 (probe \"a b\" ; --exit=0) was not run 2 time(s) it was due, the latest at "
                        "2026-06-12 09:00: the Schedule service was stopped or the clock was set forward"),
            std::string::npos)
      << events;
  EXPECT_EQ(events.find("in Source ( Schedule ) could not be found"), std::string::npos) << events;
  std::string list = At({});
  EXPECT_NE(list.find("probe second"), std::string::npos) << list;
  EXPECT_NE(list.find("2026-06-13 09:00"), std::string::npos) << list;
  out = At({"--advance", "2026-06-13 09:30"});
  EXPECT_EQ(out, "job 1 at 2026-06-13 09:00: exit 0\n");
  EXPECT_EQ(At({"2", "--delete"}), "");
  list = At({});
  EXPECT_EQ(list.find("probe second"), std::string::npos) << list;

  // The stop control stops it in order, with no signal needed.
  Stop();
  std::string log = Read(alpha_ + "/log/zhk-node.log");
  EXPECT_NE(log.find("Schedule: stop pending (check point 1, wait hint 13000 ms)"), std::string::npos) << log;
  EXPECT_NE(log.find("Schedule: stopped (exit code 0, service exit code 0)"), std::string::npos) << log;
  EXPECT_EQ(log.find("Schedule did not stop in time"), std::string::npos) << log;
  EXPECT_NE(Read(alpha_ + "/log/Schedule.log").find("zhk-schedule: stopping (stop control)"), std::string::npos);
}

// The node's root on a file system that has run out of room: a new job is refused in the system's
// words, the jobs stay as they were and the service keeps serving; once there is room again the same
// add goes through without a restart.
TEST_F(ScheduleE2eTest, AFullDiskRefusesANewJobInWordsAndTheServiceAddsItOnceThereIsRoom) {
  const zhk::testing::SmallFileSystem fs(alpha_, "size=24m,mode=0755");
  if (!fs.Mounted()) GTEST_SKIP() << fs.Why();
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "alpha", "--root", alpha_, "--disk", "1M",
                                          "--test-clock", "--program-dir", bin_}),
            0);
  SetClock(Utc("2026-06-10 08:00"));
  Start();
  EXPECT_EQ(At({"09:00", "probe first"}), "Added a new job with job ID = 1\n");
  fs.Fill();
  std::string out;
  EXPECT_EQ(RunProgram(ZHK_AT_PROGRAM, {"\\\\ALPHA", "10:00", "probe second"}, &out), 112);
  EXPECT_EQ(out, "zhk-at: adding failed: error 112, There is not enough space on the disk.\n");
  std::string list = At({});
  EXPECT_NE(list.find("probe first"), std::string::npos) << list;
  EXPECT_EQ(list.find("probe second"), std::string::npos) << list;

  fs.Unfill();
  EXPECT_NE(At({"10:00", "probe second"}).find("Added a new job with job ID = "), std::string::npos);
  list = At({});
  EXPECT_NE(list.find("probe second"), std::string::npos) << list;
  Stop();
}

// zhk-at on this computer's own node whose Schedule service does not answer says what to start: the
// node while it is stopped, the service while the node runs without it.
TEST_F(ScheduleE2eTest, ZhkAtSaysWhatToStartWhenTheServiceDoesNotAnswer) {
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "alpha", "--root", alpha_}), 0);
  setenv("ZHK_NODE_ROOT", alpha_.c_str(), 1);
  setenv("ZHK_NODE_NAME", "alpha", 1);
  struct Row {
    const char* node;  // the node's state
    std::string says;
  } rows[] = {
      {"stopped", "zhk-at: listing: the Schedule service of the node does not answer (status 2184); the node at " +
                      alpha_ + " does not run (zhk-node start --root " + alpha_ + " starts it)\n"},
      {"running without Schedule", "zhk-at: listing: the Schedule service of the node does not answer (status 2184); "
                                   "zhk-node service start Schedule --root " + alpha_ + " starts it\n"},
  };
  for (const Row& row : rows) {
    if (std::string(row.node) != "stopped") {
      Start();
      ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"service", "stop", "Schedule", "--root", alpha_}), 0);
    }
    std::string out;
    EXPECT_EQ(RunProgram(ZHK_AT_PROGRAM, {}, &out), 2184 & 0xFF) << row.node;
    EXPECT_EQ(out, row.says) << row.node;
  }
}

}  // namespace
}  // namespace zhk::e2e
