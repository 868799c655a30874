// The run time over real Unix sockets: a small interface of its own (echo, a waiting call, a blocking
// call) served on a node of a temporary node directory.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/test_user.h"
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
  static RPC_STATUS TrySendRequest(int fd, uint32_t op, uint32_t call_id, const std::vector<uint8_t>& args) {
    std::vector<uint8_t> body;
    Encoder e(&body);
    EncodeInterfaceId(e, kTestId);
    body.insert(body.end(), args.begin(), args.end());
    FrameHeader h;
    h.operation = op;
    h.call_id = call_id;
    return WriteFrame(fd, h, body);
  }
  static void SendRequest(int fd, uint32_t op, uint32_t call_id, const std::vector<uint8_t>& args) {
    ASSERT_EQ(TrySendRequest(fd, op, call_id, args), RPC_S_OK);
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

// A call's slot is free again by the time its caller has the answer: a client that makes one call
// after another is never refused as beyond the limit, however the server's threads are scheduled.
// Here they all share one processor, so the caller often runs on the answer before the thread that
// sent it has gone on.
TEST_F(ServerTest, ACallsSlotIsFreeOnceItsAnswerArrives) {
  cpu_set_t all, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // the server's threads, started next, inherit it
  struct Restore {
    cpu_set_t& all;
    ~Restore() { sched_setaffinity(0, sizeof all, &all); }
  } restore{all};
  ServerOptions o;
  o.max_calls = 1;
  o.max_waiting_per_connection = 1;
  Start(o);
  RPC_BINDING_HANDLE b = Bind();
  int refused = 0;
  for (LONG i = 0; i < 3000; ++i) {
    LONG out = 0;
    const ULONG s = CallEcho(b, i, &out);
    refused += s == ULONG(RPC_S_SERVER_TOO_BUSY);
    ASSERT_TRUE(s == 0 || s == ULONG(RPC_S_SERVER_TOO_BUSY)) << s;
  }
  RpcBindingFree(&b);
  EXPECT_EQ(refused, 0) << "of 3000 calls made one after another";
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

TEST_F(ServerTest, ARefusedCallerGetsOneFaultAndAClosedConnection) {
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
  EXPECT_EQ(CallEcho(b, 1, &out), ULONG(RPC_S_ACCESS_DENIED)) << "the binding connects again";
  EXPECT_EQ(world_.calls.load(), 0);
  RpcBindingFree(&b);
  // Requests pipelined behind a refused one: one fault, then the end of the stream.
  // The server may close the stream while the later ones are still being written: those writes fail.
  int fd = RawConnect();
  SendRequest(fd, 0, 1, {1, 0, 0, 0});
  for (uint32_t id = 2; id <= 20; ++id) {
    if (TrySendRequest(fd, 0, id, {1, 0, 0, 0}) != RPC_S_OK) break;
  }
  FrameHeader h;
  EXPECT_EQ(ReadFaultCode(fd, &h), RPC_S_ACCESS_DENIED);
  std::vector<uint8_t> body;
  std::string why;
  EXPECT_EQ(ReadFrame(fd, &h, &body, &why), RPC_S_CALL_FAILED) << "closed after the one fault";
  ::close(fd);
  EXPECT_EQ(world_.calls.load(), 0);
}

// A callback that could not check the caller for want of resources refuses as a busy server; any
// other refusal is a denial.
TEST_F(ServerTest, ARefusalAnswersBusyOnlyWhenTheCallbackSaysSo) {
  std::atomic<RPC_STATUS> answer{RPC_S_OK};
  Start({}, [&](const RpcInterfaceId&, handle_t) { return answer.load(); });
  const struct {
    RPC_STATUS callback, fault;
  } cases[] = {{RPC_S_SERVER_TOO_BUSY, RPC_S_SERVER_TOO_BUSY},
               {RPC_S_ACCESS_DENIED, RPC_S_ACCESS_DENIED},
               {RPC_S_CALL_FAILED, RPC_S_ACCESS_DENIED}};
  for (const auto& c : cases) {
    answer = c.callback;
    RPC_BINDING_HANDLE b = Bind();
    LONG out = 0;
    EXPECT_EQ(CallEcho(b, 1, &out), ULONG(c.fault)) << c.callback;
    RpcBindingFree(&b);
  }
  EXPECT_EQ(world_.calls.load(), 0);
}

// `count` echo requests, to be sent without reading any reply.
std::vector<uint8_t> EchoRequests(int count) {
  std::vector<uint8_t> frames;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> body;
    Encoder e(&body);
    EncodeInterfaceId(e, kTestId);
    e.PutU32(uint32_t(i));
    FrameHeader h;
    h.call_id = uint32_t(i + 1);
    h.length = uint32_t(body.size());
    uint8_t head[kFrameHeaderSize];
    EncodeFrameHeader(h, head);
    frames.insert(frames.end(), head, head + sizeof head);
    frames.insert(frames.end(), body.begin(), body.end());
  }
  return frames;
}

// Sends `frames` on each of `fds` at once; gives up on a socket that fails, and on all when none takes
// a byte for a second. Answers the bytes sent on the first.
size_t SendWithoutReading(const std::vector<int>& fds, const std::vector<uint8_t>& frames) {
  std::vector<size_t> sent(fds.size(), 0);
  std::vector<bool> done(fds.size(), false);
  for (;;) {
    std::vector<pollfd> p;
    for (size_t i = 0; i < fds.size(); ++i)
      if (!done[i]) p.push_back({fds[i], POLLOUT, 0});
    if (p.empty() || ::poll(p.data(), p.size(), 1000) <= 0) break;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (done[i]) continue;
      ssize_t n = ::send(fds[i], frames.data() + sent[i], frames.size() - sent[i], MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent[i] += size_t(n);
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent[i] == frames.size()) done[i] = true;
    }
  }
  return sent.empty() ? 0 : sent[0];
}

