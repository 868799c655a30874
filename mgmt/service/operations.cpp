#include "service/operations.h"

#include <algorithm>

#include "ql_status.h"
#include "service/namespace.h"

namespace zhk::vyrmgrs {

LONG RpcQlUnsupportedOp(handle_t, SHORT, const WCHAR*, LONG) { return LONG(QL_NOT_SUPPORTED); }

LONG RpcQlQueryByDrive(handle_t, WCHAR drive, _qlresourcename* name) {
  if (!name) return LONG(QL_NULL_POINTER);
  *name = {};
  DWORD length = 0;
  if (FindNamespaceEntryByDrive(drive, name->Name, 33, &length) != ERROR_SUCCESS) {
    *name = {};
    return LONG(QL_NO_SUCH_NAME);
  }
  return 0;
}

LONG RpcQlQueryNameSpace(handle_t, const WCHAR* resource, _qlresourcename* pool) {
  if (!resource || !pool) return LONG(QL_NULL_POINTER);
  *pool = {};
  NamespaceRecord r{};
  DWORD size = 0;
  if (!*resource || ReadNamespaceEntry(resource, &r, sizeof r, &size) != ERROR_SUCCESS || size != sizeof r ||
      r.State == kStateCreating) {
    return LONG(QL_NO_SUCH_NAME);
  }
  // The record's name field is 33 characters; one written without its terminator is cut at 32.
  std::copy_n(r.PoolName, 32, pool->Name);
  pool->Name[32] = 0;
  return 0;
}

const zhk::vyrmgr::VyrmgrRpcEpv& ManagerTable() {
  static const zhk::vyrmgr::VyrmgrRpcEpv table = [] {
    zhk::vyrmgr::VyrmgrRpcEpv t{};
    t.RpcQlUnsupportedOp = RpcQlUnsupportedOp;
    t.RpcQlQueryByDrive = RpcQlQueryByDrive;
    t.RpcQlQueryNameSpace = RpcQlQueryNameSpace;
    return t;
  }();
  return table;
}

}  // namespace zhk::vyrmgrs
