// The applet's templates, string table and pictures.
#include <cstdint>
#include <mutex>
#include <vector>

#include "netdisk/subnet_page.h"
#include "setup/kelocomm/kelocomm.h"
#include "ui/controls/commctrl.h"
#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"
#include "ui/resources/resources.h"

namespace zhk::kelocomm {
namespace {

using netdisk::IDC_ADDRESS_FIRST;
using netdisk::IDC_MASK_FIRST;

void Put32(std::vector<BYTE>* b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(BYTE(v >> (8 * i)));
}
void Put16(std::vector<BYTE>* b, std::uint16_t v) {
  b->push_back(BYTE(v));
  b->push_back(BYTE(v >> 8));
}

// A packed 24-bit DIB of width x height whose pixel (x, y from the top) is pixel(x, y) as 0xRRGGBB.
template <class F>
std::vector<BYTE> Dib(int width, int height, F pixel) {
  std::vector<BYTE> b;
  Put32(&b, 40);
  Put32(&b, std::uint32_t(width));
  Put32(&b, std::uint32_t(height));
  Put16(&b, 1);
  Put16(&b, 24);
  for (int i = 0; i < 6; ++i) Put32(&b, 0);
  const int stride = (width * 3 + 3) & ~3;
  for (int y = height - 1; y >= 0; --y) {
    int written = 0;
    for (int x = 0; x < width; ++x, written += 3) {
      const std::uint32_t c = pixel(x, y);
      b.push_back(BYTE(c));
      b.push_back(BYTE(c >> 8));
      b.push_back(BYTE(c >> 16));
    }
    for (; written < stride; ++written) b.push_back(0);
  }
  return b;
}

constexpr std::uint32_t kFace = 0xC0C0C0;  // the toolbar's face: drawn as the background

// Six 16x16 pictures: New (a plus), Delete (a cross), Edit (a pencil stroke), Move Up and Move Down
// (arrows) and Scan (a magnifier ring).
std::uint32_t ToolbarPixel(int x, int y) {
  const int i = x / 16, px = x % 16, py = y;
  switch (i) {
    case 0: return (px >= 7 && px <= 8 && py >= 3 && py <= 12) || (py >= 7 && py <= 8 && px >= 3 && px <= 12) ? 0x008000 : kFace;
    case 1: return (std::abs(px - py) <= 1 || std::abs(px + py - 15) <= 1) && px >= 3 && px <= 12 ? 0xC00000 : kFace;
    case 2: return std::abs((15 - px) - py) <= 1 && px >= 2 && px <= 13 ? 0x000080 : kFace;
    case 3: return (py >= 3 && py <= 12 && std::abs(px - 7) <= std::max(0, py - 3) && py <= 7) ||
                           (py > 7 && py <= 12 && px >= 6 && px <= 9)
                       ? 0x000080
                       : kFace;
    case 4: return (py <= 12 && py >= 8 && std::abs(px - 7) <= std::max(0, 12 - py)) || (py >= 3 && py < 8 && px >= 6 && px <= 9)
                       ? 0x000080
                       : kFace;
    default: {
      const int dx = px - 6, dy = py - 6, r2 = dx * dx + dy * dy;
      return (r2 >= 9 && r2 <= 20) || (px >= 9 && py >= 9 && std::abs(px - py) <= 1) ? 0x404040 : kFace;
    }
  }
}

// The applet's icon: a disk with a network cable.
std::uint32_t IconPixel(int x, int y) {
  if (x >= 4 && x <= 27 && y >= 6 && y <= 19) return (y == 6 || y == 19 || x == 4 || x == 27) ? 0x000000 : 0x808080;
  if (x >= 21 && x <= 24 && y >= 15 && y <= 16) return 0x00FF00;
  if (x >= 15 && x <= 16 && y >= 20 && y <= 25) return 0x000080;
  if (y >= 25 && y <= 26 && x >= 6 && x <= 25) return 0x000080;
  return 0xFF00FF;
}

// The two octet groups of the entry dialogs, with their separators and frames (white, one box each).
std::vector<DialogItem> EntryItems() {
  std::vector<DialogItem> items = {
      {IDC_ADDRESS_FIRST - 4, WC_STATIC, u"&IP Address:", WS_VISIBLE | SS_LEFT, 7, 9, 50, 8},  // 1001
      {IDC_ADDRESS_FIRST - 2, WC_STATIC, u"Subnet &Mask:", WS_VISIBLE | SS_LEFT, 7, 29, 50, 8},  // 1003
      {1022, WC_STATIC, nullptr, WS_VISIBLE, 60, 6, 84, 13},
      {1024, WC_STATIC, nullptr, WS_VISIBLE, 60, 26, 84, 13},
  };
  for (int group = 0; group < 2; ++group) {
    const short y = short(group == 0 ? 8 : 28);
    for (int i = 0; i < 4; ++i) {
      items.push_back(DialogItem{(group == 0 ? IDC_ADDRESS_FIRST : IDC_MASK_FIRST) + i, WC_EDIT, nullptr,
                                 WS_VISIBLE | WS_TABSTOP | ES_CENTER | ES_NUMBER, short(62 + i * 21), y, 17, 10});
      if (i < 3) {
        items.push_back(DialogItem{1013 + group * 4 + i, WC_STATIC, u".", WS_VISIBLE | SS_CENTER,
                                   short(79 + i * 21), y, 4, 10});
      }
    }
  }
  items.push_back(DialogItem{IDOK, WC_BUTTON, u"OK", WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 152, 6, 50, 14});
  items.push_back(DialogItem{IDCANCEL, WC_BUTTON, u"Cancel", WS_VISIBLE | WS_TABSTOP, 152, 24, 50, 14});
  return items;
}

}  // namespace

void RegisterResources() {
  static std::once_flag once;
  std::call_once(once, [] {
    constexpr DWORD kPopup = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    ui::RegisterDialogTemplate(
        nullptr,
        DialogTemplate{netdisk::IDD_SUBNET_PAGE, u"IP Subnets", u"MS Sans Serif", 8, WS_CHILD | WS_CAPTION | DS_CONTROL,
                       0, 0, 252, 190,
                       {{netdisk::IDC_SUBNET_TEXT, WC_STATIC,
                         u"Network disks are searched for on these subnets, in this order.", WS_VISIBLE | SS_LEFT, 7, 7,
                         238, 18},
                        {netdisk::IDC_SUBNET_COMPUTER_LABEL, WC_STATIC, u"&Computer:", WS_VISIBLE | SS_LEFT, 7, 30, 40, 8},
                        {netdisk::IDC_SUBNET_COMPUTER, WC_COMBOBOX, nullptr,
                         WS_VISIBLE | WS_TABSTOP | CBS_DROPDOWNLIST, 50, 28, 120, 60},
                        {netdisk::IDC_SUBNET_LIST, WC_LISTVIEW, nullptr,
                         WS_VISIBLE | WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS, 7, 62,
                         238, 121}}});
    ui::RegisterDialogTemplate(nullptr, DialogTemplate{netdisk::IDD_ADD_SUBNET, u"Add Subnet Entry", u"MS Sans Serif",
                                                       8, kPopup, 0, 0, 209, 46, EntryItems()});
    ui::RegisterDialogTemplate(nullptr, DialogTemplate{IDD_EDIT_SUBNET, u"Edit Subnet Entry", u"MS Sans Serif", 8,
                                                       kPopup, 0, 0, 209, 46, EntryItems()});
    ui::RegisterStrings(
        nullptr,
        {{1, u"IP Address"},
         {2, u"Subnet Mask"},
         {3, u"Broadcast Address"},
         {4, u"%1!d!.%2!d!.%3!d!.%4!d!"},
         {5, u"Error"},
         {7, u"%1 is not a valid entry.  Please specify a value between %2!d! and %3!d! for this field."},
         {10, u"Information"},
         {11, u"This entry is already in the list.  No changes will be made."},
         {12, u"An entry with the same broadcast address is already in the list.  No changes will be made."},
         {13, u"Error saving the subnet information to the registry."},
         {14, u"Network Disks"},
         {15, u"Configure network disk properties."},
         {16, u"snapin.chm"},
         {17, u"Network Disks Properties"},
         {18, u"Scan for Subnets"},
         {19, u"New Subnet"},
         {20, u"Delete Subnet"},
         {21, u"Move Up"},
         {22, u"Move Down"},
         {23, u"Edit Subnet"},
         {24, u"NetDisk Client"},
         {25, u"This machine is not a network disk client.\r\n\r\nYou will not be able to set properties."}});
    ui::RegisterBitmapResource(nullptr, IDB_SUBNET_TOOLBAR, Dib(96, 16, ToolbarPixel));
    ui::RegisterIconResource(nullptr, IDI_APPLET, Dib(32, 32, IconPixel), RGB(0xFF, 0x00, 0xFF));
  });
}

}  // namespace zhk::kelocomm
