// SmClientTest: a client node's test driver with the client build of the session layer linked in
// (see sm_node_drivers.h).
#include <cstring>

#include "kernel/kernel.h"
#include "kernel/transport.h"
#include "session/gyr_mdl.h"
#include "session/sm.h"
#include "session/smxp_internal.h"
#include "support/tests/two_node/sm_driver_shell.h"
#include "support/tests/two_node/sm_node_drivers.h"

namespace {

using namespace smnode;

// Drives the session layer from a client node and checks the replies byte by byte. Device controls
// start and stop the service, run a batch of random requests or read counters; apart from the
// status query they take turns through g_client.control. A run keeps a window of requests
// outstanding: Build makes one, Completed queues its index, and RunRequests takes the index back,
// checks it with Matches and frees its buffers. Start must have succeeded before a run is
// accepted.
constexpr ULONG kTag = MakeTag('S', 'm', 'C', 't');
constexpr ULONG kMaxDataSegments = 3;
constexpr ULONG kMaxReplyBuffers = 2;
// Negative, so relative to now, in units of 100 ns: 60 times 10,000,000 is 60 seconds.
constexpr LONGLONG kQuietLimit = -60LL * 10000000;  // a minute without any reply ends the run

struct Client {
  PDEVICE_OBJECT device;
  KEVENT control;  // synchronisation, signalled while free: one device control at a time (at PASSIVE_LEVEL)
  bool up;             // SMInit ran
  ULONG service;
  volatile LONG live;  // the service was started and is not gone
  SmClientStatus status;
};
Client g_client;

// Interlocked because the hooks run outside the control event's turn-taking.
void Formed(PCWSTR, PCWSTR) { InterlockedIncrement(reinterpret_cast<volatile LONG*>(&g_client.status.Formed)); }
void Lost(PCWSTR, PCWSTR) { InterlockedIncrement(reinterpret_cast<volatile LONG*>(&g_client.status.Lost)); }

void Event(PVOID context, PSM_EVENT_BLOCK block) {
  // Start registers this handler twice, with contexts 0 and 1. Counting context 0 alone makes one
  // lost service raise ServiceGone once, even if both registrations hear of it.
  if (block->Event != SM_EVENT_SERVICE_GONE || ULONG_PTR(context) != 0) return;
  InterlockedExchange(&g_client.live, 0);
  InterlockedIncrement(reinterpret_cast<volatile LONG*>(&g_client.status.ServiceGone));
}

struct Wait {
  KEVENT done;
  SM_STATUS status;
};
void WaitDone(PVOID context, SM_STATUS status) {
  auto* w = static_cast<Wait*>(context);
  // The status is stored before the event is set: the waiter's block is on its stack and may
  // vanish as soon as it wakes.
  w->status = status;
  KeSetEvent(&w->done, 0, FALSE);
}

SM_STATUS Start(const SmNodeStart& names) {
  if (!g_client.up) {
    SM_STATUS status = SMInit();
    if (status != SM_SUCCESS) return status;
    // Set as soon as SMInit succeeds, so that Stop unloads the layer even if starting the service
    // fails below. A later Start then skips SMInit.
    g_client.up = true;
    SMSetConnectionHooks(Formed, Lost);
  }
  // With a live service the names are not looked at; a different server needs a stop first.
  if (g_client.live) return SM_SUCCESS;
  Wait w{};
  KeInitializeEvent(&w.done, NotificationEvent, FALSE);
  SM_STATUS status = SMStartService(&g_client.service, names.Server, names.Service, WaitDone, &w);
  // The callback is waited for only when the call was accepted; its own status then decides.
  if (status != SM_SUCCESS) return status;
  KeWaitForSingleObject(&w.done, Executive, KernelMode, FALSE, nullptr);
  if (w.status != SM_SUCCESS) return w.status;
  // Set before the handlers are registered, so that a gone event they receive clears the flag
  // last.
  InterlockedExchange(&g_client.live, 1);
  SMRegisterEventHandler(g_client.service, 0, Event, reinterpret_cast<PVOID>(0));
  SMRegisterEventHandler(g_client.service, 1, Event, reinterpret_cast<PVOID>(1));
  return SM_SUCCESS;
}

void StopService() {
  Wait w{};
  KeInitializeEvent(&w.done, NotificationEvent, FALSE);
  SMStopService(g_client.service, WaitDone, &w);
  KeWaitForSingleObject(&w.done, Executive, KernelMode, FALSE, nullptr);
}

void Stop() {
  // Makes a repeated stop harmless: driver unload calls this even after a stop request.
  if (!g_client.up) return;
  if (g_client.live) StopService();
  SMUnload();
  g_client.up = false;
  InterlockedExchange(&g_client.live, 0);
}

// Resets every connected TCP connection of the node's transport, as the network would.
ULONG ResetAllConnections() {
  PFILE_OBJECT files[32];
  ULONG n = 0;
  smAcquire(&g_smxp.Lock);
  ULONG cursor = 0, handles[32], count = 0;
  if (g_smxp.Connections) {
    OHEnumerateObjects(g_smxp.Connections, OH_CALLER_LOCKED, &cursor, OH_ANY, OH_ANY, handles, sizeof handles,
                       &count);
  }
  for (ULONG i = 0; i < count; ++i) {
    PVOID object = nullptr;
    if (OHLookupObject(g_smxp.Connections, OH_CALLER_LOCKED, handles[i], nullptr, &object, nullptr) != SM_SUCCESS) {
      continue;
    }
    auto* c = static_cast<PSMXP_CONNECTION>(object);
    if (c->State == SMXP_CONNECTED && (c->Resources & SMXP_RES_OBJECT) && c->Object.File) {
      // The reference keeps the file object in place after the lock is released; the resets are
      // done in a second loop without the lock.
      ObReferenceObject(c->Object.File);
      files[n++] = c->Object.File;
    }
  }
  smRelease(&g_smxp.Lock);
  ULONG reset = 0;
  for (ULONG i = 0; i < n; ++i) {
    if (zhk::kernel::ResetTransportConnection(files[i])) ++reset;
    ObDereferenceObject(files[i]);
  }
  return reset;
}

// ---- A run of requests ------------------------------------------------------------------------------

struct Xfer {
  SM_MESSAGE m;
  // Owned by this struct. Its MDLs point into it and Matches computes the expected reply from it,
  // so it must stay until the check is done.
  PUCHAR data;  // the data segments back to back
  ULONG bytes;
  ULONG segments;
  ULONG replies;
  ULONG reply_length[kMaxReplyBuffers];
  ULONG cls;
  volatile LONG completions;
  SM_STATUS status;
};

struct Run {
  Xfer* xfers;
  // Holds Count entries. Only a request's first completion adds an index, so done_tail cannot run
  // past the end.
  ULONG* done;  // indexes of completed requests, in order
  ULONG done_head, done_tail;
  KSPIN_LOCK lock;
  KEVENT any;  // synchronisation: a request completed
  volatile LONG repeated;
};
// Completed receives just the request, so it finds its run here. One run at a time is ensured by
// the control event.
Run* g_run = nullptr;

void Completed(PVOID context, SM_STATUS status) {
  auto* x = static_cast<Xfer*>(context);
  Run* run = g_run;
  // A second completion is only counted; queueing it would lower in_flight twice and free the
  // request again.
  if (InterlockedIncrement(&x->completions) > 1) {
    InterlockedIncrement(&run->repeated);
    return;
  }
  x->status = status;
  KIRQL irql;
  KeAcquireSpinLock(&run->lock, &irql);
  run->done[run->done_tail++] = ULONG(x - run->xfers);
  // Signalled under the lock: once the run has taken the last index it may end and free `run`, so
  // nothing here may touch it after the lock is let go.
  KeSetEvent(&run->any, 0, FALSE);
  KeReleaseSpinLock(&run->lock, irql);
}

struct Random {
  ULONGLONG s;
  ULONG Next() {
    // A xorshift step. The state must not be 0, since shifts and exclusive ors of 0 give 0 for
    // good.
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return ULONG(s >> 11);
  }
  // Mostly small and middling lengths, now and then a large one.
  ULONG Length() {
    // Of 100 draws about 30 give 1 to 256 bytes, 65 give 1 to 16384 and 5 give 1 to 262144. The
    // added 1 rules out a length of 0.
    ULONG r = Next() % 100;
    if (r < 30) return 1 + Next() % 256;
    if (r < 95) return 1 + Next() % 16384;
    return 1 + Next() % (256 * 1024);
  }
};

void Release(Xfer& x) {
  // Walks the full slot arrays instead of the request's own counts, so a half-built request is
  // freed correctly too; this relies on the zeroed array. The MDLs go before the data they
  // describe.
  for (ULONG i = 0; i < SM_MAX_SEGMENTS; ++i) {
    if (x.m.DataSegment[i]) gyr_mdl_free(x.m.DataSegment[i]);
    if (x.m.ReplyBuffer[i]) gyr_mdl_free(x.m.ReplyBuffer[i]);
    x.m.DataSegment[i] = x.m.ReplyBuffer[i] = nullptr;
  }
  if (x.data) ExFreePoolWithTag(x.data, kTag);
  x.data = nullptr;
}

// Returns false when an allocation fails and leaves what it already made in the request; Release
// frees it once the failure has passed through the completion queue.
bool Build(Xfer& x, Random& rng) {
  ULONG lengths[kMaxDataSegments];
  x.segments = 1 + rng.Next() % kMaxDataSegments;
  x.bytes = 0;
  // Stores each length and adds it to the total in one expression. Three segments of the largest
  // size make 786432 bytes.
  for (ULONG i = 0; i < x.segments; ++i) x.bytes += lengths[i] = rng.Length();
  // One request in ten asks for no reply data, the others for one or two buffers.
  x.replies = rng.Next() % 10 == 0 ? 0 : 1 + rng.Next() % kMaxReplyBuffers;
  for (ULONG j = 0; j < x.replies; ++j) x.reply_length[j] = rng.Length();
  x.cls = rng.Next() % 2;
  x.data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, x.bytes, kTag));
  if (!x.data) return false;
  for (ULONG b = 0; b < x.bytes; ++b) x.data[b] = UCHAR(rng.Next());
  ULONG at = 0;
  for (ULONG i = 0; i < x.segments; ++i) {
    // Segments are cut from one buffer: lengths 100 and 50 start at offsets 0 and 100.
    x.m.DataSegment[i] = gyr_mdl_alloc(x.data + at, lengths[i]);
    at += lengths[i];
    if (!x.m.DataSegment[i]) return false;
  }
  for (ULONG j = 0; j < x.replies; ++j) {
    x.m.ReplyBuffer[j] = gyr_mdl_alloc(nullptr, x.reply_length[j]);
    // Carries the buffer's size into the request; Matches later reads the same field as the length
    // received.
    x.m.ReplyBufferLength[j] = x.reply_length[j];
    if (!x.m.ReplyBuffer[j]) return false;
  }
  return true;
}

