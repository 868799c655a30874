// Start-up recovery's reading of the disks: homeblocks found in either area (also where only the
// likely segment sizes say area B is), pools with a missing unit left unbound and reported, and no
// recovery at all on a node of a cluster.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "snapshot_disk/poolreader/tests/pool_fixture.h"
#include "front_fixture.h"
#include "registry/store.h"
#include "snapshot_disk/front/ql_messages.h"
#include "snapshot_disk/front/ql_poolops.h"

using namespace fronttest;

namespace {

constexpr uint64_t kUnitSectors = 16384;

class OpsRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zhk-recovery-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ResetEngine();
    ForwardCompletions() = true;
    Engine().run_posted = true;
  }
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(zhk::kernel::KernelShutdown(), "");
    }
    zhk::registry::SetNodeStore(nullptr);
    store_.reset();
    ForwardCompletions() = false;
    ResetEngine();
    std::filesystem::remove_all(dir_);
  }
  // Writes the images, starts a kernel with them as disks 0, 1, ... and loads the driver.
  void Start(const std::vector<std::vector<uint8_t>>& images) {
    std::vector<zhk::kernel::LocalDiskImage> disks;
    for (size_t i = 0; i < images.size(); ++i) {
      std::string path = (dir_ / ("disk" + std::to_string(i) + ".img")).string();
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, images[i].data(), images[i].size()), ssize_t(images[i].size()));
      close(fd);
      disks.push_back({ULONG(i), path});
    }
    zhk::kernel::KernelStartup({});
    started_ = true;
    ASSERT_EQ(zhk::kernel::StartLocalDisks(disks), STATUS_SUCCESS);
    ASSERT_NE(zhk::kernel::LoadDriver(u"\\Driver\\QlDriver", qldriver::DriverEntry), nullptr);
  }
  static void Zero(std::vector<uint8_t>& image, uint64_t sector, uint64_t count) {
    ASSERT_LE((sector + count) * 512, image.size());
    std::fill_n(image.begin() + std::ptrdiff_t(sector * 512), count * 512, uint8_t(0));
  }
  static GUID Guid(const fixture::Bytes16& bytes) {
    GUID g;
    std::memcpy(&g, bytes.data(), sizeof g);
    return g;
  }
  static bool Logged(ULONG id, const std::u16string& text) {
    for (const auto& e : zhk::kernel::ErrorLogEntries()) {
      if (e.event_id == id && e.strings.size() > 1 && e.strings[1] == text) return true;
    }
    return false;
  }

  std::filesystem::path dir_;
  bool started_ = false;
  std::unique_ptr<zhk::registry::Store> store_;
};

