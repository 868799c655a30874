/*
 * Runs cluster resources on this node through a separate resource monitor process and keeps what
 * runs there in step with the cluster database. One thread starts the monitor, receives its
 * replies and state reports, and starts it again when it ends; a second makes repeated passes that
 * compare the database's states with tracked_, the local record by folded name. Requests are
 * matched to replies by id under mu_, and generation_ tells which monitor a record belongs to.
 * Locks are taken in the order pass_mu_, then open_mu_ or freeze_mu_, then mu_; mu_ must be free
 * when Request is called, because Request locks it. Controls go to the owner node's resource DLL
 * first and fall back on answers built from the registry.
 */
#include "cluster/service/resource_manager.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <system_error>

#include "base/fdio.h"
#include "base/strings.h"
#include "cluster/api/proplist.h"
#include "cluster/idl/clussvc_rpc.h"
#include "rpc/client.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/process.h"
#include "win32/wait.h"

namespace zhk::cluster {
namespace {

using std::chrono::milliseconds;

// The common properties the service keeps in a resource's key, all DWORDs.
struct CommonProperty {
  const char16_t* name;
  DWORD fallback;  // 0: the type's value
};
// Serves both ways: reading the common properties lists exactly these entries, and setting them
// refuses a name that is not here. A zero fallback is replaced by the resource type's interval
// when the list is read.
constexpr CommonProperty kCommonProperties[] = {
    {u"RestartAction", kDefaultRestartAction},    {u"RestartThreshold", kDefaultRestartThreshold},
    {u"RestartPeriod", kDefaultRestartPeriodMs},  {u"LooksAlivePollInterval", 0},
    {u"IsAlivePollInterval", 0},                  {u"PendingTimeout", kDefaultPendingMs},
};

// Gives a string the byte layout of a registry string value, the form in which names go to the
// monitor and back to the callers of a control.
std::vector<uint8_t> StringBytes(std::u16string_view s) { return registry::Value::Sz(s).data; }

std::u16string Number(int64_t v) { return FromUtf8(std::to_string(v)); }

}  // namespace

// An empty monitor path means that this node runs no resources: Start then makes no supervisor
// thread, Request does not wait for a monitor, and the passes skip opening and onlining.
ResourceManager::ResourceManager(ClusterDatabase& db, std::u16string node, std::string root, std::string monitor)
    : db_(db), node_(std::move(node)), root_(std::move(root)), monitor_(std::move(monitor)) {}

// The two threads use this object's members, so they have to be joined before the members are
// destroyed.
ResourceManager::~ResourceManager() { Stop(); }

void ResourceManager::Start() {
  if (started_) return;
  started_ = true;
  if (!monitor_.empty()) supervisor_ = std::jthread([this](std::stop_token st) { Supervise(st); });
  loop_ = std::jthread([this](std::stop_token st) { Loop(st); });
}

// The order matters. The loop ends first so that no pass starts a resource again; then the
// resources are terminated while the monitor still takes requests; and only then is stopping_ set,
// from which point Request answers ERROR_NOT_READY.
void ResourceManager::Stop() {
  if (!started_) return;
  started_ = false;
  loop_.request_stop();
  Wake();
  if (loop_.joinable()) loop_.join();
  TerminateAll();
  // Requested before the socket is shut down: when the receive loop then ends, the supervisor sees
  // the stop and leaves instead of starting another monitor.
  supervisor_.request_stop();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);  // the monitor terminates what is left and ends
    cv_.notify_all();
  }
  if (supervisor_.joinable()) supervisor_.join();
}

// Takes mu_ although it changes nothing: a waiter that has checked its condition but does not
// sleep yet still holds the lock, so the notification cannot fall into that gap and be lost.
void ResourceManager::Wake() {
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

// ---- the monitor process ----

void ResourceManager::Supervise(std::stop_token stop) {
  // Each round is the life of one monitor: make a socket pair, start the process on one end,
  // publish the other end as fd_, receive until the socket ends, then reap the process. A failed
  // start waits before the next round, so a missing program does not make this a busy loop.
  while (!stop.stop_requested()) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
      std::this_thread::sleep_for(milliseconds(500));
      continue;
    }
    // The socket type keeps message boundaries, so a packet has to fit the buffers whole; they are
    // asked to hold four of the largest ones.
    int size = int(kMaxMonitorPacket * 4);
    for (int fd : sv) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    win32::ProcessOptions options;
    options.pass_descriptor = sv[1];
    // Every monitor adds to the one log: a full one moves aside first, as the cluster log does.
    const std::string log = root_ + "/log/resmon.log";
    MoveFullLogAside(log, kClusterLogCap, 0640, O_NOFOLLOW);
    options.stderr_path = FromUtf8(log);
    options.stdout_path = options.stderr_path;
    options.append_output = true;
    options.environment = {u"ZHK_NODE_ROOT=" + FromUtf8(root_)};
    // It runs as this service's user, root as a rule, and loads the resource DLLs.
    options.trusted_program = true;
    PROCESS_INFORMATION info{};
    BOOL ok = win32::StartProcess(FromUtf8(monitor_), {u"--parent", Number(getpid())}, options, &info);
    // The monitor has its own copy of this end. Were this one kept open, the receive below would
    // not see the end of the connection when the monitor dies.
    close(sv[1]);
    if (!ok) {
      WriteClusterLog(root_, 2, u"", u"cannot start the resource monitor " + FromUtf8(monitor_) + u": error " +
                                         Number(GetLastError()));
      close(sv[0]);
      std::this_thread::sleep_for(milliseconds(1000));
      continue;
    }
    CloseHandle(info.hThread);
    ++monitor_starts_;
    {
      std::lock_guard lock(mu_);
      if (stopping_) shutdown(sv[0], SHUT_RDWR);  // Stop came while the monitor started
      fd_ = sv[0];
      process_ = info.hProcess;
      // A new number makes the records of the previous monitor stale: EnsureOpen opens a resource
      // again when its recorded generation differs, and a Request still waiting on the old monitor
      // gives up.
      ++generation_;
      cv_.notify_all();
    }
    for (;;) {
      MonitorMessage m;
      std::string why;
      // A closed connection and a failed receive are treated alike: the monitor is done for, and
      // what follows cleans up after it.
      if (!ReceiveMonitorMessage(sv[0], &m, &why)) break;
      std::lock_guard lock(mu_);
      // The reply is filed under its request's id and Request picks it up from there. State
      // reports answer no request; they queue for the next pass, which the notification wakes.
      if (m.kind == MonitorKind::kReply) replies_[m.id] = std::move(m);
      else if (m.kind == MonitorKind::kState) events_.push_back({m.resource, m.state});
      cv_.notify_all();
    }
    {
      std::lock_guard lock(mu_);
      // Withdrawn under mu_ before the descriptor is closed. Request sends while it holds mu_, so
      // it cannot write to a descriptor number that has been closed and perhaps reused.
      fd_ = -1;
      died_ = true;
      cv_.notify_all();
    }
    close(sv[0]);
    // A monitor whose connection ended has 5 seconds to exit by itself before it is killed. The
    // wait without limit after that makes sure that the exit code is final and that two monitors
    // do not run side by side.
    if (WaitForSingleObject(info.hProcess, 5000) != WAIT_OBJECT_0) TerminateProcess(info.hProcess, 9);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    {
      std::lock_guard lock(mu_);
      // Cleared before the handle is closed, because Request may terminate process_ on a time-out
      // and must not use a closed handle.
      process_ = nullptr;
    }
    CloseHandle(info.hProcess);
    if (stop.stop_requested()) break;
    WriteClusterLog(root_, 2, u"", u"the resource monitor ended (exit code " + Number(code) + u"); starting it again");
    std::this_thread::sleep_for(milliseconds(200));
  }
}

