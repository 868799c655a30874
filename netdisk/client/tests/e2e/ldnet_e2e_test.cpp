// The disk protocol between two network namespaces: a server node (Kelo_Support and Kelo_Server
// loaded by its kernel host) in one, this process's kernel with the client build of the session
// layer and the logical-disk layer in the other. The server is managed through its control device
// as a management program does.
//
// Needs root (network namespaces) and iproute2; exits 77 without them.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string_view>
#include <cstring>
#include <functional>
#include <thread>
#include <fstream>
#include <sstream>

#include "client/ld.h"
#include "client/tests/ld_env.h"
#include "netdisk/client/tests/e2e/raw_peer.h"
#include "kelo_api.h"
#include "kernel/kernel.h"
#include "kernel/runtime.h"
#include "kernel/transport.h"
#include "ldnet.h"
#include "netns/netns.h"
#include "session/sm.h"
#include "tests/e2e/node_fixture.h"
#include "win32/device.h"

namespace zhk::e2e {
namespace {

using ld_test::Buffer;
using ld_test::Done;
using ld_test::KeloEntry;

zhk::testing::TestNetwork* g_net = nullptr;

constexpr ULONGLONG kDiskBytes = 16ull << 20;


std::vector<UCHAR> Record(ULONG command, ULONG size) {
  std::vector<UCHAR> r(size, 0);
  KELO_API_HEADER h{KELO_API_MAGIC, KELO_API_VERSION, 0, command, KELO_API_REQUEST_STATUS};
  std::memcpy(r.data(), &h, sizeof h);
  return r;
}

// One command to the server node; the header's status (or 0xFFFFFFFF when the request failed).
ULONG Command(std::vector<UCHAR>& record) {
  HANDLE h = CreateFileA("\\\\.\\KELO_Server", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0xFFFFFFFF;
  DWORD got = 0;
  BOOL ok = DeviceIoControl(h, IOCTL_KELO_API, record.data(), DWORD(record.size()), record.data(),
                            DWORD(record.size()), &got, nullptr);
  CloseHandle(h);
  return ok ? reinterpret_cast<KELO_API_HEADER*>(record.data())->Status : 0xFFFFFFFF;
}

ULONG StartService(ULONG disk, const std::u16string& name, ULONG flags = 0) {
  auto r = Record(KELO_CMD_START_SERVICE, sizeof(KELO_SERVICE_REQUEST));
  auto* q = reinterpret_cast<KELO_SERVICE_REQUEST*>(r.data());
  q->DiskNumber = disk;
  std::memcpy(q->ServiceName, name.data(), name.size() * 2);
  q->Flags = flags;
  return Command(r);
}

ULONG StopService(const std::u16string& name, ULONG flags = 0) {
  auto r = Record(KELO_CMD_STOP_SERVICE, sizeof(KELO_SERVICE_REQUEST));
  auto* q = reinterpret_cast<KELO_SERVICE_REQUEST*>(r.data());
  std::memcpy(q->ServiceName, name.data(), name.size() * 2);
  q->Flags = flags;
  return Command(r);
}

ULONG Client(ULONG command, const std::u16string& node) {
  auto r = Record(command, sizeof(KELO_CLIENT_NODE));
  std::memcpy(reinterpret_cast<KELO_CLIENT_NODE*>(r.data())->NodeName, node.data(), node.size() * 2);
  return Command(r);
}

KELO_DISK_ENTRY ServiceEntry(const std::u16string& name, ULONG flags = 0) {
  auto r = Record(KELO_CMD_GET_SERVICE_STATUS, sizeof(KELO_SERVICE_STATUS));
  auto* q = reinterpret_cast<KELO_SERVICE_STATUS*>(r.data());
  std::memcpy(q->ServiceName, name.data(), name.size() * 2);
  q->Flags = flags;
  Command(r);
  return reinterpret_cast<KELO_SERVICE_STATUS*>(r.data())->Entry;
}

std::string With(std::string record, size_t offset, ULONG value) {
  std::memcpy(record.data() + offset, &value, 4);
  return record;
}

// A circuit of the client build to the served disk, driven by hand.
struct Circuit {
  ULONG service = 0;
  bool Open(PCWSTR server, PCWSTR name) {
    Done started;
    if (SMStartService(&service, server, name, Done::Sm, &started) != SM_SUCCESS) return false;
    return started.Wait() && started.status == 0;
  }
  void Close() {
    Done stopped;
    SMStopService(service, Done::Sm, &stopped);
    stopped.Wait();
  }
  // Sends the segments with reply buffers of these lengths; the reply record's status, or
  // 0xFFFFFFFF when the exchange failed. The reply's data lands in *data.
  ULONG Send(const std::vector<std::string>& segments, ULONG read_length = 0, std::string* data = nullptr) {
    std::vector<std::unique_ptr<Buffer>> keep;
    SM_MESSAGE m{};
    for (size_t i = 0; i < segments.size(); ++i) {
      keep.push_back(std::make_unique<Buffer>(segments[i]));
      m.DataSegment[i] = keep.back()->mdl;
    }
    Buffer reply(std::string(sizeof(LDNET_REPLY), '\0'));
    m.ReplyBuffer[0] = reply.mdl;
    m.ReplyBufferLength[0] = sizeof(LDNET_REPLY);
    Buffer in(std::string(read_length ? read_length : 1, '\0'));
    if (read_length) {
      m.ReplyBuffer[1] = in.mdl;
      m.ReplyBufferLength[1] = read_length;
    }
    Done done;
    if (SMTransceiveData(service, 0, 0, &m, Done::Sm, &done) != SM_SUCCESS || !done.Wait() || done.status != 0) {
      return 0xFFFFFFFF;
    }
    if (data) *data = in.bytes.substr(0, read_length ? m.ReplyBufferLength[1] : 0);
    LDNET_REPLY r;
    std::memcpy(&r, reply.bytes.data(), sizeof r);
    return m.ReplyBufferLength[0] == sizeof r && r.Magic == LDNET_MAGIC ? r.Status : 0xFFFFFFFE;
  }
};

class DiskProtocol : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    start_args_ = {"--netns", g_net->Name(1)};
    std::vector<std::string> args = {"create", "--name", "SRVNODE", "--root", root_};
    for (int d = 0; d < disks_; ++d) args.insert(args.end(), {"--disk", "16M"});
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, args), 0);
    // Each disk carries a signature, as a served disk must for the server to serve it again after
    // a restart.
    for (int d = 0; d < disks_; ++d) {
      FILE* f = std::fopen(Image(d).c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      const ULONG signature = 0x4C440001 + ULONG(d);
      ASSERT_EQ(std::fseek(f, 0x1B8, SEEK_SET), 0);
      std::fwrite(&signature, 1, 4, f);
      ASSERT_EQ(std::fseek(f, 0x1FE, SEEK_SET), 0);
      std::fwrite("\x55\xAA", 1, 2, f);
      std::fclose(f);
    }
    {
      auto store = registry::Store::Open(root_ + "/registry.db");
      ASSERT_TRUE(store);
      // Both start with the system; the kernel host loads drivers of one start type by name, so
      // Kelo_Server comes up before Kelo_Support and binds the session layer at its first start.
      AddService(*store, u"Kelo_Server", 1, 1, ZHK_KELO_SERVER_MODULE);
      AddService(*store, u"Kelo_Support", 1, 1, ZHK_KELO_SUPPORT_MODULE);
    }
    // The client (this process, in the first namespace) is a registered client of the server.
    AddHostsEntry(root_, g_net->Address(0), "CLIENTNODE");
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root_, "--netns", g_net->Name(1)}), 0);
    started_ = true;
    ASSERT_EQ(Client(KELO_CMD_ENABLE_CLIENT_NODE, u"CLIENTNODE"), 0u);

    // This process's kernel: the client's node.
    client_store_ = registry::Store::Open(base_ + "/client.db");
    ASSERT_TRUE(client_store_);
    registry::KeyId key;
    ASSERT_EQ(client_store_->CreateKey(registry::kRegistryKey,
                                       u"MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                                       &key),
              0u);
    ASSERT_EQ(client_store_->SetValue(key, u"ComputerName", registry::Value::Sz(u"CLIENTNODE")), 0u);
    registry::SetNodeStore(client_store_.get());
    baseline_ = kernel::PoolLeakReport();
    kernel::KernelStartup();
    ASSERT_EQ(kernel::StartTransport(kernel::TransportOptions{}), STATUS_SUCCESS);
    driver_ = kernel::LoadDriver(u"\\Driver\\Kelo", KeloEntry);
    ASSERT_NE(driver_, nullptr);
    ASSERT_EQ(LDinit(driver_), STATUS_SUCCESS);
    up_ = true;
  }
  void TearDown() override {
    if (up_) {
      LDunload();
      EXPECT_EQ(kernel::KernelShutdown(), baseline_);
    }
    registry::SetNodeStore(nullptr);
    client_store_.reset();
    NodeTest::TearDown();
  }
  std::string Image(int disk) const { return root_ + "/disks/disk" + std::to_string(disk) + ".img"; }
  std::string HostLog() const {
    std::ifstream in(root_ + "/log/kernel-host.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Stops the server node; its kernel host must have left no pool behind.
  void StopServerNode() {
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}), 0);
    started_ = false;
    const std::string log = HostLog();
    EXPECT_NE(log.find("zhk-kernel-host: stopping"), std::string::npos) << log;
    EXPECT_EQ(log.find("pool left at shutdown"), std::string::npos) << log;
  }

  int disks_ = 1;
  std::unique_ptr<registry::Store> client_store_;
  PDRIVER_OBJECT driver_ = nullptr;
  std::string baseline_;
  bool up_ = false;
};

