// A connection to a job scheduler server: one RPC binding to "\pipe\zhk_jobsched" of a node and, after
// Logon, the session it was given. Answers that do not fit a first buffer are asked for again with
// the size the server names. The run time's failures (server unreachable, refused, malformed) come
// back as their RPC status; a connection that broke answers RPC_S_SERVER_UNAVAILABLE or
// RPC_S_CALL_FAILED.
//
// One object per thread: calls are not serialised here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "jobsched/dispatcher.h"
#include "jobsched/jobsched_rpc.h"
#include "jobsched/model.h"
#include "jobsched/store.h"

namespace zhk::jobsched {

class SchedulerClient {
 public:
  SchedulerClient();
  ~SchedulerClient();
  SchedulerClient(const SchedulerClient&) = delete;
  SchedulerClient& operator=(const SchedulerClient&) = delete;

  // Binds to the server of the node named (empty: this node). ERROR_BAD_NETPATH for a bad name.
  DWORD Bind(const std::string& node);
  const std::string& node() const { return node_; }
  bool bound() const { return binding_ != nullptr; }

  // The password is used for this call only; the object keeps the session, not the password.
  DWORD Logon(const std::string& account, const std::string& password, Account* rights = nullptr);
  DWORD Logoff();
  bool logged_on() const { return logged_on_; }

  DWORD GetInventory(Inventory* inventory);
  DWORD ListSchedules(std::vector<std::string>* names);
  DWORD OpenSchedule(const std::string& name, Schedule* schedule);  // ERROR_FILE_NOT_FOUND when absent
  DWORD ReserveProcessId(int32_t* id);
  DWORD SaveSchedule(const Schedule& schedule, bool overwrite, uint64_t* version);
  DWORD RegisterMachine(const std::string& machine);
  DWORD LaunchSchedule(const std::string& schedule, uint64_t* launch);
  // The agents' side.
  DWORD PollWork(const std::string& machine, Work* work);
  DWORD ReportRun(const std::string& machine, int64_t run, int32_t exit_code, bool start_error);
  // A number that grows with each state change of the schedule's runs, and whether one is going.
  DWORD RunChanges(const std::string& schedule, uint64_t* changes, bool* active);
  // Test nodes: the runner's clock (0 read, 1 set, 2 advance) and injected faults.
  DWORD TestClock(DWORD operation, int64_t time, int64_t* now);
  DWORD SetFault(const std::string& operation, DWORD status, DWORD delay_ms, DWORD repeat);
  DWORD FaultRepeat(const std::string& operation, DWORD* repeat);

  // For tests: the session token, to present it from another peer.
  const SessionToken& token() const { return token_; }
  void set_token(const SessionToken& t) {
    token_ = t;
    logged_on_ = true;
  }

 private:
  template <class F>
  DWORD Call(F&& f);
  template <class F>
  DWORD Fetch(F&& f, std::vector<uint8_t>* bytes);

  struct BindingFree {
    void operator()(RpcBindingObject* b) const;
  };
  std::unique_ptr<RpcBindingObject, BindingFree> binding_;
  std::string node_;
  SessionToken token_{};
  bool logged_on_ = false;
};

}  // namespace zhk::jobsched
