// The Schedule service in-process on a temporary node, called through the job scheduling API over
// its real end point, with the test clock.
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/strings.h"
#include "base/winerror.h"
#include "registry/store.h"
#include "sched/atsvc.h"
#include "sched/program_path.h"
#include "sched/sched_client.h"
#include "sched/service.h"
#include "sched/tests/sched_fixture.h"
#include "win32/eventlog.h"

namespace zhk::sched {
namespace {

using testing::Utc;

constexpr DWORD At(int h, int m) { return DWORD((h * 60 + m) * 60000); }

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zone_ = std::make_unique<testing::ZoneScope>("UTC");
    root_ = store_.dir();
    chmod(root_.c_str(), 0755);
    bin_ = root_ + "/bin";
    std::filesystem::create_directory(bin_);
    chmod(bin_.c_str(), 0755);
    std::filesystem::create_symlink(ZHK_JOB_PROBE, bin_ + "/probe");
    setenv("ZHK_NODE_ROOT", root_.c_str(), 1);
    registry::SetNodeStore(store_.get());
    ASSERT_EQ(SetNodeProgramPath(store_.get(), {bin_}), ERROR_SUCCESS);
    SetParameter(u"TestClock", registry::Value::Dword(1));
    SetParameter(u"TestClockTime", registry::Value::Qword(uint64_t(ToFileTimeUnits(Utc("2026-06-10 08:00")))));
    StartService();
  }
  void TearDown() override {
    service_.reset();
    registry::SetNodeStore(nullptr);
    unsetenv("ZHK_NODE_ROOT");
  }
  void SetParameter(const char16_t* name, const registry::Value& v) {
    registry::KeyId key;
    ASSERT_EQ(store_.get()->CreateKey(registry::kRegistryKey, std::u16string(kScheduleServiceKey) + u"\\Parameters",
                                      &key),
              ERROR_SUCCESS);
    ASSERT_EQ(store_.get()->SetValue(key, name, v), ERROR_SUCCESS);
  }
  void StartService(DWORD run_bound_ms = 20000, DWORD stop_timeout_ms = 8000) {
    service_.reset();
    ServiceOptions options;
    options.root = root_;
    options.owner_uid = geteuid();
    options.run_bound_ms = run_bound_ms;
    options.stop_timeout_ms = stop_timeout_ms;
    service_ = std::make_unique<ScheduleService>(store_.get(), options);
    std::string why;
    ASSERT_EQ(service_->Start(&why), ERROR_SUCCESS) << why;
  }
  DWORD Add(DWORD time, UCHAR dow, UCHAR flags, const std::u16string& command, DWORD* id = nullptr) {
    AT_INFO info{time, 0, dow, flags, const_cast<WCHAR*>(command.c_str())};
    DWORD local = 0;
    return NetScheduleJobAdd(nullptr, reinterpret_cast<LPBYTE>(&info), id ? id : &local);
  }
  // Every job id an enumeration with this preferred length lists; `between` runs after each call.
  std::vector<DWORD> Enumerate(DWORD prefered, const std::function<void(const std::vector<DWORD>&)>& between = {}) {
    std::vector<DWORD> ids;
    DWORD resume = 0;
    for (int calls = 0; calls < 100; ++calls) {
      LPBYTE buffer = nullptr;
      DWORD read = 0, total = 0;
      DWORD s = NetScheduleJobEnum(nullptr, &buffer, prefered, &read, &total, &resume);
      EXPECT_TRUE(s == NERR_Success || s == ERROR_MORE_DATA) << s;
      if (s != NERR_Success && s != ERROR_MORE_DATA) break;
      EXPECT_GE(total, read);
      auto* e = reinterpret_cast<AT_ENUM*>(buffer);
      for (DWORD i = 0; i < read; ++i) {
        ids.push_back(e[i].JobId);
        EXPECT_EQ(std::u16string(e[i].Command).substr(0, 5), u"probe");
      }
      NetApiBufferFree(buffer);
      if (s == NERR_Success) break;
      EXPECT_EQ(read, prefered < 200 ? 1u : read);
      if (between) between(ids);
    }
    return ids;
  }
  std::string JobLog(DWORD id) {
    std::ifstream in(root_ + "/log/schedule/job-" + std::to_string(id) + ".log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  size_t Events(DWORD event_id) {
    auto events = win32::ReadNodeEvents();
    return size_t(std::count_if(events.begin(), events.end(), [&](const registry::EventRecord& e) {
      return e.source == u"Schedule" && e.event_id == event_id;
    }));
  }

  std::unique_ptr<testing::ZoneScope> zone_;
  testing::TempStore store_;
  std::string root_, bin_;
  std::unique_ptr<ScheduleService> service_;
};

TEST_F(ServiceTest, EnumerationWithASmallLengthListsEveryJobOnceAlsoWithDeletions) {
  std::vector<DWORD> added;
  for (int i = 0; i < 6; ++i) {
    DWORD id = 0;
    ASSERT_EQ(Add(At(9, i), 0x7F, JOB_RUN_PERIODICALLY, u"probe " + FromUtf8(std::to_string(i)), &id), NERR_Success);
    added.push_back(id);
  }
  EXPECT_EQ(Enumerate(1), added);
  EXPECT_EQ(Enumerate(MAX_PREFERRED_LENGTH), added);
  // Between calls, the job just listed and the one after it go.
  std::vector<DWORD> gone;
  auto ids = Enumerate(1, [&](const std::vector<DWORD>& so_far) {
    DWORD last = so_far.back();
    for (DWORD id : {last, last + 1}) {
      if (NetScheduleJobDel(nullptr, id, id) == NERR_Success) gone.push_back(id);
    }
  });
  for (DWORD id : added) {
    bool deleted_before_listed = std::find(gone.begin(), gone.end(), id) != gone.end() &&
                                 std::find(ids.begin(), ids.end(), id) == ids.end();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), deleted_before_listed ? 0 : 1) << id;
  }
  EXPECT_EQ(NetScheduleJobDel(nullptr, 1000, 1000), NERR_JobNotFound);
  LPBYTE info = nullptr;
  EXPECT_EQ(NetScheduleJobGetInfo(nullptr, 1000, &info), NERR_JobNotFound);
}