TEST_F(DiskProtocol, TheServerAnswersWhatTheClientBuildSends) {
  ASSERT_EQ(StartService(0, u"disk0"), 0u);
  Circuit a, b, c;
  ASSERT_TRUE(a.Open(u"SRVNODE", u"disk0"));
  ASSERT_TRUE(b.Open(u"SRVNODE", u"disk0"));
  ASSERT_TRUE(c.Open(u"SRVNODE", u"disk0"));
  const std::string block(4096, 'e');
  struct Case {
    const char* what;
    Circuit* circuit;
    std::vector<std::string> segments;
    ULONG read_length;
    ULONG status;
  };
  std::vector<Case> cases = {
      {"magic", &a, {With(LdnetRequest(3), 0, 1)}, 0, LDNET_BAD_MAGIC},
      {"version 3", &a, {With(LdnetRequest(3), 4, 3)}, 0, LDNET_BAD_VERSION},
      {"opcode 5", &a, {With(LdnetRequest(3), 12, 5)}, 0, LDNET_BAD_OPCODE},
      {"a write without data", &a, {LdnetRequest(2, 0, 512)}, 0, LDNET_BAD_DATA_SEGMENT},
      {"a read with data", &a, {LdnetRequest(1, 0, 512), block}, 512, LDNET_BAD_DATA_SEGMENT},
      {"a short first segment", &a, {LdnetRequest(3).substr(0, 40)}, 0, LDNET_BAD_DATA_SEGMENT},
      {"a read before the access request", &a, {LdnetRequest(1, 0, 512)}, 512, LDNET_DISK_FAILED},
      {"read-only", &b, {LdnetRequest(4, 0, 0, "CLIENTNODE", 1)}, 0, LDNET_ACCESS_DENIED},
      {"a node not registered", &c, {LdnetRequest(4, 0, 0, "STRANGER")}, 0, LDNET_NOT_REGISTERED},
      {"granted", &a, {LdnetRequest(4, 0, 0, "CLIENTNODE")}, 0, LDNET_ACCESS_GRANTED},
      {"again", &a, {LdnetRequest(4, 0, 0, "CLIENTNODE")}, 0, LDNET_ALREADY_ACCESSED},
      {"a write", &a, {LdnetRequest(2, 1 << 20, 4096), block}, 0, LDNET_DONE},
      {"a read", &a, {LdnetRequest(1, 1 << 20, 4096)}, 4096, LDNET_DONE},
      {"volume information", &a, {LdnetRequest(3)}, 0, LDNET_DONE},
      {"a read past the end", &a, {LdnetRequest(1, kDiskBytes - 512, 1024)}, 1024, LDNET_DISK_FAILED},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::string data;
    EXPECT_EQ(k.circuit->Send(k.segments, k.read_length, &data), k.status);
    if (k.status == LDNET_DONE && k.read_length) {
      EXPECT_EQ(data, block);
    }
  }
  // Another client while one holds the disk.
  Circuit d;
  ASSERT_TRUE(d.Open(u"SRVNODE", u"disk0"));
  EXPECT_EQ(d.Send({LdnetRequest(4, 0, 0, "CLIENTNODE")}), ULONG(LDNET_CONFLICT));
  KELO_DISK_ENTRY e = ServiceEntry(u"disk0");
  EXPECT_EQ(e.ConnectSuccessCount, 1u);
  EXPECT_EQ(e.ConnectFailCount, 4u);  // read-only, not registered, asked again, another holder
  EXPECT_EQ(e.ReadCount, 1u);
  EXPECT_EQ(e.WriteCount, 1u);
  EXPECT_EQ(e.ReadByteCount, 4096u);
  EXPECT_EQ(e.WriteByteCount, 4096u);
  // Once the circuits are gone the disk is free again and its service stops.
  for (Circuit* k : {&a, &b, &c, &d}) k->Close();
  EXPECT_TRUE(WaitFor([] { return !(ServiceEntry(u"disk0").Flags & KELO_DISK_CLIENT_HOLDS); },
                      std::chrono::seconds(20)));
  EXPECT_EQ(StopService(u"disk0"), 0u);
}

