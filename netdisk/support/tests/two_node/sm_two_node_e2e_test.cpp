// The session manager between two nodes of zhk-node, each its own kernel host in a network namespace
// of its own on one bridge: NODEA runs Kelo_Support and SmEchoTest, which binds it and publishes
// "ECHO"; NODEB runs SmClientTest with the client build of the session layer, whose transport takes
// its broadcast list from NODEB's "IPConfig". Requests go through the real transports both ways and
// every reply is checked byte for byte; channels are reset under load; either node is killed and the
// other one sees the loss and serves or connects again once it is back.
//
// Each device control goes to its node from a child process (a process's device channel reaches one
// node). Needs root (network namespaces) and iproute2; exits 77 without them.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "netns/netns.h"
#include "node/node.h"
#include "support/tests/two_node/sm_node_drivers.h"
#include "tests/e2e/node_fixture.h"
#include "win32/device.h"

namespace zhk::e2e {
namespace {

using namespace smnode;
using std::chrono::seconds;

zhk::testing::TestNetwork* g_net = nullptr;

constexpr char kEcho[] = "SmEcho";
constexpr char kClient[] = "SmClient";

// One device control to `device` of the node at `root`, sent from a child process; false when the
// device could not be opened or the control failed. The output lands in `out`.
bool NodeControl(const std::string& root, const char* device, ULONG code, const void* in, size_t in_length,
                 void* out, size_t out_length) {
  const size_t room = out_length + sizeof(int);
  void* shared = mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return false;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("ZHK_NODE_ROOT", root.c_str(), 1);
    HANDLE h = CreateFileA((std::string("\\\\.\\") + device).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) _exit(2);
    std::vector<UCHAR> buffer(std::max(in_length, out_length) + 1);
    if (in_length) std::memcpy(buffer.data(), in, in_length);
    DWORD got = 0;
    BOOL ok = DeviceIoControl(h, code, buffer.data(), DWORD(in_length), buffer.data(), DWORD(out_length), &got,
                              nullptr);
    if (!ok) std::fprintf(stderr, "device control %08X of %s failed: %u\n", code, device, unsigned(GetLastError()));
    if (ok && out_length) std::memcpy(shared, buffer.data(), std::min<size_t>(got, out_length));
    CloseHandle(h);
    std::fflush(nullptr);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  bool ok = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (ok && out_length) std::memcpy(out, shared, out_length);
  munmap(shared, room);
  return ok;
}

SmNodeStart Names(const std::u16string& server, const std::u16string& service) {
  SmNodeStart s{};
  std::memcpy(s.Server, server.data(), server.size() * 2);
  std::memcpy(s.Service, service.data(), service.size() * 2);
  return s;
}

class SessionTwoNodes : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    a_ = base_ + "/nodea";
    b_ = base_ + "/nodeb";
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "NODEA", "--root", a_}), 0);
    {
      auto store = registry::Store::Open(a_ + "/registry.db");
      ASSERT_TRUE(store);
      AddService(*store, u"Kelo_Support", 1, 1, ZHK_KELO_SUPPORT_MODULE);
      AddService(*store, u"SmEchoTest", 1, 2, ZHK_SM_ECHO_MODULE);
    }
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "NODEB", "--root", b_}), 0);
    {
      auto store = registry::Store::Open(b_ + "/registry.db");
      ASSERT_TRUE(store);
      AddService(*store, u"SmClientTest", 1, 1, ZHK_SM_CLIENT_MODULE);
      // The broadcast list: the bridge's subnet only.
      registry::KeyId key;
      ASSERT_EQ(store->CreateKey(registry::kRegistryKey,
                                 u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kelo\\Parameters\\SM", &key),
                0u);
      ULONG words[6] = {1, 0, 1, g_net->AddressWord(1), 0x00FFFFFF, g_net->BroadcastWord()};
      ASSERT_EQ(store->SetValue(key, u"IPConfig", registry::Value::Binary(words, sizeof words)), 0u);
    }
    StartNode(a_, 0);
    StartNode(b_, 1);
    StartEcho();
    StartClient();
  }
  void TearDown() override {
    for (const auto& root : {a_, b_}) {
      if (root.empty() || !running_.count(root)) continue;
      EXPECT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root}), 0);
      const std::string log = HostLog(root);
      EXPECT_NE(log.find("zhk-kernel-host: stopping"), std::string::npos) << log;
      EXPECT_EQ(log.find("pool left at shutdown"), std::string::npos) << log;
    }
    NodeTest::TearDown();
  }

  static std::string HostLog(const std::string& root) {
    std::ifstream in(root + "/log/kernel-host.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void StartNode(const std::string& root, int ns) {
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root, "--netns", g_net->Name(ns)}), 0);
    running_.insert(root);
  }
  // SIGKILL to the node's kernel host; the node is stopped (what is left of it) once it is gone.
  void KillNode(const std::string& root) {
    const pid_t host = node::LivePid(root + "/run/kernel-host.pid");
    ASSERT_GT(host, 0);
    ASSERT_EQ(kill(host, SIGKILL), 0);
    RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root});
    running_.erase(root);
  }
  void StartEcho() {
    SmNodeStart names = Names(u"NODEA", u"ECHO");
    ULONG result = 0xFFFFFFFF;
    ASSERT_TRUE(NodeControl(a_, kEcho, IOCTL_SMNODE_START, &names, sizeof names, &result, sizeof result));
    ASSERT_EQ(result, 0u);
  }
  void StartClient() {
    SmNodeStart names = Names(u"NODEA", u"ECHO");
    ULONG result = 0xFFFFFFFF;
    ASSERT_TRUE(NodeControl(b_, kClient, IOCTL_SMNODE_START, &names, sizeof names, &result, sizeof result));
    ASSERT_EQ(result, 0u) << std::hex << result;
  }
  SmEchoStatus EchoStatus() {
    SmEchoStatus s{};
    EXPECT_TRUE(NodeControl(a_, kEcho, IOCTL_SMNODE_STATUS, nullptr, 0, &s, sizeof s));
    return s;
  }
  SmClientStatus ClientStatus() {
    SmClientStatus s{};
    EXPECT_TRUE(NodeControl(b_, kClient, IOCTL_SMNODE_STATUS, nullptr, 0, &s, sizeof s));
    return s;
  }
  SmRunResult Run(ULONG count, ULONG seed, ULONG reset_every = 0) {
    SmRunRequest q{count, seed, reset_every, 8};
    SmRunResult r{};
    EXPECT_TRUE(NodeControl(b_, kClient, IOCTL_SMNODE_RUN, &q, sizeof q, &r, sizeof r));
    return r;
  }
  // Every request of the run came back once, with its echo.
  static void ExpectAllMatched(const SmRunResult& r, ULONG count) {
    EXPECT_EQ(r.Completed, count);
    EXPECT_EQ(r.Matched, count);
    EXPECT_EQ(r.Failed, 0u) << std::hex << r.FirstFailure;
    EXPECT_EQ(r.Mismatched, 0u);
    EXPECT_EQ(r.Repeated, 0u);
  }

  std::string a_, b_;
  std::set<std::string> running_;
};

