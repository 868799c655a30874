// The registry store on etcd (layout in etcd_registry.h).
//
// Every operation reads what it depends on, then commits one transaction whose compares hold only
// while that is unchanged: the key it works on still exists (its "k" is there; KeyIds are never
// reused, so a key that exists is the key that was read), the value it replaces is the one it read
// (mod revision), the id counter is the one it read. A compare that fails means another writer came
// first: the operation reads again. Reads of one operation run at one revision, so they see one state.
#include "cluster/db/etcd/etcd_registry.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/clock.h"
#include "base/strings.h"
#include "registry/key_path.h"

namespace zhk::cluster::etcd {
namespace {

using registry::KeyId;
using registry::kRegistryKey;
using registry::NamedValue;
using registry::Value;

constexpr KeyId kMachineKey = 2;
constexpr KeyId kUserKey = 3;
constexpr KeyId kFirstFreeId = 4;
// etcd's default limit of operations in one transaction (--max-txn-ops).
constexpr size_t kMaxTxnOps = 128;
// An operation that lost its race this many times in a row gives up with ERROR_BUSY.
constexpr int kAttempts = 200;
// An attempt that must read again (never answered to callers).
constexpr DWORD kLostRace = ~DWORD(0);

template <class F>
DWORD Retry(F&& attempt) {
  for (int i = 0; i < kAttempts; ++i) {
    DWORD e = attempt();
    if (e != kLostRace) return e;
  }
  return ERROR_BUSY;
}

std::string Hex(KeyId id) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  auto v = std::uint64_t(id);
  for (int i = 15; i >= 0; --i, v >>= 4) out[size_t(i)] = kDigits[v & 15];
  return out;
}

// The KeyId that ends a location; 0 when it does not end in one.
KeyId LastId(std::string_view location) {
  if (location.size() < 16) return 0;
  std::string digits(location.substr(location.size() - 16));
  char* end = nullptr;
  auto v = std::strtoull(digits.c_str(), &end, 16);
  return end == digits.c_str() + 16 ? KeyId(v) : 0;
}

std::string Le(std::u16string_view s) {
  std::string out(s.size() * 2, '\0');
  for (size_t i = 0; i < s.size(); ++i) {
    out[2 * i] = char(s[i] & 0xFF);
    out[2 * i + 1] = char(s[i] >> 8);
  }
  return out;
}

std::u16string FromLe(std::string_view b) {
  std::u16string out(b.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = char16_t(std::uint8_t(b[2 * i]) | std::uint8_t(b[2 * i + 1]) << 8);
  return out;
}

// The folded name in UTF-16BE: byte order is code-unit order, the enumeration order.
std::string FoldBe(std::u16string_view s) {
  std::string out(s.size() * 2, '\0');
  for (size_t i = 0; i < s.size(); ++i) {
    char16_t c = FoldCase(s[i]);
    out[2 * i] = char(c >> 8);
    out[2 * i + 1] = char(c & 0xFF);
  }
  return out;
}

std::string Bytes(std::uint64_t v, int n) {
  std::string out(size_t(n), '\0');
  for (int i = 0; i < n; ++i) out[size_t(i)] = char(v >> (8 * i));
  return out;
}

std::uint64_t Number(std::string_view b, size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | std::uint8_t(b[at + size_t(i)]);
  return v;
}

std::string TimeNow() { return Bytes(std::uint64_t(GetClock().SystemTime()), 8); }

std::string SubkeyEntry(KeyId id, std::u16string_view name) { return Bytes(std::uint64_t(id), 8) + Le(name); }

bool ReadSubkeyEntry(std::string_view b, KeyId* id, std::u16string* name) {
  if (b.size() < 8 || b.size() % 2) return false;
  *id = KeyId(Number(b, 0, 8));
  *name = FromLe(b.substr(8));
  return *id > 0;
}

std::string ValueRecord(std::u16string_view name, const Value& v) {
  std::string out = Bytes(v.type, 4) + Bytes(name.size(), 4) + Le(name);
  out.append(v.data.begin(), v.data.end());
  return out;
}

bool ReadValueRecord(std::string_view b, NamedValue* out) {
  if (b.size() < 8) return false;
  auto units = Number(b, 4, 4);
  if (units > (b.size() - 8) / 2) return false;
  out->value.type = ULONG(Number(b, 0, 4));
  out->name = FromLe(b.substr(8, units * 2));
  auto data = b.substr(8 + units * 2);
  out->value.data.assign(data.begin(), data.end());
  return true;
}

bool ValidValueName(std::u16string_view name) { return name.size() <= registry::kMaxValueNameLength; }

// The KeyId of a key record below a key, from the rest of its etcd key after the key's "t/L/":
// "ID/ID/.../k" (16 hex digits each); 0 for anything else (a value's or subkey's record).
KeyId RecordBelow(std::string_view rest) {
  if (rest.size() < 18 || (rest.size() - 1) % 17 != 0 || rest.back() != 'k') return 0;
  for (size_t i = 0; i + 1 < rest.size(); ++i) {
    const char c = rest[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (i % 17 == 16 ? c != '/' : !hex) return 0;
  }
  return LastId(rest.substr(0, rest.size() - 2));
}

// The location of a key's parent ("" for \REGISTRY).
std::string ParentOf(const std::string& location) {
  return location.size() > 16 ? location.substr(0, location.size() - 17) : std::string();
}

Compare Exists(const std::string& key) { return Compare::Version(key, Compare::Result::kGreater, 0); }

}  // namespace

// What a walk down a key path found, read at one revision.
struct EtcdRegistry::Walk {
  int64_t revision = 0;
  std::vector<std::u16string_view> parts;
  size_t found = 0;        // how many of `parts` exist
  KeyId key = 0;           // the deepest key found
  std::string location;    // its location
  std::u16string name;     // its name as first written
};

EtcdRegistry::EtcdRegistry(Client& client, std::string prefix) : client_(client), prefix_(std::move(prefix)) {
  for (KeyId id : {kRegistryKey, kMachineKey, kUserKey}) {
    locations_[id] = id == kRegistryKey ? Hex(id) : Hex(kRegistryKey) + "/" + Hex(id);
  }
}

EtcdRegistry::~EtcdRegistry() = default;

void EtcdRegistry::FailStepForTest(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_step_ = n;
}

DWORD EtcdRegistry::Range(const std::string& key, const std::string& range_end, int64_t revision, RangeResult* out,
                          bool keys_only) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_step_ > 0 && --fail_step_ == 0) return ERROR_REGISTRY_IO_FAILED;
  }
  DWORD e = client_.Range(key, range_end, out, 0, revision, keys_only);
  // The revision read at was compacted away meanwhile: read again at the newest.
  return e == ERROR_NOT_SUPPORTED && revision ? kLostRace : e;
}

