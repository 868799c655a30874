// The registry store on SQLite.
//
// Layout of the file (schema version 1, PRAGMA user_version):
//   keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent, name, fold, write_time)
//     One row per key; the root "\REGISTRY" is id 1 with parent 0, "MACHINE" id 2 and "USER" id 3.
//     AUTOINCREMENT keeps ids of deleted keys from ever coming back, so a stale KeyId answers
//     ERROR_KEY_DELETED instead of reaching a newer key. UNIQUE(parent, fold) makes create-if-absent
//     race-free across processes and gives the index the enumeration walks.
//   vals(key, name, fold, type, data) PRIMARY KEY(key, fold)
//   events(record INTEGER PRIMARY KEY AUTOINCREMENT, time, source, type, category, event_id, strings, data)
//   Names are BLOBs: `name` UTF-16LE as first written, `fold` the case-folded name in UTF-16BE, so that
//   SQLite's byte-wise BLOB order is the folded names' code-unit order (the enumeration order).
//   Event strings are a BLOB of {u32 LE length in units, UTF-16LE units} per string.
//
// Every public operation holds mu_ and runs in one SQLite transaction; writers start theirs with BEGIN
// IMMEDIATE so that the write lock is taken (waiting up to the busy timeout) before anything is read,
// and no read-then-write upgrade can fail half-way.
#include "registry/store.h"

#include "registry/key_path.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/strings.h"

