// What the library prints: the served-disk picture of GetStatus for a fixture node, and the
// diagnostic texts, which appear only while KELO_DEBUG is set.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kelo_api/tests/kelo_env.h"
#include "win32/errors.h"

namespace kelo_test {
namespace {

// Runs `call` with standard output going to a file; answers what it printed.
std::string Printed(const std::string& dir, const std::function<void()>& call) {
  std::string path = dir + "/stdout.txt";
  std::fflush(stdout);
  int saved = dup(1);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 1);
  close(fd);
  call();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Three disks: disk 0 with partitions 0 to 3 in every flag state, disk 1 with two partitions, and a
// disk 2 that the driver does not know, which ends the listing.
ULONG FixtureNode(const Request& q, UCHAR* b) {
  auto ok = [&] {
    Reply(b, 0);
    return q.output_length;
  };
  if (q.Command() == KELO_CMD_GET_DISK_COUNT) {
    reinterpret_cast<KELO_DISK_COUNT*>(b)->DiskCount = 3;
    return ok();
  }
  if (q.Command() != KELO_CMD_GET_PARTITION_STATUS) return ok();
  auto* r = reinterpret_cast<KELO_PARTITION_STATUS*>(b);
  if (r->DiskNumber == 2) {
    Reply(b, KELO_NO_SUCH_DISK);
    return 20;
  }
  const KELO_PART_ENTRY disk0[] = {{0, 0, {0, 0}}, {1, 3, {0x8123, 0x8100}}, {2, 1, {0, 0xFFFFFFFF}}, {3, 2, {0, 0}}};
  const KELO_PART_ENTRY disk1[] = {{0, 0, {0, 0}}, {1, 0x12, {0, 0}}};
  if (r->DiskNumber == 0) {
    r->EntryCount = 4;
    std::memcpy(r->Entries, disk0, sizeof disk0);
  } else {
    r->EntryCount = 2;
    std::memcpy(r->Entries, disk1, sizeof disk1);
  }
  return ok();
}

TEST_F(KeloApiTest, GetStatusPrintsTheServedDiskPicture) {
  if (geteuid() != 0) GTEST_SKIP() << "the exports serve administrators only: run as root";
  SetScript(FixtureNode);
  ASSERT_TRUE(Define(u"E:", PartitionPath(0, 1)));
  ASSERT_TRUE(Define(u"H:", PartitionPath(0, 1)));
  ASSERT_TRUE(Define(u"G:", PartitionPath(0, 3)));
  ASSERT_TRUE(Define(u"F:", PartitionPath(1, 1)));

  ULONG status = 0;
  std::string text = Printed(root_, [&] { status = GetStatus(); });
  EXPECT_EQ(status, KELO_NO_SUCH_DISK);
  EXPECT_EQ(text,
            "Found 3 disks\n"
            "Disk 0: 4 partitions\n"
            "  Partition 0: Flags: 00000000\n"
            "    Device Object: 00000000\n"
            "  Partition 1: E: H: Flags: 00000003 ( Attached  Mounted )\n"
            "    Device Object: 00008100 (Attached Device: 00008123)\n"
            "  Partition 2: Flags: 00000001 ( Attached )\n"
            "    Device Object: FFFFFFFF\n"
            "  Partition 3: G: Flags: 00000002 ( Mounted )\n"
            "    Device Object: 00000000\n"
            "Disk 1: 2 partitions\n"
            "  Partition 0: Flags: 00000000\n"
            "    Device Object: 00000000\n"
            "  Partition 1: F: Flags: 00000012 ( Mounted )\n"
            "    Device Object: 00000000\n");
  // One partition request per disk, each with room for 64 partitions in a 1072-byte buffer.
  std::vector<Request> sent = Received();
  ASSERT_EQ(sent.size(), 4u);
  for (ULONG disk = 0; disk < 3; ++disk) {
    const Request& r = sent[1 + disk];
    EXPECT_EQ(r.Command(), ULONG(KELO_CMD_GET_PARTITION_STATUS));
    EXPECT_EQ(r.input_length, 1072u);
    EXPECT_EQ(r.output_length, 1072u);
    EXPECT_EQ(r.Word(20), disk);
    EXPECT_EQ(r.Word(28), 64u);
  }
}

TEST_F(KeloApiTest, DiagnosticTextsAppearOnlyWithKeloDebug) {
  if (geteuid() != 0) GTEST_SKIP() << "the exports serve administrators only: run as root";
  // Disk 0's partition 1 is mounted and has the letter E:; stopping by disk dismounts it.
  SetScript([](const Request& q, UCHAR* b) {
    if (q.Command() == KELO_CMD_GET_PARTITION_COUNT) reinterpret_cast<KELO_PARTITION_COUNT*>(b)->PartitionCount = 2;
    if (q.Command() == KELO_CMD_GET_PARTITION_STATUS) {
      auto* r = reinterpret_cast<KELO_PARTITION_STATUS*>(b);
      r->EntryCount = 2;
      r->Entries[1] = {1, KELO_PART_MOUNTED, {0, 0}};
    }
    Reply(b, 0);
    return q.output_length;
  });
  ASSERT_TRUE(Define(u"E:", PartitionPath(0, 1)));
  unsetenv("KELO_DEBUG");
  SetMounted(0, 1, true);
  EXPECT_EQ(Printed(root_, [] { EXPECT_EQ(KeloStopService(0, nullptr, 0), 0u); }), "");
  EXPECT_FALSE(Mounted(0, 1));

  setenv("KELO_DEBUG", "", 1);
  SetMounted(0, 1, true);
  std::string text = Printed(root_, [] { EXPECT_EQ(KeloStopService(0, nullptr, 0), 0u); });
  unsetenv("KELO_DEBUG");
  EXPECT_NE(text.find("Dismounted E: successfully\n"), std::string::npos) << text;

  // The library's own printers, likewise.
  auto print = [] {
    kelo_debug_printf("request %u failed\n", 7u);
    SetLastError(ERROR_FILE_NOT_FOUND);
    ShowError();
  };
  EXPECT_EQ(Printed(root_, print), "");
  setenv("KELO_DEBUG", "1", 1);
  text = Printed(root_, print);
  unsetenv("KELO_DEBUG");
  EXPECT_EQ(text.rfind("request 7 failed\n", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("request 7 failed\n").size() + 4) << "no text for the error";
}

}  // namespace
}  // namespace kelo_test
