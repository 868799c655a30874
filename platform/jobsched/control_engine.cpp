/*
 * Checks calls that arrive by dispatch id against the control's table and carries them out, some
 * at once on the caller's thread, others as jobs for one worker thread. Call validates kind, count
 * and types; Run then works in stages: puts, the get, methods without a server name, methods whose
 * first argument names the server, and last the methods on the open process. A job typically talks
 * to the server under client_mu_, stores the outcome under mu_ and returns an event, which
 * WorkerLoop gives to the sink with no lock held. Where locks nest, the order is client_mu_, mu_,
 * work_mu_; another order could deadlock.
 */
#include "jobsched/control_engine.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>

#include "base/strings.h"
#include "base/winerror.h"
#include "rpc/endpoint.h"
#include "rpc/rpc.h"

namespace zhk::jobsched {
namespace {

// Tells a broken or unreachable connection from a refusal by the server. The inventory, list, save
// and launch jobs send these statuses to ConnectionLost, along with kJsNotLoggedOn, which they
// test for themselves.
bool LostConnection(DWORD status) {
  switch (status) {
    case RPC_S_SERVER_UNAVAILABLE:
    case RPC_S_CALL_FAILED:
    case RPC_S_CALL_FAILED_DNE:
    case RPC_S_NOT_LISTENING:
    case RPC_S_INVALID_NET_ADDR:
      return true;
    default:
      return false;
  }
}

Date Today() {
  time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  // tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 gives year 2024,
  // month 1.
  return Date{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday};
}

// These accessors check nothing themselves: std::get throws on another type and a[i] has no bounds
// check. They rely on Call having matched the arguments to the table row, so an index or type used
// in Run must agree with that row.
const std::string& Str(const std::vector<CtlValue>& a, size_t i) { return std::get<std::string>(a[i]); }
int32_t I4(const std::vector<CtlValue>& a, size_t i) { return std::get<int32_t>(a[i]); }
int16_t I2(const std::vector<CtlValue>& a, size_t i) { return std::get<int16_t>(a[i]); }
bool Flag(const std::vector<CtlValue>& a, size_t i) { return std::get<bool>(a[i]); }

bool Contains(const std::vector<std::string>& list, const std::string& name) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return SameName(s, name); });
}

}  // namespace

std::string ErrorText(DWORD status, const std::string& detail) {
  // A save conflict returns early, without the number prefix and without the detail.
  if (status == kJsScheduleModified) return "The schedule has been modified by another user since it was opened";
  struct Text {
    DWORD status;
    const char* text;
  };
  static constexpr Text kTexts[] = {
      {kJsNoLaunchRight, "The account may not launch schedules"},
      {kJsScheduleNotLaunchable, "The schedule's grants do not let this account launch it"},
      {kJsNoCreateRight, "The account may not create schedules"},
      {kJsNoEditRight, "The schedule's grants do not let this account change it"},
      {kJsNoViewRight, "The schedule's grants do not let this account open it"},
      {kJsNotLoggedOn, "The session with the scheduler server has ended; log on again"},
      {kJsBadProcessId, "A process id of the schedule was not given to it"},
      {ERROR_LOGON_FAILURE, "Unknown account or wrong password"},
      {kJsLogonDelayed, "Too many failed logons: wait a while and log on again"},
      {ERROR_FILE_NOT_FOUND, "No such schedule"},
      {ERROR_INVALID_PARAMETER, "The scheduler server refused the schedule as malformed"},
      {ERROR_ACCESS_DENIED, "Access denied"},
      {kCtlNotConnected, "Not logged on to that scheduler server"},
      {kCtlNoSchedule, "No schedule of that name is open"},
      {kCtlNoProcess, "No process is open"},
      {kCtlNoSuchProcess, "The open schedule has no process with that id"},
      {kCtlBadValue, "The scheduler does not accept the value"},
      {kCtlListEnd, "The list has no more entries"},
      {kCtlBusy, "Another request is still in progress"},
      {kCtlUnknownName, "The scheduler's inventory has no such entry"},
      {kCtlDependencySame, "The dependency is in place already"},
      {kCtlDependencyOther, "The dependency is in place already with another condition"},
      {kCtlNoDependency, "The process has no such dependency"},
      {kCtlLogonCancelled, "The logon was cancelled"},
      {RPC_S_SERVER_UNAVAILABLE, "The scheduler server cannot be reached"},
      {RPC_S_CALL_FAILED, "The connection to the scheduler server broke"},
      {RPC_S_CALL_FAILED_DNE, "The connection to the scheduler server broke"},
      {RPC_S_PROCNUM_OUT_OF_RANGE, "The scheduler server does not serve this request"},
  };
  // A status missing from the table keeps this general text, and its number still shows.
  // ErrorText(2002, "Nightly") gives "Error 2002: No schedule of that name is open: Nightly".
  std::string text = "The request failed";
  for (const Text& t : kTexts) {
    if (t.status == status) text = t.text;
  }
  if (!detail.empty()) text += ": " + detail;
  return "Error " + std::to_string(status) + ": " + text;
}

