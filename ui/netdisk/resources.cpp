// The network-disk console's strings and pictures.
#include "netdisk/resources.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "netdisk/add_snapin_page.h"
#include "netdisk/disk_pages.h"
#include "netdisk/ids.h"
#include "ui/resources/resources.h"
#include "ui/win/app.h"

namespace zhk::netdisk {

namespace {

// Made on first use: the module object registers them while the module's statics are still being made.
std::vector<std::pair<UINT, std::u16string>> Strings() {
  // The strings 142 to 161 have no named id here: kStatusTable points to them by plain number, so
  // renumbering one means changing both tables. In the texts %1 stands for a string insert and
  // %1!d! for a number, so the caller must pass its inserts in that order and of that type.
  return {
    {IDS_DESCRIPTION, u"Use the Zuruded Oroz Eraroru to manage network disks."},
    {IDS_PROVIDER, u"Korvane Computer Corporation"},
    {IDS_VERSION, u"1.0"},
    {IDS_DISK_NUMBER, u"Disk %1!d!"},
    {IDS_SELECT_COMPUTER, u"Select computer"},
    {IDS_OUT_OF_MEMORY, u"Out of memory"},
    {IDS_ERROR, u"Error"},
    {IDS_WARNING, u"Warning"},
    {IDS_NETWORK_DISK, u"Network Disk"},
    {IDS_MENU_NEW_DISK, u"Network Disk"},
    {IDS_MENU_NEW_DISK_STATUS, u"Create a new network disk"},
    {IDS_NEW_DISK_WIZARD, u"New Network Disk Wizard"},
    {IDS_ROOT_NAME, u"Zuruded Oroz Eraroru"},
    {IDS_ROOT_TYPE, u"Root Node"},
    {IDS_ROOT_ON, u"Zuruded Oroz Eraroru on %1"},
    {IDS_ROOT_LOCAL_MACHINE, u"Zuruded Oroz Eraroru on Local Machine"},
    {IDS_INVALID_COMPUTER, u"The computer name is invalid.\r\n\r\nPlease provide a valid computer name."},
    {142, u"The requested function is not implemented by the network disk software."},
    {143, u"A general failure occurred."},
    {144, u"The disk cannot be dismounted."},
    {145, u"Access denied.  Check that your computer is registered to connect to network disks on this computer."},
    {146, u"The disk is already being served."},
    {147, u"The disk is not being served."},
    {148, u"The network disk driver is not currently running."},
    {149, u"The disk is invalid."},
    {150, u"The drive is invalid."},
    {151, u"The client name is invalid."},
    {152, u"The cluster name is invalid."},
    {153, u"There is no cluster present."},
    {154, u"You are not authorized to manage this computer."},
    {155, u"The network disk is already active."},
    {156, u"The network disk is already being used."},
    {157, u"The network disk name already exists."},
    {158, u"The buffer is too small to complete the operation."},
    {159, u"The network disk name is invalid."},
    {160, u"The resource is not a cluster resource."},
    {161, u"The network disk does not exist."},
    {IDS_QUALIFIED_DISK, u"\\\\%1\\%2"},
    {IDS_MENU_CONNECT, u"Connected Network Disk"},
    {IDS_MENU_CONNECT_STATUS, u"Connect to a served network disk."},
    {IDS_CONNECTED_FOLDER, u"Connected Network Disks"},
    {IDS_CONNECTED_FOLDER_TYPE, u"Folder"},
    {IDS_SERVED_FOLDER, u"Served Network Disks"},
    {IDS_SERVED_FOLDER_TYPE, u"Folder"},
    {IDS_CANNOT_CONNECT, u"Unable to connect to node %1."},
    {IDS_CODE, u"%1!x!"},
    {IDS_CONNECTION_WIZARD, u"Network Disk Connection Wizard"},
    {IDS_ROOT_LOCAL_CLUSTER, u"Zuruded Oroz Eraroru on Local Cluster"},
    {IDS_CLUSTER_MEMBER, u"Computer '%1' is a member of the '%2' cluster.  The cluster name will be used."},
    {IDS_UNKNOWN, u"Unknown"},
    {IDS_COLUMN_NAME, u"Name"},
    {IDS_COLUMN_DISK, u"Disk"},
    {IDS_COLUMN_CLIENT, u"Client"},
    {IDS_COLUMN_TYPE, u"Type"},
    {IDS_COLUMN_DRIVE_LETTER, u"Drive Letter"},
    {IDS_COLUMN_OWNER, u"Owner"},
    {IDS_ERROR_SERVED_LIST, u"Error enumerating the list of served network disks."},
    {IDS_ERROR_CONNECTED_LIST, u"Error enumerating the list of connected network disks."},
    {IDS_ERROR_SERVED_MEMBER, u"Error enumerating the list of served network disks on cluster member '%1'."},
    {IDS_ERROR_CONNECTED_MEMBER, u"Error enumerating the list of connected network disks on cluster member '%1'."},
    {IDS_MENU_STOP_SERVING, u"Stop serving"},
    {IDS_MENU_STOP_SERVING_STATUS, u"Stop serving the selected network disk"},
    {IDS_ASK_STOP, u"Do you really want to stop serving network disk '%1'?"},
    {IDS_DISK_IN_USE, u"Network disk '%1' is currently being used by client %2.\r\n\r\nYou must disconnect the client "
                      u"before you can stop serving the network disk."},
    {IDS_DISK_NOT_FOUND, u"Network disk %1 cannot be found.\r\n\r\nThe network disk will be removed from the list."},
    {IDS_ASK_DISCONNECT, u"Do you really wish to delete the connection to '%1'?"},
    {IDS_DISCONNECT_FAILED, u"Could not disconnect from network disk \\\\%1\\%2."},
    {IDS_STOP_FAILED, u"Could not stop serving the network disk."},
    {IDS_CONFIRMATION, u"Confirmation"},
    {IDS_BYTES, u"%1!I64d! bytes"},
    {IDS_UNIT_MB, u"MB"},
    {IDS_UNIT_GB, u"GB"},
    {IDS_UNIT_KB, u"KB"},
    {IDS_UNIT_TB, u"TB"},
    {IDS_STATUS_AVAILABLE, u"Available"},
    {IDS_STATUS_CONNECTED, u"Connected"},
    {IDS_STATUS_CONFIGURED, u"Configured"},
    {IDS_CLUSTER_RESOURCE, u"This network disk is a cluster resource."},
    {IDS_NOT_CLUSTER_RESOURCE, u"This network disk is not a cluster resource."},
    {IDS_NUMBER, u"%1!d!"},
    {IDS_CONNECTION_CONNECTING, u"Connecting"},
    {IDS_CONNECTION_CONNECTED, u"Connected"},
    {IDS_CONNECTION_DISCONNECTING, u"Disconnecting"},
    {IDS_CONNECTION_DISCONNECTED, u"Disconnected"},
    {IDS_CONNECTION_RECONNECTING, u"Reconnecting"},
    {IDS_CONNECTION_OFFLINE, u"Off-line"},
    {IDS_CONNECTION_IDLE, u"Online (Disconnected)"},
    {IDS_ERROR_DISK_INFORMATION, u"Error retrieving network disk information."},
    {IDS_NONE, u"(none)"},
    {IDS_CONNECTION_FAILED, u"Failed"},
    {IDS_STATE_UNKNOWN, u"Unknown"},
    {IDS_STATE_INHERITED, u"Inherited"},
    {IDS_STATE_INITIALIZING, u"Initializing"},
    {IDS_STATE_ONLINE, u"Online"},
    {IDS_STATE_OFFLINE, u"Offline"},
    {IDS_STATE_FAILED, u"Failed"},
    {IDS_STATE_PENDING, u"Pending"},
    {IDS_STATE_ONLINE_PENDING, u"Online Pending"},
    {IDS_STATE_OFFLINE_PENDING, u"Offline Pending"},
    {IDS_NO_CLUSTER_TOOLS,
     u"You are attempting to manage a Microsoft Cluster Services server, but you have not installed the "
     u"Microsoft Cluster Services Management Tools.\r\n\r\nYou must  install these tools before managing this "
     u"computer."},
  };
}

// The network-disk statuses (the table is not in string order).
constexpr StatusString kStatusTable[] = {
    {0xC0000001, 143}, {0xC0000002, 142}, {0xC0000259, 145}, {0xE0000010, 161}, {0xE0010001, 144},
    {0xE0010002, 145}, {0xE0010003, 146}, {0xE0010004, 147}, {0xE0010005, 148}, {0xE0010006, 149},
    {0xE0010007, 150}, {0xE0010008, 151}, {0xE0010009, 152}, {0xE001000A, 159}, {0xE001000B, 153},
    {0xE001000C, 154}, {0xE001000D, 160}, {0xE001000E, 155}, {0xE001000F, 156}, {0xE0010010, 161},
    {0xE0010011, 157}, {0xE0010012, 158},
};

// A small picture drawn in code, written out as a packed 24-bit DIB. Coordinates are in units of
// `scale` pixels.
class Picture {
 public:
  // Width and height come in units and are kept in pixels: DiskStrip(12, 2) asks for 192 by 16
  // units and gets 384 by 32 pixels, all set to the background.
  Picture(int width, int height, COLORREF background, int scale = 1)
      : w_(width * scale), h_(height * scale), scale_(scale), pixels_(std::size_t(w_ * h_), background) {}
  // Parts outside the picture are dropped, and a width or height of zero or less paints nothing,
  // so callers may draw over the edge. With scale 2, x = 3 and cx = 10 paint the pixel columns 6
  // to 25.
  void Fill(int x, int y, int cx, int cy, COLORREF c) {
    // Scaling has to come before the clipping below, because w_ and h_ are already in pixels.
    x *= scale_;
    y *= scale_;
    cx *= scale_;
    cy *= scale_;
    for (int j = std::max(y, 0); j < std::min(y + cy, h_); ++j) {
      for (int i = std::max(x, 0); i < std::min(x + cx, w_); ++i) pixels_[std::size_t(j * w_ + i)] = c;
    }
  }
  // The edges lie inside the rectangle and are one unit thick, so scale 2 gives lines of two
  // pixels. Frame(2, 0, 12, 7) touches columns 2 to 13 and rows 0 to 6, and paints over the rim of
  // a box filled before it.
  void Frame(int x, int y, int cx, int cy, COLORREF c) {
    Fill(x, y, cx, 1, c);
    Fill(x, y + cy - 1, cx, 1, c);
    Fill(x, y, 1, cy, c);
    Fill(x + cx - 1, y, 1, cy, c);
  }
  // The result is a 40-byte header followed directly by the pixel rows, with no file header in
  // front; 24-bit pixels hold their own colours, so there is no colour table between the two.
  std::vector<BYTE> PackedDib() const {
    // DIB rows take a multiple of four bytes. A width of 5 needs 15 bytes and gets (15 + 3) & ~3 =
    // 16, while a width of 16 needs 48 and gets no padding.
    const int row = (w_ * 3 + 3) & ~3;
    // The zero fill matters: header fields not written below stay 0, which for the compression
    // field means plain uncompressed pixels, and padding bytes are 0 too.
    std::vector<BYTE> dib(40 + std::size_t(row * h_), 0);
    // Copies the value in the machine's own byte order, which must be little-endian for the header
    // to be right.
    auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&dib[at], &v, 4); };
    put32(0, 40);
    put32(4, std::uint32_t(w_));
    // A positive height declares the rows to be stored bottom-up, which the row address computed
    // below has to match.
    put32(8, std::uint32_t(h_));
    // This field and the next are 16 bits wide; only the low byte is set, the high byte being 0
    // already.
    dib[12] = 1;   // planes
    dib[14] = 24;  // bits per pixel
    for (int y = 0; y < h_; ++y) {
      // The top row goes last. In a 16 by 16 picture row 0 lands at 40 + 15 * 48 = 760, and row 15
      // right after the header.
      BYTE* out = &dib[40 + std::size_t((h_ - 1 - y) * row)];
      for (int x = 0; x < w_; ++x) {
        COLORREF c = pixels_[std::size_t(y * w_ + x)];
        // DIB pixels are stored blue, green, red, the reverse of the order in which RGB() takes
        // them.
        out[x * 3] = GetBValue(c);
        out[x * 3 + 1] = GetGValue(c);
        out[x * 3 + 2] = GetRValue(c);
      }
    }
    return dib;
  }

