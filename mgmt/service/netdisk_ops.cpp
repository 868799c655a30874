/*
 * Fits the network-disk libraries to the management interface's routine table. The adapters take
 * the wire's signed LONG arguments, refuse a negative room or length, cast the rest to the
 * libraries' unsigned types and hand the status back as a LONG. Four routines do more: the wait
 * ties a call's stop token to an event that cancels the driver's request, enable and disable
 * follow a success with a rewrite of the client list, and the configuration query asks the service
 * control manager. ManagerTable in operations.cpp calls AddNetdiskOperations while it builds its
 * table, before any call is dispatched through it.
 */
#include "service/netdisk_ops.h"

#include <stop_token>

#include "base/winerror.h"
#include "kelo_api/keloapi.h"
#include "kelo_mgt_ext/kelo_mgt_ext.h"
#include "ql_status.h"
#include "rpc/server.h"
#include "service/client_list.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/services.h"
#include "win32/synch.h"

namespace zhk::vyrmgrs {
namespace {

// Answered before the cast to ULONG: a room of -1 would otherwise reach the library as
// 4,294,967,295 records and let it write far past the caller's array.
constexpr LONG kBadCount = LONG(ERROR_INVALID_PARAMETER);
constexpr LONG kUnexpected = LONG(0x8000FFFF);  // E_UNEXPECTED

// LONG and ULONG have the same size, and C++ lets an object be reached through its signed or
// unsigned counterpart, so the library can write straight into the caller's out parameter without
// a temporary.
ULONG* U(LONG* p) { return reinterpret_cast<ULONG*>(p); }

LONG KeloSetClusterNameOp(handle_t, const WCHAR* name) { return LONG(KeloSetClusterName(name)); }

// The wire gives a room of 25 characters, what the library writes.
LONG KeloGetClusterNameOp(handle_t, WCHAR* name) { return LONG(KeloGetClusterName(name)); }

LONG KeloGetDiskCountOp(handle_t, LONG* disks, LONG* configured) {
  return LONG(KeloGetDiskCount(U(disks), U(configured)));
}

LONG KeloGetPartitionCountOp(handle_t, LONG disk, LONG* count) {
  return LONG(KeloGetPartitionCount(ULONG(disk), U(count)));
}

// The reserved buffer only sizes the wire array: it is never handed on.
LONG KeloStartServiceOp(handle_t, UCHAR letter, LONG disk, const WCHAR* service, UCHAR*, LONG count, LONG flags) {
  // The count goes no further than this check; the library's fourth argument is a fixed 0 whatever
  // the caller sent.
  if (count < 0) return kBadCount;
  return LONG(KeloStartService(letter, ULONG(disk), service, 0, ULONG(flags)));
}

LONG KeloStopServiceOp(handle_t, LONG disk, const WCHAR* service, LONG flags) {
  return LONG(KeloStopService(ULONG(disk), service, ULONG(flags)));
}

LONG KeloGetDiskStatusOp(handle_t, _DISK_INFO* disks, LONG room, LONG* count, LONG* change_id, LONG flags) {
  // The room is in records, not bytes. The change id that comes back with the list is the one to
  // pass to RpcKeloWaitForChangeNotification: a change that falls between the two calls makes the
  // ids differ, so that wait ends at once instead of missing it.
  if (room < 0) return kBadCount;
  return LONG(KeloGetDiskStatus(disks, ULONG(room), U(count), U(change_id), ULONG(flags)));
}

LONG KeloGetServiceStatusOp(handle_t, const WCHAR* service, _DISK_INFO* disk, LONG* change_id, LONG flags) {
  return LONG(KeloGetServiceStatus(service, disk, U(change_id), ULONG(flags)));
}

LONG KeloGetPartitionStatusOp(handle_t, LONG disk, _PART_INFO* parts, LONG room, LONG* count) {
  if (room < 0) return kBadCount;
  return LONG(KeloGetPartitionStatus(ULONG(disk), parts, ULONG(room), U(count)));
}

LONG KeloCompleteChangeNotificationOp(handle_t) { return LONG(KeloCompleteChangeNotification()); }

LONG KeloGetEnabledClientCountOp(handle_t, LONG* count) { return LONG(KeloGetEnabledClientCount(U(count))); }

LONG KeloListEnabledClientNodesOp(handle_t, _CLIENT_INFO* clients, LONG room, LONG* count) {
  if (room < 0) return kBadCount;
  return LONG(KeloListEnabledClientNodes(clients, ULONG(room), U(count)));
}

LONG KeloClientMountServiceOp(handle_t, const WCHAR* server, const WCHAR* service, const WCHAR* password, LONG flags,
                              LONG* disk) {
  return LONG(KeloClientMountService(server, service, password, ULONG(flags), U(disk)));
}

LONG KeloClientSetServiceFlagsOp(handle_t, const WCHAR* server, const WCHAR* service, LONG flags) {
  return LONG(KeloClientSetServiceFlags(server, service, ULONG(flags)));
}

LONG KeloClientGetServiceInfoOp(handle_t, const WCHAR* server, const WCHAR* service, _CLIENT_DISK_INFO* info) {
  return LONG(KeloClientGetServiceInfo(server, service, info));
}

LONG KeloClientDismountServiceOp(handle_t, const WCHAR* server, const WCHAR* service, LONG flags) {
  return LONG(KeloClientDismountService(server, service, ULONG(flags)));
}

LONG KeloClientGetServiceCountOp(handle_t, LONG* count) { return LONG(KeloClientGetServiceCount(U(count))); }

LONG KeloClientGetServiceListOp(handle_t, _CLIENT_DISK_INFO* list, LONG room, LONG* count) {
  if (room < 0) return kBadCount;
  return LONG(KeloClientGetServiceList(list, ULONG(room), U(count)));
}

LONG KeloGetSubnetInformationOp(handle_t, KELOSUBNETINFORMATION* table, LONG length, LONG* count) {
  if (length < 0) return kBadCount;
  // This library counts in DWORD, hence its own cast in place of U; the count is still written
  // directly into the caller's LONG.
  return LONG(KELOGetSubnetInformation(table, DWORD(length), reinterpret_cast<DWORD*>(count)));
}

LONG KeloSetSubnetInformationOp(handle_t, const KELOSUBNETINFORMATION* table, LONG length) {
  if (length < 0) return kBadCount;
  return LONG(KELOSetSubnetInformation(table, DWORD(length)));
}

LONG KeloGetScannedSubnetInformationOp(handle_t, KELOSUBNETINFORMATION* table, LONG length, LONG* count) {
  if (length < 0) return kBadCount;
  return LONG(KELOGetScannedSubnetInformation(table, DWORD(length), reinterpret_cast<DWORD*>(count)));
}

// Operations of the client driver's cluster handling that this system does not offer.
LONG NotOffered2(handle_t, const WCHAR*, const WCHAR*) { return LONG(QL_NOT_SUPPORTED); }
// Each parameter list needs its own stub, because a table entry's function type must match
// exactly. The digit in a stub's name is its number of string arguments; NotOffered2 serves four
// entries whose parameters are alike.
LONG NotOfferedDiskInformation(handle_t, const WCHAR*, const WCHAR*, LONG*, LONG*, LONG*, WCHAR*, LONG*) {
  return LONG(QL_NOT_SUPPORTED);
}
LONG NotOfferedVolumeList(handle_t, WCHAR*, LONG) { return LONG(QL_NOT_SUPPORTED); }
LONG NotOffered3(handle_t, const WCHAR*, const WCHAR*, const WCHAR*) { return LONG(QL_NOT_SUPPORTED); }
LONG NotOffered5(handle_t, const WCHAR*, const WCHAR*, const WCHAR*, const WCHAR*, const WCHAR*) {
  return LONG(QL_NOT_SUPPORTED);
}
LONG NotOfferedAssignDriveLetter(handle_t, LONG, WCHAR, LONG) { return LONG(QL_NOT_SUPPORTED); }

}  // namespace

// Holds the call's thread in the driver until the wait ends. The stop token belongs to the RPC run
// time and the driver's wait understands only a handle, so an event made for this one call joins
// the two.
LONG RpcKeloWaitForChangeNotification(handle_t call, LONG change_id) {
  zhk::rpc::ServerCall* server_call = zhk::rpc::ServerCallFromHandle(call);
  // Without a server call there is no stop token to follow, so the plain wait is used; no cancel
  // event exists for it.
  if (!server_call) return LONG(KeloWaitForChangeNotification(ULONG(change_id)));
  // When the caller's connection closes or the service stops, this wait alone is given up: the driver
  // cancels its request, and every other caller's wait goes on. A wait ended so answers 0, as a
  // completion does: the caller looks at the disks again, and finds the service gone if it stopped.
  HANDLE cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The event is manual-reset and starts unset. It must stay set once signalled, because the
  // library's wait and the test after it both look at it.
  if (cancel == nullptr) return LONG(GetLastError());
  ULONG status;
  {
    // If stop was already requested, the constructor runs the callback at once and the wait starts
    // with its event set. The inner block matters: the destructor unregisters the callback and
    // waits for one running on another thread, so SetEvent cannot touch the handle after
    // CloseHandle below.
    std::stop_callback on_stop(server_call->stop_token(), [cancel] { SetEvent(cancel); });
    status = KeloWaitForChangeNotificationEx(ULONG(change_id), cancel);
  }
  // An aborted request counts as a normal end only if this call's own event caused it; the zero
  // timeout just tests the event. An abort from another cause reaches the caller as an error.
  if (status == ERROR_OPERATION_ABORTED && WaitForSingleObjectEx(cancel, 0, FALSE) == WAIT_OBJECT_0) status = 0;
  CloseHandle(cancel);
  return LONG(status);
}

LONG RpcKeloEnableClientNode(handle_t, const WCHAR* client) {
  ULONG status = KeloEnableClientNode(client);
  // The rewrite follows the library's answer, so a refused client causes no rewrite, and the
  // status kept in the local is what the caller gets.
  if (status == 0) RewriteClientList();
  return LONG(status);
}

LONG RpcKeloDisableClientNode(handle_t, const WCHAR* client) {
  ULONG status = KeloDisableClientNode(client);
  if (status == 0) RewriteClientList();
  return LONG(status);
}

LONG RpcKeloGetConfiguration(handle_t, LONG* configuration) {
  *configuration = 0;
  // Connect access is enough to open services by name. The mask is already 0 here, so a failure
  // leaves a defined value behind.
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return kUnexpected;
  const struct {
    const WCHAR* name;
    LONG bit;
  } drivers[] = {{u"KELO", 1}, {u"KELO_Support", 2}, {u"qldriver", 4}};
  for (const auto& d : drivers) {
    // A driver counts as present when its service can be opened; whether it runs is not asked.
    // With "KELO" and "qldriver" there and "KELO_Support" missing, the mask is 1 | 4 = 5.
    if (SC_HANDLE service = OpenServiceW(manager, d.name, SERVICE_QUERY_STATUS)) {
      *configuration |= d.bit;
      CloseServiceHandle(service);
    }
  }
  CloseServiceHandle(manager);
  return 0;
}

// Fills 34 entries, one for each operation from 28 to 61, and leaves the others alone.
// ManagerTable passes a zeroed table, so an operation dropped from this list would keep a null
// pointer.
void AddNetdiskOperations(zhk::vyrmgr::VyrmgrRpcEpv* t) {
  t->RpcKeloSetClusterName = KeloSetClusterNameOp;
  t->RpcKeloGetClusterName = KeloGetClusterNameOp;
  t->RpcKeloGetDiskCount = KeloGetDiskCountOp;
  t->RpcKeloGetPartitionCount = KeloGetPartitionCountOp;
  t->RpcKeloStartService = KeloStartServiceOp;
  t->RpcKeloStopService = KeloStopServiceOp;
  t->RpcKeloGetDiskStatus = KeloGetDiskStatusOp;
  t->RpcKeloGetServiceStatus = KeloGetServiceStatusOp;
  t->RpcKeloGetPartitionStatus = KeloGetPartitionStatusOp;
  t->RpcKeloWaitForChangeNotification = RpcKeloWaitForChangeNotification;
  t->RpcKeloCompleteChangeNotification = KeloCompleteChangeNotificationOp;
  t->RpcKeloEnableClientNode = RpcKeloEnableClientNode;
  t->RpcKeloDisableClientNode = RpcKeloDisableClientNode;
  t->RpcKeloGetEnabledClientCount = KeloGetEnabledClientCountOp;
  t->RpcKeloListEnabledClientNodes = KeloListEnabledClientNodesOp;
  t->RpcKeloClientMountService = KeloClientMountServiceOp;
  t->RpcKeloClientSetServiceFlags = KeloClientSetServiceFlagsOp;
  t->RpcKeloClientGetServiceInfo = KeloClientGetServiceInfoOp;
  t->RpcKeloClientDismountService = KeloClientDismountServiceOp;
  t->RpcKeloClientGetServiceCount = KeloClientGetServiceCountOp;
  t->RpcKeloClientGetServiceList = KeloClientGetServiceListOp;
  // Operations that are not offered still get a routine, so that a caller receives a status
  // instead of the run time meeting an empty entry.
  t->RpcKeloClientOnline = NotOffered2;
  t->RpcKeloClientOffline = NotOffered2;
  t->RpcKeloClientGetDiskInformation = NotOfferedDiskInformation;
  t->RpcKeloClientGetVolumeList = NotOfferedVolumeList;
  t->RpcKeloClientCheckOnlineStatus = NotOffered2;
  t->RpcKeloClientAddDisk = NotOffered3;
  t->RpcKeloClientRemoveDisk = NotOffered2;
  t->RpcKeloClientEditDisk = NotOffered5;
  t->RpcKeloGetConfiguration = RpcKeloGetConfiguration;
  t->RpcKeloGetSubnetInformation = KeloGetSubnetInformationOp;
  t->RpcKeloSetSubnetInformation = KeloSetSubnetInformationOp;
  t->RpcKeloGetScannedSubnetInformation = KeloGetScannedSubnetInformationOp;
  t->RpcKeloAssignDriveLetter = NotOfferedAssignDriveLetter;
}

}  // namespace zhk::vyrmgrs
