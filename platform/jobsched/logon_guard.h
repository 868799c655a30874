// What keeps password guessing at the scheduler server from stalling it: the server checks every
// logon's password outside its lock, through this guard.
//
// Admission (before the password is checked; an attempt held back is answered kJsLogonDelayed at
// once, its password unchecked, and counts as nothing):
//   - a caller (by uid) has at most in_flight_per_caller logons being checked at once;
//   - after caller_free failures in a row, a caller's next attempt is admitted only first_delay_ms
//     after its last failure, the wait doubling with each further failure up to caller_max_delay_ms;
//   - the same for the account name an attempt gives (compared without case, known or not), counted
//     across callers, after account_free failures, up to account_max_delay_ms. It holds back only
//     callers with account_hold_after failures of their own, so that a user who floods another's
//     account does not keep its owner out.
// Checks: at most hash_slots password hashes run at once, and callers with failures on record share
// all but one of them, so that one is always left to callers who have not failed; a check waits up
// to slot_wait_ms for a slot. A caller's success clears its record; a record is forgotten forget_ms after its last
// failure, and at most max_records of each kind are kept (the oldest go first).
// Reports: a caller's failures and an account's, each when they reach their free count and at every
// doubling after it, for the event log: repeated failures are seen without flooding the log.
//
// Thread-safe; times are a monotonic clock in ms that the caller gives.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/types.h"

namespace zhk::jobsched {

struct LogonGuardOptions {
  uint32_t hash_slots = 2;
  uint32_t slot_wait_ms = 10000;
  uint32_t in_flight_per_caller = 2;
  uint32_t caller_free = 5;
  uint32_t account_free = 10;
  uint32_t account_hold_after = 3;
  int64_t first_delay_ms = 1000;
  int64_t caller_max_delay_ms = 60000;
  int64_t account_max_delay_ms = 30000;
  int64_t forget_ms = 15 * 60 * 1000;
  size_t max_records = 4096;
};

class LogonGuard {
 public:
  explicit LogonGuard(LogonGuardOptions options = {}) : options_(options) {}

  // ERROR_SUCCESS when the attempt may be checked (Finish then follows), or kJsLogonDelayed.
  DWORD Admit(uid_t caller, const std::string& account, int64_t now_ms);

  // What Finish found worth the event log: failures in a row of the caller, of the account (0: none).
  struct Report {
    uint32_t caller_failures = 0;
    uint32_t account_failures = 0;
  };
  // Ends an admitted attempt: `checked` when its password was checked, `ok` when it matched.
  Report Finish(uid_t caller, const std::string& account, bool checked, bool ok, int64_t now_ms);

  // One of the hash slots for a check's lifetime, for `caller`; false when none came free in time.
  class Slot {
   public:
    Slot(LogonGuard& guard, uid_t caller);
    ~Slot();
    explicit operator bool() const { return held_; }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    LogonGuard& guard_;
    bool held_;
  };

 private:
  struct Record {
    uint32_t failures = 0;  // in a row
    int64_t last_failure_ms = 0;
    int64_t next_ms = 0;  // the first instant an attempt is admitted again
    uint32_t in_flight = 0;
  };
  template <class Key>
  Record& Find(std::map<Key, Record>& records, const Key& key, int64_t now_ms);
  template <class Key>
  void Prune(std::map<Key, Record>& records, int64_t now_ms);
  void Fail(Record& r, uint32_t free, int64_t max_delay_ms, int64_t now_ms);
  static bool Reportable(uint32_t failures, uint32_t free);

  const LogonGuardOptions options_;
  std::mutex mu_;
  std::map<uid_t, Record> callers_;
  std::map<std::u16string, Record> accounts_;  // by the folded name
  std::condition_variable slot_cv_;
  uint32_t slots_used_ = 0;
};

}  // namespace zhk::jobsched