DWORD EtcdRegistry::Txn(const std::vector<Compare>& compares, const std::vector<Op>& success, TxnResult* out) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_step_ > 0 && --fail_step_ == 0) return ERROR_REGISTRY_IO_FAILED;
  }
  if (compares.size() > kMaxTxnOps || success.size() > kMaxTxnOps) return ERROR_INVALID_PARAMETER;
  return client_.Txn(compares, success, {}, out);
}

void EtcdRegistry::Remember(KeyId key, const std::string& location) {
  std::lock_guard<std::mutex> lock(mu_);
  locations_.emplace(key, location);
}

void EtcdRegistry::RememberSubkey(const std::string& entry, KeyId child) {
  std::lock_guard<std::mutex> lock(mu_);
  subkeys_[entry] = child;
}

void EtcdRegistry::Forget(KeyId key) {
  std::lock_guard<std::mutex> lock(mu_);
  locations_.erase(key);
}

// Makes \REGISTRY, MACHINE and USER and the id counter on an empty prefix, once.
DWORD EtcdRegistry::Ready() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ready_) return ERROR_SUCCESS;
  }
  const std::string root = prefix_ + "t/" + Hex(kRegistryKey);
  std::vector<Op> ops = {Op::Put(prefix_ + "next", std::to_string(kFirstFreeId))};
  struct {
    KeyId id;
    const char16_t* name;
  } keys[] = {{kRegistryKey, u"REGISTRY"}, {kMachineKey, u"MACHINE"}, {kUserKey, u"USER"}};
  for (const auto& k : keys) {
    std::string location;
    {
      std::lock_guard<std::mutex> lock(mu_);
      location = locations_[k.id];
    }
    ops.push_back(Op::Put(prefix_ + "i/" + Hex(k.id), location));
    ops.push_back(Op::Put(prefix_ + "t/" + location + "/k", Le(k.name)));
    ops.push_back(Op::Put(prefix_ + "t/" + location + "/w", TimeNow()));
    if (k.id != kRegistryKey) ops.push_back(Op::Put(root + "/c/" + FoldBe(k.name), SubkeyEntry(k.id, k.name)));
  }
  TxnResult r;
  // Only on an empty prefix: a store whose counter went missing must not hand out its ids again.
  if (DWORD e = Txn({Compare::Version(prefix_ + "next", Compare::Result::kEqual, 0),
                     Compare::Version(root + "/k", Compare::Result::kEqual, 0)},
                    ops, &r)) {
    return e;
  }
  std::lock_guard<std::mutex> lock(mu_);
  ready_ = true;  // made now, or found made
  return ERROR_SUCCESS;
}