TEST_F(ServiceTest, BadJobsAreRefusedOverTheWireAndNothingIsStored) {
  EXPECT_EQ(Add(kDayMs, 0, 0, u"probe"), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Add(0, 0x80, 1, u"probe"), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Add(0, 1, 0x08, u"probe"), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Add(0, 0, 0, u"/bin/sh"), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Add(0, 0, 0, u"probe \"x"), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Add(0, 0, 0, u""), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Add(0, 0, 0, u"probe " + std::u16string(1018, u'x')), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(Enumerate(1000).empty());
}

TEST_F(ServiceTest, JobRunsWithItsArgumentVectorAndKeepsItsResult) {
  DWORD id = 0;
  ASSERT_EQ(Add(At(9, 0), 0, 0, u"PROBE.EXE \"a b\" ; $(id) * --exit=0", &id), NERR_Success);
  DWORD daily = 0;
  ASSERT_EQ(Add(At(9, 30), 0x7F, JOB_RUN_PERIODICALLY, u"probe --exit=3", &daily), NERR_Success);
  JobStateWire state{};
  ASSERT_EQ(JobState(nullptr, id, &state, nullptr), NERR_Success);
  EXPECT_TRUE(state.flags & JOB_RUNS_TODAY);
  std::vector<RunResultWire> results;
  ASSERT_EQ(TestClockAdvance(nullptr, ToFileTimeUnits(Utc("2026-06-10 10:00")), &results), NERR_Success);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].job_id, id);
  EXPECT_EQ(results[0].slot_time, ToFileTimeUnits(Utc("2026-06-10 09:00")));
  EXPECT_TRUE(results[0].ended);
  EXPECT_EQ(results[0].exit_code, 0u);
  EXPECT_EQ(results[1].job_id, daily);
  EXPECT_EQ(results[1].exit_code, 3u);
  std::string log = JobLog(id);
  EXPECT_NE(log.find("argv: [a b] [;] [$(id)] [*] [--exit=0]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("cwd: " + std::filesystem::canonical(root_).string() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("root: " + root_ + "\n"), std::string::npos) << log;
  EXPECT_EQ(JobState(nullptr, id, &state, nullptr), NERR_JobNotFound);  // a one-time job goes
  ASSERT_EQ(JobState(nullptr, daily, &state, nullptr), NERR_Success);
  EXPECT_EQ(state.last_exit_code, 3u);
  EXPECT_EQ(Events(kEventExitCode), 1u);
  int64_t now = 0;
  ASSERT_EQ(TestClockGet(nullptr, &now), NERR_Success);
  EXPECT_EQ(now, ToFileTimeUnits(Utc("2026-06-10 10:00")));
  // The clock and the slot survive a restart: the slot does not run again.
  StartService();
  ASSERT_EQ(TestClockAdvance(nullptr, ToFileTimeUnits(Utc("2026-06-10 12:00")), &results), NERR_Success);
  EXPECT_TRUE(results.empty());
}

TEST_F(ServiceTest, StopEndsRunsThatOutlastItsTimeOutAndARunningJobIsNotStartedAgain) {
  StartService(/*run_bound_ms=*/100, /*stop_timeout_ms=*/300);
  DWORD id = 0;
  ASSERT_EQ(Add(At(9, 0), 0x7F, JOB_RUN_PERIODICALLY, u"probe --sleep=30000", &id), NERR_Success);
  std::vector<RunResultWire> results;
  ASSERT_EQ(TestClockAdvance(nullptr, ToFileTimeUnits(Utc("2026-06-10 09:30")), &results), NERR_Success);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].started);
  EXPECT_FALSE(results[0].ended);
  ASSERT_EQ(TestClockAdvance(nullptr, ToFileTimeUnits(Utc("2026-06-11 09:30")), &results), NERR_Success);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].started);  // the first run still goes
  EXPECT_EQ(Events(kEventStillRunning), 1u);
  const auto before = std::chrono::steady_clock::now();
  service_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  StartService();
  JobStateWire state{};
  ASSERT_EQ(JobState(nullptr, id, &state, nullptr), NERR_Success);
  EXPECT_EQ(state.last_exit_code, 1u);  // ended by the stop
  EXPECT_FALSE(state.running);
}

