// The cluster database on etcd v3.
//
// Layout under the cluster's prefix P (P ends in '/'):
//   P "rev"              the database's version: every transaction that changes anything compares its
//                        mod_revision with the one its reads saw and writes it again, so the
//                        transactions of every node run one after another, as on SQLite
//   P "rows/" TABLE      every row of one table of the database (cluster, nodes, types, groups,
//                        resources, deps, owners, and the id counters sqlite_sequence), encoded below
//   P "log/" SEQ         the change-log entries one transaction appended, SEQ (20 decimal digits) the
//                        number of its last entry, so that a range read from the first wanted number
//                        finds them in commit order
//   P "registry/"        the cluster registry (etcd_registry.h)
//   P "up/" NODE         a key attached to the node's etcd lease while it renews (NODE its folded name):
//                        it goes when the node releases its lease or stops renewing for the lease's
//                        time, for whoever watches; the node's state is its lease time in "nodes"
//   P "done/" HANDLE "/" REPLICA  the number of the last commit of one open database's mirror
//                        (Replica::done_key), removed when the database is closed
//
// The rules of every operation are the SQLite database's (sqlite_database.cpp), run on a mirror: a
// scratch SQLite file of this process, loaded from the rows whenever P "rev" moved. An operation runs
// on the mirror, the tables it changed and the log entries it appended go to etcd in one transaction
// that holds only while P "rev" is the one loaded; when another node committed first, the mirror is
// loaded again (from the losing transaction's answer) and the operation runs again. A refusal changes
// nothing anywhere. Renewals and releases of leases run on a mirror and a client of their own, with
// calls bounded far below a lease, so that they wait neither behind this process's other operations
// nor on a member that lost its leader; one that logs nothing holds while the nodes and cluster
// tables are as it read them (not the whole database), so that other nodes' writes cannot keep it
// from landing; etcd keeps the cluster writable through a member's loss and a change of leader, and
// the lease-time rule of database.h covers the seconds of an election.
//
// The mirrors are files in /dev/shm (else /tmp), each in a folder of its own whose lock file the
// process holds while it lives; opening a database removes the folders of processes that ended
// without removing theirs (killed, say).
//
// An answer that never came (ERROR_TIMEOUT) leaves open whether the transaction was applied: the
// database is whole either way, and the mirror is read again before the next operation.
//
// Row encoding: a table's value is "c" COLUMNS ";" then each row's columns in order, each "i" NUMBER
// ";" (integer), "n;" (null) or "t" LENGTH ":" BYTES (text). Log entries are rows of (seq, filter, name).
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/strings.h"
#include "cluster/db/database.h"
#include "cluster/db/etcd/etcd_client.h"
#include "cluster/db/etcd/etcd_registry.h"
#include "cluster/db/etcd_database.h"

namespace zhk::cluster {
namespace {

using etcd::Client;
using etcd::Compare;
using etcd::Op;

constexpr const char* kTables[] = {"cluster", "nodes", "types", "groups", "resources", "deps", "owners", "sqlite_sequence"};
constexpr int64_t kCallTimeoutMs = 3000;
// How long an operation runs again after losing to other nodes' transactions before it gives up.
constexpr int64_t kRetryForMs = 10000;
// Renewals and releases of leases: each call, and the whole operation's tries, are bounded far below
// a lease, so that a call stuck on a member that lost its leader is given up and tried again in time.
constexpr int64_t kLeaseCallTimeoutMs = 2 * kLeaseWriteWaitMs;

// ---- row encoding ----
struct Field {
  char type = 'n';  // 'i', 't' or 'n'
  int64_t i = 0;
  std::string t;
};

void AppendField(std::string* out, sqlite3_stmt* s, int c) {
  switch (sqlite3_column_type(s, c)) {
    case SQLITE_INTEGER:
      *out += 'i' + std::to_string(sqlite3_column_int64(s, c)) + ';';
      break;
    case SQLITE_NULL:
      *out += "n;";
      break;
    default: {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
      int n = sqlite3_column_bytes(s, c);
      *out += 't' + std::to_string(n) + ':';
      if (t) out->append(t, size_t(n));
    }
  }
}

void AppendInt(std::string* out, int64_t v) { *out += 'i' + std::to_string(v) + ';'; }
void AppendText(std::string* out, const std::string& t) { *out += 't' + std::to_string(t.size()) + ':' + t; }

bool TakeNumber(std::string_view* in, char end, int64_t* v) {
  size_t at = in->find(end);
  if (at == std::string_view::npos || at == 0 || at > 20) return false;
  std::string digits(in->substr(0, at));
  char* stop = nullptr;
  *v = std::strtoll(digits.c_str(), &stop, 10);
  if (*stop) return false;
  in->remove_prefix(at + 1);
  return true;
}

bool TakeField(std::string_view* in, Field* f) {
  if (in->empty()) return false;
  f->type = in->front();
  in->remove_prefix(1);
  if (f->type == 'n') {
    if (in->empty() || in->front() != ';') return false;
    in->remove_prefix(1);
    return true;
  }
  if (f->type == 'i') return TakeNumber(in, ';', &f->i);
  if (f->type != 't') return false;
  int64_t n = 0;
  if (!TakeNumber(in, ':', &n) || n < 0 || size_t(n) > in->size()) return false;
  f->t = std::string(in->substr(0, size_t(n)));
  in->remove_prefix(size_t(n));
  return true;
}

std::string SeqKey(int64_t seq) {
  char b[32];
  snprintf(b, sizeof b, "%020lld", static_cast<long long>(seq));
  return b;
}

std::string NormalPrefix(const std::string& prefix) {
  if (prefix.empty()) return prefix;
  return prefix.back() == '/' ? prefix : prefix + "/";
}

// The scratch SQLite database the operations run on.
class Mirror {
 public:
  ~Mirror() {
    db_.reset();
    sqlite3_close_v2(conn_);
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
    if (lock_fd_ >= 0) close(lock_fd_);
  }

