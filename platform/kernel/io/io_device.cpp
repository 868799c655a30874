// Drivers, devices, attachment chains, file objects, symbolic links and shutdown notification.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "kernel/handles.h"
#include "kernel/io.h"
#include "kernel/io_internal.h"
#include "kernel/rtl.h"
#include "kernel/runtime.h"
#include "kernel/zw_file.h"

namespace zhk::kernel {
namespace {

constexpr ULONG kDeviceTag = MakeTag('D', 'e', 'v', 'i');
constexpr ULONG kDriverTag = MakeTag('D', 'r', 'v', 'r');
constexpr ULONG kFileTag = MakeTag('F', 'i', 'l', 'e');

// The driver object's block: the public part, then the extension and the strings it points to.
struct DriverBlock {
  // Must stay the first member: BlockOf and the destroy routines cast between the DRIVER_OBJECT
  // pointer and the whole block.
  DRIVER_OBJECT driver;
  DRIVER_EXTENSION extension;
  UNICODE_STRING hardware_database;
  // Owned by the block. DriverName points into this buffer and does not copy it, so the string
  // must live unchanged until ReleaseDriver deletes it. The same goes for service_key and
  // ServiceKeyName.
  std::u16string* name;
  std::u16string* service_key;
  bool unloaded;
};

// The device object's block.
struct alignas(16) DeviceBlock {
  // First member, so the block and its public device object share one address. DestroyDevice
  // relies on this when it treats the object body as a DEVICE_OBJECT.
  DEVICE_OBJECT device;
  DEVOBJ_EXTENSION private_part;
  // Filled in and linked to the device only for the types HasVpb accepts; for other types
  // IoCreateDevice leaves it alone.
  VPB vpb;
  // The extension follows, 16-byte aligned.
};

// The file object's block.
struct FileBlock {
  // First member, since the FILE_OBJECT pointer is cast back to FileBlock in ReleaseFile, FreeFile
  // and DestroyFile.
  FILE_OBJECT file;
  std::u16string* file_name;
  bool opened;  // IRP_MJ_CREATE succeeded: the close requests are due
};

// State shared by all the routines here. The mutex is recursive because some of them call each
// other while holding it: IoAttachDeviceToDeviceStack and IoGetAttachedDeviceReference both call
// IoGetAttachedDevice, which locks again.
struct IoState {
  std::recursive_mutex mutex;            // attachment chains, driver device lists, the lists below
  std::vector<PDRIVER_OBJECT> drivers;   // loaded, oldest first; each holds a reference
  std::vector<PDEVICE_OBJECT> shutdown;  // registered, most recent first
  CONFIGURATION_INFORMATION config{};
};

IoState& State() {
  // Built on first use and never deleted, so it stays usable while other static objects are
  // destroyed at process exit.
  static IoState* state = new IoState;
  return *state;
}

DriverBlock* BlockOf(PDRIVER_OBJECT driver) { return reinterpret_cast<DriverBlock*>(driver); }

bool HasVpb(DEVICE_TYPE type) {
  return type == FILE_DEVICE_DISK || type == FILE_DEVICE_CD_ROM || type == FILE_DEVICE_TAPE ||
         type == FILE_DEVICE_VIRTUAL_DISK;
}

// Default handler for every major function. The status is returned as a constant and not read back
// from the request, because the request may be gone once IoCompleteRequest returns.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT device, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// Runs when the last reference to a device goes. The driver pointer is read before the body is
// freed, and the driver is released last because this may be the reference that keeps it alive.
// DriverObject is null when IoCreateDevice failed to insert the name, before it had taken a driver
// reference.
void DestroyDevice(PVOID body) {
  auto* device = static_cast<PDEVICE_OBJECT>(body);
  PDRIVER_OBJECT driver = device->DriverObject;
  device->Type = 0;
  ObFreeObjectBody(body);
  if (driver) ObDereferenceObject(driver);
}

// Deletes only the strings and leaves the body alone. IoLoadDriver hands it to ObCreateObject
// beside DestroyDriver, which calls it and then frees the body as well.
void ReleaseDriver(PVOID body) {
  auto* block = static_cast<DriverBlock*>(body);
  delete block->name;
  delete block->service_key;
}

void DestroyDriver(PVOID body) {
  ReleaseDriver(body);
  ObFreeObjectBody(body);
}

void ReleaseFile(PVOID body) { delete reinterpret_cast<FileBlock*>(body)->file_name; }

// Undoes what OpenDeviceFile set up. ReferenceCount drops only for an opened file, matching the
// increment made after a successful create. The device pointer is copied out before the body is
// freed, and the device reference goes last.
void FreeFile(PFILE_OBJECT file) {
  auto* block = reinterpret_cast<FileBlock*>(file);
  PDEVICE_OBJECT device = file->DeviceObject;
  if (block->opened && device) InterlockedDecrement(&device->ReferenceCount);
  delete block->file_name;
  ObFreeObjectBody(file);
  if (device) ObDereferenceObject(device);
}

// Lives on the stack of SendFileRequest, which must not return before the event is set.
struct SyncWait {
  KEVENT event;
};

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the completion here, so the request stays valid
// for SendFileRequest to read its status and free it. Once the event is set the waiter may free
// the request at once, so nothing may touch it after KeSetEvent.
NTSTATUS SignalCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  KeSetEvent(&static_cast<SyncWait*>(context)->event, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a create, cleanup or close request for `file` down the chain of its device and waits.
// Needs PASSIVE_LEVEL.
NTSTATUS SendFileRequest(PFILE_OBJECT file, UCHAR major, ACCESS_MASK access,
                         USHORT share = FILE_SHARE_READ | FILE_SHARE_WRITE, PVOID ea = nullptr,
                         ULONG ea_length = 0) {
  // The request enters at the top of the chain, so attached filters see it first. The reference
  // keeps that top device alive until the request has finished.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
  // One stack location is needed for each device the request passes: a lone device has StackSize
  // 1, and a filter attached to it has 2.
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (!irp) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  irp->RequestorMode = KernelMode;
  irp->Tail.Overlay.OriginalFileObject = file;
  irp->Flags = major == IRP_MJ_CREATE  ? IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API
               : major == IRP_MJ_CLOSE ? IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API
                                       : IRP_SYNCHRONOUS_API;
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->MajorFunction = major;
  sp->FileObject = file;
  if (major == IRP_MJ_CREATE) {
    // The top 8 bits of Options hold the disposition and the low 24 bits the create options.
    // FILE_OPEN is 1, so the value is 0x01000000 with no options set.
    sp->Parameters.Create.Options = FILE_OPEN << 24;
    sp->Parameters.Create.ShareAccess = share;
    sp->Parameters.Create.EaLength = ea_length;
    irp->AssociatedIrp.SystemBuffer = ea;  // the caller's; not freed with the request
  }
  (void)access;
  SyncWait wait;
  KeInitializeEvent(&wait.event, NotificationEvent, FALSE);
  // The three TRUE values ask for the routine on success, on error and on cancellation. If one of
  // these were left out, that outcome would never set the event and the wait below would not end.
  IoSetCompletionRoutine(irp, SignalCompletion, &wait, TRUE, TRUE, TRUE);
  // The return value can be ignored: the event is set whether the driver completes at once or
  // later, and the final status is read from the request itself.
  IoCallDriver(top, irp);
  KeWaitForSingleObject(&wait.event, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = irp->IoStatus.Status;
  // The request is still ours to free, because SignalCompletion halted its completion.
  IoFreeIrp(irp);
  ObDereferenceObject(top);
  return status;
}

// Cleanup goes before close, the order drivers expect. Neither result is checked, since the last
// reference is already gone and the file object is freed whatever the driver answers.
void CloseFileAtPassive(PFILE_OBJECT file) {
  SendFileRequest(file, IRP_MJ_CLEANUP, 0);
  SendFileRequest(file, IRP_MJ_CLOSE, 0);
  FreeFile(file);
}

// Carries a close over to a worker thread. It comes from pool because it must outlive DestroyFile,
// and DeferredCloseRoutine frees it.
struct DeferredClose {
  WORK_QUEUE_ITEM item;
  PFILE_OBJECT file;
};

void DeferredCloseRoutine(PVOID parameter) {
  auto* d = static_cast<DeferredClose*>(parameter);
  PFILE_OBJECT file = d->file;
  // The file pointer was copied out above, so the work item can be freed before the close
  // requests, which may block.
  ExFreePool(d);
  CloseFileAtPassive(file);
}

// The last reference to a file object went: its device hears of the close.
void DestroyFile(PVOID body) {
  auto* file = static_cast<PFILE_OBJECT>(body);
  auto* block = reinterpret_cast<FileBlock*>(file);
  // A file whose create request failed was never open for the driver, so it gets no cleanup or
  // close request.
  if (!block->opened) {
    FreeFile(file);
    return;
  }
  // SendFileRequest waits on an event, which is allowed only at PASSIVE_LEVEL.
  if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
    CloseFileAtPassive(file);
    return;
  }
  // Dropped at raised IRQL: the close requests go from a worker thread.
  auto* d = static_cast<DeferredClose*>(
      ExAllocatePoolWithTag(NonPagedPoolMustSucceed, sizeof(DeferredClose), kFileTag));
  // No null check is needed: a must-succeed allocation stops the system when it cannot be met. The
  // file object has no references left but stays allocated until the worker calls FreeFile.
  d->file = file;
  ExInitializeWorkItem(&d->item, DeferredCloseRoutine, d);
  ExQueueWorkItem(&d->item, DelayedWorkQueue);
}

std::u16string DefaultRegistryPath(std::u16string_view short_name) {
  return u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + std::u16string(short_name);
}

const char16_t kHardwareDatabase[] = u"\\REGISTRY\\MACHINE\\HARDWARE\\DESCRIPTION\\SYSTEM";

}  // namespace

// Length counts bytes, not characters, so a Length of 10 gives 5 characters. The buffer need not
// be null-terminated. A null string or null buffer yields an empty result.
std::u16string FromUnicode(PCUNICODE_STRING s) {
  if (!s || !s->Buffer) return u"";
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

// Takes the part after the last backslash: \Driver\Disk gives Disk. A name without a backslash is
// returned whole.
std::u16string DriverShortName(PDRIVER_OBJECT driver) {
  std::u16string name = FromUnicode(&driver->DriverName);
  size_t cut = name.rfind(u'\\');
  return cut == std::u16string::npos ? name : name.substr(cut + 1);
}

// Resets the shared state. Clearing the lists drops no references, so drivers still listed must
// first be released through IoDevicesTeardown.
void IoDevicesInitialize(ULONG disk_count) {
  IoState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  s.drivers.clear();
  s.shutdown.clear();
  s.config = CONFIGURATION_INFORMATION{};
  s.config.DiskCount = disk_count;
  s.config.Version = 0;
  s.config.Size = sizeof(CONFIGURATION_INFORMATION);
}

// Creates and names the driver object, runs its entry routine and lists the driver if that
// succeeds. The entry routine runs without the state lock. The returned pointer is borrowed, as
// the list owns the creation reference. On failure the result is null and the reason goes to
// status_out, which may itself be null.
PDRIVER_OBJECT IoLoadDriver(std::u16string_view name, PDRIVER_INITIALIZE entry,
                            std::u16string_view registry_path, NTSTATUS* status_out) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "LoadDriver");
  NTSTATUS dummy;
  NTSTATUS& status = status_out ? *status_out : dummy;
  std::u16string full(name);
  // A bare name goes under \Driver, so Disk becomes \Driver\Disk; a name that starts with a
  // backslash is kept as given. The empty test comes first because it guards the read of full[0].
  if (full.empty() || full[0] != u'\\') full = u"\\Driver\\" + full;
  auto* block = static_cast<DriverBlock*>(ObCreateObject(ObjectKind::Driver, sizeof(DriverBlock),
                                                         kDriverTag, DestroyDriver, ReleaseDriver));
  if (!block) {
    status = STATUS_INSUFFICIENT_RESOURCES;
    return nullptr;
  }
  PDRIVER_OBJECT driver = &block->driver;
  block->name = new std::u16string(full);
  size_t cut = full.rfind(u'\\');
  std::u16string short_name = full.substr(cut + 1);
  std::u16string path =
      registry_path.empty() ? DefaultRegistryPath(short_name) : std::u16string(registry_path);
  size_t key_cut = path.rfind(u'\\');
  // The key name is the last part of the registry path, not of the driver name; the two can differ
  // when the caller passes its own path.
  block->service_key =
      new std::u16string(key_cut == std::u16string::npos ? path : path.substr(key_cut + 1));
  driver->Type = IO_TYPE_DRIVER;
  driver->Size = CSHORT(sizeof(DRIVER_OBJECT));
  driver->DriverExtension = &block->extension;
  block->extension.DriverObject = driver;
  // RtlInitUnicodeString stores a pointer and copies nothing, which is why these strings live in
  // the block and not on this stack.
  RtlInitUnicodeString(&block->extension.ServiceKeyName, block->service_key->c_str());
  RtlInitUnicodeString(&driver->DriverName, block->name->c_str());
  RtlInitUnicodeString(&block->hardware_database, kHardwareDatabase);
  driver->HardwareDatabase = &block->hardware_database;
  driver->DriverInit = entry;
  // Every slot is filled before the entry routine runs, so a driver sets only the functions it
  // handles. One that leaves IRP_MJ_CREATE alone has its opens fail with
  // STATUS_INVALID_DEVICE_REQUEST.
  for (auto& routine : driver->MajorFunction) routine = InvalidDeviceRequest;
  status = ObInsertObjectName(driver, full, true);
  if (!NT_SUCCESS(status)) {
    ObDereferenceObject(driver);
    return nullptr;
  }
  // DriverEntry gets its own copy of the registry path, valid while it runs.
  std::u16string path_copy = path;
  UNICODE_STRING registry;
  RtlInitUnicodeString(&registry, path_copy.c_str());
  status = entry(driver, &registry);
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
    BugCheck("DriverEntry returned at another IRQL than PASSIVE_LEVEL");
  }
  if (!NT_SUCCESS(status)) {
    // The driver goes; so do the devices it left behind.
    while (PDEVICE_OBJECT device = driver->DeviceObject) IoDeleteDevice(device);
    // The loop above ends because each IoDeleteDevice unlinks the head of the list. A device that
    // is still referenced elsewhere keeps its own reference to the driver, so the driver's memory
    // may outlast this cleanup.
    ObRemoveObjectName(driver);
    ObDereferenceObject(driver);
    return nullptr;
  }
  {
    IoState& s = State();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    // OpenDeviceFile refuses devices that still carry this flag, so devices made in the entry
    // routine open only from here on. A device created later is not covered, and its driver must
    // clear the flag itself.
    for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice) {
      d->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    s.drivers.push_back(driver);  // the creation reference
  }
  return driver;
}

