/*
 * Serves the job scheduler's RPC interface: the Routine functions turn wire arguments into C++
 * values and pass them through WithServer to the one running JobSchedServer, which works on the
 * store and the dispatcher. Start opens the store, builds the dispatcher and then listens; Stop
 * takes these down in the opposite direction. Schedule users log on for a token that Check ties to
 * their process, while machines and test controls are admitted by the caller policy instead. One
 * mutex, mu_, guards the sessions, store, dispatcher, faults and test clock once the server is up;
 * password hashing and injected delays run outside it. Schedule time comes from ClockMs, the wall
 * clock or a test clock, but session idle time is measured on the steady clock.
 */
#include "jobsched/server.h"

#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <algorithm>

#include <pwd.h>

#include "base/strings.h"
#include "base/winerror.h"
#include "win32/eventlog.h"

namespace zhk::jobsched {
namespace {

// The RPC routines are plain functions without an object, so they find the server here. Start sets
// it before listening and Stop clears it, which also limits a process to one running server.
JobSchedServer* g_server = nullptr;

int64_t WallNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A test node: its Schedule service runs on a test clock (`zhk-node create --test-clock`).
bool IsTestNode(registry::Store* store) {
  registry::KeyId key;
  registry::Value v;
  uint32_t flag = 0;
  // Each step needs the one before it, so a null store, an absent key or value, a value that is
  // not a DWORD, or zero all mean an ordinary node.
  return store &&
         store->OpenKey(registry::kRegistryKey, u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Schedule\\Parameters",
                        &key) == ERROR_SUCCESS &&
         store->GetValue(key, u"TestClock", &v) == ERROR_SUCCESS && v.AsDword(&flag) && flag != 0;
}

// Steady time, for session idling and the logon guard: setting the system clock neither expires
// sessions nor shortens a logon delay. Its values cannot be compared with those of WallNowMs or
// ClockMs.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The length is given explicitly because a token may contain zero bytes, which would otherwise cut
// the map key short.
std::string Key(const SessionToken& t) { return std::string(reinterpret_cast<const char*>(t.bytes), sizeof t.bytes); }

// Copies an answer into the caller's buffer; ERROR_MORE_DATA with the size needed when it is short.
DWORD Answer(DWORD status, const std::vector<uint8_t>& bytes, UCHAR* buffer, LONG room, DWORD* used) {
  if (status != ERROR_SUCCESS) {
    *used = 0;
    return status;
  }
  *used = DWORD(bytes.size());
  // The size is already in *used here, so the caller can come again with enough room. With 300
  // bytes to give and room for 100, *used is 300, nothing is copied and the answer is
  // ERROR_MORE_DATA; a negative room counts as too small before it is converted to size_t.
  if (room < 0 || bytes.size() > size_t(room)) return ERROR_MORE_DATA;
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  return ERROR_SUCCESS;
}

// Runs an operation for its caller; an injected fault of the operation (test nodes) delays its
// answer and answers its status in place of the operation's.
template <class F>
LONG WithServer(handle_t binding, const char* operation, F&& f) {
  // The binding identifies the calling process; its caller() is what the operations check. Without
  // a call or a running server the answer is ERROR_ACCESS_DENIED.
  zhk::rpc::ServerCall* call = zhk::rpc::ServerCallFromHandle(binding);
  JobSchedServer* s = g_server;
  if (!call || !s) return LONG(ERROR_ACCESS_DENIED);
  if (operation) {
    // FaultOf returns a copy and has released mu_ by the time of the sleep, so a delayed operation
    // does not hold up others. The wait comes before the operation runs, and with a status set the
    // operation does not run at all: a faulted save leaves the store as it was. A delay of 500
    // with status 0 waits half a second and then runs normally.
    JobSchedServer::Fault fault = s->FaultOf(operation);
    if (fault.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(fault.delay_ms));
    if (fault.status) return LONG(fault.status);
  }
  return LONG(f(*s, call->caller()));
}

// A null string from the wire becomes an empty one, so the operations do not have to tell the two
// apart.
std::string Text(const WCHAR* w) { return ToUtf8(w ? std::u16string_view(w) : std::u16string_view()); }

LONG RoutineLogon(handle_t b, const WCHAR* account, const WCHAR* password, SessionToken* token, AccountWire* rights) {
  return WithServer(b, "JsLogon", [&](JobSchedServer& s, const auto& c) {
    return s.Logon(c, Text(account), Text(password), token, rights);
  });
}
LONG RoutineLogoff(handle_t b, SessionToken token) {
  return WithServer(b, "JsLogoff", [&](JobSchedServer& s, const auto& c) { return s.Logoff(c, token); });
}
LONG RoutineInventory(handle_t b, SessionToken token, UCHAR* buffer, LONG room, DWORD* used) {
  return WithServer(b, "JsGetInventory", [&](JobSchedServer& s, const auto& c) {
    std::vector<uint8_t> bytes;
    // Answer takes bytes by reference, so it sees the filled vector whichever argument is
    // evaluated first. A caller whose buffer was too short runs the whole operation again, and the
    // size may have changed by then.
    return Answer(s.GetInventory(c, token, &bytes), bytes, buffer, room, used);
  });
}
LONG RoutineList(handle_t b, SessionToken token, UCHAR* buffer, LONG room, DWORD* used) {
  return WithServer(b, "JsListSchedules", [&](JobSchedServer& s, const auto& c) {
    std::vector<uint8_t> bytes;
    return Answer(s.ListSchedules(c, token, &bytes), bytes, buffer, room, used);
  });
}
LONG RoutineOpen(handle_t b, SessionToken token, const WCHAR* name, UCHAR* buffer, LONG room, DWORD* used) {
  return WithServer(b, "JsOpenSchedule", [&](JobSchedServer& s, const auto& c) {
    std::vector<uint8_t> bytes;
    return Answer(s.OpenSchedule(c, token, Text(name), &bytes), bytes, buffer, room, used);
  });
}
LONG RoutineReserve(handle_t b, SessionToken token, LONG* id) {
  return WithServer(b, "JsReserveProcessId", [&](JobSchedServer& s, const auto& c) { return s.ReserveProcessId(c, token, id); });
}
LONG RoutineSave(handle_t b, SessionToken token, const UCHAR* data, LONG length, DWORD overwrite, ULONGLONG* version) {
  return WithServer(b, "JsSaveSchedule", [&](JobSchedServer& s, const auto& c) -> DWORD {
    // The sign must be tested before the cast: -1 as a size_t would be a huge length. A null
    // pointer is accepted only with length 0.
    if (length < 0 || (length > 0 && !data)) return ERROR_INVALID_PARAMETER;
    return s.SaveSchedule(c, token, data, size_t(length), overwrite != 0, version);
  });
}
LONG RoutineRegister(handle_t b, const WCHAR* machine) {
  return WithServer(b, "JsRegisterMachine", [&](JobSchedServer& s, const auto& c) { return s.RegisterMachine(c, Text(machine)); });
}

LONG RoutineLaunch(handle_t b, SessionToken token, const WCHAR* schedule, ULONGLONG* launch) {
  return WithServer(b, "JsLaunchSchedule", [&](JobSchedServer& s, const auto& c) {
    return s.LaunchSchedule(c, token, Text(schedule), launch);
  });
}
LONG RoutinePoll(handle_t b, const WCHAR* machine, UCHAR* buffer, LONG room, DWORD* used) {
  return WithServer(b, "JsPollWork", [&](JobSchedServer& s, const auto& c) {
    std::vector<uint8_t> bytes;
    return Answer(s.PollWork(c, Text(machine), &bytes), bytes, buffer, room, used);
  });
}
LONG RoutineReport(handle_t b, const WCHAR* machine, ULONGLONG run, LONG exit_code, DWORD start_error) {
  return WithServer(b, "JsReportRun", [&](JobSchedServer& s, const auto& c) {
    // Only whether the start failed is passed on; the error's value is dropped here.
    return s.ReportRun(c, Text(machine), int64_t(run), int32_t(exit_code), start_error != 0);
  });
}
LONG RoutineChanges(handle_t b, SessionToken token, const WCHAR* schedule, ULONGLONG* changes, DWORD* active) {
  return WithServer(b, "JsRunChanges", [&](JobSchedServer& s, const auto& c) {
    return s.RunChanges(c, token, Text(schedule), changes, active);
  });
}
LONG RoutineTestClock(handle_t b, DWORD operation, LONGLONG time, LONGLONG* now) {
  // No operation name is given, so no fault can be injected here. The same holds for the two fault
  // routines, which keeps a set fault removable.
  return WithServer(b, nullptr, [&](JobSchedServer& s, const auto& c) {
    int64_t n = 0;
    DWORD e = s.TestClock(c, operation, time, &n);
    *now = n;
    return e;
  });
}
LONG RoutineSetFault(handle_t b, const WCHAR* operation, DWORD status, DWORD delay_ms, DWORD repeat) {
  return WithServer(b, nullptr, [&](JobSchedServer& s, const auto& c) {
    return s.SetFault(c, Text(operation), status, delay_ms, repeat);
  });
}
LONG RoutineFaultRepeat(handle_t b, const WCHAR* operation, DWORD* repeat) {
  return WithServer(b, nullptr, [&](JobSchedServer& s, const auto&) -> DWORD {
    *repeat = s.FaultOf(Text(operation)).repeat;
    return ERROR_SUCCESS;
  });
}

// Every caller reaches the routines; each operation checks its caller itself.
RPC_STATUS AllowAll(const RpcInterfaceId&, handle_t) { return RPC_S_OK; }

// The right to edit includes the right to view. Owner names are compared with case folded, so
// "Anna" owns what "ANNA" created.
bool CanView(const Schedule& s, const Account& a) {
  return FoldCase(FromUtf8(s.owner)) == FoldCase(FromUtf8(a.name)) || s.grant_view || s.grant_edit;
}
// A view grant is not enough to edit.
bool CanEdit(const Schedule& s, const Account& a) {
  return FoldCase(FromUtf8(s.owner)) == FoldCase(FromUtf8(a.name)) || s.grant_edit;
}

}  // namespace

std::string StoreDirectory(const std::string& root) { return root + "/jobsched"; }
std::string StorePath(const std::string& root) { return StoreDirectory(root) + "/jobsched.db"; }

JobSchedServer::JobSchedServer(ServerOptions options) : options_(std::move(options)) {}

JobSchedServer::~JobSchedServer() { Stop(); }

// The order matters. Failures before started_ is set return by themselves, since Stop would do
// nothing yet; later ones go through Stop. The routine table, dispatcher and g_server are all in
// place before Listen, because a call may arrive at once.
DWORD JobSchedServer::Start(std::string* why) {
  if (g_server) {
    *why = "a server runs in this process already";
    return ERROR_SERVICE_ALREADY_RUNNING;
  }
  policy_ = sched::LoadCallerPolicy(registry::NodeStore(), options_.owner_uid);
  std::string dir = StoreDirectory(options_.root);
  if (mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST) {
    *why = dir + ": " + std::strerror(errno);
    return ERROR_PATH_NOT_FOUND;
  }
  // Only the server's user (and root) may read the store: it holds the password hashes.
  chmod(dir.c_str(), 0700);
  store_ = JobStore::Open(StorePath(options_.root), why, options_.store);
  if (!store_) return ERROR_OPEN_FAILED;
  // Logon checks the password against this hash when the account does not exist, so it has to be
  // ready before the first call.
  if (DWORD e = store_->DecoyHash(&decoy_hash_)) {
    *why = "cannot hash a password";
    store_.reset();
    return e;
  }
  guard_ = std::make_unique<LogonGuard>(options_.logon);
  event_source_ = RegisterEventSourceW(nullptr, u"JobSched");
  epv_.JsLogon = &RoutineLogon;
  epv_.JsLogoff = &RoutineLogoff;
  epv_.JsGetInventory = &RoutineInventory;
  epv_.JsListSchedules = &RoutineList;
  epv_.JsOpenSchedule = &RoutineOpen;
  epv_.JsReserveProcessId = &RoutineReserve;
  epv_.JsSaveSchedule = &RoutineSave;
  epv_.JsRegisterMachine = &RoutineRegister;
  epv_.JsLaunchSchedule = &RoutineLaunch;
  epv_.JsPollWork = &RoutinePoll;
  epv_.JsReportRun = &RoutineReport;
  epv_.JsRunChanges = &RoutineChanges;
  epv_.JsTestClock = &RoutineTestClock;
  epv_.JsSetFault = &RoutineSetFault;
  epv_.JsFaultRepeat = &RoutineFaultRepeat;
  // An explicit option wins over the registry. This and test_now_ms_ are set before the dispatcher
  // is built because ClockMs reads both.
  test_node_ = options_.test_node ? *options_.test_node : IsTestNode(registry::NodeStore());
  test_now_ms_ = WallNowMs();
  dispatcher_ = std::make_unique<Dispatcher>(store_.get(), ClockMs());
  stopping_ = false;
  // A test node gets no ticker: its clock stands still until TestClock moves it, and time-driven
  // ticks happen there.
  if (!test_node_) ticker_ = std::thread([this] { TickerLoop(); });
  g_server = this;
  started_ = true;
  RPC_STATUS s = server_.UseEndpoint(options_.root, kJobSchedEndpoint);
  if (s == RPC_S_OK) s = server_.RegisterInterface(&JobSchedRpcServerInterface(), &epv_, &AllowAll);
  if (s == RPC_S_OK) s = server_.Listen({});
  if (s != RPC_S_OK) {
    *why = "cannot serve " + ToUtf8(kJobSchedEndpoint) + " (status " + std::to_string(s) + ")";
    Stop();
    return DWORD(s);
  }
  return ERROR_SUCCESS;
}

// Does nothing unless Start got as far as started_, so the destructor may follow an explicit Stop
// or a failed Start.
void JobSchedServer::Stop() {
  if (!started_) return;
  started_ = false;
  server_.Stop();
  {
    // Set under mu_ so that the ticker cannot test the flag, miss the notification and then go to
    // sleep. The lock is released before the join because TickerLoop needs mu_ to wake up and
    // leave.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  tick_cv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  if (g_server == this) g_server = nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  sessions_.clear();
  // The dispatcher holds a raw pointer to the store, so it goes first.
  dispatcher_.reset();
  store_.reset();
  if (event_source_) DeregisterEventSource(event_source_);
  event_source_ = nullptr;
}

size_t JobSchedServer::session_count() {
  std::lock_guard<std::mutex> lock(mu_);
  // Sweeping first keeps ended processes and idle sessions out of the count.
  Sweep(NowMs());
  return sessions_.size();
}

// Drops sessions whose process has ended or that were idle too long. The caller holds mu_.
void JobSchedServer::Sweep(int64_t now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const Session& s = it->second;
    // Signal 0 delivers nothing and only asks whether the process exists. Just ESRCH counts as
    // gone: EPERM means it exists under another user.
    bool gone = kill(s.pid, 0) != 0 && errno == ESRCH;
    // A session idle for exactly the limit stays. With a limit of 600000 ms and last use at 1000,
    // it is kept at 601000 and dropped at 601001.
    if (gone || now - s.last_used_ms > int64_t(options_.session_idle_ms)) {
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

// Turns a token into its account; the caller holds mu_ and keeps holding it for the operation. An
// unknown token, an expired one and one from another process get the same answer.
DWORD JobSchedServer::Check(const Caller& c, const SessionToken& token, Account* account) {
  int64_t now = NowMs();
  Sweep(now);
  auto it = sessions_.find(Key(token));
  if (it == sessions_.end() || !c.valid) return kJsNotLoggedOn;
  Session& s = it->second;
  // A token works only in the process and for the user that logged on, so one copied elsewhere is
  // refused without ending the real session.
  if (s.uid != c.uid || s.pid != c.pid) return kJsNotLoggedOn;
  // The account is read afresh at each call, so changed rights apply to open sessions, and a
  // session whose account can no longer be loaded ends here.
  if (store_->GetAccount(s.account, account) != ERROR_SUCCESS) {
    sessions_.erase(it);
    return kJsNotLoggedOn;
  }
  s.last_used_ms = now;
  return ERROR_SUCCESS;
}

// Works in three steps: look up the hash under mu_, verify it without the lock, then take the lock
// again to add the session. Token and rights are cleared first, so a failed logon leaves neither
// behind.
DWORD JobSchedServer::Logon(const Caller& c, const std::string& account, std::string password, SessionToken* token,
                            AccountWire* rights) {
  *token = SessionToken{};
  *rights = AccountWire{};
  // Password is a by-value copy, and this overwrites it on whichever return ends the function.
  struct Wipe {
    std::string& text;
    ~Wipe() { sodium_memzero(text.data(), text.size()); }
  } wipe{password};
  if (!c.valid) return ERROR_ACCESS_DENIED;
  // The guard is asked before the store is touched, so a refused logon costs neither a lookup nor
  // a hash.
  if (DWORD e = guard_->Admit(c.uid, account, NowMs())) return e;
  Account a;
  std::string hash;
  DWORD e;
  {
    std::lock_guard<std::mutex> lock(mu_);
    e = store_->LogonHash(account, &a, &hash);
  }
  // The hash outside the lock: an unknown name costs what a wrong password does.
  bool checked = false, ok = false;
  // Other store errors skip the hash and are returned as they are. Without a free slot e becomes
  // ERROR_BUSY, and checked stays false, so the guard is told that no password was tried.
  if (e == ERROR_SUCCESS || e == ERROR_LOGON_FAILURE) {
    LogonGuard::Slot slot(*guard_, c.uid);
    if (slot) {
      bool match = JobStore::VerifyPassword(e == ERROR_SUCCESS ? hash : decoy_hash_, password);
      checked = true;
      // Both are needed: a password that happened to match the decoy hash still logs nobody on.
      ok = e == ERROR_SUCCESS && match;
    } else {
      e = ERROR_BUSY;
    }
  }
  // Each logon that was admitted reaches Finish, including those that were not checked, so the
  // guard can close what Admit began.
  ReportFailures(c, account, guard_->Finish(c.uid, account, checked, ok, NowMs()));
  if (!checked) return e;
  if (!ok) return ERROR_LOGON_FAILURE;
  SessionToken t;
  randombytes_buf(t.bytes, sizeof t.bytes);
  std::lock_guard<std::mutex> lock(mu_);
  Sweep(NowMs());
  // The session keeps the store's spelling of the name, not the one typed. Should the account
  // vanish while the hash was being computed, the next Check finds out.
  sessions_[Key(t)] = Session{a.name, c.uid, c.pid, NowMs()};
  *token = t;
  *rights = AccountWire{uint8_t(a.may_create), uint8_t(a.may_launch), 0};
  return ERROR_SUCCESS;
}

// Repeated failed logons go to the event log (and the server's log), each count that the guard
// reports once.
void JobSchedServer::ReportFailures(const Caller& c, const std::string& account, const LogonGuard::Report& report) {
  if (!report.caller_failures && !report.account_failures) return;
  std::string user = std::to_string(c.uid);
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(4096);
  // If the lookup fails or finds no such user, the numeric uid stands in for the name.
  if (getpwuid_r(c.uid, &pw, buf.data(), buf.size(), &found) == 0 && found) user = found->pw_name;
  // The name as given, within bounds and without control characters (one entry, one line).
  // Cut in characters, not bytes: a cut inside a UTF-8 sequence or a surrogate pair would log U+FFFD.
  std::u16string name(CutUnits(FromUtf8(account), kMaxName));
  // A newline in the given name would otherwise start a second log line; "a\nb" is logged as
  // "a?b".
  for (char16_t& ch : name) {
    if (ch < 0x20 || ch == 0x7F) ch = u'?';
  }
  const std::string shown = ToUtf8(name);
  // The line goes to stderr even when no event source could be registered. The strings are taken
  // by value because texts holds pointers into them until ReportEventW returns.
  auto report_event = [&](DWORD id, std::vector<std::u16string> strings, const std::string& line) {
    std::fprintf(stderr, "zhk-jobsched: %s\n", line.c_str());
    if (!event_source_) return;
    std::vector<const WCHAR*> texts;
    for (const auto& s : strings) texts.push_back(s.c_str());
    ReportEventW(event_source_, EVENTLOG_WARNING_TYPE, 0, id, nullptr, WORD(texts.size()), 0, texts.data(), nullptr);
  };
  if (report.caller_failures) {
    report_event(kEventCallerLogonFailures,
                 {FromUtf8(user), FromUtf8(std::to_string(c.uid)), FromUtf8(std::to_string(report.caller_failures)),
                  FromUtf8(shown), FromUtf8(std::to_string(c.pid))},
                 std::to_string(report.caller_failures) + " failed logons in a row from user " + user + " (uid " +
                     std::to_string(c.uid) + ", process " + std::to_string(c.pid) + "), the last for account \"" +
                     shown + "\"; its logons are delayed");
  }
  // Independent of the caller's count: one failed logon can reach both and then writes two
  // entries.
  if (report.account_failures) {
    report_event(kEventAccountLogonFailures,
                 {FromUtf8(shown), FromUtf8(std::to_string(report.account_failures)), FromUtf8(user)},
                 std::to_string(report.account_failures) + " failed logons in a row for account \"" + shown +
                     "\", the last from user " + user + "; its logons by users who fail are delayed");
  }
}

DWORD JobSchedServer::Logoff(const Caller& c, const SessionToken& token) {
  std::lock_guard<std::mutex> lock(mu_);
  Account a;
  // The token is checked like in any other operation, so a process can end only its own session,
  // and a second logoff answers kJsNotLoggedOn.
  if (DWORD e = Check(c, token, &a)) return e;
  sessions_.erase(Key(token));
  return ERROR_SUCCESS;
}

DWORD JobSchedServer::GetInventory(const Caller& c, const SessionToken& token, std::vector<uint8_t>* answer) {
  std::lock_guard<std::mutex> lock(mu_);
  Account a;
  if (DWORD e = Check(c, token, &a)) return e;
  Inventory inv;
  if (DWORD e = store_->LoadInventory(&inv)) return e;
  *answer = EncodeInventory(inv);
  return ERROR_SUCCESS;
}

DWORD JobSchedServer::ListSchedules(const Caller& c, const SessionToken& token, std::vector<uint8_t>* answer) {
  std::lock_guard<std::mutex> lock(mu_);
  Account a;
  if (DWORD e = Check(c, token, &a)) return e;
  std::vector<Schedule> all;
  if (DWORD e = store_->LoadAllSchedules(&all)) return e;
  std::vector<std::string> names;
  for (const Schedule& s : all) {
    // Schedules the account may not view are left out without an error.
    if (CanView(s, a)) names.push_back(s.name);
  }
  *answer = EncodeNames(names);
  return ERROR_SUCCESS;
}

DWORD JobSchedServer::OpenSchedule(const Caller& c, const SessionToken& token, const std::string& name,
                                   std::vector<uint8_t>* answer) {
  std::lock_guard<std::mutex> lock(mu_);
  Account a;
  if (DWORD e = Check(c, token, &a)) return e;
  Schedule s;
  if (DWORD e = store_->LoadSchedule(name, &s)) return e;
  // The rights are part of the schedule, so it has to be loaded first. A name that cannot be
  // loaded therefore answers the store's error, not kJsNoViewRight.
  if (!CanView(s, a)) return kJsNoViewRight;
  *answer = EncodeSchedule(s);
  return ERROR_SUCCESS;
}

DWORD JobSchedServer::ReserveProcessId(const Caller& c, const SessionToken& token, LONG* id) {
  std::lock_guard<std::mutex> lock(mu_);
  Account a;
  if (DWORD e = Check(c, token, &a)) return e;
  int32_t v = 0;
  // The id is reserved under the account's name, the same name SaveSchedule later hands to the
  // store along with the processes.
  DWORD e = store_->ReserveProcessId(a.name, &v);
  *id = e ? 0 : v;
  return e;
}

// The data is decoded and checked as a whole before the store sees it, and mu_ is held throughout,
// so no other operation of this server comes between the rights check and the write.
DWORD JobSchedServer::SaveSchedule(const Caller& c, const SessionToken& token, const uint8_t* data, size_t size,
                                   bool overwrite, ULONGLONG* version) {
  *version = 0;
  std::lock_guard<std::mutex> lock(mu_);
  Account a;
  if (DWORD e = Check(c, token, &a)) return e;
  Schedule s;
  std::string why;
  // CheckSchedule runs only on data that decoded. The reason in why stays here; the caller gets
  // just the status.
  if (!DecodeSchedule(data, size, &s, &why) || !CheckSchedule(s, &why)) return ERROR_INVALID_PARAMETER;
  uint64_t v = 0;
  // Rights are judged on the stored schedule, not the received one, whose owner and grants the
  // caller wrote itself. If another account's schedule is stored with grant_edit false, sending it
  // with grant_edit true still gives kJsNoEditRight. A null stored means a new schedule, which
  // needs may_create.
  DWORD e = store_->SaveSchedule(s, a.name, overwrite, &v, [&](const Schedule* stored) -> DWORD {
    if (!stored) return a.may_create ? ERROR_SUCCESS : kJsNoCreateRight;
    return CanEdit(*stored, a) ? ERROR_SUCCESS : kJsNoEditRight;
  });
  // The store's own codes are translated into those of the interface; other errors pass through
  // unchanged.
  if (e == kStoreConflict) return kJsScheduleModified;
  if (e == kStoreBadProcessId) return kJsBadProcessId;
  if (e == ERROR_SUCCESS) {
    *version = v;
    // The dispatcher is told only after a successful save and still under mu_, so no tick runs
    // between the write and this notice.
    dispatcher_->Saved(s.name, ClockMs());
  }
  return e;
}

DWORD JobSchedServer::RegisterMachine(const Caller& c, const std::string& machine) {
  // Machines hold no session token, so the policy loaded in Start decides. It is not changed after
  // that and can be read without mu_.
  if (!sched::CallerAllowed(policy_, c)) return ERROR_ACCESS_DENIED;
  std::lock_guard<std::mutex> lock(mu_);
  return store_->RegisterMachine(machine);
}

}  // namespace zhk::jobsched

namespace zhk::jobsched {

// Once the server runs, call this with mu_ held: TestClock changes test_now_ms_ under it.
int64_t JobSchedServer::ClockMs() { return test_node_ ? test_now_ms_ : WallNowMs(); }

// Holds mu_ while ticking and gives it up only inside wait_for, so ticks and RPC operations take
// turns.
void JobSchedServer::TickerLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    int64_t now = ClockMs();
    dispatcher_->Tick(now);
    // A wake 3 ms away, or already past, waits 10 ms, which prevents a busy loop; one a minute
    // away waits 1000 ms. The upper bound matters because saves, launches and clock changes do not
    // notify tick_cv_: they are noticed within about a second.
    int64_t wait = std::clamp<int64_t>(dispatcher_->NextWake(now) - now, 10, 1000);
    tick_cv_.wait_for(lock, std::chrono::milliseconds(wait));
  }
}

// Takes mu_ itself, so it must not be called with the lock held. An operation without an entry
// gets a default Fault.
JobSchedServer::Fault JobSchedServer::FaultOf(const std::string& operation) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = faults_.find(operation);
  return it == faults_.end() ? Fault{} : it->second;
}

DWORD JobSchedServer::LaunchSchedule(const Caller& c, const SessionToken& token, const std::string& schedule,
                                     ULONGLONG* launch) {
  *launch = 0;
  std::lock_guard<std::mutex> lock(mu_);
  Account a;
  if (DWORD e = Check(c, token, &a)) return e;
  // Two separate conditions: the account must be allowed to launch at all, and the schedule must
  // be its own or carry grant_launch. An owner without may_launch is refused, and an edit grant
  // does not stand in for a launch grant.
  if (!a.may_launch) return kJsNoLaunchRight;
  Schedule s;
  if (DWORD e = store_->LoadSchedule(schedule, &s)) return e;
  bool owner = FoldCase(FromUtf8(s.owner)) == FoldCase(FromUtf8(a.name));
  if (!owner && !s.grant_launch) return kJsScheduleNotLaunchable;
  int64_t id = 0;
  if (DWORD e = dispatcher_->Launch(s.name, ClockMs(), &id)) return e;
  *launch = ULONGLONG(id);
  return ERROR_SUCCESS;
}

DWORD JobSchedServer::PollWork(const Caller& c, const std::string& machine, std::vector<uint8_t>* answer) {
  if (!sched::CallerAllowed(policy_, c)) return ERROR_ACCESS_DENIED;
  // The name is checked before it reaches the dispatcher, and the policy before either.
  if (!ValidMachineName(machine)) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(mu_);
  *answer = EncodeWork(dispatcher_->Poll(machine, ClockMs()));
  return ERROR_SUCCESS;
}

DWORD JobSchedServer::ReportRun(const Caller& c, const std::string& machine, int64_t run, int32_t exit_code,
                                bool start_error) {
  if (!sched::CallerAllowed(policy_, c)) return ERROR_ACCESS_DENIED;
  std::lock_guard<std::mutex> lock(mu_);
  return dispatcher_->Report(machine, run, exit_code, start_error, ClockMs());
}

DWORD JobSchedServer::RunChanges(const Caller& c, const SessionToken& token, const std::string& schedule,
                                 ULONGLONG* changes, DWORD* active) {
  *changes = 0;
  *active = 0;
  // Counter and active flag are read under one lock, so they describe the same moment.
  std::lock_guard<std::mutex> lock(mu_);
  Account a;
  if (DWORD e = Check(c, token, &a)) return e;
  *changes = dispatcher_->Changes(schedule);
  *active = dispatcher_->Active(schedule) ? 1 : 0;
  return ERROR_SUCCESS;
}

DWORD JobSchedServer::TestClock(const Caller& c, DWORD operation, int64_t time, int64_t* now) {
  *now = 0;
  if (!sched::CallerAllowed(policy_, c)) return ERROR_ACCESS_DENIED;
  std::lock_guard<std::mutex> lock(mu_);
  // The policy is checked first, so a caller it refuses does not learn whether this is a test
  // node.
  if (!test_node_) return ERROR_NOT_SUPPORTED;
  switch (operation) {
    case 0:
      break;
    case 1:  // set: a clock change; the runner does not make up what it jumps over
      // The time may also lie in the past. A single tick runs at the new time, whatever lies
      // between.
      test_now_ms_ = time;
      dispatcher_->Tick(test_now_ms_);
      break;
    case 2:  // advance: every instant on the way
      if (time < test_now_ms_) return ERROR_INVALID_PARAMETER;
      // From 1000 to 5000 with wakes at 2000 and 4500, the clock stops and ticks at 2000, 4500 and
      // finally 5000. The step limit ends the loop if NextWake keeps naming an instant already
      // due, which would otherwise hold mu_ for good.
      for (int steps = 0; steps < 1000000; ++steps) {
        int64_t wake = dispatcher_->NextWake(test_now_ms_);
        if (wake > time) break;
        // A wake that is already overdue is handled at the present time; the clock does not go
        // back to it.
        test_now_ms_ = std::max(wake, test_now_ms_);
        dispatcher_->Tick(test_now_ms_);
      }
      test_now_ms_ = time;
      dispatcher_->Tick(test_now_ms_);
      break;
    default:
      return ERROR_INVALID_PARAMETER;
  }
  *now = test_now_ms_;
  return ERROR_SUCCESS;
}

// Sets, replaces or removes the fault that WithServer applies to the named operation. WithServer
// itself acts on the status and delay; repeat is only handed out through RoutineFaultRepeat.
DWORD JobSchedServer::SetFault(const Caller& c, const std::string& operation, DWORD status, DWORD delay_ms,
                               DWORD repeat) {
  if (!sched::CallerAllowed(policy_, c)) return ERROR_ACCESS_DENIED;
  std::lock_guard<std::mutex> lock(mu_);
  if (!test_node_) return ERROR_NOT_SUPPORTED;
  // A delay may be at most 600000 ms, ten minutes. The name is checked for length only, so one
  // that no routine uses is stored and delays nothing.
  if (operation.empty() || operation.size() > kMaxName || delay_ms > 600000 || repeat > 10) {
    return ERROR_INVALID_PARAMETER;
  }
  // All three at zero removes the entry. Otherwise the new values replace the old ones whole:
  // setting only a delay also clears an earlier status.
  if (status == 0 && delay_ms == 0 && repeat == 0) {
    faults_.erase(operation);
  } else {
    faults_[operation] = Fault{status, delay_ms, repeat};
  }
  return ERROR_SUCCESS;
}

}  // namespace zhk::jobsched
