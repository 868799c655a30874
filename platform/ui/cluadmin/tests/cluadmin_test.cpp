// The cluster administrator stand-in against an in-process cluster with the fixture extension
// registered through its exports: the property sheets and the New Resource wizard as the host runs
// them, what it receives, and what reaches the cluster.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <algorithm>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cluster/api/proplist.h"
#include "cluster/tests/inprocess_cluster.h"
#include "com/objbase.h"
#include "registry/store.h"
#include "ui/cluadmin/host.h"
#include "ui/cluadmin/wizard_driver.h"
#include "ui/controls/controls.h"
#include "ui/testing/driver.h"
#include "ui/testing/layout.h"
#include "ui/testing/modal_script.h"

namespace {

using zhk::ui::testing::ModalScript;
using zhk::ui::testing::Pump;
using zhk::ui::testing::PumpUntil;
using zhk::ui::testing::Text;
namespace host = zhk::cluadmin;

constexpr const char16_t* kFixtureType = u"ZHK Fixture Type";
// The fixture page's controls (cluster/admin/framework/tests/fixture_extension.h).
constexpr int kIcon = 1000, kTitle = 1001, kTextField = 1010;
// What the host reads again every few seconds has shown within this, however loaded the machine.
constexpr std::chrono::seconds kLimit{30};

class CluAdminTest : public zhk::cluster::InProcessClusterTest {
 protected:
  void SetUp() override {
    InProcessClusterTest::SetUp();
    zhk::ui::testing::StartTestApplication();
    ASSERT_EQ(service_->db().CreateResourceType({kFixtureType, u"", 5000, 60000}), 0u);
    store_ = zhk::registry::Store::Open(root_ + "/registry.db");
    ASSERT_TRUE(store_);
    zhk::registry::SetNodeStore(store_.get());
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // The extension registered through its exports, as the registration engine does.
    module_ = dlopen(ZHK_CLUADMEX_FIXTURE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(module_, "DllRegisterServer"));
    auto reg_ext = reinterpret_cast<PFN_REGISTERCLUADMINEXTENSION>(dlsym(module_, CLUADMEX_REGISTER_EXPORT));
    live_pages_ = reinterpret_cast<int (*)()>(dlsym(module_, "CluAdmExFixtureLivePages"));
    ASSERT_TRUE(reg && reg_ext && live_pages_);
    ASSERT_EQ(reg(), S_OK);
    testing::internal::CaptureStdout();
    EXPECT_EQ(reg_ext(cluster_), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "  ZHK Fixture Type\n");
    group_ = CreateClusterGroup(cluster_, u"G1");
    ASSERT_NE(group_, nullptr);
    for (const char16_t* name : {u"FX1", u"FX2"}) CloseClusterResource(CreateClusterResource(group_, name, kFixtureType, 0));
    CloseClusterResource(CreateClusterResource(group_, u"P1", u"Plain", 0));
    host::CallLog().clear();
  }
  void TearDown() override {
    EXPECT_EQ(host::LiveHostObjects(), 0) << "every host object released";
    if (live_pages_) {
      EXPECT_EQ(live_pages_(), 0) << "every page freed once";
    }
    if (group_) CloseClusterGroup(group_);
    CoUninitialize();
    if (module_) dlclose(module_);
    zhk::registry::SetNodeStore(nullptr);
    store_.reset();
    InProcessClusterTest::TearDown();
  }
  bool Logged(const std::string& line) {
    auto& log = host::CallLog();
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  int CountLogged(const std::string& prefix) {
    auto& log = host::CallLog();
    return int(std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  // The private property `name` of a resource, read back through the cluster API.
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
  static void Change(HWND page, int id, const char16_t* text) {
    HWND edit = GetDlgItem(page, id);
    SetFocus(edit);
    SetWindowTextW(edit, text);
  }
  // The wizard's button pressed; true once another page shows.
  static bool Press(HWND sheet, int button) {
    HWND from = PropSheet_GetCurrentPageHwnd(sheet);
    PropSheet_PressButton(sheet, button);
    return PumpUntil([&] { return PropSheet_GetCurrentPageHwnd(sheet) != from; });
  }
  static HWND ShowPage(HWND sheet, int index) {
    SendMessageW(sheet, PSM_SETCURSEL, WPARAM(index), 0);
    return PropSheet_GetCurrentPageHwnd(sheet);
  }
  std::string ExtensionId() { return zhk::GuidToAnsiString(kFixtureClsid); }

  static constexpr CLSID kFixtureClsid = {0xC1A2D3E4, 0x0F10, 0x4A5B, {0x8C, 0x9D, 0x7E, 0x6F, 0x50, 0x41, 0x32, 0x01}};
  void* module_ = nullptr;
  int (*live_pages_)() = nullptr;
  std::unique_ptr<zhk::registry::Store> store_;
  HGROUP group_ = nullptr;
};

TEST_F(CluAdminTest, TreeAndTheExtensionsOfAType) {
  std::vector<host::GroupRow> groups;
  ASSERT_EQ(host::ReadClusterTree(cluster_, &groups), 0u);
  std::vector<std::u16string> lines = host::TreeLines(groups);
  EXPECT_NE(std::find(lines.begin(), lines.end(), u"    FX1 (ZHK Fixture Type): Offline on NODEA"), lines.end());
  EXPECT_EQ(host::AdminExtensionsOf(cluster_, kFixtureType), std::vector<CLSID>{kFixtureClsid});
  EXPECT_TRUE(host::AdminExtensionsOf(cluster_, u"Plain").empty());
}

// Properties of one fixture resource: the host's page, then the extension's, in a sheet; a change
// reaches the resource's "Parameters"; a screenshot of the page shows the host's icon and the title.
TEST_F(CluAdminTest, OneResourceShowsTheExtensionPageAndItsChangeIsStored) {
  ModalScript script;
  script.Expect({std::nullopt, u"FX1 Properties", std::nullopt, [&](HWND sheet) {
    HWND general = PropSheet_GetCurrentPageHwnd(sheet);
    EXPECT_EQ(Text(GetDlgItem(general, host::IDC_GEN_TYPE)), kFixtureType);
    EXPECT_EQ(Text(GetDlgItem(general, host::IDC_GEN_STATE)), u"Offline");
    HWND page = ShowPage(sheet, 1);
    ASSERT_NE(page, general);
    EXPECT_EQ(Text(GetDlgItem(page, kTitle)), u"FX1");
    Pump(std::chrono::milliseconds(50));
    QImage image = zhk::ui::testing::Grab(page, "cluadmin_fixture_page");
    // The title at the template's place in dialog units, and the host's icon inside control 1000.
    RECT want = {35, 12, 35 + 210, 12 + 10}, got{};
    MapDialogRect(page, &want);
    GetWindowRect(GetDlgItem(page, kTitle), &got);
    POINT origin{0, 0};
    ClientToScreen(page, &origin);
    EXPECT_EQ(got.left - origin.x, want.left);
    EXPECT_EQ(got.top - origin.y, want.top);
    EXPECT_EQ(got.right - got.left, want.right - want.left);
    RECT icon{};
    GetWindowRect(GetDlgItem(page, kIcon), &icon);
    QRgb face = image.pixel(1, 1);
    int drawn = 0;
    for (int y = icon.top - origin.y; y < icon.bottom - origin.y; ++y)
      for (int x = icon.left - origin.x; x < icon.right - origin.x; ++x) drawn += image.pixel(x, y) != face;
    EXPECT_GT(drawn, 20) << "the icon's pixels";
    Change(page, kTextField, u"hello");
    PropSheet_PressButton(sheet, PSBTN_OK);
  }});
  EXPECT_EQ(host::ShowResourceProperties(cluster_, {u"FX1"}, nullptr), 1);
  Pump();
  EXPECT_EQ(Property(u"FX1", u"Text"), u"hello");
  EXPECT_TRUE(Logged("CreatePropertySheetPages " + ExtensionId() + " -> 0x00000000"));
  EXPECT_EQ(CountLogged("AddPropertySheetPage"), 1);
  EXPECT_TRUE(Logged("GetIcon"));
}

// Two resources at once, and a resource of a type without extensions: the host's page alone.
TEST_F(CluAdminTest, TwoResourcesOrAnotherTypeGetTheHostPageAlone) {
  ModalScript script;
  for (const char16_t* caption : {u"FX1 Properties", u"P1 Properties"}) {
    script.Expect({std::nullopt, caption, std::nullopt, [](HWND sheet) {
      EXPECT_FALSE(SendMessageW(sheet, PSM_SETCURSEL, 1, 0)) << "no second page";
      PropSheet_PressButton(sheet, PSBTN_CANCEL);
    }});
  }
  EXPECT_EQ(host::ShowResourceProperties(cluster_, {u"FX1", u"FX2"}, nullptr), 0);
  EXPECT_TRUE(Logged("GetObjectCount"));
  EXPECT_TRUE(Logged("CreatePropertySheetPages " + ExtensionId() + " -> 0x80004001"));
  host::CallLog().clear();
  EXPECT_EQ(host::ShowResourceProperties(cluster_, {u"P1"}, nullptr), 0);
  EXPECT_EQ(CountLogged("CoCreateInstance"), 0);
  EXPECT_EQ(host::ShowResourceProperties(cluster_, {u"NOPE"}, nullptr), -1);
}

// A change while the resource is online is stored; the page shows the status and the sheet closes.
TEST_F(CluAdminTest, AChangeWhileOnlineIsStoredWith5024) {
  HRESOURCE r = OpenClusterResource(cluster_, u"FX1");
  ASSERT_EQ(OnlineClusterResource(r), 0u);
  CloseClusterResource(r);
  ModalScript script;
  script.Expect({std::nullopt, u"FX1 Properties", std::nullopt, [&](HWND sheet) {
    HWND page = ShowPage(sheet, 1);
    Change(page, kTextField, u"online");
    PropSheet_PressButton(sheet, PSBTN_OK);
  }});
  WCHAR stored[512] = {};
  FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_RESOURCE_PROPERTIES_STORED,
                 0, stored, 512, nullptr);
  script.Expect({std::nullopt, std::nullopt, stored, ModalScript::Press(IDOK)});
  EXPECT_EQ(host::ShowResourceProperties(cluster_, {u"FX1"}, nullptr), 1);
  EXPECT_EQ(Property(u"FX1", u"Text"), u"online");
}

// The New Resource wizard: the host's pages, the resource created offline, the extension's page added;
// Finish keeps the resource with its values, Cancel deletes it.
TEST_F(CluAdminTest, NewResourceWizardFinishKeepsAndCancelDeletes) {
  for (bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "Finish" : "Cancel");
    const char16_t* name = finish ? u"FX3" : u"FX4";
    ModalScript script;
    script.Expect({std::nullopt, u"New Resource", std::nullopt, [&](HWND sheet) {
      auto next = [&] {
        HWND from = PropSheet_GetCurrentPageHwnd(sheet);
        PropSheet_PressButton(sheet, PSBTN_NEXT);
        return PumpUntil([&] { return PropSheet_GetCurrentPageHwnd(sheet) != from; });
      };
      HWND page = PropSheet_GetCurrentPageHwnd(sheet);
      SetDlgItemTextW(page, host::IDC_WIZ_NAME, name);
      SendDlgItemMessageW(page, host::IDC_WIZ_TYPE, CB_SELECTSTRING, WPARAM(-1), LPARAM(kFixtureType));
      SendDlgItemMessageW(page, host::IDC_WIZ_GROUP, CB_SELECTSTRING, WPARAM(-1), LPARAM(u"G1"));
      ASSERT_TRUE(next());
      SetDlgItemTextW(PropSheet_GetCurrentPageHwnd(sheet), host::IDC_WIZ_OWNERS, u"NODEA");
      ASSERT_TRUE(next());
      ASSERT_TRUE(next()) << "the resource made, the extension's page next";
      HWND ours = PropSheet_GetCurrentPageHwnd(sheet);
      EXPECT_EQ(Text(GetDlgItem(ours, kTitle)), name);
      Change(ours, kTextField, u"wiz");
      EXPECT_TRUE(Logged("EnableNext 1"));
      PropSheet_PressButton(sheet, finish ? PSBTN_FINISH : PSBTN_CANCEL);
    }});
    EXPECT_EQ(host::RunNewResourceWizard(cluster_, nullptr), finish ? 1 : 0);
    Pump();
    HRESOURCE r = OpenClusterResource(cluster_, name);
    EXPECT_EQ(r != nullptr, finish);
    if (r) {
      EXPECT_EQ(Property(name, u"Text"), u"wiz");
      EXPECT_EQ(GetClusterResourceState(r, nullptr, nullptr, nullptr, nullptr), ClusterResourceOffline);
      HRESENUM e = ClusterResourceOpenEnum(r, CLUSTER_RESOURCE_ENUM_NODES);
      WCHAR node[64];
      DWORD type = 0, cch = 64;
      ASSERT_EQ(ClusterResourceEnum(e, 0, &type, node, &cch), 0u);
      EXPECT_EQ(std::u16string(node), u"NODEA");
      cch = 64;
      EXPECT_EQ(ClusterResourceEnum(e, 1, &type, node, &cch), ERROR_NO_MORE_ITEMS) << "the owners named are all";
      ClusterResourceCloseEnum(e);
      CloseClusterResource(r);
    }
    EXPECT_EQ(CountLogged("AddWizardPage"), 1);
    host::CallLog().clear();
  }
}

// Going back from the extension's page and changing what the host's pages asked for makes the
// resource anew as they now say, and the extension's page is the new resource's; owners that name no
// node of the cluster are refused on their page.
TEST_F(CluAdminTest, NewResourceWizardRemadeAfterBackAndUnknownOwnersRefused) {
  ModalScript script;
  script.Expect({std::nullopt, u"New Resource", std::nullopt, [&](HWND sheet) {
    auto press = [&](int button) { return Press(sheet, button); };
    auto page = [&] { return PropSheet_GetCurrentPageHwnd(sheet); };
    SetDlgItemTextW(page(), host::IDC_WIZ_NAME, u"FX5");
    SendDlgItemMessageW(page(), host::IDC_WIZ_TYPE, CB_SELECTSTRING, WPARAM(-1), LPARAM(kFixtureType));
    SendDlgItemMessageW(page(), host::IDC_WIZ_GROUP, CB_SELECTSTRING, WPARAM(-1), LPARAM(u"G1"));
    ASSERT_TRUE(press(PSBTN_NEXT));
    SetDlgItemTextW(page(), host::IDC_WIZ_OWNERS, u"NODEA, NODEX");
    HWND owners = page();
    PropSheet_PressButton(sheet, PSBTN_NEXT);
    ASSERT_TRUE(PumpUntil([&] { return script.Seen().size() == 2; }));
    EXPECT_EQ(page(), owners) << "an owner that is no node";
    EXPECT_EQ(CountLogged("CreateClusterResource"), 0);
    SetDlgItemTextW(page(), host::IDC_WIZ_OWNERS, u"nodea");
    ASSERT_TRUE(press(PSBTN_NEXT));
    ASSERT_TRUE(press(PSBTN_NEXT));
    EXPECT_EQ(Text(GetDlgItem(page(), kTitle)), u"FX5");
    Change(page(), kTextField, u"first");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(press(PSBTN_BACK));
    SetDlgItemTextW(page(), host::IDC_WIZ_NAME, u"FX6");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(press(PSBTN_NEXT));
    EXPECT_EQ(Text(GetDlgItem(page(), kTitle)), u"FX6") << "the page of the resource made anew";
    EXPECT_FALSE(SendMessageW(sheet, PSM_SETCURSEL, 4, 0)) << "the first resource's page is gone";
    Change(page(), kTextField, u"remade");
    PropSheet_PressButton(sheet, PSBTN_FINISH);
  }});
  script.ExpectMessageBox(u"New Resource", u"\"NODEX\" is not a node of the cluster.", IDOK);
  EXPECT_EQ(host::RunNewResourceWizard(cluster_, nullptr), 1);
  Pump();
  HRESOURCE old_one = OpenClusterResource(cluster_, u"FX5");
  EXPECT_EQ(old_one, nullptr) << "the resource first made is deleted";
  if (old_one) CloseClusterResource(old_one);
  EXPECT_EQ(Property(u"FX6", u"Text"), u"remade");
  EXPECT_EQ(CountLogged("AddWizardPage"), 2);
}

// A resource the wizard made that cannot be deleted (brought online from elsewhere meanwhile) is told:
// when a page changed, the wizard stays with the resource and its page; on Cancel, it is named.
TEST_F(CluAdminTest, NewResourceWizardTellsAResourceItCannotDelete) {
  WCHAR online[512] = {};
  FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_RESOURCE_ONLINE, 0, online,
                 512, nullptr);
  ModalScript script;
  script.Expect({std::nullopt, u"New Resource", std::nullopt, [&](HWND sheet) {
    auto press = [&](int button) { return Press(sheet, button); };
    HWND first = PropSheet_GetCurrentPageHwnd(sheet);
    SetDlgItemTextW(first, host::IDC_WIZ_NAME, u"FX8");
    SendDlgItemMessageW(first, host::IDC_WIZ_TYPE, CB_SELECTSTRING, WPARAM(-1), LPARAM(kFixtureType));
    SendDlgItemMessageW(first, host::IDC_WIZ_GROUP, CB_SELECTSTRING, WPARAM(-1), LPARAM(u"G1"));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(press(PSBTN_NEXT));
    Change(PropSheet_GetCurrentPageHwnd(sheet), kTextField, u"kept");
    HRESOURCE r = OpenClusterResource(cluster_, u"FX8");
    EXPECT_EQ(OnlineClusterResource(r), 0u);
    CloseClusterResource(r);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(press(PSBTN_BACK));
    SetDlgItemTextW(first, host::IDC_WIZ_NAME, u"FX9");
    ASSERT_TRUE(press(PSBTN_NEXT));
    ASSERT_TRUE(press(PSBTN_NEXT));
    HWND dependencies = PropSheet_GetCurrentPageHwnd(sheet);
    PropSheet_PressButton(sheet, PSBTN_NEXT);
    ASSERT_TRUE(PumpUntil([&] { return script.Seen().size() == 2; }));
    EXPECT_EQ(PropSheet_GetCurrentPageHwnd(sheet), dependencies);
    EXPECT_EQ(Text(GetDlgItem(ShowPage(sheet, 3), kTitle)), u"FX8") << "the resource's page stays";
    PropSheet_PressButton(sheet, PSBTN_CANCEL);
  }});
  script.ExpectMessageBox(u"New Resource", u"The resource \"FX8\" made before could not be deleted: " + std::u16string(online), IDOK);
  script.ExpectMessageBox(u"New Resource", u"The resource \"FX8\" could not be deleted: " + std::u16string(online), IDOK);
  EXPECT_EQ(host::RunNewResourceWizard(cluster_, nullptr), 0);
  HRESOURCE r = OpenClusterResource(cluster_, u"FX8");
  ASSERT_NE(r, nullptr) << "still there, as told";
  EXPECT_EQ(OfflineClusterResource(r), 0u);
  EXPECT_EQ(DeleteClusterResource(r), 0u);
  CloseClusterResource(r);
}

// A resource the wizard made and someone deleted meanwhile is gone as Cancel asks: nothing to tell.
TEST_F(CluAdminTest, NewResourceWizardCancelOfAResourceDeletedMeanwhile) {
  ModalScript script;
  script.Expect({std::nullopt, u"New Resource", std::nullopt, [&](HWND sheet) {
    HWND ours = zhk::cluadmin::testing::PassHostWizardPages(sheet, u"FX10", kFixtureType, u"G1");
    ASSERT_NE(ours, nullptr);
    HRESOURCE r = OpenClusterResource(cluster_, u"FX10");
    EXPECT_EQ(DeleteClusterResource(r), 0u);
    CloseClusterResource(r);
    PropSheet_PressButton(sheet, PSBTN_CANCEL);
  }});
  EXPECT_EQ(host::RunNewResourceWizard(cluster_, nullptr), 0);
  EXPECT_EQ(script.Seen().size(), 1u) << "no message";
}

// The wizard's first page by keyboard alone: its name field's mnemonic reaches the field, and Alt+N
// is the Next button's alone.
TEST_F(CluAdminTest, NewResourceWizardByKeyboard) {
  ModalScript script;
  script.Expect({std::nullopt, u"New Resource", std::nullopt, [&](HWND sheet) {
    HWND page = PropSheet_GetCurrentPageHwnd(sheet);
    SetFocus(GetDlgItem(page, host::IDC_WIZ_TYPE));
    zhk::ui::testing::PressKey(GetFocus(), Qt::Key_M, Qt::AltModifier);
    EXPECT_EQ(GetFocus(), GetDlgItem(page, host::IDC_WIZ_NAME));
    zhk::ui::testing::TypeText(GetFocus(), "FX7");
    zhk::ui::testing::PressKey(GetFocus(), Qt::Key_N, Qt::AltModifier);
    EXPECT_TRUE(PumpUntil([&] { return PropSheet_GetCurrentPageHwnd(sheet) != page; })) << "Alt+N pressed Next";
    PropSheet_PressButton(sheet, PSBTN_CANCEL);
  }});
  EXPECT_EQ(host::RunNewResourceWizard(cluster_, nullptr), 0);
}

// The General page shows the resource's state as it is: read again when the page shows and while it
// shows; a resource deleted meanwhile shows no owner and an unknown state.
TEST_F(CluAdminTest, GeneralPageFollowsTheResource) {
  HRESOURCE r = OpenClusterResource(cluster_, u"FX1");
  ASSERT_NE(r, nullptr);
  ModalScript script;
  script.Expect({std::nullopt, u"FX1 Properties", std::nullopt, [&](HWND sheet) {
    HWND general = PropSheet_GetCurrentPageHwnd(sheet);
    HWND state = GetDlgItem(general, host::IDC_GEN_STATE);
    EXPECT_EQ(Text(state), u"Offline");
    ShowPage(sheet, 1);
    EXPECT_EQ(OnlineClusterResource(r), 0u);
    EXPECT_EQ(ShowPage(sheet, 0), general);
    EXPECT_EQ(Text(state), u"Online") << "read again as the page shows";
    EXPECT_EQ(OfflineClusterResource(r), 0u);
    EXPECT_TRUE(PumpUntil([&] { return Text(state) == u"Offline"; }, kLimit)) << "read again while it shows";
    EXPECT_EQ(DeleteClusterResource(r), 0u);
    EXPECT_TRUE(PumpUntil([&] { return Text(state) == u"Unknown"; }, kLimit));
    EXPECT_EQ(Text(GetDlgItem(general, host::IDC_GEN_OWNER)), u"");
    PropSheet_PressButton(sheet, PSBTN_CANCEL);
  }});
  EXPECT_EQ(host::ShowResourceProperties(cluster_, {u"FX1"}, nullptr), 0);
  CloseClusterResource(r);
}

// The main window: its tree follows the cluster with the chosen line kept, and Properties of a
// resource deleted since it was listed says so.
TEST_F(CluAdminTest, MainWindowFollowsTheClusterAndTellsAGoneResource) {
  auto line_of = [](HWND list, const std::u16string& prefix) {
    LRESULT count = SendMessageW(list, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
      WCHAR text[512] = {};
      SendMessageW(list, LB_GETTEXT, WPARAM(i), reinterpret_cast<LPARAM>(text));
      if (std::u16string(text).rfind(prefix, 0) == 0) return i;
    }
    return LRESULT(-1);
  };
  ModalScript script;
  script.ExpectDialog(host::IDD_HOST_MAIN, [&](HWND main) {
    HWND list = GetDlgItem(main, host::IDC_MAIN_TREE);
    SendMessageW(list, LB_SETCURSEL, WPARAM(line_of(list, u"    FX2 ")), 0);
    CloseClusterResource(CreateClusterResource(group_, u"FX0", kFixtureType, 0));
    ASSERT_TRUE(PumpUntil([&] { return line_of(list, u"    FX0 ") >= 0; }, kLimit)) << "a resource made elsewhere shows";
    EXPECT_EQ(SendMessageW(list, LB_GETCURSEL, 0, 0), line_of(list, u"    FX2 ")) << "the same line chosen";
    SendMessageW(list, LB_SETCURSEL, WPARAM(line_of(list, u"    FX1 ")), 0);
    HRESOURCE r = OpenClusterResource(cluster_, u"FX1");
    EXPECT_EQ(DeleteClusterResource(r), 0u);
    CloseClusterResource(r);
    SendMessageW(main, WM_COMMAND, MAKEWPARAM(host::IDC_MAIN_PROPERTIES, BN_CLICKED), 0);
    EXPECT_EQ(line_of(list, u"    FX1 "), -1) << "the tree read again";
    EndDialog(main, 0);
  });
  WCHAR gone[512] = {};
  FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_RESOURCE_NOT_FOUND, 0, gone,
                 512, nullptr);
  script.ExpectMessageBox(u"Cluster Administrator", u"The resource \"FX1\" cannot be opened: " + std::u16string(gone),
                          IDOK);
  host::ShowClusterWindow(cluster_, nullptr);
}

// Every template of the host (its General page and the New Resource wizard's pages) made as a dialog:
// each label's text fits it.
TEST_F(CluAdminTest, EveryTemplatesTextsFit) {
  host::RegisterHostResources();
  EXPECT_EQ(zhk::ui::testing::TemplateTextProblems(nullptr, "cluadmin_template"), std::vector<std::string>{});
}

}  // namespace
