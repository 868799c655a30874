// Devices, names, links, opening through the name space, drivers, timers and shutdown.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/strings.h"
#include "kernel/tests/io_test_util.h"

namespace zhk::kernel::iotest {
namespace {

// The tests drive the I/O manager through its kernel-style API and check statuses, reference
// counts and the contents of the name space. Most give MakeDevice a per-device request handler or
// a null one, then open the device by name and follow the create, cleanup and close requests that
// the open and its release send. Others load a driver whose entry routine builds its own devices,
// so that failed loading, timers and shutdown can be watched. The fixture supplies the driver that
// owns directly made devices and the baseline that a shutdown must return to. Order matters
// throughout, because names, handles and references end at different moments and the checks sit
// between those moments.
std::vector<std::u16string> Names(const char16_t* directory) {
  std::vector<NameSpaceEntry> entries;
  EXPECT_EQ(QueryNameSpaceDirectory(directory, &entries), STATUS_SUCCESS);
  std::vector<std::u16string> names;
  for (auto& e : entries) names.push_back(e.name + u":" + e.type);
  return names;
}

// The open resolves the name to the bottom device, but requests enter at the top of its stack. The
// filter logs each request before passing it down, so both logs must end up equal.
TEST_F(IoTest, FilterAboveANamedDeviceGetsWhatIsSentToTheName) {
  std::vector<std::string> filter_log, bottom_log;
  // The inner lambda copies the log pointer, so it stays valid after this call returns, but the
  // vector it points to must outlive the handler.
  auto record = [](std::vector<std::string>* log) {
    return [log](PDEVICE_OBJECT, PIRP irp) {
      UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
      log->push_back(major == IRP_MJ_CREATE    ? "create"
                     : major == IRP_MJ_CLEANUP ? "cleanup"
                     : major == IRP_MJ_CLOSE   ? "close"
                                               : "other");
    };
  };
  auto bottom_record = record(&bottom_log);
  auto filter_record = record(&filter_log);
  PDEVICE_OBJECT bottom = MakeDevice(u"\\Device\\Quillet0", [&](PDEVICE_OBJECT d, PIRP irp) {
    bottom_record(d, irp);
    return Complete(irp, STATUS_SUCCESS);
  });
  // The filter completes nothing itself; the status a caller sees is the one the bottom handler
  // set.
  PDEVICE_OBJECT filter = MakeDevice(nullptr, [&](PDEVICE_OBJECT d, PIRP irp) {
    filter_record(d, irp);
    return PassDown(d, irp);
  });
  UNICODE_STRING link = U(u"\\DosDevices\\QUILLET"), target = U(u"\\Device\\Quillet0");
  ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
  // Attaching must come before the open, since the open returns whatever device is on top of the
  // stack at that time.
  Attach(filter, bottom);

  // Looked up through the link, without case.
  UNICODE_STRING name = U(u"\\DosDevices\\quillet");
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT top = nullptr;
  ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &top), STATUS_SUCCESS);
  EXPECT_EQ(top, filter);
  // The file object stays tied to the device that owns the name, and the open is counted there,
  // even though the caller is told to send requests to the filter.
  EXPECT_EQ(file->DeviceObject, bottom);
  EXPECT_EQ(bottom->ReferenceCount, 1);

