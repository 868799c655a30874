// The job kinds against the scheduler control's recording double and the management object's double:
// per kind the catalogue items a build makes (ids, names, both lists, every process's command and
// parameters byte for byte, the error rule, timing, machine and notification) and the control calls up
// to the save and the launch; the values that cannot be written and stop the build; the unique
// schedule name; and every ShotCmd line read back as the agent splits it, ShotCmd joins it and
// ShotCmd's command tables match it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "base/strings.h"
#include "common/cli_args.h"
#include "jobsched/agent.h"
#include "shotcmd/shotcmd.h"
#include "ui/testing/layout.h"
#include "wizards/job/keys.h"
#include "wizards/kinds/page6.h"
#include "wizards/tests/fixture.h"

namespace zhk::wizards {
namespace {

using zhk::jobsched::CtlValue;
using zhk::jobsched::EventArgs;
using zhk::ui::testing::ModalScript;
using namespace jobkey;

constexpr char16_t kCaption[] = u"ZHKWizard";
// Has to match the text in CPage6::RestoreFacts character for character, line breaks included, so
// a change there needs the same change here.
constexpr char16_t kNoDrive[] =
    u"Both the original virtual disk and the snapshot must have a mapped drive\nletter prior to running this "
    u"wizard.\nPlease assign a drive letter and rerun the wizard";

using testing::Dispid;

// What a build made, copied before the items go.
struct Built {
  // Holds plain copies and no pointers, because the items no longer exist when OnWizardNext
  // returns and the tests start to look.
  int32_t id = 0;
  std::string name;
  std::map<std::string, std::string> job;  // the job's own properties
  struct Process {
    int32_t id;
    std::string name, command, params;
    bool error_rule;
    std::map<std::string, std::string> own;
  };
  std::vector<Process> processes;
};

// Collects the properties stored on the item itself. A key that is absent from the result was not
// set and has its default, which is how the tests tell a written value from a default one.
std::map<std::string, std::string> Own(const CWbxCatItem* item) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : item->m_props.persistent()) out[k.GetString()] = v.GetString();
  return out;
}

// Replaces the two virtual hooks of CPage6: the inputs come from a member instead of from real
// pages, and the finished items are copied before they are destroyed. Everything between the two
// hooks is the real code.
class TestPage6 : public CPage6 {
 public:
  JobInputs inputs;
  // Gains one entry per build that got as far as the save, so an empty vector means that no job
  // was made.
  std::vector<Built> built;

 protected:
  // A build asks twice, first for the schedule name and then for all fields; both calls must give
  // the same answer.
  JobInputs CollectInputs() override { return inputs; }
  void OnJobBuilt(CWbxJobItem* job, const std::vector<CWbxProcItem*>& processes) override {
    Built b;
    b.id = job->GetId();
    b.name = job->GetName().GetString();
    b.job = Own(job);
    for (CWbxProcItem* p : processes) {
      // GetInt can also answer with a default, so the three values alone do not show that the rule
      // was written. The count in the item's own properties does.
      bool rule = p->GetInt(ProcErrorEnum) == 3 && p->GetInt(ProcErrorIf) == 1 && p->GetInt(ProcErrorVal) == 0 &&
                  Own(p).count(ProcErrorEnum);
      b.processes.push_back({p->GetId(), p->GetName().GetString(), p->GetString(ProcCommand).GetString(),
                             p->GetString(ProcParams).GetString(), rule, Own(p)});
    }
    built.push_back(b);
  }
};

// Fills the fields of all six kinds at once. A test case then changes just the values it is about,
// and a kind passes over fields that are not its own.
JobInputs BaseInputs() {
  JobInputs in;
  in.node = "NODE1";
  in.scheduleName = "Daily";
  in.machine = "NODE1";
  in.snapshot = "Snap 1";
  in.virtualDisk = "Virtual Disk 1";
  in.drive = "G:";
  in.deletePrevious = true;
  in.backupCommand = "backup.exe";
  in.backupParams = "-o \"/backup/Snap 1.img\" G:";
  in.deleteSnapshot = true;
  in.nonZeroIsError = true;
  in.runType = 0;
  in.time = "220000";
  in.date = "12312026";
  in.weekDay = "Friday";
  in.weekOfMonth = "Week 3";
  in.monthDay = "Sunday";
  in.createTime = "080000";
  in.deleteTime = "180000";
  in.snapshotToDelete = "Snap 1";
  in.watchSnapshot = "Snap 1";
  // The pool limit is the one limit switched on. A size of 2 GB is filled in as well, but it stays
  // out of the command line until sizeLimit is set.
  in.poolLimit = true;
  in.poolPercent = "80";
  in.size = "2";
  in.units = "GB";
  in.restart = "001500";
  in.restoreSnapshot = "s1";
  in.newDisk = "v2";
  in.tempDrive = "T:";
  in.deleteWhenDone = true;
  return in;
}

// Both pools have a family 1, so the family number alone does not identify the original. The
// snapshot s1 lies in P2, which makes "other" on F: the right disk and v1 on E: the wrong one. Its
// capacity of 65536 in units 1 (KB) comes to 64 MB.
constexpr char kRestoreNode[] =
    "pool NODE1 P1\npool NODE1 P2\n"
    "disk P1 v1 family=1 snap=0 drive=E: cap=100 units=2\n"
    "disk P2 other family=1 snap=0 drive=F: cap=100 units=2\n"
    "disk P2 s1 family=1 snap=1 parent=other drive=K: cap=65536 units=1\n"
    "disk P1 v9 family=2 snap=0 drive=L: cap=100 units=2\n";

