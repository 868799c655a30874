/*
 * Keeps accounts, inventory, schedules, runs and notifications in one SQLite file and hashes logon
 * passwords with libsodium. Open prepares the file, creating or upgrading its tables, before it
 * hands out a store. A data method checks its input, then gives Run a body that executes as one
 * transaction; the body works through Stmt and helpers such as LoadOne and InsertProcess. A failed
 * SQL step travels up as SqlFailure, and Run turns it into an error code and last_error_. A body
 * must not call another method that uses Run, since SQLite refuses a transaction inside a
 * transaction.
 */
#include "jobsched/store.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "base/winerror.h"

// Tables of schema version 2 (names are UTF-8 TEXT, compared without case where they name things):
//   counters(k PRIMARY KEY, v)                "process": the last process id given
//   accounts(name PRIMARY KEY, hash, may_create, may_launch, user)   user: added by version 2
//   schedules(name PRIMARY KEY, owner, grants, effective, version)
//   process_ids(id PRIMARY KEY, state, account, schedule)   state 0 reserved, 1 in use, 2 retired
//   processes(id PRIMARY KEY, schedule, position, machine_choice, saved_on, one column per property)
//   process_lists(process, kind, position, name)            kind 0 groups, 1 classes, 2 machines
//   dependencies(process, position, parent, dep_type, exit_code, met_by_machine)
//   run_on_dates(process, position, every_year, every_month, start, end)   dates "yyyymmdd"
//   process_calendars(process, position, name, run_on)
//   items(id PRIMARY KEY AUTOINCREMENT, kind, name)          the inventory, kind as ItemKind
//   calendar_dates(calendar, date)                           date "yyyymmdd"
//   memberships(item, machine, seq)                          item and machine are items(id)
//   runs(id PRIMARY KEY AUTOINCREMENT, schedule, process, machine, start_ms, end_ms, exit_code, outcome)
//   notifications(id PRIMARY KEY AUTOINCREMENT, schedule, process, kind, address, msg_type, message, time_ms)

namespace zhk::jobsched {
namespace {

// An id starts as reserved, becomes used when a schedule is saved with it, and is retired when
// that schedule drops it or is deleted. SaveSchedule accepts no retired id, so the last step is
// final. The numbers are stored in process_ids and must keep their meaning.
constexpr int kStateReserved = 0, kStateUsed = 1, kStateRetired = 2;

// One prepared statement, finalized by the destructor. A failed prepare is not reported by the
// constructor: it leaves s_ null and keeps the code in rc_, and the first Row() or Done() throws
// it.
class Stmt {
 public:
  Stmt(sqlite3* db, const std::string& sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr); }
  ~Stmt() { sqlite3_finalize(s_); }
  // Parameters are numbered from 1, while the columns read by Int and Text are numbered from 0.
  // Returning the object lets a temporary Stmt be bound and run in one expression, at whose end it
  // is finalized.
  Stmt& Bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  // SQLITE_TRANSIENT makes SQLite take its own copy at once, so a temporary such as the result of
  // DateText may be bound and die before the statement runs.
  Stmt& Bind(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // True for a row; false at the end. A failure throws, so the transaction rolls back.
  bool Row();
  // Runs a statement whose rows do not matter. Without this call or Row(), an INSERT, UPDATE or
  // DELETE that was prepared and bound changes nothing.
  void Done() {
    while (Row()) {
    }
  }
  int64_t Int(int c) { return sqlite3_column_int64(s_, c); }
  std::string Text(int c) {
    // SQLite gives a null pointer for an SQL NULL, for example the schedule of a reserved process
    // id, and that reads as an empty string. The text is copied because the pointer dies with the
    // next step.
    auto p = sqlite3_column_text(s_, c);
    return p ? reinterpret_cast<const char*>(p) : "";
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
  int rc_;
};

// Carries an SQL failure out of nested helpers to Run or Open: code is what Run answers, text is
// SQLite's own message.
struct SqlFailure {
  DWORD code;
  std::string text;
};

// The low byte of a result code is its primary code, so extended codes fall into the same case:
// SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, SQLITE_BUSY. Anything not listed, a broken
// constraint included, becomes ERROR_WRITE_FAULT; bodies therefore look for duplicates themselves
// when they want a clearer answer.
DWORD MapRc(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_WRITE_FAULT;
  }
}

bool Stmt::Row() {
  // Without a statement there is nothing to step, so the code saved from the prepare takes the
  // same path as a failed step.
  int rc = s_ ? sqlite3_step(s_) : rc_;
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw SqlFailure{MapRc(rc), sqlite3_errmsg(db_)};
}

// For SQL without parameters whose rows, if there are any, are not wanted.
void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    // The message is allocated by SQLite, so it is copied before it is freed, and freed before the
    // throw.
    std::string text = err ? err : "";
    sqlite3_free(err);
    throw SqlFailure{MapRc(rc), text};
  }
}

// The fixed width matters: 5 March 2024 becomes "20240305", and text in this form sorts in date
// order, which CalendarDates relies on.
std::string DateText(const Date& d) {
  char b[16];
  std::snprintf(b, sizeof b, "%04d%02d%02d", d.year, d.month, d.day);
  return b;
}
Date TextDate(const std::string& t) {
  // Text of any other length stands for no date and gives a default Date; InsertProcess stores a
  // saved_on without a year in such a form.
  if (t.size() != 8) return {};
  return Date{std::stoi(t.substr(0, 4)), std::stoi(t.substr(4, 2)), std::stoi(t.substr(6, 2))};
}

// Whatever is not a string is kept as an integer. LoadProcesses and InsertProcess make the same
// split, so a new property type must be handled in all three places.
const char* ColumnType(PropType t) { return t == PropType::kString ? "TEXT NOT NULL" : "INTEGER NOT NULL"; }

