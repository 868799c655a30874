// The snapshot console's snap-in in this process over a node of zhk-node with the snapshot-disk driver,
// the management service and the management object: the tree it shows after expanding every item
// equals what shotcmd lists, an extension reads a virtual disk's export block, and the wizards make a
// pool, a formatted virtual disk and a snapshot that keeps what the disk held when it was taken; in a
// two-node cluster the pool wizard makes a pool on the node chosen in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "com/objbase.h"
#include "snapshot/module/component_data.h"
#include "snapshot/module/data_object.h"
#include "snapshot/prop_page_mgr.h"
#include "snapshot/tests/console_fake.h"
#include "snapshot/wizards/wizards.h"
#include "tests/e2e/run_as.h"
#include "tests/e2e/suite_cluster_fixture.h"
#include "tests/e2e/vyrmgrs_fixture.h"
#include "ui/shell/shlobj.h"
#include "ui/controls/commctrl.h"
#include "ui/sheets/mmc_pages.h"
#include "ui/sheets/prsht.h"
#include "ui/testing/driver.h"
#include "ui/testing/modal_script.h"
// Qt's keywords last: the screenshots' images.
#include <QImage>

namespace zhk::e2e {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The snap-in on the test console, and what an administrator does with it: expanding items, reading
// the tree, and going through a wizard page by page (each page kept as a screenshot named after
// `shots`).
class ConsoleDriver {
 public:
  explicit ConsoleDriver(std::string shots) : shots_(std::move(shots)) {
    data_ = new zhk::snapshot::CComponentData;
    data_->Initialize(static_cast<IConsole*>(&console_));
  }
  ~ConsoleDriver() {
    data_->Destroy();
    data_->Release();
  }
  zhk::snapshot::CComponentData* operator->() { return data_; }

  void Expand(MMC_COOKIE cookie) {
    IDataObject* object = nullptr;
    EXPECT_EQ(data_->QueryDataObject(cookie, CCT_SCOPE, &object), S_OK);
    EXPECT_EQ(data_->Notify(object, MMCN_EXPAND, TRUE, cookie == 0 ? 1 : console_.ItemOf(cookie)), S_OK);
    object->Release();
  }
  // The display texts of the item's children in the tree.
  std::vector<std::u16string> Shown(MMC_COOKIE cookie) {
    std::vector<std::u16string> out;
    for (LPARAM child : console_.Children(cookie == 0 ? 1 : console_.ItemOf(cookie))) {
      out.push_back(data_->FindNodeByCookie(child)->GetDisplayText());
    }
    return out;
  }
  MMC_COOKIE Cookie(const WCHAR* name) { return data_->FindNodeByName(name)->Cookie(); }

  // The wizard of the item, its sheet titled `title`; `actions` runs inside it.
  void RunWizard(MMC_COOKIE cookie, const std::u16string& title, const std::function<void(HWND)>& actions) {
    auto* sheet = new zhk::ui::PropertySheetPages;
    IDataObject* object = nullptr;
    EXPECT_EQ(data_->QueryDataObject(cookie, CCT_SCOPE, &object), S_OK);
    data_->m_wizardFlag = 1;
    EXPECT_EQ(data_->CreatePropertyPages(sheet, 0, object), S_OK);
    object->Release();
    zhk::ui::testing::ModalScript script;
    script.Expect({std::nullopt, title, std::nullopt, actions, std::chrono::milliseconds(120000)});
    PROPSHEETHEADERW header{};
    header.dwSize = sizeof(header);
    header.dwFlags = PSH_WIZARD;
    header.pszCaption = title.c_str();
    sheet->Run(header);
    sheet->Release();
    zhk::ui::testing::Pump();
  }
  static HWND Page(HWND sheet) { return PropSheet_GetCurrentPageHwnd(sheet); }
  // A click on the sheet's button `id`, the page kept as a screenshot first.
  void Press(HWND sheet, int id) {
    zhk::ui::testing::Grab(Page(sheet), shots_ + std::to_string(++shot_));
    zhk::ui::testing::Click(GetDlgItem(sheet, id));
    zhk::ui::testing::Pump();
  }
  static void Type(HWND sheet, int id, const char* text) {
    zhk::ui::testing::TypeText(GetDlgItem(Page(sheet), id), QString(text));
    zhk::ui::testing::Pump();
  }
  // Selects the rows of the page's list `id` whose column 1 reads `text`; their row numbers.
  static std::vector<int> SelectRows(HWND sheet, int id, const std::u16string& text) {
    HWND list = GetDlgItem(Page(sheet), id);
    std::vector<int> rows;
    for (int row = 0; row < int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); ++row) {
      WCHAR cell[32] = {};
      LVITEMW item{};
      item.iSubItem = 1;
      item.pszText = cell;
      item.cchTextMax = 32;
      SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(row), reinterpret_cast<LPARAM>(&item));
      LVITEMW state{};
      state.stateMask = LVIS_SELECTED;
      state.state = std::u16string(cell) == text ? LVIS_SELECTED : 0;
      SendMessageW(list, LVM_SETITEMSTATE, WPARAM(row), reinterpret_cast<LPARAM>(&state));
      if (state.state != 0) rows.push_back(row);
    }
    return rows;
  }

 private:
  zhk::snapshot::testing::FakeConsole console_;
  zhk::snapshot::CComponentData* data_;
  std::string shots_;
  int shot_ = 0;
};