class Kinds : public testing::WizardFixture {
 public:
  void SetUp() override {
    WizardFixture::SetUp();
    MakeHost();
    // A fixed time zone keeps the results the same on every machine; tzset makes the C library
    // take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    InitDefaultProperties();
    app_->m_strBDXName = "BDX1";
    app_->m_strNode = "NODE1";
    // The storage double is a separately loaded module, so its script function is fetched by name
    // and cast to its real type.
    script_ = reinterpret_cast<void (*)(const char*)>(dlsym(storage_module_, "DurivivozuDoubleScript"));
    page_ = std::make_unique<TestPage6>();
    page_->inputs = BaseInputs();
    // Set by hand because the page has no window here: OnInitDialog does not run, and OnWizardNext
    // skips reading the check box.
    page_->m_bLaunch = TRUE;
  }
  // The page goes first and the storage client is disconnected while the application still exists;
  // the base class takes its turn last.
  void TearDown() override {
    page_.reset();
    app_->GetStorageClient().Disconnect();
    WizardFixture::TearDown();
  }
  // The schedule list, the new processes' ids and the events of a save and launch of `schedule`.
  void Script(const std::vector<std::string>& schedules, int processes, const std::string& schedule) {
    *control_ = JupanocxDoubleState{};
    // A fresh state above drops the calls and answers of an earlier run. The event that follows a
    // call is what ends the wait for it, so every request the build waits on needs one here.
    AnswerWith("RequestScheduleList", {zhk::jobsched::kEvScheduleListReceived, {std::string("BDX1")}});
    std::vector<CtlValue> names(schedules.begin(), schedules.end());
    // The name search starts over after each name it finds taken, so the list is queued for up to
    // eight scans.
    for (int scan = 0; scan < 8; ++scan) {
      Queue("SchedGetHeadPosition", {int32_t(schedules.size())});
      Queue("SchedGetNext", names);
    }
    std::vector<CtlValue> ids, listed;
    // The scheduler's own process numbers start at 101, well away from the catalogue ids the tests
    // use, so a mix-up of the two would show.
    for (int i = 0; i < processes; ++i) ids.push_back(int32_t(101 + i));
    Queue("GetCurrentProcessID", ids);
    // Queued twice, together with the ids below, for two walks over the schedule's processes.
    Queue("ProcessGetHeadPosition", {int32_t(processes), int32_t(processes)});
    Queue("ProcessGetNext", ids);
    Queue("ProcessGetNext", ids);
    // The event carries a schedule name, so the caller must pass the name after the unique step:
    // "Daily1" when "Daily" is already in the list.
    AnswerWith("SaveSchedule", {zhk::jobsched::kEvScheduleSaved, {std::string("BDX1"), schedule}});
    AnswerWith("LaunchASchedule", {zhk::jobsched::kEvScheduleLaunched, {schedule, int32_t(7)}});
  }
  // The calls that matter for a build, one per line, with their first text argument where it names
  // something.
  std::string KeyCalls() {
    // Writes texts in brackets and numbers bare, for example "SaveSchedule [BDX1] [Daily]" at the
    // start of a line. Arguments of other types are left out. Keeping to a fixed set of calls lets
    // the tests compare order without depending on the control's many small property calls.
    std::string out;
    for (const auto& c : control_->calls) {
      static const std::set<std::string> kKept = {"RequestScheduleList", "NewSchedule", "ProgramName",
                                                  "ProcessParameters", "AddProcToProcDep", "SaveSchedule",
                                                  "LaunchASchedule"};
      if (!kKept.count(c.name)) continue;
      out += c.name;
      for (const auto& a : c.args) {
        if (auto s = std::get_if<std::string>(&a)) out += " [" + *s + "]";
        if (auto n = std::get_if<int32_t>(&a)) out += " " + std::to_string(*n);
      }
      out += "\n";
    }
    return out;
  }
  bool Called(const char* name) {
    for (const auto& c : control_->calls) {
      if (c.name == name) return true;
    }
    return false;
  }
  void ConnectStorage(const char* script) {
    // The assertion below returns from this helper alone; the calling test records the failure and
    // carries on.
    script_(script);
    ASSERT_EQ(app_->GetStorageClient().Connect(), S_OK);
  }

  void (*script_)(const char*) = nullptr;
  std::unique_ptr<TestPage6> page_;
};

// The ids are written as if the job had id 1, so the first process is 2. The test moves them to
// the ids really in use.
struct Expected {
  int32_t id;
  const char* name;
  const char* command;
  const char* params;
  bool error_rule;
};

// One row of the main test: a change to the base inputs and what must come out of it. Both lists
// are written for a job id of 1, like the ids in Expected.
struct KindCase {
  const char* what;
  const char* keyword;
  std::function<void(JobInputs&)> change;
  std::vector<Expected> processes;
  const char* process_list;
  const char* depend_list;
  std::map<std::string, std::string> job_keys;  // beyond the common ones
};

