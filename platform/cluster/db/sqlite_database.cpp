// The cluster database on SQLite.
//
// The file is a registry store (registry/store.h: its tables and PRAGMA user_version belong to it; the
// cluster registry is its key "MACHINE\Cluster") with these tables beside it, made when the cluster is
// formed:
//   cluster(k TEXT PRIMARY KEY, v TEXT)            "name": the cluster's name
//   nodes(fold PRIMARY KEY, name, state, lease, seen_up)
//   types(fold PRIMARY KEY, name, dll, looks, is_alive)
//   groups(id INTEGER PRIMARY KEY AUTOINCREMENT, fold UNIQUE, name, owner, epoch, want_online, moving)
//   resources(id INTEGER PRIMARY KEY AUTOINCREMENT, fold UNIQUE, name, grp, type, state, restore, keyname)
//                                                  keyname: its registry key's name ('' in files made before
//                                                  renames existed: the name, which never changed there)
//   deps(res, provider) PRIMARY KEY(res, provider)
//   owners(res, node) PRIMARY KEY(res, node)       possible owners, by node fold
//   changes(seq INTEGER PRIMARY KEY AUTOINCREMENT, filter, name)
// Names are UTF-8 TEXT; `fold` is the case-folded name, `owner` and `moving` hold node folds.
// Every public operation runs under BEGIN IMMEDIATE, so its checks and writes see no other writer.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "base/strings.h"
#include "cluster/db/database.h"

