// The cluster's numbers shared by the database, the service and the API library: object states,
// enumeration types, notification filters and the error codes of each refusal. They are the
// platform's published values; callers compare against them, so never change one.
#pragma once

#include <string>
#include <string_view>

#include "base/types.h"
#include "base/winerror.h"

// Node states.
using CLUSTER_NODE_STATE = LONG;
constexpr LONG ClusterNodeStateUnknown = -1;
constexpr LONG ClusterNodeUp = 0;
constexpr LONG ClusterNodeDown = 1;
constexpr LONG ClusterNodePaused = 2;
constexpr LONG ClusterNodeJoining = 3;

// Group states.
using CLUSTER_GROUP_STATE = LONG;
constexpr LONG ClusterGroupStateUnknown = -1;
constexpr LONG ClusterGroupOnline = 0;
constexpr LONG ClusterGroupOffline = 1;
constexpr LONG ClusterGroupFailed = 2;
constexpr LONG ClusterGroupPartialOnline = 3;
constexpr LONG ClusterGroupPending = 4;

// Resource states.
using CLUSTER_RESOURCE_STATE = LONG;
constexpr LONG ClusterResourceStateUnknown = -1;
constexpr LONG ClusterResourceInherited = 0;
constexpr LONG ClusterResourceInitializing = 1;
constexpr LONG ClusterResourceOnline = 2;
constexpr LONG ClusterResourceOffline = 3;
constexpr LONG ClusterResourceFailed = 4;
constexpr LONG ClusterResourcePending = 128;
constexpr LONG ClusterResourceOnlinePending = 129;
constexpr LONG ClusterResourceOfflinePending = 130;

// What ClusterOpenEnum lists.
constexpr DWORD CLUSTER_ENUM_NODE = 0x1;
constexpr DWORD CLUSTER_ENUM_RESTYPE = 0x2;
constexpr DWORD CLUSTER_ENUM_RESOURCE = 0x4;
constexpr DWORD CLUSTER_ENUM_GROUP = 0x8;
// What ClusterGroupOpenEnum lists.
constexpr DWORD CLUSTER_GROUP_ENUM_CONTAINS = 0x1;
constexpr DWORD CLUSTER_GROUP_ENUM_NODES = 0x2;
// What ClusterResourceOpenEnum lists.
constexpr DWORD CLUSTER_RESOURCE_ENUM_DEPENDS = 0x1;
constexpr DWORD CLUSTER_RESOURCE_ENUM_PROVIDES = 0x2;
constexpr DWORD CLUSTER_RESOURCE_ENUM_NODES = 0x4;

// Notification filters.
constexpr DWORD CLUSTER_CHANGE_NODE_STATE = 0x00000001;
constexpr DWORD CLUSTER_CHANGE_NODE_DELETED = 0x00000002;
constexpr DWORD CLUSTER_CHANGE_NODE_ADDED = 0x00000004;
constexpr DWORD CLUSTER_CHANGE_RESOURCE_STATE = 0x00000100;
constexpr DWORD CLUSTER_CHANGE_RESOURCE_DELETED = 0x00000200;
constexpr DWORD CLUSTER_CHANGE_RESOURCE_ADDED = 0x00000400;
constexpr DWORD CLUSTER_CHANGE_RESOURCE_PROPERTY = 0x00000800;  // a value of a resource's key changed
constexpr DWORD CLUSTER_CHANGE_GROUP_STATE = 0x00001000;
constexpr DWORD CLUSTER_CHANGE_GROUP_DELETED = 0x00002000;
constexpr DWORD CLUSTER_CHANGE_GROUP_ADDED = 0x00004000;
constexpr DWORD CLUSTER_CHANGE_RESOURCE_TYPE_DELETED = 0x00010000;
constexpr DWORD CLUSTER_CHANGE_RESOURCE_TYPE_ADDED = 0x00020000;
constexpr DWORD CLUSTER_CHANGE_ALL = 0x00037F07;  // every filter above
// A port's own end: asked for, never delivered here (a closed port's waits end with
// ERROR_INVALID_HANDLE).
constexpr DWORD CLUSTER_CHANGE_HANDLE_CLOSE = 0x80000000;

