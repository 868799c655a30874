// The management object's pools on a two-node cluster of this machine: NODEA with two disks of its own
// and an image both nodes list (a shared bus), NODEB with the shared image only, both running the
// snapshot-disk driver and the management service. A program of NODEA creates a pool of the three
// units and finds the pool's group and resources in the cluster, then deletes it; a failure while the
// cluster's view is built takes everything back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/guid.h"
#include "base/strings.h"
#include "client/durivivozu.h"
#include "cluster/api/clusapi.h"
#include "cluster/api/proplist.h"
#include "registry/store.h"
#include "service/namespace.h"
#include "service/tests/service_client.h"
#include "tests/e2e/cluster_fixture.h"
#include "ql_status.h"
#include "vyr_status.h"
#include "win32/services.h"

namespace zhk::e2e {
namespace {

using namespace std::chrono_literals;
using vyrmgrc::CDurivivozu;

class VyrmgrcClusterPools : public ClusterNodesTest {
 protected:
  VyrmgrcClusterPools() : ClusterNodesTest({"nodea", "nodeb"}) {}

  void SetUp() override {
    ClusterNodesTest::SetUp();
    setenv("ZHK_TEST_CLUSTER_QUIET_MS", "500", 1);
    std::string shared = base_ + "/shared.img";
    { std::ofstream(shared).close(); }
    std::filesystem::resize_file(shared, 16 << 20);
    const std::vector<std::string> disks[2] = {{"--disk", "16M", "--disk", "16M", "--shared-disk", shared},
                                               {"--shared-disk", shared}};
    const char* names[] = {"NODEA", "NODEB"};
    for (int i = 0; i < 2; ++i) {
      std::vector<std::string> args = {"create", "--name", names[i], "--root", roots_[size_t(i)]};
      args.insert(args.end(), disks[i].begin(), disks[i].end());
      ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, args), 0);
      auto store = registry::Store::Open(roots_[size_t(i)] + "/registry.db");
      ASSERT_TRUE(store);
      AddService(*store, u"QlDriver", 1, 1, ZHK_QLDRIVER_MODULE);
    }
    std::string db = base_ + "/quorum/cluster.db";
    std::filesystem::create_directories(base_ + "/quorum");
    ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM,
                         {"form", "--name", "ZCLUS", "--database", db, "--node", roots_[0], "--node", roots_[1]}),
              0);
    ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"register-type", "--database", db, "--type", "ZHK Storage Unit"}), 0);
    std::vector<std::string> pool_type = {"register-type", "--database", db, "--type", "ZHK Pool"};
    // A pool resource of the test DLL without its lock file fails to come online.
    if (failing_pool_) pool_type.insert(pool_type.end(), {"--dll", "ZhkSuiteTestRes.dll"});
    ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, pool_type), 0);
    for (const char* type : {"ZHK Served Disk", "ZHK Connected Disk"})
      ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"register-type", "--database", db, "--type", type}), 0);
    for (int i = 0; i < 2; ++i) {
      stores_.push_back(registry::Store::Open(roots_[size_t(i)] + "/registry.db"));
      setenv("ZHK_NODE_ROOT", roots_[size_t(i)].c_str(), 1);
      ASSERT_EQ(RunProgram(ZHK_VYRMGRS_PROGRAM, {"/CLUSTER"}), 0);
      ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", roots_[size_t(i)]}), 0);
    }
    for (int i = 1; i >= 0; --i) {
      OnNode(i);
      ASSERT_TRUE(WaitFor([] { return vyrmgrs::testing::ServiceState() == SERVICE_RUNNING; }, 60s)) << i;
    }
    ASSERT_TRUE(WaitFor([&] { return (cluster_ = OpenCluster(u"NODEA")) != nullptr; }, 20s));
    void* object = nullptr;
    ASSERT_EQ(CDurivivozu::Create(nullptr, IID_IDurivivozu2, &object), S_OK);
    vyr_ = static_cast<IDurivivozu2*>(object);
    ASSERT_EQ(vyr_->QueryInterface(IID_IQuilletMgr, &object), S_OK);
    ql_ = static_cast<IQuilletMgr*>(object);
    LONG member = 0;
    ULONG rc = 1;
    ASSERT_EQ(vyr_->MVyrConnect(u"NODEA", &member, 0, &rc), S_OK) << std::hex << rc;
    ASSERT_EQ(member, 1);
  }
  void TearDown() override {
    if (ql_) ql_->Release();
    if (vyr_) vyr_->Release();
    if (cluster_) CloseCluster(cluster_);
    registry::SetNodeStore(nullptr);
    stores_.clear();
    unsetenv("ZHK_TEST_CLUSTER_QUIET_MS");
    ClusterNodesTest::TearDown();
  }
  void OnNode(int i) {
    setenv("ZHK_NODE_ROOT", roots_[size_t(i)].c_str(), 1);
    registry::SetNodeStore(stores_[size_t(i)].get());
  }

  // How many units a node offers (counting only, which gives nobody a new identity).
  ULONG AvailableOn(const WCHAR* node) {
    ULONG count = 99, rc = 0;
    EXPECT_EQ(ql_->MQlGetAvailableStorageUnits(node, nullptr, 0, &count, 1, &rc), E_UNEXPECTED);
    EXPECT_EQ(rc, ULONG(QL_BUFFER_TOO_SMALL));
    return count;
  }
  bool ResourceExists(const std::u16string& name) {
    HRESOURCE r = OpenClusterResource(cluster_, name.c_str());
    if (r) CloseClusterResource(r);
    return r != nullptr;
  }
  bool GroupExists(const std::u16string& name) {
    HGROUP g = OpenClusterGroup(cluster_, name.c_str());
    if (g) CloseClusterGroup(g);
    return g != nullptr;
  }
  std::vector<std::u16string> ResourceList(HRESOURCE r, DWORD type) {
    std::vector<std::u16string> out;
    HRESENUM e = ClusterResourceOpenEnum(r, type);
    if (!e) return out;
    for (DWORD i = 0;; ++i) {
      WCHAR name[260];
      DWORD room = 260, kind = 0;
      if (ClusterResourceEnum(e, i, &kind, name, &room) != 0) break;
      out.emplace_back(name);
    }
    ClusterResourceCloseEnum(e);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<cluster::Property> PrivateProperties(HRESOURCE r) {
    std::vector<uint8_t> out(4096);
    DWORD returned = 0;
    std::vector<cluster::Property> props;
    if (ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, nullptr, 0, out.data(),
                               DWORD(out.size()), &returned) == 0)
      cluster::ParsePropertyList(out.data(), returned, &props);
    return props;
  }
  // The three units offered cluster-wide, the shared one first.
  std::vector<storageinfo> Offer() {
    storageinfo units[8] = {};
    ULONG count = 0, rc = 1;
    EXPECT_EQ(ql_->MQlGetAvailableStorageUnits(nullptr, units, 8, &count, 0, &rc), S_OK) << std::hex << rc;
    std::vector<storageinfo> out(units, units + count);
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.gsiUnitType > b.gsiUnitType; });
    return out;
  }

  bool failing_pool_ = false;
  std::vector<std::unique_ptr<registry::Store>> stores_;
  HCLUSTER cluster_ = nullptr;
  IDurivivozu2* vyr_ = nullptr;
  IQuilletMgr* ql_ = nullptr;
};

