// The node supervisor: creation, start, stop and status of a node (see node.h).
#include "node/node.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/fdio.h"
#include "base/message_resource.h"
#include "base/strings.h"
#include "base/trust.h"
#include "kernel/host/channel.h"
#include "node/service_manager.h"
#include "node/international.h"
#include "node/tcpip_settings.h"
#include "registry/store.h"
#include "sched/program_path.h"
#include "win32/errors.h"
#include "win32/eventlog.h"
#include "win32/handles.h"
#include "win32/message.h"
#include "win32/module.h"
#include "win32/process.h"
#include "win32/service_wire.h"
#include "win32/services.h"
#include "win32/wait.h"

namespace zhk::node {

std::string PidFile(const std::string& root, const std::string& name) { return root + "/run/" + name + ".pid"; }

namespace {

using registry::KeyId;
using registry::kRegistryKey;
using registry::Store;
using registry::Value;

constexpr char16_t kComputerNameKey[] = u"MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName";
constexpr char16_t kImagesKey[] = u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Disk\\Images";
// How long a start waits for its automatic services to run before it answers.
constexpr int kServiceSettleMs = 10000;
constexpr std::uint64_t kMinDisk = 1024 * 1024;
constexpr std::uint64_t kMaxDisk = 16ULL << 40;
constexpr size_t kMaxDisks = 64;

std::string RunDir(const std::string& root) { return root + "/run"; }
std::string LogDir(const std::string& root) { return root + "/log"; }
std::string StorePath(const std::string& root) { return root + "/" + registry::kStoreFileName; }
// The registry of a node being made: it takes the registry's name once the node is whole, so that a
// create ended half way (killed) leaves no registry that the next create would take for a node.
static std::string MakingStorePath(const std::string& root) { return StorePath(root) + "-making"; }

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

bool MakeDirs(const std::string& path, mode_t mode) {
  std::string so_far;
  std::stringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    so_far += "/" + part;
    if (mkdir(so_far.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Field 22 of /proc/<pid>/stat (the start time in clock ticks since boot), or 0 when the process
// does not exist or has ended (a zombie).
std::uint64_t StartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (pid <= 0 || !std::getline(in, line)) return 0;
  size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  // fields[0] is field 3 (the state), so field 22 is fields[19].
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return 0;
  return std::strtoull(fields[19].c_str(), nullptr, 10);
}

// Written whole under a temporary name with mode 0644 whatever the umask: whoever could rewrite a
// pid file could aim a stop at any process.
bool WritePidFileAt(const std::string& path, pid_t pid) {
  std::string tmp = path + ".tmp";
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string text = std::to_string(pid) + " " + std::to_string(StartTime(pid)) + "\n";
  bool ok = fchmod(fd, 0644) == 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::atomic<bool> g_stop{false};
void OnStopSignal(int) { g_stop = true; }

struct Child {
  std::string name;
  HANDLE process = nullptr;
  pid_t pid = 0;
};

// The directory of this program.
std::string SelfDirectory() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = 0;
  std::string dir(self);
  return dir.substr(0, dir.rfind('/'));
}

// The supervisor's own entries in the node's event log, under the source "zhk-node" (EventLog\System),
// whose message file is this program: its texts travel in its file.
constexpr char16_t kSupervisorSource[] = u"zhk-node";
constexpr std::uint32_t kEventKernelHostEnded = 0xC0000001;
constexpr zhk::MessageText kSupervisorMessages[] = {
    {kEventKernelHostEnded,
     u"The kernel host of this node (pid %1) ended unexpectedly (%2). Its drivers went with it, so the "
     u"node's services were stopped and the node with them; zhk-node start starts it again.\r\n"},
};
ZHK_MESSAGE_RESOURCE(kSupervisorMessages);

// Registers the supervisor's event source and appends one entry; a log that cannot be written is
// only noted on standard error, the supervisor's own log.
void ReportSupervisorEvent(Store& store, std::uint32_t id, std::vector<std::u16string> strings) {
  const std::string self = SelfDirectory() + "/zhk-node";
  if (win32::DescribeSystemEventSource(store, kSupervisorSource, FromUtf8(self)) != ERROR_SUCCESS) {
    std::fprintf(stderr, "zhk-node: cannot register the event source zhk-node\n");
  }
  registry::EventRecord event;
  event.source = kSupervisorSource;
  event.type = EVENTLOG_ERROR_TYPE;
  event.event_id = id;
  event.strings = std::move(strings);
  if (store.AppendEvent(event) <= 0) std::fprintf(stderr, "zhk-node: cannot write the event log\n");
}

// A program of the suite beside this one, or where the build puts it (`built`, relative to this
// program's directory); "" when neither exists.
std::string FindBeside(const std::string& name, const std::string& built) {
  std::string dir = SelfDirectory();
  if (dir.empty()) return "";
  for (const std::string& candidate : {dir + "/" + name, dir + "/" + built + "/" + name}) {
    if (access(candidate.c_str(), X_OK) == 0) {
      char real[4096];
      return realpath(candidate.c_str(), real) ? std::string(real) : candidate;
    }
  }
  return "";
}

// The kernel host program: the option, ZHK_KERNEL_HOST, or beside this program (also as built:
// ../kernel/host/).
std::string FindKernelHost(const std::string& given) {
  if (!given.empty()) return given;
  if (const char* env = getenv("ZHK_KERNEL_HOST"); env && *env) return env;
  return FindBeside("zhk-kernel-host", "../kernel/host");
}

// A connection to the node's device channel, -1 when nothing listens there (or this user may not
// connect).
int ConnectKernelChannel(const std::string& root) {
  std::string path = RunDir(root) + "/kernel.sock";
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The process that listens at the other end of a connection to the device channel.
pid_t ListenerPid(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 ? cred.pid : 0;
}

// True once the kernel host's channel answers a hello; *listener is the pid of the process that
// answered.
bool KernelHostAnswers(const std::string& root, pid_t* listener) {
  int fd = ConnectKernelChannel(root);
  if (fd < 0) return false;
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  *listener = ListenerPid(fd);
  channel::Writer w;
  w.U32(channel::kVersion);
  auto frame = w.Frame(std::uint16_t(channel::Op::Hello), 0);
  std::uint8_t head[channel::kHeaderSize], status[4];
  channel::Header h;
  const char* why;
  bool ok = send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size()) &&
            recv(fd, head, sizeof head, MSG_WAITALL) == ssize_t(sizeof head) &&
            channel::DecodeHeader(head, sizeof head, &h, &why) && h.length >= 4 &&
            recv(fd, status, 4, MSG_WAITALL) == 4 && channel::GetU32(status) == 0;
  close(fd);
  return ok;
}

// The text of a file from byte `offset` on (at most 1 MiB of it).
std::string ReadFrom(const std::string& path, off_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  std::string text(1 << 20, '\0');
  in.read(text.data(), std::streamsize(text.size()));
  text.resize(size_t(in.gcount()));
  return text;
}

// The node's name as its registry gives it; false when the registry names none.
bool RegisteredNodeName(Store& store, std::u16string* name) {
  KeyId key;
  Value v;
  return store.OpenKey(kRegistryKey, kComputerNameKey, &key) == ERROR_SUCCESS &&
         store.GetValue(key, u"ComputerName", &v) == ERROR_SUCCESS && v.AsString(name) && !name->empty();
}

// `log_start`, when given, receives the size of the log before the program writes to it.
bool Start(const std::string& root, const std::string& name, const std::u16string& program,
           const std::vector<std::u16string>& args, Child* child, off_t* log_start = nullptr) {
  win32::ProcessOptions options;
  const std::string log_path = LogDir(root) + "/" + name + ".log";
  // A log that every start adds to keeps at most two files of about kNodeLogCap bytes.
  MoveFullLogAside(log_path, kNodeLogCap, 0640, O_NOFOLLOW);
  if (log_start) {
    struct stat log_stat {};
    *log_start = stat(log_path.c_str(), &log_stat) == 0 ? log_stat.st_size : 0;
  }
  std::u16string log = FromUtf8(log_path);
  options.stdout_path = log;
  options.stderr_path = log;
  // Appended to: the start reads what this run wrote from the log's size before it.
  options.append_output = true;
  options.environment = {u"ZHK_NODE_ROOT=" + FromUtf8(root), u"ZHK_SERVICE_NAME=" + FromUtf8(name),
                         ModuleFolderEntry()};
  // It runs as this process's user, root as a rule: only from a file nobody else could change.
  std::string refusal;
  options.trusted_program = true;
  options.refusal = &refusal;
  PROCESS_INFORMATION info{};
  if (!win32::StartProcess(program, args, options, &info)) {
    if (!refusal.empty()) {
      std::fprintf(stderr, "zhk-node: %s not started: %s\n", name.c_str(), refusal.c_str());
    } else {
      std::fprintf(stderr, "zhk-node: cannot start %s (%s): error %u\n", name.c_str(), ToUtf8(program).c_str(),
                   GetLastError());
    }
    return false;
  }
  CloseHandle(info.hThread);
  child->name = name;
  child->process = info.hProcess;
  child->pid = pid_t(info.dwProcessId);
  WritePidFileAt(PidFile(root, name), child->pid);
  std::fprintf(stderr, "zhk-node: started %s (pid %d)\n", name.c_str(), int(child->pid));
  return true;
}

bool Ended(Child& c) {
  DWORD code = 0;
  return !c.process || (GetExitCodeProcess(c.process, &code) && code != STILL_ACTIVE);
}

// SIGTERM, then SIGKILL after the timeout; waits for the end either way.
void StopChild(const std::string& root, Child& c, int timeout_s) {
  if (!c.process) return;
  if (!Ended(c)) {
    kill(c.pid, SIGTERM);
    if (WaitForSingleObject(c.process, DWORD(timeout_s) * 1000) != WAIT_OBJECT_0) {
      std::fprintf(stderr, "zhk-node: %s did not stop in %d s; killing it\n", c.name.c_str(), timeout_s);
      TerminateProcess(c.process, 128 + SIGKILL);
      WaitForSingleObject(c.process, INFINITE);
    }
  }
  DWORD code = 0;
  GetExitCodeProcess(c.process, &code);
  std::fprintf(stderr, "zhk-node: %s stopped (exit code %u)\n", c.name.c_str(), code);
  CloseHandle(c.process);
  c.process = nullptr;
  unlink(PidFile(root, c.name).c_str());
}

// Runs the node until a stop signal. `ready_fd` (when >= 0) hears one byte: 0 started, 1 failed.
int Supervise(const StartOptions& o, const std::string& host, int ready_fd) {
  // The result byte, then (on failure) what failed, for the starter to print.
  auto report = [&](char result, const std::string& why = "") {
    if (ready_fd >= 0) {
      std::string message = result + why;
      if (write(ready_fd, message.data(), message.size()) < 0) {
      }
      close(ready_fd);
      ready_fd = -1;
    }
  };
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const std::string& root = o.root;

  DWORD error = 0;
  auto store = Store::Open(StorePath(root), {}, &error);
  if (!store) {
    std::fprintf(stderr, "zhk-node: cannot open the registry of %s (error %u)\n", root.c_str(), error);
    report(1);
    return 1;
  }
  if (DWORD e = FillTcpipSettings(*store); e != ERROR_SUCCESS) {
    std::fprintf(stderr, "zhk-node: TCP/IP settings not filled (error %u)\n", e);
  }

  // Programs of the node (this one's tools included) find it through the setting, and know it by the
  // name its registry gives it: not by the ZHK_NODE_NAME of whatever shell started it, which may be
  // another node's (their calls to that node would come back to this one).
  setenv("ZHK_NODE_ROOT", root.c_str(), 1);
  if (std::u16string name; RegisteredNodeName(*store, &name)) {
    setenv("ZHK_NODE_NAME", ToUtf8(name).c_str(), 1);
  } else {
    unsetenv("ZHK_NODE_NAME");
  }
  // The module folder this start was given holds for the whole run, whatever folder a program works in.
  if (const char* modules = getenv("ZHK_MODULE_DIR"); modules && *modules) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(modules, ec);
    if (!ec) setenv("ZHK_MODULE_DIR", absolute.lexically_normal().c_str(), 1);
  }
  ServiceManager services(root, o.stop_timeout_s, &g_stop);
  std::string why;
  if (!services.Open(&why)) {
    // The pid file is the lock holder's: a start that lost the lock to another leaves it alone.
    why = "zhk-node: " + why + "\n";
    std::fputs(why.c_str(), stderr);
    report(1, why);
    return 1;
  }
  // The node's lock is held from here: this supervisor is the node's.
  WritePidFileAt(PidFile(root, "zhk-node"), getpid());

  std::vector<Child> children;
  auto stop_all = [&] {
    for (auto it = children.rbegin(); it != children.rend(); ++it) StopChild(root, *it, o.stop_timeout_s);
    children.clear();
  };
  // What the kernel host writes at this start begins at the log's present end.
  const std::string host_log = LogDir(root) + "/kernel-host.log";
  off_t host_log_start = 0;
  Child kernel;
  if (!Start(root, "kernel-host", FromUtf8(host), {u"--root", FromUtf8(root)}, &kernel, &host_log_start)) {
    unlink(PidFile(root, "zhk-node").c_str());
    report(1);
    return 1;
  }
  children.push_back(kernel);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.ready_timeout_s);
  bool ready = false;
  pid_t listener = 0;
  while (!g_stop && !Ended(children[0]) && std::chrono::steady_clock::now() < deadline) {
    // Only this start's host counts: another process answering on the channel is not ours to serve.
    if ((ready = KernelHostAnswers(root, &listener) && listener == kernel.pid)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ready) {
    std::string why;
    if (listener != 0 && listener != kernel.pid) {
      why = "zhk-node: another kernel host (pid " + std::to_string(listener) + ") serves " + RunDir(root) +
            "/kernel.sock\n";
    }
    why += "zhk-node: the kernel host did not answer; see " + host_log + "\n";
    std::fputs(why.c_str(), stderr);
    stop_all();
    unlink(PidFile(root, "zhk-node").c_str());
    report(1, why);
    return 1;
  }
  store.reset();
  // A driver the node was to load and did not fails the start: the node would run without it.
  std::string failed;
  for (const std::string& line : services.NoteLoadedDrivers(ReadFrom(host_log, host_log_start))) {
    std::fprintf(stderr, "zhk-node: %s\n", line.c_str());
    failed += "zhk-node: " + line + "\n";
  }
  if (!failed.empty()) {
    stop_all();
    unlink(PidFile(root, "zhk-node").c_str());
    report(1, failed);
    return 1;
  }
  services.StartAutomatic();
  if (o.wait) services.WaitStarted();
  // An automatic service whose program ends at once fails the start as a driver that does not load
  // does: the node would run without it.
  for (const std::string& line : services.AutomaticFailures(kServiceSettleMs)) {
    std::fprintf(stderr, "zhk-node: %s\n", line.c_str());
    failed += "zhk-node: " + line + "\n";
  }
  if (!failed.empty()) {
    services.StopAll();
    stop_all();
    unlink(PidFile(root, "zhk-node").c_str());
    report(1, failed);
    return 1;
  }
  std::fprintf(stderr, "zhk-node: node %s started\n", root.c_str());
  report(0);

  // The kernel host carries every driver: a node whose host ended has no devices left under its
  // services, so the supervisor stops the node rather than run on half alive; start makes it whole.
  bool host_lost = false;
  while (!g_stop && !services.StopRequested() && !host_lost) {
    services.Pump(100);
    for (Child& c : children) {
      if (c.process && Ended(c)) {
        DWORD code = 0;
        GetExitCodeProcess(c.process, &code);
        std::fprintf(stderr, "zhk-node: %s ended by itself (exit code %u)\n", c.name.c_str(), code);
        if (&c == &children[0]) {
          host_lost = true;
          const std::string how = code > 128 && code < 128 + 65 ? "signal " + std::to_string(code - 128)
                                                                 : "exit code " + std::to_string(code);
          std::fprintf(stderr, "zhk-node: the kernel host ended (%s); stopping the node\n", how.c_str());
          if (auto log = Store::Open(StorePath(root), {}, nullptr)) {
            ReportSupervisorEvent(*log, kEventKernelHostEnded, {FromUtf8(std::to_string(c.pid)), FromUtf8(how)});
          }
        }
        CloseHandle(c.process);
        c.process = nullptr;
        unlink(PidFile(root, c.name).c_str());
      }
    }
  }
  std::fprintf(stderr, "zhk-node: stopping node %s\n", root.c_str());
  services.StopAll();
  stop_all();
  unlink(PidFile(root, "zhk-node").c_str());
  std::fprintf(stderr, "zhk-node: node %s stopped\n", root.c_str());
  return host_lost ? 1 : 0;
}

// Waits until `pid` (started at `start`) has ended; false on time-out.
bool WaitGone(pid_t pid, std::uint64_t start, int timeout_s) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (StartTime(pid) == start && start != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A pid file is trusted only when nobody but root (or this user) could have written it.
bool ReadPidFile(const std::string& path, pid_t* pid, std::uint64_t* start) {
  if (!UntrustedPath(path, "the pid file").empty()) return false;
  std::ifstream in(path);
  long long p = 0;
  unsigned long long s = 0;
  if (!(in >> p >> s) || p <= 0 || p > INT32_MAX) return false;
  *pid = pid_t(p);
  *start = s;
  return true;
}

// True when the group exists; *gid is its id.
bool GroupExists(const std::string& name, gid_t* gid = nullptr) {
  std::vector<char> buf(16384);
  struct group g {};
  struct group* found = nullptr;
  if (getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) != 0 || !found) return false;
  if (gid) *gid = found->gr_gid;
  return true;
}

bool InGroup(gid_t group) {
  if (getegid() == group) return true;
  int n = getgroups(0, nullptr);
  std::vector<gid_t> groups(n > 0 ? size_t(n) : 0);
  n = getgroups(int(groups.size()), groups.data());
  return n > 0 && std::find(groups.begin(), groups.begin() + n, group) != groups.begin() + n;
}

// The node's administrators group as its registry file shows it (readable without rights to the
// registry itself): create gives the file that group.
std::string AdministratorsGroupName(const std::string& root) {
  struct stat st {};
  if (stat(StorePath(root).c_str(), &st) != 0) return "zhk-administrators";
  std::vector<char> buf(16384);
  struct group g {};
  struct group* found = nullptr;
  if (getgrgid_r(st.st_gid, &g, buf.data(), buf.size(), &found) == 0 && found) return found->gr_name;
  return std::to_string(st.st_gid);
}

// "" when this user may stop the node: root, the node's owner, or a member of its administrators
// group (who asks the supervisor through its control socket); otherwise why not, with the fix.
std::string StopRightsMissing(const std::string& root) {
  struct stat top {}, store {};
  if (geteuid() == 0 || (stat(root.c_str(), &top) == 0 && top.st_uid == geteuid())) return "";
  if (stat(StorePath(root).c_str(), &store) == 0 && store.st_gid != 0 && InGroup(store.st_gid)) return "";
  return "only root and the administrators of the node at " + root + " stop it (join group " +
         AdministratorsGroupName(root) + " or run as root)";
}

// The node's kernel host and services run as the user who starts it, with its disks and registry:
// root, or the user who owns the node root (the node would trust no one else's processes).
std::string StartRightsMissing(const std::string& root) {
  struct stat top {};
  if (geteuid() == 0 || stat(root.c_str(), &top) != 0 || top.st_uid == geteuid()) return "";
  if (top.st_uid == 0) return "the node at " + root + " is started by root";
  const passwd* owner = getpwuid(top.st_uid);
  return "the node at " + root + " is started by its owner, " +
         (owner ? std::string(owner->pw_name) : "user " + std::to_string(top.st_uid)) + ", or by root";
}

std::vector<std::string> PidFileNames(const std::string& root) {
  std::vector<std::string> names;
  DIR* d = opendir(RunDir(root).c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".pid") == 0) names.push_back(n.substr(0, n.size() - 4));
  }
  closedir(d);
  // The supervisor first, then the kernel host, then the services by name.
  auto rank = [](const std::string& n) { return n == "zhk-node" ? 0 : n == "kernel-host" ? 1 : 2; };
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    return rank(a) != rank(b) ? rank(a) < rank(b) : a < b;
  });
  return names;
}

}  // namespace

