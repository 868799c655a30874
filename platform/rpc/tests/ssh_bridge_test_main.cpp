// A node on another machine, reached end to end. The node's server runs in a network namespace of its
// own, joined to the test's namespace by a veth pair with a private /30; Debian's sshd serves that
// namespace with keys made here; the client reaches the node as any remote caller would, through the
// system ssh and the bridge. The test checks whom the routine sees as its caller, and reads every frame
// that crosses the veth pair to check that nothing of the call crosses in the clear.
//
// Needs root, network namespaces with veth pairs, /usr/sbin/sshd, /usr/bin/ssh, ssh-keygen and ip;
// exits 77 (skipped) when one of them is missing. Every process it starts is ended by its id, and its
// namespaces end with it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rpc/client.h"
#include "rpc/endpoint.h"
#include "rpc/server.h"
#include "rpc/stubs.h"
#include "sshd/test_sshd.h"

namespace zhk::rpc {
namespace {

using namespace std::chrono_literals;
using testing::Descendants;
using testing::ParentOf;
using testing::ProgramOf;
using testing::RunFor;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kClientIf = "zhk-ssh-c";  // in the test's namespace
constexpr const char* kServerIf = "zhk-ssh-s";  // in the node's namespace
constexpr const char* kClientAddr = "10.213.77.1";
constexpr const char* kServerAddr = "10.213.77.2";
constexpr const char16_t* kEndpoint = u"\\pipe\\zhk_ssh_test";
constexpr auto kCallLimit = 20s;

// ---- text --------------------------------------------------------------------------------------------

std::string Utf16Le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

std::u16string Widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// A text no one could guess, so finding it on the wire means it crossed in the clear.
std::string MakeMarker() {
  unsigned char r[12] = {};
  if (::getrandom(r, sizeof r, 0) != ssize_t(sizeof r)) return {};
  std::string hex = "zhk-clear-text-marker-";
  for (unsigned char b : r) {
    const char* digits = "0123456789abcdef";
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 15]);
  }
  return hex;
}

// ---- the served interface -----------------------------------------------------------------------------

constexpr RpcInterfaceId kSshTestId = {{0x5A, 0x48, 0x4B, 0x73, 0x73, 0x68, 0x2D, 0x62, 0x72, 0x69, 0x64, 0x67,
                                        0x65, 0x2D, 0x30, 0x31},
                                       1,
                                       0};
constexpr uint32_t kRoom = 128;
using MarkSig = Signature<String, UniqueInOutString<kRoom>>;  // 0: hands its text back
const std::array<const char*, 2> kMarkNames = {"Text", "Back"};

// What the server saw of the last call.
struct Seen {
  std::mutex mu;
  int calls = 0;
  CallerIdentity checked;    // as the security callback saw it
  CallerIdentity caller;     // as the routine saw it
  std::string program;       // the calling process's program
  bool under_sshd = false;   // an sshd process is among the caller's ancestors
  std::u16string text;
};
Seen seen;

bool IsSshd(const std::string& program) {
  return std::filesystem::path(program).filename().string().rfind("sshd", 0) == 0;
}

LONG Mark(handle_t h, const WCHAR* text, WCHAR* back) {
  const CallerIdentity& c = ServerCallFromHandle(h)->caller();
  std::lock_guard lock(seen.mu);
  ++seen.calls;
  seen.caller = c;
  seen.text = text;
  seen.program = ProgramOf(c.pid);  // the caller is alive: it waits for this call's reply
  seen.under_sshd = false;
  pid_t p = ParentOf(c.pid);
  for (int depth = 0; p > 1 && depth < 4; ++depth, p = ParentOf(p))
    if (IsSshd(ProgramOf(p))) seen.under_sshd = true;
  if (!back) return 87;
  size_t n = std::min<size_t>(seen.text.size(), kRoom - 1);
  std::memcpy(back, seen.text.data(), n * sizeof(WCHAR));
  back[n] = 0;
  return 0;
}