class VyrmgrcClusterFailingPool : public VyrmgrcClusterPools {
 protected:
  VyrmgrcClusterFailingPool() { failing_pool_ = true; }
};

std::u16string UnitResource(const storageinfo& u) { return u"Storage_" + GuidToString(u.gsiUnitId); }

bool HasEntry(const std::u16string& name) {
  vyrmgrs::NamespaceRecord r{};
  DWORD size = 0;
  return vyrmgrs::ReadNamespaceEntry(name.c_str(), &r, sizeof r, &size) != ERROR_FILE_NOT_FOUND;
}

TEST_F(VyrmgrcClusterPools, APoolBecomesAGroupWithItsUnitsAndGoesAgain) {
  ASSERT_EQ(AvailableOn(u"NODEA"), 3u);
  ASSERT_EQ(AvailableOn(u"NODEB"), 1u);
  // Shared from local: the image both nodes list is shared, NODEA's own disks are local.
  std::vector<storageinfo> units = Offer();
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].gsiUnitType, 2u);
  EXPECT_EQ(units[1].gsiUnitType, 1u);
  EXPECT_EQ(units[2].gsiUnitType, 1u);

  // A failure while the cluster's view is built (a resource of one local unit's name exists already):
  // that step's status, the pool deleted, the units released on both nodes, no group left.
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"--cluster", "NODEA", "group", "create", "Other"}), 0);
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"--cluster", "NODEA", "resource", "create", "Other",
                                             ToUtf8(UnitResource(units[2])), "ZHK Storage Unit"}),
            0);
  WCHAR pool[33] = u"Pool1";
  ULONG rc = 0;
  EXPECT_EQ(ql_->MQlCreatePool(pool, nullptr, units.data(), 3, 64, 0, &rc), E_UNEXPECTED);
  EXPECT_EQ(rc, ULONG(VYR_RESOURCE_CREATE_FAILED));
  EXPECT_FALSE(GroupExists(u"Pool1"));
  EXPECT_FALSE(ResourceExists(UnitResource(units[0])));
  EXPECT_FALSE(HasEntry(u"Pool1"));
  EXPECT_EQ(AvailableOn(u"NODEA"), 3u);
  EXPECT_EQ(AvailableOn(u"NODEB"), 1u);
  ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"--cluster", "NODEA", "resource", "delete", ToUtf8(UnitResource(units[2]))}),
            0);
  // The units were in a pool: they are offered again, with new identities.
  units = Offer();
  ASSERT_EQ(units.size(), 3u);

  // Created: the shared unit reserved on both nodes, the local ones on NODEA; one group on NODEA with
  // the pool's resource online, depending on three unit resources with their properties.
  ASSERT_EQ(ql_->MQlCreatePool(pool, nullptr, units.data(), 3, 64, 0, &rc), S_OK) << std::hex << rc;
  EXPECT_EQ(AvailableOn(u"NODEA"), 0u);
  EXPECT_EQ(AvailableOn(u"NODEB"), 0u);
  HGROUP group = OpenClusterGroup(cluster_, u"Pool1");
  ASSERT_NE(group, nullptr);
  WCHAR owner[64] = {};
  DWORD room = 64;
  GetClusterGroupState(group, owner, &room);
  EXPECT_EQ(std::u16string(owner), u"NODEA");
  CloseClusterGroup(group);
  HRESOURCE pool_resource = OpenClusterResource(cluster_, u"Pool1");
  ASSERT_NE(pool_resource, nullptr);
  EXPECT_EQ(GetClusterResourceState(pool_resource, nullptr, nullptr, nullptr, nullptr), ClusterResourceOnline);
  std::vector<std::u16string> names;
  for (const storageinfo& u : units) names.push_back(UnitResource(u));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(ResourceList(pool_resource, CLUSTER_RESOURCE_ENUM_DEPENDS), names);
  CloseClusterResource(pool_resource);
  for (const storageinfo& u : units) {
    SCOPED_TRACE(ToUtf8(UnitResource(u)));
    HRESOURCE r = OpenClusterResource(cluster_, UnitResource(u).c_str());
    ASSERT_NE(r, nullptr);
    DWORD number = 99, local = 99;
    std::u16string identifier;
    for (const cluster::Property& p : PrivateProperties(r)) {
      if (p.name == u"DiskNumber") p.AsDword(&number);
      if (p.name == u"LocalDisk") p.AsDword(&local);
      if (p.name == u"Identifier") p.AsString(&identifier);
    }
    EXPECT_EQ(number, u.gsiUnitNumber);
    EXPECT_EQ(local, u.gsiUnitType == 1 ? 1u : 0u);
    EXPECT_EQ(identifier, GuidToString(u.gsiUnitId));
    std::vector<std::u16string> owners = ResourceList(r, CLUSTER_RESOURCE_ENUM_NODES);
    if (u.gsiUnitType == 1)
      EXPECT_EQ(owners, std::vector<std::u16string>{u"NODEA"});
    else
      EXPECT_EQ(owners.size(), 2u);
    CloseClusterResource(r);
  }

  // The pool's disks are made on its owner, through the object.
  ASSERT_EQ(ql_->MQlCreatePrimaryDisk(u"Pool1", u"Disk1", 4, 0, &rc), S_OK) << std::hex << rc;
  EXPECT_EQ(ql_->MQlDeletePool(u"Pool1", 0, &rc), E_UNEXPECTED);
  EXPECT_EQ(rc, ULONG(QL_POOL_NOT_EMPTY));
  EXPECT_TRUE(GroupExists(u"Pool1")) << "a pool that stays keeps its group";
  EXPECT_EQ(AvailableOn(u"NODEB"), 0u);
  ASSERT_EQ(ql_->MQlDeleteDisk(u"Pool1", u"Disk1", &rc), S_OK);

  // Deleted: group, resources and name-space entries gone, the units offered again on both nodes.
  ASSERT_EQ(ql_->MQlDeletePool(u"Pool1", 0, &rc), S_OK) << std::hex << rc;
  EXPECT_FALSE(GroupExists(u"Pool1"));
  EXPECT_FALSE(ResourceExists(u"Pool1"));
  for (const storageinfo& u : units) {
    EXPECT_FALSE(ResourceExists(UnitResource(u)));
    EXPECT_FALSE(HasEntry(vyrmgrs::UnitEntryName(u.gsiUnitId)));
  }
  EXPECT_FALSE(HasEntry(u"Pool1"));
  EXPECT_EQ(AvailableOn(u"NODEA"), 3u);
  EXPECT_EQ(AvailableOn(u"NODEB"), 1u);
}

