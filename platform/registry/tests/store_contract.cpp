/*
 * Exercises the behaviour that different kinds of Store must share, running each test against the
 * kind given as the test parameter. SetUp builds a maker from that parameter, opens store_ through
 * it and looks up hklm_, the key under which the tests create most of their data. The
 * single-process tests work on store_, and the threaded one adds a second connection. The process
 * tests fork children that open their own connection through maker_ and report back over pipes,
 * because a forked child must not use its parent's Store. The last test makes backing steps fail
 * one after another and compares snapshots of the tree.
 */
#include "registry/tests/store_contract.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "base/strings.h"

namespace zhk::registry::contract {

std::string StoreKindName(const ::testing::TestParamInfo<StoreKind>& info) { return info.param.name; }

void StoreContract::SetUp() {
  maker_ = GetParam().make();
  // A non-empty answer from Prepare skips the test with that text as the reason. The skip returns
  // from SetUp before store_ is opened, so TearDown must also cope with a null store_.
  if (std::string why = maker_->Prepare(); !why.empty()) GTEST_SKIP() << why;
  store_ = OpenStore();
  ASSERT_NE(store_, nullptr);
  ASSERT_EQ(store_->RootKey(Root::LocalMachine, &hklm_), ERROR_SUCCESS);
}

void StoreContract::TearDown() {
  // The store goes before the maker that opened it, so the maker outlives every use store_ makes
  // of it.
  store_.reset();
  maker_.reset();
}

std::unique_ptr<Store> StoreContract::OpenStore(const StoreOptions& options) {
  auto s = maker_->Open(options);
  // EXPECT rather than ASSERT, because the ASSERT macros only work in functions returning void. A
  // caller can therefore still receive nullptr.
  EXPECT_NE(s, nullptr);
  return s;
}

KeyId StoreContract::Create(std::u16string_view path, KeyId parent) {
  KeyId key = 0;
  // A parent of 0 stands for hklm_. A failure is recorded but the test goes on, with whatever the
  // store left in key, which starts as 0.
  EXPECT_EQ(store_->CreateKey(parent ? parent : hklm_, path, &key), ERROR_SUCCESS);
  return key;
}

std::vector<std::u16string> StoreContract::Subkeys(KeyId key) {
  std::vector<std::u16string> names;
  std::u16string name;
  // The walk ends at the first answer that is not success, so an error looks like a shorter list.
  // A test that cares why the walk ended calls EnumKey itself.
  for (std::uint32_t i = 0; store_->EnumKey(key, i, &name) == ERROR_SUCCESS; ++i) names.push_back(name);
  return names;
}

std::vector<std::u16string> StoreContract::ValueNames(KeyId key) {
  std::vector<std::u16string> names;
  NamedValue v;
  for (std::uint32_t i = 0; store_->EnumValue(key, i, &v) == ERROR_SUCCESS; ++i) names.push_back(v.name);
  return names;
}

namespace {

// ---- keys ----

TEST_P(StoreContract, KeysCompareWithoutCaseAndKeepTheirFirstSpelling) {
  bool created = false;
  KeyId params = 0;
  ASSERT_EQ(store_->CreateKey(hklm_, u"SYSTEM\\CurrentControlSet\\Services\\Kelo\\Parameters", &params, &created),
            ERROR_SUCCESS);
  EXPECT_TRUE(created);

  KeyId again = 0;
  // Differs from the first path in case and by one trailing backslash, which is allowed. created
  // still holds true from the first call, so the check below also proves that the store writes
  // false.
  ASSERT_EQ(store_->CreateKey(hklm_, u"system\\currentcontrolset\\SERVICES\\kelo\\parameters\\", &again, &created),
            ERROR_SUCCESS);
  EXPECT_FALSE(created);
  EXPECT_EQ(again, params);

  KeyId opened = 0;
  ASSERT_EQ(store_->OpenKey(hklm_, u"SyStEm\\CURRENTCONTROLSET\\services\\KELO\\PARAMETERS", &opened), ERROR_SUCCESS);
  EXPECT_EQ(opened, params);
  ASSERT_EQ(store_->OpenKey(params, u"", &opened), ERROR_SUCCESS);
  EXPECT_EQ(opened, params);

  std::u16string path;
  ASSERT_EQ(store_->KeyPath(params, &path), ERROR_SUCCESS);
  // The key has been reached through two other spellings by now, yet the path must show the one it
  // was created with.
  EXPECT_EQ(path, u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kelo\\Parameters");

  // Latin letters fold too.
  KeyId accented = Create(u"SOFTWARE\\Caf\u00e9");
  ASSERT_EQ(store_->OpenKey(hklm_, u"software\\CAF\u00c9", &opened), ERROR_SUCCESS);
  EXPECT_EQ(opened, accented);

  EXPECT_EQ(store_->OpenKey(hklm_, u"SYSTEM\\Nothing", &opened), ERROR_FILE_NOT_FOUND);
}

TEST_P(StoreContract, MalformedKeyPathsAreRefused) {
  // In order: a leading separator, an empty component in the middle, a lone separator, a component
  // one unit over the limit of 255, and the same over-long component between two good ones.
  const std::u16string bad[] = {u"\\SYSTEM", u"SYSTEM\\\\Disk", u"\\", std::u16string(256, u'k'),
                                u"SOFTWARE\\" + std::u16string(256, u'k') + u"\\x"};
  for (const auto& path : bad) {
    KeyId key = 0;
    EXPECT_EQ(store_->CreateKey(hklm_, path, &key), ERROR_INVALID_PARAMETER) << zhk::ToUtf8(path);
    EXPECT_EQ(store_->OpenKey(hklm_, path, &key), ERROR_INVALID_PARAMETER) << zhk::ToUtf8(path);
  }
  // The last bad path starts with the valid component SOFTWARE. If CreateKey made keys as it went
  // and kept them after refusing the rest, SOFTWARE would show up here. The check relies on
  // MACHINE having no subkeys at the start of the test.
  EXPECT_TRUE(Subkeys(hklm_).empty());
  KeyId longest = Create(std::u16string(255, u'k'));
  EXPECT_NE(longest, 0);
}

TEST_P(StoreContract, PredefinedRoots) {
  KeyId classes = 0, users = 0, current = 0, opened = 0;
  ASSERT_EQ(store_->RootKey(Root::ClassesRoot, &classes), ERROR_SUCCESS);
  // Depends on the RootKey call before it, which creates SOFTWARE\Classes when it is not there
  // yet; OpenKey alone creates nothing.
  ASSERT_EQ(store_->OpenKey(hklm_, u"SOFTWARE\\Classes", &opened), ERROR_SUCCESS);
  EXPECT_EQ(opened, classes);
  ASSERT_EQ(store_->RootKey(Root::Users, &users), ERROR_SUCCESS);
  ASSERT_EQ(store_->RootKey(Root::CurrentUser, &current), ERROR_SUCCESS);
  std::u16string path;
  ASSERT_EQ(store_->KeyPath(current, &path), ERROR_SUCCESS);
  EXPECT_EQ(path, u"\\REGISTRY\\USER\\.DEFAULT");
  ASSERT_EQ(store_->OpenKey(kRegistryKey, u"machine", &opened), ERROR_SUCCESS);
  EXPECT_EQ(opened, hklm_);

  // The roots themselves cannot go.
  for (KeyId root : {kRegistryKey, hklm_, users}) {
    // With tree set, having subkeys is no reason to refuse, so ERROR_ACCESS_DENIED here can only
    // come from the key being a root.
    EXPECT_EQ(store_->DeleteKey(root, u"", true), ERROR_ACCESS_DENIED);
  }
}

TEST_P(StoreContract, DeletingKeys) {
  KeyId services = Create(u"SYSTEM\\Services");
  KeyId server = Create(u"Kelo_Server", services);
  KeyId clients = Create(u"Clients", server);
  ASSERT_EQ(store_->SetValue(clients, u"NODE2", Value::Binary(std::vector<std::uint8_t>(4))), ERROR_SUCCESS);

  // A key with subkeys stays unless a tree delete is asked for.
  EXPECT_EQ(store_->DeleteKey(services, u"Kelo_Server"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Subkeys(server), std::vector<std::u16string>{u"Clients"});
  EXPECT_EQ(store_->DeleteKey(services, u"KELO_SERVER", true), ERROR_SUCCESS);
  EXPECT_TRUE(Subkeys(services).empty());
  // This looks a name up below a living parent, so the answer is that no such key exists.
  // ERROR_KEY_DELETED is kept for calls made with the id of a deleted key, as in the loop below.
  EXPECT_EQ(store_->DeleteKey(services, u"Kelo_Server", true), ERROR_FILE_NOT_FOUND);

  // Every operation on a deleted key says so, also for keys deleted below a deleted key.
  Value v;
  std::u16string name;
  NamedValue nv;
  KeyId sub = 0;
  for (KeyId gone : {server, clients}) {
    EXPECT_EQ(store_->GetValue(gone, u"NODE2", &v), ERROR_KEY_DELETED);
    EXPECT_EQ(store_->SetValue(gone, u"x", Value::Dword(1)), ERROR_KEY_DELETED);
    EXPECT_EQ(store_->DeleteValue(gone, u"x"), ERROR_KEY_DELETED);
    EXPECT_EQ(store_->EnumKey(gone, 0, &name), ERROR_KEY_DELETED);
    EXPECT_EQ(store_->EnumValue(gone, 0, &nv), ERROR_KEY_DELETED);
    EXPECT_EQ(store_->CreateKey(gone, u"x", &sub), ERROR_KEY_DELETED);
    EXPECT_EQ(store_->OpenKey(gone, u"", &sub), ERROR_KEY_DELETED);
  }
  // Ids are not reused: a key of the same name is a new key, and the old id stays dead.
  KeyId reborn = Create(u"Kelo_Server", services);
  EXPECT_NE(reborn, server);
  EXPECT_EQ(store_->GetValue(server, u"NODE2", &v), ERROR_KEY_DELETED);

  // A leaf key deletes through itself, too.
  EXPECT_EQ(store_->DeleteKey(reborn, u""), ERROR_SUCCESS);
  EXPECT_TRUE(Subkeys(services).empty());
}

// ---- values ----

TEST_P(StoreContract, ValueImagesAreStoredAsThePlatformStoresThem) {
  Value sz = Value::Sz(u"AB");
  EXPECT_EQ(sz.data, (std::vector<std::uint8_t>{'A', 0, 'B', 0, 0, 0}));
  Value multi = Value::MultiSz({u"a", u"bc"});
  // "a" takes 2 bytes and its terminator 2, "bc" takes 4 and 2, and the final empty string adds 2,
  // which makes 12 bytes.
  EXPECT_EQ(multi.data, (std::vector<std::uint8_t>{'a', 0, 0, 0, 'b', 0, 'c', 0, 0, 0, 0, 0}));
  EXPECT_EQ(Value::Dword(0x01020304).data, (std::vector<std::uint8_t>{4, 3, 2, 1}));

  KeyId key = Create(u"SOFTWARE\\Korvane\\ZHK Storage Software\\1.00.000");
  // Value equality covers type and bytes, so the two entries without data, one REG_BINARY and one
  // REG_NONE, must come back as present and with their own types. The empty name is the key's
  // default value.
  const std::pair<std::u16string, Value> values[] = {
      {u"", Value::Sz(u"default value")},
      {u"InstallPath", Value::Sz(u"/opt/zhk")},
      {u"Path", Value::ExpandSz(u"%SystemRoot%\\zhk")},
      {u"Components", multi},
      {u"DebugLevel", Value::Dword(3)},
      {u"Big", Value::Qword(0x1122334455667788)},
      {u"IPConfig", Value::Binary(std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {u"Empty", Value::Binary(std::vector<std::uint8_t>{})},
      {u"Nothing", Value{REG_NONE, {}}},
      {u"Odd", Value{REG_SZ, {'x', 0, 'y'}}},  // not checked, as on the platform
  };
  for (const auto& [name, value] : values) ASSERT_EQ(store_->SetValue(key, name, value), ERROR_SUCCESS);
  for (const auto& [name, value] : values) {
    Value back;
    ASSERT_EQ(store_->GetValue(key, name, &back), ERROR_SUCCESS) << zhk::ToUtf8(name);
    EXPECT_EQ(back, value) << zhk::ToUtf8(name);
  }

  std::u16string text;
  std::vector<std::u16string> texts;
  std::uint32_t dw = 0;
  std::uint64_t qw = 0;
  EXPECT_TRUE(Value::Sz(u"x\u00e9").AsString(&text));
  EXPECT_EQ(text, u"x\u00e9");
  EXPECT_TRUE(multi.AsMultiString(&texts));
  EXPECT_EQ(texts, (std::vector<std::u16string>{u"a", u"bc"}));
  EXPECT_TRUE(Value::Binary(std::vector<std::uint8_t>{7, 0, 0, 0}).AsDword(&dw));
  EXPECT_EQ(dw, 7u);
  EXPECT_FALSE(Value::Binary(std::vector<std::uint8_t>{7, 0, 0}).AsDword(&dw));
  // The image of "7" is also exactly 4 bytes, two for the digit and two for the terminator, so the
  // size fits and only the type can cause the refusal.
  EXPECT_FALSE(Value::Sz(u"7").AsDword(&dw));
  EXPECT_TRUE(Value::Qword(5).AsQword(&qw));
  EXPECT_EQ(qw, 5u);

  // Names compare without case; an overwrite keeps the first spelling.
  ASSERT_EQ(store_->SetValue(key, u"DEBUGLEVEL", Value::Dword(4)), ERROR_SUCCESS);
  Value back;
  ASSERT_EQ(store_->GetValue(key, u"debuglevel", &back), ERROR_SUCCESS);
  EXPECT_EQ(back, Value::Dword(4));
  auto names = ValueNames(key);
  // std::find compares exactly, so this passes only if the entry kept the spelling DebugLevel
  // after being overwritten as DEBUGLEVEL.
  EXPECT_NE(std::find(names.begin(), names.end(), u"DebugLevel"), names.end());

  EXPECT_EQ(store_->DeleteValue(key, u"debugLEVEL"), ERROR_SUCCESS);
  EXPECT_EQ(store_->GetValue(key, u"DebugLevel", &back), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(store_->DeleteValue(key, u"DebugLevel"), ERROR_FILE_NOT_FOUND);

  // One code unit over kMaxValueNameLength is refused; the next line shows that the limit itself
  // is still allowed.
  EXPECT_EQ(store_->SetValue(key, std::u16string(16384, u'n'), Value::Dword(1)), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(store_->SetValue(key, std::u16string(16383, u'n'), Value::Dword(1)), ERROR_SUCCESS);
}

TEST_P(StoreContract, QueryAnswersMoreDataWithTheNeededSize) {
  KeyId key = Create(u"SYSTEM\\DISK");
  std::vector<std::uint8_t> image(100);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = std::uint8_t(i);
  ASSERT_EQ(store_->SetValue(key, u"Information", REG_BINARY, image.data(), image.size()), ERROR_SUCCESS);

  ULONG type = 0, size = 0;
  // Size only.
  ASSERT_EQ(store_->QueryValue(key, u"Information", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(size, 100u);

  // Short room: more data, the needed size, nothing copied.
  std::vector<std::uint8_t> buf(99, 0xEE);
  size = 99;
  // Cleared so that the check below proves the type is set on ERROR_MORE_DATA too, and is not left
  // over from the size query.
  type = 0;
  EXPECT_EQ(store_->QueryValue(key, u"Information", &type, buf.data(), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(buf, std::vector<std::uint8_t>(99, 0xEE));

  // Enough room (more than enough): the value and its size.
  buf.assign(120, 0xEE);
  size = 120;
  ASSERT_EQ(store_->QueryValue(key, u"Information", &type, buf.data(), &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 100u);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), buf.begin()));
  // The byte right after the value still holds the filler, so only the value's own 100 bytes were
  // written although the room was 120.
  EXPECT_EQ(buf[100], 0xEE);

  EXPECT_EQ(store_->QueryValue(key, u"Missing", &type, buf.data(), &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(store_->QueryValue(key, u"Information", &type, buf.data(), nullptr), ERROR_INVALID_PARAMETER);
}

TEST_P(StoreContract, EnumerationIsByFoldedNameAndStable) {
  KeyId key = Create(u"SYSTEM\\Order");
  const std::u16string written[] = {u"delta", u"Alpha", u"CHARLIE", u"bravo", u"_under", u"\u00e9cho", u"Echo",
                                    u"alpha2", u"Z"};
  for (const auto& name : written) {
    Create(name, key);
    ASSERT_EQ(store_->SetValue(key, name, Value::Sz(name)), ERROR_SUCCESS);
  }
  // This order implies folding to upper case: '_' (0x5F) comes after 'Z' (0x5A), whereas
  // lower-case folding would put it before 'a' (0x61). The accented letter folds to 0xC9 and so
  // comes last, and "Alpha" precedes "alpha2" because it is a prefix of it.
  const std::vector<std::u16string> expected = {u"Alpha", u"alpha2", u"bravo", u"CHARLIE", u"delta",
                                                u"Echo",  u"Z",      u"_under", u"\u00e9cho"};
  EXPECT_EQ(Subkeys(key), expected);
  EXPECT_EQ(ValueNames(key), expected);
  EXPECT_EQ(Subkeys(key), expected);  // again, the same

  std::u16string name;
  NamedValue nv;
  // Nine entries have the indexes 0 to 8, so 9 is the first one past the end.
  EXPECT_EQ(store_->EnumKey(key, 9, &name), ERROR_NO_MORE_ITEMS);
  EXPECT_EQ(store_->EnumValue(key, 9, &nv), ERROR_NO_MORE_ITEMS);
  ASSERT_EQ(store_->EnumValue(key, 3, &nv), ERROR_SUCCESS);
  EXPECT_EQ(nv.name, u"CHARLIE");
  EXPECT_EQ(nv.value, Value::Sz(u"CHARLIE"));

  zhk::registry::KeyInfo info;
  ASSERT_EQ(store_->QueryKeyInfo(key, &info), ERROR_SUCCESS);
  EXPECT_EQ(info.name, u"Order");
  EXPECT_EQ(info.subkeys, 9u);
  EXPECT_EQ(info.values, 9u);
  EXPECT_EQ(info.max_subkey_name, 7u);  // CHARLIE
  EXPECT_EQ(info.max_value_name, 7u);
  // The longest value is the text CHARLIE: 7 units and a terminator at 2 bytes each give 16. Name
  // lengths, in contrast, are counted in units without a terminator, hence 7 above.
  EXPECT_EQ(info.max_value_data, 16u);  // with its terminator
}

TEST_P(StoreContract, CompareAndSetAndCreateIfAbsent) {
  KeyId key = Create(u"SOFTWARE\\Korvane\\ZHK Storage Software\\Namespace");
  Value a = Value::Binary(std::vector<std::uint8_t>{1}), b = Value::Binary(std::vector<std::uint8_t>{2});
  bool created = false;
  ASSERT_EQ(store_->CreateValueIfAbsent(key, u"Pool1", a, &created), ERROR_SUCCESS);
  EXPECT_TRUE(created);
  ASSERT_EQ(store_->CreateValueIfAbsent(key, u"POOL1", b, &created), ERROR_SUCCESS);
  EXPECT_FALSE(created);

  // The steps run in order on one value, each starting from what the previous one left; the first
  // finds a, written by CreateValueIfAbsent above. A null expected or desired means absent, and
  // after is null where the value should be gone.
  struct Step {
    const Value* expected;
    const Value* desired;
    bool swapped;
    bool present_after;
    const Value* after;
  } steps[] = {
      {&b, &a, false, true, &a},         // wrong expectation: untouched
      {nullptr, &b, false, true, &a},    // expected absent, but present
      {&a, &b, true, true, &b},          // swap
      {&b, nullptr, true, false, nullptr},  // swap to absent (delete)
      {&a, &b, false, false, nullptr},   // expected present, but absent
      {nullptr, &a, true, true, &a},     // absent -> a
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    // Starts as the opposite of the expected answer, so a call that leaves swapped unwritten fails
    // the check.
    bool swapped = !s.swapped, present = false;
    Value current;
    ASSERT_EQ(store_->CompareAndSetValue(key, u"Pool1", s.expected, s.desired, &swapped, &current, &present),
              ERROR_SUCCESS);
    EXPECT_EQ(swapped, s.swapped) << "step " << i;
    Value now;
    DWORD e = store_->GetValue(key, u"Pool1", &now);
    EXPECT_EQ(e == ERROR_SUCCESS, s.present_after) << "step " << i;
    if (s.after) {
      EXPECT_EQ(now, *s.after) << "step " << i;
    }
  }
  // Type is part of the comparison.
  bool swapped = true;
  Value dword_one = Value::Dword(1), sz = Value::Sz(u"x");
  // These are the same four bytes that Value::Dword(1) holds, so only the type REG_BINARY can make
  // the comparison fail.
  ASSERT_EQ(store_->SetValue(key, u"T", Value::Binary(std::vector<std::uint8_t>{1, 0, 0, 0})), ERROR_SUCCESS);
  ASSERT_EQ(store_->CompareAndSetValue(key, u"T", &dword_one, &sz, &swapped), ERROR_SUCCESS);
  EXPECT_FALSE(swapped);
}

// Threads of one process share one Store; increments by compare-and-set are never lost.
TEST_P(StoreContract, CompareAndSetCountsAcrossThreadsAndConnections) {
  KeyId key = Create(u"SOFTWARE\\Counter");
  ASSERT_EQ(store_->SetValue(key, u"n", Value::Dword(0)), ERROR_SUCCESS);
  auto other = OpenStore();
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads use the second connection and even ones store_, so the compare-and-set is
      // contested both inside one Store and between two.
      Store* s = t % 2 ? other.get() : store_.get();
      for (int i = 0; i < kEach; ++i) {
        while (true) {
          Value cur;
          ASSERT_EQ(s->GetValue(key, u"n", &cur), ERROR_SUCCESS);
          std::uint32_t n = 0;
          ASSERT_TRUE(cur.AsDword(&n));
          Value next = Value::Dword(n + 1);
          bool swapped = false;
          // The swap goes through only if the value is still the one just read. When another
          // thread wrote in between, swapped is false and the loop reads again, so each pass of
          // the outer loop adds exactly one.
          ASSERT_EQ(s->CompareAndSetValue(key, u"n", &cur, &next, &swapped), ERROR_SUCCESS);
          if (swapped) break;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  Value end;
  ASSERT_EQ(store_->GetValue(key, u"n", &end), ERROR_SUCCESS);
  // 4 threads with 25 increments each make 100; a lost update would leave a smaller number.
  EXPECT_EQ(end, Value::Dword(kThreads * kEach));
}

// ---- several processes ----

// Children wait on a pipe until the parent closes its end, so they start their race together.
struct StartGate {
  int fds[2];
  StartGate() { EXPECT_EQ(pipe(fds), 0); }
  void WaitInChild() {
    // A read sees the end of the pipe only once every copy of the write end is closed. A child
    // keeping its own copy would wait forever, and one that has not got here yet still holds the
    // gate shut for the others.
    close(fds[1]);
    char c;
    // Nothing is ever written to this pipe, so the read blocks until it answers 0 at end of file.
    // Only an interruption by a signal repeats it.
    while (read(fds[0], &c, 1) < 0 && errno == EINTR) {
    }
    close(fds[0]);
  }
  // Called by the parent after its last fork. Closing the write end is the signal; the read end is
  // closed only to free the descriptor.
  void Open() {
    close(fds[0]);
    close(fds[1]);
  }
};

TEST_P(StoreContract, ProcessesRacingToCreateTheSameKeyHaveOneWinner) {
  constexpr int kChildren = 6, kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    // A new name per round (Key0, Key1, Key2), so the key does not exist yet and its creation is
    // contested every time.
    std::u16string name = u"SYSTEM\\Race\\Key" + std::u16string(1, char16_t(u'0' + round));
    StartGate gate;
    int results[2];
    ASSERT_EQ(pipe(results), 0);
    std::vector<pid_t> pids;
    for (int c = 0; c < kChildren; ++c) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(results[0]);
        gate.WaitInChild();
        DWORD error = 0;
        // Opened after the gate, so the children also compete in opening the store, not just in
        // creating the key.
        auto s = maker_->Open();
        // Sent to the parent as raw bytes, so its fields must match the struct the parent reads
        // into, in order and type.
        struct {
          std::int32_t key_error, value_error;
          std::int64_t key;
          std::uint8_t key_created, value_created;
        } r{};
        if (s) {
          KeyId hklm = 0, key = 0;
          bool created = false, value_created = false;
          s->RootKey(Root::LocalMachine, &hklm);
          r.key_error = std::int32_t(s->CreateKey(hklm, name, &key, &created));
          r.key = key;
          r.key_created = created;
          // Each child offers its own process id, and the first to write it stays. This is a
          // separate race from the one for the key, so its winner may be another child.
          r.value_error = std::int32_t(
              s->CreateValueIfAbsent(key, u"Owner", Value::Dword(std::uint32_t(getpid())), &value_created));
          r.value_created = value_created;
        } else {
          r.key_error = std::int32_t(error);
        }
        // The record is far smaller than PIPE_BUF, so the write is atomic and records from several
        // children do not mix in the pipe.
        ssize_t n = write(results[1], &r, sizeof r);
        // _exit skips the destructors and exit handlers the child inherited, so it neither closes
        // the parent's store_ nor continues the test run.
        _exit(n == sizeof r ? 0 : 1);
      }
      pids.push_back(pid);
    }
    // Without this the parent would itself keep the pipe open, and its read would hang instead of
    // ending if a child died without reporting.
    close(results[1]);
    gate.Open();
    int key_winners = 0, value_winners = 0;
    std::set<std::int64_t> keys;
    for (int c = 0; c < kChildren; ++c) {
      struct {
        std::int32_t key_error, value_error;
        std::int64_t key;
        std::uint8_t key_created, value_created;
      } r{};
      ASSERT_EQ(read(results[0], &r, sizeof r), ssize_t(sizeof r));
      EXPECT_EQ(r.key_error, 0);
      EXPECT_EQ(r.value_error, 0);
      keys.insert(r.key);
      key_winners += r.key_created;
      value_winners += r.value_created;
    }
    close(results[0]);
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(key_winners, 1) << "round " << round;
    EXPECT_EQ(value_winners, 1) << "round " << round;
    EXPECT_EQ(keys.size(), 1u) << "every process sees the one key";
    KeyId key = 0;
    ASSERT_EQ(store_->OpenKey(hklm_, name, &key), ERROR_SUCCESS);
    EXPECT_EQ(key, *keys.begin());
    Value owner;
    ASSERT_EQ(store_->GetValue(key, u"Owner", &owner), ERROR_SUCCESS);
    std::uint32_t pid = 0;
    ASSERT_TRUE(owner.AsDword(&pid));
    EXPECT_NE(std::find(pids.begin(), pids.end(), pid_t(pid)), pids.end());
  }
}

// The image a writer puts into slot i % kSlots at step i: a header {i, size} and bytes derived from i.
constexpr int kSlots = 8;
std::vector<std::uint8_t> StreamImage(std::uint32_t i) {
  // Sizes range from 8, just the header, to 6007. Step 0 gives 8 and step 1 gives 8 + 7919 % 6000
  // = 1927, so successive writes to a slot usually differ in length as well as content.
  std::uint32_t size = 8 + (i * 7919u) % 6000u;
  std::vector<std::uint8_t> v(size);
  std::memcpy(v.data(), &i, 4);
  std::memcpy(v.data() + 4, &size, 4);
  for (std::uint32_t j = 8; j < size; ++j) v[j] = std::uint8_t(i * 31 + j);
  return v;
}

// Returns the step whose image `v` is, or -1 when `v` is not whole.
std::int64_t StepOfImage(const Value& v) {
  // The header must be there before the step number can be copied out of it.
  if (v.type != REG_BINARY || v.data.size() < 8) return -1;
  std::uint32_t i = 0;
  std::memcpy(&i, v.data.data(), 4);
  // Rebuilds the whole image from the step number found and compares size and bytes, so a
  // truncated image or a mix of two steps does not pass.
  return StreamImage(i) == v.data ? std::int64_t(i) : -1;
}

TEST_P(StoreContract, KilledWriterLeavesOnlyWholeValues) {
  KeyId key = Create(u"SOFTWARE\\Stream");
  std::uint32_t seen_steps = 0;
  for (int round = 0; round < 4; ++round) {
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(progress[0]);
      StoreOptions fast;
      fast.durable = false;  // a process crash keeps every commit; power loss is not simulated here
      auto s = maker_->Open(fast);
      if (!s) _exit(2);
      // Has no end of its own; the parent's SIGKILL stops it. Numbering continues from seen_steps,
      // which the child inherited at the fork.
      for (std::uint32_t i = seen_steps;; ++i) {
        std::u16string name = u"slot" + std::u16string(1, char16_t(u'0' + i % kSlots));
        if (i % 5 == 0) {
          // Some steps replace the slot's key-and-value pair by a tree delete and re-create.
          KeyId sub = 0;
          // The result is ignored because the key does not exist the first time a slot gets here.
          // The key slotN and the value slotN of the parent key are separate, so this delete
          // leaves the value alone.
          s->DeleteKey(key, name, true);
          if (s->CreateKey(key, name + u"\\deep", &sub) != ERROR_SUCCESS) _exit(3);
          if (s->SetValue(sub, u"v", Value::Binary(StreamImage(i))) != ERROR_SUCCESS) _exit(3);
        }
        if (s->SetValue(key, name, Value::Binary(StreamImage(i))) != ERROR_SUCCESS) _exit(3);
        // Acknowledge the committed step.
        if (write(progress[1], &i, sizeof i) != sizeof i) _exit(4);
      }
    }
    // With the parent's copy closed, the read below reaches the end of the pipe if the writer
    // exits early, instead of blocking.
    close(progress[1]);
    // Let it run a while (a different while each round), then kill it mid-stream.
    std::uint32_t last = 0, got = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(40 + 35 * round);
    // Runs for 40, 75, 110 and 145 ms in the four rounds, and longer if no step has been
    // acknowledged by then, so there is always something to check.
    while (std::chrono::steady_clock::now() < until || got == 0) {
      std::uint32_t i;
      if (read(progress[0], &i, sizeof i) != sizeof i) break;
      last = i;
      ++got;
    }
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A writer that hit an error has exited with code 2, 3 or 4. kill still succeeds on such an
    // unreaped child, so only the wait status tells the two apart.
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own: " << status;
    close(progress[0]);
    ASSERT_GT(got, 0u);

    // Read back through a fresh connection, as the next process would.
    auto reader = OpenStore();
    ASSERT_NE(reader, nullptr);
    std::int64_t newest = -1;
    int keys_without_value = 0;
    for (int slot = 0; slot < kSlots; ++slot) {
      std::u16string name = u"slot" + std::u16string(1, char16_t(u'0' + slot));
      Value v;
      DWORD e = reader->GetValue(key, name, &v);
      // The writer may not have reached this slot yet in a short first round. It never deletes
      // slot values, so later rounds should find them.
      if (e == ERROR_FILE_NOT_FOUND) continue;
      ASSERT_EQ(e, ERROR_SUCCESS);
      std::int64_t step = StepOfImage(v);
      ASSERT_GE(step, 0) << "half-written value in " << zhk::ToUtf8(name);
      EXPECT_EQ(step % kSlots, slot);
      newest = std::max(newest, step);
      KeyId deep = 0;
      if (reader->OpenKey(key, name + u"\\deep", &deep) == ERROR_SUCCESS) {
        // Creating the key and setting its value are two calls, so the one step the kill
        // interrupted may have left its key without the value; no other may.
        Value dv;
        DWORD de = reader->GetValue(deep, u"v", &dv);
        if (de == ERROR_FILE_NOT_FOUND) {
          ++keys_without_value;
          ASSERT_LE(keys_without_value, 1) << "a key without its value in " << zhk::ToUtf8(name);
        } else {
          ASSERT_EQ(de, ERROR_SUCCESS);
          ASSERT_GE(StepOfImage(dv), 0);
        }
      }
    }
    // Every acknowledged write survived.
    EXPECT_GE(newest, std::int64_t(last));
    // Resumes with the step after the newest committed one. If the kill left that step's key
    // without its value, the next writer deletes and recreates it, so the allowance of one such
    // key holds in every round.
    seen_steps = std::uint32_t(newest + 1);

    maker_->ExpectIntact();
  }
}

// ---- failures inside a transaction ----

// Fails the 1st, 2nd, 3rd... SQLite step of an operation until it completes; after every failure the
// store must look exactly as before the operation.
TEST_P(StoreContract, FailureAtAnyStepLeavesNoPartialChange) {
  KeyId base = Create(u"SYSTEM\\Walk");
  Create(u"Tree\\a\\b", base);
  Create(u"Tree\\c", base);
  KeyId b = 0;
  ASSERT_EQ(store_->OpenKey(base, u"Tree\\a\\b", &b), ERROR_SUCCESS);
  ASSERT_EQ(store_->SetValue(b, u"v", Value::Dword(1)), ERROR_SUCCESS);

  auto snapshot = [&]() {
    // Every key path below base with its values, in order.
    std::vector<std::string> out;
    // A std::function, since the lambda has to call itself. For the value set above it yields the
    // line "\Tree\a\b=v:4:1,0,0,0,". Key ids and last write times are not recorded, so they take
    // no part in the comparison.
    std::function<void(KeyId, std::string)> walk = [&](KeyId k, std::string at) {
      NamedValue nv;
      for (std::uint32_t i = 0; store_->EnumValue(k, i, &nv) == ERROR_SUCCESS; ++i) {
        std::string line = at + "=" + zhk::ToUtf8(nv.name) + ":" + std::to_string(nv.value.type) + ":";
        for (auto byte : nv.value.data) line += std::to_string(byte) + ",";
        out.push_back(line);
      }
      std::u16string name;
      for (std::uint32_t i = 0; store_->EnumKey(k, i, &name) == ERROR_SUCCESS; ++i) {
        KeyId child = 0;
        store_->OpenKey(k, name, &child);
        out.push_back(at + "\\" + zhk::ToUtf8(name));
        walk(child, at + "\\" + zhk::ToUtf8(name));
      }
    };
    walk(base, "");
    return out;
  };

  // The order matters: each operation must change what the earlier ones left. "w" is set before it
  // is deleted, and the swap on b runs while b still exists, because the tree delete removes it.
  struct Op {
    const char* what;
    std::function<DWORD()> run;
  } ops[] = {
      {"create a deep path", [&] { KeyId k; return store_->CreateKey(base, u"New\\x\\y\\z", &k); }},
      {"set value", [&] { return store_->SetValue(base, u"w", Value::Sz(u"text")); }},
      {"compare and set", [&] {
         Value want = Value::Dword(1), next = Value::Dword(2);
         bool swapped;
         return store_->CompareAndSetValue(b, u"v", &want, &next, &swapped);
       }},
      {"delete value", [&] { return store_->DeleteValue(base, u"w"); }},
      {"tree delete", [&] { return store_->DeleteKey(base, u"Tree", true); }},
  };
  for (auto& op : ops) {
    auto before = snapshot();
    int n = 1;
    // An operation of three steps fails at n = 1, 2 and 3 and completes at n = 4, where the armed
    // failure is no longer reached. Each retry starts from the unchanged store, so one snapshot
    // taken before the loop serves them all.
    for (;; ++n) {
      ASSERT_LT(n, 100) << op.what;
      store_->FailStepForTest(n);
      DWORD e = op.run();
      // Disarmed before the snapshot, as a failure still pending after a successful run would
      // otherwise hit the snapshot's own reads.
      store_->FailStepForTest(0);
      if (e == ERROR_SUCCESS) break;
      EXPECT_EQ(e, ERROR_REGISTRY_IO_FAILED) << op.what << " step " << n;
      EXPECT_EQ(snapshot(), before) << op.what << " failed at step " << n << " but changed the store";
    }
    // Guards against an operation that succeeds without doing anything, for which the checks in
    // the loop would prove nothing.
    EXPECT_NE(snapshot(), before) << op.what;
    // n is one more than the number of failed runs, so a small n would mean the failures hardly
    // reached into the operation.
    EXPECT_GE(n, maker_->FewestSteps()) << op.what << " should take several steps";
  }
}

}  // namespace
}  // namespace zhk::registry::contract
