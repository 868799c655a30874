// The management object's pools on a two-node cluster of this machine: NODEA with two disks of its own
// and an image both nodes list (a shared bus), NODEB with the shared image only, both running the
// snapshot-disk driver and the management service. A program of NODEA creates a pool of the three
// units and finds the pool's group and resources in the cluster, grows it, keeps data and a snapshot on
// its disk, then deletes it; a failure while the cluster's view is built, or a unit the driver refuses
// to add, takes back what it made. The same two nodes without a cluster: a program of NODEA makes a
// pool on NODEB.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/guid.h"
#include "base/strings.h"
#include "client/durivivozu.h"
#include "qlapi/qlapi.h"
#include "cluster/api/clusapi.h"
#include "cluster/api/proplist.h"
#include "registry/store.h"
#include "service/namespace.h"
#include "service/tests/service_client.h"
#include "tests/e2e/cluster_fixture.h"
#include "tests/e2e/connected_object.h"
#include "ql_status.h"
#include "vyr_status.h"
#include "win32/device.h"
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
    if (cluster_) {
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
    }
    for (int i = 0; i < 2; ++i) {
      stores_.push_back(registry::Store::Open(roots_[size_t(i)] + "/registry.db"));
      setenv("ZHK_NODE_ROOT", roots_[size_t(i)].c_str(), 1);
      ASSERT_EQ(RunProgram(ZHK_VYRMGRS_PROGRAM, {cluster_ ? "/CLUSTER" : "/SERVICE"}), 0);
      ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", roots_[size_t(i)]}), 0);
    }
    for (int i = 1; i >= 0; --i) {
      OnNode(i);
      ASSERT_TRUE(WaitFor([] { return vyrmgrs::testing::ServiceState() == SERVICE_RUNNING; }, 60s)) << i;
    }
    if (cluster_) {
      ASSERT_TRUE(WaitFor([&] { return (cluster_handle_ = OpenCluster(u"NODEA")) != nullptr; }, 20s));
    }
    ASSERT_NO_FATAL_FAILURE(ConnectManagementObject(u"NODEA", cluster_, &vyr_, &ql_));
  }
  void TearDown() override {
    if (ql_) ql_->Release();
    if (vyr_) vyr_->Release();
    if (cluster_handle_) CloseCluster(cluster_handle_);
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
    HRESOURCE r = OpenClusterResource(cluster_handle_, name.c_str());
    if (r) CloseClusterResource(r);
    return r != nullptr;
  }
  bool GroupExists(const std::u16string& name) {
    HGROUP g = OpenClusterGroup(cluster_handle_, name.c_str());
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
  // "Pool1"'s resource is online and depends on the resources of exactly these units.
  void ExpectPoolOnlineOverUnits(const std::vector<storageinfo>& units) {
    HRESOURCE pool_resource = OpenClusterResource(cluster_handle_, u"Pool1");
    ASSERT_NE(pool_resource, nullptr);
    EXPECT_EQ(GetClusterResourceState(pool_resource, nullptr, nullptr, nullptr, nullptr), ClusterResourceOnline);
    std::vector<std::u16string> names;
    for (const storageinfo& u : units) names.push_back(u"Storage_" + GuidToString(u.gsiUnitId));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(ResourceList(pool_resource, CLUSTER_RESOURCE_ENUM_DEPENDS), names);
    CloseClusterResource(pool_resource);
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
  bool cluster_ = true;  // false: two nodes of this machine, each alone
  std::vector<std::unique_ptr<registry::Store>> stores_;
  HCLUSTER cluster_handle_ = nullptr;
  IDurivivozu2* vyr_ = nullptr;
  IQuilletMgr* ql_ = nullptr;
};

class VyrmgrcClusterFailingPool : public VyrmgrcClusterPools {
 protected:
  VyrmgrcClusterFailingPool() { failing_pool_ = true; }
};

class VyrmgrcTwoNodesAlone : public VyrmgrcClusterPools {
 protected:
  VyrmgrcTwoNodesAlone() { cluster_ = false; }
};

std::u16string UnitResource(const storageinfo& u) { return u"Storage_" + GuidToString(u.gsiUnitId); }

std::vector<UCHAR> Pattern(size_t bytes, ULONG seed) {
  std::vector<UCHAR> b(bytes);
  ULONG x = seed * 2654435761u + 7;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = UCHAR(x >> 16);
  }
  return b;
}

