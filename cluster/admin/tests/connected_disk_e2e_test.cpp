// KeloCCluAdmEx on a node started by zhk-node whose cluster service runs the real KeloCRes: the
// "Server name" of an offline connected-disk resource is changed through the extension's page in the
// cluster administrator stand-in and stored by the DLL; "Network disk name" and "Comment" stay.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "base/strings.h"
#include "cluster/api/clusapi.h"
#include "cluster/api/proplist.h"
#include "com/objbase.h"
#include "keloclu/disk_page.h"
#include "registry/store.h"
#include "tests/e2e/cluster_fixture.h"
#include "ui/cluadmin/host.h"
#include "ui/testing/driver.h"
#include "ui/testing/modal_script.h"

namespace zhk::e2e {
namespace {

using namespace std::chrono_literals;
using zhk::ui::testing::ModalScript;

constexpr const char16_t* kName = u"\\\\SRV\\DISK1";

class ConnectedDiskExtension : public ClusterNodesTest {
 protected:
  ConnectedDiskExtension() : ClusterNodesTest({"nodea"}) {}

  void SetUp() override {
    ClusterNodesTest::SetUp();
    const std::string& root = roots_[0];
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "NODEA", "--root", root}), 0);
    std::string db = base_ + "/quorum/cluster.db";
    std::filesystem::create_directories(base_ + "/quorum");
    ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM, {"form", "--name", "ZCLUS", "--database", db, "--node", root}), 0);
    ASSERT_EQ(RunProgram(ZHK_CLUSTER_PROGRAM,
                         {"register-type", "--database", db, "--type", "ZHK Connected Disk", "--dll", "KeloCRes.dll"}),
              0);
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root}), 0);
    ASSERT_TRUE(WaitFor([&] { return (cluster_ = OpenCluster(nullptr)) != nullptr; }, 30s));
    group_ = CreateClusterGroup(cluster_, u"Connected");
    ASSERT_NE(group_, nullptr);
    resource_ = CreateClusterResource(group_, kName, u"ZHK Connected Disk", 0);
    ASSERT_NE(resource_, nullptr) << GetLastError();
    cluster::PropertyListBuilder b;
    b.AddString(u"Server name", u"SRV");
    b.AddString(u"Network disk name", u"DISK1");
    b.AddString(u"Comment", u"kept");
    auto list = b.Finish();
    DWORD returned = 0;
    ASSERT_EQ(ClusterResourceControl(resource_, nullptr, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list.data(),
                                     DWORD(list.size()), nullptr, 0, &returned),
              0u);

    // The extension registered in the node, as the registration engine does.
    store_ = registry::Store::Open(root + "/registry.db");
    ASSERT_TRUE(store_);
    registry::SetNodeStore(store_.get());
    zhk::ui::testing::StartTestApplication();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    char resolved[4096];
    module_ = dlopen(realpath(ZHK_KELOCCLUADMEX, resolved) ? resolved : ZHK_KELOCCLUADMEX, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(dlsym(module_, "DllRegisterServer"))(), S_OK);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(reinterpret_cast<PFN_REGISTERCLUADMINEXTENSION>(dlsym(module_, CLUADMEX_REGISTER_EXPORT))(cluster_), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "  ZHK Connected Disk\n");
  }
  void TearDown() override {
    zhk::ui::testing::Pump();
    CoUninitialize();
    if (module_) dlclose(module_);
    registry::SetNodeStore(nullptr);
    store_.reset();
    if (resource_) CloseClusterResource(resource_);
    if (group_) CloseClusterGroup(group_);
    if (cluster_) CloseCluster(cluster_);
    ClusterNodesTest::TearDown();
  }

  // The resource's private properties as the DLL answers them.
  std::map<std::u16string, std::u16string> Properties() {
    std::vector<uint8_t> out(4096);
    DWORD returned = 0;
    std::map<std::u16string, std::u16string> values;
    if (ClusterResourceControl(resource_, nullptr, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, nullptr, 0, out.data(),
                               DWORD(out.size()), &returned) == 0) {
      std::vector<cluster::Property> props;
      cluster::ParsePropertyList(out.data(), returned, &props);
      for (auto& p : props) p.AsString(&values[p.name]);
    }
    return values;
  }

  HCLUSTER cluster_ = nullptr;
  HGROUP group_ = nullptr;
  HRESOURCE resource_ = nullptr;
  std::unique_ptr<registry::Store> store_;
  void* module_ = nullptr;
};

TEST_F(ConnectedDiskExtension, ServerNameChangedThroughThePage) {
  // The resource is KeloCRes's: a shared storage-class resource.
  DWORD info[2] = {}, returned = 0;
  ASSERT_EQ(ClusterResourceControl(resource_, nullptr, CLUSCTL_RESOURCE_GET_CLASS_INFO, nullptr, 0, info, sizeof info,
                                   &returned),
            0u);
  EXPECT_EQ(info[0], 1u);
  EXPECT_EQ(info[1], 0x80000000u);

  ModalScript script;
  script.Expect({std::nullopt, std::u16string(kName) + u" Properties", std::nullopt, [&](HWND sheet) {
    SendMessageW(sheet, PSM_SETCURSEL, 1, 0);  // the extension's page, after the host's
    HWND page = PropSheet_GetCurrentPageHwnd(sheet);
    EXPECT_EQ(zhk::ui::testing::Text(GetDlgItem(page, IDC_CD_SERVER)), u"SRV");
    EXPECT_EQ(zhk::ui::testing::Text(GetDlgItem(page, IDC_CD_DISK)), u"DISK1");
    HWND edit = GetDlgItem(page, IDC_CD_SERVER);
    SetFocus(edit);
    SetWindowTextW(edit, u"SRV2");
    PropSheet_PressButton(sheet, PSBTN_OK);
  }, 60s});
  EXPECT_EQ(zhk::cluadmin::ShowResourceProperties(cluster_, {kName}, nullptr), 1);
  auto values = Properties();
  EXPECT_EQ(values[u"Server name"], u"SRV2");
  EXPECT_EQ(values[u"Network disk name"], u"DISK1");
  EXPECT_EQ(values[u"Comment"], u"kept");
}

}  // namespace
}  // namespace zhk::e2e