ControlEngine::ControlEngine(EventSink sink, Credentials credentials)
    : sink_(std::move(sink)), credentials_(std::move(credentials)) {
  // The thread starts in the body, when the mutexes, the queue and the flags it uses are already
  // constructed.
  worker_ = std::thread([this] { WorkerLoop(); });
}

ControlEngine::~ControlEngine() {
  {
    std::lock_guard<std::mutex> lock(work_mu_);
    // Set under work_mu_ so that the worker cannot miss it between testing its wait condition and
    // going to sleep.
    stopping_ = true;
  }
  work_cv_.notify_all();
  // The worker leaves only when the queue is empty, so a request already accepted still runs and
  // delivers its event before the members go. The sink must not destroy the engine, since the
  // worker cannot join itself.
  worker_.join();
}

void ControlEngine::SetServer(const std::string& node) {
  std::lock_guard<std::mutex> lock(mu_);
  // Read by the next LogonBDX; a logon already made stays with its server.
  server_ = node;
}

void ControlEngine::WaitIdle() {
  std::unique_lock<std::mutex> lock(work_mu_);
  // Start sets busy_ when it queues a job, so this covers waiting as well as running work. The
  // event may still be on its way to the sink on return, because WorkerLoop clears busy_ first.
  work_cv_.wait(lock, [&] { return !busy_ && work_.empty(); });
}

// The server's operation behind each request, for the faults a test node injects.
static const char* OperationOf(Request r) {
  switch (r) {
    case Request::kLogon: return "JsLogon";
    case Request::kInventory: return "JsGetInventory";
    case Request::kScheduleList: return "JsListSchedules";
    case Request::kSave: return "JsSaveSchedule";
    case Request::kLaunch: return "JsLaunchSchedule";
    case Request::kNone: break;
  }
  return "";
}

void ControlEngine::WorkerLoop() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(work_mu_);
      // While a launched schedule runs, its run's changes are looked for every second.
      if (watches_.empty()) {
        work_cv_.wait(lock, [&] { return stopping_ || !work_.empty(); });
      } else {
        work_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_ || !work_.empty(); });
      }
      if (stopping_ && work_.empty()) return;
      // An empty queue here means the one-second wait ran out. The lock must be released first
      // because WatchRuns takes work_mu_ itself and a std::mutex cannot be locked twice by one
      // thread.
      if (work_.empty()) {
        lock.unlock();
        WatchRuns();
        continue;
      }
      job = std::move(work_.front());
      work_.pop_front();
    }
    // Runs without a lock held; the job takes client_mu_ and mu_ itself as it needs them.
    EventArgs event = job.work();
    // A test node may ask for the answer to come more than once.
    DWORD repeat = 0;
    if (event.id != kEvConnectionFailed) {
      std::lock_guard<std::mutex> client(client_mu_);
      if (client_.bound() && client_.FaultRepeat(OperationOf(job.request), &repeat) != ERROR_SUCCESS) repeat = 0;
    }
    // The next request may start as soon as the answer is out.
    {
      std::lock_guard<std::mutex> lock(work_mu_);
      // Cleared before the sink is called, so that a handler can start the next request from
      // within the event without getting kCtlBusy.
      busy_ = false;
    }
    work_cv_.notify_all();
    // The bound is inclusive: repeat 0 delivers the event once, repeat 2 delivers it three times.
    for (DWORD i = 0; i <= repeat; ++i) sink_(event);
  }
}

// Fires 14 for each watched schedule whose runs changed; forgets a schedule once none of its runs goes.
void ControlEngine::WatchRuns() {
  std::map<std::string, uint64_t> watches;
  {
    std::lock_guard<std::mutex> lock(work_mu_);
    // Works on a copy so that the server calls below run without work_mu_, which Start needs, and
    // so that erasing from watches_ does not disturb the loop.
    watches = watches_;
  }
  for (const auto& [name, seen] : watches) {
    uint64_t changes = 0;
    bool active = false;
    DWORD s;
    {
      std::lock_guard<std::mutex> client(client_mu_);
      s = client_.RunChanges(name, &changes, &active);
    }
    {
      std::lock_guard<std::mutex> lock(work_mu_);
      // A failed query also ends the watch, without an event.
      if (s != ERROR_SUCCESS || !active) {
        watches_.erase(name);
      } else {
        watches_[name] = changes;
      }
    }
    // Tested apart from the erase above, so the last change of a finishing run is still told: with
    // seen 4, changes 5 and active false, the watch goes and the event fires.
    if (s == ERROR_SUCCESS && changes != seen) sink_(EventArgs{kEvRunStateChanged, {name}});
  }
}

