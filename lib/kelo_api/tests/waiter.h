// A process that waits for a change on the server driver: the test program started again with
// KELO_TEST_WAITER set to a change id; it waits before main and exits 0 when its wait returned.
#pragma once

#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kelo_api/keloapi.h"

extern char** environ;

namespace kelo_test {

// Placed in a static initialiser of the test program: in the waiter, waits and exits.
inline int RunWaiterIfAsked() {
  const char* id = std::getenv("KELO_TEST_WAITER");
  if (!id) return 0;
  std::_Exit(KeloWaitForChangeNotification(ULONG(std::strtoul(id, nullptr, 10))) == 0 ? 0 : 1);
}

// Starts a waiter on `change_id`; 0 when it could not start.
inline pid_t SpawnWaiter(ULONG change_id) {
  std::string value = std::to_string(change_id);
  setenv("KELO_TEST_WAITER", value.c_str(), 1);
  char* argv[] = {const_cast<char*>("/proc/self/exe"), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ);
  unsetenv("KELO_TEST_WAITER");
  return rc == 0 ? pid : 0;
}

// The server driver's change id, 0xFFFFFFFF when it cannot be read.
inline ULONG CurrentChangeId() {
  _DISK_INFO disks[4];
  ULONG count = 0, id = 0;
  return KeloGetDiskStatus(disks, 4, &count, &id, 1) == 0 ? id : 0xFFFFFFFF;
}

}  // namespace kelo_test