// Sends one message and waits for its reply. The return value tells only whether the exchange
// worked; what the monitor or the DLL answered is in reply->status, so callers check both. It can
// block for the monitor's start as well as for timeout_ms, and the caller must not hold mu_.
DWORD ResourceManager::Request(MonitorMessage m, int64_t timeout_ms, MonitorMessage* reply) {
  std::unique_lock lock(mu_);
  // A monitor that is starting (again) is waited for.
  if (!monitor_.empty())
    cv_.wait_for(lock, milliseconds(kMonitorStartMs), [&] { return fd_ >= 0 || stopping_; });
  if (fd_ < 0 || stopping_) return ERROR_NOT_READY;
  m.id = next_id_++;
  // Remembered so that the wait can tell when the monitor that got this request has been replaced:
  // its successor knows nothing of the request and will not answer it.
  uint64_t generation = generation_;
  if (!SendMonitorMessage(fd_, m)) return ERROR_NOT_READY;
  auto deadline = std::chrono::steady_clock::now() + milliseconds(timeout_ms);
  for (;;) {
    // Looked up before the checks for a lost monitor, so a reply that arrived just before the
    // monitor ended still counts.
    auto it = replies_.find(m.id);
    if (it != replies_.end()) {
      *reply = std::move(it->second);
      replies_.erase(it);
      return ERROR_SUCCESS;
    }
    if (generation_ != generation || fd_ < 0) return ERROR_NOT_READY;
    // The second look at replies_ covers a reply that was filed at the moment the time ran out.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && !replies_.count(m.id)) {
      // A monitor that does not answer is stuck: a new one takes over.
      if (process_ && generation_ == generation) TerminateProcess(process_, 9);
      return ERROR_TIMEOUT;
    }
  }
}

// ---- keeping the monitor in step with the database ----

void ResourceManager::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // The first pass runs at once. After it, a state report, the end of the monitor or a stop cuts
    // the wait short; otherwise a pass follows every kReconcileMs, which is how changes made in
    // the database by other nodes are noticed.
    Reconcile();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, milliseconds(kReconcileMs), [&] { return stop.stop_requested() || !events_.empty() || died_; });
  }
}

bool ResourceManager::FindType(std::u16string_view name, ResourceTypeRecord* out) {
  std::vector<ResourceTypeRecord> types;
  if (db_.ListResourceTypes(&types) != ERROR_SUCCESS) return false;
  for (auto& t : types) {
    if (EqualNoCase(t.name, name)) {
      *out = t;
      return true;
    }
  }
  return false;
}

// The fallback stands in for a missing key, a missing value and a value that is not a DWORD. A
// stored 0 is returned as 0.
DWORD ResourceManager::ReadDword(std::u16string_view resource, const char16_t* name, DWORD fallback) {
  registry::KeyId key;
  registry::Value v;
  uint32_t out = 0;
  if (db_.Registry().OpenKey(db_.RegistryRoot(), KeyPathOf(resource), &key) == ERROR_SUCCESS &&
      db_.Registry().GetValue(key, name, &v) == ERROR_SUCCESS && v.AsDword(&out))
    return out;
  return fallback;
}

// A resource's key stays the same through a rename, so the path is built from the record's key and
// not from the name. When the database has no such resource, the given text itself is taken as the
// key.
std::u16string ResourceManager::KeyPathOf(std::u16string_view resource) {
  ResourceRecord r;
  return ResourceKeyPath(db_.GetResource(resource, &r) == ERROR_SUCCESS ? std::u16string_view(r.key) : resource);
}

// Makes sure that the current monitor has the resource open. Passes and controls run on different
// threads, so open_mu_ is held across the whole exchange: the second caller waits and then finds
// the resource open instead of opening it twice. Returns 0, the error of the exchange, or the
// status the monitor gave.
DWORD ResourceManager::EnsureOpen(const ResourceRecord& r, const ResourceTypeRecord& t) {
  std::lock_guard open_lock(open_mu_);
  std::u16string fold = FoldCase(r.name);
  {
    std::lock_guard lock(mu_);
    auto it = tracked_.find(fold);
    // A failed resource still counts as open. Closed, or opened in an earlier monitor, means that
    // it has to be opened anew.
    if (it != tracked_.end() && it->second.state != Local::kClosed && it->second.generation == generation_) return 0;
  }
  MonitorMessage m, reply;
  m.kind = MonitorKind::kOpen;
  m.resource = r.name;
  m.type = t.name;
  m.dll = t.dll;
  Intervals(r, t, &m);
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    // Read before the request on purpose. If another monitor takes over in between, the record
    // gets the older number, looks stale, and a later call opens the resource again; read
    // afterwards, it could mark a resource as open in a monitor that does not have it.
    generation = generation_;
  }
  if (DWORD e = Request(m, int64_t(m.pending_ms) + 5000, &reply)) return e;
  if (reply.status) {
    WriteClusterLog(root_, 2, r.name, u"the resource monitor cannot open the resource: error " + Number(reply.status));
    return reply.status;
  }
  std::lock_guard lock(mu_);
  Tracked& tr = tracked_[fold];
  tr.name = r.name;
  tr.key = r.key;
  tr.state = Local::kOpen;
  tr.generation = generation;
  return 0;
}

// Values stored in the resource's own key win over those of its type; the pending time-out has a
// fixed default instead of a type value.
void ResourceManager::Intervals(const ResourceRecord& r, const ResourceTypeRecord& t, MonitorMessage* m) {
  m->looks_ms = ReadDword(r.name, u"LooksAlivePollInterval", t.looks_alive_ms);
  m->is_alive_ms = ReadDword(r.name, u"IsAlivePollInterval", t.is_alive_ms);
  m->pending_ms = ReadDword(r.name, u"PendingTimeout", kDefaultPendingMs);
}

// Finds the current name of the quorum resource. The Quorum key stores the resource's key and not
// its name, so a rename leaves it valid. The result is empty when nothing is set or the key leads
// to no resource, and an empty name matches no resource in the pass.
std::u16string ResourceManager::QuorumResource() {
  registry::KeyId key;
  registry::Value v;
  std::u16string name;
  if (db_.Registry().OpenKey(db_.RegistryRoot(), u"Quorum", &key) != ERROR_SUCCESS ||
      db_.Registry().GetValue(key, u"Resource", &v) != ERROR_SUCCESS || v.type != REG_SZ)
    return u"";
  std::u16string key_name;
  for (size_t i = 0; i + 1 < v.data.size(); i += 2) {
    // Two bytes make one UTF-16 unit, low byte first: 0x41 0x30 gives 0x3041. A terminating zero
    // ends the name, and an odd last byte is ignored by the loop's bound.
    char16_t c = char16_t(v.data[i] | v.data[i + 1] << 8);
    if (!c) break;
    key_name.push_back(c);
  }
  ResourceRecord r;
  if (key_name.empty() || !ResourceOfKeyPath(u"Resources\\" + key_name, &name) ||
      FindResourceByKey(db_, name, &r) != ERROR_SUCCESS)
    return u"";
  return r.name;
}

// The error is kept apart from the answer no: a caller that took a failed read for no would close
// a resource that belongs here.
DWORD ResourceManager::PossibleOwner(const std::u16string& resource, bool* possible) {
  *possible = false;
  std::vector<std::u16string> owners;
  if (DWORD e = db_.ListPossibleOwners(resource, &owners)) return e;
  *possible = std::any_of(owners.begin(), owners.end(), [&](const std::u16string& n) { return EqualNoCase(n, node_); });
  return ERROR_SUCCESS;
}

// Asks the DLL to take hold of the quorum resource before it goes online. Only a real success sets
// the arbitrated mark, so a type without arbitration passes here and is sent no release later.
DWORD ResourceManager::Arbitrate(const ResourceRecord& r) {
  MonitorMessage m, reply;
  m.kind = MonitorKind::kArbitrate;
  m.resource = r.name;
  DWORD e = Request(m, int64_t(ReadDword(r.name, u"PendingTimeout", kDefaultPendingMs)) + 5000, &reply);
  if (e == ERROR_SUCCESS) e = reply.status;
  if (e == ERROR_INVALID_FUNCTION) return ERROR_SUCCESS;  // a type that cannot arbitrate
  if (e != ERROR_SUCCESS) {
    WriteClusterLog(root_, 2, r.name, u"arbitration for the quorum resource failed: error " + Number(e));
    return e;
  }
  WriteClusterLog(root_, 0, r.name, u"arbitrated for the quorum resource");
  std::lock_guard lock(mu_);
  tracked_[FoldCase(r.name)].arbitrated = true;
  return ERROR_SUCCESS;
}

