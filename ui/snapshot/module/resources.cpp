// The snapshot console's string table and its pictures. The pictures are drawn here, pixel by pixel,
// into packed DIBs: a computer for the root, a stack of disks for a pool, one disk for a virtual disk,
// a disk with a clock face for a snapshot; the open picture of each has a highlighted top edge.
#include "snapshot/module/resources.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "snapshot/error_dlg.h"
#include "ui/gdi/wingdi.h"
#include "ui/mfc/afxwin.h"
#include "ui/resources/resources.h"
#include "win32/message.h"

namespace zhk::snapshot {
namespace {

// Supplies the console's texts and pictures, which are built in memory and entered in the
// process's resource tables under the module's handle. RegisterSnapinResources does this once;
// LoadConsoleString calls it before each lookup, so a text can be asked for at any time, and the
// two format functions go through LoadConsoleString in turn. Pictures start as a Canvas filled
// with a mask colour, are painted with filled rectangles, and end as packed DIBs. Marks such as
// %1!s! and %1!lu! in the texts are filled by the format functions, so their numbers and types
// must match what callers pass.
const std::vector<std::pair<UINT, std::u16string>> kStrings = {
    {IDS_SNAPIN_DESCRIPTION, u"Use the Vovadere Roruvez to manage pools, virtual disks, and snapshots."},
    {IDS_SNAPIN_PROVIDER, u"Korvane Computer Corporation"},
    {IDS_SNAPIN_VERSION, u"1.00.020"},
    {IDS_TYPE_POOL, u"Pool"},
    {IDS_TYPE_VIRTUAL_DISK, u"Virtual Disk"},
    {IDS_TYPE_SNAPSHOT, u"Snapshot"},
    {IDS_DELETE_CAPTION, u"Delete object"},
    {IDS_DELETE_QUESTION, u"Deleting this object will permanently remove all data.  Are you sure you want to continue?"},
    {IDS_ROOT_PREFIX, u"Vovadere Roruvez on "},
    {IDS_TYPE_ROOT, u"Root Node"},
    {IDS_UNIT_LOCAL, u"Local"},
    {IDS_UNIT_SHARED, u"Shared"},
    {IDS_UNIT_NETWORK, u"Network"},
    {IDS_LOCAL_MACHINE, u"Local Machine"},
    {IDS_ERROR_CAPTION, u"Error"},
    {IDS_SIZE_MB, u"%1!lu! MB"},
    {IDS_DRIVE_SUFFIX, u" (%1!s!)"},
    {IDS_OBJECT_INFO_FAILED, u"Unable to get information about the selected object."},
    {IDS_LIST_FAILED, u"Unable to get list of existing resources."},
    {IDS_CONNECT_NODE_FAILED, u"Unable to connect to node %1!s!"},
    {IDS_WARNING_CAPTION, u"Warning"},
    {IDS_CLUSTER_MEMBER, u"Computer '%1' is a member of the '%2' cluster.  The cluster name will be used."},
    {IDS_LOCAL_CLUSTER, u"Local Cluster"},
    {IDS_CONNECT_LOCAL_FAILED, u"Unable to connect to local node."},
    {IDS_CAPACITY_KB, u"%1!d! KB"},
    {IDS_CAPACITY_MB, u"%1!d! MB"},
    {IDS_CAPACITY_GB, u"%1!d! GB"},
    {IDS_CAPACITY_TB, u"%1!d! TB"},
    {IDS_NO_CLUSTER_TOOLS,
     u"You are attempting to manage a Microsoft Cluster Services server, but you have not installed the Microsoft "
     u"Cluster Services Management Tools.\r\n\r\nYou must  install these tools before managing this computer."},
    {IDS_UNIT_PREFIX, u"Disk "},
    {IDS_NO_UNIT_SELECTED, u"Invalid number of storage units selected."},
    {IDS_COLUMN_UNIT, u"Unit"},
    {IDS_COLUMN_UNIT_CAPACITY, u"Capacity"},
    {IDS_COLUMN_UNIT_TYPE, u"Type"},
    {IDS_COLUMN_NAME, u"Name"},
    {IDS_COLUMN_TYPE, u"Type"},
    {IDS_COLUMN_CAPACITY, u"Capacity"},
    {IDS_COLUMN_DELSPACE, u"Delspace"},
    {IDS_COLUMN_REMOVABLE, u"Removable"},
    {IDS_COLUMN_CREATED, u"Created"},
    {IDS_COLUMN_FAMILY, u"Family"},
    {IDS_COLUMN_FREE, u"Free"},
    {IDS_SELECT_COMPUTER_TITLE, u"Select computer"},
    {IDS_INVALID_COMPUTER, u"The computer name is invalid.\r\n\r\nPlease provide a valid computer name."},
    {IDS_SEGMENT_KB, u"%1!lu! KB"},
    {IDS_NO_UNITS_AVAILABLE, u"There are no storage units available."},
    {IDS_DRIVES_FAILED, u"Unable to find out which drive letters are available."},
    {IDS_UNMAP_FAILED, u"Unable to unmap drive letter."},
    {IDS_STATISTICS_FAILED, u"Unable to get I/O statistics for the pool."},
    {IDS_DELETE_POOL_FAILED, u"Unable to delete pool."},
    {IDS_DELETE_DISK_FAILED, u"Unable to delete virtual disk or snapshot."},
    {IDS_FORMAT_FAILED, u"Unable to format virtual disk."},
    {IDS_FORMAT_QUESTION, u"Formatting this virtual disk will delete all the data on it.\r\n\r\n Do you want to continue?"},
    {IDS_FORMAT_CAPTION, u"Format Virtual Disk"},
    {IDS_NEW_VIRTUAL_DISK_WIZARD, u"New Virtual Disk Wizard"},
    {IDS_DELETE_DISK_WARNING,
     u"Deleting this virtual disk will unmap the drive letter and delete all the data on it.\r\nDo you want to continue?"},
    {IDS_DELETE_WARNING_CAPTION, u"Warning"},
    {IDS_NEW_POOL_WIZARD, u"New Pool Wizard"},
    {IDS_NEW_SNAPSHOT_WIZARD, u"New Snapshot Wizard"},
    {IDS_DELETE_SNAPSHOT_WARNING,
     u"Deleting this snapshot will unmap the drive letter and erase all the data on it.\r\nDo you want to continue?"},
    {IDS_AN_ERROR_OCCURRED, u"An error occurred."},
    {IDS_ADD_UNITS_CAPTION, u"Add Storage Units"},
    {IDS_UNITS_ADDED, u"Storage unit(s) successfully added."},
    {IDS_ADD_UNITS_FAILED, u"Unable to add storage unit."},
    {IDS_LOCAL_MACHINE_UPPER, u"LOCAL MACHINE"},
    {IDS_COLUMN_OWNER, u"Owner"},
    {IDS_DISK_NUMBER, u"%1!d!"},
    {IDS_NO_DRIVE, u"(none)"},
    {IDS_UNMAP_CAPTION, u"Confirmation"},
    {IDS_UNMAP_QUESTION, u"Do you really wish to unmap drive letter %1!s! from disk '%2!s!'?"},
    {IDS_SCHEDULES_NOT_REMOVED,
     u"An error occurred while removing scheduled snapshots from the recently deleted virtual disk.\nOne or more "
     u"scheduled snapshot might still be registered with the Windows schedule service."},
};

// Red sits in the lowest byte and blue in the third, as COLORREF wants: Rgb(0, 0, 160) is
// 0xA00000. Parts must lie within 0 to 255, or they spill into the next colour.
constexpr COLORREF Rgb(int r, int g, int b) { return COLORREF(r | g << 8 | b << 16); }

// A canvas of `w` by `h` COLORREF pixels filled with the mask colour.
struct Canvas {
  int w, h;
  // Row by row from the top, with pixel (x, y) at index y * w + x.
  std::vector<std::uint32_t> px;
  Canvas(int w, int h, COLORREF mask) : w(w), h(h), px(std::size_t(w * h), mask) {}
  // Both corners are included, so Fill(3, 6, 3, 7, c) paints two pixels. Parts outside the canvas
  // are skipped, and a second corner before the first paints nothing.
  void Fill(int x0, int y0, int x1, int y1, COLORREF c) {
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        if (x >= 0 && y >= 0 && x < w && y < h) px[std::size_t(y * w + x)] = c;
      }
    }
  }
  // The whole area gets the edge colour first and the face then covers all but a one-pixel rim. A
  // box from 1 to 5 each way has a face of 3 by 3 pixels.
  void Box(int x0, int y0, int x1, int y1, COLORREF face, COLORREF edge) {
    Fill(x0, y0, x1, y1, edge);
    Fill(x0 + 1, y0 + 1, x1 - 1, y1 - 1, face);
  }
};

