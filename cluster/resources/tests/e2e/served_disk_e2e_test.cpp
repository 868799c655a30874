// KeloSRes in a node started by zhk-node: the node's cluster service and resource monitor load the DLL
// from the module folder, the node's kernel host runs the real Kelo_Server and Kelo_Support, and the
// node lives in a network namespace of its own (the server listens on port 579). This process drives
// the cluster through the cluster API and looks at the server driver through KELO_API, as a
// management program of the node would.
//
// Needs root (network namespaces) and iproute2; exits 77 without them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/strings.h"
#include "cluster/api/clusapi.h"
#include "cluster/api/proplist.h"
#include "kelo_api/keloapi.h"
#include "netns/netns.h"
#include "tests/e2e/cluster_fixture.h"
#include "win32/device.h"

namespace zhk::e2e {
namespace {

using namespace std::chrono_literals;

zhk::testing::TestNetwork* g_net = nullptr;

constexpr ULONG kServing = 0x01 | 0x02 | 0x04 | 0x08 | 0x40;

class ServedDiskNode : public ClusterNodesTest {
 protected:
  ServedDiskNode() : ClusterNodesTest({"nodea"}) {}

  void SetUp() override {
    ClusterNodesTest::SetUp();
    const std::string& root = roots_[0];
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "NODEA", "--root", root, "--disk", "8M"}), 0);
    // The disk carries a signature (a disk without one cannot go on standby).
    {
      std::fstream image(root + "/disks/disk0.img", std::ios::in | std::ios::out | std::ios::binary);
      ASSERT_TRUE(image.good());
      const unsigned char signature[4] = {0x38, 0x5E, 0x10, 0xC0};
      const unsigned char end[2] = {0x55, 0xAA};
      image.seekp(0x1B8);
      image.write(reinterpret_cast<const char*>(signature), 4);
      image.seekp(510);
      image.write(reinterpret_cast<const char*>(end), 2);
    }
    {
      auto store = registry::Store::Open(root + "/registry.db");
      ASSERT_TRUE(store);
      AddService(*store, u"Kelo_Server", 1, 1, ZHK_KELO_SERVER_MODULE);
      AddService(*store, u"Kelo_Support", 1, 1, ZHK_KELO_SUPPORT_MODULE);
    }
    ASSERT_NO_FATAL_FAILURE(FormCluster({root}, "ZHK Served Disk", "KeloSRes.dll"));
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root, "--netns", g_net->Name(0)}), 0);
    ASSERT_TRUE(WaitFor([&] { return (cluster_ = OpenCluster(nullptr)) != nullptr; }, 30s));
    ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"S:", u"\\Device\\Harddisk0\\Partition0"));
    HGROUP group = CreateClusterGroup(cluster_, u"Served");
    ASSERT_NE(group, nullptr);
    resource_ = CreateClusterResource(group, u"Disk1", u"ZHK Served Disk", 0);
    ASSERT_NE(resource_, nullptr) << GetLastError();
    CloseClusterGroup(group);
  }
  void TearDown() override {
    if (resource_) CloseClusterResource(resource_);
    if (cluster_) CloseCluster(cluster_);
    ClusterNodesTest::TearDown();
  }

  DWORD Set(DWORD code, const std::vector<uint8_t>& list) {
    DWORD returned = 0;
    return ClusterResourceControl(resource_, nullptr, code, const_cast<uint8_t*>(list.data()), DWORD(list.size()),
                                  nullptr, 0, &returned);
  }
  DWORD SetDiskId(const std::u16string& value) {
    cluster::PropertyListBuilder b;
    b.AddString(u"DiskID", value);
    return Set(CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, b.Finish());
  }
  DWORD SetCommon(const std::vector<std::pair<std::u16string, DWORD>>& values) {
    cluster::PropertyListBuilder b;
    for (const auto& [name, v] : values) b.AddDword(name, v);
    return Set(CLUSCTL_RESOURCE_SET_COMMON_PROPERTIES, b.Finish());
  }
  LONG State() { return GetClusterResourceState(resource_, nullptr, nullptr, nullptr, nullptr); }
  bool Reaches(LONG state, std::chrono::milliseconds limit = 90s) {
    return WaitFor([&] { return State() == state; }, limit);
  }
  // The server driver's flags of disk 0 (0 when it cannot be read).
  ULONG Flags() {
    _DISK_INFO info[8] = {};
    ULONG count = 0, change = 0;
    if (KeloGetDiskStatus(info, 8, &count, &change, 0) != 0) return 0;
    for (ULONG i = 0; i < std::min<ULONG>(count, 8); ++i) {
      if (info[i].DiskNumber == 0) return info[i].Flags;
    }
    return 0;
  }
  static bool Standby(ULONG flags) { return (flags & 0x0C) == 0x04; }

  HCLUSTER cluster_ = nullptr;
  HRESOURCE resource_ = nullptr;
};

