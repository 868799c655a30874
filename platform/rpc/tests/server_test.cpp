// The run time over real Unix sockets: a small interface of its own (echo, a waiting call, a blocking
// call) served on a node of a temporary node directory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "rpc/client.h"
#include "rpc/endpoint.h"
#include "rpc/frame.h"
#include "rpc/server.h"
#include "rpc/stubs.h"

namespace zhk::rpc {
namespace {

using namespace std::chrono_literals;

constexpr RpcInterfaceId kTestId = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 1, 0};
using EchoSig = Signature<In<LONG>, Out<LONG>>;  // 0: doubles its argument
using WaitSig = Signature<In<LONG>>;             // 1: waits until the call is told to stop
using BlockSig = Signature<In<LONG>>;            // 2: blocks until the test opens the gate
const std::array<const char*, 2> kEchoNames = {"Value", "Result"};
const std::array<const char*, 1> kOneName = {"Value"};

struct World {
  std::mutex mu;
  std::condition_variable cv;
  bool gate_open = false;
  int entered = 0;
  int waits_ended = 0;
  CallerIdentity last_caller;
  std::atomic<int> calls{0};
};
World* world = nullptr;

LONG Echo(handle_t h, LONG v, LONG* out) {
  ++world->calls;
  std::lock_guard lock(world->mu);
  world->last_caller = ServerCallFromHandle(h)->caller();
  *out = v * 2;
  return 0;
}
LONG Wait(handle_t h, LONG) {
  ++world->calls;
  std::stop_token stop = ServerCallFromHandle(h)->stop_token();
  std::unique_lock lock(world->mu);
  ++world->entered;
  world->cv.notify_all();
  std::condition_variable_any cv;
  cv.wait(lock, stop, [] { return false; });
  ++world->waits_ended;
  world->cv.notify_all();
  return 1;
}
LONG Block(handle_t, LONG v) {
  ++world->calls;
  std::unique_lock lock(world->mu);
  ++world->entered;
  world->cv.notify_all();
  world->cv.wait(lock, [] { return world->gate_open; });
  return v;
}

RPC_STATUS Dispatch(const void*, uint32_t op, ServerCall* call, Decoder& in, std::vector<uint8_t>* reply,
                    std::string* why) {
  switch (op) {
    case 0: return EchoSig::Serve(&Echo, call, in, reply, why, kEchoNames);
    case 1: return WaitSig::Serve(&Wait, call, in, reply, why, kOneName);
    case 2: return BlockSig::Serve(&Block, call, in, reply, why, kOneName);
  }
  return RPC_S_PROCNUM_OUT_OF_RANGE;
}
const uint32_t kFlags[] = {0, kOpWaits, 0};
const ServerInterface kTestInterface = {kTestId, 3, kFlags, &Dispatch};
const int kEpv = 0;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zhk-rpc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("ZHK_NODE_DIR", (dir_ + "/nodes").c_str(), 1);
    setenv("ZHK_NODE_NAME", "THISNODE", 1);
    root_ = dir_ + "/nodes/nodea";
    std::filesystem::create_directories(root_);
    world = &world_;
  }
  void TearDown() override {
    server_.Stop();
    world = nullptr;
    std::filesystem::remove_all(dir_);
  }
  void Start(ServerOptions options = {}, SecurityCallback cb = nullptr) {
    ASSERT_EQ(server_.UseEndpoint(root_, u"\\pipe\\test_pipe"), RPC_S_OK);
    ASSERT_EQ(server_.RegisterInterface(&kTestInterface, &kEpv, std::move(cb)), RPC_S_OK);
    ASSERT_EQ(server_.Listen(options), RPC_S_OK);
  }
  static RPC_BINDING_HANDLE Bind(const char16_t* node = u"NODEA") {
    RPC_WSTR s = nullptr;
    RpcStringBindingComposeW(nullptr, u"ncacn_np", node, u"\\pipe\\test_pipe", nullptr, &s);
    RPC_BINDING_HANDLE b = nullptr;
    EXPECT_EQ(RpcBindingFromStringBindingW(s, &b), RPC_S_OK);
    RpcStringFreeW(&s);
    return b;
  }
  static ULONG CallEcho(RPC_BINDING_HANDLE b, LONG v, LONG* out) {
    return RpcExceptionGuard([&] { return EchoSig::Call(kTestId, 0, kEchoNames, b, v, out); });
  }
  int RawConnect() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = server_.SocketPath();
    std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  static void SendRequest(int fd, uint32_t op, uint32_t call_id, const std::vector<uint8_t>& args) {
    std::vector<uint8_t> body;
    Encoder e(&body);
    EncodeInterfaceId(e, kTestId);
    body.insert(body.end(), args.begin(), args.end());
    FrameHeader h;
    h.operation = op;
    h.call_id = call_id;
    ASSERT_EQ(WriteFrame(fd, h, body), RPC_S_OK);
  }
  static RPC_STATUS ReadFaultCode(int fd, FrameHeader* h) {
    std::vector<uint8_t> body;
    std::string why;
    if (ReadFrame(fd, h, &body, &why) != RPC_S_OK) return -1;
    if (h->kind != FrameKind::kFault) return 0;
    RPC_STATUS code = -1;
    DecodeFault(body, &code, &why);
    return code;
  }
  void WaitEntered(int n) {
    std::unique_lock lock(world_.mu);
    ASSERT_TRUE(world_.cv.wait_for(lock, 10s, [&] { return world_.entered >= n; }));
  }
  void OpenGate() {
    std::lock_guard lock(world_.mu);
    world_.gate_open = true;
    world_.cv.notify_all();
  }

  std::string dir_, root_;
  World world_;
  Server server_;
};

