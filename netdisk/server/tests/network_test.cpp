// The server's network side over a session-layer double: one script of client requests with the
// answer and the counters each must leave, the reply images, and publishing and withdrawing.
#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "kernel/tests/ke_test_util.h"

#include "ldnet.h"
#include "server/network.h"
#include "server/sm_stubs.h"
#include "server/tests/server_env.h"
#include "server/tests/sm_double.h"

namespace keloserver_test {
namespace {

constexpr ULONG kDisk = 1;
constexpr ULONGLONG kDiskBytes = 16ull << 20;
constexpr ULONGLONG kData = 8ull << 20;  // past the disk's partition

std::string Request(ULONG opcode, ULONGLONG offset = 0, ULONG length = 0, const char* node = "", ULONG mode = 2) {
  LDNET_REQUEST q{};
  q.Magic = LDNET_MAGIC;
  q.Version = LDNET_VERSION;
  q.One = 1;
  q.Opcode = opcode;
  if (opcode == LDNET_OP_READ || opcode == LDNET_OP_WRITE) {
    q.Offset = offset;
    q.Length = length;
    q.Word = 0x5A5A0001;
  }
  if (opcode == LDNET_OP_ACCESS) {
    q.Mode = mode;
    std::memcpy(q.NodeName, node, std::min(std::strlen(node), sizeof q.NodeName));  // not terminated when full
  }
  return std::string(reinterpret_cast<const char*>(&q), sizeof q);
}

std::string With(std::string request, size_t offset, ULONG value) {
  std::memcpy(request.data() + offset, &value, 4);
  return request;
}

LDNET_REPLY Parse(const Reply& r) {
  LDNET_REPLY reply{};
  std::memcpy(&reply, r.record.data(), std::min(r.record.size(), sizeof reply));
  return reply;
}

using zhk::kernel::testing::Hex;

class ServerNetwork : public ServerTest {
 protected:
  bool UseNetDouble() const override { return false; }
  void SetUp() override {
    sm().Reset();
    keloserver::SetSessionBinder(SessionDouble::Binder);
    ServerTest::SetUp();
  }
  void TearDown() override {
    ServerTest::TearDown();
    keloserver::SetSessionBinder(nullptr);
  }
  static SessionDouble& sm() { return SessionDouble::Get(); }
  static std::vector<ULONGLONG> Counters() {
    std::vector<ULONGLONG> c;
    WithBlock(kDisk, [&](keloserver::BSCB* b) { c.assign(b->Counters, b->Counters + keloserver::COUNT_MAX); });
    return c;
  }
  static LONG References() {
    LONG n = 0;
    WithBlock(kDisk, [&](keloserver::BSCB* b) { n = b->ReferenceCount; });
    return n;
  }
  void Register(const std::u16string& node) {
    ULONG zero = 0;
    SetValue(u"Clients", node, &zero, 4);
  }
  void Unregister(const std::u16string& node) {
    zhk::registry::KeyId key;
    ASSERT_EQ(store_->OpenKey(zhk::registry::kRegistryKey,
                              u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kelo_Server\\Clients", &key),
              0u);
    store_->DeleteValue(key, node);
  }
};

TEST_F(ServerNetwork, AnswersEveryRequestAsTheClientsStateAndTheDiskAllow) {
  ASSERT_EQ(Start(kDisk, u"alpha"), 0u);
  ASSERT_EQ(sm().Posted(), keloserver::kReceiveContexts);
  ASSERT_EQ(References(), LONG(1 + keloserver::kReceiveContexts));
  Register(u"CLIENT1");
  Register(u"CLIENT2");
  // Both names are the client's address in the node's hosts file (CLIENT2 by the first label of its
  // full name); CLIENT1 also has another, and STRANGER one of its own.
  WriteHosts("# the node's clients\n"
             "10.0.0.2\tclient1   client2.lab.example # both on one host\n"
             "10.0.0.7 CLIENT1\n"
             "10.0.0.9 stranger\n");
  const ULONG a = sm().Connect(), b = sm().Connect(), c = sm().Connect(), d = sm().Connect(), e = sm().Connect(),
             f = sm().Connect(), h = sm().Connect(0x0900000A);
  EXPECT_EQ(References(), LONG(1 + keloserver::kReceiveContexts + 7));
  const std::string block(4096, 'w');
  const std::vector<ULONG> one = {56}, two = {56, 4096};

  struct Case {
    const char* what;
    ULONG clerk;
    std::vector<std::string> segments;
    std::vector<ULONG> reply_lengths;
    ULONG status;
    std::vector<ULONGLONG> counted;  // granted, refused, reads, writes, bytes read, bytes written: added
    std::function<void()> before = nullptr;
    KIRQL irql = PASSIVE_LEVEL;
    bool geometry = false;  // the reply carries the disk's size and geometry
  };
  std::vector<Case> cases = {
      {"bad magic", a, {With(Request(3), 0, 1234)}, one, LDNET_BAD_MAGIC, {0, 0, 0, 0, 0, 0}},
      {"version 3", a, {With(Request(3), 4, 3)}, one, LDNET_BAD_VERSION, {0, 0, 0, 0, 0, 0}},
      {"opcode 5", a, {With(Request(3), 12, 5)}, one, LDNET_BAD_OPCODE, {0, 0, 0, 0, 0, 0}},
      {"a write without data", a, {Request(2, kData, 512)}, one, LDNET_BAD_DATA_SEGMENT, {0, 0, 0, 0, 0, 0}},
      {"a read with data", a, {Request(1, kData, 512), block}, two, LDNET_BAD_DATA_SEGMENT, {0, 0, 0, 0, 0, 0}},
      {"a first segment of 71 bytes", a, {Request(3).substr(0, 71)}, one, LDNET_BAD_DATA_SEGMENT,
       {0, 0, 0, 0, 0, 0}},
      {"a reply buffer of 55 bytes", a, {Request(3)}, {55}, LDNET_BAD_DATA_SEGMENT, {0, 0, 0, 0, 0, 0}},
      {"no reply buffer", a, {Request(3)}, {}, LDNET_BAD_DATA_SEGMENT, {0, 0, 0, 0, 0, 0}},
      {"a read before the access request", a, {Request(1, kData, 512)}, {56, 512}, LDNET_DISK_FAILED,
       {0, 0, 0, 0, 0, 0}},
      {"read-only access", b, {Request(4, 0, 0, "CLIENT2", 1)}, one, LDNET_ACCESS_DENIED, {0, 1, 0, 0, 0, 0}},
      {"a node not in the list", a, {Request(4, 0, 0, "STRANGER")}, one, LDNET_NOT_REGISTERED, {0, 1, 0, 0, 0, 0}},
      {"a registered name from an address that is not the name's", h, {Request(4, 0, 0, "CLIENT1")}, one,
       LDNET_NOT_REGISTERED, {0, 1, 0, 0, 0, 0}},
      {"a node not in the list, in completion context", c, {Request(4, 0, 0, "OTHER")}, one,
       LDNET_NOT_REGISTERED, {0, 1, 0, 0, 0, 0}, nullptr, DISPATCH_LEVEL},
      {"a second access request", a, {Request(4, 0, 0, "CLIENT1")}, one, LDNET_ALREADY_ACCESSED,
       {0, 1, 0, 0, 0, 0}},
      {"a registered node, in completion context", d, {Request(4, 0, 0, "client1")}, one, LDNET_ACCESS_GRANTED,
       {1, 0, 0, 0, 0, 0}, nullptr, DISPATCH_LEVEL},
      {"another holder", e, {Request(4, 0, 0, "CLIENT2")}, one, LDNET_CONFLICT, {0, 1, 0, 0, 0, 0}},
      {"a write", d, {Request(2, kData, 4096), block}, one, LDNET_DONE, {0, 0, 0, 1, 0, 4096}, nullptr, PASSIVE_LEVEL,
       true},
      {"a read", d, {Request(1, kData, 4096)}, two, LDNET_DONE, {0, 0, 1, 0, 4096, 0}, nullptr, PASSIVE_LEVEL, true},
      {"a read longer than its reply buffer", d, {Request(1, kData, 4096)}, {56, 512}, LDNET_BAD_DATA_SEGMENT,
       {0, 0, 0, 0, 0, 0}},
      {"a read without a reply buffer for its data", d, {Request(1, kData, 512)}, one, LDNET_BAD_DATA_SEGMENT,
       {0, 0, 0, 0, 0, 0}},
      {"volume information", d, {Request(3)}, one, LDNET_DONE, {0, 0, 0, 0, 0, 0}, nullptr, PASSIVE_LEVEL, true},
      {"a write longer than its data", d, {Request(2, kData, 4096), block.substr(0, 2048)}, one,
       LDNET_BAD_DATA_SEGMENT, {0, 0, 0, 0, 0, 0}},
      {"a read past the end", d, {Request(1, kDiskBytes - 512, 1024)}, {56, 1024}, LDNET_DISK_FAILED,
       {0, 0, 0, 0, 0, 0}, nullptr, PASSIVE_LEVEL, true},
      {"a write past the end", d, {Request(2, kDiskBytes, 512), block.substr(0, 512)}, one, LDNET_DISK_FAILED,
       {0, 0, 0, 0, 0, 0}, nullptr, PASSIVE_LEVEL, true},
      {"a read at an offset beyond the disk", d, {Request(1, ~0ull - 100, 512)}, {56, 512}, LDNET_DISK_FAILED,
       {0, 0, 0, 0, 0, 0}, nullptr, DISPATCH_LEVEL, true},
      {"a read above the message cap", d, {Request(1, 0, LDNET_MAX_TRANSFER + 1)}, {56, LDNET_MAX_TRANSFER + 1},
       LDNET_DISK_FAILED, {0, 0, 0, 0, 0, 0}},
      {"a disk error", d, {Request(1, kData, 512)}, {56, 512}, LDNET_DISK_FAILED, {0, 0, 0, 0, 0, 0},
       [] { zhk::kernel::FailNthDiskRequest(kDisk, 1, STATUS_IO_DEVICE_ERROR); }, PASSIVE_LEVEL, true},
      {"the disk off line", d, {Request(2, kData, 512), block.substr(0, 512)}, one, LDNET_OFF_LINE,
       {0, 0, 0, 0, 0, 0}, [] { zhk::kernel::FailNthDiskRequest(kDisk, 1, STATUS_DEVICE_OFF_LINE); }, PASSIVE_LEVEL,
       true},
      {"a client no longer registered loses its access", d, {Request(1, kData, 512)}, {56, 512},
       LDNET_NOT_REGISTERED, {0, 1, 0, 0, 0, 0}, [this] { Unregister(u"CLIENT1"); }},
      {"and its next read", d, {Request(1, kData, 512)}, {56, 512}, LDNET_DISK_FAILED, {0, 0, 0, 0, 0, 0}},
      {"the disk is free again: another client gets it", f, {Request(4, 0, 0, "CLIENT2")}, one,
       LDNET_ACCESS_GRANTED, {1, 0, 0, 0, 0, 0}},
  };
  std::vector<ULONGLONG> counters = Counters();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.before) k.before();
    Reply reply;
    ASSERT_TRUE(sm().Deliver(k.clerk, k.segments, k.reply_lengths, &reply, k.irql));
    LDNET_REPLY r = Parse(reply);
    ASSERT_EQ(reply.record.size(), sizeof(LDNET_REPLY));
    EXPECT_EQ(r.Status, k.status);
    EXPECT_EQ(r.Magic, LDNET_MAGIC);
    EXPECT_EQ(r.Version, LDNET_VERSION);
    for (size_t i = 0; i < counters.size(); ++i) counters[i] += k.counted[i];
    EXPECT_EQ(Counters(), counters);
    EXPECT_EQ(sm().Posted(), keloserver::kReceiveContexts);
    const bool read_done = r.Opcode == LDNET_OP_READ && r.Status == LDNET_DONE;
    EXPECT_EQ(reply.segments, read_done ? 2u : 1u);
    if (read_done) {
      EXPECT_EQ(reply.data, block);
    }
    // A reply from the disk's side carries its size and geometry, also for a failure; an immediate
    // one zeroes them.
    EXPECT_EQ(r.Size, k.geometry ? kDiskBytes : 0u);
    EXPECT_EQ(r.Cylinders, k.geometry ? 16u : 0u);
    EXPECT_EQ(r.TracksPerCylinder, k.geometry ? 64u : 0u);
    EXPECT_EQ(r.SectorsPerTrack, k.geometry ? 32u : 0u);
    EXPECT_EQ(r.BytesPerSector, k.geometry ? 512u : 0u);
    if (r.Status != LDNET_DONE) {
      EXPECT_EQ(r.Length, 0u);
    }
  }

