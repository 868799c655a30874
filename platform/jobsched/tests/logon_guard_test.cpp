// The logon guard on a clock of the test's own: when failures hold back their caller and their
// account, what a success clears, what it reports for the event log, the bounds on checks at once
// and on the records it keeps.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/winerror.h"
#include "jobsched/jobsched_rpc.h"
#include "jobsched/logon_guard.h"

namespace zhk::jobsched {
namespace {

// One attempt: admitted, checked, and failed (or succeeded); false when it was held back.
bool Attempt(LogonGuard& g, uid_t caller, const std::string& account, int64_t now, bool ok = false,
             LogonGuard::Report* report = nullptr) {
  if (g.Admit(caller, account, now) != ERROR_SUCCESS) return false;
  LogonGuard::Report r = g.Finish(caller, account, true, ok, now);
  if (report) *report = r;
  return true;
}

TEST(LogonGuard, FailuresDelayTheCallerDoublingUpToTheCap) {
  LogonGuard g;  // 5 free, then 1 s doubling to 60 s
  int64_t now = 1000000;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Attempt(g, 1001, "ops", now)) << i;
  EXPECT_EQ(g.Admit(1001, "ops", now), kJsLogonDelayed);
  EXPECT_EQ(g.Admit(1001, "other", now + 999), kJsLogonDelayed);  // whatever account it names
  EXPECT_TRUE(Attempt(g, 1002, "ops", now));                      // another caller is not held
  const int64_t waits[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (int64_t wait : waits) {
    EXPECT_EQ(g.Admit(1001, "x", now + wait - 1), kJsLogonDelayed) << wait;
    now += wait;
    EXPECT_TRUE(Attempt(g, 1001, "x", now)) << wait;
  }
  // A success clears the caller's record; an attempt held back counts as nothing.
  now += 60000;
  EXPECT_TRUE(Attempt(g, 1001, "ops", now, true));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Attempt(g, 1001, "mine", now)) << i;
  EXPECT_EQ(g.Admit(1001, "mine", now), kJsLogonDelayed);
  // Forgotten a quarter of an hour after the last failure.
  EXPECT_TRUE(Attempt(g, 1001, "mine", now + 15 * 60 * 1000 + 1));
}

TEST(LogonGuard, AnAccountsFailuresHoldBackOnlyCallersThatFailThemselves) {
  LogonGuard g;  // 10 free per account; it holds back callers with 3 failures of their own
  const int64_t now = 5000000;
  for (uid_t u = 2000; u < 2010; ++u) EXPECT_TRUE(Attempt(g, u, "OPS", now));  // ten users, once each
  EXPECT_TRUE(Attempt(g, 2000, "ops", now));   // its second failure: not held yet
  EXPECT_TRUE(Attempt(g, 2000, "ops", now));   // its third
  EXPECT_EQ(g.Admit(2000, "Ops", now), kJsLogonDelayed);
  EXPECT_EQ(g.Admit(2000, "Ops", now + 3999), kJsLogonDelayed);  // 12 failures: 1 s doubled twice
  EXPECT_TRUE(Attempt(g, 2000, "other", now));  // other accounts are not held
  EXPECT_TRUE(Attempt(g, 3000, "ops", now, true));  // its owner, who did not fail, logs on
  EXPECT_TRUE(Attempt(g, 2001, "ops", now));    // one with a single failure of its own is admitted
  EXPECT_TRUE(Attempt(g, 2000, "ops", now + 16000));
}

TEST(LogonGuard, ReportsAtTheFreeCountAndEachDoubling) {
  LogonGuardOptions o;
  o.first_delay_ms = 0;  // no waits: every attempt is checked
  LogonGuard g(o);
  std::vector<uint32_t> caller, account;
  for (int i = 0; i < 40; ++i) {
    LogonGuard::Report r;
    ASSERT_TRUE(Attempt(g, 1001, "ops", 1000, false, &r)) << i;
    if (r.caller_failures) caller.push_back(r.caller_failures);
    if (r.account_failures) account.push_back(r.account_failures);
  }
  EXPECT_EQ(caller, (std::vector<uint32_t>{5, 10, 20, 40}));
  EXPECT_EQ(account, (std::vector<uint32_t>{10, 20, 40}));
}

TEST(LogonGuard, ChecksAtOnceAreBounded) {
  LogonGuardOptions o;
  o.slot_wait_ms = 50;
  LogonGuard g(o);  // two hash slots
  // Per caller: two at once; a third waits for neither but is held back.
  ASSERT_EQ(g.Admit(1001, "ops", 0), ERROR_SUCCESS);
  ASSERT_EQ(g.Admit(1001, "ops", 0), ERROR_SUCCESS);
  EXPECT_EQ(g.Admit(1001, "ops", 0), kJsLogonDelayed);
  g.Finish(1001, "ops", false, false, 0);  // not checked: counts as no failure
  EXPECT_EQ(g.Admit(1001, "ops", 0), ERROR_SUCCESS);
  g.Finish(1001, "ops", true, false, 0);  // a failure on record
  // In all: two hashes at a time, of which callers with failures have one; a check waits for a
  // slot, and gives up after the wait.
  {
    LogonGuard::Slot failing(g, 1001);
    ASSERT_TRUE(failing);
    LogonGuard::Slot failing_too(g, 1001);
    EXPECT_FALSE(failing_too);
    LogonGuard::Slot clean(g, 1002);
    EXPECT_TRUE(clean);
    LogonGuard::Slot clean_too(g, 1003);
    EXPECT_FALSE(clean_too);
  }
  LogonGuard::Slot again(g, 1001);
  EXPECT_TRUE(again);
}

TEST(LogonGuard, KeepsAtMostMaxRecords) {
  LogonGuardOptions o;
  o.max_records = 64;
  LogonGuard g(o);
  // Many callers and made-up accounts, each failing often enough to be held back.
  for (uid_t u = 0; u < 1000; ++u) {
    for (int i = 0; i < 5; ++i) Attempt(g, 10000 + u, "acct" + std::to_string(u), int64_t(u));
  }
  // The newest are still held back; the oldest were let go to keep the bound.
  EXPECT_EQ(g.Admit(10999, "acct999", 999), kJsLogonDelayed);
  EXPECT_EQ(g.Admit(10000, "acct0", 999), ERROR_SUCCESS);
}

}  // namespace
}  // namespace zhk::jobsched