class SnapshotConsoleNode : public VyrmgrsNode {
 protected:
  void SetUp() override {
    VyrmgrsNode::SetUp();
    setenv("ZHK_NODE_NAME", "e2enode", 1);
    zhk::ui::testing::StartTestApplication();
  }
  void TearDown() override {
    unsetenv("ZHK_NODE_NAME");
    VyrmgrsNode::TearDown();
  }
  std::string Shotcmd(const std::vector<std::string>& args) {
    Output o;
    EXPECT_EQ(RunAs(nullptr, SHOTCMD_PROGRAM, args, &o, base_), 0) << o.out << o.err;
    return o.out;
  }
};

TEST_F(SnapshotConsoleNode, ExpandedTreeEqualsTheToolsListingAndExportsTheDisk) {
  ASSERT_NO_FATAL_FAILURE(StartWithService());
  ASSERT_EQ(com::RegisterServerModule(ZHK_VYRMGRC_MODULE), S_OK);
  storageinfo units[2];
  ASSERT_NO_FATAL_FAILURE(ReserveUnits(units));
  WCHAR pool[33] = u"p1";
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlCreatePool(b, pool, units, 2, 64, QL_POOL_CREATE); }), 0u);
  Shotcmd({"virtualdisk", "v1", "/capacity:10", "/pool:p1"});
  Shotcmd({"snapshot", "s1", "/parent:", "v1"});
  Shotcmd({"virtualdisk", "v1", "/mapdrive:e"});
  const std::string listing = Shotcmd({"pool", "p1"});
  ASSERT_TRUE(Has(listing, "\nv1 ") && Has(listing, "\ns1 ")) << listing;

  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  {
    ConsoleDriver data("");
    // The saved state of a console that manages this computer.
    const USHORT state[10] = {1, 0, 0, 1, 70, 70, 70, 70, 70, 70};
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    ULONG written = 0;
    stream->Write(state, sizeof(state), &written);
    LARGE_INTEGER zero{};
    stream->Seek(zero, 0, nullptr);
    ASSERT_EQ(data->Load(stream), S_OK);
    stream->Release();
    ASSERT_TRUE(data->IsConnected());

    data.Expand(0);
    EXPECT_EQ(data.Shown(0), std::vector<std::u16string>{u"p1"});
    const MMC_COOKIE p1 = data.Cookie(u"p1");
    data.Expand(p1);
    EXPECT_EQ(data.Shown(p1), std::vector<std::u16string>{u"v1 (E:)"});
    const MMC_COOKIE v1 = data.Cookie(u"v1");
    data.Expand(v1);
    EXPECT_EQ(data.Shown(v1), std::vector<std::u16string>{u"s1"});

    // What an extension of the virtual-disk node type reads.
    IDataObject* object = nullptr;
    ASSERT_EQ(data->QueryDataObject(v1, CCT_SCOPE, &object), S_OK);
    HGLOBAL block = nullptr;
    ASSERT_EQ(zhk::snapshot::ExtractData(object, CLIPFORMAT(RegisterClipboardFormatW(kSnapshotExportFormat)),
                                         sizeof(SnapshotExportData), &block),
              S_OK);
    SnapshotExportData exported;
    std::memcpy(&exported, GlobalLock(block), sizeof(exported));
    GlobalUnlock(block);
    GlobalFree(block);
    object->Release();
    EXPECT_EQ(exported.DriveLetter, u'E');
    EXPECT_EQ(std::u16string(exported.ObjectName), u"v1");
    EXPECT_EQ(exported.UnitNumber, data->FindNodeByName(u"v1")->Record().geql.geSnapInfo.gsnpiUnitNumber);
    EXPECT_NE(exported.UnitNumber, 0xFFFFFFFFu);
    IDurivivozu* durivivozu = nullptr;
    ASSERT_EQ(com::ResolveInterfaceHandle(exported.Durivivozu, IID_IDurivivozu, reinterpret_cast<void**>(&durivivozu)),
              S_OK);
    ULONG mask = 0, status = 0;
    EXPECT_EQ(durivivozu->MVyrGetAvailableDrives(nullptr, &mask, 0, &status), S_OK) << status;
    EXPECT_EQ(mask & (1u << ('E' - 'A')), 0u) << "E: is taken by v1";
    durivivozu->Release();
  }
  CoUninitialize();
}

