// Stopping a cluster service in a test without stalling the cluster database with it.
#pragma once

#include <signal.h>
#include <sqlite3.h>
#include <sys/types.h>

#include <string>

namespace zhk::e2e {

// SIGSTOP of the process `pid` (a cluster service) while this process holds the write lock of the
// SQLite cluster database `database`, so that it is stopped outside its writes. A service stopped
// inside a write would keep the lock and stall the database for every node, which moves no group
// and declares nobody down: a stall of the database, not a lost node. False (and nothing stopped)
// when the lock could not be had within 10 s.
inline bool StopOutsideDatabaseWrites(pid_t pid, const std::string& database) {
  sqlite3* outside = nullptr;
  if (sqlite3_open(database.c_str(), &outside) != SQLITE_OK) {
    sqlite3_close(outside);
    return false;
  }
  sqlite3_busy_timeout(outside, 10000);
  const bool locked = sqlite3_exec(outside, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  const bool stopped = locked && kill(pid, SIGSTOP) == 0;
  if (locked) sqlite3_exec(outside, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(outside);
  return stopped;
}

}  // namespace zhk::e2e
