// The network-disk operations of the management interface (28 to 61): the service hands each to the
// network-disk access library (KELO_API, the server and client drivers) or the subnet-list library
// (KELO_MGT_EXT) of this node and answers the library's status unchanged, with these exceptions:
//   - a negative count or table length answers ERROR_INVALID_PARAMETER (87) before anything is sent;
//   - ops 39 and 40 rewrite the cluster's client list after a successful enable or disable
//     (client_list.h); the caller gets the enable's or disable's status whatever the rewrite did;
//   - op 37 waits in the server driver until its change id differs from the caller's or the waits are
//     completed (op 38), and also ends when the caller's connection closes or the service stops;
//   - op 57 reports the installed driver services: 1 "KELO", 2 "KELO_Support", 4 "qldriver";
//     E_UNEXPECTED (0x8000FFFF) when the service control manager cannot be opened;
//   - ops 49 to 56 and 61 are operations this system does not offer: QL_NOT_SUPPORTED (0x2000000A),
//     with no argument read or written.
// The run time has refused missing required pointers (87) before a routine runs.
#pragma once

#include "idl/vyrmgr_server.h"

namespace zhk::vyrmgrs {

// Puts the routines of operations 28 to 61 into the manager table.
void AddNetdiskOperations(zhk::vyrmgr::VyrmgrRpcEpv* table);

LONG RpcKeloWaitForChangeNotification(handle_t call, LONG change_id);
LONG RpcKeloEnableClientNode(handle_t call, const WCHAR* client);
LONG RpcKeloDisableClientNode(handle_t call, const WCHAR* client);
LONG RpcKeloGetConfiguration(handle_t call, LONG* configuration);

}  // namespace zhk::vyrmgrs