TEST_F(ServedDiskNode, OnlineServesOfflineKeepsStandby) {
  ASSERT_EQ(SetDiskId(u"S:"), 0u);
  EXPECT_TRUE(Standby(Flags())) << Flags();
  WCHAR name[25] = {};
  ASSERT_EQ(KeloGetClusterName(name), 0u);
  EXPECT_EQ(std::u16string(name), u"ZCLUS");

  ASSERT_EQ(OnlineClusterResource(resource_), DWORD(ERROR_IO_PENDING));
  ASSERT_TRUE(Reaches(ClusterResourceOnline));
  EXPECT_EQ(Flags() & kServing, kServing);
  ASSERT_EQ(OfflineClusterResource(resource_), DWORD(ERROR_IO_PENDING));
  ASSERT_TRUE(Reaches(ClusterResourceOffline));
  EXPECT_TRUE(Standby(Flags())) << Flags();
  // Online refuses changes of DiskID; offline takes them.
  ASSERT_EQ(OnlineClusterResource(resource_), DWORD(ERROR_IO_PENDING));
  ASSERT_TRUE(Reaches(ClusterResourceOnline));
  EXPECT_EQ(SetDiskId(u"S"), DWORD(ERROR_RESOURCE_ONLINE));
}

// A served disk taken offline and deleted, as stopping it through the management object does: once
// the deletion has answered, its disk is no longer on standby (a virtual disk's letter can go at once).
TEST_F(ServedDiskNode, ADeletedResourceHasLetGoOfItsDiskWhenTheDeletionAnswers) {
  ASSERT_EQ(SetDiskId(u"S"), 0u);
  ASSERT_EQ(OnlineClusterResource(resource_), DWORD(ERROR_IO_PENDING));
  ASSERT_TRUE(Reaches(ClusterResourceOnline));
  ASSERT_EQ(OfflineClusterResource(resource_), DWORD(ERROR_IO_PENDING));
  ASSERT_TRUE(Reaches(ClusterResourceOffline));
  ASSERT_TRUE(Standby(Flags())) << Flags();
  ASSERT_EQ(DeleteClusterResource(resource_), 0u);
  EXPECT_EQ(Flags() & 0x04, 0u) << "the disk is still on standby after the deletion answered";
}

// A served disk that stops being served fails; RestartAction decides whether it comes back.
TEST_F(ServedDiskNode, FailureAndRestartAction) {
  ASSERT_EQ(SetDiskId(u"S"), 0u);
  ASSERT_EQ(SetCommon({{u"LooksAlivePollInterval", 200}, {u"RestartAction", 1}, {u"RestartThreshold", 2},
                       {u"RestartPeriod", 600000}}),
            0u);
  ASSERT_EQ(OnlineClusterResource(resource_), DWORD(ERROR_IO_PENDING));
  ASSERT_TRUE(Reaches(ClusterResourceOnline));

  // Stopped behind the cluster's back: LooksAlive hears of the change, the resource fails and is
  // brought online again.
  ASSERT_EQ(KeloStopService(0, u"Disk1", 1), 0u);
  ASSERT_TRUE(WaitFor([&] { return (Flags() & kServing) == kServing && State() == ClusterResourceOnline; }, 90s))
      << "state " << State() << " flags " << Flags();

  // Its disk gone (the letter removed), the restart fails too and the resource stays failed.
  ASSERT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"S:", nullptr));
  ASSERT_EQ(KeloStopService(0, u"Disk1", 1), 0u);
  ASSERT_TRUE(Reaches(ClusterResourceFailed));
  std::this_thread::sleep_for(2s);  // not a synchronisation: a restart would have come by now
  EXPECT_EQ(State(), ClusterResourceFailed);
  EXPECT_FALSE(Flags() & 0x08);
}

TEST_F(ServedDiskNode, RestartActionZeroLeavesItFailed) {
  ASSERT_EQ(SetDiskId(u"S"), 0u);
  ASSERT_EQ(SetCommon({{u"LooksAlivePollInterval", 200}, {u"RestartAction", 0}}), 0u);
  ASSERT_EQ(OnlineClusterResource(resource_), DWORD(ERROR_IO_PENDING));
  ASSERT_TRUE(Reaches(ClusterResourceOnline));
  ASSERT_EQ(KeloStopService(0, u"Disk1", 1), 0u);
  ASSERT_TRUE(Reaches(ClusterResourceFailed));
  std::this_thread::sleep_for(2s);  // not a synchronisation: a restart would have come by now
  EXPECT_EQ(State(), ClusterResourceFailed);
}

}  // namespace
}  // namespace zhk::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string why;
  auto net = zhk::testing::TestNetwork::Make("kelosres", 1, &why);
  if (!net) {
    std::printf("SKIP: %s\n", why.c_str());
    return 77;
  }
  zhk::e2e::g_net = net.get();
  return RUN_ALL_TESTS();
}
