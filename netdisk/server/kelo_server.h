// Kelo_Server: the disk filter driver that serves whole local disks to client nodes.
//
// While a disk is served (or on standby) the driver keeps a service control block (BSCB) for it,
// whose device is a filter attached above the disk's whole-disk device "\Device\HarddiskN\Partition0";
// one more filter device sits above each of the disk's partition devices. The filters carry the
// local-I/O gate of the whole disk:
//   gate 0 (served)   no local I/O at all;
//   gate 1 (standby)  reads and the get-drive-layout query on the whole-disk device only;
//   gate 2 (open)     everything passes (a disk whose detach failed).
// A refused request completes with STATUS_DEVICE_OFF_LINE. A filter that is being created or was
// retired is inactive and refuses everything.
//
// Block states: 2 new -> 3 attached -> 4 standby or 9 serving; 4 -> 3 when a normal start takes a
// standby block over; 9 -> 10 stopping -> gone (or -> 4 on a standby stop); 4 -> 5 leaving standby
// -> gone (or back to 4). A stop whose detach fails leaves the block in 5 or 10 with the gate open;
// a later stop of that disk tries the detach again.
//
// Locking: one spin lock, the BSRV lock, guards the service list, every block's state, flags, name,
// counters, clerk and partition lists, the cluster name, the change id and its wait list, and the
// registered-client cache. Registry work, device creation, attaching, detaching and the network
// side's calls run outside it at PASSIVE_LEVEL.
//
// The driver's registry lives under its service key: "Parameters" (DebugLevel), "Signatures" (one
// empty REG_BINARY value "%08X" per disk signature that was served or on standby: such a disk goes
// on standby at the next start), "Services" and "ClusterServices" (service name -> 8 bytes
// {signature, cluster word}; configured non-cluster services start at boot), "Clients" (registered
// client node name -> 4 zero bytes; the name "*" admits every node). A value is read only when its
// type is REG_BINARY and its length exactly the expected one.
#pragma once

#include "kelo_api.h"
#include "kernel/kernel.h"