  // A new mirror formed as a cluster `name` of `nodes` (checked as CreateSqliteDatabase checks them).
  static DWORD Make(std::u16string_view name, const std::vector<std::u16string>& nodes, std::unique_ptr<Mirror>* out) {
    auto m = std::unique_ptr<Mirror>(new Mirror);
    // In memory when the machine has a memory file system: its contents are etcd's, kept nowhere else.
    for (const char* base : {"/dev/shm", "/tmp"}) {
      RemoveAbandoned(base);
      std::string tmpl = std::string(base) + "/" + kMirrorPrefix + "XXXXXX";
      if (mkdtemp(tmpl.data())) {
        m->dir_ = tmpl;
        break;
      }
    }
    if (m->dir_.empty()) return ERROR_PATH_NOT_FOUND;
    // Held while this process lives, so that another one can tell an abandoned mirror. Locked before
    // it takes its name: another process (or thread) clearing abandoned mirrors meanwhile finds no
    // lock yet, or one it cannot take, and never removes a mirror being made.
    const std::string lock = m->dir_ + "/lock";
    m->lock_fd_ = open((lock + ".new").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m->lock_fd_ < 0 || flock(m->lock_fd_, LOCK_EX | LOCK_NB) != 0 || rename((lock + ".new").c_str(), lock.c_str()) != 0)
      return ERROR_PATH_NOT_FOUND;
    const std::string path = m->dir_ + "/mirror.db";
    if (DWORD e = CreateSqliteDatabase(path, name, nodes)) return e;
    DWORD e = 0;
    m->db_ = OpenSqliteDatabase(path, &e);
    if (!m->db_) return e ? e : ERROR_REGISTRY_IO_FAILED;
    if (sqlite3_open_v2(path.c_str(), &m->conn_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK)
      return ERROR_REGISTRY_IO_FAILED;
    sqlite3_busy_timeout(m->conn_, 5000);
    if (DWORD e2 = m->Exec("DELETE FROM changes")) return e2;
    *out = std::move(m);
    return ERROR_SUCCESS;
  }

  ClusterDatabase& db() { return *db_; }

  // Every table, encoded.
  DWORD Dump(std::map<std::string, std::string>* out) {
    out->clear();
    for (const char* table : kTables) {
      std::string sql = std::string("SELECT * FROM ") + table + " ORDER BY 1, 2";
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(conn_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return ERROR_REGISTRY_IO_FAILED;
      const int columns = sqlite3_column_count(s);
      std::string v = "c" + std::to_string(columns) + ";";
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        for (int c = 0; c < columns; ++c) AppendField(&v, s, c);
      }
      sqlite3_finalize(s);
      if (rc != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
      (*out)[table] = std::move(v);
    }
    return ERROR_SUCCESS;
  }

  // Replaces every table's rows with `tables` (a table missing there is empty), in one transaction.
  DWORD Load(const std::map<std::string, std::string>& tables) {
    if (DWORD e = Exec("BEGIN IMMEDIATE")) return e;
    DWORD e = LoadTables(tables);
    if (e == ERROR_SUCCESS) e = Exec("COMMIT");
    if (e != ERROR_SUCCESS) Exec("ROLLBACK");
    return e;
  }

  // The log entries the last operation appended (then gone from the mirror).
  DWORD TakeChanges(std::vector<ChangeRecord>* out) {
    out->clear();
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(conn_, "SELECT seq, filter, name FROM changes ORDER BY seq", -1, &s, nullptr) != SQLITE_OK)
      return ERROR_REGISTRY_IO_FAILED;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
      out->push_back({sqlite3_column_int64(s, 0), DWORD(sqlite3_column_int64(s, 1)), FromUtf8(name ? name : "")});
    }
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
    return Exec("DELETE FROM changes");
  }

