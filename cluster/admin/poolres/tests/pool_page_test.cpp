// The pool page in a sheet of the host's double, on a cluster in this process, against the management
// object's scripted double registered in the node registry: the rows each pool shows, the calls made,
// and the failures that leave the list empty or disabled without a message.
#include <dlfcn.h>

#include <QImage>

#include "client/testing/durivivozu_double.h"
#include "cluster/tests/inprocess_cluster.h"
#include "com/objbase.h"
#include "poolres/pool_page.h"
#include "tests/extension_fixture.h"
#include "ui/help/htmlhelp.h"
#include "ui/win/app.h"

namespace {

using cluadmex_test::HostData;
using Row = std::vector<std::u16string>;

// Runs the real page against a scripted management object. The double lives in a shared library
// that is registered as a COM server for the page and also opened here, so a test can script it,
// make it refuse connections and read its log of calls.
class PoolPageTest : public cluadmex_test::ExtensionPagesTestT<zhk::cluster::InProcessClusterTest> {
 protected:
  void SetUp() override {
    ExtensionPagesTestT::SetUp();
    zhk::registry::KeyId classes;
    ASSERT_EQ(store_->RootKey(zhk::registry::Root::ClassesRoot, &classes), ERROR_SUCCESS);
    // These keys must exist before the server module is registered below.
    for (auto name : {u"CLSID", u"Interface", u"TypeLib"}) {
      zhk::registry::KeyId k;
      ASSERT_EQ(store_->CreateKey(classes, name, &k), ERROR_SUCCESS);
    }
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    char resolved[4096];
    // The same resolved path goes to the registration and to dlopen, so the object the page
    // creates and the functions found by dlsym share one loaded library and its state.
    std::string path = realpath(ZHK_DURIVIVOZU_DOUBLE, resolved) ? resolved : ZHK_DURIVIVOZU_DOUBLE;
    ASSERT_EQ(zhk::com::RegisterServerModule(path), S_OK);
    module_ = dlopen(path.c_str(), RTLD_NOW);
    ASSERT_NE(module_, nullptr) << dlerror();
    state_ = reinterpret_cast<DurivivozuDoubleFunction>(dlsym(module_, "DurivivozuDouble"))();
    script_ = reinterpret_cast<DurivivozuDoubleScriptFunction>(dlsym(module_, "DurivivozuDoubleScript"));
    log_ = reinterpret_cast<DurivivozuDoubleLogFunction>(dlsym(module_, "DurivivozuDoubleLog"));
    // Clears whatever an earlier test left in the library's state.
    reinterpret_cast<DurivivozuDoubleResetFunction>(dlsym(module_, "DurivivozuDoubleReset"))();
    host_.name = u"P1";
    host_.type_name = u"ZHK Pool";
    host_.cluster = zhk::cluster::InProcessClusterTest::cluster_;
  }
  void TearDown() override {
    // Messages still queued are handled first, so that a late one cannot upset the count of live
    // objects.
    zhk::ui::testing::Pump();
    // state_ points into the library, so it is read before dlclose. It and module_ may be null
    // when an assertion stopped SetUp early.
    EXPECT_EQ(state_ ? state_->objects_live : 0, 0) << "the management object released";
    CoUninitialize();
    if (module_) dlclose(module_);
    ExtensionPagesTestT::TearDown();
  }
  static std::vector<Row> Rows(HWND list) {
    std::vector<Row> rows;
    for (LRESULT i = 0, n = SendMessageW(list, LVM_GETITEMCOUNT, 0, 0); i < n; ++i) {
      Row row;
      for (int c = 0; c < 4; ++c) {
        WCHAR text[64] = {};
        LVITEMW item{};
        item.iSubItem = c;
        item.pszText = text;
        item.cchTextMax = 64;
        SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(i), reinterpret_cast<LPARAM>(&item));
        row.push_back(text);
      }
      rows.push_back(row);
    }
    return rows;
  }
  // A column that does not exist leaves the zeroed buffer alone and gives an empty title, so this
  // can be called before the page has made its columns.
  static Row Columns(HWND list) {
    Row titles;
    for (int c = 0; c < 4; ++c) {
      WCHAR text[64] = {};
      LVCOLUMNW column{};
      column.mask = LVCF_TEXT;
      column.pszText = text;
      column.cchTextMax = 64;
      SendMessageW(list, LVM_GETCOLUMNW, WPARAM(c), reinterpret_cast<LPARAM>(&column));
      titles.push_back(text);
    }
    return titles;
  }
  // The page's list once the page has filled it (after its posted message).
  HWND ShownList(HWND page) {
    HWND list = GetDlgItem(page, IDC_PL_DISKS);
    // Capacity is the last column inserted, so its presence means that the fill message has
    // arrived. The rows are added by the same handler, before control returns to this loop. The
    // title is checked as well because a very narrow list could give the column no width.
    EXPECT_TRUE(zhk::ui::testing::PumpUntil([&] { return SendMessageW(list, LVM_GETCOLUMNWIDTH, 3, 0) > 0 || Columns(list)[3] == u"Capacity"; }));
    zhk::ui::testing::Pump();
    return list;
  }

