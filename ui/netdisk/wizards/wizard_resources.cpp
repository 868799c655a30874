// The wizards' strings, dialog templates and pictures. The pictures of the welcome and completion pages
// are drawn here: a tall panel shading from dark to light blue with a disk on it, sending (New Network
// Disk, 240) or receiving (Network Disk Connection, 241) over a link. The stand-in's statics show a
// picture through SS_ICON, so each picture is also registered as the icon of the same number.
#include <mutex>
#include <vector>

#include "netdisk/client_editor.h"
#include "netdisk/errors.h"
#include "netdisk/wizards/wizard_page.h"
#include "ui/controls/commctrl.h"
#include "ui/dialogs/dialogs.h"
#include "ui/gdi/wingdi.h"
#include "ui/resources/resources.h"

namespace zhk::netdisk {

namespace {

// Supplies the texts, page templates and two pictures of the New Network Disk and Network Disk
// Connection wizards, each under a number. RegisterWizardResources is the way in: its first call
// registers the table from Strings, then draws and registers both pictures, then has
// RegisterTemplates build the pages. Page gives the pages one size, font and style, and Exterior
// adds the picture column to the welcome and completion pages. Those pages name their picture by
// number, so the numbers in the templates and in the registration must agree.
std::vector<std::pair<UINT, std::u16string>> Strings() {
  // The inserts follow FormatMessage syntax: a bare %1 takes a string and %1!d! an integer, so the
  // default name formatted with 3 reads "Disk3".
  return {
      {IDS_DISK_COLUMN, u"Disk"},
      {IDS_DRIVE_COLUMN, u"Drive"},
      {IDS_SERVED_OK, u"You have successfully served network disk %1."},
      {IDS_SERVE_CANCELLED, u"You have cancelled the wizard."},
      {IDS_SERVE_FAILED, u"An error occurred while trying to serve the network disk.  The disk has not been served."},
      {IDS_CONNECTED_OK, u"You have successfully connected to network disk %1."},
      {IDS_NAME_NOT_UNIQUE, u"The name provided is not unique.\r\n\r\nPlease provide a new name."},
      {IDS_SELECT_DISK, u"Please select a disk."},
      {IDS_CONNECT_CANCELLED, u"You have cancelled the wizard."},
      {IDS_DEFAULT_NAME, u"Disk%1!d!"},
      {IDS_NETWORK_DISK_COLUMN, u"Network Disk"},
      {IDS_AVAILABILITY_COLUMN, u"Availability"},
      {IDS_AVAILABLE, u"Available"},
      {IDS_NOT_AVAILABLE, u"Not available"},
      {IDS_SELECT_NETWORK_DISK, u"Please select a network disk."},
      {IDS_CONNECT_FAILED, u"An error occurred when connecting to the network disk."},
      {IDS_AN_ERROR_OCCURRED, u"An error occurred."},
  };
}

constexpr int kPictureW = 110, kPictureH = 212;
// Packs a COLORREF with red in the lowest byte, so Rgb(0, 224, 0) is 0x00E000. Nothing is masked:
// a component above 255 would spill into the next colour.
constexpr COLORREF Rgb(int r, int g, int b) { return COLORREF(r | g << 8 | b << 16); }

// The picture of one wizard: `serving` draws the arrow leaving the disk, else coming to it.
std::vector<BYTE> WizardPicture(bool serving) {
  std::vector<std::uint32_t> px(std::size_t(kPictureW * kPictureH));
  for (int y = 0; y < kPictureH; ++y) {
    // Multiplying before dividing keeps the integer steps; y / kPictureH alone would be 0 in each
    // row. The top row is (0, 24, 88) and the last, y = 211, is (0, 119, 247), so no component
    // passes 255.
    const COLORREF shade = Rgb(0, 24 + y * 96 / kPictureH, 88 + y * 160 / kPictureH);
    for (int x = 0; x < kPictureW; ++x) px[std::size_t(y * kPictureW + x)] = shade;
  }
  // Both corners are included and nothing is clipped, so callers must stay within x 0 to 109 and y
  // 0 to 211. The furthest drawn here are x = 99 and y = 183.
  auto fill = [&](int x0, int y0, int x1, int y1, COLORREF c) {
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) px[std::size_t(y * kPictureW + x)] = c;
    }
  };
  // Paints a black rectangle, then the face one pixel smaller on each side, which leaves a
  // one-pixel outline. The box must be at least three pixels each way for a face to show.
  auto box = [&](int x0, int y0, int x1, int y1, COLORREF face) {
    fill(x0, y0, x1, y1, Rgb(0, 0, 0));
    fill(x0 + 1, y0 + 1, x1 - 1, y1 - 1, face);
  };
  const COLORREF disk = Rgb(208, 208, 208), light = Rgb(0, 224, 0), link = Rgb(255, 224, 64);
  // The disk, its light, and the cable down to the network line.
  box(20, 120, 89, 150, disk);
  // Later shapes overwrite earlier ones, so the light has to follow the disk's face.
  box(74, 140, 80, 144, light);
  // Starts on the row just below the disk's edge at 150; columns 53 to 56 are centred under the
  // disk's 20 to 89.
  fill(53, 151, 56, 180, link);
  fill(10, 180, 99, 183, link);
  // The arrow on the cable: up away from the line when serving, down to the disk when connecting.
  for (int i = 0; i < 8; ++i) {
    // Each step widens the row by one pixel on both sides, from columns 54-55 at the tip to 47-62
    // at the base. The base is row 165 either way: serving runs down from a tip at 158, connecting
    // runs up from a tip at 172.
    const int y = serving ? 158 + i : 172 - i;
    fill(54 - i, y, 55 + i, y, Rgb(255, 255, 255));
  }
  return zhk::ui::BuildPackedDib(kPictureW, kPictureH, 24, {}, px);
}