DWORD EtcdRegistry::Location(KeyId key, std::string* location) {
  if (DWORD e = Ready()) return e;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = locations_.find(key);
    if (it != locations_.end()) {
      *location = it->second;
      return ERROR_SUCCESS;
    }
  }
  if (key <= 0) return ERROR_KEY_DELETED;
  RangeResult r;
  if (DWORD e = Range(prefix_ + "i/" + Hex(key), "", 0, &r)) return e;
  if (r.kvs.empty() || LastId(r.kvs[0].value) != key) return ERROR_KEY_DELETED;
  *location = r.kvs[0].value;
  Remember(key, *location);
  return ERROR_SUCCESS;
}

// Walks `subkey` down from `parent` as far as it exists. ERROR_KEY_DELETED when `parent` does not exist.
DWORD EtcdRegistry::Resolve(KeyId parent, std::u16string_view subkey, Walk* walk) {
  if (!registry::SplitKeyPath(subkey, &walk->parts)) return ERROR_INVALID_PARAMETER;
  if (DWORD e = Location(parent, &walk->location)) return e;
  walk->key = parent;
  walk->found = 0;
  // One transaction reads the key and the subkey entry of every step whose key earlier walks met, and
  // of the first step after them; the steps it could not guess are read one by one at its revision.
  std::vector<Op> gets = {Op::Get(prefix_ + "t/" + walk->location + "/k")};
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::string guess = walk->location;
    for (std::u16string_view part : walk->parts) {
      if (gets.size() >= kMaxTxnOps) break;
      const std::string entry = guess + "/c/" + FoldBe(part);
      gets.push_back(Op::Get(prefix_ + "t/" + entry));
      auto known = subkeys_.find(entry);
      if (known == subkeys_.end()) break;
      guess += "/" + Hex(known->second);
    }
  }
  TxnResult first;
  if (DWORD e = Txn({}, gets, &first)) return e;
  if (first.ranges.size() != gets.size()) return ERROR_REGISTRY_CORRUPT;
  if (first.ranges[0].kvs.empty()) return ERROR_KEY_DELETED;
  walk->revision = first.revision;
  walk->name = FromLe(first.ranges[0].kvs[0].value);
  for (std::u16string_view part : walk->parts) {
    const std::string entry = walk->location + "/c/" + FoldBe(part);
    const RangeResult* read = nullptr;
    RangeResult one;
    const size_t step = walk->found + 1;
    // The transaction's read of this step is good when it read this very entry (every guess before
    // it was right).
    if (step < first.ranges.size() && gets[step].key == prefix_ + "t/" + entry) {
      read = &first.ranges[step];
    } else {
      if (DWORD e = Range(prefix_ + "t/" + entry, "", walk->revision, &one)) return e;
      read = &one;
    }
    if (read->kvs.empty()) break;
    KeyId child = 0;
    if (!ReadSubkeyEntry(read->kvs[0].value, &child, &walk->name)) return ERROR_REGISTRY_CORRUPT;
    walk->location += "/" + Hex(child);
    walk->key = child;
    ++walk->found;
    Remember(child, walk->location);
    RememberSubkey(entry, child);
  }
  return ERROR_SUCCESS;
}

// ---- keys ----

