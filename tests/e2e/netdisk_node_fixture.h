// A node of zhk-node in a network namespace of its own with the snapshot-disk driver, Kelo_Support and
// Kelo_Server loaded from their modules and VYRMGRS running; this process is a program of the node and
// root (the network-disk access libraries serve administrators only). Tests skip without root or
// network namespaces.
#pragma once

#include <unistd.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "idl/vyrmgr_client.h"
#include "kelo_api/keloapi.h"
#include "kelo_mgt_ext/kelo_mgt_ext.h"
#include "netns/netns.h"
#include "registry/store.h"
#include "service/tests/service_client.h"
#include "tests/e2e/node_fixture.h"
#include "win32/services.h"

namespace zhk::e2e {

using namespace std::chrono_literals;
using zhk::vyrmgrs::testing::CallService;
using zhk::vyrmgrs::testing::ServiceState;

// What the network-disk operations could change on the node, read through the libraries.
struct NetdiskState {
  ULONG disk_status = 0, change_id = 0, disk_count = 0;
  std::vector<BYTE> disks;
  ULONG cluster_status = 0;
  std::u16string cluster;
  std::vector<std::u16string> clients;
  ULONG subnet_status = 0;
  std::vector<BYTE> subnets;
  bool operator==(const NetdiskState&) const = default;
};

inline NetdiskState ReadNetdiskState() {
  NetdiskState s;
  _DISK_INFO disks[8];
  std::memset(disks, 0, sizeof disks);
  s.disk_status = KeloGetDiskStatus(disks, 8, &s.disk_count, &s.change_id, 0);
  s.disks.assign(reinterpret_cast<BYTE*>(disks), reinterpret_cast<BYTE*>(disks) + sizeof disks);
  WCHAR name[25] = {};
  s.cluster_status = KeloGetClusterName(name);
  s.cluster = name;
  _CLIENT_INFO clients[8];
  ULONG count = 0;
  if (KeloListEnabledClientNodes(clients, 8, &count) == 0) {
    for (ULONG i = 0; i < count; ++i) s.clients.emplace_back(clients[i].NodeName, WideLength(clients[i].NodeName, 16));
  }
  KELOSUBNETINFORMATION table[8] = {};
  DWORD entries = 0;
  s.subnet_status = KELOGetSubnetInformation(table, 8, &entries);
  s.subnets.assign(reinterpret_cast<BYTE*>(table), reinterpret_cast<BYTE*>(table + entries));
  return s;
}

class NetdiskServiceNode : public NodeTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the access libraries serve administrators only";
    std::string why;
    net_ = zhk::testing::TestNetwork::Make("vyrnetdisk", 1, &why);
    if (!net_) GTEST_SKIP() << "no network namespace: " << why;
    NodeTest::SetUp();
    std::filesystem::create_directory(base_ + "/modules");  // no cluster software on this node
    setenv("ZHK_MODULE_DIR", (base_ + "/modules").c_str(), 1);
    start_args_ = {"--netns", net_->Name(0)};
    CreateAndStart({"8M", "16M"}, [](registry::Store& store) {
      AddService(store, u"QlDriver", 1, 1, ZHK_QLDRIVER_MODULE);
      AddService(store, u"Kelo_Support", 1, 1, ZHK_KELO_SUPPORT_MODULE);
      AddService(store, u"Kelo_Server", 1, 1, ZHK_KELO_SERVER_MODULE);
      // The client's settings key, where its subnet list lives (no client driver is installed).
      registry::KeyId key;
      ASSERT_EQ(store.CreateKey(registry::kRegistryKey, u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\KELO\\Parameters\\SM", &key),
                ERROR_SUCCESS);
    });
    store_ = registry::Store::Open(root_ + "/registry.db");
    ASSERT_NE(store_, nullptr);
    registry::SetNodeStore(store_.get());
    ASSERT_EQ(RunProgram(ZHK_VYRMGRS_PROGRAM, {"/SERVICE"}), 0);
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}), 0);
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root_, "--netns", net_->Name(0)}), 0);
    ASSERT_TRUE(WaitFor([] { return ServiceState() == SERVICE_RUNNING; }, 30s));
  }
  void TearDown() override {
    if (base_.empty()) return;
    registry::SetNodeStore(nullptr);
    store_.reset();
    unsetenv("ZHK_MODULE_DIR");
    NodeTest::TearDown();
  }
  // The change id the server driver reports now.
  static ULONG ChangeId() {
    _DISK_INFO d[4];
    ULONG count = 0, id = 0;
    EXPECT_EQ(KeloGetDiskStatus(d, 4, &count, &id, 0), 0u);
    return id;
  }
  // A change wait through the service on a binding of its own, on a thread of its own. The future does
  // not wait for the thread, so a wait that never ends fails its test instead of hanging it (the thread
  // ends when the node stops).
  static std::future<ULONG> Wait(ULONG id) {
    std::packaged_task<ULONG()> task(
        [id] { return CallService([&](handle_t b) { return ::RpcKeloWaitForChangeNotification(b, LONG(id)); }); });
    std::future<ULONG> done = task.get_future();
    std::thread(std::move(task)).detach();
    return done;
  }
  static ULONG Serve(ULONG disk, const WCHAR* name) {
    return CallService([&](handle_t b) { return ::RpcKeloStartService(b, 0, LONG(disk), name, nullptr, 0, 0); });
  }

  std::unique_ptr<zhk::testing::TestNetwork> net_;
  std::unique_ptr<registry::Store> store_;
};

}  // namespace zhk::e2e