 private:
  Mirror() = default;

  DWORD Exec(const char* sql) {
    return sqlite3_exec(conn_, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
  }

  DWORD LoadTables(const std::map<std::string, std::string>& tables) {
    if (DWORD e = Exec("DELETE FROM changes")) return e;
    for (const char* table : kTables) {
      std::string del = std::string("DELETE FROM ") + table;
      if (DWORD e = Exec(del.c_str())) return e;
      auto it = tables.find(table);
      if (it == tables.end()) continue;
      std::string_view in = it->second;
      int64_t columns = 0;
      if (in.empty() || in.front() != 'c') return ERROR_INVALID_DATA;
      in.remove_prefix(1);
      if (!TakeNumber(&in, ';', &columns) || columns != ColumnCount(table)) return ERROR_INVALID_DATA;
      std::string sql = std::string("INSERT INTO ") + table + " VALUES (";
      for (int64_t c = 0; c < columns; ++c) sql += c ? ", ?" : "?";
      sql += ")";
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(conn_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return ERROR_REGISTRY_IO_FAILED;
      DWORD e = ERROR_SUCCESS;
      while (!in.empty() && e == ERROR_SUCCESS) {
        sqlite3_reset(s);
        for (int c = 1; c <= columns; ++c) {
          Field f;
          if (!TakeField(&in, &f)) {
            e = ERROR_INVALID_DATA;
            break;
          }
          if (f.type == 'i') sqlite3_bind_int64(s, c, f.i);
          else if (f.type == 't') sqlite3_bind_text(s, c, f.t.data(), int(f.t.size()), SQLITE_TRANSIENT);
          else sqlite3_bind_null(s, c);
        }
        if (e == ERROR_SUCCESS && sqlite3_step(s) != SQLITE_DONE) e = ERROR_INVALID_DATA;  // a duplicate row, say
      }
      sqlite3_finalize(s);
      if (e) return e;
    }
    return ERROR_SUCCESS;
  }

  int64_t ColumnCount(const char* table) {
    std::string sql = std::string("SELECT * FROM ") + table + " LIMIT 0";
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(conn_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return -1;
    int n = sqlite3_column_count(s);
    sqlite3_finalize(s);
    return n;
  }

  // Removes the mirrors in `base` of this user whose processes ended without removing them (killed,
  // say): those whose lock nobody holds.
  static void RemoveAbandoned(const char* base) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(kMirrorPrefix, 0) != 0) continue;
      struct stat st {};
      if (lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
      int fd = open((entry.path().string() + "/lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) continue;  // being made, or not a mirror
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) std::filesystem::remove_all(entry.path(), ec);
      close(fd);
    }
  }

  static constexpr const char* kMirrorPrefix = "zhk-etcd-mirror-";

  std::string dir_;
  int lock_fd_ = -1;
  std::unique_ptr<ClusterDatabase> db_;
  sqlite3* conn_ = nullptr;
};

class EtcdClusterDatabase final : public ClusterDatabase {
 public:
  EtcdClusterDatabase(const std::vector<std::string>& endpoints, const std::string& prefix,
                      std::unique_ptr<Mirror> mirror, std::unique_ptr<Mirror> lease_mirror, const etcd::Tls& tls)
      : client_(std::make_unique<Client>(endpoints, kCallTimeoutMs, tls)),
        lease_client_(std::make_unique<Client>(endpoints, kLeaseCallTimeoutMs, tls)),
        rev_key_(prefix + "rev"),
        rows_(prefix + "rows/"),
        log_(prefix + "log/"),
        up_(prefix + "up/") {
    main_.mirror = std::move(mirror);
    main_.client = client_.get();
    main_.retry_ms = kRetryForMs;
    lease_.mirror = std::move(lease_mirror);
    lease_.client = lease_client_.get();
    lease_.retry_ms = kLeaseCallTimeoutMs;
    std::random_device device;
    const std::string handle = std::to_string(device()) + std::to_string(device()) + std::to_string(getpid());
    main_.done_key = prefix + "done/" + handle + "/main";
    lease_.done_key = prefix + "done/" + handle + "/lease";
  }
  ~EtcdClusterDatabase() override {
    for (Replica* r : {&main_, &lease_}) r->client->DeleteRange(r->done_key, "");
  }

  // Loads the mirrors and opens the cluster registry; ERROR_FILE_NOT_FOUND when no cluster is formed
  // under the prefix.
  DWORD Open(const std::string& prefix, std::string* why) {
    for (Replica* r : {&main_, &lease_}) {
      std::lock_guard lock(r->mu);
      if (DWORD e = Sync(*r)) {
        if (e == ERROR_ACCESS_DENIED && why) *why = r->client->Refusal();
        return e;
      }
    }
    return etcd::OpenClusterRegistry(*client_, prefix, &registry_, &registry_root_);
  }

  DWORD ClusterName(std::u16string* name) override {
    return Read([&](ClusterDatabase& d) { return d.ClusterName(name); });
  }

  DWORD AddNode(std::u16string_view node) override {
    return Write(main_, [&](ClusterDatabase& d) { return d.AddNode(node); });
  }
  DWORD EvictNode(std::u16string_view node) override {
    return Write(main_, [&](ClusterDatabase& d) { return d.EvictNode(node); });
  }
  DWORD RenewLease(std::u16string_view node, int64_t now_ms, int64_t ttl_ms, LONG state) override {
    DWORD e = Write(lease_, [&](ClusterDatabase& d) { return d.RenewLease(node, now_ms, ttl_ms, state); });
    if (e == ERROR_SUCCESS) KeepUpKey(node, ttl_ms);
    return e;
  }
  DWORD ReleaseLease(std::u16string_view node, int64_t now_ms) override {
    DWORD e = Write(lease_, [&](ClusterDatabase& d) { return d.ReleaseLease(node, now_ms); });
    if (e == ERROR_SUCCESS) DropUpKey(node);
    return e;
  }
  void SetNodeJudge(NodeJudge judge) override {
    main_.mirror->db().SetNodeJudge(judge);
    lease_.mirror->db().SetNodeJudge(std::move(judge));
  }
  DWORD SweepLeases(int64_t now_ms) override {
    return Write(main_, [&](ClusterDatabase& d) { return d.SweepLeases(now_ms); });
  }
  DWORD GetNode(std::u16string_view node, int64_t now_ms, NodeRecord* out) override {
    return Read([&](ClusterDatabase& d) { return d.GetNode(node, now_ms, out); });
  }
  DWORD ListNodes(int64_t now_ms, std::vector<NodeRecord>* out) override {
    return Read([&](ClusterDatabase& d) { return d.ListNodes(now_ms, out); });
  }

  DWORD CreateResourceType(const ResourceTypeRecord& type) override {
    return Write(main_, [&](ClusterDatabase& d) { return d.CreateResourceType(type); });
  }
  DWORD ListResourceTypes(std::vector<ResourceTypeRecord>* out) override {
    return Read([&](ClusterDatabase& d) { return d.ListResourceTypes(out); });
  }
  DWORD DeleteResourceType(std::u16string_view type) override {
    return Write(main_, [&](ClusterDatabase& d) { return d.DeleteResourceType(type); });
  }

  DWORD CreateGroup(std::u16string_view group, std::u16string_view owner) override {
    return Write(main_, [&](ClusterDatabase& d) { return d.CreateGroup(group, owner); });
  }
  DWORD GetGroup(std::u16string_view group, GroupRecord* out) override {
    return Read([&](ClusterDatabase& d) { return d.GetGroup(group, out); });
  }
  DWORD ListGroups(std::vector<GroupRecord>* out) override {
    return Read([&](ClusterDatabase& d) { return d.ListGroups(out); });
  }
  DWORD DeleteGroup(std::u16string_view group) override {
    return Write(main_, [&](ClusterDatabase& d) { return d.DeleteGroup(group); });
  }
  DWORD TakeGroup(std::u16string_view group, std::u16string_view expected_owner, int64_t expected_epoch,
                  std::u16string_view new_owner, int64_t* epoch) override {
    return Write(main_, [&](ClusterDatabase& d) { return d.TakeGroup(group, expected_owner, expected_epoch, new_owner, epoch); });
  }
  DWORD BeginMove(std::u16string_view group, std::u16string_view target, int64_t now_ms, std::u16string* chosen,
                  int64_t* epoch) override {
    return Write(main_, [&](ClusterDatabase& d) { return d.BeginMove(group, target, now_ms, chosen, epoch); });
  }
  DWORD FailoverGroup(std::u16string_view group, int64_t now_ms, std::u16string* chosen, int64_t* epoch) override {
    return Write(main_, [&](ClusterDatabase& d) { return d.FailoverGroup(group, now_ms, chosen, epoch); });
  }
  DWORD FinishMove(std::u16string_view group, int64_t epoch) override {
    return Write(main_, [&](ClusterDatabase& d) { return d.FinishMove(group, epoch); });
  }
  DWORD OnlineGroup(std::u16string_view group, std::u16string_view owner_if_none, bool* pending) override {
    return Write(main_, [&](ClusterDatabase& d) { return d.OnlineGroup(group, owner_if_none, pending); });
  }
  DWORD OfflineGroup(std::u16string_view group, bool* pending) override {
    return Write(main_, [&](ClusterDatabase& d) { return d.OfflineGroup(group, pending); });
  }

  DWORD CreateResource(std::u16string_view group, std::u16string_view resource, std::u16string_view type) override {
    return Write(main_, [&](ClusterDatabase& d) { return d.CreateResource(group, resource, type); });
  }
  DWORD GetResource(std::u16string_view resource, ResourceRecord* out) override {
    return Read([&](ClusterDatabase& d) { return d.GetResource(resource, out); });
  }
  DWORD ListResources(std::u16string_view group, std::vector<ResourceRecord>* out) override {
    return Read([&](ClusterDatabase& d) { return d.ListResources(group, out); });
  }
  DWORD DeleteResource(std::u16string_view resource) override {
    return Write(main_, [&](ClusterDatabase& d) { return d.DeleteResource(resource); });
  }
  DWORD RenameResource(std::u16string_view resource, std::u16string_view new_name) override {
    return Write(main_, [&](ClusterDatabase& d) { return d.RenameResource(resource, new_name); });
  }
  DWORD OnlineResource(std::u16string_view resource, std::u16string_view owner_if_none, bool* pending) override {
    return Write(main_, [&](ClusterDatabase& d) { return d.OnlineResource(resource, owner_if_none, pending); });
  }
  DWORD OfflineResource(std::u16string_view resource, bool* pending) override {
    return Write(main_, [&](ClusterDatabase& d) { return d.OfflineResource(resource, pending); });
  }
  DWORD ReportResourceState(std::u16string_view resource, std::u16string_view node, LONG state) override {
    return Write(main_, [&](ClusterDatabase& d) { return d.ReportResourceState(resource, node, state); });
  }
  DWORD AddDependency(std::u16string_view resource, std::u16string_view provider) override {
    return Write(main_, [&](ClusterDatabase& d) { return d.AddDependency(resource, provider); });
  }
  DWORD RemoveDependency(std::u16string_view resource, std::u16string_view provider) override {
    return Write(main_, [&](ClusterDatabase& d) { return d.RemoveDependency(resource, provider); });
  }
  DWORD ListDependencies(std::u16string_view resource, bool providers, std::vector<std::u16string>* out) override {
    return Read([&](ClusterDatabase& d) { return d.ListDependencies(resource, providers, out); });
  }
  DWORD AddPossibleOwner(std::u16string_view resource, std::u16string_view node) override {
    return Write(main_, [&](ClusterDatabase& d) { return d.AddPossibleOwner(resource, node); });
  }
  DWORD RemovePossibleOwner(std::u16string_view resource, std::u16string_view node) override {
    return Write(main_, [&](ClusterDatabase& d) { return d.RemovePossibleOwner(resource, node); });
  }
  DWORD ListPossibleOwners(std::u16string_view resource, std::vector<std::u16string>* out) override {
    return Read([&](ClusterDatabase& d) { return d.ListPossibleOwners(resource, out); });
  }

  DWORD LastChange(int64_t* seq) override {
    return Read([&](ClusterDatabase& d) { return d.LastChange(seq); });
  }
  // Straight from the log's keys: each transaction's entries are there whole or not at all.
  DWORD ReadChanges(int64_t after, size_t limit, std::vector<ChangeRecord>* out) override {
    out->clear();
    if (limit == 0) return ERROR_SUCCESS;
    etcd::RangeResult r;
    const int64_t batches = int64_t(std::min<size_t>(limit, 10000));
    if (DWORD e = client_->Range(log_ + SeqKey(std::max<int64_t>(after, 0) + 1), Client::PrefixEnd(log_), &r, batches))
      return e;
    for (const etcd::KeyValue& kv : r.kvs) {
      std::string_view in = kv.value;
      while (!in.empty()) {
        Field seq, filter, name;
        if (!TakeField(&in, &seq) || !TakeField(&in, &filter) || !TakeField(&in, &name)) return ERROR_INVALID_DATA;
        if (seq.i <= after) continue;
        if (out->size() >= limit) return ERROR_SUCCESS;
        out->push_back({seq.i, DWORD(filter.i), FromUtf8(name.t)});
      }
    }
    return ERROR_SUCCESS;
  }
  DWORD NoteChange(DWORD filter, std::u16string_view name) override {
    return Write(main_, [&](ClusterDatabase& d) { return d.NoteChange(filter, name); });
  }

  // The cluster registry: a registry store of its own under the cluster's prefix (etcd_registry.h).
  registry::Store& Registry() override { return *registry_; }
  registry::KeyId RegistryRoot() override { return registry_root_; }

 private:
  using Operation = std::function<DWORD(ClusterDatabase&)>;

  // A mirror with the client its operations use. Renewals and releases of leases have their own, so
  // that they never wait behind this process's other operations.
  struct Replica {
    std::mutex mu;
    std::unique_ptr<Mirror> mirror;
    Client* client = nullptr;
    int64_t retry_ms = 0;
    std::map<std::string, std::string> tables;  // the rows as etcd holds them at rev_mod
    std::map<std::string, int64_t> table_mod;   // each table's mod_revision at rev_mod
    int64_t rev_mod = -1;
    // Written with each commit's number by the commit: when a commit's compare fails, it tells
    // whether the commit itself was applied already (etcd may apply a request whose answer was lost
    // and then run it again), so that an operation is never applied twice.
    std::string done_key;
    int64_t commits = 0;
    bool stale = true;   // the mirror may hold what etcd does not
    bool fresh = false;  // loaded from the answer of the last call: no need to ask again
  };

  // Brings the mirror to etcd's newest state (r.mu held).
  DWORD Sync(Replica& r) {
    if (r.fresh && !r.stale) {
      r.fresh = false;
      return ERROR_SUCCESS;
    }
    r.fresh = false;
    etcd::RangeResult range;
    if (DWORD e = r.client->Range(rev_key_, "", &range)) return e;
    if (range.kvs.empty()) return ERROR_FILE_NOT_FOUND;
    if (!r.stale && range.kvs[0].mod_revision == r.rev_mod) return ERROR_SUCCESS;
    etcd::TxnResult t;
    if (DWORD e = r.client->Txn({}, StateReads(), {}, &t)) return e;
    return Load(r, &t);
  }

  // Reads of the whole state, in one transaction.
  std::vector<Op> StateReads() const { return {Op::Get(rev_key_), Op::Get(rows_, Client::PrefixEnd(rows_))}; }

  // Loads the mirror from the answers of StateReads.
  DWORD Load(Replica& r, etcd::TxnResult* t) {
    r.stale = true;
    if (t->ranges.size() < 2) return ERROR_INVALID_DATA;
    if (t->ranges[0].kvs.empty()) return ERROR_FILE_NOT_FOUND;
    std::map<std::string, std::string> tables;
    std::map<std::string, int64_t> table_mod;
    for (etcd::KeyValue& kv : t->ranges[1].kvs) {
      std::string table = kv.key.substr(rows_.size());
      table_mod[table] = kv.mod_revision;
      tables[table] = std::move(kv.value);
    }
    if (DWORD e = r.mirror->Load(tables)) return e;
    r.tables = std::move(tables);
    r.table_mod = std::move(table_mod);
    r.rev_mod = t->ranges[0].kvs[0].mod_revision;
    r.stale = false;
    return ERROR_SUCCESS;
  }

  DWORD Read(const Operation& op) {
    std::lock_guard lock(main_.mu);
    if (DWORD e = Sync(main_)) return e;
    return op(main_.mirror->db());
  }

  DWORD Write(Replica& r, const Operation& op) {
    std::lock_guard lock(r.mu);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(r.retry_ms);
    for (int attempt = 0;; ++attempt) {
      if (DWORD e = Sync(r)) return e;
      DWORD result = op(r.mirror->db());
      if (result != ERROR_SUCCESS) return result;  // a refusal: the mirror rolled it back
      bool committed = false;
      DWORD e = Commit(r, &committed);
      if (e != ERROR_SUCCESS) {
        r.stale = true;  // the mirror holds what may not be in etcd
        r.fresh = false;
        return e;
      }
      if (committed) return ERROR_SUCCESS;
      // Another node committed first: its state came back with the refusal and is loaded (or will be
      // read again), and the operation decides again on it.
      if (std::chrono::steady_clock::now() > give_up) return ERROR_BUSY;
      thread_local std::minstd_rand random{std::random_device{}()};
      std::uniform_int_distribution<int> pause(0, std::min(attempt, 20));
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    }
  }

  // Writes what the operation changed in the mirror, when the database is still at r.rev_mod; when it
  // is not, loads the newer state the transaction answered with.
  DWORD Commit(Replica& r, bool* committed) {
    std::map<std::string, std::string> after;
    if (DWORD e = r.mirror->Dump(&after)) return e;
    std::vector<ChangeRecord> log;
    if (DWORD e = r.mirror->TakeChanges(&log)) return e;
    std::vector<Op> ops;
    std::vector<std::string> changed;
    for (const auto& [table, value] : after) {
      auto it = r.tables.find(table);
      if (it == r.tables.end() || it->second != value) {
        ops.push_back(Op::Put(rows_ + table, value));
        changed.push_back(table);
      }
    }
    if (ops.empty() && log.empty()) {  // nothing changed: the answer stands on the state read
      *committed = true;
      return ERROR_SUCCESS;
    }
    if (!log.empty()) {
      std::string v;
      for (const ChangeRecord& c : log) {
        AppendInt(&v, c.seq);
        AppendInt(&v, c.filter);
        AppendText(&v, ToUtf8(c.name));
      }
      const int64_t first = log.front().seq, last = log.back().seq;
      ops.push_back(Op::Put(log_ + SeqKey(last), v));
      // Old entries go, a thousand or so at a time.
      if (last / 1024 != (first - 1) / 1024 && last > kChangeLogKeep)
        ops.push_back(Op::Delete(log_ + SeqKey(0), log_ + SeqKey(last - kChangeLogKeep + 1)));
    }
    ops.push_back(Op::Put(rev_key_, std::to_string(r.rev_mod)));
    const std::string token = std::to_string(++r.commits);
    ops.push_back(Op::Put(r.done_key, token));
    // A renewal or release of a lease that logged nothing reads and writes only the nodes and the
    // cluster tables: it holds while those two are as it read them, whatever else was committed since,
    // so that a stream of other writes cannot keep a node from renewing until its lease runs out. It
    // still moves P "rev", so every operation that read the nodes before it runs again.
    std::vector<Compare> compares;
    const bool lease_only = &r == &lease_ && log.empty() && r.table_mod.count("nodes") && r.table_mod.count("cluster") &&
                            std::all_of(changed.begin(), changed.end(),
                                        [](const std::string& t) { return t == "nodes" || t == "cluster"; });
    if (lease_only) {
      for (const char* table : {"nodes", "cluster"})
        compares.push_back(Compare::ModRevision(rows_ + table, Compare::Result::kEqual, r.table_mod[table]));
    } else {
      compares.push_back(Compare::ModRevision(rev_key_, Compare::Result::kEqual, r.rev_mod));
    }
    std::vector<Op> reads = StateReads();
    reads.push_back(Op::Get(r.done_key));
    etcd::TxnResult t;
    if (DWORD e = r.client->Txn(compares, ops, reads, &t)) return e;
    if (!t.succeeded && t.ranges.size() == 3 && !t.ranges[2].kvs.empty() && t.ranges[2].kvs[0].value == token) {
      // This commit was applied already: the compare failed on its own write. What etcd holds now
      // came with the answer.
      *committed = true;
      r.fresh = Load(r, &t) == ERROR_SUCCESS;
      return ERROR_SUCCESS;
    }
    *committed = t.succeeded;
    if (t.succeeded && lease_only) {
      // The other tables of the mirror may be older than etcd's: the next operation reads them again.
      r.stale = true;
      r.fresh = false;
      return ERROR_SUCCESS;
    }
    if (t.succeeded) {
      for (const std::string& table : changed) r.table_mod[table] = t.revision;
      r.tables = std::move(after);
      r.rev_mod = t.revision;
      return ERROR_SUCCESS;
    }
    r.fresh = Load(r, &t) == ERROR_SUCCESS;  // else stale: the next Sync reads it again
    return ERROR_SUCCESS;
  }

  // The node's key attached to an etcd lease of the renewal's length, renewed with it.
  void KeepUpKey(std::u16string_view node, int64_t ttl_ms) {
    std::lock_guard lock(lease_mu_);
    const std::string fold = ToUtf8(FoldCase(node));
    int64_t& id = leases_[fold];
    if (id && lease_client_->LeaseKeepAlive(id) == ERROR_SUCCESS) return;
    id = 0;
    int64_t granted = 0;
    if (lease_client_->LeaseGrant(std::max<int64_t>(1, (ttl_ms + 999) / 1000), &granted) != ERROR_SUCCESS) return;
    if (lease_client_->Put(up_ + fold, "", granted) == ERROR_SUCCESS) id = granted;
    else lease_client_->LeaseRevoke(granted);
  }
  void DropUpKey(std::u16string_view node) {
    std::lock_guard lock(lease_mu_);
    auto it = leases_.find(ToUtf8(FoldCase(node)));
    if (it == leases_.end()) return;
    if (it->second) lease_client_->LeaseRevoke(it->second);
    leases_.erase(it);
  }

  std::unique_ptr<Client> client_, lease_client_;
  const std::string rev_key_, rows_, log_, up_;
  Replica main_, lease_;
  std::unique_ptr<etcd::EtcdRegistry> registry_;  // speaks through client_
  registry::KeyId registry_root_ = 0;
  std::mutex lease_mu_;
  std::map<std::string, int64_t> leases_;  // node fold -> the etcd lease of its up key
};

}  // namespace

DWORD CreateEtcdDatabase(const std::vector<std::string>& endpoints, const std::string& prefix,
                         std::u16string_view cluster_name, const std::vector<std::u16string>& nodes,
                         const etcd::Tls& tls, std::string* why) {
  const std::string p = NormalPrefix(prefix);
  if (p.empty() || endpoints.empty()) return ERROR_INVALID_PARAMETER;
  std::unique_ptr<Mirror> mirror;
  if (DWORD e = Mirror::Make(cluster_name, nodes, &mirror)) return e;
  std::map<std::string, std::string> tables;
  if (DWORD e = mirror->Dump(&tables)) return e;
  std::vector<Op> ops;
  for (const auto& [table, value] : tables) ops.push_back(Op::Put(p + "rows/" + table, value));
  ops.push_back(Op::Put(p + "rev", "0"));
  Client client(endpoints, kCallTimeoutMs, tls);
  etcd::TxnResult t;
  // Formed only where nothing is: the version key absent and no leftover rows or log.
  const std::vector<Compare> empty{Compare::Version(p + "rev", Compare::Result::kEqual, 0)};
  if (DWORD e = client.Txn(empty, ops, {}, &t)) {
    if (e == ERROR_ACCESS_DENIED && why) *why = client.Refusal();
    return e;
  }
  return t.succeeded ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
}

std::unique_ptr<ClusterDatabase> OpenEtcdDatabase(const std::vector<std::string>& endpoints, const std::string& prefix,
                                                  DWORD* error, const etcd::Tls& tls, std::string* why) {
  DWORD e = ERROR_SUCCESS;
  std::unique_ptr<ClusterDatabase> db;
  const std::string p = NormalPrefix(prefix);
  if (p.empty() || endpoints.empty()) {
    e = ERROR_INVALID_PARAMETER;
  } else {
    std::unique_ptr<Mirror> mirror, lease_mirror;
    e = Mirror::Make(u"MIRROR", {}, &mirror);
    if (e == ERROR_SUCCESS) e = Mirror::Make(u"MIRROR", {}, &lease_mirror);
    if (e == ERROR_SUCCESS) {
      auto etcd_db = std::make_unique<EtcdClusterDatabase>(endpoints, p, std::move(mirror), std::move(lease_mirror), tls);
      e = etcd_db->Open(p, why);
      if (e == ERROR_SUCCESS) db = std::move(etcd_db);
    }
  }
  if (error) *error = e;
  return db;
}

}  // namespace zhk::cluster
