// The scheduler's store: accounts and their hashes, schedules saved whole with their versions, the
// process-id counter, the inventory, runs, and a writer killed in the middle of its saves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "jobsched/store.h"

namespace zhk::jobsched {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary directory holding one store, opened with the fast hash options,
// and drives JobStore directly through store_. Draft builds schedules in memory with ids taken
// from the open store, because a save refuses ids that were not reserved for the account. Tests
// that look beneath the interface close store_ first and then use SQLite itself or a second
// process on path_. Names are looked up without regard to case, and several tests rely on that.
class JobStoreTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's inside the string it is given, so tmpl must be writable and holds the
  // real directory name only after the call.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "jobstore-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/jobsched.db";
    store_ = Open();
    ASSERT_NE(store_, nullptr);
  }
  // The store is closed before its directory goes, so SQLite has no file open there. A test may
  // already have reset store_; resetting it again does nothing.
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }
  // Opens a further store on the same file, leaving store_ alone. A failure is recorded with its
  // reason but does not stop the test, so a caller must still check for null.
  std::unique_ptr<JobStore> Open() {
    std::string why;
    auto s = JobStore::Open(path_, &why, FastHashOptions());
    EXPECT_NE(s, nullptr) << why;
    return s;
  }
  // A helper that returns a value cannot use ASSERT, so a failed reservation is recorded and 0
  // comes back.
  int32_t Reserve(const std::string& account) {
    int32_t id = 0;
    EXPECT_EQ(store_->ReserveProcessId(account, &id), ERROR_SUCCESS);
    return id;
  }
  // Nothing is saved here, yet each process uses up an id of the store's counter, so store_ must
  // be open. The account must be the one that later saves the schedule.
  Schedule Draft(const std::string& name, const std::string& account, int processes) {
    Schedule s;
    s.name = name;
    s.grant_view = true;
    for (int i = 0; i < processes; ++i) {
      Process p;
      p.id = Reserve(account);
      p.program_name = "shotcmd";
      p.parameters = "NODE1 LIST " + std::to_string(i);
      p.start_time = "020000";
      // The processes form a chain: p is not yet in the list, so back() is still the one before
      // it. With three processes the second waits on the first and the third on the second.
      if (i > 0) p.parents = {Dependency{s.processes.back().id}};
      s.processes.push_back(p);
    }
    return s;
  }
  // The raw bytes of the database and its side files. In WAL mode a fresh commit may stand only in
  // the -wal file, so the main file alone would not do. A file that does not exist adds nothing.
  std::string FileBytes() {
    std::string all;
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::ifstream f(path_ + suffix, std::ios::binary);
      all.append(std::istreambuf_iterator<char>(f), {});
    }
    return all;
  }

  std::string dir_, path_;
  std::unique_ptr<JobStore> store_;
};

TEST_F(JobStoreTest, SchemaVersionAndForeignFiles) {
  store_.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), kSchemaVersion);
  sqlite3_finalize(st);
  // WAL mode is recorded in the database file itself, so this separate connection reports what the
  // store set.
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  sqlite3_finalize(st);
  // An opened store carries version 2, so 3 stands for a file written by a later program. It must
  // be refused, with a reason that says so.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 3", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  std::string why;
  EXPECT_EQ(JobStore::Open(path_, &why, FastHashOptions()), nullptr);
  EXPECT_NE(why.find("newer"), std::string::npos) << why;

  // A valid SQLite file with a table of its own and user_version at its default of 0. It must be
  // refused, not taken for a new store.
  std::string other = dir_ + "/other.db";
  ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(JobStore::Open(other, &why, FastHashOptions()), nullptr);
  EXPECT_NE(why.find("not a job scheduler store"), std::string::npos) << why;
}

