// ZHKWatchdog: the watch over one snapshot that the snapshot watchdog job runs at its interval. A
// stand-in for the outside program the job names, not one of the suite's deliverables.
//
//   ZHKWatchdog NODE SNAPSHOT POOL-PERCENT DISK-PERCENT SIZE-MB ACTION
//
// Through the node's management object it reads the snapshot's own space (the blocks it keeps for
// its virtual disk, in MB), its virtual disk's capacity and its pool's capacity and free space. A
// limit is exceeded when the figure is strictly greater than it:
//   pool percent  the pool's used space (capacity less free space) as a percentage of its capacity
//   disk percent  the snapshot's own space as a percentage of its virtual disk's capacity
//   size          the snapshot's own space in MB
// A negative limit is off. Percentages are compared exactly (no rounding), sizes in 64 bits.
//
// Exit code: 0 when every limit holds; 1 when one is exceeded, after a line per exceeded limit on
// standard output and, with ACTION 1, after the snapshot was unmapped from its drive and deleted;
// 2 for bad arguments or when the figures cannot be read (or the deletion fails), with the reason on
// standard error.
#pragma once

#include <cstdio>

namespace zhk::watchdog {

// The program with its arguments (argv[0] the program's name); writes to `out` and `err`. The caller
// has initialised COM on this thread.
int WatchdogMain(int argc, char** argv, std::FILE* out, std::FILE* err);

}  // namespace zhk::watchdog
