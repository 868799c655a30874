// The job scheduler server: serves the scheduler's interface (jobsched_rpc.h) on
// "\pipe\zhk_jobsched" of its node over the store in <root>/jobsched/jobsched.db.
//
// Who may do what:
//   - anyone on the node (or through the SSH bridge) may log on with an account and password; every
//     other user operation needs the session that logon answered, used by the same peer (uid and
//     process) that made it, within the idle time-out, while that process lives;
//   - an account's rights are read again at every call, so a change by the administrator counts at
//     once and a deleted account's sessions end;
//   - a schedule is opened by its owner or with its view or edit grant, changed by its owner or with
//     its edit grant; a new schedule needs the account's right to create schedules;
//   - the agents' operation is served only to root, the server's user and the node's administrators.
// The store is used by one call at a time (a mutex); each operation is one store transaction.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "jobsched/jobsched_rpc.h"
#include "jobsched/store.h"
#include "rpc/rpc.h"
#include "rpc/server.h"
#include "sched/service.h"

namespace zhk::jobsched {

// The store's file in a node's root, and its folder.
std::string StoreDirectory(const std::string& root);
std::string StorePath(const std::string& root);

struct ServerOptions {
  std::string root;      // the node's root
  uid_t owner_uid = 0;   // the server's user
  uint32_t session_idle_ms = 30 * 60 * 1000;
  StoreOptions store;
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

  ServerOptions options_;
  sched::CallerPolicy policy_;
  std::mutex mu_;
  std::unique_ptr<JobStore> store_;
  std::map<std::string, Session> sessions_;  // by the token's bytes
  zhk::rpc::Server server_;
  JobSchedRpcEpv epv_;
  bool started_ = false;
};

}  // namespace zhk::jobsched