std::vector<KindCase> KindCases() {
  const char* del = "NODE1 Snapshot \"Snap 1\" /DELETE /UNMAP";
  const char* create = "NODE1 Snapshot \"Snap 1\" /PARENT: \"Virtual Disk 1\"";
  const char* map = "NODE1 Snapshot \"Snap 1\" /MAP:G";
  // In a day mask Monday is 1 and each following day doubles it up to 64 for Sunday, so 127 is all
  // seven days (1+2+4+8+16+32+64). It is set in each of the five weeks.
  std::map<std::string, std::string> every_day = {
      {WhenStartTime, "220000"},  {WhenRunTodayOnly, "0"}, {WhenRunOnDate, "0"},    {WhenRunOnWeekDays, "1"},
      {WhenOnCal, "0"},           {WhenWeek1Days, "127"},  {WhenWeek2Days, "127"},  {WhenWeek3Days, "127"},
      {WhenWeek4Days, "127"},     {WhenWeek5Days, "127"}};
  // Starts from a copy of every_day and overwrites single keys, so a case names just what differs.
  auto with = [&](std::map<std::string, std::string> m) {
    std::map<std::string, std::string> out = every_day;
    for (auto& [k, v] : m) out[k] = v;
    return out;
  };
  return {
      {"create, every process", "CreateSnapshot", [](JobInputs&) {},
       {{2, "Delete Previous", "ShotCmd", del, false}, {3, "Create Snapshot", "ShotCmd", create, true},
        {4, "Assign Drive", "ShotCmd", map, true}},
       "2:0:0:0:0,3:0:0:0:0,4:0:0:0:0", "2:3:0:0:0,3:4:0:0:0", every_day},
      {"create, one process", "CreateSnapshot",
       [](JobInputs& in) {
         // Without the previous snapshot's deletion and without a drive, a single process is left
         // and there is nothing to depend on, hence the empty list.
         in.deletePrevious = false;
         in.drive = "<None>";
       },
       {{2, "Create Snapshot", "ShotCmd", create, true}}, "2:0:0:0:0", "", every_day},
      {"create, weekly on Friday", "CreateSnapshot", [](JobInputs& in) { in.runType = 2; },
       {{2, "Delete Previous", "ShotCmd", del, false}, {3, "Create Snapshot", "ShotCmd", create, true},
        {4, "Assign Drive", "ShotCmd", map, true}},
       "2:0:0:0:0,3:0:0:0:0,4:0:0:0:0", "2:3:0:0:0,3:4:0:0:0",
       with({{WhenWeek1Days, "16"}, {WhenWeek2Days, "16"}, {WhenWeek3Days, "16"}, {WhenWeek4Days, "16"},
             {WhenWeek5Days, "16"}})},
      {"create, monthly in week 3 on Sunday", "CreateSnapshot",
       [](JobInputs& in) {
         // Monthly takes its day from monthDay and not from weekDay: Sunday is 64 and lands in
         // week 3 alone, while the base inputs' Friday, 16, must not appear in any week.
         in.runType = 3;
         in.deletePrevious = false;
       },
       {{2, "Create Snapshot", "ShotCmd", create, true}, {3, "Assign Drive", "ShotCmd", map, true}},
       "2:0:0:0:0,3:0:0:0:0", "2:3:0:0:0",
       with({{WhenWeek1Days, "0"}, {WhenWeek2Days, "0"}, {WhenWeek3Days, "64"}, {WhenWeek4Days, "0"},
             {WhenWeek5Days, "0"}})},
      {"delete, on date", "DeleteSnapshot", [](JobInputs& in) { in.runType = 1; },
       {{2, "Delete Snapshot", "ShotCmd", del, true}}, "2:0:0:0:0", "",
       {{WhenStartTime, "220000"}, {WhenRunTodayOnly, "0"}, {WhenRunOnDate, "1"}, {WhenRunOnWeekDays, "0"},
        {WhenOnCal, "0"}, {WhenRunOnDateEdit, "12312026"}}},
      {"workday", "WorkdaySnapshot", [](JobInputs&) {},
       {{2, "Delete Previous", "ShotCmd", del, false}, {3, "Create Snapshot", "ShotCmd", create, true},
        {4, "Assign Drive", "ShotCmd", map, true}, {5, "Delete Snapshot", "ShotCmd", del, false}},
       "2:0:0:0:0,3:0:0:0:0,4:0:0:0:0,5:0:0:0:0", "2:3:0:0:0,3:4:0:0:0", with({{WhenStartTime, "080000"}})},
      {"watchdog, pool limit only", "SnapshotWatchdog",
       [](JobInputs& in) { in.size = "7"; },  // the size limit is off: its value does not count
       {{2, "Snapshot Watchdog", "ZHKWatchdog", "\"NODE1\" \"Snap 1\" \"80\" \"-1\" \"-1\" \"0\"", true}},
       "2:0:0:0:0", "",
       with({{WhenStartTime, "000000"}, {WhenRestartEvery, "001500"}, {WhenRelativeToStart, "0"}})},
      {"watchdog, 2 GB and delete", "SnapshotWatchdog",
       [](JobInputs& in) {
         // A limit that is off is written as -1. " 90%" becomes 90, because the leading blank is
         // skipped and reading stops at the percent sign; 2 GB becomes 2048 MB; action 1 is the
         // last argument.
         in.poolLimit = false;
         in.diskLimit = true;
         in.diskPercent = " 90%";
         in.sizeLimit = true;
         in.action = 1;
       },
       {{2, "Snapshot Watchdog", "ZHKWatchdog", "\"NODE1\" \"Snap 1\" \"-1\" \"90\" \"2048\" \"1\"", true}},
       "2:0:0:0:0", "",
       with({{WhenStartTime, "000000"}, {WhenRestartEvery, "001500"}, {WhenRelativeToStart, "0"}})},
      {"backup without the error box", "SnapshotForBackup", [](JobInputs& in) { in.nonZeroIsError = false; },
       {{2, "Delete Previous", "ShotCmd", del, false}, {3, "Create Snapshot", "ShotCmd", create, true},
        {4, "Assign Drive", "ShotCmd", map, true},
        {5, "Backup", "backup.exe", "-o \"/backup/Snap 1.img\" G:", false},
        {6, "Delete Snapshot", "ShotCmd", del, true}},
       "2:0:0:0:0,3:0:0:0:0,4:0:0:0:0,5:0:0:0:0,6:0:0:0:0", "2:3:0:0:0,3:4:0:0:0,4:5:0:0:0,5:6:0:0:0", every_day},
      {"backup keeping the snapshot", "SnapshotForBackup",
       [](JobInputs& in) {
         // The chain ends at the backup when the snapshot is kept. Here the backup has the error
         // rule, since nonZeroIsError is on in the base inputs; the case before switches it off
         // and expects no rule.
         in.deleteSnapshot = false;
         in.deletePrevious = false;
       },
       {{2, "Create Snapshot", "ShotCmd", create, true}, {3, "Assign Drive", "ShotCmd", map, true},
        {4, "Backup", "backup.exe", "-o \"/backup/Snap 1.img\" G:", true}},
       "2:0:0:0:0,3:0:0:0:0,4:0:0:0:0", "2:3:0:0:0,3:4:0:0:0", every_day},
  };
}