 private:
  // These must stay declared before pixels_: members are initialised in order of declaration, and
  // the size of pixels_ is computed from w_ and h_.
  int w_, h_, scale_;
  // One colour per pixel, row by row from the top; the pixel (i, j) is at j * w_ + i.
  std::vector<COLORREF> pixels_;
};

// kMaskRed is the background of the folder and icon pictures and the mask colour given with the
// icons, so nothing meant to be seen in them should use it. kRed is a slightly darker red and
// therefore a different colour.
constexpr COLORREF kBlack = RGB(0, 0, 0), kGrey = RGB(128, 128, 128), kSilver = RGB(192, 192, 192),
                   kGreen = RGB(0, 160, 0), kBlue = RGB(0, 0, 192), kRed = RGB(208, 0, 0),
                   kYellow = RGB(224, 192, 0), kFolder = RGB(232, 200, 80), kFolderDark = RGB(160, 128, 32),
                   kWhite = RGB(255, 255, 255), kMaskRed = RGB(255, 0, 0);

// A disk drive at (x, y) in a 16 by 16 cell: a grey box with a light.
void Drive(Picture& p, int x, int y, COLORREF light) {
  // The body takes rows y + 6 to y + 12, which at y = 0 leaves rows 0 to 5 free for a mark above
  // and rows 13 to 15 for one below. The order is fill, frame, light, since later drawing covers
  // earlier.
  p.Fill(x + 1, y + 6, 14, 7, kSilver);
  p.Frame(x + 1, y + 6, 14, 7, kBlack);
  p.Fill(x + 3, y + 10, 3, 1, light);
}

