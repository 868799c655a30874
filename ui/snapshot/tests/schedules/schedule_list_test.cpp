// The schedule list against ShotSched's recording double: what each edit does to the Schedule service's
// jobs when it is applied, and that a failed call loses no schedule and is tried again.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shotsched/testing/shotsched_double.h"
#include "snapshot/schedules/schedule_list.h"

namespace zhk::snapshot {
namespace {

using zhk::shotsched::testing::GuidName;
using zhk::shotsched::testing::ScheduleDouble;
using zhk::shotsched::testing::TestGuid;
using zhk::shotsched::testing::TheScheduleDouble;

// Monday is bit 0 of the mask, Saturday bit 5 and Sunday bit 6, so 0x41 is Sunday (64) plus Monday
// (1). The logged calls and the helpers below print the mask in decimal, which is why the
// expectations say 65.
constexpr ULONG kSunMon = 0x41, kEveryDay = 127;

// What is not set here stays zero. The GUID inside a job handed to UpdateByGuid does not rename
// the entry: the cases pass 0 there, and an entry whose write failed still answers as g1.
JOBINFO Job(ULONG guid, USHORT hour, USHORT minute, ULONG days, ULONG keep = 3) {
  JOBINFO job{};
  job.guid = TestGuid(guid);
  job.hour = hour;
  job.minute = minute;
  job.daysOfWeek = days;
  job.keep = keep;
  job.periodic = 1;
  return job;
}

// The double is one object shared by the code under test and these helpers, so its jobs, log and
// failure codes would carry over from one test to the next without the reset in SetUp.
class ScheduleListTest : public ::testing::Test {
 protected:
  // Tests also call this in mid-body to start over. The reset restarts the GUIDs the double hands
  // out, so the first added job is g101 in every row of the Apply table.
  void SetUp() override {
    zhk::shotsched::testing::ResetScheduleDouble();
    // v1 on ALPHA: Sunday and Monday at 7:05 (g1), every day at 12:30 (g2); v2's and another node's
    // schedules are never touched.
    Seed(u"ALPHA", u"v1", Job(1, 7, 5, kSunMon));
    Seed(u"ALPHA", u"v1", Job(2, 12, 30, kEveryDay));
    Seed(u"ALPHA", u"v2", Job(3, 7, 5, kSunMon));
    Seed(u"BETA", u"v1", Job(4, 1, 0, 1));
  }
  static void Seed(const std::u16string& server, const std::u16string& disk, const JOBINFO& job) {
    // Pushed straight into the double, past the service's calls, so seeding leaves no line in the
    // log and the job keeps the GUID it was given.
    TheScheduleDouble().schedules.push_back({server, disk, job});
  }
  // The calls logged since the last look.
  static std::string Calls() {
    std::string out;
    for (const auto& line : TheScheduleDouble().log) out += line + "\n";
    // Clearing the log is what makes the next look start fresh; a bare Calls() with its result
    // dropped is used to discard lines a test does not care about.
    TheScheduleDouble().log.clear();
    return out;
  }
  // v1's jobs on ALPHA as "GUID H:MM days keep", in the service's order.
  static std::vector<std::string> Jobs() {
    std::vector<std::string> out;
    for (const auto& s : TheScheduleDouble().schedules) {
      // Reads the double and not the list under test, so it shows what the service really holds
      // even when the two differ after a failed call.
      if (s.server != u"ALPHA" || s.disk != u"v1") continue;
      char line[64];
      std::snprintf(line, sizeof line, "%s %u:%02u %lu %lu", GuidName(s.job.guid).c_str(), unsigned(s.job.hour),
                    unsigned(s.job.minute), static_cast<unsigned long>(s.job.daysOfWeek),
                    static_cast<unsigned long>(s.job.keep));
      out.push_back(line);
    }
    return out;
  }
  // The list's entries as "GUID H:MM days keep state".
  static std::vector<std::string> Entries(CSnapshotScheduleList& list) {
    std::vector<std::string> out;
    JOBINFO job{};
    // Both calls fill `job` and return the entry, null at the end. In the expectations a state of
    // 0 is written, 1 is modified and 2 is new.
    for (ScheduleEntry* e = list.GetFirst(&job); e != nullptr; e = list.GetNext(&job)) {
      char line[64];
      std::snprintf(line, sizeof line, "%s %u:%02u %lu %lu %lu", GuidName(job.guid).c_str(), unsigned(job.hour),
                    unsigned(job.minute), static_cast<unsigned long>(job.daysOfWeek),
                    static_cast<unsigned long>(job.keep), static_cast<unsigned long>(e->state));
      out.push_back(line);
    }
    return out;
  }
  // The page's Apply: the removed schedules' jobs go, then the entries are written.
  static bool PageApply(CSnapshotScheduleList& list) {
    // Deleting first puts a removed job's Del before the new entry's Add in the log. Apply stands
    // on the left of the && so that a failed deletion does not keep the entries from being
    // written.
    const bool deleted = list.DeleteRemoved();
    return list.Apply() && deleted;
  }
  // Works for the two seeded jobs of v1: Load asks for the count with room for 0, then lists with
  // room for 2. It also empties the log, so what follows sees just its own calls. A failing ASSERT
  // here leaves this helper, not the calling test.
  void Open(CSnapshotScheduleList& list) {
    ASSERT_TRUE(list.SetNames(u"ALPHA", u"v1"));
    ASSERT_TRUE(list.Load());
    ASSERT_EQ(Calls(), "ShotScheduleEnum ALPHA v1 0 = 0\nShotScheduleEnum ALPHA v1 2 = 0\n");
  }
};

TEST_F(ScheduleListTest, LoadCountsThenListsAndTakesTheFirstKeep) {
  CSnapshotScheduleList list;
  // A list not yet loaded keeps 1; a load that finds schedules replaces that with their count, 3
  // below.
  EXPECT_EQ(list.Keep(), 1u);
  Open(list);
  EXPECT_EQ(Entries(list), (std::vector<std::string>{"g1 7:05 65 3 0", "g2 12:30 127 3 0"}));
  EXPECT_EQ(list.Keep(), 3u);
  EXPECT_FALSE(list.Modified());

  // The local node (no server) and a disk without schedules: one count, keep stays 1.
  CSnapshotScheduleList none;
  // A null server is accepted and logged as "-", while a null or empty disk is refused at the end
  // of this test. With a count of 0 there is nothing to list, so the second call is not made.
  ASSERT_TRUE(none.SetNames(nullptr, u"v9"));
  ASSERT_TRUE(none.Load());
  EXPECT_EQ(Calls(), "ShotScheduleEnum - v9 0 = 0\n");
  EXPECT_EQ(none.Count(), 0u);
  EXPECT_EQ(none.Keep(), 1u);

  // Either reading failing loads nothing: the count, or the listing after it.
  for (bool listing : {false, true}) {
    // In the second round the count call has already answered 2 when the listing fails, and the
    // list must still end up empty with its keep at 1.
    SCOPED_TRACE(listing);
    CSnapshotScheduleList broken;
    ASSERT_TRUE(broken.SetNames(u"ALPHA", u"v1"));
    (listing ? TheScheduleDouble().fail_enum_listing : TheScheduleDouble().fail_enum) = 1060;
    EXPECT_FALSE(broken.Load());
    EXPECT_EQ(broken.Count(), 0u);
    EXPECT_EQ(broken.Keep(), 1u);
    EXPECT_EQ(Calls(), listing ? "ShotScheduleEnum ALPHA v1 0 = 0\nShotScheduleEnum ALPHA v1 2 = 1060\n"
                               : "ShotScheduleEnum ALPHA v1 0 = 1060\n");
    // Both codes stay in the double until cleared, so without this the first round's failure would
    // also hit the count call of the second.
    TheScheduleDouble().fail_enum = TheScheduleDouble().fail_enum_listing = 0;
  }
  EXPECT_FALSE(CSnapshotScheduleList().SetNames(u"ALPHA", nullptr));
  EXPECT_FALSE(CSnapshotScheduleList().SetNames(u"ALPHA", u""));
}

// Each row: edits of the page, then its Apply; the exact calls, the answer, v1's jobs and the entries.
TEST_F(ScheduleListTest, ApplyWritesEachEditAndNothingBefore) {
  // The failure codes stand last with 0 as default, so rows where the service works can leave them
  // out. The edits return nothing because gtest's ASSERT macros need a void function.
  struct Case {
    const char* what;
    std::function<void(CSnapshotScheduleList&)> edit;
    std::string calls;
    bool answer;
    std::vector<std::string> jobs, entries;
    ULONG fail_add = 0, fail_del = 0;
  } cases[] = {
      {"nothing changed", [](CSnapshotScheduleList&) {}, "", true, {"g1 7:05 65 3", "g2 12:30 127 3"},
       {"g1 7:05 65 3 0", "g2 12:30 127 3 0"}},
      {"a new entry",
       [](CSnapshotScheduleList& l) { ASSERT_NE(l.Add(0, 15, kEveryDay), nullptr); },
       "ShotScheduleAdd ALPHA v1 0:15 days 127 keep 3 periodic 1 = 0 g101\n", true,
       {"g1 7:05 65 3", "g2 12:30 127 3", "g101 0:15 127 3"},
       {"g1 7:05 65 3 0", "g2 12:30 127 3 0", "g101 0:15 127 3 0"}},
      {"a modified entry: its replacement first, then the old job goes",
       [](CSnapshotScheduleList& l) { ASSERT_TRUE(l.UpdateByGuid(TestGuid(1), Job(0, 13, 0, 0x60))); },
       "ShotScheduleAdd ALPHA v1 13:00 days 96 keep 3 periodic 1 = 0 g101\nShotScheduleDel ALPHA v1 g1 = 0\n", true,
       {"g2 12:30 127 3", "g101 13:00 96 3"}, {"g101 13:00 96 3 0", "g2 12:30 127 3 0"}},
      {"a removed entry",
       [](CSnapshotScheduleList& l) { ASSERT_TRUE(l.Remove(TestGuid(2))); },
       "ShotScheduleDel ALPHA v1 g2 = 0\n", true, {"g1 7:05 65 3"}, {"g1 7:05 65 3 0"}},
      {"a changed maximum re-adds every entry with it",
       [](CSnapshotScheduleList& l) { l.SetKeep(5); },
       "ShotScheduleAdd ALPHA v1 7:05 days 65 keep 5 periodic 1 = 0 g101\nShotScheduleDel ALPHA v1 g1 = 0\n"
       "ShotScheduleAdd ALPHA v1 12:30 days 127 keep 5 periodic 1 = 0 g102\nShotScheduleDel ALPHA v1 g2 = 0\n",
       true, {"g101 7:05 65 5", "g102 12:30 127 5"}, {"g101 7:05 65 5 0", "g102 12:30 127 5 0"}},
      {"an entry added, changed and removed before Apply makes no call",
       [](CSnapshotScheduleList& l) {
         ScheduleEntry* e = l.Add(1, 0, 2);
         ASSERT_NE(e, nullptr);
         // An entry has a GUID of its own before the service knows it, and the page's edits find
         // it by that. Removing it must not queue that GUID for deletion, since no such job
         // exists.
         const GUID g = e->job.guid;
         ASSERT_TRUE(l.UpdateByGuid(g, Job(0, 2, 0, 2)));
         ASSERT_TRUE(l.Remove(g));
       },
       "", true, {"g1 7:05 65 3", "g2 12:30 127 3"}, {"g1 7:05 65 3 0", "g2 12:30 127 3 0"}},
      {"a removed entry's place taken by a new one",
       [](CSnapshotScheduleList& l) {
         // The new entry does not reuse the removed one's place: g2 moves to the front and the new
         // one follows it.
         ASSERT_TRUE(l.Remove(TestGuid(1)));
         ASSERT_NE(l.Add(6, 45, 1), nullptr);
       },
       "ShotScheduleDel ALPHA v1 g1 = 0\nShotScheduleAdd ALPHA v1 6:45 days 1 keep 3 periodic 1 = 0 g101\n", true,
       {"g2 12:30 127 3", "g101 6:45 1 3"}, {"g2 12:30 127 3 0", "g101 6:45 1 3 0"}},
      {"the add fails: the old job stays and the entry keeps its GUID and state",
       [](CSnapshotScheduleList& l) { ASSERT_TRUE(l.UpdateByGuid(TestGuid(1), Job(0, 13, 0, 0x60))); },
       "ShotScheduleAdd ALPHA v1 13:00 days 96 keep 3 periodic 1 = 1060\n", false,
       {"g1 7:05 65 3", "g2 12:30 127 3"}, {"g1 13:00 96 3 1", "g2 12:30 127 3 0"}, 1060},
      {"a new entry's add fails: it stays new",
       [](CSnapshotScheduleList& l) { ASSERT_NE(l.Add(0, 15, kEveryDay), nullptr); },
       "ShotScheduleAdd ALPHA v1 0:15 days 127 keep 3 periodic 1 = 1060\n", false,
       {"g1 7:05 65 3", "g2 12:30 127 3"}, {"g1 7:05 65 3 0", "g2 12:30 127 3 0", "? 0:15 127 3 2"}, 1060},
      {"the old job's deletion fails: the new job is in, the old GUID is kept for the next Apply",
       [](CSnapshotScheduleList& l) { ASSERT_TRUE(l.UpdateByGuid(TestGuid(1), Job(0, 13, 0, 0x60))); },
       "ShotScheduleAdd ALPHA v1 13:00 days 96 keep 3 periodic 1 = 0 g101\nShotScheduleDel ALPHA v1 g1 = 1060\n",
       false, {"g1 7:05 65 3", "g2 12:30 127 3", "g101 13:00 96 3"}, {"g101 13:00 96 3 0", "g2 12:30 127 3 0"}, 0,
       1060},
      {"a removed entry's deletion fails",
       [](CSnapshotScheduleList& l) { ASSERT_TRUE(l.Remove(TestGuid(2))); },
       "ShotScheduleDel ALPHA v1 g2 = 1060\n", false, {"g1 7:05 65 3", "g2 12:30 127 3"}, {"g1 7:05 65 3 0"}, 0,
       1060},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs the two seeded jobs and a cleared set of failure codes again, since the row
    // before has changed them.
    SetUp();
    CSnapshotScheduleList list;
    Open(list);
    c.edit(list);
    EXPECT_EQ(Calls(), "") << "no call before Apply";
    // Set after Open and the edit, so the failure meets the Apply alone.
    TheScheduleDouble().fail_add = c.fail_add;
    TheScheduleDouble().fail_del = c.fail_del;
    EXPECT_EQ(PageApply(list), c.answer);
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(Jobs(), c.jobs);
    std::vector<std::string> entries = Entries(list);
    // A new entry's own GUID is random until it is written.
    for (auto& e : entries) {
      // The line ends with the state, so " 2" picks the entries still new. Their GUID is replaced
      // by "?" to give a text that can be compared.
      if (e.ends_with(" 2")) e = "?" + e.substr(e.find(' '));
    }
    EXPECT_EQ(entries, c.entries);
    // Also covers the row where the new job is in and just the old one's deletion failed: its
    // entries are all in state 0, yet the waiting GUID keeps the list modified.
    EXPECT_EQ(list.Modified(), c.answer ? FALSE : TRUE) << "what failed is still to be written";

    // The next Apply, with the service well again, finishes the work and leaves v1 as it should be.
    TheScheduleDouble().fail_add = TheScheduleDouble().fail_del = 0;
    EXPECT_TRUE(PageApply(list));
    Calls();
    EXPECT_FALSE(list.Modified());
    // A second list read from the service is the measure of what was really written.
    CSnapshotScheduleList again;
    ASSERT_TRUE(again.SetNames(u"ALPHA", u"v1"));
    ASSERT_TRUE(again.Load());
    std::vector<std::string> written = Entries(again), wanted = Entries(list);
    for (auto* v : {&written, &wanted}) {
      // A modified entry keeps its place in the list while its new job goes last in the service:
      // g101, g2 against g2, g101. So the GUIDs are cut off and both sides sorted. A freshly
      // loaded entry has state 0, so the match also shows that no entry is still waiting.
      for (auto& e : *v) e = e.substr(e.find(' '));  // times, days, keep and state
      std::sort(v->begin(), v->end());
    }
    EXPECT_EQ(written, wanted);
    Calls();
  }
}

// A failed add leaves the entry pending with its old GUID, so the retry repeats add and delete. A
// failed delete leaves just the old GUID in the removed list, so the retry must not add the job a
// second time.
TEST_F(ScheduleListTest, TheRetryAfterAFailedAddOrDeleteIsExact) {
  CSnapshotScheduleList list;
  Open(list);
  ASSERT_TRUE(list.UpdateByGuid(TestGuid(1), Job(0, 13, 0, 0x60)));
  TheScheduleDouble().fail_add = 1060;
  EXPECT_FALSE(PageApply(list));
  TheScheduleDouble().fail_add = 0;
  Calls();
  EXPECT_TRUE(PageApply(list));
  EXPECT_EQ(Calls(),
            "ShotScheduleAdd ALPHA v1 13:00 days 96 keep 3 periodic 1 = 0 g101\nShotScheduleDel ALPHA v1 g1 = 0\n");

  // After the successful retry the entry answers to g101, the GUID the service gave the new job;
  // g1 is gone.
  ASSERT_TRUE(list.UpdateByGuid(TestGuid(101), Job(0, 14, 0, 0x60)));
  TheScheduleDouble().fail_del = 1060;
  EXPECT_FALSE(PageApply(list));
  // The add of g102 went through, so what waits here is the deletion of g101. DeleteRemoved does
  // it at the next Apply.
  EXPECT_EQ(list.RemovedGuids().size(), 1u);
  TheScheduleDouble().fail_del = 0;
  Calls();
  EXPECT_TRUE(PageApply(list));
  EXPECT_EQ(Calls(), "ShotScheduleDel ALPHA v1 g101 = 0\n") << "only the deletion is left";
  EXPECT_TRUE(list.RemovedGuids().empty());
  EXPECT_EQ(Jobs(), (std::vector<std::string>{"g2 12:30 127 3", "g102 14:00 96 3"}));
}

TEST_F(ScheduleListTest, RemoveAllDeletesEveryJobAndTriesAllOnFailure) {
  CSnapshotScheduleList list;
  Open(list);
  // Unlike Remove, this calls the service at once, without an Apply.
  EXPECT_TRUE(list.RemoveAll());
  EXPECT_EQ(Calls(), "ShotScheduleDel ALPHA v1 g1 = 0\nShotScheduleDel ALPHA v1 g2 = 0\n");
  EXPECT_TRUE(Jobs().empty());
  EXPECT_EQ(list.Count(), 0u);

  // Brings g1 and g2 back, since the first half has deleted them.
  SetUp();
  CSnapshotScheduleList failing;
  Open(failing);
  TheScheduleDouble().fail_del = 5;
  EXPECT_FALSE(failing.RemoveAll());
  // The second deletion is tried although the first has failed.
  EXPECT_EQ(Calls(), "ShotScheduleDel ALPHA v1 g1 = 5\nShotScheduleDel ALPHA v1 g2 = 5\n");
}

TEST_F(ScheduleListTest, LookupsChangesAndDuplicates) {
  CSnapshotScheduleList list;
  Open(list);
  JOBINFO job{};
  ASSERT_NE(list.GetByGuid(TestGuid(2), &job), nullptr);
  EXPECT_EQ(job.hour, 12);
  EXPECT_EQ(job.minute, 30);
  // The job argument may be left out when just the presence of the entry matters.
  EXPECT_EQ(list.GetByGuid(TestGuid(3)), nullptr) << "v2's schedule is not v1's";
  EXPECT_FALSE(list.UpdateByGuid(TestGuid(3), job));
  EXPECT_FALSE(list.Remove(TestGuid(3)));
  EXPECT_FALSE(list.Modified());

  EXPECT_FALSE(list.Changed(TestGuid(1), Job(1, 7, 5, kSunMon)));
  // Each job differs from g1 in one field: the hour, the minute, then the days, where 0x40 is
  // Sunday without Monday.
  for (const JOBINFO& other : {Job(1, 8, 5, kSunMon), Job(1, 7, 6, kSunMon), Job(1, 7, 5, 0x40)}) {
    EXPECT_TRUE(list.Changed(TestGuid(1), other));
  }
  // The same time under another GUID is a duplicate; under its own GUID (unchanged) it is not.
  EXPECT_TRUE(list.SameTimeExists(Job(9, 12, 30, kEveryDay)));
  EXPECT_FALSE(list.SameTimeExists(Job(2, 12, 30, kEveryDay)));
  // Sunday and Monday are part of every day, but a duplicate needs the same mask, so overlapping
  // days at the same time are allowed.
  EXPECT_FALSE(list.SameTimeExists(Job(9, 12, 30, kSunMon)));
  EXPECT_FALSE(list.SameTimeExists(Job(9, 12, 31, kEveryDay)));

  // A name the library refuses (87) fails the Apply and is kept.
  CSnapshotScheduleList quoted;
  // SetNames and Load take the quote without complaint; it is the add that the library refuses.
  // The keep in the logged call is 1 because no schedule was loaded to take another from.
  ASSERT_TRUE(quoted.SetNames(u"ALPHA", u"v\"1"));
  ASSERT_TRUE(quoted.Load());
  ASSERT_NE(quoted.Add(1, 2, 3), nullptr);
  Calls();
  EXPECT_FALSE(PageApply(quoted));
  EXPECT_EQ(Calls(), "ShotScheduleAdd ALPHA v\"1 1:02 days 3 keep 1 periodic 1 = 87\n");
  EXPECT_TRUE(quoted.Modified());
}

}  // namespace
}  // namespace zhk::snapshot
