// The tests are the module: its table and resource handle.
#include "poolres/pool_page.h"

ZHK_CLUADMEX_EXPORTS(kPoolResAdmTable)
