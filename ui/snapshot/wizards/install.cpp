// The wizards as the console's makers of wizard pages.
#include "snapshot/module/component_data.h"
#include "snapshot/wizards/wizards.h"

namespace zhk::snapshot {

void InstallWizardMakers() {
  SnapshotPageMakers makers = InstalledPageMakers();
  makers.new_pool_wizard = &LaunchNewPoolWizard;
  InstallPageMakers(makers);
}

}  // namespace zhk::snapshot
