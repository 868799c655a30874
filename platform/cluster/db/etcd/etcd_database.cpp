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
//   P "up/" NODE         a key attached to the node's etcd lease while it renews (NODE its folded name):
//                        it goes when the node releases its lease or stops renewing for the lease's
//                        time, for whoever watches; the node's state is its lease time in "nodes"
//
// The rules of every operation are the SQLite database's (sqlite_database.cpp), run on a mirror: a
// scratch SQLite file of this process, loaded from the rows whenever P "rev" moved. An operation runs
// on the mirror, the tables it changed and the log entries it appended go to etcd in one transaction
// that holds only while P "rev" is the one loaded; when another node committed first, the mirror is
// loaded again and the operation runs again. A refusal changes nothing anywhere.
//
// Row encoding: a table's value is "c" COLUMNS ";" then each row's columns in order, each "i" NUMBER
// ";" (integer), "n;" (null) or "t" LENGTH ":" BYTES (text). Log entries are rows of (seq, filter, name).
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/strings.h"
#include "cluster/db/database.h"
#include "cluster/db/etcd/etcd_client.h"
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
  }

  // A new mirror formed as a cluster `name` of `nodes` (checked as CreateSqliteDatabase checks them).
  static DWORD Make(std::u16string_view name, const std::vector<std::u16string>& nodes, std::unique_ptr<Mirror>* out) {
    auto m = std::unique_ptr<Mirror>(new Mirror);
    // In memory when the machine has a memory file system: its contents are etcd's, kept nowhere else.
    for (const char* base : {"/dev/shm", "/tmp"}) {
      std::string tmpl = std::string(base) + "/zhk-clusdb-XXXXXX";
      if (mkdtemp(tmpl.data())) {
        m->dir_ = tmpl;
        break;
      }
    }
    if (m->dir_.empty()) return ERROR_PATH_NOT_FOUND;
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

  std::string dir_;
  std::unique_ptr<ClusterDatabase> db_;
  sqlite3* conn_ = nullptr;
};

class EtcdClusterDatabase final : public ClusterDatabase {
 public:
  EtcdClusterDatabase(std::unique_ptr<Client> client, const std::string& prefix, std::unique_ptr<Mirror> mirror)
      : client_(std::move(client)),
        rev_key_(prefix + "rev"),
        rows_(prefix + "rows/"),
        log_(prefix + "log/"),
        up_(prefix + "up/"),
        mirror_(std::move(mirror)) {}

  // Loads the mirror; ERROR_FILE_NOT_FOUND when no cluster is formed under the prefix.
  DWORD Open() {
    std::lock_guard lock(mu_);
    return Sync();
  }

  DWORD ClusterName(std::u16string* name) override {
    return Read([&](ClusterDatabase& d) { return d.ClusterName(name); });
  }

  DWORD AddNode(std::u16string_view node) override {
    return Write([&](ClusterDatabase& d) { return d.AddNode(node); });
  }
  DWORD EvictNode(std::u16string_view node) override {
    return Write([&](ClusterDatabase& d) { return d.EvictNode(node); });
  }
  DWORD RenewLease(std::u16string_view node, int64_t now_ms, int64_t ttl_ms, LONG state) override {
    DWORD e = Write([&](ClusterDatabase& d) { return d.RenewLease(node, now_ms, ttl_ms, state); });
    if (e == ERROR_SUCCESS) KeepUpKey(node, ttl_ms);
    return e;
  }
  DWORD ReleaseLease(std::u16string_view node, int64_t now_ms) override {
    DWORD e = Write([&](ClusterDatabase& d) { return d.ReleaseLease(node, now_ms); });
    if (e == ERROR_SUCCESS) DropUpKey(node);
    return e;
  }
  DWORD SweepLeases(int64_t now_ms) override {
    return Write([&](ClusterDatabase& d) { return d.SweepLeases(now_ms); });
  }
  DWORD GetNode(std::u16string_view node, int64_t now_ms, NodeRecord* out) override {
    return Read([&](ClusterDatabase& d) { return d.GetNode(node, now_ms, out); });
  }
  DWORD ListNodes(int64_t now_ms, std::vector<NodeRecord>* out) override {
    return Read([&](ClusterDatabase& d) { return d.ListNodes(now_ms, out); });
  }

