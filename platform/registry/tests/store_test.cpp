// The SQLite store: the shared contract (store_contract.cpp) over it, and what only a store file has.
#include "registry/store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/strings.h"
#include "base/test_user.h"
#include "registry/tests/store_contract.h"

namespace {

using zhk::registry::EventRecord;
using zhk::registry::KeyId;
using zhk::registry::Root;
using zhk::registry::Store;
using zhk::registry::StoreOptions;
using zhk::registry::Value;
using zhk::registry::contract::StoreContract;
using zhk::registry::contract::StoreKind;
using zhk::registry::contract::StoreMaker;

// A store file in a folder of its own, removed with the maker.
class SqliteMaker : public StoreMaker {
 public:
  ~SqliteMaker() override {
    // dir_ is still empty when Prepare failed or never ran, and then there is nothing to remove.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string Prepare() override {
    // mkdtemp replaces the six X's in place, so it needs a writable buffer; dir_ is set only once
    // the folder exists, which keeps the destructor to a folder made here.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zhk-reg-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return "cannot make a temporary folder";
    dir_ = tmpl;
    path_ = dir_ + "/registry.db";
    return "";
  }
  std::unique_ptr<Store> Open(const StoreOptions& options) override {
    DWORD error = 0;
    auto s = Store::Open(path_, options, &error);
    EXPECT_EQ(error, ERROR_SUCCESS);
    return s;
  }
  // Looks at the file through a plain SQLite connection, so the verdict does not rest on the Store
  // code under test. integrity_check gives one row, "ok", for a sound file and rows describing the
  // damage otherwise, so the first row is enough.
  void ExpectIntact() override {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

INSTANTIATE_TEST_SUITE_P(Store, StoreContract,
                         ::testing::Values(StoreKind{"Sqlite", [] { return std::make_unique<SqliteMaker>(); }}),
                         zhk::registry::contract::StoreKindName);

// Uses the same maker as the contract tests, but keeps the folder and file path at hand, because
// these tests work on the files behind the store. A failed ASSERT in SetUp keeps the test body
// from running.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(maker_.Prepare(), "");
    dir_ = maker_.dir();
    path_ = maker_.path();
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
    ASSERT_EQ(store_->RootKey(Root::LocalMachine, &hklm_), ERROR_SUCCESS);
  }
  std::unique_ptr<Store> OpenStore(StoreOptions options = {}) { return maker_.Open(options); }
  KeyId Create(std::u16string_view path) {
    KeyId key = 0;
    EXPECT_EQ(store_->CreateKey(hklm_, path, &key), ERROR_SUCCESS);
    return key;
  }

