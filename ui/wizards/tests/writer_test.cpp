// The schedule writer against the scheduler control's recording double: per job shape the whole call
// transcript with its arguments equals a golden file; each injected failure gives its message, its
// result, and whether the schedule was saved; the launch; the condition text, the six-digit date and
// the parents text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "jobsched/control_ids.h"
#include "wizards/job/keys.h"
#include "wizards/job/writer.h"
#include "wizards/tests/fixture.h"

namespace zhk::wizards {
namespace {

using zhk::jobsched::CtlValue;
using zhk::jobsched::EventArgs;
using zhk::ui::testing::ModalScript;
using namespace jobkey;

constexpr char16_t kCaption[] = u"ZHKWizard";
constexpr char16_t kQuestion[] =
    u"This schedule has been modified by another user.\nWould you like to overwrite those changes with your own?";

using testing::Dispid;

// Turns an argument into transcript text. Strings are quoted, so "3" and 3 differ in a golden
// file, but both integer widths print alike and a wrong width would not show. A value of another
// alternative prints as void.
std::string Text(const CtlValue& v) {
  if (auto s = std::get_if<std::string>(&v)) return "\"" + *s + "\"";
  if (auto n = std::get_if<int32_t>(&v)) return std::to_string(*n);
  if (auto n = std::get_if<int16_t>(&v)) return std::to_string(*n);
  if (auto b = std::get_if<bool>(&v)) return *b ? "TRUE" : "FALSE";
  return "void";
}

// A test builds a job with Job and Proc, scripts the control's answers, calls SaveToScheduler, and
// then looks at the transcript, the messages and the modified flags. Answers not scripted fall to
// the double's defaults.
class Writer : public testing::WizardFixture {
 public:
  void SetUp() override {
    WizardFixture::SetUp();
    MakeHost();
    // The date defaults: the fixture's clock's date in UTC.
    setenv("TZ", "UTC", 1);
    tzset();
    InitDefaultProperties();
    // Set by hand instead of through ConnectBatchEngine, so that no logon or inventory calls enter
    // the transcripts.
    app_->m_strBDXName = "BDX1";
  }

  // The save answered by the control's failure event.
  void SaveRefused() {
    // Drops the success event that the test loop has scripted with SaveAnswered, so that the save
    // is answered by the failure alone.
    control_->events_after.clear();
    AnswerWith("SaveSchedule", {zhk::jobsched::kEvRequestFailed, {std::string("SaveSchedule")}});
  }
  void SaveAnswered(const char* schedule) {
    AnswerWith("SaveSchedule", {zhk::jobsched::kEvScheduleSaved, {std::string("BDX1"), std::string(schedule)}});
  }

  // The job takes id 1, so processes start at 2: both kinds live in the same item map. The
  // modified flag is set because an unmodified job is not written at all.
  CWbxJobItem* Job(const char* name = "Nightly") {
    CWbxJobItem* job = app_->NewJobItem(1, name);
    job->SetModified(1);
    return job;
  }
  CWbxProcItem* Proc(uint16_t id, const char* name, const char* command) {
    CWbxProcItem* p = app_->NewProcItem(id, name);
    p->SetString(ProcCommand, command);
    return p;
  }

