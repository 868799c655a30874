// KeloSCluAdmEx on a node started by zhk-node: the node's cluster service runs KeloSRes over the real
// network-disk server drivers, and this process, as a program of the node, runs the cluster
// administrator stand-in with the extension registered through its exports. A served disk online on E
// refuses F with the cluster's text and keeps E; offline, F is stored and the standby follows it to F's
// disk; the New Resource wizard makes a second served disk on G that comes online.
//
// Needs root (network namespaces) and iproute2; exits 77 without them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/strings.h"
#include "cluster/api/clusapi.h"
#include "cluster/api/proplist.h"
#include "com/objbase.h"
#include "kelo_api/keloapi.h"
#include "kelosclu/served_disk_page.h"
#include "netns/netns.h"
#include "cluster/admin/tests/extension_node_fixture.h"
#include "cluster/resources/tests/e2e/served_disk_io.h"
#include "registry/store.h"
#include "ui/cluadmin/host.h"
#include "ui/cluadmin/wizard_driver.h"
#include "ui/testing/driver.h"
#include "ui/testing/modal_script.h"
#include "win32/device.h"

namespace zhk::e2e {
namespace {

using namespace std::chrono_literals;
using zhk::ui::testing::ModalScript;

zhk::testing::TestNetwork* g_net = nullptr;

class ServedDiskExtension : public ExtensionNodeTest {
 protected:
  void SetUp() override {
    ExtensionNodeTest::SetUp();
    const std::string& root = roots_[0];
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "NODEA", "--root", root, "--disk", "8M", "--disk",
                                            "8M", "--disk", "8M"}),
              0);
    // Each disk carries a signature of its own (a disk without one cannot go on standby).
    for (int i = 0; i < 3; ++i) {
      std::fstream image(root + "/disks/disk" + std::to_string(i) + ".img", std::ios::in | std::ios::out | std::ios::binary);
      ASSERT_TRUE(image.good());
      const unsigned char signature[4] = {0x38, 0x5E, 0x10, static_cast<unsigned char>(0xC0 + i)};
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
    const char16_t* letters[] = {u"E:", u"F:", u"G:"};
    for (int i = 0; i < 3; ++i) {
      std::u16string target = u"\\Device\\Harddisk" + FromUtf8(std::to_string(i)) + u"\\Partition0";
      ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, letters[i], target.c_str()));
    }
    group_ = CreateClusterGroup(cluster_, u"Served");
    ASSERT_NE(group_, nullptr);
    resource_ = CreateClusterResource(group_, u"Disk1", u"ZHK Served Disk", 0);
    ASSERT_NE(resource_, nullptr) << GetLastError();

    // The extension registered in the node, as the registration engine does.
    ASSERT_NO_FATAL_FAILURE(RegisterExtension(root, ZHK_KELOSCLUADMEX, "  ZHK Served Disk\n"));
  }

  std::u16string DiskId(const char16_t* name) {
    HRESOURCE r = OpenClusterResource(cluster_, name);
    std::vector<uint8_t> out(4096);
    DWORD returned = 0;
    std::u16string value;
    if (r && ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, nullptr, 0, out.data(),
                                    DWORD(out.size()), &returned) == 0) {
      std::vector<cluster::Property> props;
      cluster::ParsePropertyList(out.data(), returned, &props);
      for (auto& p : props) {
        if (p.name == u"DiskID") p.AsString(&value);
      }
    }
    if (r) CloseClusterResource(r);
    return value;
  }
  DWORD SetDiskId(const std::u16string& value) {
    cluster::PropertyListBuilder b;
    b.AddString(u"DiskID", value);
    auto list = b.Finish();
    DWORD returned = 0;
    return ClusterResourceControl(resource_, nullptr, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list.data(),
                                  DWORD(list.size()), nullptr, 0, &returned);
  }
  static LONG State(HRESOURCE r) { return GetClusterResourceState(r, nullptr, nullptr, nullptr, nullptr); }
  bool Reaches(HRESOURCE r, LONG state) { return WaitFor([&] { return State(r) == state; }, 90s); }
  // The extension's page in the resource's sheet (after the host's page).
  static HWND OurPage(HWND sheet) {
    SendMessageW(sheet, PSM_SETCURSEL, 1, 0);
    return PropSheet_GetCurrentPageHwnd(sheet);
  }
  // `letter` chosen on the page as the user does.
  static HWND Choose(HWND page, wchar_t letter) {
    HWND combo = GetDlgItem(page, IDC_SD_DRIVE);
    SendMessageW(combo, CB_SETCURSEL, WPARAM(letter - L'A'), 0);
    SendMessageW(page, WM_COMMAND, MAKEWPARAM(IDC_SD_DRIVE, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
    return page;
  }

};

TEST_F(ServedDiskExtension, DriveLetterChangedThroughThePage) {
  ASSERT_EQ(SetDiskId(u"E"), 0u);
  ASSERT_EQ(OnlineClusterResource(resource_), DWORD(ERROR_IO_PENDING));
  ASSERT_TRUE(Reaches(resource_, ClusterResourceOnline));

  // Online: F is refused with the cluster's text, and E stays.
  WCHAR online_text[512] = {};
  FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_RESOURCE_ONLINE, 0,
                 online_text, 512, nullptr);
  {
    ModalScript script;
    script.Expect({std::nullopt, u"Disk1 Properties", std::nullopt, [&](HWND sheet) {
      HWND page = OurPage(sheet);
      EXPECT_EQ(SendDlgItemMessageW(page, IDC_SD_DRIVE, CB_GETCURSEL, 0, 0), 'E' - 'A');
      Choose(page, L'F');
      EXPECT_FALSE(SendMessageW(sheet, PSM_APPLY, 0, 0));
      EXPECT_EQ(SendDlgItemMessageW(page, IDC_SD_DRIVE, CB_GETCURSEL, 0, 0), 'F' - 'A') << "the page keeps F";
      PropSheet_PressButton(sheet, PSBTN_CANCEL);
    }, 60s});
    script.Expect({std::nullopt, std::nullopt, std::u16string(online_text), ModalScript::Press(IDOK), 60s});
    EXPECT_EQ(zhk::cluadmin::ShowResourceProperties(cluster_, {u"Disk1"}, nullptr), 0);
  }
  EXPECT_EQ(DiskId(u"Disk1"), u"E");

  // Offline: F is stored, and the standby moves to F's disk.
  ASSERT_EQ(OfflineClusterResource(resource_), DWORD(ERROR_IO_PENDING));
  ASSERT_TRUE(Reaches(resource_, ClusterResourceOffline));
  ASSERT_TRUE(WaitFor([] { return Standby(LocalFlags(0)); }, 30s)) << LocalFlags(0);
  {
    ModalScript script;
    script.Expect({std::nullopt, u"Disk1 Properties", std::nullopt, [&](HWND sheet) {
      Choose(OurPage(sheet), L'F');
      PropSheet_PressButton(sheet, PSBTN_OK);
    }, 60s});
    EXPECT_EQ(zhk::cluadmin::ShowResourceProperties(cluster_, {u"Disk1"}, nullptr), 1);
  }
  EXPECT_EQ(DiskId(u"Disk1"), u"F");
  EXPECT_TRUE(WaitFor([] { return Standby(LocalFlags(1)) && !Standby(LocalFlags(0)); }, 30s)) << LocalFlags(0) << " " << LocalFlags(1);
  ASSERT_EQ(OnlineClusterResource(resource_), DWORD(ERROR_IO_PENDING));
  EXPECT_TRUE(Reaches(resource_, ClusterResourceOnline));
}

