// The extension's strings, pictures and page templates, under a resource handle of its own: the module
// runs in the snapshot console's process, whose own resources use the same ids.
#include <mutex>
#include <vector>

#include "netdisk/disk_pages.h"
#include "netdisk/client_editor.h"
#include "netdisk/errors.h"
#include "netdisk/wizards/wizard_page.h"
#include "netdisk_ext/keloext.h"
#include "ui/dialogs/dialogs.h"
#include "ui/gdi/wingdi.h"
#include "ui/resources/resources.h"

namespace zhk::netdisk_ext {

namespace {

std::vector<std::pair<UINT, std::u16string>> Strings() {
  return {
      {IDS_STOP_FAILED, u"Could not stop serving the network disk."},
      {IDS_DISK_INFO_FAILED, u"Error retrieving network disk information."},
      {IDS_DESCRIPTION, u"Use the Zuruded Oroz Eraroru Extension to manage network disks."},
      {IDS_PROVIDER, u"Korvane Computer Corporation"},
      {IDS_VERSION, u"1.0"},
      {IDS_STATUS_AVAILABLE, u"Available"},
      {IDS_STATUS_CONNECTED, u"Connected"},
      {IDS_ERROR, u"Error"},
      {IDS_WARNING, u"Warning"},
      {IDS_ASK_STOP, u"Do you really want to stop serving network disk '%1'?"},
      {IDS_MENU_SERVE, u"Serve as Network Disk"},
      {IDS_MENU_SERVE_STATUS, u"Serve as a network disk"},
      {IDS_NEW_DISK_WIZARD, u"New Network Disk Wizard"},
      {IDS_MENU_STOP, u"Stop serving"},
      {IDS_MENU_STOP_STATUS, u"Stop serving this network disk"},
      {143, u"The requested operation is not implemented by the network disk software."},
      {144, u"A general failure occurred."},
      {145, u"The disk cannot be dismounted."},
      {146, u"Access denied.  Check that your computer is registered to connect to network disks on this computer."},
      {147, u"The disk is already being served."},
      {148, u"The disk is not being served."},
      {149, u"The network disk driver is not currently running."},
      {150, u"The disk is invalid."},
      {151, u"The drive is invalid."},
      {152, u"The client name is invalid."},
      {153, u"The cluster name is invalid."},
      {154, u"There is no cluster present."},
      {155, u"You are not authorized to manage this computer."},
      {156, u"The network disk is already active."},
      {157, u"The network disk is already being used."},
      {158, u"The network disk name already exists."},
      {159, u"The buffer is too small to complete the operation."},
      {160, u"The network disk name is invalid."},
      {161, u"The resource is not a cluster resource."},
      {162, u"The network disk does not exist."},
      {IDS_CODE, u"%1!x!"},
      {IDS_NONE, u"(none)"},
      {IDS_NUMBER, u"%1!d!"},
      {IDS_PAGE_INFO, u"Network Disk Info"},
      {IDS_PAGE_STATISTICS, u"Network Disk Statistics"},
      // The texts the shared page code asks by the network-disk console's ids.
      {18, u"%1!I64d! bytes"},
      {19, u"MB"},
      {20, u"GB"},
      {21, u"KB"},
      {22, u"TB"},
      {164, u"This network disk is a cluster resource."},
      {236, u"Error retrieving network disk information."},
      {165, u"This network disk is not a cluster resource."},
  };
}

// A strip of `count` pictures of `size` pixels, each a disk drive (grey box, green light) with a blue
// arrow going out (the served picture) on a red see-through background.
std::vector<BYTE> DriveStrip(int count, int size) {
  const COLORREF see_through = RGB(255, 0, 0), box = RGB(192, 192, 192), frame = RGB(0, 0, 0),
                 light = RGB(0, 160, 0), arrow = RGB(0, 0, 192);
  const int width = count * size, s = size / 16;
  std::vector<std::uint32_t> px(std::size_t(width * size), see_through);
  auto fill = [&](int x, int y, int cx, int cy, COLORREF c) {
    for (int j = y * s; j < (y + cy) * s; ++j) {
      for (int i = x * s; i < (x + cx) * s; ++i) px[std::size_t(j * width + i)] = c;
    }
  };
  for (int n = 0; n < count; ++n) {
    int x = n * 16;
    fill(x + 1, 6, 14, 7, frame);
    fill(x + 2, 7, 12, 5, box);
    fill(x + 3, 10, 3, 1, light);
    if (n == 1) {  // the second picture: served
      fill(x + 8, 2, 6, 2, arrow);
      fill(x + 12, 0, 2, 6, arrow);
    }
  }
  return zhk::ui::BuildPackedDib(width, size, 24, {}, px);
}

std::vector<BYTE> Folder(int size) {
  const int s = size / 16;
  std::vector<std::uint32_t> px(std::size_t(size * size), RGB(255, 0, 0));
  auto fill = [&](int x, int y, int cx, int cy, COLORREF c) {
    for (int j = y * s; j < (y + cy) * s; ++j) {
      for (int i = x * s; i < (x + cx) * s; ++i) px[std::size_t(j * size + i)] = c;
    }
  };
  fill(1, 3, 6, 2, RGB(160, 128, 32));
  fill(1, 5, 14, 9, RGB(232, 200, 80));
  return zhk::ui::BuildPackedDib(size, size, 24, {}, px);
}

// A copy of the network-disk console's page template `id` with the caption given, and the title line's
// ids moved to the extension's.
void RegisterVariant(HINSTANCE module, UINT id, const char16_t* caption, bool move_title) {
  const DialogTemplate* shared = zhk::ui::FindDialogTemplate(module, int(id));
  if (shared == nullptr) return;
  DialogTemplate variant = *shared;
  variant.caption = caption;
  if (move_title) {
    for (DialogItem& item : variant.items) {
      if (item.id == zhk::netdisk::IDC_TITLE) item.id = IDC_EXT_TITLE;
      if (item.id == zhk::netdisk::IDC_PAGE_ICON) item.id = IDC_EXT_PAGE_ICON;
    }
  }
  zhk::ui::RegisterDialogTemplate(module, std::move(variant));
}

}  // namespace

HINSTANCE ModuleHandle() { return AfxGetStaticModuleState()->m_hCurrentResourceHandle; }

void RegisterExtensionResources() {
  static std::once_flag once;
  std::call_once(once, [] {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    HINSTANCE module = ModuleHandle();
    // The New Network Disk wizard's and the client editor's texts and templates come first: the
    // extension's own texts replace those of the same ids (141 is "Stop serving" here).
    zhk::netdisk::RegisterWizardResources();
    zhk::netdisk::RegisterClientEditorResources();
    zhk::ui::RegisterStrings(module, Strings());
    zhk::ui::RegisterBitmapResource(module, IDB_SCOPE_IMAGES, DriveStrip(2, 16));
    zhk::ui::RegisterBitmapResource(module, IDB_RESULT_SMALL, DriveStrip(2, 16));
    zhk::ui::RegisterBitmapResource(module, IDB_RESULT_LARGE, DriveStrip(2, 32));
    zhk::ui::RegisterBitmapResource(module, IDB_FOLDER_SMALL, Folder(16));
    zhk::ui::RegisterBitmapResource(module, IDB_FOLDER_SMALL_OPEN, Folder(16));
    zhk::ui::RegisterBitmapResource(module, IDB_FOLDER_LARGE, Folder(32));
    // The snap-in's picture and the served disk page's: a drive, 32 pixels.
    zhk::ui::RegisterIconResource(module, IDI_SNAPIN, DriveStrip(1, 32), RGB(255, 0, 0));
    zhk::ui::RegisterIconResource(module, IDI_SERVED_PAGE, DriveStrip(1, 32), RGB(255, 0, 0));
    zhk::netdisk::RegisterSharedDialogs();
    zhk::netdisk::RegisterDiskPageTemplates();
    RegisterVariant(module, zhk::netdisk::IDD_SERVICE_GENERAL, u"Network Disk Info", true);
    RegisterVariant(module, zhk::netdisk::IDD_SERVICE_STATISTICS, u"Network Disk Statistics", false);
  });
}

}  // namespace zhk::netdisk_ext
