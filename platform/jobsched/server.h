// The job scheduler server: serves the scheduler's interface (jobsched_rpc.h) on
// "\pipe\zhk_jobsched" of its node over the store in <root>/jobsched/jobsched.db.
//
// Who may do what:
//   - anyone on the node (or through the SSH bridge) may log on with an account and password, as the
//     logon guard admits (logon_guard.h: failures slow down their caller and their account, and
//     repeated ones reach the event log under the source "JobSched"); every
//     other user operation needs the session that logon answered, used by the same peer (uid and
//     process) that made it, within the idle time-out, while that process lives;
//   - an account's rights are read again at every call, so a change by the administrator counts at
//     once and a deleted account's sessions end;
//   - a schedule is opened by its owner or with its view or edit grant, changed by its owner or with
//     its edit grant; a new schedule needs the account's right to create schedules;
//   - the agents' operations are served only to root, the server's user and the node's administrators;
//   - a launch needs the account's right to launch (1001) and the owner or the schedule's launch grant
//     (1003).
// The store is used by one call at a time (a mutex); each operation is one store transaction. A
// logon's password is hashed outside that mutex, in one of the guard's few hash slots, so that
// checks of passwords hold up no other call.
// The runner (dispatcher.h) moves with the node's clock (a ticker thread), or on a test node with the
// test clock only.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "jobsched/dispatcher.h"
#include "jobsched/jobsched_rpc.h"
#include "jobsched/logon_guard.h"
#include "jobsched/store.h"
#include "rpc/rpc.h"
#include "rpc/server.h"
#include "sched/service.h"

namespace zhk::jobsched {

// Event ids of the source "JobSched" (warnings).
constexpr DWORD kEventCallerLogonFailures = 7921;   // user, uid, failures in a row, last account, process id
constexpr DWORD kEventAccountLogonFailures = 7922;  // account, failures in a row, the last failure's user

// The store's file in a node's root, and its folder.
std::string StoreDirectory(const std::string& root);
std::string StorePath(const std::string& root);

struct ServerOptions {
  std::string root;      // the node's root
  uid_t owner_uid = 0;   // the server's user
  uint32_t session_idle_ms = 30 * 60 * 1000;
  StoreOptions store;
  LogonGuardOptions logon;
  // Whether this is a test node (test clock and faults served); read from the node when not set.
  std::optional<bool> test_node;
};

class JobSchedServer {
 public:
  explicit JobSchedServer(ServerOptions options);
  ~JobSchedServer();

  // Opens (or creates) the store and serves the interface. One server per process.
  DWORD Start(std::string* why);
  void Stop();

  // The operations behind the routines, for the caller given.
  using Caller = zhk::rpc::CallerIdentity;
  DWORD Logon(const Caller& c, const std::string& account, std::string password, SessionToken* token,
              AccountWire* rights);
  DWORD Logoff(const Caller& c, const SessionToken& token);
  DWORD GetInventory(const Caller& c, const SessionToken& token, std::vector<uint8_t>* answer);
  DWORD ListSchedules(const Caller& c, const SessionToken& token, std::vector<uint8_t>* answer);
  DWORD OpenSchedule(const Caller& c, const SessionToken& token, const std::string& name,
                     std::vector<uint8_t>* answer);
  DWORD ReserveProcessId(const Caller& c, const SessionToken& token, LONG* id);
  DWORD SaveSchedule(const Caller& c, const SessionToken& token, const uint8_t* data, size_t size, bool overwrite,
                     ULONGLONG* version);
  DWORD RegisterMachine(const Caller& c, const std::string& machine);
  DWORD LaunchSchedule(const Caller& c, const SessionToken& token, const std::string& schedule, ULONGLONG* launch);
  DWORD PollWork(const Caller& c, const std::string& machine, std::vector<uint8_t>* answer);
  DWORD ReportRun(const Caller& c, const std::string& machine, int64_t run, int32_t exit_code, bool start_error);
  DWORD RunChanges(const Caller& c, const SessionToken& token, const std::string& schedule, ULONGLONG* changes,
                   DWORD* active);
  DWORD TestClock(const Caller& c, DWORD operation, int64_t time, int64_t* now);
  DWORD SetFault(const Caller& c, const std::string& operation, DWORD status, DWORD delay_ms, DWORD repeat);

  // An injected fault of the operation named (all zero: none).
  struct Fault {
    DWORD status = 0, delay_ms = 0, repeat = 0;
  };
  Fault FaultOf(const std::string& operation);

  size_t session_count();

 private:
  struct Session {
    std::string account;
    uid_t uid;
    pid_t pid;
    int64_t last_used_ms;
  };
  // The session's account with its current rights, or kJsNotLoggedOn. Takes mu_ held.
  DWORD Check(const Caller& c, const SessionToken& token, Account* account);
  void Sweep(int64_t now_ms);
  int64_t ClockMs();  // takes mu_ held
  void TickerLoop();
  void ReportFailures(const Caller& c, const std::string& account, const LogonGuard::Report& report);

  ServerOptions options_;
  sched::CallerPolicy policy_;
  std::mutex mu_;
  std::unique_ptr<JobStore> store_;
  std::map<std::string, Session> sessions_;  // by the token's bytes
  std::unique_ptr<LogonGuard> guard_;
  std::string decoy_hash_;                   // what an unknown account's password is checked against
  HANDLE event_source_ = nullptr;
  zhk::rpc::Server server_;
  JobSchedRpcEpv epv_;
  bool started_ = false;

  bool test_node_ = false;
  int64_t test_now_ms_ = 0;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::map<std::string, Fault> faults_;  // by operation name
  std::condition_variable tick_cv_;
  bool stopping_ = false;
  std::thread ticker_;
};

}  // namespace zhk::jobsched
