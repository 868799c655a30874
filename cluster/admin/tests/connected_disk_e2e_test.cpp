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
#include "cluster/admin/tests/extension_node_fixture.h"
#include "registry/store.h"
#include "ui/cluadmin/host.h"
#include "ui/testing/driver.h"
#include "ui/testing/modal_script.h"

namespace zhk::e2e {
namespace {

using namespace std::chrono_literals;
using zhk::ui::testing::ModalScript;

constexpr const char16_t* kName = u"\\\\SRV\\DISK1";

class ConnectedDiskExtension : public ExtensionNodeTest {
 protected:
  void SetUp() override {
    ExtensionNodeTest::SetUp();
    const std::string& root = roots_[0];
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"create", "--name", "NODEA", "--root", root}), 0);
    ASSERT_NO_FATAL_FAILURE(FormCluster({root}, "ZHK Connected Disk", "KeloCRes.dll"));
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
    ASSERT_NO_FATAL_FAILURE(RegisterExtension(root, ZHK_KELOCCLUADMEX, "  ZHK Connected Disk\n"));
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