TEST_F(ServerTest, CallReachesTheRoutineWithTheSocketsIdentity) {
  Start();
  RPC_BINDING_HANDLE b = Bind();
  LONG out = 0;
  EXPECT_EQ(CallEcho(b, 21, &out), 0u);
  EXPECT_EQ(out, 42);
  EXPECT_TRUE(world_.last_caller.valid);
  EXPECT_EQ(world_.last_caller.uid, ::geteuid());
  EXPECT_EQ(world_.last_caller.pid, ::getpid());
  EXPECT_TRUE(world_.last_caller.HasGroup(::getegid()));
  // The end point lives in run/pipe/ of the node, and that directory is not writable by others.
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/run/pipe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 022, 0u);
  RpcBindingFree(&b);
}

TEST_F(ServerTest, UnreachableNodesRaise1722IntoTheGuard) {
  Start();
  std::filesystem::create_directories(dir_ + "/nodes/nodeb");  // a node without a running server
  RPC_BINDING_HANDLE b = Bind(u"NODEB");
  LONG out = 0;
  EXPECT_EQ(CallEcho(b, 1, &out), ULONG(RPC_S_SERVER_UNAVAILABLE));
  RpcBindingFree(&b);
  // A pipe directory that others may write is not trusted: its socket could be anyone's.
  std::filesystem::create_directories(dir_ + "/nodes/nodec/run/pipe");
  ::chmod((dir_ + "/nodes/nodec/run/pipe").c_str(), 0777);
  b = Bind(u"NODEC");
  EXPECT_EQ(CallEcho(b, 1, &out), ULONG(RPC_S_SERVER_UNAVAILABLE));
  RpcBindingFree(&b);
  // The binding is freed and remade, and then works.
  b = Bind();
  EXPECT_EQ(CallEcho(b, 2, &out), 0u);
  RpcBindingFree(&b);
}

TEST_F(ServerTest, UnknownOperationsAndInterfacesAreFaults) {
  Start();
  RPC_BINDING_HANDLE b = Bind();
  ClientBinding& c = ClientBindingFromHandle(b);
  EXPECT_EQ(RpcExceptionGuard([&] { c.Call(kTestId, 3, {}); return 0; }), ULONG(RPC_S_PROCNUM_OUT_OF_RANGE));
  RpcInterfaceId other = kTestId;
  other.minor = 9;
  EXPECT_EQ(RpcExceptionGuard([&] { c.Call(other, 0, {}); return 0; }), ULONG(RPC_S_UNKNOWN_IF));
  EXPECT_EQ(RpcExceptionGuard([&] { c.Call(kTestId, 0, {1, 2}); return 0; }), ULONG(RPC_X_BAD_STUB_DATA));
  LONG out = 0;
  EXPECT_EQ(CallEcho(b, 5, &out), 0u) << "the connection survives faults of single calls";
  EXPECT_EQ(out, 10);
  RpcBindingFree(&b);
}