namespace zhk::registry {
namespace {

// Keeps a tree of registry keys, their values and an event log in one SQLite file that several
// processes may have open together. A typical operation locks the mutex, begins a Txn, runs
// private steps such as WalkPath or WriteValue and commits; an early return lets the Txn roll
// back, so a change is made whole or not at all. RootKey, QueryValue and CreateValueIfAbsent are
// built on other public operations and leave the locking to them. The functions at the end find
// the process's node store, open it on first use and hand a store's files to a group.
constexpr int kSchemaVersion = 1;
// RootKey answers with these ids without a query, and Init inserts the rows under the same ids, so
// they are part of the file format and cannot change for existing stores.
constexpr KeyId kMachineKey = 2;
constexpr KeyId kUserKey = 3;

// Only the low byte counts, so extended codes fall in with their base code: SQLITE_BUSY_SNAPSHOT
// is 517, and 517 & 0xFF is 5, SQLITE_BUSY. SQLITE_ROW and SQLITE_DONE both map to success, so a
// caller that needs a row, or needs none, must compare the raw code before it maps it.
DWORD MapSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_CORRUPT:
      return ERROR_REGISTRY_CORRUPT;
    case SQLITE_NOTADB:
      return ERROR_NOT_REGISTRY_FILE;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return ERROR_ACCESS_DENIED;
    case SQLITE_TOOBIG:
      return ERROR_INVALID_PARAMETER;
    case SQLITE_CANTOPEN:
      return ERROR_CANTOPEN;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

std::vector<std::uint8_t> Le(std::u16string_view s) {
  std::vector<std::uint8_t> out(s.size() * 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    out[2 * i] = std::uint8_t(s[i]);
    out[2 * i + 1] = std::uint8_t(s[i] >> 8);
  }
  return out;
}

// The high byte comes first so that a byte-wise comparison follows the code units. Folded units
// 0x00D7 and 0x0100 become 00 D7 and 01 00 and sort in that order; low byte first they would be D7
// 00 and 00 01 and sort the other way round. One unit folds to one unit, so the length stays the
// same.
std::vector<std::uint8_t> FoldedBe(std::u16string_view s) {
  std::vector<std::uint8_t> out(s.size() * 2);
  for (std::size_t i = 0; i < s.size(); ++i) {
    char16_t c = FoldCase(s[i]);
    out[2 * i] = std::uint8_t(c >> 8);
    out[2 * i + 1] = std::uint8_t(c);
  }
  return out;
}

// An odd last byte is dropped, so 5 bytes give 2 units. That matters because value data can have
// any length, whatever its type says.
std::u16string FromLe(const void* p, std::size_t bytes) {
  auto b = static_cast<const std::uint8_t*>(p);
  std::u16string out(bytes / 2, u'\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = char16_t(b[2 * i] | b[2 * i + 1] << 8);
  return out;
}

// "ab" becomes 02 00 00 00 61 00 62 00. The length in front, rather than a terminator, lets a
// string be empty or hold zero units.
std::vector<std::uint8_t> EncodeStrings(const std::vector<std::u16string>& strings) {
  std::vector<std::uint8_t> out;
  for (const auto& s : strings) {
    auto n = std::uint32_t(s.size());
    for (int k = 0; k < 4; ++k) out.push_back(std::uint8_t(n >> (8 * k)));
    auto le = Le(s);
    out.insert(out.end(), le.begin(), le.end());
  }
  return out;
}

// Decodes what EncodeStrings wrote; stops at the first entry that does not fit the blob.
std::vector<std::u16string> DecodeStrings(const std::uint8_t* p, std::size_t size) {
  std::vector<std::u16string> out;
  std::size_t at = 0;
  while (size - at >= 4) {
    std::uint32_t n = std::uint32_t(p[at]) | std::uint32_t(p[at + 1]) << 8 | std::uint32_t(p[at + 2]) << 16 |
                      std::uint32_t(p[at + 3]) << 24;
    at += 4;
    // Halving the bytes that are left, instead of doubling n, cannot overflow. A length of 3 with
    // 4 bytes left fails, as 3 > 2. The check also keeps `at` from passing size, so the unsigned
    // size - at in the loop condition never wraps.
    if (n > (size - at) / 2) break;
    out.push_back(FromLe(p + at, std::size_t(n) * 2));
    at += std::size_t(n) * 2;
  }
  return out;
}

bool ValidValueName(std::u16string_view name) { return name.size() <= kMaxValueNameLength; }

// The pointer does not own the store. The flag beside it tells "set by SetNodeStore, perhaps to
// null" from "not looked up yet", which a null pointer alone could not.
std::atomic<Store*> g_node_store{nullptr};
std::atomic<bool> g_node_store_set{false};
std::once_flag g_node_store_lookup;

}  // namespace

bool SplitKeyPath(std::u16string_view path, std::vector<std::u16string_view>* parts) {
  parts->clear();
  // An empty path has no components and names the parent key itself; WalkPath then returns the
  // parent unchanged.
  if (path.empty()) return true;
  // Just one separator is taken off: "A\B\" gives A and B, while "A\\" still ends in an empty
  // component and is refused, as is "\" alone. The parts are views into the caller's text, which
  // must outlive them.
  if (path.back() == u'\\') path.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find(u'\\', start);
    std::u16string_view part = path.substr(start, end == std::u16string_view::npos ? path.npos : end - start);
    if (part.empty() || part.size() > kMaxKeyNameLength) return false;
    parts->push_back(part);
    if (end == std::u16string_view::npos) return true;
    start = end + 1;
  }
}

// ---- Value ----

Value Value::Sz(std::u16string_view text) {
  Value v{REG_SZ, Le(text)};
  // The terminating zero unit is part of the stored data, so "AB" takes six bytes: 41 00 42 00 00
  // 00.
  v.data.push_back(0);
  v.data.push_back(0);
  return v;
}

Value Value::ExpandSz(std::u16string_view text) {
  Value v = Sz(text);
  v.type = REG_EXPAND_SZ;
  return v;
}

// Each text gets its own zero unit and one more ends the list: {"a", "b"} is a 0 b 0 0, ten bytes,
// and an empty list is a single zero unit. An empty text among the others reads back as the end of
// the list in AsMultiString.
Value Value::MultiSz(const std::vector<std::u16string>& texts) {
  Value v{REG_MULTI_SZ, {}};
  for (const auto& t : texts) {
    auto le = Le(t);
    v.data.insert(v.data.end(), le.begin(), le.end());
    v.data.push_back(0);
    v.data.push_back(0);
  }
  v.data.push_back(0);
  v.data.push_back(0);
  return v;
}

// Shifts rather than a memory copy fix the byte order on every host: 0x01020304 is stored as 04 03
// 02 01.
Value Value::Dword(std::uint32_t x) {
  return Value{REG_DWORD, {std::uint8_t(x), std::uint8_t(x >> 8), std::uint8_t(x >> 16), std::uint8_t(x >> 24)}};
}

Value Value::Qword(std::uint64_t x) {
  Value v{REG_QWORD, std::vector<std::uint8_t>(8)};
  for (int i = 0; i < 8; ++i) v.data[i] = std::uint8_t(x >> (8 * i));
  return v;
}

Value Value::Binary(const void* bytes, std::size_t size) {
  auto p = static_cast<const std::uint8_t*>(bytes);
  return Value{REG_BINARY, std::vector<std::uint8_t>(p, p + size)};
}

Value Value::Binary(std::vector<std::uint8_t> bytes) { return Value{REG_BINARY, std::move(bytes)}; }

bool Value::AsString(std::u16string* out) const {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  // Text ends at the first zero unit, or at the end of the data when there is none. A
  // REG_EXPAND_SZ comes back as stored, with its variables unexpanded.
  std::u16string s = FromLe(data.data(), data.size());
  *out = s.substr(0, s.find(u'\0'));
  return true;
}

bool Value::AsMultiString(std::vector<std::u16string>* out) const {
  if (type != REG_MULTI_SZ) return false;
  std::u16string s = FromLe(data.data(), data.size());
  out->clear();
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find(u'\0', start);
    if (end == start) break;  // the empty string that ends the list
    // Data without its final zeros is still read: "a", zero, "b" gives both texts, and start then
    // lies past the end and stops the loop.
    if (end == std::u16string::npos) end = s.size();
    out->push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

bool Value::AsDword(std::uint32_t* out) const {
  // Raw binary of exactly four bytes is accepted as a number too; any other size is refused, so
  // the four reads below stay inside the data.
  if ((type != REG_DWORD && type != REG_BINARY) || data.size() != 4) return false;
  *out = std::uint32_t(data[0]) | std::uint32_t(data[1]) << 8 | std::uint32_t(data[2]) << 16 |
         std::uint32_t(data[3]) << 24;
  return true;
}

bool Value::AsQword(std::uint64_t* out) const {
  if ((type != REG_QWORD && type != REG_BINARY) || data.size() != 8) return false;
  std::uint64_t x = 0;
  for (int i = 7; i >= 0; --i) x = x << 8 | data[i];
  *out = x;
  return true;
}

// The node's store: one SQLite file.
class SqliteStore final : public Store {
 public:
  ~SqliteStore() override;
  DWORD Init(const std::string& path, const StoreOptions& options);

  const std::string& path() const override { return path_; }
  DWORD RootKey(Root root, KeyId* key) override;
  DWORD OpenKey(KeyId parent, std::u16string_view subkey, KeyId* key) override;
  DWORD CreateKey(KeyId parent, std::u16string_view subkey, KeyId* key, bool* created) override;
  DWORD DeleteKey(KeyId parent, std::u16string_view subkey, bool tree) override;
  DWORD QueryKeyInfo(KeyId key, KeyInfo* info) override;
  DWORD KeyPath(KeyId key, std::u16string* path) override;
  DWORD EnumKey(KeyId key, std::uint32_t index, std::u16string* name, std::int64_t* last_write_time) override;
  DWORD GetValue(KeyId key, std::u16string_view name, Value* value) override;
  using Store::SetValue;
  DWORD SetValue(KeyId key, std::u16string_view name, const Value& value) override;
  DWORD DeleteValue(KeyId key, std::u16string_view name) override;
  DWORD EnumValue(KeyId key, std::uint32_t index, NamedValue* value) override;
  DWORD CompareAndSetValue(KeyId key, std::u16string_view name, const Value* expected, const Value* desired,
                           bool* swapped, Value* current, bool* current_present) override;
  DWORD Flush() override;
  std::int64_t AppendEvent(const EventRecord& event) override;
  std::vector<EventRecord> ReadEvents(std::int64_t after_record) override;
  DWORD ClearEvents() override;
  void FailStepForTest(int n) override;

 private:
  struct Stmt;
  class Txn;
  DWORD Exec(const char* sql);
  DWORD Prepare(const char* sql, Stmt* stmt);
  int Step(sqlite3_stmt* stmt);
  DWORD ReadSchemaVersion(std::int64_t* version);
  DWORD KeyExists(KeyId key);
  DWORD FindChild(KeyId parent, std::u16string_view name, KeyId* child);
  DWORD WalkPath(KeyId parent, std::u16string_view path, bool create, KeyId* key, bool* created);
  DWORD DeleteTree(KeyId key);
  DWORD ReadValue(KeyId key, std::u16string_view name, Value* value, bool* present);
  DWORD WriteValue(KeyId key, std::u16string_view name, const Value& value);
  DWORD RemoveValue(KeyId key, std::u16string_view name, bool* removed);
  DWORD Touch(KeyId key);

  // Guards the connection, which is opened without SQLite's own mutex, and the test countdown. It
  // is not recursive, so a method that holds it must not call a public method that locks it.
  std::mutex mu_;
  sqlite3* db_ = nullptr;
  std::string path_;
  StoreOptions options_;
  // Steps left until the simulated failure; 0 means none is planned.
  int fail_step_ = 0;
};

// ---- statements and transactions ----

struct SqliteStore::Stmt {
  // Owned, and null until Prepare succeeds; finalizing null does nothing, so a failed Prepare
  // needs no clean-up. Statements are declared after their Txn and so are finalized before it can
  // roll back.
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
  // Parameters count from 1, while the columns read by the Col functions count from 0.
  void Int(int i, std::int64_t v) { sqlite3_bind_int64(s, i, v); }
  // Binds a BLOB, empty ones included (a null pointer would bind SQL NULL).
  void Blob(int i, const std::vector<std::uint8_t>& b) {
    static const std::uint8_t kEmpty = 0;
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, which is why callers may pass
    // temporaries such as Le(name).
    sqlite3_bind_blob(s, i, b.empty() ? &kEmpty : b.data(), int(b.size()), SQLITE_TRANSIENT);
  }
  std::int64_t ColInt(int i) { return sqlite3_column_int64(s, i); }
  std::vector<std::uint8_t> ColBlob(int i) {
    auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, i));
    int n = sqlite3_column_bytes(s, i);
    // SQLite answers a null pointer for a BLOB of length zero, which becomes an empty vector here.
    return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>{};
  }
  std::u16string ColName(int i) {
    auto b = ColBlob(i);
    return FromLe(b.data(), b.size());
  }
};