// May be called freely, since nothing is sent unless the mark is set. The mark is cleared under
// the lock before the request goes out, so a second caller does not release again, and a release
// that fails is logged but not repeated.
void ResourceManager::ReleaseIfArbitrated(const std::u16string& resource) {
  {
    std::lock_guard lock(mu_);
    auto it = tracked_.find(FoldCase(resource));
    if (it == tracked_.end() || !it->second.arbitrated) return;
    it->second.arbitrated = false;
  }
  MonitorMessage m, reply;
  m.kind = MonitorKind::kRelease;
  m.resource = resource;
  DWORD e = Request(m, int64_t(ReadDword(resource, u"PendingTimeout", kDefaultPendingMs)) + 5000, &reply);
  if (e == ERROR_SUCCESS) e = reply.status;
  WriteClusterLog(root_, e ? 2 : 0, resource,
                  e ? u"releasing the quorum resource failed: error " + Number(e) : u"released the quorum resource");
}

// Reports a state to the database and acts on it only if the report was accepted. A refused
// report, for instance after the group has moved to another node, therefore causes neither a
// restart nor a failover from here.
void ResourceManager::HandleState(const std::u16string& resource, LONG state) {
  DWORD e = db_.ReportResourceState(resource, node_, state);
  static const char16_t* const kNames[] = {u"online", u"offline", u"failed"};
  const char16_t* what = state == ClusterResourceOnline    ? kNames[0]
                         : state == ClusterResourceOffline ? kNames[1]
                         : state == ClusterResourceFailed  ? kNames[2]
                                                           : u"online pending";
  if (e == ERROR_SUCCESS) WriteClusterLog(root_, state == ClusterResourceFailed ? 2 : 0, resource, u"now " + std::u16string(what));
  if (e == ERROR_SUCCESS && state == ClusterResourceFailed) HandleFailure(resource);
}

// Walks the dependents of the failed resource, direct and indirect, and terminates those that run
// here. With C depending on B and B on A, a failure of A finds B and then C, and DependentsFirst
// stops C before B.
void ResourceManager::TerminateDependents(const std::u16string& resource) {
  std::vector<std::u16string> found, frontier = {resource};
  while (!frontier.empty()) {
    const std::u16string name = frontier.back();
    frontier.pop_back();
    std::vector<std::u16string> dependents;
    if (db_.ListDependencies(name, false, &dependents) != ERROR_SUCCESS) continue;
    for (const std::u16string& d : dependents) {
      // A resource can be reached by two paths, or again through a cycle; it is taken once, which
      // also guarantees that the walk ends.
      if (std::any_of(found.begin(), found.end(), [&](const std::u16string& f) { return EqualNoCase(f, d); })) continue;
      found.push_back(d);
      frontier.push_back(d);
    }
  }
  std::vector<std::u16string> running;
  {
    std::lock_guard lock(mu_);
    for (const std::u16string& name : found) {
      auto it = tracked_.find(FoldCase(name));
      if (it == tracked_.end()) continue;
      const Local l = it->second.state;
      if (l == Local::kOnlining || l == Local::kOnline || l == Local::kOfflining) running.push_back(name);
    }
  }
  // TerminateHere orders by the recorded providers, so these are refreshed first.
  for (const std::u16string& name : running) NoteProviders(name);
  for (const std::u16string& name : TerminateHere(running)) {
    // Online pending: it waits for its providers, and fails after its pending time-out when they do not
    // come back (one already on its way offline goes offline).
    db_.ReportResourceState(name, node_, ClusterResourceOnlinePending);
    WriteClusterLog(root_, 1, name, u"terminated: " + resource + u", which it depends on, failed; it comes online after it");
  }
}

// Counts the failure and decides what follows. RestartAction 0 leaves the resource failed; 2
// restarts it below the threshold and moves the group at the threshold; other values restart it
// likewise but leave it failed at the threshold. A restart only sets online pending in the
// database, and a pass does the rest.
void ResourceManager::HandleFailure(const std::u16string& resource) {
  // What stands on the failed resource goes first: its restart (or its group's move) starts it anew.
  TerminateDependents(resource);
  DWORD action = ReadDword(resource, u"RestartAction", kDefaultRestartAction);
  DWORD threshold = ReadDword(resource, u"RestartThreshold", kDefaultRestartThreshold);
  DWORD period = ReadDword(resource, u"RestartPeriod", kDefaultRestartPeriodMs);
  int64_t now = WallClockMs();
  size_t count;
  {
    std::lock_guard lock(mu_);
    auto& failures = tracked_[FoldCase(resource)].failures;
    // The deque holds failure times, oldest first, and drops those older than the period. With a
    // period of 900000 ms, failures at 0 and 1000000 count as one, because 0 is below 1000000 -
    // 900000. With a threshold of 3, the first two failures inside the period restart the resource
    // and the third does not.
    failures.push_back(now);
    while (!failures.empty() && failures.front() < now - int64_t(period)) failures.pop_front();
    count = failures.size();
    // Cleared when the group is about to move, so that the resource starts with a fresh count if
    // it comes back to this node.
    if (action == 2 && count >= threshold) failures.clear();
  }
  if (action == 0) return WriteClusterLog(root_, 2, resource, u"stays failed (RestartAction 0)");
  if (count < threshold) {
    if (db_.ReportResourceState(resource, node_, ClusterResourceOnlinePending) == ERROR_INVALID_STATE)
      WriteClusterLog(root_, 1, resource, u"not restarted here: its group moved or is moving to another node");
    else
      WriteClusterLog(root_, 1, resource, u"restarting after failure " + Number(int64_t(count)) + u" of " + Number(threshold));
    return;
  }
  if (action != 2) return WriteClusterLog(root_, 2, resource, u"stays failed: the restart threshold was reached");
  ResourceRecord r;
  if (db_.GetResource(resource, &r) != ERROR_SUCCESS) return;
  std::u16string chosen;
  int64_t epoch = 0;
  DWORD e = db_.FailoverGroup(r.group, WallClockMs(), &chosen, &epoch);
  if (e == ERROR_SUCCESS)
    WriteClusterLog(root_, 1, resource, u"the restart threshold was reached: the group " + r.group + u" fails over to " + chosen);
  else
    WriteClusterLog(root_, 2, resource, u"the restart threshold was reached and the group cannot fail over: error " + Number(e));
}

// Brings the local record, and the open resource in the monitor, from the old name to the new one.
// The record is found by its key, which a rename does not change. ERROR_INVALID_FUNCTION means
// that nobody objected: nothing was tracked under another name, nothing was open, or no answer
// came; callers accept it like success.
DWORD ResourceManager::FollowRename(const ResourceRecord& r, bool ask_dll) {
  std::lock_guard open_lock(open_mu_);
  std::u16string old;
  bool open = false;
  {
    std::lock_guard lock(mu_);
    for (auto& [fold, t] : tracked_) {
      if (EqualNoCase(t.key, r.key) && t.name != r.name) {
        old = t.name;
        // A resource opened in an earlier monitor does not count, since the current one does not
        // know the old name.
        open = t.state != Local::kClosed && t.generation == generation_;
      }
    }
  }
  if (old.empty()) return ERROR_INVALID_FUNCTION;
  DWORD answer = ERROR_INVALID_FUNCTION;
  if (open) {
    MonitorMessage m, reply;
    m.kind = MonitorKind::kRename;
    m.resource = old;
    // Code 0 is sent when the old name is put back after the DLL refused the new one; the DLL is
    // not to be asked a second time then.
    m.code = ask_dll ? CLUSCTL_RESOURCE_SET_NAME : 0;
    m.data = StringBytes(r.name);
    if (Request(m, int64_t(ReadDword(r.name, u"PendingTimeout", kDefaultPendingMs)) + 5000, &reply) == ERROR_SUCCESS)
      answer = reply.status;
  }
  std::lock_guard lock(mu_);
  auto it = tracked_.find(FoldCase(old));
  if (it != tracked_.end()) {
    // Taken out before it is filed again, because a change of case alone gives the same folded
    // name: inserting first and erasing afterwards would lose the record.
    Tracked t = std::move(it->second);
    tracked_.erase(it);
    t.name = r.name;
    tracked_[FoldCase(r.name)] = std::move(t);
  }
  return answer;
}