  IO_STATUS_BLOCK iosb{};
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIRP irp =
      IoBuildDeviceIoControlRequest(0x88882004, top, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
  // The bottom handler completes the request inside this call, so the result is not pending and
  // the event needs no wait. The event and status block are locals and would otherwise have to
  // stay alive until completion.
  ASSERT_EQ(IoCallDriver(top, irp), STATUS_SUCCESS);

  // The caller holds a reference on the file only, not on the returned device. Dropping it is what
  // sends cleanup and then close down the stack.
  ObDereferenceObject(file);
  EXPECT_EQ(bottom->ReferenceCount, 0);
  // "create" comes from the open, "other" from the device control request, and the last two from
  // releasing the file.
  const std::vector<std::string> expected{"create", "other", "cleanup", "close"};
  EXPECT_EQ(filter_log, expected);
  EXPECT_EQ(bottom_log, expected);

  // The argument is the lower device, the one that was attached to, not the filter being removed.
  IoDetachDevice(bottom);
  EXPECT_EQ(IoGetAttachedDevice(bottom), bottom);
  ASSERT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
  // Only the link was deleted. The device still exists under its own name, yet a lookup through
  // the link must now fail.
  EXPECT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &top),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(IoTest, AttachByNameAndDeleteBelowAnAttachedDevice) {
  PDEVICE_OBJECT disk = MakeDevice(u"\\Device\\Disk", nullptr, FILE_DEVICE_DISK, DO_DIRECT_IO);
  PDEVICE_OBJECT upper = MakeDevice(nullptr, nullptr);
  UNICODE_STRING name = U(u"\\Device\\disk");
  PDEVICE_OBJECT attached = nullptr;
  // The name differs from the created one in case, and the call hands back the device it resolved
  // to.
  ASSERT_EQ(IoAttachDevice(upper, &name, &attached), STATUS_SUCCESS);
  EXPECT_EQ(attached, disk);
  EXPECT_EQ(IoGetAttachedDevice(disk), upper);
  // The attached device needs one stack location more than the one below it: 1 for the disk plus 1
  // gives 2. The sector size is likewise that of the disk.
  EXPECT_EQ(upper->StackSize, 2);
  EXPECT_EQ(upper->SectorSize, 512);
  EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, disk), nullptr);  // attached already
  // The disk goes away under the filter: its name at once, its memory once the filter detaches.
  IoDeleteDevice(disk);
  PFILE_OBJECT file;
  PDEVICE_OBJECT device;
  EXPECT_EQ(IoGetDeviceObjectPointer(&name, 0, &file, &device), STATUS_OBJECT_NAME_NOT_FOUND);
  // The name is already gone, but one reference remains because a device is still attached above.
  // The pointer may be used here and no longer after the detach.
  EXPECT_EQ(ObPointerCount(disk), 1);
  IoDetachDevice(disk);
}

TEST_F(IoTest, OpeningFailsForDevicesThatCannotBeOpened) {
  PDEVICE_OBJECT refusing = MakeDevice(u"\\Device\\Refusing", [](PDEVICE_OBJECT, PIRP irp) {
    return Complete(irp, STATUS_DEVICE_OFF_LINE);
  });
  PDEVICE_OBJECT starting = MakeDevice(u"\\Device\\Starting", nullptr);
  // The flag is set by hand to put the device back into the state in which opens are turned away.
  starting->Flags |= DO_DEVICE_INITIALIZING;
  MakeDevice(u"\\Device\\Exclusive", nullptr, FILE_DEVICE_UNKNOWN, 0, TRUE);
  (void)refusing;

  // Where the lookup fails decides the status. With "\Device\Missing" only the last part is
  // absent, giving name not found; with "\Nowhere\Missing" a directory on the way is absent,
  // giving path not found. A path without a leading backslash is a syntax error, while a doubled
  // backslash leaves an empty part and makes the name invalid.
  struct Case {
    const char16_t* name;
    NTSTATUS status;
  } cases[] = {
      {u"\\Device\\Refusing", STATUS_DEVICE_OFF_LINE},  // the create request's own status
      {u"\\Device\\Starting", STATUS_NO_SUCH_DEVICE},   // still initializing
      {u"\\Device", STATUS_OBJECT_TYPE_MISMATCH},       // a directory
      {u"\\Device\\Missing", STATUS_OBJECT_NAME_NOT_FOUND},
      {u"\\Nowhere\\Missing", STATUS_OBJECT_PATH_NOT_FOUND},
      {u"Device\\Refusing", STATUS_OBJECT_PATH_SYNTAX_BAD},
      {u"\\Device\\\\Refusing", STATUS_OBJECT_NAME_INVALID},
  };
  // The name is printed on a mismatch, since every case fails on the same source line.
  for (const Case& c : cases) {
    UNICODE_STRING name = U(c.name);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device), c.status)
        << zhk::ToUtf8(c.name);
  }
  // An exclusive device opens once.
  UNICODE_STRING name = U(u"\\Device\\Exclusive");
  PFILE_OBJECT first = nullptr, second = nullptr;
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &first, &device), STATUS_SUCCESS);
  EXPECT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &second, &device),
            STATUS_ACCESS_DENIED);
  // Releasing the first file ends the exclusive hold. Without this the open below would be denied
  // like the one above.
  ObDereferenceObject(first);
  ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &second, &device), STATUS_SUCCESS);
  ObDereferenceObject(second);
}