// Waits up to `ms` for the server to end the connection; reads (and throws away) what comes first.
bool ClosedWithin(int fd, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return false;
}

TEST_F(ServerTest, ACallTimeOutEndsACallWithoutReplyAndTheBindingConnectsAgain) {
  Start();
  RPC_BINDING_HANDLE b = Bind();
  ULONG_PTR value = 1;
  EXPECT_EQ(RpcBindingInqOption(b, RPC_C_OPT_CALL_TIMEOUT, &value), RPC_S_OK);
  EXPECT_EQ(value, 0u) << "no bound unless one is set";
  EXPECT_EQ(RpcBindingSetOption(b, RPC_C_OPT_CALL_TIMEOUT, 400), RPC_S_OK);
  EXPECT_EQ(RpcBindingInqOption(b, RPC_C_OPT_CALL_TIMEOUT, &value), RPC_S_OK);
  EXPECT_EQ(value, 400u);
  EXPECT_EQ(RpcBindingSetOption(b, 99, 1), RPC_S_INVALID_ARG);
  EXPECT_EQ(RpcBindingSetOption(nullptr, RPC_C_OPT_CALL_TIMEOUT, 1), RPC_S_INVALID_BINDING);

  // The routine never returns while the gate is shut: the caller gets its answer at the bound.
  auto started = std::chrono::steady_clock::now();
  ULONG s = RpcExceptionGuard([&] { return BlockSig::Call(kTestId, 2, kOneName, b, 33); });
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(s, ULONG(RPC_S_CALL_FAILED));
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 30s);
  WaitEntered(1);
  // The next call connects afresh and gets its own reply, not the one the blocked call may yet send.
  LONG out = 0;
  EXPECT_EQ(CallEcho(b, 5, &out), 0u);
  EXPECT_EQ(out, 10);

  // A caller that waits for the binding while another call (made without a bound) holds it is bound
  // as well.
  EXPECT_EQ(RpcBindingSetOption(b, RPC_C_OPT_CALL_TIMEOUT, 0), RPC_S_OK);
  auto holder = std::async(std::launch::async, [&] {
    return RpcExceptionGuard([&] { return BlockSig::Call(kTestId, 2, kOneName, b, 34); });
  });
  WaitEntered(2);
  EXPECT_EQ(RpcBindingSetOption(b, RPC_C_OPT_CALL_TIMEOUT, 400), RPC_S_OK);
  EXPECT_EQ(CallEcho(b, 6, &out), ULONG(RPC_S_CALL_FAILED));
  OpenGate();
  EXPECT_EQ(holder.get(), 34u);
  RpcBindingFree(&b);
}

