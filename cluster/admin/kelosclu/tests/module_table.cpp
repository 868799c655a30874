// The tests are the module: its table and resource handle.
#include "kelosclu/served_disk_page.h"

ZHK_CLUADMEX_EXPORTS(kKeloSCluAdmExTable)