RPC_STATUS Dispatch(const void*, uint32_t op, ServerCall* call, Decoder& in, std::vector<uint8_t>* reply,
                    std::string* why) {
  if (op == 0) return MarkSig::Serve(&Mark, call, in, reply, why, kMarkNames);
  return RPC_S_PROCNUM_OUT_OF_RANGE;
}
const uint32_t kFlags[] = {0};
const ServerInterface kSshTestInterface = {kSshTestId, 1, kFlags, &Dispatch};
const int kEpv = 0;

RPC_STATUS Check(const RpcInterfaceId&, handle_t h) {
  ServerCall* call = ServerCallFromHandle(h);
  if (!call || !call->caller().valid) return RPC_S_ACCESS_DENIED;
  std::lock_guard lock(seen.mu);
  seen.checked = call->caller();
  return RPC_S_OK;
}

// ---- the world: namespaces, sshd, the node's server ---------------------------------------------------

class World {
 public:
  // 0 when ready, 77 when this machine cannot hold the test, 1 on a failure; *why says what.
  int Start(std::string* why);
  void Stop();
  // Ends every process of sshd's sessions (it ends a call that hangs).
  void EndSessions() { sshd_.EndSessions(); }
  // Takes the node's end of the pair down (the node cut off: what is sent to it is lost) or up again.
  bool SetNodeLink(bool up) {
    std::string out;
    return InNodeNamespace([&] { return RunFor({kIp, "link", "set", kServerIf, up ? "up" : "down"}, &out) == 0; });
  }

  const std::string& bridge() const { return bridge_; }
  const std::string& dir() const { return dir_; }
  const std::string& user() const { return sshd_.user(); }
  uid_t user_uid() const { return sshd_.user_uid(); }
  gid_t user_gid() const { return sshd_.user_gid(); }
  std::string SshdLog() const { return sshd_.Log(); }

 private:
  // Runs fn on a thread in the node's namespace; threads and processes it starts stay there.
  bool InNodeNamespace(const std::function<bool()>& fn);

  std::string dir_;
  std::string bridge_;
  int ns_node_ = -1;
  bool veth_ = false;
  testing::TestSshd sshd_;
  Server server_;
};

World world;

bool World::InNodeNamespace(const std::function<bool()>& fn) {
  bool ok = false;
  std::thread t([&] { ok = ::setns(ns_node_, CLONE_NEWNET) == 0 && fn(); });
  t.join();
  return ok;
}

