// The job scheduler's store: one SQLite file in WAL mode in the scheduler server's node root
// (<root>/jobsched/jobsched.db), schema version 2 in PRAGMA user_version. A file of version 1 is
// brought to 2 when it is opened (its accounts then have no user); a file of a later version is
// refused, never changed.
//
// It keeps the accounts (name, an Argon2id hash of the password, the rights to create and to launch
// schedules, the local user the processes of its schedules run as), the schedules with every process, the process-id counter, the inventory (groups,
// classes, calendars with their dates, events, machines and the machines' memberships), the runs and
// the notifications that failed processes ask for. Passwords are never stored, only their hashes.
//
// Every call is one transaction (BEGIN IMMEDIATE ... COMMIT): a crash, a failed step or a refused
// check leaves the file as it was before the call, so a schedule is always whole or absent.
// Several processes may open one store; calls are serialised by SQLite's lock (busy time-out 30 s).
// A JobStore object is used by one thread at a time.
//
// Process ids come from a counter that only grows: an id is reserved (ReserveProcessId), becomes the
// id of a process when a schedule holding it is saved, and is retired when the process leaves its
// schedule; a retired id is never given or accepted again.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"
#include "base/winerror.h"
#include "jobsched/model.h"

namespace zhk::jobsched {

constexpr int kSchemaVersion = 2;

struct StoreOptions {
  // Argon2id cost of new hashes; tests lower it (the hash records its own cost, so any hash verifies).
  unsigned long long ops_limit = 2;               // crypto_pwhash_OPSLIMIT_INTERACTIVE
  size_t mem_limit = 64ull * 1024 * 1024;         // crypto_pwhash_MEMLIMIT_INTERACTIVE
  int busy_timeout_ms = 30000;
};
// The lowest cost libsodium accepts: for tests.
StoreOptions FastHashOptions();

struct Account {
  std::string name;
  bool may_create = false;
  bool may_launch = false;
  // The local user (by name, looked up on the node that runs them) whose ids the processes of the
  // account's schedules run with; empty: none, and they do not run. Only "root" itself runs as root.
  std::string user;
  friend bool operator==(const Account&, const Account&) = default;
};

// A user name an account may be bound to: 1 to 32 of letters, digits, '.', '_' and '-', not
// beginning with '-', optionally ending in '$'.
bool ValidUserName(std::string_view name);

struct RunRecord {
  int64_t id = 0;
  std::string schedule;
  int32_t process = 0;
  std::string machine;
  int64_t start_ms = 0, end_ms = 0;  // ms since 1970; end 0 while running
  int32_t exit_code = 0;
  std::string outcome;  // "running", "succeeded", "failed", "not run", "missed", "ended at end time", ...
};

struct NotificationRecord {
  int64_t id = 0;
  std::string schedule;
  int32_t process = 0;
  std::string kind;     // "mail" or "pager"
  std::string address;  // mail address or pager number
  int32_t msg_type = 0;
  std::string message;
  int64_t time_ms = 0;
};

// Win32 errors the store answers that base/winerror.h does not list, with the platform's numbers.
constexpr DWORD ERROR_NO_SUCH_USER = 1317;
constexpr DWORD ERROR_LOGON_FAILURE = 1326;

// Results beyond the usual Win32 codes.
constexpr DWORD kStoreConflict = ERROR_REVISION_MISMATCH;  // saved by someone else since it was opened
constexpr DWORD kStoreBadProcessId = ERROR_INVALID_INDEX;   // an id not reserved for this schedule

class JobStore {
 public:
  // Opens or creates the file. nullptr with *why on failure (a later schema version among them).
  static std::unique_ptr<JobStore> Open(const std::string& path, std::string* why, const StoreOptions& options = {});
  ~JobStore();
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  // ---- accounts ----
  // ERROR_ALREADY_EXISTS; ERROR_INVALID_PARAMETER for a bad name or user (an empty user is allowed).
  DWORD AddAccount(const Account& account, const std::string& password);
  DWORD SetPassword(const std::string& name, const std::string& password);
  DWORD SetRights(const std::string& name, bool may_create, bool may_launch);
  DWORD SetUser(const std::string& name, const std::string& user);  // "" unbinds
  DWORD DeleteAccount(const std::string& name);
  // ERROR_SUCCESS with the account, or ERROR_LOGON_FAILURE for an unknown name or a wrong password.
  // Hashes on the calling thread: LogonHash and VerifyPassword split it for a caller that must not
  // hold its lock while the password is hashed.
  DWORD CheckLogon(const std::string& name, const std::string& password, Account* account);
  // The account and its password's hash; ERROR_LOGON_FAILURE for an unknown name.
  DWORD LogonHash(const std::string& name, Account* account, std::string* hash);
  // Whether `password` is the one of `hash` (a hash this store wrote). Thread-safe.
  static bool VerifyPassword(const std::string& hash, const std::string& password);
  // A hash of a random password at this store's cost: verifying against it costs what a known
  // account's check costs, so that a refused unknown name takes as long as a wrong password.
  DWORD DecoyHash(std::string* hash);
  DWORD ListAccounts(std::vector<Account>* accounts);
  DWORD GetAccount(const std::string& name, Account* account);  // ERROR_NO_SUCH_USER