  DWORD CreateResourceType(const ResourceTypeRecord& type) override {
    return Write([&](ClusterDatabase& d) { return d.CreateResourceType(type); });
  }
  DWORD ListResourceTypes(std::vector<ResourceTypeRecord>* out) override {
    return Read([&](ClusterDatabase& d) { return d.ListResourceTypes(out); });
  }
  DWORD DeleteResourceType(std::u16string_view type) override {
    return Write([&](ClusterDatabase& d) { return d.DeleteResourceType(type); });
  }

  DWORD CreateGroup(std::u16string_view group, std::u16string_view owner) override {
    return Write([&](ClusterDatabase& d) { return d.CreateGroup(group, owner); });
  }
  DWORD GetGroup(std::u16string_view group, GroupRecord* out) override {
    return Read([&](ClusterDatabase& d) { return d.GetGroup(group, out); });
  }
  DWORD ListGroups(std::vector<GroupRecord>* out) override {
    return Read([&](ClusterDatabase& d) { return d.ListGroups(out); });
  }
  DWORD DeleteGroup(std::u16string_view group) override {
    return Write([&](ClusterDatabase& d) { return d.DeleteGroup(group); });
  }
  DWORD TakeGroup(std::u16string_view group, std::u16string_view expected_owner, int64_t expected_epoch,
                  std::u16string_view new_owner, int64_t* epoch) override {
    return Write([&](ClusterDatabase& d) { return d.TakeGroup(group, expected_owner, expected_epoch, new_owner, epoch); });
  }
  DWORD BeginMove(std::u16string_view group, std::u16string_view target, int64_t now_ms, std::u16string* chosen,
                  int64_t* epoch) override {
    return Write([&](ClusterDatabase& d) { return d.BeginMove(group, target, now_ms, chosen, epoch); });
  }
  DWORD FailoverGroup(std::u16string_view group, int64_t now_ms, std::u16string* chosen, int64_t* epoch) override {
    return Write([&](ClusterDatabase& d) { return d.FailoverGroup(group, now_ms, chosen, epoch); });
  }
  DWORD FinishMove(std::u16string_view group, int64_t epoch) override {
    return Write([&](ClusterDatabase& d) { return d.FinishMove(group, epoch); });
  }
  DWORD OnlineGroup(std::u16string_view group, std::u16string_view owner_if_none, bool* pending) override {
    return Write([&](ClusterDatabase& d) { return d.OnlineGroup(group, owner_if_none, pending); });
  }
  DWORD OfflineGroup(std::u16string_view group, bool* pending) override {
    return Write([&](ClusterDatabase& d) { return d.OfflineGroup(group, pending); });
  }

  DWORD CreateResource(std::u16string_view group, std::u16string_view resource, std::u16string_view type) override {
    return Write([&](ClusterDatabase& d) { return d.CreateResource(group, resource, type); });
  }
  DWORD GetResource(std::u16string_view resource, ResourceRecord* out) override {
    return Read([&](ClusterDatabase& d) { return d.GetResource(resource, out); });
  }
  DWORD ListResources(std::u16string_view group, std::vector<ResourceRecord>* out) override {
    return Read([&](ClusterDatabase& d) { return d.ListResources(group, out); });
  }
  DWORD DeleteResource(std::u16string_view resource) override {
    return Write([&](ClusterDatabase& d) { return d.DeleteResource(resource); });
  }
  DWORD RenameResource(std::u16string_view resource, std::u16string_view new_name) override {
    return Write([&](ClusterDatabase& d) { return d.RenameResource(resource, new_name); });
  }
  DWORD OnlineResource(std::u16string_view resource, std::u16string_view owner_if_none, bool* pending) override {
    return Write([&](ClusterDatabase& d) { return d.OnlineResource(resource, owner_if_none, pending); });
  }
  DWORD OfflineResource(std::u16string_view resource, bool* pending) override {
    return Write([&](ClusterDatabase& d) { return d.OfflineResource(resource, pending); });
  }
  DWORD ReportResourceState(std::u16string_view resource, std::u16string_view node, LONG state) override {
    return Write([&](ClusterDatabase& d) { return d.ReportResourceState(resource, node, state); });
  }
  DWORD AddDependency(std::u16string_view resource, std::u16string_view provider) override {
    return Write([&](ClusterDatabase& d) { return d.AddDependency(resource, provider); });
  }
  DWORD RemoveDependency(std::u16string_view resource, std::u16string_view provider) override {
    return Write([&](ClusterDatabase& d) { return d.RemoveDependency(resource, provider); });
  }
  DWORD ListDependencies(std::u16string_view resource, bool providers, std::vector<std::u16string>* out) override {
    return Read([&](ClusterDatabase& d) { return d.ListDependencies(resource, providers, out); });
  }
  DWORD AddPossibleOwner(std::u16string_view resource, std::u16string_view node) override {
    return Write([&](ClusterDatabase& d) { return d.AddPossibleOwner(resource, node); });
  }
  DWORD RemovePossibleOwner(std::u16string_view resource, std::u16string_view node) override {
    return Write([&](ClusterDatabase& d) { return d.RemovePossibleOwner(resource, node); });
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
    return Write([&](ClusterDatabase& d) { return d.NoteChange(filter, name); });
  }