TEST_F(DiskProtocol, ALogicalDiskReadsAndWritesTheServedDisk) {
  ASSERT_EQ(StartService(0, u"disk0"), 0u);
  LOGICAL_DISK* ld = nullptr;
  Done mounted;
  ASSERT_EQ(LDmount(&ld, u"\\\\SRVNODE\\disk0", Done::Cb, &mounted), STATUS_SUCCESS);
  ASSERT_TRUE(mounted.Wait());
  ASSERT_EQ(mounted.status, STATUS_SUCCESS);
  Done access;
  ASSERT_EQ(LDaccess(ld, Done::Cb, &access), STATUS_SUCCESS);
  ASSERT_TRUE(access.Wait());
  EXPECT_EQ(access.status, STATUS_SUCCESS);
  LD_VOLUME_INFO info{};
  Done vol;
  ASSERT_EQ(LDget_vol_info(ld, &info, Done::Cb, &vol), STATUS_SUCCESS);
  ASSERT_TRUE(vol.Wait());
  EXPECT_EQ(vol.status, STATUS_SUCCESS);
  EXPECT_EQ(info.Size, kDiskBytes);
  EXPECT_EQ(info.BytesPerSector, 512u);

  std::string pattern(64 * 1024, '\0');
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = char(i * 7 + 3);
  Buffer out(pattern), in(std::string(pattern.size(), '\0'));
  Done wrote, read;
  ASSERT_EQ(LDwrite(ld, 2 << 20, ULONG(pattern.size()), out.mdl, Done::Cb, &wrote), STATUS_SUCCESS);
  ASSERT_TRUE(wrote.Wait());
  EXPECT_EQ(wrote.status, STATUS_SUCCESS);
  ASSERT_EQ(LDread(ld, 2 << 20, ULONG(pattern.size()), in.mdl, Done::Cb, &read), STATUS_SUCCESS);
  ASSERT_TRUE(read.Wait());
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(in.bytes, pattern);
  std::vector<UCHAR> image = ReadImage(root_ + "/disks/disk0.img", 2 << 20, pattern.size());
  EXPECT_EQ(std::string(image.begin(), image.end()), pattern);

  // Disabling the client ends its access at its next request.
  ASSERT_EQ(Client(KELO_CMD_ENABLE_CLIENT_NODE, u"OTHERNODE"), 0u);
  ASSERT_EQ(Client(KELO_CMD_DISABLE_CLIENT_NODE, u"CLIENTNODE"), 0u);
  Done refused;
  ASSERT_EQ(LDread(ld, 0, 512, in.mdl, Done::Cb, &refused), STATUS_SUCCESS);
  ASSERT_TRUE(refused.Wait());
  EXPECT_EQ(refused.status, NTSTATUS(0xC0000259));

  Done dismounted;
  ASSERT_EQ(LDdismount(ld, Done::Cb, &dismounted), STATUS_SUCCESS);
  ASSERT_TRUE(dismounted.Wait());
  EXPECT_EQ(dismounted.status, STATUS_SUCCESS);
}