int World::Start(std::string* why) {
  if (::geteuid() != 0) {
    *why = "needs root";
    return 77;
  }
  if (::access(kIp, X_OK) != 0) {
    *why = std::string("needs ") + kIp;
    return 77;
  }
  // Processes of sshd's sessions that lose their parents come back to this process, which ends them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // The test's own namespace: the client side of the pair.
  if (::unshare(CLONE_NEWNET) != 0) {
    *why = std::string("no network namespaces: ") + std::strerror(errno);
    return 77;
  }
  // The node's namespace, kept by its descriptor until sshd is in it.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) == 0) ns_node_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  }).join();
  if (ns_node_ < 0) {
    *why = "cannot make the node's network namespace";
    return 77;
  }

  char tmpl[] = "/tmp/zhk-ssh-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    *why = "mkdtemp";
    return 1;
  }
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);  // the test user's sessions reach the bridge and the node through it
  std::error_code ec;
  std::filesystem::create_directories(dir_ + "/bin", ec);
  std::filesystem::create_directories(dir_ + "/client-nodes", ec);
  for (const char* node : {"nodeb", "nodeu", "nodex", "nodek"})
    std::filesystem::create_directories(dir_ + "/server-nodes/" + node, ec);
  // The bridge is copied where every user may run it, at a path without characters a shell reads.
  bridge_ = dir_ + "/bin/zhk-rpc-bridge";
  std::filesystem::copy_file(ZHK_RPC_BRIDGE_PATH, bridge_, ec);
  if (ec || ::chmod(bridge_.c_str(), 0755) != 0) {
    *why = "cannot copy the bridge from " + std::string(ZHK_RPC_BRIDGE_PATH);
    return 1;
  }

  // The client's view: one host per node name. NODEB is root, NODEU the test's own user, NODEX
  // offers a key the node never authorized, NODEK knows the node under another host key. The
  // sessions learn where this machine's nodes are from sshd's SetEnv.
  using testing::TestSshd;
  int prepared = sshd_.Prepare(dir_, kServerAddr, "ZHK_NODE_DIR=" + dir_ + "/server-nodes ZHK_NODE_NAME=SERVERNODE",
                               {{"nodeb"},
                                {"nodeu", TestSshd::kTestUser},
                                {"nodex", TestSshd::kRoot, TestSshd::kStrangerKey},
                                {"nodek", TestSshd::kRoot, TestSshd::kAuthorizedKey, false}},
                               why);
  if (prepared != 0) return prepared;
  ::setenv("ZHK_NODE_DIR", (dir_ + "/client-nodes").c_str(), 1);  // no node of the test's is local
  ::setenv("ZHK_NODE_NAME", "CLIENTNODE", 1);
  ::setenv("ZHK_SSH_CONFIG", sshd_.ClientConfig().c_str(), 1);
  ::setenv("ZHK_RPC_BRIDGE", bridge_.c_str(), 1);

  // The pair: one end here, the other in the node's namespace.
  std::string out;
  std::string node_ns = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(ns_node_);
  if (RunFor({kIp, "link", "add", kClientIf, "type", "veth", "peer", "name", kServerIf, "netns", node_ns}, &out) != 0) {
    *why = "cannot make a veth pair: " + out;
    return 77;
  }
  veth_ = true;
  if (RunFor({kIp, "address", "add", std::string(kClientAddr) + "/30", "dev", kClientIf}, &out) != 0 ||
      RunFor({kIp, "link", "set", kClientIf, "up"}, &out) != 0) {
    *why = "ip (test side): " + out;
    return 1;
  }
  bool node_up = InNodeNamespace([&] {
    if (RunFor({kIp, "address", "add", std::string(kServerAddr) + "/30", "dev", kServerIf}, &out) != 0 ||
        RunFor({kIp, "link", "set", kServerIf, "up"}, &out) != 0 || RunFor({kIp, "link", "set", "lo", "up"}, &out) != 0)
      return false;
    // The node's server: its threads live in the node's namespace too.
    for (const char* node : {"nodeb", "nodeu", "nodex", "nodek"})
      if (server_.UseEndpoint(dir_ + "/server-nodes/" + node, kEndpoint) != RPC_S_OK) return false;
    ServerOptions options;
    options.max_calls = 4;
    options.listen_threads = 1;
    return server_.RegisterInterface(&kSshTestInterface, &kEpv, &Check) == RPC_S_OK &&
           server_.Listen(options) == RPC_S_OK;
  });
  if (!node_up) {
    *why = "cannot set up the node's namespace: " + out;
    return 1;
  }
  return sshd_.Start([&](const std::function<bool()>& fn) { return InNodeNamespace(fn); }, why);
}

void World::Stop() {
  sshd_.Stop();
  // Session processes that outlive their parents come to this process (a child subreaper): end and
  // reap every one.
  for (pid_t p : Descendants(::getpid())) ::kill(p, SIGKILL);
  for (auto end = SteadyClock::now() + 2s; SteadyClock::now() < end;) {
    pid_t r = ::waitpid(-1, nullptr, WNOHANG);
    if (r < 0 && errno != EINTR) break;  // no children left
    if (r == 0) std::this_thread::sleep_for(10ms);
  }
  server_.Stop();
  if (veth_) RunFor({kIp, "link", "delete", kClientIf});  // takes its peer with it
  veth_ = false;
  if (ns_node_ >= 0) ::close(ns_node_);
  ns_node_ = -1;
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  dir_.clear();
}

// ---- capture ------------------------------------------------------------------------------------------

// Every frame that crosses one interface of the test's namespace, both ways, read from a packet socket.
class Capture {
 public:
  explicit Capture(const char* ifname) {
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);  // protocol 0: nothing queues before bind
    if (fd_ < 0) return;
    int size = 16 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_ALL);
    a.sll_ifindex = int(::if_nametoindex(ifname));
    if (a.sll_ifindex == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Capture() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Everything captured so far. *lost counts frames dropped for want of room or cut short.
  const std::string& Take(unsigned* lost) {
    std::vector<char> buf(1 << 18);
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (size_t(n) > buf.size()) ++cut_;
      bytes_.append(buf.data(), std::min(size_t(n), buf.size()));
    }
    tpacket_stats st{};
    socklen_t len = sizeof st;
    if (::getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0) drops_ += st.tp_drops;  // resets it
    *lost = drops_ + cut_;
    return bytes_;
  }

 private:
  int fd_ = -1;
  std::string bytes_;
  unsigned drops_ = 0;
  unsigned cut_ = 0;
};

bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// ---- calls --------------------------------------------------------------------------------------------

struct Answer {
  ULONG status;
  std::u16string back;
  std::string detail;  // the calling thread's failure detail after the call
};

// One call of operation 0 to a node, on a binding of its own; bounded in time: a call that has not come
// back in time is ended with the sessions that carry it.
Answer CallMark(const char16_t* node, const std::u16string& text) {
  RPC_WSTR s = nullptr;
  RpcStringBindingComposeW(nullptr, u"ncacn_np", node, kEndpoint, nullptr, &s);
  RPC_BINDING_HANDLE b = nullptr;
  RPC_STATUS bound = RpcBindingFromStringBindingW(s, &b);
  RpcStringFreeW(&s);
  if (bound != RPC_S_OK) return {ULONG(bound), {}};
  std::array<WCHAR, kRoom> back{};
  std::string detail;
  auto f = std::async(std::launch::async, [&] {
    ULONG s = RpcExceptionGuard([&] { return MarkSig::Call(kSshTestId, 0, kMarkNames, b, text.c_str(), back.data()); });
    detail = zhk::FailureDetail();
    return s;
  });
  if (f.wait_for(kCallLimit) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not come back in time";
    world.EndSessions();
  }
  ULONG status = f.get();
  RpcBindingFree(&b);
  return {status, std::u16string(back.data()), detail};
}

// A call to node reaches the routine with the identity (uid, gid) that sshd authenticated, through the
// bridge run by sshd; the capture of the pair saw the ssh session, and neither the call's text (as sent
// and as answered) nor any frame header in the clear.
void CheckCallAs(const char16_t* node, uid_t uid, gid_t gid) {
  Capture cap(kClientIf);
  ASSERT_TRUE(cap.ok()) << "packet socket on " << kClientIf << ": " << std::strerror(errno);
  const std::string marker = MakeMarker();
  ASSERT_FALSE(marker.empty());
  int before = 0;
  {
    std::lock_guard lock(seen.mu);
    before = seen.calls;
  }
  Answer a = CallMark(node, Widen(marker));
  ASSERT_EQ(a.status, 0u);
  EXPECT_EQ(a.back, Widen(marker)) << "the reply carries the routine's answer back";
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.calls, before + 1);
    EXPECT_EQ(seen.text, Widen(marker));
    EXPECT_TRUE(seen.caller.valid);
    EXPECT_EQ(seen.caller.uid, uid);
    EXPECT_EQ(seen.caller.gid, gid);
    EXPECT_TRUE(seen.caller.HasGroup(gid));
    EXPECT_EQ(seen.checked.uid, uid) << "the security callback sees the same caller";
    EXPECT_NE(seen.caller.pid, ::getpid());
    EXPECT_EQ(seen.program, world.bridge()) << "the caller is the bridge";
    EXPECT_TRUE(seen.under_sshd) << "the bridge was started by sshd";
  }
  unsigned lost = 0;
  const std::string& wire = cap.Take(&lost);
  EXPECT_EQ(lost, 0u) << "frames the capture missed could have held anything";
  EXPECT_TRUE(Contains(wire, "SSH-2.0-")) << "the capture saw the ssh session (" << wire.size() << " bytes)";
  EXPECT_FALSE(Contains(wire, Utf16Le(marker))) << "the call's text crossed in the clear";
  EXPECT_FALSE(Contains(wire, marker)) << "the call's text crossed in the clear";
  EXPECT_FALSE(Contains(wire, "ZRPC")) << "a frame header crossed in the clear";
}

TEST(SshBridge, RootReachesTheRoutineAsRootAndNothingCrossesInTheClear) { CheckCallAs(u"NODEB", 0, 0); }

TEST(SshBridge, AnotherUserReachesTheRoutineAsThatUser) {
  if (world.user().empty()) GTEST_SKIP() << "no test user could be made";
  CheckCallAs(u"NODEU", world.user_uid(), world.user_gid());
}

