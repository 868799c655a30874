// The cluster API functions the binding resolves (client/cluster_binding.h), as one table.
#pragma once

// The 47 functions in the order the loader resolves them, each with its failure value:
// X(name, failure value)
#define ZHK_CLUSTER_API_FUNCTIONS(X)                              \
  X(OpenCluster, nullptr)                                         \
  X(CloseCluster, FALSE)                                          \
  X(CreateClusterGroup, nullptr)                                  \
  X(MoveClusterGroup, ERROR_GROUP_NOT_AVAILABLE)                  \
  X(CloseClusterGroup, FALSE)                                     \
  X(DeleteClusterGroup, ERROR_GROUP_NOT_AVAILABLE)                \
  X(CloseClusterResource, FALSE)                                  \
  X(OnlineClusterResource, ERROR_RESOURCE_NOT_AVAILABLE)          \
  X(GetClusterResourceState, ClusterResourceFailed)               \
  X(CreateClusterNotifyPort, nullptr)                             \
  X(GetClusterNotify, ERROR_NOT_CONNECTED)                        \
  X(CloseClusterNotifyPort, FALSE)                                \
  X(CreateClusterResource, nullptr)                               \
  X(OpenClusterResource, nullptr)                                 \
  X(OpenClusterGroup, nullptr)                                    \
  X(GetClusterGroupState, ClusterGroupStateUnknown)               \
  X(ClusterGroupEnum, ERROR_NO_MORE_ITEMS)                        \
  X(ClusterGroupOpenEnum, nullptr)                                \
  X(ClusterGroupCloseEnum, ERROR_GROUP_NOT_AVAILABLE)             \
  X(AddClusterResourceDependency, ERROR_RESOURCE_NOT_AVAILABLE)   \
  X(OfflineClusterResource, ERROR_RESOURCE_NOT_AVAILABLE)         \
  X(ClusterResourceCloseEnum, ERROR_RESOURCE_NOT_AVAILABLE)       \
  X(CloseClusterNode, FALSE)                                      \
  X(RemoveClusterResourceNode, ERROR_RESOURCE_NOT_AVAILABLE)      \
  X(AddClusterResourceNode, ERROR_RESOURCE_NOT_AVAILABLE)         \
  X(OpenClusterNode, nullptr)                                     \
  X(ClusterResourceEnum, ERROR_NO_MORE_ITEMS)                     \
  X(ClusterResourceOpenEnum, nullptr)                             \
  X(DeleteClusterResource, ERROR_RESOURCE_NOT_AVAILABLE)          \
  X(RemoveClusterResourceDependency, ERROR_RESOURCE_NOT_AVAILABLE) \
  X(OfflineClusterGroup, ERROR_GROUP_NOT_AVAILABLE)               \
  X(OnlineClusterGroup, ERROR_GROUP_NOT_AVAILABLE)                \
  X(GetClusterResourceKey, nullptr)                               \
  X(ClusterRegSetValue, ERROR_BADKEY)                             \
  X(ClusterRegCloseKey, ERROR_BADKEY)                             \
  X(ClusterRegOpenKey, ERROR_BADKEY)                              \
  X(ClusterOpenEnum, nullptr)                                     \
  X(ClusterCloseEnum, ERROR_INVALID_FUNCTION)                     \
  X(ClusterEnum, ERROR_NO_MORE_ITEMS)                             \
  X(GetClusterInformation, ERROR_NO_MORE_ITEMS)                   \
  X(GetClusterNodeState, ClusterNodeDown)                         \
  X(ClusterResourceControl, ERROR_MORE_DATA)                      \
  X(GetClusterKey, nullptr)                                       \
  X(ClusterRegCreateKey, ERROR_BADKEY)                            \
  X(ClusterRegQueryValue, ERROR_BADKEY)                           \
  X(ClusterRegEnumValue, ERROR_BADKEY)                            \
  X(ClusterRegDeleteValue, ERROR_BADKEY)
