// zhk-node's service control (see node/service_manager.h).
#include "node/service_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "node/node.h"
#include "rpc/rpc.h"
#include "win32/device.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/process.h"
#include "win32/service_wire.h"
#include "win32/wait.h"

namespace zhk::node {
namespace {

using Clock = std::chrono::steady_clock;
using registry::KeyId;
using registry::Value;
using win32::scm::ChannelKind;
using win32::scm::ChannelMessage;

constexpr char16_t kServicesKey[] = u"MACHINE\\SYSTEM\\CurrentControlSet\\Services";
constexpr int kConnectTimeoutMs = 30000;  // for the program to reach its dispatcher
// Without this floor a report with a wait hint of 0 would be overdue almost at once.
constexpr int kMinHintMs = 1000;          // the least time a report buys
// Connections that wait for a service's answer count too; Accept closes those beyond the limit.
constexpr size_t kMaxClients = 32;

// Service names are compared without regard to case, and the folding works on UTF-16, hence the
// conversion of both sides.
bool SameName(std::string_view a, std::string_view b) { return EqualNoCase(FromUtf8(a), FromUtf8(b)); }

int MsSince(Clock::time_point t) {
  return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("zhk-node: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
}

}  // namespace

// A service program from its start until Finish, which removes the record from running_ and so
// destroys it. Whoever calls Pump in between must look the service up again by name, because a
// Service pointer may be gone afterwards; StopService is the exception, as `stopping` keeps
// CheckTimers from finishing its service.
struct ServiceManager::Service {
  std::string name;  // as registered
  DWORD type = 0;
  std::vector<std::string> depends;
  HANDLE process = nullptr;
  pid_t pid = 0;
  int channel = -1;
  bool hello = false;      // the program reached its dispatcher
  bool stopping = false;
  // Set once the program itself reports SERVICE_STOPPED. Finish then keeps the exit codes it
  // reported; without it an end that nobody asked for is recorded as ERROR_PROCESS_ABORTED.
  bool reported_stop = false;
  SERVICE_STATUS status{};
  // started_at stays fixed and measures the time to reach the dispatcher; progress_at moves with
  // each accepted report, so a service that keeps reporting keeps gaining time.
  Clock::time_point started_at, progress_at;
  int allowance_ms = 0;    // from progress_at
  struct Control {
    int client = -1;       // -1: zhk-node's own, or the caller gave up
    DWORD control = 0;
  };
  // One control is in flight at a time, because an answer carries no mark of which control it
  // belongs to: it is matched with the head. The others wait in order of arrival.
  std::deque<Control> controls;  // the head is with the service when control_sent
  bool control_sent = false;
  Clock::time_point control_sent_at;
};

struct ServiceManager::Client {
  int fd = -1;
  // While set, Pump does not poll the connection, so a nested Pump cannot read a second request
  // from it before the first is answered.
  bool busy = false;  // its request is being served or waits for a service
};

ServiceManager::ServiceManager(std::string root, int stop_timeout_s, const std::atomic<bool>* stop)
    : root_(std::move(root)), stop_timeout_ms_(stop_timeout_s * 1000), stop_(stop) {}

// The socket file goes while the lock is still held. Were the lock released first, a new
// supervisor could already have bound its own socket at that path, and the unlink would remove
// that one.
ServiceManager::~ServiceManager() {
  for (auto& c : clients_) close(c->fd);
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(win32::scm::ControlSocketPath(root_).c_str());
  }
  if (lock_fd_ >= 0) close(lock_fd_);
}

// Opens the registry, takes the supervisor lock, clears what an earlier run left in the run
// directory and then listens on the control socket. Stale files and the old socket may be removed
// only after the lock is held, since before that they could belong to a running supervisor. On
// false, `error` holds the reason and the destructor releases what was opened.
bool ServiceManager::Open(std::string* error) {
  DWORD e = 0;
  store_ = registry::Store::Open(root_ + "/" + registry::kStoreFileName, {}, &e);
  if (!store_) {
    *error = "cannot open the registry (error " + std::to_string(e) + ")";
    return false;
  }
  registry::SetNodeStore(store_.get());
  std::string lock = win32::scm::SupervisorLockPath(root_);
  // Only this user opens the lock: a process that opens it can hold it, shared, for as long as it
  // likes, and no zhk-node could start the node meanwhile (others learn whether it is held from
  // the kernel's list of locks, SupervisorRunning).
  lock_fd_ = open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // flock does not wait here, so a second supervisor fails at once. The kernel drops the lock when
  // the holder ends, however it ends; O_CLOEXEC keeps started programs from inheriting the
  // descriptor and holding the lock on.
  if (lock_fd_ < 0 || flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    *error = "another zhk-node is starting or running the node at " + root_ + " (it holds " + lock + ")";
    return false;
  }
  // The mode given to open applies only when the file is created; a lock file that already existed
  // gets its mode here.
  fchmod(lock_fd_, 0600);
  // State files of an earlier run.
  if (DIR* d = opendir((root_ + "/run").c_str())) {
    while (dirent* entry = readdir(d)) {
      std::string n = entry->d_name;
      if (n.ends_with(".status") || n.ends_with(".status.tmp")) unlink((root_ + "/run/" + n).c_str());
    }
    closedir(d);
  }

  std::string path = win32::scm::ControlSocketPath(root_);
  sockaddr_un addr{};
  // The terminating zero needs room as well: with the 108 bytes Linux gives sun_path, a path of
  // 107 bytes fits and one of 108 is refused.
  if (path.size() >= sizeof addr.sun_path) {
    *error = "socket path too long: " + path;
    return false;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A socket file left behind by an earlier run would make bind fail with "address in use".
  unlink(path.c_str());
  listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // The socket file is created with mode 0600 (0777 without 0177), so there is no moment in which
  // other users could connect between bind and a later chmod.
  mode_t old = umask(0177);
  bool bound = listen_fd_ >= 0 && bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  umask(old);
  if (!bound || listen(listen_fd_, 16) != 0) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    return false;
  }
  gid_t admins;
  // The group changes first and the mode after it; the other way round, the file's former group
  // would briefly have access. If there is no such group or chown fails, the socket stays with its
  // owner alone.
  if (win32::NodeAdministratorsGid(&admins) && chown(path.c_str(), uid_t(-1), admins) == 0) {
    chmod(path.c_str(), 0660);
  }
  return true;
}

// Compares the drivers the kernel host really has with the registry. Those found under \Driver are
// remembered in loaded_drivers_ and get a running status; those that should have been loaded and
// are absent get a stopped status and a line in the result. The first pass has to be complete
// before the second, which treats whatever is not in loaded_drivers_ as a failure.
std::vector<std::string> ServiceManager::NoteLoadedDrivers(const std::string& host_log) {
  std::vector<std::string> failures;
  KeyId services;
  if (store_->OpenKey(registry::kRegistryKey, kServicesKey, &services) != ERROR_SUCCESS) return failures;
  std::vector<win32::KernelNameEntry> entries;
  if (win32::ListKernelNameSpace(u"\\Driver", &entries) == ERROR_SUCCESS) {
    for (const auto& entry : entries) {
      if (entry.type != u"Driver") continue;
      std::u16string name = entry.path.substr(entry.path.rfind(u'\\') + 1);
      KeyId key;
      Value v;
      DWORD type = 0;
      // Objects without a service key, or whose key is not of a driver type, are passed over: they
      // have no status to publish.
      if (!win32::ValidServiceName(name) || store_->OpenKey(services, name, &key) != ERROR_SUCCESS ||
          store_->GetValue(key, u"Type", &v) != ERROR_SUCCESS || !v.AsDword(&type) || !(type & SERVICE_DRIVER)) {
        continue;
      }
      std::u16string path;
      store_->KeyPath(key, &path);
      // Stored with its case folded, as the lookups fold theirs, so a dependency may spell the
      // driver's name in another case.
      loaded_drivers_.insert(FoldCase(name));
      SERVICE_STATUS s{type, SERVICE_RUNNING, 0, 0, 0, 0, 0};
      // The name comes from the key's path and thus has the registry's spelling, which also names
      // the status file. The process id is 0 because a driver has no process of its own.
      PutStatus(ToUtf8(path.substr(path.rfind(u'\\') + 1)), s, 0);
    }
  }
  // The drivers the host was to load at its start (a kernel driver of boot, system or automatic start
  // with a module) and did not.
  std::u16string name;
  for (DWORD i = 0; store_->EnumKey(services, i, &name) == ERROR_SUCCESS; ++i) {
    KeyId key;
    Value v;
    DWORD type = 0, start = 0;
    std::u16string image;
    // Start values count upwards from boot (0) over system (1) to automatic (2), so the comparison
    // below leaves out drivers started on demand (3) and disabled ones (4).
    if (loaded_drivers_.count(FoldCase(name)) || !win32::ValidServiceName(name) ||
        store_->OpenKey(services, name, &key) != ERROR_SUCCESS || store_->GetValue(key, u"Type", &v) != ERROR_SUCCESS ||
        !v.AsDword(&type) || !(type & SERVICE_KERNEL_DRIVER) || store_->GetValue(key, u"Start", &v) != ERROR_SUCCESS ||
        !v.AsDword(&start) || start > SERVICE_AUTO_START || store_->GetValue(key, u"ImagePath", &v) != ERROR_SUCCESS ||
        !v.AsString(&image)) {
      continue;
    }
    const std::string driver = ToUtf8(name);
    const std::string mark = "driver " + driver + " not loaded (0x";
    std::string line;
    std::istringstream lines(host_log);
    for (std::string l; std::getline(lines, l);) {
      // The last matching line wins, should the log hold several for one driver.
      if (l.find(mark) != std::string::npos) line = l;
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // The mark ends in "0x", so parsing begins at the first hexadecimal digit and stops at the
    // first character that is none: "(0xC0000034)" gives 0xC0000034. With no line in the log the
    // general STATUS_UNSUCCESSFUL stands.
    if (!line.empty()) status = NTSTATUS(std::strtoul(line.c_str() + line.find(mark) + mark.size(), nullptr, 16));
    SERVICE_STATUS s{type, SERVICE_STOPPED, 0, RtlNtStatusToDosError(status), 0, 0, 0};
    PutStatus(driver, s, 0);
    char head[128];
    std::snprintf(head, sizeof head, "the driver %s did not load (status 0x%08X)", driver.c_str(), ULONG(status));
    failures.push_back(std::string(head) + (line.empty() ? "" : "; kernel-host.log: " + line));
  }
  return failures;
}

// Completes a deletion that had to wait for the service to end. Finish calls it after each end and
// StartAutomatic for marks left from before; a missing key or a DeleteFlag of 0 leaves everything
// as it is. The pending status write is dropped too, or CheckTimers would create the status file
// again.
void ServiceManager::RemoveIfMarked(const std::string& name) {
  KeyId services, key;
  Value v;
  DWORD flag = 0;
  if (store_->OpenKey(registry::kRegistryKey, kServicesKey, &services) == ERROR_SUCCESS &&
      store_->OpenKey(services, FromUtf8(name), &key) == ERROR_SUCCESS &&
      store_->GetValue(key, u"DeleteFlag", &v) == ERROR_SUCCESS && v.AsDword(&flag) && flag) {
    if (store_->DeleteKey(key, u"", true) == ERROR_SUCCESS) {
      unwritten_status_.erase(name);
      unlink(win32::scm::StatusFilePath(root_, name).c_str());
      Log("%s removed (it was marked for deletion)", name.c_str());
    }
  }
}

// Collects the names first and acts afterwards, since deleting keys during an index-based
// enumeration would shift the later entries and skip some. Marked services are removed before the
// first start, so a dependency on one of them finds no service.
void ServiceManager::StartAutomatic() {
  KeyId services;
  if (store_->OpenKey(registry::kRegistryKey, kServicesKey, &services) != ERROR_SUCCESS) return;
  std::vector<std::string> automatic;
  std::u16string name;
  for (std::uint32_t i = 0; store_->EnumKey(services, i, &name) == ERROR_SUCCESS; ++i) {
    KeyId key;
    Value v;
    DWORD type = 0, start = 0, flag = 0;
    if (store_->OpenKey(services, name, &key) != ERROR_SUCCESS) continue;
    if (store_->GetValue(key, u"Type", &v) != ERROR_SUCCESS || !v.AsDword(&type)) continue;
    if (store_->GetValue(key, u"DeleteFlag", &v) == ERROR_SUCCESS && v.AsDword(&flag) && flag) {
      automatic.push_back("\x01" + ToUtf8(name));  // removed below, outside the enumeration
      continue;
    }
    if (!(type & SERVICE_WIN32)) continue;
    if (store_->GetValue(key, u"Start", &v) != ERROR_SUCCESS || !v.AsDword(&start) || start != SERVICE_AUTO_START) {
      continue;
    }
    if (!win32::ValidServiceName(name)) {
      Log("service name %s is not usable; skipped", ToUtf8(name).c_str());
      continue;
    }
    automatic.push_back(ToUtf8(name));
  }
  for (const std::string& n : automatic) {
    if (n[0] == '\x01') RemoveIfMarked(n.substr(1));
  }
  for (const std::string& n : automatic) {
    if (stop_->load()) return;
    // The result is kept with the name, because AutomaticFailures treats a service that was
    // refused differently from one whose program ended.
    if (n[0] != '\x01') automatic_.push_back({n, StartService(n, {})});
  }
}

// Pumps until no automatic service that was started is on its way any more, a stop is asked for or
// limit_ms has passed, and then describes those whose program has ended. One still pending at the
// limit is not counted as a failure.
std::vector<std::string> ServiceManager::AutomaticFailures(int limit_ms) {
  auto begin = Clock::now();
  for (;;) {
    bool settled = true;
    for (const Automatic& a : automatic_) {
      Service* s = Find(a.name);
      if (!a.error && s && s->process && s->status.dwCurrentState != SERVICE_RUNNING) settled = false;
    }
    if (settled || stop_->load() || MsSince(begin) > limit_ms) break;
    Pump(50);
  }
  std::vector<std::string> failures;
  for (const Automatic& a : automatic_) {
    // One that was not started (a dependency missing, say) is logged as such and the node runs on.
    const std::string& name = a.name;
    Service* s = Find(name);
    if (a.error || (s && s->process)) continue;  // runs, or is still on its way
    std::string line = "the service " + name + " did not start";
    if (auto it = ended_.find(name); it != ended_.end()) {
      // The first number is the program's exit code, the second the Win32 exit code it reported
      // itself, which Finish sets to 0 if it reported none.
      line += ": its program ended (exit code " + std::to_string(it->second.first);
      if (it->second.second) line += ", error " + std::to_string(it->second.second);
      line += ")";
    }
    // What the program said last (its log holds this run's output only).
    std::ifstream log(root_ + "/log/" + name + ".log");
    std::string last;
    for (std::string l; std::getline(log, l);) {
      if (!l.empty()) last = l;
    }
    if (!last.empty()) line += "; " + name + ".log: " + last;
    failures.push_back(line);
  }
  return failures;
}

// Returns a borrowed pointer, or null if no such service is in running_. Treat it as invalid after
// any Pump, which may finish and destroy the service.
ServiceManager::Service* ServiceManager::Find(std::string_view name) {
  for (auto& s : running_) {
    if (SameName(s->name, name)) return s.get();
  }
  return nullptr;
}

// Starts a service after its dependencies, recursively, and returns once the program is launched,
// not once it runs: the status is then start pending and WaitRunning follows the rest. `chain`
// holds the names whose start led here. With A needing B and B needing A, the third call gets {A,
// B} and the name A, and ends with ERROR_CIRCULAR_DEPENDENCY. Pump runs during the waits, so
// clients are served in the meantime.
DWORD ServiceManager::StartService(const std::string& name, std::vector<std::string> chain) {
  if (SameName(name, "RPCSS")) return ERROR_SERVICE_ALREADY_RUNNING;  // the RPC stand-in is always there
  for (const std::string& c : chain) {
    if (SameName(c, name)) {
      Log("%s not started: its dependencies form a circle", chain[0].c_str());
      return ERROR_CIRCULAR_DEPENDENCY;
    }
  }
  if (Service* s = Find(name)) {
    if (!s->process) return ERROR_SERVICE_NOT_ACTIVE;
    if (s->status.dwCurrentState != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
    // It has reported itself stopped and its program is still ending: the new start waits for that.
    if (!WaitEnded(name)) return ERROR_SERVICE_ALREADY_RUNNING;
  }
  KeyId services, key;
  Value v;
  std::u16string wide = FromUtf8(name);
  if (!win32::ValidServiceName(wide) ||
      store_->OpenKey(registry::kRegistryKey, kServicesKey, &services) != ERROR_SUCCESS ||
      store_->OpenKey(services, wide, &key) != ERROR_SUCCESS) {
    return ERROR_SERVICE_DOES_NOT_EXIST;
  }
  auto s = std::make_unique<Service>();
  std::u16string path;
  DWORD start = SERVICE_DEMAND_START, flag = 0;
  if (store_->GetValue(key, u"Type", &v) != ERROR_SUCCESS || !v.AsDword(&s->type)) return ERROR_SERVICE_DOES_NOT_EXIST;
  store_->KeyPath(key, &path);
  // Takes the registry's spelling in place of the caller's, so that the log, pid and status files
  // have one name however the request was written.
  s->name = ToUtf8(path.substr(path.rfind(u'\\') + 1));
  if (store_->GetValue(key, u"DeleteFlag", &v) == ERROR_SUCCESS && v.AsDword(&flag) && flag) {
    return ERROR_SERVICE_MARKED_FOR_DELETE;
  }
  if (s->type & SERVICE_DRIVER) {
    // The kernel host loads its drivers when it starts, not later.
    return loaded_drivers_.count(FoldCase(wide)) ? ERROR_SERVICE_ALREADY_RUNNING : ERROR_NOT_SUPPORTED;
  }
  // A missing or unreadable Start value leaves the default, start on demand, and does not prevent
  // the start.
  if (store_->GetValue(key, u"Start", &v) == ERROR_SUCCESS) v.AsDword(&start);
  if (start == SERVICE_DISABLED) {
    Log("%s not started: it is disabled", s->name.c_str());
    return ERROR_SERVICE_DISABLED;
  }
  std::u16string image;
  std::vector<std::u16string> args, depends;
  if (store_->GetValue(key, u"ImagePath", &v) != ERROR_SUCCESS || !v.AsString(&image) || image.empty() ||
      image[0] != u'/') {
    Log("%s not started: it has no absolute ImagePath", s->name.c_str());
    return ERROR_BAD_PATHNAME;
  }
  if (store_->GetValue(key, u"Arguments", &v) == ERROR_SUCCESS) v.AsMultiString(&args);
  if (store_->GetValue(key, u"DependOnService", &v) == ERROR_SUCCESS) v.AsMultiString(&depends);
  for (const std::u16string& d : depends) {
    if (!d.empty()) s->depends.push_back(ToUtf8(d));
  }

  // `chain` is this call's own copy, so two dependencies side by side do not see each other in it;
  // a service that both of them need is not taken for a circle.
  chain.push_back(s->name);
  for (const std::string& d : s->depends) {
    DWORD e = StartService(d, chain);
    if (e == ERROR_SERVICE_DOES_NOT_EXIST) {
      Log("%s not started: it depends on %s, which is not a service of this node", s->name.c_str(), d.c_str());
      return ERROR_SERVICE_DEPENDENCY_FAIL;
    }
    // A dependency that already runs is as good as one just started. Of the failures only the
    // circle is passed on unchanged; the others become ERROR_SERVICE_DEPENDENCY_FAIL, with the
    // cause in the log.
    if (e != ERROR_SUCCESS && e != ERROR_SERVICE_ALREADY_RUNNING) {
      Log("%s not started: its dependency %s did not start (error %u)", s->name.c_str(), d.c_str(), e);
      return e == ERROR_CIRCULAR_DEPENDENCY ? e : ERROR_SERVICE_DEPENDENCY_FAIL;
    }
    DWORD state = SERVICE_RUNNING;
    // Loaded drivers and RPCSS have no entry in running_, so Find gives null and there is nothing
    // to wait for.
    if (Find(d) && !WaitRunning(d, &state)) {
      Log("%s not started: its dependency %s is %s, not running", s->name.c_str(), d.c_str(),
          win32::ServiceStateName(state));
      return ERROR_SERVICE_DEPENDENCY_FAIL;
    }
    if (stop_->load()) return ERROR_SERVICE_DEPENDENCY_FAIL;
  }

  int pair[2];
  // SOCK_SEQPACKET keeps message boundaries, so one recv gives one ChannelMessage. Both ends close
  // on exec; the program gets its end through pass_descriptor and learns the number from the
  // environment.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  win32::ProcessOptions options;
  std::u16string log = FromUtf8(root_ + "/log/" + s->name + ".log");
  options.stdout_path = log;
  options.stderr_path = log;
  options.pass_descriptor = pair[1];
  options.environment = {u"ZHK_NODE_ROOT=" + FromUtf8(root_), u"ZHK_SERVICE_NAME=" + FromUtf8(s->name),
                         ModuleFolderEntry(),
                         FromUtf8(win32::scm::kControlFdVariable) + u"=" +
                             FromUtf8(std::to_string(win32::scm::kChildControlFd))};
  // The program runs as the supervisor's user, root as a rule: only a program that no other user
  // could change or put in its place is started.
  std::string refusal;
  options.trusted_program = true;
  options.refusal = &refusal;
  PROCESS_INFORMATION info{};
  BOOL ok = win32::StartProcess(image, args, options, &info);
  DWORD error = ok ? 0 : GetLastError();
  // The supervisor must give up its copy of the program's end, whether or not the start worked;
  // otherwise the channel would not report its end when the program exits.
  close(pair[1]);
  if (!ok) {
    close(pair[0]);
    if (!refusal.empty()) {
      Log("%s not started: %s", s->name.c_str(), refusal.c_str());
    } else {
      Log("cannot start %s (%s): error %u", s->name.c_str(), ToUtf8(image).c_str(), error);
    }
    return error;
  }
  CloseHandle(info.hThread);
  // ReadChannel reads until nothing is left and relies on EAGAIN to stop; a blocking channel would
  // hang the whole supervisor there.
  fcntl(pair[0], F_SETFL, O_NONBLOCK);
  s->channel = pair[0];
  s->process = info.hProcess;
  s->pid = pid_t(info.dwProcessId);
  s->started_at = s->progress_at = Clock::now();
  // Until the program reaches its dispatcher this is its time limit; from then on each report sets
  // a new one.
  s->allowance_ms = kConnectTimeoutMs;
  s->status = SERVICE_STATUS{s->type, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
  WritePidFile(PidFile(root_, s->name), s->pid);
  PutStatus(s->name, s->status, s->pid);
  Log("started %s (pid %d)", s->name.c_str(), int(s->pid));
  // Added only after all its dependencies, which is what lets StopAll work from the back. `s` is
  // empty from here on.
  running_.push_back(std::move(s));
  return ERROR_SUCCESS;
}

// Pumps until the service runs (true), or has stopped, ended or run late, or the node is stopping
// (false). `state` gets the last state seen, for the caller's message.
bool ServiceManager::WaitRunning(const std::string& name, DWORD* state) {
  for (;;) {
    Service* s = Find(name);  // found again each time: a service that ends goes from the list
    *state = s ? s->status.dwCurrentState : SERVICE_STOPPED;
    if (!s || !s->process || s->status.dwCurrentState == SERVICE_STOPPED) return false;
    if (s->status.dwCurrentState == SERVICE_RUNNING) return true;
    // Lateness counts only after hello. A program that has not connected is left to CheckTimers,
    // which takes it as running after kConnectTimeoutMs, so the wait still ends.
    if (s->status.dwCurrentState == SERVICE_START_PENDING && MsSince(s->progress_at) > s->allowance_ms && s->hello) {
      Log("%s did not finish starting in time (check point %u, wait hint %u ms)", s->name.c_str(),
          s->status.dwCheckPoint, s->status.dwWaitHint);
      return false;
    }
    if (stop_->load()) return false;
    Pump(50);
  }
}

// Waits for the services one after another and ignores how each turned out. The names are copied
// first, because WaitRunning pumps and running_ may shrink meanwhile.
void ServiceManager::WaitStarted() {
  std::vector<std::string> names;
  for (const auto& s : running_) names.push_back(s->name);
  for (const std::string& name : names) {
    DWORD state = 0;
    WaitRunning(name, &state);
  }
}

bool ServiceManager::WaitEnded(const std::string& name) {
  for (;;) {
    Service* s = Find(name);  // found again each time: Pump finishes a program that ended
    if (!s) return true;
    // progress_at is the time of the last report, normally the one that said stopped, so the
    // program has the stop time-out from then to exit before StopService forces it.
    if (MsSince(s->progress_at) > stop_timeout_ms_) {
      Log("%s reported stopped but its program did not end in %d s", s->name.c_str(), stop_timeout_ms_ / 1000);
      StopService(s);
      return true;
    }
    if (stop_->load()) return false;
    Pump(50);
  }
}

// Takes over a status from the program: restarts its time allowance, logs a change of state or
// check point and publishes the status file. A repeated report with the same state and check point
// still buys time but is not logged.
void ServiceManager::Report(Service* s, const SERVICE_STATUS& status) {
  bool changed = status.dwCurrentState != s->status.dwCurrentState || status.dwCheckPoint != s->status.dwCheckPoint;
  s->status = status;
  // The type is the registry's, whatever the program put in its report.
  s->status.dwServiceType = s->type;
  s->progress_at = Clock::now();
  // The hint counts from this moment, held between one second and a day: 200 ms becomes 1000, 5000
  // stays, and 0xFFFFFFFF becomes 86,400,000, where a plain conversion to int would turn negative.
  s->allowance_ms = std::max<int>(kMinHintMs, int(std::min<DWORD>(status.dwWaitHint, 24u * 3600 * 1000)));
  if (status.dwCurrentState == SERVICE_STOPPED) s->reported_stop = true;
  if (changed) {
    if (status.dwCurrentState == SERVICE_STOPPED) {
      Log("%s: stopped (exit code %u, service exit code %u)", s->name.c_str(), status.dwWin32ExitCode,
          status.dwServiceSpecificExitCode);
    } else {
      Log("%s: %s (check point %u, wait hint %u ms)", s->name.c_str(), win32::ServiceStateName(status.dwCurrentState),
          status.dwCheckPoint, status.dwWaitHint);
    }
  }
  PutStatus(s->name, s->status, s->pid);
}

// Handles everything queued on the channel until it would block or is closed. A closed channel
// does not end the service: the process may run on, and CheckTimers notices its exit by the
// process handle.
void ServiceManager::ReadChannel(Service* s) {
  for (;;) {
    ChannelMessage m{};
    ssize_t n = recv(s->channel, &m, sizeof m, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {  // the program closed it or ended
      close(s->channel);
      s->channel = -1;
      return;
    }
    // A message shorter than the structure is dropped and the next one read.
    if (n != ssize_t(sizeof m)) continue;
    switch (ChannelKind(m.kind)) {
      case ChannelKind::Hello:
        // Only the first hello counts. It may come after CheckTimers has already taken the program
        // as running; the state then goes back to start pending. With a hint of 0 the program has
        // one second to make its first own report.
        if (!s->hello) {
          s->hello = true;
          s->status.dwCurrentState = 0;  // so that the first report is logged
          Report(s, SERVICE_STATUS{s->type, SERVICE_START_PENDING, 0, 0, 0, 0, 0});
        }
        break;
      case ChannelKind::Status:
        // The states are numbered without gaps from stopped (1) to paused (7), so the two
        // comparisons refuse any unknown value. Reports before hello are ignored.
        if (s->hello && m.status.dwCurrentState >= SERVICE_STOPPED && m.status.dwCurrentState <= SERVICE_PAUSED) {
          Report(s, m.status);
        }
        break;
      case ChannelKind::ControlDone:
        // An answer with no control outstanding is ignored. If the client has already been told of
        // a time-out, its number is -1 and the answer merely frees the queue for the next control.
        if (s->control_sent && !s->controls.empty()) {
          Service::Control c = s->controls.front();
          s->controls.pop_front();
          s->control_sent = false;
          if (c.client >= 0) Reply(c.client, ERROR_SUCCESS, &s->status);
          SendNextControl(s);
        }
        break;
      default:
        break;
    }
  }
}

// Sends the head of the queue unless a control is already in flight. A head that cannot be sent is
// answered with ERROR_SERVICE_NOT_ACTIVE and removed, and the next is tried, so with the channel
// closed the whole queue empties and no client is left waiting.
void ServiceManager::SendNextControl(Service* s) {
  if (s->control_sent || s->controls.empty()) return;
  ChannelMessage m{};
  m.kind = std::uint32_t(ChannelKind::Control);
  m.control = s->controls.front().control;
  if (s->channel < 0 || send(s->channel, &m, sizeof m, MSG_NOSIGNAL) != ssize_t(sizeof m)) {
    Service::Control c = s->controls.front();
    s->controls.pop_front();
    if (c.client >= 0) Reply(c.client, ERROR_SERVICE_NOT_ACTIVE, &s->status);
    SendNextControl(s);
    return;
  }
  s->control_sent = true;
  s->control_sent_at = Clock::now();
}

// Answers a client and ends its connection: one request, one reply. The Client is destroyed here,
// so the caller must not touch it afterwards; ServeClient therefore keeps the descriptor in a
// variable of its own.
void ServiceManager::Reply(int fd, DWORD error, const SERVICE_STATUS* status) {
  win32::scm::ScmReply r{};
  r.magic = win32::scm::kRequestMagic;
  r.error = error;
  if (status) {
    r.has_status = 1;
    r.status = *status;
  }
  // The result is ignored, and neither a full buffer nor a client that has left can block the
  // supervisor or raise SIGPIPE.
  send(fd, &r, sizeof r, MSG_NOSIGNAL | MSG_DONTWAIT);
  auto it = std::find_if(clients_.begin(), clients_.end(), [&](const auto& c) { return c->fd == fd; });
  if (it != clients_.end()) clients_.erase(it);
  close(fd);
}

void ServiceManager::Accept() {
  for (;;) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    rpc::CallerIdentity who = rpc::ReadPeerIdentity(fd);
    gid_t admins;
    // Root, the supervisor's own user and members of the administrators group may connect, judged
    // by the identity of the socket's peer and not by anything in the request.
    bool allowed = who.valid && (who.uid == 0 || who.uid == geteuid() ||
                                 (win32::NodeAdministratorsGid(&admins) && who.HasGroup(admins)));
    if (!allowed || clients_.size() >= kMaxClients) {
      close(fd);  // the caller reads the end of the stream: refused
      continue;
    }
    auto c = std::make_unique<Client>();
    c->fd = fd;
    clients_.push_back(std::move(c));
  }
}

// Looks for direct dependents only. A dependent further up needs one in between, which normally
// runs as well and is found here.
bool ServiceManager::DependentsRunning(const Service* s) {
  for (auto& other : running_) {
    if (other.get() == s || !other->process || other->status.dwCurrentState == SERVICE_STOPPED) continue;
    for (const std::string& d : other->depends) {
      if (SameName(d, s->name)) return true;
    }
  }
  return false;
}

void ServiceManager::ServeClient(Client* c) {
  win32::scm::ScmRequest r{};
  ssize_t n = recv(c->fd, &r, sizeof r, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  int fd = c->fd;
  // Checked before the name, because stopping the node needs none. The request is only noted in
  // stop_requested_ and answered at once; the reply does not mean that the node has stopped.
  if (n == ssize_t(sizeof r) && r.magic == win32::scm::kRequestMagic &&
      r.op == std::uint32_t(win32::scm::RequestOp::StopNode)) {
    Log("stop of the node asked by a caller of the control socket");
    stop_requested_ = true;
    return Reply(fd, ERROR_SUCCESS, nullptr);
  }
  if (n != ssize_t(sizeof r) || r.magic != win32::scm::kRequestMagic || r.name_length == 0 ||
      r.name_length > win32::scm::kMaxNameUnits) {
    // Zero means the client has left and a negative value that the connection failed; there is
    // nobody to answer, so the client is just removed.
    if (n <= 0) {
      auto it = std::find_if(clients_.begin(), clients_.end(), [&](const auto& x) { return x.get() == c; });
      clients_.erase(it);
      close(fd);
    } else {
      Reply(fd, ERROR_INVALID_PARAMETER, nullptr);
    }
    return;
  }
  c->busy = true;
  std::u16string wide(r.name, r.name_length);
  if (!win32::ValidServiceName(wide)) return Reply(fd, ERROR_SERVICE_DOES_NOT_EXIST, nullptr);
  std::string name = ToUtf8(wide);
  if (r.op == std::uint32_t(win32::scm::RequestOp::Start)) {
    // StartService pumps while it waits for dependencies, so another client's start can arrive in
    // the middle of one. It is refused and not nested; controls are still served during that time.
    if (starting_ || stop_->load()) return Reply(fd, ERROR_SERVICE_DATABASE_LOCKED, nullptr);
    starting_ = true;
    DWORD e = StartService(name, {});
    starting_ = false;
    // Looked up afresh after the start, which may have pumped; null if the service was refused,
    // and the reply then carries no status.
    Service* s = Find(name);
    return Reply(fd, e, s ? &s->status : nullptr);
  }
  if (r.op != std::uint32_t(win32::scm::RequestOp::Control)) return Reply(fd, ERROR_INVALID_PARAMETER, nullptr);
  Service* s = Find(name);
  if (!s || !s->process || s->status.dwCurrentState == SERVICE_STOPPED) {
    KeyId services, key;
    bool exists = store_->OpenKey(registry::kRegistryKey, kServicesKey, &services) == ERROR_SUCCESS &&
                  store_->OpenKey(services, wide, &key) == ERROR_SUCCESS;
    return Reply(fd, exists ? ERROR_SERVICE_NOT_ACTIVE : ERROR_SERVICE_DOES_NOT_EXIST, nullptr);
  }
  DWORD control = r.control;
  DWORD state = s->status.dwCurrentState;
  bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  DWORD error = ERROR_SUCCESS;
  if (control == SERVICE_CONTROL_INTERROGATE) {
    // There is no dispatcher to ask yet, so the status on record is the answer.
    if (!s->hello) return Reply(fd, ERROR_SUCCESS, &s->status);
  } else if (pending || s->stopping) {
    error = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  } else if (control == SERVICE_CONTROL_STOP) {
    if (!(s->status.dwControlsAccepted & SERVICE_ACCEPT_STOP)) error = ERROR_INVALID_SERVICE_CONTROL;
    else if (DependentsRunning(s)) error = ERROR_DEPENDENT_SERVICES_RUNNING;
  } else if (control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) {
    if (!(s->status.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE)) error = ERROR_INVALID_SERVICE_CONTROL;
  } else if (control < 128 || control > 255) {
    error = ERROR_INVALID_PARAMETER;
  }
  // Covers a program taken as running without controls: a user-defined code such as 200 passes the
  // tests above, but nobody would receive it.
  if (!error && !s->hello) error = ERROR_INVALID_SERVICE_CONTROL;
  if (error) return Reply(fd, error, &s->status);
  // The reply is left open. It comes when the service answers, when CheckTimers gives up waiting,
  // when the control cannot be sent or when the service ends.
  s->controls.push_back({fd, control});
  SendNextControl(s);
}

// Publishes a status, or keeps the newest one for CheckTimers to retry if the file cannot be
// written. insert_or_assign reports an insertion only for a name not yet waiting, so a lasting
// failure such as a full disk is logged once per service and not at each attempt.
void ServiceManager::PutStatus(const std::string& name, const SERVICE_STATUS& status, pid_t pid) {
  if (win32::scm::WriteStatusFile(root_, name, status, pid)) {
    unwritten_status_.erase(name);
  } else if (unwritten_status_.insert_or_assign(name, std::pair(status, pid)).second) {
    Log("cannot write the status of %s (%s); written again once it can be", name.c_str(), std::strerror(errno));
  }
}

void ServiceManager::CheckTimers() {
  for (auto it = unwritten_status_.begin(); it != unwritten_status_.end();) {
    const auto& [status, pid] = it->second;
    it = win32::scm::WriteStatusFile(root_, it->first, status, pid) ? unwritten_status_.erase(it) : std::next(it);
  }
  for (size_t i = 0; i < running_.size(); ++i) {
    Service* s = running_[i].get();
    if (!s->process) continue;
    // A program that never reached its dispatcher: a plain program, running without controls.
    if (!s->hello && s->status.dwCurrentState == SERVICE_START_PENDING && MsSince(s->started_at) > kConnectTimeoutMs) {
      s->hello = false;
      Log("%s did not connect to the service controller in %d s; taken as running without controls",
          s->name.c_str(), kConnectTimeoutMs / 1000);
      // Anything that waits for this service, a dependent for example, can now go on. `hello`
      // stays false, so StopService goes straight to SIGTERM.
      s->status.dwCurrentState = SERVICE_RUNNING;
      PutStatus(s->name, s->status, s->pid);
    }
    if (s->control_sent && MsSince(s->control_sent_at) > win32::scm::kControlTimeoutMs && !s->controls.empty() &&
        s->controls.front().client >= 0) {
      Log("%s did not answer control %u in %d s", s->name.c_str(), s->controls.front().control,
          win32::scm::kControlTimeoutMs / 1000);
      int client = s->controls.front().client;
      // The entry stays at the head with control_sent set. If it were removed, a late answer would
      // be taken for that of the next control.
      s->controls.front().client = -1;  // its answer, should it come, goes nowhere
      Reply(client, ERROR_SERVICE_REQUEST_TIMEOUT, &s->status);
    }
    DWORD code = 0;
    // A service being stopped is left alone: StopService still uses its pointer while it pumps and
    // calls Finish itself.
    if (!s->stopping && GetExitCodeProcess(s->process, &code) && code != STILL_ACTIVE) {
      // Messages the program sent just before it exited may still be queued; they are read first,
      // so that its own stopped report and exit codes are not lost.
      if (s->channel >= 0) ReadChannel(s);
      Finish(s, s->reported_stop ? "stopped" : "ended by itself");
      // Finish removed this element and the next one moved into its place. At index 0 the unsigned
      // value wraps and the loop's ++i brings it back to 0.
      --i;
    }
  }
}

// One round of the event loop: waits up to timeout_ms for activity, handles it and then runs the
// timers, also when nothing arrived. It may be entered again from within, as ServeClient can start
// a service and that waits by pumping.
void ServiceManager::Pump(int timeout_ms) {
  std::vector<pollfd> fds;
  if (listen_fd_ >= 0) fds.push_back({listen_fd_, POLLIN, 0});
  size_t first_client = fds.size();
  for (auto& c : clients_) {
    if (!c->busy) fds.push_back({c->fd, POLLIN, 0});
  }
  size_t first_service = fds.size();
  std::vector<std::string> names;
  for (auto& s : running_) {
    if (s->channel < 0) continue;
    fds.push_back({s->channel, POLLIN, 0});
    // Names and not pointers, since handling one event may finish another service. The descriptor
    // is compared again below as well, in case the channel was closed or the service started anew.
    names.push_back(s->name);
  }
  if (poll(fds.data(), fds.size(), std::max(timeout_ms, 0)) > 0) {
    // Channels first: a report is read before a request that depends on it.
    for (size_t i = first_service; i < fds.size(); ++i) {
      Service* s = Find(names[i - first_service]);
      if (fds[i].revents && s && s->channel == fds[i].fd) ReadChannel(s);
    }
    if (listen_fd_ >= 0 && fds[0].revents) Accept();
    for (size_t i = first_client; i < first_service; ++i) {
      if (!fds[i].revents) continue;
      // The client may have been answered and removed since poll. Should a newly accepted one have
      // got the same descriptor number, its non-blocking recv finds nothing and it is simply
      // served in a later round.
      auto it = std::find_if(clients_.begin(), clients_.end(), [&](const auto& c) { return c->fd == fds[i].fd; });
      if (it != clients_.end() && !(*it)->busy) ServeClient(it->get());
    }
  }
  CheckTimers();
}

// Closes the books on an ended program: publishes the final status, removes the pid file, answers
// waiting clients and destroys the Service. `s` is invalid on return. The process must have ended
// before, as its exit code is read here.
void ServiceManager::Finish(Service* s, const char* how) {
  DWORD code = 0;
  GetExitCodeProcess(s->process, &code);
  Log("%s %s (exit code %u)", s->name.c_str(), how, code);
  CloseHandle(s->process);
  s->process = nullptr;
  if (s->channel >= 0) close(s->channel);
  s->channel = -1;
  SERVICE_STATUS final = s->status;
  ended_[s->name] = {code, s->reported_stop ? s->status.dwWin32ExitCode : 0};
  if (!s->reported_stop) {
    // Without a report from the program, an end that StopService asked for counts as success and
    // any other as aborted.
    final = SERVICE_STATUS{s->type, SERVICE_STOPPED, 0, s->stopping ? ERROR_SUCCESS : ERROR_PROCESS_ABORTED, 0, 0, 0};
  }
  final.dwCurrentState = SERVICE_STOPPED;
  final.dwControlsAccepted = 0;
  final.dwCheckPoint = final.dwWaitHint = 0;
  s->status = final;
  PutStatus(s->name, final, 0);
  unlink(PidFile(root_, s->name).c_str());
  for (const Service::Control& c : s->controls) {
    // A client that asked for the stop got what it wanted once the program has ended, even if the
    // control was never answered; other controls fail.
    if (c.client >= 0) Reply(c.client, c.control == SERVICE_CONTROL_STOP ? ERROR_SUCCESS : ERROR_SERVICE_NOT_ACTIVE, &final);
  }
  s->controls.clear();
  // Copied because the next line destroys the Service along with its name, and the removal of a
  // marked key has to wait until the service is off the list.
  std::string name = s->name;
  running_.erase(std::find_if(running_.begin(), running_.end(), [&](const auto& x) { return x.get() == s; }));
  RemoveIfMarked(name);
}

// Ends a service in rising steps: the stop control if it accepts one, then SIGTERM, then a kill.
// It returns only when the process has ended and Finish has destroyed `s`.
void ServiceManager::StopService(Service* s) {
  s->stopping = true;
  auto ended = [&] {
    DWORD code = 0;
    return GetExitCodeProcess(s->process, &code) && code != STILL_ACTIVE;
  };
  // A program without a dispatcher, or one that does not accept stop, goes straight to SIGTERM,
  // and so does one that has reported stopped but has not exited.
  if (!ended() && s->hello && s->channel >= 0 && s->status.dwCurrentState != SERVICE_STOPPED &&
      (s->status.dwControlsAccepted & SERVICE_ACCEPT_STOP)) {
    // The client -1 marks the supervisor's own control, which needs no reply. It queues behind any
    // control still in flight.
    s->controls.push_back({-1, SERVICE_CONTROL_STOP});
    SendNextControl(s);
    s->progress_at = Clock::now();
    // The starting limit is the longer of the stop time-out and the last hint; a new report then
    // replaces it. With 10 s and a hint of 30000 ms the service has 30 s, and a report with a hint
    // of 3000 gives it 3 s from that report on.
    s->allowance_ms = std::max<int>(stop_timeout_ms_, int(s->status.dwWaitHint));
    // Until it ends, as long as its reports keep buying time; a stopped service gets the stop
    // time-out to exit.
    for (;;) {
      if (ended()) break;
      int allowed = s->status.dwCurrentState == SERVICE_STOPPED ? stop_timeout_ms_ : s->allowance_ms;
      if (MsSince(s->progress_at) > allowed) {
        Log("%s did not stop in time (%s, check point %u, wait hint %u ms); sending SIGTERM", s->name.c_str(),
            win32::ServiceStateName(s->status.dwCurrentState), s->status.dwCheckPoint, s->status.dwWaitHint);
        break;
      }
      Pump(50);
    }
  }
  if (!ended()) {
    kill(s->pid, SIGTERM);
    // This wait does not pump, so clients and other services are not served until the process ends
    // or the time-out passes.
    if (WaitForSingleObject(s->process, DWORD(stop_timeout_ms_)) != WAIT_OBJECT_0) {
      Log("%s did not stop in %d s after SIGTERM; killing it", s->name.c_str(), stop_timeout_ms_ / 1000);
      // 137, the exit code a shell shows for a program killed by SIGKILL. The wait after it has no
      // limit, because Finish needs a process that has really ended.
      TerminateProcess(s->process, 128 + SIGKILL);
      WaitForSingleObject(s->process, INFINITE);
    }
  }
  if (s->channel >= 0) ReadChannel(s);
  Finish(s, "stopped");
}

// Works from the newest service to the oldest. Dependencies enter running_ before the services
// that need them, so dependents stop first. The loop ends because StopService removes its service
// each time.
void ServiceManager::StopAll() {
  while (!running_.empty()) StopService(running_.back().get());
}

}  // namespace zhk::node
