// The cluster API: libclusapi, which the suite loads at run time as "clusapi.dll" (win32/module.h).
//
// Functions take the platform's argument forms. Rooms of names are in characters, the terminator
// included, on the way in; on the way out the name's length without it. A short room answers
// ERROR_MORE_DATA (234) with the room needed, less the terminator, and copies nothing; enumerations end
// with ERROR_NO_MORE_ITEMS (259). Functions that answer a handle or BOOL leave the failure's code in
// the thread's last error (GetLastError).
//
// A handle of a closed object, of another kind or of no object answers ERROR_INVALID_HANDLE (6).
// Every call goes to the cluster service of the node the cluster handle was opened on: OpenCluster
// with no name opens this node's, with a name the named node's or, by the cluster's name, the
// node that owns "Cluster Group". Refusals answer the codes of cluster/api/cluster_codes.h.
//
// Resource controls go to the resource's DLL in the node's resource monitor first, then to the cluster
// service's own handling (service/resource_manager.h); data beyond kMaxValueData is not carried.
#pragma once

#include "base/filetime.h"
#include "base/types.h"
#include "cluster/api/cluster_codes.h"
#include "win32/registry.h"

struct _HCLUSTER;
struct _HNODE;
struct _HGROUP;
struct _HRESOURCE;
struct _HCLUSENUM;
struct _HGROUPENUM;
struct _HRESENUM;
struct _HCHANGE;
struct _HNETWORK;
struct _HNETINTERFACE;
using HCLUSTER = _HCLUSTER*;
using HNODE = _HNODE*;
using HGROUP = _HGROUP*;
using HRESOURCE = _HRESOURCE*;
using HCLUSENUM = _HCLUSENUM*;
using HGROUPENUM = _HGROUPENUM*;
using HRESENUM = _HRESENUM*;
using HCHANGE = _HCHANGE*;
using HNETWORK = _HNETWORK*;
using HNETINTERFACE = _HNETINTERFACE*;
using DWORD_PTR = ULONG_PTR;

struct CLUSTERVERSIONINFO {
  DWORD dwVersionInfoSize;  // the caller's size of this record; at least up to szCSDVersion
  WORD MajorVersion;
  WORD MinorVersion;
  WORD BuildNumber;
  WCHAR szVendorId[64];
  WCHAR szCSDVersion[64];
};
using LPCLUSTERVERSIONINFO = CLUSTERVERSIONINFO*;

#define ZHK_CLUSAPI extern "C" __attribute__((visibility("default")))

ZHK_CLUSAPI HCLUSTER OpenCluster(const WCHAR* cluster_name);
ZHK_CLUSAPI BOOL CloseCluster(HCLUSTER cluster);
ZHK_CLUSAPI DWORD GetClusterInformation(HCLUSTER cluster, WCHAR* name, DWORD* cch_name, LPCLUSTERVERSIONINFO info);
ZHK_CLUSAPI HKEY GetClusterKey(HCLUSTER cluster, REGSAM desired);

ZHK_CLUSAPI HNODE OpenClusterNode(HCLUSTER cluster, const WCHAR* node_name);
ZHK_CLUSAPI CLUSTER_NODE_STATE GetClusterNodeState(HNODE node);
ZHK_CLUSAPI BOOL CloseClusterNode(HNODE node);

ZHK_CLUSAPI HCLUSENUM ClusterOpenEnum(HCLUSTER cluster, DWORD type);
ZHK_CLUSAPI DWORD ClusterEnum(HCLUSENUM e, DWORD index, DWORD* type, WCHAR* name, DWORD* cch_name);
ZHK_CLUSAPI DWORD ClusterCloseEnum(HCLUSENUM e);

ZHK_CLUSAPI HGROUP CreateClusterGroup(HCLUSTER cluster, const WCHAR* group_name);
ZHK_CLUSAPI HGROUP OpenClusterGroup(HCLUSTER cluster, const WCHAR* group_name);
// 997 (ERROR_IO_PENDING) while the move runs; the group is pending until the target owns it.
ZHK_CLUSAPI DWORD MoveClusterGroup(HGROUP group, HNODE node);
ZHK_CLUSAPI DWORD OnlineClusterGroup(HGROUP group, HNODE node);
ZHK_CLUSAPI DWORD OfflineClusterGroup(HGROUP group);
ZHK_CLUSAPI DWORD DeleteClusterGroup(HGROUP group);
ZHK_CLUSAPI BOOL CloseClusterGroup(HGROUP group);
ZHK_CLUSAPI CLUSTER_GROUP_STATE GetClusterGroupState(HGROUP group, WCHAR* node_name, DWORD* cch_node_name);
ZHK_CLUSAPI HGROUPENUM ClusterGroupOpenEnum(HGROUP group, DWORD type);
ZHK_CLUSAPI DWORD ClusterGroupEnum(HGROUPENUM e, DWORD index, DWORD* type, WCHAR* name, DWORD* cch_name);
ZHK_CLUSAPI DWORD ClusterGroupCloseEnum(HGROUPENUM e);

