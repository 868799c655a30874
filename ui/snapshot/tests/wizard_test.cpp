// The wizard page framework through the real sheet: a four-page fixture wizard, its indices and master,
// Cancel, the pages' connections to the management object's stand-in, failed launches, two wizards at
// once, the freeing of every page, the watermark on screen and the connection holder.
#include <QImage>
#include <functional>

#include "snapshot/prop_page_mgr.h"
#include "snapshot/tests/fixture.h"
#include "snapshot/wizard.h"
#include "ui/testing/modal_script.h"
#include "ui/win/app.h"

namespace zhk::snapshot::testing {
namespace {

using zhk::ui::testing::Click;
using zhk::ui::testing::ModalScript;
using zhk::ui::testing::Pump;

// Drives a small wizard made here through the real sheet code and checks who owns what by
// counting. The suite registers four dialog templates and two bitmaps once; Launch then builds a
// state and four pages and hands them to LaunchWizardPages, and Run shows the sheet while a
// scripted lambda clicks through it. Pages and states count themselves in globals, and double_
// counts connections and live objects, so a test can tell a leak from a second deletion. A
// launched wizard must be run to its end, because its completion page drops the state's last
// reference.
constexpr int kFirstTemplate = 810;
constexpr int kPicture = 900;
constexpr int kSmallWatermark = 930;  // 8 bits per pixel with a palette of four colours
constexpr int kLargeWatermark = 931;  // 24 bits per pixel, no palette
constexpr int kWatermarkW = 64, kWatermarkH = 48;
// The order is top left, top right, bottom left, bottom right, and also the palette order of the
// 8-bit bitmap. Point (40, 30) of the 64 by 48 picture is in the lower half (2) and the right half
// (1), so it has colour 3.
const COLORREF kQuadrants[4] = {RGB(200, 30, 30), RGB(30, 160, 40), RGB(20, 40, 190), RGB(230, 200, 20)};

// The colour of the fixture watermark at (x, y): four quadrants.
COLORREF WatermarkAt(int x, int y) { return kQuadrants[(y < kWatermarkH / 2 ? 0 : 2) + (x < kWatermarkW / 2 ? 0 : 1)]; }

// Rises and falls with the pages, so 0 at the end of a test means none leaked.
int g_pages_alive = 0;
// Only rises during a test, so 4 after a four-page wizard means one deletion per page.
int g_pages_deleted = 0;

// The fixture state: counts its own end.
int g_states_alive = 0;
// Its destructor runs when the last reference is released, which makes the live count a check on
// AddRef and Release.
class FixtureState : public CWizardData {
 public:
  FixtureState() : CWizardData(nullptr, nullptr, kNodePool, u"POOL1", 77) { ++g_states_alive; }
  ~FixtureState() override { --g_states_alive; }
};

// A fixture page: welcome (0, with the small watermark), two inner pages (1, 2; page 1 with the large
// watermark) and the completion page (3), which releases the state when it finishes or cancels.
class FixturePage : public CQlWizardBase {
 public:
  // The index picks the template, so page 3 uses 813. The state pointer is stored without an
  // AddRef: the pages share the reference that Launch took.
  FixturePage(int index, CWizardData* state) : CQlWizardBase(UINT(kFirstTemplate + index), 0), state_(state) {
    ++g_pages_alive;
    CreateTitleFont();
    if (index == 0) {
      LoadWatermark(kSmallWatermark);
      SetPictureControl(kPicture);
    }
    if (index == 1) {
      LoadWatermark(kLargeWatermark);
      SetPictureControl(kPicture);
    }
  }
  ~FixturePage() override {
    --g_pages_alive;
    ++g_pages_deleted;
  }
  // Counts the exchanges that fill the page, not those that save it, so a test can see that going
  // back loaded it again.
  int loads = 0;

