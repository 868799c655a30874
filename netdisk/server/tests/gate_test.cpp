// The local-I/O gate: every kind of local request on the whole disk and on a partition, at each
// gate, passes or fails with STATUS_DEVICE_OFF_LINE.
#include "server/tests/server_env.h"

#include "base/strings.h"

namespace keloserver_test {
namespace {

using namespace zhk::kernel::disktest;

// Checks which local requests the filter over a disk and its partitions lets through. RunOp turns
// an operation, a disk and a partition number into one request and returns its status. The table
// test calls it under each gate value, writing the gate straight into the disk's block between
// requests. The other two tests cover a volume lock taken before the filter attaches and a
// partition that appears while it is attached. Tests that change the gate put it back to standby
// afterwards.
enum class Op { kCreate, kRead, kWrite, kLayout, kOtherControl, kFlush };

const char* OpName(Op op) {
  switch (op) {
    case Op::kCreate: return "create";
    case Op::kRead: return "read";
    case Op::kWrite: return "write";
    case Op::kLayout: return "layout query";
    case Op::kOtherControl: return "geometry query";
    case Op::kFlush: return "flush";
  }
  return "?";
}

// Partition 0 stands for the whole disk. Only the status is returned; whatever a read or query put
// in the buffer is dropped.
NTSTATUS RunOp(Op op, ULONG disk, ULONG partition) {
  PDEVICE_OBJECT top = ServerTest::Top(disk, partition);
  std::vector<UCHAR> buffer(4096, 0);
  switch (op) {
    case Op::kCreate: {
      std::u16string name = zhk::FromAnsi("\\Device\\Harddisk" + std::to_string(disk) + "\\Partition" +
                                          std::to_string(partition));
      UNICODE_STRING u = U(name.c_str());
      PFILE_OBJECT file = nullptr;
      PDEVICE_OBJECT device = nullptr;
      NTSTATUS status = IoGetDeviceObjectPointer(&u, FILE_READ_DATA, &file, &device);
      // A successful lookup returns a referenced file object, so without this release each create
      // that passes would leave the device open.
      if (NT_SUCCESS(status)) ObDereferenceObject(file);
      return status;
    }
    case Op::kRead: return Read(top, 0, buffer.data(), 512).status;
    // The write goes to byte 4096. On the whole disk its zeroes therefore miss sector 0, which
    // holds the partition table.
    case Op::kWrite: return Write(top, 512 * 8, buffer.data(), 512).status;
    case Op::kLayout:
      return Control(top, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, buffer.data(), ULONG(buffer.size())).status;
    case Op::kOtherControl:
      return Control(top, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, buffer.data(), sizeof(DISK_GEOMETRY)).status;
    case Op::kFlush: return Transfer(top, IRP_MJ_FLUSH_BUFFERS, 0, nullptr, 0).status;
  }
  return STATUS_UNSUCCESSFUL;
}

using ServerGate = ServerTest;

TEST_F(ServerGate, EachGateLetsThroughWhatItShould) {
  ASSERT_EQ(Start(1, u"", KELO_SERVICE_STANDBY), 0u);
  // Standby is the gate that a standby start leaves, and so the value to restore at the end.
  ASSERT_EQ(Block(1).gate, keloserver::GATE_STANDBY);
  struct Row {
    ULONG gate;
    bool whole;
    Op op;
    bool passes;
  };
  const Op ops[] = {Op::kCreate, Op::kRead, Op::kWrite, Op::kLayout, Op::kOtherControl, Op::kFlush};
  std::vector<Row> rows;
  for (ULONG gate : {keloserver::GATE_CLOSED, keloserver::GATE_STANDBY, keloserver::GATE_OPEN}) {
    for (bool whole : {true, false}) {
      for (Op op : ops) {
        // Standby lets through only what looks at the whole disk without changing it. Over the
        // loops, 3 gates, 2 targets and 6 operations make 36 rows: open passes its 12, standby 3
        // and closed none, so 15 pass and 21 are refused.
        bool standby_passes = whole && (op == Op::kCreate || op == Op::kRead || op == Op::kLayout);
        rows.push_back({gate, whole, op,
                        gate == keloserver::GATE_OPEN || (gate == keloserver::GATE_STANDBY && standby_passes)});
      }
    }
  }
  for (const Row& row : rows) {
    // The gate is set for each row just before its request, so no row depends on the one before
    // it.
    WithBlock(1, [&](keloserver::BSCB* b) { b->Filter.Gate = row.gate; });
    NTSTATUS status = RunOp(row.op, 1, row.whole ? 0 : 1);
    SCOPED_TRACE(testing::Message() << "gate " << row.gate << (row.whole ? " whole disk " : " partition ")
                                    << OpName(row.op));
    if (row.passes) {
      EXPECT_TRUE(NT_SUCCESS(status)) << std::hex << ULONG(status);
    } else {
      EXPECT_EQ(status, STATUS_DEVICE_OFF_LINE);
    }
  }
  WithBlock(1, [](keloserver::BSCB* b) { b->Filter.Gate = keloserver::GATE_STANDBY; });
}

// A volume locked through a handle opened before the filter came is unlocked when that handle goes.
TEST_F(ServerGate, AHandleFromBeforeTheFilterStillEndsItsVolumeLock) {
  UNICODE_STRING name = U(u"\\Device\\Harddisk1\\Partition1");
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT top = nullptr;
  ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &top), STATUS_SUCCESS);
  // The lock is taken through this file object, which is why it is passed along: its close is what
  // must end the lock.
  ASSERT_EQ(Control(top, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, file).status, STATUS_SUCCESS);
  PVPB vpb = zhk::kernel::LocalDiskDevice(1, 1)->Vpb;
  // Without this check the last expectation would also hold if the lock had never been taken.
  ASSERT_TRUE(vpb->Flags & VPB_LOCKED);
  ASSERT_EQ(Start(1, u"", KELO_SERVICE_STANDBY), 0u);
  // This drops the reference from the lookup, so the close now runs with the filter attached.
  ObDereferenceObject(file);
  EXPECT_FALSE(vpb->Flags & VPB_LOCKED);
}