ZHK_CLUSAPI HRESOURCE CreateClusterResource(HGROUP group, const WCHAR* resource_name, const WCHAR* type_name,
                                            DWORD flags);
ZHK_CLUSAPI HRESOURCE OpenClusterResource(HCLUSTER cluster, const WCHAR* resource_name);
// 0 when done, 997 while a resource of a type with a DLL is on its way.
ZHK_CLUSAPI DWORD OnlineClusterResource(HRESOURCE resource);
ZHK_CLUSAPI DWORD OfflineClusterResource(HRESOURCE resource);
ZHK_CLUSAPI DWORD DeleteClusterResource(HRESOURCE resource);
// Renames the resource (ERROR_OBJECT_ALREADY_EXISTS when another resource has the name; 5023 while it
// is on its way online or offline). Its key stays where it is, its "Name" value becomes the new name,
// and what runs of it keeps running; where its DLL has it open the DLL gets CLUSCTL_RESOURCE_SET_NAME
// with the new name, and a refusal of the DLL on the node asked is this call's answer (the old name
// stays). `resource` goes by the new name afterwards; other handles of the old name find nothing.
ZHK_CLUSAPI DWORD SetClusterResourceName(HRESOURCE resource, const WCHAR* resource_name);
ZHK_CLUSAPI BOOL CloseClusterResource(HRESOURCE resource);
ZHK_CLUSAPI CLUSTER_RESOURCE_STATE GetClusterResourceState(HRESOURCE resource, WCHAR* node_name, DWORD* cch_node_name,
                                                           WCHAR* group_name, DWORD* cch_group_name);
ZHK_CLUSAPI DWORD AddClusterResourceDependency(HRESOURCE resource, HRESOURCE depends_on);
ZHK_CLUSAPI DWORD RemoveClusterResourceDependency(HRESOURCE resource, HRESOURCE depends_on);
ZHK_CLUSAPI DWORD AddClusterResourceNode(HRESOURCE resource, HNODE node);
ZHK_CLUSAPI DWORD RemoveClusterResourceNode(HRESOURCE resource, HNODE node);
ZHK_CLUSAPI HRESENUM ClusterResourceOpenEnum(HRESOURCE resource, DWORD type);
ZHK_CLUSAPI DWORD ClusterResourceEnum(HRESENUM e, DWORD index, DWORD* type, WCHAR* name, DWORD* cch_name);
ZHK_CLUSAPI DWORD ClusterResourceCloseEnum(HRESENUM e);
ZHK_CLUSAPI DWORD ClusterResourceControl(HRESOURCE resource, HNODE node, DWORD control_code, void* in_buffer,
                                         DWORD in_size, void* out_buffer, DWORD out_size, DWORD* bytes_returned);
ZHK_CLUSAPI HKEY GetClusterResourceKey(HRESOURCE resource, REGSAM desired);
ZHK_CLUSAPI DWORD ClusterResourceTypeControl(HCLUSTER cluster, const WCHAR* type_name, HNODE node, DWORD control_code,
                                             void* in_buffer, DWORD in_size, void* out_buffer, DWORD out_size,
                                             DWORD* bytes_returned);
// Resource types, nodes and groups answer ENUM, GET, VALIDATE and SET_PRIVATE_PROPERTIES from the
// "Parameters" subkey of their key (ResourceTypeKeyPath, NodeKeyPath, GroupKeyPath); a resource
// type's DLL is asked first. The stand-in has no networks: their controls answer 5045 and 5047.
ZHK_CLUSAPI DWORD ClusterNodeControl(HNODE node, HNODE host_node, DWORD control_code, void* in_buffer, DWORD in_size,
                                     void* out_buffer, DWORD out_size, DWORD* bytes_returned);
ZHK_CLUSAPI DWORD ClusterGroupControl(HGROUP group, HNODE host_node, DWORD control_code, void* in_buffer,
                                      DWORD in_size, void* out_buffer, DWORD out_size, DWORD* bytes_returned);
ZHK_CLUSAPI DWORD ClusterNetworkControl(HNETWORK network, HNODE host_node, DWORD control_code, void* in_buffer,
                                        DWORD in_size, void* out_buffer, DWORD out_size, DWORD* bytes_returned);
