// Doubled metadata blocks on an image-backed disk: one table of faults on the two copies gives the
// final state, the entry's flags, the list's status, what the reader sees and what is on disk.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "kernel/disk.h"
#include "snapshot_disk/blockio/tests/shop_fixture.h"

using namespace shoptest;
using zhk::kernel::DiskOps;

namespace {

constexpr ULONG kStart = 100;  // first copy at 100, second at 101
constexpr UCHAR kX = 0x58;     // the block's current contents
constexpr UCHAR kY = 0x59;     // stale contents
// Expected in `seen` for a half whose sector could not be read or repaired: that part of the
// buffer holds zeros, not disk data.
constexpr UCHAR kZ = 0x00;     // a half the reader must not trust

enum class Fault {
  kNone,
  kFirstRequestOnce,  // the next request fails, once
  // A request covering both sectors touches this one too, so the opening 1,024-byte transfer fails
  // as well, provided `ops` includes its direction.
  kFirstCopy,         // every request touching the first copy's sector (of `ops`)
  kSecondCopy,        // the same for the second copy
  kBothCopies,
};

struct Case {
  const char* name;
  UCHAR type;  // SHOP_META_READ or SHOP_META_WRITE
  UCHAR disk_before[2];
  Fault fault;
  DiskOps ops;
  // The state follows the transition tables checked at the end of the file. With the first copy
  // unreadable, a read goes 0, 1, 2, 3, 6: both copies fail together, the first fails alone, the
  // second is read, and the first is rewritten from it.
  UCHAR state;    // final metadata state
  UCHAR flags;    // SHOP_ENTRY_FIRST_ONLY / SECOND_ONLY expected
  bool ok;        // list status success
  UCHAR seen[2];  // reads: the halves the done callback sees
  UCHAR disk_after[2];
  // The sums follow the steps: 1 + 18 + 18 is one transfer for both copies, then 18 failed writes
  // to the first and 18 to the second.
  ULONGLONG requests;  // transfers that reached the disk
};

// clang-format off
const Case kCases[] = {
    // name                                     type             on disk   fault                  ops              state flags                   ok     seen      after     requests
    {"read clean",                              SHOP_META_READ,  {kX, kX}, Fault::kNone,          DiskOps::kAll,    5, 0,                      true,  {kX, kX}, {kX, kX}, 1},
    {"read first copy unreadable, repaired",    SHOP_META_READ,  {kY, kX}, Fault::kFirstCopy,     DiskOps::kReads,  6, 0,                      true,  {kX, kX}, {kX, kX}, 4},
    {"read second copy unreadable, repaired",   SHOP_META_READ,  {kX, kY}, Fault::kSecondCopy,    DiskOps::kReads,  5, 0,                      true,  {kX, kX}, {kX, kX}, 3},
    {"read neither copy readable",              SHOP_META_READ,  {kY, kY}, Fault::kBothCopies,    DiskOps::kReads,  7, 0,                      false, {0, 0},   {kY, kY}, 3},
    {"read first copy dead, left unrepaired",   SHOP_META_READ,  {kY, kX}, Fault::kFirstCopy,     DiskOps::kAll,    5, 0,                      true,  {kZ, kX}, {kY, kX}, 3 + 18},
    {"read transient failure",                  SHOP_META_READ,  {kX, kX}, Fault::kFirstRequestOnce, DiskOps::kAll, 5, 0,                      true,  {kX, kX}, {kX, kX}, 3},
    {"write clean",                             SHOP_META_WRITE, {kY, kY}, Fault::kNone,          DiskOps::kAll,    8, 0,                      true,  {0, 0},   {kX, kX}, 1},
    {"write transient failure",                 SHOP_META_WRITE, {kY, kY}, Fault::kFirstRequestOnce, DiskOps::kAll, 7, 0,                      true,  {0, 0},   {kX, kX}, 3},
    {"write first copy dead",                   SHOP_META_WRITE, {kY, kY}, Fault::kFirstCopy,     DiskOps::kWrites, 5, SHOP_ENTRY_SECOND_ONLY, true,  {0, 0},   {kY, kX}, 1 + 18 + 1},
    {"write second copy dead",                  SHOP_META_WRITE, {kY, kY}, Fault::kSecondCopy,    DiskOps::kWrites, 4, SHOP_ENTRY_FIRST_ONLY,  true,  {0, 0},   {kX, kY}, 1 + 1 + 18},
    {"write both copies dead",                  SHOP_META_WRITE, {kY, kY}, Fault::kBothCopies,    DiskOps::kWrites, 6, 0,                      false, {0, 0},   {kY, kY}, 1 + 18 + 18},
};
// clang-format on

struct Seen {
  // Filled by KeepWhatWasRead through the entry's Data pointer; the test reads it without the
  // lock, once WaitDone has returned.
  std::mutex mu;
  std::vector<UCHAR> data;
};

// Supplies the contents through the request's own memory, since the entry is inserted without a
// buffer. The length check demands both 512-byte halves, so one fill sets both copies.
void FillWithX(SHOPLIST*, SHOP_ENTRY*, PVOID, PIRP irp) {
  ULONG length = 0;
  PUCHAR data = ShopRequestData(irp, &length);
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(length, 1024u);
  std::memset(data, kX, length);
}

// Each type has one done callback slot, so this copies the data out and then calls RecordEntryDone
// itself; without that call done_status would stay empty and the test's size check would fail.
void KeepWhatWasRead(SHOPLIST* list, SHOP_ENTRY* entry, PVOID buffer, NTSTATUS status, PIRP irp) {
  auto* seen = static_cast<Seen*>(entry->Data);
  ULONG length = 0;
  PUCHAR data = ShopRequestData(irp, &length);
  {
    std::lock_guard<std::mutex> lock(seen->mu);
    if (data != nullptr) seen->data.assign(data, data + length);
  }
  RecordEntryDone(list, entry, buffer, status, irp);
}

class ShopDoubletTest : public ShopTest {
 protected:
  void SetUp() override {
    ShopTest::SetUp();
    paths_ = StartDisks({1 << 20});
    unit_ = AddLocalUnit(0);
  }
  // Writes the image file directly, so armed faults and the request counter play no part; sector
  // 100 starts at byte 51,200.
  void PutSector(ULONG sector, UCHAR value) {
    std::vector<UCHAR> bytes(512, value);
    int fd = open(paths_[0].c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), 512, off_t(sector) * 512), 512);
    close(fd);
  }
  // The one value every byte of the sector has, or 0xEE when they differ.
  UCHAR SectorValue(ULONG sector) {
    std::vector<UCHAR> bytes(512);
    int fd = open(paths_[0].c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, bytes.data(), 512, off_t(sector) * 512), 512);
    close(fd);
    // 0xEE is none of kX, kY and kZ, so a half-written sector cannot match an expected value.
    for (UCHAR b : bytes) {
      if (b != bytes[0]) return 0xEE;
    }
    return bytes[0];
  }
  std::vector<std::string> paths_;
  QlUnitFilterExtension* unit_ = nullptr;
};

