// The wizards' strings, dialog templates and watermarks. The watermarks are drawn here: a tall picture
// shading from dark to light blue with the wizard's object on it (a stack of disks for New Pool, one
// disk for New Virtual Disk, a disk with a clock face for New Snapshot).
#include <mutex>
#include <vector>

#include "snapshot/module/resources.h"
#include "snapshot/wizards/common.h"
#include "ui/controls/commctrl.h"
#include "ui/dialogs/dialogs.h"
#include "ui/gdi/wingdi.h"
#include "ui/resources/resources.h"

namespace zhk::snapshot {
namespace {

using namespace wizards;

// Registers the strings, pictures and dialog layouts that the wizard pages later load by id.
// RegisterWizardResources is the single way in and does its work once per process, however many
// pages call it. It passes on the string table, has Watermark paint one picture for each wizard,
// and lets RegisterTemplates describe the pages. Exterior, Interior and DrivePage supply what
// pages of one kind share, so that a wizard differs only in ids, captions and controls. The string
// table is filled during start-up, so registration must not be called from another file's static
// initialiser.
const std::vector<std::pair<UINT, std::u16string>> kStrings = {
    {IDS_CANCEL_SELECTED, u"Cancel was selected.\r\n"},
    {IDS_DRIVE_MAPPED, u"The drive letter was mapped.\r\n"},
    {IDS_SNAP_DRIVE_TEXT,
     u"You must map a drive letter to the snapshot before you can format it.\r\n\r\nDo you want to map a drive letter "
     u"now?  If you choose not to, you can map a drive letter later."},
    {IDS_SNAP_ERROR_CAPTION, u"New Snapshot Wizard Error"},
    {IDS_SNAP_INVALID_NAME, u"Invalid name.  The snapshot name cannot be longer than 23 characters."},
    {IDS_SNAP_DONE_TITLE, u"Completing the New Snapshot Wizard."},
    {IDS_SNAPSHOT_CREATED, u"The snapshot was successfully created.\r\n"},
    {IDS_CLOSE_WITH_CANCEL, u"To close this wizard, click Cancel."},
};

// In pixels, whereas the page layouts below use dialog units. The shapes in Watermark are placed
// by hand for this size.
constexpr int kWatermarkW = 96, kWatermarkH = 180;

// Puts red in the low byte, then green, then blue, as COLORREF expects: Rgb(0, 160, 0) is 0xA000.
// Values aren't masked, so each must stay within 0 to 255 or it would spill into the next colour.
constexpr COLORREF Rgb(int r, int g, int b) { return COLORREF(r | g << 8 | b << 16); }

// A watermark of kind 0 pool, 1 virtual disk, 2 snapshot.
std::vector<BYTE> Watermark(int kind) {
  // One entry per pixel, row after row, so pixel (x, y) is at y * 96 + x.
  std::vector<std::uint32_t> px(std::size_t(kWatermarkW * kWatermarkH));
  for (int y = 0; y < kWatermarkH; ++y) {
    // Multiplies before dividing, as y / 180 alone would be 0 in every row. Row 0 gives (0, 32,
    // 96) and row 179 gives (0, 127, 254), so no component passes 255.
    const COLORREF shade = Rgb(0, 32 + y * 96 / kWatermarkH, 96 + y * 159 / kWatermarkH);
    for (int x = 0; x < kWatermarkW; ++x) px[std::size_t(y * kWatermarkW + x)] = shade;
  }
  // Fills a rectangle whose corners are both included and gives it a black border one pixel wide.
  // Nothing is clipped: x must stay within 0 to 95 and y within 0 to 179, or the write leaves the
  // buffer.
  auto box = [&](int x0, int y0, int x1, int y1, COLORREF face) {
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        const bool edge = x == x0 || x == x1 || y == y0 || y == y1;
        px[std::size_t(y * kWatermarkW + x)] = edge ? Rgb(0, 0, 0) : face;
      }
    }
  };
  const COLORREF disk = Rgb(208, 208, 208);
  switch (kind) {
    case 0:
      // Each box is 19 rows high and the step is 22, so they cover rows 96 to 114, 118 to 136 and
      // 140 to 158, with three rows of background between them.
      for (int i = 0; i < 3; ++i) box(18, 96 + i * 22, 77, 114 + i * 22, Rgb(0, 160, 0));
      break;
    case 1:
      box(14, 110, 81, 140, disk);
      // Later boxes paint over earlier ones, so the small light has to follow the disk it sits on.
      box(66, 130, 72, 134, Rgb(0, 255, 0));
      break;
    // Kind 2 comes here, as would any other number.
    default:
      box(14, 110, 81, 140, disk);
      box(34, 96, 61, 150, Rgb(255, 255, 255));
      // Two pixels wide, so each pixel counts as border and the hand comes out black whatever its
      // face colour. The other hand is two pixels high for the same effect.
      box(47, 104, 48, 124, Rgb(0, 0, 0));
      box(48, 123, 56, 124, Rgb(0, 0, 0));
      break;
  }
  return zhk::ui::BuildPackedDib(kWatermarkW, kWatermarkH, 24, {}, px);
}