DWORD EtcdRegistry::RootKey(registry::Root root, KeyId* key) {
  if (DWORD e = Ready()) return e;
  switch (root) {
    case registry::Root::LocalMachine:
      *key = kMachineKey;
      return ERROR_SUCCESS;
    case registry::Root::Users:
      *key = kUserKey;
      return ERROR_SUCCESS;
    case registry::Root::ClassesRoot:
    case registry::Root::CurrentUser: {
      KeyId parent = root == registry::Root::ClassesRoot ? kMachineKey : kUserKey;
      std::u16string_view sub = root == registry::Root::ClassesRoot ? u"SOFTWARE\\Classes" : u".DEFAULT";
      DWORD e = OpenKey(parent, sub, key);
      return e == ERROR_FILE_NOT_FOUND ? CreateKey(parent, sub, key, nullptr) : e;
    }
  }
  return ERROR_INVALID_PARAMETER;
}

DWORD EtcdRegistry::OpenKey(KeyId parent, std::u16string_view subkey, KeyId* key) {
  return Retry([&]() -> DWORD {
    Walk w;
    if (DWORD e = Resolve(parent, subkey, &w)) return e;
    if (w.found < w.parts.size()) return ERROR_FILE_NOT_FOUND;
    *key = w.key;
    return ERROR_SUCCESS;
  });
}

DWORD EtcdRegistry::CreateKey(KeyId parent, std::u16string_view subkey, KeyId* key, bool* created) {
  return Retry([&]() -> DWORD {
    Walk w;
    if (DWORD e = Resolve(parent, subkey, &w)) return e;
    if (w.found == w.parts.size()) {
      *key = w.key;
      if (created) *created = false;
      return ERROR_SUCCESS;
    }
    RangeResult counter;
    if (DWORD e = Range(prefix_ + "next", "", w.revision, &counter)) return e;
    if (counter.kvs.empty()) return ERROR_REGISTRY_CORRUPT;
    const KeyId first = KeyId(std::strtoll(counter.kvs[0].value.c_str(), nullptr, 10));
    if (first < kFirstFreeId) return ERROR_REGISTRY_CORRUPT;
    const size_t count = w.parts.size() - w.found;

    // The deepest key found still exists, the first missing subkey is still missing, and no other
    // writer took ids since the counter was read.
    std::vector<Compare> compares = {
        Exists(prefix_ + "t/" + w.location + "/k"),
        Compare::Version(prefix_ + "t/" + w.location + "/c/" + FoldBe(w.parts[w.found]), Compare::Result::kEqual, 0),
        Compare::ModRevision(prefix_ + "next", Compare::Result::kEqual, counter.kvs[0].mod_revision)};
    const std::string now = TimeNow();
    std::vector<Op> ops = {Op::Put(prefix_ + "next", std::to_string(first + KeyId(count))),
                           Op::Put(prefix_ + "t/" + w.location + "/w", now)};
    std::vector<std::pair<KeyId, std::string>> made, entries;
    std::string at = w.location;
    for (size_t i = 0; i < count; ++i) {
      const KeyId id = first + KeyId(i);
      const std::u16string_view name = w.parts[w.found + i];
      const std::string location = at + "/" + Hex(id);
      ops.push_back(Op::Put(prefix_ + "t/" + at + "/c/" + FoldBe(name), SubkeyEntry(id, name)));
      ops.push_back(Op::Put(prefix_ + "t/" + location + "/k", Le(name)));
      ops.push_back(Op::Put(prefix_ + "t/" + location + "/w", now));
      ops.push_back(Op::Put(prefix_ + "i/" + Hex(id), location));
      made.emplace_back(id, location);
      entries.emplace_back(id, at + "/c/" + FoldBe(name));
      at = location;
    }
    TxnResult r;
    if (DWORD e = Txn(compares, ops, &r)) return e;
    if (!r.succeeded) return kLostRace;
    for (const auto& [id, location] : made) Remember(id, location);
    for (const auto& [id, entry] : entries) RememberSubkey(entry, id);
    *key = made.back().first;
    if (created) *created = true;
    return ERROR_SUCCESS;
  });
}

