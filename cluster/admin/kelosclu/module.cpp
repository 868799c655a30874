// The module KeloSCluAdmEx: the six exports of its table.
#include "kelosclu/served_disk_page.h"

ZHK_CLUADMEX_EXPORTS(kKeloSCluAdmExTable)
