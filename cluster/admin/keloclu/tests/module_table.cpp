// The tests are the module: its table and resource handle.
#include "keloclu/disk_page.h"

ZHK_CLUADMEX_EXPORTS(kKeloCCluAdmExTable)
