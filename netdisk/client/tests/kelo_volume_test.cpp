// Network disks as volumes: the management commands 101 to 106, the volume states, dismounting with
// and without force, recorded volumes and their flags, drive letters, and the control device.
#include <chrono>
#include <cstring>

#include "base/strings.h"
#include "client/tests/kelo_env.h"
#include "disk_information.h"
#include "ldnet.h"

namespace kelo_test {
namespace {

using zhk::kernel::disktest::Control;
using zhk::kernel::disktest::kMiB;
using zhk::kernel::disktest::MakeLayout;
using zhk::kernel::disktest::Read;
using zhk::kernel::disktest::SetEntry;

template <class F>
bool WaitFor(F&& done, int seconds = 60) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

ULONG State(const std::u16string& server, const std::u16string& service) {
  KELO_SERVICE_INFO info{};
  ULONG status = KeloTest::Info(server, service, &info);
  return status ? status : info.State;
}

class KeloVolumes : public KeloTest {};

TEST_F(KeloVolumes, TheControlDeviceChecksItsRecords) {
  struct Case {
    const char* what;
    ULONG command;
    ULONG in, out;
    ULONG version = KELO_API_VERSION;
    ULONG magic = KELO_API_MAGIC;
    NTSTATUS irp_status;
  };
  const Case cases[] = {
      {"19 bytes", 105, 19, 24, KELO_API_VERSION, KELO_API_MAGIC, STATUS_INFO_LENGTH_MISMATCH},
      {"a bad magic", 105, 24, 24, KELO_API_VERSION, 1, STATUS_INVALID_DEVICE_REQUEST},
      {"version 2", 105, 24, 24, 2, KELO_API_MAGIC, STATUS_REVISION_MISMATCH},
      {"command 107", 107, 24, 24, KELO_API_VERSION, KELO_API_MAGIC, STATUS_INVALID_PARAMETER},
      {"command 6", 6, 92, 92, KELO_API_VERSION, KELO_API_MAGIC, STATUS_INVALID_PARAMETER},
      {"a mount record one byte short", 101, 187, 188, KELO_API_VERSION, KELO_API_MAGIC, STATUS_INFO_LENGTH_MISMATCH},
      {"a reply room one byte short", 104, 164, 163, KELO_API_VERSION, KELO_API_MAGIC, STATUS_BUFFER_TOO_SMALL},
      {"a list with room for 3 and the output of 2", 106, 28, 28 + 2 * 140, KELO_API_VERSION, KELO_API_MAGIC,
       STATUS_BUFFER_TOO_SMALL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Record(c.command, std::max(c.in, c.out));
    As<KELO_API_HEADER>(r)->MajorVersion = c.version;
    As<KELO_API_HEADER>(r)->Magic = c.magic;
    if (c.command == 106) As<KELO_SERVICE_LIST>(r)->Room = 3;
    Result result = Control(kelo::g.ControlDevice, IOCTL_KELO_API, r.data(), c.in, r.data(), c.out);
    EXPECT_EQ(result.status, c.irp_status);
    EXPECT_EQ(result.information, 0u);
  }
  // Other requests of the control device.
  Result dismount = Control(kelo::g.ControlDevice, kelo::IOCTL_KELO_DISMOUNT, nullptr, 0, nullptr, 0);
  EXPECT_EQ(dismount.status, STATUS_INVALID_DEVICE_REQUEST);
  std::vector<UCHAR> buffer(512);
  EXPECT_EQ(Read(kelo::g.ControlDevice, 0, buffer.data(), 512).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Control(kelo::g.ControlDevice, IOCTL_KELO_RESCAN, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(Device(u"\\DosDevices\\KELO"), kelo::g.ControlDevice);
}

// The largest memory disk is the driver's "MemoryDiskLimitMB" setting (256 MB without one); a
// setting of another type is not taken.
TEST_F(KeloVolumes, AMemoryDiskAboveTheLimitIsRefused) {
  zhk::registry::KeyId key;
  ASSERT_EQ(store_->CreateKey(zhk::registry::kRegistryKey,
                              u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kelo\\Parameters", &key),
            0u);
  EXPECT_EQ(Mount(u"\\Memory", u"257"), ULONG(STATUS_INSUFFICIENT_RESOURCES));
  ASSERT_EQ(store_->SetValue(key, u"MemoryDiskLimitMB", zhk::registry::Value::Dword(4)), 0u);
  EXPECT_EQ(Mount(u"\\Memory", u"5"), ULONG(STATUS_INSUFFICIENT_RESOURCES));
  EXPECT_EQ(Mount(u"\\Memory", u"0"), ULONG(STATUS_INSUFFICIENT_RESOURCES)) << "0 means 5 MB";
  ASSERT_EQ(Mount(u"\\Memory", u"4"), 0u);
  EXPECT_EQ(Dismount(u"\\Memory", u"4"), 0u);
  ASSERT_EQ(store_->SetValue(key, u"MemoryDiskLimitMB", zhk::registry::Value::Sz(u"4")), 0u);
  ASSERT_EQ(Mount(u"\\Memory", u"5"), 0u);
  EXPECT_EQ(Dismount(u"\\Memory", u"5"), 0u);
}

TEST_F(KeloVolumes, MountDismountAndTheirRecords) {
  ULONG disk = 0;
  ASSERT_EQ(Mount(u"\\Memory", u"8", kelo::MOUNT_FAIL_AT_SHUTDOWN, &disk), 0u);
  const std::u16string name = u"\\\\\\Memory\\8";
  char text[64];
  std::snprintf(text, sizeof text, "%08X  Disk %u (8192 Kbytes)", 0x80000000u | disk, disk);
  EXPECT_EQ(RegistryText(name), zhk::FromUtf8(text));
  EXPECT_EQ(Mount(u"\\Memory", u"8"), ULONG(STATUS_DEVICE_ALREADY_ATTACHED));
  KELO_SERVICE_INFO info{};
  ASSERT_EQ(Info(u"\\Memory", u"8", &info), 0u);
  EXPECT_EQ(info.DiskNumber, disk);
  EXPECT_EQ(info.State, kelo::VOLUME_CONNECTED);
  EXPECT_EQ(info.MountFlags, kelo::MOUNT_FAIL_AT_SHUTDOWN);
  EXPECT_EQ(Info(u"\\Memory", u"9", &info), ULONG(STATUS_DEVICE_DOES_NOT_EXIST));

  // Flags: unknown and connected volumes.
  EXPECT_EQ(SetFlags(u"\\Memory", u"9", 2), ULONG(STATUS_DEVICE_DOES_NOT_EXIST));
  EXPECT_EQ(SetFlags(u"\\Memory", u"8", 0xF), 0u);
  ASSERT_EQ(Info(u"\\Memory", u"8", &info), 0u);
  EXPECT_EQ(info.MountFlags, 7u);

  // A second disk, then the list (last mounted first) and the count.
  ULONG second = 0;
  ASSERT_EQ(Mount(u"\\Memory", u"4", 0, &second), 0u);
  EXPECT_NE(second, disk);
  auto count = Record(KELO_CMD_GET_SERVICE_COUNT, sizeof(KELO_SERVICE_COUNT));
  ASSERT_EQ(Api(count, ULONG(count.size())).status, 0);
  EXPECT_EQ(As<KELO_SERVICE_COUNT>(count)->Count, 2u);
  auto list = Record(KELO_CMD_GET_SERVICE_LIST, 28 + 140);
  As<KELO_SERVICE_LIST>(list)->Room = 1;
  As<KELO_SERVICE_LIST>(list)->EntryCount = 77;
  Result short_list = Api(list, ULONG(list.size()));
  EXPECT_EQ(short_list.status, 0);
  EXPECT_EQ(short_list.information, 20u);
  EXPECT_EQ(HeaderStatus(list), ULONG(STATUS_BUFFER_TOO_SMALL));
  EXPECT_EQ(As<KELO_SERVICE_LIST>(list)->EntryCount, 77u);
  list = Record(KELO_CMD_GET_SERVICE_LIST, 28 + 2 * 140);
  As<KELO_SERVICE_LIST>(list)->Room = 2;
  ASSERT_EQ(Api(list, ULONG(list.size())).information, 28u + 2 * 140);
  const KELO_SERVICE_LIST* l = As<KELO_SERVICE_LIST>(list);
  ASSERT_EQ(l->EntryCount, 2u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(l->Entries[0].Server)), u"\\Memory");
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(l->Entries[0].Service)), u"4");
  EXPECT_EQ(l->Entries[0].DiskNumber, second);
  EXPECT_EQ(l->Entries[1].DiskNumber, disk);
  EXPECT_EQ(l->Entries[1].MountFlags, 7u);
  EXPECT_EQ(l->Entries[1].State, 3u);

  // A file system mounted on the first disk: no dismount without force; with force the volume
  // goes stale (state 8) and its devices stay.
  PDEVICE_OBJECT whole = Partition(disk, 0);
  ASSERT_NE(whole, nullptr);
  whole->Vpb->Flags |= VPB_MOUNTED;
  EXPECT_EQ(Dismount(u"\\Memory", u"8"), ULONG(STATUS_DEVICE_BUSY));
  EXPECT_EQ(State(u"\\Memory", u"8"), kelo::VOLUME_CONNECTED);
  EXPECT_EQ(Dismount(u"\\Memory", u"8", KELO_DISMOUNT_FORCE), 0u);
  EXPECT_EQ(State(u"\\Memory", u"8"), kelo::VOLUME_STALE);
  EXPECT_EQ(RegistryText(name), u"<none>");
  EXPECT_EQ(Dismount(u"\\Memory", u"8"), ULONG(STATUS_DEVICE_NOT_CONNECTED));
  EXPECT_EQ(Partition(disk, 0), whole);
  whole->Vpb->Flags &= ~VPB_MOUNTED;
  // A stale volume's disk is not taken again.
  ULONG third = 0;
  ASSERT_EQ(Mount(u"\\Memory", u"8", 0, &third), 0u);
  EXPECT_NE(third, disk);

  // A clean dismount keeps the disk number for the next mount of the name.
  ASSERT_EQ(Dismount(u"\\Memory", u"4"), 0u);
  EXPECT_EQ(State(u"\\Memory", u"4"), kelo::VOLUME_DISCONNECTED);
  ULONG again = 0;
  ASSERT_EQ(Mount(u"\\Memory", u"4", 0, &again), 0u);
  EXPECT_EQ(again, second);

  // Names the logical layer refuses leave nothing behind.
  EXPECT_EQ(Mount(u"", u"x"), ULONG(STATUS_INVALID_PARAMETER));
  EXPECT_EQ(Mount(u"\\Memory", u"zz"), ULONG(STATUS_INVALID_PARAMETER));
  EXPECT_EQ(Info(u"\\Memory", u"zz", &info), ULONG(STATUS_DEVICE_DOES_NOT_EXIST));
  count = Record(KELO_CMD_GET_SERVICE_COUNT, sizeof(KELO_SERVICE_COUNT));
  ASSERT_EQ(Api(count, ULONG(count.size())).status, 0);
  EXPECT_EQ(As<KELO_SERVICE_COUNT>(count)->Count, 2u);
}

// A server's volume information is checked before a disk device stands for it: a sector size that no
// request could be cut into (none, not whole 512-byte units, above the 64 KiB the partition tables
// take, larger than one message carries) or a disk smaller than one sector fails the mount, leaves no
// volume behind, and the next mount with a sound answer is served whole sectors of its size.
TEST_F(KeloVolumes, AServersUnusableGeometryFailsTheMountAndLeavesNothing) {
  struct Case {
    const char* what;
    ULONG sector;
    ULONGLONG size;
  };
  const Case cases[] = {
      {"no sector size", 0, kNetDiskBytes},
      {"a sector of 1000 bytes", 1000, kNetDiskBytes},
      {"a sector of 128 KiB", 128 * 1024, kNetDiskBytes},
      {"a sector of 8 MiB, above one message", 8u << 20, 64ull << 20},
      {"a sector of 2 GiB", 0x80000000u, 1ull << 40},
      {"a disk of 0 bytes", 512, 0},
      {"a disk of 511 bytes", 512, 511},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.sector_bytes = c.sector;
    server_.disk_bytes = c.size;
    EXPECT_EQ(Mount(u"SRV", u"odd"), ULONG(STATUS_DISK_CORRUPT_ERROR));
    EXPECT_EQ(Info(u"SRV", u"odd", nullptr), ULONG(STATUS_DEVICE_DOES_NOT_EXIST));
  }
  EXPECT_EQ(Device(u"\\DosDevices\\PhysicalDrive1"), nullptr);

  server_.sector_bytes = 4096;
  server_.disk_bytes = kNetDiskBytes;
  ULONG disk = 0;
  ASSERT_EQ(Mount(u"SRV", u"odd", 0, &disk), 0u);
  PDEVICE_OBJECT whole = Partition(disk, 0);
  ASSERT_NE(whole, nullptr);
  std::vector<UCHAR> sector(4096);
  EXPECT_EQ(Read(whole, 0, sector.data(), 512).status, STATUS_INVALID_PARAMETER);
  Result read = Read(whole, kNetDiskBytes - 4096, sector.data(), 4096);
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.information, 4096u);
  EXPECT_EQ(Dismount(u"SRV", u"odd"), 0u);
}

TEST_F(KeloVolumes, RecordedVolumesMountAtStartUnlessFlaggedAndARescanMountsThoseToo) {
  ASSERT_EQ(Mount(u"\\Memory", u"4"), 0u);
  ASSERT_EQ(Mount(u"\\Memory", u"5", kelo::MOUNT_NOT_AT_START), 0u);
  ASSERT_EQ(Mount(u"SRV", u"net", kelo::MOUNT_FAIL_FAST), 0u);
  RestartKernel();
  LoadKelo();
  ASSERT_TRUE(WaitFor([] { return State(u"\\Memory", u"4") == kelo::VOLUME_CONNECTED; }));
  ASSERT_TRUE(WaitFor([] { return State(u"SRV", u"net") == kelo::VOLUME_CONNECTED; }));
  KELO_SERVICE_INFO info{};
  ASSERT_EQ(Info(u"SRV", u"net", &info), 0u);
  EXPECT_EQ(info.MountFlags, kelo::MOUNT_FAIL_FAST);
  EXPECT_EQ(State(u"\\Memory", u"5"), ULONG(STATUS_DEVICE_DOES_NOT_EXIST));
  ASSERT_EQ(Control(kelo::g.ControlDevice, IOCTL_KELO_RESCAN, nullptr, 0, nullptr, 0).status, 0);
  EXPECT_EQ(State(u"\\Memory", u"5"), kelo::VOLUME_CONNECTED);
  EXPECT_NE(RegistryText(u"\\\\\\Memory\\5").find(u"Disk"), std::u16string::npos);

  // A server that refuses the node: the start keeps the volume as failed (1) with its status text.
  RestartKernel();
  server_.access = LDNET_NOT_REGISTERED;
  LoadKelo();
  ASSERT_TRUE(WaitFor([] { return State(u"SRV", u"net") == kelo::VOLUME_FAILED; }));
  EXPECT_TRUE(WaitFor([this] { return RegistryText(u"\\\\SRV\\net") == u"00000001  Error mounting volume (C0000259)"; }));
  EXPECT_EQ(Mount(u"SRV", u"net"), ULONG(STATUS_DEVICE_ALREADY_ATTACHED));
  EXPECT_EQ(Dismount(u"SRV", u"net"), 0u);  // a failed record goes with its records
  EXPECT_EQ(RegistryText(u"\\\\SRV\\net"), u"<none>");
  server_.access = LDNET_ACCESS_GRANTED;
}

TEST_F(KeloVolumes, ARecordedLetterThatIsTakenGivesTheFirstFreeLetterFromC) {
  ULONG disk = 0;
  ASSERT_EQ(Mount(u"SRV", u"disk", 0, &disk), 0u);
  std::vector<UCHAR> layout = MakeLayout(4, 0x51A7E);
  SetEntry(layout, 0, 1 * kMiB, 1 * kMiB, PARTITION_IFS);
  SetEntry(layout, 1, 2 * kMiB, 1 * kMiB, PARTITION_HUGE);
  SetEntry(layout, 2, 3 * kMiB, 1 * kMiB, PARTITION_LINUX);
  ASSERT_EQ(Control(Partition(disk, 0), IOCTL_DISK_SET_DRIVE_LAYOUT, layout.data(), ULONG(layout.size()), nullptr, 0)
                .status,
            0);
  ASSERT_EQ(Dismount(u"SRV", u"disk"), 0u);
  // The system's disk registry: E: for the first partition, F: for the second.
  std::vector<UCHAR> value(sizeof(DISK_INFORMATION_HEADER) + sizeof(DISK_INFORMATION_DISK) +
                           2 * sizeof(DISK_INFORMATION_PARTITION));
  DISK_INFORMATION_HEADER header{1, 0};
  DISK_INFORMATION_DISK d{2, 0, 0x51A7E};
  DISK_INFORMATION_PARTITION p[2] = {};
  p[0].StartingOffset = 1 * kMiB;
  p[0].Length = 1 * kMiB;
  p[0].DriveLetter = 'E';
  p[0].AssignDriveLetter = 1;
  p[1].StartingOffset = 2 * kMiB;
  p[1].Length = 1 * kMiB;
  p[1].DriveLetter = 'F';
  p[1].AssignDriveLetter = 1;
  std::memcpy(value.data(), &header, sizeof header);
  std::memcpy(value.data() + 8, &d, sizeof d);
  std::memcpy(value.data() + 16, p, sizeof p);
  zhk::registry::KeyId key;
  ASSERT_EQ(store_->CreateKey(zhk::registry::kRegistryKey, u"MACHINE\\SYSTEM\\DISK", &key), 0u);
  ASSERT_EQ(store_->SetValue(key, u"Information", zhk::registry::Value::Binary(value.data(), value.size())), 0u);
  // E: is taken by something else.
  UNICODE_STRING link, target;
  RtlInitUnicodeString(&link, u"\\DosDevices\\E:");
  RtlInitUnicodeString(&target, u"\\Device\\KELO");
  ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);

