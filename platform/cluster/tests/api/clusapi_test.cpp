// The cluster API library against a cluster service run in this process on a temporary cluster
// database: every function's refusals, rooms and ends, notifications and the cluster registry.
#include "cluster/api/clusapi.h"
#include "cluster/api/proplist.h"
#include "cluster/resutil/resutil.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "base/strings.h"
#include "base/test_user.h"
#include "cluster/service/cluster_service.h"
#include "rpc/client.h"
#include "rpc/rpc.h"
#include "tests/e2e/spawn.h"
#include "cluster/tests/inprocess_cluster.h"
#include "cluster/tests/node_end_point.h"
#include "win32/errors.h"

namespace zhk::cluster {
namespace {

// Gives the tests a group with two dependent resources on top of the base class, from which they
// take the open cluster handle, the service and the temporary folder. A test calls MakeGroup
// itself when it needs the group; until then the three handles are null. The tests then drive the
// API through these handles, and where another node or a caller is needed they write to the
// cluster database directly or start zhk-cluster as its own process. The destruction of a handle
// and of the object behind it are separate steps, so a test that deletes the objects still closes
// its handles.
class ClusApiTest : public InProcessClusterTest {
 protected:
  // Group G1 with resources DISK and POOL (POOL depends on DISK).
  void MakeGroup() {
    group_ = CreateClusterGroup(cluster_, u"G1");
    ASSERT_NE(group_, nullptr) << GetLastError();
    disk_ = CreateClusterResource(group_, u"DISK", u"Plain", 0);
    pool_ = CreateClusterResource(group_, u"POOL", u"Plain", 0);
    ASSERT_TRUE(disk_ && pool_);
    // The dependent comes first and its provider second. The direction matters to the tests:
    // bringing POOL online brings DISK up before it, taking DISK offline takes POOL along, and the
    // reverse dependency would close a circle.
    ASSERT_EQ(AddClusterResourceDependency(pool_, disk_), 0u);
  }
  // Null for both name rooms asks for the state alone, so no room can be too short and the answer
  // is the state or -1.
  LONG ResourceState(HRESOURCE r) { return GetClusterResourceState(r, nullptr, nullptr, nullptr, nullptr); }