TEST_F(ServerTest, ConnectionsThatDoNotReadOrSayNothingAreClosed) {
  ServerOptions o;
  o.write_timeout_ms = 300;
  o.idle_timeout_ms = 300;
  Start(o);
  // A client that sends far more requests than its replies' room and never reads them.
  std::vector<uint8_t> requests = EchoRequests(60000);
  int writer = RawConnect();
  size_t sent = SendWithoutReading({writer}, requests) / (requests.size() / 60000);
  EXPECT_GT(sent, 1000u);
  // A client that connects and says nothing, and one that stops inside a frame.
  int idle = RawConnect();
  int partial = RawConnect();
  uint8_t half[] = {'Z', 'R', 'P', 'C', 1, 0};
  ASSERT_TRUE(WriteAll(partial, half, sizeof half));
  // Meanwhile calls of others are answered at once.
  RPC_BINDING_HANDLE b = Bind();
  LONG out = 0;
  EXPECT_EQ(CallEcho(b, 3, &out), 0u);
  EXPECT_TRUE(ClosedWithin(idle, 3000));
  EXPECT_TRUE(ClosedWithin(partial, 3000));
  // The writer's replies stopped being sent once it did not read them.
  std::this_thread::sleep_for(600ms);
  size_t replies = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(writer, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    replies += size_t(n);
  }
  EXPECT_LT(replies, sent * 34) << "not every reply was sent";
  EXPECT_TRUE(ClosedWithin(writer, 3000));
  for (int fd : {writer, idle, partial}) ::close(fd);
  // A binding whose connection the server closed while idle connects again for its next call.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(CallEcho(b, 4, &out), 0u);
  EXPECT_EQ(out, 8);
  RpcBindingFree(&b);
}

TEST_F(ServerTest, OneUserCannotTakeEverySlot) {
  ServerOptions o;
  o.max_connections = 6;
  o.max_connections_per_user = 3;
  o.reserved_connections = 2;
  // The test's own process is the only user here: privileged callers are chosen by process.
  std::atomic<pid_t> privileged_pid{0};
  o.privileged = [&](const CallerIdentity& c) { return c.pid == privileged_pid.load(); };
  Start(o);
  std::vector<int> fds;
  FrameHeader h;
  for (int i = 0; i < 3; ++i) {
    // Answered, so the server holds the connection as one of the user's.
    fds.push_back(RawConnect());
    SendRequest(fds.back(), 0, 1, {1, 0, 0, 0});
    ASSERT_EQ(ReadFaultCode(fds.back(), &h), 0u);
  }
  int fourth = RawConnect();
  EXPECT_EQ(ReadFaultCode(fourth, &h), RPC_S_SERVER_TOO_BUSY) << "beyond the per-user limit";
  ::close(fourth);
  // A privileged caller gets in beside them.
  privileged_pid = ::getpid();
  RPC_BINDING_HANDLE b = Bind();
  LONG out = 0;
  EXPECT_EQ(CallEcho(b, 5, &out), 0u);
  RpcBindingFree(&b);
  for (int fd : fds) ::close(fd);
}

// Calls of other users that are all still running take every call slot but those kept for privileged
// callers: an administrator's call is answered beside them.
TEST_F(ServerTest, OtherUsersCallsLeaveCallSlotsForAnAdministrator) {
  ServerOptions o;
  o.max_calls = 10;  // two kept
  std::atomic<pid_t> privileged_pid{0};
  o.privileged = [&](const CallerIdentity& c) { return c.pid == privileged_pid.load(); };
  Start(o);
  std::vector<int> fds;
  uint32_t id = 1;
  for (int i = 0; i < 3; ++i) {  // 12 blocking calls: more than max_calls
    fds.push_back(RawConnect());
    for (int k = 0; k < 4; ++k) SendRequest(fds.back(), 2, id++, {1, 0, 0, 0});
  }
  WaitEntered(8);
  privileged_pid = ::getpid();
  RPC_BINDING_HANDLE b = Bind();
  LONG out = 0;
  EXPECT_EQ(CallEcho(b, 5, &out), 0u);
  EXPECT_EQ(out, 10);
  RpcBindingFree(&b);
  OpenGate();
  for (int fd : fds) ::close(fd);
}

