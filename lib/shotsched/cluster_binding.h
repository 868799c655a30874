// The cluster API functions ShotSched uses, bound at run time from "clusapi.dll" on first use. A node
// without the library (or without one of the functions) gets each function's failure value, so the
// library then works on the given server alone.
//
// These wrappers keep the API's names inside this namespace, so that they never stand in for the
// loaded library's own entry points.
#pragma once

#include "base/types.h"
#include "cluster/api/clusapi.h"

namespace zhk::shotsched {

HCLUSTER OpenCluster(const WCHAR* cluster_name);                                     // NULL
BOOL CloseCluster(HCLUSTER cluster);                                                 // FALSE
HCLUSENUM ClusterOpenEnum(HCLUSTER cluster, DWORD type);                             // NULL
DWORD ClusterEnum(HCLUSENUM e, DWORD index, DWORD* type, WCHAR* name, DWORD* cch);   // 259
DWORD ClusterCloseEnum(HCLUSENUM e);                                                 // 1

// The five functions, for tests that stand a double in for the library.
struct ClusterFunctions {
  HCLUSTER (*openCluster)(const WCHAR*);
  BOOL (*closeCluster)(HCLUSTER);
  HCLUSENUM (*openEnum)(HCLUSTER, DWORD);
  DWORD (*enumerate)(HCLUSENUM, DWORD, DWORD*, WCHAR*, DWORD*);
  DWORD (*closeEnum)(HCLUSENUM);
};
// Uses `functions` instead of the library; NULL goes back to the library.
void SetClusterFunctions(const ClusterFunctions* functions);

}  // namespace zhk::shotsched