DWORD EtcdRegistry::DeleteKey(KeyId parent, std::u16string_view subkey, bool tree) {
  return Retry([&]() -> DWORD {
    Walk w;
    if (DWORD e = Resolve(parent, subkey, &w)) return e;
    if (w.found < w.parts.size()) return ERROR_FILE_NOT_FOUND;
    if (w.key == kRegistryKey || w.key == kMachineKey || w.key == kUserKey) return ERROR_ACCESS_DENIED;
    const std::string below = prefix_ + "t/" + w.location + "/";
    RangeResult subtree;
    if (DWORD e = Range(below, Client::PrefixEnd(below), w.revision, &subtree, true)) return e;
    std::vector<KeyId> ids;
    bool has_subkeys = false;
    for (const KeyValue& kv : subtree.kvs) {
      std::string_view rest = std::string_view(kv.key).substr(below.size());
      if (rest.starts_with("c/")) has_subkeys = true;
      if (KeyId id = RecordBelow(rest)) ids.push_back(id);
    }
    if (has_subkeys && !tree) return ERROR_ACCESS_DENIED;

    // The key still exists and nothing below it changed since it was read, so that the ids removed
    // are every id of the subtree.
    std::vector<Compare> compares = {Exists(below + "k")};
    Compare unchanged;
    unchanged.key = below;
    unchanged.range_end = Client::PrefixEnd(below);
    unchanged.target = Compare::Target::kModRevision;
    unchanged.result = Compare::Result::kLess;
    unchanged.number = w.revision + 1;
    compares.push_back(unchanged);
    const std::string up = ParentOf(w.location);
    std::vector<Op> ops = {Op::Delete(below, Client::PrefixEnd(below)),
                           Op::Delete(prefix_ + "t/" + up + "/c/" + FoldBe(w.name)),
                           Op::Put(prefix_ + "t/" + up + "/w", TimeNow()),
                           Op::Delete(prefix_ + "i/" + Hex(w.key))};
    // The ids of a subtree too large for one transaction stay behind; an id whose key is gone
    // answers ERROR_KEY_DELETED all the same.
    for (KeyId id : ids) {
      if (ops.size() >= kMaxTxnOps) break;
      ops.push_back(Op::Delete(prefix_ + "i/" + Hex(id)));
    }
    TxnResult r;
    if (DWORD e = Txn(compares, ops, &r)) return e;
    if (!r.succeeded) return kLostRace;
    Forget(w.key);
    for (KeyId id : ids) Forget(id);
    return ERROR_SUCCESS;
  });
}

DWORD EtcdRegistry::QueryKeyInfo(KeyId key, registry::KeyInfo* info) {
  std::string location;
  if (DWORD e = Location(key, &location)) return e;
  const std::string at = prefix_ + "t/" + location + "/";
  TxnResult r;
  if (DWORD e = Txn({}, {Op::Get(at + "k"), Op::Get(at + "w"), Op::Get(at + "c/", Client::PrefixEnd(at + "c/")),
                         Op::Get(at + "v/", Client::PrefixEnd(at + "v/"))},
                    &r)) {
    return e;
  }
  if (r.ranges.size() != 4) return ERROR_REGISTRY_CORRUPT;
  if (r.ranges[0].kvs.empty()) return ERROR_KEY_DELETED;
  registry::KeyInfo out;
  out.name = FromLe(r.ranges[0].kvs[0].value);
  if (!r.ranges[1].kvs.empty() && r.ranges[1].kvs[0].value.size() == 8)
    out.last_write_time = std::int64_t(Number(r.ranges[1].kvs[0].value, 0, 8));
  for (const KeyValue& kv : r.ranges[2].kvs) {
    KeyId id = 0;
    std::u16string name;
    if (!ReadSubkeyEntry(kv.value, &id, &name)) return ERROR_REGISTRY_CORRUPT;
    ++out.subkeys;
    out.max_subkey_name = std::max(out.max_subkey_name, std::uint32_t(name.size()));
  }
  for (const KeyValue& kv : r.ranges[3].kvs) {
    NamedValue v;
    if (!ReadValueRecord(kv.value, &v)) return ERROR_REGISTRY_CORRUPT;
    ++out.values;
    out.max_value_name = std::max(out.max_value_name, std::uint32_t(v.name.size()));
    out.max_value_data = std::max(out.max_value_data, std::uint32_t(v.value.data.size()));
  }
  *info = std::move(out);
  return ERROR_SUCCESS;
}

