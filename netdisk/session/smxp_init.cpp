// The transport's start and stop, its worker thread, its endpoints and the helpers its steps
// share (see smxp.h and smxp_internal.h).
#include <cstring>

#include "kernel/handles.h"
#include "kernel/ob.h"
#include "kernel/rtl.h"
#include "session/gyr_mdl.h"
#include "session/sm_pool.h"
#include "session/smxp_internal.h"

// Runs queued requests on one worker thread. smxpQueueWork links a request into WorkQueue under
// the lock and sets WorkEvent; the worker unlinks it, drops the lock and runs the step its Kind
// selects, while requests with a later DueTime wait in Deferred. smxpSendIrp and smxpIrpDone keep
// IrpsOut, which tells the unload when the drivers are finished. SMXPInit builds lists, events and
// table before starting the threads and sets Up last; SMXPUnload clears Up first and keeps the
// worker until connections and endpoints are gone, because the worker closes them.
SMXP_GLOBALS g_smxp;

namespace {

// In 100 ns units, as interrupt time and kernel wait timeouts are: 10,000,000 x 100 ns = 1 s.
constexpr LONGLONG kSecond = 10000000;
constexpr LONGLONG kWorkerPoll = kSecond;  // the worker looks at deadlines at least this often

// ---- requests and IRPs ----

NTSTATUS SyncDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  // Stops the I/O manager from completing the IRP any further, so the waiting thread still owns it
  // and can read its status, then free or reuse it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---- endpoints (kinds 7 and 8) ----

void CreateEndpointStep(PSMXP_REQUEST r) {
  // UDP without sharing; TCP shared, so that connections' own addresses and other listeners may
  // use the port too.
  ULONG share = r->Tcp ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
  r->EndpointStatus = smxpOpenAddress(r->Tcp, SMXP_PORT, share, r->Endpoint);
  KeSetEvent(r->Event, IO_NO_INCREMENT, FALSE);
}

// EndpointStatus stays at the zero RunEndpointWork gave it, which is STATUS_SUCCESS.
void DestroyEndpointStep(PSMXP_REQUEST r) {
  smxpCloseObject(r->Endpoint);
  KeSetEvent(r->Event, IO_NO_INCREMENT, FALSE);
}

// Runs an endpoint step in the worker and waits for it. The request lives on this stack: the step
// touches it last when it signals the event.
NTSTATUS RunEndpointWork(ULONG kind, PSMXP_ENDPOINT endpoint, bool tcp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  SMXP_REQUEST r{};
  r.Kind = kind;
  r.Endpoint = endpoint;
  r.Tcp = tcp;
  r.Event = &done;
  smxpQueueWork(&r, false);
  // Waiting in KernelMode keeps this stack resident, which the event and request on it need. The
  // worker itself must not come here: it would wait for a step that only it can run.
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return r.EndpointStatus;
}

// ---- the worker ----

void RunWork(PSMXP_REQUEST r) {
  switch (r->Kind) {
    case SMXP_WORK_DATAGRAM_SEND:
      smxpDatagramSendStep(r);
      break;
    case SMXP_WORK_DATAGRAM_RECEIVE:
      smxpDatagramReceiveStep(r);
      break;
    case SMXP_WORK_CONNECT:
      smxpConnectStep(r);
      break;
    case SMXP_WORK_TEARDOWN:
      smxpTeardownStep(r);
      break;
    case SMXP_WORK_STREAM_SEND:
      smxpStreamSendStep(r);
      break;
    case SMXP_WORK_STREAM_RECEIVE:
      smxpStreamReceiveStep(r);
      break;
    case SMXP_WORK_CREATE_ENDPOINT:
      CreateEndpointStep(r);
      break;
    case SMXP_WORK_DESTROY_ENDPOINT:
      DestroyEndpointStep(r);
      break;
    case SMXP_WORK_REFRESH:
      smxpRefreshStep(r);
      break;
    case SMXP_WORK_LISTEN:
      smxpListenStep(r);
      break;
    // SMXP_WORK_STOP does not get here, as workerRoutine takes it out first.
    default:
      break;
  }
}

// Moves deferred work that is due to the work queue and answers how long until the next is due.
// Under the lock.
LONGLONG ReleaseDueWork() {
  LONGLONG now = smxpNow();
  // Starts at the longest sleep and shrinks to the nearest due time. With now at 50,000,000, a
  // request due at 49,000,000 moves to the work queue and one due at 53,000,000 lowers the wait to
  // 3,000,000, or 0.3 s. The list is not sorted, so all of it is scanned.
  LONGLONG wait = kWorkerPoll;
  for (PLIST_ENTRY e = g_smxp.Deferred.Flink; e != &g_smxp.Deferred;) {
    auto* r = CONTAINING_RECORD(e, SMXP_REQUEST, Link);
    // Step on before the entry may be unlinked: InsertTailList rewrites its Link, and following it
    // afterwards would lead into the work queue.
    e = e->Flink;
    if (r->DueTime <= now) {
      RemoveEntryList(&r->Link);
      InsertTailList(&g_smxp.WorkQueue, &r->Link);
    } else if (r->DueTime - now < wait) {
      wait = r->DueTime - now;
    }
  }
  return wait;
}

// Each round releases due work, sleeps if there is nothing to do, checks first-packet deadlines,
// then empties the queue. Work queued during the pass is run in the same pass.
void workerRoutine(PVOID) {
  bool stop = false;
  while (!stop) {
    smAcquire(&g_smxp.Lock);
    LONGLONG wait = ReleaseDueWork();
    bool idle = IsListEmpty(&g_smxp.WorkQueue);
    smRelease(&g_smxp.Lock);
    if (idle) {
      LARGE_INTEGER timeout;
      // A negative timeout is relative. It is at least one unit here, since anything already due
      // was moved and made the queue non-empty. WorkEvent stays set until a wait consumes it, so
      // work queued between the check above and this wait still wakes the worker.
      timeout.QuadPart = -wait;
      KeWaitForSingleObject(&g_smxp.WorkEvent, Executive, KernelMode, FALSE, &timeout);
    }
    smxpCheckFirstPackets();
    // One pass: everything queued now, in order.
    for (;;) {
      // The lock covers only the unlinking. Steps run without it, because they take it themselves
      // (smxpDeferWork does) and may wait, which a spin lock forbids.
      smAcquire(&g_smxp.Lock);
      if (IsListEmpty(&g_smxp.WorkQueue)) {
        smRelease(&g_smxp.Lock);
        break;
      }
      auto* r = CONTAINING_RECORD(RemoveHeadList(&g_smxp.WorkQueue), SMXP_REQUEST, Link);
      smRelease(&g_smxp.Lock);
      const ULONG kind = r->Kind;  // the step may free the request
      if (kind == SMXP_WORK_STOP) {
        stop = true;  // the request is its sender's; the pass goes on to its end
        continue;
      }
      RunWork(r);
      g_smxp.PreviousKind = kind;
    }
  }
}

// ---- provider information ----

ULONG QueryMaxSendSize() {
  SMXP_ENDPOINT control{};
  // Without an extended attribute the open yields a control object, the kind that provider queries
  // go to. A failure here or below just leaves the default size.
  if (!NT_SUCCESS(smxpOpenObject(true, nullptr, nullptr, 0, 0, &control))) return SMXP_DEFAULT_MAX_SEND;
  ULONG result = SMXP_DEFAULT_MAX_SEND;
  TDI_PROVIDER_INFO info{};
  PMDL mdl = gyr_mdl_alloc(&info, sizeof info);
  PIRP irp = mdl ? IoAllocateIrp(control.Device->StackSize, FALSE) : nullptr;
  if (irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    TdiBuildQueryInformation(irp, control.Device, control.File, SyncDone, &done, TDI_QUERY_PROVIDER_INFO, mdl);
    IoCallDriver(control.Device, irp);
    // The IRP writes into `info` and signals `done`, both on this stack, so the function cannot
    // return before it completes. For the same reason it need not be counted in IrpsOut.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // A short answer or a zero size is ignored, so the result is never zero on the provider's
    // word.
    if (NT_SUCCESS(irp->IoStatus.Status) && irp->IoStatus.Information >= sizeof info && info.MaxSendSize > 0) {
      result = info.MaxSendSize;
    }
    irp->MdlAddress = nullptr;
    IoFreeIrp(irp);
  }
  gyr_mdl_free(mdl);
  smxpCloseObject(&control);
  return result;
}

// Copes with a start that got only part of the way, since a thread that was not created is null
// and skipped. The worker still runs while the configuration thread ends.
void StopThreads() {
  if (g_smxp.ConfigThread) {
    smAcquire(&g_smxp.Lock);
    // Set before the event, so that the thread finds the flag when the event wakes it.
    g_smxp.ConfigStop = TRUE;
    smRelease(&g_smxp.Lock);
    KeSetEvent(&g_smxp.ConfigRequest, IO_NO_INCREMENT, FALSE);
    smJoinThread(g_smxp.ConfigThread);
    g_smxp.ConfigThread = nullptr;
  }
  if (g_smxp.Worker) {
    SMXP_REQUEST stop{};  // lives here until the worker has ended
    stop.Kind = SMXP_WORK_STOP;
    smxpQueueWork(&stop, false);
    smJoinThread(g_smxp.Worker);
    g_smxp.Worker = nullptr;
  }
}

// Takes no lock, so both threads must have ended; callers run StopThreads first.
void FreeState() {
  OHDestroyTable(g_smxp.Connections);
  g_smxp.Connections = nullptr;
  if (g_smxp.BroadcastList) ExFreePoolWithTag(g_smxp.BroadcastList, kSmTransportTag);
  g_smxp.BroadcastList = nullptr;
}

// Waits until no connection is left (`connections`), or no IRP is out.
void WaitDrained(bool connections) {
  for (;;) {
    smAcquire(&g_smxp.Lock);
    bool done = connections ? g_smxp.ConnectionCount == 0 : g_smxp.IrpsOut == 0;
    smRelease(&g_smxp.Lock);
    if (done) return;
    // Drained is set for any finished IRP as well as for connections, so waking proves nothing and
    // the condition is tested again. A signal that comes between the test and the wait is kept by
    // the event.
    KeWaitForSingleObject(&g_smxp.Drained, Executive, KernelMode, FALSE, nullptr);
  }
}

}  // namespace