  HostData host_;
  void* module_ = nullptr;
  // Owned by the library behind module_ and valid only while that is open.
  DurivivozuDoubleState* state_ = nullptr;
  DurivivozuDoubleScriptFunction script_ = nullptr;
  DurivivozuDoubleLogFunction log_ = nullptr;
};

// V1 has snapshot number 0 and a drive, S1 number 1 and none, so the two cover both texts of the
// Type column and an empty Drive cell. OTHER belongs to P2 and must not show up in P1's rows.
constexpr const char* kPool =
    "pool NODEA P1 cap=4 units=3\n"
    "disk P1 V1 cap=64 units=2 drive=X: snap=0\n"
    "disk P1 S1 cap=64 units=2 snap=1\n"
    "disk P2 OTHER cap=1 units=3\n";

TEST_F(PoolPageTest, ListsThePoolsDisksOrFailsQuietly) {
  // Here rows and enabled tell the failures apart: a refused connection disables the list, while a
  // failure after connecting leaves it enabled with the rows that could be read.
  struct Case {
    const char* what;
    std::string script;
    int refuse_connects;
    std::vector<Row> rows;
    bool enabled;
  };
  // In the units case Z1 has unit 7, outside 1 to 4, and so shows "5" alone. The failing count
  // call returns a status other than the one FillList waits for, so no second call is made. The
  // unreadable S1 is skipped without ending the loop, and V1 stays.
  const Case cases[] = {
      {"a virtual disk and a snapshot", kPool, 0,
       {{u"V1", u"X:", u"Virtual", u"64 MB"}, {u"S1", u"", u"Snapshot", u"64 MB"}}, true},
      {"capacity units", std::string(kPool) + "disk P1 T1 cap=2 units=4\ndisk P1 K1 cap=512 units=1\ndisk P1 Z1 cap=5 units=7\n",
       0,
       {{u"V1", u"X:", u"Virtual", u"64 MB"},
        {u"S1", u"", u"Snapshot", u"64 MB"},
        {u"T1", u"", u"Virtual", u"2 TB"},
        {u"K1", u"", u"Virtual", u"512 KB"},
        {u"Z1", u"", u"Virtual", u"5"}},
       true},
      {"a refused connection: disabled and empty", kPool, 1, {}, false},
      {"a failing count call: empty", std::string(kPool) + "fail MQlListResource 0x20000021\n", 0, {}, true},
      {"a disk whose record cannot be read is left out", std::string(kPool) + "fail MQlGetResourceInfo 0x20000003 S1\n",
       0, {{u"V1", u"X:", u"Virtual", u"64 MB"}}, true},
      {"an empty pool", "pool NODEA P1\n", 0, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The reset comes before the script and the refusal count, so that nothing set for the
    // previous case carries over.
    reinterpret_cast<DurivivozuDoubleResetFunction>(dlsym(module_, "DurivivozuDoubleReset"))();
    script_(c.script.c_str());
    state_->fail_connects = c.refuse_connects;
    // No message box may open: the script has no step for one.
    RunPages(host_, false, [&](HWND sheet, HWND page) {
      HWND list = ShownList(page);
      // The titles are expected in the failing cases too, because the page inserts its columns
      // before it creates the management object.
      EXPECT_EQ(Columns(list), (Row{u"Name", u"Drive", u"Type", u"Capacity"}));
      EXPECT_EQ(Rows(list), c.rows);
      EXPECT_EQ(bool(IsWindowEnabled(list)), c.enabled);
    });
    std::string log = log_();
    // ZCLUS is the name the page read from the cluster's key, so this covers ClusterName as well
    // as the connection.
    EXPECT_NE(log.find("MVyrConnect ZCLUS"), std::string::npos) << log;
    if (c.refuse_connects == 0) {
      // The final 0 is the buffer size of the sizing call.
      EXPECT_NE(log.find("MQlListResource (null) P1 1 0"), std::string::npos) << "the count asked first\n" << log;
      EXPECT_NE(log.find("MVyrDisconnect"), std::string::npos) << log;
    } else {
      // After a refused connection FillList must not run at all.
      EXPECT_EQ(log.find("MQlListResource"), std::string::npos) << log;
    }
  }
  EXPECT_TRUE(controls_.sent.empty()) << "the pool page sends no control";
}

// The columns are a quarter of the list's width less one pixel each; a selected row is highlighted
// across every column.
TEST_F(PoolPageTest, ScreenshotColumnsAndFullRowSelection) {
  script_(kPool);
  RunPages(host_, false, [&](HWND, HWND page) {
    HWND list = ShownList(page);
    RECT area{};
    GetClientRect(list, &area);
    // The page's own formula: a client width of 400 gives 400 / 4 - 1 = 99 for each column,
    // leaving 4 pixels free at the right.
    int quarter = (area.right - area.left) / 4 - 1;
    for (int c = 0; c < 4; ++c) EXPECT_EQ(SendMessageW(list, LVM_GETCOLUMNWIDTH, WPARAM(c), 0), quarter) << c;
    EXPECT_NE(SendMessageW(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0) & LVS_EX_FULLROWSELECT, 0);
    LVITEMW state{};
    state.stateMask = state.state = LVIS_SELECTED;
    SendMessageW(list, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&state));
    // Gives the list time to repaint the selection before the picture is taken.
    zhk::ui::testing::Pump(std::chrono::milliseconds(50));
    QImage image = zhk::ui::testing::Grab(list, "poolres_pool_page_list");
    RECT row{};
    // The rectangle is input as well as output: left says which part of the item is wanted.
    row.left = 0;  // LVIR_BOUNDS
    ASSERT_TRUE(SendMessageW(list, LVM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&row)));
    // The list's client area starts inside its frame.
    int frame = (image.width() - (area.right - area.left)) / 2;
    // Item rectangles are relative to the client area, but the image includes the frame, so the
    // frame's width is added to each coordinate.
    int y = frame + (row.top + row.bottom) / 2;
    QRgb selected = image.pixel(frame + 1, y);
    // Three row heights below the first row's bottom is past S1, the second and last row. With the
    // first row at 24 to 44, S1 ends at 64 and the sample lies at 104, in the empty area.
    QRgb background = image.pixel(frame + 1, frame + row.bottom + 3 * (row.bottom - row.top));
    EXPECT_NE(selected, background) << "the row is highlighted";
    for (int c = 0; c < 4; ++c) {
      int lit = 0;
      // Counts the pixels in the highlight colour along the row's middle, two pixels clear of each
      // column edge. Text covers some of them, so a third of the column is enough.
      for (int x = frame + c * quarter + 2; x < frame + (c + 1) * quarter - 2; ++x) lit += image.pixel(x, y) == selected;
      EXPECT_GT(lit, quarter / 3) << "column " << c << " highlighted with the row";
    }
    // The header's section borders: a line within a pixel of each quarter.
    int header_y = frame + row.top / 2;
    QRgb face = image.pixel(frame + quarter / 2, header_y);
    for (int c = 1; c <= 4; ++c) {
      bool border = false;
      // Looks at four pixels around the column's end: with a quarter of 99 the first border is
      // sought from 97 to 100, counted from the frame. The width check keeps the last column's
      // search inside the image.
      for (int x = frame + c * quarter - 2; x <= frame + c * quarter + 1 && x < image.width(); ++x)
        border |= image.pixel(x, header_y) != face;
      EXPECT_TRUE(border) << "the border after column " << c - 1;
    }
  });
}

