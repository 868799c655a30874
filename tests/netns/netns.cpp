/*
 * Builds small test networks by running the ip program and hands out threads and sockets inside
 * them. Make runs one ip command after another through RunIp and notes each namespace in the
 * object as soon as it exists, so an early return lets the destructor remove just what was made.
 * Enter moves the calling thread for good; RunIn borrows a short-lived thread instead, and Socket
 * builds on RunIn, since a socket stays in the namespace where it was created.
 */
#include "netns/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace zhk::testing {
namespace {

std::string IpProgram() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

// Letters and digits of the test's name, at most 12 of them.
std::string Tidy(const std::string& name) {
  std::string out;
  for (char c : name) {
    // Other characters are dropped before the limit counts: "udp-broadcast_test" gives
    // "udpbroadcast", the first 12 letters.
    if (((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) && out.size() < 12) out += c;
  }
  return out.empty() ? "test" : out;
}

}  // namespace

int TestNetwork::RunIp(const std::vector<std::string>& args, std::string* output) {
  // Looked up once per process, so an ip program installed later is not noticed by this function.
  static const std::string program = IpProgram();
  if (program.empty()) return -1;
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copies made by dup2 on
  // descriptors 1 and 2 stay open there.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  pid_t pid;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go before the loop below, or read would never report the end.
  // After a failed spawn no writer is left and the loop ends at once.
  close(fds[1]);
  std::string text;
  char buf[4096];
  // The output is drained before waitpid: a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, std::size_t(n));
  }
  close(fds[0]);
  if (spawned != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::unique_ptr<TestNetwork> TestNetwork::Make(const std::string& test_name, int count, std::string* why) {
  if (IpProgram().empty()) {
    *why = "the ip program (iproute2) is not installed";
    return nullptr;
  }
  std::unique_ptr<TestNetwork> net(new TestNetwork);
  const std::string prefix = "zt" + Tidy(test_name) + "-" + std::to_string(getpid());
  auto step = [&](const std::vector<std::string>& args) {
    std::string out;
    if (RunIp(args, &out) == 0) return true;
    *why = "ip";
    for (const auto& a : args) *why += " " + a;
    *why += " failed: " + out;
    return false;
  };
  net->bridge_ = prefix + "-br";
  // When the add fails, bridge_ is emptied so that the destructor does not delete a namespace this
  // object did not make.
  if (!step({"netns", "add", net->bridge_})) {
    net->bridge_.clear();
    return nullptr;
  }
  const std::string& b = net->bridge_;
  if (!step({"-n", b, "link", "add", "br0", "type", "bridge"}) || !step({"-n", b, "link", "set", "br0", "up"})) {
    return nullptr;
  }
  for (int i = 0; i < count; ++i) {
    const std::string ns = prefix + "-" + std::to_string(i);
    if (!step({"netns", "add", ns})) return nullptr;
    // Recorded before the links are set up, so a failure in any later step still gets this
    // namespace deleted.
    net->names_.push_back(ns);
    const std::string veth = "v" + std::to_string(i);
    if (!step({"-n", b, "link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", ns}) ||
        !step({"-n", b, "link", "set", veth, "master", "br0"}) || !step({"-n", b, "link", "set", veth, "up"}) ||
        !step({"-n", ns, "link", "set", "lo", "up"}) || !step({"-n", ns, "link", "set", "eth0", "up"}) ||
        !step({"-n", ns, "addr", "add", net->Address(i) + "/24", "brd", "+", "dev", "eth0"}) ||
        !step({"-n", ns, "route", "add", "default", "dev", "eth0"})) {
      return nullptr;
    }
  }
  return net;
}

TestNetwork::~TestNetwork() {
  for (const auto& ns : names_) RunIp({"netns", "del", ns});
  if (!bridge_.empty()) RunIp({"netns", "del", bridge_});
}

std::string TestNetwork::Address(int i) const { return "10.201.7." + std::to_string(i + 1); }

std::uint32_t TestNetwork::AddressWord(int i) const { return inet_addr(Address(i).c_str()); }

std::uint32_t TestNetwork::BroadcastWord() const { return inet_addr(Broadcast().c_str()); }

bool TestNetwork::Enter(int i) const {
  const std::string path = "/run/netns/" + names_[i];
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = setns(fd, CLONE_NEWNET) == 0;
  // close may change errno, and callers are promised the one from setns.
  const int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

bool TestNetwork::RunIn(int i, const std::function<void()>& f) const {
  bool entered = false;
  // setns changes only the calling thread, so the caller stays where it was. The join makes
  // captures by reference valid, but an exception leaving f would end the process.
  std::thread t([&] {
    entered = Enter(i);
    if (entered) f();
  });
  t.join();
  return entered;
}

int TestNetwork::Socket(int i, int type, std::uint16_t port, bool broadcast, bool reuse) const {
  int fd = -1;
  RunIn(i, [&] {
    fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    int one = 1;
    // Address reuse has to be set before bind to have an effect on it.
    if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (broadcast) setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  });
  if (fd >= 0) {
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return fd;
}

}  // namespace zhk::testing
