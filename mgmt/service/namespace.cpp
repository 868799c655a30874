/*
 * Keeps one binary NamespaceRecord per name in a registry key, the cluster's or the node's own,
 * and uses its State field to keep operations on one entry apart. For create, delete, map and
 * unmap, a Begin function puts the record in a busy state, the caller does its work, and the
 * matching End function makes the record ready again or deletes it. Begin and End each open the
 * key anew through a Session, so nothing but the record itself holds the claim between them. The
 * two repair functions at the end compare leftover records with what the driver reports.
 */
#include "service/namespace.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/strings.h"
#include "base/winerror.h"
#include "client/cluster_binding.h"
#include "ql_status.h"
#include "registry/store.h"

namespace zhk::vyrmgrs {
namespace {

namespace cb = zhk::clusbind;

constexpr DWORD kMaxValueName = 260;

// Whether this node is a cluster member: its cluster service starts automatically.
bool NodeIsClusterMember() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\ClusSvc", 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  DWORD start = 0, type = 0, size = sizeof start;
  LONG e = RegQueryValueExW(key, u"Start", nullptr, &type, reinterpret_cast<BYTE*>(&start), &size);
  RegCloseKey(key);
  // A missing key or value, another type or another start mode all count as not a member, which
  // lets OpenNamespaceKey use the local registry.
  return e == ERROR_SUCCESS && type == REG_DWORD && start == 2;
}

// The registry calls on the key, in whichever registry it lies.
LONG Query(const NamespaceKey& k, const WCHAR* name, DWORD* type, void* data, DWORD* size) {
  auto* bytes = static_cast<BYTE*>(data);
  return k.in_cluster ? cb::ClusterRegQueryValue(k.key, name, type, bytes, size)
                      : RegQueryValueExW(k.key, name, nullptr, type, bytes, size);
}
LONG Set(const NamespaceKey& k, const WCHAR* name, const void* data, DWORD size) {
  auto* bytes = static_cast<const BYTE*>(data);
  return k.in_cluster ? LONG(cb::ClusterRegSetValue(k.key, name, REG_BINARY, bytes, size))
                      : RegSetValueExW(k.key, name, 0, REG_BINARY, bytes, size);
}
LONG Delete(const NamespaceKey& k, const WCHAR* name) {
  return k.in_cluster ? cb::ClusterRegDeleteValue(k.key, name) : RegDeleteValueW(k.key, name);
}
LONG Enum(const NamespaceKey& k, DWORD index, WCHAR* name, DWORD* cch, DWORD* type, void* data, DWORD* size) {
  auto* bytes = static_cast<BYTE*>(data);
  return k.in_cluster ? LONG(cb::ClusterRegEnumValue(k.key, index, name, cch, type, bytes, size))
                      : RegEnumValueW(k.key, index, name, cch, nullptr, type, bytes, size);
}
// 0 when this call wrote the value, kNameTaken when one was there.
LONG CreateIfAbsent(const NamespaceKey& k, const WCHAR* name, const void* data, DWORD size) {
  if (k.in_cluster) {
    DWORD e = cb::ClusterRegCreateValueIfAbsent(k.key, name, REG_BINARY, static_cast<const BYTE*>(data), size);
    return e == ERROR_ALREADY_EXISTS ? LONG(kNameTaken) : LONG(e);
  }
  // The local path goes to the store beneath the Win32 calls, because RegSetValueExW overwrites
  // and does not tell whether a value was there.
  registry::Store* store = nullptr;
  registry::KeyId id{};
  if (LONG e = zhk::win32::RegistryKeyOf(k.key, &store, &id)) return e;
  bool created = false;
  if (DWORD e = store->CreateValueIfAbsent(id, name, registry::Value::Binary(data, size), &created)) return LONG(e);
  return created ? 0 : LONG(kNameTaken);
}

// Opens the key for one routine and closes it on every path.
class Session {
 public:
  Session() : open_(OpenNamespaceKey(&key_)) {}
  ~Session() {
    if (open_) CloseNamespaceKey(&key_);
  }
  bool open() const { return open_; }
  const NamespaceKey& key() const { return key_; }

