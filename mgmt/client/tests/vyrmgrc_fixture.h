// The management object's test bench: two nodes of one machine (NODEA, this process's node, and NODEB
// in the node directory), each served by a scripted management service over the RPC stand-in, and a
// scripted cluster API. The scripts count the calls each node's service receives, so a test can show
// that a method called no one, or which node it called.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/strings.h"
#include "client/cluster_binding.h"
#include "client/durivivozu.h"
#include "cluster/api/cluster_codes.h"
#include "com/objbase.h"
#include "idl/vyrmgr_server.h"
#include "registry/store.h"
#include "rpc/server.h"
#include "win32/registry.h"
#include "win32/sysinfo.h"

namespace vyrmgrc::testing {

// What one node's scripted service answers and what it saw.
struct NodeScript {
  // Answer raises this for calls that pass the caller check; a refused call leaves it unchanged.
  std::atomic<int> calls{0};
  std::atomic<int> last_op{-1};
  // Three handlers can return something else: operations 2 and 18 answer their own code when the
  // room is too small, and operation 45 returns info_status.
  std::atomic<LONG> status{0};  // the answer of every operation
  // Read by the check in StartService at call time, so a test can flip it while the service is
  // listening.
  std::atomic<bool> deny{false};  // the caller check refuses every call (5)
  LONG member = 0;
  LONG drives = 0;
  std::u16string cluster_name;
  std::vector<std::u16string> nodes;
  LONG names = 0;  // entries that operation 18 reports
  std::u16string pool_of_name;  // what operation 22 answers
  std::atomic<LONG> info_status{0};  // what operation 45 answers
  _CLIENT_DISK_INFO connection{};     // what operation 45 gives
  // Answer holds this while it replaces texts and numbers; the tests read texts without it, after
  // the call has returned.
  std::mutex mu;
  // A null string is stored as "(null)", which keeps it apart from an empty one.
  std::vector<std::u16string> texts;  // string arguments of the last call
  std::vector<LONG> numbers;          // number arguments of the last network-disk call

