// The Schedule service: keeps a node's jobs, serves the job scheduling API on "\pipe\zhk_schedule"
// and runs the jobs at their times.
//
// Parameters (HKLM\SYSTEM\CurrentControlSet\Services\Schedule\Parameters):
//   TestClock      REG_DWORD 1: the service runs on a manual clock (`zhk-node create --test-clock`)
//   TestClockTime  REG_QWORD the manual clock's time (100 ns since 1601), written back as it moves,
//                  so a test can move it while the node is stopped
// With the real clock one runner thread sleeps on a timer set to the earliest due slot that is also
// cancelled by any change of the system clock (timerfd, TFD_TIMER_CANCEL_ON_SET); it wakes early
// only to collect the results of runs in progress. With the test clock time moves only through the
// operations "advance" and "set" (sched_client.h).
//
// Who may call: root, the user the service runs as, and members of the node's administrators group
// (the registry value "AdministratorsGroup" under HKLM\SYSTEM\CurrentControlSet\Control\ZhkNode,
// default "zhk-administrators"), by the credentials of the caller's socket. Any failure of the check
// refuses the call with 5.
//
// A job runs as the service's user, in the node's root, with the service's environment, standard
// input /dev/null and its output appended to <root>/log/schedule/job-<id>.log through a pipe the
// service copies from; a log that reaches the cap (max_log_bytes) moves to job-<id>.log.1 and a new
// one begins, so one job's logs never exceed twice the cap. A deleted job's logs are removed with it. Its program is resolved in the node's program path
// (program_path.h) and started with the command's argument vector, never through a shell.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "registry/store.h"
#include "rpc/rpc.h"
#include "rpc/server.h"
#include "sched/scheduler.h"
#include "sched/sched_rpc.h"

namespace zhk::sched {

// Who may call the service.
struct CallerPolicy {
  uid_t owner_uid = 0;  // the service's user
  bool have_admin_group = false;
  gid_t admin_gid = 0;
};
// The policy of the node whose registry is `store`, for a service running as `owner_uid`.
CallerPolicy LoadCallerPolicy(registry::Store* store, uid_t owner_uid);
bool CallerAllowed(const CallerPolicy& policy, const zhk::rpc::CallerIdentity& caller);

// A clock that moves only when told: wall time and a monotonic time, in ms.
class ManualClock {
 public:
  explicit ManualClock(int64_t wall_ms = 0) : wall_(wall_ms) {}
  int64_t wall() const { return wall_; }
  int64_t mono() const { return mono_; }
  void Advance(int64_t ms) {
    wall_ += ms;
    mono_ += ms;
  }
  void Set(int64_t wall_ms) { wall_ = wall_ms; }

 private:
  int64_t wall_;
  int64_t mono_ = 0;
};

struct ServiceOptions {
  std::string root;            // the node's root
  uid_t owner_uid = 0;         // the service's user
  DWORD run_bound_ms = 60000;  // how long a test-clock advance awaits each run
  DWORD stop_timeout_ms = 8000;
  uint64_t max_log_bytes = 1 << 20;
};

class ScheduleService {
 public:
  ScheduleService(registry::Store* store, ServiceOptions options);
  ~ScheduleService();

  // Loads the jobs, starts the runner and serves the interface. One service per process.
  DWORD Start(std::string* why);
  // Stops serving, waits for running jobs up to the stop time-out, then ends them.
  void Stop();

  bool test_clock() const { return test_clock_; }

  // The operations behind the interface's routines (lock taken inside).
  DWORD Add(const AtInfoWire& info, std::u16string command, DWORD* id);
  DWORD Delete(DWORD min_id, DWORD max_id);
  DWORD Enumerate(DWORD prefered, DWORD* resume, UCHAR* buffer, LONG room, DWORD* used, DWORD* read, DWORD* total);
  DWORD GetInfo(DWORD id, JobStateWire* state, WCHAR* command, LONG room, DWORD* length);
  DWORD Advance(int64_t time, RunResultWire* results, LONG room, DWORD* count);
  DWORD SetTime(int64_t time);
  DWORD GetTime(int64_t* time);
  const CallerPolicy& policy() const { return policy_; }

 private:
  void RunnerLoop();
  void Wake();
  int64_t WallMs() const;
  int64_t MonoMs() const;
  void SaveTestClock();
  void ReportEvent(WORD type, DWORD id, const std::vector<std::u16string>& strings);

  registry::Store* store_;
  ServiceOptions options_;
  CallerPolicy policy_;
  bool test_clock_ = false;
  ManualClock manual_;
  std::mutex mu_;
  std::unique_ptr<JobStore> jobs_;
  std::unique_ptr<Launcher> launcher_;
  std::unique_ptr<Scheduler> scheduler_;
  zhk::rpc::Server server_;
  SchedRpcEpv epv_;
  std::thread runner_;
  std::atomic<bool> stopping_{false};
  int wake_fd_ = -1;
  int timer_fd_ = -1;
  HANDLE event_source_ = nullptr;
  bool started_ = false;
};

// Starts a job's program: the launcher the service uses (exposed for tests).
std::unique_ptr<Launcher> MakeProcessLauncher(const std::string& root, registry::Store* store, uid_t trusted_uid,
                                              uint64_t max_log_bytes);

}  // namespace zhk::sched
