// The disk and partition devices of network disks: the request path (range checks, at most five
// requests in flight, transfers above the message cap) and the device controls.
#include <chrono>
#include <cstring>

#include "base/strings.h"
#include "client/tests/kelo_env.h"
#include "ldnet.h"

namespace kelo_test {
namespace {

using zhk::kernel::disktest::AsLayout;
using zhk::kernel::disktest::Control;
using zhk::kernel::disktest::kMiB;
using zhk::kernel::disktest::MakeLayout;
using zhk::kernel::disktest::Pattern;
using zhk::kernel::disktest::Read;
using zhk::kernel::disktest::SetEntry;
using zhk::kernel::disktest::Write;

// Polls every 2 ms for things that other threads bring about. The condition is tested before the
// deadline, so it runs at least once, and false means the time ran out.
template <class F>
bool WaitFor(F&& done, int seconds = 30) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Tests only that the value comes back unchanged when the layout is read from the disk.
constexpr ULONG kSignature = 0x4B454C4F;

// Two partitions: 1 MiB at 1 MiB (type 7) and 2 MiB at 3 MiB (type 6).
void MakePartitions(PDEVICE_OBJECT whole) {
  std::vector<UCHAR> layout = MakeLayout(4, kSignature);
  // The first partition ends at 2 MiB and the second starts at 3 MiB, on a disk of 8 MiB. A
  // request running past the first therefore still lies inside the disk, which shows that the
  // partition's own limit is applied.
  SetEntry(layout, 0, 1 * kMiB, 1 * kMiB, PARTITION_IFS);
  SetEntry(layout, 1, 3 * kMiB, 2 * kMiB, PARTITION_HUGE);
  // One buffer serves as input and output, because the partition numbers are returned in the
  // entries that were passed in.
  Result r = Control(whole, IOCTL_DISK_SET_DRIVE_LAYOUT, layout.data(), ULONG(layout.size()), layout.data(),
                     ULONG(layout.size()));
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(AsLayout(layout)->PartitionEntry[0].PartitionNumber, 1u);
  EXPECT_EQ(AsLayout(layout)->PartitionEntry[1].PartitionNumber, 2u);
}

class KeloRequests : public KeloTest {};

// Runs a table of ranges through the whole disk and both partitions, then checks how partition
// offsets map to the disk, and last what a dismount leaves behind.
TEST_F(KeloRequests, RequestsStayInsideTheirDiskOrPartitionInWholeSectors) {
  ULONG disk = 0;
  ASSERT_EQ(Mount(u"\\Memory", u"8", 0, &disk), 0u);
  EXPECT_GE(disk, 1u);  // 0 means "no disk device"
  PDEVICE_OBJECT whole = Partition(disk, 0);
  ASSERT_NE(whole, nullptr);
  // The DOS name must lead to the very same device object, not just to one of equal size.
  EXPECT_EQ(Device(u"\\DosDevices\\PhysicalDrive" + zhk::FromUtf8(std::to_string(disk))), whole);
  MakePartitions(whole);
  PDEVICE_OBJECT p1 = Partition(disk, 1), p2 = Partition(disk, 2);
  ASSERT_NE(p1, nullptr);
  ASSERT_NE(p2, nullptr);

  std::vector<UCHAR> buffer(8192);
  struct Case {
    const char* what;
    PDEVICE_OBJECT device;
    ULONGLONG offset;
    ULONG length;
    NTSTATUS status;
  };
  // The same size the responder reports by default. The last sector starts at 8388608 - 512 =
  // 8388096, so 512 bytes from there just fit, while 1024 would end 512 bytes past the disk.
  const ULONGLONG end = 8 * kMiB;
  const Case cases[] = {
      {"the last sector", whole, end - 512, 512, STATUS_SUCCESS},
      {"one byte past the disk", whole, end - 512, 513, STATUS_INVALID_PARAMETER},
      {"a sector past the disk", whole, end - 512, 1024, STATUS_INVALID_PARAMETER},
      {"at the end", whole, end, 512, STATUS_INVALID_PARAMETER},
      {"a length that is not whole sectors", whole, 0, 100, STATUS_INVALID_PARAMETER},
      {"an offset that is not a sector's", whole, 100, 512, STATUS_INVALID_PARAMETER},
      {"a partition's last sector", p1, 1 * kMiB - 512, 512, STATUS_SUCCESS},
      {"past a partition, still inside the disk", p1, 1 * kMiB - 512, 1024, STATUS_INVALID_PARAMETER},
      {"an offset in a partition that is not a sector's", p2, 1, 512, STATUS_INVALID_PARAMETER},
      {"inside the second partition", p2, 4096, 4096, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The read goes first, so in the cases that succeed the write puts back the bytes just read
    // and the partition table and image stay as they were.
    EXPECT_EQ(Read(c.device, c.offset, buffer.data(), c.length).status, c.status);
    EXPECT_EQ(Write(c.device, c.offset, buffer.data(), c.length).status, c.status);
  }
  // A partition's offsets are relative to its start.
  std::vector<UCHAR> pattern = Pattern(4096, 3), back(4096);
  // Written through the partition but read through the whole disk: offset 8192 in the second
  // partition is 3145728 + 8192 = 3153920 on the disk. Using the partition both ways would hide a
  // wrong start, as the same error would apply twice.
  ASSERT_EQ(Write(p2, 8192, pattern.data(), 4096).status, STATUS_SUCCESS);
  Result r = Read(whole, 3 * kMiB + 8192, back.data(), 4096);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 4096u);
  EXPECT_EQ(back, pattern);

  // Once dismounted the devices stay, and their requests fail as off line.
  ASSERT_EQ(Dismount(u"\\Memory", u"8"), 0u);
  EXPECT_EQ(Read(p2, 0, buffer.data(), 512).status, STATUS_DEVICE_OFF_LINE);
  DISK_GEOMETRY geometry{};
  EXPECT_EQ(Control(whole, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry).status,
            STATUS_DEVICE_OFF_LINE);
}

// Sends each control with the lengths at and just below its limit, then reads the results back in
// detail. The rows share one disk, and later checks rely on what earlier rows changed.
TEST_F(KeloRequests, TheDeviceControlsOfADisk) {
  ULONG disk = 0;
  ASSERT_EQ(Mount(u"\\Memory", u"8", 0, &disk), 0u);
  PDEVICE_OBJECT whole = Partition(disk, 0);
  ASSERT_NE(whole, nullptr);
  MakePartitions(whole);
  PDEVICE_OBJECT p1 = Partition(disk, 1);
  ASSERT_NE(p1, nullptr);

  std::vector<UCHAR> out(4096);
  std::vector<UCHAR> layout40 = MakeLayout(1, kSignature);
  // A layout takes 8 bytes plus 32 for each entry, so four entries need 136 bytes. Cut to 100 it
  // passes the 40-byte minimum but not the size its own count calls for: two entries end at 72 and
  // a third would end at 104.
  std::vector<UCHAR> short_layout = MakeLayout(4, kSignature);
  short_layout.resize(100);  // says 4 entries, holds 2
  UCHAR type = PARTITION_FAT32_XINT13;
  VERIFY_INFORMATION inside{}, overrun{};
  // The first range covers bytes 4096 to 12287 of the partition. The second starts 512 bytes
  // before the partition's end and is 1024 long, so it runs 512 bytes over while staying inside
  // the disk.
  inside.StartingOffset.QuadPart = 4096;
  inside.Length = 8192;
  overrun.StartingOffset.QuadPart = LONGLONG(1 * kMiB - 512);
  overrun.Length = 1024;
  struct Case {
    const char* what;
    PDEVICE_OBJECT device;
    ULONG code;
    void* in;
    ULONG in_length;
    ULONG out_length;
    NTSTATUS status;
    ULONG information;
  };
  // Order matters here: verify is set before it is cleared, and the layout is read before the
  // partition type changes. Status codes differ by control: one byte too few is an invalid
  // parameter for geometry but a small buffer for partition information. A layout to be set fails
  // with a length mismatch below 40 bytes, and with a small buffer when it is shorter than its
  // count. Every failing row expects 0 bytes of information.
  const Case cases[] = {
      {"geometry", whole, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, 24, STATUS_SUCCESS, 24},
      {"geometry, 23 bytes", whole, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, 23, STATUS_INVALID_PARAMETER, 0},
      {"media types", p1, IOCTL_DISK_GET_MEDIA_TYPES, nullptr, 0, 24, STATUS_SUCCESS, 24},
      {"verify", p1, IOCTL_DISK_VERIFY, &inside, sizeof inside, 0, STATUS_SUCCESS, 8192},
      {"verify past the partition", p1, IOCTL_DISK_VERIFY, &overrun, sizeof overrun, 0, STATUS_INVALID_PARAMETER, 0},
      {"check verify", whole, kelo::IOCTL_KELO_CHECK_VERIFY, nullptr, 0, 0, STATUS_SUCCESS, 0},
      {"set verify", p1, kelo::IOCTL_DISK_SET_VERIFY, nullptr, 0, 0, STATUS_SUCCESS, 0},
      {"clear verify", p1, kelo::IOCTL_DISK_CLEAR_VERIFY, nullptr, 0, 0, STATUS_SUCCESS, 0},
      {"partition information", p1, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, 32, STATUS_SUCCESS, 32},
      {"partition information, 31 bytes", p1, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, 31, STATUS_BUFFER_TOO_SMALL, 0},
      {"partition information of the whole disk", whole, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, 32,
       STATUS_INVALID_DEVICE_REQUEST, 0},
      {"layout, 39 bytes", whole, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, 39, STATUS_BUFFER_TOO_SMALL, 0},
      {"layout, room for one entry", whole, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, 40, STATUS_BUFFER_TOO_SMALL, 0},
      {"layout", whole, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, 4096, STATUS_SUCCESS, DriveLayoutSize(4)},
      {"set partition type", p1, IOCTL_DISK_SET_PARTITION_INFO, &type, 1, 0, STATUS_SUCCESS, 0},
      {"set partition type of the whole disk", whole, IOCTL_DISK_SET_PARTITION_INFO, &type, 1, 0,
       STATUS_INVALID_DEVICE_REQUEST, 0},
      {"set layout, 39 bytes", whole, IOCTL_DISK_SET_DRIVE_LAYOUT, layout40.data(), 39, 0, STATUS_INFO_LENGTH_MISMATCH, 0},
      {"set layout shorter than its entries", whole, IOCTL_DISK_SET_DRIVE_LAYOUT, short_layout.data(), 100, 0,
       STATUS_BUFFER_TOO_SMALL, 0},
      {"an unknown code", whole, 0x70FFC, nullptr, 0, 0, STATUS_INVALID_DEVICE_REQUEST, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A row with no output length passes a null buffer, so those controls must do without one.
    Result r = Control(c.device, c.code, c.in, c.in_length, c.out_length ? out.data() : nullptr, c.out_length);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.information, c.information);
  }
  EXPECT_FALSE(p1->Flags & DO_VERIFY_VOLUME);  // set, then cleared

  DISK_GEOMETRY geometry{};
  ASSERT_EQ(Control(whole, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry).status, 0);
  EXPECT_EQ(geometry.MediaType, FixedMedia);
  EXPECT_EQ(geometry.BytesPerSector, 512u);
  // The geometry must describe the disk exactly, with nothing lost to rounding: 8 MiB in 512-byte
  // sectors makes cylinders times tracks times sectors equal 16384.
  EXPECT_EQ(ULONGLONG(geometry.Cylinders.QuadPart) * geometry.TracksPerCylinder * geometry.SectorsPerTrack * 512,
            8 * kMiB);
  PARTITION_INFORMATION info{};
  ASSERT_EQ(Control(p1, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &info, sizeof info).status, 0);
  EXPECT_EQ(info.StartingOffset.QuadPart, LONGLONG(1 * kMiB));
  EXPECT_EQ(info.PartitionLength.QuadPart, LONGLONG(1 * kMiB));
  EXPECT_EQ(info.PartitionNumber, 1u);
  EXPECT_EQ(info.PartitionType, PARTITION_FAT32_XINT13);  // as set above
  EXPECT_TRUE(info.RecognizedPartition);

  // The tables on the disk follow: the type was written, and a new layout moves the partitions.
  std::vector<UCHAR> read_back(4096);
  // Fetches the layout anew after the type change, so the entry must show the new type while the
  // signature and the second partition's number stay.
  ASSERT_EQ(Control(whole, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, read_back.data(), 4096).status, 0);
  EXPECT_EQ(AsLayout(read_back)->Signature, kSignature);
  EXPECT_EQ(AsLayout(read_back)->PartitionEntry[0].PartitionType, PARTITION_FAT32_XINT13);
  EXPECT_EQ(AsLayout(read_back)->PartitionEntry[1].PartitionNumber, 2u);
  std::vector<UCHAR> moved = MakeLayout(4, kSignature);
  // Entry 0 repeats the first partition's extent, so that partition keeps its device and its
  // number. Entry 1 starts at 4 MiB, where no partition began before, so it counts as a new one.
  SetEntry(moved, 0, 1 * kMiB, 1 * kMiB, PARTITION_IFS);
  SetEntry(moved, 1, 4 * kMiB, 1 * kMiB, PARTITION_IFS);  // the second partition is replaced
  AsLayout(moved)->PartitionEntry[0].RewritePartition = FALSE;
  ASSERT_EQ(Control(whole, IOCTL_DISK_SET_DRIVE_LAYOUT, moved.data(), ULONG(moved.size()), moved.data(),
                    ULONG(moved.size())).status, 0);
  EXPECT_EQ(AsLayout(moved)->PartitionEntry[0].PartitionNumber, 1u);
  EXPECT_EQ(AsLayout(moved)->PartitionEntry[1].PartitionNumber, 2u);  // the device with no extent again
  // Looked up by name again, to show that number 2 now leads to the new extent at 4 MiB and not to
  // the old one at 3 MiB.
  ASSERT_EQ(Control(Partition(disk, 2), IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &info, sizeof info).status, 0);
  EXPECT_EQ(info.StartingOffset.QuadPart, LONGLONG(4 * kMiB));
  KELO_SERVICE_INFO service{};
  ASSERT_EQ(Info(u"\\Memory", u"8", &service), 0u);
  // Still two: the replaced partition is not counted beside the one that took its number.
  EXPECT_EQ(service.PartitionCount, 2u);
}

// Holds the server's answers so that requests pile up, counts how many got through, then lets one
// go and watches the waiting request take its place.
TEST_F(KeloRequests, ASixthRequestWaitsUntilOneOfFiveCompletes) {
  {
    std::lock_guard<std::mutex> lock(server_.mutex);
    // Each 4096-byte block gets its own letter, 'a' for block 0 up to 'f' for block 5, so a reply
    // delivered to the wrong request shows in its buffer.
    for (size_t i = 0; i < 6 * 4096; ++i) server_.image[i] = char(i / 4096 + 'a');
  }
  ULONG disk = 0;
  ASSERT_EQ(Mount(u"SRV", u"disk", 0, &disk), 0u);
  PDEVICE_OBJECT whole = Partition(disk, 0);
  ASSERT_NE(whole, nullptr);
  // Set only after the mount: any read or write made while mounting would otherwise wait with
  // nobody to answer it.
  server_.hold = true;
  struct Request {
    std::vector<UCHAR> buffer = std::vector<UCHAR>(4096);
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
  };
  // Sized once and never grown, since the pending requests keep pointers to these buffers, events
  // and status blocks until they complete.
  std::vector<Request> requests(6);
  for (ULONG i = 0; i < 6; ++i) {
    Request& q = requests[i];
    // A notification event stays signalled after a wait, so the first request can be polled below
    // and then waited for again in the final loop.
    KeInitializeEvent(&q.event, NotificationEvent, FALSE);
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(i) * 4096;
    // The I/O manager frees a request built this way when it completes and signals its event, so
    // the test must not free it.
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_READ, whole, q.buffer.data(), 4096, &at, &q.event, &q.iosb);
    ASSERT_NE(irp, nullptr);
    // The caller gets the same status whether the request was sent or queued; only the server's
    // count tells them apart.
    EXPECT_EQ(IoCallDriver(whole, irp), STATUS_PENDING);
  }
  // Every request has been started or queued by now: five reached the server.
  EXPECT_EQ(server_.Held(), 5u);
  EXPECT_EQ(KeReadStateEvent(&requests[5].event), 0);
  // Answers the first transfer in the list, which is why the next line looks at request 0.
  ASSERT_TRUE(server_.AnswerOne());
  // The event is polled rather than read once, as completion need not have finished when the
  // answer returns.
  ASSERT_TRUE(WaitFor([&] { return KeReadStateEvent(&requests[0].event) != 0; }));
  // The answer leaves four at the server, so a count of five again can only come from the sixth
  // being sent.
  EXPECT_TRUE(WaitFor([this] { return server_.Held() == 5; }));  // the sixth took the free place
  // From here the responder thread answers the remaining five by itself.
  server_.hold = false;
  for (ULONG i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    // There is no time limit, so a request that never completes hangs the test here instead of
    // failing it.
    KeWaitForSingleObject(&requests[i].event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(requests[i].iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(requests[i].buffer, std::vector<UCHAR>(4096, UCHAR('a' + i)));
  }
}

// Moves 5 MiB in one call each way and checks that the caller sees a single transfer while the
// server sees only pieces within the cap.
TEST_F(KeloRequests, ATransferAboveTheMessageCapGoesInPieces) {
  ULONG disk = 0;
  ASSERT_EQ(Mount(u"SRV", u"disk", 0, &disk), 0u);
  PDEVICE_OBJECT whole = Partition(disk, 0);
  ASSERT_NE(whole, nullptr);
  const ULONG length = 5 << 20;
  std::vector<UCHAR> pattern = Pattern(length, 9), back(length);
  // The range runs from 1 MiB to 6 MiB, well inside the 8 MiB disk, so only the length is out of
  // the ordinary.
  Result w = Write(whole, 1 * kMiB, pattern.data(), length);
  ASSERT_EQ(w.status, STATUS_SUCCESS);
  // The count must be the sum of all pieces, 5242880 bytes, not the size of the last one.
  EXPECT_EQ(w.information, length);
  // The responder notes the longest transfer as it answers, so one piece above the cap would show
  // here.
  EXPECT_LE(server_.largest.load(), ULONG(LDNET_MAX_TRANSFER));
  {
    std::lock_guard<std::mutex> lock(server_.mutex);
    // Compared with the image itself, so pieces written to the wrong place cannot be hidden by a
    // read that makes the same mistake.
    EXPECT_EQ(0, std::memcmp(server_.image.data() + kMiB, pattern.data(), length));
  }
  Result r = Read(whole, 1 * kMiB, back.data(), length);
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(back, pattern);
}

}  // namespace
}  // namespace kelo_test
