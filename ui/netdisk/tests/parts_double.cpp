// Stand-ins for the pages and wizards of the scope nodes (tests/parts_double.h).
#include "netdisk/tests/parts_double.h"

#include "com/server.h"
#include "netdisk/component_data.h"
#include "netdisk/page_catcher.h"
#include "netdisk/parts.h"

namespace {

std::string g_log;
std::optional<_DISK_INFO> g_served_disk;

template <int N>
HRESULT Maker(zhk::netdisk::CComponentData* owner, IPropertySheetCallback*, LONG_PTR) {
  static const char* names[] = {"security page", "subnets page", "new disk wizard", "connection wizard"};
  g_log += std::string(names[N]) + "\n";
  if (N == 2 && g_served_disk) {
    owner->PostAddServedDisk(new _DISK_INFO(*g_served_disk));
    g_served_disk.reset();
  }
  return S_OK;
}

// The module object installs the result pane, the folders' pages and the connection wizard; the
// stand-ins only add the page makers still to come (the module object runs first: its source is
// linked first).
const bool installed = [] {
  zhk::netdisk::ConsoleParts parts = zhk::netdisk::InstalledConsoleParts();
  parts.new_disk_wizard = &Maker<2>;
  zhk::netdisk::InstallConsoleParts(parts);
  return true;
}();

}  // namespace

ZHK_COM_EXPORT std::string* KeloPartsLog() { return &g_log; }
ZHK_COM_EXPORT std::optional<_DISK_INFO>* KeloPartsServedDisk() { return &g_served_disk; }
ZHK_COM_EXPORT int KeloPartsPageCount() { return zhk::netdisk::CKELOPropertyPageCatcher::Count(); }
