// Copy-on-write on a unit whose image lies on a host file system that fills up: the copies cannot
// be written, every write that needs one fails with the same status, and what the copies had taken
// (frames, segment-map entries) goes back, in memory and on disk, so that once space returns the
// pool is as it was before the burst, also after it is bound again, and the offline checker finds
// nothing wrong.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "io_fixture.h"
#include "snapshot_disk/maps/nametab.h"
#include "snapshot_disk/poolreader/tests/poolcheck_util.h"
#include "snapshot_disk/txn/txn.h"

using namespace iotest;

namespace {

constexpr ULONG kSegment = 16;
constexpr ULONGLONG kUnitBytes = 8ull << 20;

class IoHostFullTest : public IoTest {
 protected:
  void SetUp() override {
    IoTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "mounting the small host file system needs root";
    char pattern[] = "/tmp/zhk-hostfull-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    mount_ = pattern;
    if (mount("zhk-hostfull", mount_.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0) {
      const int error = errno;
      rmdir(mount_.c_str());
      mount_.clear();
      GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(error);
    }
    dir_ = mount_;  // the unit images go on the small file system
  }
  void TearDown() override {
    dir_.clear();  // the fixture removes no mount point
    IoTest::TearDown();
    if (!mount_.empty()) {
      EXPECT_EQ(umount2(mount_.c_str(), MNT_DETACH), 0) << std::strerror(errno);
      rmdir(mount_.c_str());
    }
  }

  // Writes a file on the host file system until it is full.
  void FillHost() {
    filler_ = mount_ + "/filler";
    int fd = open(filler_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> block(4096, 'x');
    while (write(fd, block.data(), block.size()) == ssize_t(block.size())) {
    }
    close(fd);
  }

  // Entries of the family's segment maps that are taken but shared by nobody.
  ULONG InertEntries(ULONG family) {
    ULONG n = 0;
    Fte* f = mapFamTabEntry(Pcb()->FamilyTable, LONG(family));
    for (PLIST_ENTRY e = f->SegMaps.Flink; e != &f->SegMaps; e = e->Flink) {
      SegMap* m = CONTAINING_RECORD(e, SegMap, Header.Links);
      for (LONG k = 0; k <= m->TopSheet; ++k) {
        for (const SegEntry& entry : mapSegMapSheet(m, k)->Entries) {
          if (!SegEntryIsFree(&entry) && SegEntryMask(&entry) == 0) ++n;
        }
      }
    }
    return n;
  }

  std::string mount_;
  std::string filler_;
};

TEST_F(IoHostFullTest, FailedCopiesAnswerOneStatusAndGiveBackWhatTheyTook) {
  const ULONGLONG sectors = ULONGLONG(kSegment) * 256;
  MakePool(1, kSegment, 2, kUnitBytes);
  MakeDisk("D", sectors, 'D');
  ASSERT_EQ(Write("D", 1, Pattern(ULONG(sectors - 1), 41)), STATUS_SUCCESS);  // past its partition table
  MakeSnapshot("D", "S", 'E');
  // A first copy-on-write gives the family its segment map on disk.
  ASSERT_EQ(Write("D", 2 * kSegment, Pattern(1, 42)), STATUS_SUCCESS);
  ASSERT_TRUE(HoldsReleased(mapFamTabEntry(Pcb()->FamilyTable, 0)));
  const std::vector<UCHAR> old_d = ReadAll("D", sectors);
  const std::vector<UCHAR> old_s = ReadAll("S", sectors);
  const ULONG free_before = Pcb()->FreeSegments;

  FillHost();
  // A burst of writes, each to segments the snapshot still shares.
  std::vector<NTSTATUS> answers;
  for (ULONG k = 0; k < 12; ++k) {
    answers.push_back(Write("D", (16 + 12 * k) * kSegment + 3, Pattern(4 * kSegment, 50 + k)));
  }
  for (ULONG k = 0; k < answers.size(); ++k) {
    EXPECT_EQ(answers[k], answers[0]) << "write " << k;
  }
  EXPECT_FALSE(NT_SUCCESS(answers[0])) << std::hex << answers[0];
  ASSERT_TRUE(HoldsReleased(mapFamTabEntry(Pcb()->FamilyTable, 0)));
  EXPECT_EQ(Pcb()->FreeSegments, free_before) << "frames of failed copies are free again";
  EXPECT_EQ(InertEntries(0), 0u) << "entries of failed copies are free again";

  ASSERT_EQ(unlink(filler_.c_str()), 0);  // space returns
  EXPECT_EQ(ReadAll("D", sectors), old_d);
  EXPECT_EQ(ReadAll("S", sectors), old_s);
  // A copy-on-write that succeeds writes the pagelets the failed ones had touched.
  std::vector<UCHAR> new_d = old_d;
  const std::vector<UCHAR> one = Pattern(kSegment, 60);
  ASSERT_EQ(Write("D", 15 * kSegment, one), STATUS_SUCCESS);
  std::copy(one.begin(), one.end(), new_d.begin() + 15 * kSegment * 512);
  ASSERT_TRUE(HoldsReleased(mapFamTabEntry(Pcb()->FamilyTable, 0)));
  ASSERT_EQ(UnbindPool(), 0u);
  const qltest::PoolCheckRun check = qltest::RunPoolCheck(paths_);
  EXPECT_EQ(check.exit, 0) << check.out;

  ASSERT_EQ(PoolOp(true, 1, kSegment, 2), 0u) << "bind";
  for (auto [name, letter] : {std::pair<const char*, char>{"D", 'D'}, {"S", 'E'}}) {
    if (Dev(name) == nullptr || Disk(name)->DriveLetter == 0) {
      ASSERT_EQ(Letter(name, letter), 0u) << name;
    }
  }
  EXPECT_EQ(Pcb()->FreeSegments, free_before - 1) << "nothing leaked on disk";
  EXPECT_EQ(ReadAll("D", sectors), new_d);
  EXPECT_EQ(InertEntries(0), 0u);
  EXPECT_EQ(ReadAll("S", sectors), old_s);
  // With space back the same write goes through.
  const std::vector<UCHAR> data = Pattern(4 * kSegment, 50);
  ASSERT_EQ(Write("D", 16 * kSegment + 3, data), STATUS_SUCCESS);
  std::vector<UCHAR> back;
  ASSERT_EQ(Read("D", 16 * kSegment + 3, 4 * kSegment, &back), STATUS_SUCCESS);
  EXPECT_EQ(back, data);
  EXPECT_EQ(ReadAll("S", sectors), old_s);
}

// A snapshot made while the host file system is full: its names and maps fit where the unit image
// already had room, but the copy-on-write of its new partition table needs a segment map that
// cannot be written, which stops the pool's metadata until the next bind, so the snapshot cannot be
// deleted again. It stays, and is answered as made: reachable by its name now and after the next
// bind, and deletable by it. A creation refused meanwhile leaves nothing; with room back and the
// pool bound again, creations work.
TEST_F(IoHostFullTest, ASnapshotThatCannotBeTakenBackIsReportedAndKept) {
  const ULONGLONG sectors = ULONGLONG(kSegment) * 64;
  MakePool(1, kSegment, 2, kUnitBytes);
  MakeDisk("D", sectors, 'D');
  ASSERT_EQ(Write("D", 1, Pattern(ULONG(sectors - 1), 71)), STATUS_SUCCESS);
  const std::vector<UCHAR> old_d = ReadAll("D", sectors);
  auto named = [&](const char* name) {
    Nte* e = nullptr;
    LONG index = -1;
    return mapNamTabFindName(Pcb()->NameTable, name, &index, &e) == 0;
  };

  FillHost();
  ASSERT_EQ(Snapshot("D", "S"), 0u);
  ASSERT_TRUE(txnFailStopped(Pcb())) << "the snapshot's table write needs room";
  EXPECT_TRUE(named("S"));
  ASSERT_NE(Dev("S"), nullptr);
  EXPECT_EQ(Disk("S")->DriveLetter, 0);
  EXPECT_EQ(CreateDisk("C", sectors), ULONG(MapVMSToNTError(140)));
  EXPECT_FALSE(named("C"));
  EXPECT_EQ(Dev("C"), nullptr);

  ASSERT_EQ(unlink(filler_.c_str()), 0);  // space returns
  ASSERT_TRUE(HoldsReleased(mapFamTabEntry(Pcb()->FamilyTable, 0)));
  ASSERT_EQ(UnbindPool(), 0u);
  const qltest::PoolCheckRun check = qltest::RunPoolCheck(paths_);
  EXPECT_EQ(check.exit, 0) << check.out;
  ASSERT_EQ(PoolOp(true, 1, kSegment, 2), 0u) << "bind";
  EXPECT_FALSE(named("C"));
  ASSERT_TRUE(named("S"));
  ASSERT_NE(Dev("S"), nullptr);
  ASSERT_EQ(Letter("S", 'E'), 0u);
  EXPECT_EQ(ReadAll("S", sectors), old_d);
  Remove("S");
  EXPECT_FALSE(named("S"));
  if (Dev("D") == nullptr || Disk("D")->DriveLetter == 0) {
    ASSERT_EQ(Letter("D", 'D'), 0u);
  }
  EXPECT_EQ(ReadAll("D", sectors), old_d);
  EXPECT_EQ(Snapshot("D", "S"), 0u);
  EXPECT_EQ(CreateDisk("C", sectors), 0u);
}

}  // namespace