void ControlEngine::SetAgentCheck(std::function<bool()> check) {
  std::lock_guard<std::mutex> lock(mu_);
  agent_check_ = std::move(check);
}

// Queues one request; false (with the last error) while another runs. Takes mu_ held.
bool ControlEngine::Start(Request r, std::function<EventArgs()> work) {
  {
    std::lock_guard<std::mutex> lock(work_mu_);
    // busy_ stays set from here until the job has finished, so the queue never holds more than one
    // job. A refused request leaves the running one alone and produces no event.
    if (busy_) return Fail(kCtlBusy, RequestName(r));
    busy_ = true;
    work_.push_back(Job{r, std::move(work)});
  }
  work_cv_.notify_all();
  return true;
}

// The event of a request whose connection broke (or whose session ended). Takes mu_ held.
EventArgs ControlEngine::ConnectionLost(DWORD status, Request r) {
  last_error_ = ErrorText(status);
  // Taken before connected_ is cleared below, so the event can name the server that was lost;
  // server_ stands in when there was no logon.
  std::string server = connected_.empty() ? server_ : connected_;
  // An ended session forgets the logon, so later calls fail in Connected until LogonBDX succeeds
  // again. The other statuses keep connected_ and report the connection instead of the request.
  if (status == kJsNotLoggedOn) {
    connected_.clear();
    return EventArgs{kEvRequestFailed, {std::string(RequestName(r))}};
  }
  return EventArgs{kEvConnectionFailed, {server}};
}

// Needs mu_ held. Returns false so that a method with a boolean answer can end in "return
// Fail(...)"; those answering a number or a string call it and then return 0 or "". Success does
// not clear last_error_, so it keeps the latest failure.
bool ControlEngine::Fail(DWORD status, const std::string& detail) {
  last_error_ = ErrorText(status, detail);
  return false;
}

bool ControlEngine::Connected(const std::string& server) {
  if (!connected_.empty() && SameName(server, connected_)) return true;
  return Fail(kCtlNotConnected, server);
}

bool ControlEngine::ScheduleOpen(const std::string& server) {
  if (!Connected(server)) return false;
  return draft_ ? true : Fail(kCtlNoSchedule);
}

Process* ControlEngine::OpenProcessPtr() {
  if (!process_) {
    Fail(kCtlNoProcess);
    return nullptr;
  }
  // Points into the open copy, not into the draft: changes made through it reach the draft only by
  // SaveProcessModifications, and the pointer is dead once process_ is reset.
  return &*process_;
}

// Rewinds the list and returns its length. With three items the caller gets 3, then three names
// from Next; a fourth Next returns "" and sets kCtlListEnd.
int32_t ControlEngine::Head(Cursor* c, const std::string& server) {
  if (!Connected(server)) return 0;
  c->next = 0;
  return int32_t(c->items.size());
}

std::string ControlEngine::Next(Cursor* c, const std::string& server) {
  if (!Connected(server)) return "";
  if (c->next >= c->items.size()) {
    Fail(kCtlListEnd);
    return "";
  }
  return c->items[c->next++];
}

