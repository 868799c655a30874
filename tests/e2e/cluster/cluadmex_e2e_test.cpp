// The Cluster Administrator extensions on a two-node cluster of this machine: NODEA and NODEB with the
// snapshot-disk driver and the management service. Varuveriv registers the management object and the
// five extension modules (the four of the suite and the framework's fixture) on both nodes, as the
// installation does, and the cluster administrator stand-in runs in this process as a program of
// NODEB: the fixture page changes a resource owned by NODEA (offline, then online with 5024), and the
// same sheet opens in zhk-cluadmin in a real window under xvfb; the pool page lists the disks of a
// pool made with shotcmd, read through the real management object; the storage-unit page shows the
// unit's disk number and identifier; the connected-disk page changes "Server name" of an offline
// resource that KeloCRes serves.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/guid.h"
#include "base/strings.h"
#include "client/durivivozu.h"
#include "cluster/api/clusapi.h"
#include "cluster/api/proplist.h"
#include "com/objbase.h"
#include "registry/store.h"
#include "service/tests/service_client.h"
#include "tests/e2e/suite_cluster_fixture.h"
#include "ui/cluadmin/host.h"
#include "ui/controls/commctrl.h"
#include "ui/testing/driver.h"
#include "ui/testing/modal_script.h"
#include "win32/services.h"

// Qt's keywords would clash with the stubs' names above.
#include <QColor>
#include <QImage>