// Synchronous forms of the layer's calls for the scenarios below. A completion that does not come in
// time fails the call; its record is then left to the late completion, never freed under it.
NTSTATUS Wait(const std::function<NTSTATUS(Done*)>& issue, int seconds) {
  auto* done = new Done;
  NTSTATUS s = issue(done);
  if (s != STATUS_SUCCESS) {
    delete done;
    return s;
  }
  if (!done->Wait(seconds)) return STATUS_IO_TIMEOUT;
  s = done->status;
  delete done;
  return s;
}

LOGICAL_DISK* MountWithAccess(PCWSTR name) {
  LOGICAL_DISK* ld = nullptr;
  if (Wait([&](Done* d) { return LDmount(&ld, name, Done::Cb, d); }, 60) != STATUS_SUCCESS) return nullptr;
  EXPECT_EQ(Wait([&](Done* d) { return LDaccess(ld, Done::Cb, d); }, 60), STATUS_SUCCESS);
  return ld;
}

NTSTATUS Dismount(LOGICAL_DISK* ld) { return Wait([&](Done* d) { return LDdismount(ld, Done::Cb, d); }, 120); }

NTSTATUS Transfer(bool write, LOGICAL_DISK* ld, ULONGLONG offset, Buffer& b, int seconds) {
  return Wait(
      [&](Done* d) {
        return write ? LDwrite(ld, offset, ULONG(b.bytes.size()), b.mdl, Done::Cb, d)
                     : LDread(ld, offset, ULONG(b.bytes.size()), b.mdl, Done::Cb, d);
      },
      seconds);
}