NTSTATUS IoUnloadDriver(PDRIVER_OBJECT driver) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "UnloadDriver");
  IoState& s = State();
  {
    // Lookup, checks and removal share one lock, so of two threads unloading the same driver only
    // one runs its unload routine; the other gets STATUS_INVALID_PARAMETER. A driver without an
    // unload routine stays listed.
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    auto it = std::find(s.drivers.begin(), s.drivers.end(), driver);
    if (it == s.drivers.end()) return STATUS_INVALID_PARAMETER;
    if (!driver->DriverUnload) return STATUS_INVALID_DEVICE_REQUEST;
    s.drivers.erase(it);
  }
  // Called without the state lock, so a slow unload routine does not block other threads that need
  // the lists.
  driver->DriverUnload(driver);
  BlockOf(driver)->unloaded = true;
  ObRemoveObjectName(driver);
  // Drops the creation reference the list held. Devices the unload routine left behind still hold
  // the driver, so its memory stays until they go.
  ObDereferenceObject(driver);
  return STATUS_SUCCESS;
}

// Works from a copy of the list, so the lock is not held while drivers handle the request and they
// may register or unregister meanwhile. Devices are told in list order, the latest registered
// first.
void IoSendShutdownNotifications() {
  std::vector<PDEVICE_OBJECT> devices;
  {
    IoState& s = State();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    devices = s.shutdown;
    // The list itself holds no references, so these keep each device's memory valid until its
    // turn, even if it is deleted in the meantime.
    for (PDEVICE_OBJECT d : devices) ObReferenceObject(d);
  }
  for (PDEVICE_OBJECT device : devices) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp =
        IoBuildSynchronousFsdRequest(IRP_MJ_SHUTDOWN, device, nullptr, 0, nullptr, &event, &iosb);
    // The request goes to the registered device itself, not to the top of its chain. The wait is
    // needed only for STATUS_PENDING; event and iosb are on this stack and must stay in place
    // until the request completes. If no request could be built, the device is skipped.
    if (irp && IoCallDriver(device, irp) == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    ObDereferenceObject(device);
  }
}

