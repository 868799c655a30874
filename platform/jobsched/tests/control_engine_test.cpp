// The control's engine against a real server: the logon and its events, every dispatch id with good
// and bad arguments and the values read back from the store, rights errors, and two programs saving
// one schedule.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "jobsched/control_engine.h"
#include "jobsched/tests/jobsched_fixture.h"

namespace zhk::jobsched {
namespace {

using testing::kOpsPassword;
using R = ControlEngine::CallResult;

// An engine with its events collected and the account the logon dialog would give.
class Control {
 public:
  // Both callbacks capture this, so a Control must stay where it was built for as long as its
  // engine lives. The second callback stands in for the logon dialog: call 161 asks it for the
  // account and password.
  Control(std::string account, std::string password)
      : account_(std::move(account)), password_(std::move(password)),
        engine_([this](const EventArgs& e) { Push(e); },
                [this](std::string* a, std::string* p) {
                  // False is what a cancelled dialog gives: call 161 then returns false with error
                  // 2009, and no logon is begun.
                  if (cancel_) return false;
                  *a = account_;
                  *p = password_;
                  return true;
                }) {}

  // Expects kOk, which says only that the id, kind, argument count and types fit the engine's
  // table. An operation that was refused still gives kOk and shows as a false, zero or empty
  // result with a last error. Calls meant to break the table go to engine() directly.
  CtlValue Call(int32_t dispid, std::vector<CtlValue> args = {}, CtlKind kind = CtlKind::kMethod) {
    CtlValue result;
    size_t bad = 0;
    EXPECT_EQ(engine_.Call(dispid, kind, args, &result, &bad), R::kOk) << dispid;
    return result;
  }
  // std::get throws when the result holds another type, so each use also checks that the member
  // answers with a bool.
  bool B(int32_t dispid, std::vector<CtlValue> args = {}) { return std::get<bool>(Call(dispid, std::move(args))); }
  // A put has no result to test. A refused value shows only in LastError, so callers that expect a
  // refusal must look there.
  void Put(int32_t dispid, CtlValue v) { Call(dispid, {std::move(v)}, CtlKind::kPut); }
  // Reading the error is itself a dispatch call, 152, made through the same engine.
  std::string LastError() { return std::get<std::string>(Call(152)); }
  // The next event, or id 0 after 20 s.
  EventArgs Wait() {
    // The predicate is tested before sleeping, so an event pushed before Wait was called is found
    // at once. Each call takes the oldest event out; a test that leaves one unread will get it
    // from its next Wait.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !events_.empty(); });
    if (events_.empty()) return {};
    EventArgs e = events_.front();
    events_.erase(events_.begin());
    return e;
  }
  // Logs on and fetches the inventory; the server's name.
  std::string LogOn() {
    // True means only that the logon was begun. Whether it succeeded comes later as an event.
    EXPECT_TRUE(B(161));
    // The first event has to be the logon's answer. An engine whose agent check returns false
    // sends kEvAgentNotFound ahead of it, and this helper would then fail.
    EventArgs e = Wait();
    EXPECT_EQ(e.id, kEvLoggedOn) << LastError();
    EXPECT_EQ(std::get<int32_t>(Call(144)), 1);
    std::string server = std::get<std::string>(Call(145));
    // The server's name just read is the key for the calls that follow. Waiting for the inventory
    // here also leaves the queue empty, so the test's next Wait sees the answer to its own
    // request.
    EXPECT_TRUE(B(191, {server}));
    EXPECT_EQ(Wait().id, kEvInventoryReceived);
    return server;
  }
  ControlEngine& engine() { return engine_; }
  // Read by the logon callback at the time of the call, so it has to be set before 161.
  bool cancel_ = false;

