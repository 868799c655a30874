// What the suite's resource DLLs share: Startup's checks, the set of live resource identifiers that every entry point
// checks before it follows one, their counted cluster workers, a string value of a cluster-registry
// key, and the disk signature read from a disk's drive layout.
//
// Each DLL links its own copy, so each has its own set and count (the module's state).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/types.h"
#include "base/winerror.h"
#include "cluster/resutil/bounded_call.h"
#include "cluster/resutil/resutil.h"

namespace zhk::resources {

// The records Open handed out and Close has not yet freed.
class RecordSet {
 public:
  void Add(const void* record);
  void Remove(const void* record);
  bool Contains(const void* record) const;

 private:
  mutable std::mutex mu_;
  std::set<const void*> records_;
};

// What Startup answers to the monitor's versions and type: ERROR_REVISION_MISMATCH when the range
// leaves out CLRES_VERSION_V1_00, ERROR_MOD_NOT_FOUND for a type other than `dll_type` (compared
// without case), else 0.
DWORD CheckStartup(const WCHAR* resource_type, const WCHAR* dll_type, DWORD min_version, DWORD max_version);

// Workers (cluster worker threads) counted while they hold a thread, so that tests can see that none
// outlives its record.
DWORD StartWorker(CLUS_WORKER* worker, PWORKER_START_ROUTINE routine, void* context);
void StopWorker(CLUS_WORKER* worker);
// Waits at most timeout_ms for a worker told to stop (ClusWorkerTerminateEx); WAIT_TIMEOUT while it runs.
DWORD StopWorkerWithin(CLUS_WORKER* worker, DWORD timeout_ms);
int LiveWorkers();

// Each DLL's FreeRecord calls FreeingRecord with the record's lock just before the record goes; it
// calls g_freeing_record when set. Nobody may hold the lock then (an unlock after the free writes into
// freed memory): tests check that there.
extern std::atomic<void (*)(std::mutex* lock)> g_freeing_record;
void FreeingRecord(std::mutex* lock);

// Reads a string value (REG_SZ or REG_EXPAND_SZ) of a cluster-registry key whole, up to its first NUL;
// false with *error when it is missing or not a string (ERROR_INVALID_DATA).
bool ReadString(HKEY key, const WCHAR* name, std::u16string* out, DWORD* error);

// The largest drive layout read: far more than any partition table holds (4 entries per table
// sector, one extended table per logical partition).
constexpr DWORD kMaxDriveLayoutBytes = 1 << 20;

// The disk signature of an open disk device (IOCTL_DISK_GET_DRIVE_LAYOUT): the buffer starts at
// `first_size` bytes and doubles on ERROR_INSUFFICIENT_BUFFER up to kMaxDriveLayoutBytes, after which
// the answer is ERROR_INSUFFICIENT_BUFFER. 0 with *signature, or the control's error.
DWORD ReadDiskSignature(HANDLE device, DWORD first_size, DWORD* signature);

// How long LooksAlive and IsAlive wait for the driver's answer to their query: far beyond what a
// driver that answers takes, and well inside the types' poll intervals (LooksAlive 5 s, IsAlive 60 s)
// and pending time-out (180 s), so that a kernel host that stopped answering fails the resource
// through its health check.
constexpr DWORD kHealthQueryBoundMs = 3000;
// The bound the module's health checks use (kHealthQueryBoundMs; tests shorten it).
extern std::atomic<DWORD> g_health_query_bound_ms;

// A health check's driver query, made through `bounded` (the resource's own) and waited for at most
// bound_ms: `query` fills the value it is given and answers a status. The query's status and *out
// when it returned in time; ERROR_TIMEOUT (*out untouched) when it did not, or when the resource's
// previous query has still not returned (no second one is started: a driver that hangs holds one
// thread per resource); ERROR_NOT_ENOUGH_MEMORY when no thread could be made. `query` runs on a
// thread that may outlive the resource's record, so it must capture copies only.
template <class T>
ULONG BoundedHealthQuery(zhk::cluster::BoundedCall& bounded, DWORD bound_ms, std::function<ULONG(T*)> query, T* out) {
  struct Answer {
    ULONG status = 0;
    T value{};
  };
  auto answer = std::make_shared<Answer>();
  auto outcome =
      bounded.Run([answer, query = std::move(query)] { answer->status = query(&answer->value); }, bound_ms);
  switch (outcome) {
    case zhk::cluster::BoundedCall::Outcome::kDone:
      *out = answer->value;
      return answer->status;
    case zhk::cluster::BoundedCall::Outcome::kNoThread:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_TIMEOUT;
  }
}

// ---- Offline and Terminate against a kernel host that does not answer ----
// How long Offline and Terminate wait for the driver to take the resource out of service before they
// look at what else keeps the node's kernel host from the disk (and a unit's Online for its reserve).
constexpr DWORD kTerminateBoundMs = 5000;
// How long the kernel host must have answered no query of its lease before Terminate counts it
// fenced: a lease (the cluster service's armings reach the host the same way, so none reached it in
// that time, and the fence time it last took has passed) and the fence's poll and drain after it.
constexpr DWORD kHostSilenceFencedMs = 4000;
// The bounds the module uses (tests shorten them).
extern std::atomic<DWORD> g_terminate_bound_ms;
extern std::atomic<DWORD> g_host_silence_fenced_ms;

// Asks the node's kernel host whether it holds the cluster lease ("\\.\CLUSLEASE",
// IOCTL_CLUSTER_LEASE_QUERY): 0 with *held, or the error of the device or the call.
DWORD QueryClusterLease(BOOL* held);
// How the module asks it (QueryClusterLease; tests put theirs).
extern std::atomic<DWORD (*)(BOOL*)> g_query_cluster_lease;

enum class HostFence {
  kAnswered,  // the driver call returned after all
  kLapsed,    // the host's lease watchdog answers that the lease is not held
  kSilent,    // the host answered no query of its lease for g_host_silence_fenced_ms
};
// Waits until `answered` (which waits at most the milliseconds it is given for the driver call it
// watches, and answers whether that call has returned) is true, or until the node's kernel host can
// no longer touch the cluster's shared storage, whatever it does when it goes on: its lease lapsed,
// so its lease gate refuses every transfer to a shared disk and its fence takes the served disks and
// pools out of service; or it answered nothing on its lease device for longer than a lease, so no
// renewal's arming reached it and its fence time has passed. As long as the host answers that it holds
// the lease, this waits: its disks could still be served. The lease is asked through `probe`, one
// query at a time, each waited for at most a second.
HostFence WaitForAnswerOrFence(zhk::cluster::BoundedCall& probe, const std::function<bool(DWORD)>& answered);

// The online worker's driver call that puts a resource in service (a start, a bind, a connect), as
// seen by Offline, Terminate and Close, which may stop waiting for a worker stuck inside it: whichever
// of the worker and its stopper comes second knows what to do, so that a call the host carries out
// after Offline or Terminate returned does not leave the resource in service.
class OnlineCall {
 public:
  // The worker is about to check whether it was told to stop, then make the call.
  void Begin();
  // The call returned with the resource in service: true to keep it; false when the stopper gave up
  // on the worker meanwhile, and the worker takes the resource out of service again.
  bool Returned();
  // The stopper stops waiting: false, after which a call returning later is undone by its worker;
  // true when the call had returned already (the worker ends soon; wait for it).
  bool GiveUp();