bool ParseSize(const std::string& text, std::uint64_t* bytes) {
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  size_t i = 0;
  std::uint64_t v = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + std::uint64_t(text[i++] - '0');
  }
  std::string unit = text.substr(i);
  for (char& c : unit) c = char(std::toupper(static_cast<unsigned char>(c)));
  int shift = 0;
  if (unit == "" || unit == "B") shift = 0;
  else if (unit == "K" || unit == "KB" || unit == "KIB") shift = 10;
  else if (unit == "M" || unit == "MB" || unit == "MIB") shift = 20;
  else if (unit == "G" || unit == "GB" || unit == "GIB") shift = 30;
  else if (unit == "T" || unit == "TB" || unit == "TIB") shift = 40;
  else return false;
  if (shift && v > (UINT64_MAX >> shift)) return false;
  *bytes = v << shift;
  return true;
}

bool ValidNodeName(const std::string& name) {
  if (name.empty() || name.size() > 15 || name[0] == '-' || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
  });
}

std::string DriverServiceName(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.find("/../") != std::string::npos) return "";
  std::string name = path.substr(path.rfind('/') + 1);
  if (name.starts_with("lib")) name = name.substr(3);
  if (!name.ends_with(".so")) return "";
  name.resize(name.size() - 3);
  if (name.empty() || name.size() > 64) return "";
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return "";
  }
  return name;
}