// A pool resource that does not come online: creation reports it and keeps the pool, its cluster
// objects and reservations; deletion refuses before anything is released.
TEST_F(VyrmgrcClusterFailingPool, APoolResourceThatDoesNotStartKeepsThePool) {
  std::vector<storageinfo> units = Offer();
  ASSERT_EQ(units.size(), 3u);
  WCHAR pool[33] = u"Pool1";
  ULONG rc = 0;
  EXPECT_EQ(ql_->MQlCreatePool(pool, nullptr, units.data(), 3, 64, 0, &rc), E_UNEXPECTED);
  EXPECT_EQ(rc, ULONG(VYR_RESOURCE_OFFLINE));
  EXPECT_TRUE(GroupExists(u"Pool1"));
  EXPECT_TRUE(ResourceExists(UnitResource(units[0])));
  EXPECT_EQ(AvailableOn(u"NODEA"), 0u);
  EXPECT_EQ(AvailableOn(u"NODEB"), 0u);
  EXPECT_EQ(ql_->MQlDeletePool(u"Pool1", 0, &rc), E_UNEXPECTED);
  EXPECT_EQ(rc, ULONG(VYR_RESOURCE_OFFLINE));
  _qlresourcename pools[4] = {};
  ULONG count = 0;
  EXPECT_EQ(ql_->MQlListResource(nullptr, nullptr, 2, pools, 4, &count, &rc), S_OK);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::u16string(pools[0].Name), u"Pool1");
  EXPECT_TRUE(GroupExists(u"Pool1"));
  EXPECT_TRUE(HasEntry(vyrmgrs::UnitEntryName(units[0].gsiUnitId)));
  EXPECT_EQ(AvailableOn(u"NODEA"), 0u);
  EXPECT_EQ(AvailableOn(u"NODEB"), 0u);
}