// A list written for a first id of 1, its records' first `fields` numbers moved by `offset`.
std::string Shift(const std::string& text, int fields, int32_t offset) {
  // Moves ids and leaves the other numbers alone. With two fields and an offset of 4, "2:3:0:0:0"
  // becomes "6:7:0:0:0"; the process list passes one field, since just its first number is an id.
  // An empty text comes back empty.
  std::string out;
  int field = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = text.find_first_of(":,", i);
    // The last number has no separator after it. It then ends with the text, nothing is appended
    // behind it, and i moves past the size, which ends the loop.
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(i, end - i);
    out += field < fields ? std::to_string(std::stoi(word) + offset) : word;
    if (end < text.size()) {
      // A comma starts a new record, so the count begins again at its first number; a colon moves
      // on within the record.
      field = text[end] == ',' ? 0 : field + 1;
      out += text[end];
    }
    i = end + 1;
  }
  return out;
}

// The page's template (and the program's others) made as a dialog: its texts fit their controls.
TEST_F(Kinds, ThePagesTextsFit) {
  // Comparing with an empty list rather than testing for emptiness makes a failure print the texts
  // that do not fit. The page made in SetUp has registered its template by now.
  EXPECT_EQ(zhk::ui::testing::TemplateTextProblems(nullptr, "wizards_kinds_template"), std::vector<std::string>{});
}

TEST_F(Kinds, EachKindMakesItsItemsAndSavesAndLaunches) {
  // Carried from case to case, so the ids run on through the whole table. The first case takes 1
  // for the job and 2 to 4 for its three processes, and the second starts at 5.
  int32_t next = 1;
  for (const KindCase& c : KindCases()) {
    SCOPED_TRACE(c.what);
    page_->inputs = BaseInputs();
    c.change(page_->inputs);
    page_->built.clear();
    page_->m_nNextId = next;
    app_->m_strKeyword = c.keyword;
    // Neither of the two outcomes, so the 1 expected below must have been set by this build.
    app_->m_nJobResult = 7;
    // "Weekly" is in the list but does not clash, so the name stays "Daily".
    Script({"Weekly"}, int(c.processes.size()), "Daily");
    EXPECT_EQ(page_->OnWizardNext(), 0);
    EXPECT_EQ(app_->m_nJobResult, 1);
    ASSERT_EQ(page_->built.size(), 1u);
    const Built& b = page_->built[0];
    // Ids count on from the page's next id: the job, then the processes.
    auto id = [&](int32_t n) { return next - 1 + n; };
    EXPECT_EQ(b.id, id(1));
    EXPECT_EQ(b.name, "Daily");
    EXPECT_EQ(b.job.at(JobProcessList), Shift(c.process_list, 1, next - 1));
    // A dependency list that was not stored and an empty one count as the same here, because a job
    // with one process has no dependencies.
    EXPECT_EQ(b.job.count(JobDependList) ? b.job.at(JobDependList) : "", Shift(c.depend_list, 2, next - 1));
    EXPECT_EQ(b.job.at(MachineUseChoice), "2");
    EXPECT_EQ(b.job.at(MachineMachineList), "NODE1");
    for (const auto& [key, value] : c.job_keys) {
      // "(default)" stands in for a key that was not stored, so a missing key fails the comparison
      // with a readable message instead of throwing.
      EXPECT_EQ(b.job.count(key) ? b.job.at(key) : "(default)", value) << key;
    }
    ASSERT_EQ(b.processes.size(), c.processes.size());
    for (size_t i = 0; i < c.processes.size(); ++i) {
      const Expected& e = c.processes[i];
      const Built::Process& p = b.processes[i];
      EXPECT_EQ(p.id, id(e.id));
      EXPECT_EQ(p.name, e.name);
      EXPECT_EQ(p.command, e.command);
      EXPECT_EQ(p.params, e.params);
      EXPECT_EQ(p.error_rule, e.error_rule) << e.name;
      // Nothing else of a process is set but the workday delete's own time.
      std::set<std::string> keys;
      // Gathers the keys that were set and strikes out those that are allowed; whatever remains
      // was set without reason.
      for (const auto& [k, v] : p.own) keys.insert(k);
      keys.erase(Name);
      keys.erase(ProcCommand);
      keys.erase(ProcParams);
      keys.erase(TarvinProcID);
      if (e.error_rule) {
        keys.erase(ProcErrorEnum);
        keys.erase(ProcErrorIf);
        keys.erase(ProcErrorVal);
      }
      // The fourth process of the workday job is its evening deletion. It has its own start time,
      // 180000, while the job itself starts at 080000, and no dependency ties it to the processes
      // before it.
      if (std::string(c.keyword) == "WorkdaySnapshot" && i == 3) {
        EXPECT_EQ(p.own.at(WhenUseJobProps), "0");
        EXPECT_EQ(p.own.at(WhenStartTime), "180000");
        keys.erase(WhenUseJobProps);
        keys.erase(WhenStartTime);
      }
      // The streamed text is evaluated on failure only, when the set has at least one key to read.
      EXPECT_TRUE(keys.empty()) << e.name << " also sets " << *keys.begin();
    }
    // The control: the list, the save with every process, the launch.
    std::string calls = KeyCalls();
    // Position 0 means that the list request comes before all the other calls KeyCalls keeps.
    EXPECT_EQ(calls.find("RequestScheduleList [BDX1]\n"), 0u) << calls;
    EXPECT_NE(calls.find("NewSchedule [BDX1] [Daily]\n"), std::string::npos) << calls;
    for (const Expected& e : c.processes) {
      EXPECT_NE(calls.find(std::string("ProcessParameters [") + e.params + "]\n"), std::string::npos) << e.params;
    }
    size_t save = calls.find("SaveSchedule [BDX1] [Daily]");
    size_t launch = calls.find("LaunchASchedule [BDX1] [Daily]");
    EXPECT_NE(save, std::string::npos) << calls;
    EXPECT_GT(launch, save) << calls;
    // The items are gone again; ids are never reused.
    EXPECT_TRUE(app_->m_itemMap.empty());
    EXPECT_TRUE(app_->m_jobList.empty() && app_->m_procList.empty());
    // The counter has moved by one for the job and one per process: from 1 with three processes to
    // 5.
    EXPECT_EQ(page_->m_nNextId, id(2 + int32_t(c.processes.size())));
    next = page_->m_nNextId;
  }
}