// ---- shared helpers ----

LONGLONG smxpNow() { return LONGLONG(KeQueryInterruptTime()); }

// Up is also FALSE until SMXPInit has finished, so failures during the start give SM_ABORTED too.
SM_STATUS smxpFailure(SM_STATUS failure) { return g_smxp.Up ? failure : SM_ABORTED; }

PSMXP_REQUEST smxpAllocRequest(ULONG kind, PVOID buffer, ULONG length, BOOLEAN own_mdl, SMXP_COMPLETION completion,
                               PVOID context) {
  // Nonpaged, because completion routines touch requests at up to DISPATCH_LEVEL.
  auto* r = static_cast<PSMXP_REQUEST>(ExAllocatePoolWithTag(NonPagedPool, sizeof(SMXP_REQUEST), kSmTransportTag));
  if (!r) return nullptr;
  *r = SMXP_REQUEST{};
  r->Kind = kind;
  r->Buffer = buffer;
  r->Length = length;
  r->Completion = completion;
  r->Context = context;
  if (own_mdl) {
    r->Mdl = gyr_mdl_alloc(buffer, length);
    if (!r->Mdl) {
      ExFreePoolWithTag(r, kSmTransportTag);
      return nullptr;
    }
    r->OwnMdl = TRUE;
  }
  return r;
}

