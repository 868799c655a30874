// Disconnecting a network disk: its drive letters are removed and its volumes dismounted before the
// driver is told, put back when the driver refuses, and left alone when the caller asks so.
#include <unistd.h>

#include "kelo_api/tests/kelo_env.h"

namespace kelo_test {
namespace {

// The node's drive letters and volumes, as the scripted driver sees them.
struct Node : qlapi_test::QlapiTest {
  using QlapiTest::Mounted;
  using QlapiTest::Target;
};

// The client driver with one network disk on local disk 1 (one partition, connected); the
// dismount answers `dismount_status` and notes what the disk looked like when it arrived.
struct ClientDriver {
  ULONG dismount_status = 0;
  std::u16string letter_at_dismount = u"unset";
  bool mounted_at_dismount = true;
  ULONG dismount_flags = 0xFFFFFFFF;
  ULONG state = 3;

  ULONG Answer(const Request& q, UCHAR* b) {
    switch (q.Command()) {
      case KELO_CMD_GET_SERVICE_INFO: {
        auto* r = reinterpret_cast<KELO_SERVICE_INFO*>(b);
        r->DiskNumber = 1;
        r->State = state;
        r->PartitionCount = 1;
        Reply(b, 0);
        return q.output_length;
      }
      case KELO_CMD_DISMOUNT_SERVICE:
        letter_at_dismount = Node::Target(u"F:");
        mounted_at_dismount = Node::Mounted(1, 1);
        dismount_flags = q.Word(148);
        Reply(b, dismount_status);
        return LONG(dismount_status) < 0 ? 20 : q.output_length;
      default:
        Reply(b, 0);
        return q.output_length;
    }
  }
};

class ClientDismountTest : public KeloApiTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the exports serve administrators only: run as root";
    KeloApiTest::SetUp();
    SetScript([this](const Request& q, UCHAR* b) { return driver_.Answer(q, b); });
    ASSERT_TRUE(Define(u"F:", PartitionPath(1, 1)));
    SetMounted(1, 1, true);
  }
  void TearDown() override {
    if (root_.empty()) return;
    KeloApiTest::TearDown();
  }
  std::vector<ULONG> Commands() {
    std::vector<ULONG> c;
    for (const Request& r : Received()) c.push_back(r.Command());
    return c;
  }
  ClientDriver driver_;
};

TEST_F(ClientDismountTest, LettersGoAndVolumesAreDismountedBeforeTheDriverIsTold) {
  EXPECT_EQ(KeloClientDismountService(u"NODEA", u"DISK1", 2), 0u);
  EXPECT_EQ(Commands(), (std::vector<ULONG>{KELO_CMD_GET_SERVICE_INFO, KELO_CMD_GET_SERVICE_INFO,
                                            KELO_CMD_DISMOUNT_SERVICE}));
  EXPECT_EQ(driver_.letter_at_dismount, u"");
  EXPECT_FALSE(driver_.mounted_at_dismount);
  EXPECT_EQ(driver_.dismount_flags, KELO_DISMOUNT_FORCE);
  EXPECT_EQ(Target(u"F:"), u"");
  EXPECT_EQ(Target(u"KELO_Client_Temp"), u"");
}

// A disk whose server is out of reach is disconnected all the same: its letters go with it, so the
// next disk can take them.
TEST_F(ClientDismountTest, ADiskThatReconnectsOrGaveUpLosesItsLettersToo) {
  for (ULONG state : {6u, 7u}) {
    SCOPED_TRACE(state == 6 ? "reconnecting" : "off line");
    if (Target(u"F:").empty()) ASSERT_TRUE(Define(u"F:", PartitionPath(1, 1)));
    driver_.state = state;
    EXPECT_EQ(KeloClientDismountService(u"NODEA", u"DISK1", 2), 0u);
    EXPECT_EQ(driver_.letter_at_dismount, u"");
    EXPECT_EQ(Target(u"F:"), u"");
  }
}

TEST_F(ClientDismountTest, ARefusedDismountPutsTheLettersBack) {
  driver_.dismount_status = 0x80000011;  // another computer is connected to the disk
  EXPECT_EQ(KeloClientDismountService(u"NODEA", u"DISK1", 0), 0x80000011u);
  EXPECT_EQ(driver_.letter_at_dismount, u"");
  EXPECT_EQ(driver_.dismount_flags, 0u);
  EXPECT_EQ(Target(u"F:"), PartitionPath(1, 1));
}

TEST_F(ClientDismountTest, WithBitZeroNoLetterOrVolumeIsTouched) {
  driver_.dismount_status = 0xC000009D;
  EXPECT_EQ(KeloClientDismountService(u"NODEA", u"DISK1", 1), 0xC000009Du);
  EXPECT_EQ(Commands(), (std::vector<ULONG>{KELO_CMD_DISMOUNT_SERVICE}));
  EXPECT_EQ(driver_.letter_at_dismount, PartitionPath(1, 1));
  EXPECT_TRUE(driver_.mounted_at_dismount);
  EXPECT_EQ(Target(u"F:"), PartitionPath(1, 1));
  EXPECT_TRUE(Mounted(1, 1));
}

}  // namespace
}  // namespace kelo_test