  // The cluster registry is not kept in etcd by this store: the mirror's registry with a root that is
  // no key, so that every operation under it fails (ERROR_KEY_DELETED) rather than writing a registry
  // only this process would see.
  registry::Store& Registry() override { return mirror_->db().Registry(); }
  registry::KeyId RegistryRoot() override { return 0; }

 private:
  using Operation = std::function<DWORD(ClusterDatabase&)>;

  // Brings the mirror to etcd's newest state (mu_ held).
  DWORD Sync() {
    etcd::RangeResult r;
    if (DWORD e = client_->Range(rev_key_, "", &r)) return e;
    if (r.kvs.empty()) return ERROR_FILE_NOT_FOUND;
    if (!stale_ && r.kvs[0].mod_revision == rev_mod_) return ERROR_SUCCESS;
    etcd::TxnResult t;
    if (DWORD e = client_->Txn({}, {Op::Get(rev_key_), Op::Get(rows_, Client::PrefixEnd(rows_))}, {}, &t)) return e;
    if (t.ranges.size() != 2) return ERROR_INVALID_DATA;
    if (t.ranges[0].kvs.empty()) return ERROR_FILE_NOT_FOUND;
    std::map<std::string, std::string> tables;
    for (etcd::KeyValue& kv : t.ranges[1].kvs) tables[kv.key.substr(rows_.size())] = std::move(kv.value);
    stale_ = true;
    if (DWORD e = mirror_->Load(tables)) return e;
    tables_ = std::move(tables);
    rev_mod_ = t.ranges[0].kvs[0].mod_revision;
    stale_ = false;
    return ERROR_SUCCESS;
  }

  DWORD Read(const Operation& op) {
    std::lock_guard lock(mu_);
    if (DWORD e = Sync()) return e;
    return op(mirror_->db());
  }