// The database is renamed first and the DLL asked afterwards; a refusal undoes the rename.
// pass_mu_ keeps a pass from running between these steps, where it would see the new name and
// follow it on its own.
DWORD ResourceManager::Rename(std::u16string_view resource, std::u16string_view new_name) {
  std::lock_guard pass(pass_mu_);
  ResourceRecord before, after;
  if (DWORD e = db_.GetResource(resource, &before)) return e;
  // Uses the name as the database spells it, which may differ in case from the one given.
  if (DWORD e = db_.RenameResource(before.name, new_name)) return e;
  if (DWORD e = db_.GetResource(new_name, &after)) return e;
  auto name_value = [&](const ResourceRecord& r) {
    registry::KeyId key;
    if (db_.Registry().CreateKey(db_.RegistryRoot(), ResourceKeyPath(r.key), &key) == ERROR_SUCCESS)
      db_.Registry().SetValue(key, u"Name", registry::Value::Sz(r.name));
  };
  name_value(after);
  DWORD answer = FollowRename(after, true);
  if (answer == ERROR_SUCCESS || answer == ERROR_INVALID_FUNCTION) {
    WriteClusterLog(root_, 0, after.name, u"renamed from " + before.name);
    return ERROR_SUCCESS;
  }
  // Refused by the DLL: the old name comes back.
  WriteClusterLog(root_, 1, after.name, u"the resource DLL refused the name: error " + Number(answer) + u"; the name " +
                                            before.name + u" stays");
  if (db_.RenameResource(after.name, before.name) == ERROR_SUCCESS) {
    name_value(before);
    FollowRename(before, false);
  }
  return answer;
}

// Ends the monitor's hold on a resource in a fixed order: release the arbitration, tell the DLL of
// a deletion, then close. The first two need the resource still open. The local record goes
// whatever the answers were.
void ResourceManager::CloseInMonitor(const std::u16string& name, bool deleted) {
  ReleaseIfArbitrated(name);
  MonitorMessage m, reply;
  if (deleted) {
    m.kind = MonitorKind::kControl;
    m.resource = name;
    m.code = CLUSCTL_RESOURCE_DELETE;
    // A DLL that does not handle the deletion, or a resource the monitor does not have, is a
    // normal outcome and not worth a log line.
    if (Request(m, 30000, &reply) == ERROR_SUCCESS && reply.status != ERROR_SUCCESS &&
        reply.status != ERROR_INVALID_FUNCTION && reply.status != ERROR_RESOURCE_NOT_FOUND)
      WriteClusterLog(root_, 1, name, u"the resource DLL answered the deletion with error " + Number(reply.status));
  }
  // Starts from an empty message so that the control code of the deletion does not travel with the
  // close.
  m = MonitorMessage{};
  m.kind = MonitorKind::kClose;
  m.resource = name;
  Request(m, 30000, &reply);
  std::lock_guard lock(mu_);
  tracked_.erase(FoldCase(name));
}

// If the database refuses the deletion, nothing else has been touched. After it the registry key
// goes, and the monitor is told last and only for a resource tracked here; its refusal does not
// bring the resource back.
DWORD ResourceManager::Delete(std::u16string_view resource) {
  std::lock_guard pass(pass_mu_);
  ResourceRecord r;
  if (DWORD e = db_.GetResource(resource, &r)) return e;
  if (DWORD e = db_.DeleteResource(r.name)) return e;
  db_.Registry().DeleteKey(db_.RegistryRoot(), ResourceKeyPath(r.key), true);
  bool open = false;
  {
    std::lock_guard lock(mu_);
    open = tracked_.count(FoldCase(r.name)) != 0;
  }
  if (open && !monitor_.empty()) CloseInMonitor(r.name, true);
  return ERROR_SUCCESS;
}

// Runs one pass unless the node is frozen. A Resume takes effect here and not in Resume itself, so
// the thaw and the dropping of old reports happen together, between two passes.
void ResourceManager::Reconcile() {
  std::lock_guard pass(pass_mu_);
  {
    std::lock_guard freeze(freeze_mu_);
    if (resume_) {
      // What the monitor reported while the node was cut off is dropped.
      resume_ = false;
      frozen_ = false;
      std::lock_guard lock(mu_);
      events_.clear();
    }
    if (frozen_) return;
  }
  ReconcilePass();
  // TerminateAll came while the pass ran (it does not wait for a pass, which can stand for as long as
  // the database does): what the pass started before it saw the freeze runs no more than the rest.
  if (Frozen()) TerminateRunning();
}

