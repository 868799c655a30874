// The management object in process against scripted services on two nodes of this machine and a
// scripted cluster: the method conventions, connecting, routing and the binding's return, the cluster
// view, the cluster's resources, the drive-letter broadcasts and the caller check.
#include <cstring>
#include <functional>

#include "client/tests/vyrmgrc_fixture.h"
#include "rpc/rpc.h"
#include "win32/devbroadcast.h"

namespace vyrmgrc::testing {
namespace {

// Expected when an argument is missing, too long or does not fit the other arguments.
constexpr ULONG kBadParameter = 0x20000010;
constexpr ULONG kNotConnected = 0x21000032;
// One character more than a name record can hold: 33 places with the terminator leave 32 for the
// name.
constexpr const WCHAR* kLongName = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456";  // 33 characters

// One case of the tables below. The callable gets lpReturnCode as a parameter, so that run can
// make the same call once with a good pointer and once with null.
struct Convention {
  const char* method;
  std::function<HRESULT(IDurivivozu2*, IQuilletMgr*, ULONG*)> call;  // ULONG* is lpReturnCode
  ULONG status;    // with a good lpReturnCode
  HRESULT result;
};

// Each method with its missing or malformed arguments; and each with good arguments but no connection.
TEST_F(VyrmgrcTest, MethodConventionsAnswerBeforeAnyCall) {
  // The good output arguments for the cases, captured by reference. Their contents do not matter
  // here; just the status and the result are compared.
  _qlresourcename n{}, m{};
  _qlgetresource r{};
  _qlgetpoolstats st{};
  storageinfo unit{};
  ULONG count = 0, mask = 0;
  LONG member = 0, state = 0;
  WCHAR buf[64];
  // These are run without a connection and still expect kBadParameter, which fixes the order: such
  // arguments are checked before the connection is. MVyrRemapDrive stands out with E_FAIL where
  // the others give E_UNEXPECTED.
  const std::vector<Convention> without_arguments = {
      {"MVyrConnect null IsClusterMember", [](auto* v, auto*, ULONG* rc) { return v->MVyrConnect(u"NODEA", nullptr, 0, rc); }, kBadParameter, E_UNEXPECTED},
      {"MVyrConnect long name", [&](auto* v, auto*, ULONG* rc) { return v->MVyrConnect(kLongName, &member, 0, rc); }, kBadParameter, E_UNEXPECTED},
      {"MVyrGetClusterInfo null count", [&](auto* v, auto*, ULONG* rc) { return v->MVyrGetClusterInfo(&n, &m, 1, nullptr, rc); }, kBadParameter, E_UNEXPECTED},
      {"MVyrGetClusterInfo null names with room", [&](auto* v, auto*, ULONG* rc) { return v->MVyrGetClusterInfo(&n, nullptr, 1, &count, rc); }, kBadParameter, E_UNEXPECTED},
      {"MVyrGetClusterNodeState null state", [](auto* v, auto*, ULONG* rc) { return v->MVyrGetClusterNodeState(nullptr, nullptr, rc); }, kBadParameter, E_UNEXPECTED},
      {"MVyrGetLocalNode null record", [](auto* v, auto*, ULONG* rc) { return v->MVyrGetLocalNode(nullptr, rc); }, kBadParameter, E_UNEXPECTED},
      {"MVyrRemapDrive null drive", [](auto* v, auto*, ULONG* rc) { return v->MVyrRemapDrive(u"F:", nullptr, 0, rc); }, kBadParameter, E_FAIL},
  };
  // Needing a connection, each otherwise well formed.
  const std::vector<Convention> needing_connection = {
      {"MVyrGetAvailableDrives", [&](auto* v, auto*, ULONG* rc) { return v->MVyrGetAvailableDrives(nullptr, &mask, 0, rc); }, kNotConnected, E_UNEXPECTED},
      {"MVyrGetClusterInfo", [&](auto* v, auto*, ULONG* rc) { return v->MVyrGetClusterInfo(&n, &m, 1, &count, rc); }, kNotConnected, E_UNEXPECTED},
      {"MVyrGetClusterNodeState", [&](auto* v, auto*, ULONG* rc) { return v->MVyrGetClusterNodeState(nullptr, &state, rc); }, kNotConnected, E_UNEXPECTED},
      {"MVyrGetErrorString", [&](auto* v, auto*, ULONG* rc) { return v->MVyrGetErrorString(5, buf, 64, rc); }, kNotConnected, E_UNEXPECTED},
      {"MVyrRemapDrive", [](auto* v, auto*, ULONG* rc) { return v->MVyrRemapDrive(u"F:", u"G:", 0, rc); }, kNotConnected, E_UNEXPECTED},
      {"MQlCreatePrimaryDisk", [](auto*, auto* q, ULONG* rc) { return q->MQlCreatePrimaryDisk(u"P", u"D", 10, 0, rc); }, kNotConnected, E_UNEXPECTED},
      {"MQlCreateSnapshot", [](auto*, auto* q, ULONG* rc) { return q->MQlCreateSnapshot(u"P", u"D", u"S", 0, rc); }, kNotConnected, E_UNEXPECTED},
      {"MQlDeleteDisk", [](auto*, auto* q, ULONG* rc) { return q->MQlDeleteDisk(u"P", u"D", rc); }, kNotConnected, E_UNEXPECTED},
      {"MQlFormatPrimaryDisk", [](auto*, auto* q, ULONG* rc) { return q->MQlFormatPrimaryDisk(u"P", u"D", nullptr, 0, rc); }, kNotConnected, E_UNEXPECTED},
      {"MQlGetAllResourceInfo", [&](auto*, auto* q, ULONG* rc) { return q->MQlGetAllResourceInfo(u"P", &r, 1, &count, rc); }, kNotConnected, E_UNEXPECTED},
      {"MQlGetGUIDbyUnit", [&](auto*, auto* q, ULONG* rc) { return q->MQlGetGUIDbyUnit(nullptr, &unit, rc); }, kNotConnected, E_UNEXPECTED},
      {"MQlGetPoolStats", [&](auto*, auto* q, ULONG* rc) { return q->MQlGetPoolStats(u"P", &st, rc); }, kNotConnected, E_UNEXPECTED},
      {"MQlGetResourceInfo", [&](auto*, auto* q, ULONG* rc) { return q->MQlGetResourceInfo(u"P", 2, u"P", &r, rc); }, kNotConnected, E_UNEXPECTED},
      {"MQlGetUnitByGUID", [&](auto*, auto* q, ULONG* rc) { return q->MQlGetUnitByGUID(nullptr, &unit, rc); }, kNotConnected, E_UNEXPECTED},
      {"MQlListResource", [&](auto*, auto* q, ULONG* rc) { return q->MQlListResource(nullptr, nullptr, 2, &n, 1, &count, rc); }, kNotConnected, E_UNEXPECTED},
      {"MQlMapDriveLetter", [](auto*, auto* q, ULONG* rc) { return q->MQlMapDriveLetter(u"P", u"G:", u"D", 0, rc); }, kNotConnected, E_UNEXPECTED},
      {"MQlUnmapDriveLetter", [](auto*, auto* q, ULONG* rc) { return q->MQlUnmapDriveLetter(u"P", u"G:", u"D", 0, rc); }, kNotConnected, E_UNEXPECTED},
      {"MQlQueryNameSpace", [&](auto*, auto* q, ULONG* rc) { return q->MQlQueryNameSpace(u"D", &n, &m, rc); }, kNotConnected, E_UNEXPECTED},
      {"MQlQueryByDrive", [&](auto*, auto* q, ULONG* rc) { return q->MQlQueryByDrive(u'G', &n, rc); }, kNotConnected, E_UNEXPECTED},
      {"MQlWriteGuidOnDisk", [](auto*, auto* q, ULONG* rc) { return q->MQlWriteGuidOnDisk(nullptr, GUID{}, 1, rc); }, kNotConnected, E_UNEXPECTED},
  };
  // Connected, with a missing or too long argument.
  const std::vector<Convention> connected_bad_arguments = {
      {"MVyrGetAvailableDrives long node", [&](auto* v, auto*, ULONG* rc) { return v->MVyrGetAvailableDrives(kLongName, &mask, 0, rc); }, kBadParameter, E_UNEXPECTED},
      {"MVyrGetClusterInfo not a member", [&](auto* v, auto*, ULONG* rc) { return v->MVyrGetClusterInfo(&n, &m, 1, &count, rc); }, kBadParameter, E_UNEXPECTED},
      {"MVyrGetErrorString null buffer", [](auto* v, auto*, ULONG* rc) { return v->MVyrGetErrorString(5, nullptr, 64, rc); }, kBadParameter, E_UNEXPECTED},
      {"MQlCreatePrimaryDisk null pool", [](auto*, auto* q, ULONG* rc) { return q->MQlCreatePrimaryDisk(nullptr, u"D", 10, 0, rc); }, kBadParameter, E_UNEXPECTED},
      {"MQlCreatePrimaryDisk long disk", [](auto*, auto* q, ULONG* rc) { return q->MQlCreatePrimaryDisk(u"P", kLongName, 10, 0, rc); }, kBadParameter, E_UNEXPECTED},
      {"MQlCreateSnapshot null snapshot", [](auto*, auto* q, ULONG* rc) { return q->MQlCreateSnapshot(u"P", u"D", nullptr, 0, rc); }, kBadParameter, E_UNEXPECTED},
      {"MQlDeleteDisk null pool", [](auto*, auto* q, ULONG* rc) { return q->MQlDeleteDisk(nullptr, u"D", rc); }, kBadParameter, E_UNEXPECTED},
      {"MQlFormatPrimaryDisk null disk", [](auto*, auto* q, ULONG* rc) { return q->MQlFormatPrimaryDisk(u"P", nullptr, u"L", 0, rc); }, kBadParameter, E_UNEXPECTED},
      {"MQlGetAllResourceInfo null count", [&](auto*, auto* q, ULONG* rc) { return q->MQlGetAllResourceInfo(u"P", &r, 1, nullptr, rc); }, kBadParameter, E_UNEXPECTED},
      {"MQlGetAllResourceInfo null records with room", [&](auto*, auto* q, ULONG* rc) { return q->MQlGetAllResourceInfo(u"P", nullptr, 1, &count, rc); }, kBadParameter, E_UNEXPECTED},
      {"MQlGetGUIDbyUnit null unit", [](auto*, auto* q, ULONG* rc) { return q->MQlGetGUIDbyUnit(nullptr, nullptr, rc); }, kBadParameter, E_UNEXPECTED},
      {"MQlGetPoolStats null stats", [](auto*, auto* q, ULONG* rc) { return q->MQlGetPoolStats(u"P", nullptr, rc); }, kBadParameter, E_UNEXPECTED},
      {"MQlGetResourceInfo null record", [](auto*, auto* q, ULONG* rc) { return q->MQlGetResourceInfo(u"P", 2, u"P", nullptr, rc); }, kBadParameter, E_UNEXPECTED},
      {"MQlGetUnitByGUID long node", [&](auto*, auto* q, ULONG* rc) { return q->MQlGetUnitByGUID(kLongName, &unit, rc); }, kBadParameter, E_UNEXPECTED},
      {"MQlListResource disks of no pool", [&](auto*, auto* q, ULONG* rc) { return q->MQlListResource(nullptr, nullptr, 1, &n, 1, &count, rc); }, kBadParameter, E_UNEXPECTED},
      {"MQlListResource null count", [&](auto*, auto* q, ULONG* rc) { return q->MQlListResource(nullptr, nullptr, 2, &n, 1, nullptr, rc); }, kBadParameter, E_UNEXPECTED},
      {"MQlListResource null names with room", [&](auto*, auto* q, ULONG* rc) { return q->MQlListResource(nullptr, nullptr, 2, nullptr, 1, &count, rc); }, kBadParameter, E_UNEXPECTED},
      {"MQlMapDriveLetter null drive", [](auto*, auto* q, ULONG* rc) { return q->MQlMapDriveLetter(u"P", nullptr, u"D", 0, rc); }, kBadParameter, E_UNEXPECTED},
      {"MQlUnmapDriveLetter null pool", [](auto*, auto* q, ULONG* rc) { return q->MQlUnmapDriveLetter(nullptr, u"G:", u"D", 0, rc); }, kBadParameter, E_UNEXPECTED},
      {"MQlQueryNameSpace null node", [&](auto*, auto* q, ULONG* rc) { return q->MQlQueryNameSpace(u"D", &n, nullptr, rc); }, kBadParameter, E_UNEXPECTED},
      {"MQlQueryByDrive null name", [](auto*, auto* q, ULONG* rc) { return q->MQlQueryByDrive(u'G', nullptr, rc); }, kBadParameter, E_UNEXPECTED},
      {"MQlWriteGuidOnDisk long node", [](auto*, auto* q, ULONG* rc) { return q->MQlWriteGuidOnDisk(kLongName, GUID{}, 1, rc); }, kBadParameter, E_UNEXPECTED},
  };
  auto run = [&](const std::vector<Convention>& cases) {
    for (const Convention& c : cases) {
      // A value no case expects, so a method that returns without writing its status fails the
      // comparison.
      ULONG rc = 12345;
      EXPECT_EQ(c.call(vyr_, ql_, &rc), c.result) << c.method;
      EXPECT_EQ(rc, c.status) << c.method;
      // A null lpReturnCode: E_UNEXPECTED (E_POINTER for MVyrRemapDrive) and nothing else.
      HRESULT null_rc = c.call(vyr_, ql_, nullptr);
      // MVyrRemapDrive has its own result for this case, recognised by the name at the start of
      // the case's text.
      EXPECT_EQ(null_rc, std::string(c.method).starts_with("MVyrRemapDrive") ? E_POINTER : E_UNEXPECTED) << c.method;
    }
  };
  // The first two tables must run before Connect: the second expects kNotConnected from arguments
  // that are otherwise in order.
  run(without_arguments);
  run(needing_connection);
  // Checked before Connect, which sets the counts back to zero and would hide an earlier call.
  EXPECT_EQ(Calls(), 0);
  Connect();
  // Connect leaves the object outside a cluster, which the "not a member" case of this table
  // depends on.
  run(connected_bad_arguments);
  EXPECT_EQ(Calls(), 0) << "an argument check let a call through";
}

TEST_F(VyrmgrcTest, ConnectReachesThisNodeByNullOrNameAndAnotherNodeByName) {
  LONG member = 7;
  ULONG rc = 1;
  // A null name stands for this process's node, as the count of NODEA's service shows.
  EXPECT_EQ(vyr_->MVyrConnect(nullptr, &member, 0, &rc), S_OK);
  EXPECT_EQ(rc, 0u);
  // The script's answer of 0 replaced the 7 that member started with.
  EXPECT_EQ(member, 0);
  EXPECT_EQ(g_node[0].last_op, 0);
  EXPECT_EQ(vyr_->MVyrConnect(u"nodea", &member, 0, &rc), S_OK);
  // The lower-case name reached the same service, making this its second call.
  EXPECT_EQ(g_node[0].calls, 2);
  EXPECT_EQ(vyr_->MVyrConnect(u"NODEB", &member, 0, &rc), S_OK);
  EXPECT_EQ(g_node[1].calls, 1);
  // Calls after the connection go to its node.
  WCHAR text[16];
  // The last successful connect was to NODEB, so this call must arrive there and not at NODEA.
  EXPECT_EQ(vyr_->MVyrGetErrorString(5, text, 16, &rc), S_OK);
  EXPECT_EQ(g_node[1].last_op, 4);
  EXPECT_EQ(std::u16string(text), u"text");
  // Disconnect, twice: S_OK and 0 both times; afterwards the object needs a connection again.
  for (int i = 0; i < 2; ++i) {
    rc = 9;
    // Disconnecting without a connection is no error, so a caller need not keep track of whether
    // one exists.
    EXPECT_EQ(vyr_->MVyrDisconnect(&rc), S_OK);
    EXPECT_EQ(rc, 0u);
  }
  EXPECT_EQ(vyr_->MVyrGetErrorString(5, text, 16, &rc), E_UNEXPECTED);
  EXPECT_EQ(rc, kNotConnected);
  _qlresourcename local{};
  // The local node's name needs no connection and is still answered after the disconnect.
  EXPECT_EQ(vyr_->MVyrGetLocalNode(&local, &rc), S_OK);
  EXPECT_EQ(std::u16string(local.Name), u"NODEA");
}

TEST_F(VyrmgrcTest, AStoppedServiceAnswersTheRunTimesCodeAndLeavesNoConnection) {
  StopService(1);
  LONG member = 0;
  ULONG rc = 0;
  // The connect itself reports the unreachable service; the RPC status is handed on unchanged in
  // the return code.
  EXPECT_EQ(vyr_->MVyrConnect(u"NODEB", &member, 0, &rc), E_UNEXPECTED);
  EXPECT_EQ(rc, ULONG(RPC_S_SERVER_UNAVAILABLE));
  WCHAR text[16];
  // A failed connect must not leave a half-made binding behind, otherwise this would report an RPC
  // error instead of kNotConnected.
  EXPECT_EQ(vyr_->MVyrGetErrorString(5, text, 16, &rc), E_UNEXPECTED);
  EXPECT_EQ(rc, kNotConnected);
  // A node name that is no node: the binding cannot be made.
  EXPECT_EQ(vyr_->MVyrConnect(u"no such/node", &member, 0, &rc), E_UNEXPECTED);
  // Different from the code for a stopped service, so a caller can tell an unusable name from a
  // node that does not answer.
  EXPECT_EQ(rc, 0x21000031u);
  // Connected to NODEA while NODEB's service is gone: a call routed there fails with the run time's code.
  Connect();
  g_node[0].member = 0;
  // The temporary record lives until the end of the full expression, and so for the whole call.
  EXPECT_EQ(ql_->MQlGetGUIDbyUnit(u"NODEB", &*std::make_unique<storageinfo>(), &rc), E_UNEXPECTED);
  EXPECT_EQ(rc, ULONG(RPC_S_SERVER_UNAVAILABLE));
  // Routing to another node is temporary even if the call there fails: the next call without a
  // node name has to work on NODEA again.
  EXPECT_EQ(vyr_->MVyrGetErrorString(5, text, 16, &rc), S_OK) << "the binding went back to NODEA";
}

TEST_F(VyrmgrcTest, ACallerTheServiceRefusesGetsAccessDenied) {
  Connect();
  // Set after connecting, so the binding exists and the refusal hits a later call.
  g_node[0].deny = true;
  ULONG rc = 0;
  _qlgetpoolstats st{};
  EXPECT_EQ(ql_->MQlGetPoolStats(u"POOL1", &st, &rc), E_UNEXPECTED);
  EXPECT_EQ(rc, 5u);
  // The check turns the call away before the handler, so the script has counted nothing.
  EXPECT_EQ(g_node[0].calls, 0);
  LONG member = 0;
  // Connecting makes a call of its own and is therefore refused in the same way.
  EXPECT_EQ(vyr_->MVyrConnect(u"NODEA", &member, 0, &rc), E_UNEXPECTED);
  EXPECT_EQ(rc, 5u);
}

TEST_F(VyrmgrcTest, PoolMethodsRunOnThePoolsOwnerAndTheBindingComesBack) {
  ConnectToCluster();
  ULONG rc = 1;
  _qlgetpoolstats st{};
  // The caller names just the pool. Its owner comes from the cluster's resource list, where POOL1
  // belongs to NODEB, and the call goes to that node.
  EXPECT_EQ(ql_->MQlGetPoolStats(u"POOL1", &st, &rc), S_OK);
  EXPECT_EQ(st.gpsNoOfQlReads, 7u);
  EXPECT_EQ(g_node[1].last_op, 15);  // POOL1 is NODEB's
  // NODEA was not asked on the way: finding the owner takes no service call.
  EXPECT_EQ(g_node[0].calls, 0);
  WCHAR text[16];
  EXPECT_EQ(vyr_->MVyrGetErrorString(5, text, 16, &rc), S_OK);
  EXPECT_EQ(g_node[0].last_op, 4) << "the binding is back on NODEA";
  // A pool without a resource is addressed on the bound node.
  EXPECT_EQ(ql_->MQlDeleteDisk(u"LOST", u"D", &rc), S_OK);
  EXPECT_EQ(g_node[0].last_op, 9);
  // The service's failure is handed on.
  g_node[1].status = 0x20000021;
  EXPECT_EQ(ql_->MQlCreatePrimaryDisk(u"POOL1", u"D", 100, 0, &rc), E_UNEXPECTED);
  EXPECT_EQ(rc, 0x20000021u);
  // A format without a label labels the volume with the disk's name.
  g_node[1].status = 0;
  EXPECT_EQ(ql_->MQlFormatPrimaryDisk(u"POOL1", u"VD1", nullptr, 1, &rc), S_OK);
  // The third string is the label the service received; the caller passed null.
  EXPECT_EQ(g_node[1].texts, (std::vector<std::u16string>{u"POOL1", u"VD1", u"VD1"}));
  // Less what a FAT label cannot hold; an NTFS label keeps the whole name.
  EXPECT_EQ(ql_->MQlFormatPrimaryDisk(u"POOL1", u"v/1.a*", nullptr, 1, &rc), S_OK);
  // The slash, the dot and the asterisk are dropped, which turns "v/1.a*" into "v1a". The disk's
  // name in the second string stays whole.
  EXPECT_EQ(g_node[1].texts, (std::vector<std::u16string>{u"POOL1", u"v/1.a*", u"v1a"}));
  // The same call with 0 instead of 1 as the fourth argument, which leaves the label uncut.
  EXPECT_EQ(ql_->MQlFormatPrimaryDisk(u"POOL1", u"v/1.a*", nullptr, 0, &rc), S_OK);
  EXPECT_EQ(g_node[1].texts, (std::vector<std::u16string>{u"POOL1", u"v/1.a*", u"v/1.a*"}));
}

// A pool whose owner cannot be bound: the call goes to the bound node on the binding it had, and the
// connection goes on working there.
TEST_F(VyrmgrcTest, AFailedRebindKeepsTheBindingAndItsNode) {
  ConnectToCluster();
  // Changed after connecting and still effective, since the owner is looked up at the time of the
  // call.
  g_cluster.resources[0].owner = u"bad name!";
  ULONG rc = 1;
  _qlgetpoolstats st{};
  // The owner was found by the object, not given by the caller, so failing to bind to it is no
  // error here; NODEA handles the call instead.
  EXPECT_EQ(ql_->MQlGetPoolStats(u"POOL1", &st, &rc), S_OK);
  EXPECT_EQ(g_node[0].last_op, 15);
  WCHAR text[16];
  EXPECT_EQ(vyr_->MVyrGetErrorString(5, text, 16, &rc), S_OK);
  EXPECT_EQ(rc, 0u);
  // Here the caller itself names the node, so there is no falling back: the call fails with the
  // code for a binding that cannot be made.
  EXPECT_EQ(ql_->MQlGetGUIDbyUnit(u"bad name!", &*std::make_unique<storageinfo>(), &rc), E_UNEXPECTED);
  EXPECT_EQ(rc, 0x21000031u);
  EXPECT_EQ(vyr_->MVyrGetErrorString(5, text, 16, &rc), S_OK);
  // Both kinds of failed rebind leave the connection to NODEA usable.
  EXPECT_EQ(g_node[0].last_op, 4);
}

TEST_F(VyrmgrcTest, AvailableDrivesAreTheLettersFreeOnEveryNode) {
  // Bits 4 to 9 are set here and bits 2 to 7 on NODEB. The bits common to both are 4 to 7, which
  // is 0x0F0.
  g_node[0].drives = 0x3F0;
  g_node[1].drives = 0x0FC;
  ConnectToCluster();
  ULONG mask = 0, rc = 1;
  EXPECT_EQ(vyr_->MVyrGetAvailableDrives(nullptr, &mask, 0, &rc), S_OK);
  EXPECT_EQ(mask, 0x0F0u);
  // With a node named, the answer is that node's own mask and is not combined with NODEA's.
  EXPECT_EQ(vyr_->MVyrGetAvailableDrives(u"NODEB", &mask, 1, &rc), S_OK);
  EXPECT_EQ(mask, 0x0FCu);
  // A node down: 0x21000042, and the binding is back on NODEA.
  g_cluster.node_states[1] = 1;
  // One node that is down fails the whole question, because a letter's being free there cannot be
  // known.
  EXPECT_EQ(vyr_->MVyrGetAvailableDrives(nullptr, &mask, 0, &rc), E_UNEXPECTED);
  EXPECT_EQ(rc, 0x21000042u);
  WCHAR text[16];
  // Cleared so that the check below counts exactly the one call that follows.
  g_node[0].calls = 0;
  EXPECT_EQ(vyr_->MVyrGetErrorString(5, text, 16, &rc), S_OK);
  EXPECT_EQ(g_node[0].calls, 1);
  // Node states come from the cluster, without a call.
  LONG state = 9;
  EXPECT_EQ(vyr_->MVyrGetClusterNodeState(u"NODEB", &state, &rc), S_OK);
  // The cluster's state value is passed on as it is, and a node that is down is not an error for
  // this method.
  EXPECT_EQ(state, 1);
  EXPECT_EQ(vyr_->MVyrGetClusterNodeState(u"NODEC", &state, &rc), E_UNEXPECTED);
  EXPECT_EQ(rc, 0x21000042u);
  // The state is overwritten on failure as well, so the 1 from the call before cannot be mistaken
  // for an answer.
  EXPECT_EQ(state, -1);
}

TEST_F(VyrmgrcTest, ClusterInfoComesFromTheConnectionsCache) {
  ConnectToCluster();
  _qlresourcename cluster{}, nodes[2]{};
  ULONG count = 0, rc = 1;
  // Asking with no room is the way to learn the size: the status is ERROR_MORE_DATA, yet the count
  // and the cluster's name are already filled in.
  EXPECT_EQ(vyr_->MVyrGetClusterInfo(&cluster, nullptr, 0, &count, &rc), E_UNEXPECTED);
  EXPECT_EQ(rc, ULONG(ERROR_MORE_DATA));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(std::u16string(cluster.Name), u"CLUS");
  EXPECT_EQ(vyr_->MVyrGetClusterInfo(&cluster, nodes, 2, &count, &rc), S_OK);
  EXPECT_EQ(std::u16string(nodes[1].Name), u"NODEB");
  // ConnectToCluster zeroed the counts, so a total of 0 means that both answers came from what was
  // stored when connecting.
  EXPECT_EQ(Calls(), 0);
  // More than 32 nodes: the connection holds, but connecting answers 0x21000040.
  g_node[0].nodes.assign(33, u"N");
  LONG member = 0;
  EXPECT_EQ(vyr_->MVyrConnect(u"NODEA", &member, 0, &rc), E_UNEXPECTED);
  EXPECT_EQ(rc, 0x21000040u);
  EXPECT_EQ(vyr_->MVyrGetClusterInfo(&cluster, nodes, 2, &count, &rc), E_UNEXPECTED);
  // After the refused connect the cluster view from before is no longer served either.
  EXPECT_EQ(rc, kNotConnected);
}

TEST_F(VyrmgrcTest, ClusterResourcesByNameByTypeAndCounted) {
  _CLUSTER_RESOURCE_INFO info[4];
  ULONG count = 9;
  // This method has no return-code argument; what went wrong is told by the HRESULT alone.
  EXPECT_EQ(vyr_->MVyrGetClusterResourceInfo(u"Disk1", nullptr, info, 1, &count), E_FAIL);  // no connection
  // Room for one record but no array is rejected even before the missing connection is reported.
  EXPECT_EQ(vyr_->MVyrGetClusterResourceInfo(u"Disk1", nullptr, nullptr, 1, &count), E_POINTER);
  ConnectToCluster();
  // The name is matched without regard to case, and the record carries the cluster's own spelling,
  // "Disk2".
  EXPECT_EQ(vyr_->MVyrGetClusterResourceInfo(u"disk2", u"ZHK Served Disk", info, 1, &count), S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(std::u16string(info[0].ResourceName), u"Disk2");
  EXPECT_EQ(std::u16string(info[0].OwnerNode), u"NODEB");
  EXPECT_EQ(std::u16string(info[0].GroupName), u"Group 2");
  EXPECT_EQ(std::u16string(info[0].ResourceType), u"ZHK Served Disk");
  EXPECT_EQ(info[0].State, 3);
  // No room gives E_OUTOFMEMORY together with the number of records needed, so the caller can
  // allocate and ask again.
  EXPECT_EQ(vyr_->MVyrGetClusterResourceInfo(u"Disk2", nullptr, nullptr, 0, &count), E_OUTOFMEMORY);
  EXPECT_EQ(count, 1u);
  // An absent name: S_OK, count 0 and a zero-filled first record.
  std::memset(info, 0xAB, sizeof info);
  EXPECT_EQ(vyr_->MVyrGetClusterResourceInfo(u"Nothing", nullptr, info, 1, &count), S_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(info[0].State, 0);
  EXPECT_EQ(info[0].ResourceName[0], 0);
  EXPECT_EQ(static_cast<unsigned char>(reinterpret_cast<char*>(&info[1])[0]), 0xABu) << "only the first record";
  // By type, counting only, then with room.
  EXPECT_EQ(vyr_->MVyrGetClusterResourceInfo(nullptr, u"zhk served disk", nullptr, 0, &count), E_OUTOFMEMORY);
  // Two of the four resources have this type; the lower-case spelling matches too.
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(vyr_->MVyrGetClusterResourceInfo(nullptr, u"ZHK Served Disk", info, 4, &count), S_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(std::u16string(info[1].ResourceName), u"Disk2");
  // With neither a name nor a type there is no filter, so all four resources are listed.
  EXPECT_EQ(vyr_->MVyrGetClusterResourceInfo(nullptr, nullptr, info, 4, &count), S_OK);
  EXPECT_EQ(count, 4u);
  // Everything here was read from the cluster API; no node's service was called.
  EXPECT_EQ(Calls(), 0);
}

TEST_F(VyrmgrcTest, ListingCountsOnlyWithoutRoomAndQueriesAnswerTheirStatusAsTheResult) {
  Connect();
  g_node[0].names = 0;
  ULONG count = 9, rc = 0;
  // With no names the script returns its status of 0, so the code 0x2000000F comes from the object
  // itself: a request without room counts and does not succeed, even if there is nothing to list.
  EXPECT_EQ(ql_->MQlListResource(nullptr, u"POOL1", 1, nullptr, 0, &count, &rc), E_UNEXPECTED);
  EXPECT_EQ(rc, 0x2000000Fu);
  EXPECT_EQ(count, 0u);
  g_node[0].names = 3;
  _qlresourcename names[3];
  // Null node and null pool are accepted for kind 2, while kind 1 without a pool is a bad
  // parameter in the conventions test.
  EXPECT_EQ(ql_->MQlListResource(nullptr, nullptr, 2, names, 3, &count, &rc), S_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(std::u16string(names[2].Name), u"D2");
  // The null pool reaches the service as null and is not replaced by an empty string.
  EXPECT_EQ(g_node[0].texts[0], u"(null)");
  // Naming NODEB sends this one listing there, although the object is connected to NODEA.
  EXPECT_EQ(ql_->MQlListResource(u"NODEB", nullptr, 2, names, 3, &count, &rc), S_OK);
  EXPECT_EQ(g_node[1].last_op, 18);
  // Name-space queries: the status is the HRESULT.
  _qlresourcename pool, node;
  g_node[0].status = 0x20000003;
  // This code is positive as an HRESULT, so SUCCEEDED would accept it. A caller has to compare the
  // value itself.
  EXPECT_EQ(ql_->MQlQueryNameSpace(u"VD9", &pool, &node, &rc), HRESULT(0x20000003));
  EXPECT_EQ(rc, 0x20000003u);
  // Both records were declared without a value, so finding them empty shows that they are written
  // on failure too.
  EXPECT_EQ(pool.Name[0], 0);
  EXPECT_EQ(node.Name[0], 0);
  g_node[0].status = 0;
  g_node[0].pool_of_name = u"POOL1";
  EXPECT_EQ(ql_->MQlQueryNameSpace(u"VD1", &pool, &node, &rc), S_OK);
  EXPECT_EQ(std::u16string(pool.Name), u"POOL1");
  EXPECT_EQ(std::u16string(node.Name), u"NODEA");  // no cluster: the bound node
  EXPECT_EQ(ql_->MQlQueryByDrive(u'G', &pool, &rc), S_OK);
  EXPECT_EQ(std::u16string(pool.Name), u"DISK1");
  // Remapping answers S_OK whatever the service says.
  g_node[0].status = 0x20000010;
  // The result says only that the call was made; the service's refusal is found in the return
  // code.
  EXPECT_EQ(vyr_->MVyrRemapDrive(u"H:", u"G:", 0, &rc), S_OK);
  EXPECT_EQ(rc, 0x20000010u);
  EXPECT_EQ(g_node[0].texts, (std::vector<std::u16string>{u"H:", u"G:"}));
}

TEST_F(VyrmgrcTest, ADriveLetterChangeOnThisComputerIsBroadcastOnceItHappened) {
  ConnectToCluster();
  // Moves the pool to the connected node, so the mapping takes place on this computer and is
  // announced.
  g_cluster.resources[0].owner = u"NODEA";
  ULONG rc = 1;
  // "g:\" sends "g:" and tells of an arrival of G.
  EXPECT_EQ(ql_->MQlMapDriveLetter(u"POOL1", u"g:\\", u"VD1", 0, &rc), S_OK);
  // The trailing backslash is cut and the letter's case is kept; case matters no more once the
  // letter becomes a bit in the mask.
  EXPECT_EQ(g_node[0].texts[1], u"g:");
  EXPECT_EQ(ql_->MQlUnmapDriveLetter(u"POOL1", u"G:", u"VD1", 0, &rc), S_OK);
  auto sent = zhk::win32::ReadDeviceBroadcasts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].event, DBT_DEVICEARRIVAL);
  // Bit 0 stands for A, so G, the seventh letter, is bit 6, or 0x40. The lower-case "g" gave the
  // same bit.
  EXPECT_EQ(sent[0].unit_mask, 1u << 6);
  EXPECT_EQ(sent[0].broadcast_flags, 0x68u);
  EXPECT_EQ(sent[0].recipients, 0x18u);
  EXPECT_EQ(sent[1].event, DBT_DEVICEREMOVECOMPLETE);
  // A failed map, a map on another node and a drive string that names no letter tell no one.
  g_node[0].status = 0x20000020;
  // The service refused, so no letter changed and nothing is sent.
  EXPECT_EQ(ql_->MQlMapDriveLetter(u"POOL1", u"H:", u"VD1", 0, &rc), E_UNEXPECTED);
  g_node[0].status = 0;
  // The service accepts this string, but there is no letter to make a mask from, so the success is
  // not announced.
  EXPECT_EQ(ql_->MQlMapDriveLetter(u"POOL1", u"7:", u"VD1", 0, &rc), S_OK);
  // With the pool back on NODEB the mapping succeeds there, and this computer's letters stay as
  // they were.
  g_cluster.resources[0].owner = u"NODEB";
  EXPECT_EQ(ql_->MQlMapDriveLetter(u"POOL1", u"J:", u"VD1", 0, &rc), S_OK);
  EXPECT_EQ(g_node[1].last_op, 19);
  // Reading does not empty the list: it still holds the first two messages and none from the three
  // calls since.
  EXPECT_EQ(zhk::win32::ReadDeviceBroadcasts().size(), 2u);
}

TEST_F(VyrmgrcTest, GuidTextHasItsFixedFormAndNeedsItsRoom) {
  // The parts contain leading zeros and letters so that missing padding or lower-case digits would
  // show. The first two bytes of the array form the group before the last dash.
  const GUID g = {0x0102030A, 0xB0C0, 0x0D0E, {0xF1, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xA8}};
  WCHAR text[39];
  std::fill(std::begin(text), std::end(text), u'#');
  // The text has 38 characters: 32 digits, 4 dashes and 2 braces. A room of 38 lacks the place for
  // the terminator, so the function fails and leaves the buffer as it was.
  EXPECT_FALSE(FormatGuidText(g, text, 38));
  EXPECT_EQ(text[0], u'#');
  // A room of 39 is the smallest that works, exactly the text and its terminator.
  EXPECT_TRUE(FormatGuidText(g, text, 39));
  EXPECT_EQ(std::u16string(text), u"{0102030A-B0C0-0D0E-F102-0304050607A8}");
}

}  // namespace
}  // namespace vyrmgrc::testing