// One transaction; rolled back unless committed.
class SqliteStore::Txn {
 public:
  explicit Txn(SqliteStore* store) : store_(store) {}
  // Runs while mu_ is still held, because operations declare their lock before the Txn. A COMMIT
  // that failed leaves open_ set and is rolled back here too. The rollback bypasses Step, so a
  // simulated failure cannot hit it.
  ~Txn() {
    if (open_) sqlite3_exec(store_->db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  // A plain BEGIN takes no lock until the first read; from then on the reads of the transaction
  // see one snapshot, whatever other processes commit.
  DWORD Begin(bool write) {
    DWORD e = store_->Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
    open_ = e == ERROR_SUCCESS;
    return e;
  }
  DWORD Commit() {
    DWORD e = store_->Exec("COMMIT");
    if (e == ERROR_SUCCESS) open_ = false;
    return e;
  }

 private:
  SqliteStore* store_;
  bool open_ = false;
};

int SqliteStore::Step(sqlite3_stmt* stmt) {
  // With n = 3 the next two steps run and the third answers SQLITE_IOERR without running; the
  // count is then 0 and later steps work again. BEGIN and COMMIT go through Exec and count as
  // steps, so a test can make any stage of an operation fail.
  if (fail_step_ > 0 && --fail_step_ == 0) return SQLITE_IOERR;
  return sqlite3_step(stmt);
}

DWORD SqliteStore::Prepare(const char* sql, Stmt* stmt) {
  return MapSqlite(sqlite3_prepare_v2(db_, sql, -1, &stmt->s, nullptr));
}

DWORD SqliteStore::Exec(const char* sql) {
  Stmt st;
  if (DWORD e = Prepare(sql, &st)) return e;
  int rc = Step(st.s);
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? ERROR_SUCCESS : MapSqlite(rc);
}

void SqliteStore::FailStepForTest(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_step_ = n;
}

// ---- opening ----

std::unique_ptr<Store> Store::Open(const std::string& path, const StoreOptions& options, DWORD* error) {
  std::unique_ptr<SqliteStore> store(new SqliteStore());
  DWORD e = store->Init(path, options);
  if (error) *error = e;
  // Destroying the store here also closes the connection of an Init that failed half-way; closing
  // a null handle is harmless.
  if (e != ERROR_SUCCESS) return nullptr;
  return store;
}

SqliteStore::~SqliteStore() { sqlite3_close_v2(db_); }

DWORD SqliteStore::Init(const std::string& path, const StoreOptions& options) {
  path_ = path;
  options_ = options;
  // A store this call makes is its owner's alone from the start, whatever the umask (its log and
  // index take its mode): another user who opened it before its owner shares it (ShareStoreWithGroup)
  // would keep the descriptor, and with it everything written later.
  if (const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); fd >= 0) {
    // The umask can take bits away from the mode given to open, even the owner's; fchmod sets
    // exactly 0600. When the file already exists, O_EXCL makes the open fail, this block is
    // skipped and the mode stays as it is.
    const bool owner_only = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    if (!owner_only) {
      ::unlink(path.c_str());
      return ERROR_ACCESS_DENIED;
    }
  }
  // An empty file, such as the one just made, counts as a new database for SQLite. NOMUTEX is
  // enough because mu_ lets one thread at a time use the connection.
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) return MapSqlite(rc);
  // Set before anything else runs, so that later statements wait for another process's lock
  // instead of failing at once.
  sqlite3_busy_timeout(db_, options.busy_timeout_ms);