namespace zhk::e2e {
namespace {

using namespace std::chrono_literals;
using vyrmgrc::CDurivivozu;
using zhk::ui::testing::ModalScript;
using zhk::ui::testing::Text;

std::string RealPath(const char* path) {
  char resolved[4096];
  return realpath(path, resolved) ? resolved : path;
}

class ClusterAdminExtensions : public SuiteClusterTest {
 protected:
  void SetUp() override {
    SuiteClusterTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartSuiteCluster({{"--disk", "32M"}, {}},
                                              {"ZHK Storage Unit", "ZHK Pool", "ZHK Served Disk",
                                               "ZHK Connected Disk:KeloCRes.dll", "ZHK Fixture Type"}));
    zhk::ui::testing::StartTestApplication();
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // Varuveriv on each node registers the management object and the extensions, as the
    // installation does: the class in the node's registry, the class id in the type's
    // "AdminExtensions" of the cluster (once, though both nodes register it).
    const std::string file = base_ + "/zizaru.ini";
    std::ofstream(file) << "[DLL]\nDLL1=" << RealPath(ZHK_VYRMGRC_MODULE) << "\n[RESEXTEND]\nRES1="
                        << RealPath(ZHK_POOLRESADM) << "\nRES2=" << RealPath(ZHK_UNITRESADM) << "\nRES3="
                        << RealPath(ZHK_KELOSCLUADMEX) << "\nRES4=" << RealPath(ZHK_KELOCCLUADMEX) << "\nRES5="
                        << RealPath(ZHK_CLUADMEX_FIXTURE) << "\n";
    for (int node : {1, 0}) {
      OnNode(node);
      std::string out;
      ASSERT_EQ(RunProgram(ZHK_VARUVERIV_PROGRAM, {file}, &out, base_), 0) << out;
      EXPECT_EQ(out, "  ZHK Pool\n  ZHK Storage Unit\n  ZHK Served Disk\n  ZHK Connected Disk\n  ZHK Fixture Type\n")
          << "node " << node;
    }
    for (const char16_t* type :
         {u"ZHK Pool", u"ZHK Storage Unit", u"ZHK Served Disk", u"ZHK Connected Disk", u"ZHK Fixture Type"}) {
      EXPECT_EQ(zhk::cluadmin::AdminExtensionsOf(cluster_, type).size(), 1u) << ToUtf8(type);
    }
    // The host runs on NODEB, with NODEB's own connection to the cluster.
    OnNode(1);
    on_b_ = OpenCluster(nullptr);
    ASSERT_NE(on_b_, nullptr) << GetLastError();
  }
  void TearDown() override {
    zhk::ui::testing::Pump();
    EXPECT_EQ(zhk::cluadmin::LiveHostObjects(), 0) << "every host object released";
    if (on_b_) CloseCluster(on_b_);
    CoUninitialize();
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

  // The private property `name` of the resource as its "Parameters" key in the cluster holds it.
  std::u16string Parameter(const char16_t* resource, const char16_t* name) {
    HRESOURCE r = OpenClusterResource(cluster_, resource);
    HKEY key = r ? GetClusterResourceKey(r, KEY_READ) : nullptr;
    HKEY parameters = nullptr;
    WCHAR value[256] = {};
    DWORD type = 0, size = sizeof value - sizeof(WCHAR);
    if (key && ClusterRegOpenKey(key, u"Parameters", KEY_READ, &parameters) == 0) {
      if (ClusterRegQueryValue(parameters, name, &type, reinterpret_cast<BYTE*>(value), &size) != 0 || type != REG_SZ)
        value[0] = 0;
      ClusterRegCloseKey(parameters);
    }
    if (key) ClusterRegCloseKey(key);
    if (r) CloseClusterResource(r);
    return value;
  }
  // A resource of `type` in a new group, made through NODEA (which owns the group).
  HRESOURCE NewResource(const char16_t* group_name, const char16_t* name, const char16_t* type) {
    HGROUP group = CreateClusterGroup(cluster_, group_name);
    EXPECT_NE(group, nullptr) << GetLastError();
    HRESOURCE r = group ? CreateClusterResource(group, name, type, 0) : nullptr;
    EXPECT_NE(r, nullptr) << GetLastError();
    if (group) CloseClusterGroup(group);
    return r;
  }
  static LONG State(HRESOURCE r) { return GetClusterResourceState(r, nullptr, nullptr, nullptr, nullptr); }
  // The extension's page (the sheet's second).
  static HWND OurPage(HWND sheet) {
    SendMessageW(sheet, PSM_SETCURSEL, 1, 0);
    return PropSheet_GetCurrentPageHwnd(sheet);
  }
  // An edit's text changed as the user types it.
  static void Change(HWND page, int id, const char16_t* text) {
    HWND edit = GetDlgItem(page, id);
    SetFocus(edit);
    SetWindowTextW(edit, text);
  }
  // The rectangle of `child` within `parent`'s client area.
  static RECT Within(HWND parent, HWND child) {
    RECT r{};
    GetWindowRect(child, &r);
    POINT origin{0, 0};
    ClientToScreen(parent, &origin);
    return RECT{r.left - origin.x, r.top - origin.y, r.right - origin.x, r.bottom - origin.y};
  }

  HCLUSTER on_b_ = nullptr;
};

// The fixture page's controls: icon, title, the required text field.
constexpr int kIcon = 1000, kTitle = 1001, kFixtureText = 1010;

// The host on NODEB changes a fixture resource that NODEA owns: offline the value is stored; online
// the cluster stores it with 5024, which the page shows and counts as success. zhk-cluadmin opens the
// same sheet in a real window on an X display of its own, laid out as in the offscreen host.
TEST_F(ClusterAdminExtensions, FixturePageOnNodeBChangesAResourceOwnedByA) {
  HRESOURCE fx = NewResource(u"Fixtures", u"FX1", u"ZHK Fixture Type");
  ASSERT_NE(fx, nullptr);
  ASSERT_EQ(GroupOwner(u"Fixtures"), u"NODEA");

  std::map<int, RECT> offscreen;
  {
    ModalScript script;
    script.Expect({std::nullopt, u"FX1 Properties", std::nullopt, [&](HWND sheet) {
      HWND general = PropSheet_GetCurrentPageHwnd(sheet);
      EXPECT_EQ(Text(GetDlgItem(general, zhk::cluadmin::IDC_GEN_OWNER)), u"NODEA");
      HWND page = OurPage(sheet);
      EXPECT_EQ(Text(GetDlgItem(page, kTitle)), u"FX1");
      for (int id : {kIcon, kTitle, kFixtureText}) offscreen[id] = Within(page, GetDlgItem(page, id));
      Change(page, kFixtureText, u"from B");
      PropSheet_PressButton(sheet, PSBTN_OK);
    }, 60s});
    EXPECT_EQ(zhk::cluadmin::ShowResourceProperties(on_b_, {u"FX1"}, nullptr), 1);
  }
  EXPECT_EQ(Parameter(u"FX1", u"Text"), u"from B");

  const DWORD online = OnlineClusterResource(fx);
  ASSERT_TRUE(online == 0 || online == ERROR_IO_PENDING) << online;
  ASSERT_TRUE(WaitFor([&] { return State(fx) == ClusterResourceOnline; }, 30s));
  WCHAR stored[512] = {};
  FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_RESOURCE_PROPERTIES_STORED,
                 0, stored, 512, nullptr);
  {
    ModalScript script;
    script.Expect({std::nullopt, u"FX1 Properties", std::nullopt, [&](HWND sheet) {
      Change(OurPage(sheet), kFixtureText, u"while online");
      PropSheet_PressButton(sheet, PSBTN_OK);
    }, 60s});
    script.Expect({std::nullopt, std::nullopt, std::u16string(stored), ModalScript::Press(IDOK), 60s});
    EXPECT_EQ(zhk::cluadmin::ShowResourceProperties(on_b_, {u"FX1"}, nullptr), 1) << "5024 on set is success";
  }
  EXPECT_EQ(Parameter(u"FX1", u"Text"), u"while online");
  EXPECT_EQ(State(fx), ClusterResourceOnline);
  CloseClusterResource(fx);

