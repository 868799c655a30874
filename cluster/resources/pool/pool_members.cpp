// ZhkPoolRes: what a pool is bound from, as the cluster records it (the unit resources it depends on,
// the served disks that depend on it), and a unit found and reserved on this node.
#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "qlapi/qlapi.h"
#include "resources/pool/pool_resources.h"
#include "service/namespace.h"
#include "win32/errors.h"

namespace zhkpoolres {

namespace {

// The type of another resource and its key (closed by the caller), or nullptr after the log line.
HKEY OpenResourceKey(PoolResource* rec, HCLUSTER cluster, const std::u16string& name, std::u16string* type) {
  HRESOURCE other = OpenClusterResource(cluster, name.c_str());
  if (!other) {
    Log(rec->handle, LOG_ERROR, u"Unable to open the resource '%1'. Error: %2!u!.\n", name, GetLastError());
    return nullptr;
  }
  HKEY key = GetClusterResourceKey(other, KEY_READ);
  // The error is taken before the resource handle is closed, since that call may change the
  // thread's last error.
  DWORD e = key ? 0 : GetLastError();
  CloseClusterResource(other);
  if (!key) {
    Log(rec->handle, LOG_ERROR, u"Unable to open the key of the resource '%1'. Error: %2!u!.\n", name, e);
    return nullptr;
  }
  if (!zhk::resources::ReadString(key, u"Type", type, &e)) {
    Log(rec->handle, LOG_ERROR, u"Unable to read the type of the resource '%1'. Error: %2!u!.\n", name, e);
    // From a successful open on, the key belongs to this function until it is returned, so this
    // failure must close it; the caller closes it only when it gets one.
    ClusterRegCloseKey(key);
    return nullptr;
  }
  return key;
}

// The names of the resources `resource` depends on (`which` CLUSTER_RESOURCE_ENUM_DEPENDS) or that
// depend on it (CLUSTER_RESOURCE_ENUM_PROVIDES).
DWORD RelatedResources(HRESOURCE resource, DWORD which, std::vector<std::u16string>* names) {
  // Names are appended, and those gathered before a failure stay in `names`, so a caller must
  // check the result before using the list.
  HRESENUM e = ClusterResourceOpenEnum(resource, which);
  if (!e) return GetLastError();
  DWORD result = ERROR_SUCCESS;
  for (DWORD i = 0;; ++i) {
    WCHAR name[260];
    // `cch` goes in as the buffer's size and comes back as the name's length, so it is set again
    // on each pass. A name that does not fit in 260 characters with its terminator ends the
    // listing with an error rather than being cut short.
    DWORD cch = 260, type = 0;
    DWORD r = ClusterResourceEnum(e, i, &type, name, &cch);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) {
      result = r;
      break;
    }
    names->emplace_back(name);
  }
  ClusterResourceCloseEnum(e);
  return result;
}

// The served disk's letter ("DiskID", its first character, upper case), 0 when it names none.
char ServedLetter(HKEY key) {
  HKEY parameters = nullptr;
  // A failure here yields 0 without a log line: a served disk with no readable letter adds nothing
  // to the pool's letters and does not stop the bind.
  if (ClusterRegOpenKey(key, u"Parameters", KEY_READ, &parameters)) return 0;
  std::u16string disk_id;
  DWORD e = 0;
  bool read = zhk::resources::ReadString(parameters, u"DiskID", &disk_id, &e);
  ClusterRegCloseKey(parameters);
  if (!read || disk_id.empty()) return 0;
  char16_t c = disk_id[0];
  // Upper case makes the duplicate test in ReadPoolMembers work: "e:" and "E" both give 'E', while
  // "7" gives 0.
  if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
  return c >= u'A' && c <= u'Z' ? char(c) : 0;
}

}  // namespace

std::u16string ResourceName(PoolResource* rec) {
  std::u16string name;
  DWORD e = 0;
  // The read's result is dropped; BindPool, PoolHeld and UnbindPoolLeftBound each test for an
  // empty name instead.
  zhk::resources::ReadString(rec->resource_key, u"Name", &name, &e);
  return name;
}

DWORD ReadUnitGuid(PoolResource* rec, HKEY resource_key, GUID* guid, DWORD* disk_number_hint) {
  HKEY parameters = nullptr;
  DWORD e = DWORD(ClusterRegOpenKey(resource_key, u"Parameters", KEY_READ, &parameters));
  std::u16string identifier;
  if (e) {
    Log(rec->handle, LOG_ERROR, u"Unable to open Parameters key. Error: %1!u!.\n", e);
  } else if (!zhk::resources::ReadString(parameters, u"Identifier", &identifier, &e)) {
    Log(rec->handle, LOG_ERROR, u"Unable to read the 'Identifier' property. Error: %1!u!.\n", e);
  } else if (!e && !zhk::ParseGuid(identifier, guid)) {
    Log(rec->handle, LOG_ERROR, u"The 'Identifier' property '%1' is not a unit's identifier.\n", identifier);
    e = ERROR_INVALID_DATA;
  }
  // The hint is optional: when DiskNumber is absent or not a REG_DWORD, the caller's number stays
  // as it was and the call still succeeds.
  if (!e && disk_number_hint) {
    DWORD number = 0, type = 0, size = sizeof number;
    if (ClusterRegQueryValue(parameters, u"DiskNumber", &type, reinterpret_cast<BYTE*>(&number), &size) == 0 &&
        type == REG_DWORD)
      *disk_number_hint = number;
  }
  if (parameters) ClusterRegCloseKey(parameters);
  return e;
}

