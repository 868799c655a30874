// The cluster lease watchdog: fences a node's shared storage when the node's cluster lease may run
// out, whether or not the cluster service is scheduled.
//
// The cluster service arms it before it writes each renewal of its lease, with the wall-clock time
// (milliseconds) by which the node must have let go of its shared storage: the renewal's start plus
// the lease less the fence lead. The watchdog keeps that time on the monotonic clock from the
// arming on, so a change of the wall clock moves no fence, and a host that was stopped across its
// fence time finds the lease lapsed when it goes on, whatever arming comes next. When the time
// passes before the next arming, the watchdog runs every registered fence routine once (drivers
// leave the serving state of what the cluster gave them), waits until the transfers to shared
// storage that were admitted before the lapse have left their system calls (at most
// kClusterFenceDrainMs), logs "zhk-kernel-host: cluster lease ran out: storage fenced" on standard
// error (and how many system calls its gate refused since the last fence, when any), and counts the
// fence. Arming again starts a new period; it does not undo a fence (the cluster service brings its
// resources online again through their DLLs). Arming with 0 disarms (a clean stop, after every
// resource went offline).
//
// User mode reaches it through "\\.\CLUSLEASE" ("\Device\ClusterLease"): IOCTL_CLUSTER_LEASE_ARM with
// a CLUSTER_LEASE_ARM in, and optionally a CLUSTER_LEASE_STATE out; IOCTL_CLUSTER_LEASE_QUERY with
// nothing in and a CLUSTER_LEASE_HOLD out, which changes nothing. The kernel host starts it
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
constexpr ULONG IOCTL_CLUSTER_LEASE_QUERY = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x9C2, METHOD_BUFFERED, FILE_ANY_ACCESS);

#pragma pack(push, 1)
struct CLUSTER_LEASE_ARM {
  LONGLONG FenceAtMs;  // wall clock; 0 disarms
};
struct CLUSTER_LEASE_STATE {
  ULONG Fences;        // how often the watchdog fenced since the host started
  ULONG Armed;         // 1 while a fence time is set
  LONGLONG FenceAtMs;  // the fence time set (0: none)
};
struct CLUSTER_LEASE_HOLD {
  ULONG Held;          // ClusterLeaseHeld(): 0 once the lease lapsed (the host touches no shared disk)
  ULONG Fences;        // as in CLUSTER_LEASE_STATE
  LONGLONG FenceAtMs;  // as in CLUSTER_LEASE_STATE
};
#pragma pack(pop)
static_assert(sizeof(CLUSTER_LEASE_HOLD) == 16 && offsetof(CLUSTER_LEASE_HOLD, FenceAtMs) == 8);
static_assert(sizeof(CLUSTER_LEASE_ARM) == 8);
// The watchdog's thread looks at the clock this often while armed: a fence starts at most this late.
constexpr LONGLONG kLeaseWatchdogPollMs = 20;
// How long a fence waits for transfers already in their system calls (see ClusterIoBegin). A
// survivor's claim margin covers the poll, the fence routines and this.
constexpr LONGLONG kClusterFenceDrainMs = 500;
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
// that was stopped and goes on must not serve first and fence after) until an arming with a time
// still ahead that comes after the fence has ended; TRUE while disarmed. Drivers ask it before each transfer for the cluster.
BOOLEAN ClusterLeaseHeld();

// The gate of transfers to storage the cluster shares (local disks marked shared, kernel/disk.h).
// A transfer is admitted when it reaches the disk (ClusterIoBegin, which answers the lease's period:
// the count of lapses, modulo kClusterPeriodMask + 1, so that a driver can keep it in a few bits of
// its request), asks ClusterIoAllowed immediately before each system call that touches the backing
// file, and leaves with ClusterIoEnd once those calls have returned. Allowed only while the lease is
// held and has not lapsed since the admission (a transfer admitted while it was not held never is): a transfer admitted before a lapse never touches the
// file after it, even when a new arming came in between. A fence waits for the admitted transfers.
constexpr ULONG kClusterPeriodMask = 0xFFFFFF;
ULONG ClusterIoBegin();
BOOLEAN ClusterIoAllowed(ULONG period);
void ClusterIoEnd();

// Sets the fence time (0 disarms), as IOCTL_CLUSTER_LEASE_ARM does; tests call it directly.
void ArmLeaseWatchdog(LONGLONG fence_at_ms);
CLUSTER_LEASE_STATE LeaseWatchdogState();

}  // namespace zhk::kernel
