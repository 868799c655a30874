/*
 * Decides when a logon attempt may have its password checked, from failure records kept per caller
 * and per account. An attempt passes Admit, which counts it in flight, holds a Slot while the
 * password is hashed, and ends in Finish, which takes it out of flight and records the outcome.
 * Each Admit that answers ERROR_SUCCESS needs its Finish, or the caller's in_flight stays raised
 * and its record cannot be pruned. One mutex covers both maps and the slot count.
 */
#include "jobsched/logon_guard.h"

#include <algorithm>
#include <chrono>

#include "base/strings.h"
#include "base/winerror.h"
#include "jobsched/jobsched_rpc.h"

namespace zhk::jobsched {

// Makes room for a new record: forgotten ones go first, then those with the oldest last failure
// until the map is below max_records. A record in flight stays, because Finish still has to count
// it down, so the map can grow past the limit.
template <class Key>
void LogonGuard::Prune(std::map<Key, Record>& records, int64_t now_ms) {
  std::erase_if(records, [&](const auto& entry) {
    return entry.second.in_flight == 0 && now_ms - entry.second.last_failure_ms > options_.forget_ms;
  });
  while (records.size() >= options_.max_records) {
    auto oldest = records.end();
    for (auto it = records.begin(); it != records.end(); ++it) {
      if (it->second.in_flight == 0 &&
          (oldest == records.end() || it->second.last_failure_ms < oldest->second.last_failure_ms)) {
        oldest = it;
      }
    }
    if (oldest == records.end()) break;  // every one has a check going: they end soon
    records.erase(oldest);
  }
}

// The record of `key`, made when there is none; one whose last failure is older than forget_ms
// starts again from no failure.
template <class Key>
LogonGuard::Record& LogonGuard::Find(std::map<Key, Record>& records, const Key& key, int64_t now_ms) {
  auto it = records.find(key);
  if (it == records.end()) {
    // Pruning comes before the insertion: the new record has no failure and nothing in flight yet,
    // and would itself be the first to go.
    if (records.size() >= options_.max_records) Prune(records, now_ms);
    return records[key];
  }
  Record& r = it->second;
  if (r.failures && now_ms - r.last_failure_ms > options_.forget_ms) {
    r.failures = 0;
    r.next_ms = 0;
  }
  return r;
}

DWORD LogonGuard::Admit(uid_t caller, const std::string& account, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  Record& c = Find(callers_, caller, now_ms);
  bool held = c.in_flight >= options_.in_flight_per_caller ||
              (c.failures >= options_.caller_free && now_ms < c.next_ms);
  if (!held && c.failures >= options_.account_hold_after) {
    // A plain lookup instead of Find, so that asking about a name without failures makes no
    // record.
    auto it = accounts_.find(FoldCase(FromUtf8(account)));
    held = it != accounts_.end() && it->second.failures >= options_.account_free && now_ms < it->second.next_ms;
  }
  if (held) {
    if (c.failures == 0 && c.in_flight == 0) callers_.erase(caller);
    return kJsLogonDelayed;
  }
  ++c.in_flight;
  return ERROR_SUCCESS;
}

void LogonGuard::Fail(Record& r, uint32_t free, int64_t max_delay_ms, int64_t now_ms) {
  ++r.failures;
  r.last_failure_ms = now_ms;
  if (r.failures >= free) {
    // With the default options a caller's failure 5 sets a wait of 1000 ms, failure 6 one of 2000,
    // and failure 11 one of 64000, cut to 60000. At most 30 doublings keep the shift within 64
    // bits.
    uint32_t doublings = std::min<uint32_t>(r.failures - free, 30);
    r.next_ms = now_ms + std::min<int64_t>(options_.first_delay_ms << doublings, max_delay_ms);
  }
}

bool LogonGuard::Reportable(uint32_t failures, uint32_t free) {
  // With free 5, failures 5, 10, 20 and 40 are reported; 15 is not, since 15 / 5 = 3 is no power
  // of two.
  if (free == 0 || failures < free || failures % free != 0) return false;
  uint32_t times = failures / free;
  return (times & (times - 1)) == 0;
}

LogonGuard::Report LogonGuard::Finish(uid_t caller, const std::string& account, bool checked, bool ok,
                                      int64_t now_ms) {
  Report report;
  std::lock_guard<std::mutex> lock(mu_);
  Record& c = Find(callers_, caller, now_ms);
  if (c.in_flight) --c.in_flight;
  if (checked && ok) {
    c.failures = 0;
    c.next_ms = 0;
  } else if (checked) {
    Fail(c, options_.caller_free, options_.caller_max_delay_ms, now_ms);
    if (Reportable(c.failures, options_.caller_free)) report.caller_failures = c.failures;
    Record& a = Find(accounts_, FoldCase(FromUtf8(account)), now_ms);
    Fail(a, options_.account_free, options_.account_max_delay_ms, now_ms);
    if (Reportable(a.failures, options_.account_free)) report.account_failures = a.failures;
  }
  if (c.failures == 0 && c.in_flight == 0) callers_.erase(caller);
  return report;
}

LogonGuard::Slot::Slot(LogonGuard& guard, uid_t caller) : guard_(guard) {
  std::unique_lock<std::mutex> lock(guard_.mu_);
  auto it = guard_.callers_.find(caller);
  const bool failing = it != guard_.callers_.end() && it->second.failures > 0;
  // With 2 hash slots, a caller with failures waits until none is in use, any other until fewer
  // than 2 are.
  const uint32_t slots = guard_.options_.hash_slots - (failing && guard_.options_.hash_slots > 1 ? 1 : 0);
  held_ = guard_.slot_cv_.wait_for(lock, std::chrono::milliseconds(guard_.options_.slot_wait_ms),
                                   [&] { return guard_.slots_used_ < slots; });
  if (held_) ++guard_.slots_used_;
}

LogonGuard::Slot::~Slot() {
  if (!held_) return;
  {
    std::lock_guard<std::mutex> lock(guard_.mu_);
    --guard_.slots_used_;
  }
  // Waking just one could pick a failing caller whose lower limit is still not met, and leave
  // asleep one that could run.
  guard_.slot_cv_.notify_all();  // waiters of both kinds
}

}  // namespace zhk::jobsched
