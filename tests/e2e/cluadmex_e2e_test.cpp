// The pool and storage-unit extensions on a two-node cluster of this machine: NODEA and NODEB with the
// snapshot-disk driver and the management service; a pool made through the management object with a
// virtual disk and a snapshot; PoolResAdm and UnitResAdm registered through their exports; and the
// cluster administrator stand-in, in this process as a program of NODEA, showing their pages: the
// pool's disks read through the real management object, the unit's disk number and identifier.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/guid.h"
#include "base/strings.h"
#include "client/durivivozu.h"
#include "cluster/api/clusapi.h"
#include "com/objbase.h"
#include "registry/store.h"
#include "service/tests/service_client.h"
#include "tests/e2e/suite_cluster_fixture.h"
#include "ui/cluadmin/host.h"
#include "ui/controls/commctrl.h"
#include "ui/testing/driver.h"
#include "ui/testing/modal_script.h"
#include "win32/services.h"

namespace zhk::e2e {
namespace {

using namespace std::chrono_literals;
using vyrmgrc::CDurivivozu;
using zhk::ui::testing::ModalScript;

std::string RealPath(const char* path) {
  char resolved[4096];
  return realpath(path, resolved) ? resolved : path;
}

class ClusterAdminExtensions : public SuiteClusterTest {
 protected:
  void SetUp() override {
    SuiteClusterTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartSuiteCluster({{"--disk", "16M"}, {}},
                                              {"ZHK Storage Unit", "ZHK Pool", "ZHK Served Disk", "ZHK Connected Disk"}));
    zhk::ui::testing::StartTestApplication();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // The management object is registered on NODEA, as its installation does; the extensions are
    // registered through their exports, as the registration engine does.
    ASSERT_EQ(zhk::com::RegisterServerModule(RealPath(ZHK_VYRMGRC_MODULE)), S_OK);
    for (const char* path : {ZHK_POOLRESADM, ZHK_UNITRESADM}) {
      void* module = dlopen(RealPath(path).c_str(), RTLD_NOW | RTLD_LOCAL);
      ASSERT_NE(module, nullptr) << dlerror();
      modules_.push_back(module);
      ASSERT_EQ(reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllRegisterServer"))(), S_OK);
      testing::internal::CaptureStdout();
      EXPECT_EQ(reinterpret_cast<PFN_REGISTERCLUADMINEXTENSION>(dlsym(module, CLUADMEX_REGISTER_EXPORT))(cluster_), 0);
      testing::internal::GetCapturedStdout();
    }
  }
  void TearDown() override {
    zhk::ui::testing::Pump();
    CoUninitialize();
    for (void* m : modules_) dlclose(m);
    SuiteClusterTest::TearDown();
  }
  static std::vector<std::u16string> Row(HWND list, int i) {
    std::vector<std::u16string> row;
    for (int c = 0; c < 4; ++c) {
      WCHAR text[64] = {};
      LVITEMW cell{};
      cell.iSubItem = c;
      cell.pszText = text;
      cell.cchTextMax = 64;
      SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(i), reinterpret_cast<LPARAM>(&cell));
      row.push_back(text);
    }
    return row;
  }

  std::vector<void*> modules_;
};

TEST_F(ClusterAdminExtensions, PoolAndStorageUnitPagesOfARealPool) {
  // The pool of NODEA's disk, with a virtual disk and its snapshot, made through the management object.
  void* object = nullptr;
  ASSERT_EQ(CDurivivozu::Create(nullptr, IID_IDurivivozu2, &object), S_OK);
  auto* vyr = static_cast<IDurivivozu2*>(object);
  ASSERT_EQ(vyr->QueryInterface(IID_IQuilletMgr, &object), S_OK);
  auto* ql = static_cast<IQuilletMgr*>(object);
  LONG member = 0;
  ULONG rc = 1;
  ASSERT_EQ(vyr->MVyrConnect(u"NODEA", &member, 0, &rc), S_OK) << std::hex << rc;
  storageinfo units[8] = {};
  ULONG count = 0;
  ASSERT_EQ(ql->MQlGetAvailableStorageUnits(u"NODEA", units, 8, &count, 1, &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(count, 1u);
  WCHAR pool[33] = u"Pool1";
  ASSERT_EQ(ql->MQlCreatePool(pool, nullptr, units, 1, 64, 0, &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(ql->MQlCreatePrimaryDisk(u"Pool1", u"Disk1", 4, 0, &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(ql->MQlCreateSnapshot(u"Pool1", u"Disk1", u"Snap1", 0, &rc), S_OK) << std::hex << rc;
  _qlgetresource disk{};
  ASSERT_EQ(ql->MQlGetResourceInfo(u"Pool1", 1, u"Disk1", &disk, &rc), S_OK) << std::hex << rc;
  const std::u16string unit_resource = u"Storage_" + GuidToString(units[0].gsiUnitId);
  ql->Release();
  vyr->MVyrDisconnect(&rc);
  vyr->Release();

  OnNode(0);
  ModalScript script;
  script.Expect({std::nullopt, u"Pool1 Properties", std::nullopt, [&](HWND sheet) {
    SendMessageW(sheet, PSM_SETCURSEL, 1, 0);
    HWND page = PropSheet_GetCurrentPageHwnd(sheet);
    HWND list = GetDlgItem(page, 1110);
    EXPECT_TRUE(zhk::ui::testing::PumpUntil([&] { return SendMessageW(list, LVM_GETITEMCOUNT, 0, 0) == 2; }, 60s));
    std::vector<std::vector<std::u16string>> rows = {Row(list, 0), Row(list, 1)};
    std::sort(rows.begin(), rows.end());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], u"Disk1");
    EXPECT_EQ(rows[0][2], u"Virtual");
    EXPECT_EQ(rows[1][0], u"Snap1");
    EXPECT_EQ(rows[1][2], u"Snapshot");
    const char16_t* unit_names[] = {u"KB", u"MB", u"GB", u"TB"};
    ULONG units_code = disk.geResourceHdr.geResourceCapacityUnits;
    std::u16string capacity = FromUtf8(std::to_string(disk.geResourceHdr.geResourceCapacity));
    if (units_code >= 1 && units_code <= 4) capacity += u" " + std::u16string(unit_names[units_code - 1]);
    EXPECT_EQ(rows[0][3], capacity) << "the disk's capacity as the management object gives it";
    EXPECT_TRUE(IsWindowEnabled(list));
    PropSheet_PressButton(sheet, PSBTN_CANCEL);
  }, 90s});
  script.Expect({std::nullopt, unit_resource + u" Properties", std::nullopt, [&](HWND sheet) {
    SendMessageW(sheet, PSM_SETCURSEL, 1, 0);
    HWND page = PropSheet_GetCurrentPageHwnd(sheet);
    EXPECT_EQ(zhk::ui::testing::Text(GetDlgItem(page, 1011)), FromUtf8(std::to_string(units[0].gsiUnitNumber)));
    EXPECT_EQ(zhk::ui::testing::Text(GetDlgItem(page, 1013)), GuidToString(units[0].gsiUnitId));
    PropSheet_PressButton(sheet, PSBTN_OK);
  }, 60s});
  EXPECT_EQ(zhk::cluadmin::ShowResourceProperties(cluster_, {u"Pool1"}, nullptr), 0);
  EXPECT_EQ(zhk::cluadmin::ShowResourceProperties(cluster_, {unit_resource}, nullptr), 1);
}

}  // namespace
}  // namespace zhk::e2e