// One 16 by 16 picture of kind 0 root, 1 pool, 2 virtual disk, 3 snapshot, drawn at column `x`.
void DrawPicture(Canvas& c, int x, int kind, bool open) {
  const COLORREF edge = Rgb(0, 0, 0), grey = Rgb(192, 192, 192), blue = Rgb(0, 0, 160), light = Rgb(255, 255, 255);
  switch (kind) {
    case 0:  // a computer: a screen on a stand
      c.Box(x + 1, 1, x + 14, 10, blue, edge);
      c.Fill(x + 6, 11, x + 9, 12, grey);
      c.Box(x + 3, 13, x + 12, 15, grey, edge);
      break;
    case 1:  // a pool: three stacked disks
      // Each disk is five rows high: rows 1 to 5, 6 to 10 and 11 to 15, so they touch without
      // overlapping.
      for (int i = 0; i < 3; ++i) c.Box(x + 1, 1 + i * 5, x + 14, 5 + i * 5, Rgb(0, 128, 0), edge);
      break;
    case 2:  // a virtual disk: one disk with a light
      c.Box(x + 1, 4, x + 14, 11, grey, edge);
      c.Fill(x + 11, 9, x + 12, 9, Rgb(0, 255, 0));
      break;
    case 3:  // a snapshot: a disk with a clock face
      c.Box(x + 1, 4, x + 14, 11, grey, edge);
      // Painted after the disk, so that the face covers its middle; the two strokes that follow
      // are the hands, meeting at row 8.
      c.Box(x + 4, 2, x + 11, 13, light, edge);
      c.Fill(x + 7, 4, x + 7, 8, edge);
      c.Fill(x + 8, 8, x + 9, 8, edge);
      break;
  }
  // Row 0 is left free by every kind above, so the highlight hides no part of the picture.
  if (open) c.Fill(x, 0, x + 15, 0, Rgb(255, 255, 0));
}