TEST_F(Kinds, NotificationAndNoLaunch) {
  page_->inputs.mail = true;
  page_->inputs.mailAddress = "ops@example.org";
  // Kind 1 must set the SMTP flag and leave the other one unset, which the last check of this test
  // confirms.
  page_->inputs.mailKind = 1;
  page_->inputs.mailMsgType = 2;
  page_->inputs.pager = true;
  page_->inputs.pagerNumber = "555 0100";
  page_->inputs.pagerMessage = "911";
  page_->inputs.outsideLine = true;
  page_->m_bLaunch = FALSE;
  app_->m_strKeyword = "DeleteSnapshot";
  Script({}, 1, "Daily");
  page_->OnWizardNext();
  EXPECT_EQ(app_->m_nJobResult, 1);
  EXPECT_FALSE(Called("LaunchASchedule"));
  const auto& job = page_->built.at(0).job;
  std::map<std::string, std::string> expected = {
      {NotifyMailF, "1"},         {NotifyMailAddressF, "ops@example.org"}, {NotifyMailUseSMTPF, "1"},
      {NotifyMailMsgTypeF, "2"},  {NotifyPagerF, "1"},                     {NotifyPagerNumberF, "555 0100"},
      {NotifyPagerMsgF, "911"},   {NotifyPagerOutsideLineF, "1"}};
  // A key that was not stored is shown as "(none)", which differs from every expected value.
  for (const auto& [k, v] : expected) EXPECT_EQ(job.count(k) ? job.at(k) : "(none)", v) << k;
  for (const auto& [k, v] : job) EXPECT_NE(k.back(), 'S') << k << " (success keys keep their defaults)";
  EXPECT_EQ(job.count(NotifyMailUseMSF), 0u);
}

// The first case shows that case counts: "daily2" does not block "Daily2". The second has the
// names in the reverse order, so the right answer depends on scanning again from the start after
// "Daily" was found taken.
TEST_F(Kinds, UniqueScheduleName) {
  struct Case {
    std::vector<std::string> schedules;
    const char* name;
  } cases[] = {
      {{"Daily", "Daily1", "daily2"}, "Daily2"},
      {{"Daily1", "Daily"}, "Daily2"},
      {{"daily"}, "Daily"},
      {{}, "Daily"},
  };
  for (const Case& c : cases) {
    // No process is needed, since the method is called directly and nothing is saved.
    Script(c.schedules, 0, "");
    EXPECT_EQ(std::string(page_->UniqueScheduleName("Daily")), c.name);
  }
}

TEST_F(Kinds, ScheduleListFailureAndRefusedLaunch) {
  app_->m_strKeyword = "DeleteSnapshot";
  // The list request fails: the message, then the build goes on with the list the control holds.
  Script({"Daily"}, 1, "Daily1");
  // The success event set up by Script is taken away first, so that the failure is the event that
  // answers the request.
  control_->events_after.erase(Dispid("RequestScheduleList"));
  AnswerWith("RequestScheduleList", {zhk::jobsched::kEvRequestFailed, {std::string("RequestScheduleList")}});
  // The launch is refused after the save: the schedule stays, the result is 0.
  control_->events_after.erase(Dispid("LaunchASchedule"));
  // The call itself answers false, and the error text with number 1003 leads to the message about
  // missing privileges expected below.
  Queue("LaunchASchedule", {false});
  control_->answer[Dispid("GetLastError")] = std::string("Error 1003: no right to launch");
  {
    ModalScript modals;
    // The two messages come in the order of the build: the list request before the name is chosen,
    // the launch after the save.
    modals.ExpectMessageBox(kCaption, u"RequestScheduleList call failed.", IDOK);
    modals.ExpectMessageBox(
        kCaption, u"You don't have the required privileges to launch this schedule\nPlease contact your Administrator.",
        IDOK);
    page_->OnWizardNext();
  }
  EXPECT_TRUE(Called("SaveSchedule"));
  // The save went through and the result is still 0, because the refused launch overrides it.
  EXPECT_EQ(app_->m_nJobResult, 0);
  // The control still listed "Daily", so the name search worked even though the refresh had
  // failed.
  EXPECT_EQ(page_->built.at(0).name, "Daily1");
  // A keyword of no kind builds nothing.
  Script({}, 1, "Daily");
  // Keywords compare exactly, so the lower-case spelling belongs to no kind. The Script call
  // before it cleared the recorded calls, so the check below sees this second run alone.
  app_->m_strKeyword = "deletesnapshot";
  page_->OnWizardNext();
  EXPECT_FALSE(Called("NewSchedule"));
}