// Gives the statements that build a new store; Open runs them in one transaction. The processes
// table takes its last columns from Properties(), so a property added there also needs a higher
// kSchemaVersion and an upgrade step in Open: existing stores would lack the column, and loading
// their processes would fail.
std::vector<std::string> Schema() {
  std::string processes =
      "CREATE TABLE processes(id INTEGER PRIMARY KEY, schedule TEXT NOT NULL COLLATE NOCASE,"
      " position INTEGER NOT NULL, machine_choice INTEGER NOT NULL, saved_on TEXT NOT NULL";
  for (const PropertyInfo& p : Properties()) processes += std::string(", ") + p.name + " " + ColumnType(p.type);
  processes += ")";
  return {
      "CREATE TABLE counters(k TEXT PRIMARY KEY, v INTEGER NOT NULL)",
      "INSERT INTO counters VALUES('process', 0)",
      "CREATE TABLE accounts(name TEXT PRIMARY KEY COLLATE NOCASE, hash TEXT NOT NULL,"
      " may_create INTEGER NOT NULL, may_launch INTEGER NOT NULL, user TEXT NOT NULL DEFAULT '')",
      "CREATE TABLE schedules(name TEXT PRIMARY KEY COLLATE NOCASE, owner TEXT NOT NULL,"
      " grants INTEGER NOT NULL, effective TEXT NOT NULL, version INTEGER NOT NULL)",
      "CREATE TABLE process_ids(id INTEGER PRIMARY KEY, state INTEGER NOT NULL, account TEXT NOT NULL,"
      " schedule TEXT COLLATE NOCASE)",
      processes,
      "CREATE INDEX processes_schedule ON processes(schedule)",
      "CREATE TABLE process_lists(process INTEGER NOT NULL, kind INTEGER NOT NULL, position INTEGER NOT NULL,"
      " name TEXT NOT NULL)",
      "CREATE TABLE dependencies(process INTEGER NOT NULL, position INTEGER NOT NULL, parent INTEGER NOT NULL,"
      " dep_type INTEGER NOT NULL, exit_code INTEGER NOT NULL, met_by_machine INTEGER NOT NULL)",
      "CREATE TABLE run_on_dates(process INTEGER NOT NULL, position INTEGER NOT NULL, every_year INTEGER NOT NULL,"
      " every_month INTEGER NOT NULL, start TEXT NOT NULL, end TEXT NOT NULL)",
      "CREATE TABLE process_calendars(process INTEGER NOT NULL, position INTEGER NOT NULL, name TEXT NOT NULL,"
      " run_on INTEGER NOT NULL)",
      "CREATE TABLE items(id INTEGER PRIMARY KEY AUTOINCREMENT, kind INTEGER NOT NULL,"
      " name TEXT NOT NULL COLLATE NOCASE, UNIQUE(kind, name))",
      "CREATE TABLE calendar_dates(calendar INTEGER NOT NULL, date TEXT NOT NULL, PRIMARY KEY(calendar, date))",
      "CREATE TABLE memberships(item INTEGER NOT NULL, machine INTEGER NOT NULL, seq INTEGER NOT NULL,"
      " PRIMARY KEY(item, machine))",
      "CREATE TABLE runs(id INTEGER PRIMARY KEY AUTOINCREMENT, schedule TEXT NOT NULL, process INTEGER NOT NULL,"
      " machine TEXT NOT NULL, start_ms INTEGER NOT NULL, end_ms INTEGER NOT NULL, exit_code INTEGER NOT NULL,"
      " outcome TEXT NOT NULL)",
      "CREATE TABLE notifications(id INTEGER PRIMARY KEY AUTOINCREMENT, schedule TEXT NOT NULL,"
      " process INTEGER NOT NULL, kind TEXT NOT NULL, address TEXT NOT NULL, msg_type INTEGER NOT NULL,"
      " message TEXT NOT NULL, time_ms INTEGER NOT NULL)",
  };
}

// Packs the four grants into one number, bit by bit: launch and edit together give 1 | 4 = 5.
// LoadOne unpacks the same bits, and stored schedules depend on them.
int Grants(const Schedule& s) {
  return (s.grant_launch ? 1 : 0) | (s.grant_view ? 2 : 0) | (s.grant_edit ? 4 : 0) | (s.grant_control ? 8 : 0);
}

// Answers 0 when there is no such item. That cannot be mistaken for an item, because SQLite's
// automatic ids start at 1. The name column ignores case, so the lookup does too.
int64_t ItemId(sqlite3* db, ItemKind kind, const std::string& name) {
  Stmt s(db, "SELECT id FROM items WHERE kind = ? AND name = ?");
  s.Bind(1, int64_t(kind)).Bind(2, name);
  return s.Row() ? s.Int(0) : 0;
}