// DS_CONTROL lets the page work as a child inside the sheet's dialog, so that Tab moves through
// its controls along with the sheet's own buttons.
constexpr DWORD kPage = WS_CHILD | WS_CAPTION | DS_CONTROL;
constexpr DWORD kText = WS_VISIBLE;
// Dialog units, not pixels, so the pages scale with the font. The controls' rectangles below are
// given as x, y, width, height and have to fit inside: a list at 7, 54 of 303 by 84 ends at 310,
// 138.
constexpr short kPageW = 317, kPageH = 142;

DialogTemplate Page(UINT id, std::vector<DialogItem> items) {
  return DialogTemplate{int(id), u"", u"MS Shell Dlg", 8, kPage, 0, 0, kPageW, kPageH, std::move(items)};
}

// A welcome or completion page: the picture on the left, the texts on the right.
DialogTemplate Exterior(UINT id, int picture, std::vector<DialogItem> texts) {
  // A caption of the form "#240" makes the static load the icon with that number. Any picture
  // other than IDB_NEW_DISK_WIZARD selects "#241". The column ends at x = 80, and the callers'
  // texts start at 90.
  std::vector<DialogItem> items = {
      {IDC_WIZ_PICTURE, u"Static", picture == IDB_NEW_DISK_WIZARD ? u"#240" : u"#241", WS_VISIBLE | SS_ICON, 0, 0, 80,
       kPageH}};
  items.insert(items.end(), texts.begin(), texts.end());
  return Page(id, std::move(items));
}

