// The four extension modules as the registration engine and the cluster administrator load them: their
// class registration and "AdminExtensions" through their exports, and their pages in the host's sheets
// against a cluster in this process, with the values read back through the cluster API.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/guid.h"
#include "base/strings.h"
#include "client/testing/durivivozu_double.h"
#include "cluster/api/proplist.h"
#include "cluster/tests/inprocess_cluster.h"
#include "com/objbase.h"
#include "keloclu/disk_page.h"
#include "kelosclu/served_disk_page.h"
#include "poolres/pool_page.h"
#include "registry/store.h"
#include "ui/cluadmin/host.h"
#include "ui/cluadmin/wizard_driver.h"
#include "ui/controls/commctrl.h"
#include "ui/testing/driver.h"
#include "ui/testing/layout.h"
#include "ui/testing/modal_script.h"
#include "unitres/unit_page.h"

namespace {

using zhk::ui::testing::ModalScript;
using zhk::ui::testing::Pump;
using zhk::ui::testing::PumpUntil;
using zhk::ui::testing::Text;
namespace host = zhk::cluadmin;

// One row per extension module: where it is loaded from, the resource type it extends, and the
// strings its registration must leave in the registry. The registration test compares them
// exactly, down to the case of `threading`.
struct Module {
  const char* path;
  const char16_t* type;
  CLSID clsid;
  const char16_t* prog_id;
  const char16_t* description;
  const char16_t* threading;
};

// The order matters. SetUp loads the modules in this order, so `modules_[i]` belongs to
// `kModules[i]`, and the registration test expects the printed type names in the same order.
const Module kModules[] = {
    {ZHK_KELOSCLUADMEX, u"ZHK Served Disk", CLSID_KeloSCluAdmEx, u"CLUADMEX.KeloSrvcEx",
     u"Cluster Administrator ZHK Served Disk Extension (KeloSCluAdmEx) 1.0", u"Apartment"},
    {ZHK_KELOCCLUADMEX, u"ZHK Connected Disk", CLSID_KeloCCluAdmEx, u"CLUADMEX.KeloDiskEx",
     u"Cluster Administrator KeloDisk Extension (KeloDiskEx) 1.0", u"both"},
    {ZHK_POOLRESADM, u"ZHK Pool", CLSID_PoolResAdm, u"CLUADMEX.PoolResAdm",
     u"Cluster Administrator Quillet Pool Extension (PoolResAdm) 1.0", u"Apartment"},
    {ZHK_UNITRESADM, u"ZHK Storage Unit", CLSID_UnitResAdm, u"CLUADMEX.UnitResAdm",
     u"Cluster Administrator Pool Member Extension (UnitResAdm) 1.0", u"Apartment"},
};

// Resolves links so that the path given to dlopen is also the one the registration test expects
// under InprocServer32. When realpath fails, the path is used as given and the failure shows up in
// dlopen.
std::string RealPath(const char* path) {
  char resolved[4096];
  return realpath(path, resolved) ? resolved : path;
}

// Leaves each test with the four modules loaded and their resource types created, but nothing
// registered yet. A test therefore starts with RegisterAll(), makes its resources, scripts the
// dialogs and only then opens the host's modal sheet.
class ExtensionModulesTest : public zhk::cluster::InProcessClusterTest {
 protected:
  // The base SetUp comes first because it provides `root_`, `service_` and `cluster_`, which the
  // later steps use.
  void SetUp() override {
    InProcessClusterTest::SetUp();
    zhk::ui::testing::StartTestApplication();
    store_ = zhk::registry::Store::Open(root_ + "/registry.db");
    ASSERT_TRUE(store_);
    // The store must be the node's before a module registers, since Classes() later reads the
    // registration back from this same store.
    zhk::registry::SetNodeStore(store_.get());
    zhk::registry::KeyId classes;
    ASSERT_EQ(store_->RootKey(zhk::registry::Root::ClassesRoot, &classes), ERROR_SUCCESS);
    // The parent keys are created before any registration; the class entries checked later lie
    // below CLSID.
    for (auto name : {u"CLSID", u"Interface", u"TypeLib"}) {
      zhk::registry::KeyId k;
      ASSERT_EQ(store_->CreateKey(classes, name, &k), ERROR_SUCCESS);
    }
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    for (const Module& m : kModules) {
      // The type has to exist in the cluster before its module is attached to it and before
      // MakeResource names it.
      ASSERT_EQ(service_->db().CreateResourceType({m.type, u"", 5000, 60000}), 0u);
      // RTLD_LOCAL keeps the equally named exports of the four modules apart, so each is looked up
      // through its own handle. RTLD_NOW makes an unresolved symbol fail here rather than in the
      // middle of a test.
      void* handle = dlopen(RealPath(m.path).c_str(), RTLD_NOW | RTLD_LOCAL);
      ASSERT_NE(handle, nullptr) << dlerror();
      modules_.push_back(handle);
    }
    group_ = CreateClusterGroup(cluster_, u"G1");
    ASSERT_NE(group_, nullptr);
  }
  // Takes things down in dependency order: pending messages are handled before the host's objects
  // are counted, COM is closed before the module code is unloaded, and the store is detached from
  // the node before it is destroyed.
  void TearDown() override {
    Pump();
    EXPECT_EQ(host::LiveHostObjects(), 0);
    if (group_) CloseClusterGroup(group_);
    CoUninitialize();
    for (void* m : modules_) dlclose(m);
    if (double_) dlclose(double_);
    zhk::registry::SetNodeStore(nullptr);
    store_.reset();
    InProcessClusterTest::TearDown();
  }
  // `F` is the function pointer type of the export, which the compiler can't check against the
  // module. The callers call the result at once, so `name` must be an export of that module.
  template <class F>
  F Export(size_t module, const char* name) {
    return reinterpret_cast<F>(dlsym(modules_[module], name));
  }
  // Each module registered as the registration engine does; its printed type names.
  std::string RegisterAll() {
    // Google Test allows one stdout capture at a time, so no caller may hold one open here. The
    // loop uses EXPECT, not ASSERT, so that a failing module doesn't leave before the capture is
    // ended.
    testing::internal::CaptureStdout();
    for (size_t i = 0; i < modules_.size(); ++i) {
      EXPECT_EQ(Export<HRESULT (*)()>(i, "DllRegisterServer")(), S_OK);
      EXPECT_EQ(Export<PFN_REGISTERCLUADMINEXTENSION>(i, CLUADMEX_REGISTER_EXPORT)(cluster_), 0);
    }
    return testing::internal::GetCapturedStdout();
  }
  std::u16string Classes(const std::u16string& path, const std::u16string& name = u"") {
    zhk::registry::KeyId root = 0, key = 0;
    zhk::registry::Value v;
    std::u16string text;
    if (store_->RootKey(zhk::registry::Root::ClassesRoot, &root) || store_->OpenKey(root, path, &key) ||
        store_->GetValue(key, name, &v) || !v.AsString(&text))
      return u"<none>";
    return text;
  }
  // A resource of `type` with private properties set through the cluster API.
  void MakeResource(const char16_t* name, const char16_t* type, const std::vector<uint8_t>& properties) {
    HRESOURCE r = CreateClusterResource(group_, name, type, 0);
    ASSERT_NE(r, nullptr) << GetLastError();
    DWORD returned = 0;
    // An empty list sends no control at all, which is how the pool resource is made with no
    // private properties.
    if (!properties.empty()) {
      EXPECT_EQ(ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES,
                                       const_cast<uint8_t*>(properties.data()), DWORD(properties.size()), nullptr, 0,
                                       &returned),
                0u);
    }
    // Only the handle is closed; the resource stays in the cluster and is found again by name.
    CloseClusterResource(r);
  }
  // Gives an empty string when the resource can't be opened, the control fails (also when the list
  // exceeds 4096 bytes), or the property is absent or not a string. Expect a non-empty value, so
  // that none of these passes for a match.
  std::u16string Property(const char16_t* resource, const char16_t* name) {
    HRESOURCE r = OpenClusterResource(cluster_, resource);
    std::vector<uint8_t> out(4096);
    DWORD returned = 0;
    std::u16string value;
    if (r && ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, nullptr, 0, out.data(),
                                    DWORD(out.size()), &returned) == 0) {
      std::vector<zhk::cluster::Property> props;
      zhk::cluster::ParsePropertyList(out.data(), returned, &props);
      for (auto& p : props) {
        if (p.name == name) p.AsString(&value);
      }
    }
    if (r) CloseClusterResource(r);
    return value;
  }
  // The "ClientList" of the served-disk type, as the cluster keeps it.
  std::u16string TypeClientList() {
    // Asks the resource type, not a resource, because the client list is shared by all served
    // disks. As in Property(), a failure reads as an empty string.
    std::vector<uint8_t> out(4096);
    DWORD returned = 0;
    std::u16string value;
    if (ClusterResourceTypeControl(cluster_, u"ZHK Served Disk", nullptr, CLUSCTL_RESOURCE_TYPE_GET_PRIVATE_PROPERTIES,
                                   nullptr, 0, out.data(), DWORD(out.size()), &returned) == 0) {
      std::vector<zhk::cluster::Property> props;
      zhk::cluster::ParsePropertyList(out.data(), returned, &props);
      for (auto& p : props) {
        if (p.name == u"ClientList") p.AsString(&value);
      }
    }
    return value;
  }
  // Sends a list holding ClientList alone. The served-disk test also calls it while the sheet is
  // open, to play a second administrator.
  void SetTypeClientList(const std::u16string& list) {
    zhk::cluster::PropertyListBuilder b;
    b.AddString(u"ClientList", list);
    auto bytes = b.Finish();
    DWORD returned = 0;
    ASSERT_EQ(ClusterResourceTypeControl(cluster_, u"ZHK Served Disk", nullptr,
                                         CLUSCTL_RESOURCE_TYPE_SET_PRIVATE_PROPERTIES, bytes.data(),
                                         DWORD(bytes.size()), nullptr, 0, &returned),
              0u);
  }
  // The management object's double registered in the node, with the pool P1, its disk V1 on X: and its
  // snapshot S1.
  void UsePoolP1() {
    std::string path = RealPath(ZHK_DURIVIVOZU_DOUBLE);
    // Registration goes through the node's store, so SetUp must have set it before this runs.
    ASSERT_EQ(zhk::com::RegisterServerModule(path), S_OK);
    // Loading a file that is already loaded yields the same image, so the state scripted through
    // this handle is what objects created from the registered module see.
    double_ = dlopen(path.c_str(), RTLD_NOW);
    ASSERT_NE(double_, nullptr);
    // The reset comes before the script so that the double holds just these three entries: the
    // pool and its two disks, which become the two rows the pool test waits for.
    reinterpret_cast<DurivivozuDoubleResetFunction>(dlsym(double_, "DurivivozuDoubleReset"))();
    reinterpret_cast<DurivivozuDoubleScriptFunction>(dlsym(double_, "DurivivozuDoubleScript"))(
        "pool NODEA P1\ndisk P1 V1 cap=64 units=2 drive=X:\ndisk P1 S1 cap=64 units=2 snap=1\n");
  }
  // A property sheet creates a page when it is first selected. SendMessageW returns after the
  // selection is done, so the window asked for next is the page at `index`. Index 0 is the host's
  // own page and the extension's follows at 1.
  static HWND ShowPage(HWND sheet, int index) {
    SendMessageW(sheet, PSM_SETCURSEL, WPARAM(index), 0);
    return PropSheet_GetCurrentPageHwnd(sheet);
  }

  std::unique_ptr<zhk::registry::Store> store_;
  // Handles in the order of `kModules`; only successful loads are added, so TearDown can close
  // each one.
  std::vector<void*> modules_;
  // Stays null unless UsePoolP1() ran.
  void* double_ = nullptr;
  HGROUP group_ = nullptr;
};