// Only for requests from smxpAllocRequest; those that live on a stack (endpoint work, the stop
// request) must not come here. The buffer, and an MDL chain without OwnMdl, stay with the caller.
void smxpFreeRequest(PSMXP_REQUEST r) {
  if (!r) return;
  smxpFreePartial(r->Partial);
  if (r->OwnMdl) gyr_mdl_free(r->Mdl);
  ExFreePoolWithTag(r, kSmTransportTag);
}

// Copies what the callback needs before freeing the request, so the callback may start new work
// without the old request still being held. `result` is on this stack and is valid only during the
// call.
void smxpReport(PSMXP_REQUEST r, SM_STATUS status, ULONG byte_count, ULONG connection, ULONG peer) {
  SMXP_RESULT result{status, r->Buffer, byte_count, connection, peer};
  SMXP_COMPLETION completion = r->Completion;
  PVOID context = r->Context;
  // Stream requests describe their data by MDL, so that is what the requester gets back. It has to
  // be read before the request is freed.
  if (r->Kind == SMXP_WORK_STREAM_SEND || r->Kind == SMXP_WORK_STREAM_RECEIVE) result.Buffer = r->Mdl;
  smxpFreeRequest(r);
  if (completion) completion(context, &result);
}

void smxpFailAtOnce(SM_STATUS status, PVOID buffer, ULONG connection, SMXP_COMPLETION completion, PVOID context) {
  SMXP_RESULT result{status, buffer, 0, connection, 0};
  // Runs before this function returns, on the caller's own thread, so the caller must have dropped
  // the lock.
  if (completion) completion(context, &result);
}

