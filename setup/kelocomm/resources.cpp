// The applet's templates, string table and pictures.
#include <cstdint>
#include <mutex>
#include <vector>

#include "netdisk/subnet_page.h"
#include "setup/kelocomm/kelocomm.h"
#include "ui/controls/commctrl.h"
#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"
#include "ui/mfc/afxwin.h"
#include "ui/resources/resources.h"

namespace zhk::kelocomm {
namespace {

// Writes the low byte first, as the DIB header needs on a machine of either byte order: 0x00000028
// becomes 28 00 00 00.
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
  // The fields of a BITMAPINFOHEADER in order: its size of 40 bytes, width, height, one plane, 24
  // bits per pixel, and six zero fields, which include the compression (none).
  Put32(&b, 40);
  Put32(&b, std::uint32_t(width));
  Put32(&b, std::uint32_t(height));
  Put16(&b, 1);
  Put16(&b, 24);
  for (int i = 0; i < 6; ++i) Put32(&b, 0);
  // DIB rows are padded to a multiple of 4 bytes: a width of 5 needs 15 bytes and gets 16, while a
  // width of 32 needs 96 and gets no padding.
  const int stride = (width * 3 + 3) & ~3;
  // A positive height in the header means that the bottom row is stored first, so y runs downwards
  // from the last row.
  for (int y = height - 1; y >= 0; --y) {
    int written = 0;
    for (int x = 0; x < width; ++x, written += 3) {
      const std::uint32_t c = pixel(x, y);
      // The low byte of 0xRRGGBB is blue, which gives the blue, green, red order that a 24-bit DIB
      // uses.
      b.push_back(BYTE(c));
      b.push_back(BYTE(c >> 8));
      b.push_back(BYTE(c >> 16));
    }
    for (; written < stride; ++written) b.push_back(0);
  }
  return b;
}

// The applet's icon: a disk with a network cable.
std::uint32_t IconPixel(int x, int y) {
  if (x >= 4 && x <= 27 && y >= 6 && y <= 19) return (y == 6 || y == 19 || x == 4 || x == 27) ? 0x000000 : 0x808080;
  if (x >= 21 && x <= 24 && y >= 15 && y <= 16) return 0x00FF00;
  // The cable starts at row 20, just below the disk's bottom edge at row 19, and meets the
  // horizontal piece at row 25.
  if (x >= 15 && x <= 16 && y >= 20 && y <= 25) return 0x000080;
  if (y >= 25 && y <= 26 && x >= 6 && x <= 25) return 0x000080;
  // The background must stay equal to the RGB value handed to RegisterIconResource with this
  // picture.
  return 0xFF00FF;
}

}  // namespace

void RegisterResources() {
  static std::once_flag once;
  // NewInquire and DblClk both come through here, and later calls do nothing. If the registration
  // throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    HINSTANCE module = AfxGetResourceHandle();
    netdisk::RegisterSubnetPageTemplates(module, IDD_EDIT_SUBNET);
    // These ids are repeated as IDS_ constants in kelocomm.h and as the tip numbers in Flavour;
    // change them together. The texts with %1 are message templates whose inserts must keep their
    // numbers and types.
    ui::RegisterStrings(
        module,
        {{1, u"IP Address"},
         {2, u"Subnet Mask"},
         {3, u"Broadcast Address"},
         {4, u"%1!d!.%2!d!.%3!d!.%4!d!"},
         {5, u"Error"},
         {7, u"%1 is not a valid entry.  Please specify a value between %2!d! and %3!d! for this field."},
         {8, u"%1 is not a valid subnet mask.  Please specify a mask such as 255.255.0.0 or 255.255.255.0."},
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
    ui::RegisterBitmapResource(module, IDB_SUBNET_TOOLBAR, netdisk::SubnetToolbarPicture());
    ui::RegisterIconResource(module, IDI_APPLET, Dib(32, 32, IconPixel), RGB(0xFF, 0x00, 0xFF));
  });
}

}  // namespace zhk::kelocomm