TEST_F(Kinds, RestoreFromTheSnapshotsOwnPool) {
  // Storage has to be connected before Next is pressed, because the restore kind reads its
  // snapshot's pool, drive, capacity and family before it plans anything.
  ConnectStorage(kRestoreNode);
  app_->m_strKeyword = "RestoreFromSnapshot";
  // Nine processes: seven up to the mapping of the new disk, and two more that delete the snapshot
  // and the original.
  Script({}, 9, "Daily");
  page_->OnWizardNext();
  EXPECT_EQ(app_->m_nJobResult, 1);
  const Built& b = page_->built.at(0);
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Create New Disk", "NODE1 VirtualDisk \"v2\" /POOL: \"P2\" /CAPACITY: 64"},
      {"Map Temp", "NODE1 VirtualDisk \"v2\" /MAP: T"},
      {"Format New Disk", "NODE1 VirtualDisk \"v2\" /FORMAT"},
      {"Restore Data", "/E/H/K K:\\ T:\\"},
      {"Unmap Temp", "NODE1 VirtualDisk \"v2\" /UNMAP"},
      {"Unmap Original", "NODE1 VirtualDisk \"other\" /UNMAP"},
      {"Map New Disk", "NODE1 VirtualDisk \"v2\" /MAP: F:"},
      {"Delete Snapshot", "NODE1 Snapshot \"s1\" /DELETE /UNMAP"},
      {"Delete Original Disk", "NODE1 VirtualDisk \"other\" /DELETE"},
  };
  ASSERT_EQ(b.processes.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(b.processes[i].name, expected[i].first);
    EXPECT_EQ(b.processes[i].params, expected[i].second);
    // The fourth process copies the files with XCOPY; the others are ShotCmd lines.
    EXPECT_EQ(b.processes[i].command, i == 3 ? "XCOPY" : "ShotCmd");
    EXPECT_TRUE(b.processes[i].error_rule);
  }
  // The processes have the ids 2 to 10 and form one chain, each waiting for the one before it. The
  // original is deleted last, after the copy and the new disk's mapping.
  EXPECT_EQ(b.job.at(JobDependList),
            "2:3:0:0:0,3:4:0:0:0,4:5:0:0:0,5:6:0:0:0,6:7:0:0:0,7:8:0:0:0,8:9:0:0:0,9:10:0:0:0");
  // Without clean-up the chain ends at the new disk's mapping.
  page_->built.clear();
  page_->inputs.deleteWhenDone = false;
  Script({}, 7, "Daily");
  page_->OnWizardNext();
  ASSERT_EQ(page_->built.at(0).processes.size(), 7u);
  // The first build took the ids 1 to 10, so this job is 11 and its seven processes are 12 to 18,
  // joined by six links.
  EXPECT_EQ(page_->built.at(0).job.at(JobDependList),
            "12:13:0:0:0,13:14:0:0:0,14:15:0:0:0,15:16:0:0:0,16:17:0:0:0,17:18:0:0:0");
}

// Values that cannot be written: the message naming the field, result 0, nothing sent to the
// scheduler, no item made and no id taken.
TEST_F(Kinds, ValuesThatCannotBeWrittenStopTheBuild) {
  // Several values lie right at a limit. The name of 24 letters is one over the 23 allowed, 9 MB
  // is one below the smallest capacity, and 2048 TB is 2147483648 MB, one above the largest. The
  // storage text is null for the kinds that do not ask the storage client.
  struct Case {
    const char* keyword;
    const char* storage;  // restore only
    std::function<void(JobInputs&)> change;
    std::u16string message;
  } cases[] = {
      {"CreateSnapshot", nullptr, [](JobInputs& in) { in.snapshot = "x\" /DELETE \"y"; },
       u"The snapshot name \"x\" /DELETE \"y\" cannot be written into the job: it holds a double quote."},
      {"CreateSnapshot", nullptr, [](JobInputs& in) { in.virtualDisk = "/DELETE"; },
       u"The virtual disk name \"/DELETE\" cannot be written into the job: it begins with '/'."},
      {"CreateSnapshot", nullptr, [](JobInputs& in) { in.snapshot = "a:b"; },
       u"The snapshot name \"a:b\" cannot be written into the job: it holds a ':'."},
      {"CreateSnapshot", nullptr, [](JobInputs& in) { in.snapshot = "line\nfeed"; },
       u"The snapshot name \"line\nfeed\" cannot be written into the job: it holds a control character."},
      {"CreateSnapshot", nullptr, [](JobInputs& in) { in.snapshot = "abcdefghijklmnopqrstuvwx"; },
       u"The snapshot name \"abcdefghijklmnopqrstuvwx\" cannot be written into the job: it is longer than 23 "
       u"characters."},
      {"CreateSnapshot", nullptr, [](JobInputs& in) { in.node = "NODE1 Pool p /DELETE"; },
       u"The node \"NODE1 Pool p /DELETE\" cannot be written into the job: it is not a computer name (1 to 15 "
       u"letters, digits, '-' or '_')."},
      {"CreateSnapshot", nullptr, [](JobInputs& in) { in.drive = "G: /DELETE"; },
       u"The drive \"G: /DELETE\" cannot be written into the job: it is not a drive letter and a colon."},
      {"CreateSnapshot", nullptr, [](JobInputs& in) { in.time = "22:00"; },
       u"The start time \"22:00\" cannot be written into the job: it is not 6 digits."},
      {"DeleteSnapshot", nullptr, [](JobInputs& in) { in.snapshotToDelete = ""; },
       u"The snapshot name \"\" cannot be written into the job: it is empty."},
      {"SnapshotWatchdog", nullptr,
       [](JobInputs& in) {
         // 4096 TB is 4096 * 1024 * 1024 = 4294967296 MB, more than a signed 32-bit number holds.
         in.sizeLimit = true;
         in.size = "4096";
         in.units = "TB";
       },
       u"The size limit \"4096 TB\" cannot be written into the job: it is too large."},
      {"SnapshotForBackup", nullptr, [](JobInputs& in) { in.backupCommand = "/usr/local/bin/backup"; },
       u"The backup command \"/usr/local/bin/backup\" cannot be written into the job: the scheduler runs only a "
       u"program of the node's program path, named without a folder."},
      {"SnapshotWatchdog", nullptr, [](JobInputs& in) { in.watchSnapshot = "a\"b"; },
       u"The snapshot name \"a\"b\" cannot be written into the job: it holds a double quote."},
      {"RestoreFromSnapshot", "pool NODE1 P1\ndisk P1 v1 family=1 snap=0 drive=E: cap=100 units=2\n"
                              "disk P1 s1 family=1 snap=1 drive=K: cap=9 units=2\n",
       [](JobInputs&) {},
       u"The capacity \"9 in units 2\" cannot be written into the job: it is not between 10 MB and 2147483647 MB."},
      {"RestoreFromSnapshot", "pool NODE1 P1\ndisk P1 v1 family=1 snap=0 drive=E: cap=100 units=2\n"
                              "disk P1 s1 family=1 snap=1 drive=K: cap=2048 units=4\n",
       [](JobInputs&) {},
       u"The capacity \"2048 in units 4\" cannot be written into the job: it is not between 10 MB and 2147483647 "
       u"MB."},
      {"RestoreFromSnapshot", "pool NODE1 P1\ndisk P1 v1 family=1 snap=0 drive=E: cap=100 units=2\n"
                              "disk P1 s1 family=1 snap=1 drive=K: cap=100 units=2\n",
       [](JobInputs& in) { in.newDisk = "new:disk"; },
       u"The new virtual disk name \"new:disk\" cannot be written into the job: it holds a ':'."},
      {"RestoreFromSnapshot", "pool NODE1 P1\ndisk P1 v1 family=1 snap=0 cap=100 units=2\n"
                              "disk P1 s1 family=1 snap=1 drive=K: cap=100 units=2\n",
       [](JobInputs&) {}, kNoDrive},
      {"RestoreFromSnapshot", "pool NODE1 P1\ndisk P1 v1 family=1 snap=0 drive=E: cap=100 units=2\n"
                              "disk P1 s1 family=1 snap=1 cap=100 units=2\n",
       [](JobInputs&) {}, kNoDrive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zhk::ToUtf8(c.message));
    // Each restore case describes its own disks, so it connects with its own script and
    // disconnects at the end of the loop.
    if (c.storage) ConnectStorage(c.storage);
    page_->inputs = BaseInputs();
    c.change(page_->inputs);
    page_->built.clear();
    // An arbitrary start value; finding it unchanged at the end shows that the refused build took
    // no id.
    page_->m_nNextId = 5;
    app_->m_strKeyword = c.keyword;
    // Starts at the success value, so the 0 checked below proves that BuildJob cleared it before
    // it gave up.
    app_->m_nJobResult = 1;
    Script({}, 9, "Daily");
    {
      ModalScript modals;
      // The message holds the field's name, the value as it was given and the reason, and it is
      // compared as a whole. The step still returns 0, so the wizard moves on.
      modals.ExpectMessageBox(kCaption, c.message, IDOK);
      EXPECT_EQ(page_->OnWizardNext(), 0);
    }
    EXPECT_EQ(app_->m_nJobResult, 0);
    EXPECT_TRUE(page_->built.empty());
    EXPECT_FALSE(Called("NewSchedule"));
    EXPECT_TRUE(app_->m_itemMap.empty());
    EXPECT_EQ(page_->m_nNextId, 5);
    if (c.storage) app_->GetStorageClient().Disconnect();
  }
}