 private:
  // The engine's event callback. The lock is the one Wait uses, so an event may be pushed while
  // the test is blocked there.
  void Push(const EventArgs& e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  std::string account_, password_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<EventArgs> events_;
  // Declared last and so destroyed first: while the engine shuts down, the mutex, the condition
  // variable and the queue its callbacks use still exist. Moving it above them would break that.
  ControlEngine engine_;
};

// Adds a small inventory to the fixture's store. The tests rely on its exact names, order and
// memberships, so a change here changes the counts they expect.
class ControlEngineTest : public testing::JobSchedFixture {
 protected:
  void SetUp() override {
    JobSchedFixture::SetUp();
    for (const char* m : {"NODEA", "NODEB"}) ASSERT_EQ(seed_->AddItem(ItemKind::kMachine, m), ERROR_SUCCESS);
    ASSERT_EQ(seed_->AddItem(ItemKind::kGroup, "Servers"), ERROR_SUCCESS);
    // Disk goes in before Backup, against the alphabet, and the lists are expected in this same
    // order. A server that sorted names would fail.
    ASSERT_EQ(seed_->AddItem(ItemKind::kClass, "Disk"), ERROR_SUCCESS);
    ASSERT_EQ(seed_->AddItem(ItemKind::kClass, "Backup"), ERROR_SUCCESS);
    ASSERT_EQ(seed_->AddItem(ItemKind::kCalendar, "Holidays"), ERROR_SUCCESS);
    ASSERT_EQ(seed_->AddItem(ItemKind::kEvent, "Power"), ERROR_SUCCESS);
    // Disk gets both machines and Servers only NODEB, so the member lists have different lengths,
    // 2 and 1, and cannot be mistaken for one another.
    ASSERT_EQ(seed_->AddMembership(ItemKind::kClass, "Disk", "NODEA"), ERROR_SUCCESS);
    ASSERT_EQ(seed_->AddMembership(ItemKind::kClass, "Disk", "NODEB"), ERROR_SUCCESS);
    ASSERT_EQ(seed_->AddMembership(ItemKind::kGroup, "Servers", "NODEB"), ERROR_SUCCESS);
  }
};

TEST_F(ControlEngineTest, LogonEvents) {
  logon_.first_delay_ms = 10 * 60 * 1000;  // a user held back stays so within the test
  ASSERT_NO_FATAL_FAILURE(StartServer());
  Control cancelled("ops", kOpsPassword);
  cancelled.cancel_ = true;
  EXPECT_FALSE(cancelled.B(161));
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix. The wording after the number is left unchecked.
  EXPECT_EQ(cancelled.LastError().rfind("Error 2009", 0), 0u);

  Control wrong("ops", "not-the-password");
  // A wrong password is not known until the server answers, so the call itself still returns true
  // and the refusal arrives as an event. 1326 is the Windows status for a failed logon.
  ASSERT_TRUE(wrong.B(161));
  EventArgs e = wrong.Wait();
  EXPECT_EQ(e.id, kEvLogonRefused);
  EXPECT_EQ(wrong.LastError().rfind("Error 1326", 0), 0u) << wrong.LastError();
  EXPECT_EQ(std::get<int32_t>(wrong.Call(144)), 0);
  EXPECT_FALSE(wrong.B(191, {std::string("anything")}));  // not logged on

  Control unreachable("ops", kOpsPassword);
  // The server has to be named before 161. The failure event carries the name that was tried as
  // its first argument.
  unreachable.engine().SetServer("nosuchnode");
  ASSERT_TRUE(unreachable.B(161));
  e = unreachable.Wait();
  EXPECT_EQ(e.id, kEvConnectionFailed);
  EXPECT_EQ(std::get<std::string>(e.args[0]), "nosuchnode");

  // This node's agent not answering: 4 comes first, then the logon's own answer.
  Control agentless("ops", kOpsPassword);
  agentless.engine().SetAgentCheck([] { return false; });
  ASSERT_TRUE(agentless.B(161));
  EXPECT_EQ(agentless.Wait().id, kEvAgentNotFound);
  EXPECT_EQ(agentless.Wait().id, kEvLoggedOn);

  Control ops("ops", kOpsPassword);
  ops.engine().SetAgentCheck([] { return true; });
  std::string server = ops.LogOn();
  // A second logon on a live engine is accepted as a call and answered by its own event.
  ASSERT_TRUE(ops.B(161));
  EXPECT_EQ(ops.Wait().id, kEvAlreadyLoggedOn);

  // The engine refuses calls that do not match its table.
  CtlValue r;
  // Starts at a value no argument index here could have, so the later check for 1 proves that the
  // engine wrote it.
  size_t bad = 99;
  EXPECT_EQ(ops.engine().Call(9999, CtlKind::kMethod, {}, &r, &bad), R::kNoMember);
  // 152 exists, but as a method. A known id used with the wrong kind is answered just like an
  // unknown id.
  EXPECT_EQ(ops.engine().Call(152, CtlKind::kPut, {std::string()}, &r, &bad), R::kNoMember);
  EXPECT_EQ(ops.engine().Call(169, CtlKind::kMethod, {server}, &r, &bad), R::kBadCount);
  // 170 wants a 32-bit id. The server name at index 0 is right and the 16-bit value at index 1 is
  // wrong, so the reported index is 1, counted from zero. The engine does not widen the number.
  EXPECT_EQ(ops.engine().Call(170, CtlKind::kMethod, {server, int16_t(1)}, &r, &bad), R::kBadType);
  EXPECT_EQ(bad, 1u);
  // The reverse case: 43 takes a 16-bit value, and a 32-bit 3 is refused although it would fit.
  EXPECT_EQ(ops.engine().Call(43, CtlKind::kPut, {int32_t(3)}, &r, &bad), R::kBadType);

  // Wrong passwords again and again: the server holds this user back, and the control answers that
  // as a refused logon, with its own text, even for the right password.
  for (int i = 0; i < 5; ++i) {
    // A new engine for each guess, so the failures add up on the server and not inside one
    // control. The right password below is also tried from a fresh engine.
    Control guess("ops", "guess-" + std::to_string(i));
    ASSERT_TRUE(guess.B(161));
    EXPECT_EQ(guess.Wait().id, kEvLogonRefused);
  }
  Control held("ops", kOpsPassword);
  ASSERT_TRUE(held.B(161));
  EXPECT_EQ(held.Wait().id, kEvLogonRefused);
  EXPECT_EQ(held.LastError().rfind("Error 1011: Too many failed logons", 0), 0u) << held.LastError();
}

TEST_F(ControlEngineTest, EveryDispatchIdAgainstTheStore) {
  Control c("ops", kOpsPassword);
  const std::string S = c.LogOn();
  // These name the result type each call must have; a member that answered with another type would
  // throw here.
  auto str = [&](int32_t id, std::vector<CtlValue> a) { return std::get<std::string>(c.Call(id, std::move(a))); };
  auto num = [&](int32_t id, std::vector<CtlValue> a) { return std::get<int32_t>(c.Call(id, std::move(a))); };

  // Inventory lists in the server's order; past the end "" with a last error; head restarts.
  struct List {
    int32_t head, next;
    std::vector<std::string> want;
  } lists[] = {{156, 157, {"Servers"}},
               {130, 131, {"Disk", "Backup"}},
               {128, 129, {"Holidays"}},
               {162, 163, {"NODEA", "NODEB"}},
               {228, 229, {"Power"}}};
  for (const List& l : lists) {
    // The head call returns the number of entries and puts the position at the start; each next
    // call gives one entry and moves on. The position is kept by the engine between calls, so a
    // walk has to begin with head.
    ASSERT_EQ(num(l.head, {S}), int32_t(l.want.size())) << l.head;
    for (const std::string& w : l.want) EXPECT_EQ(str(l.next, {S}), w) << l.next;
    EXPECT_EQ(str(l.next, {S}), "");
    EXPECT_EQ(c.LastError().rfind("Error 2006", 0), 0u);
    // After the end was passed, head gives the same count again and the following next call gives
    // the first entry, not "".
    EXPECT_EQ(num(l.head, {S}), int32_t(l.want.size()));
    EXPECT_EQ(str(l.next, {S}), l.want[0]);
  }
  EXPECT_EQ(num(156, {std::string("OTHER")}), 0);  // another server's name
  EXPECT_EQ(c.LastError().rfind("Error 2001", 0), 0u);
  // 146 chooses whose members 164 and 165 walk: 2 is a class and 1 a group. Names match without
  // regard to case, so "disk" finds Disk with its two machines.
  ASSERT_TRUE(c.B(146, {S, int32_t(2), std::string("disk")}));
  ASSERT_EQ(num(164, {S}), 2);
  EXPECT_EQ(str(165, {S}), "NODEA");
  EXPECT_EQ(str(165, {S}), "NODEB");
  ASSERT_TRUE(c.B(146, {S, int32_t(1), std::string("Servers")}));
  EXPECT_EQ(num(164, {S}), 1);
  // Kind 3 is refused even with a name that exists, and an existing kind is refused with an
  // unknown name.
  EXPECT_FALSE(c.B(146, {S, int32_t(3), std::string("Servers")}));
  EXPECT_FALSE(c.B(146, {S, int32_t(1), std::string("Nowhere")}));

  // A schedule of two processes, the second after the first.
  const std::string name = "Nightly";
  // The name is not in the store yet, so this opens a new schedule. The grants and the date put
  // next belong to the schedule, so they need no open process.
  ASSERT_TRUE(c.B(169, {S, name}));
  c.Put(kDispGrantEdit, true);
  c.Put(kDispGrantView, true);
  c.Put(kDispScheduleEffectiveDate, std::string("031501"));
  // Reading 77 without an open process does not fail the dispatch call. The error comes back as
  // the string itself.
  EXPECT_EQ(std::get<std::string>(c.Call(77, {}, CtlKind::kGet)).rfind("Error", 0), 0u);  // no process open
  ASSERT_TRUE(c.B(168, {S}));
  // A new process has its id before anything is saved. Ids are above zero, which leaves 0 free to
  // mark the end of a walk.
  int32_t first = num(151, {});
  EXPECT_GT(first, 0);
  c.Put(1, std::string("Snapshot"));
  c.Put(38, std::string("shotcmd"));
  c.Put(3, std::string("NODE1 SNAPSHOT \"Virtual Disk 1\""));
  c.Put(4, int32_t(0));
  c.Put(8, std::string("020000"));
  c.Put(9, std::string("030000"));
  // The date is accepted with a two-digit and with a four-digit year. It is put twice and the
  // later value stays, so the store must hold 03152001.
  c.Put(32, std::string("031501"));
  c.Put(32, std::string("03152001"));
  c.Put(35, std::string("!= 0"));
  c.Put(36, true);
  c.Put(40, std::string("01 00 00"));
  c.Put(39, std::string("-1"));
  c.Put(43, int16_t(3));
  // 0x1F sets bits 0 to 4. The refused 0x80 further down is bit 7, just past the seven bits a week
  // needs.
  c.Put(25, int32_t(0x1F));
  c.Put(6, true);
  c.Put(17, std::string("ops@example.org"));
  c.Put(117, true);
  c.Put(11, std::string("021500"));
  // Refused values leave the last error and the process as it was.
  struct BadPut {
    int32_t dispid;
    CtlValue value;
  } bad_puts[] = {{8, std::string("25:00")}, {4, int32_t(1)}, {25, int32_t(0x80)}, {35, std::string(">= 1")},
                  {39, std::string("1")},    {40, std::string("1 hour")}, {32, std::string("02302001")}};
  // Each value has the right type, so the call gives kOk and the refusal shows as error 2005.
  // 02302001, for instance, has the right form but names 30 February. The stored process is
  // compared later with the good values: a start time of 020000 and week days of 0x1F show that
  // the bad puts changed nothing.
  for (const BadPut& b : bad_puts) {
    c.Put(b.dispid, b.value);
    EXPECT_EQ(c.LastError().rfind("Error 2005", 0), 0u) << b.dispid;
  }
  ASSERT_TRUE(c.B(137, {S}));
  ASSERT_TRUE(c.B(136, {S}));
  ASSERT_TRUE(c.B(138, {S}));
  // 2 is accepted and 3 is out of range. The refusal leaves the earlier choice in place, which the
  // store later gives back as kMachines.
  ASSERT_TRUE(c.B(220, {S, int32_t(2)}));
  EXPECT_FALSE(c.B(220, {S, int32_t(3)}));
  // A machine can be added only if the inventory knows it. NODEZ is refused, so the stored list
  // holds NODEB alone.
  ASSERT_TRUE(c.B(120, {S, std::string("NODEB")}));
  EXPECT_FALSE(c.B(120, {S, std::string("NODEZ")}));
  // A group and a class are kept along with the machine although the choice above is for machines;
  // all three lists are expected in the store.
  ASSERT_TRUE(c.B(119, {S, std::string("Servers")}));
  ASSERT_TRUE(c.B(226, {S, std::string("Disk")}));
  ASSERT_TRUE(c.B(134, {S}));
  ASSERT_TRUE(c.B(232, {false, false, int16_t(3), int16_t(15), int16_t(2001), int16_t(3), int16_t(15), int16_t(2001)}));
  // 30 February is not a date, so the range is refused whole and run_on_dates ends with the single
  // entry from the call before.
  EXPECT_FALSE(c.B(232, {false, false, int16_t(2), int16_t(30), int16_t(2001), int16_t(3), int16_t(1), int16_t(2001)}));
  ASSERT_TRUE(c.B(135, {S}));
  ASSERT_TRUE(c.B(126, {S, std::string("Holidays"), true}));
  EXPECT_FALSE(c.B(126, {S, std::string("Nowhere"), true}));
  // 208 is called while the process is still open and 139 then closes it. After that, calls that
  // work on the open process fail until another is opened.
  ASSERT_TRUE(c.B(208, {S}));
  ASSERT_TRUE(c.B(139, {S}));
  EXPECT_FALSE(c.B(139, {S}));  // none open now

  ASSERT_TRUE(c.B(168, {S}));
  int32_t second = num(151, {});
  EXPECT_GT(second, first);
  c.Put(38, std::string("shotcmd"));
  // Arguments are the parent's id, the type, the exit code and the met-by-machine flag. The parent
  // must already be in this schedule, so the first process is made and closed before the second.
  ASSERT_TRUE(c.B(122, {S, first, int16_t(0), int16_t(0), true}));
  EXPECT_FALSE(c.B(122, {S, first, int16_t(0), int16_t(0), true}));
  EXPECT_EQ(c.LastError().rfind("Error 3014", 0), 0u);
  // The same parent with another exit code gets its own error: an exact repeat is 3014, while a
  // differing entry for a parent already present is 3015.
  EXPECT_FALSE(c.B(122, {S, first, int16_t(0), int16_t(5), true}));
  EXPECT_EQ(c.LastError().rfind("Error 3015", 0), 0u);
  EXPECT_FALSE(c.B(122, {S, first, int16_t(1), int16_t(0), true}));  // only type 0
  EXPECT_FALSE(c.B(122, {S, second, int16_t(0), int16_t(0), true}));  // itself
  // One entry only, which shows that none of the four refused calls above added anything.
  EXPECT_EQ(std::get<std::string>(c.Call(77, {}, CtlKind::kGet)),
            "ParentID=" + std::to_string(first) + " DepType=0 ExitCode=0 MetByMachine=1;");
  ASSERT_TRUE(c.B(208, {S}));
  ASSERT_TRUE(c.B(139, {S}));
  // The parent may not now depend on its child.
  ASSERT_TRUE(c.B(170, {S, first}));
  // The second process already has the first as its parent, so this would close the loop first,
  // second, first.
  EXPECT_FALSE(c.B(122, {S, second, int16_t(0), int16_t(0), false}));
  ASSERT_TRUE(c.B(139, {S}));
  EXPECT_FALSE(c.B(170, {S, int32_t(999999)}));

  // Ids come in the order the processes were made, and 0 marks the end. This walk runs before the
  // third process is made, so the count is 2.
  ASSERT_EQ(num(176, {S}), 2);
  EXPECT_EQ(num(177, {S}), first);
  EXPECT_EQ(num(177, {S}), second);
  EXPECT_EQ(num(177, {S}), 0);

  // A third process made and deleted again: its id is never seen in the store.
  ASSERT_TRUE(c.B(168, {S}));
  int32_t third = num(151, {});
  ASSERT_TRUE(c.B(139, {S}));
  // The process is closed before it is deleted. The second delete finds no such id and returns
  // false.
  ASSERT_TRUE(c.B(147, {S, third}));
  EXPECT_FALSE(c.B(147, {S, third}));

  // Saving under a name other than the open schedule's is refused at once, with no event. The Wait
  // below therefore gets the answer to the second call.
  EXPECT_FALSE(c.B(209, {S, std::string("Other")}));
  ASSERT_TRUE(c.B(209, {S, name}));
  EventArgs e = c.Wait();
  ASSERT_EQ(e.id, kEvScheduleSaved) << c.LastError();
  EXPECT_EQ(std::get<std::string>(e.args[1]), name);
  // Closing works once; the second call finds the schedule no longer open.
  ASSERT_TRUE(c.B(142, {S, name}));
  EXPECT_FALSE(c.B(142, {S, name}));

  // Read through the fixture's own store handle, not through the engine, so values that stayed in
  // the control's memory and never reached the store would be noticed.
  Schedule stored;
  ASSERT_EQ(seed_->LoadSchedule(name, &stored), ERROR_SUCCESS);
  ASSERT_EQ(stored.processes.size(), 2u);
  EXPECT_TRUE(stored.grant_edit && stored.grant_view && !stored.grant_launch);
  EXPECT_EQ(stored.effective_date, "031501");
  const Process& p = stored.processes[0];
  EXPECT_EQ(p.id, first);
  EXPECT_EQ(p.description, "Snapshot");
  EXPECT_EQ(p.parameters, "NODE1 SNAPSHOT \"Virtual Disk 1\"");
  EXPECT_EQ(p.start_time, "020000");
  EXPECT_EQ(p.effective_date, "03152001");
  EXPECT_EQ(p.error_ret_code, "!= 0");
  EXPECT_EQ(p.restart_every, "01 00 00");
  EXPECT_EQ(p.terminated_at_end_time, "-1");
  EXPECT_EQ(p.priority, 3);
  EXPECT_EQ(p.week_days[0], 0x1F);
  EXPECT_TRUE(p.use_must_start_by && p.mail_notify_error);
  EXPECT_EQ(p.machine_choice, MachineChoice::kMachines);
  EXPECT_EQ(p.machines, std::vector<std::string>{"NODEB"});
  EXPECT_EQ(p.groups, std::vector<std::string>{"Servers"});
  EXPECT_EQ(p.classes, std::vector<std::string>{"Disk"});
  ASSERT_EQ(p.run_on_dates.size(), 1u);
  EXPECT_EQ(p.run_on_dates[0].start, (Date{2001, 3, 15}));
  EXPECT_EQ(p.calendars, (std::vector<CalendarRef>{{"Holidays", true}}));
  // No call above put this date, so a year other than 0 shows that it was filled in on the way to
  // the store.
  EXPECT_NE(p.saved_on.year, 0);
  EXPECT_EQ(stored.processes[1].parents, (std::vector<Dependency>{{first, 0, 0, true}}));

  // The schedule list after RequestScheduleList.
  ASSERT_TRUE(c.B(193, {S}));
  EXPECT_EQ(c.Wait().id, kEvScheduleListReceived);
  // As with the inventory, the list can be walked only after its event has arrived: 210 gives the
  // count and 211 the names.
  ASSERT_EQ(num(210, {S}), 1);
  EXPECT_EQ(str(211, {S}), name);
}

TEST_F(ControlEngineTest, RightsAndTwoProgramsSavingOneSchedule) {
  Control viewer("viewer", "viewer-pw");
  std::string S = viewer.LogOn();
  // The right to edit is checked when a schedule is opened, so the refusal comes from the call
  // itself and no event follows.
  EXPECT_FALSE(viewer.B(169, {S, std::string("Mine")}));
  EXPECT_EQ(viewer.LastError().rfind("Error 1004", 0), 0u) << viewer.LastError();

  Control a("ops", kOpsPassword), b("ops", kOpsPassword);
  a.LogOn();
  b.LogOn();
  // The order matters. In its turn a makes the schedule, saves it as version 1 and opens it again,
  // and only then does b open it. Had b opened first, it would hold a new, unsaved schedule and
  // there would be no shared version to conflict over.
  for (Control* c : {&a, &b}) {
    ASSERT_TRUE(c->B(169, {S, std::string("Shared")}));
    if (c == &a) {
      ASSERT_TRUE(a.B(168, {S}));
      a.Put(38, std::string("shotcmd"));
      ASSERT_TRUE(a.B(208, {S}));
      ASSERT_TRUE(a.B(139, {S}));
      ASSERT_TRUE(a.B(209, {S, std::string("Shared")}));
      ASSERT_EQ(a.Wait().id, kEvScheduleSaved);
      ASSERT_TRUE(a.B(142, {S, std::string("Shared")}));
      ASSERT_TRUE(a.B(169, {S, std::string("Shared")}));  // open again, at version 1
    }
  }
  // Both opened version 1. a saves first; b's save conflicts until it overwrites.
  a.Call(176, {S});
  ASSERT_TRUE(a.B(170, {S, std::get<int32_t>(a.Call(177, {S}))}));
  a.Put(1, std::string("from a"));
  b.Call(176, {S});
  ASSERT_TRUE(b.B(170, {S, std::get<int32_t>(b.Call(177, {S}))}));
  b.Put(1, std::string("from b"));
  for (Control* c : {&a, &b}) {
    ASSERT_TRUE(c->B(208, {S}));
    ASSERT_TRUE(c->B(139, {S}));
  }
  ASSERT_TRUE(a.B(209, {S, std::string("Shared")}));
  EXPECT_EQ(a.Wait().id, kEvScheduleSaved);
  // The call is accepted because b cannot yet know of a's save. The store is now at version 2
  // while b's copy is based on 1, so the conflict comes back as a failed request that names the
  // operation.
  ASSERT_TRUE(b.B(209, {S, std::string("Shared")}));
  EventArgs e = b.Wait();
  EXPECT_EQ(e.id, kEvRequestFailed);
  EXPECT_EQ(std::get<std::string>(e.args[0]), "SaveSchedule");
  EXPECT_EQ(b.LastError().rfind("The schedule has been modified by another user", 0), 0u) << b.LastError();
  // 231 saves over the newer version and is done when it returns: the store is read straight
  // afterwards, and no event of it is taken from the queue before the launch's answer.
  ASSERT_TRUE(b.B(231, {S, std::string("Shared")}));
  Schedule stored;
  ASSERT_EQ(seed_->LoadSchedule("Shared", &stored), ERROR_SUCCESS);
  EXPECT_EQ(stored.processes[0].description, "from b");
  // Version 1 is a's first save, 2 its second and 3 the overwrite. The refused save did not use up
  // a number.
  EXPECT_EQ(stored.version, 3u);

  // Launching: the owner's launch answers 8 with the run's id (and 14 as its runs change); an
  // account without the launch right gets 1001, one with it but without the schedule's grant 1003.
  ASSERT_TRUE(b.B(159, {S, std::string("Shared")}));
  e = b.Wait();
  ASSERT_EQ(e.id, kEvScheduleLaunched) << b.LastError();
  EXPECT_EQ(std::get<std::string>(e.args[0]), "Shared");
  EXPECT_GT(std::get<int32_t>(e.args[1]), 0);
  // Added with the launch right but never given a grant on Shared, whose grants this test leaves
  // unset. That separates the account's right from the schedule's grant.
  ASSERT_EQ(seed_->AddAccount({"runner", false, true}, "runner-pw"), ERROR_SUCCESS);
  Control dev("dev", "dev-pw"), runner("runner", "runner-pw");
  // Both accounts may ask, since the call returns true; the refusal comes from the server as an
  // event that names the request.
  for (auto [c, code] : {std::pair{&dev, "Error 1001"}, std::pair{&runner, "Error 1003"}}) {
    c->LogOn();
    ASSERT_TRUE(c->B(159, {S, std::string("Shared")}));
    e = c->Wait();
    EXPECT_EQ(e.id, kEvRequestFailed);
    EXPECT_EQ(std::get<std::string>(e.args[0]), "LaunchASchedule");
    EXPECT_EQ(c->LastError().rfind(code, 0), 0u) << c->LastError();
  }
  // A malformed name never becomes a request: the call returns false instead of answering with an
  // event.
  EXPECT_FALSE(b.B(159, {S, std::string("bad;name")}));
}

// On a test node: a delayed answer comes no sooner than asked, a repeated one as many times as
// asked and no more, a failing one as event 10 with the fault's status; and a launched schedule's run
// fires 14 at each change until it ends.
TEST_F(ControlEngineTest, DelayedRepeatedAndFailingAnswersAndRunChanges) {
  // The faults set below need a server started as a test node.
  ASSERT_NO_FATAL_FAILURE(StartServer(true));
  Control ops("ops", kOpsPassword);
  // With the agent reported present, no kEvAgentNotFound can come before the logon event that
  // LogOn expects first.
  ops.engine().SetAgentCheck([] { return true; });
  const std::string server = ops.LogOn();
  auto admin = LogOn("ops", kOpsPassword);

  // Status 0 keeps the answer a success, 400 is the delay in milliseconds and 2 the number of
  // repeats, so one request brings 1 + 2 = 3 events.
  ASSERT_EQ(admin->SetFault("JsListSchedules", 0, 400, 2), ERROR_SUCCESS);
  // Taken before the request is sent, so the measured time cannot be shorter than the delay
  // itself.
  auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(ops.B(193, {server}));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ops.Wait().id, kEvScheduleListReceived) << "answer " << i;
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(400));
  // A different request serves as a marker: a surplus list answer would be ahead of it in the
  // queue. This shows that nothing more came without waiting out the 20 seconds.
  ASSERT_TRUE(ops.B(191, {server}));
  EXPECT_EQ(ops.Wait().id, kEvInventoryReceived) << "a fourth answer came";