// Unloads the newest driver first, so later drivers go before the earlier ones they may build on.
// The list is searched afresh each round because IoUnloadDriver changes it. Drivers without an
// unload routine are passed over, and the loop ends when only those remain.
void IoUnloadDrivers() {
  for (;;) {
    PDRIVER_OBJECT driver = nullptr;
    {
      IoState& s = State();
      std::lock_guard<std::recursive_mutex> lock(s.mutex);
      for (auto it = s.drivers.rbegin(); it != s.drivers.rend(); ++it) {
        if ((*it)->DriverUnload) {
          driver = *it;
          break;
        }
      }
    }
    if (!driver) return;
    IoUnloadDriver(driver);
  }
}

void IoDevicesTeardown() {
  IoState& s = State();
  std::vector<PDRIVER_OBJECT> drivers;
  {
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    // Swapping moves the drivers and their creation references into the local list. From here
    // IoUnloadDriver no longer finds them, and their unload routines are not run.
    drivers.swap(s.drivers);
    s.shutdown.clear();
  }
  // Every device of every driver, loaded or unloaded but still referenced by its devices.
  for (PDRIVER_OBJECT driver : drivers) {
    while (PDEVICE_OBJECT device = driver->DeviceObject) {
      // IoDetachDevice takes the lower device of a pair. The link to the device above is therefore
      // cut by passing this device, and the link to the one below by passing AttachedTo.
      if (device->AttachedDevice) IoDetachDevice(device);
      if (device->DeviceObjectExtension->AttachedTo) {
        IoDetachDevice(device->DeviceObjectExtension->AttachedTo);
      }
      IoDeleteDevice(device);
    }
  }
  // A second pass, because chains can span drivers: every listed driver's devices are gone before
  // the first driver is released.
  for (PDRIVER_OBJECT driver : drivers) {
    ObRemoveObjectName(driver);
    ObDereferenceObject(driver);
  }
}

}  // namespace zhk::kernel