TEST_F(PoolPageTest, HelpAndTheWizardPage) {
  script_(kPool);
  RunPages(host_, false, [&](HWND, HWND page) {
    std::vector<zhk::ui::HelpCall> types;
    // Other help commands may be recorded too, so only the window definitions are counted.
    for (auto& c : zhk::ui::HelpCalls()) {
      if (c.command == HH_SET_WIN_TYPE) types.push_back(c);
    }
    ASSERT_EQ(types.size(), 1u) << "once, however many pages the module made";
    EXPECT_EQ(types[0].type_name, u"MWSHelp_UNITRESADM");
    EXPECT_EQ(types[0].caller, nullptr) << "the desktop";
    // Drops the calls made at initialisation, so that the single call expected below can only come
    // from WM_HELP.
    zhk::ui::ClearHelpCalls();
    std::vector<zhk::ui::HelpCall> calls;
    HELPINFO info{sizeof(HELPINFO), HELPINFO_WINDOW, IDC_PL_DISKS, GetDlgItem(page, IDC_PL_DISKS), 0, {0, 0}};
    SendMessageW(page, WM_HELP, 0, reinterpret_cast<LPARAM>(&info));
    calls = zhk::ui::HelpCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].inner, u"/snapin.txt");
    // Only the control that was asked about is passed on, with the topic that OnHelpInfo's table
    // gives it.
    EXPECT_EQ(calls[0].pairs, (std::vector<std::pair<DWORD, DWORD>>{{IDC_PL_DISKS, 1047}}));
  });
  // The wizard's page: the title alone, Next enabled, nothing read from the management object.
  reinterpret_cast<DurivivozuDoubleResetFunction>(dlsym(module_, "DurivivozuDoubleReset"))();
  INT_PTR result = RunPages(host_, true, [&](HWND sheet, HWND page) {
    EXPECT_EQ(GetDlgItem(page, IDC_PL_DISKS), nullptr);
    ASSERT_FALSE(callbacks_.enable_next.empty());
    EXPECT_TRUE(callbacks_.enable_next.back().second);
    // The Finish button is set first, because the sheet is then closed by pressing it.
    PropSheet_SetWizButtons(sheet, PSWIZB_FINISH);
    PropSheet_PressButton(sheet, PSBTN_FINISH);
  });
  EXPECT_EQ(result, 1);
  // The log was reset just before this sheet, so an empty one proves that the wizard page never
  // posted the fill message or connected.
  EXPECT_EQ(std::string(log_()), "");
}

}  // namespace

namespace {

// The capacity text: the number and the unit of the table; a unit outside it shows the number alone, and
// a capacity above 2^31 is never shown negative.
TEST(PoolCapacityText, NumberAndUnit) {
  // No page is opened here, so the unit names that CapacityText loads must be registered by hand.
  RegisterCluAdmExResources();
  // Unit 0 and unit 5 lie just outside either end of the table, and 4294967295 is the largest
  // 32-bit value, which a signed format would show as -1.
  const std::tuple<ULONG, ULONG, std::u16string> cases[] = {
      {64, 2, u"64 MB"}, {3, 3, u"3 GB"}, {0, 0, u"0"}, {5, 5, u"5"}, {4294967295u, 1, u"4294967295 KB"}};
  for (auto& [capacity, units, text] : cases) EXPECT_EQ(CapacityText(capacity, units), text);
}

}  // namespace
