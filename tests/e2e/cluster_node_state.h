// A node's state as the cluster `c` reports it, -2 when the node cannot be opened.
#pragma once

#include "cluster/api/clusapi.h"

namespace zhk::e2e {

inline LONG ClusterNodeStateOf(HCLUSTER c, const char16_t* name) {
  HNODE n = OpenClusterNode(c, name);
  if (!n) return -2;
  LONG s = GetClusterNodeState(n);
  CloseClusterNode(n);
  return s;
}

}  // namespace zhk::e2e