DWORD EtcdRegistry::KeyPath(KeyId key, std::u16string* path) {
  std::string location;
  if (DWORD e = Location(key, &location)) return e;
  // The names of the key and its ancestors, a transaction's worth at a time from the top. Names never
  // change, and a key whose "k" is there has every ancestor (a tree goes in one delete), so the
  // answer holds when the key itself is read last.
  std::vector<std::string> ancestors;
  for (size_t end = 16; end <= location.size(); end += 17) ancestors.push_back(location.substr(0, end));
  std::u16string out;
  for (size_t from = 0; from < ancestors.size(); from += kMaxTxnOps) {
    std::vector<Op> gets;
    for (size_t i = from; i < ancestors.size() && gets.size() < kMaxTxnOps; ++i)
      gets.push_back(Op::Get(prefix_ + "t/" + ancestors[i] + "/k"));
    TxnResult r;
    if (DWORD e = Txn({}, gets, &r)) return e;
    if (r.ranges.size() != gets.size()) return ERROR_REGISTRY_CORRUPT;
    for (const RangeResult& got : r.ranges) {
      if (got.kvs.empty()) return ERROR_KEY_DELETED;
      out += u"\\" + FromLe(got.kvs[0].value);
    }
  }
  *path = std::move(out);
  return ERROR_SUCCESS;
}

DWORD EtcdRegistry::EnumKey(KeyId key, std::uint32_t index, std::u16string* name, std::int64_t* last_write_time) {
  return Retry([&]() -> DWORD {
    std::string location;
    if (DWORD e = Location(key, &location)) return e;
    const std::string at = prefix_ + "t/" + location + "/";
    TxnResult r;
    if (DWORD e = Txn({}, {Op::Get(at + "k"), Op::Get(at + "c/", Client::PrefixEnd(at + "c/"), int64_t(index) + 1)},
                      &r)) {
      return e;
    }
    if (r.ranges.size() != 2) return ERROR_REGISTRY_CORRUPT;
    if (r.ranges[0].kvs.empty()) return ERROR_KEY_DELETED;
    if (r.ranges[1].kvs.size() <= index) return ERROR_NO_MORE_ITEMS;
    KeyId child = 0;
    std::u16string found;
    if (!ReadSubkeyEntry(r.ranges[1].kvs[index].value, &child, &found)) return ERROR_REGISTRY_CORRUPT;
    std::int64_t time = 0;
    if (last_write_time) {
      RangeResult w;
      if (DWORD e = Range(at + Hex(child) + "/w", "", r.revision, &w)) return e;
      if (!w.kvs.empty() && w.kvs[0].value.size() == 8) time = std::int64_t(Number(w.kvs[0].value, 0, 8));
      *last_write_time = time;
    }
    Remember(child, location + "/" + Hex(child));
    *name = std::move(found);
    return ERROR_SUCCESS;
  });
}

// ---- values ----

// The key's "k" and the value, read together: ERROR_KEY_DELETED, or *present and *mod_revision
// (0 when absent) of the value.
DWORD EtcdRegistry::ReadValue(const std::string& at, std::u16string_view name, NamedValue* value, bool* present,
                              int64_t* mod_revision) {
  TxnResult r;
  if (DWORD e = Txn({}, {Op::Get(at + "k"), Op::Get(at + "v/" + FoldBe(name))}, &r)) return e;
  if (r.ranges.size() != 2) return ERROR_REGISTRY_CORRUPT;
  if (r.ranges[0].kvs.empty()) return ERROR_KEY_DELETED;
  *present = !r.ranges[1].kvs.empty();
  *mod_revision = *present ? r.ranges[1].kvs[0].mod_revision : 0;
  if (*present && !ReadValueRecord(r.ranges[1].kvs[0].value, value)) return ERROR_REGISTRY_CORRUPT;
  return ERROR_SUCCESS;
}

DWORD EtcdRegistry::GetValue(KeyId key, std::u16string_view name, Value* value) {
  if (!ValidValueName(name)) return ERROR_INVALID_PARAMETER;
  std::string location;
  if (DWORD e = Location(key, &location)) return e;
  NamedValue found;
  bool present = false;
  int64_t revision = 0;
  if (DWORD e = ReadValue(prefix_ + "t/" + location + "/", name, &found, &present, &revision)) {
    return e;
  }
  if (!present) return ERROR_FILE_NOT_FOUND;
  *value = std::move(found.value);
  return ERROR_SUCCESS;
}

