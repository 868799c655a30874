// The wizards as the console's makers of wizard pages.
#include "snapshot/module/component_data.h"
#include "snapshot/wizards/wizards.h"

namespace zhk::snapshot {

void InstallWizardMakers() {
  SnapshotPageMakers makers = InstalledPageMakers();
  makers.new_pool_wizard = &LaunchNewPoolWizard;
  makers.new_virtual_disk_wizard = &LaunchNewVirtualDiskWizard;
  makers.new_snapshot_wizard = &LaunchNewSnapshotWizard;
  InstallPageMakers(makers);
}

}  // namespace zhk::snapshot
