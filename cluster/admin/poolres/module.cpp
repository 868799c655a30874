// The module PoolResAdm: the six exports of its table.
#include "poolres/pool_page.h"

ZHK_CLUADMEX_EXPORTS(kPoolResAdmTable)