DWORD EtcdRegistry::SetValue(KeyId key, std::u16string_view name, const Value& value) {
  bool swapped = false;
  return CompareAndSetValue(key, name, nullptr, &value, &swapped, nullptr, nullptr, true);
}

DWORD EtcdRegistry::DeleteValue(KeyId key, std::u16string_view name) {
  bool swapped = false;
  bool present = false;
  DWORD e = CompareAndSetValue(key, name, nullptr, nullptr, &swapped, nullptr, &present, true);
  if (e == ERROR_SUCCESS && !present) return ERROR_FILE_NOT_FOUND;
  return e;
}

DWORD EtcdRegistry::EnumValue(KeyId key, std::uint32_t index, NamedValue* value) {
  std::string location;
  if (DWORD e = Location(key, &location)) return e;
  const std::string at = prefix_ + "t/" + location + "/";
  TxnResult r;
  if (DWORD e = Txn({}, {Op::Get(at + "k"), Op::Get(at + "v/", Client::PrefixEnd(at + "v/"), int64_t(index) + 1)},
                    &r)) {
    return e;
  }
  if (r.ranges.size() != 2) return ERROR_REGISTRY_CORRUPT;
  if (r.ranges[0].kvs.empty()) return ERROR_KEY_DELETED;
  if (r.ranges[1].kvs.size() <= index) return ERROR_NO_MORE_ITEMS;
  NamedValue out;
  if (!ReadValueRecord(r.ranges[1].kvs[index].value, &out)) return ERROR_REGISTRY_CORRUPT;
  *value = std::move(out);
  return ERROR_SUCCESS;
}

DWORD EtcdRegistry::CompareAndSetValue(KeyId key, std::u16string_view name, const Value* expected,
                                       const Value* desired, bool* swapped, Value* current, bool* current_present) {
  return CompareAndSetValue(key, name, expected, desired, swapped, current, current_present, false);
}

// With `any`, the value is replaced (or deleted) whatever it holds: SetValue and DeleteValue.
DWORD EtcdRegistry::CompareAndSetValue(KeyId key, std::u16string_view name, const Value* expected,
                                       const Value* desired, bool* swapped, Value* current, bool* current_present,
                                       bool any) {
  if (!ValidValueName(name) || (desired && desired->data.size() > registry::kMaxValueDataSize))
    return ERROR_INVALID_PARAMETER;
  std::string location;
  if (DWORD e = Location(key, &location)) return e;
  const std::string at = prefix_ + "t/" + location + "/";
  return Retry([&]() -> DWORD {
    NamedValue found;
    bool present = false;
    int64_t revision = 0;
    if (DWORD e = ReadValue(at, name, &found, &present, &revision)) {
      return e;
    }
    const bool match = any || (expected ? present && found.value == *expected : !present);
    if (match && (desired || present)) {
      // The key still exists and the value is still the one read (absent: mod revision 0).
      std::vector<Compare> compares = {Exists(at + "k"),
                                       Compare::ModRevision(at + "v/" + FoldBe(name), Compare::Result::kEqual, revision)};
      // An overwrite keeps the name's first spelling.
      std::vector<Op> ops = {desired ? Op::Put(at + "v/" + FoldBe(name), ValueRecord(present ? std::u16string_view(found.name) : name, *desired))
                                     : Op::Delete(at + "v/" + FoldBe(name)),
                             Op::Put(at + "w", TimeNow())};
      TxnResult r;
      if (DWORD e = Txn(compares, ops, &r)) return e;
      if (!r.succeeded) {
        // The key went, or another writer changed the value first.
        return kLostRace;
      }
    }
    if (swapped) *swapped = match;
    if (current) *current = present ? std::move(found.value) : Value{};
    if (current_present) *current_present = present;
    return ERROR_SUCCESS;
  });
}

DWORD OpenClusterRegistry(Client& client, const std::string& cluster_prefix, std::unique_ptr<EtcdRegistry>* store,
                          KeyId* root) {
  auto opened = std::make_unique<EtcdRegistry>(client, cluster_prefix + kClusterRegistryPrefix);
  KeyId key = 0;
  if (DWORD e = opened->CreateKey(kRegistryKey, u"MACHINE\\Cluster", &key, nullptr)) return e;
  *store = std::move(opened);
  *root = key;
  return ERROR_SUCCESS;
}

}  // namespace zhk::cluster::etcd