std::string ShareRegistryWithGroup(const std::string& root, const std::string& group) {
  return registry::ShareStoreWithGroup(StorePath(root), group);
}

std::string ShareRegistryWithAdministrators(const std::string& root) {
  struct stat st {};
  if (stat(StorePath(root).c_str(), &st) != 0 || st.st_uid != geteuid()) return "";
  std::string group;
  {
    auto store = registry::Store::Open(StorePath(root));
    if (!store || !registry::ReadAdministratorsGroup(store.get(), &group)) {
      return "cannot read the administrators group of the node at " + root;
    }
  }
  gid_t gid = 0;
  if (!GroupExists(group, &gid) || gid == st.st_gid) return "";
  return ShareRegistryWithGroup(root, group);
}

// MiB, rounded up when `up`.
static std::string MiB(std::uint64_t bytes, bool up) {
  return std::to_string((bytes + (up ? (1u << 20) - 1 : 0)) >> 20) + " MiB";
}

// The disk images are made sparse, so creation itself always succeeds; their blocks are taken as
// they are written. Images larger than the file system that holds them could never be written whole
// (refused); larger than its free space, they fail once it fills (a warning). "" or why not.
static std::string DisksFit(const CreateOptions& o) {
  std::uint64_t total = 0;
  for (std::uint64_t size : o.disks) total += size;
  if (total == 0) return "";
  std::string place = o.root;
  struct statvfs fs {};
  while (statvfs(place.c_str(), &fs) != 0) {
    if (place == "/") return "";
    size_t slash = place.rfind('/');
    place = slash == 0 ? "/" : place.substr(0, slash);
  }
  const std::uint64_t size = std::uint64_t(fs.f_blocks) * fs.f_frsize, free = std::uint64_t(fs.f_bavail) * fs.f_frsize;
  if (total > size) {
    return "the disks (" + MiB(total, true) + ") do not fit on the file system of " + o.root + " (" + MiB(size, false) +
           " in all)";
  }
  if (total > free) {
    std::fprintf(stderr,
                 "zhk-node: warning: the disks (%s) are larger than the %s free on the file system of %s; writes "
                 "to them fail once it is full\n",
                 MiB(total, true).c_str(), MiB(free, false).c_str(), o.root.c_str());
  }
  return "";
}