  // One line per call in call order, for example ProcessDescription("Renewed"). The order is part
  // of what the golden files check.
  std::string Transcript() {
    std::string out;
    for (const auto& c : control_->calls) {
      out += c.name + "(";
      for (size_t i = 0; i < c.args.size(); ++i) out += (i ? ", " : "") + Text(c.args[i]);
      out += ")\n";
    }
    return out;
  }
  bool Called(const char* name) {
    for (const auto& c : control_->calls) {
      if (c.name == name) return true;
    }
    return false;
  }
  void ExpectGolden(const std::string& shape) {
    std::string path = std::string(ZHK_WIZARDS_GOLDEN) + "/writer/" + shape + ".txt";
    std::string got = Transcript();
    // With this variable set the golden file is rewritten and nothing is compared, so such a run
    // passes whatever the writer did. The new files have to be read through by hand.
    if (std::getenv("ZHK_UPDATE_GOLDEN")) {
      std::ofstream(path) << got;
      return;
    }
    // A file that cannot be opened reads as empty, so a shape without a golden file fails as soon
    // as its transcript holds a call.
    std::ifstream in(path);
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(got, expected.str()) << "transcript of " << shape << " differs from " << path;
  }
};

// Three processes, the second after the first and the third after the second.
CWbxJobItem* ThreeProcesses(Writer* t) {
  CWbxJobItem* job = t->Job();
  t->Proc(2, "Unmap", "ShotCmd")->SetString(ProcParams, "UNMAP E:");
  t->Proc(3, "Snap", "ShotCmd")->SetString(ProcParams, "SNAPSHOT \"Virtual Disk 1\"");
  t->Proc(4, "Map", "ShotCmd")->SetString(ProcParams, "MAP E:");
  job->SetProcessList({{2, 0, 0, 0, 0}, {3, 0, 0, 0, 0}, {4, 0, 0, 0, 0}});
  // The first two numbers are item ids, the parent and then the process that runs after it: 3
  // after 2, and 4 after 3. The scheduler's own ids are not known here; the writer has to
  // translate them when it adds the dependencies.
  job->SetDependList({{2, 3, 0, 0, 1}, {3, 4, 0, 0, 0}});
  return job;
}
// The scheduler's answers for three new processes 101 to 103 that have no parents yet.
void NewThree(Writer* t) {
  // Ids are handed out in the order the processes are made, so item 2 becomes 101, item 3 becomes
  // 102 and item 4 becomes 103.
  t->Queue("GetCurrentProcessID", {101, 102, 103});
  // The writer walks the scheduler's process list twice, so both the head position and the three
  // ids are queued twice. A queue for one walk would leave the second without its processes.
  t->Queue("ProcessGetHeadPosition", {3, 3});
  t->Queue("ProcessGetNext", {101, 102, 103, 101, 102, 103});
}

// Each shape scripts the scheduler so that its answers fit the job it builds. The golden file then
// fixes the order and arguments of all calls, including the clean-up that compares the scheduler's
// processes and dependencies with the job's.
TEST_F(Writer, TranscriptsPerJobShape) {
  struct Shape {
    const char* name;
    std::function<CWbxJobItem*(Writer*)> build;
    int32_t result;
    std::vector<std::u16string> messages;
  } shapes[] = {
      {"one_process",
       [](Writer* t) {
         CWbxJobItem* job = t->Job();
         CWbxProcItem* p = t->Proc(2, "Take snapshot", "ShotCmd");
         p->SetString(ProcParams, "SNAPSHOT \"Virtual Disk 1\"");
         p->SetString(ProcDir, "/var/lib/zhk");
         p->SetInt(ProcErrorEnum, 3);
         p->SetInt(ProcErrorVal, 4);
         p->SetBool(ProcErrorIf, true);
         job->SetBool(JobGrantLaunch, true);
         job->SetProcessList({{2, 0, 0, 0, 0}});
         t->Queue("GetCurrentProcessID", {101});
         t->Queue("ProcessGetHeadPosition", {1, 1});
         t->Queue("ProcessGetNext", {101, 101});
         return job;
       },
       1, {}},
      {"three_with_dependencies",
       [](Writer* t) {
         CWbxJobItem* job = ThreeProcesses(t);
         NewThree(t);
         return job;
       },
       1, {}},
      {"empty_command",
       [](Writer* t) {
         CWbxJobItem* job = t->Job();
         t->Proc(2, "Runs", "ShotCmd");
         t->Proc(3, "Configured only", "");
         job->SetProcessList({{2, 0, 0, 0, 0}, {3, 0, 0, 0, 0}});
         // Both items get a process id, but the two walks list just 101: the process with the
         // empty command does not appear among the scheduler's processes afterwards.
         t->Queue("GetCurrentProcessID", {101, 102});
         t->Queue("ProcessGetHeadPosition", {1, 1});
         t->Queue("ProcessGetNext", {101, 101});
         return job;
       },
       1, {}},
      {"all_commands_empty",
       [](Writer* t) {
         // With no command in the whole job there is nothing to run. The save answers 0 with a
         // message, yet the modified flag is cleared, as the check at the end of the loop shows.
         CWbxJobItem* job = t->Job();
         t->Proc(2, "Nothing", "");
         job->SetProcessList({{2, 0, 0, 0, 0}});
         t->Queue("GetCurrentProcessID", {101});
         return job;
       },
       0, {u"Empty schedule Nightly is not saved"}},
      {"families_from_job",
       [](Writer* t) {
         // The process leaves its three use-job settings at their defaults, which take machines,
         // timing and notification from the job. The values set on the process are decoys that
         // would show in the transcript if they were read.
         CWbxJobItem* job = t->Job();
         job->SetInt(MachineUseChoice, 2);
         job->SetString(MachineGroupList, "g1,g2");
         job->SetString(MachineClassList, "c1");
         job->SetString(MachineMachineList, "m1");
         job->SetString(WhenStartTime, "080000");
         job->SetString(WhenEffective, "01022027");
         job->SetBool(WhenRunOnWeekDays, false);
         job->SetBool(NotifyMailS, true);
         job->SetString(NotifyMailAddressS, "ops@example.org");
         CWbxProcItem* p = t->Proc(2, "Snap", "ShotCmd");
         p->SetString(WhenStartTime, "230000");           // not read: timing comes from the job
         p->SetString(MachineGroupList, "never");          // nor the machines
         p->SetString(WhenEffective, "12312029");          // the process's own date, step 4.2
         job->SetProcessList({{2, 0, 0, 0, 0}});
         t->Queue("GetCurrentProcessID", {101});
         t->Queue("ProcessGetHeadPosition", {1, 1});
         t->Queue("ProcessGetNext", {101, 101});
         return job;
       },
       1, {}},
      {"families_from_process",
       [](Writer* t) {
         CWbxJobItem* job = t->Job();
         job->SetString(MachineGroupList, "never");
         job->SetString(WhenStartTime, "080000");
         CWbxProcItem* p = t->Proc(2, "Snap", "ShotCmd");
         // Each family has a switch of its own. With all three off, the job's "never" and 080000
         // are the decoys, and the values of the process are sent.
         p->SetBool(MachineUseJobProps, false);
         p->SetBool(WhenUseJobProps, false);
         p->SetBool(NotifyUseJobProps, false);
         p->SetInt(MachineUseChoice, 1);
         p->SetString(MachineGroupList, "g3");
         p->SetString(MachineClassList, "c2,c3");
         p->SetString(MachineMachineList, "m9");  // not sent with choice 1
         p->SetString(WhenStartTime, "230000");
         p->SetString(WhenEffective, "07042026");
         p->SetBool(WhenRunOnDate, true);
         p->SetString(WhenRunOnDateEdit, "07042026");
         p->SetBool(WhenOnCal, true);
         p->SetString(WhenCalList, "Holidays,Month ends");
         p->SetBool(WhenTermAtEndTime, true);
         p->SetBool(NotifyPagerF, true);
         p->SetString(NotifyPagerNumberF, "555 0100");
         job->SetProcessList({{2, 0, 0, 0, 0}});
         t->Queue("GetCurrentProcessID", {101});
         t->Queue("ProcessGetHeadPosition", {1, 1});
         t->Queue("ProcessGetNext", {101, 101});
         return job;
       },
       1, {}},
      {"stored_ids",
       [](Writer* t) {
         // 55 opens and keeps its id; 56 no longer opens and gets a new process.
         CWbxJobItem* job = t->Job();
         t->Proc(2, "Kept", "ShotCmd")->SetInt(TarvinProcID, 55);
         t->Proc(3, "Renewed", "ShotCmd")->SetInt(TarvinProcID, 56);
         job->SetProcessList({{2, 0, 0, 0, 0}, {3, 0, 0, 0, 0}});
         // OpenProcess is first asked for the stored ids in process order: true for 55, false for
         // 56. That is why a single new id, 102, is queued, and why both walks list 55 and 102.
         t->Queue("OpenProcess", {true, false});
         t->Queue("GetCurrentProcessID", {102});
         t->Queue("ProcessGetHeadPosition", {2, 2});
         t->Queue("ProcessGetNext", {55, 102, 55, 102});
         return job;
       },
       1, {}},
      {"stray_process",
       [](Writer* t) {
         CWbxJobItem* job = t->Job();
         t->Proc(2, "Kept", "ShotCmd")->SetInt(TarvinProcID, 55);
         job->SetProcessList({{2, 0, 0, 0, 0}});
         t->Queue("ProcessGetHeadPosition", {2, 2});
         // 77 is known to the scheduler but belongs to no item of the job, so the clean-up has to
         // treat it as a stray. It appears in both walks, as the double does not take a deleted
         // process out of its queue.
         t->Queue("ProcessGetNext", {55, 77, 55, 77});
         t->Queue("ParentsOfThisProcess", {std::string("")});
         return job;
       },
       1, {}},
      {"dependencies_kept_added_removed",
       [](Writer* t) {
         // In the scheduler 56 runs after 55, and 57 after 55 and 56; the job keeps only 56 after 55.
         CWbxJobItem* job = t->Job();
         t->Proc(2, "First", "ShotCmd")->SetInt(TarvinProcID, 55);
         t->Proc(3, "Second", "ShotCmd")->SetInt(TarvinProcID, 56);
         t->Proc(4, "Third", "ShotCmd")->SetInt(TarvinProcID, 57);
         job->SetProcessList({{2, 0, 0, 0, 0}, {3, 0, 0, 0, 0}, {4, 0, 0, 0, 0}});
         job->SetDependList({{2, 3, 0, 0, 1}});
         t->Queue("ProcessGetHeadPosition", {3, 3});
         t->Queue("ProcessGetNext", {55, 56, 57, 55, 56, 57});
         // One text per process, in walk order: 55 has no parent, 56 has 55, and 57 has both.
         // Compared with the job's single dependency, the one of 56 stays and the two of 57 are
         // surplus.
         t->Queue("ParentsOfThisProcess",
                  {std::string(""), std::string("ParentID=55 DepType=0 ExitCode=0 MetByMachine=1;"),
                   std::string("ParentID=55 DepType=0 ExitCode=0 MetByMachine=0;ParentID=56 DepType=0 ExitCode=0 "
                               "MetByMachine=0;")});
         return job;
       },
       1, {}},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    *control_ = JupanocxDoubleState{};
    // The shapes reuse the ids from 1 up, so the map is emptied with the double's state. A
    // leftover item could otherwise be found under an id that this shape does not define.
    app_->m_itemMap.clear();
    CWbxJobItem* job = shape.build(this);
    SaveAnswered("Nightly");
    ModalScript modals;
    for (const auto& m : shape.messages) modals.ExpectMessageBox(kCaption, m, IDOK);
    EXPECT_EQ(job->SaveToScheduler(1), shape.result);
    ExpectGolden(shape.name);
    // Holds for the shape with result 0 too: the flag tells whether there is still something to
    // write, not whether a schedule was saved.
    EXPECT_FALSE(job->IsModified());
  }
}

// What the writer keeps of the scheduler's ids: one that still opens is kept, one that no longer
// opens is replaced, and an item without one gets a new id.
TEST_F(Writer, NewAndStoredProcessIds) {
  CWbxJobItem* job = Job();
  CWbxProcItem* kept = Proc(2, "Kept", "ShotCmd");
  CWbxProcItem* renewed = Proc(3, "Renewed", "ShotCmd");
  CWbxProcItem* fresh = Proc(4, "Fresh", "ShotCmd");
  kept->SetInt(TarvinProcID, 55);
  renewed->SetInt(TarvinProcID, 56);
  job->SetProcessList({{2, 0, 0, 0, 0}, {3, 0, 0, 0, 0}, {4, 0, 0, 0, 0}});
  Queue("OpenProcess", {true, false});
  // Two processes are made, in process order: Renewed takes 102 because 56 did not open, then
  // Fresh takes 103.
  Queue("GetCurrentProcessID", {102, 103});
  SaveAnswered("Nightly");
  kept->SetModified(1);
  EXPECT_EQ(job->SaveToScheduler(1), 1);
  EXPECT_EQ(kept->GetInt(TarvinProcID), 55);
  EXPECT_EQ(renewed->GetInt(TarvinProcID), 102);
  EXPECT_EQ(fresh->GetInt(TarvinProcID), 103);
  EXPECT_FALSE(kept->IsModified());

  // A process the scheduler cannot make keeps -1 and is not configured.
  *control_ = JupanocxDoubleState{};
  // -1 means that the item has no process in the scheduler, so this save has to make one again.
  // The other two keep the ids from the first save.
  renewed->SetInt(TarvinProcID, -1);
  job->SetModified(1);
  Queue("NewProcess", {false});
  Answer("GetLastError", std::string("Error 3001: No schedule of that name is open"));
  ModalScript modals;
  modals.ExpectMessageBox(kCaption, u"Call to NewProcess Failed\nError 3001: No schedule of that name is open", IDOK);
  EXPECT_EQ(job->SaveToScheduler(1), 0);
  EXPECT_EQ(renewed->GetInt(TarvinProcID), -1);
  // Configuring goes to whichever process is open, so after a failed NewProcess the description
  // must not be sent. The save stops before SaveSchedule and the job stays modified, ready for
  // another try.
  EXPECT_EQ(Transcript().find("ProcessDescription(\"Renewed\")"), std::string::npos);
  EXPECT_FALSE(Called("SaveSchedule"));
  EXPECT_TRUE(job->IsModified());
}

TEST_F(Writer, NothingToWrite) {
  // Made without Job(), which would set the modified flag.
  CWbxJobItem* job = app_->NewJobItem(1, "Nightly");
  CWbxProcItem* p = Proc(2, "Snap", "ShotCmd");
  job->SetProcessList({{2, 0, 0, 0, 0}});
  EXPECT_EQ(job->SaveToScheduler(1), 1);  // not modified
  p->SetModified(1);
  job->SetModified(1);
  // The flags of the job and of its processes are cleared as if written, so changes made up to now
  // are not sent by a later save unless something is modified again.
  EXPECT_EQ(job->SaveToScheduler(0), 1);  // write flag 0: only the flags
  EXPECT_FALSE(job->IsModified());
  EXPECT_FALSE(p->IsModified());
  EXPECT_EQ(Transcript(), "");
}

// Every case saves the three-process job with one answer changed. A failure before SaveSchedule
// leaves the job modified; once SaveSchedule has been called the flag is cleared, even if the
// result is 0. CloseSchedule is called in all cases but the two where NewSchedule itself failed
// and no schedule was opened.
TEST_F(Writer, InjectedFailures) {
  // The loop makes this the control's last error by default, and most messages append it after a
  // line break.
  const std::u16string last = u"\nError 87: The scheduler does not accept the value";
  struct Case {
    const char* what;
    std::function<void(Writer*)> inject;
    // The text of each box in the order shown, with the button the test presses on it.
    std::vector<std::pair<std::u16string, int>> messages;
    int32_t result;
    bool saved;       // SaveSchedule called
    bool closed;      // CloseSchedule called
    bool modified;    // the job still modified afterwards
  } cases[] = {
      {"NewSchedule without the right",
       [](Writer* t) {
         t->Queue("NewSchedule", {false});
         // The error number in the text selects the message: 1004 gives the one about privileges,
         // while the next case, with the default error 87, gives the general one.
         t->Answer("GetLastError", std::string("Error 1004: The account may not create schedules"));
       },
       {{u"You don't have the required privileges to create a new schedule\nPlease contact your Administrator.", IDOK}},
       0, false, false, true},
      {"NewSchedule otherwise", [](Writer* t) { t->Queue("NewSchedule", {false}); },
       {{u"Call to NewSchedule Failed" + last, IDOK}}, 0, false, false, true},
      {"NewProcess", [](Writer* t) { t->Queue("NewProcess", {false}); },
       {{u"Call to NewProcess Failed" + last, IDOK}}, 0, false, true, true},
      {"ClearSelectedMachineList", [](Writer* t) { t->Queue("ClearSelectedMachineList", {false}); },
       {{u"Call to ClearSelectedMachineList Failed" + last, IDOK}}, 0, false, true, true},
      {"an add to a selected list",
       [](Writer* t) {
         // The job has no class list by default, and without one AddClassToSelectedList would not
         // be called and the queued failure never used.
         t->app_->FindItem(1)->SetString(MachineClassList, "c1");
         t->Queue("AddClassToSelectedList", {false});
       },
       {{u"Call to AddClassToSelectedList Failed" + last, IDOK}}, 0, false, true, true},
      {"OpenProcess in the clean-up", [](Writer* t) { t->Queue("OpenProcess", {false}); },
       {{u"Call to OpenProcess Failed" + last, IDOK}}, 0, false, true, true},
      {"OpenProcess of a dependency's parent",
       [](Writer* t) { t->Queue("OpenProcess", {true, true, true, false}); },
       {{u"Call to OpenProcess Failed" + last, IDOK}}, 0, false, true, true},
      {"OpenProcess again before the add",
       [](Writer* t) { t->Queue("OpenProcess", {true, true, true, true, true, false}); },
       {{u"Call to OpenProcess Failed" + last, IDOK}}, 0, false, true, true},
      {"RemoveProcToProcDep in the clean-up",
       [](Writer* t) {
         // Reports 103 as a parent of 101, the first process walked. The job has no such
         // dependency, so the clean-up tries to remove it and meets the queued failure.
         t->Queue("ParentsOfThisProcess", {std::string("ParentID=103 DepType=0 ExitCode=0;")});
         t->Queue("RemoveProcToProcDep", {false});
       },
       {{u"Call to RemoveProcToProcDep Failed" + last, IDOK}}, 0, false, true, true},
      {"AddProcToProcDep: in place already",
       [](Writer* t) {
         t->Queue("AddProcToProcDep", {false});
         // This error means that the wanted state already exists, so the writer carries on without
         // a message and the save succeeds.
         t->Answer("GetLastError", std::string("Error 3015: The dependency is in place already"));
       },
       {}, 1, true, true, false},
      {"AddProcToProcDep otherwise", [](Writer* t) { t->Queue("AddProcToProcDep", {false}); },
       {{u"Call to AddProcToProcDep Failed" + last, IDOK}}, 0, false, true, true},
      {"SaveProcessModifications of a process", [](Writer* t) { t->Queue("SaveProcessModifications", {false}); },
       {{u"Unable to save modifications to schedule: Nightly" + last, IDOK}}, 0, false, true, true},
      {"SaveProcessModifications in the clean-up",
       [](Writer* t) { t->Queue("SaveProcessModifications", {true, true, true, false}); },
       {{u"Call to SaveProcessModifications Failed" + last, IDOK}}, 0, false, true, true},
      {"CloseProcess of a process", [](Writer* t) { t->Queue("CloseProcess", {false}); },
       {{u"Call to CloseProcess Failed" + last, IDOK}}, 0, false, true, true},
      {"DeleteProcess of a stray one",
       [](Writer* t) {
         // Assigned directly to replace the queues that NewThree has filled. The first walk finds
         // three processes, the second four, and the seventh id, 77, belongs to no item, so the
         // writer tries to delete it.
         t->control_->queued[Dispid("ProcessGetHeadPosition")] = {int32_t(3), int32_t(4)};
         t->control_->queued[Dispid("ProcessGetNext")] = {101, 102, 103, 101, 102, 103, 77};
         t->Queue("DeleteProcess", {false});
       },
       {{u"Call to DeleteProcess Failed" + last, IDOK}}, 0, false, true, true},
      {"CloseSchedule", [](Writer* t) { t->Queue("CloseSchedule", {false}); },
       {{u"CloseSchedule call failed" + last, IDOK}}, 0, true, true, false},
      {"SaveSchedule refused",
       [](Writer* t) {
         // A refused call starts no request, so no event may follow it. The message comes without
         // the last error.
         t->control_->events_after.clear();
         t->Queue("SaveSchedule", {false});
       },
       {{u"Unable to save schedule.", IDOK}}, 0, true, true, false},
      {"modified by another user: Yes",
       [](Writer* t) {
         t->SaveRefused();
         // The writer learns of the conflict from the last error after the failure event, and asks
         // the question instead of reporting a failed save. Yes leads to OverwriteModifiedSchedule
         // and result 1, No to result 0 without a further call.
         t->Answer("GetLastError", std::string("The schedule has been modified by another user since it was opened"));
       },
       {{kQuestion,
         IDYES}},
       1, true, true, false},
      {"modified by another user: No",
       [](Writer* t) {
         t->SaveRefused();
         t->Answer("GetLastError", std::string("The schedule has been modified by another user since it was opened"));
       },
       {{kQuestion,
         IDNO}},
       0, true, true, false},
      {"overwrite refused",
       [](Writer* t) {
         t->SaveRefused();
         // Queued, not set as the standing answer: the first GetLastError gives the conflict text
         // that brings up the question, and the next one falls back to error 87, which the
         // overwrite's message then shows.
         t->Queue("GetLastError", {std::string("The schedule has been modified by another user since it was opened")});
         t->Queue("OverwriteModifiedSchedule", {false});
       },
       {{kQuestion,
         IDYES},
        {u"Call to OverwriteModifiedSchedule Failed" + last, IDOK}},
       0, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    *control_ = JupanocxDoubleState{};
    app_->m_itemMap.clear();
    CWbxJobItem* job = ThreeProcesses(this);
    NewThree(this);
    SaveAnswered("Nightly");
    Answer("GetLastError", std::string("Error 87: The scheduler does not accept the value"));
    // Runs after the common script, so that what a case queues, replaces or clears takes
    // precedence over the answers of a normal save.
    c.inject(this);
    ModalScript modals;
    for (const auto& [text, button] : c.messages) modals.ExpectMessageBox(kCaption, text, button);
    EXPECT_EQ(job->SaveToScheduler(1), c.result);
    EXPECT_EQ(Called("SaveSchedule"), c.saved);
    EXPECT_EQ(Called("CloseSchedule"), c.closed);
    EXPECT_EQ(job->IsModified(), c.modified);
    // The overwrite may be attempted only after the user has agreed, which happens in the case
    // with Yes and in the one where the overwrite itself is refused.
    EXPECT_EQ(Called("OverwriteModifiedSchedule"), std::string(c.what).find("Yes") != std::string::npos ||
                                                       std::string(c.what) == "overwrite refused");
  }
}

// A launch can fail at the call or later by event, and both ways lead to the same look at the last
// error: 1003 and 1001 give the message about privileges, another number the general one with the
// schedule's name.
TEST_F(Writer, Launch) {
  struct Case {
    const char* what;
    std::function<void(Writer*)> inject;
    const char16_t* message;
    int32_t result;
  } cases[] = {
      {"launched",
       [](Writer* t) {
         t->AnswerWith("LaunchASchedule",
                       {zhk::jobsched::kEvScheduleLaunched, {std::string("Nightly"), int32_t(9)}});
       },
       nullptr, 1},
      {"refused for lack of privileges",
       [](Writer* t) {
         // The call itself is refused, so no event is scripted and LaunchSchedule must not wait
         // for one.
         t->Queue("LaunchASchedule", {false});
         t->Answer("GetLastError", std::string("Error 1003: The account may not launch schedules"));
       },
       u"You don't have the required privileges to launch this schedule\nPlease contact your Administrator.", 0},
      {"failed by its event",
       [](Writer* t) {
         t->AnswerWith("LaunchASchedule", {zhk::jobsched::kEvRequestFailed, {std::string("LaunchASchedule")}});
         t->Answer("GetLastError", std::string("Error 1001: The schedule's grants do not let this account launch it"));
       },
       u"You don't have the required privileges to launch this schedule\nPlease contact your Administrator.", 0},
      {"failed otherwise",
       [](Writer* t) {
         t->AnswerWith("LaunchASchedule", {zhk::jobsched::kEvRequestFailed, {std::string("LaunchASchedule")}});
         t->Answer("GetLastError", std::string("Error 2: No such schedule"));
       },
       u"Unable to launch schedule Nightly", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    *control_ = JupanocxDoubleState{};
    c.inject(this);
    // LaunchSchedule reports through this member. Starting it at 1 makes sure that the 0 of a
    // failed launch was written by this call and not left from the case before.
    app_->m_nJobResult = 1;
    ModalScript modals;
    if (c.message) modals.ExpectMessageBox(kCaption, c.message, IDOK);
    LaunchSchedule("Nightly");
    EXPECT_EQ(app_->m_nJobResult, c.result);
    // The wait must be closed after a refusal as well, or the gate would turn away the next
    // operation.
    EXPECT_EQ(app_->m_nWaitState, kWaitIdle);
  }
}

TEST_F(Writer, ConditionDateAndParentsTexts) {
  // Comparisons 0 to 3 give the signs >, <, = and !=; a number outside that range gives the value
  // without a sign. The value is printed as unsigned 32-bit, so -1 becomes 4294967295.
  struct Condition {
    int32_t comparison, value;
    const char* text;
  } conditions[] = {{0, 5, "> 5"}, {1, 0, "< 0"}, {2, 5, "= 5"}, {3, 4, "!= 4"},
                    {-1, 7, "7"},  {4, 7, "7"},   {2, -1, "= 4294967295"}};
  for (const Condition& c : conditions) {
    EXPECT_EQ(std::string(ConditionText(c.comparison, c.value)), c.text) << c.comparison << " " << c.value;
  }
  // Month and day are kept and the century is cut out of the year: 03 15 2001 becomes 031501.
  EXPECT_EQ(std::string(SixDigitDate("03152001")), "031501");
  EXPECT_EQ(std::string(SixDigitDate("12311970")), "123170");
  {
    ModalScript modals;
    modals.ExpectMessageBox(kCaption, u"Years earlier than 1970 not supported", IDOK);
    // The message is a warning only; the date is still shortened and returned.
    EXPECT_EQ(std::string(SixDigitDate("01011969")), "010169");
  }
  // Each entry counts only when closed by a semicolon, which is why the 9 is dropped and an error
  // text, having none, gives no ids. An entry without a ParentID is passed over and the reading
  // goes on with the next.
  struct Parents {
    const char* text;
    std::vector<int32_t> ids;
  } parents[] = {
      {"", {}},
      {"ParentID=55 DepType=0 ExitCode=0 MetByMachine=1;", {55}},
      {"ParentID=55 DepType=0;ParentID=7 DepType=1;ParentID=9", {55, 7}},  // after the last ";": ignored
      {"Error 3002: No process is open", {}},
      {"no equals sign;ParentID=12;", {12}},
  };
  for (const Parents& p : parents) EXPECT_EQ(ParentIds(p.text), p.ids) << p.text;
}

}  // namespace
}  // namespace zhk::wizards
