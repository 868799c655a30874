// SmEchoTest: a server node's test driver over Kelo_Support's session manager, bound through
// "\Device\KELO_SM" as the server filter driver binds it (see sm_node_drivers.h).
#include <cstring>

#include "kernel/kernel.h"
#include "support/sm_bind.h"
#include "support/tests/two_node/sm_driver_shell.h"
#include "support/tests/two_node/sm_node_drivers.h"

namespace {

using namespace smnode;

// Answers requests by echo: Start starts a service and posts a fixed set of receives, and
// Delivered fills a request's reply buffers from its data and sends the reply. Replied then posts
// the same receive again, so each one cycles until the service stops. All state sits in g_echo:
// device controls take turns through its control event, while the callbacks share its counters
// through interlocked operations. Stop must raise the stopping flag before it stops the service
// and wait for the cycles to end before it frees the receives.
constexpr ULONG kTag = MakeTag('S', 'm', 'E', 'c');
constexpr ULONG kReceivesPerClass = 8;
constexpr ULONG kRequestBytesLimit = SM_MAX_MESSAGE_BYTES;

// One slot of the cycle; it is the context of both its receive and its reply, so it must stay
// allocated until Ended has been called for it.
struct Receive {
  SM_MESSAGE m;
  ULONG cls;
};

struct Echo {
  PDEVICE_OBJECT device;
  KEVENT control;  // synchronisation, signalled while free: one device control at a time (at PASSIVE_LEVEL)
  SM_API_TABLE api;
  bool bound;
  bool up;  // the session manager was started
  ULONG service;
  volatile LONG stopping;
  volatile LONG outstanding;  // receives and replies in flight
  KEVENT drained;             // notification: nothing in flight
  Receive* receives;
  SmEchoStatus status;
};
Echo g_echo;

void Post(Receive* r);

// Retires one receive for good. The count does not change when a receive turns into a reply or
// back, so zero means that no slot will be posted again.
void Ended() {
  if (InterlockedDecrement(&g_echo.outstanding) == 0) KeSetEvent(&g_echo.drained, 0, FALSE);
}

void Replied(PVOID context, SM_STATUS) {
  auto* r = static_cast<Receive*>(context);
  InterlockedIncrement(reinterpret_cast<volatile LONG*>(&g_echo.status.Echoed));
  // A slot that finishes its reply during a stop is retired here; posting it again would keep Stop
  // waiting.
  if (g_echo.stopping) {
    Ended();
    return;
  }
  Post(r);
}

ULONG ChainLength(PMDL mdl) {
  ULONG n = 0;
  for (; mdl; mdl = mdl->Next) n += MmGetMdlByteCount(mdl);
  return n;
}

// The request's data segments back to back (nullptr when there is no room for them).
PUCHAR Gather(const SM_MESSAGE& m, ULONG* n) {
  ULONG total = 0;
  for (ULONG i = 0; i < SM_MAX_SEGMENTS && m.DataSegment[i]; ++i) total += ChainLength(m.DataSegment[i]);
  *n = total;
  // A non-null result therefore implies n > 0, which EchoByte needs because it takes an index
  // modulo n.
  if (total == 0 || total > kRequestBytesLimit) return nullptr;
  auto* data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, total, kTag));
  if (!data) return nullptr;
  ULONG at = 0;
  for (ULONG i = 0; i < SM_MAX_SEGMENTS && m.DataSegment[i]; ++i) {
    for (PMDL mdl = m.DataSegment[i]; mdl; mdl = mdl->Next) {
      std::memcpy(data + at, MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), MmGetMdlByteCount(mdl));
      at += MmGetMdlByteCount(mdl);
    }
  }
  return data;
}