namespace keloserver {

constexpr ULONG kServerTag = MakeTag('K', 'e', 'S', 'v');

// ---- Filter devices and service control blocks ---------------------------------------------------

constexpr ULONG GATE_CLOSED = 0;
constexpr ULONG GATE_STANDBY = 1;
constexpr ULONG GATE_OPEN = 2;

struct BSCB;

// The extension of every filter device (the whole-disk filter's is the first part of its BSCB).
struct FILTER_EXTENSION {
  BSCB* Bscb;
  PDEVICE_OBJECT Self;
  PDEVICE_OBJECT Lower;      // the device this filter is attached to (the top of the chain below)
  PDEVICE_OBJECT WholeDisk;  // the whole-disk filter
  ULONG DiskNumber;
  ULONG PartitionNumber;  // 0 for the whole disk
  PDRIVER_OBJECT Driver;
  // Whole disk only.
  ULONG HighestPartition;
  LIST_ENTRY PartitionList;
  ULONG PartitionCount;
  volatile ULONG Gate;
  KSPIN_LOCK Lock;
  // Partition only.
  LIST_ENTRY PartitionLink;
  // Set while the filter is created and once it is retired: it then refuses every request.
  volatile BOOLEAN Inactive;
};

// BSCB::Flags
constexpr ULONG BSCB_READ_WRITE = 0x4;  // read-write access allowed (always set)
constexpr ULONG BSCB_CLUSTER = 0x8;
constexpr ULONG BSCB_STANDBY = 0x10;

// Mode held by clients.
constexpr ULONG MODE_NONE = 0;
constexpr ULONG MODE_READ_ONLY = 1;
constexpr ULONG MODE_READ_WRITE = 2;

constexpr ULONG kReceiveContexts = 5;

// The counters KELO_DISK_ENTRY reports, in its order.
enum BscbCounter : ULONG {
  COUNT_GRANTED = 0,
  COUNT_REFUSED,
  COUNT_READS,
  COUNT_WRITES,
  COUNT_BYTES_READ,
  COUNT_BYTES_WRITTEN,
  COUNT_MAX
};

// A service control block: the device extension of the whole-disk filter.
struct BSCB {
  FILTER_EXTENSION Filter;
  LIST_ENTRY Link;  // in the service list
  WCHAR ServiceName[KELO_NAME_CHARS + 1];  // empty on standby
  ULONG Signature;
  ULONG State;
  ULONG ServiceHandle;  // the session layer's, while published
  ULONG ReceiveCount;
  PVOID ReceiveContexts;
  ULONGLONG DiskSize;  // bytes, from the geometry
  LONG ReferenceCount;
  ULONG Flags;
  ULONG ModeHeld;
  LIST_ENTRY ClerkList;
  ULONG ClerkCount;
  ULONG PartitionsAttached;
  ULONG Holders;  // clerks holding a mode
  ULONGLONG Counters[COUNT_MAX];
  ULONG DiskNumber;
  PDEVICE_OBJECT Device;
  DISK_GEOMETRY Geometry;
  KEVENT Quiescent;  // set when the reference count reaches zero
  BOOLEAN DetachFailed;  // the last stop could not detach (a volume was mounted)
};

// A clerk control block: one client circuit on a served disk, kept by the network side in the
// block's clerk list.
struct CCB {
  LIST_ENTRY Link;
  BSCB* Bscb;
  CHAR NodeName[KELO_NODE_NAME_CHARS];  // empty until the client's access request
  ULONG Mode;                           // MODE_*
  ULONG Flags;                          // bit 0: it made its access request
  ULONG ClerkHandle;
  ULONG Verified;  // it passed the registered-client test
  ULONG PeerAddress;  // IPv4, network byte order: where the circuit's requests come from
};

inline FILTER_EXTENSION* FilterOf(PDEVICE_OBJECT device) {
  return static_cast<FILTER_EXTENSION*>(device->DeviceExtension);
}

// ---- Driver globals ------------------------------------------------------------------------------

struct ServerGlobals {
  PDRIVER_OBJECT Driver = nullptr;
  PDEVICE_OBJECT ControlDevice = nullptr;
  UNICODE_STRING RegistryPath{};  // the service key (a copy)
  ULONG DebugLevel = 0;
  KSPIN_LOCK BsrvLock = 0;
  KIRQL BsrvIrql = 0;
  LIST_ENTRY ServiceList{};
  ULONG ServiceCount = 0;
  BOOLEAN Running = FALSE;
  // Set by the system's shutdown notification: the server's stop then keeps the registry as it
  // is, so that the next start brings the served disks back.
  BOOLEAN ShuttingDown = FALSE;
  CHAR NodeName[256] = {};
  WCHAR NodeNameW[KELO_NODE_NAME_CHARS + 1] = {};
  BOOLEAN NodeNameKnown = FALSE;
  WCHAR ClusterName[KELO_CLUSTER_NAME_KEPT + 1] = {};
  BOOLEAN ClusterNameSet = FALSE;
  ULONG ChangeId = 0;
  LIST_ENTRY WaitList{};
  ULONG WaitCount = 0;
  // Registered clients: names of "Clients", loaded at server start and after every change.
  WCHAR (*ClientCache)[KELO_NODE_NAME_CHARS] = nullptr;
  ULONG ClientCacheCount = 0;
  BOOLEAN ClientCacheValid = FALSE;
  BOOLEAN AnyClient = FALSE;  // "Clients" holds the name "*"
  // The "Clients" key as the cache was read from it (last write time and value count), when that
  // write had settled: while the key still shows both, the cache is current.
  BOOLEAN ClientCacheStamped = FALSE;
  LONGLONG ClientCacheWritten = 0;
  ULONG ClientCacheValues = 0;
  LIST_ENTRY PendingStarts{};
  HANDLE BackgroundThreadHandle = nullptr;
  PVOID BackgroundThread = nullptr;  // the thread object, referenced
  KEVENT BackgroundEvent{};
  volatile BOOLEAN BackgroundStop = FALSE;
  LIST_ENTRY Retired{};  // retired filters something is still attached above
};
extern ServerGlobals g;

void InitBSRVLock();
void LockBSRV();
void UnlockBSRV();

// ---- Entry and server lifecycle (entry.cpp) -----------------------------------------------------

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
void DriverUnload(PDRIVER_OBJECT driver);
NTSTATUS KernelInitServer(PUNICODE_STRING registry_path);
void KernelStartServer();
void KernelStopServer();
// The node's name in ANSI (at most 255 characters; "*UNKNOWN*" until one is found). The first call
// needs PASSIVE_LEVEL.
PCSTR GetNodeName();

// ---- Filter dispatch (filter.cpp) ----------------------------------------------------------------

NTSTATUS FilterCreateClose(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS FilterReadWrite(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS FilterDeviceControl(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS FilterShutdownFlush(PDEVICE_OBJECT device, PIRP irp);
// Cleanup is no local I/O: an active filter passes it down at every gate.
NTSTATUS FilterCleanup(PDEVICE_OBJECT device, PIRP irp);

// ---- Attaching and disk queries (attach.cpp) ----------------------------------------------------

// Attaches the block's whole-disk filter and one filter per partition. STATUS_DEVICE_ALREADY_ATTACHED
// when a partition has a mounted volume (nothing stays attached then). PASSIVE_LEVEL.
NTSTATUS AttachBSCBToDisk(BSCB* bscb);
// Attaches `filter` above "\Device\Harddisk<disk>\Partition<partition>"; *lower gets the device it
// was attached to.
NTSTATUS AttachPartition(PDEVICE_OBJECT filter, ULONG disk, ULONG partition, PDEVICE_OBJECT* lower);
// After a set-drive-layout: attaches the partitions above the highest attached one.
void UpdatePartitionLayout(BSCB* bscb);
// Takes every filter of the block off without the mount checks (a start that failed).
void DetachAllFilters(BSCB* bscb);
// Detaches the partition filters (last first), then the whole disk. STATUS_INVALID_DEVICE_STATE
// when a volume is mounted on one of them (the filters not yet detached stay).
NTSTATUS DetatchBSCBFromDisk(BSCB* bscb);
// Marks the filter inactive and deletes it once nothing is attached above it.
void RetireFilter(PDEVICE_OBJECT filter);
void SweepRetiredFilters();
// The drive layout's partition count and signature, asked of `device`. PASSIVE_LEVEL.
NTSTATUS GetDiskInfo(PDEVICE_OBJECT device, PULONG partition_count, PULONG signature);
// The signature of a disk that has no mounted whole-disk volume; 0 when unknown.
ULONG ReadDiskSignature(ULONG disk);
// Rewrites the drive layout of the disk below the block (every entry flagged for rewrite).
NTSTATUS UpdateDiskInfo(BSCB* bscb);
// Reads the geometry below the block and sets its disk size. PASSIVE_LEVEL (else STATUS_UNSUCCESSFUL).
NTSTATUS UpdateDiskGeometry(BSCB* bscb);
// The device named "\Device\Harddisk<disk>\Partition<partition>", referenced; nullptr when none.
PDEVICE_OBJECT ReferencePartitionDevice(ULONG disk, ULONG partition);
// True when the device has no volume parameter block or a mounted one.
bool VolumeMounted(PDEVICE_OBJECT device);

// ---- Services (service.cpp) ----------------------------------------------------------------------

NTSTATUS KernelStartService(const KELO_SERVICE_REQUEST* request);
// A disk that a client holds is refused its stop (KELO_SERVICE_HELD) unless `even_if_held`: the
// server's own stop at its unload withdraws it all the same, ending the clients' circuits.
NTSTATUS KernelStopService(const KELO_SERVICE_REQUEST* request, bool even_if_held = false);
// The fence routine of the cluster lease watchdog (kernel/lease_watchdog.h).
void FenceClusterServices(PVOID context);
NTSTATUS KeloExportStartStandby(ULONG disk_number);
NTSTATUS KeloExportStopStandby(ULONG disk_number);
// With the BSRV lock held. The name compare is exact and the cluster flag must match.
BSCB* LookUpService(PCWSTR name, BOOLEAN cluster);
BSCB* LookUpDisk(ULONG disk_number);
// The system's disk count.
ULONG SystemDiskCount();

// ---- Registry (registry.cpp) ---------------------------------------------------------------------

struct ServiceConfig {
  ULONG Signature;
  ULONG ClusterWord;
};
static_assert(sizeof(ServiceConfig) == 8);

// All need PASSIVE_LEVEL (else STATUS_UNSUCCESSFUL).
NTSTATUS ReadRegistryInfo(PCWSTR subkey, PCWSTR value, PVOID data, ULONG length, BOOLEAN dword_too);
NTSTATUS WriteRegistryInfo(PCWSTR subkey, PCWSTR value, PVOID data, ULONG length);
NTSTATUS DeleteRegistryInfo(PCWSTR subkey, PCWSTR value);
NTSTATUS CountRegistryInfo(PCWSTR subkey, PULONG count);
// Calls `callback` for each value whose name has at most `max_name` characters and whose data is
// REG_BINARY of exactly `length` bytes, until it answers false.
using EnumRegistryInfoCallBack = bool (*)(PCWSTR name, ULONG name_length, const void* data, PVOID context);
NTSTATUS EnumRegistryInfo(PCWSTR subkey, ULONG max_name, ULONG length, EnumRegistryInfoCallBack callback,
                          PVOID context);

NTSTATUS ReadServiceConfig(PCWSTR name, BOOLEAN cluster, ServiceConfig* config);
NTSTATUS WriteServiceConfig(PCWSTR name, BOOLEAN cluster, const ServiceConfig& config);
NTSTATUS DeleteServiceConfig(PCWSTR name, BOOLEAN cluster);
NTSTATUS CountServiceConfig(BOOLEAN cluster, PULONG count);
NTSTATUS EnumServiceConfig(BOOLEAN cluster, EnumRegistryInfoCallBack callback, PVOID context);
NTSTATUS WriteSignature(ULONG signature);
NTSTATUS DeleteSignature(ULONG signature);
bool SignatureRegistered(ULONG signature);
NTSTATUS ReadClient(PCWSTR name);
NTSTATUS WriteClient(PCWSTR name);
NTSTATUS DeleteClient(PCWSTR name);
NTSTATUS CountClient(PULONG count);
NTSTATUS EnumClients(EnumRegistryInfoCallBack callback, PVOID context);
// Reloads the registered-client cache from "Clients". PASSIVE_LEVEL.
NTSTATUS LoadClientCache();
// Reloads it only when "Clients" changed since it was loaded. PASSIVE_LEVEL.
NTSTATUS RefreshClientCache();
void FreeClientCache();
// The registered name that admits every node, from any address.
constexpr WCHAR kAnyClient[] = u"*";
// 0 when the node (ANSI, compared without case within 16 characters) is a registered client, else
// STATUS_UNSUCCESSFUL: when "Clients" names it, or holds "*". An empty list admits no node.
NTSTATUS CheckClientConnection(PCSTR node_name);
// 0 when a request that names the node may come from `address` (IPv4, network byte order): when
// "Clients" holds "*", or the node's hosts file gives the name that address (server/hosts.h); else
// STATUS_UNSUCCESSFUL. PASSIVE_LEVEL (else STATUS_UNSUCCESSFUL).
NTSTATUS CheckClientAddress(PCSTR node_name, ULONG address);
void ReadDebugLevel();

// ---- The control device (api.cpp) ---------------------------------------------------------------

NTSTATUS GyrCreateSpecialDevice(PDRIVER_OBJECT driver, PCWSTR device_name, PCWSTR link_name,
                                PDEVICE_OBJECT* device);
void GyrDeleteSpecialDevice(PDEVICE_OBJECT device, PCWSTR link_name);
NTSTATUS GyrProcessSpecialDeviceIrp(PDEVICE_OBJECT device, PIRP irp, BOOLEAN device_control);
NTSTATUS ProcessAPICmd(PVOID record, ULONG input_length, ULONG output_length, PULONG reply_length, PIRP irp);
void InitIrpWaitQueue();
// With the BSRV lock held: adds 1 to the change id and moves every queued wait to `done`, which the
// caller completes with CompleteWaitIrps once it released the lock.
void IncrementChangeID(PLIST_ENTRY done);
void CompleteWaitIrps(PLIST_ENTRY done);
// Takes the lock itself.
void UpdateChangeID();

}  // namespace keloserver
