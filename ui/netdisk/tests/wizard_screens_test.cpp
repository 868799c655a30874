// The two wizards' pages as drawn (offscreen): each grabbed into a picture, its controls inside the page
// and apart from each other, the page above the sheet's buttons, the texts drawn where they stand, the
// titles of the welcome and completion pages in the bold title font and the pictures at their own size.
#include <QImage>

#include "netdisk/tests/wizard_fixture.h"
#include "ui/gdi/wingdi.h"
#include "ui/win/window_table.h"

namespace zhk::netdisk::testing {
namespace {

constexpr ULONG kSigned = 0x02;

RECT InPage(HWND page, HWND child) {
  RECT r{};
  GetWindowRect(child, &r);
  MapWindowPoints(nullptr, page, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

bool Overlap(const RECT& a, const RECT& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Whether the image has dark (text) pixels inside `r`.
bool Drawn(const QImage& image, const RECT& r) {
  for (int y = std::max<int>(r.top, 0); y < std::min<int>(r.bottom, image.height()); ++y) {
    for (int x = std::max<int>(r.left, 0); x < std::min<int>(r.right, image.width()); ++x) {
      if (image.pixelColor(x, y).lightness() < 100) return true;
    }
  }
  return false;
}

// Grabs the sheet and its current page as `name` and checks the page's layout. `texts` are controls
// whose text must show; `title` (0: none) must be in the bold title font; `picture` whether the page
// shows the wizard's picture.
void CheckPage(HWND sheet, const std::string& name, std::initializer_list<int> texts, int title = 0,
               bool picture = false) {
  SCOPED_TRACE(name);
  zhk::ui::testing::Pump();
  EXPECT_FALSE(zhk::ui::testing::Grab(sheet, name).isNull());
  HWND page = CurrentPage(sheet);
  QImage image = zhk::ui::testing::Grab(page, name + "_page");
  ASSERT_FALSE(image.isNull());
  RECT area{};
  GetClientRect(page, &area);
  // The page lies above the sheet's buttons.
  RECT back = InPage(page, GetDlgItem(sheet, ID_WIZBACK));
  EXPECT_LE(area.bottom, back.top);
  std::vector<std::pair<int, RECT>> seen;
  for (HWND child : zhk::ui::ChildWindows(page)) {
    if (!IsWindowVisible(child)) continue;
    const int id = GetDlgCtrlID(child);
    const RECT r = InPage(page, child);
    EXPECT_TRUE(r.left >= 0 && r.top >= 0 && r.right <= area.right && r.bottom <= area.bottom)
        << "control " << id << " at " << r.left << "," << r.top << "-" << r.right << "," << r.bottom << " outside "
        << area.right << "x" << area.bottom;
    for (const auto& [other, o] : seen) EXPECT_FALSE(Overlap(r, o)) << "controls " << id << " and " << other;
    seen.push_back({id, r});
  }
  for (int id : texts) EXPECT_TRUE(Drawn(image, InPage(page, GetDlgItem(page, id)))) << "text " << id;
  if (title != 0) {
    auto font = reinterpret_cast<HFONT>(SendMessageW(GetDlgItem(page, title), WM_GETFONT, 0, 0));
    LOGFONTW lf{};
    ASSERT_NE(font, nullptr);
    ASSERT_NE(GetObjectW(font, sizeof lf, &lf), 0);
    EXPECT_EQ(lf.lfWeight, FW_BOLD);
    EXPECT_EQ(std::u16string(lf.lfFaceName), u"Verdana");
  }
  if (picture) {
    // The picture at its own size (110 x 212) from the control's corner: measured on the grab as the
    // run of pixels that differ from the page's background.
    const RECT r = InPage(page, GetDlgItem(page, IDC_WIZ_PICTURE));
    const QRgb background = image.pixel(area.right - 2, area.bottom - 2);
    int width = 0, height = 0;
    while (r.left + width < image.width() && image.pixel(r.left + width, r.top + 100) != background) ++width;
    while (r.top + height < image.height() && image.pixel(r.left + 5, r.top + height) != background) ++height;
    EXPECT_EQ(width, 110);
    EXPECT_EQ(height, 212);
  }
}

class WizardScreens : public WizardFixture {
 protected:
  void SetUp() override {
    WizardFixture::SetUp();
    auto& a = model_->Add(u"NODEA");
    a.disks = {Disk(1, kSigned, u""), Disk(3, kSigned, u"")};
    a.partitions[1] = {{1, u'E', 0}, {2, u'F', 0}};
    a.clients = {u"NODEB", u"NODEC"};
    auto& b = model_->Add(u"NODEB");
    b.driver_mask = 2;
    b.disks = {Disk(1, 0x0F, u"D1"), Disk(2, 0x1F, u"D2", u"NODEC")};
    Add(nullptr);
    Folders();
  }
};

TEST_F(WizardScreens, TheNewNetworkDiskWizard) {
  RunWizard(kServed, u"Network Disk", u"New Network Disk Wizard", [&](HWND sheet) {
    CheckPage(sheet, "kelomgr_new_disk_welcome", {IDC_WIZ_TITLE}, IDC_WIZ_TITLE, true);
    Next(sheet);
    SelectRow(sheet, 0);
    CheckPage(sheet, "kelomgr_new_disk_disk", {IDC_WIZ_TITLE, IDC_WIZ_LIST});
    Next(sheet);
    CheckPage(sheet, "kelomgr_new_disk_name", {IDC_WIZ_TEXT, IDC_WIZ_EDIT});
    Next(sheet);
    CheckPage(sheet, "kelomgr_new_disk_clients", {IDC_CLIENTS_TEXT, IDC_CLIENT_LIST, IDC_ADD_CLIENT});
    Next(sheet);
    CheckPage(sheet, "kelomgr_new_disk_done", {IDC_WIZ_DONE_TITLE, IDC_WIZ_OUTCOME, IDC_WIZ_DONE_CLOSE},
              IDC_WIZ_DONE_TITLE, true);
    Finish(sheet);
  });
  model_->Fail(u"NODEA", "MDSStartService", 0xE0010003);
  RunWizard(kServed, u"Network Disk", u"New Network Disk Wizard", [&](HWND sheet) {
    Next(sheet);
    SelectRow(sheet, 0);
    Next(sheet);
    Next(sheet);
    Next(sheet);
    EXPECT_EQ(ItemText(sheet, IDC_WIZ_DONE_TITLE), u"An error occurred.");
    CheckPage(sheet, "kelomgr_new_disk_failed", {IDC_WIZ_DONE_TITLE, IDC_WIZ_OUTCOME}, IDC_WIZ_DONE_TITLE, true);
    Finish(sheet);
  });
  model_->faults.clear();
}

TEST_F(WizardScreens, TheConnectionWizard) {
  auto run = [&](const std::string& outcome) {
    RunWizard(kConnected, u"Connected Network Disk", u"Network Disk Connection Wizard", [&](HWND sheet) {
      if (outcome == "done") CheckPage(sheet, "kelomgr_connect_welcome", {IDC_WIZ_TITLE}, IDC_WIZ_TITLE, true);
      Next(sheet);
      SetItem(sheet, IDC_WIZ_EDIT, u"nodeb");
      Next(sheet);
      SelectRow(sheet, 0);
      if (outcome == "done") CheckPage(sheet, "kelomgr_connect_disks", {IDC_WIZ_TITLE, IDC_WIZ_LIST, IDC_WIZ_DISK_NAME});
      Next(sheet);
      CheckPage(sheet, "kelomgr_connect_" + outcome, {IDC_WIZ_DONE_TITLE, IDC_WIZ_OUTCOME}, IDC_WIZ_DONE_TITLE, true);
      Finish(sheet);
    });
  };
  run("done");
  model_->Fail(u"NODEA", "MDCMountService", 0xE0010010);
  run("failed");
  model_->faults.clear();
}

}  // namespace
}  // namespace zhk::netdisk::testing