  // Switching to WAL needs a moment of exclusive access; processes opening a fresh store together may
  // find it taken, and that pragma does not always go through the busy handler.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.busy_timeout_ms);
  while (true) {
    Stmt st;
    if (DWORD e = Prepare("PRAGMA journal_mode=WAL", &st)) {
      if (e != ERROR_BUSY || std::chrono::steady_clock::now() > deadline) return e;
    } else {
      rc = sqlite3_step(st.s);
      if (rc == SQLITE_ROW) {
        auto mode = reinterpret_cast<const char*>(sqlite3_column_text(st.s, 0));
        if (!mode || std::strcmp(mode, "wal") != 0) return ERROR_REGISTRY_IO_FAILED;
        break;
      }
      if (MapSqlite(rc) != ERROR_BUSY || std::chrono::steady_clock::now() > deadline) return MapSqlite(rc);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The write-ahead log and its index stay when the last connection closes, so that a user who may
  // only read the file (the node's administrators) can read it while no other process has it open.
  int persist = 1;
  sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  // In WAL mode FULL syncs the log at every commit. NORMAL leaves that to checkpoints, so a power
  // loss can take back the latest commits but does not damage the file.
  if (DWORD e = Exec(options.durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL")) return e;

  // Read the format version first without the write lock, so that opening an existing store does not
  // wait for another process's writer; a fresh file is set up under the write lock.
  std::int64_t version = 0;
  if (DWORD e = ReadSchemaVersion(&version)) return e;
  if (version > kSchemaVersion) return ERROR_NOT_REGISTRY_FILE;  // written by a newer release
  if (version == kSchemaVersion) return ERROR_SUCCESS;
  Txn txn(this);
  if (DWORD e = txn.Begin(true)) return e;
  if (DWORD e = ReadSchemaVersion(&version)) return e;  // another process may have set it up meanwhile
  if (version > kSchemaVersion) return ERROR_NOT_REGISTRY_FILE;
  // 0 is what SQLite reports for a file whose version was never set. Tables, root keys and version
  // number are written in one transaction, so another process finds either nothing or a complete
  // store.
  if (version == 0) {
    static const char* const kSchema[] = {
        "CREATE TABLE keys(id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL, name BLOB NOT NULL,"
        " fold BLOB NOT NULL, write_time INTEGER NOT NULL, UNIQUE(parent, fold))",
        "CREATE TABLE vals(key INTEGER NOT NULL, name BLOB NOT NULL, fold BLOB NOT NULL, type INTEGER NOT NULL,"
        " data BLOB NOT NULL, PRIMARY KEY(key, fold)) WITHOUT ROWID",
        "CREATE TABLE events(record INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER NOT NULL, source BLOB NOT NULL,"
        " type INTEGER NOT NULL, category INTEGER NOT NULL, event_id INTEGER NOT NULL, strings BLOB NOT NULL,"
        " data BLOB NOT NULL)",
    };
    for (const char* sql : kSchema) {
      if (DWORD e = Exec(sql)) return e;
    }
    struct Root {
      KeyId id, parent;
      const char16_t* name;
    } roots[] = {{kRegistryKey, 0, u"REGISTRY"}, {kMachineKey, kRegistryKey, u"MACHINE"}, {kUserKey, kRegistryKey, u"USER"}};
    for (const auto& r : roots) {
      Stmt ins;
      // The ids are given explicitly here. AUTOINCREMENT goes on from the highest id used, so the
      // first key created later gets id 4.
      if (DWORD e = Prepare("INSERT INTO keys(id, parent, name, fold, write_time) VALUES (?, ?, ?, ?, ?)", &ins)) return e;
      ins.Int(1, r.id);
      ins.Int(2, r.parent);
      ins.Blob(3, Le(r.name));
      ins.Blob(4, FoldedBe(r.name));
      ins.Int(5, GetClock().SystemTime());
      if (int s = Step(ins.s); s != SQLITE_DONE) return MapSqlite(s);
    }
    if (DWORD e = Exec("PRAGMA user_version = 1")) return e;
  }
  return txn.Commit();
}

// ---- internal steps (mu_ held, inside a transaction) ----

DWORD SqliteStore::ReadSchemaVersion(std::int64_t* version) {
  Stmt ver;
  if (DWORD e = Prepare("PRAGMA user_version", &ver)) return e;
  int rc = Step(ver.s);
  if (rc != SQLITE_ROW) return MapSqlite(rc);
  *version = ver.ColInt(0);
  return ERROR_SUCCESS;
}

// An id without a row answers ERROR_KEY_DELETED. The tables declare no foreign key, so writers
// call this first; otherwise a value could be stored under a key that is gone.
DWORD SqliteStore::KeyExists(KeyId key) {
  Stmt st;
  if (DWORD e = Prepare("SELECT 1 FROM keys WHERE id = ?", &st)) return e;
  st.Int(1, key);
  int rc = Step(st.s);
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  return rc == SQLITE_DONE ? ERROR_KEY_DELETED : MapSqlite(rc);
}

DWORD SqliteStore::FindChild(KeyId parent, std::u16string_view name, KeyId* child) {
  Stmt st;
  if (DWORD e = Prepare("SELECT id FROM keys WHERE parent = ? AND fold = ?", &st)) return e;
  st.Int(1, parent);
  // Comparing folded names makes the lookup ignore case, and the UNIQUE(parent, fold) index serves
  // it directly.
  st.Blob(2, FoldedBe(name));
  int rc = Step(st.s);
  if (rc == SQLITE_ROW) {
    *child = st.ColInt(0);
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : MapSqlite(rc);
}

DWORD SqliteStore::Touch(KeyId key) {
  Stmt st;
  if (DWORD e = Prepare("UPDATE keys SET write_time = ? WHERE id = ?", &st)) return e;
  st.Int(1, GetClock().SystemTime());
  st.Int(2, key);
  int rc = Step(st.s);
  return rc == SQLITE_DONE ? ERROR_SUCCESS : MapSqlite(rc);
}

// Follows path down from parent one component at a time. With create, missing components are
// inserted on the way: for "A\B\C" where only A exists, B and C are added, A and B get a new write
// time, and created becomes true at the last part. Those rows last only if the caller commits.
DWORD SqliteStore::WalkPath(KeyId parent, std::u16string_view path, bool create, KeyId* key, bool* created) {
  if (created) *created = false;
  std::vector<std::u16string_view> parts;
  if (!SplitKeyPath(path, &parts)) return ERROR_INVALID_PARAMETER;
  // Checked before the walk so that a deleted parent answers ERROR_KEY_DELETED instead of looking
  // like a missing subkey, and so that nothing is created below it.
  if (DWORD e = KeyExists(parent)) return e;
  KeyId at = parent;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    KeyId child = 0;
    DWORD e = FindChild(at, parts[i], &child);
    if (e == ERROR_FILE_NOT_FOUND && create) {
      Stmt ins;
      if (DWORD p = Prepare("INSERT INTO keys(parent, name, fold, write_time) VALUES (?, ?, ?, ?)", &ins)) return p;
      ins.Int(1, at);
      ins.Blob(2, Le(parts[i]));
      ins.Blob(3, FoldedBe(parts[i]));
      ins.Int(4, GetClock().SystemTime());
      if (int rc = Step(ins.s); rc != SQLITE_DONE) return MapSqlite(rc);
      // The last row id belongs to this connection, and mu_ is held, so it is the id of the row
      // just inserted.
      child = sqlite3_last_insert_rowid(db_);
      if (DWORD t = Touch(at)) return t;
      if (created && i + 1 == parts.size()) *created = true;
    } else if (e != ERROR_SUCCESS) {
      return e;
    }
    at = child;
  }
  *key = at;
  return ERROR_SUCCESS;
}

// Deletes the key and everything below it, however deep. Values must go first: both statements
// find the subtree through the rows of keys. With keys 5, 8 below 5 and 9 below 8, deleting the
// keys first would leave the second query only id 5, and the values of 8 and 9 would stay behind.
DWORD SqliteStore::DeleteTree(KeyId key) {
  static const char* const kSql[] = {
      "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id)"
      " DELETE FROM vals WHERE key IN (SELECT id FROM sub)",
      "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent = sub.id)"
      " DELETE FROM keys WHERE id IN (SELECT id FROM sub)",
  };
  for (const char* sql : kSql) {
    Stmt st;
    if (DWORD e = Prepare(sql, &st)) return e;
    st.Int(1, key);
    if (int rc = Step(st.s); rc != SQLITE_DONE) return MapSqlite(rc);
  }
  return ERROR_SUCCESS;
}

// A missing value is not an error here: the result is success with present false and value
// untouched. Each caller decides what absence means; GetValue reports it, CompareAndSetValue
// compares with it.
DWORD SqliteStore::ReadValue(KeyId key, std::u16string_view name, Value* value, bool* present) {
  *present = false;
  Stmt st;
  if (DWORD e = Prepare("SELECT type, data FROM vals WHERE key = ? AND fold = ?", &st)) return e;
  st.Int(1, key);
  st.Blob(2, FoldedBe(name));
  int rc = Step(st.s);
  if (rc == SQLITE_ROW) {
    value->type = ULONG(st.ColInt(0));
    value->data = st.ColBlob(1);
    *present = true;
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_SUCCESS : MapSqlite(rc);
}

DWORD SqliteStore::WriteValue(KeyId key, std::u16string_view name, const Value& value) {
  Stmt st;
  // The name keeps the spelling it was first written with.
  if (DWORD e = Prepare("INSERT INTO vals(key, name, fold, type, data) VALUES (?, ?, ?, ?, ?)"
                        " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data",
                        &st)) {
    return e;
  }
  st.Int(1, key);
  st.Blob(2, Le(name));
  st.Blob(3, FoldedBe(name));
  st.Int(4, value.type);
  st.Blob(5, value.data);
  if (int rc = Step(st.s); rc != SQLITE_DONE) return MapSqlite(rc);
  // The key's write time moves at every write, even when the new data equals the old.
  return Touch(key);
}

// sqlite3_changes counts the rows of the DELETE just run, which tells a removed value from one
// that was not there. In the second case the key keeps its write time.
DWORD SqliteStore::RemoveValue(KeyId key, std::u16string_view name, bool* removed) {
  Stmt st;
  if (DWORD e = Prepare("DELETE FROM vals WHERE key = ? AND fold = ?", &st)) return e;
  st.Int(1, key);
  st.Blob(2, FoldedBe(name));
  if (int rc = Step(st.s); rc != SQLITE_DONE) return MapSqlite(rc);
  *removed = sqlite3_changes(db_) > 0;
  return *removed ? Touch(key) : ERROR_SUCCESS;
}

// ---- keys ----

DWORD SqliteStore::RootKey(Root root, KeyId* key) {
  switch (root) {
    case Root::LocalMachine:
      *key = kMachineKey;
      return ERROR_SUCCESS;
    case Root::Users:
      *key = kUserKey;
      return ERROR_SUCCESS;
    case Root::ClassesRoot:
    case Root::CurrentUser: {
      KeyId parent = root == Root::ClassesRoot ? kMachineKey : kUserKey;
      std::u16string_view sub = root == Root::ClassesRoot ? u"SOFTWARE\\Classes" : u".DEFAULT";
      // These two roots are ordinary keys, made when first asked for. Trying OpenKey first spares
      // the write lock once they exist. If another process creates the key between the two calls,
      // CreateKey simply opens it. Both lock mu_ themselves, so it must not be held here.
      DWORD e = OpenKey(parent, sub, key);
      return e == ERROR_FILE_NOT_FOUND ? CreateKey(parent, sub, key, nullptr) : e;
    }
  }
  return ERROR_INVALID_PARAMETER;
}

DWORD SqliteStore::OpenKey(KeyId parent, std::u16string_view subkey, KeyId* key) {
  std::lock_guard<std::mutex> lock(mu_);
  Txn txn(this);
  if (DWORD e = txn.Begin(false)) return e;
  // The result goes into a local and is handed over after the commit, so the caller's key is
  // unchanged on failure.
  KeyId found = 0;
  if (DWORD e = WalkPath(parent, subkey, false, &found, nullptr)) return e;
  if (DWORD e = txn.Commit()) return e;
  *key = found;
  return ERROR_SUCCESS;
}

// Opens the key when it already exists; created tells the two cases apart. A failure at any
// component rolls back the ones inserted before it, so no partial path is left.
DWORD SqliteStore::CreateKey(KeyId parent, std::u16string_view subkey, KeyId* key, bool* created) {
  std::lock_guard<std::mutex> lock(mu_);
  Txn txn(this);
  if (DWORD e = txn.Begin(true)) return e;
  KeyId found = 0;
  bool made = false;
  if (DWORD e = WalkPath(parent, subkey, true, &found, &made)) return e;
  if (DWORD e = txn.Commit()) return e;
  *key = found;
  if (created) *created = made;
  return ERROR_SUCCESS;
}

DWORD SqliteStore::DeleteKey(KeyId parent, std::u16string_view subkey, bool tree) {
  std::lock_guard<std::mutex> lock(mu_);
  Txn txn(this);
  if (DWORD e = txn.Begin(true)) return e;
  KeyId target = 0;
  if (DWORD e = WalkPath(parent, subkey, false, &target, nullptr)) return e;
  // Tested on the resolved id, so every spelling is caught, "machine" as well as an empty subkey
  // on the root itself. An empty subkey on any other key deletes that key.
  if (target == kRegistryKey || target == kMachineKey || target == kUserKey) return ERROR_ACCESS_DENIED;
  Stmt st;
  // One query fetches the parent, needed for its write time once the row is gone, and whether any
  // subkey exists.
  if (DWORD e = Prepare("SELECT parent, EXISTS(SELECT 1 FROM keys WHERE parent = ?1) FROM keys WHERE id = ?1", &st)) return e;
  st.Int(1, target);
  if (int rc = Step(st.s); rc != SQLITE_ROW) return MapSqlite(rc);
  KeyId up = st.ColInt(0);
  // Only subkeys stand in the way without tree; a key that merely has values is deleted along with
  // them.
  if (st.ColInt(1) && !tree) return ERROR_ACCESS_DENIED;
  if (DWORD e = DeleteTree(target)) return e;
  if (DWORD e = Touch(up)) return e;
  return txn.Commit();
}

DWORD SqliteStore::QueryKeyInfo(KeyId key, KeyInfo* info) {
  std::lock_guard<std::mutex> lock(mu_);
  // One read transaction spans the three queries, so the name, the counts and the maximum lengths
  // describe the same moment.
  Txn txn(this);
  if (DWORD e = txn.Begin(false)) return e;
  KeyInfo out;
  {
    Stmt st;
    if (DWORD e = Prepare("SELECT name, write_time FROM keys WHERE id = ?", &st)) return e;
    st.Int(1, key);
    int rc = Step(st.s);
    if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
    if (rc != SQLITE_ROW) return MapSqlite(rc);
    out.name = st.ColName(0);
    out.last_write_time = st.ColInt(1);
  }
  {
    Stmt st;
    // max over no rows is NULL, which coalesce turns into 0. Names are BLOBs, so length counts
    // bytes and is halved below: "SOFTWARE" has 16 bytes and reports 8.
    if (DWORD e = Prepare("SELECT count(*), coalesce(max(length(name)), 0) FROM keys WHERE parent = ?", &st)) return e;
    st.Int(1, key);
    if (int rc = Step(st.s); rc != SQLITE_ROW) return MapSqlite(rc);
    out.subkeys = std::uint32_t(st.ColInt(0));
    out.max_subkey_name = std::uint32_t(st.ColInt(1) / 2);
  }
  {
    Stmt st;
    if (DWORD e = Prepare("SELECT count(*), coalesce(max(length(name)), 0), coalesce(max(length(data)), 0)"
                          " FROM vals WHERE key = ?",
                          &st)) {
      return e;
    }
    st.Int(1, key);
    if (int rc = Step(st.s); rc != SQLITE_ROW) return MapSqlite(rc);
    out.values = std::uint32_t(st.ColInt(0));
    out.max_value_name = std::uint32_t(st.ColInt(1) / 2);
    // Data size stays in bytes, unlike the name lengths.
    out.max_value_data = std::uint32_t(st.ColInt(2));
  }
  if (DWORD e = txn.Commit()) return e;
  *info = std::move(out);
  return ERROR_SUCCESS;
}

DWORD SqliteStore::KeyPath(KeyId key, std::u16string* path) {
  std::lock_guard<std::mutex> lock(mu_);
  Txn txn(this);
  if (DWORD e = txn.Begin(false)) return e;
  std::vector<std::u16string> names;
  KeyId at = key;
  // Climbs from the key to the root, whose parent is 0, and so collects the names leaf first. For
  // id 2 that is MACHINE, then REGISTRY, and the reversed join below gives "\REGISTRY\MACHINE".
  // Key 0 never enters the loop and gives an empty path.
  while (at != 0) {
    Stmt st;
    if (DWORD e = Prepare("SELECT parent, name FROM keys WHERE id = ?", &st)) return e;
    st.Int(1, at);
    int rc = Step(st.s);
    if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
    if (rc != SQLITE_ROW) return MapSqlite(rc);
    names.push_back(st.ColName(1));
    at = st.ColInt(0);
    if (names.size() > 100000) return ERROR_REGISTRY_CORRUPT;  // a cycle
  }
  if (DWORD e = txn.Commit()) return e;
  path->clear();
  for (auto it = names.rbegin(); it != names.rend(); ++it) *path += u"\\" + *it;
  return ERROR_SUCCESS;
}

DWORD SqliteStore::EnumKey(KeyId key, std::uint32_t index, std::u16string* name, std::int64_t* last_write_time) {
  std::lock_guard<std::mutex> lock(mu_);
  Txn txn(this);
  if (DWORD e = txn.Begin(false)) return e;
  // Without this check a deleted key would look like one with no subkeys and answer
  // ERROR_NO_MORE_ITEMS.
  if (DWORD e = KeyExists(key)) return e;
  Stmt st;
  // The index is a position in the folded-name order at this moment, not a lasting handle. After
  // entry 0 is deleted, the old entry 1 is entry 0, so a caller that deletes while it enumerates
  // must not advance the index.
  if (DWORD e = Prepare("SELECT name, write_time FROM keys WHERE parent = ? ORDER BY fold LIMIT 1 OFFSET ?", &st)) return e;
  st.Int(1, key);
  st.Int(2, index);
  int rc = Step(st.s);
  if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (rc != SQLITE_ROW) return MapSqlite(rc);
  *name = st.ColName(0);
  if (last_write_time) *last_write_time = st.ColInt(1);
  return txn.Commit();
}

// ---- values ----

DWORD SqliteStore::GetValue(KeyId key, std::u16string_view name, Value* value) {
  if (!ValidValueName(name)) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(mu_);
  Txn txn(this);
  if (DWORD e = txn.Begin(false)) return e;
  if (DWORD e = KeyExists(key)) return e;
  Value v;
  bool present = false;
  if (DWORD e = ReadValue(key, name, &v, &present)) return e;
  if (!present) return ERROR_FILE_NOT_FOUND;
  if (DWORD e = txn.Commit()) return e;
  *value = std::move(v);
  return ERROR_SUCCESS;
}

// Lets a caller ask for the size first and fetch the data after. For a REG_DWORD, a null data sets
// *size to 4 and succeeds; a buffer of 2 bytes sets *size to 4, copies nothing and answers
// ERROR_MORE_DATA. The two calls are separate transactions, so the value can grow in between and
// the caller must be ready to try again.
DWORD Store::QueryValue(KeyId key, std::u16string_view name, ULONG* type, void* data, ULONG* size) {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  Value v;
  if (DWORD e = GetValue(key, name, &v)) return e;
  if (type) *type = v.type;
  if (!size) return ERROR_SUCCESS;
  ULONG needed = ULONG(v.data.size());
  if (!data) {
    *size = needed;
    return ERROR_SUCCESS;
  }
  if (*size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  // Empty data may have a null pointer, which memcpy must not be given even for zero bytes.
  if (needed) std::memcpy(data, v.data.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

DWORD Store::SetValue(KeyId key, std::u16string_view name, ULONG type, const void* data, std::size_t size) {
  // Null data is allowed with size 0 and stores an empty value of the given type.
  if (size && !data) return ERROR_INVALID_PARAMETER;
  auto p = static_cast<const std::uint8_t*>(data);
  return SetValue(key, name, Value{type, std::vector<std::uint8_t>(p, p + size)});
}

DWORD SqliteStore::SetValue(KeyId key, std::u16string_view name, const Value& value) {
  // Limits are checked before the lock and the transaction, so a refused call never waits for
  // another writer.
  if (!ValidValueName(name) || value.data.size() > kMaxValueDataSize) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(mu_);
  Txn txn(this);
  if (DWORD e = txn.Begin(true)) return e;
  if (DWORD e = KeyExists(key)) return e;
  if (DWORD e = WriteValue(key, name, value)) return e;
  return txn.Commit();
}

DWORD SqliteStore::DeleteValue(KeyId key, std::u16string_view name) {
  if (!ValidValueName(name)) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(mu_);
  Txn txn(this);
  if (DWORD e = txn.Begin(true)) return e;
  if (DWORD e = KeyExists(key)) return e;
  bool removed = false;
  if (DWORD e = RemoveValue(key, name, &removed)) return e;
  // Nothing was changed, so leaving without a commit only gives up the write lock.
  if (!removed) return ERROR_FILE_NOT_FOUND;
  return txn.Commit();
}

DWORD SqliteStore::EnumValue(KeyId key, std::uint32_t index, NamedValue* value) {
  std::lock_guard<std::mutex> lock(mu_);
  Txn txn(this);
  if (DWORD e = txn.Begin(false)) return e;
  if (DWORD e = KeyExists(key)) return e;
  Stmt st;
  // Values come in folded-name order, not in the order they were written. As with EnumKey, the
  // index is a position that shifts when values are added or removed.
  if (DWORD e = Prepare("SELECT name, type, data FROM vals WHERE key = ? ORDER BY fold LIMIT 1 OFFSET ?", &st)) return e;
  st.Int(1, key);
  st.Int(2, index);
  int rc = Step(st.s);
  if (rc == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (rc != SQLITE_ROW) return MapSqlite(rc);
  NamedValue out;
  out.name = st.ColName(0);
  out.value.type = ULONG(st.ColInt(1));
  out.value.data = st.ColBlob(2);
  if (DWORD e = txn.Commit()) return e;
  *value = std::move(out);
  return ERROR_SUCCESS;
}

// A null expected value means "must be absent", so an existing value is left alone. That case is
// still ERROR_SUCCESS, with created false.
DWORD Store::CreateValueIfAbsent(KeyId key, std::u16string_view name, const Value& value, bool* created) {
  bool swapped = false;
  DWORD e = CompareAndSetValue(key, name, nullptr, &value, &swapped);
  if (e == ERROR_SUCCESS && created) *created = swapped;
  return e;
}

// Null expected asks for absence and null desired asks for deletion. With 1 stored, expecting 1
// and desiring 2 stores 2, sets swapped and returns 1 in current. A mismatch is also
// ERROR_SUCCESS, so callers must look at swapped. The write lock is taken before the read, so no
// other process can change the value in between.
DWORD SqliteStore::CompareAndSetValue(KeyId key, std::u16string_view name, const Value* expected, const Value* desired,
                                bool* swapped, Value* current, bool* current_present) {
  if (!ValidValueName(name) || (desired && desired->data.size() > kMaxValueDataSize)) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(mu_);
  Txn txn(this);
  if (DWORD e = txn.Begin(true)) return e;
  if (DWORD e = KeyExists(key)) return e;
  Value found;
  bool present = false;
  if (DWORD e = ReadValue(key, name, &found, &present)) return e;
  bool match = expected ? (present && found == *expected) : !present;
  if (match) {
    if (desired) {
      if (DWORD e = WriteValue(key, name, *desired)) return e;
    } else if (present) {
      bool removed = false;
      if (DWORD e = RemoveValue(key, name, &removed)) return e;
    }
  }
  if (DWORD e = txn.Commit()) return e;
  if (swapped) *swapped = match;
  // Reports what was there before the call, also after a swap, so a caller that lost can try again
  // with the value it now knows.
  if (current) *current = present ? std::move(found) : Value{};
  if (current_present) *current_present = present;
  return ERROR_SUCCESS;
}

// Runs without a Txn, because SQLite refuses a checkpoint while the same connection is inside a
// transaction.
DWORD SqliteStore::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  // A full checkpoint writes the log into the main file and syncs both.
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
  return MapSqlite(rc);
}

// ---- event log ----

std::int64_t SqliteStore::AppendEvent(const EventRecord& event) {
  std::lock_guard<std::mutex> lock(mu_);
  Txn txn(this);
  // Any failure answers -1 and rolls back, so an event is never half stored.
  if (txn.Begin(true)) return -1;
  Stmt st;
  if (Prepare("INSERT INTO events(time, source, type, category, event_id, strings, data) VALUES (?, ?, ?, ?, ?, ?, ?)",
              &st)) {
    return -1;
  }
  // A time of 0 means "now".
  st.Int(1, event.time ? event.time : GetClock().SystemTime());
  st.Blob(2, Le(event.source));
  st.Int(3, event.type);
  st.Int(4, event.category);
  st.Int(5, event.event_id);
  st.Blob(6, EncodeStrings(event.strings));
  st.Blob(7, event.data);
  if (Step(st.s) != SQLITE_DONE) return -1;
  std::int64_t record = sqlite3_last_insert_rowid(db_);
  // Trims by record number: with max_events 1000, record 1500 deletes everything up to 500 and
  // keeps 501 to 1500. It shares the insert's transaction, so a failed trim also undoes the new
  // event. A limit of 0 or less keeps all events.
  if (options_.max_events > 0 && record > options_.max_events) {
    Stmt trim;
    if (Prepare("DELETE FROM events WHERE record <= ?", &trim)) return -1;
    trim.Int(1, record - options_.max_events);
    if (Step(trim.s) != SQLITE_DONE) return -1;
  }
  if (txn.Commit()) return -1;
  return record;
}

// after_record is exclusive, so a reader passes the last record it has seen to get only newer
// ones. There is no error result: a failing step ends the list early with what was read so far.
// The single SELECT already sees one snapshot and needs no Txn.
std::vector<EventRecord> SqliteStore::ReadEvents(std::int64_t after_record) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<EventRecord> out;
  Stmt st;
  if (Prepare("SELECT record, time, source, type, category, event_id, strings, data FROM events"
              " WHERE record > ? ORDER BY record",
              &st)) {
    return out;
  }
  st.Int(1, after_record);
  while (Step(st.s) == SQLITE_ROW) {
    EventRecord r;
    r.record = st.ColInt(0);
    r.time = st.ColInt(1);
    r.source = st.ColName(2);
    r.type = std::uint16_t(st.ColInt(3));
    r.category = std::uint16_t(st.ColInt(4));
    r.event_id = std::uint32_t(st.ColInt(5));
    auto strings = st.ColBlob(6);
    r.strings = DecodeStrings(strings.data(), strings.size());
    r.data = st.ColBlob(7);
    out.push_back(std::move(r));
  }
  return out;
}

DWORD SqliteStore::ClearEvents() {
  std::lock_guard<std::mutex> lock(mu_);
  Txn txn(this);
  if (DWORD e = txn.Begin(true)) return e;
  // Deleting the rows does not reset AUTOINCREMENT, so numbering goes on from the old records and
  // a reader's last seen number stays usable.
  if (DWORD e = Exec("DELETE FROM events")) return e;
  return txn.Commit();
}

// ---- process-wide ----

std::string NodeRoot() {
  const char* root = std::getenv("ZHK_NODE_ROOT");
  // A variable that is set but empty counts as unset.
  return root && *root ? std::string(root) : std::string(kDefaultNodeRoot);
}

// Starts from the default group and replaces it only by a non-empty stored name. A missing key or
// value is normal and answers true; any other error, or a value that is not a string, answers
// false with the default still in group, so the result has to be checked.
bool ReadAdministratorsGroup(Store* store, std::string* group) {
  *group = kDefaultAdministratorsGroup;
  KeyId key;
  Value v;
  std::u16string name;
  DWORD e = store->OpenKey(kRegistryKey, kNodeSettingsKey, &key);
  if (e == ERROR_FILE_NOT_FOUND) return true;
  if (e != ERROR_SUCCESS) return false;
  e = store->GetValue(key, u"AdministratorsGroup", &v);
  if (e == ERROR_FILE_NOT_FOUND) return true;
  if (e != ERROR_SUCCESS || !v.AsString(&name)) return false;
  if (!name.empty()) *group = ToUtf8(name);
  return true;
}

// The lookup happens once per process, at the first call without a store set. If there is no store
// file then, later calls keep answering null even after a node is created, until SetNodeStore is
// called.
Store* NodeStore() {
  if (!g_node_store_set.load()) {
    std::call_once(g_node_store_lookup, [] {
      std::string path = NodeRoot() + "/" + kStoreFileName;
      // Store::Open creates a file that is missing, so without this test a mere lookup would make
      // an empty registry.
      if (::access(path.c_str(), F_OK) != 0) return;
      // Lives for the rest of the process, as the node's registry does for every program on it.
      static std::unique_ptr<Store> found = Store::Open(path);
      Store* expected = nullptr;
      // Fills the pointer only while it is null, so a store that SetNodeStore put there during the
      // lookup keeps its place.
      if (found) g_node_store.compare_exchange_strong(expected, found.get());
    });
  }
  return g_node_store.load();
}

// The flag goes first so that later NodeStore calls skip the lookup, also when store is null. The
// caller keeps ownership and must keep the store alive while it can still be reached through
// NodeStore.
void SetNodeStore(Store* store) {
  g_node_store_set.store(true);
  g_node_store.store(store);
}

std::string NodeRegistryUnusable() {
  const std::string root = NodeRoot();
  const std::string file = root + "/" + kStoreFileName;
  if (::access(file.c_str(), F_OK) != 0) return "there is no node at " + root + " (zhk-node create makes one)";
  // Cleared so that an older error is not reported. When access fails, NodeStore is not called and
  // errno still holds the reason; when opening fails without setting errno, EIO is reported
  // instead.
  errno = 0;
  if (::access(file.c_str(), R_OK | W_OK) != 0 || !NodeStore()) {
    const int e = errno;
    return "cannot change the registry of the node at " + root + ": " + std::strerror(e ? e : EIO);
  }
  return "";
}

bool RelativeToRegistry(std::u16string_view nt_path, std::u16string* relative) {
  constexpr std::u16string_view kPrefix = u"\\REGISTRY";
  if (nt_path.size() < kPrefix.size() || !EqualNoCase(nt_path.substr(0, kPrefix.size()), kPrefix)) return false;
  std::u16string_view rest = nt_path.substr(kPrefix.size());
  // The prefix must end at a component boundary: "\REGISTRYX" is refused, "\registry\Machine"
  // gives "Machine", and "\REGISTRY" alone gives an empty path, which stands for the root key.
  if (!rest.empty() && rest.front() != u'\\') return false;
  if (!rest.empty()) rest.remove_prefix(1);
  *relative = std::u16string(rest);
  return true;
}

std::string ShareStoreWithGroup(const std::string& path, const std::string& group) {
  gid_t gid = gid_t(-1);
  std::vector<char> buf(16384);
  struct group g {};
  struct group* found = nullptr;
  // The numeric id is copied out because the entry's strings live in buf. With no such group gid
  // stays -1, and the loop below then sets the mode but leaves the group alone.
  if (getgrnam_r(group.c_str(), &g, buf.data(), buf.size(), &found) == 0 && found) gid = found->gr_gid;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    struct stat st {};
    // The log and its index need not exist, so a missing file is skipped.
    if (::lstat(file.c_str(), &st) != 0) continue;
    // Only the store's own files change hands: a name that leads to a device, a link or a folder
    // (a mistyped path, or one planted beside the store) is left as it is. The file is reached by a
    // path descriptor, whose closing leaves the locks this process holds on the store (an open and
    // close of the file itself would drop every one of them).
    const std::string refused = file + " is not a regular file; it was left as it is";
    auto failed = [&] { return "cannot give " + file + " the group " + group + " and mode 0640: " + std::strerror(errno); };
    if (!S_ISREG(st.st_mode)) return refused;
    const int fd = ::open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failed();
    struct stat opened {};
    std::string why;
    // Compares device and inode with what lstat saw, so a file swapped in between is refused. The
    // group is changed before the mode, so the old group does not gain read access in between.
    // chmod goes through /proc/self/fd because fchmod does not accept an O_PATH descriptor.
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
        opened.st_ino != st.st_ino) {
      why = refused;
    } else if ((gid != gid_t(-1) && ::fchownat(fd, "", uid_t(-1), gid, AT_EMPTY_PATH) != 0) ||
               ::chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), 0640) != 0) {
      // The message is built before the close, which could overwrite errno.
      why = failed();
    }
    ::close(fd);
    // Stops at the first failure; files handled earlier in the loop keep their new group and mode.
    if (!why.empty()) return why;
  }
  return "";
}

}  // namespace zhk::registry
