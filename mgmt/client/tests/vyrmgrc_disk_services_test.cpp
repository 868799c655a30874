// IDiskServicesMgr in process against scripted services on two nodes: the interface's result rule for
// every method that is one operation, the methods this system does not offer, the cluster name's room,
// the letters told to programs when a network disk comes and goes on this computer, and the letterless
// start on a cluster.
#include <cstring>
#include <functional>
#include <vector>

#include "client/tests/vyrmgrc_fixture.h"
#include "rpc/rpc.h"
#include "win32/devbroadcast.h"

namespace vyrmgrc::testing {
namespace {

constexpr ULONG kNotConnected = 0x21000032;

class DiskServicesTest : public VyrmgrcTest {
 protected:
  void SetUp() override {
    VyrmgrcTest::SetUp();
    ASSERT_EQ(vyr_->QueryInterface(IID_IDiskServicesMgr, reinterpret_cast<void**>(&ds_)), S_OK);
  }
  void TearDown() override {
    if (ds_) ds_->Release();
    VyrmgrcTest::TearDown();
  }
  IDiskServicesMgr* ds_ = nullptr;
};

struct OneOperation {
  const char* method;
  int op;
  std::function<HRESULT(IDiskServicesMgr*, ULONG*)> call;  // ULONG* is lpReturnCode
};

// Every method that is one operation of the bound node (off a cluster for the four with a cluster path).
TEST_F(DiskServicesTest, EachMethodIsOneOperationOfTheBoundNodeWithTheInterfacesResultRule) {
  ULONG a = 0, b = 0, c = 0;
  WCHAR name[25];
  _DISK_INFO disks[2];
  _PART_INFO parts[2];
  _CLIENT_INFO clients[2];
  _CLIENT_DISK_INFO connections[2];
  KELOSUBNETINFORMATION subnets[2] = {{16, 1, 2, 3}, {16, 4, 5, 6}};
  UCHAR reserved[4] = {};
  const std::vector<OneOperation> methods = {
      {"MDSSetClusterName", 28, [](auto* d, ULONG* rc) { return d->MDSSetClusterName(u"CLU", rc); }},
      {"MDSGetClusterName", 29, [&](auto* d, ULONG* rc) { return d->MDSGetClusterName(name, nullptr, rc); }},
      {"MDSGetDiskCount", 30, [&](auto* d, ULONG* rc) { return d->MDSGetDiskCount(&a, &b, rc); }},
      {"MDSGetPartitionCount", 31, [&](auto* d, ULONG* rc) { return d->MDSGetPartitionCount(2, &a, rc); }},
      {"MDSStartService", 32, [&](auto* d, ULONG* rc) { return d->MDSStartService('F', 2, u"DISK", reserved, 4, 1, rc); }},
      {"MDSStopService", 33, [](auto* d, ULONG* rc) { return d->MDSStopService(2, u"DISK", 0, rc); }},
      {"MDSGetDiskStatus", 34, [&](auto* d, ULONG* rc) { return d->MDSGetDiskStatus(disks, 2, &a, &b, 0, rc); }},
      {"MDSGetServiceStatus", 35, [&](auto* d, ULONG* rc) { return d->MDSGetServiceStatus(u"DISK", disks, &a, 0, rc); }},
      {"MDSGetPartitionStatus", 36, [&](auto* d, ULONG* rc) { return d->MDSGetPartitionStatus(2, parts, 2, &a, rc); }},
      {"MDSWaitForChangeNotification", 37, [](auto* d, ULONG* rc) { return d->MDSWaitForChangeNotification(5, rc); }},
      {"MDSCompleteChangeNotification", 38, [](auto* d, ULONG* rc) { return d->MDSCompleteChangeNotification(rc); }},
      {"MDSEnableClientNode", 39, [](auto* d, ULONG* rc) { return d->MDSEnableClientNode(u"NODEB", rc); }},
      {"MDSDisableClientNode", 40, [](auto* d, ULONG* rc) { return d->MDSDisableClientNode(u"NODEB", rc); }},
      {"MDSGetEnabledClientCount", 41, [&](auto* d, ULONG* rc) { return d->MDSGetEnabledClientCount(&a, rc); }},
      {"MDSListEnabledClientNodes", 42, [&](auto* d, ULONG* rc) { return d->MDSListEnabledClientNodes(clients, 2, &a, rc); }},
      {"MDCGetSubnetInformation", 58, [&](auto* d, ULONG* rc) { return d->MDCGetSubnetInformation(subnets, 2, &a, rc); }},
      {"MDCSetSubnetInformation", 59, [&](auto* d, ULONG* rc) { return d->MDCSetSubnetInformation(subnets, 2, rc); }},
      {"MDCGetScannedSubnetInformation", 60, [&](auto* d, ULONG* rc) { return d->MDCGetScannedSubnetInformation(subnets, 2, &a, rc); }},
      {"MDCAssignDriveLetter", 61, [](auto* d, ULONG* rc) { return d->MDCAssignDriveLetter(2, u'G', 0, rc); }},
      {"MDCGetConfiguration", 57, [&](auto* d, ULONG* rc) { return d->MDCGetConfiguration(&c, rc); }},
      {"MDCMountService", 43, [&](auto* d, ULONG* rc) { return d->MDCMountService(u"SRV", u"DISK", nullptr, 3, &a, rc); }},
      {"MDCSetServiceFlags", 44, [](auto* d, ULONG* rc) { return d->MDCSetServiceFlags(u"SRV", u"DISK", 2, rc); }},
      {"MDCGetServiceInfo", 45, [&](auto* d, ULONG* rc) { return d->MDCGetServiceInfo(u"SRV", u"DISK", connections, rc); }},
      {"MDCDismountService", 46, [](auto* d, ULONG* rc) { return d->MDCDismountService(u"SRV", u"DISK", 1, rc); }},
      {"MDCGetServiceCount", 47, [&](auto* d, ULONG* rc) { return d->MDCGetServiceCount(&a, rc); }},
      {"MDCGetServiceList", 48, [&](auto* d, ULONG* rc) { return d->MDCGetServiceList(connections, 2, &a, rc); }},
  };
  ASSERT_EQ(methods.size(), 26u);
  for (const auto& m : methods) {
    EXPECT_EQ(m.call(ds_, nullptr), E_UNEXPECTED) << m.method;
    ULONG rc = 99;
    EXPECT_EQ(m.call(ds_, &rc), E_UNEXPECTED) << m.method;
    EXPECT_EQ(rc, kNotConnected) << m.method;
  }
  EXPECT_EQ(Calls(), 0);

  // Bound to NODEB: the calls go there and nowhere else, and any answer of the node is S_OK.
  Connect(u"NODEB");
  for (const ULONG answer : {0u, 0xE0010010u}) {
    g_node[1].status = LONG(answer);
    g_node[1].info_status = LONG(answer);
    for (const auto& m : methods) {
      g_node[0].calls = 0;
      g_node[1].calls = 0;
      g_node[1].last_op = -1;
      ULONG rc = 99;
      EXPECT_EQ(m.call(ds_, &rc), S_OK) << m.method;
      EXPECT_EQ(rc, answer) << m.method;
      EXPECT_EQ(g_node[1].last_op, m.op) << m.method;
      // A mount or dismount on another computer asks nothing more.
      EXPECT_EQ(g_node[1].calls, 1) << m.method;
      EXPECT_EQ(g_node[0].calls, 0) << m.method;
    }
  }
  // The arguments arrive as given.
  g_node[1].status = 0;
  ULONG rc = 99;
  ASSERT_EQ(ds_->MDSStartService('F', 2, u"DISK", reserved, 4, 1, &rc), S_OK);
  EXPECT_EQ(g_node[1].texts, std::vector<std::u16string>{u"DISK"});
  EXPECT_EQ(g_node[1].numbers, (std::vector<LONG>{'F', 2, 4, 1}));
  ASSERT_EQ(ds_->MDCMountService(u"SRV", u"DISK", u"pw", 3, &a, &rc), S_OK);
  EXPECT_EQ(a, 7u);
  EXPECT_EQ(g_node[1].texts, (std::vector<std::u16string>{u"SRV", u"DISK", u"pw"}));
  ASSERT_EQ(ds_->MDCGetConfiguration(&c, &rc), S_OK);
  EXPECT_EQ(c, 6u);

  // A service that is not there: the remote call fails.
  StopService(1);
  for (const auto& m : methods) {
    ULONG failed = 99;
    EXPECT_EQ(m.call(ds_, &failed), E_UNEXPECTED) << m.method;
    EXPECT_EQ(failed, ULONG(RPC_S_SERVER_UNAVAILABLE)) << m.method;
  }
  EXPECT_TRUE(zhk::win32::ReadDeviceBroadcasts().empty());
}

// Lists that come whole or not at all, at their largest: every disk of a node (its local disks and
// the virtual disks and snapshots of as many full pools as its disks make: 8 virtual disks of 12
// snapshots each) and hundreds of registered clients.
TEST_F(DiskServicesTest, ListsOfThousandsOfDisksAndClientsArriveWhole) {
  Connect(u"NODEB");
  const ULONG disk_room = 64 + 63 * 8 * 13;
  std::vector<_DISK_INFO> disks(disk_room);
  ULONG entries = 0, change = 0, rc = 99;
  ASSERT_EQ(ds_->MDSGetDiskStatus(disks.data(), disk_room, &entries, &change, 0, &rc), S_OK);
  EXPECT_EQ(rc, 0u);
  ASSERT_EQ(entries, disk_room);
  EXPECT_EQ(disks[256].DiskNumber, 256u);
  EXPECT_EQ(disks[disk_room - 1].DiskNumber, disk_room - 1);

  const ULONG client_room = 5000;
  std::vector<_CLIENT_INFO> clients(client_room);
  rc = 99;
  ASSERT_EQ(ds_->MDSListEnabledClientNodes(clients.data(), client_room, &entries, &rc), S_OK);
  EXPECT_EQ(rc, 0u);
  ASSERT_EQ(entries, client_room);
  EXPECT_EQ(std::u16string(clients[4999].NodeName), u"C4999");
}

TEST_F(DiskServicesTest, MethodsNotOfferedTouchNothing) {
  Connect();
  ULONG rc = 1234, n1 = 5, n2 = 6, n3 = 7, n4 = 8;
  WCHAR text[16] = u"kept";
  EXPECT_EQ(ds_->MDCOnline(u"S", u"D", &rc), E_NOTIMPL);
  EXPECT_EQ(ds_->MDCOffline(u"S", u"D", &rc), E_NOTIMPL);
  EXPECT_EQ(ds_->MDCGetDiskInformation(u"S", u"D", &n1, &n2, &n3, text, &n4, &rc), E_NOTIMPL);
  EXPECT_EQ(ds_->MDCGetVolumeList(text, 16, &rc), E_NOTIMPL);
  EXPECT_EQ(ds_->MDCCheckOnlineStatus(u"S", u"D", &rc), E_NOTIMPL);
  EXPECT_EQ(ds_->MDCAddDisk(u"S", u"D", nullptr, &rc), E_NOTIMPL);
  EXPECT_EQ(ds_->MDCRemoveDisk(u"S", u"D", &rc), E_NOTIMPL);
  EXPECT_EQ(ds_->MDCEditDisk(u"S", u"D", u"S2", u"D2", nullptr, &rc), E_NOTIMPL);
  EXPECT_EQ(ds_->MDCOnline(u"S", u"D", nullptr), E_NOTIMPL);
  EXPECT_EQ(rc, 1234u);
  EXPECT_EQ(n1 + n2 + n3 + n4, 26u);
  EXPECT_EQ(std::u16string(text), u"kept");
  EXPECT_EQ(Calls(), 0);
}

TEST_F(DiskServicesTest, TheClusterNameNeedsARoomOf25) {
  Connect();
  WCHAR name[25];
  std::fill(std::begin(name), std::end(name), u'#');
  ULONG length = 24, rc = 99;
  EXPECT_EQ(ds_->MDSGetClusterName(name, &length, &rc), S_OK);
  EXPECT_EQ(rc, ULONG(ERROR_MORE_DATA));
  EXPECT_EQ(length, 25u);
  EXPECT_EQ(name[0], u'#');
  EXPECT_EQ(Calls(), 0);
  EXPECT_EQ(ds_->MDSGetClusterName(name, &length, &rc), S_OK);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(std::u16string(name), u"NETCLUSTER");
  // A failed query writes nothing.
  std::fill(std::begin(name), std::end(name), u'#');
  g_node[0].status = 0xE001000B;
  EXPECT_EQ(ds_->MDSGetClusterName(name, nullptr, &rc), S_OK);
  EXPECT_EQ(rc, 0xE001000Bu);
  EXPECT_EQ(name[0], u'#');
}

// The letters of a network disk that comes or goes on this computer are told to its programs: once, only
// for a mount or dismount that succeeded, only for letters A to Z.
TEST_F(DiskServicesTest, ANetworkDiskOnThisComputerIsBroadcastWhenItComesAndGoes) {
  Connect(u"NODEA");
  g_node[0].connection.State = 3;
  g_node[0].connection.DiskNumber = 7;
  g_node[0].connection.DriveMap = (1u << 4) | (1u << 5) | (1u << 27);  // E, F and a bit above Z
  ULONG rc = 99, disk = 0;
  ASSERT_EQ(ds_->MDCMountService(u"SRV", u"DISK", nullptr, 0, &disk, &rc), S_OK);
  ASSERT_EQ(ds_->MDCDismountService(u"SRV", u"DISK", 0, &rc), S_OK);
  auto sent = zhk::win32::ReadDeviceBroadcasts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].event, DBT_DEVICEARRIVAL);
  EXPECT_EQ(sent[0].unit_mask, 0x30u);
  EXPECT_EQ(sent[0].broadcast_flags, 0x68u);
  EXPECT_EQ(sent[0].recipients, 0x18u);
  EXPECT_EQ(sent[1].event, DBT_DEVICEREMOVECOMPLETE);
  EXPECT_EQ(sent[1].unit_mask, 0x30u);

  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const std::vector<Case> silent = {
      {"the node refuses", [] { g_node[0].status = LONG(0xE0010010); }},
      {"the disk has no number", [] { g_node[0].connection.DiskNumber = 0; }},
      {"the disk is not connected", [] { g_node[0].connection.State = 2; }},
      {"the disk has no letters", [] { g_node[0].connection.DriveMap = 0; }},
      {"the query fails", [] { g_node[0].info_status = LONG(0xE0010010); }},
  };
  for (const Case& c : silent) {
    g_node[0].status = 0;
    g_node[0].info_status = 0;
    g_node[0].connection.State = 3;
    g_node[0].connection.DiskNumber = 7;
    g_node[0].connection.DriveMap = 0x30;
    c.arrange();
    EXPECT_EQ(ds_->MDCMountService(u"SRV", u"DISK", nullptr, 0, &disk, &rc), S_OK) << c.what;
    EXPECT_EQ(ds_->MDCDismountService(u"SRV", u"DISK", 0, &rc), S_OK) << c.what;
    EXPECT_EQ(zhk::win32::ReadDeviceBroadcasts().size(), 2u) << c.what;
  }
  // Bound to another computer: no query and no broadcast.
  g_node[0].status = 0;
  g_node[0].connection.DriveMap = 0x30;
  Connect(u"NODEB");
  g_node[1].connection = g_node[0].connection;
  EXPECT_EQ(ds_->MDCMountService(u"SRV", u"DISK", nullptr, 0, &disk, &rc), S_OK);
  EXPECT_EQ(ds_->MDCDismountService(u"SRV", u"DISK", 0, &rc), S_OK);
  EXPECT_EQ(g_node[1].calls, 2);
  EXPECT_EQ(zhk::win32::ReadDeviceBroadcasts().size(), 2u);
}

TEST_F(DiskServicesTest, ALetterlessStartOnAClusterIsRefusedBeforeAnythingIsMade) {
  ConnectToCluster();
  ULONG rc = 99;
  EXPECT_EQ(ds_->MDSStartService(0, 2, u"DISK", nullptr, 0, 0x40, &rc), E_UNEXPECTED);
  EXPECT_EQ(rc, 0x2000000Cu);
  EXPECT_EQ(Calls(), 0);
}

}  // namespace
}  // namespace vyrmgrc::testing