// The order of the items in a template is also the Tab order of its controls, so moving an entry
// changes keyboard navigation. Items with a null text start out empty.
void RegisterTemplates(HINSTANCE module) {
  // Without ES_AUTOHSCROLL an edit control stops taking characters once its visible width is full.
  const DWORD edit = WS_VISIBLE | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL;
  const DWORD list = WS_VISIBLE | WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_SINGLESEL;
  const DWORD button = WS_VISIBLE | WS_TABSTOP;
  const char16_t* const finish = u"To close this wizard, click Finish.";
  // New Network Disk.
  zhk::ui::RegisterDialogTemplate(
      module, Exterior(IDD_NEWDS_P1, IDB_NEW_DISK_WIZARD,
                       {{IDC_WIZ_TITLE, u"Static", u"Welcome to the New Network Disk Wizard", kText, 90, 8, 220, 34},
                        {-1, u"Static",
                         u"This wizard helps create a new network disk.  It asks you for a name and to choose a disk "
                         u"to serve as a network disk.\r\n\r\n\r\nPress \"Next\" to continue the wizard. ",
                         kText, 90, 48, 220, 80}}));
  // The combo box's height of 100 includes its drop-down list; closed, it takes one line, so it
  // does not cover the list view at y = 54. LVS_SHOWSELALWAYS keeps the chosen disk highlighted
  // while the focus is elsewhere.
  zhk::ui::RegisterDialogTemplate(
      module, Page(IDD_NEWDS_P3, {{IDC_WIZ_TITLE, u"Static",
                                   u"Select the disk that you want to serve as a network disk.\r\n\r\nThe disk will be "
                                   u"taken offline until you stop serving it.",
                                   kText, 7, 4, 303, 28},
                                  {IDC_WIZ_MEMBER_LABEL, u"Static", u"Computer:", kText, 7, 38, 40, 10},
                                  {IDC_WIZ_MEMBER, u"ComboBox", nullptr,
                                   WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST | CBS_SORT, 50, 36, 120, 100},
                                  {IDC_WIZ_LIST, u"SysListView32", nullptr, list | LVS_SHOWSELALWAYS, 7, 54, 303, 84}}));
  zhk::ui::RegisterDialogTemplate(
      module, Page(IDD_NEWDS_P2, {{IDC_WIZ_TEXT, u"Static",
                                   u"Each network disk needs a name by which a client can refer to it.  Please provide "
                                   u"a name below.",
                                   kText, 7, 4, 303, 20},
                                  {IDC_WIZ_LABEL, u"Static", u"Network disk name:", kText, 7, 36, 80, 10},
                                  {IDC_WIZ_EDIT, u"Edit", nullptr, edit, 90, 34, 150, 13}}));
  // WS_GROUP on the first radio button opens the group and WS_GROUP on the client list closes it.
  // BS_AUTORADIOBUTTON clears the other buttons of the same group, so exactly these two exclude
  // each other.
  zhk::ui::RegisterDialogTemplate(
      module, Page(IDD_NEWDS_P4,
                   {{IDC_CLIENTS_TEXT, u"Static", nullptr, kText, 7, 4, 303, 20},
                    {IDC_ALLOW_ANY_CLIENT, u"Button", u"Allow any client to connect to any network disk",
                     WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, 7, 28, 303, 10},
                    {IDC_RESTRICT_CLIENTS, u"Button", u"Restrict access to the following registered clients:",
                     WS_VISIBLE | BS_AUTORADIOBUTTON, 7, 42, 303, 10},
                    {IDC_CLIENT_LIST, u"SysListView32", nullptr,
                     list | WS_GROUP | LVS_SHOWSELALWAYS | LVS_SORTASCENDING, 17, 56, 220, 80},
                    {IDC_ADD_CLIENT, u"Button", u"&Add...", button, 245, 56, 60, 14},
                    {IDC_REMOVE_CLIENT, u"Button", u"&Remove", button, 245, 74, 60, 14}}));
  zhk::ui::RegisterDialogTemplate(
      module, Exterior(IDD_NEWDS_P5, IDB_NEW_DISK_WIZARD,
                       {{IDC_WIZ_DONE_TITLE, u"Static", u"Completing the New Network Disk Wizard", kText, 90, 8, 220, 34},
                        {IDC_WIZ_OUTCOME, u"Static", nullptr, kText, 90, 48, 220, 60},
                        {IDC_WIZ_DONE_CLOSE, u"Static", finish, kText, 90, 120, 220, 10}}));
  // Network Disk Connection.
  zhk::ui::RegisterDialogTemplate(
      module,
      Exterior(IDD_IND_P1, IDB_CONNECTION_WIZARD,
               {{IDC_WIZ_TITLE, u"Static", u"Welcome to the Network Disk Connection Wizard", kText, 90, 8, 220, 34},
                {-1, u"Static",
                 u"This wizard helps connect a network disk to your system.  It asks you for computer name and "
                 u"network disk you want to connect to.\r\n\r\n\r\nPress \"Next\" to continue the wizard. ",
                 kText, 90, 48, 220, 80}}));
  zhk::ui::RegisterDialogTemplate(
      module, Page(IDD_IND_P2, {{IDC_WIZ_TEXT, u"Static",
                                 u"Please provide the name of the computer that is serving the network disk you want to "
                                 u"connect.",
                                 kText, 7, 4, 303, 20},
                                {IDC_WIZ_LABEL, u"Static", u"Computer:", kText, 7, 36, 50, 10},
                                {IDC_WIZ_EDIT, u"Edit", nullptr, edit, 60, 34, 180, 13},
                                {IDC_WIZ_BROWSE, u"Button", u"B&rowse...", button, 250, 34, 55, 14}}));
  // The text's leading line break lowers the sentence to the second line, since the static begins
  // at y = 0. With LVS_SORTASCENDING a row may land at another index than the one asked for, so
  // code filling the list must use the index the insertion returns.
  zhk::ui::RegisterDialogTemplate(
      module, Page(IDD_IND_P3, {{IDC_WIZ_TITLE, u"Static",
                                 u"\r\nSelect the network disk that you want to connect to your computer.", kText, 7, 0,
                                 303, 24},
                                {IDC_WIZ_DISK_LABEL, u"Static", u"Network Disk:", kText, 7, 32, 60, 10},
                                {IDC_WIZ_DISK_NAME, u"Edit", nullptr, edit, 70, 30, 170, 13},
                                {IDC_WIZ_LIST, u"SysListView32", nullptr, list | LVS_SORTASCENDING, 7, 50, 303, 88}}));
  zhk::ui::RegisterDialogTemplate(
      module,
      Exterior(IDD_IND_P5, IDB_CONNECTION_WIZARD,
               {{IDC_WIZ_DONE_TITLE, u"Static", u"Completing the Network Disk Connection Wizard", kText, 90, 8, 220, 34},
                {IDC_WIZ_OUTCOME, u"Static", nullptr, kText, 90, 48, 220, 60},
                {IDC_WIZ_DONE_CLOSE, u"Static", finish, kText, 90, 120, 220, 10}}));
}

}  // namespace

void RegisterWizardResources() {
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished, so none returns before the
  // resources exist. If the registration throws, the flag stays unset and the next call tries
  // again.
  std::call_once(once, [] {
    // Read once, on the first call: everything goes under the module whose resource handle is
    // current at that moment.
    HINSTANCE module = AfxGetResourceHandle();
    zhk::ui::RegisterStrings(module, Strings());
    for (bool serving : {true, false}) {
      const int id = serving ? IDB_NEW_DISK_WIZARD : IDB_CONNECTION_WIZARD;
      zhk::ui::RegisterBitmapResource(module, id, WizardPicture(serving));
      zhk::ui::RegisterIconResource(module, id, WizardPicture(serving));
    }
    RegisterTemplates(module);
  });
}

}  // namespace zhk::netdisk