// A store of version 1 (accounts without users) is brought to version 2 when it is opened: its
// accounts keep their passwords and rights and have no user until the administrator binds one.
TEST_F(JobStoreTest, VersionOneStoreGainsAccountUsers) {
  ASSERT_EQ(store_->AddAccount({"ops", true, true, "zhkjobs"}, "Old-Secret-1"), ERROR_SUCCESS);
  store_.reset();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  // Takes the file back to version 1: the column and the number go together, so the next open
  // finds an old store with a real account in it.
  ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE accounts DROP COLUMN user; PRAGMA user_version = 1", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  std::string why;
  store_ = JobStore::Open(path_, &why, FastHashOptions());
  ASSERT_NE(store_, nullptr) << why;
  Account a;
  // The old password still logging on shows that the hash came through the upgrade. The user bound
  // above went with the dropped column.
  ASSERT_EQ(store_->CheckLogon("ops", "Old-Secret-1", &a), ERROR_SUCCESS);
  EXPECT_EQ(a, (Account{"ops", true, true, ""}));
  ASSERT_EQ(store_->SetUser("ops", "zhkjobs"), ERROR_SUCCESS);
  ASSERT_EQ(store_->GetAccount("ops", &a), ERROR_SUCCESS);
  EXPECT_EQ(a.user, "zhkjobs");
  // Closed again to read the number from the file: the upgrade must have been written there, or
  // the next open would take the store for version 1 again.
  store_.reset();
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 2);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// Each name goes through both AddAccount and SetUser, which must apply the same rule. A trailing $
// is allowed but not alone, a leading dash is refused, and the last row is refused for its 33
// letters.
TEST_F(JobStoreTest, AccountUsers) {
  struct Row {
    const char* user;
    DWORD result;
  } rows[] = {{"", ERROR_SUCCESS},          {"zhk-jobs", ERROR_SUCCESS}, {"root", ERROR_SUCCESS},
              {"host$", ERROR_SUCCESS},     {"-rf", ERROR_INVALID_PARAMETER}, {"a b", ERROR_INVALID_PARAMETER},
              {"$", ERROR_INVALID_PARAMETER}, {"../etc", ERROR_INVALID_PARAMETER},
              {"abcdefghijabcdefghijabcdefghijabc", ERROR_INVALID_PARAMETER}};
  int n = 0;
  for (const Row& r : rows) {
    std::string name = "acct" + std::to_string(n++);
    EXPECT_EQ(store_->AddAccount({name, false, false, r.user}, "x"), r.result) << r.user;
    // The first row succeeds, so acct0 exists from then on and takes each accepted user in turn.
    // The refused rows must leave it with the last accepted one, host$.
    EXPECT_EQ(store_->SetUser("acct0", r.user), r.result) << r.user;
  }
  EXPECT_EQ(store_->SetUser("nobody", "zhk-jobs"), ERROR_NO_SUCH_USER);
  std::vector<Account> all;
  ASSERT_EQ(store_->ListAccounts(&all), ERROR_SUCCESS);
  // Four of the nine rows are accepted, giving acct0 to acct3. A refused AddAccount must leave no
  // account behind.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], (Account{"acct0", false, false, "host$"}));
  EXPECT_EQ(all[2], (Account{"acct2", false, false, "root"}));
}