bool Matches(const Xfer& x) {
  for (ULONG j = 0; j < x.replies; ++j) {
    if (x.m.ReplyBufferLength[j] != x.reply_length[j]) return false;
    auto* got = static_cast<const UCHAR*>(MmGetSystemAddressForMdlSafe(x.m.ReplyBuffer[j], NormalPagePriority));
    for (ULONG k = 0; k < x.reply_length[j]; ++k) {
      if (got[k] != EchoByte(x.data, x.bytes, j, k)) return false;
    }
  }
  // The slot after the last expected reply must report length 0, so an extra reply counts as a
  // mismatch. With no slot left there is nothing to look at.
  return x.replies == SM_MAX_SEGMENTS || x.m.ReplyBufferLength[x.replies] == 0;
}

NTSTATUS RunRequests(const SmRunRequest& q, SmRunResult* r) {
  *r = SmRunResult{};
  if (!g_client.live) return STATUS_INVALID_DEVICE_STATE;
  // With InFlight 0 nothing would be submitted, and the loop below would wait for completions that
  // cannot come.
  if (q.Count == 0 || q.Count > 100000 || q.InFlight == 0) return STATUS_INVALID_PARAMETER;
  Run run{};
  run.xfers = static_cast<Xfer*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Xfer) * q.Count, kTag));
  run.done = static_cast<ULONG*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ULONG) * q.Count, kTag));
  if (!run.xfers || !run.done) {
    if (run.xfers) ExFreePoolWithTag(run.xfers, kTag);
    if (run.done) ExFreePoolWithTag(run.done, kTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Zeroed pointers tell Release what was allocated, and zeroed counters let Completed recognise
  // the first completion.
  std::memset(run.xfers, 0, sizeof(Xfer) * q.Count);
  KeInitializeSpinLock(&run.lock);
  KeInitializeEvent(&run.any, SynchronizationEvent, FALSE);
  g_run = &run;
  // Mixing in a constant gives seed 0 a non-zero state. The same seed repeats the same requests as
  // long as allocations succeed.
  Random rng{0x9E3779B97F4A7C15ULL ^ q.Seed};
  ULONG next = 0, in_flight = 0;
  bool stopped = false;
  while (r->Completed < q.Count) {
    while (next < q.Count && in_flight < q.InFlight) {
      Xfer& x = run.xfers[next++];
      SM_STATUS status = Build(x, rng) ? SMTransceiveData(g_client.service, 0, x.cls, &x.m, Completed, &x)
                                       : SM_NO_MEMORY;
      ++r->Classes[x.cls];
      if (status == SM_SUCCESS) {
        ++in_flight;
      } else {
        // A request that could not be built or submitted takes the ordinary completion path, so
        // counting and freeing happen in one place.
        Completed(&x, status);
        ++in_flight;
      }
    }
    LARGE_INTEGER limit;
    limit.QuadPart = kQuietLimit;
    // The event resets itself and several completions may merge into one signal, so the wake-up
    // says only that there is something to look at; the loop below empties the queue. After a
    // timeout the service is stopped once, and waiting goes on until the outstanding requests have
    // completed.
    if (KeWaitForSingleObject(&run.any, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT && !stopped) {
      // Nothing moves: stopping the service ends what is queued, so the run can report.
      stopped = true;
      StopService();
    }
    for (;;) {
      KIRQL irql;
      KeAcquireSpinLock(&run.lock, &irql);
      // Only the index is taken under the lock; comparing and freeing buffers happen after it is
      // released.
      bool any = run.done_head < run.done_tail;
      ULONG index = any ? run.done[run.done_head++] : 0;
      KeReleaseSpinLock(&run.lock, irql);
      if (!any) break;
      Xfer& x = run.xfers[index];
      // Changed by this thread alone, so a request that completes before its submission is counted
      // cannot bring it below 0.
      --in_flight;
      ++r->Completed;
      if (x.status != SM_SUCCESS) {
        if (r->Failed++ == 0) r->FirstFailure = x.status;
      } else if (Matches(x)) {
        ++r->Matched;
        r->Bytes += x.bytes;
        for (ULONG j = 0; j < x.replies; ++j) r->Bytes += x.reply_length[j];
      } else {
        ++r->Mismatched;
      }
      Release(x);
      // ResetEvery 0 turns resets off. With ResetEvery 100 and Count 1000 they follow completions
      // 100 to 900, but not the last, when no request is left to recover.
      if (q.ResetEvery && r->Completed % q.ResetEvery == 0 && r->Completed < q.Count) {
        r->Resets += ResetAllConnections();
      }
    }
  }
  r->Repeated = ULONG(run.repeated);
  g_run = nullptr;
  ExFreePoolWithTag(run.xfers, kTag);
  ExFreePoolWithTag(run.done, kTag);
  return STATUS_SUCCESS;
}

// ---- The device -------------------------------------------------------------------------------------

NTSTATUS DeviceControl(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  const ULONG in = sp->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = sp->Parameters.DeviceIoControl.OutputBufferLength;
  auto* system = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  const ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
  // Status answers while a run goes on; everything else takes turns.
  if (code == IOCTL_SMNODE_STATUS) {
    if (out < sizeof(SmClientStatus)) return CompleteRequest(irp, STATUS_BUFFER_TOO_SMALL, 0);
    SmClientStatus s = g_client.status;
    s.Started = ULONG(g_client.live);
    SMXP_SUBNET subnets[4];
    BOOLEAN built_in = FALSE;
    // The broadcast list is asked for only while the layer is up; otherwise zeros are reported.
    s.BroadcastCount = g_client.up ? smxpCopyBroadcastList(subnets, 4, &built_in) : 0;
    s.BroadcastBuiltIn = built_in;
    s.Broadcast = s.BroadcastCount ? subnets[0].Broadcast : 0;
    std::memcpy(system, &s, sizeof s);
    return CompleteRequest(irp, STATUS_SUCCESS, sizeof s);
  }
  // Takes the turn; the event resets itself when the wait ends. The cases below must leave by
  // break, since a return would skip the KeSetEvent at the end and block the next request.
  KeWaitForSingleObject(&g_client.control, Executive, KernelMode, FALSE, nullptr);
  switch (code) {
    case IOCTL_SMNODE_START: {
      if (in < sizeof(SmNodeStart) || out < sizeof(ULONG)) {
        status = STATUS_BUFFER_TOO_SMALL;
        break;
      }
      SmNodeStart names;
      // Copied out first because the result is written over the same buffer.
      std::memcpy(&names, system, sizeof names);
      // Ends both names at 32 characters at the latest, whatever the caller sent.
      names.Server[32] = names.Service[32] = 0;
      ULONG result = Start(names);
      // The session status is handed back as data; the request itself succeeds even when the start
      // failed.
      std::memcpy(system, &result, sizeof result);
      information = sizeof result;
      break;
    }
    case IOCTL_SMNODE_STOP:
      Stop();
      break;
    case IOCTL_SMNODE_RUN: {
      if (in < sizeof(SmRunRequest) || out < sizeof(SmRunResult)) {
        status = STATUS_BUFFER_TOO_SMALL;
        break;
      }
      SmRunRequest q;
      std::memcpy(&q, system, sizeof q);
      SmRunResult result;
      status = RunRequests(q, &result);
      // RunRequests clears the result before its checks, so this copies defined values for a
      // refused run too.
      std::memcpy(system, &result, sizeof result);
      information = sizeof result;
      break;
    }
    default:
      status = STATUS_INVALID_DEVICE_REQUEST;
  }
  KeSetEvent(&g_client.control, 0, FALSE);
  return CompleteRequest(irp, status, information);
}

void Unload(PDRIVER_OBJECT) {
  // Must come first: the hooks, event handlers and completion routines given to the session layer
  // are code of this driver.
  Stop();
  DeleteControlDevice(u"\\DosDevices\\SmClient", g_client.device);
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  g_client = Client{};
  // Created signalled, so that the first request gets its turn, and before the device exists
  // through which requests arrive. The session layer itself waits for a start request.
  KeInitializeEvent(&g_client.control, SynchronizationEvent, TRUE);
  return CreateControlDevice(driver, u"\\Device\\SmClient", u"\\DosDevices\\SmClient", DeviceControl, Unload,
                             &g_client.device);
}