// 10241 KB is just over 10 MB and rounds up to 11, while 10240 is exactly 10. 2047 TB is
// 2146435072 MB, the largest whole number of TB that fits; 2048 TB is one MB too many. Units 0 and
// 5 lie on either side of the known 1 to 4.
TEST(KindValues, CapacityDayMaskAndDecimalValue) {
  struct Cap {
    ULONG capacity, units;
    bool ok;
    uint32_t mb;
  } caps[] = {{10241, 1, true, 11}, {10240, 1, true, 10}, {9, 2, false, 0},       {10, 2, true, 10},
              {2, 3, true, 2048},   {2047, 4, true, 2146435072}, {2048, 4, false, 0}, {5, 0, false, 0},
              {5, 5, false, 0},     {0xFFFFFFFF, 3, false, 0}};
  for (const Cap& c : caps) {
    uint32_t mb = 0;
    EXPECT_EQ(CapacityInMb(c.capacity, c.units, &mb), c.ok) << c.capacity << " " << c.units;
    // On a refusal the output value is not looked at, so these tests put no demand on it.
    if (c.ok) {
      EXPECT_EQ(mb, c.mb);
    }
  }
  EXPECT_EQ(DayMask("Monday"), 1);
  EXPECT_EQ(DayMask("Sunday"), 64);
  EXPECT_EQ(DayMask("sunday"), 0);
  // "abc" is accepted and gives 0, because a text without leading digits is not an error; just a
  // number that does not fit is. Both ends of the 32-bit range are tried, and the 20-digit text
  // would not fit 64 bits either.
  struct Dec {
    const char* text;
    bool ok;
    int32_t value;
  } decs[] = {{"80", true, 80},         {"  -5x", true, -5},     {"abc", true, 0},
              {"+7", true, 7},          {"2147483647", true, INT32_MAX}, {"2147483648", false, 0},
              {"-2147483648", true, INT32_MIN}, {"99999999999999999999", false, 0}};
  for (const Dec& d : decs) {
    int32_t v = 0;
    EXPECT_EQ(DecimalValue(d.text, &v), d.ok) << d.text;
    if (d.ok) {
      EXPECT_EQ(v, d.value) << d.text;
    }
  }
}

// ---- the command lines as ShotCmd reads them ----

// The agent's arguments, joined as ShotCmd joins them and matched as its dispatcher matches.
struct Read {
  // -2 remains when the text could not be split or joined at all. Once a table has been tried, id
  // holds what MatchCommand answered, negative when nothing matched.
  int id = -2;
  std::string node, name;
  std::map<std::string, std::string> switches;  // value or "" for a flag
};

// Takes a parameter text through the same three steps as a real run: the agent splits it into
// arguments, ShotCmd joins them into one line, and the command tables are matched against that
// line. A quoting mistake in a builder shows up as a different command, name or switch.
Read ReadLine(const std::string& params) {
  Read r;
  std::vector<std::string> args;
  if (!jobsched::SplitParameters(params, &args)) return r;
  std::vector<char*> argv = {const_cast<char*>("shotcmd")};
  // The pointers lead into the strings of args, which must therefore stay unchanged until the line
  // has been joined.
  for (auto& a : args) argv.push_back(a.data());
  std::u16string line;
  if (!cli::JoinArguments(int(argv.size()), argv.data(), u"\n", 1024, &line)) return r;
  r.id = MatchCommand(line.c_str(), &shotcmd::kAlwaysTable);
  // The second table is tried only when the first has no match, since a further match would
  // replace what the first one found.
  if (r.id < 0) r.id = MatchCommand(line.c_str(), &shotcmd::kCommandLineTable);
  if (r.id < 0) return r;
  auto text = [](const WCHAR* w) { return w ? zhk::ToUtf8(w) : std::string("(none)"); };
  // GetParameter, HasSwitch and GetSwitchValue take no line; they answer for the latest match and
  // have to be read before another one is made. Parameter 1 is the node and parameter 0 the
  // object's name.
  r.node = text(GetParameter(1));
  r.name = text(GetParameter(0));
  for (const char16_t* s : {u"PA*RENT", u"M*APDRIVE", u"UNM*APDRIVE", u"D*ELETE", u"PO*OL", u"C*APACITY", u"F*ORMAT"}) {
    // The map is keyed by the pattern and not by the word in the line, so /UNMAP is found under
    // "UNM*APDRIVE". A switch without a value is stored as an empty text.
    if (HasSwitch(s)) r.switches[zhk::ToUtf8(s)] = GetSwitchValue(s) ? zhk::ToUtf8(GetSwitchValue(s)) : "";
  }
  return r;
}