// Passing false while holding the spin lock would deadlock. Once the lock is free the worker may
// already have run and freed `r`, so nothing after that point touches it.
void smxpQueueWork(PSMXP_REQUEST r, bool locked) {
  if (!locked) smAcquire(&g_smxp.Lock);
  InsertTailList(&g_smxp.WorkQueue, &r->Link);
  if (!locked) smRelease(&g_smxp.Lock);
  KeSetEvent(&g_smxp.WorkEvent, IO_NO_INCREMENT, FALSE);
}

void smxpDeferWork(PSMXP_REQUEST r, LONGLONG delay) {
  smAcquire(&g_smxp.Lock);
  r->DueTime = smxpNow() + delay;
  // No event is set: the worker is the caller and scans this list again before it next sleeps. A
  // delay of 1,000,000 means 100 ms.
  InsertTailList(&g_smxp.Deferred, &r->Link);
  smRelease(&g_smxp.Lock);
}

// Allocating does not change IrpsOut; smxpSendIrp does the counting.
PIRP smxpAllocIrp(PDEVICE_OBJECT device) { return IoAllocateIrp(device->StackSize, FALSE); }

void smxpSendIrp(PDEVICE_OBJECT device, PIRP irp) {
  // Counted before the call, because the IRP can complete, and smxpIrpDone run, before
  // IoCallDriver returns. Counting afterwards could let the unload see zero too early.
  InterlockedIncrement(&g_smxp.IrpsOut);
  IoCallDriver(device, irp);
}

void smxpIrpDone(PIRP irp, bool free_irp) {
  if (free_irp && irp) {
    irp->MdlAddress = nullptr;  // the MDLs are the requests'
    IoFreeIrp(irp);
  }
  // Comes after the IRP is freed, so a count of zero means no IRP is left to free. With a null
  // `irp` or `free_irp` false only the count drops.
  InterlockedDecrement(&g_smxp.IrpsOut);
  KeSetEvent(&g_smxp.Drained, IO_NO_INCREMENT, FALSE);
}

