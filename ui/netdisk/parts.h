// What the console's spine hands to the pieces built on it: the result pane's component of a view and
// the property pages and wizards of the scope nodes. Each piece installs its maker once, when the module
// loads; a maker not installed answers E_NOTIMPL.
#pragma once

#include "console/api/mmc.h"

namespace zhk::netdisk {

class CComponentData;

struct ConsoleParts {
  // A new component of one view, holding a reference on `owner`; answers its IComponent.
  HRESULT (*create_component)(CComponentData* owner, IComponent** component) = nullptr;
  // The pages of a sheet: each maker adds its pages to `callback`; `handle` is MMC's notification
  // handle of the sheet.
  using PageMaker = HRESULT (*)(CComponentData* owner, IPropertySheetCallback* callback, LONG_PTR handle);
  PageMaker security_page = nullptr;        // served-disks folder: the registered clients
  PageMaker subnets_page = nullptr;         // connected-disks folder: the IP subnets
  PageMaker new_disk_wizard = nullptr;      // the New Network Disk wizard
  PageMaker connection_wizard = nullptr;    // the Network Disk Connection wizard
};

void InstallConsoleParts(const ConsoleParts& parts);
const ConsoleParts& InstalledConsoleParts();

}  // namespace zhk::netdisk