TEST_F(ServedDiskExtension, NewResourceWizardMakesAServedDiskOnG) {
  ModalScript script;
  script.Expect({std::nullopt, u"New Resource", std::nullopt, [&](HWND sheet) {
    HWND ours = zhk::cluadmin::testing::PassHostWizardPages(sheet, u"Disk2", u"ZHK Served Disk", u"Served");
    ASSERT_NE(ours, nullptr) << "the resource made, the extension's page next";
    EXPECT_EQ(SendDlgItemMessageW(ours, IDC_SD_DRIVE, CB_GETCURSEL, 0, 0), CB_ERR);
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(sheet, ID_WIZFINISH))) << "Finish waits for a letter";
    Choose(ours, L'G');
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(sheet, ID_WIZFINISH)));
    PropSheet_PressButton(sheet, PSBTN_FINISH);
  }, 90s});
  EXPECT_EQ(zhk::cluadmin::RunNewResourceWizard(cluster_, nullptr), 1);
  EXPECT_EQ(DiskId(u"Disk2"), u"G");
  HRESOURCE r = OpenClusterResource(cluster_, u"Disk2");
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(OnlineClusterResource(r), DWORD(ERROR_IO_PENDING));
  EXPECT_TRUE(Reaches(r, ClusterResourceOnline));
  EXPECT_EQ(LocalFlags(2) & 0x01, 0x01u) << "G's disk is served";
  CloseClusterResource(r);
}

}  // namespace
}  // namespace zhk::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string why;
  auto net = zhk::testing::TestNetwork::Make("kelosclu", 1, &why);
  if (!net) {
    std::printf("SKIP: %s\n", why.c_str());
    return 77;
  }
  zhk::e2e::g_net = net.get();
  return RUN_ALL_TESTS();
}