// Resource and resource-type controls (service/resource_manager.h says which the cluster service
// answers itself, after the resource's DLL).
constexpr DWORD CLUSCTL_RESOURCE_UNKNOWN = 0x01000000;
constexpr DWORD CLUSCTL_RESOURCE_GET_CHARACTERISTICS = 0x01000005;
constexpr DWORD CLUSCTL_RESOURCE_GET_CLASS_INFO = 0x0100000D;
constexpr DWORD CLUSCTL_RESOURCE_STORAGE_GET_DISK_INFO = 0x01000191;
constexpr DWORD CLUSCTL_RESOURCE_GET_NAME = 0x01000029;
constexpr DWORD CLUSCTL_RESOURCE_GET_RESOURCE_TYPE = 0x0100002D;
constexpr DWORD CLUSCTL_RESOURCE_GET_COMMON_PROPERTIES = 0x01000059;
constexpr DWORD CLUSCTL_RESOURCE_SET_COMMON_PROPERTIES = 0x0140005E;
constexpr DWORD CLUSCTL_RESOURCE_ENUM_PRIVATE_PROPERTIES = 0x01000079;
constexpr DWORD CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES = 0x01000081;
constexpr DWORD CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES = 0x01400086;
constexpr DWORD CLUSCTL_RESOURCE_VALIDATE_PRIVATE_PROPERTIES = 0x01000089;
// Told to the resource's DLL: the resource is being deleted, or was renamed (the new name is the input).
constexpr DWORD CLUSCTL_RESOURCE_DELETE = 0x01500006;
constexpr DWORD CLUSCTL_RESOURCE_SET_NAME = 0x01500026;
constexpr DWORD CLUSCTL_RESOURCE_TYPE_UNKNOWN = 0x02000000;
constexpr DWORD CLUSCTL_RESOURCE_TYPE_GET_CHARACTERISTICS = 0x02000005;
constexpr DWORD CLUSCTL_RESOURCE_TYPE_GET_CLASS_INFO = 0x0200000D;
constexpr DWORD CLUSCTL_RESOURCE_TYPE_STORAGE_GET_AVAILABLE_DISKS = 0x02000195;
constexpr DWORD CLUSCTL_RESOURCE_TYPE_ENUM_PRIVATE_PROPERTIES = 0x02000079;
constexpr DWORD CLUSCTL_RESOURCE_TYPE_GET_PRIVATE_PROPERTIES = 0x02000081;
constexpr DWORD CLUSCTL_RESOURCE_TYPE_SET_PRIVATE_PROPERTIES = 0x02400086;
constexpr DWORD CLUSCTL_RESOURCE_TYPE_VALIDATE_PRIVATE_PROPERTIES = 0x02000089;
// This platform's own, told to each type's DLL on a node once the resource monitor started there has
// had the resources that exist opened: what the DLL still holds on this node for a resource deleted
// while the node was down (it was not told of that deletion) may go. Answered or not, nothing follows.
constexpr DWORD CLUSCTL_RESOURCE_TYPE_RESOURCES_OPENED = 0x02000FF1;
constexpr DWORD CLUSCTL_GROUP_ENUM_PRIVATE_PROPERTIES = 0x03000079;
constexpr DWORD CLUSCTL_GROUP_GET_PRIVATE_PROPERTIES = 0x03000081;
constexpr DWORD CLUSCTL_GROUP_SET_PRIVATE_PROPERTIES = 0x03400086;
constexpr DWORD CLUSCTL_GROUP_VALIDATE_PRIVATE_PROPERTIES = 0x03000089;
constexpr DWORD CLUSCTL_NODE_ENUM_PRIVATE_PROPERTIES = 0x04000079;
constexpr DWORD CLUSCTL_NODE_GET_PRIVATE_PROPERTIES = 0x04000081;
constexpr DWORD CLUSCTL_NODE_SET_PRIVATE_PROPERTIES = 0x04400086;
constexpr DWORD CLUSCTL_NODE_VALIDATE_PRIVATE_PROPERTIES = 0x04000089;
constexpr DWORD CLUSCTL_NETWORK_GET_PRIVATE_PROPERTIES = 0x05000081;
constexpr DWORD CLUSCTL_NETINTERFACE_GET_PRIVATE_PROPERTIES = 0x06000081;

// A control code names its object kind in its top byte and its function below; the private-property
// functions are the same for every kind.
constexpr DWORD CLUS_OBJECT_RESOURCE = 1;
constexpr DWORD CLUS_OBJECT_RESOURCE_TYPE = 2;
constexpr DWORD CLUS_OBJECT_GROUP = 3;
constexpr DWORD CLUS_OBJECT_NODE = 4;
constexpr DWORD CLUS_OBJECT_NETWORK = 5;
constexpr DWORD CLUS_OBJECT_NETINTERFACE = 6;
constexpr DWORD ClusControlObject(DWORD code) { return code >> 24; }
constexpr DWORD ClusControlFunction(DWORD code) { return code & 0x00FFFFFF; }
constexpr DWORD CLUSCTL_FUNCTION_ENUM_PRIVATE_PROPERTIES = 0x000079;
constexpr DWORD CLUSCTL_FUNCTION_GET_PRIVATE_PROPERTIES = 0x000081;
constexpr DWORD CLUSCTL_FUNCTION_SET_PRIVATE_PROPERTIES = 0x400086;
constexpr DWORD CLUSCTL_FUNCTION_VALIDATE_PRIVATE_PROPERTIES = 0x000089;

// Characteristics (GET_CHARACTERISTICS).
constexpr DWORD CLUS_CHAR_QUORUM = 0x1;
constexpr DWORD CLUS_CHAR_DELETE_REQUIRES_ALL_NODES = 0x2;