TEST_F(JobStoreTest, AccountsKeepOnlyArgon2idHashes) {
  const std::string password = "Sw0rdfish-unique-42";
  ASSERT_EQ(store_->AddAccount({"ops", true, false}, password), ERROR_SUCCESS);
  EXPECT_EQ(store_->AddAccount({"OPS", false, false}, "x"), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(store_->AddAccount({"bad;name", false, false}, "x"), ERROR_INVALID_PARAMETER);

  // Account names match in any case, passwords only exactly. An unknown name gets the same answer
  // as a wrong password, so the answer does not tell which accounts exist.
  struct Logon {
    const char* name;
    std::string password;
    DWORD result;
  } logons[] = {{"ops", password, ERROR_SUCCESS}, {"Ops", password, ERROR_SUCCESS},
                {"ops", "sw0rdfish-unique-42", ERROR_LOGON_FAILURE}, {"ops", "", ERROR_LOGON_FAILURE},
                {"nobody", password, ERROR_LOGON_FAILURE}};
  for (const Logon& l : logons) {
    Account a;
    EXPECT_EQ(store_->CheckLogon(l.name, l.password, &a), l.result) << l.name;
    if (l.result == ERROR_SUCCESS) {
      // The account comes back under its stored spelling, also when the caller typed Ops.
      EXPECT_EQ(a, (Account{"ops", true, false}));
    }
  }
  ASSERT_EQ(store_->SetRights("ops", false, true), ERROR_SUCCESS);
  ASSERT_EQ(store_->SetPassword("ops", "second-Secret-7"), ERROR_SUCCESS);
  Account a;
  EXPECT_EQ(store_->CheckLogon("ops", password, &a), ERROR_LOGON_FAILURE);
  ASSERT_EQ(store_->CheckLogon("ops", "second-Secret-7", &a), ERROR_SUCCESS);
  EXPECT_EQ(a, (Account{"ops", false, true}));
  EXPECT_EQ(store_->SetRights("nobody", true, true), ERROR_NO_SUCH_USER);

  std::string bytes = FileBytes();
  EXPECT_EQ(bytes.find(password), std::string::npos);
  EXPECT_EQ(bytes.find("second-Secret-7"), std::string::npos);
  // Finding the hash prefix shows that the bytes read do contain the account's row, which gives
  // the two searches above their meaning.
  EXPECT_NE(bytes.find("$argon2id$"), std::string::npos);

  ASSERT_EQ(store_->DeleteAccount("ops"), ERROR_SUCCESS);
  EXPECT_EQ(store_->CheckLogon("ops", "second-Secret-7", &a), ERROR_LOGON_FAILURE);
}

TEST_F(JobStoreTest, SaveWithVersionsConflictsAndOverwrite) {
  Schedule s = Draft("Nightly", "ops", 2);
  s.processes[0].groups = {"Servers"};
  s.processes[0].run_on_dates = {RunOnDates{false, false, {2001, 3, 15}, {2001, 3, 15}}};
  s.processes[1].calendars = {CalendarRef{"Workdays", true}};
  uint64_t v = 0;
  ASSERT_EQ(store_->SaveSchedule(s, "ops", false, &v), ERROR_SUCCESS) << store_->last_sql_error();
  EXPECT_EQ(v, 1u);
  Schedule first;
  ASSERT_EQ(store_->LoadSchedule("nightly", &first), ERROR_SUCCESS);
  // The store fills in owner and version; everything else, the group, dates, calendar and parents
  // included, must come back as it was saved.
  Schedule expect = s;
  expect.owner = "ops";
  expect.version = 1;
  EXPECT_EQ(first, expect);

  // Two writers open version 1; the first save wins, the second conflicts until it overwrites.
  Schedule mine = first, theirs = first;
  // Both copies still carry version 1. Saving mine moves the store to 2, so theirs is out of date
  // at its first attempt.
  mine.processes[0].description = "mine";
  theirs.processes[0].description = "theirs";
  ASSERT_EQ(store_->SaveSchedule(mine, "ops", false, &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(store_->SaveSchedule(theirs, "dev", false, &v), kStoreConflict);
  Schedule now;
  ASSERT_EQ(store_->LoadSchedule("Nightly", &now), ERROR_SUCCESS);
  EXPECT_EQ(now.processes[0].description, "mine");
  // Overwriting skips the version check but still counts on from the stored version, 2 to 3. The
  // owner stays ops although dev saved.
  ASSERT_EQ(store_->SaveSchedule(theirs, "dev", true, &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 3u);
  ASSERT_EQ(store_->LoadSchedule("Nightly", &now), ERROR_SUCCESS);
  EXPECT_EQ(now.processes[0].description, "theirs");
  EXPECT_EQ(now.owner, "ops");

  // A new schedule under a name in use conflicts.
  Schedule again = Draft("NIGHTLY", "ops", 1);
  EXPECT_EQ(store_->SaveSchedule(again, "ops", false, &v), kStoreConflict);

  std::vector<std::string> names;
  ASSERT_EQ(store_->ListSchedules(&names), ERROR_SUCCESS);
  EXPECT_EQ(names, std::vector<std::string>{"Nightly"});
}

TEST_F(JobStoreTest, ProcessIdsAreNeverReused) {
  Schedule s = Draft("A", "ops", 3);
  uint64_t v = 0;
  ASSERT_EQ(store_->SaveSchedule(s, "ops", false, &v), ERROR_SUCCESS);
  // Saving the schedule without its third process retires that id, even for the account that
  // reserved it.
  int32_t dropped = s.processes[2].id;
  // The copy must carry the version just saved, or the next save would be refused as a conflict.
  s.version = v;
  s.processes.pop_back();
  ASSERT_EQ(store_->SaveSchedule(s, "ops", false, &v), ERROR_SUCCESS);
  s.version = v;

  struct Case {
    const char* what;
    int32_t id;
    const char* account;
  } cases[] = {
      {"retired id", dropped, "ops"},
      {"id never given", 1000, "ops"},
      {"another account's reservation", 0, "ops"},
      {"another schedule's process", 0, "ops"},
  };
  Schedule other = Draft("B", "ops", 1);
  ASSERT_EQ(store_->SaveSchedule(other, "ops", false, &v), ERROR_SUCCESS);
  cases[2].id = Reserve("dev");
  cases[3].id = other.processes[0].id;
  for (const Case& c : cases) {
    // Every case starts from a clean copy of s at the stored version, so the refusal can only come
    // from the added id and not from a version conflict.
    Schedule t = s;
    Process p;
    p.id = c.id;
    p.program_name = "x";
    t.processes.push_back(p);
    EXPECT_EQ(store_->SaveSchedule(t, c.account, false, &v), kStoreBadProcessId) << c.what;
    Schedule now;
    ASSERT_EQ(store_->LoadSchedule("A", &now), ERROR_SUCCESS);
    // A refused save changes nothing: still two processes and the same version.
    EXPECT_EQ(now.processes.size(), 2u) << c.what;
    EXPECT_EQ(now.version, s.version) << c.what;
  }
  int32_t next = Reserve("ops");
  // One counter serves all accounts, so the next id for ops lies above the one dev reserved.
  EXPECT_GT(next, cases[2].id);
  // The counter survives a reopen.
  store_ = Open();
  // Open() runs before the assignment closes the old store, so the new one can know the last id
  // only from the file.
  EXPECT_GT(Reserve("ops"), next);
}

TEST_F(JobStoreTest, InventoryInOrderWithMemberships) {
  // NODEB goes in before NODEA, so the lists read back below tell order of entry from order of
  // name.
  for (auto [kind, name] : std::vector<std::pair<ItemKind, std::string>>{
           {ItemKind::kMachine, "NODEB"}, {ItemKind::kMachine, "NODEA"}, {ItemKind::kMachine, "NODEC"},
           {ItemKind::kGroup, "Servers"}, {ItemKind::kGroup, "Lab"}, {ItemKind::kClass, "Disk"},
           {ItemKind::kClass, "Backup"}, {ItemKind::kCalendar, "Holidays"}, {ItemKind::kEvent, "Power"}}) {
    ASSERT_EQ(store_->AddItem(kind, name), ERROR_SUCCESS) << name;
  }
  EXPECT_EQ(store_->AddItem(ItemKind::kMachine, "nodea"), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(store_->AddItem(ItemKind::kMachine, "node a"), ERROR_INVALID_PARAMETER);
  // Sixteen characters, one more than a NetBIOS computer name may have.
  EXPECT_EQ(store_->AddItem(ItemKind::kMachine, "NODE456789012345"), ERROR_INVALID_PARAMETER);
  // Registering a machine already known succeeds, unlike AddItem, and must not list it twice. An
  // unknown one, NODED, is added at the end.
  ASSERT_EQ(store_->RegisterMachine("NODEA"), ERROR_SUCCESS);
  ASSERT_EQ(store_->RegisterMachine("NODED"), ERROR_SUCCESS);
  ASSERT_EQ(store_->AddMembership(ItemKind::kClass, "Disk", "NODEA"), ERROR_SUCCESS);
  ASSERT_EQ(store_->AddMembership(ItemKind::kClass, "Backup", "NODEA"), ERROR_SUCCESS);
  ASSERT_EQ(store_->AddMembership(ItemKind::kClass, "Disk", "NODEB"), ERROR_SUCCESS);
  ASSERT_EQ(store_->AddMembership(ItemKind::kGroup, "Servers", "NODEB"), ERROR_SUCCESS);
  EXPECT_EQ(store_->AddMembership(ItemKind::kGroup, "Nowhere", "NODEB"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(store_->AddMembership(ItemKind::kEvent, "Power", "NODEB"), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(store_->SetCalendarDates("Holidays", {{2001, 12, 25}, {2001, 1, 1}}), ERROR_SUCCESS);
  // There is no 30 February. The refused call must leave the calendar's earlier dates in place,
  // which are read back below in date order though they were given out of order.
  EXPECT_EQ(store_->SetCalendarDates("Holidays", {{2001, 2, 30}}), ERROR_INVALID_PARAMETER);

  Inventory inv;
  ASSERT_EQ(store_->LoadInventory(&inv), ERROR_SUCCESS);
  EXPECT_EQ(inv.machines, (std::vector<std::string>{"NODEB", "NODEA", "NODEC", "NODED"}));
  EXPECT_EQ(inv.groups, (std::vector<std::string>{"Servers", "Lab"}));
  EXPECT_EQ(inv.classes, (std::vector<std::string>{"Disk", "Backup"}));
  EXPECT_EQ(inv.calendars, std::vector<std::string>{"Holidays"});
  EXPECT_EQ(inv.events, std::vector<std::string>{"Power"});
  EXPECT_EQ(inv.MachinesOf(ItemKind::kClass, "Disk"), (std::vector<std::string>{"NODEA", "NODEB"}));
  EXPECT_EQ(inv.MachinesOf(ItemKind::kGroup, "Lab"), std::vector<std::string>{});
  std::vector<Date> dates;
  ASSERT_EQ(store_->CalendarDates("Holidays", &dates), ERROR_SUCCESS);
  EXPECT_EQ(dates, (std::vector<Date>{{2001, 1, 1}, {2001, 12, 25}}));

  // Removing a machine must also remove its memberships: Disk keeps NODEB, and Backup, which held
  // only NODEA, has no machines left.
  ASSERT_EQ(store_->RemoveItem(ItemKind::kMachine, "NODEA"), ERROR_SUCCESS);
  ASSERT_EQ(store_->LoadInventory(&inv), ERROR_SUCCESS);
  EXPECT_EQ(inv.MachinesOf(ItemKind::kClass, "Disk"), std::vector<std::string>{"NODEB"});
  EXPECT_TRUE(inv.MachinesOf(ItemKind::kClass, "Backup").empty());
}

TEST_F(JobStoreTest, RunsAndNotifications) {
  int64_t run = 0;
  ASSERT_EQ(store_->AddRun({0, "Nightly", 7, "NODEB", 1000, 0, 0, "running"}, &run), ERROR_SUCCESS);
  ASSERT_EQ(store_->EndRun(run, 2000, 1, "failed"), ERROR_SUCCESS);
  // Only one run exists, so the id after it names none, and ending it must fail rather than pass
  // unnoticed.
  EXPECT_EQ(store_->EndRun(run + 1, 2000, 1, "failed"), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(store_->AddNotification({0, "Nightly", 7, "mail", "ops@example.org", 1, "failed", 2000}), ERROR_SUCCESS);
  std::vector<RunRecord> runs;
  ASSERT_EQ(store_->ListRuns("nightly", &runs), ERROR_SUCCESS);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].outcome, "failed");
  EXPECT_EQ(runs[0].exit_code, 1);
  EXPECT_EQ(runs[0].end_ms, 2000);
  ASSERT_EQ(store_->ListRuns("Other", &runs), ERROR_SUCCESS);
  EXPECT_TRUE(runs.empty());
  std::vector<NotificationRecord> notes;
  ASSERT_EQ(store_->ListNotifications("", &notes), ERROR_SUCCESS);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].address, "ops@example.org");
}

// A writer that saves schedules of 1 to 8 processes in a loop is killed at random moments; every
// schedule the store then holds is whole: its process count matches its name's digit and every
// process carries the version it was saved with.
TEST_F(JobStoreTest, WriterKilledDuringSavesLeavesWholeSchedules) {
  // Closed before the fork because a SQLite connection must not be carried into a child process.
  // Writer and checker each open their own.
  store_.reset();
  for (int round = 0; round < 6; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string why;
      auto s = JobStore::Open(path_, &why, FastHashOptions());
      // The child leaves by _exit so that it runs none of the test program's cleanup. The codes 2,
      // 3 and 4 tell which step failed, and the parent prints them.
      if (!s) _exit(2);
      for (uint64_t i = 0;; ++i) {
        // The sizes run 1 to 8 and start again: i = 7 gives S8 and i = 8 gives S1.
        int n = 1 + int(i % 8);
        Schedule sch;
        sch.name = "S" + std::to_string(n);
        Schedule old;
        // The rounds share one file, so a later writer finds schedules already there and must
        // continue from their stored versions, or its save would conflict.
        bool exists = s->LoadSchedule(sch.name, &old) == ERROR_SUCCESS;
        sch.version = exists ? old.version : 0;
        for (int k = 0; k < n; ++k) {
          Process p;
          if (exists && size_t(k) < old.processes.size()) {
            // Ids already in the schedule are kept by position; only processes it does not yet
            // have take new ones.
            p.id = old.processes[size_t(k)].id;
          } else if (s->ReserveProcessId("ops", &p.id) != ERROR_SUCCESS) {
            _exit(3);
          }
          p.program_name = "prog";
          // The description names the version this save will produce: loaded at 4, the processes
          // say v5 and the schedule becomes 5. A mixture of two saves would show as a mismatch.
          p.description = "v" + std::to_string(sch.version + 1);
          sch.processes.push_back(p);
        }
        uint64_t v;
        if (s->SaveSchedule(sch, "ops", false, &v) != ERROR_SUCCESS) _exit(4);
      }
    }
    // The kill comes 20 ms after the fork in the first round and 15 ms later in each round after
    // it, up to 95 ms.
    usleep(useconds_t(20000 + 15000 * round));
    // SIGKILL cannot be caught, so the writer has no chance to finish or roll back its
    // transaction.
    kill(child, SIGKILL);
    int status = 0;
    // Waiting makes sure the writer is gone, and its file locks with it, before the store is
    // opened for checking.
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended with " << WEXITSTATUS(status);

    auto store = Open();
    ASSERT_NE(store, nullptr);
    std::vector<Schedule> all;
    ASSERT_EQ(store->LoadAllSchedules(&all), ERROR_SUCCESS);
    // A writer killed before its first save may leave no schedules, and then there is nothing to
    // compare in that round.
    for (const Schedule& sch : all) {
      ASSERT_EQ(sch.processes.size(), size_t(std::stoi(sch.name.substr(1)))) << sch.name;
      for (const Process& p : sch.processes) {
        EXPECT_EQ(p.description, "v" + std::to_string(sch.version)) << sch.name;
      }
    }
  }
}

}  // namespace
}  // namespace zhk::jobsched