// Appends the processes of sch->name, which must be set before, in their saved order. The first
// pass reads the process rows; the second fills the lists of each process from the child tables.
void LoadProcesses(sqlite3* db, Schedule* sch) {
  std::string cols = "id, machine_choice, saved_on";
  for (const PropertyInfo& p : Properties()) cols += std::string(", ") + p.name;
  Stmt s(db, "SELECT " + cols + " FROM processes WHERE schedule = ? ORDER BY position");
  s.Bind(1, sch->name);
  while (s.Row()) {
    Process p;
    p.id = int32_t(s.Int(0));
    p.machine_choice = MachineChoice(s.Int(1));
    p.saved_on = TextDate(s.Text(2));
    // Columns 0 to 2 are the fixed ones named above, so the properties begin at 3. Both the column
    // list and this loop follow the order of Properties(), which keeps c on the right column.
    int c = 3;
    for (const PropertyInfo& info : Properties()) {
      PropValue v;
      v.type = info.type;
      if (info.type == PropType::kString) {
        v.text = s.Text(c);
      } else {
        v.number = int32_t(s.Int(c));
      }
      std::string why;
      PutProperty(&p, info, v, &why);  // what the store holds passed the same check when saved
      ++c;
    }
    sch->processes.push_back(std::move(p));
  }
  // This pass starts after the vector has stopped growing, so the references into it stay valid.
  for (Process& p : sch->processes) {
    Stmt l(db, "SELECT kind, name FROM process_lists WHERE process = ? ORDER BY kind, position");
    l.Bind(1, p.id);
    while (l.Row()) {
      // The kinds are the numbers InsertProcess gives to its three lists; whatever is neither 0
      // nor 1 lands in machines.
      int64_t k = l.Int(0);
      (k == 0 ? p.groups : k == 1 ? p.classes : p.machines).push_back(l.Text(1));
    }
    Stmt d(db, "SELECT parent, dep_type, exit_code, met_by_machine FROM dependencies WHERE process = ?"
               " ORDER BY position");
    d.Bind(1, p.id);
    while (d.Row()) {
      p.parents.push_back(Dependency{int32_t(d.Int(0)), int16_t(d.Int(1)), int16_t(d.Int(2)), d.Int(3) != 0});
    }
    Stmt r(db, "SELECT every_year, every_month, start, end FROM run_on_dates WHERE process = ? ORDER BY position");
    r.Bind(1, p.id);
    while (r.Row()) {
      p.run_on_dates.push_back(RunOnDates{r.Int(0) != 0, r.Int(1) != 0, TextDate(r.Text(2)), TextDate(r.Text(3))});
    }
    Stmt c(db, "SELECT name, run_on FROM process_calendars WHERE process = ? ORDER BY position");
    c.Bind(1, p.id);
    while (c.Row()) p.calendars.push_back(CalendarRef{c.Text(0), c.Int(1) != 0});
  }
}

// Answers false and leaves *sch alone when the name is unknown. The schedule is built in a local,
// so a failure while its processes are read leaves *sch alone as well. The name comes from the
// row, not from the argument, and so has the stored spelling even if the caller's case differs.
bool LoadOne(sqlite3* db, const std::string& name, Schedule* sch) {
  Stmt s(db, "SELECT name, owner, grants, effective, version FROM schedules WHERE name = ?");
  s.Bind(1, name);
  if (!s.Row()) return false;
  Schedule r;
  r.name = s.Text(0);
  r.owner = s.Text(1);
  int64_t g = s.Int(2);
  r.grant_launch = g & 1;
  r.grant_view = g & 2;
  r.grant_edit = g & 4;
  r.grant_control = g & 8;
  r.effective_date = s.Text(3);
  r.version = uint64_t(s.Int(4));
  LoadProcesses(db, &r);
  *sch = std::move(r);
  return true;
}

// The child rows go first because they are found through the ids in processes; with the order
// reversed the subquery would be empty and they would stay behind.
void DeleteProcessRows(sqlite3* db, const std::string& schedule) {
  for (const char* table : {"process_lists", "dependencies", "run_on_dates", "process_calendars"}) {
    Stmt(db, std::string("DELETE FROM ") + table + " WHERE process IN (SELECT id FROM processes WHERE schedule = ?)")
        .Bind(1, schedule)
        .Done();
  }
  Stmt(db, "DELETE FROM processes WHERE schedule = ?").Bind(1, schedule).Done();
}

// Writes one process and its child rows. The ids must not be in processes yet, so SaveSchedule
// clears the schedule's old rows before it calls this.
void InsertProcess(sqlite3* db, const std::string& schedule, int position, const Process& p) {
  std::string cols = "id, schedule, position, machine_choice, saved_on", marks = "?, ?, ?, ?, ?";
  for (const PropertyInfo& info : Properties()) {
    cols += std::string(", ") + info.name;
    marks += ", ?";
  }
  // The column names and the question marks grew in the same loop, so their counts agree: with two
  // properties there are seven of each.
  Stmt s(db, "INSERT INTO processes(" + cols + ") VALUES(" + marks + ")");
  s.Bind(1, p.id).Bind(2, schedule).Bind(3, position).Bind(4, int64_t(p.machine_choice));
  s.Bind(5, p.saved_on.year ? DateText(p.saved_on) : std::string());
  // Parameters 1 to 5 are the fixed columns, so the first property is number 6.
  int c = 6;
  for (const PropertyInfo& info : Properties()) {
    PropValue v = GetProperty(p, info);
    if (info.type == PropType::kString) {
      s.Bind(c, v.text);
    } else {
      s.Bind(c, v.number);
    }
    ++c;
  }
  s.Done();
  // k numbers the lists as 0 groups, 1 classes and 2 machines, as LoadProcesses expects;
  // reordering the lists below would swap them in existing stores.
  int k = 0;
  for (const auto* list : {&p.groups, &p.classes, &p.machines}) {
    int pos = 0;
    for (const std::string& n : *list) {
      // No column names are given here or in the inserts below, so the parameters must follow the
      // column order of the tables in Schema. The position starts again at 0 for each list and
      // preserves its order.
      Stmt(db, "INSERT INTO process_lists VALUES(?, ?, ?, ?)").Bind(1, p.id).Bind(2, k).Bind(3, pos++).Bind(4, n).Done();
    }
    ++k;
  }
  int pos = 0;
  for (const Dependency& d : p.parents) {
    Stmt(db, "INSERT INTO dependencies VALUES(?, ?, ?, ?, ?, ?)")
        .Bind(1, p.id).Bind(2, pos++).Bind(3, d.parent).Bind(4, d.dep_type).Bind(5, d.exit_code)
        .Bind(6, d.met_by_machine ? 1 : 0).Done();
  }
  pos = 0;
  for (const RunOnDates& r : p.run_on_dates) {
    Stmt(db, "INSERT INTO run_on_dates VALUES(?, ?, ?, ?, ?, ?)")
        .Bind(1, p.id).Bind(2, pos++).Bind(3, r.every_year ? 1 : 0).Bind(4, r.every_month ? 1 : 0)
        .Bind(5, DateText(r.start)).Bind(6, DateText(r.end)).Done();
  }
  pos = 0;
  for (const CalendarRef& c : p.calendars) {
    Stmt(db, "INSERT INTO process_calendars VALUES(?, ?, ?, ?)")
        .Bind(1, p.id).Bind(2, pos++).Bind(3, c.name).Bind(4, c.run_on ? 1 : 0).Done();
  }
}

}  // namespace