ZHK_CLUSAPI DWORD ClusterNetInterfaceControl(HNETINTERFACE net_interface, HNODE host_node, DWORD control_code,
                                             void* in_buffer, DWORD in_size, void* out_buffer, DWORD out_size,
                                             DWORD* bytes_returned);
// Registers a resource type: its resource DLL's name and the poll intervals. The display name is kept as
// the value "Name" of the type's key. ERROR_ALREADY_EXISTS (183) for a type that exists (nothing changes).
ZHK_CLUSAPI DWORD CreateClusterResourceType(HCLUSTER cluster, const WCHAR* type_name, const WCHAR* display_name,
                                            const WCHAR* dll_name, DWORD looks_alive_ms, DWORD is_alive_ms);
// Removes a type and its key. ERROR_RESOURCE_TYPE_NOT_FOUND (1813) for a type that does not exist,
// ERROR_DIR_NOT_EMPTY while resources of the type exist.
ZHK_CLUSAPI DWORD DeleteClusterResourceType(HCLUSTER cluster, const WCHAR* type_name);
// The key "ResourceTypes\NAME" of a registered type (created with its first use);
// ERROR_CLUSTER_RESOURCE_TYPE_NOT_FOUND for a type the cluster does not know.
ZHK_CLUSAPI HKEY GetClusterResourceTypeKey(HCLUSTER cluster, const WCHAR* type_name, REGSAM desired);

// The quorum resource: its name (the value "Resource" of the cluster registry's key "Quorum" names the
// resource's key under "Resources"), its device name (always empty: the cluster database stands in for
// the quorum disk's files) and the largest quorum log (0). ERROR_FILE_NOT_FOUND when no quorum
// resource is named; rooms as above.
ZHK_CLUSAPI DWORD GetClusterQuorumResource(HCLUSTER cluster, WCHAR* resource_name, DWORD* cch_resource_name,
                                           WCHAR* device_name, DWORD* cch_device_name, DWORD* max_quorum_log_size);

// `change` null: a new port; else the port gets one more filter. Events of every node, in the order of
// the cluster's change log. GetClusterNotify answers WAIT_TIMEOUT (258) when none came in time.
ZHK_CLUSAPI HCHANGE CreateClusterNotifyPort(HCHANGE change, HCLUSTER cluster, DWORD filter, DWORD_PTR notify_key);
ZHK_CLUSAPI DWORD GetClusterNotify(HCHANGE change, DWORD_PTR* notify_key, DWORD* filter_type, WCHAR* name,
                                   DWORD* cch_name, DWORD timeout_ms);
ZHK_CLUSAPI BOOL CloseClusterNotifyPort(HCHANGE change);

ZHK_CLUSAPI LONG ClusterRegOpenKey(HKEY key, const WCHAR* subkey, REGSAM desired, PHKEY result);
ZHK_CLUSAPI LONG ClusterRegCreateKey(HKEY key, const WCHAR* subkey, DWORD options, REGSAM desired,
                                     SECURITY_ATTRIBUTES* security, PHKEY result, DWORD* disposition);
ZHK_CLUSAPI LONG ClusterRegQueryValue(HKEY key, const WCHAR* value_name, DWORD* type, BYTE* data, DWORD* cb_data);
ZHK_CLUSAPI DWORD ClusterRegSetValue(HKEY key, const WCHAR* value_name, DWORD type, const BYTE* data, DWORD cb_data);
ZHK_CLUSAPI DWORD ClusterRegEnumValue(HKEY key, DWORD index, WCHAR* value_name, DWORD* cch_value_name, DWORD* type,
                                      BYTE* data, DWORD* cb_data);
ZHK_CLUSAPI LONG ClusterRegDeleteValue(HKEY key, const WCHAR* value_name);
// The index-th subkey's name (in the order of the folded names); the last write time is not kept
// (`last_write`, when given, is zeroed).
ZHK_CLUSAPI LONG ClusterRegEnumKey(HKEY key, DWORD index, WCHAR* name, DWORD* cch_name, FILETIME* last_write);
ZHK_CLUSAPI LONG ClusterRegCloseKey(HKEY key);
// Writes the value only when the key holds none of that name: 0 when this call wrote it,
// ERROR_ALREADY_EXISTS (183) when one was there (of racing callers on any nodes exactly one gets 0).
ZHK_CLUSAPI DWORD ClusterRegCreateValueIfAbsent(HKEY key, const WCHAR* value_name, DWORD type, const BYTE* data,
                                                DWORD cb_data);