// The three wizards over the node: New Pool with two units and the default segment size, New Virtual
// Disk with the highest free letter and formatting, New Snapshot with a letter under it; shotcmd lists
// what they made. A second disk of the same name ends on the completion page with the service's text
// and Finish disabled; a New Pool cancelled on its units page makes nothing.
TEST_F(SnapshotConsoleNode, TheWizardsMakeAPoolADiskAndASnapshot) {
  using zhk::ui::testing::Click;
  using zhk::ui::testing::Pump;
  using zhk::ui::testing::PumpUntil;
  using zhk::ui::testing::Text;
  ASSERT_NO_FATAL_FAILURE(StartWithService());
  ASSERT_EQ(com::RegisterServerModule(ZHK_VYRMGRC_MODULE), S_OK);
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  {
    zhk::snapshot::InstallWizardMakers();
    ConsoleDriver data("snapshot_wizards_e2e_");
    ULONG code = 0;
    ASSERT_EQ(data->ConnectToComputer(nullptr, FALSE, &code), S_OK) << code;
    auto page = &ConsoleDriver::Page;
    auto press = [&](HWND sheet, int id) { data.Press(sheet, id); };
    auto type = &ConsoleDriver::Type;
    data.Expand(0);
    ASSERT_TRUE(data.Shown(0).empty());

    // New Pool: the two 16 MB units, the default segment size.
    data.RunWizard(0, u"New Pool Wizard", [&](HWND sheet) {
      press(sheet, ID_WIZNEXT);
      HWND available = GetDlgItem(page(sheet), zhk::snapshot::IDC_POOL_AVAILABLE);
      ASSERT_TRUE(PumpUntil([&] { return SendMessageW(available, LVM_GETITEMCOUNT, 0, 0) >= 2; }));
      ASSERT_EQ(ConsoleDriver::SelectRows(sheet, zhk::snapshot::IDC_POOL_AVAILABLE, u"16 MB").size(), 2u);
      Click(GetDlgItem(page(sheet), zhk::snapshot::IDC_POOL_ADD));
      Pump();
      press(sheet, ID_WIZNEXT);
      type(sheet, zhk::snapshot::IDC_WIZ_NAME, "p1");
      press(sheet, ID_WIZNEXT);
      EXPECT_EQ(Text(GetDlgItem(page(sheet), zhk::snapshot::IDC_WIZ_DONE_MESSAGE)), u"The pool was successfully created.\r\n");
      press(sheet, ID_WIZFINISH);
    });
    ASSERT_EQ(data.Shown(0), std::vector<std::u16string>{u"p1"});
    const MMC_COOKIE p1 = data.Cookie(u"p1");
    int units = 0;
    for (const auto* unit : data->List(zhk::snapshot::CComponentData::kStorageUnits)) {
      units += unit->IsChildOf(*data->FindNodeByCookie(p1)) ? 1 : 0;
    }
    EXPECT_EQ(units, 2);

    // New Virtual Disk: 10 MB, the highest free letter, formatted.
    std::u16string letter;
    data.RunWizard(p1, u"New Virtual Disk Wizard", [&](HWND sheet) {
      press(sheet, ID_WIZNEXT);
      type(sheet, zhk::snapshot::IDC_WIZ_NAME, "v1");
      type(sheet, zhk::snapshot::IDC_DISK_CAPACITY, "10");
      press(sheet, ID_WIZNEXT);
      letter = Text(GetDlgItem(page(sheet), zhk::snapshot::IDC_WIZ_DRIVES));
      press(sheet, ID_WIZNEXT);
      press(sheet, ID_WIZNEXT);
      EXPECT_EQ(Text(GetDlgItem(page(sheet), zhk::snapshot::IDC_WIZ_DONE_MESSAGE)),
                u"The virtual disk was successfully created.\r\nThe drive letter was mapped.\r\nThe virtual disk was "
                u"formatted.\r\n");
      press(sheet, ID_WIZFINISH);
    });
    ASSERT_EQ(letter.size(), 2u);
    EXPECT_EQ(data.Shown(p1), std::vector<std::u16string>{u"v1 (" + letter + u")"});
    const MMC_COOKIE v1 = data.Cookie(u"v1");
    // The file system's own tool accepts the formatted volume and reads its label.
    const std::string image = base_ + "/v1.img";
    ASSERT_TRUE(SaveVolume(letter[0], image));
    std::string info;
    EXPECT_EQ(RunProgram("/usr/bin/ntfsinfo", {"-m", image}, &info), 0) << info;
    EXPECT_TRUE(Has(info, "Volume Name: v1\n")) << info;
    // A pattern written to v1 before its snapshot exists.
    constexpr const char* kSector = "4096";
    ASSERT_EQ(RunProgram(ZHK_SECTOR_PROGRAM, {ToUtf8(letter), "write", kSector, "pattern one"}), 0);

    // New Snapshot of v1 with the highest letter still free.
    std::u16string snap_letter;
    data.RunWizard(v1, u"New Snapshot Wizard", [&](HWND sheet) {
      press(sheet, ID_WIZNEXT);
      type(sheet, zhk::snapshot::IDC_WIZ_NAME, "s1");
      press(sheet, ID_WIZNEXT);
      Click(GetDlgItem(page(sheet), zhk::snapshot::IDC_WIZ_MAP));
      Pump();
      snap_letter = Text(GetDlgItem(page(sheet), zhk::snapshot::IDC_WIZ_DRIVES));
      press(sheet, ID_WIZNEXT);
      EXPECT_EQ(Text(GetDlgItem(page(sheet), zhk::snapshot::IDC_WIZ_DONE_MESSAGE)),
                u"The snapshot was successfully created.\r\nThe drive letter was mapped.\r\n");
      press(sheet, ID_WIZFINISH);
    });
    ASSERT_EQ(snap_letter.size(), 2u);
    EXPECT_NE(snap_letter, letter);
    EXPECT_EQ(data.Shown(v1), std::vector<std::u16string>{u"s1 (" + snap_letter + u")"});
    // v1 overwritten: s1 keeps the first pattern, v1 reads the second.
    ASSERT_EQ(RunProgram(ZHK_SECTOR_PROGRAM, {ToUtf8(letter), "write", kSector, "pattern two"}), 0);
    std::string sector;
    ASSERT_EQ(RunProgram(ZHK_SECTOR_PROGRAM, {ToUtf8(snap_letter), "read", kSector}, &sector), 0);
    EXPECT_TRUE(Has(sector, "pattern one")) << sector;
    ASSERT_EQ(RunProgram(ZHK_SECTOR_PROGRAM, {ToUtf8(letter), "read", kSector}, &sector), 0);
    EXPECT_TRUE(Has(sector, "pattern two")) << sector;
    const std::string listing = Shotcmd({"pool", "p1"});
    EXPECT_TRUE(Has(listing, "\nv1 ") && Has(listing, "\ns1 ")) << listing;
    EXPECT_TRUE(Has(listing, ToUtf8(letter)) && Has(listing, ToUtf8(snap_letter))) << listing;

    // A second v1: the service's refusal on the completion page, Finish disabled.
    data.RunWizard(p1, u"New Virtual Disk Wizard", [&](HWND sheet) {
      press(sheet, ID_WIZNEXT);
      type(sheet, zhk::snapshot::IDC_WIZ_NAME, "v1");
      type(sheet, zhk::snapshot::IDC_DISK_CAPACITY, "10");
      press(sheet, ID_WIZNEXT);
      Click(GetDlgItem(page(sheet), zhk::snapshot::IDC_WIZ_NO_MAP));
      Pump();
      press(sheet, ID_WIZNEXT);
      EXPECT_TRUE(Has(ToUtf8(Text(GetDlgItem(page(sheet), zhk::snapshot::IDC_WIZ_DONE_MESSAGE))), "already has this name"))
          << ToUtf8(Text(GetDlgItem(page(sheet), zhk::snapshot::IDC_WIZ_DONE_MESSAGE)));
      EXPECT_FALSE(IsWindowEnabled(GetDlgItem(sheet, ID_WIZFINISH)));
      press(sheet, IDCANCEL);
    });
    EXPECT_EQ(data.Shown(p1).size(), 1u);

    // New Pool cancelled on its units page.
    data.RunWizard(0, u"New Pool Wizard", [&](HWND sheet) {
      press(sheet, ID_WIZNEXT);
      Pump(std::chrono::milliseconds(100));
      press(sheet, IDCANCEL);
      press(sheet, IDCANCEL);
    });
    data.Expand(0);
    EXPECT_EQ(data.Shown(0), std::vector<std::u16string>{u"p1"}) << "no pool made";
  }
  zhk::snapshot::ThePropPageMgr().DeletePending();
  CoUninitialize();
}