// The codes of the refusals. From base/winerror.h: ERROR_DIR_NOT_EMPTY 145 (deleting a group that
// holds resources), ERROR_ALREADY_EXISTS 183 (a cluster-registry value created only if absent),
// ERROR_CIRCULAR_DEPENDENCY 1059 (a dependency that would close a cycle).
constexpr DWORD ERROR_DEPENDENT_RESOURCE_EXISTS = 5001;  // deleting a resource something depends on
constexpr DWORD ERROR_DEPENDENCY_NOT_FOUND = 5002;
constexpr DWORD ERROR_DEPENDENCY_ALREADY_EXISTS = 5003;
constexpr DWORD ERROR_RESOURCE_NOT_ONLINE = 5004;
constexpr DWORD ERROR_HOST_NODE_NOT_AVAILABLE = 5005;    // no node can take the group        // a dependency of an online resource on one that is not
// ERROR_RESOURCE_NOT_AVAILABLE 5006, ERROR_RESOURCE_NOT_FOUND 5007, ERROR_GROUP_NOT_AVAILABLE 5012,
// ERROR_RESOURCE_ONLINE 5019 (deleting a resource that is not offline or failed) and
// ERROR_RESOURCE_PROPERTIES_STORED 5024 (private properties set on an online resource: stored, in
// effect from its next online) are in base/winerror.h.
constexpr DWORD ERROR_CANT_EVICT_ACTIVE_NODE = 5009;
constexpr DWORD ERROR_OBJECT_ALREADY_EXISTS = 5010;
constexpr DWORD ERROR_OBJECT_IN_LIST = 5011;              // a possible owner named twice
constexpr DWORD ERROR_GROUP_NOT_FOUND = 5013;
constexpr DWORD ERROR_INVALID_STATE = 5023;               // the group is moving
constexpr DWORD ERROR_CORE_RESOURCE = 5026;               // deleting "Cluster Group"
constexpr DWORD ERROR_CLUSTER_NODE_EXISTS = 5040;
constexpr DWORD ERROR_CLUSTER_NODE_NOT_FOUND = 5042;
constexpr DWORD ERROR_CLUSTER_NETWORK_NOT_FOUND = 5045;       // the stand-in has no networks
constexpr DWORD ERROR_CLUSTER_NETINTERFACE_NOT_FOUND = 5047;  // nor network interfaces
constexpr DWORD ERROR_CLUSTER_NODE_DOWN = 5050;
constexpr DWORD ERROR_DEPENDENCY_NOT_ALLOWED = 5069;      // a dependency across groups
constexpr DWORD ERROR_NODE_CANT_HOST_RESOURCE = 5071;     // not a possible owner of every resource
constexpr DWORD ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND = 5078;

namespace zhk::cluster {

// The group every cluster has from its start; its owner answers to the cluster's name.
inline constexpr const char16_t* kClusterGroupName = u"Cluster Group";
// Longest name of a node, group, resource, type or cluster-registry value.
constexpr DWORD kMaxObjectName = 128;
constexpr DWORD kMaxObjectNameRoom = kMaxObjectName + 1;

// The cluster-registry key of an object: its kind's folder ("Resources", "ResourceTypes", "Groups",
// "Nodes"), '\' and its name, '%' and '\' written as "%25" and "%5C", so that a name holding
// backslashes (a connected disk's "\\server\disk") stays one key. Private properties live in its
// "Parameters" subkey.
inline std::u16string ObjectKeyPath(std::u16string_view folder, std::u16string_view name) {
  std::u16string path(folder);
  path += u'\\';
  for (char16_t c : name) {
    if (c == u'%')
      path += u"%25";
    else if (c == u'\\')
      path += u"%5C";
    else
      path += c;
  }
  return path;
}
// The cluster service keeps the values "Name" and "Type" in a resource's key while the resource exists.
inline std::u16string ResourceKeyPath(std::u16string_view name) { return ObjectKeyPath(u"Resources", name); }
inline std::u16string ResourceTypeKeyPath(std::u16string_view name) { return ObjectKeyPath(u"ResourceTypes", name); }
inline std::u16string GroupKeyPath(std::u16string_view name) { return ObjectKeyPath(u"Groups", name); }
inline std::u16string NodeKeyPath(std::u16string_view name) { return ObjectKeyPath(u"Nodes", name); }

// The resource whose key (or a key below it) `path` names, as ResourceKeyPath wrote it; false for a
// path outside "Resources\".
inline bool ResourceOfKeyPath(std::u16string_view path, std::u16string* name) {
  constexpr std::u16string_view kPrefix = u"Resources\\";
  if (path.size() <= kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char16_t a = path[i], b = kPrefix[i];
    if (a >= u'a' && a <= u'z') a = char16_t(a - u'a' + u'A');
    if (b >= u'a' && b <= u'z') b = char16_t(b - u'a' + u'A');
    if (a != b) return false;
  }
  name->clear();
  for (size_t i = kPrefix.size(); i < path.size() && path[i] != u'\\'; ++i) {
    if (path[i] == u'%' && path.substr(i, 3) == u"%25") {
      name->push_back(u'%');
      i += 2;
    } else if (path[i] == u'%' && (path.substr(i, 3) == u"%5C" || path.substr(i, 3) == u"%5c")) {
      name->push_back(u'\\');
      i += 2;
    } else {
      name->push_back(path[i]);
    }
  }
  return !name->empty();
}

}  // namespace zhk::cluster
