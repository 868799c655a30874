// The disk protocol between two network namespaces: a server node (Kelo_Support and Kelo_Server
// loaded by its kernel host) in one, this process's kernel with the client build of the session
// layer and the logical-disk layer in the other. The server is managed through its control device
// as a management program does.
//
// Needs root (network namespaces) and iproute2; exits 77 without them.
#include <cstring>

#include "client/ld.h"
#include "client/tests/ld_env.h"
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

std::string Request(ULONG opcode, ULONGLONG offset = 0, ULONG length = 0, const char* node = "", ULONG mode = 2) {
  LDNET_REQUEST q{};
  q.Magic = LDNET_MAGIC;
  q.Version = LDNET_VERSION;
  q.One = 1;
  q.Opcode = opcode;
  q.Offset = offset;
  q.Length = length;
  q.Mode = opcode == LDNET_OP_ACCESS ? mode : 0;
  std::strncpy(q.NodeName, node, sizeof q.NodeName);
  return std::string(reinterpret_cast<const char*>(&q), sizeof q);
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
    std::vector<std::string> args = {"create", "--name", "SRVNODE", "--root", root_, "--disk", "16M"};
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, args), 0);
    {
      auto store = registry::Store::Open(root_ + "/registry.db");
      ASSERT_TRUE(store);
      AddService(*store, u"Kelo_Server", 1, 1, ZHK_KELO_SERVER_MODULE);
      AddService(*store, u"Kelo_Support", 1, 1, ZHK_KELO_SUPPORT_MODULE);
    }
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root_, "--netns", g_net->Name(1)}), 0);
    started_ = true;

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
  std::unique_ptr<registry::Store> client_store_;
  PDRIVER_OBJECT driver_ = nullptr;
  std::string baseline_;
  bool up_ = false;
};

TEST_F(DiskProtocol, TheServerAnswersWhatTheClientBuildSends) {
  ASSERT_EQ(StartService(0, u"disk0"), 0u);
  ASSERT_EQ(Client(KELO_CMD_ENABLE_CLIENT_NODE, u"CLIENTNODE"), 0u);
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
      {"magic", &a, {With(Request(3), 0, 1)}, 0, LDNET_BAD_MAGIC},
      {"version 3", &a, {With(Request(3), 4, 3)}, 0, LDNET_BAD_VERSION},
      {"opcode 5", &a, {With(Request(3), 12, 5)}, 0, LDNET_BAD_OPCODE},
      {"a write without data", &a, {Request(2, 0, 512)}, 0, LDNET_BAD_DATA_SEGMENT},
      {"a read with data", &a, {Request(1, 0, 512), block}, 512, LDNET_BAD_DATA_SEGMENT},
      {"a short first segment", &a, {Request(3).substr(0, 40)}, 0, LDNET_BAD_DATA_SEGMENT},
      {"a read before the access request", &a, {Request(1, 0, 512)}, 512, LDNET_DISK_FAILED},
      {"read-only", &b, {Request(4, 0, 0, "CLIENTNODE", 1)}, 0, LDNET_ACCESS_DENIED},
      {"a node not registered", &c, {Request(4, 0, 0, "STRANGER")}, 0, LDNET_NOT_REGISTERED},
      {"granted", &a, {Request(4, 0, 0, "CLIENTNODE")}, 0, LDNET_ACCESS_GRANTED},
      {"again", &a, {Request(4, 0, 0, "CLIENTNODE")}, 0, LDNET_ALREADY_ACCESSED},
      {"a write", &a, {Request(2, 1 << 20, 4096), block}, 0, LDNET_DONE},
      {"a read", &a, {Request(1, 1 << 20, 4096)}, 4096, LDNET_DONE},
      {"volume information", &a, {Request(3)}, 0, LDNET_DONE},
      {"a read past the end", &a, {Request(1, kDiskBytes - 512, 1024)}, 1024, LDNET_DISK_FAILED},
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
  EXPECT_EQ(d.Send({Request(4, 0, 0, "CLIENTNODE")}), ULONG(LDNET_CONFLICT));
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
  Done refused;
  ASSERT_EQ(LDread(ld, 0, 512, in.mdl, Done::Cb, &refused), STATUS_SUCCESS);
  ASSERT_TRUE(refused.Wait());
  EXPECT_EQ(refused.status, NTSTATUS(0xC0000259));

  Done dismounted;
  ASSERT_EQ(LDdismount(ld, Done::Cb, &dismounted), STATUS_SUCCESS);
  ASSERT_TRUE(dismounted.Wait());
  EXPECT_EQ(dismounted.status, STATUS_SUCCESS);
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