// With a null `irp` it allocates one and frees it; a given one is reset and stays the caller's, so
// that path needs no memory.
NTSTATUS smxpSyncTdi(PSMXP_ENDPOINT object, PIRP irp,
                     void (*build)(PIRP, PSMXP_ENDPOINT, PIO_COMPLETION_ROUTINE, PVOID, PVOID), PVOID arg) {
  bool own = irp == nullptr;
  if (own) {
    irp = smxpAllocIrp(object->Device);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  } else {
    IoReuseIrp(irp, STATUS_SUCCESS);
  }
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  build(irp, object, SyncDone, &done, arg);
  IoCallDriver(object->Device, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  // Taken from the IRP, as IoCallDriver may return only STATUS_PENDING; it must be read before the
  // IRP is freed.
  NTSTATUS status = irp->IoStatus.Status;
  if (own) {
    irp->MdlAddress = nullptr;
    IoFreeIrp(irp);
  }
  return status;
}

NTSTATUS smxpOpenObject(bool tcp, const char* ea_name, const void* value, USHORT value_length, ULONG share,
                        PSMXP_ENDPOINT out) {
  *out = SMXP_ENDPOINT{};
  // Header, name, terminator and value must fit together. For an address that is 8 + 16 + 1 + 22 =
  // 47 bytes.
  alignas(8) UCHAR ea_buffer[64] = {};
  ULONG ea_length = 0;
  if (ea_name) {
    auto* ea = reinterpret_cast<PFILE_FULL_EA_INFORMATION>(ea_buffer);
    ea->EaNameLength = UCHAR(std::strlen(ea_name));
    ea->EaValueLength = value_length;
    // EaNameLength leaves out the terminating null, yet the value starts after it, hence the + 1
    // here and in the next lines.
    std::memcpy(ea->EaName, ea_name, ea->EaNameLength + 1u);
    std::memcpy(ea->EaName + ea->EaNameLength + 1, value, value_length);
    ea_length = ULONG(offsetof(FILE_FULL_EA_INFORMATION, EaName) + ea->EaNameLength + 1 + value_length);
  }
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, tcp ? u"\\Device\\Tcp" : u"\\Device\\Udp");
  OBJECT_ATTRIBUTES oa;
  // Without OBJ_KERNEL_HANDLE the handle belongs to the process that opens it and must be closed
  // in that process, which is why the lasting endpoints are opened and closed by the same thread.
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb{};
  NTSTATUS status = ZwCreateFile(&out->Handle, GENERIC_READ | GENERIC_WRITE, &oa, &iosb, nullptr, 0, share, FILE_OPEN,
                                 0, ea_name ? ea_buffer : nullptr, ea_length);
  if (!NT_SUCCESS(status)) {
    out->Handle = nullptr;
    return status;
  }
  PVOID file = nullptr;
  // The file object's own reference lets IRPs be built from any thread, without the handle.
  status = ObReferenceObjectByHandle(out->Handle, 0, IoFileObjectType, KernelMode, &file, nullptr);
  if (!NT_SUCCESS(status)) {
    ZwClose(out->Handle);
    out->Handle = nullptr;
    return status;
  }
  out->File = static_cast<PFILE_OBJECT>(file);
  out->Device = IoGetRelatedDeviceObject(out->File);
  return STATUS_SUCCESS;
}

NTSTATUS smxpOpenAddress(bool tcp, USHORT port, ULONG share, PSMXP_ENDPOINT out) {
  TA_IP_ADDRESS address;
  // Swaps the two bytes: port 579 is 0x0243 and becomes 0x4302. Address 0 stands for every local
  // address.
  TdiInitIpAddress(&address, 0, USHORT(port >> 8 | port << 8));  // network byte order
  return smxpOpenObject(tcp, TdiTransportAddress, &address, sizeof address, share, out);
}

// Skips null members and clears the record, so a partly opened or already closed object does no
// harm.
void smxpCloseObject(PSMXP_ENDPOINT object) {
  if (object->File) ObDereferenceObject(object->File);
  if (object->Handle) ZwClose(object->Handle);
  *object = SMXP_ENDPOINT{};
}

// ---- start and stop ----