// One pass in five steps: handle what the monitor reported, stop what must not run here, move each
// resource towards its state in the database, close the deleted ones, and tell the types' DLLs
// once per monitor. It expects pass_mu_ to be held, and a step that cannot go on yet is left to a
// later pass.
void ResourceManager::ReconcilePass() {
  // What the monitor said, and whether it ended, first.
  std::deque<std::pair<std::u16string, LONG>> events;
  bool died = false;
  {
    std::lock_guard lock(mu_);
    events.swap(events_);
    died = died_;
    died_ = false;
    if (died) {
      // A dead monitor took its resources with it. Those that were running are queued as failed
      // and so go through the usual restart rules; all records become closed, so that the next use
      // opens them in the new monitor.
      for (auto& [fold, t] : tracked_) {
        if (t.state == Local::kOnlining || t.state == Local::kOnline || t.state == Local::kOfflining)
          events.push_back({t.name, ClusterResourceFailed});
        t.state = Local::kClosed;
        t.arbitrated = false;  // the DLL that arbitrated went with the monitor
      }
    }
  }
  for (auto& [name, state] : events) {
    {
      std::lock_guard lock(mu_);
      Tracked& t = tracked_[FoldCase(name)];
      t.name = name;
      // After the monitor died, a closed record must stay closed: a report from before its end
      // would otherwise mark the resource as online or open in a monitor that never had it.
      if (!died || t.state != Local::kClosed) {
        t.state = state == ClusterResourceOnline   ? Local::kOnline
                  : state == ClusterResourceFailed ? Local::kFailed
                                                   : Local::kOpen;
      }
    }
    if (state == ClusterResourceOffline || state == ClusterResourceFailed) ReleaseIfArbitrated(name);
    HandleState(name, state);
  }

  std::vector<ResourceRecord> resources;
  std::vector<ResourceTypeRecord> types;
  // Without complete lists the pass must end here: a missing resource would be taken for a deleted
  // one further down, and its DLL told so.
  if (db_.ListResources(u"", &resources) || db_.ListResourceTypes(&types)) return;
  // Points into types, so that vector must not change while the pass runs.
  std::map<std::u16string, const ResourceTypeRecord*> by_type;
  for (auto& t : types) by_type[FoldCase(t.name)] = &t;

  auto local = [&](const std::u16string& name) {
    std::lock_guard lock(mu_);
    auto it = tracked_.find(FoldCase(name));
    return it == tracked_.end() ? Local::kClosed : it->second.state;
  };
  auto set_local = [&](const std::u16string& name, Local l) {
    std::lock_guard lock(mu_);
    tracked_[FoldCase(name)].state = l;
  };
  auto running = [](Local l) { return l == Local::kOnlining || l == Local::kOnline || l == Local::kOfflining; };
  // Sends one request with the resource's current intervals and folds both kinds of failure, that
  // of the exchange and that of the answer, into one code.
  auto call = [&](MonitorKind kind, const ResourceRecord& r) {
    MonitorMessage m, reply;
    m.kind = kind;
    m.resource = r.name;
    auto t = by_type.find(FoldCase(r.type));
    if (t != by_type.end()) Intervals(r, *t->second, &m);
    DWORD e = Request(m, int64_t(ReadDword(r.name, u"PendingTimeout", kDefaultPendingMs)) + 5000, &reply);
    return e ? e : reply.status;
  };

  auto close_resource = [&](const std::u16string& name, bool deleted) { CloseInMonitor(name, deleted); };
  const std::u16string quorum = QuorumResource();
  // Opens the resource on this node when it is one of its possible owners (and closes it when it has
  // stopped being one); a failed Open waits kOpenRetryMs before it is tried again.
  auto open_here = [&](const ResourceRecord& r, const ResourceTypeRecord& t, Local l) {
    if (monitor_.empty()) return;
    // The database changes under the pass when another node renames or deletes the resource: a
    // name this pass listed may be gone by now. Only an answer read for it decides; otherwise the
    // next pass sees what the resource became (a rename is followed there, not taken for a close).
    bool possible = false;
    if (PossibleOwner(r.name, &possible) != ERROR_SUCCESS) return;
    if (!possible) {
      // One that is still running is not closed here; the stopping step of the pass deals with
      // those.
      if (l == Local::kOpen || l == Local::kFailed) close_resource(r.name, false);
      return;
    }
    if (l != Local::kClosed) {
      std::lock_guard lock(mu_);
      auto it = tracked_.find(FoldCase(r.name));
      // Already open in the current monitor. A record of an earlier generation goes on and is
      // opened again.
      if (it != tracked_.end() && it->second.generation == generation_) return;
    }
    {
      std::lock_guard lock(mu_);
      auto it = tracked_.find(FoldCase(r.name));
      if (it != tracked_.end() && it->second.open_retry_ms > WallClockMs()) return;
    }
    if (EnsureOpen(r, t) != ERROR_SUCCESS) {
      std::lock_guard lock(mu_);
      Tracked& tr = tracked_[FoldCase(r.name)];
      tr.name = r.name;
      tr.key = r.key;
      tr.open_retry_ms = WallClockMs() + kOpenRetryMs;
    }
  };

  // What runs here and must not (its group is another node's now, or it is offline or failed) stops
  // first, the resources that depend on others before those they depend on.
  std::map<std::u16string, LONG> states;  // by folded name
  // The states as listed when the pass began. A provider that comes online during this pass is
  // therefore seen as online by the next one.
  for (const ResourceRecord& r : resources) states[FoldCase(r.name)] = r.state;
  {
    std::vector<std::u16string> stop;
    for (const ResourceRecord& r : resources) {
      auto t = by_type.find(FoldCase(r.type));
      if (t == by_type.end() || t->second->dll.empty() || !running(local(r.name))) continue;
      bool mine = EqualNoCase(r.owner, node_);
      // A resource here may go on running in three states only: online pending, online and offline
      // pending. The last one is left for the orderly offline below and is not terminated.
      if (!mine || (r.state != ClusterResourceOnlinePending && r.state != ClusterResourceOnline &&
                    r.state != ClusterResourceOfflinePending)) {
        // DependentsFirst sorts by the recorded providers, so they are read before the sort.
        NoteProviders(r.name);
        stop.push_back(r.name);
      }
    }
    for (const std::u16string& name : DependentsFirst(stop)) {
      for (const ResourceRecord& r : resources) {
        if (r.name != name) continue;
        call(MonitorKind::kTerminate, r);
        set_local(r.name, Local::kOpen);
      }
    }
  }
  // Whether every resource that `r` depends on (`providers`) or that depends on it is in a state
  // `ok` accepts.
  auto related_all = [&](const std::u16string& name, bool providers, auto ok) {
    std::vector<std::u16string> related;
    // Dependencies that cannot be read count as not fulfilled, so the resource waits for another
    // pass rather than going ahead out of order.
    if (db_.ListDependencies(name, providers, &related) != ERROR_SUCCESS) return false;
    if (providers) {
      std::lock_guard lock(mu_);
      tracked_[FoldCase(name)].providers = related;
    }
    for (const std::u16string& n : related) {
      auto it = states.find(FoldCase(n));
      // A related resource missing from the list does not hold this one back.
      if (it != states.end() && !ok(it->second)) return false;
    }
    return true;
  };

  std::set<std::u16string> present;
  for (const ResourceRecord& r : resources) {
    // Entered before the type is looked at, so a resource whose type is unknown or has no DLL is
    // still not mistaken for a deleted one.
    present.insert(FoldCase(r.name));
    // Renamed through another node: what runs here follows the name (it is no deleted resource).
    bool renamed = false;
    {
      std::lock_guard lock(mu_);
      // The same key under another name is a rename. Without this the old name would turn up among
      // the deleted resources below, and the DLL would be told of a deletion.
      for (auto& [fold, t] : tracked_) renamed |= EqualNoCase(t.key, r.key) && t.name != r.name;
    }
    if (renamed) {
      DWORD answer = FollowRename(r, true);
      WriteClusterLog(root_, answer == ERROR_SUCCESS || answer == ERROR_INVALID_FUNCTION ? 0 : 1, r.name,
                      u"follows its new name; the resource DLL answered " + Number(answer));
    }
    auto t = by_type.find(FoldCase(r.type));
    if (t == by_type.end() || t->second->dll.empty()) continue;
    Local l = local(r.name);
    // The owner read with the state: a group taken over between two reads must not look like ours
    // with the new owner's pending online (both nodes would bring it up).
    bool mine = EqualNoCase(r.owner, node_);
    if (!mine) {
      ReleaseIfArbitrated(r.name);
      open_here(r, *t->second, l);
      continue;
    }
    switch (r.state) {
      case ClusterResourceOnlinePending:
        // Already running, or not to be started. The freeze is checked for each resource, because
        // TerminateAll may come in the middle of a pass.
        if (l == Local::kOnlining || l == Local::kOnline || monitor_.empty() || Frozen()) break;
        // Its providers come online first; it waits for them up to its pending time-out.
        if (!related_all(r.name, true, [](LONG st) { return st == ClusterResourceOnline; })) {
          if (WaitsTooLong(r.name)) HandleState(r.name, ClusterResourceFailed);
          break;
        }
        EndWait(r.name);
        // The order is open, arbitrate for the quorum resource, then online, and the first failure
        // skips the rest. Arbitration is given back before the failure is handled, so a restart or
        // another node can arbitrate anew.
        if (EnsureOpen(r, *t->second) != ERROR_SUCCESS ||
            (EqualNoCase(r.name, quorum) && Arbitrate(r) != ERROR_SUCCESS) ||
            call(MonitorKind::kOnline, r) != ERROR_SUCCESS) {
          ReleaseIfArbitrated(r.name);
          HandleState(r.name, ClusterResourceFailed);
          break;
        }
        // The monitor has accepted the request, but the resource is not online yet; its later
        // report changes the local state and the database.
        set_local(r.name, Local::kOnlining);
        break;
      case ClusterResourceOnline:
        // Online in the database with nothing running here: a new monitor or a restarted node.
        if (!running(l) && !monitor_.empty()) db_.ReportResourceState(r.name, node_, ClusterResourceOnlinePending);
        break;
      case ClusterResourceOfflinePending:
        if (l == Local::kOnlining || l == Local::kOnline) {
          // The resources that depend on it go offline first.
          auto stopped = [](LONG st) {
            return st != ClusterResourceOnline && st != ClusterResourceOnlinePending && st != ClusterResourceOfflinePending;
          };
          if (!related_all(r.name, false, stopped)) break;
          // An accepted request ends with the monitor's own report. If it is refused, the resource
          // is reported offline at once, and a later pass terminates it because it still runs here
          // while the database has it offline.
          if (call(MonitorKind::kOffline, r) == ERROR_SUCCESS) set_local(r.name, Local::kOfflining);
          else HandleState(r.name, ClusterResourceOffline);
        } else if (l != Local::kOfflining) {
          HandleState(r.name, ClusterResourceOffline);
        }
        break;
      default:  // offline or failed
        ReleaseIfArbitrated(r.name);
        open_here(r, *t->second, l);
        break;
    }
  }
  // Resources deleted meanwhile are closed in the monitor.
  std::vector<std::u16string> gone;
  {
    std::lock_guard lock(mu_);
    // Names are collected first and closed afterwards: closing locks mu_ and erases from this same
    // map.
    for (auto& [fold, t] : tracked_) {
      if (!present.count(fold)) gone.push_back(t.name);
    }
  }
  for (const auto& name : gone) close_resource(name, true);

  // Once a monitor has had the resources that exist opened, each type's DLL is told so, once a
  // monitor: what it still holds on this node for a resource deleted while the node was down (never
  // told of that deletion) may go.
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    // Waits for a connected monitor that has not been told yet; 0 means that there is nothing to
    // do in this pass.
    if (!monitor_.empty() && fd_ >= 0 && told_generation_ != generation_) generation = generation_;
  }
  if (!generation) return;
  for (const ResourceTypeRecord& t : types) {
    if (t.dll.empty()) continue;
    std::vector<uint8_t> out;
    DWORD returned = 0;
    TypeControl(t.name, CLUSCTL_RESOURCE_TYPE_RESOURCES_OPENED, {}, 0, &out, &returned);
  }
  std::lock_guard lock(mu_);
  // Stores the number read before the calls, so a monitor that took over in the meantime still
  // counts as not told and gets its turn in the next pass.
  told_generation_ = generation;
}

