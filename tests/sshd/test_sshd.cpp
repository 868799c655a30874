/*
 * Runs a real sshd for tests, together with the process and file helpers this takes. Prepare makes
 * the user, the keys and both configurations, Start launches sshd inside a namespace and polls
 * until a TCP connection succeeds, and Stop takes down sessions, server and user in that order.
 * PrepareLike reuses the keys and client configuration of an object that is already prepared. The
 * fields sshd_ and user_ record what Stop still has to undo: a positive process id and a name that
 * is not empty.
 */
#include "sshd/test_sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace zhk::testing {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSsh = "/usr/bin/ssh";
constexpr const char* kKeygen = "/usr/bin/ssh-keygen";
constexpr const char* kUseradd = "/usr/sbin/useradd";
constexpr const char* kUserdel = "/usr/sbin/userdel";
constexpr uint16_t kSshPort = 22;

}  // namespace

// ---- processes and files ----

pid_t SpawnProgram(const std::vector<std::string>& args, int out_fd) {
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which therefore have to live until posix_spawn
  // returns. args needs at least one entry, and the first must be a path, as PATH is not searched.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  // File actions run in the order they were added: descriptor 1 must already point to its target
  // when 2 is copied from it.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

bool WaitForChild(pid_t pid, std::chrono::milliseconds limit, int* status) {
  auto end = SteadyClock::now() + limit;
  for (;;) {
    int st = 0;
    // The child is polled every 10 ms instead of blocking, which is what makes the limit possible.
    // The check comes before the deadline test, so even a limit of zero looks once.
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      if (status) *status = st;
      return true;
    }
    if (r < 0 && errno != EINTR) return true;  // not our child (any more)
    if (SteadyClock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

void EndChild(pid_t pid) {
  // kill takes 0 as the caller's process group and -1 as every process it may signal, so the "not
  // started" value -1 must not get through.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!WaitForChild(pid, 2s)) {
    ::kill(pid, SIGKILL);
    WaitForChild(pid, 5s);
  }
}

int RunFor(const std::vector<std::string>& args, std::string* output) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = SpawnProgram(args, p[1]);
  ::close(p[1]);
  if (pid < 0) {
    ::close(p[0]);
    return -1;
  }
  std::string out;
  // The ten seconds cover reading the output. Reading ends early only when every holder of the
  // write end has closed it, so a background process that inherited it keeps the loop going up to
  // the deadline.
  auto end = SteadyClock::now() + 10s;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now()).count();
    if (left <= 0) break;
    pollfd pf{p[0], POLLIN, 0};
    int r = ::poll(&pf, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  ::close(p[0]);
  if (output) *output = out;
  int st = 0;
  // The child gets two more seconds to exit once reading is over. On a time-out the output read so
  // far has already been handed over, which helps to explain the -1.
  if (!WaitForChild(pid, 2s, &st)) {
    ::kill(pid, SIGKILL);
    WaitForChild(pid, 5s);
    return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

pid_t ParentOf(pid_t pid) {
  // getline: a stream buffer iterator throws when the process ends between the open and the read.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(f, stat);
  // The program name stands in parentheses and may itself hold blanks or ")", so the fields are
  // counted from the last one: "42 (a) b) S 7" leaves " S 7", hence state S and parent 7. A
  // process that is gone gives an empty line and 0.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

std::string ProgramOf(pid_t pid) {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

std::vector<pid_t> Descendants(pid_t pid) {
  // Maps each parent to its children from one pass over /proc, so the tree below pid can be walked
  // without reading it again.
  std::multimap<pid_t, pid_t> children;
  // Processes end while /proc is read: nothing here may throw for one that is gone.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only the directories named by a number are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t p = pid_t(std::stol(name));
    children.emplace(ParentOf(p), p);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo = {pid};
  // With 11 and 12 below 10, and 13 below 12, the walk from 10 yields 11, 12, 13. A parent is
  // listed before its own children, and pid itself is left out.
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [lo, hi] = children.equal_range(p);
    for (auto it = lo; it != hi; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

bool WriteTextFile(const std::string& path, const std::string& text, mode_t mode) {
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f.good()) return false;
  }
  // The stream is closed by now, so its contents are written out. chmod sets the exact mode,
  // whatever the umask made of it at creation.
  return ::chmod(path.c_str(), mode) == 0;
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// ---- the sshd ----

std::string TestSshd::Log() const { return dir_.empty() ? std::string() : ReadTextFile(dir_ + "/sshd.log"); }

void TestSshd::AddUser() {
  // At most six digits of the process id are used: 4194303 gives "zhkssh194303", 12 characters.
  std::string name = "zhkssh" + std::to_string(::getpid() % 1000000);
  if (::getpwnam(name.c_str())) return;  // left by another run: not ours to use or remove
  std::string out;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // "*" in the password field: no password ever matches, and the account is not locked for keys.
    int rc = RunFor({kUseradd, "-M", "-N", "-d", dir_, "-s", "/bin/sh", "-p", "*", "-c", "ZHK ssh test", name}, &out);
    if (rc == 0) break;
    std::fprintf(stderr, "test sshd: useradd: %s\n", out.c_str());
    std::this_thread::sleep_for(200ms);  // /etc/passwd may be locked by another run
  }
  // The account database decides, not the exit code of useradd. If the user is not there, user_
  // stays empty and the hosts that asked for it log in as root.
  if (passwd* pw = ::getpwnam(name.c_str())) {
    user_ = name;
    user_uid_ = pw->pw_uid;
    user_gid_ = pw->pw_gid;
  }
}

// The sshd: keys only, no passwords, no forwarding, no terminal. The keys live in a temporary directory
// below /tmp, which the path checks of StrictModes would refuse. Host key and authorized keys from
// keys_dir, configuration and log in dir_.
bool TestSshd::WriteSshdConfig(const std::string& keys_dir, const std::string& session_env) {
  // keys_dir and dir_ are the same for Prepare but differ for PrepareLike, where the keys stay
  // with the first sshd. sshd replaces %u by the login name, so each user has a file of that name
  // below keys. AllowUsers is built from user_ as it is at this moment.
  std::ostringstream sshd;
  sshd << "ListenAddress " << address_ << ":" << kSshPort << "\n"
       << "HostKey " << keys_dir << "/host_key\n"
       << "PidFile " << dir_ << "/sshd.pid\n"
       << "AuthorizedKeysFile " << keys_dir << "/keys/%u\n"
       << "StrictModes no\n"
       << "PubkeyAuthentication yes\n"
       << "PasswordAuthentication no\n"
       << "KbdInteractiveAuthentication no\n"
       << "HostbasedAuthentication no\n"
       << "PermitEmptyPasswords no\n"
       << "PermitRootLogin prohibit-password\n"
       << "AllowUsers root" << (user_.empty() ? "" : " " + user_) << "\n"
       << "UsePAM no\n"
       << "UseDNS no\n"
       << "PermitTTY no\n"
       << "X11Forwarding no\n"
       << "AllowTcpForwarding no\n"
       << "AllowAgentForwarding no\n"
       << "AllowStreamLocalForwarding no\n"
       << "PermitTunnel no\n"
       << "PermitUserEnvironment no\n"
       << "PermitUserRC no\n"
       << "PrintMotd no\n"
       << "PrintLastLog no\n"
       << "LogLevel VERBOSE\n";
  if (!session_env.empty()) sshd << "SetEnv " << session_env << "\n";
  return WriteTextFile(dir_ + "/sshd_config", sshd.str(), 0600);
}

bool TestSshd::WriteConfigs(const std::string& session_env, const std::vector<Host>& hosts, std::string* why) {
  const std::string& d = dir_;
  // client_key is the one entered in the authorized keys below; stranger_key is made the same way
  // but never entered, so logins with it are refused.
  for (const char* key : {"host_key", "client_key", "stranger_key"}) {
    std::string out;
    if (RunFor({kKeygen, "-q", "-t", "ed25519", "-N", "", "-C", std::string("zhk-test-") + key, "-f", d + "/" + key},
               &out) != 0) {
      *why = "ssh-keygen: " + out;
      return false;
    }
  }
  std::string client_pub = ReadTextFile(d + "/client_key.pub");
  std::string host_pub = ReadTextFile(d + "/host_key.pub");
  std::istringstream hp(host_pub);
  std::string host_type, host_blob;
  // The public key file reads "type key comment"; the known_hosts line needs only the first two,
  // behind the alias "zhk-test-node".
  hp >> host_type >> host_blob;
  std::filesystem::create_directories(d + "/keys");
  // sshd reads a user's keys as that user.
  bool ok = ::chmod((d + "/keys").c_str(), 0755) == 0 &&
            WriteTextFile(d + "/keys/root", "restrict " + client_pub, 0644) &&
            (user_.empty() || WriteTextFile(d + "/keys/" + user_, "restrict " + client_pub, 0644)) &&
            WriteTextFile(d + "/known_hosts", "zhk-test-node " + host_type + " " + host_blob + "\n", 0600);

  ok = ok && WriteSshdConfig(d, session_env);

  std::ostringstream ssh;
  // The host key is looked up under HostKeyAlias, not under the address. "zhk-other-node" has no
  // line in known_hosts, so with StrictHostKeyChecking the connection fails, as for a host that is
  // not known.
  for (const Host& h : hosts) {
    std::string user = h.login == kTestUser && !user_.empty() ? user_ : std::string("root");
    ssh << "Host " << h.name << "\n  User " << user << "\n  IdentityFile " << d << "/"
        << (h.key == kAuthorizedKey ? "client_key" : "stranger_key") << "\n  HostKeyAlias "
        << (h.known_host_key ? "zhk-test-node" : "zhk-other-node") << "\n";
  }
  // Settings common to all names. Agents, shared connections and the machine's global known hosts
  // are shut out, so the result depends only on the files in d. Two seconds between keep-alives,
  // three unanswered, make ssh give up on a silent server after about six seconds.
  ssh << "Host *\n"
      << "  HostName " << address_ << "\n"
      << "  Port " << kSshPort << "\n"
      << "  IdentitiesOnly yes\n"
      << "  IdentityAgent none\n"
      << "  UserKnownHostsFile " << d << "/known_hosts\n"
      << "  GlobalKnownHostsFile /dev/null\n"
      << "  StrictHostKeyChecking yes\n"
      << "  CheckHostIP no\n"
      << "  UpdateHostKeys no\n"
      << "  PasswordAuthentication no\n"
      << "  KbdInteractiveAuthentication no\n"
      << "  ControlMaster no\n"
      << "  ControlPath none\n"
      << "  ConnectTimeout 5\n"
      << "  ServerAliveInterval 2\n"
      << "  ServerAliveCountMax 3\n";
  client_config_ = d + "/ssh_config";
  ok = ok && WriteTextFile(client_config_, ssh.str(), 0600);
  if (!ok) *why = "cannot write the keys and configurations in " + d;
  return ok;
}

int TestSshd::Prepare(const std::string& dir, const std::string& address, const std::string& session_env,
                      const std::vector<Host>& hosts, std::string* why) {
  if (::geteuid() != 0) {
    *why = "needs root";
    return 77;
  }
  for (const char* p : {kSshd, kSsh, kKeygen}) {
    if (::access(p, X_OK) != 0) {
      *why = std::string("needs ") + p;
      return 77;
    }
  }
  // sshd's privilege separation directory, as its service would make it; left in place, since another
  // sshd may be using it by now.
  if (::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) {
    *why = std::string("cannot make /run/sshd: ") + std::strerror(errno);
    return 77;
  }
  // The order matters: AddUser uses dir_ as the home directory, and WriteConfigs needs the address
  // for both configurations and user_ for AllowUsers and the key file.
  dir_ = dir;
  address_ = address;
  AddUser();
  return WriteConfigs(session_env, hosts, why) ? 0 : 1;
}

int TestSshd::PrepareLike(const TestSshd& first, const std::string& dir, const std::string& address,
                          const std::string& session_env, std::string* why) {
  if (first.dir_.empty() || first.client_config_.empty()) {
    *why = "the first sshd is not prepared";
    return 1;
  }
  dir_ = dir;
  address_ = address;
  client_config_ = first.client_config_;
  // Its first's user may log in here too (the user is the first's to remove).
  std::string user = first.user_;
  // user_ is set only while the configuration is written, so that AllowUsers names the first's
  // user. Cleared again, it keeps Stop of this object from removing that account. The
  // configuration points to the key files in first.dir_, which must stay while this sshd runs.
  user_ = user;
  bool ok = WriteSshdConfig(first.dir_, session_env);
  user_.clear();
  if (!ok) *why = "cannot write the configuration in " + dir;
  return ok ? 0 : 1;
}

int TestSshd::Start(const InNamespace& in_namespace, std::string* why, const InNamespace& from_clients) {
  // -E: sshd and each of its sessions append their log to a file of the test's.
  bool started = in_namespace([&] {
    // -D keeps sshd in the foreground, so this process id stays that of the listener and serves
    // for waiting, for finding sessions and for ending it. The process inherits the namespace of
    // the thread that spawns it.
    sshd_ = SpawnProgram({kSshd, "-D", "-E", dir_ + "/sshd.log", "-f", dir_ + "/sshd_config"}, -1);
    return sshd_ > 0;
  });
  if (!started) {
    *why = "cannot start sshd";
    return 1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kSshPort);
  ::inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
  auto end = SteadyClock::now() + 10s;
  while (SteadyClock::now() < end) {
    int st = 0;
    // An early end, for example over a bad configuration, is noticed here instead of after ten
    // seconds. The child is reaped by this call, so its id is forgotten: the system may give it to
    // another process.
    if (::waitpid(sshd_, &st, WNOHANG) == sshd_) {
      sshd_ = -1;
      *why = "sshd ended at start:\n" + Log();
      return 1;
    }
    auto probe = [&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      bool up = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      if (fd >= 0) ::close(fd);
      return up;
    };
    // A successful connect shows only that sshd is listening; no login is tried. If it never
    // succeeds, sshd_ stays set, so Stop still ends the process.
    if (from_clients ? from_clients(probe) : probe()) return 0;
    std::this_thread::sleep_for(50ms);
  }
  *why = "sshd does not answer on " + address_ + ":\n" + Log();
  return 1;
}

void TestSshd::EndSessions() {
  if (sshd_ <= 0) return;
  // Descendants leaves out sshd_ itself, so the listener survives and can take new connections.
  for (pid_t p : Descendants(sshd_)) ::kill(p, SIGKILL);
}

void TestSshd::Stop() {
  if (sshd_ > 0) {
    // The sessions end when their clients go; give them a moment, then end what is left.
    auto end = SteadyClock::now() + 2s;
    while (!Descendants(sshd_).empty() && SteadyClock::now() < end) std::this_thread::sleep_for(20ms);
    // Sessions go before the listener: once it has ended, its children get another parent and
    // Descendants no longer finds them.
    EndSessions();
    EndChild(sshd_);
    sshd_ = -1;
  }
  // userdel refuses a user that still has running processes, hence its place after the sessions.
  // Clearing user_ and sshd_ makes a second Stop, such as the destructor's, do nothing.
  if (!user_.empty()) {
    std::string out;
    if (RunFor({kUserdel, user_}, &out) != 0) std::fprintf(stderr, "test sshd: userdel: %s\n", out.c_str());
    user_.clear();
  }
}

}  // namespace zhk::testing
