// What the module "snapshot" adds to the console's library: its wizards, installed when it loads.
#include "snapshot/wizards/wizards.h"

namespace {
const bool g_installed = [] {
  zhk::snapshot::InstallWizardMakers();
  return true;
}();
}  // namespace