 protected:
  // The base runs first in both directions; the buttons are set only on loading. They belong to
  // the sheet, so each page must set its own again when it is shown.
  void DoDataExchange(CDataExchange* dx) override {
    CQlWizardBase::DoDataExchange(dx);
    if (dx->m_bSaveAndValidate) return;
    ++loads;
    // Page 0 gets Next alone, the master Back and Finish, and the pages between them Back and
    // Next.
    DWORD buttons = GetPageIndex() == 0 ? PSWIZB_NEXT_FLAG
                    : GetMasterPage() == this ? PSWIZB_BACK_FLAG | PSWIZB_FINISH_FLAG
                                              : PSWIZB_BACK_FLAG | PSWIZB_NEXT_FLAG;
    ::SendMessageW(::GetParent(m_hWnd), PSM_SETWIZBUTTONS, 0, LPARAM(buttons));
  }
  BOOL OnWizardFinish() override {
    // Only the master releases, since the pages share one reference; one release per page would
    // free the state too early.
    if (state_ != nullptr && GetMasterPage() == this) state_->Release();
    state_ = nullptr;
    return CQlWizardBase::OnWizardFinish();
  }
  // Clearing the pointer after the release keeps a repeated call from releasing twice. On a page
  // other than the master this does nothing.
  void OnCancel() override {
    if (state_ != nullptr && GetMasterPage() == this) {
      state_->Release();
      state_ = nullptr;
    }
  }

 private:
  // Null on the welcome page from the start, and on the master once it has released the state.
  CWizardData* state_;
};

class WizardTest : public ConsoleFixture {
 protected:
  static void SetUpTestSuite() {
    // This static function hides the base one, so the base setup has to be called by name.
    ConsoleFixture::SetUpTestSuite();
    // Sizes in dialog units, chosen around the 64 by 48 pixel bitmap. With base units of 6 by 13,
    // 30 by 20 becomes 45 by 32 pixels, smaller than the bitmap, and 120 by 80 becomes 180 by 130,
    // larger. Zero means no picture control.
    const std::pair<short, short> pictures[4] = {{30, 20}, {120, 80}, {0, 0}, {0, 0}};
    for (int i = 0; i < 4; ++i) {
      DialogTemplate t{kFirstTemplate + i, u"Fixture Wizard", u"MS Sans Serif", 8, WS_CHILD | WS_CAPTION | DS_CONTROL,
                       0, 0, 250, 140, {}};
      if (pictures[i].first != 0) {
        t.items.push_back({kPicture, u"Static", nullptr, WS_VISIBLE, 4, 4, pictures[i].first, pictures[i].second});
      }
      zhk::ui::RegisterDialogTemplate(nullptr, t);
    }
    std::vector<std::uint32_t> indices, colours;
    for (int y = 0; y < kWatermarkH; ++y) {
      for (int x = 0; x < kWatermarkW; ++x) {
        COLORREF c = WatermarkAt(x, y);
        // The position in kQuadrants is the palette index. WatermarkAt returns only colours from
        // that array, so the search cannot run off its end.
        indices.push_back(std::uint32_t(std::find(std::begin(kQuadrants), std::end(kQuadrants), c) - kQuadrants));
        colours.push_back(c);
      }
    }
    ASSERT_TRUE(zhk::ui::RegisterBitmapResource(
        nullptr, kSmallWatermark,
        zhk::ui::BuildPackedDib(kWatermarkW, kWatermarkH, 8, std::vector<COLORREF>(std::begin(kQuadrants), std::end(kQuadrants)),
                                indices)));
    ASSERT_TRUE(zhk::ui::RegisterBitmapResource(nullptr, kLargeWatermark,
                                                zhk::ui::BuildPackedDib(kWatermarkW, kWatermarkH, 24, {}, colours)));
  }
  void SetUp() override {
    ConsoleFixture::SetUp();
    // The counters are globals and would otherwise carry over from the test before.
    g_pages_alive = g_pages_deleted = g_states_alive = 0;
  }
  void TearDown() override {
    // A test that stops early may leave pages registered; they are cleared before the base
    // teardown because a page can still hold a connection to double_.
    ThePropPageMgr().RemoveAll();
    ThePropPageMgr().DeletePending();
    ConsoleFixture::TearDown();
  }

