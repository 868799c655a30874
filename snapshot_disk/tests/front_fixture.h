// Test fixture of the driver's front end: a kernel in this process with the driver loaded, doubles
// of the layers the front end calls (tests/front_fixture.cpp), and helpers that make pools,
// virtual disks and partitions the way the pool operations would.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kernel/disk.h"
#include "kernel/kernel.h"
#include "snapshot_disk/core/tests/device_fixture.h"
#include "snapshot_disk/front/ql_driver.h"
#include "snapshot_disk/front/ql_engine.h"
#include "snapshot_disk/front/ql_mgmtops.h"

namespace fronttest {

// ---- Doubles of the map engine ------------------------------------------------------------------------

struct EngineDouble {
  std::mutex mu;
  // mapStartIo: with `hold` the request is only recorded (the test completes it with
  // CompleteHeld); otherwise it is served at once from `storage` of its disk.
  bool hold = false;
  std::vector<PIRP> started;
  std::map<const QLUCB*, std::vector<UCHAR>> storage;
  ULONG serve_failures = 0;  // the next n served requests fail with STATUS_DEVICE_OFF_LINE
  // shoplistEntryPost of the pool-bind thread: recorded, or with `run_posted` run at once as the
  // driver runs it.
  std::vector<PIRP> posted;
  bool run_posted = false;
};
EngineDouble& Engine();
void ResetEngine();
// Runs the transfers that shoplistEntryPost recorded, as the pool-bind thread does; answers how many
// it ran.
size_t RunPosted();
// Completes a request that mapStartIo held: counters, context release, then completion.
void CompleteHeld(PIRP irp, NTSTATUS status, ULONG_PTR information);
// The test program replaces the completions of the management operations (QlPoolBindComplete,
// QlManagementOperationComplete) with recording doubles (front_fixture.cpp). While this is
// true they also hand the call on to the driver's own completions (QlFinishPoolBind,
// QlFinishManagementOperation), so that requests complete as they do in the driver.
bool& ForwardCompletions();

// ---- Requests ---------------------------------------------------------------------------------------

struct Result {
  NTSTATUS returned = STATUS_SUCCESS;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
};

Result Control(PDEVICE_OBJECT device, ULONG code, void* in, ULONG in_length, void* out,
               ULONG out_length, KPROCESSOR_MODE mode = KernelMode);
Result Transfer(PDEVICE_OBJECT device, UCHAR major, LONGLONG offset, void* buffer, ULONG length);

// A management request of operation `op` (version 1) with a zero payload.
QlMgmtRequest MakeRequest(ULONG op);
// Sends `request` to the control device (440 bytes in and out); the answer replaces it.
Result SendMgmt(QlMgmtRequest* request, KPROCESSOR_MODE mode = KernelMode);

// Caller buffers named by 32-bit cookies, carried beside the requests as the kernel host carries a
// user-mode caller's: every request that Control and SendMgmt build carries the buffers registered
// since the last ClearCallerBuffers (at most four; the oldest goes first). Answers the cookie to put
// into the request.
ULONG RegisterCallerBuffer(void* buffer, ULONG length);
void ClearCallerBuffers();

// A name-table entry as a test describes it.
struct TestName {
  CHAR Name[33];
  ULONG FamilyNumber;
  ULONG SnapshotNumber;     // 0 for the virtual disk
  ULONG SizeSectors;        // virtual disk: capacity; snapshot: sectors it owns alone
  LONGLONG CreationTime;    // FILETIME
  UCHAR DriveLetter;        // 0 when none
};

// ---- The fixture --------------------------------------------------------------------------------------

// Loads the driver itself into the running kernel, with the map-engine double in front of its I/O
// path and no caller buffers; answers its driver object.
PDRIVER_OBJECT StartFrontDriver();

class FrontTest : public devtest::DeviceTest {
 protected:
  PDRIVER_OBJECT StartDriver() override { return StartFrontDriver(); }
  void ReleasePcbs() override;
  void TearDown() override;

  // Starts `count` disks of `unit_bytes` (their image paths in *paths), attaches the driver's filter
  // to each and reserves it for a pool (units[0] to units[count - 1]), and makes the offline pool
  // device `name` (*pool), whose stack is deep enough for the units. Fails fatally when a unit
  // cannot be attached.
  void StartPoolUnits(ULONG count, ULONGLONG unit_bytes, const char* name, std::vector<std::string>* paths,
                      QlUnitFilterExtension** units, QlPoolExtension** pool);
  // Hands a pool operation's context the device list of `units`: on each, the data follows the
  // `metadata` sectors (and one more) of its `unit_sectors`.
  static void GiveDeviceList(QLNT* context, const std::vector<QlUnitFilterExtension*>& units, ULONG metadata,
                             ULONG unit_sectors);
  // Gives a pool control block real name and family tables: `names` in order (replacing what the
  // table held), and the snapshot mask of a family. The fixture frees them.
  void SetNames(QLCB* pcb, const std::vector<TestName>& names);
  void SetFamilyMask(QLCB* pcb, ULONG family, ULONG mask);
};

// ---- A stand-in of the network-disk server driver ---------------------------------------------------------

// The standby controls it received: {control code, disk number}.
inline std::vector<std::pair<ULONG, ULONG>> g_standby;

inline NTSTATUS StandbyControl(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG disk = 0;
  if (stack->Parameters.DeviceIoControl.InputBufferLength == 4) {
    std::memcpy(&disk, irp->AssociatedIrp.SystemBuffer, 4);
  }
  g_standby.emplace_back(stack->Parameters.DeviceIoControl.IoControlCode, disk);
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}
inline NTSTATUS StandbyCreate(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}
// Driver entry of the stand-in: load it as "\Driver\KELO_Server".
inline NTSTATUS StandbyEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_CREATE] = StandbyCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = StandbyCreate;
  driver->MajorFunction[IRP_MJ_CLEANUP] = StandbyCreate;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = StandbyControl;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\KELO_Server");
  PDEVICE_OBJECT device = nullptr;
  return IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
}

}  // namespace fronttest