// Keeps a copy of the dependencies in the local record, so that a later shutdown can be ordered
// without the database. When they cannot be read, the copy from before stays.
void ResourceManager::NoteProviders(const std::u16string& resource) {
  std::vector<std::u16string> providers;
  if (db_.ListDependencies(resource, true, &providers) != ERROR_SUCCESS) return;
  std::lock_guard lock(mu_);
  tracked_[FoldCase(resource)].providers = std::move(providers);
}

// Sorts by rounds: each takes out the names on which no other remaining name depends. With B
// depending on A and C on B, the list A, B, C gives C in the first round, B in the second and A in
// the third. It reads the providers recorded in tracked_ and locks mu_ itself.
std::vector<std::u16string> ResourceManager::DependentsFirst(const std::vector<std::u16string>& names) {
  std::lock_guard lock(mu_);
  std::vector<std::u16string> out, left = names;
  auto provides_for = [&](const std::u16string& provider, const std::u16string& other) {
    auto it = tracked_.find(FoldCase(other));
    if (it == tracked_.end()) return false;
    const auto& providers = it->second.providers;
    return std::any_of(providers.begin(), providers.end(), [&](const std::u16string& p) { return EqualNoCase(p, provider); });
  };
  while (!left.empty()) {
    std::vector<std::u16string> next;
    for (const auto& n : left) {
      bool needed = std::any_of(left.begin(), left.end(), [&](const std::u16string& m) { return m != n && provides_for(n, m); });
      (needed ? next : out).push_back(n);
    }
    // A round that took nothing out would repeat forever, as each name left is needed by another
    // one.
    if (next.size() == left.size()) {  // a cycle: the rest as it comes
      out.insert(out.end(), next.begin(), next.end());
      break;
    }
    left = std::move(next);
  }
  return out;
}

// The first call starts the clock and answers false; later calls compare. With a limit of 180000
// and a start at 1000000, the answer is still false at 1180000 and true at 1180001. Answering true
// resets the clock, so a restart after the failure gets the full time again.
bool ResourceManager::WaitsTooLong(const std::u16string& resource) {
  const int64_t now = WallClockMs();
  const int64_t limit = int64_t(ReadDword(resource, u"PendingTimeout", kDefaultPendingMs));
  std::lock_guard lock(mu_);
  Tracked& t = tracked_[FoldCase(resource)];
  // The record may have been created just now, and the closing of deleted resources takes the name
  // from it.
  if (t.name.empty()) t.name = resource;
  if (!t.waiting_since_ms) {
    t.waiting_since_ms = now;
    WriteClusterLog(root_, 0, resource, u"waits for the resources it depends on");
    return false;
  }
  if (now - t.waiting_since_ms <= limit) return false;
  t.waiting_since_ms = 0;
  WriteClusterLog(root_, 2, resource, u"the resources it depends on did not come online within its pending time-out");
  return true;
}

void ResourceManager::EndWait(const std::u16string& resource) {
  std::lock_guard lock(mu_);
  auto it = tracked_.find(FoldCase(resource));
  if (it != tracked_.end()) it->second.waiting_since_ms = 0;
}

// Freezes first and terminates second: a pass checks the freeze before it starts a resource, and
// Reconcile terminates again what slipped through. Clearing resume_ cancels a Resume that has not
// taken effect. Nothing is started here again until the next Resume.
void ResourceManager::TerminateAll() {
  {
    std::lock_guard freeze(freeze_mu_);
    frozen_ = true;
    resume_ = false;
  }
  TerminateRunning();
}

bool ResourceManager::Frozen() {
  std::lock_guard freeze(freeze_mu_);
  return frozen_;
}

void ResourceManager::TerminateRunning() {
  std::vector<std::u16string> names;
  {
    std::lock_guard lock(mu_);
    for (auto& [fold, t] : tracked_) {
      if (t.state == Local::kOnlining || t.state == Local::kOnline || t.state == Local::kOfflining) names.push_back(t.name);
    }
  }
  // Without asking the database: in the order of the dependencies read last.
  TerminateHere(names);
}

// Terminates the named resources, dependents before their providers, and returns that order. Each
// is recorded as open afterwards whatever the answer, since a monitor that does not answer is
// itself ended by Request. The caller must not hold mu_.
std::vector<std::u16string> ResourceManager::TerminateHere(const std::vector<std::u16string>& names) {
  std::vector<std::u16string> ordered = DependentsFirst(names);
  for (const auto& name : ordered) {
    MonitorMessage m, reply;
    m.kind = MonitorKind::kTerminate;
    m.resource = name;
    Request(m, int64_t(ReadDword(name, u"PendingTimeout", kDefaultPendingMs)) + 5000, &reply);
    {
      std::lock_guard lock(mu_);
      tracked_[FoldCase(name)].state = Local::kOpen;
    }
    // Released after the resource has stopped, so that it does not run for a moment without its
    // hold on the quorum.
    ReleaseIfArbitrated(name);
  }
  return ordered;
}

void ResourceManager::Resume() {
  {
    std::lock_guard freeze(freeze_mu_);
    // Only a request: the thaw itself is left to Reconcile, which also drops the reports of the
    // frozen time.
    resume_ = true;
  }
  Wake();
}

bool ResourceManager::Idle() {
  std::lock_guard lock(mu_);
  for (auto& [fold, t] : tracked_) {
    if (t.state == Local::kOnlining || t.state == Local::kOnline || t.state == Local::kOfflining) return false;
  }
  return true;
}

// ---- controls ----

LONG ResourceManager::ReadNodeState(const std::u16string& node) {
  // A node that cannot be read is unknown, which callers must not take for down. When judge_ is
  // set, its verdict replaces the state stored in the record.
  NodeRecord n;
  if (db_.GetNode(node, WallClockMs(), &n) != ERROR_SUCCESS) return ClusterNodeStateUnknown;
  return judge_ ? judge_(n) : n.state;
}