  // Declared before store_, so it is destroyed after it: the connection closes before the folder
  // is removed.
  SqliteMaker maker_;
  std::string dir_, path_;
  std::unique_ptr<Store> store_;
  KeyId hklm_ = 0;
};

// The prefix matches without regard to case but only as a whole component, so \REGISTRYX fails.
// The rest comes back in the case it was given, and the bare prefix gives an empty path. The
// output is checked only for accepted paths.
TEST(RelativeToRegistry, TakesPathsUnderTheRegistryOnly) {
  struct Case {
    std::u16string in;
    bool ok;
    std::u16string out;
  } cases[] = {{u"\\REGISTRY\\MACHINE\\SYSTEM\\DISK", true, u"MACHINE\\SYSTEM\\DISK"},
               {u"\\Registry\\Machine", true, u"Machine"},
               {u"\\REGISTRY", true, u""},
               {u"\\REGISTRYX\\MACHINE", false, u""},
               {u"REGISTRY\\MACHINE", false, u""},
               {u"\\Device\\Harddisk0", false, u""}};
  for (const auto& c : cases) {
    std::u16string rel;
    EXPECT_EQ(zhk::registry::RelativeToRegistry(c.in, &rel), c.ok) << zhk::ToUtf8(c.in);
    if (c.ok) {
      EXPECT_EQ(rel, c.out);
    }
  }
}

TEST_F(StoreTest, WritersWaitForABusyStoreUpToTheTimeout) {
  KeyId key = Create(u"SOFTWARE\\Busy");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, without writing anything, so this connection
  // plays a busy writer in another process.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  StoreOptions impatient;
  impatient.busy_timeout_ms = 50;
  auto quick = OpenStore(impatient);
  EXPECT_EQ(quick->SetValue(key, u"v", Value::Dword(1)), ERROR_BUSY);
  // Readers are not held up by a writer.
  KeyId opened = 0;
  EXPECT_EQ(quick->OpenKey(hklm_, u"SOFTWARE\\Busy", &opened), ERROR_SUCCESS);

  // From here until the join, db belongs to this thread; the main thread must not use or close it
  // before then.
  std::thread release([db] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store_->SetValue(key, u"v", Value::Dword(2)), ERROR_SUCCESS);  // waits for the commit
  // The clock starts after the thread does, so part of its 200 ms may already have gone; the bound
  // of 150 leaves room for that and still shows that the write waited.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  release.join();
  sqlite3_close(db);
}

// ---- opening ----

TEST_F(StoreTest, RefusesFilesItCannotRead) {
  std::string junk = dir_ + "/junk.db";
  // The temporary stream closes at the end of the statement, so all 4096 bytes are in the file
  // before it is opened as a store.
  std::ofstream(junk) << std::string(4096, 'x');
  DWORD error = 0;
  EXPECT_EQ(Store::Open(junk, {}, &error), nullptr);
  EXPECT_EQ(error, ERROR_NOT_REGISTRY_FILE);

  // A store of a newer format.
  std::string newer = dir_ + "/newer.db";
  { ASSERT_NE(Store::Open(newer), nullptr); }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
  // user_version is a number in the file header that SQLite leaves to the application; 99 plays a
  // format this code does not know.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(Store::Open(newer, {}, &error), nullptr);
  EXPECT_EQ(error, ERROR_NOT_REGISTRY_FILE);

  // SQLite creates a missing file but not the folders above it.
  EXPECT_EQ(Store::Open(dir_ + "/no/such/dir/r.db", {}, &error), nullptr);
  EXPECT_NE(error, ERROR_SUCCESS);

  // Reopening keeps everything.
  KeyId key = Create(u"SOFTWARE\\Keep");
  ASSERT_EQ(store_->SetValue(key, u"v", Value::Sz(u"kept")), ERROR_SUCCESS);
  // Closes the first connection so that the value has to come from the file. The key id is used
  // again below, so ids must outlive a connection too.
  store_.reset();
  store_ = OpenStore();
  Value v;
  ASSERT_EQ(store_->GetValue(key, u"v", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, Value::Sz(u"kept"));
}

// A fresh store is its owner's alone from the moment its file exists, whatever the umask: another
// user who opened it before it was shared with the administrators would keep reading (or writing)
// everything the node later stores, through the descriptor taken then.
TEST_F(StoreTest, AFreshStoreIsNeverOpenToOtherUsers) {
  zhk::testing::TestUser outsider("zkfstore");
  if (!outsider.Available()) GTEST_SKIP() << outsider.Why();
  // mkdtemp makes the folder 0700, which would stop the outsider at the folder and let the test
  // pass whatever the files' modes.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // as a node's root: every user may look in
  const std::string fresh = dir_ + "/fresh.db";
  // With no umask, the files get exactly the mode asked for at creation. The old mask goes back
  // before any assertion can leave the test.
  const mode_t old = umask(0);
  auto store = Store::Open(fresh);
  umask(old);
  ASSERT_NE(store, nullptr);
  KeyId machine = 0, key = 0;
  ASSERT_EQ(store->RootKey(Root::LocalMachine, &machine), ERROR_SUCCESS);
  ASSERT_EQ(store->CreateKey(machine, u"SOFTWARE\\Secret", &key), ERROR_SUCCESS);
  // The store must stay open through this loop: SQLite normally removes the -wal and -shm files
  // when the last connection closes.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = fresh + suffix;
    SCOPED_TRACE(file);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The change of user happens in a child, so the test itself keeps its rights. The child exits
    // 0 if refused, 1 if it opened the file and 2 if it could not change user; only 0 passes.
    // _exit skips the parent's cleanup, such as removing the folder.
    const pid_t child = fork();
    if (child == 0) {
      if (!outsider.Become()) _exit(2);
      const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      _exit(fd >= 0 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user opened it";
  }
}

// The store's files go to the administrators; whatever else stands at their names keeps its owner and
// mode (a device, a link planted beside the store, a pipe), and the call says so.
TEST_F(StoreTest, SharingWithTheGroupChangesTheStoresOwnFilesOnly) {
  namespace fs = std::filesystem;
  // A writer of this process keeps its locks through the change: the system still has them.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Asked through descriptors of their own, kept open until the end: closing one would drop the locks.
  const int probes[] = {open(path_.c_str(), O_RDWR | O_CLOEXEC), open((path_ + "-shm").c_str(), O_RDWR | O_CLOEXEC)};
  auto locked = [&](const std::string& file) {
    // Zeroed start and length cover the whole file, and asking for a write lock conflicts with
    // read locks as well. The query is made as an open file description, because a plain F_GETLK
    // does not report locks held by the asking process itself. l_type comes back as F_UNLCK when
    // nothing conflicts.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const int fd = probes[file == path_ ? 0 : 1];
    return fd >= 0 && fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  };
  // Shows that the probe sees the lock beforehand; without this, the checks after the change would
  // prove little.
  ASSERT_TRUE(locked(path_));
  ASSERT_EQ(zhk::registry::ShareStoreWithGroup(path_, "root"), "");
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms(0640));
  EXPECT_TRUE(locked(path_)) << "the store's lock was lost";
  EXPECT_TRUE(locked(path_ + "-shm")) << "the write-ahead log's lock was lost";
  sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  for (int fd : probes) close(fd);
  // Closing the last connection lets SQLite remove its -wal and -shm files, which frees those
  // names for the link and the pipe planted below.
  store_.reset();

  const std::string outside = dir_ + "/outside";
  std::ofstream(outside) << "not the store's";
  struct Case {
    const char* what;
    std::string store;
    std::function<void(const std::string&)> plant;
  };
  const std::vector<Case> cases = {
      {"a link as the store", dir_ + "/linked.db", [&](const std::string& f) { fs::create_symlink(outside, f); }},
      {"a link as its log", path_, [&](const std::string& f) { fs::create_symlink(outside, f + "-wal"); }},
      {"a pipe as its index", path_, [](const std::string& f) { ASSERT_EQ(mkfifo((f + "-shm").c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from 0600, so a mode changed through a planted link shows up in the check
    // below.
    fs::permissions(outside, fs::perms(0600));
    c.plant(c.store);
    const std::string why = zhk::registry::ShareStoreWithGroup(c.store, "root");
    EXPECT_NE(why.find("is not a regular file"), std::string::npos) << why;
    EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0600));
    // Clears the names for the next case. Removing a link leaves its target alone, and a name that
    // does not exist is no error.
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(path_ + suffix);
  }
}

// ---- event log ----

TEST_F(StoreTest, EventLogAppendsAndReadsInOrder) {
  zhk::ManualClock clock(130000000000000000);
  zhk::SetClock(&clock);
  EventRecord e1;
  e1.source = u"Quillet";
  e1.type = 1;
  e1.category = 2;
  e1.event_id = 0xC0040001;
  // The empty string in the middle and the non-ASCII letter must both survive storage.
  e1.strings = {u"\\Device\\Harddisk1", u"", u"pool \u00e9"};
  e1.data = {1, 2, 3, 4};
  EventRecord e2;
  e2.source = u"Kelo";
  e2.type = 4;
  e2.time = 125911584000000000;
  EXPECT_EQ(store_->AppendEvent(e1), 1);
  // e2 carries its own time, so moving the clock must not show in its record, while e1, without
  // one, takes the clock's.
  clock.Advance(10);
  EXPECT_EQ(store_->AppendEvent(e2), 2);
  // The clock is a local of this test, so it must be unset before the test returns.
  zhk::SetClock(nullptr);

  // Another connection (another process) reads them.
  auto other = OpenStore();
  auto all = other->ReadEvents();
  ASSERT_EQ(all.size(), 2u);
  e1.record = 1;
  e1.time = 130000000000000000;  // "now" when it was written
  e2.record = 2;
  EXPECT_EQ(all[0], e1);
  EXPECT_EQ(all[1], e2);
  // The argument is the last record already seen: 1 leaves out record 1 and gives record 2
  // onwards.
  auto after = other->ReadEvents(1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].source, u"Kelo");

  ASSERT_EQ(store_->ClearEvents(), ERROR_SUCCESS);
  EXPECT_TRUE(store_->ReadEvents().empty());
  EXPECT_EQ(store_->AppendEvent(e2), 3);  // record numbers go on
}

TEST_F(StoreTest, EventLogKeepsTheNewestRecords) {
  StoreOptions small;
  small.max_events = 5;
  auto s = OpenStore(small);
  EventRecord e;
  e.source = u"Kelo";
  for (int i = 1; i <= 12; ++i) {
    e.event_id = std::uint32_t(i);
    ASSERT_EQ(s->AppendEvent(e), i);
  }
  // Of records 1 to 12 the newest five stay, 8 to 12; dropping old records does not renumber the
  // others.
  auto kept = s->ReadEvents();
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept.front().record, 8);
  EXPECT_EQ(kept.back().event_id, 12u);
}

TEST(NodeStore, IsSetPerProcess) {
  EXPECT_EQ(zhk::registry::NodeStore(), nullptr);
  // The pointer refers to no object and is only compared, never followed. The setting is shared by
  // the whole process, so it is put back to null for the tests that run after this one.
  auto* fake = reinterpret_cast<Store*>(0x1000);
  zhk::registry::SetNodeStore(fake);
  EXPECT_EQ(zhk::registry::NodeStore(), fake);
  zhk::registry::SetNodeStore(nullptr);
  EXPECT_EQ(zhk::registry::NodeStore(), nullptr);
}
}  // namespace