std::string Pattern(size_t length, int seed) {
  std::string p(length, '\0');
  for (size_t i = 0; i < length; ++i) p[i] = char(seed * 31 + i * 7 + i / 512);
  return p;
}

// A cluster service stopped while a client streams writes: the stop returns once the last request
// and circuit have let go of the disk, the client's writes wait and go on when the service is
// started again, nothing acknowledged is lost, and the server leaves no pool behind at its stop.
TEST_F(DiskProtocol, AClusterServiceStopsWhileAClientStreamsWrites) {
  auto cluster = Record(KELO_CMD_SET_CLUSTER_NAME, sizeof(KELO_CLUSTER_NAME));
  std::memcpy(reinterpret_cast<KELO_CLUSTER_NAME*>(cluster.data())->ClusterName, u"ZHKCLUSTER", 20);
  ASSERT_EQ(Command(cluster), 0u);
  ASSERT_EQ(StartService(0, u"disk0", KELO_SERVICE_CLUSTER), 0u);
  LOGICAL_DISK* ld = MountWithAccess(u"\\\\ZHKCLUSTER\\disk0");
  ASSERT_NE(ld, nullptr);

  constexpr ULONG kBlock = 4096, kBlocks = 512;
  constexpr ULONGLONG kBase = 4ull << 20;
  std::atomic<bool> stop{false};
  std::atomic<int> acknowledged{0};
  std::atomic<NTSTATUS> failure{STATUS_SUCCESS};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      Buffer b(Pattern(kBlock, i));
      NTSTATUS s = Transfer(true, ld, kBase + (i % kBlocks) * kBlock, b, 120);
      if (s != STATUS_SUCCESS) {
        failure = s;
        return;
      }
      acknowledged = i + 1;
    }
  });
  EXPECT_TRUE(WaitFor([&] { return acknowledged >= 16 || failure != STATUS_SUCCESS; }, std::chrono::seconds(60)));
  EXPECT_EQ(StopService(u"disk0", KELO_SERVICE_CLUSTER), 0u);
  auto status = Record(KELO_CMD_GET_SERVICE_STATUS, sizeof(KELO_SERVICE_STATUS));
  std::memcpy(reinterpret_cast<KELO_SERVICE_STATUS*>(status.data())->ServiceName, u"disk0", 10);
  reinterpret_cast<KELO_SERVICE_STATUS*>(status.data())->Flags = KELO_SERVICE_CLUSTER;
  EXPECT_EQ(Command(status), KELO_NO_SUCH_SERVICE);
  const int at_stop = acknowledged;
  EXPECT_TRUE(WaitFor([&] { return LDreconnecting(ld) != FALSE; }, std::chrono::seconds(60)));

  ASSERT_EQ(StartService(0, u"disk0", KELO_SERVICE_CLUSTER), 0u);
  EXPECT_TRUE(WaitFor([&] { return acknowledged >= at_stop + 16 || failure != STATUS_SUCCESS; },
                      std::chrono::seconds(120)));
  stop = true;
  writer.join();
  EXPECT_EQ(failure, STATUS_SUCCESS);
  EXPECT_EQ(Dismount(ld), STATUS_SUCCESS);

  // The image holds, for every block, the last write acknowledged to it.
  const int n = acknowledged;
  std::vector<UCHAR> image = ReadImage(Image(0), kBase, size_t(kBlock) * kBlocks);
  for (int j = 0; j < std::min<int>(n, kBlocks); ++j) {
    const int last = j + ((n - 1 - j) / int(kBlocks)) * int(kBlocks);
    ASSERT_EQ(std::string(image.begin() + j * kBlock, image.begin() + (j + 1) * kBlock), Pattern(kBlock, last))
        << "block " << j;
  }
  StopServerNode();
}