// In a two-node cluster, New Pool from a console connected to NODEA with NODEB chosen in the node box:
// the wizard lists NODEB's units and the pool it makes is owned by NODEB.
class SnapshotConsoleCluster : public SuiteClusterTest {
 protected:
  void SetUp() override {
    SuiteClusterTest::SetUp();
    zhk::ui::testing::StartTestApplication();
  }
};

TEST_F(SnapshotConsoleCluster, NewPoolOnTheOtherNode) {
  using zhk::ui::testing::Click;
  using zhk::ui::testing::Pump;
  using zhk::ui::testing::PumpUntil;
  using zhk::ui::testing::Text;
  ASSERT_NO_FATAL_FAILURE(StartSuiteCluster({{"--disk", "8M"}, {"--disk", "16M", "--disk", "16M"}},
                                            {"ZHK Storage Unit", "ZHK Pool", "ZHK Served Disk", "ZHK Connected Disk"}));
  ASSERT_EQ(com::RegisterServerModule(ZHK_VYRMGRC_MODULE), S_OK);
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  {
    zhk::snapshot::InstallWizardMakers();
    ConsoleDriver data("snapshot_wizards_cluster_e2e_");
    ULONG code = 0;
    ASSERT_EQ(data->ConnectToComputer(nullptr, FALSE, &code), S_OK) << code;
    data.Expand(0);
    data.RunWizard(0, u"New Pool Wizard", [&](HWND sheet) {
      data.Press(sheet, ID_WIZNEXT);
      HWND page = ConsoleDriver::Page(sheet);
      HWND available = GetDlgItem(page, zhk::snapshot::IDC_POOL_AVAILABLE);
      // NODEA's own unit first, then NODEB's two once NODEB is chosen.
      ASSERT_TRUE(PumpUntil([&] { return SendMessageW(available, LVM_GETITEMCOUNT, 0, 0) == 1; }));
      HWND box = GetDlgItem(page, zhk::snapshot::IDC_POOL_NODE);
      EXPECT_TRUE(IsWindowVisible(box));
      ASSERT_NE(SendMessageW(box, CB_SELECTSTRING, WPARAM(-1), reinterpret_cast<LPARAM>(u"NODEB")), CB_ERR);
      SendMessageW(page, WM_COMMAND, MAKEWPARAM(zhk::snapshot::IDC_POOL_NODE, CBN_SELCHANGE), reinterpret_cast<LPARAM>(box));
      ASSERT_TRUE(PumpUntil([&] { return SendMessageW(available, LVM_GETITEMCOUNT, 0, 0) == 2; }));
      ASSERT_EQ(ConsoleDriver::SelectRows(sheet, zhk::snapshot::IDC_POOL_AVAILABLE, u"16 MB").size(), 2u);
      Click(GetDlgItem(page, zhk::snapshot::IDC_POOL_ADD));
      Pump();
      data.Press(sheet, ID_WIZNEXT);
      ConsoleDriver::Type(sheet, zhk::snapshot::IDC_WIZ_NAME, "pb");
      data.Press(sheet, ID_WIZNEXT);
      EXPECT_EQ(Text(GetDlgItem(ConsoleDriver::Page(sheet), zhk::snapshot::IDC_WIZ_DONE_MESSAGE)),
                u"The pool was successfully created.\r\n");
      data.Press(sheet, ID_WIZFINISH);
    });
    EXPECT_EQ(data.Shown(0), std::vector<std::u16string>{u"pb"});
  }
  CoUninitialize();
  EXPECT_EQ(GroupOwner(u"pb"), u"NODEB");
}