  // The same sheet in zhk-cluadmin, a program of NODEB, in a real window.
  if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) GTEST_SKIP() << "xvfb-run (Debian xvfb) is missing";
  const std::string shot = zhk::ui::testing::OutputFolder() + "/cluadmin_real_window.png";
  std::filesystem::remove(shot);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("QT_ACCESSIBILITY", "0", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  // Qt and fontconfig keep caches for the life of a process; the program's leak checker lets go of
  // what those libraries' own frames allocated, as the tests' driver does.
  const std::string suppressions = base_ + "/lsan.supp";
  std::ofstream(suppressions) << "leak:libQt6Core\nleak:libQt6Gui\nleak:libQt6Widgets\nleak:libQt6XcbQpa\n"
                                 "leak:libqxcb\nleak:libfontconfig\nleak:libfreetype\nleak:libglib-2.0\n";
  setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
  std::string out;
  // A resource that is not there: said, not a silent end.
  EXPECT_EQ(RunProgram("/usr/bin/xvfb-run", {"-a", "-s", "-screen 0 1024x768x24 -dpi 96", ZHK_CLUADMIN_PROGRAM,
                                             "--properties", "NOPE"},
                       &out, base_),
            1);
  EXPECT_NE(out.find("zhk-cluadmin: cannot open the resource NOPE (error " + std::to_string(ERROR_RESOURCE_NOT_FOUND) + ")"),
            std::string::npos)
      << out;
  int code = RunProgram("/usr/bin/xvfb-run", {"-a", "-s", "-screen 0 1024x768x24 -dpi 96", ZHK_CLUADMIN_PROGRAM,
                                              "--properties", "FX1", "--screenshot", shot},
                        &out, base_);
  unsetenv("QT_QPA_PLATFORM");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("LSAN_OPTIONS");
  ASSERT_EQ(code, 0) << out;
  EXPECT_NE(out.find("platform xcb\n"), std::string::npos) << out;
  std::map<int, RECT> real;
  RECT page_at{};
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string what;
    words >> what;
    RECT r{};
    if (what == "page") {
      words >> r.left >> r.top >> r.right >> r.bottom;
      page_at = r;
    } else if (what == "control") {
      int id = 0;
      words >> id >> r.left >> r.top >> r.right >> r.bottom;
      real[id] = r;
    }
  }
  QImage image(QString::fromStdString(shot));
  ASSERT_FALSE(image.isNull()) << shot;
  for (int id : {kIcon, kTitle, kFixtureText}) {
    ASSERT_TRUE(real.count(id)) << id << "\n" << out;
    const RECT& o = offscreen[id];
    EXPECT_EQ(real[id].left, o.left) << id;
    EXPECT_EQ(real[id].top, o.top) << id;
    EXPECT_EQ(real[id].right, o.right - o.left) << id;
    EXPECT_EQ(real[id].bottom, o.bottom - o.top) << id;
  }
  // The host's icon inside control 1000 and the title's text inside 1001, as the real window drew them.
  auto drawn = [&](int id) {
    const RECT& r = real[id];
    QRgb face = image.pixel(1, 1);
    int count = 0;
    for (LONG y = page_at.top + r.top; y < page_at.top + r.top + r.bottom && y < image.height(); ++y)
      for (LONG x = page_at.left + r.left; x < page_at.left + r.left + r.right && x < image.width(); ++x)
        count += image.pixel(int(x), int(y)) != face;
    return count;
  };
  EXPECT_GT(drawn(kIcon), 20) << "the icon's pixels";
  EXPECT_GT(drawn(kTitle), 5) << "the title's text";
}