// The names are allowed but awkward: blanks at either end, a slash or a colon inside, letters
// outside ASCII, the word of a switch, and something that looks like an option. "a b:c" and
// "dir/a:b" pass although they hold a colon, whereas plain "a:b" is refused further down.
TEST(KindLines, EveryShotCmdLineReadsBackWhole) {
  // Names that the checks let through, the awkward ones among them.
  const char* names[] = {"Snap 1", "a b:c", "x/y", "dir/a:b", " lead", "trail ", "Ünïcode ß", "DELETE", "x -y"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // Comes first so that a name the checks refuse is reported as such, and not as a planning
    // failure later on.
    ASSERT_EQ(NameProblem(name, 23, true), "");
    JobInputs in = BaseInputs();
    // The same name goes into each field that ends up in a ShotCmd line, so every line listed
    // below has to carry it whole.
    in.snapshot = in.virtualDisk = in.snapshotToDelete = in.newDisk = in.restoreSnapshot = name;
    // Filled in by hand, so this test needs neither the page nor the storage client. 100 in units
    // 2 is 100 MB, the value expected for the capacity switch.
    RestoreFacts facts;
    facts.pool = name;
    facts.original = name;
    facts.snapshotDrive = "K:";
    facts.originalDrive = "E:";
    facts.capacity = 100;
    facts.capacityUnits = 2;
    // Picks processes by their row in the kind's table. Row 4 of the restore kind is missing
    // because it is the XCOPY line, which ShotCmd does not read.
    struct Want {
      JobKind kind;
      int row;
      int id;
      std::map<std::string, std::string> switches;
    } wants[] = {
        {JobKind::kCreateSnapshot, 1, shotcmd::kDeleteSnapshot, {{"D*ELETE", ""}, {"UNM*APDRIVE", ""}}},
        {JobKind::kCreateSnapshot, 2, shotcmd::kCreateSnapshot, {{"PA*RENT", name}}},
        {JobKind::kCreateSnapshot, 3, shotcmd::kMapSnapshot, {{"M*APDRIVE", "G"}}},
        {JobKind::kDeleteSnapshot, 1, shotcmd::kDeleteSnapshot, {{"D*ELETE", ""}, {"UNM*APDRIVE", ""}}},
        {JobKind::kWorkdaySnapshot, 4, shotcmd::kDeleteSnapshot, {{"D*ELETE", ""}, {"UNM*APDRIVE", ""}}},
        {JobKind::kSnapshotForBackup, 5, shotcmd::kDeleteSnapshot, {{"D*ELETE", ""}, {"UNM*APDRIVE", ""}}},
        {JobKind::kRestoreFromSnapshot, 1, shotcmd::kCreateDisk, {{"PO*OL", name}, {"C*APACITY", "100"}}},
        {JobKind::kRestoreFromSnapshot, 2, shotcmd::kMapDisk, {{"M*APDRIVE", "T"}}},
        {JobKind::kRestoreFromSnapshot, 3, shotcmd::kFormatDisk, {{"F*ORMAT", ""}}},
        {JobKind::kRestoreFromSnapshot, 5, shotcmd::kMapDisk, {{"UNM*APDRIVE", ""}}},
        {JobKind::kRestoreFromSnapshot, 6, shotcmd::kMapDisk, {{"UNM*APDRIVE", ""}}},
        {JobKind::kRestoreFromSnapshot, 7, shotcmd::kMapDisk, {{"M*APDRIVE", "E:"}}},
        {JobKind::kRestoreFromSnapshot, 8, shotcmd::kDeleteSnapshot, {{"D*ELETE", ""}, {"UNM*APDRIVE", ""}}},
        {JobKind::kRestoreFromSnapshot, 9, shotcmd::kDeleteDisk, {{"D*ELETE", ""}}},
    };
    for (const Want& w : wants) {
      JobPlan plan;
      CString error;
      ASSERT_TRUE(PlanJob(w.kind, in, facts, &plan, &error)) << error.GetString();
      auto p = std::find_if(plan.processes.begin(), plan.processes.end(), [&](auto& x) { return x.row == w.row; });
      // Stops here when the row is not in the plan, because the iterator is followed in the next
      // lines.
      ASSERT_NE(p, plan.processes.end());
      SCOPED_TRACE(p->params.GetString());
      Read r = ReadLine(p->params.GetString());
      EXPECT_EQ(r.id, w.id);
      EXPECT_EQ(r.node, "NODE1");
      EXPECT_EQ(r.name, name);
      // The maps are compared as a whole, so a switch that slipped out of a name fails the test
      // just as a missing one does.
      EXPECT_EQ(r.switches, w.switches);
    }
  }
  // What the checks refuse would indeed not read back whole.
  for (const char* bad : {"a:b", "/DELETE", "/x:y z"}) {
    EXPECT_NE(NameProblem(bad, 23, true), "") << bad;
    // Written out by hand, since PlanJob would refuse the name and give no line to read.
    std::string params = std::string("NODE1 Snapshot \"") + bad + "\" /DELETE /UNMAP";
    Read r = ReadLine(params);
    // The line may fail to match, match another command or give another name. What it must not do
    // is read back as the deletion of exactly this snapshot, as the check would then refuse a name
    // that works.
    EXPECT_FALSE(r.id == shotcmd::kDeleteSnapshot && r.name == bad) << bad;
  }
}

}  // namespace
}  // namespace zhk::wizards