TEST_F(ServiceTest, JobLogsStayWithinTheirCap) {
  auto launcher = MakeProcessLauncher(root_, store_.get(), geteuid(), 100);
  Job job;
  job.id = 42;
  job.command = u"probe";
  for (int i = 0; i < 40; ++i) job.command += u" argument" + FromUtf8(std::to_string(i));
  for (int run = 0; run < 3; ++run) {
    std::unique_ptr<zhk::sched::Run> r;
    ASSERT_EQ(launcher->Start(job, &r), ERROR_SUCCESS);
    ASSERT_TRUE(r->Wait(20000));
    DWORD code = 99;
    ASSERT_TRUE(r->Ended(&code));
    EXPECT_EQ(code, 0u);
  }
  const std::string log = root_ + "/log/schedule/job-42.log";
  EXPECT_LE(std::filesystem::file_size(log), 100u);
  EXPECT_EQ(std::filesystem::file_size(log + ".1"), 100u);
  std::ifstream older(log + ".1");
  std::stringstream text;
  text << older.rdbuf() << JobLog(42);
  EXPECT_TRUE(text.str().ends_with("root: " + root_ + "\n")) << text.str();  // the last run's output ends
}

// Job ids are never given again: deleting jobs takes their logs with them, the moved parts too, and
// leaves those of the jobs that stay and other files alone.
TEST_F(ServiceTest, DeletedJobsTakeTheirLogsWithThem) {
  StartService();
  std::vector<DWORD> ids(4);
  for (DWORD& id : ids) ASSERT_EQ(Add(At(9, 0), 0x7F, JOB_RUN_PERIODICALLY, u"probe", &id), NERR_Success);
  std::vector<RunResultWire> results;
  ASSERT_EQ(TestClockAdvance(nullptr, ToFileTimeUnits(Utc("2026-06-10 09:30")), &results), NERR_Success);
  ASSERT_EQ(results.size(), ids.size());
  const std::string logs = root_ + "/log/schedule";
  for (const std::string& planted : {"job-" + std::to_string(ids[0]) + ".log.1", std::string("notes.txt")})
    std::ofstream(logs + "/" + planted) << "x\n";
  ASSERT_EQ(NetScheduleJobDel(nullptr, ids[0], ids[1]), NERR_Success);
  ASSERT_EQ(NetScheduleJobDel(nullptr, ids[3], ids[3]), NERR_Success);
  std::set<std::string> found;
  for (const auto& f : std::filesystem::directory_iterator(logs)) found.insert(f.path().filename().string());
  EXPECT_EQ(found, (std::set<std::string>{"job-" + std::to_string(ids[2]) + ".log", "notes.txt"}));
}

