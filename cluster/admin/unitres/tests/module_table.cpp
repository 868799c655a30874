// The tests are the module: its table and resource handle.
#include "unitres/unit_page.h"

ZHK_CLUADMEX_EXPORTS(kUnitResAdmTable)