// The control for the checks above: text sent in the clear over the pair is found in the capture.
TEST(SshBridge, TheCaptureSeesTextSentInTheClear) {
  Capture cap(kClientIf);
  ASSERT_TRUE(cap.ok());
  const std::string marker = MakeMarker();
  const std::string sent = Utf16Le(marker);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9);
  ::inet_pton(AF_INET, kServerAddr, &a.sin_addr);
  ASSERT_EQ(::sendto(fd, sent.data(), sent.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a), ssize_t(sent.size()));
  ::close(fd);
  bool found = false;
  unsigned lost = 0;
  for (auto end = SteadyClock::now() + 5s; !found && SteadyClock::now() < end; std::this_thread::sleep_for(10ms))
    found = Contains(cap.Take(&lost), sent);
  EXPECT_TRUE(found);
}

// A client whose key the node never authorized, or that does not know the node's host key, or whose
// bridge is not where ssh's session looks for it, gets "server unavailable", its call never reaches
// the server, and the thread's failure detail gives ssh's words for a tool to show.
TEST(SshBridge, UnknownKeysAndUnknownHostsNeverReachTheRoutine) {
  struct Case {
    const char16_t* node;
    const char* what;
    const char* said;  // in the detail
    const char* bridge = nullptr;
  };
  const std::string bridge = std::getenv("ZHK_RPC_BRIDGE");
  for (const Case& c : {Case{u"NODEX", "a key the node never authorized", "Permission denied"},
                        Case{u"NODEK", "a node whose host key the client does not know", "Host key verification"},
                        Case{u"NODEB", "no bridge where the session looks", "zhk-no-bridge", "/zhk-no-bridge"}}) {
    SCOPED_TRACE(c.what);
    ::setenv("ZHK_RPC_BRIDGE", c.bridge ? c.bridge : bridge.c_str(), 1);
    int before = 0;
    {
      std::lock_guard lock(seen.mu);
      before = seen.calls;
      seen.checked = CallerIdentity{};
    }
    // ssh's own words go to the failure's reason, not to the caller's standard error.
    std::fflush(stderr);
    char path[] = "/tmp/zhk-ssh-stderr-XXXXXX";
    int file = ::mkstemp(path);
    ASSERT_GE(file, 0);
    int saved = ::dup(2);
    ::dup2(file, 2);
    Answer refused = CallMark(c.node, u"refused");
    EXPECT_EQ(refused.status, ULONG(RPC_S_SERVER_UNAVAILABLE));
    EXPECT_NE(refused.detail.find("; ssh: "), std::string::npos) << refused.detail;
    EXPECT_NE(refused.detail.find(c.said), std::string::npos) << refused.detail;
    std::string why;
    ClientBinding direct(c.node, kEndpoint);
    try {
      direct.Call(kSshTestId, 0, {});
    } catch (const RpcException& e) {
      why = e.what();
    }
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    ::close(file);
    ::unlink(path);
    ::setenv("ZHK_RPC_BRIDGE", bridge.c_str(), 1);
    EXPECT_EQ(text.str(), "");
    EXPECT_NE(why.find("; ssh: "), std::string::npos) << why;
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.calls, before);
    EXPECT_FALSE(seen.checked.valid) << "no connection reached the server";
  }
}