TEST_F(ExtensionModulesTest, RegistrationOfTheFourModules) {
  EXPECT_EQ(RegisterAll(), "  ZHK Served Disk\n  ZHK Connected Disk\n  ZHK Pool\n  ZHK Storage Unit\n");
  for (size_t i = 0; i < std::size(kModules); ++i) {
    const Module& m = kModules[i];
    SCOPED_TRACE(zhk::ToUtf8(m.prog_id));
    const std::u16string clsid = u"CLSID\\" + zhk::GuidToString(m.clsid);
    EXPECT_EQ(Classes(clsid), m.description);
    EXPECT_EQ(Classes(clsid + u"\\ProgID"), m.prog_id);
    // The program identifiers carry no version suffix, so both entries hold the same string.
    EXPECT_EQ(Classes(clsid + u"\\VersionIndependentProgID"), m.prog_id);
    EXPECT_EQ(Classes(clsid + u"\\InprocServer32", u"ThreadingModel"), m.threading);
    EXPECT_EQ(Classes(clsid + u"\\InprocServer32"), zhk::FromUtf8(RealPath(m.path)));
    EXPECT_EQ(Classes(m.prog_id), m.description);
    EXPECT_EQ(Classes(std::u16string(m.prog_id) + u"\\CLSID"), zhk::GuidToString(m.clsid));
    // Comparing the whole vector also proves that no other extension is attached to the type.
    EXPECT_EQ(host::AdminExtensionsOf(cluster_, m.type), std::vector<CLSID>{m.clsid});
  }
  // Registering again must succeed, print the same names and leave a single entry: appending
  // blindly would give the pool type two equal CLSIDs.
  EXPECT_EQ(RegisterAll(), "  ZHK Served Disk\n  ZHK Connected Disk\n  ZHK Pool\n  ZHK Storage Unit\n");
  EXPECT_EQ(host::AdminExtensionsOf(cluster_, u"ZHK Pool"), std::vector<CLSID>{CLSID_PoolResAdm}) << "once";
  // Undoes the steps in reverse: first the cluster's entry, then the class. The output is captured
  // only to keep it out of the test log.
  testing::internal::CaptureStdout();
  for (size_t i = 0; i < modules_.size(); ++i) {
    EXPECT_EQ(Export<PFN_REGISTERCLUADMINEXTENSION>(i, CLUADMEX_UNREGISTER_EXPORT)(cluster_), 0);
    EXPECT_EQ(Export<HRESULT (*)()>(i, "DllUnregisterServer")(), S_OK);
  }
  testing::internal::GetCapturedStdout();
  for (const Module& m : kModules) {
    EXPECT_TRUE(host::AdminExtensionsOf(cluster_, m.type).empty());
    EXPECT_EQ(Classes(u"CLSID\\" + zhk::GuidToString(m.clsid)), u"<none>");
  }
}

