/*
 * A scripted driver for the in-process kernel, and the fixture that steers it. Entry creates two
 * devices that share Dispatch, which records each IOCTL_KELO_API request and lets the current
 * script, or a default reply, answer it. A request left pending waits in g_pending until
 * CompletePending or CancelPending finishes it. Driver routines and fixture methods meet in
 * globals guarded by g_mu; where both locks are held, the cancel spin lock is taken first.
 */
#include "kelo_api/tests/kelo_env.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "kernel/kernel.h"

namespace kelo_test {
namespace {

std::mutex g_mu;
Script g_script;
std::vector<Request> g_received;
std::deque<PIRP> g_pending;
ULONG g_opens = 0, g_cancelled = 0;
PDEVICE_OBJECT g_server = nullptr, g_client = nullptr;

struct Names {
  const char16_t* device;
  const char16_t* link;
  // Where Entry has IoCreateDevice store the new device; Dispatch compares against g_server to
  // tell which device was reached.
  PDEVICE_OBJECT* object;
};
const Names kNames[] = {{u"\\Device\\KELO_Server", u"\\DosDevices\\KELO_Server", &g_server},
                        {u"\\Device\\KELO", u"\\DosDevices\\KELO", &g_client}};

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

void Forget(PIRP irp) {
  for (auto it = g_pending.begin(); it != g_pending.end(); ++it) {
    if (*it == irp) {
      g_pending.erase(it);
      return;
    }
  }
}

// Entered with the cancel spin lock held, so it must release it, at the IRQL saved in the request.
// Forget may find nothing, because CompletePending can pop the request between that release and
// the lock on g_mu.
void CancelPending(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  {
    std::lock_guard<std::mutex> lock(g_mu);
    Forget(irp);
    ++g_cancelled;
  }
  Complete(irp, STATUS_CANCELLED, 0);
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  if (sp->MajorFunction == IRP_MJ_CREATE) {
    std::lock_guard<std::mutex> lock(g_mu);
    ++g_opens;
  }
  if (sp->MajorFunction != IRP_MJ_DEVICE_CONTROL) return Complete(irp, STATUS_SUCCESS, 0);
  if (sp->Parameters.DeviceIoControl.IoControlCode != IOCTL_KELO_API) {
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
  Request r;
  r.server = device == g_server;
  r.input_length = sp->Parameters.DeviceIoControl.InputBufferLength;
  r.output_length = sp->Parameters.DeviceIoControl.OutputBufferLength;
  auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
  // Copied before the script runs, since the reply overwrites the input in the same buffer.
  r.bytes.assign(buffer, buffer + r.input_length);
  Script script;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_received.push_back(r);
    // The script runs from a copy with g_mu released, so it may call Received or SetScript, which
    // take this non-recursive mutex themselves.
    script = g_script;
  }
  ULONG returned = 0;
  if (script) {
    returned = script(r, buffer);
  } else {
    Reply(buffer, 0);
    returned = r.output_length;
  }
  if (returned == kPend) {
    IoMarkIrpPending(irp);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    IoSetCancelRoutine(irp, CancelPending);
    // A cancel that came before the routine was set called nothing, so the request is taken back
    // here and completed below.
    bool cancelled = irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr;
    if (!cancelled) {
      std::lock_guard<std::mutex> lock(g_mu);
      // Listed while the cancel spin lock is still held, so CancelPending cannot run before there
      // is an entry to forget.
      g_pending.push_back(irp);
    }
    IoReleaseCancelSpinLock(irql);
    if (cancelled) Complete(irp, STATUS_CANCELLED, 0);
    // Once marked pending, the request must report STATUS_PENDING, even if it was just completed
    // as cancelled.
    return STATUS_PENDING;
  }
  return Complete(irp, STATUS_SUCCESS, returned);
}

void DeleteLinks() {
  for (const Names& n : kNames) {
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, n.link);
    IoDeleteSymbolicLink(&link);
  }
}

NTSTATUS CreateLinks() {
  for (const Names& n : kNames) {
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, n.device);
    RtlInitUnicodeString(&link, n.link);
    NTSTATUS status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

// Deleting a device moves driver->DeviceObject on to the next, so the loop ends at null. Also
// serves Entry after a partial start.
void Unload(PDRIVER_OBJECT driver) {
  DeleteLinks();
  while (PDEVICE_OBJECT device = driver->DeviceObject) IoDeleteDevice(device);
  g_server = g_client = nullptr;
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLOSE, IRP_MJ_CLEANUP, IRP_MJ_DEVICE_CONTROL}) {
    driver->MajorFunction[major] = Dispatch;
  }
  driver->DriverUnload = Unload;
  for (const Names& n : kNames) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, n.device);
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, n.object);
    if (!NT_SUCCESS(status)) {
      // The kernel does not call DriverUnload when the entry routine fails, so Entry undoes its
      // own work.
      Unload(driver);
      return status;
    }
  }
  NTSTATUS status = CreateLinks();
  if (!NT_SUCCESS(status)) Unload(driver);
  return status;
}

}  // namespace

