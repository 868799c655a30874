// The cluster lease watchdog: fences a node's shared storage when the node's cluster lease may run
// out, whether or not the cluster service is scheduled.
//
// The cluster service arms it before it writes each renewal of its lease, with the wall-clock time
// (milliseconds) by which the node must have let go of its shared storage: the renewal's start plus
// the lease less the fence lead. When that time passes before the next arming, the watchdog runs
// every registered fence routine once (drivers leave the serving state of what the cluster gave
// them), logs "zhk-kernel-host: cluster lease ran out: storage fenced" on standard error, and counts
// the fence. Arming again starts a new period; it does not undo a fence (the cluster service brings
// its resources online again through their DLLs). Arming with 0 disarms (a clean stop, after every
// resource went offline).
//
// User mode reaches it through "\\.\CLUSLEASE" ("\Device\ClusterLease"): IOCTL_CLUSTER_LEASE_ARM with
// a CLUSTER_LEASE_ARM in, and optionally a CLUSTER_LEASE_STATE out. The kernel host starts it
// (StartLeaseWatchdog) before it loads drivers, so drivers can register in DriverEntry.
#pragma once

#include <cstddef>

#include "base/devioctl.h"
#include "base/ntstatus.h"
#include "base/types.h"

namespace zhk::kernel {

constexpr char16_t kLeaseDeviceName[] = u"\\Device\\ClusterLease";
constexpr char16_t kLeaseLinkName[] = u"\\DosDevices\\CLUSLEASE";
constexpr ULONG IOCTL_CLUSTER_LEASE_ARM = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x9C1, METHOD_BUFFERED, FILE_ANY_ACCESS);

#pragma pack(push, 1)
struct CLUSTER_LEASE_ARM {
  LONGLONG FenceAtMs;  // wall clock; 0 disarms
};
struct CLUSTER_LEASE_STATE {
  ULONG Fences;        // how often the watchdog fenced since the host started
  ULONG Armed;         // 1 while a fence time is set
  LONGLONG FenceAtMs;  // the fence time set (0: none)
};
#pragma pack(pop)
static_assert(sizeof(CLUSTER_LEASE_ARM) == 8);
static_assert(sizeof(CLUSTER_LEASE_STATE) == 16 && offsetof(CLUSTER_LEASE_STATE, FenceAtMs) == 8);

// A fence routine: called at PASSIVE_LEVEL on the watchdog's thread (not a kernel thread), once per
// fence. It must let go of the shared storage before it returns.
using PCLUSTER_FENCE_ROUTINE = void (*)(PVOID context);

// Registers a fence routine (a driver in DriverEntry); STATUS_INSUFFICIENT_RESOURCES past 16.
NTSTATUS ClusterFenceRegister(PCLUSTER_FENCE_ROUTINE routine, PVOID context);
// Takes it away (a driver's unload); a fence running it is waited for.
void ClusterFenceUnregister(PCLUSTER_FENCE_ROUTINE routine, PVOID context);

// Creates the device and starts the watchdog's thread in the running kernel.
NTSTATUS StartLeaseWatchdog();
// Stops the thread and disarms (the kernel's shutdown deletes the device).
void StopLeaseWatchdog();

// FALSE from the moment the fence time passes (before the fence routines have run, too: a host
// that was stopped and goes on must not serve first and fence after) until the next arming with a
// time still ahead; TRUE while disarmed. Drivers ask it before each transfer for the cluster.
BOOLEAN ClusterLeaseHeld();

// Sets the fence time (0 disarms), as IOCTL_CLUSTER_LEASE_ARM does; tests call it directly.
void ArmLeaseWatchdog(LONGLONG fence_at_ms);
CLUSTER_LEASE_STATE LeaseWatchdogState();

}  // namespace zhk::kernel
