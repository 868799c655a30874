// Every page of the three wizards on screen, in the states they are seen in: each grabbed into the
// screenshots folder and checked: every control inside the page and clear of the others (group boxes
// hold theirs), every text fitting its control, the titles in the larger bold font, and the watermark
// drawn inside its picture control.
#include <gtest/gtest.h>

#include <QImage>

#include "snapshot/tests/wizard_run.h"
#include "ui/dialogs/dialogs.h"
#include "ui/gdi/wingdi.h"
#include "ui/screen/texts.h"

namespace zhk::snapshot::testing {
namespace {

// Runs each wizard several times over scripted models and measures the pages it stops on. A test
// scripts the model with Open, then drives the sheet from a lambda: it presses buttons, fills in
// what the next step needs, and calls CheckPage on the page then current, plus CheckExterior on
// welcome and successful completion pages. CheckPage recomputes the layout from the dialog
// template instead of asking the windows for their places, so the template id passed must be that
// of the current page. The model stays in force between runs until script_ replaces it, so the
// order of scripts and runs matters.
RECT Intersection(const RECT& a, const RECT& b) {
  return RECT{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
}
// Rectangles that only share an edge do not overlap: {0,0,50,14} and {50,0,90,14} meet in left 50
// and right 50, which counts as empty.
bool Empty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

// A negative lfHeight gives the character height and a positive one the cell height; the sign is
// dropped so that -13 compares as 13.
LONG FontHeight(HFONT font) {
  LOGFONTW lf{};
  GetObjectW(font, sizeof lf, &lf);
  return lf.lfHeight < 0 ? -lf.lfHeight : lf.lfHeight;
}

// The page as its template places it: the controls shown inside the page, clear of each other, their
// texts (the template's, or the control's own now) fitting them.
void CheckPage(HWND sheet, UINT template_id, const std::string& name) {
  HWND page = PropSheet_GetCurrentPageHwnd(sheet);
  ASSERT_NE(page, nullptr);
  // The whole page is marked for painting and messages are pumped before the grab, so the image
  // shows the current state.
  InvalidateRect(page, nullptr, TRUE);
  Pump(std::chrono::milliseconds(30));
  QImage image = zhk::ui::testing::Grab(page, "snapshot_wizard_" + name);
  ASSERT_FALSE(image.isNull());
  const DialogTemplate* t = zhk::ui::FindDialogTemplate(AfxGetResourceHandle(), int(template_id));
  ASSERT_NE(t, nullptr);
  // Dialog units depend on the template's font: a quarter of the base width across, an eighth of
  // the base height down.
  const SIZE base = zhk::ui::DialogBaseUnits(t->font, t->point_size);
  RECT client{};
  GetClientRect(page, &client);
  const HFONT page_font = reinterpret_cast<HFONT>(SendMessageW(page, WM_GETFONT, 0, 0));
  struct Placed {
    const DialogItem* item;
    RECT r;
    bool group;
  };
  std::vector<Placed> shown;
  for (const DialogItem& item : t->items) {
    // Items with id -1 cannot be told apart by GetDlgItem, so their visibility, text and font come
    // from the template and the page.
    HWND control = item.id != -1 ? GetDlgItem(page, item.id) : nullptr;
    const bool visible = control != nullptr ? IsWindowVisible(control) : (item.style & WS_VISIBLE) != 0;
    if (!visible) continue;
    // The far edges are converted from the sum, so that neighbours round alike. With a base width
    // of 6, x=7 and cx=7 give left 10 and right 21; a width converted on its own would end at 20
    // and miss a neighbour starting at x=14.
    RECT r{item.x * base.cx / 4, item.y * base.cy / 8, (item.x + item.cx) * base.cx / 4, (item.y + item.cy) * base.cy / 8};
    const std::u16string cls = item.cls;
    const bool group = cls == u"Button" && (item.style & 0xF) == BS_GROUPBOX;
    if (cls == u"ComboBox") r.bottom = r.top + 14 * base.cy / 8;  // the closed box; its list drops over the page
    shown.push_back({&item, r, group});
    SCOPED_TRACE(name + " control " + std::to_string(item.id) + " " + ToUtf8(item.text != nullptr ? item.text : u""));
    EXPECT_TRUE(r.left >= 0 && r.top >= 0 && r.right <= client.right && r.bottom <= client.bottom) << "inside the page";
    const std::u16string text = control != nullptr ? Text(control) : std::u16string(item.text != nullptr ? item.text : u"");
    if (text.empty() || (cls != u"Static" && cls != u"Button")) continue;
    HFONT font = control != nullptr ? reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)) : page_font;
    // A push button, check box or radio button gives up 16 pixels of its width before its text is
    // measured; a static text or group box has its full width.
    const int room = int(r.right - r.left) - (cls == u"Button" && !group ? 16 : 0);
    const SIZE need = zhk::ui::screen::TextSize(page, font != nullptr ? font : page_font, text, room, cls == u"Static");
    EXPECT_LE(need.cx, room) << "the text is wider than its control";
    // The height has one pixel of slack, the width none.
    EXPECT_LE(need.cy, r.bottom - r.top + 1) << "the text is taller than its control";
  }
  for (std::size_t i = 0; i < shown.size(); ++i) {
    // Starting at i + 1 tests each pair once and no control against itself.
    for (std::size_t j = i + 1; j < shown.size(); ++j) {
      const RECT common = Intersection(shown[i].r, shown[j].r);
      if (Empty(common)) continue;
      // A group box holds the controls inside it.
      const Placed& outer = shown[i].group ? shown[i] : shown[j];
      // If neither is a group box, outer is merely the second one and its group flag makes held
      // false, so any shared area fails.
      const Placed& inner = shown[i].group ? shown[j] : shown[i];
      // The shared area must be the whole inner control. In a group {0,0,100,60} a control
      // {10,12,60,26} is held; one reaching to 110 is cut at 100 and fails.
      const bool held = outer.group && common.left == inner.r.left && common.top == inner.r.top &&
                        common.right == inner.r.right && common.bottom == inner.r.bottom;
      EXPECT_TRUE(held) << name << ": controls " << shown[i].item->id << " and " << shown[j].item->id << " overlap";
    }
  }
}

// A welcome or completion page: the title in the larger bold font, the watermark's pixels inside the
// picture control.
void CheckExterior(HWND sheet, int title) {
  HWND page = PropSheet_GetCurrentPageHwnd(sheet);
  HFONT font = reinterpret_cast<HFONT>(SendMessageW(GetDlgItem(page, title), WM_GETFONT, 0, 0));
  ASSERT_NE(font, nullptr);
  LOGFONTW lf{};
  GetObjectW(font, sizeof lf, &lf);
  EXPECT_EQ(lf.lfWeight, FW_BOLD);
  // Compared with the page's own font, so the check follows whatever size the template sets.
  EXPECT_GT(FontHeight(font), FontHeight(reinterpret_cast<HFONT>(SendMessageW(page, WM_GETFONT, 0, 0))));
  HWND picture = GetDlgItem(page, IDC_WIZ_PICTURE);
  RECT rc{};
  GetClientRect(picture, &rc);
  QImage image = zhk::ui::testing::Grab(picture, "snapshot_wizard_watermark");
  // The samples below use client coordinates as image coordinates, which needs one image pixel per
  // client pixel.
  ASSERT_EQ(image.width(), rc.right);
  // The watermark's sky: blue over little red, at the top and down the left edge of the control.
  for (auto [x, y] : {std::pair{2, 2}, {rc.right - 3, 2}, {2, rc.bottom / 3}}) {
    const QRgb p = image.pixel(x, y);
    EXPECT_GT(qBlue(p), 80) << x << "," << y;
    EXPECT_LT(qRed(p), 40) << x << "," << y;
  }
}

class WizardScreensTest : public WizardRunFixture {};

TEST_F(WizardScreensTest, NewPoolPages) {
  const std::string units = "avail cap=1000 units=2 number=2 type=1\navail cap=500 units=2 number=4 type=2\n"
                            "avail cap=7 units=2 number=6 type=4\n";
  // The root is expanded over an empty model, so the tree has no pool; the units and p1 enter the
  // model only afterwards, for the run.
  Open("", units + "pool ALPHA p1 cap=1 units=2 seg=64\nunit p1 2 number=2\n");
  RunWizard(0, u"New Pool Wizard", {}, [&](HWND sheet) {
    CheckPage(sheet, IDD_POOL_WELCOME, "pool_welcome");
    CheckExterior(sheet, IDC_WIZ_WELCOME_TITLE);
    Next(sheet);
    Pump();
    // The Add button belongs to the page, so the page is passed where the wizard buttons take the
    // sheet.
    Press(Page(sheet), IDC_POOL_ADD);
    CheckPage(sheet, IDD_POOL_UNITS, "pool_units");
    Next(sheet);
    Type(sheet, IDC_WIZ_NAME, "p1");
    CheckPage(sheet, IDD_POOL_NAME, "pool_name");
    Next(sheet);
    CheckPage(sheet, IDD_POOL_DONE, "pool_done");
    CheckExterior(sheet, IDC_WIZ_DONE_TITLE);
    Finish(sheet);
  });
  // A unit too large for any segment size: the name page without choice; then the failure and Cancel.
  script_("avail cap=1048576 units=2 number=2 type=1\nfail MQlCreatePool 0x20000013\n");
  RunWizard(0, u"New Pool Wizard", {}, [&](HWND sheet) {
    Next(sheet);
    Pump();
    Press(Page(sheet), IDC_POOL_ADD);
    Next(sheet);
    Pump();
    CheckPage(sheet, IDD_POOL_NAME, "pool_name_without_choice");
    // Cancel on an inner page leads to the completion page, and a second Cancel there closes the
    // sheet.
    Cancel(sheet);
    CheckPage(sheet, IDD_POOL_DONE, "pool_cancelled");
    Cancel(sheet);
  });
  script_(units.c_str());
  RunWizard(0, u"New Pool Wizard", {}, [&](HWND sheet) {
    Next(sheet);
    Pump();
    Press(Page(sheet), IDC_POOL_ADD);
    Next(sheet);
    Type(sheet, IDC_WIZ_NAME, "p2");
    // The failure is scripted only once the name is typed, so the earlier pages work on good units
    // and the next step is the one that fails.
    script_((units + "fail MQlCreatePool 0x20000013\n").c_str());
    Next(sheet);
    CheckPage(sheet, IDD_POOL_DONE, "pool_failed");
    Cancel(sheet);
  });
}

TEST_F(WizardScreensTest, NewVirtualDiskPages) {
  const std::string pool = "pool ALPHA p1 cap=800 units=2 free=700 seg=2048\n";
  Open(pool, pool + "disk p1 v1 cap=100 units=2 family=3 snap=0\ndrives 0x02000018\n");
  // The cookie is looked up after Open, because expanding the root is what puts p1 in the tree.
  const MMC_COOKIE p1 = CookieOf(u"p1", kPoolNodeType);
  RunWizard(p1, u"New Virtual Disk Wizard", {}, [&](HWND sheet) {
    CheckPage(sheet, IDD_DISK_WELCOME, "disk_welcome");
    CheckExterior(sheet, IDC_WIZ_WELCOME_TITLE);
    Next(sheet);
    Type(sheet, IDC_WIZ_NAME, "v1");
    Type(sheet, IDC_DISK_CAPACITY, "100");
    CheckPage(sheet, IDD_DISK_NAME, "disk_name");
    Next(sheet);
    CheckPage(sheet, IDD_DISK_DRIVE, "disk_drive");
    Next(sheet);
    CheckPage(sheet, IDD_DISK_FORMAT, "disk_format");
    Next(sheet);
    CheckPage(sheet, IDD_DISK_DONE, "disk_done");
    CheckExterior(sheet, IDC_WIZ_DONE_TITLE);
    Finish(sheet);
  });
  script_((pool + "fail MQlCreatePrimaryDisk 0x20000013\n").c_str());
  RunWizard(p1, u"New Virtual Disk Wizard", {}, [&](HWND sheet) {
    Next(sheet);
    Type(sheet, IDC_WIZ_NAME, "v2");
    Type(sheet, IDC_DISK_CAPACITY, "100");
    Next(sheet);
    // This model has no drives line, and the run goes from the drive page straight to completion;
    // the first run passed the format page in between.
    Next(sheet);
    CheckPage(sheet, IDD_DISK_DONE, "disk_failed");
    Cancel(sheet);
  });
  // The failing model is still in force, but cancelling on the welcome page comes before any
  // creation.
  RunWizard(p1, u"New Virtual Disk Wizard", {}, [&](HWND sheet) {
    Cancel(sheet);
    CheckPage(sheet, IDD_DISK_DONE, "disk_cancelled");
    Cancel(sheet);
  });
}

TEST_F(WizardScreensTest, NewSnapshotPages) {
  const std::string tree = "pool ALPHA p1 cap=500 units=2 free=100 seg=2048\ndisk p1 v1 cap=200 units=2 family=1 snap=0\n";
  Open(tree, tree + "disk p1 s9 cap=200 units=2 family=1 snap=2\ndrives 0x00010024\n");
  // Disks sit one level below pools, so p1 must be expanded before v1 can be found; otherwise
  // CookieOf gives -1.
  ASSERT_EQ(Expand(CookieOf(u"p1", kPoolNodeType)), S_OK);
  const MMC_COOKIE v1 = CookieOf(u"v1", kVirtualDiskNodeType);
  RunWizard(v1, u"New Snapshot Wizard", {}, [&](HWND sheet) {
    CheckPage(sheet, IDD_SNAP_WELCOME, "snapshot_welcome");
    CheckExterior(sheet, IDC_WIZ_WELCOME_TITLE);
    Next(sheet);
    Type(sheet, IDC_WIZ_NAME, "s9");
    CheckPage(sheet, IDD_SNAP_NAME, "snapshot_name");
    Next(sheet);
    // The mapping control is clicked before the grab, so the drive page is measured with its
    // choice changed; the failing run below leaves it as it comes up.
    Click(Item(sheet, IDC_WIZ_MAP));
    Pump();
    CheckPage(sheet, IDD_SNAP_DRIVE, "snapshot_drive");
    Next(sheet);
    CheckPage(sheet, IDD_SNAP_DONE, "snapshot_done");
    CheckExterior(sheet, IDC_WIZ_DONE_TITLE);
    Finish(sheet);
  });
  script_((tree + "fail MQlCreateSnapshot 0x20000013\n").c_str());
  RunWizard(v1, u"New Snapshot Wizard", {}, [&](HWND sheet) {
    Next(sheet);
    Type(sheet, IDC_WIZ_NAME, "s8");
    Next(sheet);
    Next(sheet);
    CheckPage(sheet, IDD_SNAP_DONE, "snapshot_failed");
    Cancel(sheet);
  });
  RunWizard(v1, u"New Snapshot Wizard", {}, [&](HWND sheet) {
    Next(sheet);
    Cancel(sheet);
    CheckPage(sheet, IDD_SNAP_DONE, "snapshot_cancelled");
    Cancel(sheet);
  });
}

}  // namespace
}  // namespace zhk::snapshot::testing