void Reply(UCHAR* buffer, ULONG status) {
  KELO_API_HEADER h;
  InitHeader(&h, 0);
  // The request's command is saved from the buffer before the new header replaces it. The buffer
  // must hold a whole header, and bytes after it stay as they were.
  std::memcpy(&h.Command, buffer + offsetof(KELO_API_HEADER, Command), 4);
  h.Status = status;
  std::memcpy(buffer, &h, sizeof h);
}

void KeloApiTest::SetUp() {
  QlapiTest::SetUp();
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_script = nullptr;
    g_received.clear();
    g_opens = g_cancelled = 0;
    g_pending.clear();
  }
  ASSERT_NE(zhk::kernel::LoadDriver(u"\\Driver\\KeloTest", Entry), nullptr);
}

void KeloApiTest::TearDown() {
  // Clearing the script first makes later requests complete at once, so the drain below can reach
  // an empty queue before the base fixture is torn down.
  SetScript(nullptr);
  while (CompletePending(0)) {
  }
  QlapiTest::TearDown();
}

void KeloApiTest::SetScript(Script script) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_script = std::move(script);
}

std::vector<Request> KeloApiTest::Received() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_received;
}

void KeloApiTest::ClearReceived() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_received.clear();
}

ULONG KeloApiTest::Opens() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_opens;
}

ULONG KeloApiTest::Cancelled() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_cancelled;
}

size_t KeloApiTest::PendingCount() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_pending.size();
}

// Goes on until it owns a request or the queue is empty. With A and B queued and A's cancel
// routine already running, A is popped and skipped, and B gets the reply.
bool KeloApiTest::CompletePending(ULONG status) {
  for (;;) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      if (!g_pending.empty()) {
        irp = g_pending.front();
        g_pending.pop_front();
      }
    }
    // A request whose cancel routine already runs is the canceller's.
    bool mine = irp != nullptr && IoSetCancelRoutine(irp, nullptr) != nullptr;
    IoReleaseCancelSpinLock(irql);
    if (irp == nullptr) return false;
    if (!mine) continue;
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    Reply(static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer), status);
    // The request itself succeeds; `status` travels only in the reply header.
    Complete(irp, STATUS_SUCCESS, sp->Parameters.DeviceIoControl.OutputBufferLength);
    return true;
  }
}

void KeloApiTest::RemoveLinks() { DeleteLinks(); }

// Creating a link that still exists fails, so call this only after RemoveLinks.
void KeloApiTest::RestoreLinks() { ASSERT_EQ(CreateLinks(), STATUS_SUCCESS); }

// `done` runs at least once, without g_mu held, so it may call PendingCount or Cancelled.
bool KeloApiTest::Eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kelo_test