  // With no registered client no node is admitted; with "*" every node is, from any address.
  Unregister(u"CLIENT2");
  sm().Disconnect(f);
  auto access = [](ULONG clerk, const char* node) {
    Reply reply;
    EXPECT_TRUE(sm().Deliver(clerk, {Request(4, 0, 0, node)}, {56}, &reply));
    return Parse(reply).Status;
  };
  const ULONG g = sm().Connect();
  EXPECT_EQ(access(g, "CLIENT2"), ULONG(LDNET_NOT_REGISTERED));
  Register(u"*");
  const ULONG i = sm().Connect(0x6300000A);
  EXPECT_EQ(access(i, "ANYONE"), ULONG(LDNET_ACCESS_GRANTED));
  for (ULONG clerk : {a, b, c, d, e, g, h, i}) sm().Disconnect(clerk);
  EXPECT_EQ(References(), LONG(1 + keloserver::kReceiveContexts));
}

// A circuit that ends while its write is with the disk leaves that write to land whenever the disk
// gets to it; its client meanwhile writes again on a new circuit. The new circuit's reads and writes
// wait until the ended circuit's transfers have completed, so that the old write never lands over
// the new one; a waiting request whose circuit ends too is answered failed and never reaches the
// disk. The disk here holds its completions, so that the ended circuit's transfers stay with it.
TEST_F(ServerNetwork, ANewCircuitsTransfersWaitForThoseOfAnEndedOne) {
  using zhk::kernel::DiskRequestCount;
  using zhk::kernel::HeldDiskCompletions;
  using zhk::kernel::testing::Eventually;
  ASSERT_EQ(Start(kDisk, u"alpha"), 0u);
  Register(u"*");
  auto connect = [] {
    const ULONG clerk = sm().Connect();
    Reply reply;
    EXPECT_TRUE(sm().Deliver(clerk, {Request(4, 0, 0, "CLIENT1")}, {56}, &reply));
    EXPECT_EQ(Parse(reply).Status, ULONG(LDNET_ACCESS_GRANTED));
    return clerk;
  };
  const std::string old_data(4096, 'o'), new_data(4096, 'n'), lost(4096, 'x');
  const std::string write = Request(2, kData, 4096), read = Request(1, kData, 4096),
                    other_read = Request(1, kData + 4096, 4096);
  const std::vector<ULONG> one = {56}, two = {56, 4096};

  // The first circuit's write and read are with the disk, which holds their completions.
  // Replies that the disk holds back come after a failing test has returned: they outlive it.
  static Reply old_write, old_read, gone, new_write, new_read;
  const ULONG first = connect();
  ASSERT_TRUE(zhk::kernel::HoldDiskCompletions(kDisk, true));
  struct Release {  // however the test ends, so that the service can stop
    ~Release() { zhk::kernel::ClearDiskFaults(kDisk); }
  } release;
  ASSERT_TRUE(sm().Send(first, {write, old_data}, one, &old_write));
  ASSERT_TRUE(sm().Send(first, {other_read}, two, &old_read));  // its own circuit's: not held back
  ASSERT_TRUE(Eventually([] { return HeldDiskCompletions(kDisk) == 2; }));
  sm().Disconnect(first);
  const ULONGLONG issued = DiskRequestCount(kDisk);

  // A circuit whose write waits, then ends: the write is answered failed and never issued.
  const ULONG second = connect();
  ASSERT_TRUE(sm().Send(second, {write, lost}, one, &gone));
  EXPECT_FALSE(sm().Replied(&gone));
  sm().Disconnect(second);
  ASSERT_TRUE(sm().Replied(&gone));
  EXPECT_EQ(Parse(gone).Status, ULONG(LDNET_DISK_FAILED));

  // The next circuit's write and read wait for the first circuit's transfers.
  const ULONG third = connect();
  ASSERT_TRUE(sm().Send(third, {write, new_data}, one, &new_write));
  ASSERT_TRUE(sm().Send(third, {other_read}, two, &new_read));
  EXPECT_EQ(DiskRequestCount(kDisk), issued);
  EXPECT_FALSE(sm().Replied(&new_write));
  EXPECT_FALSE(sm().Replied(&new_read));

  // The disk answers again: the first circuit's transfers complete, then the waiting ones go.
  ASSERT_TRUE(zhk::kernel::HoldDiskCompletions(kDisk, false));
  for (const Reply* r : {&old_write, &old_read, &new_write, &new_read}) {
    ASSERT_TRUE(sm().WaitReply(r));
    EXPECT_EQ(Parse(*r).Status, ULONG(LDNET_DONE));
  }
  EXPECT_EQ(DiskRequestCount(kDisk), issued + 2);
  Reply check;
  ASSERT_TRUE(sm().Deliver(third, {read}, two, &check));
  EXPECT_EQ(check.data, new_data);
  sm().Disconnect(third);
  EXPECT_EQ(sm().Posted(), keloserver::kReceiveContexts);
  EXPECT_EQ(References(), LONG(1 + keloserver::kReceiveContexts));
}

// Each read looks at the client list only as far as it must (the key's last write time and value
// count), and still sees every change: a swap of names long after the list was read, and one in the
// same tick of a clock that does not move.
TEST_F(ServerNetwork, EveryRequestSeesTheClientListAsItIsNow) {
  zhk::kernel::testing::ManualClockScope clock;
  ASSERT_EQ(Start(kDisk, u"alpha"), 0u);
  auto ask = [](ULONG clerk, const std::string& request) {
    Reply reply;
    EXPECT_TRUE(sm().Deliver(clerk, {request}, {56, 512}, &reply));
    return Parse(reply).Status;
  };
  const std::string read = Request(1, kData, 512);
  WriteHosts("10.0.0.2 CLIENT1\n");
  for (bool settled : {true, false}) {
    SCOPED_TRACE(settled ? "a change long after the list was read" : "a change in the same tick");
    Register(u"CLIENT1");
    Register(u"CLIENT2");
    if (settled) clock.Advance(5 * zhk::kernel::testing::kSec);
    const ULONG clerk = sm().Connect();
    ASSERT_EQ(ask(clerk, Request(4, 0, 0, "CLIENT1")), ULONG(LDNET_ACCESS_GRANTED));
    EXPECT_EQ(ask(clerk, read), ULONG(LDNET_DONE));
    EXPECT_EQ(ask(clerk, read), ULONG(LDNET_DONE));
    // As many names as before, one of them another.
    Unregister(u"CLIENT1");
    Register(u"CLIENT3");
    EXPECT_EQ(ask(clerk, read), ULONG(LDNET_NOT_REGISTERED));
    sm().Disconnect(clerk);
    Unregister(u"CLIENT2");
    Unregister(u"CLIENT3");
  }
}

TEST_F(ServerNetwork, RepliesAreTheRecordsTheClientReads) {
  ASSERT_EQ(Start(kDisk, u"alpha"), 0u);
  Register(u"*");
  const ULONG clerk = sm().Connect();
  Reply reply;
  // An immediate reply: magic, version, 1, opcode, then zeroes but the status.
  ASSERT_TRUE(sm().Deliver(clerk, {Request(4, 0, 0, "CLIENT1")}, {56}, &reply));
  EXPECT_EQ(Hex(reply.record),
            "e1100000" "02000000" "01000000" "04000000" "0000000000000000" "00000000" "00000000"
            "10000000" "00000000" "00000000" "00000000" "00000000" "00000000");
  // After a read: the size, the length and word of the request, status 1, the geometry.
  ASSERT_TRUE(sm().Deliver(clerk, {Request(1, kData, 1024)}, {56, 1024}, &reply));
  EXPECT_EQ(Hex(reply.record),
            "e1100000" "02000000" "01000000" "01000000" "0000000100000000" "00040000" "01005a5a"
            "01000000" "10000000" "40000000" "20000000" "00020000" "00000000");
  EXPECT_EQ(reply.data.size(), 1024u);
  sm().Disconnect(clerk);
}

TEST_F(ServerNetwork, ReceivesEndOrArePostedAgainByTheirStatus) {
  ASSERT_EQ(Start(kDisk, u"alpha"), 0u);
  const LONG full = LONG(1 + keloserver::kReceiveContexts);
  ASSERT_TRUE(sm().Fail(SM_TRANSPORT_FAILED));  // posted again
  EXPECT_EQ(sm().Posted(), keloserver::kReceiveContexts);
  EXPECT_EQ(References(), full);
  ASSERT_TRUE(sm().Fail(SM_ABORTED));  // ends
  EXPECT_EQ(sm().Posted(), keloserver::kReceiveContexts - 1);
  EXPECT_EQ(References(), full - 1);
  EXPECT_EQ(Stop(kDisk, u"alpha"), 0u);
  EXPECT_EQ(sm().stops, 1);
}

// A stop of the disk's service waits for its client to let go, a stop of the node does not: the
// service is withdrawn (its clerks and receives end), nothing of it is left in the pool, and its
// configuration stays for the next start.
TEST_F(ServerNetwork, ANodeStopWithdrawsADiskThatAClientHolds) {
  ASSERT_EQ(Start(kDisk, u"alpha"), 0u);
  Register(u"CLIENT1");
  WriteHosts("10.0.0.2 CLIENT1\n");
  const ULONG clerk = sm().Connect();
  Reply reply;
  ASSERT_TRUE(sm().Deliver(clerk, {Request(4, 0, 0, "CLIENT1")}, {56}, &reply));
  ASSERT_EQ(Parse(reply).Status, ULONG(LDNET_ACCESS_GRANTED));
  EXPECT_EQ(Stop(kDisk, u"alpha"), ULONG(KELO_SERVICE_HELD));
  EXPECT_EQ(sm().stops, 0);

  RestartKernel();  // the pool left at the stop is none
  EXPECT_EQ(sm().stops, 1);
  EXPECT_EQ(sm().Posted(), 0u);
  EXPECT_EQ(Values(u"Services"), std::vector<std::u16string>{u"alpha"});
}

TEST_F(ServerNetwork, APublishThatFailsLeavesNothing) {
  sm().start_status = SM_TIMED_OUT;
  EXPECT_EQ(Start(kDisk, u"alpha"), ULONG(SM_TIMED_OUT));
  EXPECT_EQ(Block(kDisk).state, 0u);
  sm().start_status = SM_SUCCESS;
  sm().post_failure = 3;  // the third post fails: the service is withdrawn again
  EXPECT_EQ(Start(kDisk, u"alpha"), ULONG(SM_NO_SUCH_OBJECT));
  EXPECT_EQ(sm().stops, 1);
  EXPECT_EQ(Block(kDisk).state, 0u);
  EXPECT_EQ(Start(kDisk, u"alpha"), 0u);  // and the disk can be served again
}

// The support driver loads after the server: the server starts unbound, the first service start
// binds, and starts that arrive while it binds follow in their order.
std::mutex g_bind_mutex;
std::condition_variable g_bind_cv;
int g_bind_mode = 0;  // 0: no support driver; 1: a bind waits for release; 2: released
std::atomic<int> g_binds{0};

NTSTATUS SlowBinder(SM_API_TABLE* table) {
  ++g_binds;
  std::unique_lock<std::mutex> lock(g_bind_mutex);
  if (g_bind_mode == 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  g_bind_cv.wait(lock, [] { return g_bind_mode == 2; });
  return SessionDouble::Binder(table);
}

class ServerNetworkLateSupport : public ServerNetwork {
 protected:
  void SetUp() override {
    sm().Reset();
    g_bind_mode = 0;
    g_binds = 0;
    keloserver::SetSessionBinder(SlowBinder);
    ServerTest::SetUp();
  }
};

TEST_F(ServerNetworkLateSupport, TheFirstStartBindsAndQueuedStartsFollowInOrder) {
  EXPECT_EQ(g_binds, 1);  // the server's start found no support driver
  EXPECT_FALSE(keloserver::SessionLayerBound());
  EXPECT_EQ(Start(0, u"first"), ULONG(STATUS_NETWORK_UNREACHABLE));
  {
    std::lock_guard<std::mutex> lock(g_bind_mutex);
    g_bind_mode = 1;
  }
  std::atomic<ULONG> first{1}, second{1}, third{1};
  std::thread t1([&] { first = Start(0, u"first"); });
  ASSERT_TRUE(zhk::kernel::testing::Eventually([] { return g_binds == 3; }));
  std::thread t2([&] { second = Start(1, u"second"); });
  ASSERT_TRUE(zhk::kernel::testing::Eventually([] { return keloserver::DeferredStartsQueued() == 1; }));
  std::thread t3([&] { third = Start(2, u"third"); });
  ASSERT_TRUE(zhk::kernel::testing::Eventually([] { return keloserver::DeferredStartsQueued() == 2; }));
  {
    std::lock_guard<std::mutex> lock(g_bind_mutex);
    g_bind_mode = 2;
  }
  g_bind_cv.notify_all();
  t1.join();
  t2.join();
  t3.join();
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(third, 0u);
  EXPECT_EQ(sm().started, (std::vector<std::u16string>{u"second", u"third", u"first"}));
  EXPECT_TRUE(keloserver::SessionLayerBound());
  EXPECT_EQ(g_binds, 3);
}

TEST_F(ServerNetwork, ValidationNeverReadsPastTheSegment) {
  const std::string good = Request(1, 0, 512);
  for (ULONG length = 0; length < sizeof(LDNET_REQUEST); ++length) {
    // A copy of exactly `length` bytes, so that the sanitizer sees any read beyond.
    std::vector<char> exact(good.begin(), good.begin() + length);
    EXPECT_EQ(keloserver::net::ValidateMessage(exact.data(), length, false, 0), ULONG(LDNET_BAD_DATA_SEGMENT));
  }
  EXPECT_EQ(keloserver::net::ValidateMessage(good.data(), 72, false, 0), ULONG(LDNET_DONE));
  EXPECT_EQ(keloserver::net::ValidateMessage(Request(2, 0, 512).data(), 72, true, 512), ULONG(LDNET_DONE));
  EXPECT_EQ(keloserver::net::ValidateMessage(Request(2, 0, 512).data(), 72, true, 511),
            ULONG(LDNET_BAD_DATA_SEGMENT));
}

}  // namespace
}  // namespace keloserver_test
