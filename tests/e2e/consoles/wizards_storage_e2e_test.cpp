// The wizards' storage client against the real management object and service on a node with the
// snapshot-disk driver: two pools, each with a virtual disk and its snapshot, of the same family
// number in their pool; each pool's own virtual disk is found, and each disk's properties come from
// its pool.
#include <gtest/gtest.h>

#include <memory>

#include "tests/e2e/vyrmgrc_object.h"
#include "tests/e2e/vyrmgrs_fixture.h"
#include "wizards/zhkwiz.h"

namespace zhk::e2e {
namespace {

class WizardsStorageOnNode : public VyrmgrsNode {
 protected:
  void TearDown() override {
    client_.Disconnect();
    app_.reset();
    object_.Release();
    unsetenv("ZHK_NODE_NAME");
    VyrmgrsNode::TearDown();
  }
  ManagementObject object_;
  std::unique_ptr<CZHKWizApp> app_;
  CStorageClient client_;
};

TEST_F(WizardsStorageOnNode, EachPoolAnswersItsOwnDisk) {
  setenv("ZHK_NODE_NAME", "e2enode", 1);  // this process is a program of the node
  ASSERT_NO_FATAL_FAILURE(StartWithService());
  storageinfo units[2];
  ASSERT_NO_FATAL_FAILURE(ReserveUnits(units));
  for (int i = 0; i < 2; ++i) {
    WCHAR pool[33] = u"PoolA";
    pool[4] = WCHAR(u'A' + i);
    ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlCreatePool(b, pool, &units[i], 1, 64, QL_POOL_CREATE); }),
              0u);
  }
  ASSERT_NO_FATAL_FAILURE(object_.Create());
  LONG member = 7;
  ULONG rc = 1;
  ASSERT_EQ(object_.vyr->MVyrConnect(nullptr, &member, 0, &rc), S_OK) << std::hex << rc;
  for (const char16_t* p : {u"A", u"B"}) {
    std::u16string pool = std::u16string(u"Pool") + p, disk = std::u16string(u"Disk") + p,
                   snap = std::u16string(u"Snap") + p;
    ASSERT_EQ(object_.ql->MQlCreatePrimaryDisk(pool.c_str(), disk.c_str(), 4, 0, &rc), S_OK) << std::hex << rc;
    ASSERT_EQ(object_.ql->MQlCreateSnapshot(pool.c_str(), disk.c_str(), snap.c_str(), 0, &rc), S_OK) << std::hex << rc;
  }

  // The wizards' client, connected as start-up connects it: to the application's node by name.
  app_ = std::make_unique<CZHKWizApp>();
  app_->m_strNode = "e2enode";
  ASSERT_EQ(client_.Connect(), S_OK);
  std::vector<CString> pools;
  client_.ListPools(pools);
  ASSERT_EQ(pools.size(), 2u);
  // Family numbers count per pool: both virtual disks have the same one, and each pool answers its own.
  ULONG families[2] = {99, 99};
  for (int i = 0; i < 2; ++i) {
    const char* p = i == 0 ? "A" : "B";
    SCOPED_TRACE(p);
    CString pool = CString("Pool") + p, disk = CString("Disk") + p, snap = CString("Snap") + p;
    EXPECT_EQ(std::string(client_.GetResourceProperty(snap, "PoolName", nullptr)), std::string(pool));
    EXPECT_EQ(std::string(client_.GetResourceProperty(disk, "PoolName", nullptr)), std::string(pool));
    EXPECT_EQ(std::string(client_.GetResourceProperty(snap, "FamilyNumber", &families[i])), "");
    EXPECT_EQ(std::string(client_.FindPrimaryDisk(pool, families[i])), std::string(disk));
    ULONG capacity = 0;
    client_.GetResourceProperty(disk, "Capacity", &capacity);
    EXPECT_EQ(capacity, 4u);
  }
  EXPECT_EQ(families[0], families[1]);
  EXPECT_EQ(std::string(client_.FindPrimaryDisk("PoolA", families[0] + 1)), "");
}

}  // namespace
}  // namespace zhk::e2e
