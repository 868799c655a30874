// The module KeloCCluAdmEx: the six exports of its table.
#include "keloclu/disk_page.h"

ZHK_CLUADMEX_EXPORTS(kKeloCCluAdmExTable)