using namespace zhk::kernel;

NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extension_size, PUNICODE_STRING device_name,
                        DEVICE_TYPE device_type, ULONG characteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* device_out) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "IoCreateDevice");
  if (!driver || driver->Type != IO_TYPE_DRIVER || !device_out) return STATUS_INVALID_PARAMETER;
  *device_out = nullptr;
  // Rounds the extension up to a multiple of 16: 20 bytes take 32, and 0 stays 0. Widening to
  // SIZE_T before the addition keeps a very large 32-bit size from wrapping where SIZE_T has 64
  // bits.
  SIZE_T size = sizeof(DeviceBlock) + ((SIZE_T(extension_size) + 15) & ~SIZE_T(15));
  auto* block = static_cast<DeviceBlock*>(
      ObCreateObject(ObjectKind::Device, size, kDeviceTag, DestroyDevice));
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  PDEVICE_OBJECT device = &block->device;
  device->Type = IO_TYPE_DEVICE;
  device->Size = USHORT(sizeof(DEVICE_OBJECT) + extension_size);
  device->DriverObject = driver;
  device->DeviceType = device_type;
  device->Characteristics = characteristics;
  device->StackSize = 1;
  device->AlignmentRequirement = FILE_BYTE_ALIGNMENT;
  device->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
  // block + 1 is the first byte past DeviceBlock. Its alignas(16) makes the block size a multiple
  // of 16, so the extension starts at an aligned offset.
  device->DeviceExtension = extension_size ? static_cast<PVOID>(block + 1) : nullptr;
  device->DeviceObjectExtension = &block->private_part;
  block->private_part.Type = 13;
  block->private_part.Size = sizeof(DEVOBJ_EXTENSION);
  block->private_part.DeviceObject = device;
  if (HasVpb(device_type)) {
    device->SectorSize = 512;
    block->vpb.Type = IO_TYPE_VPB;
    block->vpb.Size = sizeof(VPB);
    block->vpb.RealDevice = device;
    device->Vpb = &block->vpb;
  }
  if (device_name && device_name->Buffer) {
    NTSTATUS status = ObInsertObjectName(device, FromUnicode(device_name), true);
    if (!NT_SUCCESS(status)) {
      // The driver reference is taken only further down. Clearing the pointer stops DestroyDevice
      // from dropping a reference that was never taken.
      device->DriverObject = nullptr;
      ObDereferenceObject(device);
      return status;
    }
    device->Flags |= DO_DEVICE_HAS_NAME;
  }
  ObReferenceObject(driver);  // dropped when the device's memory goes
  {
    IoState& s = State();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    // New devices go to the head, so the driver's list runs from newest to oldest.
    device->NextDevice = driver->DeviceObject;
    driver->DeviceObject = device;
  }
  *device_out = device;
  return STATUS_SUCCESS;
}