SM_STATUS SMXPInit() {
  // Wipes all state, so it must not run while the transport is up.
  g_smxp = SMXP_GLOBALS{};
  smInitLock(&g_smxp.Lock);
  InitializeListHead(&g_smxp.WorkQueue);
  InitializeListHead(&g_smxp.Deferred);
  InitializeListHead(&g_smxp.PostedListens);
  KeInitializeEvent(&g_smxp.WorkEvent, SynchronizationEvent, FALSE);
  KeInitializeEvent(&g_smxp.ConfigRequest, SynchronizationEvent, FALSE);
  KeInitializeEvent(&g_smxp.ConfigDone, NotificationEvent, FALSE);
  KeInitializeEvent(&g_smxp.ConfigExited, NotificationEvent, FALSE);
  KeInitializeEvent(&g_smxp.Drained, SynchronizationEvent, FALSE);

  g_smxp.MaxSendSize = QueryMaxSendSize();
  if (OHCreateTable(&g_smxp.Connections, OH_CALLER_LOCKED, 4, 4) != SM_SUCCESS) return SM_NO_MEMORY;

  // The worker uses the lists, events and table at once, so they have to exist by now.
  g_smxp.Worker = smStartThread(workerRoutine, nullptr);
  if (g_smxp.Worker) g_smxp.ConfigThread = smStartThread(configRoutine, nullptr);
  if (!g_smxp.Worker || !g_smxp.ConfigThread) {
    StopThreads();
    FreeState();
    return SM_NO_MEMORY;
  }

  NTSTATUS status = RunEndpointWork(SMXP_WORK_CREATE_ENDPOINT, &g_smxp.Udp, false);
  if (NT_SUCCESS(status)) {
    status = RunEndpointWork(SMXP_WORK_CREATE_ENDPOINT, &g_smxp.Tcp, true);
    // The result is dropped on purpose of `status`, which keeps the TCP failure for the mapping
    // below.
    if (!NT_SUCCESS(status)) RunEndpointWork(SMXP_WORK_DESTROY_ENDPOINT, &g_smxp.Udp, false);
  }
  if (!NT_SUCCESS(status)) {
    StopThreads();
    FreeState();
    if (status == STATUS_SHARING_VIOLATION) return SM_PORT_IN_USE;
    return status == STATUS_INSUFFICIENT_RESOURCES ? SM_NO_MEMORY : SM_TRANSPORT_FAILED;
  }

  smAcquire(&g_smxp.Lock);
  // Last, so that operations are refused until both endpoints are open.
  g_smxp.Up = TRUE;
  smRelease(&g_smxp.Lock);
  return SM_SUCCESS;
}

void SMXPUnload() {
  smAcquire(&g_smxp.Lock);
  g_smxp.Up = FALSE;
  smRelease(&g_smxp.Lock);
  // Must follow the clearing of Up: SMXPStreamListen tests Up under the lock before it queues, so
  // no listen can join after this.
  smxpEndListens();

  // Every connection, 10 handles at a time, until none remain.
  ULONG cursor = 0, handles[10], count = 0, more = 0;
  do {
    smAcquire(&g_smxp.Lock);
    more = OHEnumerateObjects(g_smxp.Connections, OH_CALLER_LOCKED, &cursor, OH_ANY, OH_ANY, handles, sizeof handles,
                              &count);
    smRelease(&g_smxp.Lock);
    for (ULONG i = 0; i < count; ++i) {
      smAcquire(&g_smxp.Lock);
      // The lock was free since the enumeration, so a connection may have gone; the handle is
      // looked up again instead of keeping a pointer.
      if (PSMXP_CONNECTION c = smxpLookup(handles[i])) {
        destroyConnection(c, nullptr, nullptr);  // releases the lock
      } else {
        smRelease(&g_smxp.Lock);
      }
    }
  } while (more == OH_MORE_ENTRIES);
  // destroyConnection only starts the tear-down, which the worker carries out, so the worker must
  // still be running here.
  WaitDrained(true);

  // Closing the endpoints ends the datagram receives still posted.
  RunEndpointWork(SMXP_WORK_DESTROY_ENDPOINT, &g_smxp.Tcp, true);
  RunEndpointWork(SMXP_WORK_DESTROY_ENDPOINT, &g_smxp.Udp, false);
  // Completion routines use g_smxp and the requests, so no IRP may be out when the threads stop
  // and the state is freed.
  WaitDrained(false);
  StopThreads();
  // Work that was deferred and never ran (nothing should be left once the connections are gone).
  while (!IsListEmpty(&g_smxp.Deferred)) {
    // Freed without calling its completion. No lock is needed, as both threads have ended.
    smxpFreeRequest(CONTAINING_RECORD(RemoveHeadList(&g_smxp.Deferred), SMXP_REQUEST, Link));
  }
  FreeState();
}