void Delivered(PVOID context, SM_STATUS status) {
  auto* r = static_cast<Receive*>(context);
  // A receive ended while the service goes on is posted again, so the number of waiting receives
  // does not shrink.
  if (status != SM_SUCCESS) {
    // The receive was ended: the service stops (or an abort ended it).
    if (g_echo.stopping) {
      Ended();
    } else {
      Post(r);
    }
    return;
  }
  ULONG n = 0;
  PUCHAR data = Gather(r->m, &n);
  for (ULONG j = 0; data && j < SM_MAX_SEGMENTS && r->m.ReplyBuffer[j]; ++j) {
    // k counts through the whole reply buffer while b restarts with each MDL. With MDLs of 10 and
    // 5 bytes, the second one's first byte has k = 10; for j = 1 and n = 4 it is data[(10 + 7) %
    // 4], that is data[1], XOR 0xA6.
    ULONG k = 0;
    for (PMDL mdl = r->m.ReplyBuffer[j]; mdl; mdl = mdl->Next) {
      auto* to = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
      for (ULONG b = 0; b < MmGetMdlByteCount(mdl); ++b, ++k) to[b] = EchoByte(data, n, j, k);
    }
  }
  if (data) ExFreePoolWithTag(data, kTag);
  g_echo.api.ReplyData(g_echo.service, 0, r->cls, &r->m, Replied, r);
}

// Clears only the message, so cls survives from one round to the next. A receive that is refused
// has no callback to wait for and is retired at once.
void Post(Receive* r) {
  const ULONG cls = r->cls;
  std::memset(&r->m, 0, sizeof r->m);
  if (g_echo.api.ReceiveData(g_echo.service, 0, cls, &r->m, Delivered, r) != SM_SUCCESS) Ended();
}

// Both classes' handler (context: the class); each event is counted once, by class 0's handler.
void Event(PVOID context, PSM_EVENT_BLOCK block) {
  const ULONG cls = ULONG(ULONG_PTR(context));
  auto count = [&](ULONG& field, ULONG by) {
    if (cls == 0) InterlockedExchangeAdd(reinterpret_cast<volatile LONG*>(&field), LONG(by));
  };
  switch (block->Event) {
    case SM_EVENT_CLERK_LIST:
      for (ULONG i = 0; i < block->Count; ++i) block->Clerks[i].ClerkContext = 0x100 + i;
      count(g_echo.status.ClerkList, block->Count);
      break;
    case SM_EVENT_CLERK_ADDED:
      block->Clerks[0].ClerkContext = block->Clerks[0].Circuit;
      count(g_echo.status.ClerkAdded, 1);
      break;
    case SM_EVENT_CLERK_REMOVED:
      count(g_echo.status.ClerkRemoved, 1);
      break;
    case SM_EVENT_SERVICE_GONE:
      count(g_echo.status.ServiceGone, 1);
      break;
  }
}

// Lives on the stack of Start or Stop, which must wait for done before returning. StartDone stores
// the status first, since the waiter may leave as soon as the event is set.
struct StartWait {
  KEVENT done;
  SM_STATUS status;
};
void StartDone(PVOID context, SM_STATUS status) {
  auto* w = static_cast<StartWait*>(context);
  w->status = status;
  KeSetEvent(&w->done, 0, FALSE);
}

NTSTATUS Start(const SmNodeStart& names, ULONG* result) {
  if (g_echo.up) return STATUS_DEVICE_BUSY;
  // The binding outlives Stop, so a later Start reuses the table.
  if (!g_echo.bound) {
    NTSTATUS status = SmBindSupportDriver(&g_echo.api);
    if (!NT_SUCCESS(status)) return status;
    g_echo.bound = true;
  }
  *result = g_echo.api.Init();
  if (*result != SM_SUCCESS) return STATUS_SUCCESS;
  // Set before the service is started: if that fails, Stop still calls the session manager's
  // Unload, and until then another Start gets STATUS_DEVICE_BUSY.
  g_echo.up = true;
  g_echo.status = SmEchoStatus{};
  StartWait w{};
  KeInitializeEvent(&w.done, NotificationEvent, FALSE);
  *result = g_echo.api.StartService(&g_echo.service, names.Server, names.Service, StartDone, &w);
  if (*result == SM_SUCCESS) {
    KeWaitForSingleObject(&w.done, Executive, KernelMode, FALSE, nullptr);
    *result = w.status;
  }
  if (*result != SM_SUCCESS) return STATUS_SUCCESS;
  g_echo.status.Started = 1;
  g_echo.stopping = 0;
  g_echo.api.RegisterEventHandler(g_echo.service, 0, Event, reinterpret_cast<PVOID>(0));
  g_echo.api.RegisterEventHandler(g_echo.service, 1, Event, reinterpret_cast<PVOID>(1));
  const ULONG n = 2 * kReceivesPerClass;
  g_echo.receives = static_cast<Receive*>(ExAllocatePoolWithTag(NonPagedPool, n * sizeof(Receive), kTag));
  if (!g_echo.receives) return STATUS_INSUFFICIENT_RESOURCES;
  KeClearEvent(&g_echo.drained);
  // The full count is set before the first Post; counting up one by one could reach zero and
  // signal drained while receives were still to be posted.
  g_echo.outstanding = LONG(n);
  for (ULONG i = 0; i < n; ++i) {
    // Even slots serve class 0 and odd ones class 1, which makes 8 each of the 16.
    g_echo.receives[i].cls = i % 2;
    Post(&g_echo.receives[i]);
  }
  return STATUS_SUCCESS;
}

