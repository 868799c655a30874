// The job scheduler control's engine: everything the control does, without its window and COM
// surface (the ActiveX control wraps it; tests drive it directly).
//
// It keeps the logon to one server, the inventory and schedule list it last fetched, the open
// schedule as a draft that reaches the server only through SaveSchedule, the open process (a copy of
// one of the draft's processes until SaveProcessModifications puts it back), the selected lists and
// the last error. Calls arrive by dispatch id (Call) with the types of the control's table
// (control_table.h); a wrong id, argument count or type is refused with the dispatch error, never
// carried out. Every failure of the server or the connection answers false (or 0, or "") and sets
// the last error, a text "Error NNNN: ..." (a save conflict's text begins "The schedule has been
// modified by another user").
//
// The five asynchronous requests (LogonBDX, RequestInventory, RequestScheduleList, SaveSchedule,
// LaunchASchedule) run one at a time on the engine's worker thread; each ends with one event given
// to the event sink on that worker thread (control_ids.h says which). The control posts it to its
// window's thread. The other calls run on the caller's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "jobsched/client.h"
#include "jobsched/control_ids.h"
#include "jobsched/control_table.h"
#include "jobsched/model.h"

namespace zhk::jobsched {

// Last error numbers of the control's own checks.
constexpr DWORD kCtlNotConnected = 2001;   // not logged on to the server named
constexpr DWORD kCtlNoSchedule = 2002;     // no schedule open (or another one)
constexpr DWORD kCtlNoProcess = 2003;      // no process open
constexpr DWORD kCtlNoSuchProcess = 2004;  // no process with that id in the open schedule
constexpr DWORD kCtlBadValue = 2005;       // a value the scheduler does not accept
constexpr DWORD kCtlListEnd = 2006;        // past the end of a list
constexpr DWORD kCtlBusy = 2007;           // another request is still running
constexpr DWORD kCtlUnknownName = 2008;    // a group, class, calendar or machine the inventory lacks
constexpr DWORD kCtlLogonCancelled = 2009; // the user cancelled the logon dialog
constexpr DWORD kCtlDependencySame = 3014;   // the dependency is in place already
constexpr DWORD kCtlDependencyOther = 3015;  // the dependency is in place already with another condition
constexpr DWORD kCtlNoDependency = 3016;     // no such dependency

// The last error's text for a status of the server, the run time or the control.
std::string ErrorText(DWORD status, const std::string& detail = "");

struct EventArgs {
  int32_t id = 0;
  std::vector<CtlValue> args;
};

class ControlEngine {
 public:
  using EventSink = std::function<void(const EventArgs& event)>;
  // Asked on the caller's thread by LogonBDX: false when the user cancels.
  using Credentials = std::function<bool(std::string* account, std::string* password)>;

  ControlEngine(EventSink sink, Credentials credentials);
  ~ControlEngine();  // waits for the request in progress
  ControlEngine(const ControlEngine&) = delete;
  ControlEngine& operator=(const ControlEngine&) = delete;

  // The server LogonBDX connects to (a node name; empty: this node).
  void SetServer(const std::string& node);

  // A call by dispatch id: kind as in the table (a property put, a property get or a method).
  // kOk with *result set (puts leave it std::monostate); kNoMember for an id or kind the table lacks,
  // kBadCount for another number of arguments, kBadType with *bad_arg the index of an argument of
  // another type. Refused calls change nothing.
  enum class CallResult { kOk, kNoMember, kBadCount, kBadType };
  CallResult Call(int32_t dispid, CtlKind kind, const std::vector<CtlValue>& args, CtlValue* result,
                  size_t* bad_arg);

  // Asked by LogonBDX before it logs on: false when this node's agent does not answer, which fires
  // event 4 before the logon's own answer.
  void SetAgentCheck(std::function<bool()> check);

  // Waits until no request runs (tests).
  void WaitIdle();

 private:
  struct Cursor {
    std::vector<std::string> items;
    size_t next = 0;
  };
  CtlValue Run(const CtlEntry& e, const std::vector<CtlValue>& a);
  bool Fail(DWORD status, const std::string& detail = "");
  bool Connected(const std::string& server);
  bool ScheduleOpen(const std::string& server);
  Process* OpenProcessPtr();
  int32_t Head(Cursor* c, const std::string& server);
  std::string Next(Cursor* c, const std::string& server);
  bool Start(Request r, std::function<EventArgs()> work);
  void WorkerLoop();
  void WatchRuns();
  EventArgs ConnectionLost(DWORD status, Request r);

  EventSink sink_;
  Credentials credentials_;
  std::function<bool()> agent_check_;

  std::mutex mu_;  // every member below
  std::string server_;
  std::string connected_;  // the server logged on to, "" before
  Account account_;
  SchedulerClient client_;  // used under client_mu_
  std::mutex client_mu_;
  Inventory inventory_;
  std::vector<std::string> schedules_;
  Cursor groups_, classes_, calendars_, machines_, events_, machine_list_, schedule_list_, connected_list_;
  std::optional<Schedule> draft_;
  std::optional<Process> process_;  // the open process
  std::vector<int32_t> process_ids_;
  size_t process_next_ = 0;
  std::string last_error_;

  std::mutex work_mu_;
  std::condition_variable work_cv_;
  struct Job {
    Request request;
    std::function<EventArgs()> work;
  };
  std::deque<Job> work_;
  std::map<std::string, uint64_t> watches_;  // launched schedules whose runs go on, with the changes seen
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace zhk::jobsched