// Not run: a program outside the node's path, one in a folder of the path that anyone may write, and
// one in a folder of the path below a folder that anyone may write (whoever could write it could swap
// the program's folder for one of their own between the look-up and the start).
TEST_F(ServiceTest, ProgramsOutsideThePathOrInOpenDirectoriesAreNotRun) {
  std::string open = root_ + "/open", below = open + "/bin";
  std::filesystem::create_directories(below);
  chmod(open.c_str(), 0777);
  chmod(below.c_str(), 0755);
  std::filesystem::create_symlink(ZHK_JOB_PROBE, open + "/openprobe");
  std::filesystem::create_symlink(ZHK_JOB_PROBE, below + "/belowprobe");
  ASSERT_EQ(SetNodeProgramPath(store_.get(), {open, bin_, below}), ERROR_SUCCESS);
  struct Case {
    const char16_t* command;
    DWORD error;
    DWORD id = 0;
  } cases[] = {{u"sh -c id", ERROR_FILE_NOT_FOUND}, {u"openprobe", ERROR_FILE_NOT_FOUND},
               {u"belowprobe", ERROR_ACCESS_DENIED}};
  for (Case& c : cases) ASSERT_EQ(Add(At(9, 0), 0x7F, JOB_RUN_PERIODICALLY, c.command, &c.id), NERR_Success);
  std::vector<RunResultWire> results;
  ASSERT_EQ(TestClockAdvance(nullptr, ToFileTimeUnits(Utc("2026-06-10 09:30")), &results), NERR_Success);
  ASSERT_EQ(results.size(), 3u);
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.command));
    auto r = std::find_if(results.begin(), results.end(), [&](const RunResultWire& w) { return w.job_id == c.id; });
    ASSERT_NE(r, results.end());
    EXPECT_FALSE(r->started);
    EXPECT_EQ(r->start_error, c.error);
    EXPECT_EQ(JobLog(c.id), "");
    JobStateWire state{};
    ASSERT_EQ(JobState(nullptr, c.id, &state, nullptr), NERR_Success);
    EXPECT_TRUE(state.flags & JOB_EXEC_ERROR);
    LPBYTE buffer = nullptr;
    ASSERT_EQ(NetScheduleJobGetInfo(nullptr, c.id, &buffer), NERR_Success);
    EXPECT_TRUE(reinterpret_cast<AT_INFO*>(buffer)->Flags & JOB_EXEC_ERROR);
    NetApiBufferFree(buffer);
  }
  EXPECT_EQ(Events(kEventStartFailed), 3u);
}

TEST_F(ServiceTest, ClockSetForwardByHoursRunsOrSkipsAsCronDoes) {
  DWORD id = 0;
  ASSERT_EQ(Add(At(9, 0), 0x7F, JOB_RUN_PERIODICALLY, u"probe", &id), NERR_Success);
  ASSERT_EQ(TestClockSet(nullptr, ToFileTimeUnits(Utc("2026-06-10 14:00"))), NERR_Success);  // 6 h: skipped
  EXPECT_EQ(Events(kEventMissedSlot), 1u);
  ASSERT_EQ(TestClockSet(nullptr, ToFileTimeUnits(Utc("2026-06-11 07:30"))), NERR_Success);  // a new day
  ASSERT_EQ(TestClockSet(nullptr, ToFileTimeUnits(Utc("2026-06-11 09:30"))), NERR_Success);  // 2 h: runs now
  JobStateWire state{};
  for (int i = 0; i < 200 && JobState(nullptr, id, &state, nullptr) == NERR_Success && !state.last_run; ++i) {
    usleep(10000);
  }
  EXPECT_EQ(state.last_run, ToFileTimeUnits(Utc("2026-06-11 09:30")));
}