// Stops the service (its receives end), waits for every reply in flight and stops the session
// manager.
void Stop() {
  if (!g_echo.up) return;
  // Must precede StopService, whose ended receives would otherwise be posted again by Delivered.
  InterlockedExchange(&g_echo.stopping, 1);
  if (g_echo.status.Started) {
    StartWait w{};
    KeInitializeEvent(&w.done, NotificationEvent, FALSE);
    g_echo.api.StopService(g_echo.service, StartDone, &w);
    KeWaitForSingleObject(&w.done, Executive, KernelMode, FALSE, nullptr);
    if (g_echo.receives) KeWaitForSingleObject(&g_echo.drained, Executive, KernelMode, FALSE, nullptr);
  }
  g_echo.api.Unload();
  if (g_echo.receives) ExFreePoolWithTag(g_echo.receives, kTag);
  g_echo.receives = nullptr;
  // Only Started is reset; the counters stay readable through the status control until the next
  // Start clears them.
  g_echo.status.Started = 0;
  g_echo.up = false;
}

NTSTATUS DeviceControl(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  const ULONG in = sp->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = sp->Parameters.DeviceIoControl.OutputBufferLength;
  auto* system = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
  KeWaitForSingleObject(&g_echo.control, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  switch (sp->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_SMNODE_START: {
      if (in < sizeof(SmNodeStart) || out < sizeof(ULONG)) {
        status = STATUS_BUFFER_TOO_SMALL;
        break;
      }
      SmNodeStart names;
      // Input and output share the system buffer, so the names are copied out before the result
      // overwrites them. Index 32 is the last of 33 characters, and the zero there bounds names
      // that came without a terminator.
      std::memcpy(&names, system, sizeof names);
      names.Server[32] = names.Service[32] = 0;
      ULONG result = 0;
      status = Start(names, &result);
      std::memcpy(system, &result, sizeof result);
      information = sizeof result;
      break;
    }
    case IOCTL_SMNODE_STOP:
      Stop();
      break;
    case IOCTL_SMNODE_STATUS:
      if (out < sizeof(SmEchoStatus)) {
        status = STATUS_BUFFER_TOO_SMALL;
        break;
      }
      std::memcpy(system, &g_echo.status, sizeof g_echo.status);
      information = sizeof g_echo.status;
      break;
    default:
      status = STATUS_INVALID_DEVICE_REQUEST;
  }
  // Each case leaves by break to get here; a return inside the switch would keep the event taken
  // and block every later device control.
  KeSetEvent(&g_echo.control, 0, FALSE);
  return CompleteRequest(irp, status, information);
}

void Unload(PDRIVER_OBJECT) {
  Stop();
  DeleteControlDevice(u"\\DosDevices\\SmEcho", g_echo.device);
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  g_echo = Echo{};
  // Both events are ready before the device exists, as a device control waits on the first one at
  // once.
  KeInitializeEvent(&g_echo.control, SynchronizationEvent, TRUE);
  KeInitializeEvent(&g_echo.drained, NotificationEvent, TRUE);
  return CreateControlDevice(driver, u"\\Device\\SmEcho", u"\\DosDevices\\SmEcho", DeviceControl, Unload,
                             &g_echo.device);
}
