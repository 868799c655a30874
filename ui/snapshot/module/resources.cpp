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
};

constexpr COLORREF Rgb(int r, int g, int b) { return COLORREF(r | g << 8 | b << 16); }

// A canvas of `w` by `h` COLORREF pixels filled with the mask colour.
struct Canvas {
  int w, h;
  std::vector<std::uint32_t> px;
  Canvas(int w, int h, COLORREF mask) : w(w), h(h), px(std::size_t(w * h), mask) {}
  void Fill(int x0, int y0, int x1, int y1, COLORREF c) {
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        if (x >= 0 && y >= 0 && x < w && y < h) px[std::size_t(y * w + x)] = c;
      }
    }
  }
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
      for (int i = 0; i < 3; ++i) c.Box(x + 1, 1 + i * 5, x + 14, 5 + i * 5, Rgb(0, 128, 0), edge);
      break;
    case 2:  // a virtual disk: one disk with a light
      c.Box(x + 1, 4, x + 14, 11, grey, edge);
      c.Fill(x + 11, 9, x + 12, 9, Rgb(0, 255, 0));
      break;
    case 3:  // a snapshot: a disk with a clock face
      c.Box(x + 1, 4, x + 14, 11, grey, edge);
      c.Box(x + 4, 2, x + 11, 13, light, edge);
      c.Fill(x + 7, 4, x + 7, 8, edge);
      c.Fill(x + 8, 8, x + 9, 8, edge);
      break;
  }
  if (open) c.Fill(x, 0, x + 15, 0, Rgb(255, 255, 0));
}

std::vector<BYTE> ScopeStrip() {
  Canvas c(16 * kScopeImageCount, 16, kScopeMaskColour);
  for (int kind = 0; kind < 4; ++kind) {
    DrawPicture(c, 32 * kind, kind, false);
    DrawPicture(c, 32 * kind + 16, kind, true);
  }
  // Pictures 8 to 13 are spare: the pool, disk and snapshot again, for the result pane.
  for (int i = 8; i < kScopeImageCount; ++i) DrawPicture(c, 16 * i, 1 + (i - 8) % 3, false);
  return zhk::ui::BuildPackedDib(c.w, c.h, 24, {}, c.px);
}

std::vector<BYTE> Folder(int size) {
  Canvas c(size, size, kFolderMaskColour);
  const int s = size / 16;
  for (int i = 0; i < 3; ++i) c.Box(s, s * (1 + i * 5), s * 15 - 1, s * (6 + i * 5) - 1, Rgb(0, 128, 0), Rgb(0, 0, 0));
  return zhk::ui::BuildPackedDib(c.w, c.h, 24, {}, c.px);
}

}  // namespace

namespace {
std::atomic<bool> g_registered{false};
}  // namespace

bool SnapinResourcesRegistered() { return g_registered; }

void RegisterSnapinResources() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_registered = true;
    RegisterConsoleResources();
    HINSTANCE module = AfxGetResourceHandle();
    zhk::ui::RegisterStrings(module, kStrings);
    zhk::ui::RegisterBitmapResource(module, IDB_SCOPE_IMAGES, ScopeStrip());
    zhk::ui::RegisterBitmapResource(module, IDB_FOLDER_SMALL, Folder(16));
    zhk::ui::RegisterBitmapResource(module, IDB_FOLDER_LARGE, Folder(32));
    Canvas icon(32, 32, Rgb(255, 0, 255));
    icon.Box(2, 4, 29, 27, Rgb(0, 128, 0), Rgb(0, 0, 0));
    icon.Box(8, 10, 23, 21, Rgb(192, 192, 192), Rgb(0, 0, 0));
    zhk::ui::RegisterIconResource(module, IDI_SNAPIN, zhk::ui::BuildPackedDib(32, 32, 24, {}, icon.px),
                                  Rgb(255, 0, 255));
  });
}

std::u16string LoadConsoleString(UINT id) {
  RegisterSnapinResources();
  WCHAR text[1024];
  int n = LoadStringW(AfxGetResourceHandle(), id, text, int(std::size(text)));
  return n > 0 ? std::u16string(text, std::size_t(n)) : std::u16string();
}

std::u16string FormatConsoleString(UINT id, std::initializer_list<std::u16string> texts) {
  zhk::win32::FormatArgs args(texts.begin(), texts.end());
  std::u16string out;
  zhk::win32::FormatInserts(LoadConsoleString(id), &args, false, 0, &out);
  return out;
}

std::u16string FormatConsoleNumber(UINT id, ULONG value) {
  zhk::win32::FormatArgs args{value};
  std::u16string out;
  zhk::win32::FormatInserts(LoadConsoleString(id), &args, false, 0, &out);
  return out;
}

}  // namespace zhk::snapshot