TEST_F(ServiceTest, CallersOutsideTheAdministratorsGetAccessDenied) {
  zhk::rpc::CallerIdentity caller;
  CallerPolicy policy{1234, true, 4321};
  EXPECT_FALSE(CallerAllowed(policy, caller));  // no identity
  caller.valid = true;
  caller.uid = 5000;
  caller.gid = 5000;
  EXPECT_FALSE(CallerAllowed(policy, caller));
  caller.groups = {4321};
  EXPECT_TRUE(CallerAllowed(policy, caller));
  caller.groups.clear();
  caller.uid = 1234;
  EXPECT_TRUE(CallerAllowed(policy, caller));
  caller.uid = 0;
  EXPECT_TRUE(CallerAllowed(policy, caller));

  if (geteuid() != 0) GTEST_SKIP() << "calling as another user needs root";
  DWORD id = 0;
  ASSERT_EQ(Add(At(9, 0), 0x7F, JOB_RUN_PERIODICALLY, u"probe", &id), NERR_Success);
  // This process has threads: the child only drops its rights and execs the caller.
  const std::string id_text = std::to_string(id);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
    execl(ZHK_REFUSED_CALLER, ZHK_REFUSED_CALLER, id_text.c_str(), static_cast<char*>(nullptr));
    _exit(91);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "operation " << WEXITSTATUS(status) << " was not refused";
  EXPECT_EQ(Enumerate(1000), std::vector<DWORD>{id});
}

TEST_F(ServiceTest, TestClockOperationsAreRefusedOnANodeWithoutIt) {
  SetParameter(u"TestClock", registry::Value::Dword(0));
  StartService();
  int64_t t = 0;
  EXPECT_EQ(TestClockGet(nullptr, &t), DWORD(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(TestClockSet(nullptr, 0), DWORD(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(TestClockAdvance(nullptr, 0, nullptr), DWORD(ERROR_NOT_SUPPORTED));
}

TEST_F(ServiceTest, RealClockRunsAJobAtItsTime) {
  SetParameter(u"TestClock", registry::Value::Dword(0));
  StartService();
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t due = (int64_t(now.tv_sec) + 2) * 1000;  // UTC is local here
  DWORD id = 0;
  if ((due % kDayMs) < 3000) GTEST_SKIP() << "too close to midnight";
  ASSERT_EQ(Add(DWORD(due % kDayMs), 0, 0, u"probe real", &id), NERR_Success);
  std::string log;
  for (int i = 0; i < 100 && log.find("[real]") == std::string::npos; ++i) {
    usleep(100000);
    log = JobLog(id);
  }
  EXPECT_NE(log.find("argv: [real]"), std::string::npos) << log;
  clock_gettime(CLOCK_REALTIME, &now);
  EXPECT_GE(int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000, due);
}

TEST(ServiceAbsent, ANodeWithoutTheServiceAnswersServiceNotStarted) {
  testing::TempStore store;
  setenv("ZHK_NODE_ROOT", store.dir().c_str(), 1);
  DWORD id = 0;
  AT_INFO info{0, 0, 0, 0, const_cast<WCHAR*>(u"probe")};
  EXPECT_EQ(NetScheduleJobAdd(nullptr, reinterpret_cast<LPBYTE>(&info), &id), NERR_ServiceNotInstalled);
  EXPECT_EQ(NetScheduleJobDel(u"\\\\bad/name", 1, 1), DWORD(ERROR_BAD_NETPATH));
  unsetenv("ZHK_NODE_ROOT");
}

}  // namespace
}  // namespace zhk::sched