bool PoolDeleted(const std::u16string& pool) {
  HCLUSTER cluster = OpenCluster(nullptr);
  // Failing to reach the cluster or its name space answers false, so that Alive excuses a pool the
  // driver does not hold only on a positive sign of deletion.
  if (!cluster) return false;
  HKEY root = GetClusterKey(cluster, KEY_READ), names = nullptr;
  bool deleted = false;
  if (root && ClusterRegOpenKey(root, zhk::vyrmgrs::kNamespacePath, KEY_READ, &names) == ERROR_SUCCESS) {
    zhk::vyrmgrs::NamespaceRecord record{};
    DWORD type = 0, size = sizeof record;
    LONG e = ClusterRegQueryValue(names, pool.c_str(), &type, reinterpret_cast<BYTE*>(&record), &size);
    // A missing value counts as deleted; a value of another size than the record does not, as its
    // State cannot be relied on.
    deleted = e == ERROR_FILE_NOT_FOUND ||
              (e == ERROR_SUCCESS && size == sizeof record && record.State == zhk::vyrmgrs::kStateDeleting);
    ClusterRegCloseKey(names);
  }
  if (root) ClusterRegCloseKey(root);
  CloseCluster(cluster);
  return deleted;
}

ULONG FindAndReserveUnit(storageinfo* unit) {
  // The search comes first because it writes this node's disk number into the same record that the
  // reserve is then given; if it fails, nothing is reserved.
  if (ULONG s = QlGetUnitByGuid(unit->gsiUnitId, &unit->gsiUnitNumber)) return s;
  return QlReserveStorageUnit(unit);
}

DWORD ReadPoolMembers(PoolResource* rec, const std::u16string& pool, PoolMembers* members) {
  // Both lists start empty, but an error midway leaves them partly filled; callers use them only
  // on ERROR_SUCCESS.
  members->units.clear();
  members->served_letters.clear();
  HCLUSTER cluster = OpenCluster(nullptr);
  if (!cluster) {
    DWORD e = GetLastError();
    Log(rec->handle, LOG_ERROR, u"Unable to open the local cluster. Error: %1!u!.\n", e);
    return e;
  }
  DWORD result = ERROR_SUCCESS;
  HRESOURCE resource = OpenClusterResource(cluster, pool.c_str());
  std::vector<std::u16string> providers, dependents;
  if (!resource) {
    result = GetLastError();
    Log(rec->handle, LOG_ERROR, u"Unable to open the pool's resource '%1'. Error: %2!u!.\n", pool, result);
  } else {
    result = RelatedResources(resource, CLUSTER_RESOURCE_ENUM_DEPENDS, &providers);
    if (!result) result = RelatedResources(resource, CLUSTER_RESOURCE_ENUM_PROVIDES, &dependents);
    if (result) Log(rec->handle, LOG_ERROR, u"Unable to list the resources of the pool. Error: %1!u!.\n", result);
    CloseClusterResource(resource);
  }
  // One index runs over both lists: with 2 providers and 3 dependents, 0 and 1 are providers and 3
  // is dependents[1].
  for (size_t i = 0; !result && i < providers.size() + dependents.size(); ++i) {
    const bool provider = i < providers.size();
    const std::u16string& name = provider ? providers[i] : dependents[i - providers.size()];
    std::u16string type;
    HKEY key = OpenResourceKey(rec, cluster, name, &type);
    if (!key) {
      // One unreadable resource fails the whole read, so a pool is not bound from a partial list
      // of units. The cause is already in the log.
      result = ERROR_RESOURCE_NOT_AVAILABLE;
      break;
    }
    if (provider && zhk::EqualNoCase(type, kUnitType)) {
      storageinfo unit{};
      unit.gsiVersion = 1;
      unit.gsiUnitType = 1;
      result = ReadUnitGuid(rec, key, &unit.gsiUnitId, &unit.gsiUnitNumber);
      // Tested before the push, so exactly QL_MAX_UNITS units pass and the next one fails.
      if (!result && members->units.size() == QL_MAX_UNITS) {
        Log(rec->handle, LOG_ERROR, u"The pool depends on more than %1!u! storage units.\n", DWORD(QL_MAX_UNITS));
        result = ERROR_INVALID_DATA;
      }
      if (!result) members->units.push_back(unit);
    } else if (!provider && zhk::EqualNoCase(type, kServedDiskType)) {
      char letter = ServedLetter(key);
      // Each letter is kept once, in the order the cluster lists the disks; the string's length is
      // later passed to the driver as the letter count.
      if (letter && members->served_letters.find(letter) == std::string::npos) members->served_letters += letter;
    }
    // A failed unit also comes through here, so its key is closed before the loop condition sees
    // `result` and stops.
    ClusterRegCloseKey(key);
  }
  CloseCluster(cluster);
  return result;
}

}  // namespace zhkpoolres