// A storage unit at column `x`: a drive; kind 0 local, 1 shared (two hosts above it), 2 network (a
// cable to a socket).
void DrawUnit(Canvas& c, int x, int kind) {
  const COLORREF edge = Rgb(0, 0, 0), grey = Rgb(160, 160, 160);
  // The drive keeps to rows 8 to 14, which leaves the upper half for the marks of the shared and
  // network kinds.
  c.Box(x + 1, 8, x + 14, 14, grey, edge);
  c.Fill(x + 3, 11, x + 8, 11, Rgb(64, 64, 64));
  c.Fill(x + 12, 12, x + 12, 12, Rgb(255, 0, 0));
  if (kind == 1) {
    c.Box(x + 1, 1, x + 5, 5, Rgb(0, 0, 160), edge);
    c.Box(x + 10, 1, x + 14, 5, Rgb(0, 0, 160), edge);
    // Rows 6 and 7 bridge the gap between each host, ending at row 5, and the drive, starting at
    // row 8.
    c.Fill(x + 3, 6, x + 3, 7, edge);
    c.Fill(x + 12, 6, x + 12, 7, edge);
  } else if (kind == 2) {
    // The cable comes first because the socket, rows 0 to 3, has to cover its upper end.
    c.Fill(x + 7, 1, x + 8, 7, Rgb(255, 128, 0));
    c.Box(x + 4, 0, x + 11, 3, Rgb(255, 255, 0), edge);
  }
}