// The pool made with shotcmd on NODEA (a virtual disk and its snapshot) and its storage unit, in the
// host on NODEB: the pool page lists both disks as the real management object reads them; the unit's
// page shows its disk number and identifier.
TEST_F(ClusterAdminExtensions, PoolAndStorageUnitPagesOfAPoolMadeWithShotcmd) {
  OnNode(0);
  struct Releaser {
    void operator()(IUnknown* p) const { p->Release(); }
  };
  void* object = nullptr;
  ASSERT_EQ(CDurivivozu::Create(nullptr, IID_IDurivivozu2, &object), S_OK);
  std::unique_ptr<IDurivivozu2, Releaser> vyr(static_cast<IDurivivozu2*>(object));
  ASSERT_EQ(vyr->QueryInterface(IID_IQuilletMgr, &object), S_OK);
  std::unique_ptr<IQuilletMgr, Releaser> ql(static_cast<IQuilletMgr*>(object));
  LONG member = 0;
  ULONG rc = 1;
  ASSERT_EQ(vyr->MVyrConnect(u"NODEA", &member, 0, &rc), S_OK) << std::hex << rc;
  storageinfo units[8] = {};
  ULONG count = 0;
  ASSERT_EQ(ql->MQlGetAvailableStorageUnits(u"NODEA", units, 8, &count, 1, &rc), S_OK) << std::hex << rc;
  ASSERT_EQ(count, 1u);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"pool", "Pool1", "/units:" + std::to_string(units[0].gsiUnitNumber)},
           {"virtualdisk", "Disk1", "/capacity:12", "/pool:Pool1"},
           {"snapshot", "Snap1", "/parent:", "Disk1"}}) {
    std::string out;
    ASSERT_EQ(RunProgram(SHOTCMD_PROGRAM, args, &out, base_), 0) << args[0] << ": " << out;
  }
  _qlgetresource disk{};
  ASSERT_EQ(ql->MQlGetResourceInfo(u"Pool1", 1, u"Disk1", &disk, &rc), S_OK) << std::hex << rc;
  ql.reset();
  vyr->MVyrDisconnect(&rc);
  vyr.reset();
  // The unit's resource, named after the identifier the pool gave the unit.
  std::u16string unit_resource;
  std::vector<zhk::cluadmin::GroupRow> groups;
  ASSERT_EQ(zhk::cluadmin::ReadClusterTree(cluster_, &groups), 0u);
  for (const auto& g : groups)
    for (const auto& r : g.resources)
      if (r.type == u"ZHK Storage Unit") unit_resource = r.name;
  ASSERT_EQ(unit_resource.rfind(u"Storage_{", 0), 0u) << ToUtf8(unit_resource);

  OnNode(1);
  ModalScript script;
  script.Expect({std::nullopt, u"Pool1 Properties", std::nullopt, [&](HWND sheet) {
    HWND list = GetDlgItem(OurPage(sheet), 1110);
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
    HWND page = OurPage(sheet);
    EXPECT_EQ(Text(GetDlgItem(page, 1011)), FromUtf8(std::to_string(units[0].gsiUnitNumber)));
    EXPECT_EQ(Text(GetDlgItem(page, 1013)), unit_resource.substr(8));
    PropSheet_PressButton(sheet, PSBTN_OK);
  }, 60s});
  EXPECT_EQ(zhk::cluadmin::ShowResourceProperties(on_b_, {u"Pool1"}, nullptr), 0);
  EXPECT_EQ(zhk::cluadmin::ShowResourceProperties(on_b_, {unit_resource}, nullptr), 1);
}

// "Server name" of an offline connected-disk resource owned by NODEA, changed through its page on
// NODEB and stored by KeloCRes; the network disk's name and the comment stay.
TEST_F(ClusterAdminExtensions, ConnectedDiskServerNameChangedFromNodeB) {
  HRESOURCE r = NewResource(u"Connected", u"\\\\SRV\\Disk9", u"ZHK Connected Disk");
  ASSERT_NE(r, nullptr);
  cluster::PropertyListBuilder b;
  b.AddString(u"Server name", u"SRV");
  b.AddString(u"Network disk name", u"Disk9");
  b.AddString(u"Comment", u"kept");
  auto list = b.Finish();
  DWORD returned = 0;
  ASSERT_EQ(ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, list.data(), DWORD(list.size()),
                                   nullptr, 0, &returned),
            0u);
  ModalScript script;
  script.Expect({std::nullopt, u"\\\\SRV\\Disk9 Properties", std::nullopt, [&](HWND sheet) {
    HWND page = OurPage(sheet);
    EXPECT_EQ(Text(GetDlgItem(page, 1011)), u"SRV");
    EXPECT_EQ(Text(GetDlgItem(page, 1013)), u"Disk9");
    Change(page, 1011, u"SRV2");
    PropSheet_PressButton(sheet, PSBTN_OK);
  }, 60s});
  EXPECT_EQ(zhk::cluadmin::ShowResourceProperties(on_b_, {u"\\\\SRV\\Disk9"}, nullptr), 1);
  // As KeloCRes answers them.
  std::vector<uint8_t> out(4096);
  ASSERT_EQ(ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, nullptr, 0, out.data(),
                                   DWORD(out.size()), &returned),
            0u);
  std::vector<cluster::Property> props;
  ASSERT_EQ(cluster::ParsePropertyList(out.data(), returned, &props), 0u);
  std::map<std::u16string, std::u16string> values;
  for (auto& p : props) p.AsString(&values[p.name]);
  EXPECT_EQ(values[u"Server name"], u"SRV2");
  EXPECT_EQ(values[u"Network disk name"], u"Disk9");
  EXPECT_EQ(values[u"Comment"], u"kept");
  CloseClusterResource(r);
}

}  // namespace
}  // namespace zhk::e2e