// The lowest costs libsodium accepts, for quick hashing. A hash carries its own costs, so stores
// opened with other options can still verify passwords hashed this way.
StoreOptions FastHashOptions() {
  StoreOptions o;
  o.ops_limit = crypto_pwhash_OPSLIMIT_MIN;
  o.mem_limit = crypto_pwhash_MEMLIMIT_MIN;
  return o;
}

// One transaction: BEGIN IMMEDIATE, then COMMIT, or ROLLBACK when the body fails or throws.
class JobStore::Txn {
 public:
  // IMMEDIATE takes the write lock at once, so what a body reads cannot be changed by another
  // connection before it writes. If the lock is not had within the busy time-out this throws, and
  // as the object was never built, no ROLLBACK follows.
  explicit Txn(sqlite3* db) : db_(db) { Exec(db_, "BEGIN IMMEDIATE"); }
  ~Txn() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void Commit() {
    // open_ is cleared after the COMMIT has succeeded; when it throws, the destructor still rolls
    // back.
    Exec(db_, "COMMIT");
    open_ = false;
  }

 private:
  sqlite3* db_;
  bool open_ = true;
};

// Runs f in a transaction and answers its code. Any code but ERROR_SUCCESS undoes what f wrote, so
// a body may return an error halfway. Statements declared in f are finalized when it returns,
// before the COMMIT. The COMMIT itself can fail after f has filled its output, so callers may use
// results only when the answer is ERROR_SUCCESS.
template <class F>
DWORD JobStore::Run(F&& f) {
  try {
    Txn txn(db_);
    DWORD e = f();
    if (e == ERROR_SUCCESS) txn.Commit();
    return e;
  } catch (const SqlFailure& failure) {
    last_error_ = failure.text;
    return failure.code;
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

std::unique_ptr<JobStore> JobStore::Open(const std::string& path, std::string* why, const StoreOptions& options) {
  // sodium_init answers 1 when the library was already started, so only a negative value is a
  // failure. It has to come before the hashing and the random bytes used below.
  if (sodium_init() < 0) {
    *why = "libsodium cannot start";
    return nullptr;
  }
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's own lock on the connection, so callers must keep two threads from
  // using it at the same time.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    *why = path + ": " + (db ? sqlite3_errmsg(db) : "cannot open");
    // A failed open usually still yields a handle, which holds the message and has to be closed;
    // closing a null one does nothing.
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, options.busy_timeout_ms);
  // From here the store owns db, so each early return closes it. The transaction below is declared
  // later and so ends first, while the connection is still open.
  std::unique_ptr<JobStore> store(new JobStore(db, options));
  try {
    {
      Stmt mode(db, "PRAGMA journal_mode=WAL");
      if (!mode.Row() || mode.Text(0) != "wal") {
        *why = path + ": cannot use WAL mode";
        return nullptr;
      }
    }
    // In WAL mode FULL syncs the log at every commit, so a committed change survives a power
    // failure; NORMAL could lose the latest ones.
    Exec(db, "PRAGMA synchronous=FULL");
    // The tables declare no foreign keys; methods that delete parent rows remove the dependent
    // rows themselves.
    Exec(db, "PRAGMA foreign_keys=OFF");
    // The version check and the creation or upgrade share one transaction. Two programs that open
    // a new file at once cannot both create the tables, and a crash midway leaves the file as it
    // was, user_version included.
    Txn txn(db);
    int64_t version = 0, tables = 0;
    {
      // user_version is 0 in a new file, but also in a database that never set it. The number of
      // schema entries tells the two apart.
      Stmt ver(db, "PRAGMA user_version");
      version = ver.Row() ? ver.Int(0) : 0;
      Stmt count(db, "SELECT count(*) FROM sqlite_master");
      tables = count.Row() ? count.Int(0) : 0;
    }
    if (version > kSchemaVersion) {
      *why = path + ": schema version " + std::to_string(version) + " is newer than this program's " +
             std::to_string(kSchemaVersion);
      return nullptr;
    }
    if (version == 0) {
      if (tables != 0) {
        *why = path + ": not a job scheduler store";
        return nullptr;
      }
      for (const std::string& sql : Schema()) Exec(db, sql);
      Exec(db, "PRAGMA user_version = " + std::to_string(kSchemaVersion));
    } else if (version == 1) {
      // Accounts made before they had users: none until the administrator binds one.
      Exec(db, "ALTER TABLE accounts ADD COLUMN user TEXT NOT NULL DEFAULT ''");
      // Names the version this step leads to, so that a file is marked with the shape it has
      // really reached.
      Exec(db, "PRAGMA user_version = 2");
    }
    // The early returns above skip this and so roll back.
    txn.Commit();
  } catch (const SqlFailure& f) {
    *why = path + ": " + f.text;
    return nullptr;
  }
  return store;
}

JobStore::~JobStore() { sqlite3_close_v2(db_); }

// The result is one string that holds the algorithm, its costs, a fresh random salt and the hash,
// so a single column is enough and equal passwords give different hashes. It needs options_ but
// not the database, so it can run outside a transaction.
DWORD JobStore::Hash(const std::string& password, std::string* hash) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), options_.ops_limit, options_.mem_limit,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  *hash = out;
  // Unlike a plain memset, this wipe is not dropped by the compiler although out is not read
  // again.
  sodium_memzero(out, sizeof out);
  return ERROR_SUCCESS;
}

// ---- accounts ----

bool ValidUserName(std::string_view name) {
  // Takes 1 to 32 ASCII letters, digits, dots, underscores and hyphens, with no hyphen in front
  // and a dollar sign only at the end after something else: "build-01" and "host$" pass, while
  // "-x", "$" and "a$b" fail.
  if (name.empty() || name.size() > 32 || name[0] == '-') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-' || (c == '$' && i + 1 == name.size() && i > 0);
    if (!ok) return false;
  }
  return true;
}

