#include "jobsched/server.h"

#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/strings.h"
#include "base/winerror.h"

namespace zhk::jobsched {
namespace {

JobSchedServer* g_server = nullptr;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string Key(const SessionToken& t) { return std::string(reinterpret_cast<const char*>(t.bytes), sizeof t.bytes); }

// Copies an answer into the caller's buffer; ERROR_MORE_DATA with the size needed when it is short.
DWORD Answer(DWORD status, const std::vector<uint8_t>& bytes, UCHAR* buffer, LONG room, DWORD* used) {
  if (status != ERROR_SUCCESS) {
    *used = 0;
    return status;
  }
  *used = DWORD(bytes.size());
  if (room < 0 || bytes.size() > size_t(room)) return ERROR_MORE_DATA;
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  return ERROR_SUCCESS;
}

template <class F>
LONG WithServer(handle_t binding, F&& f) {
  zhk::rpc::ServerCall* call = zhk::rpc::ServerCallFromHandle(binding);
  JobSchedServer* s = g_server;
  if (!call || !s) return LONG(ERROR_ACCESS_DENIED);
  return LONG(f(*s, call->caller()));
}

std::string Text(const WCHAR* w) { return ToUtf8(w ? std::u16string_view(w) : std::u16string_view()); }

LONG RoutineLogon(handle_t b, const WCHAR* account, const WCHAR* password, SessionToken* token, AccountWire* rights) {
  return WithServer(b, [&](JobSchedServer& s, const auto& c) {
    return s.Logon(c, Text(account), Text(password), token, rights);
  });
}
LONG RoutineLogoff(handle_t b, SessionToken token) {
  return WithServer(b, [&](JobSchedServer& s, const auto& c) { return s.Logoff(c, token); });
}
LONG RoutineInventory(handle_t b, SessionToken token, UCHAR* buffer, LONG room, DWORD* used) {
  return WithServer(b, [&](JobSchedServer& s, const auto& c) {
    std::vector<uint8_t> bytes;
    return Answer(s.GetInventory(c, token, &bytes), bytes, buffer, room, used);
  });
}
LONG RoutineList(handle_t b, SessionToken token, UCHAR* buffer, LONG room, DWORD* used) {
  return WithServer(b, [&](JobSchedServer& s, const auto& c) {
    std::vector<uint8_t> bytes;
    return Answer(s.ListSchedules(c, token, &bytes), bytes, buffer, room, used);
  });
}
LONG RoutineOpen(handle_t b, SessionToken token, const WCHAR* name, UCHAR* buffer, LONG room, DWORD* used) {
  return WithServer(b, [&](JobSchedServer& s, const auto& c) {
    std::vector<uint8_t> bytes;
    return Answer(s.OpenSchedule(c, token, Text(name), &bytes), bytes, buffer, room, used);
  });
}
LONG RoutineReserve(handle_t b, SessionToken token, LONG* id) {
  return WithServer(b, [&](JobSchedServer& s, const auto& c) { return s.ReserveProcessId(c, token, id); });
}
LONG RoutineSave(handle_t b, SessionToken token, const UCHAR* data, LONG length, DWORD overwrite, ULONGLONG* version) {
  return WithServer(b, [&](JobSchedServer& s, const auto& c) -> DWORD {
    if (length < 0 || (length > 0 && !data)) return ERROR_INVALID_PARAMETER;
    return s.SaveSchedule(c, token, data, size_t(length), overwrite != 0, version);
  });
}
LONG RoutineRegister(handle_t b, const WCHAR* machine) {
  return WithServer(b, [&](JobSchedServer& s, const auto& c) { return s.RegisterMachine(c, Text(machine)); });
}

// Every caller reaches the routines; each operation checks its caller itself.
RPC_STATUS AllowAll(const RpcInterfaceId&, handle_t) { return RPC_S_OK; }

bool CanView(const Schedule& s, const Account& a) {
  return FoldCase(FromUtf8(s.owner)) == FoldCase(FromUtf8(a.name)) || s.grant_view || s.grant_edit;
}
bool CanEdit(const Schedule& s, const Account& a) {
  return FoldCase(FromUtf8(s.owner)) == FoldCase(FromUtf8(a.name)) || s.grant_edit;
}

}  // namespace

std::string StoreDirectory(const std::string& root) { return root + "/jobsched"; }
std::string StorePath(const std::string& root) { return StoreDirectory(root) + "/jobsched.db"; }

JobSchedServer::JobSchedServer(ServerOptions options) : options_(std::move(options)) {}

JobSchedServer::~JobSchedServer() { Stop(); }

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
  epv_.JsLogon = &RoutineLogon;
  epv_.JsLogoff = &RoutineLogoff;
  epv_.JsGetInventory = &RoutineInventory;
  epv_.JsListSchedules = &RoutineList;
  epv_.JsOpenSchedule = &RoutineOpen;
  epv_.JsReserveProcessId = &RoutineReserve;
  epv_.JsSaveSchedule = &RoutineSave;
  epv_.JsRegisterMachine = &RoutineRegister;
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

void JobSchedServer::Stop() {
  if (!started_) return;
  started_ = false;
  server_.Stop();
  if (g_server == this) g_server = nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  sessions_.clear();
  store_.reset();
}

size_t JobSchedServer::session_count() {
  std::lock_guard<std::mutex> lock(mu_);
  Sweep(NowMs());
  return sessions_.size();
}

void JobSchedServer::Sweep(int64_t now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const Session& s = it->second;
    bool gone = kill(s.pid, 0) != 0 && errno == ESRCH;
    if (gone || now - s.last_used_ms > int64_t(options_.session_idle_ms)) {
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

DWORD JobSchedServer::Check(const Caller& c, const SessionToken& token, Account* account) {
  int64_t now = NowMs();
  Sweep(now);
  auto it = sessions_.find(Key(token));
  if (it == sessions_.end() || !c.valid) return kJsNotLoggedOn;
  Session& s = it->second;
  if (s.uid != c.uid || s.pid != c.pid) return kJsNotLoggedOn;
  if (store_->GetAccount(s.account, account) != ERROR_SUCCESS) {
    sessions_.erase(it);
    return kJsNotLoggedOn;
  }
  s.last_used_ms = now;
  return ERROR_SUCCESS;
}

DWORD JobSchedServer::Logon(const Caller& c, const std::string& account, std::string password, SessionToken* token,
                            AccountWire* rights) {
  *token = SessionToken{};
  *rights = AccountWire{};
  if (!c.valid) return ERROR_ACCESS_DENIED;
  Account a;
  DWORD e;
  {
    std::lock_guard<std::mutex> lock(mu_);
    e = store_->CheckLogon(account, password, &a);
  }
  sodium_memzero(password.data(), password.size());
  if (e != ERROR_SUCCESS) return e;
  SessionToken t;
  randombytes_buf(t.bytes, sizeof t.bytes);
  std::lock_guard<std::mutex> lock(mu_);
  Sweep(NowMs());
  sessions_[Key(t)] = Session{a.name, c.uid, c.pid, NowMs()};
  *token = t;
  *rights = AccountWire{uint8_t(a.may_create), uint8_t(a.may_launch), 0};
  return ERROR_SUCCESS;
}

DWORD JobSchedServer::Logoff(const Caller& c, const SessionToken& token) {
  std::lock_guard<std::mutex> lock(mu_);
  Account a;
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
  if (!CanView(s, a)) return kJsNoViewRight;
  *answer = EncodeSchedule(s);
  return ERROR_SUCCESS;
}

DWORD JobSchedServer::ReserveProcessId(const Caller& c, const SessionToken& token, LONG* id) {
  std::lock_guard<std::mutex> lock(mu_);
  Account a;
  if (DWORD e = Check(c, token, &a)) return e;
  int32_t v = 0;
  DWORD e = store_->ReserveProcessId(a.name, &v);
  *id = e ? 0 : v;
  return e;
}

DWORD JobSchedServer::SaveSchedule(const Caller& c, const SessionToken& token, const uint8_t* data, size_t size,
                                   bool overwrite, ULONGLONG* version) {
  *version = 0;
  std::lock_guard<std::mutex> lock(mu_);
  Account a;
  if (DWORD e = Check(c, token, &a)) return e;
  Schedule s;
  std::string why;
  if (!DecodeSchedule(data, size, &s, &why) || !CheckSchedule(s, &why)) return ERROR_INVALID_PARAMETER;
  uint64_t v = 0;
  DWORD e = store_->SaveSchedule(s, a.name, overwrite, &v, [&](const Schedule* stored) -> DWORD {
    if (!stored) return a.may_create ? ERROR_SUCCESS : kJsNoCreateRight;
    return CanEdit(*stored, a) ? ERROR_SUCCESS : kJsNoEditRight;
  });
  if (e == kStoreConflict) return kJsScheduleModified;
  if (e == kStoreBadProcessId) return kJsBadProcessId;
  if (e == ERROR_SUCCESS) *version = v;
  return e;
}

DWORD JobSchedServer::RegisterMachine(const Caller& c, const std::string& machine) {
  if (!sched::CallerAllowed(policy_, c)) return ERROR_ACCESS_DENIED;
  std::lock_guard<std::mutex> lock(mu_);
  return store_->RegisterMachine(machine);
}

}  // namespace zhk::jobsched