 private:
  // Must stay declared before open_: members are initialised in this order, and open_'s
  // initialiser fills key_.
  NamespaceKey key_;
  bool open_;
};

DWORD ReadRecord(const NamespaceKey& k, const WCHAR* name, NamespaceRecord* record) {
  DWORD type = 0, size = sizeof *record;
  *record = NamespaceRecord{};
  LONG e = Query(k, name, &type, record, &size);
  if (e != ERROR_SUCCESS) return DWORD(e);
  // A shorter value is read without an error, so the size is checked too: a 4-byte value answers
  // ERROR_INVALID_DATA.
  return size == sizeof *record ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

// Orders this process's changes of records in the cluster registry, whose clients have no
// compare-and-set: the service's calls on one node, not another node's.
std::mutex g_cluster_records;

// Changes the record `name` as one step against every other writer of it: change(record) answers 0
// to have its change written, else an error that is answered with nothing written. A record that is
// gone (deleted meanwhile) is not made again: the answer is the read's error. On the node's registry
// the write is a compare-and-set that starts again from a fresh read when another writer came
// between; *wrote tells whether the change reached the write.
template <class Change>
DWORD UpdateRecord(const NamespaceKey& k, const WCHAR* name, bool* wrote, Change change) {
  *wrote = false;
  if (k.in_cluster) {
    // Held over the read, the change and the write, so two threads cannot both see a ready record
    // and both claim it.
    std::lock_guard<std::mutex> lock(g_cluster_records);
    NamespaceRecord r;
    if (DWORD e = ReadRecord(k, name, &r)) return e;
    if (DWORD e = change(r)) return e;
    *wrote = true;
    return DWORD(Set(k, name, &r, sizeof r));
  }
  registry::Store* store = nullptr;
  registry::KeyId id{};
  if (LONG e = zhk::win32::RegistryKeyOf(k.key, &store, &id)) return DWORD(e);
  // Each round judges a fresh read, so change may run more than once and a later round can refuse:
  // if another writer turned a ready record to deleting in between, MarkFromReady's change now
  // finds it not ready and nothing is written.
  for (;;) {
    registry::Value before;
    if (DWORD e = store->GetValue(id, name, &before)) return e;
    NamespaceRecord r;
    if (before.type != REG_BINARY || before.data.size() != sizeof r) return ERROR_INVALID_DATA;
    std::memcpy(&r, before.data.data(), sizeof r);
    if (DWORD e = change(r)) return e;
    *wrote = true;
    const registry::Value after = registry::Value::Binary(&r, sizeof r);
    bool swapped = false;
    if (DWORD e = store->CompareAndSetValue(id, name, &before, &after, &swapped)) return e;
    // When the swap did not happen, *wrote is taken back, so a refusal in the next round is not
    // mistaken for a failed write.
    if (swapped) return ERROR_SUCCESS;
    *wrote = false;
  }
}

// Copies at most 32 characters into a zero-filled field, so the 33rd place stays the terminator; a
// null source gives the empty name.
void CopyName(WCHAR (&to)[33], const WCHAR* from) {
  std::fill(std::begin(to), std::end(to), u'\0');
  if (!from) return;
  for (size_t i = 0; i < 32 && from[i]; ++i) to[i] = from[i];
}

// Changes a to z only; 0, which marks a record without a drive letter, stays 0.
WCHAR Upper(WCHAR c) { return c >= u'a' && c <= u'z' ? WCHAR(c - u'a' + u'A') : c; }

// Calls visit(name, length, record) for each record of the key in the registry's order (values that
// are not records are passed over) until it answers false. ERROR_SUCCESS at the end or when stopped,
// else the registry's error.
template <class Visit>
DWORD ForEachRecord(const NamespaceKey& k, Visit visit) {
  for (DWORD index = 0;; ++index) {
    WCHAR name[kMaxValueName + 1] = {};
    // The enumeration overwrites both sizes with the lengths it found, so they are set anew on
    // every pass.
    DWORD cch = kMaxValueName + 1, type = 0;
    NamespaceRecord r{};
    DWORD size = sizeof r;
    LONG e = Enum(k, index, name, &cch, &type, &r, &size);
    if (e == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (e == ERROR_MORE_DATA) continue;  // longer than a record
    if (e != ERROR_SUCCESS) return DWORD(e);
    if (type != REG_BINARY || size != sizeof r) continue;
    // Ends the stored pool name whatever bytes the value held, so visitors can read it as a
    // string.
    r.PoolName[32] = 0;
    if (!visit(name, cch, r)) return ERROR_SUCCESS;
  }
}

}  // namespace

// Tries the cluster registry first. A cluster member whose cluster cannot be opened gets false
// instead of the local key, since entries written there would form a second name space beside the
// cluster's. On success in the cluster, the cluster handle stays open along with the key until
// CloseNamespaceKey.
bool OpenNamespaceKey(NamespaceKey* out) {
  *out = NamespaceKey{};
  if (HCLUSTER cluster = cb::OpenCluster(nullptr)) {
    HKEY root = cb::GetClusterKey(cluster, KEY_ALL_ACCESS);
    HKEY key = nullptr;
    LONG e = root ? cb::ClusterRegCreateKey(root, kNamespacePath, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr)
                  : LONG(ERROR_CANTOPEN);
    if (root) cb::ClusterRegCloseKey(root);
    if (e == ERROR_SUCCESS) {
      *out = {key, true, cluster};
      return true;
    }
    cb::CloseCluster(cluster);
  }
  // The local registry holds the name space only of a node outside any cluster.
  if (NodeIsClusterMember()) return false;
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kNamespacePath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return false;
  }
  *out = {key, false, nullptr};
  return true;
}

void CloseNamespaceKey(NamespaceKey* k) {
  if (k->in_cluster) {
    if (k->key) cb::ClusterRegCloseKey(k->key);
    if (k->cluster) cb::CloseCluster(k->cluster);
  } else if (k->key) {
    RegCloseKey(k->key);
  }
  *k = NamespaceKey{};
}

// Never replaces a value: an existing one answers kNameTaken, which BeginCreateEntry relies on to
// claim a name.
DWORD CreateNamespaceEntry(const WCHAR* name, const void* record, DWORD size) {
  if (!name || !record) return ERROR_INVALID_PARAMETER;
  Session s;
  if (!s.open()) return ERROR_CANTOPEN;
  return DWORD(CreateIfAbsent(s.key(), name, record, size));
}

DWORD DeleteNamespaceEntry(const WCHAR* name) {
  if (!name) return ERROR_INVALID_PARAMETER;
  Session s;
  if (!s.open()) return ERROR_CANTOPEN;
  return DWORD(Delete(s.key(), name));
}

// A null or short buffer answers ERROR_MORE_DATA with the needed size in *size, so a call with no
// buffer serves as a size query. The value can change between the two queries, hence the second
// one reports its own size.
DWORD ReadNamespaceEntry(const WCHAR* name, void* buffer, DWORD buffer_size, DWORD* size) {
  if (!name || !size) return ERROR_INVALID_PARAMETER;
  Session s;
  if (!s.open()) return ERROR_CANTOPEN;
  DWORD type = 0, needed = 0;
  if (LONG e = Query(s.key(), name, &type, nullptr, &needed)) return DWORD(e);
  *size = needed;
  if (!buffer || buffer_size < needed) return ERROR_MORE_DATA;
  DWORD got = buffer_size;
  LONG e = Query(s.key(), name, &type, buffer, &got);
  *size = got;
  return DWORD(e);
}

DWORD WriteNamespaceEntry(const WCHAR* name, const void* record, DWORD size) {
  if (!name || !record) return ERROR_INVALID_PARAMETER;
  Session s;
  if (!s.open()) return ERROR_CANTOPEN;
  return DWORD(Set(s.key(), name, record, size));
}

namespace {

// SetNamespaceEntryState from ready, telling a refusal (no name space, no such record, not ready:
// *refused) from the store's answer to the write.
DWORD MarkFromReady(const WCHAR* name, ULONG state, bool* refused) {
  *refused = true;
  // Refused is the answer until the change reaches the write, so a null name or a key that does
  // not open counts as a refusal, not as a failure of the store.
  if (!name) return ERROR_INVALID_PARAMETER;
  Session s;
  if (!s.open()) return ERROR_CANTOPEN;
  bool wrote = false;
  DWORD e = UpdateRecord(s.key(), name, &wrote, [state](NamespaceRecord& r) -> DWORD {
    // The same code as for a key that does not open; callers tell the cases apart by *refused, not
    // by this value.
    if (r.State != kStateReady) return ERROR_CANTOPEN;
    r.State = state;
    return ERROR_SUCCESS;
  });
  *refused = !wrote;
  return e;
}

}  // namespace

// With only_from_ready the change succeeds on a ready record alone, which makes it a claim.
// Without it any state is overwritten, which is how the End functions leave a busy state; the
// other fields of the record are kept.
DWORD SetNamespaceEntryState(const WCHAR* name, ULONG state, BOOL only_from_ready) {
  if (!name) return ERROR_INVALID_PARAMETER;
  bool refused = false;
  if (only_from_ready) return MarkFromReady(name, state, &refused);
  Session s;
  if (!s.open()) return ERROR_CANTOPEN;
  bool wrote = false;
  return UpdateRecord(s.key(), name, &wrote, [state](NamespaceRecord& r) -> DWORD {
    r.State = state;
    return ERROR_SUCCESS;
  });
}

namespace {

// Writes `record` over the record `name` while it is there: the end of an operation that began on it
// puts back no record that a delete took meanwhile.
DWORD RewriteNamespaceEntry(const WCHAR* name, const NamespaceRecord& record) {
  Session s;
  if (!s.open()) return ERROR_CANTOPEN;
  bool wrote = false;
  return UpdateRecord(s.key(), name, &wrote, [&record](NamespaceRecord& r) -> DWORD {
    r = record;
    return ERROR_SUCCESS;
  });
}

}  // namespace

DWORD GetNamespaceEntryState(const WCHAR* name, ULONG* state) {
  if (!name || !state) return ERROR_INVALID_PARAMETER;
  Session s;
  if (!s.open()) return ERROR_CANTOPEN;
  NamespaceRecord r;
  if (DWORD e = ReadRecord(s.key(), name, &r)) return e;
  *state = r.State;
  return ERROR_SUCCESS;
}

// Finds the entry holding a drive letter, ignoring case. QL_NO_SUCH_NAME is the answer unless a
// match sets another, and the first match ends the search.
DWORD FindNamespaceEntryByDrive(WCHAR drive, WCHAR* name, DWORD capacity, DWORD* length) {
  if (!name || !length) return ERROR_INVALID_PARAMETER;
  Session s;
  if (!s.open()) return ERROR_CANTOPEN;
  drive = Upper(drive);
  DWORD answer = QL_NO_SUCH_NAME;
  DWORD e = ForEachRecord(s.key(), [&](const WCHAR* value_name, DWORD cch, const NamespaceRecord& r) {
    if (r.DriveLetter == 0 || Upper(r.DriveLetter) != drive) return true;
    // A disk still being mapped ends the search with the answer left at QL_NO_SUCH_NAME.
    if (r.State == kStateMapping) return false;
    *length = cch;
    // The terminator needs a place as well: a name of 5 characters does not fit a capacity of 5
    // but fits 6. *length is set in both cases, so the caller can size a second try.
    if (capacity <= cch) {
      answer = ERROR_MORE_DATA;
    } else {
      std::copy(value_name, value_name + cch + 1, name);
      answer = ERROR_SUCCESS;
    }
    return false;
  });
  return e != ERROR_SUCCESS ? e : answer;
}

// Counts every match but copies only what fits: with capacity 2 and 3 ready units, two records are
// copied, *count is 3 and the answer is ERROR_MORE_DATA. Capacity 0 with null records asks for the
// count alone. On a registry error *count is left as it was.
DWORD ListReservedStorageUnits(NamespaceRecord* records, DWORD capacity, DWORD* count) {
  if (!count || (capacity && !records)) return ERROR_INVALID_PARAMETER;
  Session s;
  if (!s.open()) return ERROR_CANTOPEN;
  DWORD found = 0;
  DWORD e = ForEachRecord(s.key(), [&](const WCHAR*, DWORD, const NamespaceRecord& r) {
    if (r.Type != kEntryStorageUnit || r.State != kStateReady) return true;
    if (found < capacity) records[found] = r;
    ++found;
    return true;
  });
  if (e != ERROR_SUCCESS) return e;
  *count = found;
  return found > capacity ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

std::u16string UnitEntryName(const GUID& unit) { return u"Storage_" + GuidToString(unit); }

// ---- brackets ----

bool StoreRefusedWrite(DWORD e) {
  // These errors tell of the store, not of the entry, so BeginCreateEntry, BeginMapEntry and
  // BeginReserveEntry pass them on as they are instead of answering with a name error.
  return e == ERROR_DISK_FULL || e == ERROR_REGISTRY_IO_FAILED || e == ERROR_BUSY || e == ERROR_NOT_ENOUGH_MEMORY;
}

// Claims the name by making its record in the creating state. Until EndCreateEntry settles it, a
// second create gets QL_NAME_ALREADY_USED and MarkFromReady refuses the entry to delete, map and
// unmap.
DWORD BeginCreateEntry(const WCHAR* name, ULONG type, const WCHAR* pool) {
  NamespaceRecord r{};
  r.Type = type;
  r.State = kStateCreating;
  CopyName(r.PoolName, pool);
  DWORD e = CreateNamespaceEntry(name, &r, sizeof r);
  if (e == ERROR_SUCCESS || StoreRefusedWrite(e)) return e;
  return e == kNameTaken ? QL_NAME_ALREADY_USED : QL_BAD_RESOURCE_NAME;
}

void EndCreateEntry(const WCHAR* name, bool succeeded) {
  if (succeeded) {
    SetNamespaceEntryState(name, kStateReady, FALSE);
  } else {
    DeleteNamespaceEntry(name);
  }
}

// Leaves the pool recorded as ready under the name it was bound by. If that is the given name
// apart from case, the given record is overwritten. Otherwise, for given "A" and bound "B", the
// record goes to "B" and "A" is deleted.
void EndBindEntry(const WCHAR* given, const WCHAR* bound) {
  NamespaceRecord r{};
  r.Type = kEntryPool;
  r.State = kStateReady;
  CopyName(r.PoolName, bound);
  if (EqualNoCase(given, bound)) {
    WriteNamespaceEntry(given, &r, sizeof r);
    return;
  }
  if (CreateNamespaceEntry(bound, &r, sizeof r) == kNameTaken) {
    NamespaceRecord held{};
    DWORD size = 0;
    // A record already under the bound name is overwritten only if it is a full-sized pool record;
    // a disk or unit entry of that name is left alone.
    if (ReadNamespaceEntry(bound, &held, sizeof held, &size) == ERROR_SUCCESS && size == sizeof held &&
        held.Type == kEntryPool) {
      WriteNamespaceEntry(bound, &r, sizeof r);
    }
  }
  // Comes last, so a stop between the two steps leaves the given record behind and does not lose
  // the pool from the name space.
  DeleteNamespaceEntry(given);
}

// Answers false both for a refusal and for a failed write, and *error separates them: it stays
// ERROR_SUCCESS when the entry was missing or not ready, and carries the store's error when the
// write failed.
bool BeginDeleteEntry(const WCHAR* name, DWORD* error) {
  bool refused = false;
  DWORD e = MarkFromReady(name, kStateDeleting, &refused);
  if (error) *error = refused ? ERROR_SUCCESS : e;
  return e == ERROR_SUCCESS;
}

// After a success the record goes even if Begin had not claimed it, since its object no longer
// exists. After a failure only a caller that did claim it may set it ready; otherwise it would end
// another operation's claim.
void EndDeleteEntry(const WCHAR* name, bool began, bool succeeded) {
  if (succeeded) {
    DeleteNamespaceEntry(name);
  } else if (began) {
    SetNamespaceEntryState(name, kStateReady, FALSE);
  }
}

DWORD BeginMapEntry(const WCHAR* name, NamespaceRecord* record) {
  bool refused = false;
  if (DWORD e = MarkFromReady(name, kStateMapping, &refused)) {
    if (!refused) return StoreRefusedWrite(e) ? e : QL_BAD_RESOURCE_NAME;
    // Another operation on the disk is in flight (a second shell mapping it at the same time, say).
    ULONG state = kStateReady;
    // A refusal covers both a missing and a busy record, so the state is read to tell them apart:
    // a record that is there and not ready means the disk is in use.
    if (GetNamespaceEntryState(name, &state) == ERROR_SUCCESS && state != kStateReady) return QL_DISK_IN_USE;
    return QL_BAD_RESOURCE_NAME;
  }
  DWORD size = 0;
  *record = NamespaceRecord{};
  // Read after the claim, so the copy already carries the mapping state; EndMapEntry takes it
  // back, sets letter and state in it and writes it whole.
  ReadNamespaceEntry(name, record, sizeof *record, &size);
  return ERROR_SUCCESS;
}

void EndMapEntry(const WCHAR* name, NamespaceRecord record, WCHAR letter, bool succeeded) {
  if (succeeded) {
    record.DriveLetter = Upper(letter);
    record.State = kStateReady;  // the letter and the state in one write
    if (RewriteNamespaceEntry(name, record) == ERROR_SUCCESS) return;
  }
  // Reached when the mapping failed or the full rewrite did not go through: the state alone is
  // set, so that the entry does not stay in mapping, and the record's letter is left as it was.
  SetNamespaceEntryState(name, kStateReady, FALSE);
}

bool BeginUnmapEntry(const WCHAR* name, NamespaceRecord* record, DWORD* error) {
  *record = NamespaceRecord{};
  bool refused = false;
  DWORD e = MarkFromReady(name, kStateUnmapping, &refused);
  if (error) *error = refused ? ERROR_SUCCESS : e;
  if (e != ERROR_SUCCESS) return false;
  DWORD size = 0;
  // EndUnmapEntry writes this copy back whole, so an unmap may not begin without a full record. If
  // the read falls short, the claim is undone and the answer is false, with *error at
  // ERROR_SUCCESS because the claim itself was written.
  if (ReadNamespaceEntry(name, record, sizeof *record, &size) == ERROR_SUCCESS && size == sizeof *record) return true;
  SetNamespaceEntryState(name, kStateReady, FALSE);
  return false;
}

void EndUnmapEntry(const WCHAR* name, NamespaceRecord record, bool began, bool succeeded) {
  // Without a claim the record may be in another operation's hands, so it is not touched.
  if (!began) return;
  if (succeeded) {
    // The letter is cleared only after a successful unmap; on failure the disk is still mapped,
    // and the record keeps its letter.
    record.DriveLetter = 0;
    record.State = kStateReady;
    if (RewriteNamespaceEntry(name, record) == ERROR_SUCCESS) return;
  }
  SetNamespaceEntryState(name, kStateReady, FALSE);
}

// Reserving a unit twice is no error: an existing record answers ERROR_SUCCESS with *created false
// and keeps its own Held and pool name. The caller hands *created to EndReserveEntry, which needs
// it to know whose record it is. The record is ready from the start, so ListReservedStorageUnits
// reports it at once.
DWORD BeginReserveEntry(const GUID& unit, bool* created, bool for_new_pool) {
  NamespaceRecord r{};
  r.Type = kEntryStorageUnit;
  r.State = kStateReady;
  r.Held = for_new_pool ? kHeldForPool : 0;
  r.UnitId = unit;
  DWORD e = CreateNamespaceEntry(UnitEntryName(unit).c_str(), &r, sizeof r);
  *created = e == ERROR_SUCCESS;
  if (StoreRefusedWrite(e)) return e;
  return e == ERROR_SUCCESS || e == kNameTaken ? ERROR_SUCCESS : QL_BAD_RESOURCE_NAME;
}

void EndReserveEntry(const GUID& unit, bool created, bool succeeded) {
  std::u16string name = UnitEntryName(unit);
  if (!succeeded) {
    // A record that was there before this reservation belongs to an earlier one, so a failure here
    // must not remove it.
    if (created) DeleteNamespaceEntry(name.c_str());
    return;
  }
  SetNamespaceEntryState(name.c_str(), kStateReady, FALSE);
}

void ReleaseUnitEntry(const GUID& unit) { DeleteNamespaceEntry(UnitEntryName(unit).c_str()); }

// Writes the pool's name into the records of units held for a pool, so that ReleaseAbandonedUnits
// can later match each unit to its pool. One unit's failure does not stop the others, and no error
// is reported.
void NameUnitEntries(const storageinfo* units, ULONG count, const WCHAR* pool, bool made) {
  if (!units || !pool) return;
  Session s;
  if (!s.open()) return;
  for (ULONG i = 0; i < count; ++i) {
    const std::u16string name = UnitEntryName(units[i].gsiUnitId);
    bool wrote = false;
    DWORD e = UpdateRecord(s.key(), name.c_str(), &wrote, [&](NamespaceRecord& r) -> DWORD {
      // A unit reserved without for_new_pool has Held 0 and keeps its record unchanged, even if it
      // is in the list.
      if (r.Type != kEntryStorageUnit || r.Held != kHeldForPool) return ERROR_CANTOPEN;
      if (made) r.State = kStateReady;
      CopyName(r.PoolName, pool);
      return ERROR_SUCCESS;
    });
    // Once the pool is made, a unit without a record gets a complete one. CreateIfAbsent lets a
    // record stand that another writer made since the failed update.
    if (made && e == ERROR_FILE_NOT_FOUND) {
      NamespaceRecord r{};
      r.Type = kEntryStorageUnit;
      r.State = kStateReady;
      r.Held = kHeldForPool;
      CopyName(r.PoolName, pool);
      r.UnitId = units[i].gsiUnitId;
      CreateIfAbsent(s.key(), name.c_str(), &r, sizeof r);
    }
  }
}

// ---- start-up repair ----

DWORD RecoverNamespaceEntries(const DriverView& view) {
  std::vector<std::u16string> pools;
  // Without the driver's list of bound pools no record can be judged, so nothing is changed.
  if (!view.bound_pools || !view.lookup || !view.bound_pools(&pools)) return 0;
  auto bound_here = [&](const std::u16string& pool) {
    return std::any_of(pools.begin(), pools.end(), [&](const std::u16string& p) { return EqualNoCase(p, pool); });
  };
  // Collect first, then repair: changing values while enumerating would move the indexes.
  struct Stale {
    std::u16string name;
    NamespaceRecord record;
  };
  std::vector<Stale> stale;
  {
    // This Session ends with the block, before the driver is asked; each repair below opens the
    // key for itself.
    Session s;
    if (!s.open()) return 0;
    ForEachRecord(s.key(), [&](const WCHAR* value_name, DWORD cch, const NamespaceRecord& r) {
      // Relies on the busy states being numbered without a gap from creating to unmapping; ready
      // records need no repair.
      if (r.State < kStateCreating || r.State > kStateUnmapping) return true;
      if (r.Type != kEntryVirtualDisk && r.Type != kEntryPool && r.Type != kEntrySnapshot) return true;
      // A busy record of a pool not bound here may belong to an operation running on another node
      // of the cluster, so it is passed over.
      if (bound_here(r.PoolName)) stale.push_back({std::u16string(value_name, cch), r});
      return true;
    });
  }
  DWORD repaired = 0;
  for (Stale& s : stale) {
    WCHAR letter = 0;
    DriverView::Presence presence = view.lookup(s.record.PoolName, s.record.Type, s.name, &letter);
    // The driver decides how a half-done operation ended. If it cannot tell, the record stays as
    // it is; if the object is present, the record becomes ready; if not, the record is deleted. A
    // disk caught in creating is thus kept or dropped by whether the driver has it.
    if (presence == DriverView::Presence::kUnknown) continue;
    if (presence == DriverView::Presence::kPresent) {
      s.record.State = kStateReady;
      // The driver's letter replaces the recorded one: a disk stopped in unmapping whose letter is
      // already gone gets 0.
      s.record.DriveLetter = Upper(letter);
      if (WriteNamespaceEntry(s.name.c_str(), &s.record, sizeof s.record) == ERROR_SUCCESS) ++repaired;
    } else if (DeleteNamespaceEntry(s.name.c_str()) == ERROR_SUCCESS) {
      ++repaired;
    }
  }
  return repaired;
}

// Gives back units held for a pool that never came to be or no longer exists, and answers how many
// records it removed. Both the recorded and the bound pools are gathered before any unit is
// judged.
DWORD ReleaseAbandonedUnits(const DriverView& view) {
  std::vector<std::u16string> bound;
  if (!view.bound_pools || !view.release_unit || !view.bound_pools(&bound)) return 0;
  struct Held {
    std::u16string name;
    NamespaceRecord record;
  };
  std::vector<Held> held;
  std::vector<std::u16string> pools;  // every pool the name space records, in any state
  {
    Session s;
    if (!s.open()) return 0;
    DWORD e = ForEachRecord(s.key(), [&](const WCHAR* value_name, DWORD cch, const NamespaceRecord& r) {
      // A pool is known by its value name here, and a pool still being created counts too, so its
      // units are not taken from under it.
      if (r.Type == kEntryPool) pools.emplace_back(value_name, cch);
      if (r.Type == kEntryStorageUnit && r.Held == kHeldForPool) held.push_back({std::u16string(value_name, cch), r});
      return true;
    });
    if (e != ERROR_SUCCESS) return 0;  // a name space read in part tells nothing about the pools
  }
  auto named = [](const std::vector<std::u16string>& names, const WCHAR* pool) {
    return std::any_of(names.begin(), names.end(), [&](const std::u16string& p) { return EqualNoCase(p, pool); });
  };
  DWORD released = 0;
  for (const Held& h : held) {
    const WCHAR* pool = h.record.PoolName;
    // An empty pool name means the unit was held but never named for a pool, so it is released. A
    // unit named for "P" stays while "P" is either recorded or bound.
    if (*pool && (named(pools, pool) || named(bound, pool))) continue;
    // The unit is released before its record is deleted; if the release fails, the record stays
    // and a later run can try again.
    if (!view.release_unit(h.record.UnitId)) continue;
    if (DeleteNamespaceEntry(h.name.c_str()) == ERROR_SUCCESS) ++released;
  }
  return released;
}

}  // namespace zhk::vyrmgrs