// As a real local user made for the test: the attacks of an unprivileged user who writes requests
// and never reads the replies, or who opens every connection it can, leave an administrator's (root's)
// call answered within a second, and the server stops promptly while the attacker stays connected.
TEST_F(ServerTest, HostileLocalUserCannotKeepAnAdministratorOut) {
  zhk::testing::TestUser user("zhkrpc");
  if (!user.Available()) GTEST_SKIP() << user.Why();
  for (const std::string& d : {dir_, dir_ + "/nodes", root_}) ::chmod(d.c_str(), 0755);
  for (const char* attack : {"writers", "flood"}) {
    SCOPED_TRACE(attack);
    Server server;
    ASSERT_EQ(server.UseEndpoint(root_, u"\\pipe\\test_pipe"), RPC_S_OK);
    ASSERT_EQ(server.RegisterInterface(&kTestInterface, &kEpv, nullptr), RPC_S_OK);
    ASSERT_EQ(server.Listen({}), RPC_S_OK);
    std::string path = server.SocketPath();
    std::vector<uint8_t> requests = EchoRequests(20000);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      if (!user.Become()) ::_exit(9);
      std::vector<int> fds;
      for (int i = 0; i < (std::string(attack) == "flood" ? 80 : 10); ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(8);
        fds.push_back(fd);
      }
      if (std::string(attack) == "writers")
        SendWithoutReading(fds, requests);
      char b = 1;
      if (::write(ready[1], &b, 1) != 1) ::_exit(7);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char b = 0;
    ASSERT_EQ(::read(ready[0], &b, 1), 1) << "the attacker could not set up";
    ::close(ready[0]);
    auto t0 = std::chrono::steady_clock::now();
    RPC_STATUS s = RpcExceptionGuard([&] {
      ClientBinding binding(u"NODEA", u"\\pipe\\test_pipe");
      LONG out = 0;
      return EchoSig::Call(kTestId, 0, kEchoNames, &binding, 6, &out);
    });
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(s, RPC_S_OK);
    EXPECT_LT(took, 1s);
    t0 = std::chrono::steady_clock::now();
    server.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "stop does not wait for the attacker";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
}

// ssh runs the commands its configuration names as the caller, root for a node's services: a
// configuration that another user could change, or put in place of its own, is refused before ssh
// starts; the caller's own is followed (its ProxyCommand runs).
TEST_F(ServerTest, AnSshConfigurationThatAnotherUserCouldChangeIsRefused) {
  if (::geteuid() != 0 || ::access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "needs root and /usr/bin/ssh";
  zhk::testing::TestUser user("zhkrpcssh");
  const std::string open_dir = dir_ + "/open";
  std::filesystem::create_directories(open_dir);
  ::chmod(open_dir.c_str(), 0777);
  struct Case {
    const char* what;
    std::string path;
    mode_t mode;
    bool other_owner;
    bool followed;
  };
  const Case cases[] = {{"written by every user", dir_ + "/everyone", 0666, false, false},
                        {"in a folder every user may write", open_dir + "/config", 0600, false, false},
                        {"owned by another user", dir_ + "/theirs", 0600, true, false},
                        {"the caller's own", dir_ + "/own", 0600, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.other_owner && !user.Available()) continue;
    const std::string marker = c.path + ".ran";
    std::ofstream(c.path) << "Host *\n  ProxyCommand touch " << marker << "\n";
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(::chown(c.path.c_str(), user.uid(), user.gid()), 0);
    }
    setenv("ZHK_SSH_CONFIG", c.path.c_str(), 1);
    std::string why;
    RPC_STATUS s = RPC_S_OK;
    try {
      ClientBinding binding(u"NODEQ", u"\\pipe\\test_pipe");  // on no machine: reached through ssh
      binding.Call(kTestId, 0, {});
    } catch (const RpcException& e) {
      s = e.code();
      why = e.what();
    }
    unsetenv("ZHK_SSH_CONFIG");
    EXPECT_EQ(s, RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(::access(marker.c_str(), F_OK) == 0, c.followed) << why;
    if (!c.followed) {
      EXPECT_NE(why.find("ZHK_SSH_CONFIG"), std::string::npos) << why;
    }
  }
}

TEST_F(ServerTest, ASecondServerCannotTakeALiveEndPoint) {
  Start();
  Server other;
  EXPECT_EQ(other.UseEndpoint(root_, u"\\pipe\\test_pipe"), RPC_S_DUPLICATE_ENDPOINT);
}

}  // namespace
}  // namespace zhk::rpc