// The server node stops and starts again under a mounted logical disk: the next requests wait for
// the reconnect (access asked again) and then read what was written before and write on.
TEST_F(DiskProtocol, ALogicalDiskReconnectsAfterTheServerRestarts) {
  ASSERT_EQ(StartService(0, u"disk0"), 0u);
  LOGICAL_DISK* ld = MountWithAccess(u"\\\\SRVNODE\\disk0");
  ASSERT_NE(ld, nullptr);
  Buffer before(Pattern(64 * 1024, 1));
  ASSERT_EQ(Transfer(true, ld, 3 << 20, before, 60), STATUS_SUCCESS);

  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}), 0);
  started_ = false;
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root_, "--netns", g_net->Name(1)}), 0);
  started_ = true;

  Buffer read(std::string(before.bytes.size(), '\0'));
  ASSERT_EQ(Transfer(false, ld, 3 << 20, read, 180), STATUS_SUCCESS);
  EXPECT_EQ(read.bytes, before.bytes);
  EXPECT_FALSE(LDreconnecting(ld));
  Buffer after(Pattern(64 * 1024, 2));
  ASSERT_EQ(Transfer(true, ld, (3 << 20) + 64 * 1024, after, 60), STATUS_SUCCESS);
  std::vector<UCHAR> image = ReadImage(Image(0), 3 << 20, 128 * 1024);
  EXPECT_EQ(std::string(image.begin(), image.end()), before.bytes + after.bytes);
  EXPECT_EQ(Dismount(ld), STATUS_SUCCESS);
}

// The server node stops for good under a mounted logical disk: a read waits for the reconnect, which
// looks for a server that no longer answers. A dismount ends that search at once: the read fails as
// off line and the dismount ends long before one search gives up (5 time-outs of 5 s).
TEST_F(DiskProtocol, ADismountWhileTheServerIsGoneEndsWithoutWaitingForIt) {
  ASSERT_EQ(StartService(0, u"disk0"), 0u);
  LOGICAL_DISK* ld = MountWithAccess(u"\\\\SRVNODE\\disk0");
  ASSERT_NE(ld, nullptr);
  Buffer before(Pattern(4096, 3));
  ASSERT_EQ(Transfer(true, ld, 1 << 20, before, 60), STATUS_SUCCESS);
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}), 0);
  started_ = false;

  Buffer in(std::string(4096, '\0'));
  // Left to a late completion when the test fails, never freed under it.
  auto* read = new Done;
  auto* dismounted = new Done;
  ASSERT_EQ(LDread(ld, 1 << 20, 4096, in.mdl, Done::Cb, read), STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return LDreconnecting(ld) != FALSE; }, std::chrono::seconds(60)));
  EXPECT_FALSE(read->Wait(0));

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(LDdismount(ld, Done::Cb, dismounted), STATUS_SUCCESS);
  ASSERT_TRUE(dismounted->Wait(60));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(15));
  EXPECT_EQ(dismounted->status, STATUS_SUCCESS);
  ASSERT_TRUE(read->Wait(0));
  EXPECT_EQ(read->status, STATUS_DEVICE_OFF_LINE);
  delete read;
  delete dismounted;
}

// The TCP payload that crosses this namespace's interfaces to and from the disk protocol's port,
// each direction in the order it was seen (a packet socket: needs root).
class WireCapture {
 public:
  bool Start() {
    fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd_ < 0) return false;
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  ~WireCapture() { Stop(); }
  std::string ToServer() {
    std::lock_guard<std::mutex> lock(mutex_);
    return to_server_;
  }
  std::string FromServer() {
    std::lock_guard<std::mutex> lock(mutex_);
    return from_server_;
  }

 private:
  void Run() {
    std::vector<unsigned char> frame(65536);
    while (!stop_) {
      sockaddr_ll from{};
      socklen_t length = sizeof from;
      ssize_t n = recvfrom(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n <= 0 || from.sll_hatype != ARPHRD_ETHER || n < 14) continue;
      const unsigned char* p = frame.data() + 14;
      size_t left = size_t(n) - 14;
      if (frame[12] != 0x08 || frame[13] != 0x00 || left < 20) continue;  // IPv4 only
      const size_t ip_header = size_t(p[0] & 0x0F) * 4;
      const size_t ip_total = size_t(p[2]) << 8 | p[3];
      if (p[9] != IPPROTO_TCP || ip_header < 20 || ip_total > left || ip_total < ip_header + 20) continue;
      const unsigned char* tcp = p + ip_header;
      const size_t tcp_header = size_t(tcp[12] >> 4) * 4;
      if (ip_header + tcp_header > ip_total) continue;
      const unsigned source = unsigned(tcp[0]) << 8 | tcp[1], target = unsigned(tcp[2]) << 8 | tcp[3];
      std::string payload(reinterpret_cast<const char*>(tcp + tcp_header), ip_total - ip_header - tcp_header);
      std::lock_guard<std::mutex> lock(mutex_);
      if (target == kPort) to_server_ += payload;
      if (source == kPort) from_server_ += payload;
    }
  }
  static constexpr unsigned kPort = 579;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::string to_server_, from_server_;
};