// A strip of `count` disk images of 16 by 16 units of `scale` pixels: the scope strip (13 images:
// index n and its open picture n + 1) and the result pane's two strips (12 images each).
std::vector<BYTE> DiskStrip(int count, int scale) {
  // Sizes below are in units, so the same drawing code serves both the 16-pixel images and the
  // 32-pixel ones.
  Picture p(16 * count, 16, kWhite, scale);
  // 0, 1: the root: a computer over a drive.
  for (int i : {0, 1}) {
    p.Fill(i * 16 + 3, 1, 10, 5, kBlue);
    p.Frame(i * 16 + 2, 0, 12, 7, kBlack);
    // Moved down by 2, the drive takes rows 8 to 14 and stays clear of the screen, which ends at
    // row 6.
    Drive(p, i * 16, 2, kGreen);
  }
  // 1, 2: a served disk that is available: a drive with an arrow going out.
  for (int i : {1, 2}) {
    Drive(p, i * 16, 0, kGreen);
    p.Fill(i * 16 + 8, 2, 6, 2, kGreen);
    p.Fill(i * 16 + 12, 0, 2, 6, kGreen);
  }
  // 3, 4: a connected disk: a drive with a link below.
  for (int i : {3, 4}) {
    Drive(p, i * 16, 0, kGreen);
    // The stem starts at row 13, directly under the drive's last row 12, and runs into the bar on
    // row 15.
    p.Fill(i * 16 + 7, 13, 2, 3, kBlue);
    p.Fill(i * 16 + 2, 15, 12, 1, kBlue);
  }
  // 5, 6: unused (a plain drive).
  for (int i : {5, 6}) Drive(p, i * 16, 0, kGrey);
  // 7, 8: a connected disk in trouble: a drive with a red cross.
  for (int i : {7, 8}) {
    Drive(p, i * 16, 0, kRed);
    for (int k = 0; k < 5; ++k) {
      // The two strokes run towards each other and cross at k = 2, where both paint column 12 of
      // row 3.
      p.Fill(i * 16 + 10 + k, 1 + k, 1, 1, kRed);
      p.Fill(i * 16 + 14 - k, 1 + k, 1, 1, kRed);
    }
  }
  // 9, 10: a served disk not available: a grey drive with a question mark's dot and bar.
  for (int i : {9, 10}) {
    Drive(p, i * 16, 0, kGrey);
    p.Fill(i * 16 + 11, 0, 3, 1, kBlack);
    p.Fill(i * 16 + 13, 1, 1, 2, kBlack);
    p.Fill(i * 16 + 12, 3, 1, 1, kBlack);
    // Row 4 is left unpainted, which sets the dot apart from the bar.
    p.Fill(i * 16 + 12, 5, 1, 1, kBlack);
  }
  // 11, 12: a configured disk whose disk is not active: a drive with a yellow light.
  for (int i : {11, 12}) {
    // A strip of 12 ends with image 11, so image 12 is drawn only for the scope strip of 13.
    if (i < count) Drive(p, i * 16, 0, kYellow);
  }
  return p.PackedDib();
}

