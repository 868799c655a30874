// A "clusapi.dll" for the binding's tests that exports every function of the table but the last. The
// binding never calls any of them (it does not bind such a library), so they take nothing.
#include "client/cluster_api_table.h"

#define ClusterRegDeleteValue ClusterRegDeleteValueIsMissing
#define ZHK_EXPORT_STUB(name, fallback) \
  extern "C" __attribute__((visibility("default"))) void name() {}
ZHK_CLUSTER_API_FUNCTIONS(ZHK_EXPORT_STUB)