static std::string MakeNode(const CreateOptions& o, size_t* images);

std::string CreateNode(const CreateOptions& o) {
  if (!ValidNodeName(o.name)) return "the node name must have 1 to 15 letters, digits, '-', '_' or '.' and not begin with '-' or '.'";
  if (o.root.empty() || o.root[0] != '/') return "the root must be an absolute path";
  if (o.root.find("/../") != std::string::npos || o.root.ends_with("/..")) return "the root must not contain ..";
  if (o.disks.size() > kMaxDisks) return "at most 64 disks";
  for (std::uint64_t size : o.disks) {
    if (size % 512 || size < kMinDisk || size > kMaxDisk) {
      return "a disk size must be a multiple of 512 bytes between 1 MiB and 16 TiB";
    }
  }
  for (const std::string& driver : o.drivers) {
    if (DriverServiceName(driver).empty()) return "a driver must be the absolute path of a libNAME.so module: " + driver;
    if (struct stat st {}; stat(driver.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "no driver module at " + driver;
    if (std::string why = UntrustedPath(driver, "the driver module"); !why.empty()) return why;
  }
  if (o.disks.size() + o.shared_disks.size() > kMaxDisks) return "at most 64 disks";
  for (const std::string& image : o.shared_disks) {
    struct stat st {};
    if (image.empty() || image[0] != '/' || image.find("/../") != std::string::npos) return "a shared disk must be an absolute path: " + image;
    if (stat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "no image file at " + image;
    // Whoever could write the image, or rename a folder above it, could change the disk behind the
    // node's driver: the kernel host would not open it.
    if (std::string why = UntrustedPath(image, "the shared disk image"); !why.empty()) return why;
    if (st.st_size % 512 || std::uint64_t(st.st_size) < kMinDisk || std::uint64_t(st.st_size) > kMaxDisk)
      return "a shared disk's size must be a multiple of 512 bytes between 1 MiB and 16 TiB: " + image;
  }
  // Scheduled jobs' programs run as root from there: a folder that another user could change, or
  // rename a folder above, is no program path (the Schedule service would refuse every program).
  if (!o.program_dir.empty()) {
    if (std::string why = UntrustedPlace(o.program_dir, "the program path"); !why.empty()) return why;
  }
  if (std::string why = DisksFit(o); !why.empty()) return why;
  // The group's members use the node's devices and manage it: a name that is no group is a mistake,
  // unless it is the default (made later, perhaps, by the installation).
  const bool group_exists = GroupExists(o.admin_group);
  if (!group_exists && o.admin_group != CreateOptions{}.admin_group) {
    return "no group " + o.admin_group + " on this machine (make it with groupadd " + o.admin_group +
           ", or name another with --admin-group)";
  }
  if (Exists(StorePath(o.root))) return "a node exists at " + o.root + " already";
  if (!group_exists) {
    std::fprintf(stderr,
                 "zhk-node: warning: no group %s on this machine; only root may use the node's devices until it "
                 "is made (groupadd %s) and the node started again\n",
                 o.admin_group.c_str(), o.admin_group.c_str());
  }
  if (o.disks.empty() && o.shared_disks.empty()) {
    std::fprintf(stderr, "zhk-node: warning: the node has no disk (give --disk SIZE)\n");
  }
  // The root and every folder above it (those that exist so far): whoever could rename one of them
  // could put a registry of their own where the node's programs look for it.
  if (std::string why = UntrustedPlace(o.root, "the node root"); !why.empty()) return why;
  // A create that was killed here left its registry unfinished and the disk images it had made: they
  // go, and this one makes the node.
  std::error_code ec;
  if (Exists(MakingStorePath(o.root))) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(MakingStorePath(o.root) + suffix, ec);
    for (size_t i = 0; i < kMaxDisks; ++i) {
      const std::string image = o.root + "/disks/disk" + std::to_string(i) + ".img";
      if (struct stat st {}; lstat(image.c_str(), &st) == 0 && S_ISREG(st.st_mode)) std::filesystem::remove(image, ec);
    }
  }
  // A node half made (its file system full, say) would refuse the next create as "a node exists":
  // what this call made goes again when it fails.
  std::vector<std::string> fresh;  // of the root, its folders and its registry: those not there before
  for (const std::string& path : {o.root, RunDir(o.root), LogDir(o.root), o.root + "/disks"}) {
    if (!Exists(path)) fresh.push_back(path);
  }
  size_t images = 0;  // disk images this call made (disk0.img ...)
  std::string why = MakeNode(o, &images);
  // Whole: the registry takes its name, its log and index first (those of a create killed between
  // these renames give way), the store itself last.
  for (const char* suffix : {"-wal", "-shm", ""}) {
    if (!why.empty()) break;
    const std::string from = MakingStorePath(o.root) + suffix, to = StorePath(o.root) + suffix;
    if (*suffix && !Exists(from)) {
      std::filesystem::remove(to, ec);
    } else if (rename(from.c_str(), to.c_str()) != 0) {
      why = "cannot give the registry its name " + to + ": " + std::strerror(errno);
    }
  }
  if (!why.empty()) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(MakingStorePath(o.root) + suffix, ec);
    for (size_t i = 0; i < images; ++i) {
      std::filesystem::remove(o.root + "/disks/disk" + std::to_string(i) + ".img", ec);
    }
    for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) std::filesystem::remove_all(*it, ec);
  }
  return why;
}