  // ---- inventory ----
  DWORD AddItem(ItemKind kind, const std::string& name);     // ERROR_ALREADY_EXISTS
  DWORD RemoveItem(ItemKind kind, const std::string& name);  // with its dates and memberships
  DWORD SetCalendarDates(const std::string& calendar, const std::vector<Date>& dates);
  DWORD CalendarDates(const std::string& calendar, std::vector<Date>* dates);
  // kind is kGroup or kClass; both must exist.
  DWORD AddMembership(ItemKind kind, const std::string& item, const std::string& machine);
  DWORD RemoveMembership(ItemKind kind, const std::string& item, const std::string& machine);
  DWORD LoadInventory(Inventory* inventory);
  // Adds the machine when it is new (an agent registering its node).
  DWORD RegisterMachine(const std::string& machine);

  // ---- schedules ----
  DWORD ListSchedules(std::vector<std::string>* names);
  DWORD LoadSchedule(const std::string& name, Schedule* schedule);  // ERROR_FILE_NOT_FOUND
  DWORD LoadAllSchedules(std::vector<Schedule>* schedules);
  DWORD ReserveProcessId(const std::string& account, int32_t* id);
  // Saves the whole schedule. `schedule.version` is the version it was opened at (0: created new).
  // Without overwrite, kStoreConflict when the stored version differs (or a new one's name is taken).
  // A new schedule's owner becomes `account`; an existing one keeps its owner. Every process id
  // must be the schedule's already or reserved by `account` (kStoreBadProcessId otherwise); ids
  // that leave the schedule are retired. *version receives the new version. `check`, when given,
  // runs inside the save's transaction with the stored schedule (null for a new one); a non-zero
  // result refuses the save with that result.
  using SaveCheck = std::function<DWORD(const Schedule* stored)>;
  DWORD SaveSchedule(const Schedule& schedule, const std::string& account, bool overwrite, uint64_t* version,
                     const SaveCheck& check = {});
  DWORD DeleteSchedule(const std::string& name);

  // ---- runs and notifications ----
  DWORD AddRun(const RunRecord& run, int64_t* id);
  DWORD EndRun(int64_t id, int64_t end_ms, int32_t exit_code, const std::string& outcome);
  DWORD ListRuns(const std::string& schedule, std::vector<RunRecord>* runs);  // "" for all
  DWORD AddNotification(const NotificationRecord& n);
  DWORD ListNotifications(const std::string& schedule, std::vector<NotificationRecord>* list);

  // For tests: the SQL text of the last failed step.
  const std::string& last_sql_error() const { return last_error_; }

 private:
  JobStore(sqlite3* db, StoreOptions options) : db_(db), options_(options) {}
  class Txn;
  template <class F>
  DWORD Run(F&& f);
  DWORD Hash(const std::string& password, std::string* hash);

  sqlite3* db_;
  StoreOptions options_;
  std::string last_error_;
};

}  // namespace zhk::jobsched