  // Clears field by field because the atomics and the mutex rule out assigning a fresh struct. A
  // new field must be added here too, or its value carries over from one test to the next through
  // the global g_node.
  void Reset() {
    calls = 0;
    last_op = -1;
    status = 0;
    deny = false;
    member = 0;
    drives = 0;
    cluster_name.clear();
    nodes.clear();
    names = 0;
    pool_of_name.clear();
    info_status = 0;
    connection = {};
    texts.clear();
    numbers.clear();
  }
};

// Index 0 is NODEA and index 1 is NODEB. The scripts are global because the handlers capture
// nothing and find their script through the template parameter N.
inline NodeScript g_node[2];

// The common end of every handler: it records the operation number and arguments for node N and
// hands back that node's scripted status. Handlers that must return another code still call it for
// the record and drop its result.
template <int N>
LONG Answer(int op, std::initializer_list<const WCHAR*> texts = {}, std::initializer_list<LONG> numbers = {}) {
  NodeScript& s = g_node[N];
  {
    // The lock covers just the two vectors; last_op and calls are atomics and are written after it
    // is released.
    std::lock_guard<std::mutex> lock(s.mu);
    s.texts.clear();
    for (const WCHAR* t : texts) s.texts.push_back(t ? t : u"(null)");
    // Replaces the whole list, so an operation that passes no numbers leaves it empty rather than
    // keeping those of an earlier call.
    s.numbers.assign(numbers.begin(), numbers.end());
  }
  s.last_op = op;
  // Counted last, after the arguments and the operation number are in place.
  s.calls++;
  return s.status;
}

// Zeroes the whole record before copying, so no old characters remain behind a shorter name. The
// room is 33 characters, terminator included.
inline void PutName(_qlresourcename* out, std::u16string_view name) {
  *out = {};
  zhk::WideCopy(out->Name, 33, name);
}

// Builds one node's table of service handlers. Since N is fixed at compile time, MakeEpv<0> and
// MakeEpv<1> give separate functions that share no script. Handlers fill their outputs whatever
// status is scripted, so a test can combine a failing status with filled outputs.
template <int N>
zhk::vyrmgr::VyrmgrRpcEpv MakeEpv() {
  zhk::vyrmgr::VyrmgrRpcEpv e;
  e.RpcVyrIsClusterMember = [](handle_t, LONG* m) -> LONG {
    *m = g_node[N].member;
    return Answer<N>(0);
  };
  e.RpcVyrGetAvailableDrives = [](handle_t, LONG* d) -> LONG {
    *d = g_node[N].drives;
    return Answer<N>(1);
  };
  // The cluster's name and the node count are written before the room is compared, so a caller
  // with too little room still learns both. With two nodes and a room of 0, count becomes 2 and
  // the answer is ERROR_MORE_DATA.
  e.RpcVyrGetClusterInfo = [](handle_t, _qlresourcename* c, _qlresourcename* names, LONG room, LONG* count) -> LONG {
    NodeScript& s = g_node[N];
    PutName(c, s.cluster_name);
    *count = LONG(s.nodes.size());
    if (room < *count) {
      // Called for its record only; the scripted status is dropped in favour of ERROR_MORE_DATA.
      Answer<N>(2);
      return LONG(ERROR_MORE_DATA);
    }
    for (size_t i = 0; i < s.nodes.size(); ++i) PutName(&names[i], s.nodes[i]);
    return Answer<N>(2);
  };
  e.RpcQlGetErrorString = [](handle_t, LONG, WCHAR* buf, LONG room) -> LONG {
    zhk::WideCopy(buf, size_t(room), u"text");
    return Answer<N>(4);
  };
  e.RpcQlCreatePrimaryDisk = [](handle_t, const WCHAR* p, const WCHAR* d, LONGLONG) -> LONG {
    return Answer<N>(7, {p, d});
  };
  e.RpcQlCreateSnapshot = [](handle_t, const WCHAR* p, const WCHAR* a, const WCHAR* b, LONG) -> LONG {
    return Answer<N>(8, {p, a, b});
  };
  e.RpcQlDeleteDisk = [](handle_t, const WCHAR* p, const WCHAR* d) -> LONG { return Answer<N>(9, {p, d}); };
  e.RpcQlFormatPrimaryDisk = [](handle_t, const WCHAR* p, const WCHAR* d, const WCHAR* l, LONG) -> LONG {
    return Answer<N>(11, {p, d, l});
  };
  e.RpcQlGetAllResourceInfo = [](handle_t, const WCHAR* p, auto, LONG, LONG* count) -> LONG {
    *count = 0;
    return Answer<N>(12, {p});
  };
  e.RpcQlGetGuidByUnit = [](handle_t, storageinfo*) -> LONG { return Answer<N>(14); };
  e.RpcQlGetPoolStats = [](handle_t, const WCHAR* p, _qlgetpoolstats* st) -> LONG {
    // A mark: a test that finds 7 in its own record knows that the statistics travelled back from
    // the service.
    st->gpsNoOfQlReads = 7;
    return Answer<N>(15, {p});
  };
  e.RpcQlGetResourceInfo = [](handle_t, const WCHAR* p, LONG, const WCHAR* n, _qlgetresource*) -> LONG {
    return Answer<N>(16, {p, n});
  };
  e.RpcQlGetUnitByGuid = [](handle_t, storageinfo*) -> LONG { return Answer<N>(17); };
  // With names at 3 and a room of 3 it fills "D0", "D1" and "D2". A smaller room gets the count
  // and 0x2000000F but no names. With names at 0 even a room of 0 is enough, and the scripted
  // status is returned.
  e.RpcQlListResource = [](handle_t, const WCHAR* p, LONG, _qlresourcename* names, LONG room, LONG* count) -> LONG {
    NodeScript& s = g_node[N];
    *count = s.names;
    if (room < s.names) {
      Answer<N>(18, {p});
      return LONG(0x2000000F);
    }
    for (LONG i = 0; i < s.names; ++i) PutName(&names[i], u"D" + zhk::FromAnsi(std::to_string(i)));
    return Answer<N>(18, {p});
  };
  e.RpcQlMapDriveLetter = [](handle_t, const WCHAR* p, const WCHAR* d, const WCHAR* n, LONG) -> LONG {
    return Answer<N>(19, {p, d, n});
  };
  // Gives the same name for every drive letter; the letter itself is not recorded.
  e.RpcQlQueryByDrive = [](handle_t, WCHAR, _qlresourcename* n) -> LONG {
    PutName(n, u"DISK1");
    return Answer<N>(21);
  };
  // An empty pool_of_name, the state after Reset, gives an empty pool name whatever the status is.
  e.RpcQlQueryNameSpace = [](handle_t, const WCHAR* r, _qlresourcename* pool) -> LONG {
    PutName(pool, g_node[N].pool_of_name);
    return Answer<N>(22, {r});
  };
  e.RpcQlUnmapDriveLetter = [](handle_t, const WCHAR* p, const WCHAR* d, const WCHAR* n, LONG) -> LONG {
    return Answer<N>(26, {p, d, n});
  };
  e.RpcQlWriteGuidOnDisk = [](handle_t, GUID, LONG) -> LONG { return Answer<N>(27); };
  e.RpcVyrRemapDrive = [](handle_t, const WCHAR* a, const WCHAR* b, LONG) -> LONG { return Answer<N>(62, {a, b}); };
  // The network-disk operations: each records its arguments; the few that fill something fill a mark.
  e.RpcKeloSetClusterName = [](handle_t, const WCHAR* c) -> LONG { return Answer<N>(28, {c}); };
  e.RpcKeloGetClusterName = [](handle_t, WCHAR* c) -> LONG {
    if (c) zhk::WideCopy(c, 25, u"NETCLUSTER");
    return Answer<N>(29);
  };
  e.RpcKeloGetDiskCount = [](handle_t, LONG* d, LONG* c) -> LONG {
    if (d) *d = 3;
    if (c) *c = 1;
    return Answer<N>(30);
  };
  e.RpcKeloGetPartitionCount = [](handle_t, LONG disk, LONG*) -> LONG { return Answer<N>(31, {}, {disk}); };
  // The letter is widened to a number and stored first, followed by disk, count and flags. The
  // byte array is not recorded.
  e.RpcKeloStartService = [](handle_t, UCHAR letter, LONG disk, const WCHAR* s, UCHAR*, LONG count, LONG flags) -> LONG {
    return Answer<N>(32, {s}, {letter, disk, count, flags});
  };
  e.RpcKeloStopService = [](handle_t, LONG disk, const WCHAR* s, LONG flags) -> LONG {
    return Answer<N>(33, {s}, {disk, flags});
  };
  // A node with a disk for every record of the room: each record carries its disk number.
  e.RpcKeloGetDiskStatus = [](handle_t, _DISK_INFO* disks, LONG room, LONG* entries, LONG*, LONG flags) -> LONG {
    for (LONG i = 0; disks != nullptr && i < room; ++i) disks[i].DiskNumber = ULONG(i);
    // Reports as many entries as the caller had room for, even if it passed no record array.
    if (entries != nullptr) *entries = room;
    return Answer<N>(34, {}, {room, flags});
  };
  e.RpcKeloGetServiceStatus = [](handle_t, const WCHAR* s, _DISK_INFO*, LONG*, LONG flags) -> LONG {
    return Answer<N>(35, {s}, {flags});
  };
  e.RpcKeloGetPartitionStatus = [](handle_t, LONG disk, _PART_INFO*, LONG room, LONG*) -> LONG {
    return Answer<N>(36, {}, {disk, room});
  };
  e.RpcKeloWaitForChangeNotification = [](handle_t, LONG id) -> LONG { return Answer<N>(37, {}, {id}); };
  e.RpcKeloCompleteChangeNotification = [](handle_t) -> LONG { return Answer<N>(38); };
  e.RpcKeloEnableClientNode = [](handle_t, const WCHAR* c) -> LONG { return Answer<N>(39, {c}); };
  e.RpcKeloDisableClientNode = [](handle_t, const WCHAR* c) -> LONG { return Answer<N>(40, {c}); };
  e.RpcKeloGetEnabledClientCount = [](handle_t, LONG*) -> LONG { return Answer<N>(41); };
  // A name for every record of the room, "C" and its index.
  e.RpcKeloListEnabledClientNodes = [](handle_t, _CLIENT_INFO* clients, LONG room, LONG* count) -> LONG {
    for (LONG i = 0; clients != nullptr && i < room; ++i) {
      zhk::WideCopy(clients[i].NodeName, 16, u"C" + zhk::FromUtf8(std::to_string(i)));
    }
    // The count equals the room, so a room of 3 yields "C0", "C1", "C2" and a count of 3.
    if (count != nullptr) *count = room;
    return Answer<N>(42, {}, {room});
  };
  e.RpcKeloClientMountService = [](handle_t, const WCHAR* c, const WCHAR* s, const WCHAR* p, LONG flags,
                                   LONG* disk) -> LONG {
    if (disk) *disk = 7;
    return Answer<N>(43, {c, s, p}, {flags});
  };
  e.RpcKeloClientSetServiceFlags = [](handle_t, const WCHAR* c, const WCHAR* s, LONG flags) -> LONG {
    return Answer<N>(44, {c, s}, {flags});
  };
  // Returns info_status in place of the shared status, so a test can let this query fail while the
  // other operations succeed, or the reverse. The call is still recorded as operation 45.
  e.RpcKeloClientGetServiceInfo = [](handle_t, const WCHAR* c, const WCHAR* s, _CLIENT_DISK_INFO* info) -> LONG {
    NodeScript& ns = g_node[N];
    if (info) *info = ns.connection;
    Answer<N>(45, {c, s});
    return ns.info_status;
  };
  e.RpcKeloClientDismountService = [](handle_t, const WCHAR* c, const WCHAR* s, LONG flags) -> LONG {
    return Answer<N>(46, {c, s}, {flags});
  };
  e.RpcKeloClientGetServiceCount = [](handle_t, LONG*) -> LONG { return Answer<N>(47); };
  e.RpcKeloClientGetServiceList = [](handle_t, _CLIENT_DISK_INFO*, LONG room, LONG*) -> LONG {
    return Answer<N>(48, {}, {room});
  };
  e.RpcKeloGetConfiguration = [](handle_t, LONG* c) -> LONG {
    if (c) *c = 6;
    return Answer<N>(57);
  };
  e.RpcKeloGetSubnetInformation = [](handle_t, KELOSUBNETINFORMATION*, LONG room, LONG*) -> LONG {
    return Answer<N>(58, {}, {room});
  };
  e.RpcKeloSetSubnetInformation = [](handle_t, const KELOSUBNETINFORMATION*, LONG room) -> LONG {
    return Answer<N>(59, {}, {room});
  };
  e.RpcKeloGetScannedSubnetInformation = [](handle_t, KELOSUBNETINFORMATION*, LONG room, LONG*) -> LONG {
    return Answer<N>(60, {}, {room});
  };
  // Drive and letter are recorded as numbers, the letter as its character code; the last argument
  // is not recorded.
  e.RpcKeloAssignDriveLetter = [](handle_t, LONG drive, WCHAR letter, LONG) -> LONG {
    return Answer<N>(61, {}, {drive, letter});
  };
  return e;
}

// The scripted cluster: resources with their type, owner and group; node states.
struct ClusterScript {
  // When false, OpenCluster returns null, as on a machine where no cluster can be opened.
  bool open = true;
  std::vector<std::u16string> nodes = {u"NODEA", u"NODEB"};
  // Runs parallel to nodes: entry i is the state of nodes[i]. Both lists must keep the same
  // length, because GetClusterNodeState indexes this one with a handle made from the other.
  std::vector<LONG> node_states = {0, 0};
  struct Resource {
    std::u16string name, type, owner, group;
    LONG state;
  };
  // Resource handles are positions in this list, so its order must not change while a handle is
  // open.
  std::vector<Resource> resources;
};
inline ClusterScript g_cluster;

// Fills the cluster API table with functions that read g_cluster at call time, so a test can
// change an owner or a state after connecting and the next lookup sees it. Node and resource
// handles are the list index plus one, which keeps null free for "not found".
inline zhk::clusbind::ClusterApi MakeClusterApi() {
  zhk::clusbind::ClusterApi api;
  // The value 0x10 is just a non-null mark; no function in this table looks at the cluster handle
  // it gets.
  api.OpenCluster = [](const WCHAR*) { return g_cluster.open ? reinterpret_cast<HCLUSTER>(0x10) : nullptr; };
  api.CloseCluster = [](HCLUSTER) -> BOOL { return TRUE; };
  api.OpenClusterNode = [](HCLUSTER, const WCHAR* name) -> HNODE {
    // Names are compared without regard to case and the first match wins. "nodeb" is at index 1
    // and so gets handle 2.
    for (size_t i = 0; i < g_cluster.nodes.size(); ++i)
      if (zhk::EqualNoCase(g_cluster.nodes[i], name)) return reinterpret_cast<HNODE>(i + 1);
    return nullptr;
  };
  api.GetClusterNodeState = [](HNODE n) {
    // Undoes the plus one of OpenClusterNode: handle 2 reads node_states[1].
    return CLUSTER_NODE_STATE(g_cluster.node_states[reinterpret_cast<size_t>(n) - 1]);
  };
  api.CloseClusterNode = [](HNODE) -> BOOL { return TRUE; };
  api.OpenClusterResource = [](HCLUSTER, const WCHAR* name) -> HRESOURCE {
    for (size_t i = 0; i < g_cluster.resources.size(); ++i)
      if (zhk::EqualNoCase(g_cluster.resources[i].name, name)) return reinterpret_cast<HRESOURCE>(i + 1);
    return nullptr;
  };
  api.GetClusterResourceState = [](HRESOURCE r, WCHAR* node, DWORD* node_room, WCHAR* group, DWORD* group_room) {
    const auto& res = g_cluster.resources[reinterpret_cast<size_t>(r) - 1];
    // Owner and group are optional: a null buffer is skipped, and its room is then not read.
    if (node) zhk::WideCopy(node, *node_room, res.owner);
    if (group) zhk::WideCopy(group, *group_room, res.group);
    return CLUSTER_RESOURCE_STATE(res.state);
  };
  api.ClusterResourceControl = [](HRESOURCE r, HNODE, DWORD code, void*, DWORD, void* out, DWORD out_size,
                                  DWORD* returned) -> DWORD {
    // The resource type is the one control code this script knows; any other is refused instead of
    // being answered with made-up data.
    if (code != CLUSCTL_RESOURCE_GET_RESOURCE_TYPE) return ERROR_INVALID_FUNCTION;
    const auto& res = g_cluster.resources[reinterpret_cast<size_t>(r) - 1];
    // The caller gives the buffer's size in bytes, while WideCopy takes characters of two bytes,
    // hence the halving.
    zhk::WideCopy(static_cast<WCHAR*>(out), out_size / 2, res.type);
    // Size in bytes with the terminator: "ZHK Pool" has 8 characters, so 18 is returned.
    if (returned) *returned = DWORD((res.type.size() + 1) * 2);
    return ERROR_SUCCESS;
  };
  api.CloseClusterResource = [](HRESOURCE) -> BOOL { return TRUE; };
  // The kind of object asked for is ignored; the enumeration lists resources in any case.
  api.ClusterOpenEnum = [](HCLUSTER, DWORD) { return reinterpret_cast<HCLUSENUM>(0x20); };
  api.ClusterEnum = [](HCLUSENUM, DWORD i, DWORD* type, WCHAR* name, DWORD* room) -> DWORD {
    // Index equal to the list's size ends the enumeration; with the four resources of SetUp that
    // is index 4.
    if (i >= g_cluster.resources.size()) return ERROR_NO_MORE_ITEMS;
    *type = CLUSTER_ENUM_RESOURCE;
    const std::u16string& n = g_cluster.resources[i].name;
    // Room must exceed the length because the terminator needs a place too: "Disk1" has 5
    // characters and needs a room of 6. The length handed back leaves the terminator out.
    if (*room <= n.size()) return ERROR_MORE_DATA;
    zhk::WideCopy(name, *room, n);
    *room = DWORD(n.size());
    return ERROR_SUCCESS;
  };
  api.ClusterCloseEnum = [](HCLUSENUM) -> DWORD { return ERROR_SUCCESS; };
  return api;
}

// Sets up the registry store, the scripts, the cluster API and both services before it creates the
// object, and takes them down in the reverse direction. Tests derive from it and usually begin
// with Connect or ConnectToCluster, which also set the call counts back to zero.
class VyrmgrcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the nodes' sockets live below it.
    static int serial = 0;
    // Process id and serial together keep test processes that run side by side, and tests within
    // one process, in separate directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("zv" + std::to_string(getpid()) + "_" + std::to_string(++serial));
    // Removes what an earlier process with the same id may have left behind.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "a");
    std::filesystem::create_directories(dir_ / "nodes" / "nodeb");
    // The last argument of 1 overwrites the value set by the previous test in this process, which
    // named a directory that is gone by now. The paths must agree with those Root returns.
    setenv("ZHK_NODE_ROOT", (dir_ / "a").c_str(), 1);
    setenv("ZHK_NODE_NAME", "NODEA", 1);
    setenv("ZHK_NODE_DIR", (dir_ / "nodes").c_str(), 1);
    DWORD error = 0;
    zhk::registry::StoreOptions options;
    options.durable = false;
    store_ = zhk::registry::Store::Open((dir_ / "a" / "registry.db").string(), options, &error);
    ASSERT_NE(store_, nullptr) << error;
    // The store is passed as a plain pointer and store_ keeps ownership, so TearDown has to unset
    // it before freeing the store.
    zhk::registry::SetNodeStore(store_.get());
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, zhk::win32::kComputerNameKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    const char16_t name[] = u"NODEA";
    // The size is in bytes and counts the terminator: six characters of two bytes make 12.
    RegSetValueExW(key, zhk::win32::kComputerNameValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(name), sizeof name);
    RegCloseKey(key);
    // The scripts and g_cluster are globals, so each test must start by clearing what the one
    // before left in them.
    for (NodeScript& s : g_node) s.Reset();
    g_cluster = ClusterScript{};
    // Tests rely on this order: resources[0] is POOL1, whose owner they change. POOL1 starts on
    // NODEB, away from the connected node, so that routing to an owner can be seen in the call
    // counts.
    g_cluster.resources = {{u"POOL1", u"ZHK Pool", u"NODEB", u"POOL1", 2},
                           {u"Disk1", u"ZHK Served Disk", u"NODEA", u"Group 1", 2},
                           {u"Disk2", u"ZHK Served Disk", u"NODEB", u"Group 2", 3},
                           {u"Cluster Name", u"Network Name", u"NODEA", u"Cluster Group", 2}};
    api_ = MakeClusterApi();
    // Takes the address of a member, which therefore has to stay in place until TearDown sets the
    // pointer back to null.
    zhk::clusbind::SetClusterApi(&api_);
    // Both tables must be filled before StartService, which registers their addresses.
    epv_a_ = MakeEpv<0>();
    epv_b_ = MakeEpv<1>();
    StartService(0);
    StartService(1);
    ASSERT_EQ(CDurivivozu::Create(nullptr, IID_IDurivivozu2, reinterpret_cast<void**>(&vyr_)), S_OK);
    // A second reference to the same object through its other interface; TearDown releases vyr_
    // and ql_ separately.
    ASSERT_EQ(vyr_->QueryInterface(IID_IQuilletMgr, reinterpret_cast<void**>(&ql_)), S_OK);
  }

  // googletest runs this even after a failed assertion in SetUp, so the pointers may still be
  // null. The object is released first, while the services, the cluster API and the store it may
  // use are still there.
  void TearDown() override {
    if (ql_) ql_->Release();
    if (vyr_) vyr_->Release();
    // A slot is empty if the test already stopped that service with StopService.
    for (auto& s : servers_) if (s) s->Stop();
    servers_[0].reset();
    servers_[1].reset();
    zhk::clusbind::SetClusterApi(nullptr);
    zhk::registry::SetNodeStore(nullptr);
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string Root(int n) const { return (n == 0 ? dir_ / "a" : dir_ / "nodes" / "nodeb").string(); }

  // The ASSERT macros return from this helper alone; after a failure here SetUp carries on with
  // its next line, though the test is marked as failed.
  void StartService(int n) {
    servers_[n] = std::make_unique<zhk::rpc::Server>();
    ASSERT_EQ(servers_[n]->UseEndpoint(Root(n), zhk::vyrmgr::kVyrmgrEndpoint), RPC_S_OK);
    // Captures n by value because the check is called long after this function has returned.
    auto check = [n](const RpcInterfaceId&, handle_t) -> RPC_STATUS {
      return g_node[n].deny ? RPC_S_ACCESS_DENIED : RPC_S_OK;
    };
    ASSERT_EQ(servers_[n]->RegisterInterface(&zhk::vyrmgr::VyrmgrRpcServerInterface(), n == 0 ? &epv_a_ : &epv_b_,
                                             check),
              RPC_S_OK);
    ASSERT_EQ(servers_[n]->Listen({}), RPC_S_OK);
  }
  // The service must be running, as the pointer is used without a check. The slot is left empty,
  // which TearDown allows for.
  void StopService(int n) {
    servers_[n]->Stop();
    servers_[n].reset();
  }

  int Calls() const { return g_node[0].calls + g_node[1].calls; }

  // Connects to NODEA as a cluster member of NODEA and NODEB.
  void ConnectToCluster() {
    // Both scripts get the same view of the cluster, so it does not matter which node's service is
    // asked for it.
    for (NodeScript& s : g_node) {
      s.member = 1;
      s.cluster_name = u"CLUS";
      s.nodes = {u"NODEA", u"NODEB"};
    }
    LONG member = 0;
    // Starts at a value that is not success, so a connect that fails to write its status is
    // noticed.
    ULONG status = 99;
    ASSERT_EQ(vyr_->MVyrConnect(u"NODEA", &member, 0, &status), S_OK);
    ASSERT_EQ(status, 0u);
    ASSERT_EQ(member, 1);
    // Drops the calls made by connecting, so a test counts its own calls from zero. The last
    // operation and its arguments stay as they are.
    for (NodeScript& s : g_node) s.calls = 0;
  }

  // Leaves member as the script has it, which is 0 after Reset, so the object is then connected to
  // a node outside any cluster.
  void Connect(const WCHAR* node = u"NODEA") {
    LONG member = 0;
    ULONG status = 99;
    ASSERT_EQ(vyr_->MVyrConnect(node, &member, 0, &status), S_OK);
    ASSERT_EQ(status, 0u);
    for (NodeScript& s : g_node) s.calls = 0;
  }

  std::filesystem::path dir_;
  std::unique_ptr<zhk::registry::Store> store_;
  zhk::clusbind::ClusterApi api_;
  zhk::vyrmgr::VyrmgrRpcEpv epv_a_, epv_b_;
  std::unique_ptr<zhk::rpc::Server> servers_[2];
  // This pointer and ql_ each own one reference, released in TearDown.
  IDurivivozu2* vyr_ = nullptr;
  IQuilletMgr* ql_ = nullptr;
};

}  // namespace vyrmgrc::testing