DWORD JobStore::AddAccount(const Account& a, const std::string& password) {
  if (!ValidName(a.name) || (!a.user.empty() && !ValidUserName(a.user))) return ERROR_INVALID_PARAMETER;
  std::string hash;
  // Hashing is slow on purpose, so it is done before Run and the database's write lock is not held
  // meanwhile.
  if (DWORD e = Hash(password, &hash)) return e;
  return Run([&]() -> DWORD {
    // The column ignores case, so "Ann" is refused when "ann" exists. Without this test the INSERT
    // would fail on the primary key and be answered as ERROR_WRITE_FAULT.
    Stmt s(db_, "SELECT 1 FROM accounts WHERE name = ?");
    if (s.Bind(1, a.name).Row()) return ERROR_ALREADY_EXISTS;
    Stmt(db_, "INSERT INTO accounts(name, hash, may_create, may_launch, user) VALUES(?, ?, ?, ?, ?)")
        .Bind(1, a.name).Bind(2, hash).Bind(3, a.may_create ? 1 : 0).Bind(4, a.may_launch ? 1 : 0).Bind(5, a.user)
        .Done();
    return ERROR_SUCCESS;
  });
}

DWORD JobStore::SetUser(const std::string& name, const std::string& user) {
  // An empty user passes unchecked and leaves the account without one.
  if (!user.empty() && !ValidUserName(user)) return ERROR_INVALID_PARAMETER;
  return Run([&]() -> DWORD {
    Stmt(db_, "UPDATE accounts SET user = ? WHERE name = ?").Bind(1, user).Bind(2, name).Done();
    // SQLite counts the rows the UPDATE matched, even if the value stays the same, so zero means
    // that the account does not exist.
    return sqlite3_changes(db_) ? ERROR_SUCCESS : ERROR_NO_SUCH_USER;
  });
}

DWORD JobStore::SetPassword(const std::string& name, const std::string& password) {
  std::string hash;
  // The name is looked up by the UPDATE alone, so an unknown account costs a full hash before it
  // is refused.
  if (DWORD e = Hash(password, &hash)) return e;
  return Run([&]() -> DWORD {
    Stmt s(db_, "UPDATE accounts SET hash = ? WHERE name = ?");
    s.Bind(1, hash).Bind(2, name).Done();
    return sqlite3_changes(db_) ? ERROR_SUCCESS : ERROR_NO_SUCH_USER;
  });
}

DWORD JobStore::SetRights(const std::string& name, bool may_create, bool may_launch) {
  return Run([&]() -> DWORD {
    Stmt(db_, "UPDATE accounts SET may_create = ?, may_launch = ? WHERE name = ?")
        .Bind(1, may_create ? 1 : 0).Bind(2, may_launch ? 1 : 0).Bind(3, name).Done();
    return sqlite3_changes(db_) ? ERROR_SUCCESS : ERROR_NO_SUCH_USER;
  });
}

// Removes just the account's row. Schedules still name it as their owner, and the process ids it
// reserved stay reserved.
DWORD JobStore::DeleteAccount(const std::string& name) {
  return Run([&]() -> DWORD {
    Stmt(db_, "DELETE FROM accounts WHERE name = ?").Bind(1, name).Done();
    return sqlite3_changes(db_) ? ERROR_SUCCESS : ERROR_NO_SUCH_USER;
  });
}

// Gives the hash to the caller, so that the slow check by VerifyPassword can happen after the
// transaction has ended. An unknown name answers as a refused logon, not as ERROR_NO_SUCH_USER
// like GetAccount.
DWORD JobStore::LogonHash(const std::string& name, Account* account, std::string* hash) {
  return Run([&]() -> DWORD {
    Stmt s(db_, "SELECT name, hash, may_create, may_launch, user FROM accounts WHERE name = ?");
    if (!s.Bind(1, name).Row()) return ERROR_LOGON_FAILURE;
    *account = Account{s.Text(0), s.Int(2) != 0, s.Int(3) != 0, s.Text(4)};
    *hash = s.Text(1);
    return ERROR_SUCCESS;
  });
}

// The salt and costs are read from the hash itself, so the time taken depends on the options in
// force when it was made, not on the present ones.
bool JobStore::VerifyPassword(const std::string& hash, const std::string& password) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// Hashes 32 random bytes that are then forgotten. As it uses this store's options, checking a
// password against it costs as much as against an account's hash made with the same options.
DWORD JobStore::DecoyHash(std::string* hash) {
  uint8_t random[32];
  randombytes_buf(random, sizeof random);
  return Hash(std::string(reinterpret_cast<const char*>(random), sizeof random), hash);
}

// Looks up and verifies in one call. A wrong password and an unknown name give the same code, and
// *account is filled only on success.
DWORD JobStore::CheckLogon(const std::string& name, const std::string& password, Account* account) {
  Account a;
  std::string hash;
  DWORD e = LogonHash(name, &a, &hash);
  if (e == ERROR_LOGON_FAILURE) {
    // The same work as for a known name, so that the answer's time does not tell which names exist.
    std::string ignored;
    Hash(password, &ignored);
    return e;
  }
  // A store failure, such as ERROR_BUSY, keeps its own code and is not reported as a refused
  // logon.
  if (e) return e;
  if (!VerifyPassword(hash, password)) return ERROR_LOGON_FAILURE;
  *account = a;
  return ERROR_SUCCESS;
}

DWORD JobStore::ListAccounts(std::vector<Account>* accounts) {
  return Run([&]() -> DWORD {
    accounts->clear();
    Stmt s(db_, "SELECT name, may_create, may_launch, user FROM accounts ORDER BY name");
    while (s.Row()) accounts->push_back(Account{s.Text(0), s.Int(1) != 0, s.Int(2) != 0, s.Text(3)});
    return ERROR_SUCCESS;
  });
}