std::string FromHex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return bytes;
}

// The records of the disk protocol as they cross the wire between the namespaces, byte for byte:
// the request of each opcode as the logical-disk layer sends it, an immediate reply (access granted)
// and the reply after a read, followed by its data.
TEST_F(DiskProtocol, TheRecordsOnTheWireAreTheProtocols) {
  WireCapture wire;
  if (!wire.Start()) GTEST_SKIP() << "no packet socket: " << std::strerror(errno);
  ASSERT_EQ(StartService(0, u"disk0"), 0u);
  LOGICAL_DISK* ld = MountWithAccess(u"\\\\SRVNODE\\disk0");
  ASSERT_NE(ld, nullptr);
  LD_VOLUME_INFO info{};
  EXPECT_EQ(Wait([&](Done* d) { return LDget_vol_info(ld, &info, Done::Cb, d); }, 60), STATUS_SUCCESS);
  Buffer out(Pattern(4096, 5)), in(std::string(4096, '\0'));
  EXPECT_EQ(Transfer(true, ld, 0x123000, out, 60), STATUS_SUCCESS);
  EXPECT_EQ(Transfer(false, ld, 0x123000, in, 60), STATUS_SUCCESS);
  EXPECT_EQ(in.bytes, out.bytes);
  EXPECT_EQ(Dismount(ld), STATUS_SUCCESS);
  wire.Stop();

  const std::string sent = wire.ToServer(), received = wire.FromServer();
  struct Golden {
    const char* what;
    const std::string* stream;
    std::string bytes;
  };
  const std::string zero16 = "00000000000000000000000000000000";
  const std::vector<Golden> golden = {
      {"access request", &sent,
       FromHex("e1100000" "02000000" "01000000" "04000000" "0000000000000000" "00000000" "00000000"
               "00000000" "02000000" + zero16 + "434c49454e544e4f4445000000000000")},  // "CLIENTNODE"
      {"volume-information request", &sent,
       FromHex("e1100000" "02000000" "01000000" "03000000" "0000000000000000" "00000000" "00000000"
               "00000000" "00000000" + zero16 + zero16)},
      {"write request and its data", &sent,
       FromHex("e1100000" "02000000" "01000000" "02000000" "0030120000000000" "00100000" "00000000"
               "00000000" "00000000" + zero16 + zero16) + out.bytes},
      {"read request", &sent,
       FromHex("e1100000" "02000000" "01000000" "01000000" "0030120000000000" "00100000" "00000000"
               "00000000" "00000000" + zero16 + zero16)},
      {"immediate reply: access granted", &received,
       FromHex("e1100000" "02000000" "01000000" "04000000" "0000000000000000" "00000000" "00000000"
               "10000000" "00000000" "00000000" "00000000" "00000000" "00000000")},
      {"reply after a read, and its data", &received,
       FromHex("e1100000" "02000000" "01000000" "01000000" "0000000100000000" "00100000" "00000000"
               "01000000" "10000000" "40000000" "20000000" "00020000" "00000000") + out.bytes},
  };
  for (const Golden& g : golden) {
    EXPECT_NE(g.stream->find(g.bytes), std::string::npos) << g.what << " (" << g.stream->size() << " bytes seen)";
  }
}

class DiskProtocolTwoDisks : public DiskProtocol {
 protected:
  DiskProtocolTwoDisks() { disks_ = 2; }
  static bool Held(const std::u16string& service) { return ServiceEntry(service).Flags & KELO_DISK_CLIENT_HOLDS; }
};