// The cases share one disk and one pool, so each sets both sectors anew, arms its fault, runs a
// one-entry list to its end and clears the fault before checking.
TEST_F(ShopDoubletTest, FaultTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PutSector(kStart, c.disk_before[0]);
    PutSector(kStart + 1, c.disk_before[1]);
    switch (c.fault) {
      case Fault::kNone:
        break;
      case Fault::kFirstRequestOnce:
        zhk::kernel::FailNthDiskRequest(0, 1);
        break;
      case Fault::kFirstCopy:
        zhk::kernel::FailDiskSectors(0, kStart, 1, STATUS_DEVICE_DATA_ERROR, c.ops);
        break;
      case Fault::kSecondCopy:
        zhk::kernel::FailDiskSectors(0, kStart + 1, 1, STATUS_DEVICE_DATA_ERROR, c.ops);
        break;
      case Fault::kBothCopies:
        zhk::kernel::FailDiskSectors(0, kStart, 2, STATUS_DEVICE_DATA_ERROR, c.ops);
        break;
    }
    // Baseline for the request check, since earlier cases have used the same disk.
    ULONGLONG before = zhk::kernel::DiskRequestCount(0);
    ListResult result;
    Seen seen;
    ShopDispatchCallback dispatch[SHOP_TYPE_COUNT] = {};
    dispatch[SHOP_META_WRITE] = FillWithX;
    ShopDoneCallback done[SHOP_TYPE_COUNT] = {};
    done[SHOP_META_READ] = KeepWhatWasRead;
    done[SHOP_META_WRITE] = RecordEntryDone;
    // Kept because the checks below read the list's entry and flags after completion; the test
    // then deletes it.
    SHOPLIST* list = shoplistCreate(nullptr, pcb_, 10, 1, SHOP_CREATE_KEEP, RecordListDone, &result,
                                    dispatch, done);
    ASSERT_NE(list, nullptr);
    // 1,024 bytes from sector 100 cover both copies. &seen becomes the entry's Data, while &result
    // is the list's CallbackData.
    shoplistInsert(list, 0, c.type, -1, -1, nullptr, 0, kStart, 1024, unit_, &seen, nullptr);
    Dispatch(list);
    ASSERT_TRUE(WaitDone(&result));
    zhk::kernel::ClearDiskFaults(0);

    const SHOP_ENTRY& e = list->Entries[0];
    EXPECT_EQ(e.MetaState, c.state);
    EXPECT_TRUE(e.Flags & SHOP_ENTRY_DONE);
    EXPECT_EQ(e.Flags & (SHOP_ENTRY_FIRST_ONLY | SHOP_ENTRY_SECOND_ONLY), c.flags);
    EXPECT_EQ(result.status == STATUS_SUCCESS, c.ok) << std::hex << result.status;
    EXPECT_EQ(!!(list->Flags & SHOP_STOPPED), !c.ok);
    // One done callback per entry, however many transfers it took: up to 37 when both copies are
    // dead.
    ASSERT_EQ(result.done_status.size(), 1u);
    EXPECT_EQ(NT_SUCCESS(result.done_status[0]), c.ok);
    if (c.ok) {
      EXPECT_EQ(e.BytesDone, 1024u);
    }
    EXPECT_EQ(zhk::kernel::DiskRequestCount(0) - before, c.requests);
    if (c.type == SHOP_META_READ && c.ok) {
      ASSERT_EQ(seen.data.size(), 1024u);
      for (ULONG i = 0; i < 1024; ++i) {
        // Bytes 0 to 511 come from the first copy and 512 to 1,023 from the second, so i / 512
        // picks the expected half; the break limits the report to the first wrong byte.
        if (seen.data[i] != c.seen[i / 512]) {
          ADD_FAILURE() << "byte " << i << " is " << int(seen.data[i]);
          break;
        }
      }
    }
    EXPECT_EQ(SectorValue(kStart), c.disk_after[0]);
    EXPECT_EQ(SectorValue(kStart + 1), c.disk_after[1]);
    shoplistDelete(list);
  }
}

