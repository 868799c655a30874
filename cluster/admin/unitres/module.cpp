// The module UnitResAdm: the six exports of its table.
#include "unitres/unit_page.h"

ZHK_CLUADMEX_EXPORTS(kUnitResAdmTable)