// Picks who answers: the owner node if it is another one and up, otherwise the DLL on this node,
// and last the answer built from the registry. That last step is taken when the DLL does not
// handle the code and also when the monitor cannot be reached.
DWORD ResourceManager::Control(std::u16string_view resource, DWORD code, const std::vector<uint8_t>& in, DWORD room,
                               std::vector<uint8_t>* out, DWORD* returned) {
  out->clear();
  *returned = 0;
  ResourceRecord r;
  if (DWORD e = db_.GetResource(resource, &r)) return e;
  // The node that owns the resource's group runs it, and its DLL there answers for it (an online
  // resource refuses what it cannot take while online); the DLL opened on this node does not. The
  // owner is the one read with the resource: a second read of the group could name a node the group
  // has moved to (or from) since, and pair it with a resource record of before.
  if (!r.owner.empty() && !EqualNoCase(r.owner, node_) && ReadNodeState(r.owner) == ClusterNodeUp) {
    return ControlOnNode(r.owner, r.name, code, in, room, out, returned);
  }
  ResourceTypeRecord t;
  if (!FindType(r.type, &t)) return ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND;
  if (!t.dll.empty() && !monitor_.empty() && EnsureOpen(r, t) == ERROR_SUCCESS) {
    MonitorMessage m, reply;
    m.kind = MonitorKind::kControl;
    m.resource = r.name;
    m.code = code;
    m.data = in;
    // A larger room is cut to what one monitor message can carry.
    m.room = std::min<DWORD>(room, kMaxMonitorData);
    DWORD e = Request(m, int64_t(ReadDword(r.name, u"PendingTimeout", kDefaultPendingMs)) + 5000, &reply);
    if (e == ERROR_SUCCESS && reply.status != ERROR_INVALID_FUNCTION) {
      *out = std::move(reply.data);
      *returned = reply.bytes_returned;
      return reply.status;
    }
  }
  std::vector<uint8_t> answer;
  if (DWORD e = DefaultControl(r, code, in, &answer)) return e;
  *returned = DWORD(answer.size());
  // The caller learns the size needed from *returned while out stays empty, so it can ask again
  // with enough room: an answer of 120 bytes for a room of 100 gives 120 and ERROR_MORE_DATA.
  if (answer.size() > room) return ERROR_MORE_DATA;
  *out = std::move(answer);
  return ERROR_SUCCESS;
}

namespace {

// One resource control sent to the cluster service of `node`, bounded by timeout_ms; the output
// goes to answer (its size is the room), its size to *bytes.
DWORD CallResourceControl(const std::u16string& node, const std::u16string& resource, DWORD code,
                          const std::vector<uint8_t>& in, DWORD timeout_ms, std::vector<UCHAR>* answer, LONG* bytes) {
  RPC_WSTR text = nullptr;
  if (RPC_STATUS s = RpcStringBindingComposeW(nullptr, u"ncacn_np", node.c_str(), kClusSvcEndpoint, nullptr, &text))
    return DWORD(s);
  RPC_BINDING_HANDLE binding = nullptr;
  RPC_STATUS s = RpcBindingFromStringBindingW(text, &binding);
  RpcStringFreeW(&text);
  if (s) return DWORD(s);
  // Set before the call is made. The thread that makes it is detached and nobody can cancel it, so
  // this bound is what ends it.
  if ((s = RpcBindingSetOption(binding, RPC_C_OPT_CALL_TIMEOUT, timeout_ms)) != RPC_S_OK) {
    RpcBindingFree(&binding);
    return DWORD(s);
  }
  DWORD e = RpcExceptionGuard([&] {
    // Empty input and an empty answer buffer go as null pointers with length 0.
    return stub::ClusResourceControl(binding, resource.c_str(), LONG(code), in.empty() ? nullptr : in.data(),
                                     LONG(in.size()), answer->empty() ? nullptr : answer->data(), LONG(answer->size()),
                                     bytes);
  });
  RpcBindingFree(&binding);
  return e;
}

}  // namespace