// The transition tables as stored: ten rows for reads, nine for writes, 127 for no transition.
TEST(ShopDoubletTables, RowsAsStored) {
  // Read against the cases above, column 0 is the next state after success, column 1 the row's own
  // number for another try, and column 2 the state after giving up. A repair that keeps failing
  // goes 0, 1, 2, 3, 8, and row 8 leads to 5 with no further transfer counted.
  const UCHAR reads[10][3] = {{5, 127, 1},   {4, 127, 2},     {3, 127, 7},     {6, 3, 8},
                              {5, 4, 9},     {127, 127, 127}, {127, 127, 127}, {127, 127, 127},
                              {5, 127, 127}, {5, 127, 127}};
  // With the first copy dead a write goes 0, 1, 3, 5; with the second dead 0, 1, 2, 4; with both
  // dead 0, 1, 3, 6. Rows 4 to 8 have no way out, so they are final states.
  const UCHAR writes[9][3] = {{8, 127, 1},     {2, 1, 3},       {7, 2, 4},
                              {5, 3, 6},       {127, 127, 127}, {127, 127, 127},
                              {127, 127, 127}, {127, 127, 127}, {127, 127, 127}};
  EXPECT_EQ(std::memcmp(abMetaReadTransitions, reads, sizeof reads), 0);
  EXPECT_EQ(std::memcmp(abMetaWriteTransitions, writes, sizeof writes), 0);
}

}  // namespace