namespace zhk::cluster {
namespace {

std::string U8(std::u16string_view s) { return ToUtf8(s); }
// Lookup key for names: two spellings that differ only in case give the same fold. The tables
// match names by this value and keep the caller's spelling in `name` for display.
std::string Fold(std::u16string_view s) { return ToUtf8(FoldCase(s)); }
// An SQL NULL comes back from SQLite as a null pointer and is read here as an empty string.
std::u16string U16(const unsigned char* s) { return s ? FromUtf8(reinterpret_cast<const char*>(s)) : u""; }

// Accepts 1 to kMaxObjectName UTF-16 units, counted before the conversion to UTF-8, so a name with
// non-ASCII letters can take more bytes than that in the file. Control characters below 0x20, NUL
// among them, are refused.
bool ValidName(std::u16string_view s) {
  if (s.empty() || s.size() > kMaxObjectName) return false;
  for (char16_t c : s) {
    if (c < 0x20) return false;
  }
  // Names are kept as UTF-8: half of a surrogate pair would come back as U+FFFD, another name.
  bool whole = true;
  ToUtf8(s, &whole);
  return whole;
}

// Form runs these in order inside one transaction. AUTOINCREMENT keeps an id from being given out
// twice and makes the first one 1, which leaves 0 free for "not found" in FindGroup and
// FindResource. It also keeps the highest seq of `changes` in sqlite_sequence, where LastChange
// reads it. A column added here needs a matching ALTER TABLE in OpenSqliteDatabase for files that
// exist already, as keyname has.
constexpr const char* kSchema[] = {
    "CREATE TABLE cluster(k TEXT PRIMARY KEY, v TEXT NOT NULL)",
    "CREATE TABLE nodes(fold TEXT PRIMARY KEY, name TEXT NOT NULL, state INTEGER NOT NULL, lease INTEGER NOT NULL,"
    " seen_up INTEGER NOT NULL)",
    "CREATE TABLE types(fold TEXT PRIMARY KEY, name TEXT NOT NULL, dll TEXT NOT NULL, looks INTEGER NOT NULL,"
    " is_alive INTEGER NOT NULL)",
    "CREATE TABLE groups(id INTEGER PRIMARY KEY AUTOINCREMENT, fold TEXT UNIQUE NOT NULL, name TEXT NOT NULL,"
    " owner TEXT NOT NULL, epoch INTEGER NOT NULL, want_online INTEGER NOT NULL, moving TEXT NOT NULL)",
    "CREATE TABLE resources(id INTEGER PRIMARY KEY AUTOINCREMENT, fold TEXT UNIQUE NOT NULL, name TEXT NOT NULL,"
    " grp INTEGER NOT NULL, type TEXT NOT NULL, state INTEGER NOT NULL, restore INTEGER NOT NULL,"
    " keyname TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE deps(res INTEGER NOT NULL, provider INTEGER NOT NULL, PRIMARY KEY(res, provider))",
    "CREATE TABLE owners(res INTEGER NOT NULL, node TEXT NOT NULL, PRIMARY KEY(res, node))",
    "CREATE TABLE changes(seq INTEGER PRIMARY KEY AUTOINCREMENT, filter INTEGER NOT NULL, name TEXT NOT NULL)",
};

// One prepared statement, finalized on scope exit.
class Stmt {
 public:
  // A failed prepare throws nothing here: s_ stays null and rc_ keeps the error, which Step then
  // returns, so Row and Exec report it like a failed step.
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Stmt() { sqlite3_finalize(s_); }
  bool ok() const { return rc_ == SQLITE_OK; }
  // Parameters count from 1, while the columns read by Int, Text and Utf8 count from 0. The
  // returned reference lets a statement be prepared, bound and run in one expression.
  Stmt& Bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& Bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so a temporary such as
    // Fold(node) need not outlive it. With SQLITE_STATIC the buffer would have to stay valid until
    // the statement is done with it.
    sqlite3_bind_text(s_, i, v.data(), int(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return s_ ? sqlite3_step(s_) : rc_; }
  // The column readers are meaningful only while the statement stands on a row, that is after Row
  // returned true. A NULL column reads as 0.
  int64_t Int(int c) { return sqlite3_column_int64(s_, c); }
  std::u16string Text(int c) { return U16(sqlite3_column_text(s_, c)); }
  // For folds, which are compared and bound again as UTF-8; going through Text would convert them
  // twice.
  std::string Utf8(int c) {
    auto p = sqlite3_column_text(s_, c);
    return p ? reinterpret_cast<const char*>(p) : "";
  }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_;
};

DWORD MapRc(int rc) {
  // The low byte is the primary code, so extended codes fall in with their family:
  // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, SQLITE_BUSY. Codes not listed, a broken
  // UNIQUE constraint among them, come out as ERROR_REGISTRY_IO_FAILED.
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// A failed step inside a transaction: its code, so the transaction rolls back.
struct SqlError {
  DWORD code;
};

// Public operations hand a lambda to Run, Read or RunLease, which pick a connection and its mutex
// and pass both to Transact. The lambda's result decides the outcome: ERROR_SUCCESS commits,
// another code rolls back, so a check may fail after earlier writes without undoing them by hand.
// The private helpers take no lock and start no transaction of their own; they work on Conn() and
// must be called from inside such a lambda.
class SqliteDatabase final : public ClusterDatabase {
 public:
  // Takes over `db` and the store; the destructor closes the connection.
  SqliteDatabase(sqlite3* db, std::unique_ptr<registry::Store> store, registry::KeyId root)
      : db_(db), store_(std::move(store)), root_(root) {
    // Reads and the lease have connections of their own, so that neither waits behind a write that
    // waits for the file's lock: in WAL mode a read needs no lock a writer holds, and a renewal
    // waits at most kLeaseWriteWaitMs for one.
    const char* path = sqlite3_db_filename(db_, "main");
    for (auto [conn, wait] : {std::pair{&read_db_, 2000}, std::pair{&lease_db_, int(kLeaseWriteWaitMs)}}) {
      // A connection that can't be opened is left null, which is not fatal: Read and RunLease then
      // fall back to Run on the write connection, at the price of waiting behind its writers.
      if (!path || sqlite3_open_v2(path, conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 usually hands out a handle even when it fails, and that handle must be
        // closed too. Closing a null one does nothing.
        sqlite3_close_v2(*conn);
        *conn = nullptr;
        continue;
      }
      sqlite3_busy_timeout(*conn, wait);
      // In WAL mode FULL syncs the log at each commit, so a renewed lease or a change of owner
      // that was reported as done is still there after a power failure. The setting belongs to the
      // connection, hence it is repeated for each one.
      sqlite3_exec(*conn, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    }
  }
  ~SqliteDatabase() override {
    // The destructor body runs before the members are destroyed, so these three connections close
    // while store_ is still open.
    sqlite3_close_v2(lease_db_);
    sqlite3_close_v2(read_db_);
    sqlite3_close_v2(db_);
  }

  DWORD ClusterName(std::u16string* name) override {
    return Read([&] {
      Stmt s(Conn(), "SELECT v FROM cluster WHERE k = 'name'");
      // Without the row *name keeps the caller's value and the result is still success.
      // OpenSqliteDatabase refuses a file that lacks the row.
      if (Row(s)) *name = s.Text(0);
      return DWORD(ERROR_SUCCESS);
    });
  }

  // ---- nodes ----
  DWORD AddNode(std::u16string_view node) override {
    // Node names have a tighter limit than other objects, 15 UTF-16 units. Form applies the same
    // test to the first nodes.
    if (!ValidName(node) || node.size() > 15) return ERROR_INVALID_PARAMETER;
    return Run([&]() -> DWORD {
      if (NodeExists(node)) return ERROR_CLUSTER_NODE_EXISTS;
      InsertNode(node);
      // A new node may own every resource, as the cluster's first nodes may.
      Exec(Stmt(Conn(), "INSERT OR IGNORE INTO owners(res, node) SELECT id, ? FROM resources").Bind(1, Fold(node)));
      Log(CLUSTER_CHANGE_NODE_ADDED, node);
      return ERROR_SUCCESS;
    });
  }

  // The node must read as down by its lease at the wall clock; the judge set by SetNodeJudge is
  // not asked. The whole removal is one transaction, so no other connection sees a group still
  // owned by a node that is gone.
  DWORD EvictNode(std::u16string_view node) override {
    return Run([&]() -> DWORD {
      NodeRecord n;
      if (!ReadNode(node, WallClockMs(), &n)) return ERROR_CLUSTER_NODE_NOT_FOUND;
      if (n.state != ClusterNodeDown) return ERROR_CANT_EVICT_ACTIVE_NODE;
      std::string f = Fold(node);
      // Its groups (those no other node could take when it went down) run nowhere now: their
      // resources are offline, so that they can be deleted, or brought online by a node that may own
      // them, rather than wait for an owner that is gone.
      std::vector<std::pair<int64_t, LONG>> orphaned;
      {
        Stmt s(Conn(), "SELECT id FROM groups WHERE owner = ?");
        s.Bind(1, f);
        while (Row(s)) orphaned.emplace_back(s.Int(0), ClusterGroupStateUnknown);
      }
      // The states must be read before the updates below, because LogGroupIfChanged compares them
      // with what the group has become. The ids were collected first so that the SELECT on groups
      // is finished before groups is written.
      for (auto& [gid, before] : orphaned) before = ReadGroup(gid).state;
      Exec(Stmt(Conn(), "DELETE FROM nodes WHERE fold = ?").Bind(1, f));
      Exec(Stmt(Conn(), "DELETE FROM owners WHERE node = ?").Bind(1, f));
      // The higher epoch makes calls that still carry the old one fail: TakeGroup and FinishMove
      // both compare it and return ERROR_INVALID_STATE.
      Exec(Stmt(Conn(), "UPDATE groups SET owner = '', epoch = epoch + 1 WHERE owner = ?").Bind(1, f));
      // A group on its way to this node loses its target and stays with its present owner. A
      // FinishMove for that move then finds no target and returns ERROR_INVALID_STATE.
      Exec(Stmt(Conn(), "UPDATE groups SET moving = '' WHERE moving = ?").Bind(1, f));
      for (const auto& [gid, before] : orphaned) {
        for (int64_t r : GroupResources(gid)) SetState(r, ClusterResourceOffline);
        LogGroupIfChanged(gid, before);
      }
      Log(CLUSTER_CHANGE_NODE_DELETED, n.name);
      return ERROR_SUCCESS;
    });
  }

  // Goes through the lease connection, so a long write by this process on db_ holds mu_ but not
  // this call. What can still delay it is the file's write lock, for at most kLeaseWriteWaitMs,
  // after which the caller gets ERROR_BUSY.
  DWORD RenewLease(std::u16string_view node, int64_t now, int64_t ttl, LONG state) override {
    return RunLease([&]() -> DWORD {
      NodeRecord n;
      if (!ReadNode(node, now, &n)) return ERROR_CLUSTER_NODE_NOT_FOUND;
      // No renewal was written for longer than kDatabaseStallMs: the database stood still (or every
      // node did). The leases that ran then are lengthened by the time it stood, so that a node's
      // lease does not run out because the database could not take its renewals.
      int64_t last = LastRenewal();
      // Suppose kDatabaseStallMs were 5000, the last renewal was at 100000 and now is 120000. The
      // lease clock stood still at 105000, so leases that ended at 105000 or later grow by 15000.
      // One that ran until 108000 now runs until 123000 and has 3000 left, just as it had when the
      // clock stopped. Leases that ended before 105000 had lapsed already and stay lapsed.
      if (last && now - last > kDatabaseStallMs) {
        Exec(Stmt(Conn(), "UPDATE nodes SET lease = lease + ? WHERE lease >= ?")
                 .Bind(1, now - last - kDatabaseStallMs)
                 .Bind(2, last + kDatabaseStallMs));
      }
      // The mark moves forward only: a node whose clock is behind the last renewal leaves it
      // alone. Were it set back, LeaseClock would go back with it and lapsed leases could seem to
      // run again. This must come after the lengthening above, which needs the old value.
      if (now > last)
        Exec(Stmt(Conn(), "INSERT OR REPLACE INTO cluster(k, v) VALUES ('renewed', ?)").Bind(1, std::to_string(now)));
      // Sets this node's lease outright, whatever the lengthening made of it. seen_up = 1 tells
      // SweepLeases that the lease's end is still to be reported.
      Exec(Stmt(Conn(), "UPDATE nodes SET lease = ?, state = ?, seen_up = 1 WHERE fold = ?")
               .Bind(1, now + ttl)
               .Bind(2, state)
               .Bind(3, Fold(node)));
      // n.state is the state as read through the lease, not the stored column. A node whose lease
      // had lapsed was read as down, so its return is logged even when the stored state is the
      // same as before.
      if (n.state != state) Log(CLUSTER_CHANGE_NODE_STATE, n.name);
      return ERROR_SUCCESS;
    });
  }

  DWORD ReleaseLease(std::u16string_view node, int64_t now) override {
    return RunLease([&]() -> DWORD {
      NodeRecord n;
      if (!ReadNode(node, now, &n)) return ERROR_CLUSTER_NODE_NOT_FOUND;
      // A lease of 0 lies before any real clock time, so the node reads as down at once instead of
      // after its lease runs out. Clearing seen_up keeps SweepLeases from logging the same
      // departure a second time. The stored state stays and doesn't count without a lease.
      Exec(Stmt(Conn(), "UPDATE nodes SET lease = 0, seen_up = 0 WHERE fold = ?").Bind(1, Fold(node)));
      if (n.state != ClusterNodeDown) Log(CLUSTER_CHANGE_NODE_STATE, n.name);
      return ERROR_SUCCESS;
    });
  }

  // StartMove and ClaimOwner read the judge through Judged, and none of the mutexes is taken here,
  // so set it before other threads use the object. An empty judge brings back the state that
  // follows from the lease.
  void SetNodeJudge(NodeJudge judge) override { judge_ = std::move(judge); }

  // No write happens by itself when a lease runs out; this turns that moment into a change log
  // entry. Each lapse is logged once, since seen_up is cleared with it and only RenewLease sets it
  // again. Groups are not touched here.
  DWORD SweepLeases(int64_t now) override {
    return Run([&]() -> DWORD {
      std::vector<std::u16string> lapsed;
      {
        Stmt s(Conn(), "SELECT name FROM nodes WHERE seen_up = 1 AND lease < ?");
        // `lease < clock` is the exact opposite of the test in NodeFromRow, so a node is reported
        // as lapsed just when it reads as down. With the plain `now`, a stalled database would
        // make nodes look lapsed that GetNode still shows as up.
        s.Bind(1, LeaseClock(now));
        while (Row(s)) lapsed.push_back(s.Text(0));
      }
      // The names were gathered first because the updates change seen_up, which the SELECT filters
      // on; changing rows under an open query leaves it undefined whether they turn up again.
      for (const auto& name : lapsed) {
        Exec(Stmt(Conn(), "UPDATE nodes SET seen_up = 0 WHERE fold = ?").Bind(1, Fold(name)));
        Log(CLUSTER_CHANGE_NODE_STATE, name);
      }
      return ERROR_SUCCESS;
    });
  }

  DWORD GetNode(std::u16string_view node, int64_t now, NodeRecord* out) override {
    return Read([&]() -> DWORD { return ReadNode(node, now, out) ? ERROR_SUCCESS : ERROR_CLUSTER_NODE_NOT_FOUND; });
  }

  DWORD ListNodes(int64_t now, std::vector<NodeRecord>* out) override {
    return Read([&]() -> DWORD {
      out->clear();
      Stmt s(Conn(), "SELECT name, state, lease FROM nodes ORDER BY fold");
      while (Row(s)) out->push_back(NodeFromRow(s, now));
      return ERROR_SUCCESS;
    });
  }

  // ---- types ----
  DWORD CreateResourceType(const ResourceTypeRecord& t) override {
    // The DLL may be empty. Resources of such a type go online and offline at once, without the
    // pending states (see BringOnline and TakeOffline).
    if (!ValidName(t.name) || t.dll.size() > kMaxObjectName) return ERROR_INVALID_PARAMETER;
    return Run([&]() -> DWORD {
      Stmt s(Conn(), "SELECT 1 FROM types WHERE fold = ?");
      if (Row(s.Bind(1, Fold(t.name)))) return ERROR_OBJECT_ALREADY_EXISTS;
      Exec(Stmt(Conn(), "INSERT INTO types(fold, name, dll, looks, is_alive) VALUES (?, ?, ?, ?, ?)")
               .Bind(1, Fold(t.name))
               .Bind(2, U8(t.name))
               .Bind(3, U8(t.dll))
               .Bind(4, t.looks_alive_ms)
               .Bind(5, t.is_alive_ms));
      Log(CLUSTER_CHANGE_RESOURCE_TYPE_ADDED, t.name);
      return ERROR_SUCCESS;
    });
  }

  DWORD ListResourceTypes(std::vector<ResourceTypeRecord>* out) override {
    return Read([&]() -> DWORD {
      out->clear();
      Stmt s(Conn(), "SELECT name, dll, looks, is_alive FROM types ORDER BY fold");
      while (Row(s)) out->push_back({s.Text(0), s.Text(1), DWORD(s.Int(2)), DWORD(s.Int(3))});
      return ERROR_SUCCESS;
    });
  }

  DWORD DeleteResourceType(std::u16string_view type) override {
    return Run([&]() -> DWORD {
      Stmt s(Conn(), "SELECT name FROM types WHERE fold = ?");
      if (!Row(s.Bind(1, Fold(type)))) return ERROR_RESOURCE_TYPE_NOT_FOUND;
      // Copied out before the row goes, so that the log carries the stored spelling and not the
      // caller's.
      const std::u16string name = s.Text(0);
      Stmt r(Conn(), "SELECT 1 FROM resources WHERE type = ?");
      // resources.type holds the type's fold, so the folded argument matches it directly. A type
      // in use can't go, which keeps the resources' link to their DLL.
      if (Row(r.Bind(1, Fold(type)))) return ERROR_DIR_NOT_EMPTY;
      Exec(Stmt(Conn(), "DELETE FROM types WHERE fold = ?").Bind(1, Fold(type)));
      Log(CLUSTER_CHANGE_RESOURCE_TYPE_DELETED, name);
      return ERROR_SUCCESS;
    });
  }

  // ---- groups ----
  DWORD CreateGroup(std::u16string_view group, std::u16string_view owner) override {
    if (!ValidName(group)) return ERROR_INVALID_PARAMETER;
    return Run([&]() -> DWORD {
      if (FindGroup(group)) return ERROR_OBJECT_ALREADY_EXISTS;
      // Epochs start at 1 and rise when the group gets or loses an owner, when a move starts and
      // when it finishes. An empty owner leaves the group free for the first node that brings it
      // online (see ClaimOwner).
      Exec(Stmt(Conn(), "INSERT INTO groups(fold, name, owner, epoch, want_online, moving) VALUES (?, ?, ?, 1, 0, '')")
               .Bind(1, Fold(group))
               .Bind(2, U8(group))
               .Bind(3, Fold(owner)));
      Log(CLUSTER_CHANGE_GROUP_ADDED, group);
      return ERROR_SUCCESS;
    });
  }

  DWORD GetGroup(std::u16string_view group, GroupRecord* out) override {
    return Read([&]() -> DWORD {
      int64_t id = FindGroup(group);
      if (!id) return ERROR_GROUP_NOT_FOUND;
      *out = ReadGroup(id);
      return ERROR_SUCCESS;
    });
  }

  DWORD ListGroups(std::vector<GroupRecord>* out) override {
    return Read([&]() -> DWORD {
      out->clear();
      std::vector<int64_t> ids;
      Stmt s(Conn(), "SELECT id FROM groups ORDER BY fold");
      while (Row(s)) ids.push_back(s.Int(0));
      for (int64_t id : ids) out->push_back(ReadGroup(id));
      return ERROR_SUCCESS;
    });
  }

  DWORD DeleteGroup(std::u16string_view group) override {
    return Run([&]() -> DWORD {
      int64_t id = FindGroup(group);
      if (!id) return ERROR_GROUP_NOT_FOUND;
      GroupRecord g = ReadGroup(id);
      // The group Form made must stay, whatever its state. The test comes first, so this is the
      // error returned even when the group is moving or holds resources.
      if (EqualNoCase(g.name, kClusterGroupName)) return ERROR_CORE_RESOURCE;
      if (!g.moving_to.empty()) return ERROR_INVALID_STATE;
      Stmt s(Conn(), "SELECT 1 FROM resources WHERE grp = ?");
      if (Row(s.Bind(1, id))) return ERROR_DIR_NOT_EMPTY;
      Exec(Stmt(Conn(), "DELETE FROM groups WHERE id = ?").Bind(1, id));
      Log(CLUSTER_CHANGE_GROUP_DELETED, g.name);
      return ERROR_SUCCESS;
    });
  }

  // Works as a compare-and-swap on owner and epoch. If two nodes both read owner A at epoch 7 and
  // both try to take the group, the first gets epoch 8; the second runs after it, finds 8 instead
  // of 7 and gets ERROR_INVALID_STATE. An empty new_owner gives the group up.
  DWORD TakeGroup(std::u16string_view group, std::u16string_view expected_owner, int64_t expected_epoch,
                  std::u16string_view new_owner, int64_t* epoch) override {
    return Run([&]() -> DWORD {
      int64_t id = FindGroup(group);
      if (!id) return ERROR_GROUP_NOT_FOUND;
      Stmt s(Conn(), "SELECT owner, epoch, moving FROM groups WHERE id = ?");
      if (!Row(s.Bind(1, id))) return ERROR_GROUP_NOT_FOUND;
      if (s.Utf8(0) != Fold(expected_owner) || s.Int(1) != expected_epoch) return ERROR_INVALID_STATE;
      // Must be read before the UPDATE clears `moving`; afterwards nothing would tell that the
      // restore flags belong to a move that was cut short.
      bool was_moving = !s.Utf8(2).empty();
      if (!new_owner.empty() && !NodeExists(new_owner)) return ERROR_CLUSTER_NODE_NOT_FOUND;
      *epoch = expected_epoch + 1;
      Exec(Stmt(Conn(), "UPDATE groups SET owner = ?, epoch = ?, moving = '' WHERE id = ?")
               .Bind(1, Fold(new_owner))
               .Bind(2, *epoch)
               .Bind(3, id));
      // The old owner's resources are gone with it: what ran comes up again on the new owner, and so
      // does what a move that will not finish had taken offline. Taken from another node, as a
      // failover, what failed there comes up too (it may have failed as that node went down).
      const bool failover = !new_owner.empty() && Fold(new_owner) != Fold(expected_owner);
      std::vector<int64_t> back;
      for (int64_t r : GroupResources(id)) {
        LONG st = ReadResource(r).state;
        Stmt q(Conn(), "SELECT restore FROM resources WHERE id = ?");
        // The flags count only if a move was under way, for StartMove is what sets them.
        bool restore = was_moving && Row(q.Bind(1, r)) && q.Int(0) != 0;
        // They are set offline before being brought online because BringOnline leaves an online or
        // pending resource as it is: without this step the new owner would inherit "online" for
        // something it never started. A resource that failed is included on a change of owner, but
        // stays failed when a node takes its own group again or gives it up.
        if (st == ClusterResourceOnline || st == ClusterResourceOnlinePending || restore ||
            (failover && st == ClusterResourceFailed)) {
          SetState(r, ClusterResourceOffline);
          back.push_back(r);
        } else if (st == ClusterResourceOfflinePending) {
          SetState(r, ClusterResourceOffline);
        }
      }
      // Without a new owner there is no node to run anything, so what was running stays offline.
      if (!new_owner.empty()) {
        for (int64_t r : OrderProvidersFirst(back)) BringOnline(r);
      }
      // Cleared so that the flags of this move can't bring resources online in a later takeover.
      Exec(Stmt(Conn(), "UPDATE resources SET restore = 0 WHERE grp = ?").Bind(1, id));
      // Logged without comparing states, since the owner has changed even if the group's state is
      // the same.
      Log(CLUSTER_CHANGE_GROUP_STATE, ReadGroup(id).name);
      return ERROR_SUCCESS;
    });
  }

  DWORD BeginMove(std::u16string_view group, std::u16string_view target, int64_t now, std::u16string* chosen,
                  int64_t* epoch) override {
    return Run([&]() -> DWORD { return StartMove(group, target, now, false, chosen, epoch); });
  }

  // The empty target makes StartMove choose the node itself.
  DWORD FailoverGroup(std::u16string_view group, int64_t now, std::u16string* chosen, int64_t* epoch) override {
    return Run([&]() -> DWORD { return StartMove(group, u"", now, true, chosen, epoch); });
  }

  // BeginMove's work inside its transaction; `failed_too` brings failed resources back as well.
  DWORD StartMove(std::u16string_view group, std::u16string_view target, int64_t now, bool failed_too,
                  std::u16string* chosen, int64_t* epoch) {
    {
      int64_t id = FindGroup(group);
      if (!id) return ERROR_GROUP_NOT_FOUND;
      GroupRecord g = ReadGroup(id);
      if (!g.moving_to.empty()) return ERROR_INVALID_STATE;
      std::vector<int64_t> members = GroupResources(id);
      // A node can host the group only if it is a possible owner of each member. A group without
      // resources passes for any node.
      auto can_host = [&](const std::string& node_fold) {
        for (int64_t r : members) {
          Stmt s(Conn(), "SELECT 1 FROM owners WHERE res = ? AND node = ?");
          if (!Row(s.Bind(1, r).Bind(2, node_fold))) return false;
        }
        return true;
      };
      NodeRecord n;
      if (!target.empty()) {
        if (!ReadNode(target, now, &n)) return ERROR_CLUSTER_NODE_NOT_FOUND;
        // Goes by Judged and not by the lease alone, so the handle's own judge has the last word
        // on whether the target is up.
        if (Judged(n) != ClusterNodeUp) return ERROR_CLUSTER_NODE_DOWN;
        if (!can_host(Fold(target))) return ERROR_NODE_CANT_HOST_RESOURCE;
      } else {
        bool found = false;
        std::vector<NodeRecord> nodes;
        Stmt s(Conn(), "SELECT name, state, lease FROM nodes ORDER BY fold");
        while (Row(s)) nodes.push_back(NodeFromRow(s, now));
        // Takes the first suitable node in fold order; load is not considered. With nodes A
        // (down), B (the owner), C and D, C is taken if every member lists it as a possible owner,
        // otherwise D is tried.
        for (const NodeRecord& c : nodes) {
          if (Judged(c) == ClusterNodeUp && !EqualNoCase(c.name, g.owner) && can_host(Fold(c.name))) {
            n = c;
            found = true;
            break;
          }
        }
        if (!found) return ERROR_HOST_NODE_NOT_AVAILABLE;
      }
      *chosen = n.name;
      *epoch = g.epoch + 1;
      // The resources go offline on the old owner, dependents first; those that were online (or on
      // their way) come back on the new one.
      for (int64_t r : members) {
        // The flags have to be written before TakeOffline changes the states they are drawn from.
        // Members that were not running get 0, which also wipes a flag left from an earlier move.
        Stmt s(Conn(), "SELECT state FROM resources WHERE id = ?");
        Row(s.Bind(1, r));
        LONG st = LONG(s.Int(0));
        bool back = st == ClusterResourceOnline || st == ClusterResourceOnlinePending ||
                    (failed_too && st == ClusterResourceFailed);
        Exec(Stmt(Conn(), "UPDATE resources SET restore = ? WHERE id = ?").Bind(1, back ? 1 : 0).Bind(2, r));
      }
      for (int64_t r : OrderDependentsFirst(members)) TakeOffline(r);
      // The owner stays in place until FinishMove, because ReportResourceState accepts reports
      // from the owner only and the old node still has to report its resources offline. The caller
      // passes the new epoch to FinishMove, which raises it once more: a group at 4 is at 5 while
      // moving and at 6 on its new owner.
      Exec(Stmt(Conn(), "UPDATE groups SET moving = ?, epoch = ? WHERE id = ?").Bind(1, Fold(n.name)).Bind(2, *epoch).Bind(3, id));
      Log(CLUSTER_CHANGE_GROUP_STATE, g.name);
      return ERROR_SUCCESS;
    }
  }

  DWORD FinishMove(std::u16string_view group, int64_t epoch) override {
    return Run([&]() -> DWORD {
      int64_t id = FindGroup(group);
      if (!id) return ERROR_GROUP_NOT_FOUND;
      Stmt s(Conn(), "SELECT moving, epoch, name FROM groups WHERE id = ?");
      if (!Row(s.Bind(1, id))) return ERROR_GROUP_NOT_FOUND;
      std::string target = s.Utf8(0);
      // An epoch from an earlier move, or from before a takeover, doesn't match and leaves the
      // group as it is.
      if (target.empty() || s.Int(1) != epoch) return ERROR_INVALID_STATE;
      std::u16string name = s.Text(2);
      for (int64_t r : GroupResources(id)) {
        // Nothing has been written yet, so the caller may simply try again later. A resource that
        // failed on its way offline doesn't hold the move up; only one still offline pending does.
        if (ReadResource(r).state == ClusterResourceOfflinePending) return ERROR_IO_PENDING;
      }
      // SQL evaluates the right-hand sides on the old row, so owner receives the target although
      // `moving` is cleared in the same statement.
      Exec(Stmt(Conn(), "UPDATE groups SET owner = moving, moving = '', epoch = epoch + 1 WHERE id = ?").Bind(1, id));
      std::vector<int64_t> back;
      for (int64_t r : GroupResources(id)) {
        Stmt q(Conn(), "SELECT restore FROM resources WHERE id = ?");
        if (Row(q.Bind(1, r)) && q.Int(0)) back.push_back(r);
      }
      // Comes after the owner is switched, in the same transaction, so resources are never seen
      // pending under the old owner for the sake of the new one.
      for (int64_t r : OrderProvidersFirst(back)) BringOnline(r);
      Exec(Stmt(Conn(), "UPDATE resources SET restore = 0 WHERE grp = ?").Bind(1, id));
      Log(CLUSTER_CHANGE_GROUP_STATE, name);
      return ERROR_SUCCESS;
    });
  }

  // *pending ends true when at least one resource was left for the resource monitor to bring
  // online; the call itself doesn't wait for it.
  DWORD OnlineGroup(std::u16string_view group, std::u16string_view owner_if_none, bool* pending) override {
    *pending = false;
    return Run([&]() -> DWORD {
      int64_t id = FindGroup(group);
      if (!id) return ERROR_GROUP_NOT_FOUND;
      if (DWORD e = ClaimOwner(id, owner_if_none)) return e;
      std::vector<int64_t> members = GroupResources(id);
      // Must follow ClaimOwner, which may just have written the owner this reads. If the owner
      // can't host the members, the error rolls that claim back too.
      if (DWORD e = CheckOwnerCanHost(id, members)) return e;
      LONG before = ReadGroup(id).state;
      for (int64_t r : OrderProvidersFirst(members)) *pending |= BringOnline(r);
      // Matters for a group without resources, whose state is this flag alone (see ReadGroup). It
      // is therefore set before LogGroupIfChanged, which would otherwise miss an empty group going
      // online.
      Exec(Stmt(Conn(), "UPDATE groups SET want_online = 1 WHERE id = ?").Bind(1, id));
      LogGroupIfChanged(id, before);
      return ERROR_SUCCESS;
    });
  }

  // Refused during a move, where StartMove has already begun taking the members offline. `pending`
  // may be null here, unlike in OnlineGroup.
  DWORD OfflineGroup(std::u16string_view group, bool* pending) override {
    bool any = false;
    if (pending) *pending = false;
    return Run([&]() -> DWORD {
      int64_t id = FindGroup(group);
      if (!id) return ERROR_GROUP_NOT_FOUND;
      GroupRecord g = ReadGroup(id);
      if (!g.moving_to.empty()) return ERROR_INVALID_STATE;
      for (int64_t r : OrderDependentsFirst(GroupResources(id))) any |= TakeOffline(r);
      if (pending) *pending = any;
      Exec(Stmt(Conn(), "UPDATE groups SET want_online = 0 WHERE id = ?").Bind(1, id));
      LogGroupIfChanged(id, g.state);
      return ERROR_SUCCESS;
    });
  }

  // ---- resources ----
  DWORD CreateResource(std::u16string_view group, std::u16string_view resource, std::u16string_view type) override {
    if (!ValidName(resource)) return ERROR_INVALID_PARAMETER;
    return Run([&]() -> DWORD {
      int64_t gid = FindGroup(group);
      if (!gid) return ERROR_GROUP_NOT_FOUND;
      Stmt t(Conn(), "SELECT 1 FROM types WHERE fold = ?");
      if (!Row(t.Bind(1, Fold(type)))) return ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND;
      // Resource names are unique in the whole cluster, not just within a group.
      if (FindResource(resource)) return ERROR_OBJECT_ALREADY_EXISTS;
      GroupRecord g = ReadGroup(gid);
      // StartMove checked the target against the members it found; one added later would travel
      // along without that check.
      if (!g.moving_to.empty()) return ERROR_INVALID_STATE;
      Exec(Stmt(Conn(), "INSERT INTO resources(fold, name, grp, type, state, restore, keyname) VALUES (?, ?, ?, ?, ?, 0, ?)")
               .Bind(1, Fold(resource))
               .Bind(2, U8(resource))
               .Bind(3, gid)
               .Bind(4, Fold(type))
               .Bind(5, ClusterResourceOffline)
               .Bind(6, U8(FreeKeyName(resource))));
      // Must be read right after the INSERT: the inserts into owners and changes below set the
      // connection's last rowid anew.
      int64_t rid = sqlite3_last_insert_rowid(Conn());
      Exec(Stmt(Conn(), "INSERT INTO owners(res, node) SELECT ?, fold FROM nodes").Bind(1, rid));
      Log(CLUSTER_CHANGE_RESOURCE_ADDED, resource);
      // The new resource is offline, so a group that was online becomes partly online and that is
      // logged.
      LogGroupIfChanged(gid, g.state);
      return ERROR_SUCCESS;
    });
  }

  DWORD GetResource(std::u16string_view resource, ResourceRecord* out) override {
    return Read([&]() -> DWORD {
      int64_t id = FindResource(resource);
      if (!id) return ERROR_RESOURCE_NOT_FOUND;
      *out = ReadResource(id);
      return ERROR_SUCCESS;
    });
  }

  // An empty group name lists the resources of the whole cluster. `out` is cleared before the
  // lookup, so it is empty when the group isn't found.
  DWORD ListResources(std::u16string_view group, std::vector<ResourceRecord>* out) override {
    return Read([&]() -> DWORD {
      out->clear();
      std::vector<int64_t> ids;
      if (group.empty()) {
        Stmt s(Conn(), "SELECT id FROM resources ORDER BY fold");
        while (Row(s)) ids.push_back(s.Int(0));
      } else {
        int64_t gid = FindGroup(group);
        if (!gid) return ERROR_GROUP_NOT_FOUND;
        ids = GroupResources(gid);
      }
      for (int64_t id : ids) out->push_back(ReadResource(id));
      return ERROR_SUCCESS;
    });
  }

  DWORD DeleteResource(std::u16string_view resource) override {
    return Run([&]() -> DWORD {
      int64_t id = FindResource(resource);
      if (!id) return ERROR_RESOURCE_NOT_FOUND;
      ResourceRecord r = ReadResource(id);
      if (r.state != ClusterResourceOffline && r.state != ClusterResourceFailed) return ERROR_RESOURCE_ONLINE;
      Stmt d(Conn(), "SELECT 1 FROM deps WHERE provider = ?");
      if (Row(d.Bind(1, id))) return ERROR_DEPENDENT_RESOURCE_EXISTS;
      // The group and its state are taken before the delete, as ResourceGroup could no longer find
      // the row afterwards.
      int64_t gid = ResourceGroup(id);
      LONG before = ReadGroup(gid).state;
      // Only the links to its own providers need to go; the check above has shown that no resource
      // depends on it.
      Exec(Stmt(Conn(), "DELETE FROM deps WHERE res = ?").Bind(1, id));
      Exec(Stmt(Conn(), "DELETE FROM owners WHERE res = ?").Bind(1, id));
      Exec(Stmt(Conn(), "DELETE FROM resources WHERE id = ?").Bind(1, id));
      Log(CLUSTER_CHANGE_RESOURCE_DELETED, r.name);
      LogGroupIfChanged(gid, before);
      return ERROR_SUCCESS;
    });
  }

  DWORD RenameResource(std::u16string_view resource, std::u16string_view new_name) override {
    if (!ValidName(new_name)) return ERROR_INVALID_PARAMETER;
    return Run([&]() -> DWORD {
      int64_t id = FindResource(resource);
      if (!id) return ERROR_RESOURCE_NOT_FOUND;
      int64_t other = FindResource(new_name);
      // Finding itself under the new name is allowed, so a change of case alone, "disk" to "Disk",
      // goes through.
      if (other && other != id) return ERROR_OBJECT_ALREADY_EXISTS;
      ResourceRecord r = ReadResource(id);
      // ReportResourceState finds the resource by name, so a report for a start or stop begun
      // under the old name would no longer reach it.
      if (r.state == ClusterResourceOnlinePending || r.state == ClusterResourceOfflinePending) return ERROR_INVALID_STATE;
      // The registry key keeps its name through the rename. r.key is the old name where keyname
      // was empty, so "Disk" from an older file, renamed to "Data", is stored with keyname "Disk"
      // and keeps its settings.
      Exec(Stmt(Conn(), "UPDATE resources SET fold = ?, name = ?, keyname = ? WHERE id = ?")
               .Bind(1, Fold(new_name))
               .Bind(2, U8(new_name))
               .Bind(3, U8(r.key))
               .Bind(4, id));
      Log(CLUSTER_CHANGE_RESOURCE_PROPERTY, new_name);
      return ERROR_SUCCESS;
    });
  }

  DWORD OnlineResource(std::u16string_view resource, std::u16string_view owner_if_none, bool* pending) override {
    *pending = false;
    return Run([&]() -> DWORD {
      int64_t id = FindResource(resource);
      if (!id) return ERROR_RESOURCE_NOT_FOUND;
      int64_t gid = ResourceGroup(id);
      if (DWORD e = ClaimOwner(gid, owner_if_none)) return e;
      // What the resource depends on has to come online with it, so the possible-owner check
      // covers the whole chain and not just the resource named.
      std::vector<int64_t> chain = Closure(id, true);
      if (DWORD e = CheckOwnerCanHost(gid, chain)) return e;
      LONG before = ReadGroup(gid).state;
      for (int64_t r : OrderProvidersFirst(chain)) *pending |= BringOnline(r);
      LogGroupIfChanged(gid, before);
      return ERROR_SUCCESS;
    });
  }

  DWORD OfflineResource(std::u16string_view resource, bool* pending) override {
    bool any = false;
    if (pending) *pending = false;
    return Run([&]() -> DWORD {
      int64_t id = FindResource(resource);
      if (!id) return ERROR_RESOURCE_NOT_FOUND;
      int64_t gid = ResourceGroup(id);
      GroupRecord g = ReadGroup(gid);
      if (!g.moving_to.empty()) return ERROR_INVALID_STATE;
      // Whatever depends on the resource can't stay online without it, so the dependents go with
      // it, and go first.
      for (int64_t r : OrderDependentsFirst(Closure(id, false))) any |= TakeOffline(r);
      if (pending) *pending = any;
      LogGroupIfChanged(gid, g.state);
      return ERROR_SUCCESS;
    });
  }

  DWORD ReportResourceState(std::u16string_view resource, std::u16string_view node, LONG state) override {
    return Run([&]() -> DWORD {
      int64_t id = FindResource(resource);
      if (!id) return ERROR_RESOURCE_NOT_FOUND;
      int64_t gid = ResourceGroup(id);
      Stmt o(Conn(), "SELECT owner, moving FROM groups WHERE id = ?");
      // Only the node that owns the group may report. A node that lost the group in a takeover
      // gets ERROR_INVALID_STATE and can't overwrite what the new owner reports.
      if (!Row(o.Bind(1, gid)) || o.Utf8(0) != Fold(node)) return ERROR_INVALID_STATE;
      // A restart on the old owner of a group on its way to another node would run the resource there
      // beside the move's new owner, which brings it online itself.
      if (state == ClusterResourceOnlinePending && !o.Utf8(1).empty()) return ERROR_INVALID_STATE;
      LONG st = ReadResource(id).state;
      bool step = false;
      // A report must fit the state the database holds. "Online" arriving after OfflineResource
      // has set the resource offline pending is refused, so a late report can't undo the newer
      // request. Online pending from online or failed is a restart by the owner; a start from
      // offline goes through BringOnline instead.
      switch (state) {
        case ClusterResourceOnline: step = st == ClusterResourceOnlinePending; break;
        case ClusterResourceOffline: step = st == ClusterResourceOfflinePending; break;
        case ClusterResourceFailed:
          step = st == ClusterResourceOnline || st == ClusterResourceOnlinePending || st == ClusterResourceOfflinePending;
          break;
        case ClusterResourceOnlinePending: step = st == ClusterResourceOnline || st == ClusterResourceFailed; break;
        default: break;
      }
      if (!step) return ERROR_INVALID_STATE;
      LONG before = ReadGroup(gid).state;
      SetState(id, state);
      LogGroupIfChanged(gid, before);
      return ERROR_SUCCESS;
    });
  }

  DWORD AddDependency(std::u16string_view resource, std::u16string_view provider) override {
    return Run([&]() -> DWORD {
      int64_t r = FindResource(resource), p = FindResource(provider);
      if (!r || !p) return ERROR_RESOURCE_NOT_FOUND;
      // Groups move between nodes as a whole, so a provider in another group could end up on
      // another node.
      if (ResourceGroup(r) != ResourceGroup(p)) return ERROR_DEPENDENCY_NOT_ALLOWED;
      if (r == p) return ERROR_CIRCULAR_DEPENDENCY;
      Stmt s(Conn(), "SELECT 1 FROM deps WHERE res = ? AND provider = ?");
      if (Row(s.Bind(1, r).Bind(2, p))) return ERROR_DEPENDENCY_ALREADY_EXISTS;
      std::vector<int64_t> below = Closure(p, true);  // p and everything p depends on
      // With A depending on B and B on C, adding "C depends on A" gathers A, B and C below A,
      // finds C among them and is refused.
      if (std::find(below.begin(), below.end(), r) != below.end()) return ERROR_CIRCULAR_DEPENDENCY;
      LONG rs = ReadResource(r).state, ps = ReadResource(p).state;
      // A running or pending resource may gain only a provider that is online already; otherwise
      // the new link would be unmet from the start.
      if (rs != ClusterResourceOffline && rs != ClusterResourceFailed && ps != ClusterResourceOnline)
        return ERROR_RESOURCE_NOT_ONLINE;
      Exec(Stmt(Conn(), "INSERT INTO deps(res, provider) VALUES (?, ?)").Bind(1, r).Bind(2, p));
      return ERROR_SUCCESS;
    });
  }

  DWORD RemoveDependency(std::u16string_view resource, std::u16string_view provider) override {
    return Run([&]() -> DWORD {
      int64_t r = FindResource(resource), p = FindResource(provider);
      if (!r || !p) return ERROR_RESOURCE_NOT_FOUND;
      Stmt s(Conn(), "SELECT 1 FROM deps WHERE res = ? AND provider = ?");
      if (!Row(s.Bind(1, r).Bind(2, p))) return ERROR_DEPENDENCY_NOT_FOUND;
      Exec(Stmt(Conn(), "DELETE FROM deps WHERE res = ? AND provider = ?").Bind(1, r).Bind(2, p));
      return ERROR_SUCCESS;
    });
  }

  // `providers` true lists what the resource depends on, false what depends on it. Only direct
  // links are listed, not the whole chain.
  DWORD ListDependencies(std::u16string_view resource, bool providers, std::vector<std::u16string>* out) override {
    return Read([&]() -> DWORD {
      out->clear();
      int64_t id = FindResource(resource);
      if (!id) return ERROR_RESOURCE_NOT_FOUND;
      Stmt s(Conn(), providers ? "SELECT r.name FROM deps d JOIN resources r ON r.id = d.provider WHERE d.res = ? ORDER BY r.fold"
                            : "SELECT r.name FROM deps d JOIN resources r ON r.id = d.res WHERE d.provider = ? ORDER BY r.fold");
      s.Bind(1, id);
      while (Row(s)) out->push_back(s.Text(0));
      return ERROR_SUCCESS;
    });
  }

  DWORD AddPossibleOwner(std::u16string_view resource, std::u16string_view node) override {
    return Run([&]() -> DWORD {
      int64_t id = FindResource(resource);
      if (!id) return ERROR_RESOURCE_NOT_FOUND;
      if (!NodeExists(node)) return ERROR_CLUSTER_NODE_NOT_FOUND;
      Stmt s(Conn(), "SELECT 1 FROM owners WHERE res = ? AND node = ?");
      if (Row(s.Bind(1, id).Bind(2, Fold(node)))) return ERROR_OBJECT_IN_LIST;
      Exec(Stmt(Conn(), "INSERT INTO owners(res, node) VALUES (?, ?)").Bind(1, id).Bind(2, Fold(node)));
      return ERROR_SUCCESS;
    });
  }

  DWORD RemovePossibleOwner(std::u16string_view resource, std::u16string_view node) override {
    return Run([&]() -> DWORD {
      int64_t id = FindResource(resource);
      if (!id) return ERROR_RESOURCE_NOT_FOUND;
      Stmt s(Conn(), "SELECT 1 FROM owners WHERE res = ? AND node = ?");
      if (!Row(s.Bind(1, id).Bind(2, Fold(node)))) return ERROR_CLUSTER_NODE_NOT_FOUND;
      // The node that runs the resource stays a possible owner while it does.
      GroupRecord g = ReadGroup(ResourceGroup(id));
      LONG st = ReadResource(id).state;
      // The owner is compared by name without regard to case. A node other than the owner can be
      // removed even while the resource runs.
      if (EqualNoCase(g.owner, node) && st != ClusterResourceOffline && st != ClusterResourceFailed)
        return ERROR_RESOURCE_ONLINE;
      Exec(Stmt(Conn(), "DELETE FROM owners WHERE res = ? AND node = ?").Bind(1, id).Bind(2, Fold(node)));
      return ERROR_SUCCESS;
    });
  }

  DWORD ListPossibleOwners(std::u16string_view resource, std::vector<std::u16string>* out) override {
    return Read([&]() -> DWORD {
      out->clear();
      int64_t id = FindResource(resource);
      if (!id) return ERROR_RESOURCE_NOT_FOUND;
      Stmt s(Conn(), "SELECT n.name FROM owners o JOIN nodes n ON n.fold = o.node WHERE o.res = ? ORDER BY n.fold");
      s.Bind(1, id);
      while (Row(s)) out->push_back(s.Text(0));
      return ERROR_SUCCESS;
    });
  }

  // ---- change log ----
  DWORD LastChange(int64_t* seq) override {
    return Read([&]() -> DWORD {
      // sqlite_sequence keeps the highest number given out even after Log has trimmed old rows, so
      // this doesn't fall back. Before the first change the table has no entry for `changes`, and
      // the answer is 0.
      Stmt s(Conn(), "SELECT seq FROM sqlite_sequence WHERE name = 'changes'");
      *seq = Row(s) ? s.Int(0) : 0;
      return ERROR_SUCCESS;
    });
  }

  // A reader passes the last seq it has seen and gets at most `limit` later ones in order. Log
  // trims the oldest rows, so one that has fallen too far behind sees a jump between its `after`
  // and the first seq returned.
  DWORD ReadChanges(int64_t after, size_t limit, std::vector<ChangeRecord>* out) override {
    return Read([&]() -> DWORD {
      out->clear();
      Stmt s(Conn(), "SELECT seq, filter, name FROM changes WHERE seq > ? ORDER BY seq LIMIT ?");
      s.Bind(1, after).Bind(2, int64_t(limit));
      while (Row(s)) out->push_back({s.Int(0), DWORD(s.Int(1)), s.Text(2)});
      return DWORD(ERROR_SUCCESS);
    });
  }

  DWORD NoteChange(DWORD filter, std::u16string_view name) override {
    return Run([&]() -> DWORD {
      Log(filter, name);
      return ERROR_SUCCESS;
    });
  }

  // Makes the tables, the cluster's name, its first nodes and "Cluster Group" in one transaction, so a
  // file is a formed cluster or none.
  DWORD Form(std::u16string_view cluster_name, const std::vector<std::u16string>& nodes) {
    return Run([&]() -> DWORD {
      for (const char* sql : kSchema) {
        // The tables are there already when another process formed the file first.
        // CreateSqliteDatabase takes this code as a sign to leave the file in place.
        if (sqlite3_exec(Conn(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) return ERROR_ALREADY_EXISTS;
      }
      Exec(Stmt(Conn(), "INSERT INTO cluster(k, v) VALUES ('name', ?)").Bind(1, U8(cluster_name)));
      for (const auto& n : nodes) {
        if (!ValidName(n) || n.size() > 15) return ERROR_INVALID_PARAMETER;
        if (NodeExists(n)) return ERROR_CLUSTER_NODE_EXISTS;
        InsertNode(n);
      }
      // The group starts without an owner and with want_online set, so it reads as online while it
      // is empty, and the first node to bring it online claims it.
      Exec(Stmt(Conn(), "INSERT INTO groups(fold, name, owner, epoch, want_online, moving) VALUES (?, ?, '', 1, 1, '')")
               .Bind(1, Fold(kClusterGroupName))
               .Bind(2, U8(kClusterGroupName)));
      return ERROR_SUCCESS;
    });
  }

  registry::Store& Registry() override { return *store_; }
  registry::KeyId RegistryRoot() override { return root_; }

  // Makes the n-th statement step from now (1 = the next; the commit counts as one) fail as an I/O
  // error, once; 0 turns it off.
  void FailStepForTest(int n) { fail_step_ = n; }

 private:
  // Runs f in one write transaction; a failed step rolls everything back.
  DWORD Run(const std::function<DWORD()>& f) { return Transact(mu_, db_, "BEGIN IMMEDIATE", f); }
  // Runs f in one read transaction on the read connection: it sees one committed state and waits for
  // no writer.
  DWORD Read(const std::function<DWORD()>& f) {
    if (!read_db_) return Run(f);
    return Transact(read_mu_, read_db_, "BEGIN", f);
  }
  // Runs f in one write transaction on the lease connection, waiting at most kLeaseWriteWaitMs for
  // the file's lock.
  DWORD RunLease(const std::function<DWORD()>& f) {
    if (!lease_db_) return Run(f);
    return Transact(lease_mu_, lease_db_, "BEGIN IMMEDIATE", f);
  }

  // Holds the mutex for the whole transaction, since a connection can run only one at a time. The
  // mutexes are not recursive: f must call the private helpers and not a public operation that
  // would use the same connection.
  DWORD Transact(std::mutex& mu, sqlite3* conn, const char* begin, const std::function<DWORD()>& f) {
    std::lock_guard lock(mu);
    int rc = sqlite3_exec(conn, begin, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return MapRc(rc);
    // Saved and put back because f may start a transaction on another connection, such as a Read
    // inside a Run; after it the rest of f must work on its own connection again.
    sqlite3* outer = tl_conn_;
    tl_conn_ = conn;
    DWORD result;
    try {
      result = f();
    } catch (const SqlError& e) {
      result = e.code;
    }
    tl_conn_ = outer;
    if (result == ERROR_SUCCESS && InjectedFailure()) result = ERROR_REGISTRY_IO_FAILED;
    if (result == ERROR_SUCCESS) {
      rc = sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) return ERROR_SUCCESS;
      result = MapRc(rc);
    }
    // Reached for refused checks as well as failed steps, and after a failed COMMIT, which can
    // leave the transaction open. Left open, it would make the next BEGIN on this connection fail.
    sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
    return result;
  }

  // The connection of the transaction this thread runs (the write connection outside one).
  sqlite3* Conn() const { return tl_conn_ ? tl_conn_ : db_; }

  bool InjectedFailure() {
    int n = fail_step_.load();
    // Each call takes one off the counter, and the call that takes it from 1 to 0 reports the
    // failure. Set to 3, the next two steps pass and the third fails; after that n is 0 and
    // nothing is counted. A failed exchange reloads n, so threads that race take different values.
    while (n > 0 && !fail_step_.compare_exchange_weak(n, n - 1)) {
    }
    return n == 1;
  }

  // True on a row, false at the end. Errors are thrown as SqlError, which Transact turns into the
  // result, so a loop over rows can't take a failure for the end of the data.
  bool Row(Stmt& s) {
    if (InjectedFailure()) throw SqlError{ERROR_REGISTRY_IO_FAILED};
    int rc = s.Step();
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) throw SqlError{MapRc(rc)};
    return false;
  }
  // Takes an lvalue because Bind returns one; the temporary statement it refers to lives until the
  // end of the calling expression.
  void Exec(Stmt& s) {
    if (InjectedFailure()) throw SqlError{ERROR_REGISTRY_IO_FAILED};
    int rc = s.Step();
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw SqlError{MapRc(rc)};
  }
  void Exec(Stmt&& s) { Exec(s); }

  // The entry is written in the same transaction as the change it tells of, so both are committed
  // or neither is.
  void Log(DWORD filter, std::u16string_view name) {
    Exec(Stmt(Conn(), "INSERT INTO changes(filter, name) VALUES (?, ?)").Bind(1, filter).Bind(2, U8(name)));
    int64_t seq = sqlite3_last_insert_rowid(Conn());
    // Trims on each 1024th entry and not every time. At seq 2048 the rows up to 2048 -
    // kChangeLogKeep go, and up to 1023 more than kChangeLogKeep can gather before the next trim.
    if (seq % 1024 == 0) Exec(Stmt(Conn(), "DELETE FROM changes WHERE seq <= ?").Bind(1, seq - kChangeLogKeep));
  }

  // With a lease of 0 the node reads as down until its first RenewLease, and with seen_up 0
  // SweepLeases doesn't report it as lapsed.
  void InsertNode(std::u16string_view node) {
    Exec(Stmt(Conn(), "INSERT INTO nodes(fold, name, state, lease, seen_up) VALUES (?, ?, ?, 0, 0)")
             .Bind(1, Fold(node))
             .Bind(2, U8(node))
             .Bind(3, ClusterNodeDown));
  }
  bool NodeExists(std::u16string_view node) {
    Stmt s(Conn(), "SELECT 1 FROM nodes WHERE fold = ?");
    return Row(s.Bind(1, Fold(node)));
  }
  // The query must select name, state and lease in this order.
  NodeRecord NodeFromRow(Stmt& s, int64_t now) {
    NodeRecord n;
    n.name = s.Text(0);
    n.lease_until_ms = s.Int(2);
    // The stored state counts only while the lease runs; otherwise the node is down, whatever it
    // last wrote. A lease that ends exactly at the clock still counts as running.
    n.state = n.lease_until_ms >= LeaseClock(now) ? LONG(s.Int(1)) : ClusterNodeDown;
    return n;
  }
  // When the last renewal of any node was written (0: none yet).
  int64_t LastRenewal() {
    Stmt s(Conn(), "SELECT v FROM cluster WHERE k = 'renewed'");
    return Row(s) ? std::atoll(s.Utf8(0).c_str()) : 0;
  }
  // The time leases are measured against: now, but while no renewal has been written for longer than
  // kDatabaseStallMs the time stands (the next renewal lengthens the leases by what it stood).
  int64_t LeaseClock(int64_t now) {
    int64_t last = LastRenewal();
    // If kDatabaseStallMs were 5000 and the last renewal was at 100000, the clock reads 103000 at
    // 103000 but still 105000 at 120000, so a lease until 108000 is not yet lapsed. Before the
    // first renewal there is nothing to measure from and now is used as it is.
    return last ? std::min(now, last + kDatabaseStallMs) : now;
  }
  // Whether another node is up, for what this handle decides about it (see SetNodeJudge).
  LONG Judged(const NodeRecord& n) const { return judge_ ? judge_(n) : n.state; }
  bool ReadNode(std::u16string_view node, int64_t now, NodeRecord* out) {
    Stmt s(Conn(), "SELECT name, state, lease FROM nodes WHERE fold = ?");
    if (!Row(s.Bind(1, Fold(node)))) return false;
    *out = NodeFromRow(s, now);
    return true;
  }
  std::u16string NodeName(const std::string& fold) {
    if (fold.empty()) return u"";
    Stmt s(Conn(), "SELECT name FROM nodes WHERE fold = ?");
    // For a node that is no longer in the table the fold itself is returned, so an owner doesn't
    // look like no owner.
    return Row(s.Bind(1, fold)) ? s.Text(0) : FromUtf8(fold);
  }

  int64_t FindGroup(std::u16string_view name) {
    Stmt s(Conn(), "SELECT id FROM groups WHERE fold = ?");
    return Row(s.Bind(1, Fold(name))) ? s.Int(0) : 0;
  }
  int64_t FindResource(std::u16string_view name) {
    Stmt s(Conn(), "SELECT id FROM resources WHERE fold = ?");
    return Row(s.Bind(1, Fold(name))) ? s.Int(0) : 0;
  }
  int64_t ResourceGroup(int64_t id) {
    Stmt s(Conn(), "SELECT grp FROM resources WHERE id = ?");
    return Row(s.Bind(1, id)) ? s.Int(0) : 0;
  }
  // Sorted by fold, which also makes the order in which unrelated resources are started the same
  // each time.
  std::vector<int64_t> GroupResources(int64_t gid) {
    std::vector<int64_t> ids;
    Stmt s(Conn(), "SELECT id FROM resources WHERE grp = ? ORDER BY fold");
    s.Bind(1, gid);
    while (Row(s)) ids.push_back(s.Int(0));
    return ids;
  }
  ResourceRecord ReadResource(int64_t id) {
    // The LEFT JOIN keeps a resource whose type row is missing, with an empty type name.
    Stmt s(Conn(), "SELECT r.name, g.name, t.name, r.state, r.keyname, g.owner FROM resources r"
                " JOIN groups g ON g.id = r.grp LEFT JOIN types t ON t.fold = r.type WHERE r.id = ?");
    ResourceRecord r;
    if (Row(s.Bind(1, id))) r = {s.Text(0), s.Text(1), s.Text(2), LONG(s.Int(3)), s.Text(4), NodeName(s.Utf8(5))};
    // Callers can rely on a key name for an existing resource: an empty keyname, from older files,
    // stands for the resource's name.
    if (r.key.empty()) r.key = r.name;
    return r;
  }
  // A key name for a new resource: its own name unless a renamed resource keeps a key of that name,
  // then the name with ".2", ".3", ... (cut so that it stays a valid name).
  std::u16string FreeKeyName(std::u16string_view name) {
    std::set<std::u16string> taken;
    Stmt s(Conn(), "SELECT name, keyname FROM resources");
    while (Row(s)) taken.insert(FoldCase(s.Utf8(1).empty() ? s.Text(0) : s.Text(1)));
    std::u16string key(name);
    // If "Disk" was renamed to "Data" and keeps the key "Disk", a new "Disk" gets "Disk.2", or
    // "Disk.3" if that is taken too. For a name at full length, ".10" costs the last three units.
    // `taken` is finite and n keeps rising, so a free name is found.
    for (int n = 2; taken.count(FoldCase(key)); ++n) {
      std::u16string suffix = u"." + FromUtf8(std::to_string(n));
      key = std::u16string(name.substr(0, std::min<size_t>(name.size(), kMaxObjectName - suffix.size()))) + suffix;
    }
    return key;
  }
  // The group's state follows its resources: pending while a move or a resource is on its way,
  // failed when one failed, online or offline when all are, partly online otherwise; an empty
  // group is online when it was last brought online.
  GroupRecord ReadGroup(int64_t id) {
    GroupRecord g;
    bool want_online = false;
    {
      Stmt s(Conn(), "SELECT name, owner, epoch, moving, want_online FROM groups WHERE id = ?");
      // An id that isn't there gives a record with an empty name and no owner.
      if (!Row(s.Bind(1, id))) return g;
      g.name = s.Text(0);
      g.owner = NodeName(s.Utf8(1));
      g.epoch = s.Int(2);
      g.moving_to = NodeName(s.Utf8(3));
      want_online = s.Int(4) != 0;
    }
    int online = 0, offline = 0, failed = 0, pending = 0;
    Stmt r(Conn(), "SELECT state FROM resources WHERE grp = ?");
    r.Bind(1, id);
    while (Row(r)) {
      LONG st = LONG(r.Int(0));
      if (st == ClusterResourceOnline) ++online;
      else if (st == ClusterResourceOffline) ++offline;
      else if (st == ClusterResourceFailed) ++failed;
      else ++pending;
    }
    // The order of the tests sets what wins. Two online and one failed give failed; one failed and
    // one offline pending give pending; a move makes the group pending even if all its resources
    // are offline. States other than online, offline and failed were counted as pending.
    if (!g.moving_to.empty() || pending) g.state = ClusterGroupPending;
    else if (failed) g.state = ClusterGroupFailed;
    else if (online && offline) g.state = ClusterGroupPartialOnline;
    else if (online) g.state = ClusterGroupOnline;
    else if (offline) g.state = ClusterGroupOffline;
    else g.state = want_online ? ClusterGroupOnline : ClusterGroupOffline;
    return g;
  }
  // `before` must be the state read earlier in the same transaction, ahead of the writes.
  void LogGroupIfChanged(int64_t gid, LONG before) {
    GroupRecord g = ReadGroup(gid);
    if (g.state != before) Log(CLUSTER_CHANGE_GROUP_STATE, g.name);
  }

  // A group without an owner is taken by the node that brings it online.
  DWORD ClaimOwner(int64_t gid, std::u16string_view owner_if_none) {
    GroupRecord g = ReadGroup(gid);
    if (!g.moving_to.empty()) return ERROR_INVALID_STATE;
    // With an owner in place owner_if_none is ignored: the group comes online on its owner or, if
    // that node is down, not at all. Moving it elsewhere is left to TakeGroup and StartMove.
    if (!g.owner.empty()) {
      NodeRecord n;
      if (!ReadNode(g.owner, WallClockMs(), &n) || Judged(n) != ClusterNodeUp) return ERROR_CLUSTER_NODE_DOWN;
      return ERROR_SUCCESS;
    }
    if (owner_if_none.empty() || !NodeExists(owner_if_none)) return ERROR_HOST_NODE_NOT_AVAILABLE;
    Exec(Stmt(Conn(), "UPDATE groups SET owner = ?, epoch = epoch + 1 WHERE id = ?").Bind(1, Fold(owner_if_none)).Bind(2, gid));
    return ERROR_SUCCESS;
  }
  DWORD CheckOwnerCanHost(int64_t gid, const std::vector<int64_t>& resources) {
    Stmt o(Conn(), "SELECT owner FROM groups WHERE id = ?");
    if (!Row(o.Bind(1, gid))) return ERROR_GROUP_NOT_FOUND;
    std::string owner = o.Utf8(0);
    for (int64_t r : resources) {
      Stmt s(Conn(), "SELECT 1 FROM owners WHERE res = ? AND node = ?");
      if (!Row(s.Bind(1, r).Bind(2, owner))) return ERROR_NODE_CANT_HOST_RESOURCE;
    }
    return ERROR_SUCCESS;
  }

  // Online for a type without a DLL; pending (for the resource monitor) for one with a DLL.
  bool BringOnline(int64_t id) {
    // A missing type row counts as a type without a DLL, because COALESCE turns its NULL into an
    // empty string.
    Stmt s(Conn(), "SELECT r.state, COALESCE(t.dll, '') FROM resources r LEFT JOIN types t ON t.fold = r.type WHERE r.id = ?");
    if (!Row(s.Bind(1, id))) return false;
    LONG st = LONG(s.Int(0));
    bool has_dll = !s.Utf8(1).empty();
    if (st == ClusterResourceOnline) return false;
    // Already on its way: the caller is told to wait, and no second state change is logged. Failed
    // and offline pending resources fall through and are started anew.
    if (st == ClusterResourceOnlinePending) return true;
    SetState(id, has_dll ? ClusterResourceOnlinePending : ClusterResourceOnline);
    return has_dll;
  }
  // Offline for a type without a DLL, or one that is not running; offline pending (for the resource
  // monitor) for one with a DLL that is online or on its way. True when it is left pending.
  bool TakeOffline(int64_t id) {
    Stmt s(Conn(), "SELECT r.state, COALESCE(t.dll, '') FROM resources r LEFT JOIN types t ON t.fold = r.type WHERE r.id = ?");
    if (!Row(s.Bind(1, id))) return false;
    LONG st = LONG(s.Int(0));
    bool has_dll = !s.Utf8(1).empty();
    if (st == ClusterResourceOfflinePending) return true;
    bool running = st == ClusterResourceOnline || st == ClusterResourceOnlinePending;
    // A failed resource goes straight to offline even when its type has a DLL, as only a running
    // one has something for the monitor to stop.
    SetState(id, has_dll && running ? ClusterResourceOfflinePending : ClusterResourceOffline);
    return has_dll && running;
  }
  // Resource states are updated here alone, so each real change gets exactly one log entry.
  // Setting the state a resource already has writes and logs nothing. The group's entry is up to
  // the caller.
  void SetState(int64_t id, LONG state) {
    Stmt s(Conn(), "SELECT state, name FROM resources WHERE id = ?");
    if (!Row(s.Bind(1, id)) || s.Int(0) == state) return;
    std::u16string name = s.Text(1);
    Exec(Stmt(Conn(), "UPDATE resources SET state = ? WHERE id = ?").Bind(1, state).Bind(2, id));
    Log(CLUSTER_CHANGE_RESOURCE_STATE, name);
  }

  // `id` and everything it depends on (providers), or everything that depends on it (dependents).
  std::vector<int64_t> Closure(int64_t id, bool providers) {
    std::vector<int64_t> out{id};
    // Breadth-first over a list that grows while it is walked, which is why it goes by index:
    // push_back may move the elements. Each id enters once, so resources reached by two paths
    // aren't repeated and the loop ends.
    for (size_t i = 0; i < out.size(); ++i) {
      Stmt s(Conn(), providers ? "SELECT provider FROM deps WHERE res = ?" : "SELECT res FROM deps WHERE provider = ?");
      s.Bind(1, out[i]);
      while (Row(s)) {
        int64_t next = s.Int(0);
        if (std::find(out.begin(), out.end(), next) == out.end()) out.push_back(next);
      }
    }
    return out;
  }
  // A topological order of `set` in which every resource comes after the resources it depends on.
  std::vector<int64_t> OrderProvidersFirst(const std::vector<int64_t>& set) {
    std::vector<int64_t> out;
    std::set<int64_t> done;
    // Depth-first: a resource is appended after the providers it leads to. With A depending on B
    // and B on C, visiting A gives C, B, A.
    std::function<void(int64_t)> visit = [&](int64_t r) {
      if (done.count(r)) return;
      // Marked before going down and not after, so the recursion would end even if the links
      // formed a ring.
      done.insert(r);
      Stmt s(Conn(), "SELECT provider FROM deps WHERE res = ?");
      s.Bind(1, r);
      std::vector<int64_t> below;
      while (Row(s)) below.push_back(s.Int(0));
      for (int64_t p : below) {
        // Providers that aren't in `set` are passed over, so the result holds exactly the ids the
        // caller gave.
        if (std::find(set.begin(), set.end(), p) != set.end()) visit(p);
      }
      out.push_back(r);
    };
    for (int64_t r : set) visit(r);
    return out;
  }
  std::vector<int64_t> OrderDependentsFirst(const std::vector<int64_t>& set) {
    std::vector<int64_t> out = OrderProvidersFirst(set);
    // Turning the list round gives the order for stopping: C, B, A becomes A, B, C, and each
    // resource stops before the ones it depends on.
    std::reverse(out.begin(), out.end());
    return out;
  }

  NodeJudge judge_;
  // One mutex for each connection, held from BEGIN to COMMIT or ROLLBACK. Reads, lease renewals
  // and other writes therefore queue only among their own kind within this object.
  std::mutex mu_;
  sqlite3* db_;
  std::mutex read_mu_;
  sqlite3* read_db_ = nullptr;
  std::mutex lease_mu_;
  sqlite3* lease_db_ = nullptr;
  // Set by Transact for the time f runs. Being thread-local, it lets the helpers find the right
  // connection without a parameter while other threads work on other connections.
  static thread_local sqlite3* tl_conn_;
  std::unique_ptr<registry::Store> store_;
  registry::KeyId root_;
  std::atomic<int> fail_step_{0};
};

thread_local sqlite3* SqliteDatabase::tl_conn_ = nullptr;

constexpr char16_t kRegistryRootPath[] = u"MACHINE\\Cluster";

// The store is opened first because it puts the file into WAL mode, which the separate read and
// lease connections build on. On failure *store may already be set, so the caller has to drop it;
// *db is then null.
DWORD OpenFile(const std::string& path, bool create, sqlite3** db, std::unique_ptr<registry::Store>* store,
               registry::KeyId* root) {
  DWORD error = 0;
  *store = registry::Store::Open(path, {}, &error);  // sets up WAL and the registry's tables
  if (!*store) return error ? error : ERROR_REGISTRY_IO_FAILED;
  // Only creation makes the cluster's registry root. An existing file must have it, or opening
  // fails here with the store's error.
  if (DWORD e = create ? (*store)->CreateKey(registry::kRegistryKey, kRegistryRootPath, root)
                       : (*store)->OpenKey(registry::kRegistryKey, kRegistryRootPath, root))
    return e;
  // Without SQLITE_OPEN_CREATE this opens the existing file and doesn't make an empty one if it
  // has vanished.
  int rc = sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(*db);
    *db = nullptr;
    return MapRc(rc);
  }
  // Ordinary writes wait up to 30 seconds for another process's lock before they return
  // ERROR_BUSY, far longer than the 2 seconds of the read connection.
  sqlite3_busy_timeout(*db, 30000);
  sqlite3_exec(*db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
  return ERROR_SUCCESS;
}

}  // namespace

void FailStepForTest(ClusterDatabase& db, int n) {
  // Has no effect on a ClusterDatabase of another kind.
  if (auto* sql = dynamic_cast<SqliteDatabase*>(&db)) sql->FailStepForTest(n);
}

// Wall time rather than a monotonic clock, because the lease times are kept in the file and
// compared by other processes and after a restart. 12 s and 345678901 ns give 12345.
int64_t WallClockMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

DWORD CreateSqliteDatabase(const std::string& path, std::u16string_view cluster_name,
                           const std::vector<std::u16string>& nodes) {
  if (!ValidName(cluster_name) || cluster_name.size() > 15) return ERROR_INVALID_PARAMETER;
  struct stat st {};
  // An early answer for the usual case. If two processes both get past it, O_EXCL below lets only
  // one of them make the file.
  if (stat(path.c_str(), &st) == 0) return ERROR_ALREADY_EXISTS;
  // Made for its owner alone (its log files take its mode), whatever the umask: the caller shares it
  // with the administrators afterwards (registry::ShareStoreWithGroup).
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? ERROR_ALREADY_EXISTS : ERROR_PATH_NOT_FOUND;
  const bool owner_only = fchmod(fd, 0600) == 0;
  close(fd);
  if (!owner_only) {
    // The file was made by this call a moment ago, so removing it takes nothing from anyone else.
    unlink(path.c_str());
    return ERROR_ACCESS_DENIED;
  }
  sqlite3* db = nullptr;
  std::unique_ptr<registry::Store> store;
  registry::KeyId root = 0;
  if (DWORD e = OpenFile(path, true, &db, &store, &root)) {
    // Connection and store are closed before the files go; SQLite could otherwise still be working
    // on the log files being removed.
    sqlite3_close_v2(db);
    store.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
    return e;
  }
  DWORD e;
  {
    // Takes over db and store, and the inner scope closes them at its end, ahead of the unlink
    // that follows a failed Form.
    SqliteDatabase cdb(db, std::move(store), root);
    e = cdb.Form(cluster_name, nodes);
  }
  // A file this call made but could not form goes again; one another process formed meanwhile stays.
  if (e != ERROR_SUCCESS && e != ERROR_ALREADY_EXISTS) {
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
  }
  return e;
}

std::unique_ptr<ClusterDatabase> OpenSqliteDatabase(const std::string& path, DWORD* error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (error) *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  sqlite3* db = nullptr;
  std::unique_ptr<registry::Store> store;
  registry::KeyId root = 0;
  if (DWORD e = OpenFile(path, false, &db, &store, &root)) {
    sqlite3_close_v2(db);
    if (error) *error = e;
    return nullptr;
  }
  bool formed = false;
  {
    // The statement has its own scope so that it is finalized before db is closed below. A file
    // without the cluster table fails to prepare, and ok() turns that into "not formed" just like
    // a missing row.
    Stmt s(db, "SELECT v FROM cluster WHERE k = 'name'");
    formed = s.ok() && s.Step() == SQLITE_ROW;
  }
  if (!formed) {
    sqlite3_close_v2(db);
    if (error) *error = ERROR_FILE_NOT_FOUND;  // not a formed cluster
    return nullptr;
  }
  // A file made before resources had key names gets the column (every key there is its resource's name).
  bool missing = false;
  {
    Stmt has(db, "SELECT 1 FROM pragma_table_info('resources') WHERE name = 'keyname'");
    // A check that could not be prepared leaves the file as it is.
    missing = has.ok() && has.Step() != SQLITE_ROW;
  }
  // Has to happen before the object is used, as ReadResource and FreeKeyName select keyname.
  if (missing)  // another process adding it at the same time makes this one fail harmlessly
    sqlite3_exec(db, "ALTER TABLE resources ADD COLUMN keyname TEXT NOT NULL DEFAULT ''", nullptr, nullptr, nullptr);
  if (error) *error = ERROR_SUCCESS;
  return std::make_unique<SqliteDatabase>(db, std::move(store), root);
}

// A resource's key can differ from its name once it has been renamed: the key "Disk" may belong to
// "Data", which a lookup by name would miss. So all resources are listed, in one read transaction,
// and their keys compared without regard to case. `out` is left alone when none matches.
DWORD FindResourceByKey(ClusterDatabase& db, std::u16string_view key, ResourceRecord* out) {
  std::vector<ResourceRecord> all;
  if (DWORD e = db.ListResources(u"", &all)) return e;
  for (ResourceRecord& r : all) {
    if (EqualNoCase(r.key, key)) {
      *out = std::move(r);
      return ERROR_SUCCESS;
    }
  }
  return ERROR_RESOURCE_NOT_FOUND;
}

}  // namespace zhk::cluster