// The served disk in the host: its letter shown, F chosen and stored; the type's client list, changed
// by someone else while the page is open, is left as they made it.
TEST_F(ExtensionModulesTest, ServedDiskPageInTheHost) {
  RegisterAll();
  zhk::cluster::PropertyListBuilder b;
  b.AddString(u"DiskID", u"E");
  MakeResource(u"DISK1", u"ZHK Served Disk", b.Finish());
  // Set before the sheet opens, so this is the list in force when the page loads.
  SetTypeClientList(u"NODEC");
  ModalScript script;
  // The step is queued before the sheet is shown because ShowResourceProperties blocks until the
  // sheet closes; the lambda runs inside that call.
  script.Expect({std::nullopt, u"DISK1 Properties", std::nullopt, [&](HWND sheet) {
    HWND page = ShowPage(sheet, 1);
    HWND combo = GetDlgItem(page, IDC_SD_DRIVE);
    // The entries run from A, so an entry's index is its letter's distance from 'A': E is 4, and
    // F, chosen below, is 5.
    EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 'E' - 'A');
    SetTypeClientList(u"NODEC NODED");  // an administrator registers a client meanwhile
    SendMessageW(combo, CB_SETCURSEL, 'F' - 'A', 0);
    // CB_SETCURSEL doesn't notify the parent, so the notification a user's choice would cause is
    // sent by hand. Without it the page isn't told of the new letter.
    SendMessageW(page, WM_COMMAND, MAKEWPARAM(IDC_SD_DRIVE, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
    PropSheet_PressButton(sheet, PSBTN_OK);
  }});
  // The answer is 1 for a sheet closed with OK and 0 for one that was cancelled.
  EXPECT_EQ(host::ShowResourceProperties(cluster_, {u"DISK1"}, nullptr), 1);
  Pump();
  EXPECT_EQ(Property(u"DISK1", u"DiskID"), u"F");
  EXPECT_EQ(TypeClientList(), u"NODEC NODED") << "the list the page read is not written back";
}

// The storage unit shows its disk number and identifier; the connected disk's server name is changed
// through its page.
TEST_F(ExtensionModulesTest, StorageUnitAndConnectedDiskPagesInTheHost) {
  RegisterAll();
  const std::u16string guid = u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
  zhk::cluster::PropertyListBuilder unit;
  unit.AddDword(u"DiskNumber", 2);
  unit.AddString(u"Identifier", guid);
  MakeResource(u"Unit 2", u"ZHK Storage Unit", unit.Finish());
  zhk::cluster::PropertyListBuilder disk;
  disk.AddString(u"Server name", u"SRV");
  disk.AddString(u"Network disk name", u"DISK1");
  disk.AddString(u"Comment", u"kept");
  MakeResource(u"\\\\SRV\\DISK1", u"ZHK Connected Disk", disk.Finish());
  ModalScript script;
  // The two steps are queued in the order in which the sheets are opened below.
  script.Expect({std::nullopt, u"Unit 2 Properties", std::nullopt, [&](HWND sheet) {
    HWND page = ShowPage(sheet, 1);
    EXPECT_EQ(Text(GetDlgItem(page, IDC_SU_NUMBER)), u"2");
    EXPECT_EQ(Text(GetDlgItem(page, IDC_SU_ID)), guid);
    PropSheet_PressButton(sheet, PSBTN_OK);
  }});
  script.Expect({std::nullopt, u"\\\\SRV\\DISK1 Properties", std::nullopt, [&](HWND sheet) {
    HWND page = ShowPage(sheet, 1);
    HWND edit = GetDlgItem(page, IDC_CD_SERVER);
    // The edit gets the focus first, as it would have while a user types.
    SetFocus(edit);
    SetWindowTextW(edit, u"SRV2");
    PropSheet_PressButton(sheet, PSBTN_OK);
  }});
  EXPECT_EQ(host::ShowResourceProperties(cluster_, {u"Unit 2"}, nullptr), 1);
  EXPECT_EQ(host::ShowResourceProperties(cluster_, {u"\\\\SRV\\DISK1"}, nullptr), 1);
  Pump();
  // The resource is still opened by its old name: the page changes the property, not the name. The
  // comment is checked too, because storing the server name must not drop the other properties.
  EXPECT_EQ(Property(u"\\\\SRV\\DISK1", u"Server name"), u"SRV2");
  EXPECT_EQ(Property(u"\\\\SRV\\DISK1", u"Comment"), u"kept");
}

// The pool page in the host, reading through the management object's double registered in the node.
TEST_F(ExtensionModulesTest, PoolPageInTheHost) {
  RegisterAll();
  // An ASSERT inside the helper leaves only the helper; this wrapper ends the test as well,
  // instead of going on without the double.
  ASSERT_NO_FATAL_FAILURE(UsePoolP1());
  MakeResource(u"P1", u"ZHK Pool", {});
  ModalScript script;
  script.Expect({std::nullopt, u"P1 Properties", std::nullopt, [&](HWND sheet) {
    HWND page = ShowPage(sheet, 1);
    HWND list = GetDlgItem(page, IDC_PL_DISKS);
    // The rows may arrive after the page is shown, so messages are pumped until both disks are
    // listed.
    EXPECT_TRUE(PumpUntil([&] { return SendMessageW(list, LVM_GETITEMCOUNT, 0, 0) == 2; }));
    WCHAR text[64] = {};
    LVITEMW cell{};
    // Rows and columns count from 0: this is the third column, and the 1 passed with the message
    // is the second row, S1, which the script marks with snap=1.
    cell.iSubItem = 2;
    cell.pszText = text;
    cell.cchTextMax = 64;
    SendMessageW(list, LVM_GETITEMTEXTW, 1, reinterpret_cast<LPARAM>(&cell));
    EXPECT_EQ(std::u16string(text), u"Snapshot");
    PropSheet_PressButton(sheet, PSBTN_CANCEL);
  }});
  EXPECT_EQ(host::ShowResourceProperties(cluster_, {u"P1"}, nullptr), 0);
}

// Each module's wizard page in the host's New Resource wizard lies wholly inside the sheet: every
// control of the page within the page, the page within the sheet.
TEST_F(ExtensionModulesTest, EveryWizardPageOfTheModulesFitsTheHostsWizard) {
  RegisterAll();
  // Compares in the outer window's client coordinates, and touching edges count as inside. With
  // the client origin at x = 100 and a width of 400, an inner window from 110 to 480 becomes 10 to
  // 380 and fits; one ending at 510 becomes 410 and doesn't.
  auto within = [](HWND outer, HWND inner) {
    RECT o{}, i{};
    GetClientRect(outer, &o);
    GetWindowRect(inner, &i);
    POINT origin{0, 0};
    ClientToScreen(outer, &origin);
    return i.left - origin.x >= 0 && i.top - origin.y >= 0 && i.right - origin.x <= o.right && i.bottom - origin.y <= o.bottom;
  };
  for (const Module& m : kModules) {
    SCOPED_TRACE(zhk::ToUtf8(m.type));
    ModalScript script;
    script.Expect({std::nullopt, u"New Resource", std::nullopt, [&](HWND sheet) {
      // Goes through the host's own pages with this name, type and group, so that the wizard
      // arrives at the page of the module extending `m.type`.
      HWND page = zhk::cluadmin::testing::PassHostWizardPages(sheet, u"NEW1", m.type, u"G1");
      ASSERT_NE(page, nullptr);
      Pump(std::chrono::milliseconds(50));
      EXPECT_TRUE(within(sheet, page)) << "the page inside the sheet";
      // The pages number their controls from 1000.
      for (int id = 1000; id < 2000; ++id) {
        HWND child = GetDlgItem(page, id);
        // Unused numbers give a null window and are skipped, as are hidden controls, which can't
        // be seen to stick out.
        if (child && IsWindowVisible(child)) EXPECT_TRUE(within(page, child)) << "control " << id;
      }
      PropSheet_PressButton(sheet, PSBTN_CANCEL);
    }});
    EXPECT_EQ(host::RunNewResourceWizard(cluster_, nullptr), 0);
    Pump();
  }
}

// Each module's pages as the host shows them, filled in, and every dialog template of the four modules
// (pages and their dialogs) made as a dialog: no text is wider or taller than its control, no list
// column narrower than its title.
TEST_F(ExtensionModulesTest, EveryPageAndTemplateOfTheModulesFitsItsTexts) {
  RegisterAll();
  // The pool page needs the double to have disks to list; an empty list would leave its texts
  // unchecked.
  ASSERT_NO_FATAL_FAILURE(UsePoolP1());
  zhk::cluster::PropertyListBuilder served;
  served.AddString(u"DiskID", u"E");
  MakeResource(u"DISK1", u"ZHK Served Disk", served.Finish());
  zhk::cluster::PropertyListBuilder unit;
  unit.AddDword(u"DiskNumber", 2);
  unit.AddString(u"Identifier", u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
  MakeResource(u"Unit 2", u"ZHK Storage Unit", unit.Finish());
  zhk::cluster::PropertyListBuilder connected;
  connected.AddString(u"Server name", u"SRV");
  connected.AddString(u"Network disk name", u"DISK1");
  MakeResource(u"\\\\SRV\\DISK1", u"ZHK Connected Disk", connected.Finish());
  MakeResource(u"P1", u"ZHK Pool", {});
  using Problems = std::vector<std::string>;
  std::vector<HINSTANCE> modules;
  for (const char16_t* resource : {u"DISK1", u"\\\\SRV\\DISK1", u"P1", u"Unit 2"}) {
    SCOPED_TRACE(zhk::ToUtf8(resource));
    ModalScript script;
    script.Expect({std::nullopt, std::u16string(resource) + u" Properties", std::nullopt, [&](HWND sheet) {
      // Starts after the host's page and ends when the sheet refuses an index. With one extension
      // page, 1 is accepted and 2 gives FALSE.
      for (int index = 1; SendMessageW(sheet, PSM_SETCURSEL, WPARAM(index), 0) != FALSE; ++index) {
        HWND page = PropSheet_GetCurrentPageHwnd(sheet);
        Pump(std::chrono::milliseconds(50));
        EXPECT_EQ(zhk::ui::testing::TextProblems(page), Problems{}) << "page " << index;
        // The page window carries the instance of the module whose template it was made from,
        // which gives access to that module's other templates below.
        modules.push_back(reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(page, GWLP_HINSTANCE)));
      }
      PropSheet_PressButton(sheet, PSBTN_CANCEL);
    }});
    host::ShowResourceProperties(cluster_, {resource}, nullptr);
    Pump();
  }
  // Sorted first because std::unique drops only neighbouring duplicates, and a module showing
  // several pages is recorded once for each.
  std::sort(modules.begin(), modules.end());
  modules.erase(std::unique(modules.begin(), modules.end()), modules.end());
  // Four distinct instances prove that each module showed a page; otherwise a module's templates
  // would go unchecked unnoticed.
  ASSERT_EQ(modules.size(), std::size(kModules));
  for (std::size_t i = 0; i < modules.size(); ++i) {
    // After the sort `i` follows the instance values, so the number in the label is not an index
    // into `kModules`.
    EXPECT_EQ(zhk::ui::testing::TemplateTextProblems(modules[i], "admin_module" + std::to_string(i) + "_template"),
              Problems{});
  }
}

}  // namespace