  // Plain pointers that own nothing: the pages and the state are gone once the sheet has closed or
  // the launch has failed, so tests use them only before that.
  struct Wizard {
    FixtureState* state = nullptr;
    std::vector<CQlWizardBase*> pages;
    zhk::ui::PropertySheetPages* sheet = nullptr;
  };
  // The launch of the fixture wizard; `broken` names a page whose sheet page cannot be made (-1: none).
  Wizard Launch(HRESULT expected = S_OK, int broken = -1) {
    Wizard w;
    w.state = new FixtureState;
    // This reference passes to the wizard: the completion page releases it, or LaunchWizardPages
    // does when it fails.
    w.state->AddRef();
    for (int i = 0; i < 4; ++i) w.pages.push_back(new FixturePage(i, i == 0 ? nullptr : w.state));
    // A size of 0 makes the page's PROPSHEETPAGE invalid, so creating the sheet page from it
    // fails.
    if (broken >= 0) w.pages[std::size_t(broken)]->m_psp.dwSize = 0;
    w.sheet = new zhk::ui::PropertySheetPages;
    EXPECT_EQ(LaunchWizardPages(w.sheet, w.state, w.pages, u"NODEA"), expected);
    return w;
  }
  INT_PTR Run(Wizard& w, std::function<void(HWND sheet)> actions) {
    ModalScript script;
    // The script must be in place before the sheet runs, because Run returns only when the sheet
    // has closed and the clicks happen inside it.
    script.Expect({std::nullopt, u"Fixture Wizard", std::nullopt, [actions](HWND sheet) { actions(sheet); }});
    PROPSHEETHEADERW header{};
    header.dwSize = sizeof(header);
    header.dwFlags = PSH_WIZARD;
    header.pszCaption = u"Fixture Wizard";
    INT_PTR result = w.sheet->Run(header);
    w.sheet->Release();
    w.sheet = nullptr;
    // Messages still queued after the sheet closes are delivered before a test reads the counters.
    Pump();
    return result;
  }
  static int Current(HWND sheet) {
    HWND page = PropSheet_GetCurrentPageHwnd(sheet);
    // Only a window attached to a live object is in the permanent map; for any other the cast
    // yields null and the answer is -1.
    auto* p = dynamic_cast<CQlWizardBase*>(CWnd::FromHandlePermanent(page));
    return p != nullptr ? p->GetPageIndex() : -1;
  }
};

TEST_F(WizardTest, CancelOnAnInnerPageShowsTheCompletionPageAndEveryPageIsFreedOnce) {
  Wizard w = Launch();
  ASSERT_EQ(w.sheet->Count(), 4u);
  CQlWizardBase* master = w.pages[3];
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(w.pages[std::size_t(i)]->GetPageIndex(), i);
    EXPECT_EQ(w.pages[std::size_t(i)]->GetMasterPage(), master);
    EXPECT_EQ(std::u16string(w.pages[std::size_t(i)]->GetNodeName()), u"NODEA");
  }
  // Only the master keeps the list, in page order; the inner page checked next has an empty one.
  EXPECT_EQ(master->GetPageList(), (std::list<CQlWizardBase*>(w.pages.begin(), w.pages.end())));
  EXPECT_TRUE(w.pages[1]->GetPageList().empty());
  EXPECT_EQ(ThePropPageMgr().GetCount(), 4);