TEST_F(SessionTwoNodes, AThousandTransceivesComeBackByteForByteAlsoWhileChannelsAreReset) {
  // The client build took its broadcast list from the node's registry.
  SmClientStatus c = ClientStatus();
  EXPECT_EQ(c.Started, 1u);
  EXPECT_EQ(c.Formed, 1u);
  EXPECT_EQ(c.BroadcastBuiltIn, 0u);
  EXPECT_EQ(c.BroadcastCount, 1u);
  EXPECT_EQ(c.Broadcast, g_net->BroadcastWord());

  SmRunResult r = Run(1000, 1);
  ExpectAllMatched(r, 1000);
  EXPECT_GT(r.Classes[0], 300u);
  EXPECT_GT(r.Classes[1], 300u);

  // Every channel of the client's node reset after every 100th reply, with requests in flight:
  // none is lost, none completes twice, the channels come back.
  r = Run(1000, 2, 100);
  ExpectAllMatched(r, 1000);
  EXPECT_GE(r.Resets, 9u);

  // A request cut off by a reset may be answered twice. The last replies' sends may still be
  // completing at the server when the client has them.
  EXPECT_TRUE(WaitFor([&] { return EchoStatus().Echoed >= 2000; }, seconds(30)));
  SmEchoStatus e = EchoStatus();
  EXPECT_EQ(e.ClerkAdded, 1u);
  EXPECT_EQ(e.ClerkRemoved, 0u);
  c = ClientStatus();
  EXPECT_EQ(c.Lost, 0u);
  EXPECT_EQ(c.ServiceGone, 0u);
}

TEST_F(SessionTwoNodes, TheClientLosesItsCircuitWhenTheServerNodeIsKilledAndConnectsAgainOnceItIsBack) {
  ExpectAllMatched(Run(50, 3), 50);
  KillNode(a_);
  // The node's address refuses the channels the client connects again at its next tick (or no ping
  // comes for four ticks): the circuit closes, the lost hook runs, the service ends.
  EXPECT_TRUE(WaitFor(
      [&] {
        SmClientStatus c = ClientStatus();
        return c.Lost == 1 && c.ServiceGone == 1 && c.Started == 0;
      },
      seconds(90)));

  StartNode(a_, 0);
  StartEcho();
  StartClient();
  ExpectAllMatched(Run(100, 4), 100);
  SmClientStatus c = ClientStatus();
  EXPECT_EQ(c.Formed, 2u);
  EXPECT_EQ(c.Lost, 1u);
}

TEST_F(SessionTwoNodes, TheServerFreesTheClerkOfAKilledClientNodeAndServesItAgain) {
  ExpectAllMatched(Run(50, 5), 50);
  KillNode(b_);
  // Three ticks without a ping: the circuit closes, its clerk record is freed and written, then the
  // handlers hear of the removal.
  EXPECT_TRUE(WaitFor([&] { return EchoStatus().ClerkRemoved == 1; }, seconds(90)));

  StartNode(b_, 1);
  StartClient();
  ExpectAllMatched(Run(100, 6), 100);
  SmEchoStatus e = EchoStatus();
  EXPECT_EQ(e.ClerkAdded, 2u);
  EXPECT_EQ(e.ClerkRemoved, 1u);
}

}  // namespace
}  // namespace zhk::e2e

int main(int argc, char** argv) {
  std::string why;
  auto net = zhk::testing::TestNetwork::Make("smtwo", 2, &why);
  if (!net) {
    std::printf("SKIP: cannot make network namespaces (%s); run as root\n", why.c_str());
    return 77;
  }
  zhk::e2e::g_net = net.get();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  net.reset();
  return rc;
}
