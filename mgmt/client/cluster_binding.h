// The cluster API bound at run time: the one module through which the management client, the
// management service and ShotSched reach "clusapi.dll", a library only cluster nodes have.
//
// Each wrapper has the name, arguments and result of the cluster API function it stands for and
// passes its arguments on unchanged once the library is bound. While it cannot be bound (no library,
// or a library without one of the 47 functions) every wrapper answers its function's failure value
// without calling anything, and the thread's last error is ERROR_DLL_NOT_FOUND (1157); callers need no
// second code path for a node without cluster software.
//
// Binding: on the first call, and again on every call while unbound, the loader runs under a lock:
// it loads the library when it has none, then resolves the 47 functions in a fixed order. A library
// that lacks one stays loaded (the functions found so far stay resolved) and the next call tries
// again. Once all are found the module is bound for the life of the process; the unload routine runs
// at process exit. ClusterRegCreateValueIfAbsent (the registry's atomic create-if-absent) is resolved
// apart from the 47, so that a library without it still binds the others; its wrapper answers
// ERROR_PROC_NOT_FOUND (127) then, ERROR_BADKEY (1010) while unbound.
//
// The wrappers live in this namespace so that they never stand in for the library's own entry points.
#pragma once

#include "base/types.h"
#include "client/cluster_api_table.h"
#include "cluster/api/clusapi.h"
#include "win32/module.h"

namespace zhk::clusbind {

constexpr unsigned kClusterApiFunctionCount = 47;

#define ZHK_CLUSBIND_DECLARE(name, fallback) decltype(::name) name;
ZHK_CLUSTER_API_FUNCTIONS(ZHK_CLUSBIND_DECLARE)
ZHK_CLUSBIND_DECLARE(ClusterRegCreateValueIfAbsent, ERROR_BADKEY)
#undef ZHK_CLUSBIND_DECLARE

// The loader: binds the library when it is not yet bound; 1 when bound, else 0 with last error 1157.
BOOL LoadClusterApi();
// The unload routine (registered at process exit by the first successful load): unbinds and frees
// the library. Harmless when run twice.
void UnloadClusterApi();
// The library the loader holds, bound or not (null when none).
HMODULE ClusterApiLibrary();

// A table of the functions, in the order above; a test stands it in for the library.
struct ClusterApi {
#define ZHK_CLUSBIND_MEMBER(name, fallback) decltype(&::name) name = nullptr;
  ZHK_CLUSTER_API_FUNCTIONS(ZHK_CLUSBIND_MEMBER)
  ZHK_CLUSBIND_MEMBER(ClusterRegCreateValueIfAbsent, 0)
#undef ZHK_CLUSBIND_MEMBER
};
// Uses `api` instead of the library (its null entries answer their failure values); null goes back
// to the library. For tests.
void SetClusterApi(const ClusterApi* api);

}  // namespace zhk::clusbind
