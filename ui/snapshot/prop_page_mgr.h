// The console's list of open pages: the one every console module shares (common/page_registry.h).
#pragma once

#include "common/page_registry.h"

namespace zhk::snapshot {
using zhk::common::CPropPageMgr;
using zhk::common::ThePropPageMgr;
}  // namespace zhk::snapshot