// WS_CHILD lets the page live inside the wizard's sheet, and DS_CONTROL lets the Tab key pass
// between the sheet's buttons and the controls of the page.
constexpr DWORD kPage = WS_CHILD | WS_CAPTION | DS_CONTROL;
constexpr DWORD kText = WS_VISIBLE;
// One size for the pages of all three wizards. The layouts keep to a right edge of 310, such as 7
// + 303 or 90 + 220, which leaves a margin of 7.
constexpr short kPageW = 317, kPageH = 143;

// A welcome or completion page: the watermark on the left, the title and the texts on the right.
DialogTemplate Exterior(UINT id, const char16_t* caption, int title_id, const char16_t* title,
                        std::vector<DialogItem> texts) {
  // The picture has no content of its own; the page supplies it through ShowTitleAndWatermark. It
  // fills the height and the first 80 units of width, so texts start at 90. The title's id is a
  // parameter because welcome and completion pages use different ones, and the New Pool completion
  // page rewrites its title after a failure.
  std::vector<DialogItem> items = {{IDC_WIZ_PICTURE, u"Static", nullptr, WS_VISIBLE, 0, 0, 80, kPageH},
                                   {title_id, u"Static", title, kText, 90, 8, 220, 34}};
  items.insert(items.end(), texts.begin(), texts.end());
  return DialogTemplate{int(id), caption, u"MS Sans Serif", 8, kPage, 0, 0, kPageW, kPageH, items};
}

// The order of the items is also the order in which Tab visits them, so moving an entry changes
// keyboard use as well as the layout.
DialogTemplate Interior(UINT id, const char16_t* caption, std::vector<DialogItem> items) {
  return DialogTemplate{int(id), caption, u"MS Sans Serif", 8, kPage, 0, 0, kPageW, kPageH, std::move(items)};
}

// The drive-letter page of New Virtual Disk and New Snapshot. Alt+N belongs to the sheet's "Next >"
// (as "N&o" on the format page): a second "&N" here would only move the focus between the two.
DialogTemplate DrivePage(UINT id, const char16_t* caption) {
  // The two radio buttons form one group, opened by WS_GROUP on the first, although the drive box
  // stands between them. Giving that box WS_GROUP would split the pair, and both could then be
  // checked at once. The text at the top is left empty for the page to set.
  return Interior(id, caption,
                  {{IDC_WIZ_DRIVE_TEXT, u"Static", nullptr, kText, 7, 4, 303, 50},
                   {IDC_WIZ_MAP, u"Button", u"&Map drive letter",
                    WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, 14, 64, 90, 10},
                   {IDC_WIZ_DRIVES, u"ComboBox", nullptr,
                    WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST | CBS_SORT, 110, 62, 50, 100},
                   {IDC_WIZ_NO_MAP, u"Button", u"N&o drive letter", WS_VISIBLE | BS_AUTORADIOBUTTON, 14, 84, 90, 10}});
}