// Takes the device out of every list and chain link below it at once, but its memory goes only
// with the last reference. Open file objects and a device attached on top each hold one, so the
// object can outlive this call.
void IoDeleteDevice(PDEVICE_OBJECT device) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "IoDeleteDevice");
  if (!device || device->Type != IO_TYPE_DEVICE) BugCheck("IoDeleteDevice: not a device object");
  IoState& s = State();
  {
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (device->DeviceObjectExtension->ExtensionFlags & DOE_DELETE_PENDING) {
      BugCheck("IoDeleteDevice: the device was deleted already");
    }
    device->DeviceObjectExtension->ExtensionFlags |= DOE_DELETE_PENDING;
    // Walks the addresses of the links, not the devices, so removing the head needs no special
    // case: link then points at the driver's own DeviceObject field.
    for (PDEVICE_OBJECT* link = &device->DriverObject->DeviceObject; *link;
         link = &(*link)->NextDevice) {
      if (*link == device) {
        *link = device->NextDevice;
        break;
      }
    }
    device->NextDevice = nullptr;
    // Needed because the shutdown list holds no reference; an entry left here would point to freed
    // memory.
    s.shutdown.erase(std::remove(s.shutdown.begin(), s.shutdown.end(), device), s.shutdown.end());
  }
  IoTimerRemove(device);
  // A driver detaches before deleting; when it did not, the link below goes now.
  if (PDEVICE_OBJECT lower = device->DeviceObjectExtension->AttachedTo) IoDetachDevice(lower);
  ObRemoveObjectName(device);
  ObDereferenceObject(device);  // the creation reference
}