// In a two-node cluster the tree shows each node's pool once, with the node that owns it; with NODEB's
// management service stopped its pool leaves the tree at the next expansion, without a message.
TEST_F(SnapshotConsoleCluster, EachNodesPoolsOnceAndAStoppedServicesGoneWithoutAWord) {
  ASSERT_NO_FATAL_FAILURE(StartSuiteCluster({{"--disk", "16M"}, {"--disk", "16M"}},
                                            {"ZHK Storage Unit", "ZHK Pool", "ZHK Served Disk", "ZHK Connected Disk"}));
  ASSERT_EQ(com::RegisterServerModule(ZHK_VYRMGRC_MODULE), S_OK);
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  {
    // A pool on each node, made through the management object.
    IQuilletMgr* ql = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_Durivivozu, nullptr, CLSCTX_INPROC_SERVER, IID_IQuilletMgr,
                               reinterpret_cast<void**>(&ql)),
              S_OK);
    IDurivivozu* main = nullptr;
    ASSERT_EQ(ql->QueryInterface(IID_IDurivivozu, reinterpret_cast<void**>(&main)), S_OK);
    LONG member = 0;
    ULONG rc = 1;
    ASSERT_EQ(main->MVyrConnect(u"NODEA", &member, 0, &rc), S_OK) << std::hex << rc;
    for (const WCHAR* node : {u"NODEA", u"NODEB"}) {
      storageinfo units[4] = {};
      ULONG count = 0;
      ASSERT_EQ(ql->MQlGetAvailableStorageUnits(node, units, 4, &count, 0, &rc), S_OK)
          << std::hex << rc;
      ASSERT_EQ(count, 1u);
      WCHAR pool[33] = u"pa";
      pool[1] = node[4] == u'A' ? u'a' : u'b';
      ASSERT_EQ(ql->MQlCreatePool(pool, node, units, 1, 64, 0, &rc), S_OK) << std::hex << rc;
    }
    main->MVyrDisconnect(&rc);
    main->Release();
    ql->Release();

    ConsoleDriver data("");
    ULONG code = 0;
    ASSERT_EQ(data->ConnectToComputer(nullptr, FALSE, &code), S_OK) << code;
    ASSERT_TRUE(data->IsConnected());
    zhk::ui::testing::ModalScript none;  // any message fails the test
    data.Expand(0);
    auto shown = data.Shown(0);
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, (std::vector<std::u16string>{u"pa", u"pb"}));
    EXPECT_EQ(data->FindNodeByName(u"pa")->OwnerNodeName(), u"NODEA");
    EXPECT_EQ(data->FindNodeByName(u"pb")->OwnerNodeName(), u"NODEB");
    // A second expansion adds nothing twice.
    data.Expand(0);
    EXPECT_EQ(data.Shown(0).size(), 2u);

    // NODEB's service stopped: its pool is gone from the tree, and nothing is said.
    OnNode(1);
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, u"VYRMGRS", SERVICE_STOP | SERVICE_QUERY_STATUS) : nullptr;
    ASSERT_NE(service, nullptr) << GetLastError();
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    ASSERT_TRUE(WaitFor([] { return vyrmgrs::testing::ServiceState() == SERVICE_STOPPED; }, std::chrono::seconds(60)));
    OnNode(0);
    data.Expand(0);
    EXPECT_EQ(data.Shown(0), std::vector<std::u16string>{u"pa"});
    EXPECT_TRUE(none.Seen().empty());
  }
  CoUninitialize();
}

}  // namespace
}  // namespace zhk::e2e