 private:
  std::mutex mu_;
  bool returned_ = false;
  bool given_up_ = false;
};

// Stops a worker (ClusWorkerTerminateEx) that may be inside a driver that does not answer: waits for it
// g_terminate_bound_ms, then as long as the node's kernel host could still serve (WaitForAnswerOrFence
// through `probe`). kAnswered once the worker has ended; else it goes on alone, told to stop and given
// up on (`call`), and undoes its call when that returns: the host wakes with its lease lapsed, but a
// renewal after the fence would let it serve again.
HostFence StopWorkerOrFence(CLUS_WORKER* worker, OnlineCall& call, zhk::cluster::BoundedCall& probe);

// Close's stop of an online worker: told to stop and given up on (a call it has not finished is
// undone when it returns), then waited for as long as it takes.
void StopWorkerGivingUp(CLUS_WORKER* worker, OnlineCall& call);

// Offline's and Terminate's call into the driver that takes a resource out of service: `stop` (copies
// only, see BoundedCall) runs through `call` and is waited for g_terminate_bound_ms, then as long as
// the node's kernel host could still serve (WaitForAnswerOrFence through `probe`). `lock`, held on
// entry, is let go while it waits, so that the health checks go on, and is held again on a kAnswered
// return; on kLapsed and kSilent it stays released and the stop goes on alone. *ran: whether `stop`
// itself ran (false: an earlier stop was still in the driver, or no thread could be made; the driver
// answers now, and the caller stops once more).
HostFence StopOrFence(zhk::cluster::BoundedCall& call, zhk::cluster::BoundedCall& probe, std::function<void()> stop,
                      std::unique_lock<std::mutex>& lock, bool* ran);

// Close's end of a record, whose identifier the DLL no longer hands to any entry point: `teardown`
// (which ends the record's workers, waiting as long as they take, and frees the record) runs on a
// thread of its own, waited for at most g_terminate_bound_ms. A worker still inside a driver that does
// not answer keeps the record until it returns: Close returns, the teardown frees the record after the
// worker. True when the teardown finished within the bound.
bool CloseWithin(std::function<void()> teardown);

}  // namespace zhk::resources