// A set-drive-layout on an open disk reaches the disk and the new partition gets a filter before the
// caller hears of it.
TEST_F(ServerGate, ANewPartitionIsAttachedWhenTheLayoutChanges) {
  ASSERT_EQ(Start(1, u"", KELO_SERVICE_STANDBY), 0u);
  // The start left the gate at standby, and changing the layout needs it open.
  WithBlock(1, [](keloserver::BSCB* b) { b->Filter.Gate = keloserver::GATE_OPEN; });
  std::vector<UCHAR> layout = MakeLayout(4, kSignature[1]);
  SetEntry(layout, 0, 1 * kMiB, 4 * kMiB, PARTITION_IFS);
  // The second entry begins where the first ends: 1 MiB + 4 MiB = 5 MiB.
  SetEntry(layout, 1, 5 * kMiB, 4 * kMiB, PARTITION_IFS);
  Result r = Control(Top(1, 0), IOCTL_DISK_SET_DRIVE_LAYOUT, layout.data(), ULONG(layout.size()), layout.data(),
                     ULONG(layout.size()));
  ASSERT_EQ(r.status, STATUS_SUCCESS);
  ASSERT_NE(zhk::kernel::LocalDiskDevice(1, 2), nullptr);
  // Looked at as soon as the control returns, without polling, so attaching later in the
  // background would fail here.
  EXPECT_NE(zhk::kernel::LocalDiskDevice(1, 2)->AttachedDevice, nullptr);
  WithBlock(1, [](keloserver::BSCB* b) {
    EXPECT_EQ(b->Filter.HighestPartition, 2u);
    b->Filter.Gate = keloserver::GATE_STANDBY;
  });
  // A stop takes the new filter off as well.
  EXPECT_EQ(Stop(1, u"", KELO_SERVICE_BY_DISK), 0u);
  // Partition 2 came after the start, so it is checked by itself as well as through Attached.
  EXPECT_FALSE(zhk::kernel::LocalDiskDevice(1, 2)->AttachedDevice);
  EXPECT_FALSE(Attached(1));
}

}  // namespace
}  // namespace keloserver_test