TEST_F(OpsRecoveryTest, HomeblocksAreFoundInEitherAreaAndOnlyWhenValid) {
  fixture::PoolWriter writer(1, kUnitSectors, 64, "GOLD");
  writer.CreatePool();
  std::vector<uint8_t> both = writer.images[0];
  std::vector<uint8_t> no_area_a = both;
  Zero(no_area_a, 1, 2);  // area B is where segment size 64 puts it
  std::vector<uint8_t> no_area_b = both;
  Zero(no_area_b, writer.AreaStart(0, 1), 2);
  std::vector<uint8_t> bad_magic = both;  // one area only holds a homeblock: not enough
  Zero(bad_magic, 1, 2);
  Zero(bad_magic, writer.AreaStart(0, 1) + 1, 1);
  // A pool of segment size 24 is no likely size: without area A its area B is not looked for.
  fixture::PoolWriter odd(1, kUnitSectors, 24, "ODD");
  odd.CreatePool();
  std::vector<uint8_t> odd_no_area_a = odd.images[0];
  Zero(odd_no_area_a, 1, 2);
  Start({both, no_area_a, no_area_b, bad_magic, odd.images[0], odd_no_area_a});
  const GUID unit = Guid(writer.UnitGuid(0)), odd_unit = Guid(odd.UnitGuid(0));
  struct Case {
    ULONG disk;
    ULONG segment;
    bool found;
  } cases[] = {{0, 64, true}, {1, 64, true}, {2, 64, true}, {3, 0, false}, {4, 24, true}, {5, 0, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(ReGetPoolSegSizeFromDisk(c.disk), c.segment) << "disk " << c.disk;
    EXPECT_EQ(ReDoesGuidMatch(c.disk < 4 ? &unit : &odd_unit, c.disk) != FALSE, c.found) << "disk " << c.disk;
  }
  GUID other = unit;
  other.Data1 ^= 1;
  EXPECT_FALSE(ReDoesGuidMatch(&other, 0));
}

TEST_F(OpsRecoveryTest, APoolWithAMissingUnitIsNotBoundAndTheLogSaysSo) {
  fixture::PoolWriter writer(2, kUnitSectors, 64, "HALF");
  writer.CreatePool();
  Start({writer.images[0]});
  EXPECT_TRUE(KeReadStateEvent(&QlControl()->RecoveryEvent)) << "the disk was filed, recovery ran";
  EXPECT_EQ(QlFindPool("HALF"), nullptr);
  EXPECT_EQ(QlGetUnitFilter(0), nullptr) << "nothing reserved for it";
  EXPECT_TRUE(Logged(QL_MSG_RECOVERY_POOL_NOT_BOUND, u"HALF"));
}

// What an event viewer shows for an event is the text of its id in the driver's message table: every
// id has one text, and start-up recovery's say what happened to the pool.
TEST(OpsRecoveryEvents, EveryEventOfTheDriverHasATextOfItsOwn) {
  for (size_t i = 0; i < std::size(kQlDriverMessages); ++i) {
    for (size_t j = i + 1; j < std::size(kQlDriverMessages); ++j) {
      EXPECT_NE(kQlDriverMessages[i].id, kQlDriverMessages[j].id) << "entries " << i << " and " << j;
    }
  }
  auto text_of = [](NTSTATUS id) {
    for (const auto& m : kQlDriverMessages) {
      if (m.id == ULONG(id)) return std::u16string(m.text);
    }
    return std::u16string();
  };
  const struct {
    NTSTATUS id;
    std::u16string says;
  } cases[] = {{QL_MSG_RECOVERY_POOL_NOT_BOUND, u"was not bound"},
               {QL_MSG_RECOVERY_UNIT_NOT_RESERVED, u"could not be reserved"}};
  for (const auto& c : cases) {
    const std::u16string text = text_of(c.id);
    EXPECT_NE(text.find(c.says), std::u16string::npos) << std::hex << ULONG(c.id);
    EXPECT_NE(text.find(u"%2"), std::u16string::npos) << "names the pool: " << std::hex << ULONG(c.id);
  }
}

TEST_F(OpsRecoveryTest, ANodeOfAClusterLeavesThePoolsToTheCluster) {
  store_ = zhk::registry::Store::Open((dir_ / "registry.db").string());
  ASSERT_NE(store_, nullptr);
  zhk::registry::KeyId key;
  ASSERT_EQ(store_->CreateKey(zhk::registry::kRegistryKey, u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ClusSvc",
                              &key),
            0u);
  ASSERT_EQ(store_->SetValue(key, u"Start", zhk::registry::Value::Dword(2)), 0u);
  zhk::registry::SetNodeStore(store_.get());
  fixture::PoolWriter writer(1, kUnitSectors, 64, "CLU");
  writer.CreatePool();
  Start({writer.images[0]});
  EXPECT_FALSE(KeReadStateEvent(&QlControl()->RecoveryEvent)) << "no recovery thread";
  EXPECT_EQ(QlGetUnitFilter(0), nullptr);
  // Set to start on demand, the cluster service does not make a cluster.
  ASSERT_EQ(store_->SetValue(key, u"Start", zhk::registry::Value::Dword(3)), 0u);
  EXPECT_FALSE(RiClusterEnvironment());
}

}  // namespace
