// The gate and the waits on the test clock, the control's events against the wait states, the logon
// and the inventory, over the scheduler control's recording double.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "jobsched/control_ids.h"
#include "wizards/tests/fixture.h"
#include "wizards/tests/template_check.h"

namespace zhk::wizards {
namespace {

using zhk::jobsched::CtlValue;
using zhk::jobsched::EventArgs;
using zhk::jobsched::Request;
using zhk::ui::testing::ModalScript;

constexpr char16_t kCaption[] = u"ZHKWizard";
// Shown by WaitForEvent when the time in m_nTimeout has run out; the wait then returns false.
constexpr char16_t kTimedOut[] =
    u"Timed out waiting for Batch Engine.\nthere may be some problem with the Process Scheduler\nyou logged into when "
    u"starting the application.";
// Asked when the wait dialog gets WM_CLOSE. IDYES fails the wait, IDNO lets it go on.
constexpr char16_t kTerminate[] =
    u"Closing this dialog will terminate the wait,\ncausing the current operation to complete\nunsuccessfully\n\n"
    u"Do you want to terminate the wait?";
// Shown by BeginOperation when an earlier request is still waiting; the new request is refused and
// the earlier one keeps its state.
constexpr char16_t kGate[] =
    u"A previous operation did not complete.\nPlease wait for the wait message to be removed\nand try the current "
    u"operation again.\nIf the wait message is not removed, there may\nbe some problem with the Process Scheduler "
    u"you\nlogged in to when starting the application.";

// A request goes through three steps: BeginOperation opens the wait for one kind of answer, the
// control's event moves m_nWaitState to success or failure, and WaitForEvent reports the outcome
// and sets the state back to idle. The tests play the control by firing events through the host
// that SetUp makes.
class Waits : public testing::WizardFixture {
 public:
  void SetUp() override {
    WizardFixture::SetUp();
    MakeHost();
  }
};

// An event settles a wait only if it answers the request waited for. Others leave the state alone,
// though some still show their message.
TEST_F(Waits, EventsAgainstWaitStates) {
  struct Row {
    const char* name;
    Request waited;  // kNone: idle
    const char* schedule;
    EventArgs event;
    const char16_t* message;  // shown, or nullptr
    int state;                // after the event
  };
  // Builds the std::string explicitly, so that the variant holds its string alternative and not
  // one that a bare pointer could convert to, such as bool.
  auto S = [](const char* s) { return CtlValue(std::string(s)); };
  // Event 10 carries the name of the request that failed, so a SaveSchedule failure does not end
  // an inventory wait. Saved and launched events carry a schedule name: "NIGHTLY" settles a save
  // of "Nightly", so case is ignored there, while "Other" does not. A failed connection ends a
  // running wait but leaves an idle state idle.
  const std::vector<Row> rows = {
      {"idle, logged on: stays idle", Request::kNone, "", {3, {S("SRV")}}, nullptr, kWaitIdle},
      {"idle, connection failed", Request::kNone, "",
       {1, {S("SRV")}},
       u"Connection to the BDX SRV failed.\n\nMake sure the Vigant and BDX are both active.\nand then restart the "
       u"Wizard.",
       kWaitIdle},
      {"idle, inventory", Request::kNone, "", {6, {S("SRV")}}, nullptr, kWaitIdle},
      {"logon, logged on", Request::kLogon, "", {3, {S("SRV")}}, nullptr, kWaitSuccess},
      {"logon, already logged on", Request::kLogon, "", {12, {}}, nullptr, kWaitSuccess},
      {"logon, refused", Request::kLogon, "", {2, {S("SRV")}},
       u"Connection Refused.  Please check your username and password.", kWaitFailure},
      {"logon, a stray inventory answer", Request::kLogon, "", {6, {S("SRV")}}, nullptr, kWaitWaiting},
      {"logon, agent not found", Request::kLogon, "", {4, {}}, u"Vigant Not Found", kWaitWaiting},
      {"inventory, received", Request::kInventory, "", {6, {S("SRV")}}, nullptr, kWaitSuccess},
      {"inventory, its failure", Request::kInventory, "", {10, {S("RequestInventory")}}, nullptr, kWaitFailure},
      {"inventory, another request's failure", Request::kInventory, "", {10, {S("SaveSchedule")}}, nullptr,
       kWaitWaiting},
      {"inventory, connection failed", Request::kInventory, "",
       {1, {S("SRV")}},
       u"Connection to the BDX SRV failed.\n\nMake sure the Vigant and BDX are both active.\nand then restart the "
       u"Wizard.",
       kWaitFailure},
      {"schedule list, received", Request::kScheduleList, "", {9, {S("SRV")}}, nullptr, kWaitSuccess},
      {"save, saved", Request::kSave, "Nightly", {7, {S("SRV"), S("NIGHTLY")}}, nullptr, kWaitSuccess},
      {"save, another schedule saved", Request::kSave, "Nightly", {7, {S("SRV"), S("Other")}}, nullptr, kWaitWaiting},
      {"save, its failure", Request::kSave, "Nightly", {10, {S("SaveSchedule")}}, nullptr, kWaitFailure},
      {"launch, launched", Request::kLaunch, "Nightly", {8, {S("Nightly"), int32_t(7)}}, nullptr, kWaitSuccess},
      {"launch, another launched", Request::kLaunch, "Nightly", {8, {S("Other"), int32_t(7)}}, nullptr, kWaitWaiting},
      {"launch, run state changed", Request::kLaunch, "Nightly", {14, {S("Nightly")}}, nullptr, kWaitWaiting},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Some rows end while still waiting, and the gate would refuse the next row's BeginOperation
    // without this.
    app_->ResetWaitState();
    if (row.waited != Request::kNone) {
      ASSERT_TRUE(app_->BeginOperation(row.waited, row.schedule));
    }
    {
      ModalScript script;
      if (row.message) script.ExpectMessageBox(kCaption, row.message, IDOK);
      Fire(row.event.id, row.event.args);
    }
    // The state is read directly, because WaitForEvent would set it back to idle and hide the
    // difference between success and failure.
    EXPECT_EQ(app_->m_nWaitState, row.state);
  }
  // Event 3 while idle leaves the gate open.
  app_->ResetWaitState();
  Fire(3, {S("SRV")});
  EXPECT_TRUE(app_->BeginOperation(Request::kInventory));
  // The gate refuses a second request while one waits.
  {
    ModalScript script;
    script.ExpectMessageBox(kCaption, kGate, IDOK);
    EXPECT_FALSE(app_->BeginOperation(Request::kSave, "Nightly"));
  }
  // The refused save has not replaced the inventory request, which can still be answered.
  EXPECT_EQ(app_->m_nWaitState, kWaitWaiting);
}

TEST_F(Waits, AnAnswerWithinTheFirstSecondShowsNoDialog) {
  ASSERT_TRUE(app_->BeginOperation(Request::kInventory));
  // The answer is sent before the wait begins, so WaitForEvent has to notice an outcome that is
  // already on its way and must not wait for a new one.
  fire_(EventArgs{6, {std::string("SRV")}});
  ModalScript none;  // any modal fails the test
  EXPECT_TRUE(app_->WaitForEvent());
  EXPECT_EQ(app_->m_nWaitState, kWaitIdle);
}

TEST_F(Waits, NoAnswerShowsTheDialogThenTimesOutOnce) {
  WriteProfileInt("Maintenance", "Timeout", 5);
  // The application keeps the timeout in a member, so the value written to the profile is read
  // into it here. The 59 would come back only if the entry were missing, which the next assertion
  // rules out.
  app_->m_nTimeout = GetProfileInt("Maintenance", "Timeout", 59);
  ASSERT_EQ(app_->m_nTimeout, 5);
  ASSERT_TRUE(app_->BeginOperation(Request::kInventory));
  int64_t start = CZHKWizApp::Now();
  int64_t shown_at = 0, timed_out_at = 0;
  // The waits measure the test clock, so it has to run for the first second and the timeout to
  // pass.
  RunClock();
  {
    ModalScript script;
    script.ExpectDialog(146, [&](HWND dlg) {
      shown_at = CZHKWizApp::Now();
      // The clock stands still during the template check, whose pumping and screenshot would
      // otherwise use up part of the five seconds and could let the timeout box appear over the
      // dialog.
      StopClock();
      testing::CheckAgainstTemplate(dlg, 146, "wizards-wait");
      RunClock();
    });
    // Spelled out as an expectation with its own handler, rather than ExpectMessageBox, so that
    // the time can be noted while the box is up, before OK is pressed.
    script.Expect({std::nullopt, std::u16string(kCaption), std::u16string(kTimedOut), [&](HWND box) {
                     timed_out_at = CZHKWizApp::Now();
                     StopClock();
                     ModalScript::Press(IDOK)(box);
                   }});
    EXPECT_FALSE(app_->WaitForEvent());
  }
  EXPECT_GT(shown_at, start + 1 - 1);  // after the first second's loop
  // The timeout counts from the start of the operation's wait: with 5 configured and a start at
  // 100, the box comes after 105.
  EXPECT_GT(timed_out_at, start + 5);
  // A late answer to the timed-out request does not settle the next request's wait.
  ASSERT_TRUE(app_->BeginOperation(Request::kLogon));
  Fire(6, {std::string("SRV")});
  EXPECT_EQ(app_->m_nWaitState, kWaitWaiting);
  Fire(3, {std::string("SRV")});
  // The logon event has already settled the state, so this returns true although the clock is
  // stopped.
  EXPECT_TRUE(app_->WaitForEvent());
}

// Each row scripts what the user does in the dialog and gives the result WaitForEvent must return.
// Whatever the row, the state must be idle at the end, so the next row's BeginOperation passes the
// gate.
TEST_F(Waits, ClosingTheDialog) {
  struct Row {
    const char* name;
    std::function<void(Waits*, ModalScript&, HWND*)> script;
    bool result;
  };
  const std::vector<Row> rows = {
      {"Yes ends the wait as failed",
       [](Waits* t, ModalScript& s, HWND* dlg) {
         s.ExpectDialog(146, [t, dlg](HWND h) {
           // With the clock stopped the wait cannot time out while the row acts, so the result
           // comes from the closing alone.
           t->StopClock();
           *dlg = h;
           // Posted, not sent: the handler returns first, and the dialog then takes the close from
           // its own message loop, where the question can run as a nested modal.
           PostMessageW(h, WM_CLOSE, 0, 0);
         });
         s.ExpectMessageBox(kCaption, kTerminate, IDYES);
       },
       false},
      {"No keeps it until the answer",
       [](Waits* t, ModalScript& s, HWND* dlg) {
         s.ExpectDialog(146, [t, dlg](HWND h) {
           t->StopClock();
           *dlg = h;
           PostMessageW(h, WM_CLOSE, 0, 0);
         });
         s.Expect({std::nullopt, std::u16string(kCaption), std::u16string(kTerminate), [t](HWND box) {
                     // The answer arrives while the question is still open. After No the wait goes
                     // on, finds the success and returns true.
                     t->fire_(EventArgs{6, {std::string("SRV")}});
                     ModalScript::Press(IDNO)(box);
                   }});
       },
       true},
      {"Escape ends it without the question",
       [](Waits* t, ModalScript& s, HWND* dlg) {
         s.ExpectDialog(146, [t, dlg](HWND h) {
           t->StopClock();
           *dlg = h;
           // No message box is scripted here, so a question after Escape would fail the row.
           zhk::ui::testing::PressKey(h, Qt::Key_Escape);
         });
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(app_->BeginOperation(Request::kInventory));
    RunClock();
    HWND dlg = nullptr;
    {
      ModalScript script;
      row.script(this, script, &dlg);
      EXPECT_EQ(app_->WaitForEvent(), row.result);
    }
    StopClock();
    EXPECT_EQ(app_->m_nWaitState, kWaitIdle);
  }
}

// The whole start-up in one go: logon and its event, the server's name, the inventory request and
// its event, the five inventory lists, and then the machines of each class and group.
TEST_F(Waits, ConnectBatchEngineLogsOnOnceAndLoadsTheInventory) {
  using Q = std::deque<CtlValue>;
  auto S = [](const char* s) { return CtlValue(std::string(s)); };
  // The key is the call's dispatch id. The outer list has an entry per call of that method, the
  // inner one the events fired after that call.
  control_->events_after[161] = {{EventArgs{3, {S("SRV")}}}};
  control_->answer[144] = int32_t(1);
  control_->answer[145] = S("SRV");
  control_->events_after[191] = {{EventArgs{6, {S("SRV")}}}};
  // A list is read as a head position followed by GetNext calls. The position queued here equals
  // the number of names, and 0 means an empty list, for which GetNext is not called, as with the
  // event list under 228.
  control_->queued[156] = Q{int32_t(2)};
  control_->queued[157] = Q{S("G1"), S("G2")};
  control_->queued[130] = Q{int32_t(2)};
  control_->queued[131] = Q{S("C1"), S("C2")};
  control_->queued[162] = Q{int32_t(3)};
  control_->queued[163] = Q{S("M1"), S("M2"), S("M3")};
  control_->queued[128] = Q{int32_t(1)};
  control_->queued[129] = Q{S("Holidays")};
  control_->queued[228] = Q{int32_t(0)};
  // Classes C1: M1, M2; C2: M1 and a machine the inventory lacks; groups G1: M2; G2: none.
  control_->queued[164] = Q{int32_t(2), int32_t(2), int32_t(1), int32_t(0)};
  // One queue serves all four machine lists, taken off in call order: the positions 2, 2, 1, 0
  // above split it into M1 M2 for C1, M1 X9 for C2, M2 for G1 and nothing for G2.
  control_->queued[165] = Q{S("M1"), S("M2"), S("M1"), S("X9"), S("M2")};
  ASSERT_TRUE(app_->ConnectBatchEngine());
  EXPECT_EQ(std::string(app_->m_strBDXName), "SRV");
  auto strings = [](const std::vector<CString>& v) {
    std::vector<std::string> out;
    for (const CString& s : v) out.push_back(s.GetString());
    return out;
  };
  EXPECT_EQ(strings(app_->m_groupList), (std::vector<std::string>{"G1", "G2"}));
  EXPECT_EQ(strings(app_->m_machineList), (std::vector<std::string>{"M1", "M2", "M3"}));
  EXPECT_EQ(strings(app_->m_calendarList), (std::vector<std::string>{"Holidays"}));
  EXPECT_TRUE(app_->m_eventList.empty());
  // Both lists begin with a fixed entry, "Multiple..." for classes and an empty one for groups. C2
  // is left out because X9 is not in m_machineList, and G2 because it has no machine.
  EXPECT_EQ(strings(app_->m_machineClasses), (std::vector<std::string>{"Multiple...", "C1"}));
  EXPECT_EQ(strings(app_->m_machineGroups), (std::vector<std::string>{"", "G1"}));
  EXPECT_EQ(Calls(),
            "LogonBDX\nConnectedBDXGetHeadPos\nConnectedBDXGetNext\nRequestInventory\n"
            "GroupInvGetHeadPosition\nGroupInvGetNext\nGroupInvGetNext\n"
            "ClassInvGetHeadPosition\nClassInvGetNext\nClassInvGetNext\n"
            "MachineInvGetHeadPosition\nMachineInvGetNext\nMachineInvGetNext\nMachineInvGetNext\n"
            "CalendarInvGetHeadPosition\nCalendarInvGetNext\nEventGetHeadPosition\n"
            "CreateMachineList\nMachineListGetHeadPosition\nMachineListGetNext\nMachineListGetNext\n"
            "CreateMachineList\nMachineListGetHeadPosition\nMachineListGetNext\nMachineListGetNext\n"
            "CreateMachineList\nMachineListGetHeadPosition\nMachineListGetNext\n"
            "CreateMachineList\nMachineListGetHeadPosition\n");
  // Every inventory call names the server; the class lists come first, then the groups'.
  EXPECT_EQ(std::get<std::string>(control_->calls[17].args[0]), "SRV");
  // Call 17 is the first CreateMachineList and call 25 the third. The second argument tells the
  // kind of list: 2 for a class, 1 for a group.
  EXPECT_EQ(std::get<int32_t>(control_->calls[17].args[1]), 2);
  EXPECT_EQ(std::get<std::string>(control_->calls[17].args[2]), "C1");
  EXPECT_EQ(std::get<int32_t>(control_->calls[25].args[1]), 1);
  size_t before = control_->calls.size();
  EXPECT_TRUE(app_->ConnectBatchEngine());
  // Once the engine is ready, a further connect returns true without touching the control.
  EXPECT_EQ(control_->calls.size(), before);
  EXPECT_EQ(CZHKWizApp::IndexOfString(app_->m_machineList, "M2"), 1);
  // The lookup is by exact case and gives -1 for a name that is not in the list.
  EXPECT_EQ(CZHKWizApp::IndexOfString(app_->m_machineList, "m2"), -1);
}

// The three stages run on one application, so each also shows that the failure before it left the
// next attempt possible.
TEST_F(Waits, ConnectBatchEngineFailures) {
  // Refused: the event's message, no engine, the next call tries again.
  control_->events_after[161] = {{EventArgs{2, {std::string("SRV")}}}, {EventArgs{3, {std::string("SRV")}}}};
  {
    ModalScript script;
    script.ExpectMessageBox(kCaption, u"Connection Refused.  Please check your username and password.", IDOK);
    EXPECT_FALSE(app_->ConnectBatchEngine());
  }
  // The flag has to stay false, since a true one would make the next call return early without
  // logging on.
  EXPECT_FALSE(app_->m_bEngineReady);
  // Logged on, but the control names no server: the connect step fails with its last error.
  control_->answer[144] = int32_t(0);
  control_->answer[152] = std::string("Error 2001: Not logged on to that scheduler server");
  {
    ModalScript script;
    script.ExpectMessageBox(
        kCaption, u"The scheduler control is connected to no server.\nError 2001: Not logged on to that scheduler server",
        IDOK);
    EXPECT_FALSE(app_->ConnectBatchEngine());
  }
  // The inventory request refused: two messages, the inventory still read.
  control_->answer[144] = int32_t(1);
  control_->answer[145] = std::string("SRV");
  // The control is still logged on from the attempt before and says so with event 12, which counts
  // as a successful logon.
  control_->events_after[161] = {{EventArgs{12, {}}}};
  control_->answer[191] = false;
  {
    ModalScript script;
    script.ExpectMessageBox(kCaption, u"Call to Tarvin RequestInventory Failed", IDOK);
    script.ExpectMessageBox(kCaption, u"Unable to get inventory information from batch engine", IDOK);
    // A missing inventory answer does not fail the connect: the engine is marked ready with
    // whatever the control can list.
    EXPECT_TRUE(app_->ConnectBatchEngine());
  }
  EXPECT_TRUE(app_->m_bEngineReady);
  // The reading went through to the last inventory list, and with no classes or groups queued no
  // CreateMachineList follows.
  EXPECT_EQ(control_->calls.back().name, "EventGetHeadPosition");
}

TEST_F(Waits, CatalogueItems) {
  CWbxJobItem* job = app_->NewJobItem(1, "Nightly");
  CWbxProcItem* proc = app_->NewProcItem(2, "Snap");
  EXPECT_EQ(app_->FindItem(1), job);
  EXPECT_EQ(app_->FindItem(2), proc);
  EXPECT_EQ(app_->FindItem(3), nullptr);
  EXPECT_EQ(std::string(job->GetName()), "Nightly");
  // Reusing an id redirects the lookup to the new item but does not free the old one, so pointers
  // handed out earlier, such as job, stay valid.
  CWbxJobItem* again = app_->NewJobItem(1, "Weekly");
  EXPECT_EQ(app_->FindItem(1), again);
  ASSERT_EQ(app_->m_jobList.size(), 2u);  // the old item stays in its list
  EXPECT_EQ(app_->m_jobList[0].get(), job);
  EXPECT_EQ(job->GetId(), 1);
  EXPECT_EQ(proc->GetId(), 2);
}

}  // namespace
}  // namespace zhk::wizards