// Puts source on top of the chain that target belongs to, wherever target sits in it. Returns the
// device directly below source, the one to forward requests to, or null if source is already
// attached or the top device is going away.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "IoAttachDeviceToDeviceStack");
  IoState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  if (source->DeviceObjectExtension->AttachedTo) return nullptr;
  PDEVICE_OBJECT top = IoGetAttachedDevice(target);
  // Linking a device to itself would make IoGetAttachedDevice loop forever.
  if (top == source) return nullptr;
  if (top->DeviceObjectExtension->ExtensionFlags & (DOE_DELETE_PENDING | DOE_UNLOAD_PENDING)) {
    return nullptr;
  }
  ObReferenceObject(top);  // dropped by IoDetachDevice
  top->AttachedDevice = source;
  source->DeviceObjectExtension->AttachedTo = top;
  // A request sent to source needs one more location than one sent to the device below: on a top
  // device with StackSize 2, source gets 3.
  source->StackSize = CCHAR(top->StackSize + 1);
  // Alignment requirements are masks such as 0, 1, 3 and 7, so the larger value is the stricter
  // one and satisfies both devices.
  source->AlignmentRequirement = std::max(source->AlignmentRequirement, top->AlignmentRequirement);
  source->SectorSize = top->SectorSize;
  return top;
}

NTSTATUS IoAttachDevice(PDEVICE_OBJECT source, PUNICODE_STRING target_name,
                        PDEVICE_OBJECT* attached_device) {
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT top = nullptr;
  NTSTATUS status = IoGetDeviceObjectPointer(target_name, FILE_READ_ATTRIBUTES, &file, &top);
  if (!NT_SUCCESS(status)) return status;
  PDEVICE_OBJECT attached = IoAttachDeviceToDeviceStack(source, file->DeviceObject);
  // The attachment holds its own reference to the device below, so the file is no longer needed.
  // If this is the file's last reference, its cleanup and close go down the chain with source now
  // on top, so source must be ready for requests before this call.
  ObDereferenceObject(file);
  if (!attached) return STATUS_NO_SUCH_DEVICE;
  *attached_device = attached;
  return STATUS_SUCCESS;
}

// target is the lower device, the one returned by the attach, not the caller's own. With nothing
// attached the call does nothing.
void IoDetachDevice(PDEVICE_OBJECT target) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "IoDetachDevice");
  IoState& s = State();
  {
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    PDEVICE_OBJECT upper = target->AttachedDevice;
    if (!upper) return;
    upper->DeviceObjectExtension->AttachedTo = nullptr;
    target->AttachedDevice = nullptr;
  }
  // Drops the reference taken by the attach. This can be the last one, so it comes after the lock
  // is released and target must not be used afterwards.
  ObDereferenceObject(target);
}