DWORD JobStore::GetAccount(const std::string& name, Account* account) {
  return Run([&]() -> DWORD {
    Stmt s(db_, "SELECT name, may_create, may_launch, user FROM accounts WHERE name = ?");
    if (!s.Bind(1, name).Row()) return ERROR_NO_SUCH_USER;
    *account = Account{s.Text(0), s.Int(1) != 0, s.Int(2) != 0, s.Text(3)};
    return ERROR_SUCCESS;
  });
}

// ---- inventory ----

DWORD JobStore::AddItem(ItemKind kind, const std::string& name) {
  // Machines have a naming rule of their own; the other kinds share the general one.
  if (kind == ItemKind::kMachine ? !ValidMachineName(name) : !ValidName(name)) return ERROR_INVALID_PARAMETER;
  return Run([&]() -> DWORD {
    // Names are unique within a kind, so a group and a class may have the same name.
    if (ItemId(db_, kind, name)) return ERROR_ALREADY_EXISTS;
    Stmt(db_, "INSERT INTO items(kind, name) VALUES(?, ?)").Bind(1, int64_t(kind)).Bind(2, name).Done();
    return ERROR_SUCCESS;
  });
}

DWORD JobStore::RemoveItem(ItemKind kind, const std::string& name) {
  return Run([&]() -> DWORD {
    int64_t id = ItemId(db_, kind, name);
    if (!id) return ERROR_FILE_NOT_FOUND;
    // Items of all kinds draw their ids from one table, so these deletes hit nothing that belongs
    // to another item, whatever the kind.
    Stmt(db_, "DELETE FROM calendar_dates WHERE calendar = ?").Bind(1, id).Done();
    // An item can stand on either side of a membership: a group or class as item, a machine as
    // machine. Processes refer to items by name, and those names stay in place.
    Stmt(db_, "DELETE FROM memberships WHERE item = ? OR machine = ?").Bind(1, id).Bind(2, id).Done();
    Stmt(db_, "DELETE FROM items WHERE id = ?").Bind(1, id).Done();
    return ERROR_SUCCESS;
  });
}

DWORD JobStore::SetCalendarDates(const std::string& calendar, const std::vector<Date>& dates) {
  // All dates are checked before the transaction starts, so one bad date leaves the calendar
  // unchanged.
  for (const Date& d : dates) {
    if (!ValidDate(d)) return ERROR_INVALID_PARAMETER;
  }
  return Run([&]() -> DWORD {
    int64_t id = ItemId(db_, ItemKind::kCalendar, calendar);
    if (!id) return ERROR_FILE_NOT_FOUND;
    // The new dates replace the old ones as a whole; an empty vector leaves the calendar without
    // dates.
    Stmt(db_, "DELETE FROM calendar_dates WHERE calendar = ?").Bind(1, id).Done();
    for (const Date& d : dates) {
      // A date given twice meets the primary key, and IGNORE keeps a single row instead of failing
      // the call.
      Stmt(db_, "INSERT OR IGNORE INTO calendar_dates VALUES(?, ?)").Bind(1, id).Bind(2, DateText(d)).Done();
    }
    return ERROR_SUCCESS;
  });
}

DWORD JobStore::CalendarDates(const std::string& calendar, std::vector<Date>* dates) {
  return Run([&]() -> DWORD {
    int64_t id = ItemId(db_, ItemKind::kCalendar, calendar);
    if (!id) return ERROR_FILE_NOT_FOUND;
    // Cleared after the lookup, so an unknown calendar leaves the caller's vector as it was.
    dates->clear();
    Stmt s(db_, "SELECT date FROM calendar_dates WHERE calendar = ? ORDER BY date");
    s.Bind(1, id);
    while (s.Row()) dates->push_back(TextDate(s.Text(0)));
    return ERROR_SUCCESS;
  });
}

DWORD JobStore::AddMembership(ItemKind kind, const std::string& item, const std::string& machine) {
  if (kind != ItemKind::kGroup && kind != ItemKind::kClass) return ERROR_INVALID_PARAMETER;
  return Run([&]() -> DWORD {
    int64_t i = ItemId(db_, kind, item), m = ItemId(db_, ItemKind::kMachine, machine);
    if (!i || !m) return ERROR_FILE_NOT_FOUND;
    // seq is one more than the highest in the whole table: with 1, 2 and 5 present the new row
    // gets 6. LoadInventory sorts members by it, which keeps the order in which they were added.
    // Adding an existing pair again succeeds, and the pair keeps its old seq.
    Stmt(db_, "INSERT OR IGNORE INTO memberships VALUES(?, ?, (SELECT coalesce(max(seq), 0) + 1 FROM memberships))")
        .Bind(1, i).Bind(2, m).Done();
    return ERROR_SUCCESS;
  });
}