// The folders, registry and disk images of a node whose options were checked; "" or what failed.
static std::string MakeNode(const CreateOptions& o, size_t* images) {
  mode_t old = umask(022);
  bool dirs = MakeDirs(o.root, 0755) && MakeDirs(RunDir(o.root), 0755) && MakeDirs(LogDir(o.root), 0750) &&
              MakeDirs(o.root + "/disks", 0700);
  umask(old);
  if (!dirs) return "cannot create the folders of " + o.root + ": " + std::strerror(errno);
  chmod(o.root.c_str(), 0755);

  DWORD error = 0;
  auto store = Store::Open(MakingStorePath(o.root), {}, &error);
  if (!store) return "cannot create the registry: " + win32::ErrorCodeAndText(error);
  if (std::string why = registry::ShareStoreWithGroup(MakingStorePath(o.root), o.admin_group); !why.empty()) return why;
  KeyId key;
  std::u16string name = FromUtf8(o.name);
  for (char16_t& c : name) c = (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
  if (store->CreateKey(kRegistryKey, kComputerNameKey, &key) != ERROR_SUCCESS ||
      store->SetValue(key, u"ComputerName", Value::Sz(name)) != ERROR_SUCCESS ||
      store->CreateKey(kRegistryKey, registry::kNodeSettingsKey, &key) != ERROR_SUCCESS ||
      store->SetValue(key, u"AdministratorsGroup", Value::Sz(FromUtf8(o.admin_group))) != ERROR_SUCCESS ||
      store->CreateKey(kRegistryKey, kImagesKey, &key) != ERROR_SUCCESS) {
    return "cannot write the registry";
  }
  // The current user's regional texts follow this machine's locale (the POSIX one when it has none).
  InternationalSettings international;
  if (!InternationalSettingsOfLocale("", &international)) InternationalSettingsOfLocale("C", &international);
  if (WriteInternationalSettings(*store, international) != ERROR_SUCCESS) return "cannot write the regional settings";
  for (size_t i = 0; i < o.disks.size(); ++i) {
    std::string path = o.root + "/disks/disk" + std::to_string(i) + ".img";
    int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return "cannot create " + path + ": " + std::strerror(errno);
    *images = i + 1;
    bool sized = ftruncate(fd, off_t(o.disks[i])) == 0;
    close(fd);
    if (!sized) return "cannot size " + path + ": " + std::strerror(errno);
    KeyId disk;
    if (store->CreateKey(key, FromUtf8(std::to_string(i)), &disk) != ERROR_SUCCESS ||
        store->SetValue(disk, u"Path", Value::Sz(FromUtf8(path))) != ERROR_SUCCESS) {
      return "cannot register " + path;
    }
  }
  for (size_t i = 0; i < o.shared_disks.size(); ++i) {
    KeyId disk;
    if (store->CreateKey(key, FromUtf8(std::to_string(o.disks.size() + i)), &disk) != ERROR_SUCCESS ||
        store->SetValue(disk, u"Path", Value::Sz(FromUtf8(o.shared_disks[i]))) != ERROR_SUCCESS) {
      return "cannot register " + o.shared_disks[i];
    }
  }
  // Kernel drivers: loaded by the kernel host at system start (Start 1), as the service manager's
  // driver entries are. Each is the event source of its entries, whose texts its module file carries.
  for (const std::string& driver : o.drivers) {
    const std::u16string name = FromUtf8(DriverServiceName(driver));
    KeyId service;
    if (store->CreateKey(kRegistryKey, u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + name, &service) !=
            ERROR_SUCCESS ||
        store->SetValue(service, u"ImagePath", Value::Sz(FromUtf8(driver))) != ERROR_SUCCESS ||
        store->SetValue(service, u"Start", Value::Dword(1)) != ERROR_SUCCESS ||
        store->SetValue(service, u"Type", Value::Dword(1)) != ERROR_SUCCESS ||
        win32::DescribeSystemEventSource(*store, name, FromUtf8(driver)) != ERROR_SUCCESS) {
      return "cannot register the driver " + driver;
    }
  }
  if (DWORD e = FillTcpipSettings(*store); e != ERROR_SUCCESS) {
    std::fprintf(stderr, "zhk-node: TCP/IP settings not filled (error %u)\n", e);
  }
  std::string program_dir = o.program_dir.empty() ? SelfDirectory() : o.program_dir;
  if (sched::SetNodeProgramPath(store.get(), {program_dir}) != ERROR_SUCCESS) return "cannot write the program path";
  // The Schedule service: a user-mode program (Type 0x10) started automatically (Start 2).
  std::string schedule = o.schedule_program.empty() ? FindBeside("zhk-schedule", "../sched") : o.schedule_program;
  if (schedule.empty()) {
    std::fprintf(stderr, "zhk-node: zhk-schedule not found; the service Schedule is not registered\n");
    return "";
  }
  KeyId service, parameters;
  if (store->CreateKey(kRegistryKey, u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Schedule", &service) !=
          ERROR_SUCCESS ||
      store->SetValue(service, u"ImagePath", Value::Sz(FromUtf8(schedule))) != ERROR_SUCCESS ||
      store->SetValue(service, u"Start", Value::Dword(2)) != ERROR_SUCCESS ||
      store->SetValue(service, u"Type", Value::Dword(0x10)) != ERROR_SUCCESS ||
      store->CreateKey(service, u"Parameters", &parameters) != ERROR_SUCCESS) {
    return "cannot register the service Schedule";
  }
  if (o.test_clock) {
    const std::int64_t now_100ns =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count() * 10 + 116444736000000000LL;
    if (store->SetValue(parameters, u"TestClock", Value::Dword(1)) != ERROR_SUCCESS ||
        store->SetValue(parameters, u"TestClockTime", Value::Qword(std::uint64_t(now_100ns))) != ERROR_SUCCESS) {
      return "cannot set the Schedule service's test clock";
    }
  }
  return "";
}

std::u16string ModuleFolderEntry() { return u"ZHK_MODULE_DIR=" + FromUtf8(win32::ModuleDirectory()); }

bool WritePidFile(const std::string& path, pid_t pid) { return WritePidFileAt(path, pid); }

pid_t LivePid(const std::string& pid_file) {
  pid_t pid;
  std::uint64_t start;
  if (!ReadPidFile(pid_file, &pid, &start)) return 0;
  std::uint64_t now = StartTime(pid);
  return now != 0 && now == start ? pid : 0;
}

// Moves the process (one thread so far) into the named network namespace; "" or what failed.
static std::string JoinNetworkNamespace(const std::string& name) {
  bool valid = !name.empty() && name.size() <= 64 && name != "." && name != "..";
  for (char c : name) {
    valid = valid && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.');
  }
  if (!valid) return "bad network namespace name " + name;
  const std::string path = "/run/netns/" + name;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "no network namespace " + name + ": " + std::strerror(errno);
  const bool joined = setns(fd, CLONE_NEWNET) == 0;
  const int error = errno;
  close(fd);
  if (!joined) return "cannot join the network namespace " + name + ": " + std::strerror(error);
  return "";
}

std::string UntrustedNodeFiles(const std::string& root) {
  for (const auto& [path, what] : {std::pair{root, "the node root"}, std::pair{StorePath(root), "the registry file"},
                                   std::pair{RunDir(root), "the node's run folder"}}) {
    if (!Exists(path) && path != root) continue;
    if (std::string why = UntrustedPath(path, what); !why.empty()) return why;
  }
  return "";
}

// A node without one of its disks would start without the pools and disks kept on it, as if they were
// gone: the kernel host only logs the disk it could not open.
std::string UnusableDiskImage(const std::string& root) {
  auto store = Store::Open(StorePath(root), {}, nullptr);
  KeyId images;
  if (!store || store->OpenKey(kRegistryKey, kImagesKey, &images) != ERROR_SUCCESS) return "";
  std::u16string number;
  for (std::uint32_t i = 0; store->EnumKey(images, i, &number) == ERROR_SUCCESS; ++i) {
    KeyId disk;
    Value path;
    std::u16string text;
    if (store->OpenKey(images, number, &disk) != ERROR_SUCCESS || store->GetValue(disk, u"Path", &path) != ERROR_SUCCESS ||
        !path.AsString(&text)) {
      continue;
    }
    const std::string image = ToUtf8(text);
    int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      continue;
    }
    return "disk " + ToUtf8(number) + " of the node, " + image + ", cannot be opened for reading and writing: " +
           std::strerror(errno);
  }
  return "";
}

int StartNode(const StartOptions& o) {
  if (o.root.empty() || o.root[0] != '/' || !Exists(StorePath(o.root))) {
    std::fprintf(stderr, "zhk-node: no node at %s (create it first)\n", o.root.c_str());
    return 1;
  }
  if (std::string why = StartRightsMissing(o.root); !why.empty()) {
    std::fprintf(stderr, "zhk-node: permission denied: %s\n", why.c_str());
    return kExitDenied;
  }
  if (std::string why = UntrustedNodeFiles(o.root); !why.empty()) {
    std::fprintf(stderr, "zhk-node: %s\n", why.c_str());
    return 1;
  }
  if (pid_t pid = LivePid(PidFile(o.root, "zhk-node"))) {
    std::fprintf(stderr, "zhk-node: the node at %s runs already (pid %d)\n", o.root.c_str(), int(pid));
    return 1;
  }
  if (std::string why = UnusableDiskImage(o.root); !why.empty()) {
    std::fprintf(stderr, "zhk-node: %s; the node is not started\n", why.c_str());
    return 1;
  }
  if (std::string why = ShareRegistryWithAdministrators(o.root); !why.empty()) {
    std::fprintf(stderr, "zhk-node: warning: %s; only root may read the node's registry\n", why.c_str());
  }
  // Processes of an earlier run whose supervisor ended without stopping them (killed, say): a second
  // kernel host would open the disks the first one still serves, a second service would run twice.
  std::string left;
  for (const ProcessState& p : NodeProcesses(o.root)) {
    if (p.pid == 0 || p.name == "zhk-node") continue;
    left += (left.empty() ? "" : ", ") + p.name + " (pid " + std::to_string(p.pid) + ")";
  }
  if (!left.empty()) {
    std::fprintf(stderr,
                 "zhk-node: the node at %s still runs without its supervisor: %s; stop it with "
                 "zhk-node stop --root %s, then start it again\n",
                 o.root.c_str(), left.c_str(), o.root.c_str());
    return 1;
  }
  std::string host = FindKernelHost(o.kernel_host);
  if (host.empty() || host[0] != '/' || access(host.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "zhk-node: kernel host program not found (set ZHK_KERNEL_HOST)\n");
    return 1;
  }
  if (!o.netns.empty()) {
    if (std::string error = JoinNetworkNamespace(o.netns); !error.empty()) {
      std::fprintf(stderr, "zhk-node: %s\n", error.c_str());
      return 1;
    }
  }
  MakeDirs(RunDir(o.root), 0755);
  MakeDirs(LogDir(o.root), 0750);
  if (o.foreground) return Supervise(o, host, -1);

  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    std::perror("zhk-node: pipe");
    return 1;
  }
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    std::perror("zhk-node: fork");
    return 1;
  }
  if (child == 0) {
    close(ready[0]);
    setsid();
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::string log = LogDir(o.root) + "/zhk-node.log";
    MoveFullLogAside(log, kNodeLogCap, 0640, O_NOFOLLOW);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (null >= 0) dup2(null, 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    _exit(Supervise(o, host, ready[1]));
  }
  close(ready[1]);
  std::string answer;
  for (char buf[512];;) {
    ssize_t n = read(ready[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, size_t(n));
  }
  close(ready[0]);
  if (answer.empty() || answer[0] != 0) {
    waitpid(child, nullptr, 0);
    if (answer.size() > 1) std::fputs(answer.c_str() + 1, stderr);
    std::fprintf(stderr, "zhk-node: the node did not start; see %s/zhk-node.log\n", LogDir(o.root).c_str());
    return 1;
  }
  std::printf("node at %s started (supervisor pid %d)\n", o.root.c_str(), int(child));
  return 0;
}

int StopNode(const std::string& root, int timeout_s) {
  if (root.empty() || root[0] != '/' || !Exists(StorePath(root))) {
    std::fprintf(stderr, "zhk-node: no node at %s\n", root.c_str());
    return kExitNoNode;
  }
  if (std::string why = StopRightsMissing(root); !why.empty()) {
    std::fprintf(stderr, "zhk-node: permission denied: %s\n", why.c_str());
    return kExitDenied;
  }
  pid_t pid;
  std::uint64_t start;
  bool was_running = false;
  std::string supervisor = PidFile(root, "zhk-node");
  if (ReadPidFile(supervisor, &pid, &start) && StartTime(pid) == start) {
    was_running = true;
    if (kill(pid, SIGTERM) != 0 && errno == EPERM) {
      // An administrator who may not signal the supervisor asks it through its control socket.
      win32::scm::ScmRequest request{};
      request.magic = win32::scm::kRequestMagic;
      request.op = std::uint32_t(win32::scm::RequestOp::StopNode);
      win32::scm::ScmReply reply{};
      DWORD error = win32::scm::SendScmRequest(root, request, &reply);
      if (error == ERROR_SUCCESS) error = reply.error;
      if (error != ERROR_SUCCESS) {
        std::fprintf(stderr, "zhk-node: permission denied: the supervisor of the node at %s (pid %d) refused the stop "
                     "(error %u) (join group %s or run as root)\n",
                     root.c_str(), int(pid), error, AdministratorsGroupName(root).c_str());
        return kExitDenied;
      }
    }
    if (!WaitGone(pid, start, timeout_s)) {
      // A supervisor that ended just after the wait is gone, not stuck.
      if (kill(pid, SIGKILL) != 0 && errno != ESRCH) {
        std::fprintf(stderr, "zhk-node: the supervisor (pid %d) did not stop in %d s\n", int(pid), timeout_s);
        return 1;
      }
      std::fprintf(stderr, "zhk-node: the supervisor did not stop in %d s; killed it\n", timeout_s);
      WaitGone(pid, start, 5);
    }
  }
  unlink(supervisor.c_str());
  // Whatever the supervisor did not stop (it was killed, or is gone): services first, the kernel host last.
  auto left = NodeProcesses(root);
  std::reverse(left.begin(), left.end());
  bool all_gone = true;
  for (const ProcessState& p : left) {
    if (p.name == "zhk-node") continue;
    if (std::uint64_t begun = StartTime(p.pid); p.pid != 0 && begun != 0) {
      was_running = true;
      std::fprintf(stderr, "zhk-node: stopping %s (pid %d)\n", p.name.c_str(), int(p.pid));
      if (kill(p.pid, SIGTERM) != 0 && errno == EPERM) {
        std::fprintf(stderr, "zhk-node: permission denied: %s (pid %d) of the node at %s runs without its "
                     "supervisor (run as root)\n", p.name.c_str(), int(p.pid), root.c_str());
        return kExitDenied;
      }
      if (!WaitGone(p.pid, begun, 10)) {
        kill(p.pid, SIGKILL);
        if (!WaitGone(p.pid, begun, 5)) all_gone = false;
      }
    }
    unlink(PidFile(root, p.name).c_str());
  }
  if (!all_gone) {
    std::fprintf(stderr, "zhk-node: some processes of the node at %s did not end\n", root.c_str());
    return 1;
  }
  std::printf(was_running ? "node at %s stopped\n" : "node at %s was not running\n", root.c_str());
  return 0;
}

int PrintEvents(const std::string& root) {
  if (root.empty() || root[0] != '/' || !Exists(StorePath(root))) {
    std::fprintf(stderr, "zhk-node: no node at %s\n", root.c_str());
    return kExitNoNode;
  }
  DWORD error = 0;
  std::unique_ptr<Store> store;
  if (access(StorePath(root).c_str(), R_OK) == 0) store = Store::Open(StorePath(root), {}, &error);
  if (!store) {
    std::fprintf(stderr, "zhk-node: permission denied: the event log of the node at %s is read by root and its "
                 "administrators (join group %s or run as root)\n", root.c_str(), AdministratorsGroupName(root).c_str());
    return kExitDenied;
  }
  registry::SetNodeStore(store.get());  // where the sources' message files are registered
  for (const registry::EventRecord& e : store->ReadEvents()) {
    std::string text = ToUtf8(win32::EventDescription(e));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    for (char& c : text) {
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    char when[32] = "?";
    if (e.time >= 116444736000000000LL) {
      time_t t = time_t((e.time - 116444736000000000LL) / 10000000);
      struct tm local {};
      if (localtime_r(&t, &local)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
    }
    const char* type = e.type == EVENTLOG_ERROR_TYPE         ? "Error"
                       : e.type == EVENTLOG_WARNING_TYPE     ? "Warning"
                       : e.type == EVENTLOG_INFORMATION_TYPE ? "Information"
                       : e.type == EVENTLOG_AUDIT_SUCCESS    ? "Audit Success"
                       : e.type == EVENTLOG_AUDIT_FAILURE    ? "Audit Failure"
                                                             : "Success";
    std::printf("%s  %-16s %-13s %5u  %s\n", when, ToUtf8(e.source).c_str(), type, e.event_id & 0xFFFF, text.c_str());
  }
  registry::SetNodeStore(nullptr);
  return 0;
}

std::vector<ProcessState> NodeProcesses(const std::string& root) {
  std::vector<ProcessState> out;
  auto names = PidFileNames(root);
  for (const char* fixed : {"kernel-host", "zhk-node"}) {
    if (std::find(names.begin(), names.end(), fixed) == names.end()) names.insert(names.begin(), fixed);
  }
  for (const std::string& name : names) {
    pid_t pid = LivePid(PidFile(root, name));
    // A host whose pid file is gone or stale still shows itself by listening on the device channel.
    if (pid == 0 && name == "kernel-host") {
      if (int fd = ConnectKernelChannel(root); fd >= 0) {
        pid = ListenerPid(fd);
        close(fd);
      }
    }
    out.push_back({name, pid});
  }
  return out;
}

int ControlNodeService(const std::string& root, bool start, const std::string& name, int timeout_s) {
  if (!Exists(StorePath(root))) {
    std::fprintf(stderr, "zhk-node: no node at %s\n", root.c_str());
    return kExitNoNode;
  }
  setenv("ZHK_NODE_ROOT", root.c_str(), 1);  // the service control of this node
  const std::u16string wide = FromUtf8(name);
  auto failed = [&](const char* what, DWORD e) {
    std::fprintf(stderr, "zhk-node: cannot %s %s: %s\n", what, name.c_str(), win32::ErrorCodeAndText(e).c_str());
    return e == ERROR_ACCESS_DENIED ? kExitDenied : 1;
  };
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return failed("reach the service control of", GetLastError());
  SC_HANDLE service =
      OpenServiceW(manager, wide.c_str(), SERVICE_QUERY_STATUS | (start ? SERVICE_START : SERVICE_STOP));
  if (!service) {
    const DWORD e = GetLastError();
    CloseServiceHandle(manager);
    return failed(start ? "start" : "stop", e);
  }
  SERVICE_STATUS status{};
  BOOL done = start ? StartServiceW(service, 0, nullptr) : ControlService(service, SERVICE_CONTROL_STOP, &status);
  DWORD e = done ? ERROR_SUCCESS : GetLastError();
  if (start ? e == ERROR_SERVICE_ALREADY_RUNNING : e == ERROR_SERVICE_NOT_ACTIVE) e = ERROR_SUCCESS;
  const DWORD want = start ? SERVICE_RUNNING : SERVICE_STOPPED;
  if (e == ERROR_SUCCESS) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (QueryServiceStatus(service, &status) && status.dwCurrentState != want) {
      // The start was taken (the service is start pending): stopped now, the service failed to start,
      // and its exit code says why.
      if (start && status.dwCurrentState == SERVICE_STOPPED) {
        e = status.dwWin32ExitCode ? status.dwWin32ExitCode : DWORD(ERROR_GEN_FAILURE);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        e = ERROR_SERVICE_REQUEST_TIMEOUT;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (e != ERROR_SUCCESS) return failed(start ? "start" : "stop", e);
  std::printf("service %s %s\n", name.c_str(), start ? "running" : "stopped");
  return 0;
}

int PrintStatus(const std::string& root) {
  std::u16string name = u"?";
  if (Exists(StorePath(root))) {
    DWORD error;
    auto store = Store::Open(StorePath(root), {}, &error);
    if (std::u16string registered; store && RegisteredNodeName(*store, &registered)) name = registered;
  } else {
    std::printf("no node at %s\n", root.c_str());
    return kExitNoNode;
  }
  std::printf("node %s at %s\n", ToUtf8(name).c_str(), root.c_str());
  int running = 0, total = 0;
  bool supervised = false;
  std::vector<std::string> shown;
  for (const ProcessState& p : NodeProcesses(root)) {
    SERVICE_STATUS s{};
    pid_t service_pid = 0;
    const bool fixed = p.name == "zhk-node" || p.name == "kernel-host";
    // A service whose program has just ended, before the supervisor has seen it: shown below from
    // its last report, and no process of the node that should be running.
    if (!p.pid && !fixed && win32::scm::ReadServiceStatus(root, p.name, &s, &service_pid)) continue;
    if (fixed || p.pid) ++total;
    if (p.name == "zhk-node") supervised = p.pid != 0;
    shown.push_back(p.name);
    if (p.pid) {
      ++running;
      if (win32::scm::ReadServiceStatus(root, p.name, &s, &service_pid) && s.dwCurrentState == SERVICE_STOPPED) {
        // Reported stopped; its process is ending.
        std::printf("  %-20s stopped (exit code %u, service exit code %u)\n", p.name.c_str(), s.dwWin32ExitCode,
                    s.dwServiceSpecificExitCode);
      } else if (win32::scm::ReadServiceStatus(root, p.name, &s, &service_pid)) {
        std::printf("  %-20s %s (pid %d, check point %u, wait hint %u ms)\n", p.name.c_str(),
                    win32::ServiceStateName(s.dwCurrentState), int(p.pid), s.dwCheckPoint, s.dwWaitHint);
      } else {
        std::printf("  %-20s running (pid %d)\n", p.name.c_str(), int(p.pid));
      }
    } else {
      std::printf("  %-20s stopped\n", p.name.c_str());
    }
  }
  // Services that ran and stopped, and the drivers: loaded, or (also when the node is stopped) not
  // loaded at the last start.
  if (DIR* d = opendir(RunDir(root).c_str())) {
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 7 && n.ends_with(".status")) names.push_back(n.substr(0, n.size() - 7));
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      SERVICE_STATUS s{};
      pid_t pid = 0;
      if (std::find(shown.begin(), shown.end(), n) != shown.end()) continue;
      if (!win32::scm::ReadServiceStatus(root, n, &s, &pid)) {
        std::ifstream in(win32::scm::StatusFilePath(root, n));
        std::string line;
        if (!std::getline(in, line) || !win32::scm::ParseStatusLine(line, &s, &pid) ||
            !(s.dwServiceType & SERVICE_DRIVER) || s.dwCurrentState != SERVICE_STOPPED) {
          continue;
        }
      }
      if (s.dwCurrentState == SERVICE_STOPPED && (s.dwServiceType & SERVICE_DRIVER)) {
        std::printf("  %-20s not loaded at the last start (driver, error %u)\n", n.c_str(), s.dwWin32ExitCode);
      } else if (s.dwCurrentState == SERVICE_STOPPED) {
        std::printf("  %-20s stopped (exit code %u, service exit code %u)\n", n.c_str(), s.dwWin32ExitCode,
                    s.dwServiceSpecificExitCode);
      } else {
        std::printf("  %-20s %s (%s)\n", n.c_str(), win32::ServiceStateName(s.dwCurrentState),
                    (s.dwServiceType & SERVICE_DRIVER) ? "driver" : "no pid file");
      }
    }
  }
  if (!supervised && running > 0) {
    std::printf("the supervisor does not run; zhk-node stop --root %s stops what is left\n", root.c_str());
  }
  return running == total ? 0 : running == 0 ? 3 : 1;
}

}  // namespace zhk::node
