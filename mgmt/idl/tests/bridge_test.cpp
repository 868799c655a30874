// The relay a remote client reaches through ssh: run here directly on a socket pair standing in for
// ssh's channel. The server must see the bridge process (the user ssh authenticated) as the caller.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "idl/vyrmgr_server.h"
#include "rpc/frame.h"
#include "rpc/server.h"

extern char** environ;

namespace zhk::vyrmgr {
namespace {

using namespace zhk::rpc;

std::atomic<pid_t> g_caller_pid{0};

LONG IsClusterMember(handle_t h, LONG* member) {
  g_caller_pid = ServerCallFromHandle(h)->caller().pid;
  *member = 1;
  return 0;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zhk-bridge-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/nodes/nodea");
    setenv("ZHK_NODE_DIR", (dir_ + "/nodes").c_str(), 1);
    setenv("ZHK_NODE_NAME", "THISNODE", 1);
    epv_.RpcVyrIsClusterMember = &IsClusterMember;
    ASSERT_EQ(server_.UseEndpoint(dir_ + "/nodes/nodea", kVyrmgrEndpoint), 0);
    ASSERT_EQ(server_.RegisterInterface(&VyrmgrRpcServerInterface(), &epv_, nullptr), 0);
    ASSERT_EQ(server_.Listen({}), 0);
  }
  void TearDown() override {
    server_.Stop();
    std::filesystem::remove_all(dir_);
  }
  // Starts the bridge with its standard input and output on one end of a socket pair.
  pid_t Spawn(std::vector<std::string> args, int* fd) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::vector<char*> argv = {const_cast<char*>(ZHK_RPC_BRIDGE_PATH)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, ZHK_RPC_BRIDGE_PATH, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    *fd = sv[0];
    return pid;
  }
  static int Wait(pid_t pid) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  std::string dir_;
  VyrmgrRpcEpv epv_;
  Server server_;
};

TEST_F(BridgeTest, RelaysCallsAndTheServerSeesTheBridgeAsCaller) {
  int fd;
  pid_t pid = Spawn({"NODEA", "vyrmgr_rpc_namedpipe"}, &fd);
  // The bridge says it reached the end point before it relays anything.
  char ready[sizeof kBridgeReady] = {};
  ASSERT_EQ(ReadBytes(fd, ready, sizeof ready, std::chrono::steady_clock::now() + std::chrono::seconds(30)), RPC_S_OK);
  ASSERT_EQ(std::string(ready, sizeof ready), std::string(kBridgeReady, sizeof kBridgeReady));
  std::vector<uint8_t> body;
  Encoder e(&body);
  EncodeInterfaceId(e, kVyrmgrRpcId);
  FrameHeader h;
  h.operation = 0;
  h.call_id = 77;
  ASSERT_EQ(WriteFrame(fd, h, body), RPC_S_OK);
  FrameHeader r;
  std::vector<uint8_t> reply;
  std::string why;
  ASSERT_EQ(ReadFrame(fd, &r, &reply, &why), RPC_S_OK) << why;
  EXPECT_EQ(r.kind, FrameKind::kReply);
  EXPECT_EQ(r.call_id, 77u);
  const std::vector<uint8_t> want = {1, 0, 0, 0, 0, 0, 0, 0};  // IsClusterMember 1, status 0
  EXPECT_EQ(reply, want);
  EXPECT_EQ(g_caller_pid.load(), pid);
  ::close(fd);
  EXPECT_EQ(Wait(pid), 0) << "the bridge ends when its client does";
}

TEST_F(BridgeTest, RefusesNamesThatAreNotNodesOrPipes) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  };
  const Case cases[] = {
      {{"NODEA", "../../etc/passwd"}, 2},
      {{"-oProxyCommand=x", "vyrmgr_rpc_namedpipe"}, 2},
      {{"NODEA"}, 2},
      {{"ELSEWHERE", "vyrmgr_rpc_namedpipe"}, 1},  // not on this machine: no further hop
      {{"NODEA", "no_such_pipe"}, 1},
  };
  for (const Case& c : cases) {
    int fd;
    pid_t pid = Spawn(c.args, &fd);
    EXPECT_EQ(Wait(pid), c.exit_code) << c.args[0];
    ::close(fd);
  }
}

}  // namespace
}  // namespace zhk::vyrmgr
