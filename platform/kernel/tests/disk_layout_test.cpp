// Local disks: geometry, partition tables and partition devices, judged by sfdisk where it can.
#include <sstream>

#include "disk_test_util.h"

namespace zhk::kernel::disktest {
namespace {

using DiskLayoutTest = DiskTest;

// One partition as sfdisk --dump shows it.
struct Dumped {
  ULONGLONG start = 0;  // sectors
  ULONGLONG size = 0;
  UCHAR type = 0;
  bool bootable = false;
  ULONG number = 0;  // the N of "imageN"
  // Lets a test compare a whole list of partitions in one step, so the order of the list counts as
  // well as each field.
  bool operator==(const Dumped&) const = default;
};
// What one dump yields. SfdiskDump appends to the list and never clears it, so each call needs a
// fresh object.
struct Dump {
  ULONG label_id = 0;
  std::vector<Dumped> partitions;
};

// Runs sfdisk --dump on the image and reads its answer.
bool SfdiskDump(const std::string& image, Dump* dump) {
  // An empty path is not handled here; the tests check FindSfdisk and skip themselves before they
  // get this far.
  std::string sfdisk = FindSfdisk();
  std::string out;
  if (RunProgram({sfdisk, "--dump", image}, "", &out) != 0) return false;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // A prefix test: rfind with position 0 can match at the start of the line and nowhere else.
    // The prefix has 9 characters, and stoul in base 16 skips the blank and accepts the 0x that
    // follow.
    if (line.rfind("label-id:", 0) == 0) {
      dump->label_id = ULONG(std::stoul(line.substr(9), nullptr, 16));
      continue;
    }
    size_t colon = line.find(" : ");
    // A partition line opens with the image path itself. Header lines lack that prefix or the
    // spaced colon and are passed over, even if they mention the path further on.
    if (line.rfind(image, 0) != 0 || colon == std::string::npos) continue;
    Dumped p;
    // The number stands directly between the path and the colon: "sf.img5 : start=..." gives 5.
    p.number = ULONG(std::stoul(line.substr(image.size(), colon - image.size())));
    std::string fields = line.substr(colon + 3);
    // Returns the text after the name up to the next comma, or to the end of the line for the last
    // field. A missing field gives an empty string, on which stoul and stoull throw, so an
    // unexpected dump format fails the test instead of passing as zeros.
    auto field = [&](const char* name) -> std::string {
      size_t at = fields.find(name);
      if (at == std::string::npos) return "";
      at += std::strlen(name);
      size_t end = fields.find(',', at);
      std::string v = fields.substr(at, end == std::string::npos ? std::string::npos : end - at);
      // sfdisk pads its numbers with blanks. If the value is all blanks, find_first_not_of gives
      // npos and the erase empties it.
      v.erase(0, v.find_first_not_of(' '));
      return v;
    };
    p.start = std::stoull(field("start="));
    p.size = std::stoull(field("size="));
    p.type = UCHAR(std::stoul(field("type="), nullptr, 16));
    // This is a bare word without a value, so its presence is the answer.
    p.bootable = fields.find("bootable") != std::string::npos;
    dump->partitions.push_back(p);
  }
  return true;
}

// Reads the drive layout through any device of a disk. The result is cut to the bytes the driver
// reported, so its size can be checked too; look at the status before viewing it as a layout, as
// it may be too short for one.
std::vector<UCHAR> GetLayout(PDEVICE_OBJECT device, NTSTATUS* status, ULONG room = 4096) {
  std::vector<UCHAR> out(room);
  Result r = Control(device, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, out.data(), room);
  *status = r.status;
  out.resize(r.information);
  return out;
}

TEST_F(DiskLayoutTest, GeometryDescribesTheImage) {
  // One cylinder is 64 tracks of 32 sectors of 512 bytes, exactly 1 MiB. The extra 4096 bytes do
  // not fill a cylinder, so the geometry rounds down to 100 while the partition information below
  // still reports the full length.
  PDEVICE_OBJECT disk = StartOneDisk(100 * kMiB + 4096);
  ASSERT_NE(disk, nullptr);
  DISK_GEOMETRY g{};
  Result r = Control(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof(g));
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, sizeof(DISK_GEOMETRY));
  EXPECT_EQ(g.Cylinders.QuadPart, 100);
  EXPECT_EQ(g.MediaType, FixedMedia);
  EXPECT_EQ(g.TracksPerCylinder, 64u);
  EXPECT_EQ(g.SectorsPerTrack, 32u);
  EXPECT_EQ(g.BytesPerSector, 512u);
  // DISK_GEOMETRY takes 24 bytes, so this is one byte short.
  EXPECT_EQ(Control(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, 23).status,
            STATUS_BUFFER_TOO_SMALL);
  PARTITION_INFORMATION whole{};
  ASSERT_EQ(Control(disk, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &whole, sizeof(whole)).status,
            STATUS_SUCCESS);
  EXPECT_EQ(whole.StartingOffset.QuadPart, 0);
  EXPECT_EQ(whole.PartitionLength.QuadPart, LONGLONG(100 * kMiB + 4096));
  // Number 0 stands for the whole disk; partitions count from 1.
  EXPECT_EQ(whole.PartitionNumber, 0u);
  // A blank disk has no tables.
  NTSTATUS status;
  std::vector<UCHAR> layout = GetLayout(disk, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  // Just the header, the count and the signature of 4 bytes each, with no entries behind it.
  ASSERT_EQ(layout.size(), 8u);
  EXPECT_EQ(AsLayout(layout)->PartitionCount, 0u);
  EXPECT_EQ(Control(disk, IOCTL_DISK_VERIFY, nullptr, 0, nullptr, 0).status,
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Control(disk, IOCTL_DISK_IS_WRITABLE, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(Control(disk, 0x00070030, nullptr, 0, nullptr, 0).status,
            STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(DiskLayoutTest, SfdiskReadsTheLayoutWrittenThroughSetDriveLayout) {
  if (FindSfdisk().empty()) GTEST_SKIP() << "sfdisk is not installed";
  PDEVICE_OBJECT disk = StartOneDisk(64 * kMiB);
  ASSERT_NE(disk, nullptr);
  // Two primaries, then an extended partition holding two logical ones (tables 2 and 3).
  std::vector<UCHAR> layout = MakeLayout(12, 0x1234ABCD);
  // Entries go in groups of four, one group per table on the disk: 0 to 3 are the table in sector
  // 0, 4 to 7 the one at the start of the extended partition, 8 to 11 the next in the chain.
  SetEntry(layout, 0, 1 * kMiB, 15 * kMiB, PARTITION_IFS, true);
  SetEntry(layout, 1, 16 * kMiB, 8 * kMiB, PARTITION_LINUX);
  SetEntry(layout, 2, 32 * kMiB, 32 * kMiB, PARTITION_EXTENDED);
  // The table describing this partition sits at 32 MiB, where the extended partition starts, so
  // the data begins 1 MiB later.
  SetEntry(layout, 4, 33 * kMiB, 7 * kMiB, PARTITION_HUGE);
  // This is a link, not a partition with data: it says that the next table lies at 40 MiB. Entry 8
  // comes from that table.
  SetEntry(layout, 5, 40 * kMiB, 24 * kMiB, PARTITION_EXTENDED);
  SetEntry(layout, 8, 41 * kMiB, 23 * kMiB, PARTITION_FAT32);
  // Input and output are the same buffer, so the layout sent is overwritten with the answer and
  // the checks below read the driver's numbers from it.
  Result r = Control(disk, IOCTL_DISK_SET_DRIVE_LAYOUT, layout.data(), ULONG(layout.size()),
                     layout.data(), ULONG(layout.size()));
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, layout.size());
  // The answer carries the numbers of the partition devices.
  const auto* answered = AsLayout(layout);
  EXPECT_EQ(answered->PartitionEntry[0].PartitionNumber, 1u);
  EXPECT_EQ(answered->PartitionEntry[1].PartitionNumber, 2u);
  // An extended partition is a container and gets no device, hence 0. The logical partitions
  // therefore go on with 3 and 4.
  EXPECT_EQ(answered->PartitionEntry[2].PartitionNumber, 0u);
  EXPECT_EQ(answered->PartitionEntry[4].PartitionNumber, 3u);
  EXPECT_EQ(answered->PartitionEntry[8].PartitionNumber, 4u);

  Dump dump;
  ASSERT_TRUE(SfdiskDump(image_, &dump));
  EXPECT_EQ(dump.label_id, 0x1234ABCDu);
  constexpr ULONGLONG S = kMiB / 512;  // sectors per MiB
  // sfdisk numbers differently from the devices: the extended partition takes its slot number 3
  // and logical ones start at 5. So device 3 is image5 here and device 4 is image6. The link in
  // entry 5 is not listed.
  std::vector<Dumped> expected = {
      {1 * S, 15 * S, 0x07, true, 1},  {16 * S, 8 * S, 0x83, false, 2},
      {32 * S, 32 * S, 0x05, false, 3}, {33 * S, 7 * S, 0x06, false, 5},
      {41 * S, 23 * S, 0x0B, false, 6},
  };
  EXPECT_EQ(dump.partitions, expected);

  // Reading the tables back gives the same entries, twelve of them (three tables).
  NTSTATUS status;
  std::vector<UCHAR> back = GetLayout(disk, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  ASSERT_EQ(AsLayout(back)->PartitionCount, 12u);
  EXPECT_EQ(AsLayout(back)->Signature, 0x1234ABCDu);
  // The left side is the buffer already filled in by the set request, so the partition numbers
  // must agree as well. Unused entries are compared too.
  for (ULONG i = 0; i < 12; ++i) {
    const PARTITION_INFORMATION& a = AsLayout(layout)->PartitionEntry[i];
    const PARTITION_INFORMATION& b = AsLayout(back)->PartitionEntry[i];
    EXPECT_EQ(a.StartingOffset.QuadPart, b.StartingOffset.QuadPart) << i;
    EXPECT_EQ(a.PartitionLength.QuadPart, b.PartitionLength.QuadPart) << i;
    EXPECT_EQ(a.PartitionType, b.PartitionType) << i;
    EXPECT_EQ(a.BootIndicator, b.BootIndicator) << i;
    EXPECT_EQ(a.PartitionNumber, b.PartitionNumber) << i;
  }
  // Hidden sectors of a logical partition count from its own table sector.
  EXPECT_EQ(AsLayout(back)->PartitionEntry[4].HiddenSectors, ULONG(1 * S));

  // Partition devices exist, answer their information, and address the image from their start.
  PDEVICE_OBJECT p3 = LocalDiskDevice(0, 3);
  ASSERT_NE(p3, nullptr);
  PVOID object = nullptr;
  // The name in the object namespace must lead to the same device object that LocalDiskDevice
  // returns. The lookup's reference is dropped again below.
  ASSERT_EQ(ObLookupObject(u"\\Device\\Harddisk0\\Partition3", true, &object), STATUS_SUCCESS);
  EXPECT_EQ(object, p3);
  ObDereferenceObject(object);
  PARTITION_INFORMATION info{};
  ASSERT_EQ(Control(p3, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &info, sizeof(info)).status,
            STATUS_SUCCESS);
  EXPECT_EQ(info.StartingOffset.QuadPart, LONGLONG(33 * kMiB));
  EXPECT_EQ(info.PartitionLength.QuadPart, LONGLONG(7 * kMiB));
  EXPECT_EQ(info.PartitionNumber, 3u);
  EXPECT_EQ(info.PartitionType, PARTITION_HUGE);
  std::vector<UCHAR> data = Pattern(1024, 9);
  // The last 1024 bytes of the partition. It starts at 33 MiB and is 7 MiB long, so they must land
  // just below 40 MiB in the image.
  ASSERT_EQ(Write(p3, 7 * kMiB - 1024, data.data(), 1024).status, STATUS_SUCCESS);
  EXPECT_EQ(ReadFileBytes(image_, 40 * kMiB - 1024, 1024), data);
  // The first offset past the end. Were it let through, it would overwrite the table at 40 MiB
  // that describes the next logical partition.
  EXPECT_EQ(Write(p3, 7 * kMiB, data.data(), 512).status, STATUS_INVALID_PARAMETER);
}

TEST_F(DiskLayoutTest, TablesWrittenBySfdiskAreReadAtStart) {
  std::string sfdisk = FindSfdisk();
  if (sfdisk.empty()) GTEST_SKIP() << "sfdisk is not installed";
  std::string image = MakeImage("sf.img", 32 * kMiB);
  std::string script =
      "label: dos\nlabel-id: 0x0badcafe\n"
      "start=2048, size=8192, type=7, bootable\n"
      "start=10240, size=40960, type=5\n"
      "start=12288, size=4096, type=83\n"
      "start=18432, size=8192, type=c\n";
  std::string out;
  // The image is a plain file, so sfdisk is told not to check for use or ask the system to read
  // the table again. This has to run before StartLocalDisks, because the test expects the
  // partitions to be found at start.
  ASSERT_EQ(RunProgram({sfdisk, "--no-reread", "--no-tell-kernel", image}, script, &out), 0);
  ASSERT_EQ(StartLocalDisks({LocalDiskImage{0, image}}), STATUS_SUCCESS);
  // The devices expected from the script. Its second line, the extended partition, is left out, so
  // the logical partitions are numbers 2 and 3.
  struct Want {
    ULONG number;
    ULONGLONG start;
    ULONGLONG sectors;
    UCHAR type;
  } wants[] = {{1, 2048, 8192, 0x07}, {2, 12288, 4096, 0x83}, {3, 18432, 8192, 0x0C}};
  for (const Want& w : wants) {
    PDEVICE_OBJECT p = LocalDiskDevice(0, w.number);
    ASSERT_NE(p, nullptr) << w.number;
    PARTITION_INFORMATION info{};
    ASSERT_EQ(Control(p, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &info, sizeof(info)).status,
              STATUS_SUCCESS);
    EXPECT_EQ(info.StartingOffset.QuadPart, LONGLONG(w.start * 512)) << w.number;
    EXPECT_EQ(info.PartitionLength.QuadPart, LONGLONG(w.sectors * 512)) << w.number;
    EXPECT_EQ(info.PartitionType, w.type) << w.number;
  }
  // The script has four lines, but the container gets no device, so the numbers end at 3.
  EXPECT_EQ(LocalDiskDevice(0, 4), nullptr);
  NTSTATUS status;
  std::vector<UCHAR> layout = GetLayout(LocalDiskDevice(0, 2), &status);  // any device of the disk
  ASSERT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(AsLayout(layout)->Signature, 0x0badcafeu);
  EXPECT_EQ(AsLayout(layout)->PartitionCount, 12u);  // sfdisk chains an empty last table
  EXPECT_TRUE(AsLayout(layout)->PartitionEntry[0].BootIndicator);

  // Changing a type rewrites it in its own table; sfdisk sees it.
  SET_PARTITION_INFORMATION set{PARTITION_HUGE};
  // Sent to the partition's own device, the request needs no number, just the new type. Device 2
  // is the first logical partition, so the change belongs in a chained table and not in sector 0.
  ASSERT_EQ(Control(LocalDiskDevice(0, 2), IOCTL_DISK_SET_PARTITION_INFO, &set, sizeof(set),
                    nullptr, 0).status,
            STATUS_SUCCESS);
  Dump dump;
  ASSERT_TRUE(SfdiskDump(image, &dump));
  // One primary, the extended partition and two logical ones.
  ASSERT_EQ(dump.partitions.size(), 4u);
  EXPECT_EQ(dump.partitions[2].type, PARTITION_HUGE);  // image5, the first logical partition
  EXPECT_EQ(dump.partitions[2].start, 12288u);
  PARTITION_INFORMATION info{};
  ASSERT_EQ(Control(LocalDiskDevice(0, 2), IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &info,
                    sizeof(info)).status,
            STATUS_SUCCESS);
  EXPECT_EQ(info.PartitionType, PARTITION_HUGE);
}

// A device stays with its partition's place on the disk, not with its slot in the table. Drivers
// may hold on to the device objects, so a new layout must not hand a surviving partition to
// another device.
TEST_F(DiskLayoutTest, NewLayoutKeepsSurvivingPartitionsAndReusesDevices) {
  PDEVICE_OBJECT disk = StartOneDisk(64 * kMiB);
  ASSERT_NE(disk, nullptr);
  std::vector<UCHAR> first = MakeLayout(4, 7);
  SetEntry(first, 0, 1 * kMiB, 10 * kMiB, PARTITION_IFS);
  SetEntry(first, 1, 11 * kMiB, 10 * kMiB, PARTITION_IFS);
  ASSERT_EQ(Control(disk, IOCTL_DISK_SET_DRIVE_LAYOUT, first.data(), ULONG(first.size()),
                    first.data(), ULONG(first.size())).status,
            STATUS_SUCCESS);
  PDEVICE_OBJECT p1 = LocalDiskDevice(0, 1), p2 = LocalDiskDevice(0, 2);
  ASSERT_NE(p1, nullptr);
  ASSERT_NE(p2, nullptr);

  // The second partition goes away and a new one takes its place further on, in the first slot.
  std::vector<UCHAR> second = MakeLayout(4, 7);
  // The surviving partition moves from slot 0 to slot 1 on purpose: numbering by slot would give
  // this new one number 1 and fail the checks below.
  SetEntry(second, 0, 30 * kMiB, 5 * kMiB, PARTITION_HUGE);
  SetEntry(second, 1, 1 * kMiB, 10 * kMiB, PARTITION_IFS);
  ASSERT_EQ(Control(disk, IOCTL_DISK_SET_DRIVE_LAYOUT, second.data(), ULONG(second.size()),
                    second.data(), ULONG(second.size())).status,
            STATUS_SUCCESS);
  EXPECT_EQ(AsLayout(second)->PartitionEntry[1].PartitionNumber, 1u);  // kept its device
  EXPECT_EQ(AsLayout(second)->PartitionEntry[0].PartitionNumber, 2u);  // took the free device
  // Comparing the pointers shows that the device objects themselves were kept, not replaced by new
  // ones with the same numbers.
  EXPECT_EQ(LocalDiskDevice(0, 1), p1);
  EXPECT_EQ(LocalDiskDevice(0, 2), p2);
  EXPECT_EQ(LocalDiskDevice(0, 3), nullptr);
  PARTITION_INFORMATION info{};
  ASSERT_EQ(Control(p2, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &info, sizeof(info)).status,
            STATUS_SUCCESS);
  EXPECT_EQ(info.StartingOffset.QuadPart, LONGLONG(30 * kMiB));

  // Dropping a partition leaves its device with length 0: its I/O is refused.
  std::vector<UCHAR> third = MakeLayout(4, 7);
  // Slot 0 stays unused, so the partition at 30 MiB that device 2 stood for is gone.
  SetEntry(third, 1, 1 * kMiB, 10 * kMiB, PARTITION_IFS);
  ASSERT_EQ(Control(disk, IOCTL_DISK_SET_DRIVE_LAYOUT, third.data(), ULONG(third.size()),
                    third.data(), ULONG(third.size())).status,
            STATUS_SUCCESS);
  ASSERT_EQ(Control(p2, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &info, sizeof(info)).status,
            STATUS_SUCCESS);
  EXPECT_EQ(info.PartitionLength.QuadPart, 0);
  std::vector<UCHAR> buffer(512);
  EXPECT_EQ(Read(p2, 0, buffer.data(), 512).status, STATUS_INVALID_PARAMETER);
  // One byte is a full input for this control, so the refusal comes from the device having no
  // partition and not from the buffer.
  EXPECT_EQ(Control(p2, IOCTL_DISK_SET_PARTITION_INFO, buffer.data(), 1, nullptr, 0).status,
            STATUS_INVALID_DEVICE_REQUEST);
  // The neighbour that is still in the layout goes on working.
  EXPECT_EQ(Read(p1, 0, buffer.data(), 512).status, STATUS_SUCCESS);
}

TEST_F(DiskLayoutTest, LayoutControlsRefuseBadBuffers) {
  PDEVICE_OBJECT disk = StartOneDisk(8 * kMiB);
  ASSERT_NE(disk, nullptr);
  std::vector<UCHAR> four = MakeLayout(4, 1);
  SetEntry(four, 0, 1 * kMiB, 2 * kMiB, PARTITION_IFS);
  // The output buffer is optional. This valid layout must be set before the cases are built: they
  // look up partition 1 at once, and its length is what the last check compares.
  ASSERT_EQ(Control(disk, IOCTL_DISK_SET_DRIVE_LAYOUT, four.data(), ULONG(four.size()), nullptr, 0)
                .status,
            STATUS_SUCCESS);
  std::vector<UCHAR> past_end = MakeLayout(4, 1);
  // 1 MiB plus 8 MiB ends 1 MiB past the end of the 8 MiB disk.
  SetEntry(past_end, 0, 1 * kMiB, 8 * kMiB, PARTITION_IFS);
  std::vector<UCHAR> unaligned = MakeLayout(4, 1);
  // An offset 100 bytes past a sector boundary cannot be stored in a table that counts in sectors.
  SetEntry(unaligned, 0, 1 * kMiB + 100, 1 * kMiB, PARTITION_IFS);
  // Its header announces eight entries, but the case below passes a length that covers four.
  std::vector<UCHAR> eight = MakeLayout(8, 1);
  // The real buffer is larger than the lengths passed with it, so a case that wrongly succeeded
  // would fail its check without overrunning memory.
  std::vector<UCHAR> room(4096);
  UCHAR type = PARTITION_IFS;
  // The odd lengths are each one byte short: 39 of a layout with one entry (8 for the header and
  // 32 for the entry), 31 of a single PARTITION_INFORMATION. A layout with room for three entries
  // fails as well, since a table has four.
  struct Case {
    const char* what;
    PDEVICE_OBJECT device;
    ULONG code;
    void* in;
    ULONG in_length;
    // 0 also means that no output buffer is passed.
    ULONG out_length;
    NTSTATUS want;
  } cases[] = {
      {"set, short input", disk, IOCTL_DISK_SET_DRIVE_LAYOUT, four.data(), 39, 0,
       STATUS_INFO_LENGTH_MISMATCH},
      {"set, entries missing", disk, IOCTL_DISK_SET_DRIVE_LAYOUT, eight.data(), DriveLayoutSize(4),
       0, STATUS_BUFFER_TOO_SMALL},
      {"set, past the end", disk, IOCTL_DISK_SET_DRIVE_LAYOUT, past_end.data(),
       ULONG(past_end.size()), 0, STATUS_INVALID_PARAMETER},
      {"set, not whole sectors", disk, IOCTL_DISK_SET_DRIVE_LAYOUT, unaligned.data(),
       ULONG(unaligned.size()), 0, STATUS_INVALID_PARAMETER},
      {"get, below one entry", disk, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, 39,
       STATUS_BUFFER_TOO_SMALL},
      {"get, below four entries", disk, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0,
       DriveLayoutSize(3), STATUS_BUFFER_TOO_SMALL},
      {"set type, whole disk", disk, IOCTL_DISK_SET_PARTITION_INFO, &type, 1, 0,
       STATUS_INVALID_DEVICE_REQUEST},
      {"set type, empty input", LocalDiskDevice(0, 1), IOCTL_DISK_SET_PARTITION_INFO, &type, 0, 0,
       STATUS_INVALID_PARAMETER},
      {"partition info, short output", LocalDiskDevice(0, 1), IOCTL_DISK_GET_PARTITION_INFO,
       nullptr, 0, 31, STATUS_BUFFER_TOO_SMALL},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.device, nullptr) << c.what;
    Result r = Control(c.device, c.code, c.in, c.in_length, c.out_length ? room.data() : nullptr,
                       c.out_length);
    EXPECT_EQ(r.status, c.want) << c.what;
  }
  // Nothing of the refused layouts reached the disk.
  NTSTATUS status;
  std::vector<UCHAR> layout = GetLayout(disk, &status);
  ASSERT_EQ(status, STATUS_SUCCESS);
  // Still the 2 MiB of the first layout; the refused ones asked for 8 MiB and 1 MiB.
  EXPECT_EQ(AsLayout(layout)->PartitionEntry[0].PartitionLength.QuadPart, LONGLONG(2 * kMiB));
}

TEST_F(DiskLayoutTest, LayoutControlSentAtDispatchLevelCompletesFromAWorkItem) {
  PDEVICE_OBJECT disk = StartOneDisk(8 * kMiB);
  ASSERT_NE(disk, nullptr);
  std::vector<UCHAR> out(4096);
  KEVENT event;
  // The event, the status block and the output buffer are locals that the request writes to later,
  // so the test must not return before the wait below is over.
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_DISK_GET_DRIVE_LAYOUT, disk, nullptr, 0,
                                           out.data(), ULONG(out.size()), FALSE, &event, &iosb);
  ASSERT_NE(irp, nullptr);
  KIRQL old;
  // The caller's level is what is under test. Table reads have to wait for the disk, which is not
  // allowed at DISPATCH_LEVEL, so the driver has to answer pending and do the work elsewhere.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  NTSTATUS returned = IoCallDriver(disk, irp);
  // Lowered before the wait, because a thread may not block at DISPATCH_LEVEL.
  KeLowerIrql(old);
  EXPECT_EQ(returned, STATUS_PENDING);
  KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  // The disk is blank, so the answer is the 8 byte header alone.
  EXPECT_EQ(iosb.Information, 8u);
}

// The partition-table routines called directly, as a driver does for its own virtual disks: what
// IoWritePartitionTable writes, IoReadPartitionTable reads back.
TEST_F(DiskLayoutTest, TableRoutinesReadWhatTheyWriteAndOnlyRecognisedOnesWhenAsked) {
  PDEVICE_OBJECT disk = StartOneDisk(16 * kMiB);
  ASSERT_NE(disk, nullptr);
  // Boot code in sector 0 survives a table write.
  std::vector<UCHAR> boot = Pattern(0x1B8, 0x42);
  std::vector<UCHAR> sector0(512, 0);
  std::memcpy(sector0.data(), boot.data(), boot.size());
  sector0[510] = 0x55;
  sector0[511] = 0xAA;
  ASSERT_EQ(Write(disk, 0, sector0.data(), 512).status, STATUS_SUCCESS);
  std::vector<UCHAR> layout = MakeLayout(4, 0xFEEDF00D);
  // 16384 bytes are 32 sectors, one track. The partition fills the rest of the disk: 32768 - 32 =
  // 32736 sectors, 0x7FE0.
  SetEntry(layout, 0, 16384, 16 * kMiB - 16384, PARTITION_IFS);
  ASSERT_EQ(IoWritePartitionTable(disk, 512, 32, 64, AsLayout(layout)), STATUS_SUCCESS);
  EXPECT_EQ(ReadFileBytes(image_, 0, boot.size()), boot);
  // CHS with 32 sectors per track and 64 heads: sector 32 is cylinder 0, head 1, sector 1; the
  // last one, 32767, is cylinder 15, head 63, sector 32.
  std::vector<UCHAR> want = {0x00, 1, 1, 0, 0x07, 63, 32, 15, 32, 0, 0, 0, 0xE0, 0x7F, 0, 0};
  // The first entry in sector 0: boot flag, first CHS, type, last CHS, then the start and the
  // length in sectors, both with the low byte first.
  EXPECT_EQ(ReadFileBytes(image_, 0x1BE, 16), want);

  PDRIVE_LAYOUT_INFORMATION read = nullptr;
  // With TRUE, unused slots and containers are left out, so one entry remains. The routine
  // allocates the layout and the caller frees it with ExFreePool.
  ASSERT_EQ(IoReadPartitionTable(disk, 512, TRUE, &read), STATUS_SUCCESS);
  ASSERT_EQ(read->PartitionCount, 1u);
  EXPECT_EQ(read->Signature, 0xFEEDF00Du);
  EXPECT_EQ(read->PartitionEntry[0].StartingOffset.QuadPart, 16384);
  EXPECT_EQ(read->PartitionEntry[0].HiddenSectors, 32u);
  EXPECT_EQ(read->PartitionEntry[0].PartitionNumber, 1u);
  EXPECT_TRUE(read->PartitionEntry[0].RecognizedPartition);
  ExFreePool(read);
  ASSERT_EQ(IoReadPartitionTable(disk, 512, FALSE, &read), STATUS_SUCCESS);
  // With FALSE, the whole table comes back, empty slots included.
  EXPECT_EQ(read->PartitionCount, 4u);
  EXPECT_EQ(read->PartitionEntry[3].PartitionType, PARTITION_ENTRY_UNUSED);
  ExFreePool(read);
  // A partition number that is not in the table.
  EXPECT_EQ(IoSetPartitionInformation(disk, 512, 2, PARTITION_IFS), STATUS_INVALID_PARAMETER);
  // A chain of extended boot records that leads back to itself is refused, not followed forever.
  std::vector<UCHAR> chain = MakeLayout(12, 1);
  // The containers put one table at 1 MiB and one at 4 MiB. This sound chain is read first, so
  // that the later refusal can be laid to the loop alone.
  SetEntry(chain, 0, 1 * kMiB, 8 * kMiB, PARTITION_EXTENDED);
  SetEntry(chain, 4, 2 * kMiB, 1 * kMiB, PARTITION_IFS);
  SetEntry(chain, 5, 4 * kMiB, 4 * kMiB, PARTITION_EXTENDED);
  SetEntry(chain, 8, 5 * kMiB, 1 * kMiB, PARTITION_IFS);
  ASSERT_EQ(IoWritePartitionTable(disk, 512, 32, 64, AsLayout(chain)), STATUS_SUCCESS);
  ASSERT_EQ(IoReadPartitionTable(disk, 512, TRUE, &read), STATUS_SUCCESS);
  EXPECT_EQ(read->PartitionCount, 2u);
  ExFreePool(read);
  std::vector<UCHAR> ebr = ReadFileBytes(image_, 4 * kMiB, 512);
  // The second entry starts at 0x1BE + 16 = 0x1CE, with the type at byte 4 and the start sector at
  // byte 8. Links count from the start of the extended partition at 1 MiB: 0x1800 is 6144 sectors
  // or 3 MiB, which leads to 4 MiB, this record itself.
  ebr[0x1CE + 4] = PARTITION_EXTENDED;  // second entry: a container at this very record
  ebr[0x1CE + 8] = 0x00;
  ebr[0x1CE + 9] = 0x18;  // 3 MiB past the extended partition's start: 6144 sectors
  ebr[0x1CE + 10] = 0;
  ebr[0x1CE + 11] = 0;
  ASSERT_EQ(Write(disk, 4 * kMiB, ebr.data(), 512).status, STATUS_SUCCESS);
  EXPECT_EQ(IoReadPartitionTable(disk, 512, FALSE, &read), STATUS_DISK_CORRUPT_ERROR);
  // The pointer still held the freed layout from before, so this shows that a failed read clears
  // it and leaves the caller nothing to free.
  EXPECT_EQ(read, nullptr);
}

}  // namespace
}  // namespace zhk::kernel::disktest