ControlEngine::CallResult ControlEngine::Call(int32_t dispid, CtlKind kind, const std::vector<CtlValue>& args,
                                              CtlValue* result, size_t* bad_arg) {
  // These checks come before any state is touched, and they are what lets Run use std::get and
  // fixed indexes.
  const CtlEntry* e = FindControlEntry(dispid);
  if (!e || e->kind != kind) return CallResult::kNoMember;
  if (args.size() != e->params.size()) return CallResult::kBadCount;
  for (size_t i = 0; i < args.size(); ++i) {
    // Types must match exactly, with no conversion: an int32_t given for an int16_t parameter is
    // refused. bad_arg gets the zero-based index of the first mismatch and may be null.
    if (TypeOf(args[i]) != e->params[i]) {
      if (bad_arg) *bad_arg = i;
      return CallResult::kBadType;
    }
  }
  if (dispid == 161) {  // LogonBDX asks for the account outside the locks: the dialog is modal
    std::string account, password;
    // No callback counts as a cancelled logon. That answers false through the last error alone; no
    // job is queued and no event follows.
    bool given = credentials_ && credentials_(&account, &password);
    std::lock_guard<std::mutex> lock(mu_);
    if (!given) {
      *result = Fail(kCtlLogonCancelled);
      return CallResult::kOk;
    }
    std::string server = server_.empty() ? ToUtf8(zhk::rpc::LocalNodeName()) : server_;
    // Already logged on to that server: the job just reports it, without contacting the server or
    // checking the account entered.
    if (!connected_.empty() && SameName(connected_, server)) {
      *result = Start(Request::kLogon, [] { return EventArgs{kEvAlreadyLoggedOn, {}}; });
      sodium_memzero(password.data(), password.size());
      return CallResult::kOk;
    }
    // The job gets its own copies because it runs later on the worker, after this call's locals
    // are gone and without mu_. It is mutable so that it can wipe its copy of the password; the
    // local copy is wiped below.
    std::function<bool()> agent_check = agent_check_;
    *result = Start(Request::kLogon, [this, server, account, password, agent_check]() mutable {
      // This node's agent runs the jobs given to this machine: tell the host first when it is gone.
      if (agent_check && !agent_check()) sink_(EventArgs{kEvAgentNotFound, {}});
      std::lock_guard<std::mutex> client(client_mu_);
      DWORD s = client_.Bind(server);
      Account rights;
      if (s == ERROR_SUCCESS) s = client_.Logon(account, password, &rights);
      sodium_memzero(password.data(), password.size());
      std::lock_guard<std::mutex> lock(mu_);
      const std::string& shown = server;
      if (s == ERROR_SUCCESS) {
        // From here Connected accepts this server's name, and NewSchedule consults the rights
        // stored in account_.
        connected_ = shown;
        account_ = rights;
        connected_list_.items = {connected_};
        return EventArgs{kEvLoggedOn, {connected_}};
      }
      last_error_ = ErrorText(s);
      // A refusal of the account is told apart from the rest; other failures, of Bind or of Logon,
      // are reported as a failed connection.
      if (s == ERROR_LOGON_FAILURE || s == kJsLogonDelayed) return EventArgs{kEvLogonRefused, {shown}};
      return EventArgs{kEvConnectionFailed, {shown}};
    });
    sodium_memzero(password.data(), password.size());
    return CallResult::kOk;
  }
  // Both locks are taken up front because some methods in Run call the server directly. A job that
  // Run queues takes them for itself later, so it cannot use the client until this call is done.
  std::lock_guard<std::mutex> client(client_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  *result = Run(*e, args);
  return CallResult::kOk;
}

// Runs one accepted call; client_mu_ and mu_ are held.
CtlValue ControlEngine::Run(const CtlEntry& e, const std::vector<CtlValue>& a) {
  // Property puts and the one get act on the open process (grants and the effective date on the
  // schedule).
  if (e.kind == CtlKind::kPut) {
    const CtlValue& v = a[0];
    if (e.dispid >= kDispGrantLaunch && e.dispid <= kDispGrantControl) {
      if (!draft_) return Fail(kCtlNoSchedule);
      // The order here must follow the dispatch ids, as the offset from kDispGrantLaunch is the
      // index: kDispGrantLaunch + 2 sets grant_edit.
      bool* grants[] = {&draft_->grant_launch, &draft_->grant_view, &draft_->grant_edit, &draft_->grant_control};
      *grants[e.dispid - kDispGrantLaunch] = std::get<bool>(v);
      return {};
    }
    if (e.dispid == kDispScheduleEffectiveDate) {
      if (!draft_) return Fail(kCtlNoSchedule);
      Date d;
      const std::string& t = std::get<std::string>(v);
      // Empty text is accepted and removes the date. Otherwise ParseDate serves only as a check: d
      // is dropped and the text is stored as given.
      if (!t.empty() && !ParseDate(t, &d)) return Fail(kCtlBadValue, "ScheduleEffectiveDate " + t);
      draft_->effective_date = t;
      return {};
    }
    Process* p = OpenProcessPtr();
    if (!p) return {};
    // Put ids not handled above must be known to FindProperty. The property's own type goes into
    // pv.type, while the argument's type decides whether text or number is filled.
    const PropertyInfo* info = FindProperty(e.dispid);
    PropValue pv;
    pv.type = info->type;
    switch (TypeOf(v)) {
      case CtlType::kString: pv.text = std::get<std::string>(v); break;
      case CtlType::kI4: pv.number = std::get<int32_t>(v); break;
      case CtlType::kI2: pv.number = std::get<int16_t>(v); break;
      case CtlType::kBool: pv.number = std::get<bool>(v) ? 1 : 0; break;
      case CtlType::kVoid: break;
    }
    std::string why;
    // A refused value shows only in the last error; the put itself still answers with an empty
    // value.
    if (!PutProperty(p, *info, pv, &why)) Fail(kCtlBadValue, why);
    return {};
  }
  if (e.kind == CtlKind::kGet) {  // 77 ParentsOfThisProcess
    // Without an open process the error text itself is the property's value, and last_error_ is
    // not changed.
    if (!process_) return ErrorText(kCtlNoProcess);
    std::string text;
    // Lists the open copy, so dependencies not yet saved to the draft show too. Parent 7, type 0,
    // exit code 4, met by machine gives "ParentID=7 DepType=0 ExitCode=4 MetByMachine=1;".
    for (const Dependency& d : process_->parents) {
      text += "ParentID=" + std::to_string(d.parent) + " DepType=" + std::to_string(d.dep_type) +
              " ExitCode=" + std::to_string(d.exit_code) + " MetByMachine=" + (d.met_by_machine ? "1" : "0") + ";";
    }
    return text;
  }

  switch (e.dispid) {
    // This pair takes no server argument, so it cannot go through Head and Next, which match one
    // first.
    case 144:  // ConnectedBDXGetHeadPos
      connected_list_.next = 0;
      return int32_t(connected_list_.items.size());
    case 145:  // ConnectedBDXGetNext
      if (connected_list_.next >= connected_list_.items.size()) {
        Fail(kCtlListEnd);
        return std::string();
      }
      return connected_list_.items[connected_list_.next++];
    case 151:  // GetCurrentProcessID
      if (!process_) {
        Fail(kCtlNoProcess);
        return int32_t(0);
      }
      return process_->id;
    case 152:  // GetLastError
      return last_error_;
    case 232: {  // SetRunProcessOnDates (EveryYear, EveryMonth, mm, dd, yy, mm, dd, yy)
      Process* p = OpenProcessPtr();
      if (!p) return false;
      // Years below 100 are placed between 1970 and 2069: 70 becomes 1970, 69 becomes 2069, and
      // 2024 stays. Arguments come as month, day, year but Date takes the year first, hence the
      // index order 4, 2, 3 and 7, 5, 6.
      auto year = [](int y) { return y < 100 ? y + (y >= 70 ? 1900 : 2000) : y; };
      RunOnDates r{Flag(a, 0), Flag(a, 1), Date{year(I2(a, 4)), I2(a, 2), I2(a, 3)},
                   Date{year(I2(a, 7)), I2(a, 5), I2(a, 6)}};
      if (!ValidDate(r.start) || !ValidDate(r.end) || r.end < r.start) return Fail(kCtlBadValue, "run-on dates");
      if (p->run_on_dates.size() >= kMaxListEntries) return Fail(kCtlBadValue, "too many run-on dates");
      p->run_on_dates.push_back(r);
      return true;
    }
    default:
      break;
  }

  // Methods not answered above must have the server name as their first parameter in the table.
  const std::string& server = Str(a, 0);
  switch (e.dispid) {
    case 128: return Head(&calendars_, server);
    case 129: return Next(&calendars_, server);
    case 130: return Head(&classes_, server);
    case 131: return Next(&classes_, server);
    case 156: return Head(&groups_, server);
    case 157: return Next(&groups_, server);
    case 162: return Head(&machines_, server);
    case 163: return Next(&machines_, server);
    case 164: return Head(&machine_list_, server);
    case 165: return Next(&machine_list_, server);
    case 210: return Head(&schedule_list_, server);
    case 211: return Next(&schedule_list_, server);
    case 228: return Head(&events_, server);
    case 229: return Next(&events_, server);
    case 146: {  // CreateMachineList (QueryType 1 group, 2 class; Filter)
      if (!Connected(server)) return false;
      int32_t type = I4(a, 1);
      if (type != 1 && type != 2) return Fail(kCtlBadValue, "QueryType " + std::to_string(type));
      const std::vector<std::string>& items = type == 1 ? inventory_.groups : inventory_.classes;
      if (!Contains(items, Str(a, 2))) return Fail(kCtlUnknownName, Str(a, 2));
      // Uses the inventory's own spelling of the name for MachinesOf, since SameName decides the
      // match and the caller's spelling may differ.
      std::string filter;
      for (const std::string& s : items) {
        if (SameName(s, Str(a, 2))) filter = s;
      }
      machine_list_ = Cursor{inventory_.MachinesOf(type == 1 ? ItemKind::kGroup : ItemKind::kClass, filter), 0};
      return true;
    }
    case 191: {  // RequestInventory
      if (!Connected(server)) return false;
      // Copied now because server refers to the caller's arguments, which may be gone when the job
      // runs, and connected_ can change meanwhile.
      std::string shown = connected_;
      return Start(Request::kInventory, [this, shown] {
        Inventory inv;
        DWORD s;
        {
          std::lock_guard<std::mutex> client(client_mu_);
          s = client_.GetInventory(&inv);
        }
        std::lock_guard<std::mutex> lock(mu_);
        if (LostConnection(s) || s == kJsNotLoggedOn) return ConnectionLost(s, Request::kInventory);
        if (s != ERROR_SUCCESS) {
          last_error_ = ErrorText(s);
          return EventArgs{kEvRequestFailed, {std::string("RequestInventory")}};
        }
        // The inventory and its five lists are replaced under one lock and rewound, so they always
        // stem from the same answer. A failed fetch leaves the earlier ones in place.
        inventory_ = inv;
        groups_ = Cursor{inv.groups, 0};
        classes_ = Cursor{inv.classes, 0};
        calendars_ = Cursor{inv.calendars, 0};
        machines_ = Cursor{inv.machines, 0};
        events_ = Cursor{inv.events, 0};
        return EventArgs{kEvInventoryReceived, {shown}};
      });
    }
    case 193: {  // RequestScheduleList
      if (!Connected(server)) return false;
      std::string shown = connected_;
      return Start(Request::kScheduleList, [this, shown] {
        std::vector<std::string> names;
        DWORD s;
        {
          std::lock_guard<std::mutex> client(client_mu_);
          s = client_.ListSchedules(&names);
        }
        std::lock_guard<std::mutex> lock(mu_);
        if (LostConnection(s) || s == kJsNotLoggedOn) return ConnectionLost(s, Request::kScheduleList);
        if (s != ERROR_SUCCESS) {
          last_error_ = ErrorText(s);
          return EventArgs{kEvRequestFailed, {std::string("RequestScheduleList")}};
        }
        schedule_list_ = Cursor{names, 0};
        return EventArgs{kEvScheduleListReceived, {shown}};
      });
    }
    case 169: {  // NewSchedule: opens the schedule of that name, or starts a new one
      if (!Connected(server)) return false;
      const std::string& name = Str(a, 1);
      if (!ValidName(name)) return Fail(kCtlBadValue, "schedule name");
      Schedule s;
      // Runs on the caller's thread with client_mu_ already held by Call; locking it again here
      // would deadlock.
      DWORD st = client_.OpenSchedule(name, &s);
      if (st == ERROR_FILE_NOT_FOUND) {
        if (!account_.may_create) return Fail(kJsNoCreateRight);
        // An unknown name starts a draft in memory only; the server stores nothing until a save.
        s = Schedule{};
        s.name = name;
      } else if (st != ERROR_SUCCESS) {
        return Fail(st);
      }
      // Replaces a draft that was open, with its unsaved changes. The open process goes too, since
      // it belonged to that draft; on the failures above both stay.
      draft_ = s;
      process_.reset();
      return true;
    }
    case 142:  // CloseSchedule
      if (!ScheduleOpen(server)) return false;
      if (!SameName(draft_->name, Str(a, 1))) return Fail(kCtlNoSchedule, Str(a, 1));
      // Unsaved changes are dropped. Resetting both together keeps the rule that an open process
      // implies an open draft, which the dependency code below relies on.
      draft_.reset();
      process_.reset();
      return true;
    case 209:    // SaveSchedule
    case 159: {  // LaunchASchedule
      if (!Connected(server)) return false;
      const std::string name = Str(a, 1);
      std::string shown = connected_;
      // Launching goes by name and needs no open draft; changes not yet saved are not sent.
      if (e.dispid == 159) {
        if (!ValidName(name)) return Fail(kCtlBadValue, "schedule name");
        return Start(Request::kLaunch, [this, name] {
          uint64_t id = 0, changes = 0;
          bool active = false;
          DWORD s;
          {
            std::lock_guard<std::mutex> client(client_mu_);
            s = client_.LaunchSchedule(name, &id);
            // Takes the change count as a baseline, so that WatchRuns fires only for what changes
            // afterwards.
            if (s == ERROR_SUCCESS) client_.RunChanges(name, &changes, &active);
          }
          std::lock_guard<std::mutex> lock(mu_);
          if (LostConnection(s) || s == kJsNotLoggedOn) return ConnectionLost(s, Request::kLaunch);
          if (s != ERROR_SUCCESS) {
            last_error_ = ErrorText(s);
            return EventArgs{kEvRequestFailed, {std::string("LaunchASchedule")}};
          }
          {
            std::lock_guard<std::mutex> work(work_mu_);
            // Polling happens on this same thread after the job's event is delivered, so a run's
            // change event cannot overtake the launch event. Another launch of the name replaces
            // the baseline.
            watches_[name] = changes;
          }
          return EventArgs{kEvScheduleLaunched, {name, int32_t(id)}};
        });
      }
      if (!draft_ || !SameName(draft_->name, name)) return Fail(kCtlNoSchedule, name);
      // A snapshot: edits made after this call are not part of the save and cannot disturb it.
      Schedule copy = *draft_;
      return Start(Request::kSave, [this, copy, shown] {
        uint64_t v = 0;
        DWORD s;
        {
          std::lock_guard<std::mutex> client(client_mu_);
          s = client_.SaveSchedule(copy, false, &v);
        }
        std::lock_guard<std::mutex> lock(mu_);
        if (LostConnection(s) || s == kJsNotLoggedOn) return ConnectionLost(s, Request::kSave);
        if (s != ERROR_SUCCESS) {
          last_error_ = ErrorText(s);
          return EventArgs{kEvRequestFailed, {std::string("SaveSchedule")}};
        }
        // Only the version is taken over, so edits made to the draft during the save survive. The
        // name is tested again because the draft may have been closed or replaced meanwhile.
        if (draft_ && SameName(draft_->name, copy.name)) draft_->version = v;
        return EventArgs{kEvScheduleSaved, {shown, copy.name}};
      });
    }
    case 231: {  // OverwriteModifiedSchedule: saves the draft over whatever is stored
      if (!ScheduleOpen(server)) return false;
      if (!SameName(draft_->name, Str(a, 1))) return Fail(kCtlNoSchedule, Str(a, 1));
      uint64_t v = 0;
      DWORD s = client_.SaveSchedule(*draft_, true, &v);
      if (s != ERROR_SUCCESS) return Fail(s);
      draft_->version = v;
      return true;
    }
    case 168: {  // NewProcess
      if (!ScheduleOpen(server)) return false;
      // Checked before an id is reserved, so a full schedule does not use one up.
      if (draft_->processes.size() >= kMaxProcesses) return Fail(kCtlBadValue, "too many processes");
      int32_t id = 0;
      if (DWORD s = client_.ReserveProcessId(&id)) return Fail(s);
      Process p;
      p.id = id;
      // The new process goes into the draft and is opened as a separate copy; it stays in the
      // draft even if it is closed without SaveProcessModifications.
      draft_->processes.push_back(p);
      process_ = p;
      return true;
    }
    case 170: {  // OpenProcess
      if (!ScheduleOpen(server)) return false;
      for (const Process& p : draft_->processes) {
        if (p.id == I4(a, 1)) {
          // Opening drops unsaved edits of the process open before; an unknown id leaves that one
          // open.
          process_ = p;
          return true;
        }
      }
      return Fail(kCtlNoSuchProcess, std::to_string(I4(a, 1)));
    }
    case 208: {  // SaveProcessModifications: the open process into the draft
      if (!ScheduleOpen(server)) return false;
      if (!OpenProcessPtr()) return false;
      for (Process& p : draft_->processes) {
        if (p.id == process_->id) {
          // Stamped on the open copy before the assignment, so both copies carry the date. The
          // process stays open, and the server sees the change only after a schedule save.
          process_->saved_on = Today();
          p = *process_;
          return true;
        }
      }
      return Fail(kCtlNoSuchProcess, std::to_string(process_->id));
    }
    case 139:  // CloseProcess
      if (!Connected(server)) return false;
      if (!OpenProcessPtr()) return false;
      process_.reset();
      return true;
    case 147: {  // DeleteProcess
      if (!ScheduleOpen(server)) return false;
      int32_t id = I4(a, 1);
      auto& ps = draft_->processes;
      auto it = std::find_if(ps.begin(), ps.end(), [&](const Process& p) { return p.id == id; });
      if (it == ps.end()) return Fail(kCtlNoSuchProcess, std::to_string(id));
      ps.erase(it);
      // Other processes must not keep a dependency on the deleted id. The open copy is cleaned as
      // well, or SaveProcessModifications would put the dependency back into the draft.
      for (Process& p : ps) {
        std::erase_if(p.parents, [&](const Dependency& d) { return d.parent == id; });
      }
      if (process_ && process_->id == id) process_.reset();
      if (process_) std::erase_if(process_->parents, [&](const Dependency& d) { return d.parent == id; });
      return true;
    }
    case 176:  // ProcessGetHeadPosition
      if (!ScheduleOpen(server)) return int32_t(0);
      // The walk uses a snapshot of the ids, so adding or deleting processes does not shift it. It
      // can therefore return an id that was deleted since, which OpenProcess then refuses.
      process_ids_.clear();
      for (const Process& p : draft_->processes) process_ids_.push_back(p.id);
      process_next_ = 0;
      return int32_t(process_ids_.size());
    case 177:  // ProcessGetNext
      if (!ScheduleOpen(server)) return int32_t(0);
      if (process_next_ >= process_ids_.size()) {
        Fail(kCtlListEnd);
        return int32_t(0);
      }
      return process_ids_[process_next_++];
    default:
      break;
  }

  // The open process's lists.
  if (!Connected(server)) return false;
  Process* p = OpenProcessPtr();
  if (!p) return false;
  // Accepts a name only if the last fetched inventory has it, so nothing can be added before
  // RequestInventory has succeeded. A name already listed answers true and changes nothing, but
  // the length test comes first: on a full list even that fails.
  auto add = [&](std::vector<std::string>* list, const std::vector<std::string>& known, const std::string& name) {
    if (!Contains(known, name)) return Fail(kCtlUnknownName, name);
    if (list->size() >= kMaxListEntries) return Fail(kCtlBadValue, "list too long");
    if (!Contains(*list, name)) list->push_back(name);
    return true;
  };
  switch (e.dispid) {
    case 119: return add(&p->groups, inventory_.groups, Str(a, 1));
    case 226: return add(&p->classes, inventory_.classes, Str(a, 1));
    case 120: return add(&p->machines, inventory_.machines, Str(a, 1));
    case 136: p->classes.clear(); return true;
    case 137: p->groups.clear(); return true;
    case 138: p->machines.clear(); return true;
    case 134: p->run_on_dates.clear(); return true;
    case 135: p->calendars.clear(); return true;
    case 126: {  // AddToTemplateList
      if (!Contains(inventory_.calendars, Str(a, 1))) return Fail(kCtlUnknownName, Str(a, 1));
      if (p->calendars.size() >= kMaxListEntries) return Fail(kCtlBadValue, "list too long");
      // Unlike the lists served by add, repeated calendars are not filtered out; each call appends
      // an entry with its own flag.
      p->calendars.push_back(CalendarRef{Str(a, 1), Flag(a, 2)});
      return true;
    }
    case 220: {  // SetMachineChoiceType
      int32_t c = I4(a, 1);
      // The range test must precede the cast, which would accept any number.
      if (c < 0 || c > 2) return Fail(kCtlBadValue, "MachineChoice " + std::to_string(c));
      p->machine_choice = MachineChoice(c);
      return true;
    }
    case 122: {  // AddProcToProcDep (parent, DepType, ExitCode, IsMetByMachine)
      Dependency d{I4(a, 1), I2(a, 2), I2(a, 3), Flag(a, 4)};
      if (d.dep_type != 0) return Fail(kCtlBadValue, "DepType " + std::to_string(d.dep_type));
      bool known = std::any_of(draft_->processes.begin(), draft_->processes.end(),
                               [&](const Process& q) { return q.id == d.parent; });
      // The parent must be in the draft and cannot be the process itself.
      if (!known || d.parent == p->id) return Fail(kCtlNoSuchProcess, std::to_string(d.parent));
      for (const Dependency& x : p->parents) {
        // A parent may appear once. Repeating it with the same type, exit code and flag gives
        // 3014; with another exit code, say 1 instead of 0, it gives 3015.
        if (x.parent == d.parent) return Fail(x == d ? kCtlDependencySame : kCtlDependencyOther);
      }
      // A dependency that closes a cycle would leave the schedule unsaveable.
      Schedule trial = *draft_;
      for (Process& q : trial.processes) {
        if (q.id == p->id) {
          // The trial takes the open copy with its unsaved edits, and the other processes as the
          // draft has them.
          q = *p;
          q.parents.push_back(d);
        }
      }
      // An order shorter than the process list means some processes wait on each other: if 1
      // already has parent 2, giving 2 the parent 1 is refused. The real list is untouched until
      // the push below.
      if (DependencyOrder(trial).size() != trial.processes.size()) return Fail(kCtlBadValue, "dependency cycle");
      if (p->parents.size() >= kMaxListEntries) return Fail(kCtlBadValue, "too many parents");
      p->parents.push_back(d);
      return true;
    }
    case 188: {  // RemoveProcToProcDep
      size_t before = p->parents.size();
      // Matches by parent alone, whatever the exit code or flag; an unchanged size shows that
      // there was nothing to remove.
      std::erase_if(p->parents, [&](const Dependency& d) { return d.parent == I4(a, 1); });
      return p->parents.size() != before ? true : Fail(kCtlNoDependency, std::to_string(I4(a, 1)));
    }
    default:
      break;
  }
  // Reached by an id that is in the table but has no case above; the answer names the method.
  return Fail(ERROR_CALL_NOT_IMPLEMENTED, e.name);
}

}  // namespace zhk::jobsched