// Takes no reference, so the result stays valid only while something else keeps it alive;
// IoGetAttachedDeviceReference is for callers that need to hold it.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT device) {
  IoState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  while (device->AttachedDevice) device = device->AttachedDevice;
  return device;
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device) {
  IoState& s = State();
  // Held across both the walk and the reference, so no other thread can change the chain between
  // the two.
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  PDEVICE_OBJECT top = IoGetAttachedDevice(device);
  ObReferenceObject(top);
  return top;
}

PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT file) {
  return IoGetAttachedDevice(file->DeviceObject);
}

namespace zhk::kernel {
namespace {

// Opens the device named `name` for a new file object (see IoGetDeviceObjectPointer), sending the
// create request with the share access and extended attributes given.
NTSTATUS OpenDeviceFile(PUNICODE_STRING name, ACCESS_MASK desired_access, USHORT share, PVOID ea,
                        ULONG ea_length, PFILE_OBJECT* file_out) {
  PVOID object = nullptr;
  std::u16string remaining;
  NTSTATUS status = ObLookupObject(FromUnicode(name), true, &object, &remaining);
  if (!NT_SUCCESS(status)) return status;
  if (ObKindOf(object) != ObjectKind::Device) {
    ObDereferenceObject(object);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  auto* device = static_cast<PDEVICE_OBJECT>(object);
  if ((device->Flags & DO_DEVICE_INITIALIZING) ||
      (device->DeviceObjectExtension->ExtensionFlags & (DOE_DELETE_PENDING | DOE_UNLOAD_PENDING))) {
    ObDereferenceObject(device);
    return STATUS_NO_SUCH_DEVICE;
  }
  // ReferenceCount counts successful opens, so an exclusive device admits one file object at a
  // time and refuses others until that one is freed.
  if ((device->Flags & DO_EXCLUSIVE) && device->ReferenceCount > 0) {
    ObDereferenceObject(device);
    return STATUS_ACCESS_DENIED;
  }
  auto* block = static_cast<FileBlock*>(
      ObCreateObject(ObjectKind::File, sizeof(FileBlock), kFileTag, DestroyFile, ReleaseFile));
  if (!block) {
    ObDereferenceObject(device);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  PFILE_OBJECT file = &block->file;
  file->Type = IO_TYPE_FILE;
  file->Size = CSHORT(sizeof(FILE_OBJECT));
  file->DeviceObject = device;  // takes over the lookup's reference
  file->Vpb = device->Vpb;
  // The part of the path beyond the device name becomes FileName, which tells the driver what is
  // being opened on the device. It is empty when the name is the device itself.
  block->file_name = new std::u16string(remaining);
  RtlInitUnicodeString(&file->FileName, block->file_name->c_str());
  file->ReadAccess = file->WriteAccess = TRUE;  // kernel callers have every right
  file->SharedRead = (share & FILE_SHARE_READ) != 0;
  file->SharedWrite = (share & FILE_SHARE_WRITE) != 0;
  status = SendFileRequest(file, IRP_MJ_CREATE, desired_access, share, ea, ea_length);
  if (!NT_SUCCESS(status)) {
    ObDereferenceObject(file);  // not opened: no close requests
    return status;
  }
  block->opened = true;
  // Paired with the decrement in FreeFile, which runs only when opened is set, so the two must
  // change together.
  InterlockedIncrement(&device->ReferenceCount);
  *file_out = file;
  return STATUS_SUCCESS;
}

}  // namespace
}  // namespace zhk::kernel

// Only the file object carries a reference for the caller, who dereferences it when done. The
// returned device is the top of the chain at this moment and has no reference of its own.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING name, ACCESS_MASK desired_access,
                                  PFILE_OBJECT* file_out, PDEVICE_OBJECT* device_out) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceObjectPointer");
  if (!name || !file_out || !device_out) return STATUS_INVALID_PARAMETER;
  PFILE_OBJECT file = nullptr;
  NTSTATUS status = OpenDeviceFile(name, desired_access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   0, &file);
  if (!NT_SUCCESS(status)) return status;
  *file_out = file;
  *device_out = IoGetRelatedDeviceObject(file);
  return STATUS_SUCCESS;
}