  DWORD Write(const Operation& op) {
    std::lock_guard lock(mu_);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRetryForMs);
    for (int attempt = 0;; ++attempt) {
      if (DWORD e = Sync()) return e;
      DWORD result = op(mirror_->db());
      if (result != ERROR_SUCCESS) return result;  // a refusal: the mirror rolled it back
      bool committed = false;
      DWORD e = Commit(&committed);
      if (e != ERROR_SUCCESS) {
        stale_ = true;  // the mirror holds what may not be in etcd
        return e;
      }
      if (committed) return ERROR_SUCCESS;
      // Another node committed first: its state is loaded and the operation decides again on it.
      stale_ = true;
      if (std::chrono::steady_clock::now() > give_up) return ERROR_BUSY;
      std::uniform_int_distribution<int> pause(0, std::min(attempt, 20));
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(random_)));
    }
  }

  // Writes what the operation changed in the mirror, when the database is still at rev_mod_.
  DWORD Commit(bool* committed) {
    std::map<std::string, std::string> after;
    if (DWORD e = mirror_->Dump(&after)) return e;
    std::vector<ChangeRecord> log;
    if (DWORD e = mirror_->TakeChanges(&log)) return e;
    std::vector<Op> ops;
    for (const auto& [table, value] : after) {
      auto it = tables_.find(table);
      if (it == tables_.end() || it->second != value) ops.push_back(Op::Put(rows_ + table, value));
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
    ops.push_back(Op::Put(rev_key_, std::to_string(rev_mod_)));
    etcd::TxnResult t;
    if (DWORD e = client_->Txn({Compare::ModRevision(rev_key_, Compare::Result::kEqual, rev_mod_)}, ops, {}, &t)) return e;
    *committed = t.succeeded;
    if (t.succeeded) {
      tables_ = std::move(after);
      rev_mod_ = t.revision;
    }
    return ERROR_SUCCESS;
  }

  // The node's key attached to an etcd lease of the renewal's length, renewed with it.
  void KeepUpKey(std::u16string_view node, int64_t ttl_ms) {
    std::lock_guard lock(lease_mu_);
    const std::string fold = ToUtf8(FoldCase(node));
    int64_t& id = leases_[fold];
    if (id && client_->LeaseKeepAlive(id) == ERROR_SUCCESS) return;
    id = 0;
    int64_t granted = 0;
    if (client_->LeaseGrant(std::max<int64_t>(1, (ttl_ms + 999) / 1000), &granted) != ERROR_SUCCESS) return;
    if (client_->Put(up_ + fold, "", granted) == ERROR_SUCCESS) id = granted;
    else client_->LeaseRevoke(granted);
  }
  void DropUpKey(std::u16string_view node) {
    std::lock_guard lock(lease_mu_);
    auto it = leases_.find(ToUtf8(FoldCase(node)));
    if (it == leases_.end()) return;
    if (it->second) client_->LeaseRevoke(it->second);
    leases_.erase(it);
  }

  std::unique_ptr<Client> client_;
  const std::string rev_key_, rows_, log_, up_;
  std::mutex mu_;
  std::unique_ptr<Mirror> mirror_;
  std::map<std::string, std::string> tables_;  // the rows as etcd holds them at rev_mod_
  int64_t rev_mod_ = -1;
  bool stale_ = true;
  std::minstd_rand random_{std::random_device{}()};
  std::mutex lease_mu_;
  std::map<std::string, int64_t> leases_;  // node fold -> the etcd lease of its up key
};

}  // namespace

DWORD CreateEtcdDatabase(const std::vector<std::string>& endpoints, const std::string& prefix,
                         std::u16string_view cluster_name, const std::vector<std::u16string>& nodes) {
  const std::string p = NormalPrefix(prefix);
  if (p.empty() || endpoints.empty()) return ERROR_INVALID_PARAMETER;
  std::unique_ptr<Mirror> mirror;
  if (DWORD e = Mirror::Make(cluster_name, nodes, &mirror)) return e;
  std::map<std::string, std::string> tables;
  if (DWORD e = mirror->Dump(&tables)) return e;
  std::vector<Op> ops;
  for (const auto& [table, value] : tables) ops.push_back(Op::Put(p + "rows/" + table, value));
  ops.push_back(Op::Put(p + "rev", "0"));
  Client client(endpoints, kCallTimeoutMs);
  etcd::TxnResult t;
  // Formed only where nothing is: the version key absent and no leftover rows or log.
  const std::vector<Compare> empty{Compare::Version(p + "rev", Compare::Result::kEqual, 0)};
  if (DWORD e = client.Txn(empty, ops, {}, &t)) return e;
  return t.succeeded ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS;
}

std::unique_ptr<ClusterDatabase> OpenEtcdDatabase(const std::vector<std::string>& endpoints, const std::string& prefix,
                                                  DWORD* error) {
  DWORD e = ERROR_SUCCESS;
  std::unique_ptr<ClusterDatabase> db;
  const std::string p = NormalPrefix(prefix);
  if (p.empty() || endpoints.empty()) {
    e = ERROR_INVALID_PARAMETER;
  } else {
    std::unique_ptr<Mirror> mirror;
    e = Mirror::Make(u"MIRROR", {}, &mirror);
    if (e == ERROR_SUCCESS) {
      auto etcd_db = std::make_unique<EtcdClusterDatabase>(std::make_unique<Client>(endpoints, kCallTimeoutMs), p,
                                                           std::move(mirror));
      e = etcd_db->Open();
      if (e == ERROR_SUCCESS) db = std::move(etcd_db);
    }
  }
  if (error) *error = e;
  return db;
}

}  // namespace zhk::cluster