// The strip of `size`-pixel pictures: 0-7 the tree's, 8 10 12 the storage units', 9 11 13 spare
// (pool, virtual disk, snapshot again).
std::vector<BYTE> ImageStrip(int size) {
  Canvas small(16 * kScopeImageCount, 16, kScopeMaskColour);
  // Each kind takes two neighbouring places, closed then open: kind 2 is drawn at columns 64 and
  // 80, which are pictures 4 and 5.
  for (int kind = 0; kind < 4; ++kind) {
    DrawPicture(small, 32 * kind, kind, false);
    DrawPicture(small, 32 * kind + 16, kind, true);
  }
  // At i = 10 the shared unit (kind 1) lands in place 10 and the virtual disk (kind 2) in place
  // 11. The positions are image indexes, so a new picture must not shift the existing ones.
  for (int i = 8; i < kScopeImageCount; i += 2) {
    DrawUnit(small, 16 * i, (i - 8) / 2);
    DrawPicture(small, 16 * (i + 1), 1 + (i - 8) / 2, false);
  }
  if (size == 16) return zhk::ui::BuildPackedDib(small.w, small.h, 24, {}, small.px);
  // The large pictures are the small ones scaled up.
  const int f = size / 16;
  Canvas large(size * kScopeImageCount, size, kScopeMaskColour);
  for (int y = 0; y < large.h; ++y) {
    // Each small pixel becomes a square of f by f: at size 32, pixel (33, 5) is taken from (16,
    // 2).
    for (int x = 0; x < large.w; ++x) large.px[std::size_t(y * large.w + x)] = small.px[std::size_t(y / f * small.w + x / f)];
  }
  return zhk::ui::BuildPackedDib(large.w, large.h, 24, {}, large.px);
}

// The toolbar's pictures: new pool, new virtual disk, new snapshot (each with a star), format (a
// brush over a disk), map/unmap (a disk with a letter plate); a sixth, empty.
std::vector<BYTE> ToolbarStrip() {
  Canvas c(16 * 6, 16, kScopeMaskColour);
  for (int i = 0; i < 3; ++i) {
    // The root has no button, hence i + 1: the three pictures are kinds 1 to 3.
    DrawPicture(c, 16 * i, i + 1, false);
    // The star takes columns 11 to 15 of its own picture and is painted last, so that it lies on
    // top of the drawing.
    c.Fill(16 * i + 11, 0, 16 * i + 15, 4, Rgb(255, 255, 0));
    c.Fill(16 * i + 13, 0, 16 * i + 13, 4, Rgb(255, 0, 0));
  }
  DrawPicture(c, 48, 2, false);
  c.Fill(48 + 9, 0, 48 + 10, 9, Rgb(128, 64, 0));
  c.Fill(48 + 7, 10, 48 + 12, 13, Rgb(255, 0, 0));
  DrawPicture(c, 64, 2, false);
  // The plate spans columns 67 to 73, inside the fifth picture. Columns from 80 on are never
  // painted and keep the mask colour.
  c.Box(64 + 3, 0, 64 + 9, 6, Rgb(255, 255, 255), Rgb(0, 0, 0));
  c.Fill(64 + 5, 2, 64 + 7, 2, Rgb(0, 0, 0));
  c.Fill(64 + 5, 3, 64 + 5, 4, Rgb(0, 0, 0));
  return zhk::ui::BuildPackedDib(c.w, c.h, 24, {}, c.px);
}

// A 32 by 32 icon of a pool, a virtual disk or a snapshot (kind 1 to 3): the strip's picture doubled.
std::vector<BYTE> NodeIcon(int kind) {
  // This colour must equal the mask given to RegisterIconResource; otherwise the background would
  // show as magenta.
  Canvas small(16, 16, Rgb(255, 0, 255));
  DrawPicture(small, 0, kind, false);
  Canvas icon(32, 32, Rgb(255, 0, 255));
  for (int y = 0; y < 32; ++y) {
    // Halving both coordinates doubles the picture: pixel (31, 5) comes from (15, 2).
    for (int x = 0; x < 32; ++x) icon.px[std::size_t(y * 32 + x)] = small.px[std::size_t(y / 2 * 16 + x / 2)];
  }
  return zhk::ui::BuildPackedDib(32, 32, 24, {}, icon.px);
}