  ASSERT_EQ(admin->SetFault("JsListSchedules", 1003, 0, 0), ERROR_SUCCESS);
  ASSERT_TRUE(ops.B(193, {server}));
  EventArgs e = ops.Wait();
  EXPECT_EQ(e.id, kEvRequestFailed);
  ASSERT_FALSE(e.args.empty());
  EXPECT_EQ(std::get<std::string>(e.args[0]), "RequestScheduleList");
  EXPECT_EQ(ops.LastError().rfind("Error 1003", 0), 0u) << ops.LastError();
  // Clears the fault. The last request of this test lists the schedules again and must get an
  // ordinary answer.
  ASSERT_EQ(admin->SetFault("JsListSchedules", 0, 0, 0), ERROR_SUCCESS);

  // The run's changes: its process handed to an agent, then reported ended.
  Schedule s = Draft(*admin, "Watched", 1);
  uint64_t version = 0;
  ASSERT_EQ(admin->SaveSchedule(s, false, &version), ERROR_SUCCESS);
  // The machine is registered before the launch, so that it can be polled for the run's process.
  ASSERT_EQ(admin->RegisterMachine("NODEA"), ERROR_SUCCESS);
  ASSERT_TRUE(ops.B(159, {server, std::string("Watched")}));
  ASSERT_EQ(ops.Wait().id, kEvScheduleLaunched) << ops.LastError();
  Work work;
  // Fetching the work is what changes the run: the process passes to the agent, and the first
  // change event follows. Calling Wait before this poll would find nothing to report.
  ASSERT_EQ(admin->PollWork("NODEA", &work), ERROR_SUCCESS);
  ASSERT_EQ(work.start.size(), 1u);
  e = ops.Wait();
  EXPECT_EQ(e.id, kEvRunStateChanged);
  ASSERT_FALSE(e.args.empty());
  EXPECT_EQ(std::get<std::string>(e.args[0]), "Watched");
  // Exit code 0 for the run just handed out ends its only process and with it the run, which gives
  // the second and last change event.
  ASSERT_EQ(admin->ReportRun("NODEA", work.start[0].run, 0, false), ERROR_SUCCESS);
  EXPECT_EQ(ops.Wait().id, kEvRunStateChanged);
  // The run is over: the next event is the next request's answer.
  ASSERT_TRUE(ops.B(193, {server}));
  EXPECT_EQ(ops.Wait().id, kEvScheduleListReceived);
}

}  // namespace
}  // namespace zhk::jobsched
