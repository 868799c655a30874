// KeloSRes's properties: reading the parameter block, moving the standby when "DiskID" changes, the
// resource and type controls, the "NewDiskID" check that keeps one served-disk resource per disk, and
// the rename rule.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cluster/api/proplist.h"
#include "resources/served_disk/served_disk.h"
#include "win32/errors.h"

namespace kelosres {

// Answers the cluster's control calls for a served disk and keeps the record, the registry and the
// driver's standby in step. A property change runs in a fixed order: the list is checked into a
// scratch block, the new letter is published as "NewDiskID" and counted against the other
// resources, the standby moves, and then the value is stored. The tables tie property names to
// fields of KeloSrvcParams, and the ResUtil calls read and write blocks through them. Control
// handlers that check or change a record hold its lock; the helpers they call take none
// themselves.
#define KELOSRES_ITEM(name, field, flags) \
  { name, nullptr, CLUSPROP_FORMAT_SZ, 0, 0, 0, flags, DWORD(offsetof(KeloSrvcParams, field)) }

// Each table ends with an empty item, which is where the ResUtil functions stop. An item carries
// the offset of its field, so the field must stay a string pointer to match CLUSPROP_FORMAT_SZ.
const RESUTIL_PROPERTY_ITEM kDiskIdTable[] = {KELOSRES_ITEM(u"DiskID", DiskID, RESUTIL_PROPITEM_REQUIRED), {}};
const RESUTIL_PROPERTY_ITEM kNameTable[] = {KELOSRES_ITEM(u"Name", Name, RESUTIL_PROPITEM_REQUIRED), {}};
const RESUTIL_PROPERTY_ITEM kClientListTable[] = {KELOSRES_ITEM(u"ClientList", ClientList, 0), {}};
// Used for copying and freeing whole blocks. A string field added to KeloSrvcParams must be added
// here too, or it would be neither copied nor freed.
const RESUTIL_PROPERTY_ITEM kAllTable[] = {KELOSRES_ITEM(u"Name", Name, 0), KELOSRES_ITEM(u"DiskID", DiskID, 0),
                                           KELOSRES_ITEM(u"ClientList", ClientList, 0), {}};

namespace {

BYTE* Block(KeloSrvcParams* p) { return reinterpret_cast<BYTE*>(p); }

void LogReadFailure(ServedDiskResource* rec, const WCHAR* name, DWORD error, bool from_type) {
  Log(rec->handle, LOG_ERROR,
      from_type ? u"Unable to read the '%1' property from type. Error: %2!u!.\n"
                : u"Unable to read the '%1' property. Error: %2!u!.\n",
      std::u16string(name ? name : u""), error);
}

// Null means that no disk is set: two nulls are equal, and null differs from any text. It is
// tested first because a string view cannot be built from a null pointer.
bool SameDiskID(const WCHAR* a, const WCHAR* b) {
  if (!a || !b) return a == b;
  return std::u16string_view(a) == std::u16string_view(b);
}

// The letters of "DiskID" and "NewDiskID" of a resource's Parameters key (0: missing).
void GetDiskIDs(RESOURCE_HANDLE log, HKEY resource, const std::u16string& name, WCHAR* disk_id, WCHAR* new_disk_id) {
  *disk_id = *new_disk_id = 0;
  HKEY parameters = nullptr;
  if (LONG e = ClusterRegOpenKey(resource, u"Parameters", KEY_READ, &parameters)) {
    Log(log, LOG_ERROR, u"getDiskIDs: unable to open 'Parameters' subkey of %2 resource, status = %1!08x!.\n",
        DWORD(e), name);
    return;
  }
  std::u16string value;
  DWORD e1 = 0, e2 = 0;
  // The whole value is read and its first character taken: "F" and "F:" name the same disk.
  if (zhk::resources::ReadString(parameters, u"DiskID", &value, &e1) && !value.empty()) *disk_id = value[0];
  if (zhk::resources::ReadString(parameters, u"NewDiskID", &value, &e2) && !value.empty()) *new_disk_id = value[0];
  // One missing value is normal, since "NewDiskID" exists just while a change is checked or
  // applied; a resource with neither is reported.
  if (!*disk_id && !*new_disk_id)
    Log(log, LOG_ERROR,
        u"getDiskIDs: unable to get either 'DiskID' or 'NewDiskID' properties of %3 resource, status1 = %1!08X! "
        u"status2 = %2!08X!.\n",
        e1, e2, name);
  ClusterRegCloseKey(parameters);
}

// How many letters of served-disk resources ("DiskID" and "NewDiskID" of each) lie on the disk;
// DWORD(-1) when the cluster's resources cannot be read.
DWORD EnumResources(ServedDiskResource* rec, ULONG disk_number) {
  std::vector<ULONG> disks;
  // DWORD(-1) is not 1, so the caller's test for exactly one claim also refuses the change when
  // the cluster cannot be read.
  if (!ServedDiskLetterDisks(rec->handle, &disks)) return DWORD(-1);
  return DWORD(std::count(disks.begin(), disks.end(), disk_number));
}

}  // namespace

// Walks the "Resources" key and adds an entry for each letter found in a resource of type
// kServedDiskType, so one resource gives up to two entries and a disk can appear more than once.
// False means that the list tells nothing, unlike true with an empty list.
bool ServedDiskLetterDisks(RESOURCE_HANDLE log, std::vector<ULONG>* disks) {
  disks->clear();
  HCLUSTER cluster = OpenCluster(nullptr);
  if (!cluster) {
    Log(log, LOG_ERROR, u"enumResources: unable to open local cluster, status = %1!08X!.\n", GetLastError());
    return false;
  }
  bool read = true;
  HKEY root = GetClusterKey(cluster, KEY_READ), resources = nullptr;
  LONG e = 0;
  if (!root) {
    Log(log, LOG_ERROR, u"enumResources: unable to get cluster key, status = %1!08X!.\n", GetLastError());
    read = false;
  } else if ((e = ClusterRegOpenKey(root, u"Resources", KEY_READ, &resources))) {
    // A cluster that never had a resource has no key for them.
    if (e != ERROR_FILE_NOT_FOUND) {
      Log(log, LOG_ERROR, u"enumResources: unable to open 'Resources' key for cluster, status = %1!08X!.\n", DWORD(e));
      read = false;
    }
  } else {
    for (DWORD index = 0;; ++index) {
      WCHAR name[257];
      // The call overwrites cch with the length of the name, so it is set again on each pass.
      DWORD cch = 257;
      if (ClusterRegEnumKey(resources, index, name, &cch, nullptr)) break;
      HKEY resource = nullptr;
      if (ClusterRegOpenKey(resources, name, KEY_READ, &resource)) {
        Log(log, LOG_ERROR, u"enumResources: unable to open key for resource '%1'.\n", std::u16string(name));
        continue;
      }
      std::u16string type;
      DWORD error = 0;
      if (!zhk::resources::ReadString(resource, u"Type", &type, &error)) {
        Log(log, LOG_ERROR, u"enumResources: unable to get type of resource '%1'.\n", std::u16string(name));
      } else if (type == kServedDiskType) {
        WCHAR letters[2];
        GetDiskIDs(log, resource, name, &letters[0], &letters[1]);
        for (WCHAR letter : letters) {
          ULONG disk = 0;
          // A letter that resolves to no disk is kept as kNoDisk: it does not count towards a real
          // disk in EnumResources, but it makes LeaveStandbyNobodyOwns give up.
          if (letter) disks->push_back(GetDiskNumber(log, letter, &disk) ? disk : kNoDisk);
        }
      }
      ClusterRegCloseKey(resource);
    }
  }
  if (resources) ClusterRegCloseKey(resources);
  if (root) ClusterRegCloseKey(root);
  CloseCluster(cluster);
  return read;
}

namespace {

// A value already gone counts as deleted. Other failures are logged and do not change the result
// of the property call.
void DeleteNewDiskID(ServedDiskResource* rec) {
  LONG e = ClusterRegDeleteValue(rec->parameters_key, u"NewDiskID");
  if (e && e != ERROR_FILE_NOT_FOUND)
    Log(rec->handle, LOG_ERROR, u"Unable to delete property '%2'. Error: %1!u!.\n", DWORD(e), u"NewDiskID");
}

bool OnlineOrPending(ServedDiskResource* rec) {
  DWORD s = rec->state;
  return s == DWORD(ClusterResourceOnline) || s == DWORD(ClusterResourceOnlinePending);
}

// Checks a property list for the record into `block` (the record's block with the list's values); on
// success "NewDiskID" holds the new letter when `keep_new_disk_id`, else it is gone again.
DWORD ValidatePrivateResProperties(ServedDiskResource* rec, const void* in, DWORD in_size, KeloSrvcParams* block,
                                   bool keep_new_disk_id) {
  if (OnlineOrPending(rec)) return ERROR_RESOURCE_ONLINE;
  // A property list begins with a 4-byte count, so anything shorter cannot be one.
  if (!in || in_size < 4) return ERROR_INVALID_DATA;
  if (DWORD e = ResUtilDupParameterBlock(Block(block), Block(&rec->params), kAllTable)) return e;
  DWORD e = ResUtilVerifyPropertyTable(kDiskIdTable, nullptr, TRUE, in, in_size, Block(block));
  if (e) return e;
  if (!IsValidDiskID(block->DiskID)) return ERROR_INVALID_PARAMETER;
  ULONG disk = 0;
  // Null passes IsValidDiskID, but DiskIDToLetter turns it into 0 and GetDiskNumber fails for
  // that, so the string built from DiskID below never starts from null.
  if (!GetDiskNumber(rec->handle, DiskIDToLetter(block->DiskID), &disk)) {
    Log(rec->handle, LOG_ERROR, u"enumResources: unable to get disk number.\n");
    return ERROR_INVALID_DRIVE;
  }
  std::u16string value(block->DiskID);
  // The claim is written before the count, so it is counted itself and can be seen by another
  // resource's check. The size includes the terminator: "F:" is stored as 3 characters, 6 bytes.
  e = ClusterRegSetValue(rec->parameters_key, u"NewDiskID", REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         DWORD((value.size() + 1) * sizeof(WCHAR)));
  if (!e) {
    DWORD occurrences = EnumResources(rec, disk);
    Log(rec->handle, LOG_ERROR, u"idOccurences = %1!u!.\n", occurrences);
    // The claim just written must be the only one on the disk. Moving from disk 1 to a free disk 2
    // lists 1 and 2, so disk 2 counts once; if another resource has a letter there, it counts
    // twice and the change is refused.
    if (occurrences != 1) e = ERROR_BUSY;
  }
  // With keep_new_disk_id a successful check leaves the claim in place, and the caller must delete
  // it once the move is over.
  if (e || !keep_new_disk_id) DeleteNewDiskID(rec);
  return e;
}

DWORD SetPrivateResProperties(ServedDiskResource* rec, const void* in, DWORD in_size) {
  if (OnlineOrPending(rec)) return ERROR_RESOURCE_ONLINE;
  KeloSrvcParams block{};
  DWORD e = ValidatePrivateResProperties(rec, in, in_size, &block, true);
  if (!e) {
    // The standby moves to the new disk before the new value is stored.
    if ((e = UpdateStandby(rec, &block))) {
      DeleteNewDiskID(rec);
    } else {
      // Stores "DiskID" and also updates rec->params, which had to hold the old disk until
      // UpdateStandby was done with it.
      e = ResUtilSetPropertyTable(rec->parameters_key, kDiskIdTable, nullptr, TRUE, in, in_size, Block(&rec->params));
      DeleteNewDiskID(rec);
    }
  }
  // The block began zeroed, so it can be freed after an early failure too, when fields are still
  // null.
  ResUtilFreeParameterBlock(Block(&block), nullptr, kAllTable);
  return e;
}

// A rename (the cluster has renamed the resource already): refused while online, and for a name
// longer than a service name may be.
DWORD CanChangeName(ServedDiskResource* rec, const WCHAR* new_name) {
  // The resource already bears its new name, so that is the name it is looked up by.
  HCLUSTER cluster = OpenCluster(nullptr);
  if (!cluster) {
    DWORD e = GetLastError();
    Log(rec->handle, LOG_ERROR, u"canChangeName: unable to open local cluster, status = %1!08X!.\n", e);
    return e;
  }
  HRESOURCE resource = OpenClusterResource(cluster, new_name);
  if (!resource) {
    DWORD e = GetLastError();
    Log(rec->handle, LOG_ERROR, u"canChangeName: unable to open cluster resource '%2', status = %1!08X!.\n", e,
        std::u16string(new_name));
    CloseCluster(cluster);
    return e;
  }
  LONG state = GetClusterResourceState(resource, nullptr, nullptr, nullptr, nullptr);
  DWORD result;
  if (state == ClusterResourceStateUnknown) {
    // The error is fetched before the handles are closed, because closing may overwrite it.
    result = GetLastError();
  } else if (state == ClusterResourceOnline || state == ClusterResourceOnlinePending) {
    result = ERROR_RESOURCE_ONLINE;
  } else {
    Log(rec->handle, LOG_INFORMATION, u"canChangeName: state of resource '%2' is %1!08X!.\n", DWORD(state),
        std::u16string(new_name));
    // A name of 24 characters passes and one of 25 is refused. ERROR_INVALID_FUNCTION is the
    // accepting answer here: it leaves the request to the cluster's default handling.
    result = std::u16string_view(new_name).size() >= 25 ? DWORD(ERROR_INVALID_SERVICENAME) : DWORD(ERROR_INVALID_FUNCTION);
  }
  CloseClusterResource(resource);
  CloseCluster(cluster);
  return result;
}

// The characteristics: deleting the resource needs every node.
DWORD Characteristics(void* out, DWORD out_size, DWORD* bytes_returned) {
  if (!out || out_size < 4) return ERROR_INSUFFICIENT_BUFFER;
  DWORD v = CLUS_CHAR_DELETE_REQUIRES_ALL_NODES;
  std::memcpy(out, &v, 4);
  *bytes_returned = 4;
  return ERROR_SUCCESS;
}

DWORD EnumPrivate(void* out, DWORD out_size, DWORD* bytes_returned) {
  DWORD required = 0;
  DWORD e = ResUtilEnumProperties(kDiskIdTable, out, out_size, bytes_returned, &required);
  // When the buffer is too small, the caller learns the size it needs for another call.
  if (e == ERROR_MORE_DATA) *bytes_returned = required;
  return e;
}

}  // namespace

// Fills rec->params from three keys: the resource's parameters, the resource key itself and the
// parameters of its type. It stops at the first failure, so earlier fields may already be new by
// then. "Name" must exist, "ClientList" may be missing, and "DiskID" may be missing unless
// disk_id_required is set.
DWORD ReadProperties(ServedDiskResource* rec, bool disk_id_required) {
  const WCHAR* failed = nullptr;
  if (DWORD e = ResUtilGetPropertiesToParameterBlock(rec->parameters_key, kDiskIdTable, Block(&rec->params),
                                                     disk_id_required, &failed)) {
    LogReadFailure(rec, failed, e, false);
    return e;
  }
  if (DWORD e = ResUtilGetPropertiesToParameterBlock(rec->resource_key, kNameTable, Block(&rec->params), TRUE, &failed)) {
    LogReadFailure(rec, failed, e, false);
    return e;
  }
  if (DWORD e = ResUtilGetPropertiesToParameterBlock(rec->type_parameters_key, kClientListTable, Block(&rec->params),
                                                     FALSE, &failed)) {
    LogReadFailure(rec, failed, e, true);
    return e;
  }
  if (!IsValidDiskID(rec->params.DiskID)) {
    Log(rec->handle, LOG_ERROR, u"readProperties: Invalid drive letter: '%1'. Error: %2!u!.\n",
        std::u16string(rec->params.DiskID), DWORD(ERROR_INVALID_PARAMETER));
    return ERROR_INVALID_PARAMETER;
  }
  return 0;
}

// Moves the standby but leaves rec->params.DiskID as it was; the caller takes over the new value
// after a result of 0. Either disk may be null, so this also starts a first standby or ends the
// last one.
DWORD UpdateStandby(ServedDiskResource* rec, KeloSrvcParams* new_block) {
  if (!IsValidDiskID(new_block->DiskID)) {
    Log(rec->handle, LOG_ERROR, u"updateStandby: Invalid drive letter: '%1'. Error: %2!u!.\n",
        std::u16string(new_block->DiskID), DWORD(ERROR_INVALID_PARAMETER));
    return ERROR_INVALID_PARAMETER;
  }
  if (SameDiskID(new_block->DiskID, rec->params.DiskID)) return 0;
  const WCHAR* failed = nullptr;
  // KeloSrvcEnterStandby gives the driver rec->params.Name, so the name is read afresh first.
  if (DWORD e = ResUtilGetPropertiesToParameterBlock(rec->resource_key, kNameTable, Block(&rec->params), TRUE, &failed)) {
    LogReadFailure(rec, failed, e, false);
    return e;
  }
  if (new_block->DiskID) {
    if (DWORD e = KeloSrvcEnterStandby(rec, new_block)) {
      Log(rec->handle, LOG_ERROR, u"Unable to bring service to standby. Error: %1!u!.\n", e);
      return e;
    }
  }
  if (rec->params.DiskID) {
    if (DWORD e = KeloSrvcLeaveStandby(rec, &rec->params)) {
      Log(rec->handle, LOG_ERROR, u"Unable to stop existing standby. Error: %1!u!.\n", e);
      // The new standby is entered before the old one is left, so there is something to undo.
      // Going from E to F, a failure to leave E takes F off standby again, and the record still
      // names E.
      if (new_block->DiskID) KeloSrvcLeaveStandby(rec, new_block);
      return e;
    }
  }
  return 0;
}

// Takes up the "DiskID" now in the registry; a missing value leaves the record with no disk. On
// failure the record keeps its old value, so a later call sees the difference again and retries
// the move.
DWORD KeloSrvcReadDiskID(ServedDiskResource* rec) {
  if (OnlineOrPending(rec)) return ERROR_RESOURCE_ONLINE;
  KeloSrvcParams fresh{};
  const WCHAR* failed = nullptr;
  DWORD e = ResUtilGetPropertiesToParameterBlock(rec->parameters_key, kDiskIdTable, Block(&fresh), FALSE, &failed);
  if (e) {
    LogReadFailure(rec, failed, e, false);
  } else if (!(e = UpdateStandby(rec, &fresh))) {
    std::swap(rec->params.DiskID, fresh.DiskID);  // the old value goes with the fresh block
  }
  ResUtilFreeParameterBlock(Block(&fresh), nullptr, kDiskIdTable);
  return e;
}

DWORD KeloSrvcResourceControl(RESID resource, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                              DWORD* bytes_returned) {
  ServedDiskResource* rec = CheckedRecord(resource);
  if (!rec) return ERROR_RESOURCE_NOT_FOUND;
  DWORD ignored = 0;
  if (!bytes_returned) bytes_returned = &ignored;
  *bytes_returned = 0;
  switch (code) {
    case CLUSCTL_RESOURCE_UNKNOWN:
      return ERROR_SUCCESS;
    case CLUSCTL_RESOURCE_GET_CHARACTERISTICS:
      return Characteristics(out, out_size, bytes_returned);
    case CLUSCTL_RESOURCE_ENUM_PRIVATE_PROPERTIES:
      return EnumPrivate(out, out_size, bytes_returned);
    case CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES: {
      DWORD required = 0;
      DWORD e = ResUtilGetAllProperties(rec->parameters_key, kDiskIdTable, out, out_size, bytes_returned, &required);
      if (e == ERROR_MORE_DATA) *bytes_returned = required;
      return e;
    }
    case CLUSCTL_RESOURCE_VALIDATE_PRIVATE_PROPERTIES: {
      // Even a mere check writes and deletes "NewDiskID", so it needs the lock as much as a change
      // does.
      std::lock_guard lock(rec->lock);
      KeloSrvcParams block{};
      DWORD e = ValidatePrivateResProperties(rec, in, in_size, &block, false);
      ResUtilFreeParameterBlock(Block(&block), nullptr, kAllTable);
      return e;
    }
    case CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES: {
      std::lock_guard lock(rec->lock);
      return SetPrivateResProperties(rec, in, in_size);
    }
    case CLUSCTL_RESOURCE_DELETE: {
      std::lock_guard lock(rec->lock);
      Log(rec->handle, LOG_INFORMATION, u"Resource deletion.\n");
      if (rec->params.DiskID) KeloSrvcLeaveStandby(rec, &rec->params);
      return ERROR_INVALID_FUNCTION;  // deletion goes on
    }
    case CLUSCTL_RESOURCE_SET_NAME: {
      // The new name: a terminated string within the input.
      const auto* name = static_cast<const WCHAR*>(in);
      size_t n = 0, room = in ? in_size / sizeof(WCHAR) : 0;
      while (n < room && name[n]) ++n;
      // Reaching room means that no terminator was found. With 10 bytes room is 5, so five
      // characters without a terminator are refused, as are null input (room 0) and an empty name.
      if (n == room || n == 0) return ERROR_INVALID_PARAMETER;
      std::lock_guard lock(rec->lock);
      return CanChangeName(rec, name);
    }
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

DWORD KeloSrvcResourceTypeControl(const WCHAR*, DWORD code, void*, DWORD, void* out, DWORD out_size,
                                  DWORD* bytes_returned) {
  DWORD ignored = 0;
  if (!bytes_returned) bytes_returned = &ignored;
  *bytes_returned = 0;
  switch (code) {
    case CLUSCTL_RESOURCE_TYPE_UNKNOWN:
      return ERROR_SUCCESS;
    case CLUSCTL_RESOURCE_TYPE_GET_CHARACTERISTICS:
      return Characteristics(out, out_size, bytes_returned);
    case CLUSCTL_RESOURCE_TYPE_ENUM_PRIVATE_PROPERTIES:
      return EnumPrivate(out, out_size, bytes_returned);
    case CLUSCTL_RESOURCE_TYPE_RESOURCES_OPENED:
      // The outcome of the sweep is only logged; the control call succeeds either way.
      LeaveStandbyNobodyOwns();
      return ERROR_SUCCESS;
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

}  // namespace kelosres