  Run(w, [&](HWND sheet) {
    EXPECT_EQ(Current(sheet), 0);
    // The first loading connected the page to the computer through its own holder.
    EXPECT_NE(w.pages[0]->GetQuilletMgr(), nullptr);
    EXPECT_EQ(w.pages[0]->GetDurivivozu(), w.pages[0]->GetConnection()->m_pDurivivozu);
    EXPECT_EQ(std::u16string(double_->last_node), u"NODEA");
    Click(GetDlgItem(sheet, ID_WIZNEXT));
    Click(GetDlgItem(sheet, ID_WIZNEXT));
    EXPECT_EQ(Current(sheet), 2);
    Click(GetDlgItem(sheet, IDCANCEL));
    EXPECT_TRUE(IsWindow(sheet)) << "the sheet stays open";
    EXPECT_EQ(Current(sheet), 3);
    // The cancelled mark is kept on the master, not on the page where Cancel was pressed.
    EXPECT_TRUE(master->GetCancelled());
    EXPECT_FALSE(w.pages[2]->GetCancelled());
    // Pages 0, 1 and 2 were visited by Next and page 3 by Cancel, and each keeps its connection
    // after it is left.
    EXPECT_EQ(double_->connects, 4) << "one connection per page shown";
    EXPECT_EQ(double_->objects_live, 4);
    Click(GetDlgItem(sheet, IDCANCEL));
  });
  EXPECT_EQ(g_pages_deleted, 4);
  EXPECT_EQ(g_pages_alive, 0);
  EXPECT_EQ(ThePropPageMgr().GetCount(), 0);
  EXPECT_EQ(g_states_alive, 0) << "the master released the state";
  EXPECT_EQ(double_->disconnects, 4);
  EXPECT_EQ(double_->objects_live, 0);
}

TEST_F(WizardTest, AFailedConnectionIsTriedAgainWithANewHolder) {
  // Only the first attempt fails, which is the one page 0 makes when the sheet opens.
  double_->fail_connects = 1;
  Wizard w = Launch();
  Run(w, [&](HWND sheet) {
    FixturePage* first = static_cast<FixturePage*>(w.pages[0]);
    EXPECT_EQ(first->GetQuilletMgr(), nullptr);
    EXPECT_EQ(first->GetDurivivozu(), nullptr);
    EXPECT_EQ(first->GetConnectStatus(), 0x21000031u) << "offered instead of a call through null";
    EXPECT_EQ(double_->objects_live, 0) << "the failed holder keeps no object";
    Click(GetDlgItem(sheet, ID_WIZNEXT));
    EXPECT_NE(w.pages[1]->GetQuilletMgr(), nullptr);
    Click(GetDlgItem(sheet, ID_WIZBACK));
    EXPECT_EQ(Current(sheet), 0);
    EXPECT_GE(first->loads, 2);
    EXPECT_NE(first->GetQuilletMgr(), nullptr) << "the next loading connected";
    EXPECT_EQ(first->GetConnectStatus(), 0u);
    // The failed attempt counts too: page 0 failed, page 1 connected, page 0 connected on its
    // second loading. Two holders therefore own an object each.
    EXPECT_EQ(double_->connects, 3);
    EXPECT_EQ(double_->objects_live, 2);
    // A connected page does not connect again.
    Click(GetDlgItem(sheet, ID_WIZNEXT));
    Click(GetDlgItem(sheet, ID_WIZBACK));
    EXPECT_EQ(double_->connects, 3);
    Click(GetDlgItem(sheet, IDCANCEL));
    Click(GetDlgItem(sheet, IDCANCEL));
  });
  EXPECT_EQ(double_->objects_live, 0);
  // The completion page connected after Cancel. The failed attempt has no disconnect, so four
  // attempts give three.
  EXPECT_EQ(double_->disconnects, 3) << "pages 1, 0 and the completion page";

  // No management object at all: the status is 0xFFFFFFFF.
  double_->fail_create = true;
  Wizard second = Launch();
  Run(second, [&](HWND sheet) {
    EXPECT_EQ(second.pages[0]->GetConnectStatus(), 0xFFFFFFFFu);
    // The page keeps a holder even when nothing could be created, so its status can still be
    // asked.
    EXPECT_EQ(second.pages[0]->GetConnection()->IsConnected(), FALSE);
    Click(GetDlgItem(sheet, IDCANCEL));
    Click(GetDlgItem(sheet, IDCANCEL));
  });
  EXPECT_EQ(g_pages_alive, 0);
}

TEST_F(WizardTest, AFailedLaunchLeavesNoPageInTheSheet) {
  // Pages 0 and 1 are already in the sheet when page 2 fails, so the launch has to take them out
  // again.
  Wizard w = Launch(E_UNEXPECTED, 2);
  EXPECT_EQ(w.sheet->Count(), 0u) << "the two pages added came out again";
  // No sheet ran and nothing was pumped, so the launch itself deleted the pages, including page 3,
  // which it had not reached.
  EXPECT_EQ(g_pages_deleted, 4);
  EXPECT_EQ(ThePropPageMgr().GetCount(), 0);
  EXPECT_EQ(g_states_alive, 0);
  // Run normally releases the sheet; without a run the test must.
  w.sheet->Release();

  // A page that could not be made: the pages made are destroyed, nothing reaches the sheet.
  auto* state = new FixtureState;
  state->AddRef();
  // The gap lies between two good pages, so the one after it must be destroyed as well.
  std::vector<CQlWizardBase*> pages = {new FixturePage(0, nullptr), nullptr, new FixturePage(2, state)};
  auto* sheet = new zhk::ui::PropertySheetPages;
  EXPECT_EQ(LaunchWizardPages(sheet, state, pages, u"NODEA"), E_OUTOFMEMORY);
  EXPECT_EQ(sheet->Count(), 0u);
  EXPECT_EQ(g_pages_alive, 0);
  EXPECT_EQ(g_states_alive, 0);
  sheet->Release();
}

TEST_F(WizardTest, TwoWizardsKeepSeparateCounts) {
  Wizard a = Launch();
  Wizard b = Launch();
  EXPECT_EQ(g_states_alive, 2);
  // AddRef returns the new count, so 2 shows that one reference is left after a launch. The
  // releases below bring each state back to 1, which leaves the last one to the completion page.
  EXPECT_EQ(a.state->AddRef(), 2u);
  EXPECT_EQ(b.state->AddRef(), 2u);
  EXPECT_EQ(a.state->Release(), 1u);
  EXPECT_EQ(b.state->Release(), 1u);
  // Both wizards register with the same manager, four pages each.
  EXPECT_EQ(ThePropPageMgr().GetCount(), 8);
  Run(a, [&](HWND sheet) {
    Click(GetDlgItem(sheet, IDCANCEL));
    Click(GetDlgItem(sheet, IDCANCEL));
  });
  EXPECT_EQ(g_states_alive, 1) << "the second wizard's state lives on";
  EXPECT_EQ(ThePropPageMgr().GetCount(), 4);
  // The first wizard's end left this count alone: still one reference before the call.
  EXPECT_EQ(b.state->AddRef(), 2u);
  EXPECT_EQ(b.state->Release(), 1u);
  Run(b, [&](HWND sheet) {
    // Three steps lead from page 0 to page 3, the only page with Finish; this run ends the state
    // through OnWizardFinish instead of OnCancel.
    for (int i = 0; i < 3; ++i) Click(GetDlgItem(sheet, ID_WIZNEXT));
    Click(GetDlgItem(sheet, ID_WIZFINISH));
  });
  EXPECT_EQ(g_states_alive, 0);
  EXPECT_EQ(g_pages_alive, 0);
}

TEST_F(WizardTest, WatermarksAreShownUnscaledOrStretched) {
  Wizard w = Launch();
  EXPECT_NE(w.pages[0]->GetWatermarkPalette(), nullptr);
  PALETTEENTRY entries[8];
  // Eight entries are asked for and four come back, the number of colours in the bitmap.
  EXPECT_EQ(GetPaletteEntries(w.pages[0]->GetWatermarkPalette(), 0, 8, entries), 4u);
  EXPECT_EQ(RGB(entries[2].peRed, entries[2].peGreen, entries[2].peBlue), kQuadrants[2]);
  EXPECT_EQ(w.pages[1]->GetWatermarkPalette(), nullptr) << "24 bits per pixel: no palette";
  EXPECT_NE(w.pages[1]->GetWatermark(), nullptr);
  EXPECT_EQ(w.pages[2]->GetWatermark(), nullptr);
  Run(w, [&](HWND sheet) {
    // The first pass looks at page 0 and the second at page 1; the Next at the end of each pass
    // moves on, so the loop ends on page 2.
    for (int shown = 0; shown < 2; ++shown) {
      SCOPED_TRACE(shown == 0 ? "smaller picture control: unscaled" : "larger picture control: stretched");
      HWND page = PropSheet_GetCurrentPageHwnd(sheet);
      HWND picture = GetDlgItem(page, kPicture);
      InvalidateRect(page, nullptr, TRUE);
      Pump(std::chrono::milliseconds(50));
      RECT rc;
      GetClientRect(picture, &rc);
      QImage image = zhk::ui::testing::Grab(picture, shown == 0 ? "wizard_watermark_unscaled" : "wizard_watermark_stretched");
      ASSERT_EQ(image.width(), rc.right);
      // QRgb and COLORREF keep red and blue in opposite places, so the pixel is rebuilt channel by
      // channel before it is compared.
      auto at = [&](int x, int y) {
        QRgb p = image.pixel(x, y);
        return RGB(qRed(p), qGreen(p), qBlue(p));
      };
      if (shown == 0) {
        ASSERT_LT(rc.right, kWatermarkW);
        // Unscaled, a control pixel is the bitmap pixel at the same place. In a 45 by 32 control
        // the last sample is (43, 30), past the bitmap's middle at (32, 24), so the four corners
        // show four colours.
        for (auto [x, y] : {std::pair{1, 1}, {rc.right - 2, 1}, {1, rc.bottom - 2}, {rc.right - 2, rc.bottom - 2}}) {
          EXPECT_EQ(at(x, y), WatermarkAt(x, y)) << x << "," << y;
        }
      } else {
        ASSERT_GT(rc.right, kWatermarkW);
        ASSERT_GT(rc.bottom, kWatermarkH);
        // The quadrants fill the quarters of the control.
        EXPECT_EQ(at(rc.right / 4, rc.bottom / 4), kQuadrants[0]);
        EXPECT_EQ(at(3 * rc.right / 4, rc.bottom / 4), kQuadrants[1]);
        EXPECT_EQ(at(rc.right / 4, 3 * rc.bottom / 4), kQuadrants[2]);
        EXPECT_EQ(at(rc.right - 2, rc.bottom - 2), kQuadrants[3]);
      }
      // The palette messages realise nothing on the true-colour screen.
      EXPECT_EQ(SendMessageW(page, WM_QUERYNEWPALETTE, 0, 0), 0);
      Click(GetDlgItem(sheet, ID_WIZNEXT));
    }
    Click(GetDlgItem(sheet, IDCANCEL));
    Click(GetDlgItem(sheet, IDCANCEL));
  });
  EXPECT_EQ(g_pages_alive, 0);
}

TEST_F(WizardTest, StateCopiesWhatItKeeps) {
  CQlWizardData disk(nullptr, nullptr, kNodeVirtualDisk, u"POOL1", 12, u"DISK1", u"X:");
  EXPECT_EQ(std::u16string(disk.GetPoolName()), u"POOL1");
  EXPECT_EQ(std::u16string(disk.GetObjectName()), u"DISK1");
  EXPECT_EQ(std::u16string(disk.GetDriveString()), u"X:");
  disk.SetCapacity(0);
  EXPECT_EQ(disk.GetCapacity(), 0u);
  disk.SetCapacity(512);
  // The capacity was 0 at the start, so only a 0 set after 512 shows that the call is ignored.
  disk.SetCapacity(0);
  EXPECT_EQ(disk.GetCapacity(), 512u) << "0 is not taken";
  // Unlike the capacity, a name can be cleared again, by passing null.
  disk.SetObjectName(nullptr);
  EXPECT_EQ(disk.GetObjectName(), nullptr);
  disk.SetDriveString(u"Y:");
  EXPECT_EQ(std::u16string(disk.GetDriveString()), u"Y:");
  CQlWizardData pool(nullptr, nullptr, kNodePool, u"POOL1", 12, u"POOL1", nullptr);
  EXPECT_EQ(pool.GetPoolName(), nullptr) << "kept only for a virtual disk or snapshot";
  EXPECT_EQ(pool.GetObjectName(), nullptr);
  CQlWizardData root(nullptr, nullptr, kNodeRoot, nullptr, 99, nullptr, nullptr);
  // The 99 passed in is not kept for the root node.
  EXPECT_EQ(root.GetScopeItem(), 0);
}

TEST_F(WizardTest, TheHolderConnectsDisconnectsAndTellsTheDriversConfiguration) {
  {
    // The inner scope ends the holder's life, so the disconnect can be counted right after it.
    CNodePtrHolder holder(u"NODEB");
    EXPECT_TRUE(holder.IsConnected());
    EXPECT_TRUE(holder.IsSnapshotDriverInstalled());
    EXPECT_EQ(std::u16string(holder.m_szNodeName), u"NODEB");
    double_->configuration = 3;
    // The same holder gives a new answer, so the configuration is asked for on each call and not
    // remembered.
    EXPECT_FALSE(holder.IsSnapshotDriverInstalled());
  }
  EXPECT_EQ(double_->disconnects, 1);
  EXPECT_EQ(double_->objects_live, 0);
  // The failed holder is still alive when the objects are counted, so the constructor released
  // them and not the destructor.
  double_->fail_connects = 1;
  CNodePtrHolder failed(nullptr);
  EXPECT_FALSE(failed.IsConnected());
  EXPECT_EQ(failed.m_pDiskServicesMgr, nullptr) << "all three released";
  EXPECT_EQ(double_->objects_live, 0);
  EXPECT_EQ(std::u16string(double_->last_node), u"") << "no name: this computer";
}

}  // namespace
}  // namespace zhk::snapshot::testing