// Makes the call on a thread of its own and watches the owner's state meanwhile, so the caller
// need not sit out the full time-out when the owner goes down.
DWORD ResourceManager::ControlOnNode(const std::u16string& node, const std::u16string& resource, DWORD code,
                                     const std::vector<uint8_t>& in, DWORD room, std::vector<uint8_t>* out,
                                     DWORD* returned) {
  // What the call's thread and this one share: the call's thread may outlive this wait (and the
  // manager), so it holds copies of everything it uses.
  struct Pending {
    // Guards done, status and bytes. The answer buffer is filled without it, which works because
    // this side reads the buffer only after it has seen done under the lock.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    DWORD status = 0;
    std::vector<UCHAR> answer;
    LONG bytes = 0;
  };
  auto pending = std::make_shared<Pending>();
  pending->answer.resize(std::min<DWORD>(room, kMaxMonitorData));
  // The owner waits for its monitor at most the resource's pending time-out plus 5 s.
  const uint64_t bound = uint64_t(ReadDword(resource, u"PendingTimeout", kDefaultPendingMs)) + 5000 + kNodeCallMarginMs;
  // Summed in 64 bits and then capped. In 32 bits a pending time-out of 4294967295 plus 5000 would
  // wrap to 4999 and cut the call short.
  const DWORD timeout_ms = DWORD(std::min<uint64_t>(bound, UINT32_MAX));
  try {
    std::thread([pending, node, resource, code, in, timeout_ms] {
      LONG bytes = 0;
      DWORD e = CallResourceControl(node, resource, code, in, timeout_ms, &pending->answer, &bytes);
      std::lock_guard lock(pending->mu);
      pending->status = e;
      pending->bytes = bytes;
      pending->done = true;
      pending->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  std::unique_lock lock(pending->mu);
  // Wakes every kOwnerCheckMs to look at the owner. The lock is dropped for that look, because the
  // database may take its time and the call's thread needs the lock to deliver its result.
  while (!pending->cv.wait_for(lock, std::chrono::milliseconds(kOwnerCheckMs), [&] { return pending->done; })) {
    lock.unlock();
    const LONG state = ReadNodeState(node);
    // An unknown state is no proof that the owner is gone, so the wait goes on.
    bool gone = state != ClusterNodeStateUnknown && state != ClusterNodeUp;
    lock.lock();
    // An owner whose lease lapsed will not answer: the call is left to end at its bound.
    if (gone && !pending->done) return DWORD(RPC_S_CALL_FAILED);
  }
  *returned = DWORD(std::max<LONG>(pending->bytes, 0));
  // Copies no more than the buffer holds, even if the owner names a larger size. With another
  // status the size is still passed on, without data.
  if (pending->status == ERROR_SUCCESS)
    out->assign(pending->answer.begin(), pending->answer.begin() + std::min<size_t>(*returned, pending->answer.size()));
  return pending->status;
}

// Unlike a resource control, this is answered on the node that receives it, as a type has no
// owner. The DLL comes first; if it does not handle the code or the monitor cannot be reached, the
// private properties in the registry answer.
DWORD ResourceManager::TypeControl(std::u16string_view type, DWORD code, const std::vector<uint8_t>& in, DWORD room,
                                   std::vector<uint8_t>* out, DWORD* returned) {
  out->clear();
  *returned = 0;
  ResourceTypeRecord t;
  if (!FindType(type, &t)) return ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND;
  if (!t.dll.empty() && !monitor_.empty()) {
    MonitorMessage m, reply;
    m.kind = MonitorKind::kTypeControl;
    m.type = t.name;
    m.dll = t.dll;
    m.code = code;
    m.data = in;
    m.room = std::min<DWORD>(room, kMaxMonitorData);
    DWORD e = Request(m, 30000, &reply);
    if (e == ERROR_SUCCESS && reply.status != ERROR_INVALID_FUNCTION) {
      *out = std::move(reply.data);
      *returned = reply.bytes_returned;
      return reply.status;
    }
  }
  if (ClusControlObject(code) != CLUS_OBJECT_RESOURCE_TYPE) return ERROR_INVALID_FUNCTION;
  return ObjectControl(ResourceTypeKeyPath(t.name), code, in, room, out, returned);
}

DWORD ResourceManager::NodeControl(std::u16string_view node, DWORD code, const std::vector<uint8_t>& in, DWORD room,
                                   std::vector<uint8_t>* out, DWORD* returned) {
  out->clear();
  *returned = 0;
  NodeRecord n;
  // Looked up first, so that an unknown node gives its own error and the key path is built from
  // the name as the database spells it. No DLL is involved for nodes or groups.
  if (DWORD e = db_.GetNode(node, WallClockMs(), &n)) return e;
  if (ClusControlObject(code) != CLUS_OBJECT_NODE) return ERROR_INVALID_FUNCTION;
  return ObjectControl(NodeKeyPath(n.name), code, in, room, out, returned);
}

DWORD ResourceManager::GroupControl(std::u16string_view group, DWORD code, const std::vector<uint8_t>& in, DWORD room,
                                    std::vector<uint8_t>* out, DWORD* returned) {
  out->clear();
  *returned = 0;
  GroupRecord g;
  if (DWORD e = db_.GetGroup(group, &g)) return e;
  // The object encoded in the control code must match: a code meant for a resource is refused here
  // even if its function is one that PrivateProperties knows.
  if (ClusControlObject(code) != CLUS_OBJECT_GROUP) return ERROR_INVALID_FUNCTION;
  return ObjectControl(GroupKeyPath(g.name), code, in, room, out, returned);
}

// Shared by types, nodes and groups. An answer that does not fit leaves out empty and gives the
// needed size in *returned.
DWORD ResourceManager::ObjectControl(const std::u16string& key_path, DWORD code, const std::vector<uint8_t>& in,
                                     DWORD room, std::vector<uint8_t>* out, DWORD* returned) {
  std::vector<uint8_t> answer;
  DWORD e = PrivateProperties(key_path, ClusControlFunction(code), in, &answer);
  if (e != ERROR_SUCCESS) return e;
  *returned = DWORD(answer.size());
  if (answer.size() > room) return ERROR_MORE_DATA;
  *out = std::move(answer);
  return ERROR_SUCCESS;
}

// Reads and writes the values under the object's Parameters subkey, converting between registry
// types and property list formats. It takes the function part of the control code, so the same
// code serves each kind of object.
DWORD ResourceManager::PrivateProperties(const std::u16string& key_path, DWORD function,
                                         const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  registry::Store& store = db_.Registry();
  const std::u16string params_path = key_path + u"\\Parameters";
  auto read_all = [&](std::vector<registry::NamedValue>* values) {
    values->clear();
    registry::KeyId key;
    // No Parameters key means no private properties: the caller gets an empty list and no error.
    if (store.OpenKey(db_.RegistryRoot(), params_path, &key) != ERROR_SUCCESS) return;
    registry::NamedValue v;
    for (uint32_t i = 0; store.EnumValue(key, i, &v) == ERROR_SUCCESS; ++i) values->push_back(v);
  };
  switch (function) {
    case CLUSCTL_FUNCTION_ENUM_PRIVATE_PROPERTIES: {
      std::vector<registry::NamedValue> values;
      read_all(&values);
      std::vector<std::u16string> names;
      for (auto& v : values) {
        // Values whose registry type has no property list format are left out, here and in the
        // full list below, so the two agree.
        if (FormatOfRegistryType(v.value.type)) names.push_back(v.name);
      }
      *out = PropertyListBuilder::StringValueList(names);
      return ERROR_SUCCESS;
    }
    case CLUSCTL_FUNCTION_GET_PRIVATE_PROPERTIES: {
      std::vector<registry::NamedValue> values;
      read_all(&values);
      PropertyListBuilder list;
      for (auto& v : values) {
        if (DWORD format = FormatOfRegistryType(v.value.type)) list.AddRaw(v.name, format, v.value.data.data(), v.value.data.size());
      }
      *out = list.Finish();
      return ERROR_SUCCESS;
    }
    case CLUSCTL_FUNCTION_VALIDATE_PRIVATE_PROPERTIES:
    case CLUSCTL_FUNCTION_SET_PRIVATE_PROPERTIES: {
      std::vector<Property> props;
      if (DWORD e = ParsePropertyList(in.data(), in.size(), &props)) return e;
      // Validation ends here, before the key is created: a list that can be parsed is accepted and
      // nothing is written.
      if (function == CLUSCTL_FUNCTION_VALIDATE_PRIVATE_PROPERTIES) return ERROR_SUCCESS;
      registry::KeyId key;
      if (DWORD e = store.CreateKey(db_.RegistryRoot(), params_path, &key)) return e;
      for (const Property& p : props) {
        if (DWORD e = store.SetValue(key, p.name, RegistryTypeOfFormat(p.format), p.data.data(), p.data.size())) return e;
      }
      return ERROR_SUCCESS;
    }
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

// Answers a resource control from the database and the registry when no DLL did. Codes that are
// not listed give ERROR_INVALID_FUNCTION.
DWORD ResourceManager::DefaultControl(const ResourceRecord& r, DWORD code, const std::vector<uint8_t>& in,
                                      std::vector<uint8_t>* out) {
  registry::Store& store = db_.Registry();
  std::u16string key_path = ResourceKeyPath(r.key);
  switch (code) {
    case CLUSCTL_RESOURCE_GET_NAME:
      *out = StringBytes(r.name);
      return ERROR_SUCCESS;
    case CLUSCTL_RESOURCE_GET_RESOURCE_TYPE:
      *out = StringBytes(r.type);
      return ERROR_SUCCESS;
    case CLUSCTL_RESOURCE_ENUM_PRIVATE_PROPERTIES:
    case CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES:
    case CLUSCTL_RESOURCE_VALIDATE_PRIVATE_PROPERTIES:
      return PrivateProperties(key_path, ClusControlFunction(code), in, out);
    case CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES: {
      if (DWORD e = PrivateProperties(key_path, ClusControlFunction(code), in, out)) return e;
      // Announced after the values are stored, so that whoever reads on the notice finds the new
      // ones.
      db_.NoteChange(CLUSTER_CHANGE_RESOURCE_PROPERTY, r.name);
      // Stored; what runs now keeps the values it read until the resource's next online.
      ResourceRecord now;
      if (db_.GetResource(r.name, &now) == ERROR_SUCCESS &&
          (now.state == ClusterResourceOnline || now.state == ClusterResourceOnlinePending))
        return ERROR_RESOURCE_PROPERTIES_STORED;
      return ERROR_SUCCESS;
    }
    case CLUSCTL_RESOURCE_GET_COMMON_PROPERTIES: {
      ResourceTypeRecord t;
      FindType(r.type, &t);
      PropertyListBuilder list;
      for (const CommonProperty& p : kCommonProperties) {
        // The poll intervals depend on the resource's type, so the table's 0 is replaced here
        // before the stored value is looked up.
        DWORD fallback = p.fallback;
        if (std::u16string_view(p.name) == u"LooksAlivePollInterval") fallback = t.looks_alive_ms;
        if (std::u16string_view(p.name) == u"IsAlivePollInterval") fallback = t.is_alive_ms;
        list.AddDword(p.name, ReadDword(r.name, p.name, fallback));
      }
      *out = list.Finish();
      return ERROR_SUCCESS;
    }
    case CLUSCTL_RESOURCE_SET_COMMON_PROPERTIES: {
      std::vector<Property> props;
      if (DWORD e = ParsePropertyList(in.data(), in.size(), &props)) return e;
      // The whole list is checked before the first value is written, so one bad entry leaves the
      // key as it was. RestartAction takes 0 to 2; the others, being times and a count, must not
      // be 0. So RestartAction 3 and PendingTimeout 0 are both refused.
      for (const Property& p : props) {
        DWORD v = 0;
        auto known = std::find_if(std::begin(kCommonProperties), std::end(kCommonProperties),
                                  [&](const CommonProperty& c) { return EqualNoCase(c.name, p.name); });
        if (known == std::end(kCommonProperties) || !p.AsDword(&v)) return ERROR_INVALID_PARAMETER;
        if (EqualNoCase(p.name, u"RestartAction") && v > 2) return ERROR_INVALID_PARAMETER;
        if (!EqualNoCase(p.name, u"RestartAction") && v == 0) return ERROR_INVALID_PARAMETER;
      }
      registry::KeyId key;
      if (DWORD e = store.CreateKey(db_.RegistryRoot(), key_path, &key)) return e;
      for (const Property& p : props) {
        if (DWORD e = store.SetValue(key, p.name, RegistryTypeOfFormat(p.format), p.data.data(), p.data.size())) return e;
      }
      // An empty list changes nothing and so announces nothing.
      if (!props.empty()) db_.NoteChange(CLUSTER_CHANGE_RESOURCE_PROPERTY, r.name);
      return ERROR_SUCCESS;
    }
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace zhk::cluster