NTSTATUS ZwCreateFile(PHANDLE file_handle, ACCESS_MASK desired_access,
                      POBJECT_ATTRIBUTES object_attributes, PIO_STATUS_BLOCK io_status,
                      PLARGE_INTEGER allocation_size, ULONG file_attributes, ULONG share_access,
                      ULONG create_disposition, ULONG create_options, PVOID ea_buffer,
                      ULONG ea_length) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "ZwCreateFile");
  if (!file_handle || !object_attributes || !object_attributes->ObjectName || !io_status ||
      object_attributes->RootDirectory != nullptr || (ea_length != 0 && !ea_buffer)) {
    return STATUS_INVALID_PARAMETER;
  }
  // The three flags are 1, 2 and 4, so any value above 7 has an unknown bit set. The check also
  // makes the later cast to USHORT lossless.
  if (share_access > (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
    return STATUS_INVALID_PARAMETER;
  }
  // Names under the system root are handled apart and never reach the device lookup; only this
  // branch uses the disposition and create options.
  if (zhk::kernel::internal::IsSystemRootName(object_attributes->ObjectName)) {
    return zhk::kernel::internal::CreateSystemRootFile(zhk::kernel::KernelSystemRoot(), file_handle, desired_access,
                                                       object_attributes->ObjectName, io_status,
                                                       create_disposition, create_options);
  }
  PFILE_OBJECT file = nullptr;
  NTSTATUS status = OpenDeviceFile(object_attributes->ObjectName, desired_access,
                                   USHORT(share_access), ea_length ? ea_buffer : nullptr,
                                   ea_length, &file);
  io_status->Status = status;
  // SendFileRequest asks for FILE_OPEN whatever the disposition, so FILE_OPENED is the one success
  // result here.
  io_status->Information = NT_SUCCESS(status) ? FILE_OPENED : 0;
  if (!NT_SUCCESS(status)) return status;
  *file_handle = ObInsertHandle(file);  // the handle takes over the open's reference
  return STATUS_SUCCESS;
}

// OBJ_PERMANENT keeps the link in the namespace after its only handle is closed below;
// IoDeleteSymbolicLink removes it.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link_name, PUNICODE_STRING target_name) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "IoCreateSymbolicLink");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, link_name, OBJ_PERMANENT | OBJ_CASE_INSENSITIVE, nullptr,
                             nullptr);
  HANDLE handle = nullptr;
  NTSTATUS status = ZwCreateSymbolicLinkObject(&handle, SYMBOLIC_LINK_ALL_ACCESS, &oa, target_name);
  if (NT_SUCCESS(status)) ZwClose(handle);
  return status;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link_name) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "IoDeleteSymbolicLink");
  PVOID object = nullptr;
  // Passing false here, where OpenDeviceFile passes true, is meant to yield the link itself and
  // not its target; the kind check below rejects anything else.
  NTSTATUS status = ObLookupObject(FromUnicode(link_name), false, &object);
  if (!NT_SUCCESS(status)) return status;
  if (ObKindOf(object) != ObjectKind::SymbolicLink) {
    ObDereferenceObject(object);
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  // Takes away the permanence given at creation, so the link can go once its last reference is
  // dropped.
  ObMakeTemporaryObject(object);
  ObDereferenceObject(object);
  return STATUS_SUCCESS;
}

NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT device) {
  IoState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  // Removing an earlier entry first keeps each device listed once. Registering A, B and then A
  // again gives the order A, B. No reference is taken, so IoDeleteDevice must clear the entry.
  s.shutdown.erase(std::remove(s.shutdown.begin(), s.shutdown.end(), device), s.shutdown.end());
  s.shutdown.insert(s.shutdown.begin(), device);
  device->Flags |= DO_SHUTDOWN_REGISTERED;
  return STATUS_SUCCESS;
}

void IoUnregisterShutdownNotification(PDEVICE_OBJECT device) {
  IoState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  s.shutdown.erase(std::remove(s.shutdown.begin(), s.shutdown.end(), device), s.shutdown.end());
  device->Flags &= ~DO_SHUTDOWN_REGISTERED;
}

// Hands out the shared structure itself, not a copy. The pointer stays valid for the life of the
// process, but callers use it without the state lock.
PCONFIGURATION_INFORMATION IoGetConfigurationInformation() { return &State().config; }