TEST_F(ServerTest, MalformedFramesGetAFaultAndTheServerGoesOn) {
  Start();
  struct Case {
    std::vector<uint8_t> bytes;
    RPC_STATUS fault;
  };
  std::vector<Case> cases = {
      {{'B', 'A', 'D', '!', 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, RPC_S_PROTOCOL_ERROR},
      {{'Z', 'R', 'P', 'C', 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F}, RPC_S_PROTOCOL_ERROR},
      {{'Z', 'R', 'P', 'C', 1, 0, 2, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, RPC_S_PROTOCOL_ERROR},
  };
  for (const Case& c : cases) {
    int fd = RawConnect();
    ASSERT_TRUE(WriteAll(fd, c.bytes.data(), c.bytes.size()));
    FrameHeader h;
    EXPECT_EQ(ReadFaultCode(fd, &h), c.fault);
    char x;
    EXPECT_EQ(::read(fd, &x, 1), 0) << "the connection is closed after a frame it cannot follow";
    ::close(fd);
  }
  // A frame cut short by the client's close, then a valid call on a new connection.
  int fd = RawConnect();
  uint8_t partial[] = {'Z', 'R', 'P', 'C', 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 100, 0, 0, 0, 1, 2};
  WriteAll(fd, partial, sizeof partial);
  ::close(fd);
  RPC_BINDING_HANDLE b = Bind();
  LONG out = 0;
  EXPECT_EQ(CallEcho(b, 4, &out), 0u);
  RpcBindingFree(&b);
}

TEST_F(ServerTest, CallsBeyondTheLimitAreTooBusy) {
  ServerOptions o;
  o.max_calls = 2;
  Start(o);
  auto block = [](LONG v) {
    RPC_BINDING_HANDLE b = Bind();
    ULONG s = RpcExceptionGuard([&] { return BlockSig::Call(kTestId, 2, kOneName, b, v); });
    RpcBindingFree(&b);
    return s;
  };
  auto f1 = std::async(std::launch::async, block, 7);
  auto f2 = std::async(std::launch::async, block, 8);
  WaitEntered(2);
  RPC_BINDING_HANDLE b = Bind();
  LONG out = 0;
  EXPECT_EQ(CallEcho(b, 1, &out), ULONG(RPC_S_SERVER_TOO_BUSY));
  OpenGate();
  EXPECT_EQ(f1.get(), 7u);
  EXPECT_EQ(f2.get(), 8u);
  EXPECT_EQ(CallEcho(b, 1, &out), 0u);
  RpcBindingFree(&b);
}

TEST_F(ServerTest, WaitingCallsAreCappedPerConnectionAndEndWithTheirConnection) {
  Start();
  int fd = RawConnect();
  std::vector<uint8_t> arg = {0, 0, 0, 0};
  SendRequest(fd, 1, 1, arg);
  WaitEntered(1);
  SendRequest(fd, 1, 2, arg);  // a second waiting call on the same connection
  FrameHeader h;
  EXPECT_EQ(ReadFaultCode(fd, &h), RPC_S_SERVER_TOO_BUSY);
  EXPECT_EQ(h.call_id, 2u);
  ::close(fd);
  std::unique_lock lock(world_.mu);
  EXPECT_TRUE(world_.cv.wait_for(lock, 10s, [&] { return world_.waits_ended == 1; }));
}

TEST_F(ServerTest, StopLetsCallsInFlightFinish) {
  Start();
  auto f = std::async(std::launch::async, [] {
    RPC_BINDING_HANDLE b = Bind();
    ULONG s = RpcExceptionGuard([&] { return BlockSig::Call(kTestId, 2, kOneName, b, 33); });
    RpcBindingFree(&b);
    return s;
  });
  WaitEntered(1);
  auto stopper = std::async(std::launch::async, [&] { server_.Stop(); });
  std::this_thread::sleep_for(50ms);
  OpenGate();
  EXPECT_EQ(f.get(), 33u) << "the call in flight got its reply";
  stopper.get();
  RPC_BINDING_HANDLE b = Bind();
  LONG out;
  EXPECT_EQ(CallEcho(b, 1, &out), ULONG(RPC_S_SERVER_UNAVAILABLE));
  RpcBindingFree(&b);
}

TEST_F(ServerTest, ARefusedCallNeverReachesItsRoutine) {
  std::atomic<int> checks{0};
  Start({}, [&](const RpcInterfaceId&, handle_t h) {
    ++checks;
    EXPECT_NE(ServerCallFromHandle(h), nullptr);
    return RPC_S_ACCESS_DENIED;
  });
  RPC_BINDING_HANDLE b = Bind();
  LONG out = 0;
  EXPECT_EQ(CallEcho(b, 1, &out), ULONG(RPC_S_ACCESS_DENIED));
  EXPECT_EQ(checks.load(), 1);
  EXPECT_EQ(world_.calls.load(), 0);
  RpcBindingFree(&b);
}

TEST_F(ServerTest, ASecondServerCannotTakeALiveEndPoint) {
  Start();
  Server other;
  EXPECT_EQ(other.UseEndpoint(root_, u"\\pipe\\test_pipe"), RPC_S_DUPLICATE_ENDPOINT);
}

}  // namespace
}  // namespace zhk::rpc
