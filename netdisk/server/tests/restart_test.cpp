// The kernel stopped as a node stops and started again over the same registry and images: what was
// served comes back.
#include "base/clock.h"
#include "server/tests/server_env.h"

namespace keloserver_test {
namespace {

using zhk::kernel::disktest::WaitUntil;

class ServerRestart : public ServerTest {
 protected:
  void TearDown() override {
    ServerTest::TearDown();
    zhk::SetClock(nullptr);
  }
  zhk::ManualClock clock_;
};

TEST_F(ServerRestart, AServedDiskComesBackOnStandbyThenItsServiceStarts) {
  zhk::SetClock(&clock_);
  ASSERT_EQ(Start(1, u"beta"), 0u);
  const keloserver::ServiceConfig ghost{0x0BADD15C, 0};
  SetValue(u"Services", u"ghost", &ghost, sizeof ghost);

  RestartKernel();
  EXPECT_EQ(Values(u"Services"), (std::vector<std::u16string>{u"beta", u"ghost"})) << "a shutdown keeps them";
  EXPECT_EQ(Values(u"Signatures"), std::vector<std::u16string>{SignatureText(kSignature[1])});
  Net().adds = 0;
  LoadServer();
  EXPECT_EQ(Block(1).state, KELO_STATE_STANDBY);
  EXPECT_EQ(Block(1).gate, keloserver::GATE_STANDBY);
  EXPECT_EQ(Net().adds, 0);

  // The background thread's first pass comes 5 s after it started waiting.
  ASSERT_TRUE(WaitUntil([&] {
    clock_.Advance(10LL * 1000 * 1000);
    return Block(1).state == KELO_STATE_SERVING;
  }));
  EXPECT_EQ(Block(1).name, u"beta");
  EXPECT_EQ(Net().adds, 1);
  // The service of a disk that never comes is looked for at every pass, then given up; its
  // configuration stays.
  EXPECT_TRUE(WaitUntil([&] {
    clock_.Advance(10LL * 1000 * 1000);
    return IsListEmpty(&keloserver::g.PendingStarts);
  }));
  for (ULONG d = 0; d < kDisks; ++d) EXPECT_NE(Block(d).name, u"ghost");
  EXPECT_EQ(Values(u"Services"), (std::vector<std::u16string>{u"beta", u"ghost"}));
}

// A disk that another driver makes once its own start is done (a virtual disk, whose pool that driver
// binds after this one loaded) is not there when the configured services are read: its service
// starts when the disk comes.
TEST_F(ServerRestart, AServedDiskThatAppearsAfterTheStartIsServedWhenItComes) {
  zhk::SetClock(&clock_);
  ASSERT_EQ(Start(2, u"late"), 0u);

  RestartKernel(2);
  LoadServer();
  EXPECT_EQ(Block(2).state, 0u);
  clock_.Advance(10LL * 1000 * 1000);  // a pass may find it missing
  ASSERT_EQ(zhk::kernel::StartLocalDisks({{2, images_[2]}}), STATUS_SUCCESS);

  ASSERT_TRUE(WaitUntil([&] {
    clock_.Advance(10LL * 1000 * 1000);
    return Block(2).state == KELO_STATE_SERVING;
  }));
  EXPECT_EQ(Block(2).name, u"late");
  EXPECT_TRUE(WaitUntil([] { return IsListEmpty(&keloserver::g.PendingStarts); }));
}

}  // namespace
}  // namespace keloserver_test