// The shape is laid out on a 16 by 16 grid and the size should be a multiple of 16: at 32, s is 2
// and the body becomes 28 by 18 pixels at (2, 10). Below 16, s is 0 and just the background
// remains.
std::vector<BYTE> FolderPicture(int size, bool open) {
  Picture p(size, size, kMaskRed);
  int s = size / 16;
  p.Fill(1 * s, 3 * s, 6 * s, 2 * s, kFolderDark);
  p.Fill(1 * s, 5 * s, 14 * s, 9 * s, open ? kWhite : kFolder);
  // The front flap leaves two columns on the left and three rows at the top of the white body
  // showing, which makes the folder look open.
  if (open) p.Fill(3 * s, 8 * s, 12 * s, 6 * s, kFolder);
  // Drawn last, so that the flap does not cover the outline. The picture's own scale is 1, so the
  // line stays one pixel thick at both sizes.
  p.Frame(1 * s, 5 * s, 14 * s, 9 * s, kBlack);
  return p.PackedDib();
}

std::vector<BYTE> SnapinIcon() {
  Picture p(32, 32, kMaskRed);
  p.Fill(4, 12, 24, 12, kSilver);
  p.Frame(4, 12, 24, 12, kBlack);
  p.Fill(8, 19, 6, 2, kGreen);
  p.Fill(18, 4, 10, 3, kBlue);
  p.Fill(25, 4, 3, 8, kBlue);
  p.Fill(4, 26, 24, 2, kBlue);
  return p.PackedDib();
}

