// Start-up recovery's reading of the disks: homeblocks found in either area (also where only the
// likely segment sizes say area B is), pools with a missing unit left unbound and reported, and no
// recovery at all on a node of a cluster.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "snapshot_disk/poolreader/tests/pool_fixture.h"
#include "front_fixture.h"
#include "base/guid.h"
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

// A pool that start-up recovery leaves unbound, in each of the main ways: the event says, as an event
// viewer shows it (the message's text with the entry's strings), which pool, which storage unit (the
// disk that holds it, or the unit no disk holds) and why, so that an administrator with many units
// knows which one to look at.
TEST_F(OpsRecoveryTest, APoolLeftUnboundIsReportedWithItsUnitAndWhy) {
  // The texts of the events logged, their strings put in.
  auto shown = [] {
    std::vector<std::u16string> texts;
    for (const auto& e : zhk::kernel::ErrorLogEntries()) {
      for (const auto& m : kQlDriverMessages) {
        if (m.id != e.event_id || e.event_id == ULONG(QL_MSG_STARTED)) continue;
        std::u16string text(m.text.substr(0, m.text.size() - 2));  // without its CR LF
        for (size_t n = e.strings.size(); n > 0; --n) {
          const std::u16string mark = u"%" + std::u16string(1, char16_t(u'0' + n));
          for (size_t at; (at = text.find(mark)) != std::u16string::npos;) text.replace(at, 2, e.strings[n - 1]);
        }
        texts.push_back(text);
      }
    }
    return texts;
  };
  auto guid_text = [](const fixture::Bytes16& bytes) {
    const std::string a = zhk::GuidToAnsiString(Guid(bytes));
    return std::u16string(a.begin(), a.end());
  };
  // Homeblock fields: the magic, the segment size, and the number of units a pool may have (which the
  // bind checks).
  constexpr size_t kMagic = 0, kSegmentSize = 92, kMaxUnits = 96;
  auto put_homeblocks = [](fixture::PoolWriter& w, int u, size_t at, uint32_t value, int copies) {
    const uint64_t sectors[] = {w.AreaStart(u, 0), w.AreaStart(u, 0) + 1, w.AreaStart(u, 1), w.AreaStart(u, 1) + 1};
    for (int i = 4 - copies; i < 4; ++i) std::memcpy(w.images[u].data() + sectors[i] * 512 + at, &value, 4);
  };

  fixture::PoolWriter missing(2, kUnitSectors, 64, "MISSING"), damaged(2, kUnitSectors, 64, "DAMAGED"),
      refused(2, kUnitSectors, 64, "REFUSED"), first(1, kUnitSectors, 64, "TWIN"), second(1, kUnitSectors, 64, "TWIN"),
      odd(2, kUnitSectors, 64, "ODD");
  uint8_t identity = 0;
  for (fixture::PoolWriter* w : {&missing, &damaged, &refused, &first, &second, &odd}) {
    w->SetIdentity(++identity);
    w->CreatePool();
  }
  put_homeblocks(damaged, 1, kMagic, 0, 3);     // three of its four homeblock copies unreadable
  put_homeblocks(refused, 1, kMaxUnits, 9, 4);  // whole, but no homeblock the bind takes
  put_homeblocks(odd, 1, kSegmentSize, 32, 4);  // whole, but not of its pool's segment size
  for (fixture::PoolWriter* twin : {&first, &second}) twin->CreateDisk("D", 4, {{0, 0, 0, 4}});
  // Disks 0 MISSING (its unit 1 is nowhere), 1-2 DAMAGED, 3-4 REFUSED, 5 and 6 the two pools TWIN,
  // 7-8 ODD.
  Start({missing.images[0], damaged.images[0], damaged.images[1], refused.images[0], refused.images[1],
         first.images[0], second.images[0], odd.images[0], odd.images[1]});
  ASSERT_TRUE(KeReadStateEvent(&QlControl()->RecoveryEvent));
  EXPECT_NE(QlFindPool("TWIN"), nullptr) << "one of the two is bound";

  const std::u16string start = u"was not bound when the driver started: ";
  const std::vector<std::u16string> expected = {
      u"The pool MISSING " + start + u"unit " + guid_text(missing.UnitGuid(1)) + u" is on no disk.",
      u"The pool DAMAGED " + start + u"disk 2 holds a unit of it, with damaged metadata.",
      u"The pool REFUSED " + start + u"disk 4: its homeblocks are damaged or another pool's.",
      u"The pool TWIN " + start + u"another pool of that name is bound.",
      u"The pool ODD " + start + u"disk 8 holds a unit of it, with damaged metadata.",
  };
  const std::vector<std::u16string> texts = shown();
  EXPECT_EQ(texts, expected);
  for (const char* name : {"MISSING", "DAMAGED", "REFUSED", "ODD"}) EXPECT_EQ(QlFindPool(name), nullptr) << name;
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
