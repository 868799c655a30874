// What other snap-ins know of the snapshot console: its class identifiers, its five node types, and
// the clipboard format through which an extension of the virtual-disk and snapshot node types reads
// the object behind an item (SnapshotExportData). The values travel in registries and console files:
// never change them.
#pragma once

#include <cstddef>

#include "base/guid.h"
#include "base/types.h"

// The snap-in (IComponentData) and its About object.
inline constexpr CLSID CLSID_ComponentData = {0x6D3A21C4, 0x58B2, 0x4F0E, {0x93, 0x1D, 0x2C, 0x7E, 0x41, 0xA5, 0x0B, 0x11}};
inline constexpr CLSID CLSID_SnapinAbout = {0x6D3A21C4, 0x58B2, 0x4F0E, {0x93, 0x1D, 0x2C, 0x7E, 0x41, 0xA5, 0x0B, 0x12}};
// The module's type library (a record only; it is not registered).
inline constexpr GUID LIBID_SnapshotConsole = {0x6D3A21C4, 0x58B2, 0x4F0E, {0x93, 0x1D, 0x2C, 0x7E, 0x41, 0xA5, 0x0B, 0x10}};

// Node types, by the console's node type index.
enum SnapshotNodeType : ULONG {
  kRootNodeType = 0,
  kPoolNodeType = 1,
  kVirtualDiskNodeType = 2,
  kSnapshotNodeType = 3,
  kStorageUnitNodeType = 4,
  kNodeTypeCount = 5,
};
inline constexpr GUID kSnapshotNodeTypes[kNodeTypeCount] = {
    {0x6D3A21C4, 0x58B2, 0x4F0E, {0x93, 0x1D, 0x2C, 0x7E, 0x41, 0xA5, 0x0B, 0x20}},  // "Root Node"
    {0x6D3A21C4, 0x58B2, 0x4F0E, {0x93, 0x1D, 0x2C, 0x7E, 0x41, 0xA5, 0x0B, 0x21}},  // "Pool Node"
    {0x6D3A21C4, 0x58B2, 0x4F0E, {0x93, 0x1D, 0x2C, 0x7E, 0x41, 0xA5, 0x0B, 0x22}},  // "Virtual Disk Node"
    {0x6D3A21C4, 0x58B2, 0x4F0E, {0x93, 0x1D, 0x2C, 0x7E, 0x41, 0xA5, 0x0B, 0x23}},  // "SnapShot Node"
    {0x6D3A21C4, 0x58B2, 0x4F0E, {0x93, 0x1D, 0x2C, 0x7E, 0x41, 0xA5, 0x0B, 0x24}},  // "Storage Unit Node"
};

// The clipboard format of SnapshotExportData, offered for virtual disks and snapshots.
inline constexpr const WCHAR* kSnapshotExportFormat = u"MMC_SNAPIN_SNAPSHOT_SERVICES_EXPORT";

// The object behind a virtual-disk or snapshot item, as an extension reads it. Packed, little-endian.
#pragma pack(push, 1)
struct SnapshotExportData {
  ULONG ClusterFlag;        // 1 when the console manages a cluster
  ULONG Durivivozu;         // the console's IDurivivozu: a handle of the process's interface table
                            // (zhk::com::ResolveInterfaceHandle); valid in the same process only
  ULONG UnitNumber;         // the disk's number on its node; 0xFFFFFFFF for other node types
  WCHAR DriveLetter;        // the first character of its drive string, 0 without one
  GUID NodeType;            // kSnapshotNodeTypes[2] or [3]
  WCHAR ObjectName[33];     // NUL-terminated
  WCHAR OwnerNodeName[33];  // the node owning the object's pool, or the computer outside a cluster
};
#pragma pack(pop)
static_assert(sizeof(SnapshotExportData) == 162);
static_assert(offsetof(SnapshotExportData, Durivivozu) == 4 && offsetof(SnapshotExportData, UnitNumber) == 8 &&
              offsetof(SnapshotExportData, DriveLetter) == 12 && offsetof(SnapshotExportData, NodeType) == 14 &&
              offsetof(SnapshotExportData, ObjectName) == 30 && offsetof(SnapshotExportData, OwnerNodeName) == 96);