  HGROUP group_ = nullptr;
  HRESOURCE disk_ = nullptr, pool_ = nullptr;
};

TEST_F(ClusApiTest, ClusterNameNodesAndEnumerations) {
  WCHAR name[32];
  // "ZCLUS" needs 6 characters with its terminator, so a room of 3 is refused. The call then
  // overwrites cch with 5, the length without the terminator; a caller has to add 1 before it
  // allocates.
  DWORD cch = 3;
  EXPECT_EQ(GetClusterInformation(cluster_, name, &cch, nullptr), ERROR_MORE_DATA);
  EXPECT_EQ(cch, 5u) << "the room needed, less the terminator";
  // cch goes in as the room and comes back as the length, so it has to be set again before each
  // call that reuses it.
  cch = 32;
  ASSERT_EQ(GetClusterInformation(cluster_, name, &cch, nullptr), 0u);
  EXPECT_EQ(std::u16string(name), u"ZCLUS");
  EXPECT_EQ(cch, 5u);

  // Lower case on purpose: the node is NODEA, and names are matched without regard to case.
  HNODE a = OpenClusterNode(cluster_, u"nodea");
  HNODE b = OpenClusterNode(cluster_, u"NODEB");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(GetClusterNodeState(a), ClusterNodeUp);
  EXPECT_EQ(GetClusterNodeState(b), ClusterNodeDown) << "NODEB never renewed a lease";
  EXPECT_EQ(OpenClusterNode(cluster_, u"NODEZ"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CLUSTER_NODE_NOT_FOUND);

  MakeGroup();
  // One enumeration can cover several kinds. The kinds come back in the order of the list below,
  // nodes, resources, then groups, and not in the order in which the flags are written here.
  HCLUSENUM e = ClusterOpenEnum(cluster_, CLUSTER_ENUM_NODE | CLUSTER_ENUM_GROUP | CLUSTER_ENUM_RESOURCE);
  ASSERT_NE(e, nullptr);
  std::vector<std::pair<DWORD, std::u16string>> seen;
  DWORD i = 0, type = 0;
  // Only ERROR_NO_MORE_ITEMS ends the loop. Any other code fails the test, so an error half way
  // cannot pass for a short list.
  for (;; ++i) {
    cch = 32;
    DWORD r = ClusterEnum(e, i, &type, name, &cch);
    if (r == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(r, 0u);
    seen.push_back({type, name});
  }
  std::vector<std::pair<DWORD, std::u16string>> want = {
      {CLUSTER_ENUM_NODE, u"NODEA"},      {CLUSTER_ENUM_NODE, u"NODEB"},  {CLUSTER_ENUM_RESOURCE, u"DISK"},
      {CLUSTER_ENUM_RESOURCE, u"POOL"},   {CLUSTER_ENUM_GROUP, u"Cluster Group"}, {CLUSTER_ENUM_GROUP, u"G1"}};
  EXPECT_EQ(seen, want);
  // Index 0 is NODEA, 5 characters. The enumeration is read by index, so an item can be asked for
  // again after the end was reached.
  cch = 2;
  EXPECT_EQ(ClusterEnum(e, 0, &type, name, &cch), ERROR_MORE_DATA);
  EXPECT_EQ(cch, 5u);
  EXPECT_EQ(ClusterCloseEnum(e), 0u);

  // A group's resources; a resource's dependencies, dependents and possible owners.
  HGROUPENUM ge = ClusterGroupOpenEnum(group_, CLUSTER_GROUP_ENUM_CONTAINS);
  // Index 1 is the second of the two resources; index 2 is then just past the end.
  cch = 32;
  ASSERT_EQ(ClusterGroupEnum(ge, 1, &type, name, &cch), 0u);
  EXPECT_EQ(std::u16string(name), u"POOL");
  EXPECT_EQ(ClusterGroupEnum(ge, 2, &type, name, &cch), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(ClusterGroupCloseEnum(ge), 0u);
  // POOL's provider and its possible owners in one pass. No owner was ever added to POOL, yet both
  // nodes are listed: a new resource may run on every node of this cluster.
  HRESENUM re = ClusterResourceOpenEnum(pool_, CLUSTER_RESOURCE_ENUM_DEPENDS | CLUSTER_RESOURCE_ENUM_NODES);
  seen.clear();
  // This loop stops at any code other than 0; the comparison with the wanted list is what catches
  // an early stop.
  for (i = 0;; ++i) {
    cch = 32;
    if (ClusterResourceEnum(re, i, &type, name, &cch) != 0) break;
    seen.push_back({type, name});
  }
  want = {{CLUSTER_RESOURCE_ENUM_DEPENDS, u"DISK"}, {CLUSTER_RESOURCE_ENUM_NODES, u"NODEA"},
          {CLUSTER_RESOURCE_ENUM_NODES, u"NODEB"}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(ClusterResourceCloseEnum(re), 0u);
  CloseClusterNode(a);
  CloseClusterNode(b);
}

// Every function answers ERROR_INVALID_HANDLE for a closed handle and for one of another kind.
TEST_F(ClusApiTest, ClosedAndForeignHandlesAnswer6) {
  MakeGroup();
  // Each closed handle is opened and closed first, so its value is one that was good a moment ago
  // and not an arbitrary number.
  HCLUSTER closed_cluster = OpenCluster(nullptr);
  ASSERT_TRUE(CloseCluster(closed_cluster));
  HGROUP closed_group = OpenClusterGroup(cluster_, u"G1");
  ASSERT_TRUE(CloseClusterGroup(closed_group));
  HRESOURCE closed_res = OpenClusterResource(cluster_, u"DISK");
  ASSERT_TRUE(CloseClusterResource(closed_res));
  HKEY closed_key = GetClusterKey(cluster_, KEY_ALL_ACCESS);
  ASSERT_EQ(ClusterRegCloseKey(closed_key), 0);
  HCHANGE closed_port = CreateClusterNotifyPort(nullptr, cluster_, CLUSTER_CHANGE_GROUP_STATE, 1);
  ASSERT_TRUE(CloseClusterNotifyPort(closed_port));
  // These handles are live but of another kind, so a check that a handle is open is not enough to
  // refuse them: its kind has to be checked too. They are the fixture's own handles, so a call
  // that wrongly took one could close or change an object the test still uses.
  auto foreign_group = reinterpret_cast<HGROUP>(disk_);
  auto foreign_res = reinterpret_cast<HRESOURCE>(group_);
  auto foreign_cluster = reinterpret_cast<HCLUSTER>(group_);
  auto foreign_node = reinterpret_cast<HNODE>(group_);
  auto foreign_key = reinterpret_cast<HKEY>(cluster_);
  WCHAR name[64];
  DWORD cch = 64, type = 0;
  BYTE data[16];
  DWORD cb = sizeof data;
  HKEY out = nullptr;

  struct Case {
    const char* what;
    std::function<DWORD()> call;
  };
  // The API reports failure in three ways: a code, a null handle, or FALSE, the last two with the
  // code in GetLastError. These wrappers turn all three into one DWORD, where 0 means the call
  // went through and so fails the comparison below.
  auto dword = [](DWORD v) { return v; };
  auto handle = [](const void* h) { return h ? 0u : GetLastError(); };
  auto boolean = [](BOOL b) { return b ? 0u : GetLastError(); };
  // Eight passes pair closed and foreign handles of the three kinds, so a refusal cannot depend on
  // which of the two wrong kinds the other arguments hold.
  for (HCLUSTER c : {closed_cluster, foreign_cluster}) {
    for (HGROUP g : {closed_group, foreign_group}) {
      for (HRESOURCE r : {closed_res, foreign_res}) {
        // Key and port follow the cluster handle: closed with the closed one, foreign with the
        // foreign one. They need no loops of their own.
        HKEY k = c == closed_cluster ? closed_key : foreign_key;
        HCHANGE p = c == closed_cluster ? closed_port : reinterpret_cast<HCHANGE>(group_);
        // The table is built anew in each pass because its calls capture this pass's c, g, r, k
        // and p by reference. Where a function takes two handles, some rows pass a good first
        // handle and a bad second one, such as removing a dependency from pool_, so that the
        // second argument is checked as well.
        Case cases[] = {
            {"CloseCluster", [&] { return boolean(CloseCluster(c)); }},
            {"GetClusterInformation", [&] { return dword(GetClusterInformation(c, name, &cch, nullptr)); }},
            {"GetClusterKey", [&] { return handle(GetClusterKey(c, 0)); }},
            {"OpenClusterNode", [&] { return handle(OpenClusterNode(c, u"NODEA")); }},
            {"GetClusterNodeState", [&] { return GetClusterNodeState(foreign_node) == -1 ? GetLastError() : 0u; }},
            {"CloseClusterNode", [&] { return boolean(CloseClusterNode(foreign_node)); }},
            {"ClusterOpenEnum", [&] { return handle(ClusterOpenEnum(c, CLUSTER_ENUM_NODE)); }},
            {"ClusterEnum", [&] { return dword(ClusterEnum(reinterpret_cast<HCLUSENUM>(g), 0, &type, name, &cch)); }},
            {"ClusterCloseEnum", [&] { return dword(ClusterCloseEnum(reinterpret_cast<HCLUSENUM>(g))); }},
            {"CreateClusterGroup", [&] { return handle(CreateClusterGroup(c, u"NEW")); }},
            {"OpenClusterGroup", [&] { return handle(OpenClusterGroup(c, u"G1")); }},
            {"MoveClusterGroup", [&] { return dword(MoveClusterGroup(g, nullptr)); }},
            {"OnlineClusterGroup", [&] { return dword(OnlineClusterGroup(g, nullptr)); }},
            {"OfflineClusterGroup", [&] { return dword(OfflineClusterGroup(g)); }},
            {"DeleteClusterGroup", [&] { return dword(DeleteClusterGroup(g)); }},
            {"CloseClusterGroup", [&] { return boolean(CloseClusterGroup(g)); }},
            {"GetClusterGroupState", [&] { return GetClusterGroupState(g, name, &cch) == -1 ? GetLastError() : 0u; }},
            {"ClusterGroupOpenEnum", [&] { return handle(ClusterGroupOpenEnum(g, 1)); }},
            {"ClusterGroupEnum", [&] { return dword(ClusterGroupEnum(reinterpret_cast<HGROUPENUM>(r), 0, &type, name, &cch)); }},
            {"ClusterGroupCloseEnum", [&] { return dword(ClusterGroupCloseEnum(reinterpret_cast<HGROUPENUM>(r))); }},
            {"CreateClusterResource", [&] { return handle(CreateClusterResource(g, u"NEW", u"Plain", 0)); }},
            {"OpenClusterResource", [&] { return handle(OpenClusterResource(c, u"DISK")); }},
            {"OnlineClusterResource", [&] { return dword(OnlineClusterResource(r)); }},
            {"OfflineClusterResource", [&] { return dword(OfflineClusterResource(r)); }},
            {"DeleteClusterResource", [&] { return dword(DeleteClusterResource(r)); }},
            {"CloseClusterResource", [&] { return boolean(CloseClusterResource(r)); }},
            {"GetClusterResourceState",
             [&] { return GetClusterResourceState(r, nullptr, nullptr, nullptr, nullptr) == -1 ? GetLastError() : 0u; }},
            {"AddClusterResourceDependency", [&] { return dword(AddClusterResourceDependency(r, disk_)); }},
            {"RemoveClusterResourceDependency", [&] { return dword(RemoveClusterResourceDependency(pool_, r)); }},
            {"AddClusterResourceNode", [&] { return dword(AddClusterResourceNode(r, foreign_node)); }},
            {"RemoveClusterResourceNode", [&] { return dword(RemoveClusterResourceNode(disk_, foreign_node)); }},
            {"ClusterResourceOpenEnum", [&] { return handle(ClusterResourceOpenEnum(r, 1)); }},
            {"ClusterResourceEnum", [&] { return dword(ClusterResourceEnum(reinterpret_cast<HRESENUM>(g), 0, &type, name, &cch)); }},
            {"ClusterResourceCloseEnum", [&] { return dword(ClusterResourceCloseEnum(reinterpret_cast<HRESENUM>(g))); }},
            {"ClusterResourceControl",
             [&] { return dword(ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_GET_NAME, nullptr, 0, name, 128, &cb)); }},
            {"GetClusterResourceKey", [&] { return handle(GetClusterResourceKey(r, 0)); }},
            {"CreateClusterNotifyPort", [&] { return handle(CreateClusterNotifyPort(nullptr, c, 256, 0)); }},
            {"GetClusterNotify", [&] { return dword(GetClusterNotify(p, nullptr, &type, name, &cch, 0)); }},
            {"CloseClusterNotifyPort", [&] { return boolean(CloseClusterNotifyPort(p)); }},
            {"ClusterRegOpenKey", [&] { return dword(DWORD(ClusterRegOpenKey(k, u"X", 0, &out))); }},
            {"ClusterRegCreateKey", [&] { return dword(DWORD(ClusterRegCreateKey(k, u"X", 0, 0, nullptr, &out, nullptr))); }},
            {"ClusterRegQueryValue", [&] { return dword(DWORD(ClusterRegQueryValue(k, u"V", &type, data, &cb))); }},
            {"ClusterRegSetValue", [&] { return dword(ClusterRegSetValue(k, u"V", REG_BINARY, data, 1)); }},
            {"ClusterRegEnumValue", [&] { return dword(ClusterRegEnumValue(k, 0, name, &cch, &type, data, &cb)); }},
            {"ClusterRegEnumKey", [&] { return dword(DWORD(ClusterRegEnumKey(k, 0, name, &cch, nullptr))); }},
            {"ClusterRegDeleteValue", [&] { return dword(DWORD(ClusterRegDeleteValue(k, u"V"))); }},
            {"ClusterRegCloseKey", [&] { return dword(DWORD(ClusterRegCloseKey(k))); }},
            {"ClusterRegCreateValueIfAbsent", [&] { return dword(ClusterRegCreateValueIfAbsent(k, u"V", REG_BINARY, data, 1)); }},
        };
        for (const Case& t : cases) {
          // Cleared so that a 6 left by the previous case cannot stand in for a call that fails
          // without setting the error.
          SetLastError(0);
          // The calls share cch and cb and may write to them. Full rooms each time keep a short
          // room from being the reason for a refusal.
          cch = 64;
          cb = sizeof data;
          EXPECT_EQ(t.call(), ERROR_INVALID_HANDLE) << t.what;
        }
      }
    }
  }
  // Nothing changed: the objects are as they were.
  EXPECT_EQ(ResourceState(disk_), ClusterResourceOffline);
  // The live handles still answer after being passed as foreign ones to the close and delete
  // functions, so none of those calls took effect on them.
  EXPECT_EQ(GetClusterGroupState(group_, nullptr, nullptr), ClusterGroupOffline);
}

// Refusals answer their codes and leave every object as it was.
TEST_F(ClusApiTest, RefusalsChangeNothing) {
  MakeGroup();
  // Only POOL is asked for; its provider DISK is brought online by the same call.
  ASSERT_EQ(OnlineClusterResource(pool_), 0u);
  EXPECT_EQ(ResourceState(disk_), ClusterResourceOnline) << "the provider came up first";
  // DISK is online and POOL depends on it, so two reasons to refuse apply. The online state is the
  // one reported; the dependent is reported further down, once DISK is offline.
  EXPECT_EQ(DeleteClusterResource(disk_), ERROR_RESOURCE_ONLINE);
  EXPECT_EQ(DeleteClusterGroup(group_), ERROR_DIR_NOT_EMPTY);
  // POOL already depends on DISK, so DISK on POOL would close a circle.
  EXPECT_EQ(AddClusterResourceDependency(disk_, pool_), ERROR_CIRCULAR_DEPENDENCY);
  EXPECT_EQ(OpenClusterGroup(cluster_, u"NOPE"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_GROUP_NOT_FOUND);
  EXPECT_EQ(OpenClusterResource(cluster_, u"NOPE"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NOT_FOUND);
  EXPECT_EQ(CreateClusterResource(group_, u"X", u"NoType", 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND);
  // G1 exists and names ignore case, so "g1" is a duplicate.
  EXPECT_EQ(CreateClusterGroup(cluster_, u"g1"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_OBJECT_ALREADY_EXISTS);
  HNODE b = OpenClusterNode(cluster_, u"NODEB");
  // NODEB is known to the cluster but holds no lease, so it counts as down and cannot take the
  // group.
  EXPECT_EQ(MoveClusterGroup(group_, b), ERROR_CLUSTER_NODE_DOWN);
  // Taking the provider offline takes its dependent along: POOL was online and is offline below
  // without a call of its own.
  EXPECT_EQ(OfflineClusterResource(disk_), 0u);
  EXPECT_EQ(DeleteClusterResource(disk_), ERROR_DEPENDENT_RESOURCE_EXISTS);
  for (HRESOURCE r : {disk_, pool_}) EXPECT_EQ(ResourceState(r), ClusterResourceOffline);

  // Short rooms: 234 with the room needed; nothing copied.
  WCHAR node[8] = u"zzzz", group[8] = u"zzzz";
  // The node's name, "NODEA", needs 6 characters and gets 3, while the group's name has room
  // enough. One short room fails the whole call, and even the state comes back as unknown.
  DWORD cch_node = 3, cch_group = 8;
  EXPECT_EQ(GetClusterResourceState(disk_, node, &cch_node, group, &cch_group), ClusterResourceStateUnknown);
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(cch_node, 5u);
  EXPECT_EQ(std::u16string(node), u"zzzz");
  // The refused call left 5 in cch_node, which would still be one short of the terminator, so the
  // real room is set again.
  cch_node = 8;
  EXPECT_EQ(GetClusterResourceState(disk_, node, &cch_node, group, &cch_group), ClusterResourceOffline);
  EXPECT_EQ(std::u16string(node), u"NODEA");
  EXPECT_EQ(std::u16string(group), u"G1");
  BYTE name_bytes[4];
  DWORD returned = 0;
  EXPECT_EQ(ClusterResourceControl(disk_, nullptr, CLUSCTL_RESOURCE_GET_NAME, nullptr, 0, name_bytes, 4, &returned),
            ERROR_MORE_DATA);
  // The control counts bytes and includes the terminator: "DISK" is (4 + 1) * 2 = 10. The state
  // call above counts characters and leaves the terminator out.
  EXPECT_EQ(returned, 10u);

  // A type with a DLL is left pending for the resource monitor: 997.
  HRESOURCE watched = CreateClusterResource(group_, u"WATCHED", u"WithDll", 0);
  // ERROR_IO_PENDING is not a refusal: the request was taken, and the resource's state changes
  // later.
  EXPECT_EQ(OnlineClusterResource(watched), ERROR_IO_PENDING);
  EXPECT_EQ(ResourceState(watched), ClusterResourceOnlinePending);

  // Offline goes through the monitor as well (997); this service runs none, so it settles at once.
  EXPECT_EQ(OfflineClusterResource(watched), ERROR_IO_PENDING);
  // The change settles after the call has returned, so the state is polled, for at most 250 * 20
  // ms = 5 s.
  for (int i = 0; i < 250 && ResourceState(watched) != ClusterResourceOffline; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ResourceState(watched), ClusterResourceOffline);

  // Deleting in order works: dependents and the group last.
  for (HRESOURCE r : {watched, pool_, disk_}) EXPECT_EQ(DeleteClusterResource(r), 0u) << r;
  EXPECT_EQ(DeleteClusterGroup(group_), 0u);
  for (HRESOURCE r : {watched, pool_, disk_}) CloseClusterResource(r);
  CloseClusterGroup(group_);
  CloseClusterNode(b);
}

TEST_F(ClusApiTest, NotificationsFollowTheChangeLog) {
  // A null port makes a new one. The last argument, 7, is the key that comes back with each
  // notification of this registration and tells it from the others on the same port.
  HCHANGE port = CreateClusterNotifyPort(nullptr, cluster_, CLUSTER_CHANGE_GROUP_ADDED, 7);
  ASSERT_NE(port, nullptr) << GetLastError();
  // Passing an existing port adds a second registration to it and returns the same handle. Both
  // kinds of change then arrive through one queue, told apart by the keys 7 and 9.
  ASSERT_EQ(CreateClusterNotifyPort(port, cluster_, CLUSTER_CHANGE_RESOURCE_STATE, 9), port);
  DWORD_PTR key = 0;
  DWORD filter = 0, cch = 64;
  WCHAR name[64];
  // The cluster's own group was there before the port, and it is not reported: a port tells only
  // of changes made after it was registered.
  EXPECT_EQ(GetClusterNotify(port, &key, &filter, name, &cch, 50), WAIT_TIMEOUT);
  MakeGroup();
  ASSERT_EQ(OnlineClusterResource(pool_), 0u);

  // "G1" needs 3 characters with its terminator. A refusal for a short room leaves the
  // notification in the queue, so the loop below gets the same G1 first.
  cch = 2;
  EXPECT_EQ(GetClusterNotify(port, &key, &filter, name, &cch, 1000), ERROR_MORE_DATA);
  EXPECT_EQ(cch, 2u);  // "G1"
  struct Want {
    DWORD_PTR key;
    DWORD filter;
    std::u16string name;
  } want[] = {{7, CLUSTER_CHANGE_GROUP_ADDED, u"G1"},
              {9, CLUSTER_CHANGE_RESOURCE_STATE, u"DISK"},
              {9, CLUSTER_CHANGE_RESOURCE_STATE, u"POOL"}};
  // The order is that of the changes: the group was made first, then DISK came online before POOL
  // because POOL depends on it.
  for (const Want& w : want) {
    cch = 64;
    ASSERT_EQ(GetClusterNotify(port, &key, &filter, name, &cch, 1000), 0u);
    EXPECT_EQ(key, w.key);
    EXPECT_EQ(filter, w.filter);
    EXPECT_EQ(std::u16string(name), w.name);
  }
  cch = 64;
  // The creation of DISK and POOL matches neither registration, so the three notifications above
  // are all there are.
  EXPECT_EQ(GetClusterNotify(port, &key, &filter, name, &cch, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseClusterNotifyPort(port));
}

TEST_F(ClusApiTest, ClusterRegistryValues) {
  HKEY root = GetClusterKey(cluster_, KEY_ALL_ACCESS);
  ASSERT_NE(root, nullptr);
  HKEY ns = nullptr;
  DWORD disposition = 0;
  // Opening does not create a missing key. The registry calls that return LONG are compared with
  // the error constant cast to LONG, to keep both sides of one signedness.
  EXPECT_EQ(ClusterRegOpenKey(root, u"SOFTWARE\\Ns", KEY_ALL_ACCESS, &ns), LONG(ERROR_FILE_NOT_FOUND));
  ASSERT_EQ(ClusterRegCreateKey(root, u"SOFTWARE\\Ns", 0, KEY_ALL_ACCESS, nullptr, &ns, &disposition), 0);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  const BYTE rec[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(ClusterRegCreateValueIfAbsent(ns, u"Pool1", REG_BINARY, rec, 6), 0u);
  // Value names ignore case, so this is the same value as Pool1. The refusal leaves the stored
  // record alone: the queries below still find 6 bytes, not 3.
  EXPECT_EQ(ClusterRegCreateValueIfAbsent(ns, u"POOL1", REG_BINARY, rec, 3), ERROR_ALREADY_EXISTS);
  ASSERT_EQ(ClusterRegSetValue(ns, u"Other", REG_DWORD, rec, 4), 0u);

  // Two bytes of room for a 6-byte value: the call fails and puts the needed size into cb.
  DWORD type = 0, cb = 2;
  BYTE data[8] = {};
  EXPECT_EQ(ClusterRegQueryValue(ns, u"Pool1", &type, data, &cb), LONG(ERROR_MORE_DATA));
  EXPECT_EQ(cb, 6u);
  // Without a data pointer the query only asks for the size, so it succeeds even though cb says
  // there is no room.
  cb = 0;
  EXPECT_EQ(ClusterRegQueryValue(ns, u"Pool1", &type, nullptr, &cb), 0) << "size only";
  EXPECT_EQ(cb, 6u);
  cb = 8;
  ASSERT_EQ(ClusterRegQueryValue(ns, u"Pool1", &type, data, &cb), 0);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(std::memcmp(data, rec, 6), 0);

  WCHAR name[16];
  DWORD cch = 16;
  cb = 8;
  // "Other" was written after "Pool1" but comes first: values are listed by name and not by age.
  ASSERT_EQ(ClusterRegEnumValue(ns, 0, name, &cch, &type, data, &cb), 0u);
  EXPECT_EQ(std::u16string(name), u"Other");
  // "Pool1" needs 6 characters with its terminator, so 3 is refused with the length, 5. Null data
  // and size skip the value's contents.
  cch = 3;
  EXPECT_EQ(ClusterRegEnumValue(ns, 1, name, &cch, &type, nullptr, nullptr), ERROR_MORE_DATA);
  EXPECT_EQ(cch, 5u);
  cch = 16;
  EXPECT_EQ(ClusterRegEnumValue(ns, 2, name, &cch, &type, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(ClusterRegDeleteValue(ns, u"Other"), 0);
  EXPECT_EQ(ClusterRegDeleteValue(ns, u"Other"), LONG(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(ClusterRegCloseKey(ns), 0);
  EXPECT_EQ(ClusterRegCloseKey(root), 0);
}

// A resource's key holds its "Name" and "Type" while it exists; a change of a value in it, through
// the registry or a property control, is a property change of the resource.
TEST_F(ClusApiTest, ResourceKeysAndPropertyChanges) {
  MakeGroup();
  // The backslash separates the parts of a key path, so a name that contains it cannot be used as
  // a key name as it stands. It appears below with each backslash written as %5C, its character
  // code in hex.
  HRESOURCE odd = CreateClusterResource(group_, u"\\\\srv\\disk", u"Plain", 0);
  ASSERT_NE(odd, nullptr);
  HCHANGE port = CreateClusterNotifyPort(nullptr, cluster_, CLUSTER_CHANGE_RESOURCE_PROPERTY, 3);
  ASSERT_NE(port, nullptr);

  HKEY root = GetClusterKey(cluster_, KEY_ALL_ACCESS), resources = nullptr;
  ASSERT_EQ(ClusterRegOpenKey(root, u"Resources", KEY_READ, &resources), 0);
  std::vector<std::u16string> keys;
  WCHAR name[64];
  DWORD cch = 64;
  // The comma expression refills cch before each call, since the previous one left the length of
  // its name there.
  for (DWORD i = 0; (cch = 64, ClusterRegEnumKey(resources, i, name, &cch, nullptr)) == 0; ++i) keys.push_back(name);
  // The keys are sorted by their escaped names: '%' is 0x25 and 'D' is 0x44, so the resource made
  // last is listed first.
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"%5C%5Csrv%5Cdisk", u"DISK", u"POOL"}));
  cch = 2;
  EXPECT_EQ(ClusterRegEnumKey(resources, 1, name, &cch, nullptr), LONG(ERROR_MORE_DATA));
  EXPECT_EQ(cch, 4u);
  HKEY key = GetClusterResourceKey(odd, KEY_ALL_ACCESS), params = nullptr;
  // The key's own name is escaped, but its "Name" value holds the resource's name unchanged. cb is
  // a count of bytes here, not of characters.
  for (auto [value, want] : {std::pair{u"Name", u"\\\\srv\\disk"}, std::pair{u"Type", u"Plain"}}) {
    DWORD type = 0, cb = sizeof name;
    ASSERT_EQ(ClusterRegQueryValue(key, value, &type, reinterpret_cast<BYTE*>(name), &cb), 0);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(std::u16string(name), want);
  }

  // Creating the key alone gives no property notification; only the values written and deleted
  // below do.
  ASSERT_EQ(ClusterRegCreateKey(key, u"Parameters", 0, KEY_ALL_ACCESS, nullptr, &params, nullptr), 0);
  const BYTE v[4] = {1, 0, 0, 0};
  ASSERT_EQ(ClusterRegSetValue(params, u"X", REG_DWORD, v, 4), 0u);
  ASSERT_EQ(ClusterRegDeleteValue(params, u"X"), 0);
  ASSERT_EQ(ClusterRegSetValue(root, u"Elsewhere", REG_DWORD, v, 4), 0u);  // not a resource's
  PropertyListBuilder list;
  list.AddDword(u"Y", 2);
  std::vector<uint8_t> in = list.Finish();
  // The control writes a private property of DISK, which the port reports just like a value
  // changed through the registry.
  ASSERT_EQ(ClusterResourceControl(disk_, nullptr, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, in.data(), DWORD(in.size()),
                                   nullptr, 0, nullptr),
            0u);
  // Setting X and deleting X each give one notification for the odd resource, and the control
  // gives one for DISK. Names arrive unescaped, as the resource is called and not as its key is.
  for (const char16_t* want : {u"\\\\srv\\disk", u"\\\\srv\\disk", u"DISK"}) {
    DWORD_PTR k = 0;
    DWORD filter = 0;
    cch = 64;
    ASSERT_EQ(GetClusterNotify(port, &k, &filter, name, &cch, 5000), 0u);
    EXPECT_EQ(filter, CLUSTER_CHANGE_RESOURCE_PROPERTY);
    EXPECT_EQ(std::u16string(name), want);
  }
  cch = 64;
  // Key and filter may be null when the caller needs only the name. The time-out confirms that
  // "Elsewhere" was not reported.
  EXPECT_EQ(GetClusterNotify(port, nullptr, nullptr, name, &cch, 0), WAIT_TIMEOUT);

  // Renamed: the key keeps its place (the handles on it stay good), its "Name" and the notifications
  // follow the new name, and the quorum named by the key is known by the new name.
  ASSERT_EQ(SetClusterResourceName(odd, u"Renamed"), 0u);
  // The handle follows the resource, not its name: odd was opened before the rename and still
  // leads to the same key.
  HKEY same = GetClusterResourceKey(odd, KEY_READ);
  DWORD type = 0, cb = sizeof name;
  ASSERT_EQ(ClusterRegQueryValue(same, u"Name", &type, reinterpret_cast<BYTE*>(name), &cb), 0);
  EXPECT_EQ(std::u16string(name), u"Renamed");
  ClusterRegCloseKey(same);
  // params was opened before the rename too. Writing through it still counts as a change of this
  // resource and is reported under its new name.
  ASSERT_EQ(ClusterRegSetValue(params, u"X", REG_DWORD, v, 4), 0u);
  for (int i = 0; i < 2; ++i) {  // the rename, the value
    cch = 64;
    ASSERT_EQ(GetClusterNotify(port, nullptr, nullptr, name, &cch, 5000), 0u);
    EXPECT_EQ(std::u16string(name), u"Renamed");
  }
  HKEY quorum = nullptr;
  ASSERT_EQ(ClusterRegCreateKey(root, u"Quorum", 0, KEY_ALL_ACCESS, nullptr, &quorum, nullptr), 0);
  // The quorum is recorded by the resource's key name, which the rename left as it was, and the
  // query below turns it into the current name.
  const std::u16string quorum_key = u"%5C%5Csrv%5Cdisk";
  // The size is in bytes with the terminator: 16 characters and 1 more, 17 * 2 = 34.
  ASSERT_EQ(ClusterRegSetValue(quorum, u"Resource", REG_SZ, reinterpret_cast<const BYTE*>(quorum_key.c_str()),
                               DWORD((quorum_key.size() + 1) * 2)),
            0u);
  ClusterRegCloseKey(quorum);
  WCHAR device[8];
  DWORD cch_device = 8, log_size = 1;
  cch = 64;
  ASSERT_EQ(GetClusterQuorumResource(cluster_, name, &cch, device, &cch_device, &log_size), 0u);
  EXPECT_EQ(std::u16string(name), u"Renamed");

  // The key goes with the resource.
  ClusterRegCloseKey(params);
  ClusterRegCloseKey(key);
  ASSERT_EQ(DeleteClusterResource(odd), 0u);
  HKEY gone = nullptr;
  // The key is looked up by its old, escaped name because that is where it stayed after the
  // rename.
  EXPECT_EQ(ClusterRegOpenKey(resources, u"%5C%5Csrv%5Cdisk", KEY_READ, &gone), LONG(ERROR_FILE_NOT_FOUND));
  CloseClusterResource(odd);
  ClusterRegCloseKey(resources);
  ClusterRegCloseKey(root);
  CloseClusterNotifyPort(port);
}

// The resource utility library's property tables over a resource's key, and its workers.
struct Block {
  // A string property is a pointer that the library fills in and ResUtilFreeParameterBlock
  // releases, while a number sits in the block itself. A block has to start zeroed, as Block b{}
  // does, so that a string not filled in is null.
  WCHAR* text;
  DWORD number;
  WCHAR* other;
};
// Each row gives the name, the sub key, the format, the default, the minimum, the maximum, the
// flags and the offset in Block. Number defaults to 5 and accepts 1 to 10; Other lives under the
// key "Sub". The empty row at the end is what stops a walk through the table, so it must stay
// last.
const RESUTIL_PROPERTY_ITEM kTable[] = {
    {u"Text", nullptr, CLUSPROP_FORMAT_SZ, 0, 0, 0, RESUTIL_PROPITEM_REQUIRED, DWORD(offsetof(Block, text))},
    {u"Number", nullptr, CLUSPROP_FORMAT_DWORD, 5, 1, 10, 0, DWORD(offsetof(Block, number))},
    {u"Other", u"Sub", CLUSPROP_FORMAT_SZ, DWORD_PTR(u"dflt"), 0, 0, 0, DWORD(offsetof(Block, other))},
    {u"Fixed", nullptr, CLUSPROP_FORMAT_DWORD, 0, 0, 0, RESUTIL_PROPITEM_READ_ONLY, DWORD(sizeof(Block))},
    {}};

TEST_F(ClusApiTest, ResourceUtilityTablesAndWorkers) {
  MakeGroup();
  HKEY key = GetClusterResourceKey(disk_, KEY_ALL_ACCESS);
  Block b{};
  const WCHAR* failed = nullptr;
  // Fixed is left out because its offset is sizeof(Block): reading it into a block would write
  // past the end of b.
  const RESUTIL_PROPERTY_ITEM kReadable[] = {kTable[0], kTable[1], kTable[2], {}};
  // TRUE asks for required properties to be present. Text is required and was not stored, so the
  // call fails and names it through the last argument.
  EXPECT_EQ(ResUtilGetPropertiesToParameterBlock(key, kReadable, reinterpret_cast<BYTE*>(&b), TRUE, &failed),
            DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(std::u16string(failed), u"Text");
  // With FALSE the same missing value is accepted and leaves a null pointer, while the other two
  // take their defaults from the table.
  ASSERT_EQ(ResUtilGetPropertiesToParameterBlock(key, kReadable, reinterpret_cast<BYTE*>(&b), FALSE, &failed), 0u);
  EXPECT_EQ(b.text, nullptr);
  EXPECT_EQ(b.number, 5u);
  EXPECT_EQ(std::u16string(b.other), u"dflt");

  // Applies each given step to one builder in order, so a list can be written inline. The order of
  // the steps is the order in the finished list, which the comparison with the stored properties
  // relies on.
  auto list = [](auto&&... add) {
    PropertyListBuilder l;
    (add(l), ...);
    return l.Finish();
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> in;
    BOOL allow_unknown;
    DWORD result;
  } cases[] = {
      {"good", list([](auto& l) { l.AddString(u"text", u"t1"); }, [](auto& l) { l.AddDword(u"Number", 10); }), FALSE, 0},
      {"above the maximum", list([](auto& l) { l.AddDword(u"Number", 11); }), FALSE, ERROR_INVALID_PARAMETER},
      {"below the minimum", list([](auto& l) { l.AddDword(u"Number", 0); }), FALSE, ERROR_INVALID_PARAMETER},
      {"a string for a number", list([](auto& l) { l.AddString(u"Number", u"7"); }), FALSE, ERROR_INVALID_PARAMETER},
      {"read-only", list([](auto& l) { l.AddDword(u"Fixed", 1); }), FALSE, ERROR_INVALID_PARAMETER},
      {"unknown", list([](auto& l) { l.AddDword(u"Else", 1); }), FALSE, ERROR_INVALID_PARAMETER},
      {"unknown, allowed", list([](auto& l) { l.AddDword(u"Else", 1); }), TRUE, 0},
      {"malformed", {1, 0, 0, 0}, TRUE, ERROR_INVALID_DATA},
  };
  // The accepted lists are only checked here and not written, so the key still holds none of these
  // properties when the good list is set after the loop. In the first case "text" matches Text
  // without regard to case, and 10 shows that the maximum itself is allowed.
  for (const auto& c : cases) {
    EXPECT_EQ(ResUtilVerifyPropertyTable(kTable, nullptr, c.allow_unknown, c.in.data(), DWORD(c.in.size()), nullptr),
              c.result)
        << c.what;
    // A refused list writes nothing.
    if (c.result) {
      EXPECT_EQ(ResUtilSetPropertyTable(key, kTable, nullptr, c.allow_unknown, c.in.data(), DWORD(c.in.size()), nullptr),
                c.result);
    }
  }
  std::vector<uint8_t> good = list([](auto& l) { l.AddString(u"Other", u"o2"); }, [](auto& l) { l.AddDword(u"Number", 9); });
  // The block is passed along and takes the new values together with the key, so it needs no
  // second read: Other turns from "dflt" to "o2" and Number from 5 to 9.
  ASSERT_EQ(ResUtilSetPropertyTable(key, kTable, nullptr, FALSE, good.data(), DWORD(good.size()), reinterpret_cast<BYTE*>(&b)), 0u);
  EXPECT_EQ(std::u16string(b.other), u"o2");
  EXPECT_EQ(b.number, 9u);
  std::vector<uint8_t> out(256);
  DWORD returned = 0, required = 0;
  // Eight bytes cannot hold the two stored properties, so the call is refused before the full room
  // is tried.
  EXPECT_EQ(ResUtilGetAllProperties(key, kReadable, out.data(), 8, &returned, &required), DWORD(ERROR_MORE_DATA));
  ASSERT_EQ(ResUtilGetAllProperties(key, kReadable, out.data(), DWORD(out.size()), &returned, &required), 0u);
  // Cut to the bytes written, so that the whole vector can be compared with a built list.
  out.resize(returned);
  // Only stored properties are returned, so Text is absent. They come in the order of the table,
  // Number before Other, although they were set the other way round.
  EXPECT_EQ(out, list([](auto& l) { l.AddDword(u"Number", 9); }, [](auto& l) { l.AddString(u"Other", u"o2"); }));

  Block copy{};
  ASSERT_EQ(ResUtilDupParameterBlock(reinterpret_cast<BYTE*>(&copy), reinterpret_cast<BYTE*>(&b), kReadable), 0u);
  // The copy has its own string, so either block can be released without leaving the other with a
  // dangling pointer.
  EXPECT_NE(copy.other, b.other);
  EXPECT_EQ(std::u16string(copy.other), u"o2");
  // b is passed as the block to compare with, so it has to be alive here and is released only
  // after the copy.
  ResUtilFreeParameterBlock(reinterpret_cast<BYTE*>(&copy), reinterpret_cast<BYTE*>(&b), kReadable);
  ResUtilFreeParameterBlock(reinterpret_cast<BYTE*>(&b), nullptr, kReadable);
  EXPECT_EQ(b.other, nullptr);
  ClusterRegCloseKey(key);

  // A worker runs until told to end; one that ignores it is waited for within a time-out.
  CLUS_WORKER w;
  // The worker counts in this local through its context pointer, so it must have ended before the
  // test returns; ClusWorkerTerminate below sees to that.
  std::atomic<int> rounds{0};
  ASSERT_EQ(ClusWorkerCreate(&w, [](PCLUS_WORKER self, void* ctx) -> DWORD {
    while (!ClusWorkerCheckTerminate(self)) {
      ++*static_cast<std::atomic<int>*>(ctx);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
  }, &rounds), 0u);
  // A worker that still runs is not replaced: the second start is refused and w keeps the first
  // thread.
  EXPECT_EQ(ClusWorkerCreate(&w, [](PCLUS_WORKER, void*) -> DWORD { return 0; }, nullptr), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(ClusWorkerTerminateEx(&w, 10, TRUE), DWORD(WAIT_TIMEOUT));  // waiting alone does not end it
  // Asks the worker to end and waits for it. The handle is null afterwards, which makes a second
  // call harmless.
  ClusWorkerTerminate(&w);
  EXPECT_EQ(w.hThread, nullptr);
  ClusWorkerTerminate(&w);  // again: nothing to wait for
}

// A control goes to the node that owns the resource's group. An owner that still shows up but never
// answers (cut off from the network, or hung) holds the caller only until its lease lapses; then the
// control is answered here.
TEST_F(ClusApiTest, AControlForASilentOwnerEndsOnceItsLeaseLapses) {
  // NODEB's end point accepts connections and never reads or answers.
  int listener = -1;
  // A fatal assertion inside a helper leaves only the helper. This wrapper ends the test as well,
  // so it does not go on without a listener.
  ASSERT_NO_FATAL_FAILURE(ListenAsNode(base_ + "/nodes/nodeb", &listener));

  DWORD e = 0;
  // The test opens the database beside the running service, so that it can write what NODEB would
  // write.
  auto db = OpenClusterDatabase(Where(), u"ZCLUS", &e);
  ASSERT_TRUE(db) << e;
  // NODEB is up before its group exists (a group whose owner holds no lease is this node's to claim),
  // and renews until the control's call has reached its end point; from then on it is silent, and its
  // lease lapses. The call to NODEB alone would wait minutes.
  ASSERT_EQ(db->RenewLease(u"NODEB", WallClockMs(), 4000, ClusterNodeUp), 0u);
  ASSERT_EQ(db->CreateGroup(u"FARGROUP", u"NODEB"), 0u);
  ASSERT_EQ(db->CreateResource(u"FARGROUP", u"FAR", u"Plain"), 0u);
  HRESOURCE far = OpenClusterResource(cluster_, u"FAR");
  ASSERT_NE(far, nullptr) << GetLastError();
  // Runs while the main thread is blocked in the control call. It uses db and listener by
  // reference, so it has to be joined before the listener is closed.
  std::jthread node_b([&](std::stop_token st) {
    pollfd reached{listener, POLLIN, 0};
    // poll gives 0 after 200 ms without a connection, and the 4000 ms lease is renewed. Once a
    // connection waits, poll gives 1 and the loop ends, so the lease lapses about 4 s after the
    // last renewal.
    while (!st.stop_requested() && ::poll(&reached, 1, 200) == 0) {
      db->RenewLease(u"NODEB", WallClockMs(), 4000, ClusterNodeUp);
    }
  });

  BYTE name[64];
  DWORD returned = 0;
  auto started = std::chrono::steady_clock::now();
  // The call is already on its way to NODEB when the lease lapses, so it ends as failed instead of
  // being answered here. The 60 s leave a slow machine time but stay below the minutes of the
  // call's own wait.
  EXPECT_EQ(ClusterResourceControl(far, nullptr, CLUSCTL_RESOURCE_GET_NAME, nullptr, 0, name, sizeof name, &returned),
            DWORD(RPC_S_CALL_FAILED));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));

  // NODEB no longer holds a lease, so the same control is now answered by this node.
  EXPECT_EQ(ClusterResourceControl(far, nullptr, CLUSCTL_RESOURCE_GET_NAME, nullptr, 0, name, sizeof name, &returned),
            0u);
  EXPECT_EQ(returned, 8u);  // "FAR" and its terminator
  CloseClusterResource(far);
  // Ends the thread even if no connection ever reached NODEB and it is still renewing.
  node_b.request_stop();
  node_b.join();
  ::close(listener);
}

// zhk-cluster aimed at a node on another machine that takes the connection and never answers (cut off
// from the network, or hung) gives up at the connect bound of a remote node and says why, in words.
TEST_F(ClusApiTest, TheToolSaysWhyANodeOnAnotherMachineCannotBeReached) {
  // Listens but does not accept: the system completes the connection on its own, so the client
  // connects and then hears nothing.
  int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  // No port was set before bind, so the system chose a free one; it is read back for the
  // configuration.
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // ssh's configuration sends NODEQ, a node of no folder here, to that socket.
  const std::string config = base_ + "/ssh_config";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the program starts.
  std::ofstream(config) << "Host nodeq\n  HostName 127.0.0.1\n  Port " << ntohs(a.sin_port) << "\n";
  ::chmod(config.c_str(), 0600);
  auto started = std::chrono::steady_clock::now();
  const e2e::Outcome run =
      e2e::Spawn(ZHK_CLUSTER_PROGRAM, {"--cluster", "NODEQ", "list"}, {"ZHK_SSH_CONFIG=" + config}, base_);
  auto took = std::chrono::steady_clock::now() - started;
  ::close(silent);
  const std::string& said = run.err;
  // An exit status keeps only the low 8 bits: 1722 & 0xFF = 186. The full number is checked in the
  // message instead.
  EXPECT_EQ(run.code, int(RPC_S_SERVER_UNAVAILABLE & 0xFF)) << said;
  EXPECT_NE(said.find("zhk-cluster: cannot reach the cluster service of NODEQ: The server that answers remote calls "
                      "cannot be reached. (error 1722)"),
            std::string::npos)
      << said;
  // The bound, and what a loaded machine adds to the program's start: ssh's own time-outs were 15 s.
  EXPECT_LT(took, std::chrono::milliseconds(kRemoteConnectMs) + std::chrono::seconds(5)) << said;
}

// Only uid 0 and members of the node's administrators group may call; a member of another group
// (zhk-administrators on a node made with --admin-group ops, say) or of none gets 5.
TEST_F(ClusApiTest, OnlyTheNodesAdministratorsGroupMayCall) {
  // Real groups and users are needed, since the service judges the caller by its system identity.
  // Where they cannot be made, the test is skipped and not failed.
  zhk::testing::TestGroup admins("zhkclusadm"), other("zhkclusoth");
  if (!admins.Available()) GTEST_SKIP() << admins.Why();
  if (!other.Available()) GTEST_SKIP() << other.Why();
  zhk::testing::TestUser member("zhkclusm", {admins.name()}), outsider("zhkcluso", {other.name()}),
      stranger("zhkcluss");
  for (const auto* u : {&member, &outsider, &stranger}) {
    if (!u->Available()) GTEST_SKIP() << u->Why();
  }
  // Set before any caller starts, so the answers depend on the test's own group and not on the
  // groups of the machine.
  service_->set_administrators_group(admins.name());
  // A group of gid_t(-1) stands for none, and want is the exit status of the program: 0 or the
  // error code 5.
  struct Case {
    const zhk::testing::TestUser* user;
    gid_t group;
    int want;
  } cases[] = {{&member, admins.gid(), 0}, {&outsider, other.gid(), int(ERROR_ACCESS_DENIED)},
               {&stranger, gid_t(-1), int(ERROR_ACCESS_DENIED)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user->name());
    // The caller is zhk-cluster run as the user (this process has threads: the child only execs).
    const char* argv[] = {ZHK_CLUSTER_PROGRAM, "list", nullptr};
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      // The listing is thrown away; standard error stays open, so a failure can still be read in
      // the test's output.
      dup2(null, 1);
      std::vector<gid_t> groups;
      if (c.group != gid_t(-1)) groups.push_back(c.group);
      // 90 and 91 differ from both wanted results, so a child that could not change its user or
      // start the program is not taken for a refusal by the service.
      if (!c.user->Become(groups)) _exit(90);
      execv(argv[0], const_cast<char* const*>(argv));
      _exit(91);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit status to compare, so this is checked first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.want);
  }
}

}  // namespace
}  // namespace zhk::cluster
