// The console module's resources: its string table and its pictures (the scope image strip, the
// snap-in's folder bitmaps and icon), registered once per process.
#pragma once

#include <span>

#include "netdisk/errors.h"

namespace zhk::netdisk {

void RegisterConsoleResources();
// The network-disk statuses and their strings.
std::span<const StatusString> NetworkDiskStatusTable();

}  // namespace zhk::netdisk