// Reads or writes `data` at `offset` of the disk behind a drive letter of this process's node.
bool TransferOnLetter(WCHAR letter, bool write, ULONGLONG offset, std::vector<UCHAR>* data) {
  const WCHAR drive[3] = {letter, u':', 0};
  WCHAR target[260] = {};
  int number = -1;
  if (QueryDosDeviceW(drive, target, 260) == 0 ||
      std::sscanf(ToUtf8(target).c_str(), "\\Device\\Harddisk%d", &number) != 1)
    return false;
  const std::u16string path = u"\\\\.\\PhysicalDrive" + FromUtf8(std::to_string(number));
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(offset);
  DWORD n = 0;
  BOOL ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) &&
            (write ? WriteFile(h, data->data(), DWORD(data->size()), &n, nullptr)
                   : ReadFile(h, data->data(), DWORD(data->size()), &n, nullptr));
  CloseHandle(h);
  return ok && n == data->size();
}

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
  HGROUP group = OpenClusterGroup(cluster_handle_, u"Pool1");
  ASSERT_NE(group, nullptr);
  WCHAR owner[64] = {};
  DWORD room = 64;
  GetClusterGroupState(group, owner, &room);
  EXPECT_EQ(std::u16string(owner), u"NODEA");
  CloseClusterGroup(group);
  ExpectPoolOnlineOverUnits(units);
  for (const storageinfo& u : units) {
    SCOPED_TRACE(ToUtf8(UnitResource(u)));
    HRESOURCE r = OpenClusterResource(cluster_handle_, UnitResource(u).c_str());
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
// them, and an emptied group with them; a pool deleted under a served disk leaves it and the group.
// The types have no DLL here: they go online and offline at once.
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

  // A pool that is not online (still coming online, or offline) has no disk behind the letter yet: the
  // serve says the disk is off line and makes nothing.
  HGROUP pool_group = OpenClusterGroup(cluster_handle_, u"Pool1");
  ASSERT_NE(pool_group, nullptr);
  ASSERT_EQ(OfflineClusterGroup(pool_group), 0u);
  EXPECT_EQ(GetClusterGroupState(pool_group, nullptr, nullptr), ClusterGroupOffline);
  EXPECT_EQ(ds->MDSStartService('g', 0, u"Served0", nullptr, 0, 0x40, &rc), E_UNEXPECTED);
  EXPECT_EQ(rc, 0x80000010u);
  EXPECT_FALSE(ResourceExists(u"Served0"));
  ASSERT_EQ(OnlineClusterGroup(pool_group, nullptr), 0u);
  EXPECT_EQ(GetClusterGroupState(pool_group, nullptr, nullptr), ClusterGroupOnline);
  CloseClusterGroup(pool_group);

  // The pool's virtual disk: in the pool's group, depending on the pool's resource, restarted on failure.
  ASSERT_EQ(ds->MDSStartService('g', 0, u"Served1", nullptr, 0, 0x40, &rc), S_OK) << std::hex << rc;
  EXPECT_EQ(rc, 0u);
  HRESOURCE served = OpenClusterResource(cluster_handle_, u"Served1");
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
  HGROUP own = OpenClusterGroup(cluster_handle_, u"Served2");
  ASSERT_NE(own, nullptr);
  owner_room = 64;
  GetClusterGroupState(own, owner, &owner_room);
  EXPECT_EQ(std::u16string(owner), u"NODEA");
  CloseClusterGroup(own);
  EXPECT_TRUE(ResourceExists(u"Served2"));

  // Stopping removes the resource, and the group it leaves empty.
  ASSERT_EQ(ds->MDSStopService(0, u"Served2", 0, &rc), S_OK) << std::hex << rc;
  EXPECT_FALSE(ResourceExists(u"Served2"));
  EXPECT_FALSE(GroupExists(u"Served2"));

  // A connected disk: its group and resource on the bound node; the disk number is not written.
  ULONG disk_number = 12345;
  ASSERT_EQ(ds->MDCMountService(u"SERVER1", u"Disk7", nullptr, 0, &disk_number, &rc), S_OK) << std::hex << rc;
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(disk_number, 12345u);
  HRESOURCE connected = OpenClusterResource(cluster_handle_, u"\\\\SERVER1\\Disk7");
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

  // The pool deleted while a served disk lives in its group: the pool's resources go, the served disk
  // and the group stay, the served disk online again and depending on nothing.
  ASSERT_EQ(ql_->MQlUnmapDriveLetter(u"Pool1", u"G:", u"Disk1", 0, &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(ql_->MQlDeleteDisk(u"Pool1", u"Disk1", &rc), S_OK);
  ASSERT_EQ(ql_->MQlDeletePool(u"Pool1", 0, &rc), S_OK) << std::hex << rc;
  EXPECT_FALSE(ResourceExists(u"Pool1"));
  for (const storageinfo& u : units) EXPECT_FALSE(ResourceExists(UnitResource(u)));
  EXPECT_TRUE(GroupExists(u"Pool1"));
  served = OpenClusterResource(cluster_handle_, u"Served1");
  ASSERT_NE(served, nullptr);
  group_room = 260;
  owner_room = 64;
  EXPECT_EQ(GetClusterResourceState(served, owner, &owner_room, group, &group_room), ClusterResourceOnline);
  EXPECT_EQ(std::u16string(group), u"Pool1");
  EXPECT_TRUE(ResourceList(served, CLUSTER_RESOURCE_ENUM_DEPENDS).empty());
  CloseClusterResource(served);
  // Stopping it now empties the pool's old group, which goes with it.
  ASSERT_EQ(ds->MDSStopService(0, u"Served1", 0, &rc), S_OK) << std::hex << rc;
  EXPECT_FALSE(ResourceExists(u"Served1"));
  EXPECT_FALSE(GroupExists(u"Pool1"));
  // A disk not served: its resource cannot be opened.
  EXPECT_EQ(ds->MDSStopService(0, u"Served1", 0, &rc), E_UNEXPECTED);
  EXPECT_EQ(rc, ULONG(VYR_RESOURCE_OPEN_FAILED));
}

// A pool grown while its resource is online, a virtual disk on its owner carrying data through its
// device, a snapshot that keeps the first data while the disk is overwritten, the object's view of the
// pool equal to the driver's, and images the offline checker accepts. Then, with NODEB down, the units
// cannot be offered cluster-wide but NODEA's own are offered as local.
TEST_F(VyrmgrcClusterPools, APoolGrowsAndItsDiskAndSnapshotKeepTheirData) {
  std::vector<storageinfo> units = Offer();
  ASSERT_EQ(units.size(), 3u);
  WCHAR pool[33] = u"Pool1";
  ULONG rc = 1;
  ASSERT_EQ(ql_->MQlCreatePool(pool, nullptr, units.data(), 2, 64, 0, &rc), S_OK) << std::hex << rc;
  // Beyond eight units nothing changes: no unit resource, no reservation, the pool's dependencies kept.
  storageinfo seven[7];
  for (auto& s : seven) s = units[2];
  EXPECT_EQ(ql_->MQlAddStorageUnits(u"Pool1", seven, 7, &rc), E_UNEXPECTED);
  EXPECT_EQ(rc, ULONG(QL_TOO_MANY_UNITS));
  EXPECT_FALSE(ResourceExists(UnitResource(units[2])));
  EXPECT_EQ(AvailableOn(u"NODEA"), 1u);
  ExpectPoolOnlineOverUnits({units[0], units[1]});
  // The third unit (local to NODEA) joins the online pool: its resource is started, then depended on.
  ASSERT_EQ(ql_->MQlAddStorageUnits(u"Pool1", &units[2], 1, &rc), S_OK) << std::hex << rc;
  ExpectPoolOnlineOverUnits(units);
  HRESOURCE added = OpenClusterResource(cluster_handle_, UnitResource(units[2]).c_str());
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(GetClusterResourceState(added, nullptr, nullptr, nullptr, nullptr), ClusterResourceOnline);
  EXPECT_EQ(ResourceList(added, CLUSTER_RESOURCE_ENUM_NODES), std::vector<std::u16string>{u"NODEA"});
  CloseClusterResource(added);
  EXPECT_EQ(AvailableOn(u"NODEA"), 0u);
  _qlresourcename listed[8] = {};
  ULONG count = 0;
  ASSERT_EQ(ql_->MQlListResource(nullptr, u"Pool1", 4, listed, 8, &count, &rc), S_OK) << std::hex << rc;
  EXPECT_EQ(count, 3u);

  // Data through the virtual disk's device on the pool's owner, and a snapshot of it.
  ASSERT_EQ(ql_->MQlCreatePrimaryDisk(u"Pool1", u"Disk1", 4, 0, &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(ql_->MQlMapDriveLetter(u"Pool1", u"G:", u"Disk1", 0, &rc), S_OK) << std::hex << rc;
  std::vector<UCHAR> first = Pattern(256 << 10, 1), second = Pattern(256 << 10, 2);
  ASSERT_TRUE(TransferOnLetter(u'G', true, 1 << 20, &first)) << GetLastError();
  ASSERT_EQ(ql_->MQlCreateSnapshot(u"Pool1", u"Disk1", u"Snap1", 0, &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(ql_->MQlMapDriveLetter(u"Pool1", u"S:", u"Snap1", 0, &rc), S_OK) << std::hex << rc;
  ASSERT_TRUE(TransferOnLetter(u'G', true, 1 << 20, &second)) << GetLastError();
  std::vector<UCHAR> read(first.size());
  ASSERT_TRUE(TransferOnLetter(u'S', false, 1 << 20, &read)) << GetLastError();
  EXPECT_TRUE(read == first) << "the snapshot keeps the data it was taken with";
  ASSERT_TRUE(TransferOnLetter(u'G', false, 1 << 20, &read)) << GetLastError();
  EXPECT_TRUE(read == second) << "the disk reads what was written last";

  // The object's records of the pool, its disk, snapshot and units are the driver's.
  _qlgetresource all[8] = {};
  ASSERT_EQ(ql_->MQlGetAllResourceInfo(u"Pool1", all, 8, &count, &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(count, 6u);
  std::vector<ULONG> types;
  std::vector<std::u16string> disks;
  for (ULONG i = 0; i < count; ++i) {
    SCOPED_TRACE(ToUtf8(all[i].geResourceHdr.geResourceName));
    types.push_back(all[i].geResourceType);
    if (all[i].geResourceType == 1) disks.emplace_back(all[i].geResourceHdr.geResourceName);
    _qlgetresource direct{};
    const WCHAR* name = all[i].geResourceType == 2 ? u"Pool1" : all[i].geResourceHdr.geResourceName;
    ASSERT_EQ(QlGetResourceInfo(u"Pool1", all[i].geResourceType, name, sizeof direct, &direct), 0u);
    EXPECT_EQ(std::memcmp(&direct, &all[i], sizeof direct), 0);
  }
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<ULONG>{1, 1, 2, 4, 4, 4})) << "the pool, its disk and snapshot, its three units";
  std::sort(disks.begin(), disks.end());
  EXPECT_EQ(disks, (std::vector<std::u16string>{u"Disk1", u"Snap1"}));

  // The offline checker reads the pool from the units' images as they stand.
  std::vector<std::string> images;
  for (const storageinfo& u : units)
    images.push_back(u.gsiUnitType == 2 ? base_ + "/shared.img"
                                        : roots_[0] + "/disks/disk" + std::to_string(u.gsiUnitNumber) + ".img");
  std::string report;
  EXPECT_EQ(RunProgram(QL_POOLCHECK_PATH, images, &report), 0) << report;

  ASSERT_EQ(ql_->MQlUnmapDriveLetter(u"Pool1", u"S:", u"Snap1", 0, &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(ql_->MQlUnmapDriveLetter(u"Pool1", u"G:", u"Disk1", 0, &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(ql_->MQlDeleteDisk(u"Pool1", u"Snap1", &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(ql_->MQlDeleteDisk(u"Pool1", u"Disk1", &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(ql_->MQlDeletePool(u"Pool1", 0, &rc), S_OK) << std::hex << rc;
  EXPECT_FALSE(GroupExists(u"Pool1"));
  for (const storageinfo& u : units) EXPECT_FALSE(ResourceExists(UnitResource(u)));
  EXPECT_EQ(AvailableOn(u"NODEA"), 3u);
  EXPECT_EQ(AvailableOn(u"NODEB"), 1u);

  // NODEB down: no unit can be told shared, so none is offered cluster-wide (and none gets a new
  // identity); NODEA alone offers its three as local.
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", roots_[1]}), 0);
  LONG state = 0;
  ASSERT_TRUE(
      WaitFor([&] { return vyr_->MVyrGetClusterNodeState(u"NODEB", &state, &rc) == S_OK && state != 0; }, 30s));
  storageinfo offered[8] = {};
  EXPECT_EQ(ql_->MQlGetAvailableStorageUnits(nullptr, offered, 8, &count, 0, &rc), E_UNEXPECTED);
  EXPECT_EQ(rc, 0x21000042u);
  EXPECT_EQ(ql_->MQlGetAvailableStorageUnits(nullptr, offered, 8, &count, 1, &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(count, 3u);
  for (ULONG i = 0; i < count; ++i) EXPECT_EQ(offered[i].gsiUnitType, 1u) << i;
}

// A unit the driver refuses after its reservations and its resource were made (the caller's record
// names a disk that the pool holds already, as after a renumbering since the offer): the unit's
// resource goes again (its dependency, then the resource itself), its reservations on every node that
// held one are released, the call answers the driver's status, and the pool keeps its unit and
// resources. The same units, named rightly, then join the pool.
TEST_F(VyrmgrcClusterPools, AUnitTheDriverRefusesLeavesThePoolAsItWas) {
  std::vector<storageinfo> units = Offer();
  ASSERT_EQ(units.size(), 3u);
  WCHAR pool[33] = u"Pool1";
  ULONG rc = 1;
  ASSERT_EQ(ql_->MQlCreatePool(pool, nullptr, &units[1], 1, 64, 0, &rc), S_OK) << std::hex << rc;
  // The shared unit (reserved on both nodes, its resource owned by either) and the other local one.
  for (const storageinfo& unit : {units[0], units[2]}) {
    SCOPED_TRACE(ToUtf8(UnitResource(unit)));
    storageinfo stale = unit;
    stale.gsiUnitNumber = units[1].gsiUnitNumber;
    EXPECT_EQ(ql_->MQlAddStorageUnits(u"Pool1", &stale, 1, &rc), E_UNEXPECTED);
    EXPECT_EQ(rc, ULONG(QL_BAD_UNIT_NUMBER));
    EXPECT_FALSE(ResourceExists(UnitResource(unit)));
    for (int node : {1, 0}) {
      OnNode(node);
      EXPECT_FALSE(HasEntry(vyrmgrs::UnitEntryName(unit.gsiUnitId))) << "reserved on node " << node;
    }
    EXPECT_EQ(AvailableOn(u"NODEA"), 2u);
    EXPECT_EQ(AvailableOn(u"NODEB"), 1u);
    ExpectPoolOnlineOverUnits({units[1]});
    HRESOURCE kept = OpenClusterResource(cluster_handle_, UnitResource(units[1]).c_str());
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(GetClusterResourceState(kept, nullptr, nullptr, nullptr, nullptr), ClusterResourceOnline);
    CloseClusterResource(kept);
    _qlresourcename listed[8] = {};
    ULONG count = 0;
    ASSERT_EQ(ql_->MQlListResource(nullptr, u"Pool1", 4, listed, 8, &count, &rc), S_OK) << std::hex << rc;
    EXPECT_EQ(count, 1u);
  }
  // Nothing of the refused adds holds the units: both join the pool.
  storageinfo both[2] = {units[0], units[2]};
  ASSERT_EQ(ql_->MQlAddStorageUnits(u"Pool1", both, 2, &rc), S_OK) << std::hex << rc;
  ExpectPoolOnlineOverUnits(units);
  EXPECT_EQ(AvailableOn(u"NODEA"), 0u);
  EXPECT_EQ(AvailableOn(u"NODEB"), 0u);
}

// A creation cut off after the pool was made and before its resource (with or without the pool's
// group yet) leaves a pool the cluster knows nothing of, bound on the node that made it: deleting it
// deletes it there, releases its units on both nodes and takes the empty group with it. One cut off
// after the resource and before its units' resources is deleted through the resource.
TEST_F(VyrmgrcClusterPools, APoolLeftWithoutItsResourceIsDeleted) {
  for (int made : {0, 1, 2}) {
    const bool group = made > 0;
    SCOPED_TRACE(made == 2 ? "with its resource" : group ? "with its group" : "without a group");
    std::vector<storageinfo> units = Offer();
    ASSERT_EQ(units.size(), 3u);
    ULONG rc = 1;
    for (size_t i = 0; i < 2; ++i) ASSERT_EQ(ql_->MQlReserveStorageUnit(&units[i], 0, &rc), S_OK) << std::hex << rc;
    OnNode(0);
    WCHAR pool[33] = u"Pool1";
    ASSERT_EQ(vyrmgrs::testing::CallService(
                  [&](handle_t b) { return ::RpcQlCreatePool(b, pool, units.data(), 2, 64, QL_POOL_CREATE); }),
              0u);
    if (group) {
      HGROUP g = CreateClusterGroup(cluster_handle_, u"Pool1");
      ASSERT_NE(g, nullptr);
      if (made == 2) {
        HRESOURCE r = CreateClusterResource(g, u"Pool1", u"ZHK Pool", 0);
        ASSERT_NE(r, nullptr);
        CloseClusterResource(r);
      }
      CloseClusterGroup(g);
    }
    ASSERT_EQ(ql_->MQlDeletePool(u"Pool1", 0, &rc), S_OK) << std::hex << rc;
    EXPECT_FALSE(HasEntry(u"Pool1"));
    EXPECT_FALSE(GroupExists(u"Pool1"));
    for (int node : {1, 0}) {
      OnNode(node);
      for (size_t i = 0; i < 2; ++i) EXPECT_FALSE(HasEntry(vyrmgrs::UnitEntryName(units[i].gsiUnitId))) << node;
    }
    EXPECT_EQ(AvailableOn(u"NODEA"), 3u);
    EXPECT_EQ(AvailableOn(u"NODEB"), 1u);
  }
  // A pool that no node holds and the cluster does not know stays refused, as before.
  ULONG rc = 0;
  EXPECT_EQ(ql_->MQlDeletePool(u"Pool1", 0, &rc), E_UNEXPECTED);
  EXPECT_EQ(rc, ULONG(VYR_RESOURCE_OPEN_FAILED));
}

// Without a cluster a program of NODEA makes a pool on NODEB from NODEB's unit; the pool is NODEB's
// alone. Its disk and snapshot are made through a connection to NODEB (a pool's calls go to the bound
// node when there is no cluster to name the pool's owner), and NODEB's unit is offered again after.
TEST_F(VyrmgrcTwoNodesAlone, APoolIsMadeOnAnotherNodeAndUsedThere) {
  storageinfo units[4] = {};
  ULONG count = 0, rc = 1;
  ASSERT_EQ(ql_->MQlGetAvailableStorageUnits(u"NODEB", units, 4, &count, 0, &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(units[0].gsiUnitType, 1u);
  WCHAR pool[33] = u"PoolB";
  ASSERT_EQ(ql_->MQlCreatePool(pool, u"NODEB", units, 1, 64, 0, &rc), S_OK) << std::hex << rc;
  _qlresourcename names[4] = {};
  ULONG listed = 0;
  ASSERT_EQ(ql_->MQlListResource(u"NODEB", nullptr, 2, names, 4, &listed, &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(listed, 1u);
  EXPECT_EQ(std::u16string(names[0].Name), u"PoolB");
  ASSERT_EQ(ql_->MQlListResource(nullptr, nullptr, 2, names, 4, &listed, &rc), S_OK) << std::hex << rc;
  EXPECT_EQ(listed, 0u) << "NODEA has no pool";
  EXPECT_EQ(AvailableOn(u"NODEB"), 0u);
  OnNode(1);
  EXPECT_TRUE(HasEntry(vyrmgrs::UnitEntryName(units[0].gsiUnitId))) << "reserved in NODEB's name space";
  OnNode(0);
  EXPECT_FALSE(HasEntry(vyrmgrs::UnitEntryName(units[0].gsiUnitId)));

  LONG member = 1;
  ASSERT_EQ(vyr_->MVyrConnect(u"NODEB", &member, 0, &rc), S_OK) << std::hex << rc;
  EXPECT_EQ(member, 0);
  ASSERT_EQ(ql_->MQlCreatePrimaryDisk(u"PoolB", u"Disk1", 4, 0, &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(ql_->MQlCreateSnapshot(u"PoolB", u"Disk1", u"Snap1", 0, &rc), S_OK) << std::hex << rc;
  _qlgetresource snap{};
  ASSERT_EQ(ql_->MQlGetResourceInfo(u"PoolB", 3, u"Snap1", &snap, &rc), S_OK) << std::hex << rc;
  EXPECT_EQ(snap.geResourceType, 3u);
  EXPECT_EQ(std::u16string(snap.geResourceHdr.geResourceName), u"Snap1");
  ASSERT_EQ(ql_->MQlListResource(nullptr, u"PoolB", 1, names, 4, &listed, &rc), S_OK) << std::hex << rc;
  EXPECT_EQ(listed, 2u);
  ASSERT_EQ(ql_->MQlDeleteDisk(u"PoolB", u"Snap1", &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(ql_->MQlDeleteDisk(u"PoolB", u"Disk1", &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(ql_->MQlDeletePool(u"PoolB", 0, &rc), S_OK) << std::hex << rc;
  EXPECT_EQ(AvailableOn(u"NODEB"), 1u);
}

}  // namespace
}  // namespace zhk::e2e