  ASSERT_EQ(Mount(u"SRV", u"disk"), 0u);
  EXPECT_EQ(Device(u"\\DosDevices\\C:"), Partition(disk, 1));
  EXPECT_EQ(Device(u"\\DosDevices\\F:"), Partition(disk, 2));
  EXPECT_EQ(Device(u"\\DosDevices\\D:"), nullptr);  // a Linux partition gets no letter
  EXPECT_EQ(Device(u"\\DosDevices\\E:"), kelo::g.ControlDevice);

  // Letters taken away from outside come back at the next mount; the one that is not ours stays.
  ASSERT_EQ(Dismount(u"SRV", u"disk"), 0u);
  RtlInitUnicodeString(&link, u"\\DosDevices\\F:");
  ASSERT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
  ASSERT_EQ(Mount(u"SRV", u"disk"), 0u);
  EXPECT_EQ(Device(u"\\DosDevices\\F:"), Partition(disk, 2));
  EXPECT_EQ(Device(u"\\DosDevices\\C:"), Partition(disk, 1));
  EXPECT_EQ(Device(u"\\DosDevices\\E:"), kelo::g.ControlDevice);
}

TEST_F(KeloVolumes, ALostServerShowsAsReconnectingAndAFailFastVolumeGoesOffLine) {
  ULONG disk = 0;
  ASSERT_EQ(Mount(u"SRV", u"disk", 0, &disk), 0u);
  PDEVICE_OBJECT whole = Partition(disk, 0);
  // The circuit breaks; the new service waits for the test.
  sm().auto_start = false;
  {
    std::lock_guard<std::mutex> lock(server_.turn);  // no look at a request the break frees
    sm().Break(1);
  }
  sm().ServiceGone(1);
  EXPECT_TRUE(WaitFor([] { return State(u"SRV", u"disk") == kelo::VOLUME_RECONNECTING; }));
  ASSERT_TRUE(WaitFor([this] { return sm().StartsWaiting() == 1; }));
  ASSERT_TRUE(sm().CompleteStart(SM_SUCCESS));
  EXPECT_TRUE(WaitFor([] { return State(u"SRV", u"disk") == kelo::VOLUME_CONNECTED; }));

  // Fail fast: a reconnect that fails fails the waiting requests and leaves the volume off line.
  ASSERT_EQ(SetFlags(u"SRV", u"disk", kelo::MOUNT_FAIL_FAST), 0u);
  sm().auto_start = true;
  sm().start_status = SM_NO_SUCH_OBJECT;
  server_.hold = true;
  std::vector<UCHAR> buffer(4096);
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER at{};
  PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, whole, buffer.data(), 4096, &at, &event, &iosb);
  ASSERT_EQ(IoCallDriver(whole, irp), STATUS_PENDING);
  ASSERT_TRUE(WaitFor([this] { return server_.Held() == 1; }));
  {
    std::lock_guard<std::mutex> lock(server_.turn);  // no look at a request the break frees
    sm().Break(2);
  }
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(iosb.Status, STATUS_DEVICE_OFF_LINE);
  EXPECT_EQ(State(u"SRV", u"disk"), kelo::VOLUME_OFF_LINE);
  EXPECT_EQ(Read(whole, 0, buffer.data(), 512).status, STATUS_DEVICE_OFF_LINE);
  server_.hold = false;
  EXPECT_EQ(Dismount(u"SRV", u"disk"), 0u);
}

}  // namespace
}  // namespace kelo_test