void RegisterTemplates(HINSTANCE module) {
  const DWORD edit = WS_VISIBLE | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL;
  // LVS_SHOWSELALWAYS keeps the selection visible once the focus moves to the arrow buttons, which
  // act on exactly that selection. LVS_SINGLESEL is absent, so several units can be moved
  // together. Headers don't react to clicks.
  const DWORD list = WS_VISIBLE | WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER;
  // Leaves out CBS_SORT, so entries stay in the order they were added. The segment size box needs
  // this, because its page uses the entry's index as an index into m_choices; sorted by text, "128
  // KB" would come before "64 KB".
  const DWORD drop = WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST;
  const char16_t* const next = u"Click Next to continue the wizard.";
  const char16_t* const finish = u"To close this wizard, click Finish.";
  // New Pool.
  zhk::ui::RegisterDialogTemplate(
      module, Exterior(IDD_POOL_WELCOME, u"New Pool Wizard", IDC_WIZ_WELCOME_TITLE, u"Welcome to the New Pool Wizard",
                       {{-1, u"Static",
                         u"This wizard helps create a new pool.  It asks you to select the storage units that you "
                         u"want to use in the pool, and to provide a name for the new pool.",
                         kText, 90, 50, 220, 40},
                        {-1, u"Static", next, kText, 90, 124, 220, 10}}));
  // The node label and box start hidden and disabled, and CPoolWizard3::OnInitDialog shows them
  // only on a cluster. The total is a read-only edit box, so it can take the initial focus without
  // accepting input. Controls with id -1 are never addressed by code.
  zhk::ui::RegisterDialogTemplate(
      module,
      Interior(IDD_POOL_UNITS, u"New Pool Wizard",
               {{-1, u"Static", u"Select the storage units for your new pool.", kText, 7, 4, 303, 10},
                {IDC_POOL_NODE_LABEL, u"Static", u"Computer:", WS_DISABLED, 7, 19, 40, 10},
                {IDC_POOL_NODE, u"ComboBox", nullptr, WS_TABSTOP | WS_VSCROLL | WS_DISABLED | CBS_DROPDOWNLIST | CBS_SORT,
                 50, 17, 120, 80},
                {-1, u"Static", u"Available storage units:", kText, 7, 33, 135, 10},
                {IDC_POOL_AVAILABLE, WC_LISTVIEW, nullptr, list, 7, 44, 135, 76},
                {IDC_POOL_ADD, u"Button", u"-->", WS_VISIBLE | WS_TABSTOP, 147, 62, 22, 14},
                {IDC_POOL_REMOVE, u"Button", u"<--", WS_VISIBLE | WS_TABSTOP, 147, 82, 22, 14},
                {-1, u"Static", u"Selected storage units:", kText, 174, 33, 136, 10},
                {IDC_POOL_SELECTED, WC_LISTVIEW, nullptr, list, 174, 44, 136, 76},
                {-1, u"Static", u"Total capacity:", kText, 174, 127, 54, 10},
                {IDC_POOL_TOTAL, u"Edit", nullptr, WS_VISIBLE | WS_TABSTOP | WS_BORDER | ES_READONLY | ES_RIGHT, 230, 125,
                 58, 12},
                {-1, u"Static", u"MB", kText, 292, 127, 18, 10}}));
  // The maximum disk size shown here stands only until FillSegmentSizeChoices writes the label of
  // the first choice over it, for example "256 GB".
  zhk::ui::RegisterDialogTemplate(
      module,
      Interior(IDD_POOL_NAME, u"New Pool Wizard",
               {{-1, u"Static", u"Please provide a name for the new pool.", kText, 7, 4, 303, 10},
                {-1, u"Static", u"Computer:", kText, 7, 22, 60, 10},
                {IDC_WIZ_VALUE1, u"Static", nullptr, kText, 70, 22, 240, 10},
                {-1, u"Static", u"Pool name:", kText, 7, 40, 60, 10},
                {IDC_WIZ_NAME, u"Edit", nullptr, edit, 70, 38, 120, 12},
                {-1, u"Static", u"Select segment size (optional).", kText, 7, 60, 303, 10},
                {-1, u"Static",
                 u"The segment size determines the largest possible virtual disk you can create in the pool.", kText, 7,
                 73, 303, 20},
                {-1, u"Static", u"Segment size:", kText, 7, 100, 60, 10},
                {IDC_POOL_SEGMENT, u"ComboBox", nullptr, drop, 70, 98, 80, 80},
                {-1, u"Static", u"Maximum disk size:", kText, 7, 118, 70, 10},
                {IDC_POOL_MAXIMUM, u"Static", u"128 GB", kText, 80, 118, 80, 10}}));
  // The message starts empty, with room for several lines, because a result and a status text can
  // appear together. The closing text assumes success; CPoolWizard4 replaces it when the wizard
  // has to be closed with Cancel.
  zhk::ui::RegisterDialogTemplate(
      module, Exterior(IDD_POOL_DONE, u"New Pool Wizard", IDC_WIZ_DONE_TITLE, u"Completing the New Pool Wizard.",
                       {{IDC_WIZ_DONE_MESSAGE, u"Static", nullptr, kText, 90, 50, 220, 64},
                        {IDC_WIZ_CLOSING, u"Static", finish, kText, 90, 124, 220, 10}}));
  // New Virtual Disk.
  zhk::ui::RegisterDialogTemplate(
      module, Exterior(IDD_DISK_WELCOME, u"New Virtual Disk Wizard", IDC_WIZ_WELCOME_TITLE,
                       u"Welcome to the New Virtual Disk Wizard",
                       {{-1, u"Static",
                         u"This wizard helps create a new virtual disk.  It asks you for the capacity and name of the "
                         u"new virtual disk. Then it lets you map a drive letter to the disk and format it.",
                         kText, 90, 50, 220, 48},
                        {-1, u"Static", next, kText, 90, 124, 220, 10}}));
  // ES_NUMBER restricts typing in the capacity box to digits, so the unit has to come from the box
  // beside it. The pool's name and free space are plain texts that the page fills in.
  zhk::ui::RegisterDialogTemplate(
      module,
      Interior(IDD_DISK_NAME, u"New Virtual Disk Wizard",
               {{-1, u"Static",
                 u"Please provide a name and capacity for the new virtual disk.  Its capacity cannot exceed the free "
                 u"space in the pool.",
                 kText, 7, 4, 303, 20},
                {-1, u"Button", u"Pool", WS_VISIBLE | BS_GROUPBOX, 7, 28, 303, 44},
                {-1, u"Static", u"Name:", kText, 14, 41, 50, 10},
                {IDC_WIZ_VALUE1, u"Static", nullptr, kText, 70, 41, 230, 10},
                {-1, u"Static", u"Free space:", kText, 14, 55, 50, 10},
                {IDC_WIZ_VALUE2, u"Static", nullptr, kText, 70, 55, 230, 10},
                {-1, u"Button", u"New Virtual Disk", WS_VISIBLE | BS_GROUPBOX, 7, 78, 303, 58},
                {-1, u"Static", u"Name:", kText, 14, 93, 50, 10},
                {IDC_WIZ_NAME, u"Edit", nullptr, edit, 70, 91, 120, 12},
                {-1, u"Static", u"Capacity:", kText, 14, 113, 50, 10},
                {IDC_DISK_CAPACITY, u"Edit", nullptr, edit | ES_NUMBER, 70, 111, 60, 12},
                {IDC_DISK_UNIT, u"ComboBox", nullptr, drop, 134, 111, 40, 60}}));
  // Uses the same control ids as the snapshot wizard's drive page; only the template id and the
  // caption tell the two apart.
  zhk::ui::RegisterDialogTemplate(module, DrivePage(IDD_DISK_DRIVE, u"New Virtual Disk Wizard"));
  // WS_GROUP on the first button makes Yes and No exclude each other. Only Yes is a tab stop in
  // the template; the arrow keys move between the two.
  zhk::ui::RegisterDialogTemplate(
      module,
      Interior(IDD_DISK_FORMAT, u"New Virtual Disk Wizard",
               {{-1, u"Static", u"Do you want to format the new virtual disk now?", kText, 7, 4, 303, 10},
                {-1, u"Static", u"If you choose No, you can format it later.", kText, 7, 18, 303, 10},
                {IDC_DISK_FORMAT_YES, u"Button", u"&Yes", WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, 14,
                 40, 60, 10},
                {IDC_DISK_FORMAT_NO, u"Button", u"N&o", WS_VISIBLE | BS_AUTORADIOBUTTON, 14, 56, 60, 10}}));
  zhk::ui::RegisterDialogTemplate(
      module, Exterior(IDD_DISK_DONE, u"New Virtual Disk Wizard", IDC_WIZ_DONE_TITLE,
                       u"Completing the New Virtual Disk Wizard.",
                       {{IDC_WIZ_DONE_MESSAGE, u"Static", nullptr, kText, 90, 50, 220, 64},
                        {IDC_WIZ_CLOSING, u"Static", finish, kText, 90, 124, 220, 10}}));
  // New Snapshot.
  zhk::ui::RegisterDialogTemplate(
      module, Exterior(IDD_SNAP_WELCOME, u"New Snapshot Wizard", IDC_WIZ_WELCOME_TITLE,
                       u"Welcome to the New Snapshot Wizard",
                       {{-1, u"Static",
                         u"This wizard helps create a snapshot of a virtual disk or of a snapshot.  It asks you for "
                         u"the name of the new snapshot, and lets you map a drive letter to it.",
                         kText, 90, 50, 220, 40},
                        {-1, u"Static", next, kText, 90, 124, 220, 10}}));
  // The parent's name and capacity are shown but can't be edited, and the new snapshot's name is
  // the only input on the page.
  zhk::ui::RegisterDialogTemplate(
      module,
      Interior(IDD_SNAP_NAME, u"New Snapshot Wizard",
               {{-1, u"Button", u"Parent", WS_VISIBLE | BS_GROUPBOX, 7, 4, 303, 44},
                {-1, u"Static", u"Name:", kText, 14, 17, 50, 10},
                {IDC_WIZ_VALUE1, u"Static", nullptr, kText, 70, 17, 230, 10},
                {-1, u"Static", u"Capacity:", kText, 14, 31, 50, 10},
                {IDC_WIZ_VALUE2, u"Static", nullptr, kText, 70, 31, 230, 10},
                {-1, u"Button", u"New Snapshot", WS_VISIBLE | BS_GROUPBOX, 7, 56, 303, 36},
                {-1, u"Static", u"Name:", kText, 14, 72, 50, 10},
                {IDC_WIZ_NAME, u"Edit", nullptr, edit, 70, 70, 120, 12}}));
  zhk::ui::RegisterDialogTemplate(module, DrivePage(IDD_SNAP_DRIVE, u"New Snapshot Wizard"));
  zhk::ui::RegisterDialogTemplate(
      module, Exterior(IDD_SNAP_DONE, u"New Snapshot Wizard", IDC_WIZ_DONE_TITLE, u"Completing the New Snapshot Wizard.",
                       {{IDC_WIZ_DONE_MESSAGE, u"Static", nullptr, kText, 90, 50, 220, 64},
                        {IDC_WIZ_CLOSING, u"Static", finish, kText, 90, 124, 220, 10}}));
}

}  // namespace

void RegisterWizardResources() {
  static std::once_flag once;
  // Later calls return at once, and a call on another thread waits until the first has finished.
  // If the registration throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    RegisterSnapinResources();
    // Resources are registered under the handle that the pages later load with, as CPoolWizard3
    // does for its picture strip; under another handle they wouldn't be found.
    HINSTANCE module = AfxGetResourceHandle();
    zhk::ui::RegisterStrings(module, kStrings);
    // The argument has to match the kinds that Watermark tells apart: 0 pool, 1 virtual disk, 2
    // snapshot.
    zhk::ui::RegisterBitmapResource(module, int(IDB_POOL_WATERMARK), Watermark(0));
    zhk::ui::RegisterBitmapResource(module, int(IDB_DISK_WATERMARK), Watermark(1));
    zhk::ui::RegisterBitmapResource(module, int(IDB_SNAP_WATERMARK), Watermark(2));
    RegisterTemplates(module);
  });
}

}  // namespace zhk::snapshot
