// The completion work of one shop-list transfer, as the pool-bind thread calls it for transfers
// that completed while their pool was being bound. Kept alone in its file so that a build that
// supplies its own routine of this name links without it.
#include "snapshot_disk/blockio/shop.h"

void shoplistEntryPost(PIRP irp) { ShopRunEntryPost(irp); }