DWORD JobStore::RemoveMembership(ItemKind kind, const std::string& item, const std::string& machine) {
  return Run([&]() -> DWORD {
    // A name that is not found gives id 0, which matches no row, so it ends in the same
    // ERROR_FILE_NOT_FOUND as a missing membership.
    int64_t i = ItemId(db_, kind, item), m = ItemId(db_, ItemKind::kMachine, machine);
    Stmt(db_, "DELETE FROM memberships WHERE item = ? AND machine = ?").Bind(1, i).Bind(2, m).Done();
    return sqlite3_changes(db_) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

DWORD JobStore::LoadInventory(Inventory* inv) {
  return Run([&]() -> DWORD {
    Inventory r;
    Stmt s(db_, "SELECT kind, name FROM items ORDER BY id");
    while (s.Row()) {
      // The lists are indexed by the stored kind, so their order must follow the numbers of
      // ItemKind. A row with a kind outside 0 to 4 is skipped.
      std::vector<std::string>* lists[] = {&r.groups, &r.classes, &r.calendars, &r.events, &r.machines};
      int64_t k = s.Int(0);
      if (k >= 0 && k < 5) lists[k]->push_back(s.Text(1));
    }
    // items is joined twice, once for the group or class and once for the machine, since a
    // membership holds two ids.
    Stmt m(db_, "SELECT i.kind, i.name, mc.name FROM memberships ms JOIN items i ON i.id = ms.item"
                " JOIN items mc ON mc.id = ms.machine ORDER BY i.id, ms.seq");
    while (m.Row()) {
      (m.Int(0) == int64_t(ItemKind::kGroup) ? r.group_members : r.class_members)
          .push_back(Membership{m.Text(2), m.Text(1)});
    }
    *inv = std::move(r);
    return ERROR_SUCCESS;
  });
}

// Unlike AddItem, this succeeds when the machine is already there, so it can be called repeatedly.
DWORD JobStore::RegisterMachine(const std::string& machine) {
  if (!ValidMachineName(machine)) return ERROR_INVALID_PARAMETER;
  return Run([&]() -> DWORD {
    if (!ItemId(db_, ItemKind::kMachine, machine)) {
      Stmt(db_, "INSERT INTO items(kind, name) VALUES(?, ?)").Bind(1, int64_t(ItemKind::kMachine)).Bind(2, machine).Done();
    }
    return ERROR_SUCCESS;
  });
}

// ---- schedules ----

DWORD JobStore::ListSchedules(std::vector<std::string>* names) {
  return Run([&]() -> DWORD {
    names->clear();
    Stmt s(db_, "SELECT name FROM schedules ORDER BY name");
    while (s.Row()) names->push_back(s.Text(0));
    return ERROR_SUCCESS;
  });
}

DWORD JobStore::LoadSchedule(const std::string& name, Schedule* schedule) {
  return Run([&]() -> DWORD { return LoadOne(db_, name, schedule) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND; });
}

DWORD JobStore::LoadAllSchedules(std::vector<Schedule>* schedules) {
  return Run([&]() -> DWORD {
    schedules->clear();
    // The names are gathered before any schedule is loaded. All of it happens in one transaction,
    // so the schedules belong to the same state of the store.
    std::vector<std::string> names;
    Stmt s(db_, "SELECT name FROM schedules ORDER BY name");
    while (s.Row()) names.push_back(s.Text(0));
    for (const std::string& n : names) {
      Schedule sch;
      if (LoadOne(db_, n, &sch)) schedules->push_back(std::move(sch));
    }
    return ERROR_SUCCESS;
  });
}

// Takes the next number from a counter that only rises, so ids are not given out again, even if
// the schedule is never saved. With v = 41 the caller gets 42, v becomes 42 and process_ids gains
// a reserved row for the account.
DWORD JobStore::ReserveProcessId(const std::string& account, int32_t* id) {
  return Run([&]() -> DWORD {
    Stmt s(db_, "SELECT v FROM counters WHERE k = 'process'");
    int64_t last = s.Row() ? s.Int(0) : 0;
    // The highest id is 0x7FFFFFFF; one more would not fit the int32_t below.
    if (last >= 0x7FFFFFFF) return ERROR_NO_MORE_ITEMS;
    Stmt(db_, "UPDATE counters SET v = ? WHERE k = 'process'").Bind(1, last + 1).Done();
    Stmt(db_, "INSERT INTO process_ids VALUES(?, ?, ?, NULL)").Bind(1, last + 1).Bind(2, kStateReserved).Bind(3, account).Done();
    *id = int32_t(last + 1);
    return ERROR_SUCCESS;
  });
}

// Replaces a schedule as a whole, or creates it. The caller's check, the version and the process
// ids must all pass before the first write, and a later failure rolls everything back.
DWORD JobStore::SaveSchedule(const Schedule& schedule, const std::string& account, bool overwrite, uint64_t* version,
                             const SaveCheck& check) {
  std::string why;
  if (!CheckSchedule(schedule, &why)) {
    last_error_ = why;
    return ERROR_INVALID_PARAMETER;
  }
  return Run([&]() -> DWORD {
    // If the schedule is new, this stays empty, so the loop that retires dropped ids finds
    // nothing.
    Schedule old;
    bool exists = LoadOne(db_, schedule.name, &old);
    // Called inside the transaction, so it judges the very state about to be replaced; null means
    // a new schedule. A nonzero answer stops the save and is returned as it is.
    if (check) {
      if (DWORD e = check(exists ? &old : nullptr)) return e;
    }
    // Version 0 means that the caller believes the schedule to be new. A conflict is therefore
    // version 0 for a name that exists, or version 3 for one deleted meanwhile.
    if (!overwrite && exists != (schedule.version != 0)) return kStoreConflict;
    // Stops a save based on an older copy: with 5 stored and 4 sent, someone else has saved in
    // between. With overwrite both tests are skipped.
    if (!overwrite && exists && old.version != schedule.version) return kStoreConflict;
    std::set<int32_t> kept;
    for (const Process& p : schedule.processes) {
      Stmt s(db_, "SELECT state, account, schedule FROM process_ids WHERE id = ?");
      s.Bind(1, p.id);
      if (!s.Row()) return kStoreBadProcessId;
      int64_t state = s.Int(0);
      // An id is acceptable if this schedule already uses it, or if the saving account reserved
      // it. The names are compared exactly, which works here because the ids are stored with the
      // schedule's stored spelling.
      bool ours = state == kStateUsed && exists && s.Text(2) == old.name;
      bool reserved = state == kStateReserved && s.Text(1) == account;
      if (!ours && !reserved) {
        last_error_ = "process id " + std::to_string(p.id) + " is not this schedule's";
        return kStoreBadProcessId;
      }
      kept.insert(p.id);
    }
    // The first spelling wins: "Nightly" saved again as "NIGHTLY" stays "Nightly" in all tables.
    std::string stored_name = exists ? old.name : schedule.name;
    for (const Process& p : old.processes) {
      if (!kept.count(p.id)) {
        // A dropped id is retired rather than deleted, so a later save cannot bring it back.
        Stmt(db_, "UPDATE process_ids SET state = ?, schedule = NULL WHERE id = ?").Bind(1, kStateRetired).Bind(2, p.id).Done();
      }
    }
    // Needed before the inserts below, as the ids that are kept would otherwise collide with their
    // old rows.
    DeleteProcessRows(db_, stored_name);
    // Counts from the stored version, not from the one sent, so an overwrite of version 5 gives 6
    // too. A new schedule gets 1.
    uint64_t next = (exists ? old.version : 0) + 1;
    if (exists) {
      // The owner is not among the columns set, so someone else's save does not take the schedule
      // over.
      Stmt(db_, "UPDATE schedules SET grants = ?, effective = ?, version = ? WHERE name = ?")
          .Bind(1, Grants(schedule)).Bind(2, schedule.effective_date).Bind(3, int64_t(next)).Bind(4, stored_name).Done();
    } else {
      // A new schedule belongs to the saving account; the owner field in the schedule passed in is
      // not used.
      Stmt(db_, "INSERT INTO schedules VALUES(?, ?, ?, ?, ?)")
          .Bind(1, stored_name).Bind(2, account).Bind(3, Grants(schedule)).Bind(4, schedule.effective_date)
          .Bind(5, int64_t(next)).Done();
    }
    int position = 0;
    for (const Process& p : schedule.processes) {
      // Turns reserved ids into used ones and repeats the state of those already in use.
      Stmt(db_, "UPDATE process_ids SET state = ?, schedule = ? WHERE id = ?")
          .Bind(1, kStateUsed).Bind(2, stored_name).Bind(3, p.id).Done();
      InsertProcess(db_, stored_name, position++, p);
    }
    *version = next;
    return ERROR_SUCCESS;
  });
}

// Retires the schedule's ids and removes its rows. Its runs and notifications stay, and if the
// name is created again its versions start from 1.
DWORD JobStore::DeleteSchedule(const std::string& name) {
  return Run([&]() -> DWORD {
    Schedule old;
    if (!LoadOne(db_, name, &old)) return ERROR_FILE_NOT_FOUND;
    Stmt(db_, "UPDATE process_ids SET state = ?, schedule = NULL WHERE schedule = ?").Bind(1, kStateRetired).Bind(2, old.name).Done();
    DeleteProcessRows(db_, old.name);
    Stmt(db_, "DELETE FROM schedules WHERE name = ?").Bind(1, old.name).Done();
    return ERROR_SUCCESS;
  });
}

// ---- runs and notifications ----

DWORD JobStore::AddRun(const RunRecord& run, int64_t* id) {
  return Run([&]() -> DWORD {
    // The id field of the record is not read; SQLite assigns the number, which is then handed back
    // through *id.
    Stmt(db_, "INSERT INTO runs(schedule, process, machine, start_ms, end_ms, exit_code, outcome)"
              " VALUES(?, ?, ?, ?, ?, ?, ?)")
        .Bind(1, run.schedule).Bind(2, run.process).Bind(3, run.machine).Bind(4, run.start_ms)
        .Bind(5, run.end_ms).Bind(6, run.exit_code).Bind(7, run.outcome).Done();
    *id = sqlite3_last_insert_rowid(db_);
    return ERROR_SUCCESS;
  });
}

// Completes the row that AddRun made. The run's earlier end values are not looked at, so a second
// call for the same id replaces them.
DWORD JobStore::EndRun(int64_t id, int64_t end_ms, int32_t exit_code, const std::string& outcome) {
  return Run([&]() -> DWORD {
    Stmt(db_, "UPDATE runs SET end_ms = ?, exit_code = ?, outcome = ? WHERE id = ?")
        .Bind(1, end_ms).Bind(2, exit_code).Bind(3, outcome).Bind(4, id).Done();
    return sqlite3_changes(db_) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

DWORD JobStore::ListRuns(const std::string& schedule, std::vector<RunRecord>* runs) {
  return Run([&]() -> DWORD {
    runs->clear();
    // The table's schedule column is declared without NOCASE, unlike the one in schedules, so the
    // comparison asks for it here. The name is bound twice because the condition uses it in two
    // places.
    Stmt s(db_, "SELECT id, schedule, process, machine, start_ms, end_ms, exit_code, outcome FROM runs"
                " WHERE ? = '' OR schedule = ? COLLATE NOCASE ORDER BY id");
    s.Bind(1, schedule).Bind(2, schedule);
    while (s.Row()) {
      runs->push_back(RunRecord{s.Int(0), s.Text(1), int32_t(s.Int(2)), s.Text(3), s.Int(4), s.Int(5),
                                int32_t(s.Int(6)), s.Text(7)});
    }
    return ERROR_SUCCESS;
  });
}

// As with runs, the record's id is ignored and the table numbers the row, so ids follow the order
// of insertion.
DWORD JobStore::AddNotification(const NotificationRecord& n) {
  return Run([&]() -> DWORD {
    Stmt(db_, "INSERT INTO notifications(schedule, process, kind, address, msg_type, message, time_ms)"
              " VALUES(?, ?, ?, ?, ?, ?, ?)")
        .Bind(1, n.schedule).Bind(2, n.process).Bind(3, n.kind).Bind(4, n.address).Bind(5, n.msg_type)
        .Bind(6, n.message).Bind(7, n.time_ms).Done();
    return ERROR_SUCCESS;
  });
}

DWORD JobStore::ListNotifications(const std::string& schedule, std::vector<NotificationRecord>* list) {
  return Run([&]() -> DWORD {
    list->clear();
    // Sorting by id gives the notifications in the order they were added, whatever their time_ms
    // says.
    Stmt s(db_, "SELECT id, schedule, process, kind, address, msg_type, message, time_ms FROM notifications"
                " WHERE ? = '' OR schedule = ? COLLATE NOCASE ORDER BY id");
    s.Bind(1, schedule).Bind(2, schedule);
    while (s.Row()) {
      list->push_back(NotificationRecord{s.Int(0), s.Text(1), int32_t(s.Int(2)), s.Text(3), s.Text(4),
                                         int32_t(s.Int(5)), s.Text(6), s.Int(7)});
    }
    return ERROR_SUCCESS;
  });
}

}  // namespace zhk::jobsched