// A stack of three disks on a square canvas, drawn directly at the wanted size instead of being
// scaled up, so the black edges stay one pixel thick at 32 as well.
std::vector<BYTE> Folder(int size) {
  Canvas c(size, size, kFolderMaskColour);
  const int s = size / 16;
  // At size 16 the first disk covers columns 1 to 14 and rows 1 to 5; at size 32, columns 2 to 29
  // and rows 2 to 11.
  for (int i = 0; i < 3; ++i) c.Box(s, s * (1 + i * 5), s * 15 - 1, s * (6 + i * 5) - 1, Rgb(0, 128, 0), Rgb(0, 0, 0));
  return zhk::ui::BuildPackedDib(c.w, c.h, 24, {}, c.px);
}

}  // namespace

namespace {
// Atomic because SnapinResourcesRegistered reads it outside the once-guard. DllCanUnloadNow
// refuses to unload the module once it is set, and nothing here clears it.
std::atomic<bool> g_registered{false};
}  // namespace

bool SnapinResourcesRegistered() { return g_registered; }

void RegisterSnapinResources() {
  static std::once_flag once;
  // A second thread waits here until the first has finished, so no caller sees half-filled tables.
  // The body must not call LoadConsoleString, which would enter the same guard again and never
  // return.
  std::call_once(once, [] {
    // Set before the first table entry is made, so the module already counts as in use while
    // registration is under way.
    g_registered = true;
    RegisterConsoleResources();
    // Lookups ask for this handle again, so they must run under the same MFC module state as the
    // first call did.
    HINSTANCE module = AfxGetResourceHandle();
    zhk::ui::RegisterStrings(module, kStrings);
    zhk::ui::RegisterBitmapResource(module, IDB_SCOPE_IMAGES, ImageStrip(16));
    zhk::ui::RegisterBitmapResource(module, IDB_LARGE_IMAGES, ImageStrip(32));
    zhk::ui::RegisterBitmapResource(module, IDB_TOOLBAR, ToolbarStrip());
    zhk::ui::RegisterIconResource(module, IDI_POOL, NodeIcon(1), Rgb(255, 0, 255));
    zhk::ui::RegisterIconResource(module, IDI_VIRTUAL_DISK, NodeIcon(2), Rgb(255, 0, 255));
    zhk::ui::RegisterIconResource(module, IDI_SNAPSHOT, NodeIcon(3), Rgb(255, 0, 255));
    zhk::ui::RegisterBitmapResource(module, IDB_FOLDER_SMALL, Folder(16));
    zhk::ui::RegisterBitmapResource(module, IDB_FOLDER_LARGE, Folder(32));
    // The snap-in's own icon is drawn directly at 32 by 32: a green box with a smaller grey one
    // centred in it.
    Canvas icon(32, 32, Rgb(255, 0, 255));
    icon.Box(2, 4, 29, 27, Rgb(0, 128, 0), Rgb(0, 0, 0));
    icon.Box(8, 10, 23, 21, Rgb(192, 192, 192), Rgb(0, 0, 0));
    zhk::ui::RegisterIconResource(module, IDI_SNAPIN, zhk::ui::BuildPackedDib(32, 32, 24, {}, icon.px),
                                  Rgb(255, 0, 255));
  });
}

// An unknown id gives an empty string, so a caller cannot tell it from an empty text. The buffer
// holds 1023 characters and a terminator; longer texts are cut.
std::u16string LoadConsoleString(UINT id) {
  RegisterSnapinResources();
  WCHAR text[1024];
  int n = LoadStringW(AfxGetResourceHandle(), id, text, int(std::size(text)));
  return n > 0 ? std::u16string(text, std::size_t(n)) : std::u16string();
}

// The texts fill the numbered marks in order: for IDS_UNMAP_QUESTION the first is the drive letter
// and the second the disk's name.
std::u16string FormatConsoleString(UINT id, std::initializer_list<std::u16string> texts) {
  zhk::win32::FormatArgs args(texts.begin(), texts.end());
  std::u16string out;
  zhk::win32::FormatInserts(LoadConsoleString(id), &args, false, 0, &out);
  return out;
}

// For texts with a single numeric mark: IDS_SIZE_MB with 512 gives "512 MB".
std::u16string FormatConsoleNumber(UINT id, ULONG value) {
  zhk::win32::FormatArgs args{value};
  std::u16string out;
  zhk::win32::FormatInserts(LoadConsoleString(id), &args, false, 0, &out);
  return out;
}

}  // namespace zhk::snapshot
