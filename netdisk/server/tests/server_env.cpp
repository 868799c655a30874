/*
 * Gives each test its own kernel, registry store and partitioned disk images, loads the server
 * driver over them and sends it management records as device controls. SetUp puts the store, the
 * disks and the network table in place before LoadServer, and TearDown takes them away in the
 * opposite sense, kernel first. Start and Stop build a record, send it through Api and fold the
 * request's status and the header's into one number. Block and Values then read the outcome from
 * the driver's memory and from the store.
 */
#include "server/tests/server_env.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "server/net_side.h"

namespace keloserver_test {
namespace {

using namespace zhk::kernel::disktest;

constexpr char16_t kServiceKey[] = u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kelo_Server";

// One object for the whole process, as the callbacks below get nothing that leads back to a test.
// SetUp therefore resets it.
NetDouble g_net;

NTSTATUS DoubleStart() {
  ++g_net.starts;
  return STATUS_SUCCESS;
}
void DoubleStop() { ++g_net.stops; }
void DoubleInit(keloserver::BSCB*) {}
// Counts before it answers, so a refused publish counts too: two refusals and two successes make
// `adds` 4.
NTSTATUS DoubleAdd(keloserver::BSCB*) {
  ++g_net.adds;
  return g_net.add_status.load();
}
NTSTATUS DoubleRemove(keloserver::BSCB*) {
  ++g_net.removes;
  return STATUS_SUCCESS;
}
const keloserver::NetSideOps kDoubleOps = {DoubleStart, DoubleStop, DoubleInit, DoubleAdd, DoubleRemove};

}  // namespace

NetDouble& Net() { return g_net; }

// A `size` below the header's cuts the header short instead of writing past the vector.
std::vector<UCHAR> Record(ULONG command, ULONG size) {
  std::vector<UCHAR> r(size, 0);
  KELO_API_HEADER h{KELO_API_MAGIC, KELO_API_VERSION, 0, command, KELO_API_REQUEST_STATUS};
  std::memcpy(r.data(), &h, std::min<size_t>(size, sizeof h));
  return r;
}

void ServerTest::SetUp() {
  DiskTest::SetUp();
  // "\SystemRoot" is the test's system folder, which holds the node's hosts file.
  std::filesystem::create_directories(dir_ + "/system/system32/drivers/etc");
  kernel_options_.system_root = dir_ + "/system";
  // The base class's kernel goes down first, so that the next one starts with the system root set
  // above.
  EXPECT_EQ(zhk::kernel::KernelShutdown(), baseline_);
  zhk::kernel::KernelStartup(kernel_options_);
  zhk::registry::StoreOptions options;
  options.durable = false;
  store_ = zhk::registry::Store::Open(dir_ + "/registry.db", options);
  ASSERT_TRUE(store_);
  // The node gets a bare pointer; the fixture keeps ownership, so TearDown clears it before
  // closing the store.
  zhk::registry::SetNodeStore(store_.get());
  zhk::registry::KeyId key;
  ASSERT_EQ(store_->CreateKey(zhk::registry::kRegistryKey,
                              u"MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", &key),
            0u);
  ASSERT_EQ(store_->SetValue(key, u"ComputerName", zhk::registry::Value::Sz(u"NODEA")), 0u);
  ASSERT_EQ(store_->CreateKey(zhk::registry::kRegistryKey, kServiceKey, &key), 0u);

  for (ULONG d = 0; d < kDisks; ++d) images_.push_back(MakeImage("disk" + std::to_string(d) + ".img", 16 * kMiB));
  std::vector<zhk::kernel::LocalDiskImage> disks;
  for (ULONG d = 0; d < kDisks; ++d) disks.push_back({d, images_[d]});
  ASSERT_EQ(zhk::kernel::StartLocalDisks(disks), STATUS_SUCCESS);
  for (ULONG d = 0; d < kDisks; ++d) {
    std::vector<UCHAR> layout = MakeLayout(4, kSignature[d]);
    // Entry `p` starts at 1 + 4p MiB: disk 0 gets 1 to 5 and 5 to 9 MiB. A fourth entry would end
    // at 17 MiB, past the 16 MiB image.
    for (ULONG p = 0; p < kPartitions[d]; ++p) SetEntry(layout, p, (1 + 4 * p) * kMiB, 4 * kMiB, PARTITION_IFS);
    Result r = Control(zhk::kernel::LocalDiskDevice(d, 0), IOCTL_DISK_SET_DRIVE_LAYOUT, layout.data(),
                       ULONG(layout.size()), layout.data(), ULONG(layout.size()));
    ASSERT_EQ(r.status, STATUS_SUCCESS);
  }
  // Cleared before the load, so that the counts cover this driver's calls from its entry on.
  g_net.starts = g_net.stops = g_net.adds = g_net.removes = 0;
  g_net.add_status = STATUS_SUCCESS;
  keloserver::SetNetSide(UseNetDouble() ? &kDoubleOps : nullptr);
  LoadServer();
}

void ServerTest::TearDown() {
  // The driver goes first, since it uses the network table and the store; the directory goes last,
  // since the store's file and the images are in it.
  EXPECT_EQ(zhk::kernel::KernelShutdown(), baseline_);
  keloserver::SetNetSide(nullptr);
  zhk::registry::SetNodeStore(nullptr);
  store_.reset();
  std::filesystem::remove_all(dir_);
}

void ServerTest::LoadServer() {
  ASSERT_NE(zhk::kernel::LoadDriver(u"\\Driver\\Kelo_Server", keloserver::DriverEntry), nullptr);
}

// The store, the network table and its counts stay, so a test that counts from the restart must
// zero them itself. A `count` of 2 brings back disks 0 and 1 only.
void ServerTest::RestartKernel(ULONG count) {
  EXPECT_EQ(zhk::kernel::KernelShutdown(), baseline_);
  zhk::kernel::KernelStartup(kernel_options_);
  std::vector<zhk::kernel::LocalDiskImage> disks;
  for (ULONG d = 0; d < images_.size() && d < count; ++d) disks.push_back({d, images_[d]});
  ASSERT_EQ(zhk::kernel::StartLocalDisks(disks), STATUS_SUCCESS);
}

void ServerTest::WriteHosts(const std::string& text) {
  std::ofstream(dir_ + "/system/system32/drivers/etc/hosts", std::ios::trunc) << text;
}

Result ServerTest::Api(std::vector<UCHAR>& record, ULONG out_length) {
  // Taken before the resize, so the driver sees the request's own length as input even when the
  // reply needs more room. The resize may move the bytes: pointers from As must be fetched again
  // afterwards.
  ULONG in_length = ULONG(record.size());
  record.resize(std::max<size_t>(record.size(), out_length));
  return Control(keloserver::g.ControlDevice, IOCTL_KELO_API, record.data(), in_length, record.data(), out_length);
}

ULONG ServerTest::HeaderStatus(const std::vector<UCHAR>& record) {
  return reinterpret_cast<const KELO_API_HEADER*>(record.data())->Status;
}

namespace {
ULONG ServiceCommand(ULONG command, ULONG disk, const std::u16string& name, ULONG flags) {
  std::vector<UCHAR> r = Record(command, sizeof(KELO_SERVICE_REQUEST));
  auto* q = As<KELO_SERVICE_REQUEST>(r);
  q->DiskNumber = disk;
  // A longer name is cut at KELO_NAME_CHARS; after a shorter one the zeros from Record remain.
  // "beta" copies 8 bytes.
  std::memcpy(q->ServiceName, name.data(), std::min<size_t>(name.size(), KELO_NAME_CHARS) * 2);
  q->Flags = flags;
  Result result = ServerTest::Api(r, ULONG(r.size()));
  // The header holds an answer only if the request itself went through; otherwise the request's
  // status is the result.
  return NT_SUCCESS(result.status) ? As<KELO_SERVICE_REQUEST>(r)->Header.Status : ULONG(result.status);
}
}  // namespace

ULONG ServerTest::Start(ULONG disk, const std::u16string& name, ULONG flags) {
  return ServiceCommand(KELO_CMD_START_SERVICE, disk, name, flags);
}

ULONG ServerTest::Stop(ULONG disk, const std::u16string& name, ULONG flags) {
  return ServiceCommand(KELO_CMD_STOP_SERVICE, disk, name, flags);
}

// Copies the fields while the lock is held, because the block may change or go once it is
// released. `device` is taken without a reference, for comparing.
ServerTest::BlockView ServerTest::Block(ULONG disk) {
  BlockView v;
  keloserver::LockBSRV();
  if (keloserver::BSCB* b = keloserver::LookUpDisk(disk)) {
    v.state = b->State;
    v.gate = b->Filter.Gate;
    v.flags = b->Flags;
    v.name = b->ServiceName;
    v.device = b->Device;
  }
  keloserver::UnlockBSRV();
  return v;
}

bool ServerTest::Attached(ULONG disk) {
  // Partition 0 is the disk itself, hence `<=`: disk 0 has devices 0, 1 and 2 looked at.
  for (ULONG p = 0; p <= kPartitions[disk]; ++p) {
    if (zhk::kernel::LocalDiskDevice(disk, p)->AttachedDevice) return true;
  }
  return false;
}

PDEVICE_OBJECT ServerTest::Top(ULONG disk, ULONG partition) {
  return IoGetAttachedDevice(zhk::kernel::LocalDiskDevice(disk, partition));
}

std::vector<std::u16string> ServerTest::Values(const std::u16string& subkey) {
  std::vector<std::u16string> names;
  zhk::registry::KeyId key;
  // A missing subkey and an empty one both give an empty list.
  if (store_->OpenKey(zhk::registry::kRegistryKey, std::u16string(kServiceKey) + u"\\" + subkey, &key) != 0) {
    return names;
  }
  zhk::registry::NamedValue v;
  for (std::uint32_t i = 0; store_->EnumValue(key, i, &v) == 0; ++i) names.push_back(v.name);
  return names;
}

std::u16string ServerTest::SignatureText(ULONG signature) {
  char text[16];
  // Leading zeros are kept, so the text has eight digits: 0xA1 gives "000000A1".
  std::snprintf(text, sizeof text, "%08X", unsigned(signature));
  return zhk::FromAnsi(text);
}

void ServerTest::SetValue(const std::u16string& subkey, const std::u16string& name, const void* data, size_t size) {
  zhk::registry::KeyId key;
  // Also works on a subkey that exists already. Null data with size 0 stores an empty value, which
  // is enough for a signature.
  ASSERT_EQ(store_->CreateKey(zhk::registry::kRegistryKey, std::u16string(kServiceKey) + u"\\" + subkey, &key), 0u);
  ASSERT_EQ(store_->SetValue(key, name, zhk::registry::Value::Binary(data, size)), 0u);
}

}  // namespace keloserver_test