// A node whose address takes the connection and then says nothing (cut off, or hung) fails the call as
// unreachable, with why, at the binding's call time-out when it has one, else when ssh gives up on its
// greeting; never at ssh's former time-outs of 15 s and more.
TEST(SshBridge, ACallToANodeThatNeverAnswersEndsAtItsBound) {
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  int on = 1;
  ::setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(22);
  ::inet_pton(AF_INET, kClientAddr, &a.sin_addr);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(silent, 4), 0);
  // This side's table of remote nodes sends NODEQ's ssh to that address.
  const std::string root = world.dir() + "/client-root";
  std::filesystem::create_directories(root + "/run");
  for (const std::string& d : {root, root + "/run"}) ::chmod(d.c_str(), 0755);
  std::string why;
  ASSERT_TRUE(WriteNodeTable(root, {{u"NODEQ", kClientAddr, ""}}, &why)) << why;
  ::setenv("ZHK_NODE_ROOT", root.c_str(), 1);

  struct Case {
    uint32_t call_timeout_ms;
    std::chrono::milliseconds bound;
  };
  for (const Case& c : {Case{1500, 1500ms}, Case{0, std::chrono::milliseconds(kRemoteConnectMs)}}) {
    SCOPED_TRACE("call time-out " + std::to_string(c.call_timeout_ms) + " ms");
    ClientBinding b(u"NODEQ", kEndpoint);
    b.SetCallTimeout(c.call_timeout_ms);
    RPC_STATUS code = RPC_S_OK;
    why.clear();
    auto started = SteadyClock::now();
    try {
      b.Call(kSshTestId, 0, {});
    } catch (const RpcException& e) {
      code = e.code();
      why = e.what();
    }
    auto took = SteadyClock::now() - started;
    EXPECT_EQ(code, RPC_S_SERVER_UNAVAILABLE) << why;
    EXPECT_NE(why.find("node nodeq: "), std::string::npos) << why;
    EXPECT_GE(took, std::min<std::chrono::milliseconds>(c.bound, 1500ms)) << why;
    EXPECT_LT(took, c.bound + 2s) << why;
  }
  ::unsetenv("ZHK_NODE_ROOT");
  ::close(silent);
}

// The node cut off from the network while a binding is connected to it: a call on that connection
// ends once ssh finds the peer silent, a call that must connect anew at the connect bound, each
// saying why; with the link back, calls reach the node again.
TEST(SshBridge, CallsToANodeCutOffEndWithinTheBoundsAndSayWhy) {
  ClientBinding b(u"NODEB", kEndpoint);
  auto call = [&](std::string* why) {
    std::array<WCHAR, kRoom> back{};
    try {
      return RPC_STATUS(MarkSig::Call(kSshTestId, 0, kMarkNames, &b, u"cut", back.data()));
    } catch (const RpcException& e) {
      *why = e.what();
      return e.code();
    }
  };
  std::string why;
  ASSERT_EQ(call(&why), RPC_S_OK) << why;
  ASSERT_TRUE(world.SetNodeLink(false));
  struct Step {
    const char* what;
    std::chrono::milliseconds bound;
    RPC_STATUS code;
    const char* says;
  };
  const Step steps[] = {
      {"on the connection made before the cut", std::chrono::milliseconds(kRemoteSilenceMs), RPC_S_CALL_FAILED,
       "; ssh: "},
      {"on a new connection", std::chrono::milliseconds(kRemoteConnectMs), RPC_S_SERVER_UNAVAILABLE, "node nodeb: "},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    why.clear();
    auto started = SteadyClock::now();
    RPC_STATUS code = call(&why);
    auto took = SteadyClock::now() - started;
    EXPECT_EQ(code, step.code) << why;
    EXPECT_NE(why.find(step.says), std::string::npos) << why;
    EXPECT_LT(took, step.bound + 2s) << why;
  }
  ASSERT_TRUE(world.SetNodeLink(true));
  world.EndSessions();  // what the cut left of the sessions on the node's side
  EXPECT_TRUE([&] {
    for (auto end = SteadyClock::now() + 20s; SteadyClock::now() < end; std::this_thread::sleep_for(200ms))
      if (call(&why) == RPC_S_OK) return true;
    return false;
  }()) << why;
}

}  // namespace
}  // namespace zhk::rpc

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) listing = true;
  ::testing::InitGoogleTest(&argc, argv);
  if (listing) return RUN_ALL_TESTS();
  ::signal(SIGPIPE, SIG_IGN);
  std::string why;
  int started = zhk::rpc::world.Start(&why);
  if (started != 0) {
    std::fprintf(stderr, "ssh_bridge_test: %s: %s\n", started == 77 ? "skipped" : "cannot start", why.c_str());
    zhk::rpc::world.Stop();
    return started;
  }
  int rc = RUN_ALL_TESTS();
  if (rc != 0) std::fprintf(stderr, "ssh_bridge_test: the node's sshd said:\n%s\n", zhk::rpc::world.SshdLog().c_str());
  zhk::rpc::world.Stop();
  return rc;
}