// This node's link is cut for longer than the server's ping limit: the server ends the circuits and
// releases both disks; the fail-fast disk fails its waiting write with 0x80000010 and goes off
// line, the other keeps its write waiting and completes it once the link is back.
TEST_F(DiskProtocolTwoDisks, ALinkCutLongerThanThePingLimitReleasesTheDisks) {
  ASSERT_EQ(StartService(0, u"fast"), 0u);
  ASSERT_EQ(StartService(1, u"patient"), 0u);
  LOGICAL_DISK* fast = MountWithAccess(u"\\\\SRVNODE\\fast");
  ASSERT_NE(fast, nullptr);
  LDsetFlags(fast, 1);
  LOGICAL_DISK* patient = MountWithAccess(u"\\\\SRVNODE\\patient");
  ASSERT_NE(patient, nullptr);
  Buffer first(Pattern(4096, 7));
  ASSERT_EQ(Transfer(true, fast, 1 << 20, first, 60), STATUS_SUCCESS);
  ASSERT_EQ(Transfer(true, patient, 1 << 20, first, 60), STATUS_SUCCESS);
  EXPECT_TRUE(Held(u"fast"));
  EXPECT_TRUE(Held(u"patient"));

  // This namespace's link (and its default route, which goes with it), brought back however the
  // test ends.
  struct Link {
    static int Set(const char* state) {
      const std::string ns = g_net->Name(0);
      int rc = zhk::testing::TestNetwork::RunIp({"-n", ns, "link", "set", "eth0", state});
      if (rc == 0 && std::string(state) == "up") {
        rc = zhk::testing::TestNetwork::RunIp({"-n", ns, "route", "replace", "default", "dev", "eth0"});
      }
      return rc;
    }
    ~Link() { Set("up"); }
  } link;
  ASSERT_EQ(Link::Set("down"), 0);
  auto* fast_write = new Done;
  auto* patient_write = new Done;
  Buffer second(Pattern(4096, 8));
  ASSERT_EQ(LDwrite(fast, 2 << 20, 4096, second.mdl, Done::Cb, fast_write), STATUS_SUCCESS);
  ASSERT_EQ(LDwrite(patient, 2 << 20, 4096, second.mdl, Done::Cb, patient_write), STATUS_SUCCESS);
  EXPECT_TRUE(WaitFor([] { return !Held(u"fast") && !Held(u"patient"); }, std::chrono::seconds(90)));
  ASSERT_TRUE(fast_write->Wait(180));
  EXPECT_EQ(fast_write->status, STATUS_DEVICE_OFF_LINE);
  EXPECT_EQ(LDstate(fast), 5u);  // off line: the client driver reports state 7
  EXPECT_EQ(patient_write->calls, 0);

  ASSERT_EQ(Link::Set("up"), 0);
  ASSERT_TRUE(patient_write->Wait(180));
  EXPECT_EQ(patient_write->status, STATUS_SUCCESS);
  std::vector<UCHAR> image = ReadImage(Image(1), 2 << 20, 4096);
  EXPECT_EQ(std::string(image.begin(), image.end()), second.bytes);
  EXPECT_TRUE(Held(u"patient"));
  EXPECT_EQ(Dismount(fast), STATUS_SUCCESS);
  EXPECT_EQ(Dismount(patient), STATUS_SUCCESS);
  delete fast_write;
  delete patient_write;
}

class DiskProtocolThreeDisks : public DiskProtocol {
 protected:
  DiskProtocolThreeDisks() { disks_ = 3; }
};

// Kelo_Support comes up after Kelo_Server in the node: the first service starts bind the session
// layer (starts that arrive while it binds wait for it), and every service they published answers.
TEST_F(DiskProtocolThreeDisks, TheSupportDriverLoadedAfterTheServerIsBoundByTheFirstStarts) {
  const std::string log = HostLog();
  const size_t server = log.find("driver Kelo_Server loaded"), support = log.find("driver Kelo_Support loaded");
  ASSERT_NE(server, std::string::npos) << log;
  ASSERT_NE(support, std::string::npos) << log;
  EXPECT_LT(server, support);

  const std::u16string names[3] = {u"first", u"second", u"third"};
  std::atomic<ULONG> started[3] = {1, 1, 1};
  std::vector<std::thread> starts;
  for (ULONG d = 0; d < 3; ++d) starts.emplace_back([&, d] { started[d] = StartService(d, names[d]); });
  for (auto& t : starts) t.join();
  for (ULONG d = 0; d < 3; ++d) {
    SCOPED_TRACE(d);
    EXPECT_EQ(started[d], 0u);
    Circuit c;
    ASSERT_TRUE(c.Open(u"SRVNODE", reinterpret_cast<PCWSTR>(names[d].c_str())));
    EXPECT_EQ(c.Send({LdnetRequest(4, 0, 0, "CLIENTNODE")}), ULONG(LDNET_ACCESS_GRANTED));
    EXPECT_EQ(c.Send({LdnetRequest(3)}), ULONG(LDNET_DONE));
    c.Close();
  }
}

}  // namespace
}  // namespace zhk::e2e

int main(int argc, char** argv) {
  std::string why;
  auto net = zhk::testing::TestNetwork::Make("ldnet", 2, &why);
  if (!net) {
    std::printf("SKIP: cannot make network namespaces (%s); run as root\n", why.c_str());
    return 77;
  }
  zhk::e2e::g_net = net.get();
  if (!net->Enter(0)) {
    std::printf("SKIP: cannot enter the namespace\n");
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  net.reset();
  return rc;
}