// The network-disk methods' cluster paths: a served disk is a "ZHK Served Disk" resource (in its pool's
// group when a pool's virtual disk holds the letter, else in a group of its own on the bound node), a
// connected disk a "ZHK Connected Disk" resource with its group; stopping and disconnecting remove
// them, and an emptied group with them. The types have no DLL here: they go online and offline at once.
TEST_F(VyrmgrcClusterPools, ServedAndConnectedDisksAreClusterResources) {
  IDiskServicesMgr* ds = nullptr;
  ASSERT_EQ(vyr_->QueryInterface(IID_IDiskServicesMgr, reinterpret_cast<void**>(&ds)), S_OK);
  std::unique_ptr<IDiskServicesMgr, void (*)(IDiskServicesMgr*)> release(ds, [](IDiskServicesMgr* p) { p->Release(); });
  std::vector<storageinfo> units = Offer();
  ASSERT_EQ(units.size(), 3u);
  WCHAR pool[33] = u"Pool1";
  ULONG rc = 1;
  ASSERT_EQ(ql_->MQlCreatePool(pool, nullptr, units.data(), 3, 64, 0, &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(ql_->MQlCreatePrimaryDisk(u"Pool1", u"Disk1", 4, 0, &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(ql_->MQlMapDriveLetter(u"Pool1", u"G:", u"Disk1", 0, &rc), S_OK) << std::hex << rc;

  // A letter is needed: nothing is made without one.
  EXPECT_EQ(ds->MDSStartService(0, 2, u"NoLetter", nullptr, 0, 0x40, &rc), E_UNEXPECTED);
  EXPECT_EQ(rc, ULONG(QL_BAD_DRIVE_LETTER));
  EXPECT_FALSE(ResourceExists(u"NoLetter"));
  EXPECT_FALSE(GroupExists(u"NoLetter"));

  // The pool's virtual disk: in the pool's group, depending on the pool's resource, restarted on failure.
  ASSERT_EQ(ds->MDSStartService('g', 0, u"Served1", nullptr, 0, 0x40, &rc), S_OK) << std::hex << rc;
  EXPECT_EQ(rc, 0u);
  HRESOURCE served = OpenClusterResource(cluster_, u"Served1");
  ASSERT_NE(served, nullptr);
  WCHAR owner[64] = {}, group[260] = {};
  DWORD owner_room = 64, group_room = 260;
  EXPECT_EQ(GetClusterResourceState(served, owner, &owner_room, group, &group_room), ClusterResourceOnline);
  EXPECT_EQ(std::u16string(group), u"Pool1");
  EXPECT_EQ(ResourceList(served, CLUSTER_RESOURCE_ENUM_DEPENDS), std::vector<std::u16string>{u"Pool1"});
  std::u16string disk_id;
  for (const cluster::Property& p : PrivateProperties(served))
    if (p.name == u"DiskID") p.AsString(&disk_id);
  EXPECT_EQ(disk_id, u"G");
  std::vector<uint8_t> out(4096);
  DWORD returned = 0, restart = 99;
  std::vector<cluster::Property> common;
  ASSERT_EQ(ClusterResourceControl(served, nullptr, CLUSCTL_RESOURCE_GET_COMMON_PROPERTIES, nullptr, 0, out.data(),
                                   DWORD(out.size()), &returned),
            0u);
  cluster::ParsePropertyList(out.data(), returned, &common);
  for (const cluster::Property& p : common)
    if (p.name == u"RestartAction") p.AsDword(&restart);
  EXPECT_EQ(restart, 1u);
  CloseClusterResource(served);

  // A letter the name space does not know: an ordinary disk, in a group of its own on the bound node.
  ASSERT_EQ(ds->MDSStartService('Q', 2, u"Served2", nullptr, 0, 0x40, &rc), S_OK) << std::hex << rc;
  HGROUP own = OpenClusterGroup(cluster_, u"Served2");
  ASSERT_NE(own, nullptr);
  owner_room = 64;
  GetClusterGroupState(own, owner, &owner_room);
  EXPECT_EQ(std::u16string(owner), u"NODEA");
  CloseClusterGroup(own);
  EXPECT_TRUE(ResourceExists(u"Served2"));

  // Stopping removes the resource, and the group it leaves empty; the pool's group stays.
  ASSERT_EQ(ds->MDSStopService(0, u"Served2", 0, &rc), S_OK) << std::hex << rc;
  EXPECT_FALSE(ResourceExists(u"Served2"));
  EXPECT_FALSE(GroupExists(u"Served2"));
  ASSERT_EQ(ds->MDSStopService(0, u"Served1", 0, &rc), S_OK) << std::hex << rc;
  EXPECT_FALSE(ResourceExists(u"Served1"));
  EXPECT_TRUE(GroupExists(u"Pool1"));
  EXPECT_TRUE(ResourceExists(u"Pool1"));
  // A disk not served: its resource cannot be opened.
  EXPECT_EQ(ds->MDSStopService(0, u"Served1", 0, &rc), E_UNEXPECTED);
  EXPECT_EQ(rc, ULONG(VYR_RESOURCE_OPEN_FAILED));

  // A connected disk: its group and resource on the bound node; the disk number is not written.
  ULONG disk_number = 12345;
  ASSERT_EQ(ds->MDCMountService(u"SERVER1", u"Disk7", nullptr, 0, &disk_number, &rc), S_OK) << std::hex << rc;
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(disk_number, 12345u);
  HRESOURCE connected = OpenClusterResource(cluster_, u"\\\\SERVER1\\Disk7");
  ASSERT_NE(connected, nullptr);
  owner_room = 64;
  group_room = 260;
  EXPECT_EQ(GetClusterResourceState(connected, owner, &owner_room, group, &group_room), ClusterResourceOnline);
  EXPECT_EQ(std::u16string(owner), u"NODEA");
  EXPECT_EQ(std::u16string(group), u"\\\\SERVER1\\Disk7");
  std::u16string server, disk;
  for (const cluster::Property& p : PrivateProperties(connected)) {
    if (p.name == u"Server name") p.AsString(&server);
    if (p.name == u"Network disk name") p.AsString(&disk);
  }
  EXPECT_EQ(server, u"SERVER1");
  EXPECT_EQ(disk, u"Disk7");
  CloseClusterResource(connected);
  ASSERT_EQ(ds->MDCDismountService(u"SERVER1", u"Disk7", 0, &rc), S_OK) << std::hex << rc;
  EXPECT_FALSE(ResourceExists(u"\\\\SERVER1\\Disk7"));
  EXPECT_FALSE(GroupExists(u"\\\\SERVER1\\Disk7"));
  EXPECT_EQ(ds->MDCDismountService(u"SERVER1", u"Disk7", 0, &rc), E_UNEXPECTED);
  EXPECT_NE(rc, 0u);

  ASSERT_EQ(ql_->MQlUnmapDriveLetter(u"Pool1", u"G:", u"Disk1", 0, &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(ql_->MQlDeleteDisk(u"Pool1", u"Disk1", &rc), S_OK);
  ASSERT_EQ(ql_->MQlDeletePool(u"Pool1", 0, &rc), S_OK) << std::hex << rc;
}

}  // namespace
}  // namespace zhk::e2e
