// The management object's network-disk methods through the COM library on a node
// (netdisk_node_fixture.h): serving a disk, registering a client, a change wait of one object ended by
// another object's completion, and a connection the node cannot make (it has no client driver), which
// tells no program of a new disk.
#include <thread>

#include "com/objbase.h"
#include "tests/e2e/netdisk_node_fixture.h"
#include "client/cluster_binding.h"
#include "client/vyrmgrc.h"
#include "win32/devbroadcast.h"

namespace zhk::e2e {
namespace {

// An object of the node's class with the interfaces these tests use, connected to this computer.
struct DiskObject {
  void Create() {
    MULTI_QI qi[2] = {{&IID_IDurivivozu2, nullptr, 0}, {&IID_IDiskServicesMgr, nullptr, 0}};
    ASSERT_EQ(CoCreateInstanceEx(CLSID_Durivivozu, nullptr, CLSCTX_INPROC_SERVER, nullptr, 2, qi), S_OK);
    vyr = static_cast<IDurivivozu2*>(qi[0].pItf);
    ds = static_cast<IDiskServicesMgr*>(qi[1].pItf);
    LONG member = -1;
    ULONG rc = 99;
    ASSERT_EQ(vyr->MVyrConnect(nullptr, &member, 0, &rc), S_OK) << std::hex << rc;
    EXPECT_EQ(member, 0);
  }
  ~DiskObject() {
    if (ds) ds->Release();
    if (vyr) vyr->Release();
  }
  IDurivivozu2* vyr = nullptr;
  IDiskServicesMgr* ds = nullptr;
};

class NetdiskObjectNode : public NetdiskServiceNode {
 protected:
  void SetUp() override {
    NetdiskServiceNode::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setenv("ZHK_NODE_NAME", "e2enode", 1);  // this process is a program of the node
    ASSERT_EQ(com::RegisterServerModule(ZHK_VYRMGRC_MODULE), S_OK) << com::LastLoadError();
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    com_ = true;
  }
  void TearDown() override {
    if (com_) CoUninitialize();
    clusbind::UnloadClusterApi();
    unsetenv("ZHK_NODE_NAME");
    NetdiskServiceNode::TearDown();
  }
  bool com_ = false;
};

TEST_F(NetdiskObjectNode, ServingRegisteringWaitingAndAConnectionTheNodeCannotMake) {
  DiskObject a;
  ASSERT_NO_FATAL_FAILURE(a.Create());
  ULONG rc = 99, value = 0;
  ASSERT_EQ(a.ds->MDCGetConfiguration(&value, &rc), S_OK);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(value, 6u);

  ASSERT_EQ(a.ds->MDSSetClusterName(u"e2e-clu", &rc), S_OK);
  ASSERT_EQ(rc, 0u);
  WCHAR name[25] = {};
  ULONG room = 25;
  ASSERT_EQ(a.ds->MDSGetClusterName(name, &room, &rc), S_OK);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(std::u16string(name), u"E2E-CLU");

  ASSERT_EQ(a.ds->MDSStartService(0, 1, u"disk1", nullptr, 0, 0, &rc), S_OK);
  ASSERT_EQ(rc, 0u);
  _DISK_INFO served{};
  ULONG change_id = 0;
  ASSERT_EQ(a.ds->MDSGetServiceStatus(u"DISK1", &served, &change_id, 0, &rc), S_OK);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(served.DiskNumber, 1u);
  EXPECT_NE(served.Flags & 0x4, 0u);
  // A name the node does not serve: S_OK with the node's answer.
  ASSERT_EQ(a.ds->MDSGetServiceStatus(u"NOSUCH", &served, &change_id, 0, &rc), S_OK);
  EXPECT_EQ(rc, ULONG(KELO_NO_SUCH_SERVICE));

  ASSERT_EQ(a.ds->MDSEnableClientNode(u"nodeb", &rc), S_OK);
  ASSERT_EQ(rc, 0u);
  ULONG count = 0;
  _CLIENT_INFO clients[4] = {};
  ASSERT_EQ(a.ds->MDSListEnabledClientNodes(clients, 4, &count, &rc), S_OK);
  ASSERT_EQ(rc, 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(std::u16string(clients[0].NodeName), u"NODEB");

  // One object waits on its own thread; another completes the wait.
  _DISK_INFO disks[4];
  ULONG entries = 0, id = 0;
  ASSERT_EQ(a.ds->MDSGetDiskStatus(disks, 4, &entries, &id, 0, &rc), S_OK);
  ASSERT_EQ(rc, 0u);
  std::promise<std::pair<HRESULT, ULONG>> outcome;
  std::thread waiter([&] {
    CoInitialize(nullptr);
    {
      DiskObject w;
      w.Create();
      ULONG wrc = 99;
      HRESULT hr = w.ds ? w.ds->MDSWaitForChangeNotification(id, &wrc) : E_FAIL;
      outcome.set_value({hr, wrc});
    }
    CoUninitialize();
  });
  auto done = outcome.get_future();
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout) << "the wait returned with no change";
  ASSERT_EQ(a.ds->MDSCompleteChangeNotification(&rc), S_OK);
  EXPECT_EQ(rc, 0u);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  waiter.join();
  EXPECT_EQ(done.get(), std::make_pair(S_OK, ULONG(0)));

  // This node has no client driver: the node's answer, and no program is told of a disk.
  const size_t broadcasts = win32::ReadDeviceBroadcasts().size();
  ULONG disk = 0;
  ASSERT_EQ(a.ds->MDCMountService(u"OTHERNODE", u"DISK1", nullptr, 0, &disk, &rc), S_OK);
  EXPECT_EQ(rc, ULONG(KELO_NO_DRIVER));
  ASSERT_EQ(a.ds->MDCDismountService(u"OTHERNODE", u"DISK1", 0, &rc), S_OK);
  EXPECT_EQ(rc, ULONG(KELO_NO_DRIVER));
  EXPECT_EQ(win32::ReadDeviceBroadcasts().size(), broadcasts);

  ASSERT_EQ(a.ds->MDSStopService(0, u"DISK1", 0, &rc), S_OK);
  ASSERT_EQ(rc, 0u);
  ASSERT_EQ(a.ds->MDSGetServiceStatus(u"DISK1", &served, &change_id, 0, &rc), S_OK);
  EXPECT_EQ(rc, ULONG(KELO_NO_SUCH_SERVICE));
}

}  // namespace
}  // namespace zhk::e2e