// The connected disk page's picture: a drive with the link to its server.
std::vector<BYTE> ConnectedDiskIcon() {
  Picture p(32, 32, kMaskRed);
  p.Fill(4, 6, 24, 12, kSilver);
  p.Frame(4, 6, 24, 12, kBlack);
  p.Fill(8, 13, 6, 2, kGreen);
  // The stem covers rows 18 to 25, joining the box, whose last row is 17, to the bar at row 26.
  p.Fill(15, 18, 2, 8, kBlue);
  p.Fill(4, 26, 24, 2, kBlue);
  return p.PackedDib();
}

}  // namespace

// The span refers to a static table and stays valid while the module is loaded. Several statuses
// can share a string, such as 0xC0000259 and 0xE0010002 with 145, so the table cannot be read
// backwards from string to status.
std::span<const StatusString> NetworkDiskStatusTable() { return kStatusTable; }

void RegisterConsoleResources() {
  static std::once_flag once;
  // A second thread calling meanwhile waits until the first has finished, so on return everything
  // is registered. If a step throws, the flag stays unset and the next call runs all steps again.
  std::call_once(once, [] {
    // The handle current at the first call is used for all the strings and pictures below; a later
    // call under another handle adds nothing.
    HINSTANCE module = AfxGetResourceHandle();
    zhk::ui::RegisterStrings(module, Strings());
    // The count given here must cover the highest image index in use: 13 gives the indexes 0 to
    // 12, and 12 gives 0 to 11.
    zhk::ui::RegisterBitmapResource(module, IDB_SCOPE_IMAGES, DiskStrip(13, 1));
    zhk::ui::RegisterBitmapResource(module, IDB_RESULT_SMALL, DiskStrip(12, 1));
    zhk::ui::RegisterBitmapResource(module, IDB_RESULT_LARGE, DiskStrip(12, 2));
    zhk::ui::RegisterBitmapResource(module, IDB_FOLDER_SMALL, FolderPicture(16, false));
    zhk::ui::RegisterBitmapResource(module, IDB_FOLDER_SMALL_OPEN, FolderPicture(16, true));
    zhk::ui::RegisterBitmapResource(module, IDB_FOLDER_LARGE, FolderPicture(32, false));
    zhk::ui::RegisterIconResource(module, IDI_SNAPIN, SnapinIcon(), kMaskRed);
    zhk::ui::RegisterIconResource(module, IDI_CONNECTED_PAGE, ConnectedDiskIcon(), kMaskRed);
    RegisterSharedDialogs();
    RegisterSelectComputerTemplate();
    RegisterDiskPageTemplates();
  });
}

}  // namespace zhk::netdisk