TEST_F(IoTest, NameSpaceDirectoriesAndNames) {
  // A permanent directory outlives its handle; a temporary one goes with it.
  UNICODE_STRING disk_dir = U(u"\\Device\\Harddisk3"), temp_dir = U(u"\\Device\\Scratch");
  OBJECT_ATTRIBUTES oa;
  HANDLE permanent = nullptr, temporary = nullptr, again = nullptr;
  InitializeObjectAttributes(&oa, &disk_dir, OBJ_PERMANENT | OBJ_CASE_INSENSITIVE, nullptr,
                             nullptr);
  ASSERT_EQ(ZwCreateDirectoryObject(&permanent, DIRECTORY_ALL_ACCESS, &oa), STATUS_SUCCESS);
  // Without OBJ_OPENIF an existing name is an error, even for a directory of the same type.
  EXPECT_EQ(ZwCreateDirectoryObject(&again, DIRECTORY_ALL_ACCESS, &oa),
            STATUS_OBJECT_NAME_COLLISION);
  oa.Attributes |= OBJ_OPENIF;
  // With OBJ_OPENIF the existing directory is opened. The status is informational rather than an
  // error, so the handle is real and has to be closed as well.
  ASSERT_EQ(ZwCreateDirectoryObject(&again, DIRECTORY_ALL_ACCESS, &oa), STATUS_OBJECT_NAME_EXISTS);
  ZwClose(again);
  ZwClose(permanent);
  InitializeObjectAttributes(&oa, &temp_dir, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  ASSERT_EQ(ZwCreateDirectoryObject(&temporary, DIRECTORY_ALL_ACCESS, &oa), STATUS_SUCCESS);
  // The comparison covers order too: the entries must come back as listed here.
  EXPECT_EQ(Names(u"\\Device"),
            (std::vector<std::u16string>{u"Harddisk3:Directory", u"Scratch:Directory"}));
  ZwClose(temporary);
  EXPECT_EQ(Names(u"\\Device"), (std::vector<std::u16string>{u"Harddisk3:Directory"}));

  // Devices in it, with and without case; a name collision; a missing directory.
  PDEVICE_OBJECT partition0 =
      MakeDevice(u"\\Device\\Harddisk3\\Partition0", nullptr, FILE_DEVICE_DISK);
  ASSERT_NE(partition0, nullptr);
  // The first name differs from the existing device only in case, so it must collide. The second
  // names a directory that was never created, and creating a device does not create its parents.
  UNICODE_STRING same = U(u"\\DEVICE\\HARDDISK3\\PARTITION0"),
                 lost = U(u"\\Device\\Harddisk4\\Partition0");
  PDEVICE_OBJECT device = nullptr;
  EXPECT_EQ(IoCreateDevice(driver_, 0, &same, FILE_DEVICE_DISK, 0, FALSE, &device),
            STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(IoCreateDevice(driver_, 0, &lost, FILE_DEVICE_DISK, 0, FALSE, &device),
            STATUS_OBJECT_PATH_NOT_FOUND);
  // Disk devices have a volume parameter block, others none.
  ASSERT_NE(partition0->Vpb, nullptr);
  // The block points back to the disk itself, and nothing has mounted a volume on it yet.
  EXPECT_EQ(partition0->Vpb->RealDevice, partition0);
  EXPECT_EQ(partition0->Vpb->Flags & VPB_MOUNTED, 0);
  EXPECT_EQ(MakeDevice(nullptr, nullptr)->Vpb, nullptr);

  UNICODE_STRING link = U(u"\\DosDevices\\PhysicalDrive3");
  ASSERT_EQ(IoCreateSymbolicLink(&link, &same), STATUS_SUCCESS);
  EXPECT_EQ(IoCreateSymbolicLink(&link, &same), STATUS_OBJECT_NAME_COLLISION);
  std::u16string target;
  EXPECT_EQ(QuerySymbolicLink(u"\\??\\physicaldrive3", &target), STATUS_SUCCESS);
  // The link keeps its target as the text it was given, so the upper-case spelling comes back
  // rather than the device's own.
  EXPECT_EQ(target, u"\\DEVICE\\HARDDISK3\\PARTITION0");
  std::vector<NameSpaceEntry> dos;
  ASSERT_EQ(QueryNameSpaceDirectory(u"\\DosDevices", &dos), STATUS_SUCCESS);
  ASSERT_EQ(dos.size(), 1u);
  EXPECT_EQ(dos[0].link_target, target);

  // Deleting the device takes its name away; the directory stays until made temporary.
  IoDeleteDevice(partition0);
  EXPECT_TRUE(Names(u"\\Device\\Harddisk3").empty());
  InitializeObjectAttributes(&oa, &disk_dir, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  // The earlier handle was closed, and making an object temporary works through a handle, so the
  // directory is opened again first.
  ASSERT_EQ(ZwOpenDirectoryObject(&permanent, DIRECTORY_ALL_ACCESS, &oa), STATUS_SUCCESS);
  EXPECT_EQ(ZwMakeTemporaryObject(permanent), STATUS_SUCCESS);
  EXPECT_EQ(Names(u"\\Device").size(), 1u);  // the handle still holds the name
  // With the permanent mark gone, this last handle is all that holds the name, so closing it
  // empties \Device.
  ZwClose(permanent);
  EXPECT_TRUE(Names(u"\\Device").empty());
}

TEST_F(IoTest, DriverEntryFailureTakesItsDevicesAlong) {
  NTSTATUS status = STATUS_SUCCESS;
  PDRIVER_OBJECT failed = LoadDriver(
      u"\\Driver\\Broken",
      [](PDRIVER_OBJECT driver, PUNICODE_STRING path) {
        // Length counts bytes, so it is divided by the character size. The service key ends in the
        // last part of the driver name, here "Broken".
        EXPECT_EQ(std::u16string(path->Buffer, path->Length / sizeof(WCHAR)),
                  u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Broken");
        PDEVICE_OBJECT device;
        UNICODE_STRING name = U(u"\\Device\\Broken");
        // The entry routine leaves this device behind when it fails; the checks after loading show
        // that the loader removes it together with its name.
        IoCreateDevice(driver, 16, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
        return STATUS_UNSUCCESSFUL;
      },
      {}, &status);
  EXPECT_EQ(failed, nullptr);
  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
  std::vector<NameSpaceEntry> entries;
  ASSERT_EQ(QueryNameSpaceDirectory(u"\\Device", &entries), STATUS_SUCCESS);
  EXPECT_TRUE(entries.empty());
  ASSERT_EQ(QueryNameSpaceDirectory(u"\\Driver", &entries), STATUS_SUCCESS);
  // What remains is the fixture's own driver, so the failed one has lost its name as well.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, u"IoTest");
}

TEST_F(IoTest, TimerRunsOnTheTickWhileStarted) {
  PDEVICE_OBJECT device = MakeDevice(nullptr, nullptr);
  // The timer routine is passed as a plain function pointer, so its lambda cannot capture and
  // reports through statics instead.
  static int ticks;
  static PDEVICE_OBJECT seen_device;
  static PVOID seen_context;
  static KIRQL seen_irql;
  // Statics keep their values if the test is repeated in one process, so the count starts over
  // here.
  ticks = 0;
  int context = 0;
  ASSERT_EQ(IoInitializeTimer(
                device,
                [](PDEVICE_OBJECT d, PVOID c) {
                  ++ticks;
                  seen_device = d;
                  seen_context = c;
                  seen_irql = KeGetCurrentIrql();
                },
                &context),
            STATUS_SUCCESS);
  // Initializing a timer does not start it, so this tick must not reach the routine.
  ManualTick();
  EXPECT_EQ(ticks, 0);
  IoStartTimer(device);
  ManualTick();
  ManualTick();
  EXPECT_EQ(ticks, 2);
  EXPECT_EQ(seen_device, device);
  EXPECT_EQ(seen_context, &context);
  EXPECT_EQ(seen_irql, DISPATCH_LEVEL);
  IoStopTimer(device);
  ManualTick();
  EXPECT_EQ(ticks, 2);
  IoStartTimer(device);
  // The device is deleted with its timer running. The next tick must not call the routine for a
  // device that is gone.
  IoDeleteDevice(device);
  ManualTick();
  EXPECT_EQ(ticks, 2);
}

TEST_F(IoTest, ShutdownNotifiesRegisteredDevicesNewestFirstThenUnloads) {
  // The driver's routines are plain function pointers and reach the local list through this static
  // pointer, which has to be set before the driver is loaded.
  static std::vector<std::string>* log;
  std::vector<std::string> events;
  log = &events;
  PDRIVER_OBJECT driver = LoadDriver(u"Notified", [](PDRIVER_OBJECT d, PUNICODE_STRING) {
    d->MajorFunction[IRP_MJ_SHUTDOWN] = [](PDEVICE_OBJECT device, PIRP irp) {
      log->push_back("shutdown " + std::to_string(*static_cast<int*>(device->DeviceExtension)));
      return Complete(irp, STATUS_SUCCESS);
    };
    // Each deletion unlinks the device from the driver's list, so the head moves on until it is
    // null and the loop ends.
    d->DriverUnload = [](PDRIVER_OBJECT dr) {
      log->push_back("unload");
      while (dr->DeviceObject) IoDeleteDevice(dr->DeviceObject);
    };
    for (int i = 1; i <= 2; ++i) {
      PDEVICE_OBJECT device;
      // The extension has room for one int, which holds the device's number so that the shutdown
      // handler can tell the two apart.
      IoCreateDevice(d, sizeof(int), nullptr, FILE_DEVICE_DISK, 0, FALSE, &device);
      *static_cast<int*>(device->DeviceExtension) = i;
      IoRegisterShutdownNotification(device);
    }
    return STATUS_SUCCESS;
  });
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(IoGetConfigurationInformation()->DiskCount, 0u);
  IoGetConfigurationInformation()->DiskCount += 2;
  EXPECT_EQ(KernelShutdown(), baseline_);
  // Devices register as 1 and then 2, so notification runs 2 and then 1. Unload comes last, as the
  // handlers need the devices and their extensions until then.
  EXPECT_EQ(events, (std::vector<std::string>{"shutdown 2", "shutdown 1", "unload"}));
}

TEST_F(IoTest, ShutdownFreesWhatIsStillReferenced) {
  MakeDevice(u"\\Device\\Kept", nullptr);
  UNICODE_STRING name = U(u"\\Device\\Kept"), dir = U(u"\\Device\\Open");
  PFILE_OBJECT file;
  PDEVICE_OBJECT device;
  ASSERT_EQ(IoGetDeviceObjectPointer(&name, 0, &file, &device), STATUS_SUCCESS);  // never dropped
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &dir, 0, nullptr, nullptr);
  HANDLE handle = nullptr;
  ASSERT_EQ(ZwCreateDirectoryObject(&handle, DIRECTORY_ALL_ACCESS, &oa), STATUS_SUCCESS);
  // Neither the open file nor the directory handle is released first, yet shutdown must still come
  // back to the baseline.
  EXPECT_EQ(KernelShutdown(), baseline_);
  // The handle outlived its kernel: closing it now touches nothing, even in a new kernel.
  KernelStartup();
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

TEST_F(IoTest, ZwCreateFileCarriesShareAndAttributesAndAnswersAFileHandle) {
  struct Seen {
    USHORT share = 0;
    std::string ea;
    int creates = 0;
    int closes = 0;
  } seen;
  // The handler captures locals by reference, so they must stay alive for as long as the device
  // can receive requests.
  PDEVICE_OBJECT device = MakeDevice(u"\\Device\\EaTest", [&](PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (sp->MajorFunction == IRP_MJ_CREATE) {
      ++seen.creates;
      seen.share = sp->Parameters.Create.ShareAccess;
      // Extended attributes reach a create request in the system buffer; a null pointer there
      // means that none were passed.
      auto* ea = static_cast<PFILE_FULL_EA_INFORMATION>(irp->AssociatedIrp.SystemBuffer);
      seen.ea = ea ? std::string(ea->EaName, ea->EaNameLength) : "";
      if (seen.ea == "Refuse") return Complete(irp, STATUS_SHARING_VIOLATION);
    } else if (sp->MajorFunction == IRP_MJ_CLOSE) {
      ++seen.closes;
    }
    return Complete(irp, STATUS_SUCCESS);
  });
  // The alignment allows the cast to the attribute structure. The zero fill leaves the next-entry
  // offset at 0, marking a single entry, and the value length at 0.
  alignas(8) char buffer[64] = {};
  auto* ea = reinterpret_cast<PFILE_FULL_EA_INFORMATION>(buffer);
  ea->EaNameLength = 6;
  // Seven bytes are the six letters and a terminating zero, which the name length of 6 leaves out.
  std::memcpy(ea->EaName, "Accept", 7);
  UNICODE_STRING name = U(u"\\Device\\EaTest");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb{};
  HANDLE handle = nullptr;
  ASSERT_EQ(ZwCreateFile(&handle, GENERIC_READ | GENERIC_WRITE, &oa, &iosb, nullptr, 0, FILE_SHARE_READ,
                         FILE_OPEN, 0, ea, sizeof buffer),
            STATUS_SUCCESS);
  EXPECT_EQ(iosb.Information, FILE_OPENED);
  EXPECT_EQ(seen.share, FILE_SHARE_READ);
  EXPECT_EQ(seen.ea, "Accept");
  PVOID object = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, IoFileObjectType, KernelMode, &object, nullptr),
            STATUS_SUCCESS);
  auto* file = static_cast<PFILE_OBJECT>(object);
  EXPECT_EQ(file->DeviceObject, device);
  // Nothing is attached above the device, so the top of its stack is the device itself.
  EXPECT_EQ(IoGetRelatedDeviceObject(file), device);
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  EXPECT_EQ(seen.closes, 0);  // the reference keeps the file open
  ObDereferenceObject(file);
  EXPECT_EQ(seen.closes, 1);

  // A refused create answers the driver's status and leaves no handle or close behind.
  std::memcpy(ea->EaName, "Refuse", 7);
  handle = nullptr;
  EXPECT_EQ(ZwCreateFile(&handle, GENERIC_READ, &oa, &iosb, nullptr, 0, 0, FILE_OPEN, 0, ea, sizeof buffer),
            STATUS_SHARING_VIOLATION);
  EXPECT_EQ(iosb.Status, STATUS_SHARING_VIOLATION);
  EXPECT_EQ(handle, nullptr);
  // The count stays at 1 from the first file: a create that failed opened nothing, so no close may
  // follow.
  EXPECT_EQ(seen.closes, 1);
  UNICODE_STRING missing = U(u"\\Device\\NoSuch");
  // The attributes hold a pointer to the name, so replacing that pointer is enough to reuse them.
  oa.ObjectName = &missing;
  EXPECT_EQ(ZwCreateFile(&handle, GENERIC_READ, &oa, &iosb, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(IoTest, HandlesGiveObjectsWithAReference) {
  UNICODE_STRING dir = U(u"\\Device\\Held");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &dir, 0, nullptr, nullptr);
  HANDLE handle = nullptr;
  ASSERT_EQ(ZwCreateDirectoryObject(&handle, DIRECTORY_ALL_ACCESS, &oa), STATUS_SUCCESS);
  PVOID object = nullptr;
  // The handle is valid but names a directory, so asking for a file object fails on the type.
  EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, IoFileObjectType, KernelMode, &object, nullptr),
            STATUS_OBJECT_TYPE_MISMATCH);
  ASSERT_EQ(
      ObReferenceObjectByHandle(handle, 0, ObDirectoryObjectType, KernelMode, &object, nullptr),
      STATUS_SUCCESS);
  ZwClose(handle);  // the name goes with the last handle; the object stays referenced
  EXPECT_EQ(ObObjectName(object), u"");
  // The remaining reference is the one taken above, which the next line drops.
  EXPECT_EQ(ObPointerCount(object), 1);
  ObDereferenceObject(object);
  // A null type skips the type check, so the failure comes from the closed handle alone.
  EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &object, nullptr),
            STATUS_INVALID_HANDLE);

  // A system thread's handle gives its thread object, which can be waited on.
  HANDLE thread = nullptr;
  ASSERT_EQ(PsCreateSystemThread(
                &thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                [](PVOID) { PsTerminateSystemThread(STATUS_SUCCESS); }, nullptr),
            STATUS_SUCCESS);
  ASSERT_EQ(
      ObReferenceObjectByHandle(thread, SYNCHRONIZE, PsThreadType, KernelMode, &object, nullptr),
      STATUS_SUCCESS);
  // The wait below relies on the object reference, so the handle can be closed even if the thread
  // is still running.
  ZwClose(thread);
  // A thread object becomes signaled when its thread ends. The null timeout means the wait has no
  // limit.
  EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(object);
}

}  // namespace
}  // namespace zhk::kernel::iotest
