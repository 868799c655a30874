// The routines of the management interface that the service serves, and its manager table.
//
// Each routine answers its status as the call's result: 0, a snapshot-disk status (ql_status.h) or a
// Win32 error. The run time has checked the caller and the arguments' shapes before a routine runs.
#pragma once

#include "idl/vyrmgr_server.h"

namespace zhk::vyrmgrs {

// Op 20: an operation this system does not offer (QL_NOT_SUPPORTED).
LONG RpcQlUnsupportedOp(handle_t call, SHORT code, const WCHAR* name, LONG flags);
// Op 21: the name of the virtual disk or snapshot that the name space records with drive letter
// `drive` (either case); QL_NO_SUCH_NAME when none holds it, or while it is being mapped.
LONG RpcQlQueryByDrive(handle_t call, WCHAR drive, _qlresourcename* name);
// Op 22: the owning pool of the pool, virtual disk or snapshot `resource` as the name space records
// it; QL_NO_SUCH_NAME when no entry holds the name, or while the object is being created.
LONG RpcQlQueryNameSpace(handle_t call, const WCHAR* resource, _qlresourcename* pool);

// The manager table: every routine built so far; the others answer RPC_S_PROCNUM_OUT_OF_RANGE.
const zhk::vyrmgr::VyrmgrRpcEpv& ManagerTable();

}  // namespace zhk::vyrmgrs
