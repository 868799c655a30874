// The snapshot-disk driver in this process for the I/O benchmark.
#include "bench_driver.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "base/guid.h"
#include "base/strings.h"
#include "kernel/disk.h"
#include "kernel/kernel.h"
#include "registry/store.h"

namespace qlbench {
namespace {

// Runs the driver module inside the benchmark process and talks to it through device requests.
// Start brings up the kernel, attaches the unit images as local disks, loads the module and opens
// its control device; the management methods need that device, since they fill a request at fixed
// payload offsets and hand it to Send, and the answer comes back in the same buffer. OpenDisk goes
// round the control device and wraps a whole-disk device as a Target whose reads and writes pass
// through Transfer. Each such target holds a file object of its own, which Stop does not release.
QlMgmtRequest MakeRequest(ULONG op) { return QlMakeMgmtRequest(op); }

// Copies at most QL_NAME_SLOT - 1 bytes, cutting a longer name without notice, and strncpy zeroes
// the rest of that range. The slot's last byte is not written here, so a name that fills the slot
// ends only if that byte was zero before.
void PutName(QlMgmtRequest* request, ULONG offset, const char* name) {
  std::strncpy(reinterpret_cast<char*>(request->payload + offset), name, QL_NAME_SLOT - 1);
}

// Opens a device by name; answers its top device and keeps the file object that holds it open.
NTSTATUS OpenDevice(const std::u16string& path, PFILE_OBJECT* file, PDEVICE_OBJECT* device) {
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, path.c_str());
  return IoGetDeviceObjectPointer(&name, FILE_READ_DATA | FILE_WRITE_DATA, file, device);
}

// One transfer to a device, waited for.
NTSTATUS Transfer(PDEVICE_OBJECT device, UCHAR major, uint64_t offset, void* buffer, uint32_t length) {
  // The event and the status block live on this stack frame while the driver may still write to
  // them, so the function must not return before the request has completed.
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(offset);
  PIRP irp = IoBuildSynchronousFsdRequest(major, device, buffer, length, &at, &event, &iosb);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = IoCallDriver(device, irp);
  // A pending request has no result yet: its real status arrives in iosb once the event is
  // signalled. Any other return value is already final.
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  // A success that moved fewer bytes than asked counts as a failure, so callers never have to look
  // for short transfers.
  if (NT_SUCCESS(status) && iosb.Information != length) status = STATUS_DATA_ERROR;
  return status;
}

// A virtual disk or snapshot through its whole-disk device.
class DiskTarget : public Target {
 public:
  // Takes over the caller's reference on the file object.
  DiskTarget(PFILE_OBJECT file, PDEVICE_OBJECT device) : file_(file), device_(device) {}
  // The file reference is what keeps the device open; device_ carries no reference of its own and
  // must not be used after this.
  ~DiskTarget() override { ObDereferenceObject(file_); }
  bool Read(uint64_t offset, void* buffer, uint32_t length) override {
    return Check(Transfer(device_, IRP_MJ_READ, offset, buffer, length), "read", offset);
  }
  bool Write(uint64_t offset, const void* buffer, uint32_t length) override {
    // The request builder takes one non-const pointer for both directions; for a write the buffer
    // is only the source of the data.
    return Check(Transfer(device_, IRP_MJ_WRITE, offset, const_cast<void*>(buffer), length), "write", offset);
  }

 private:
  static bool Check(NTSTATUS status, const char* what, uint64_t offset) {
    if (NT_SUCCESS(status)) return true;
    std::fprintf(stderr, "virtual-disk %s at %llu failed: status 0x%08X\n", what, (unsigned long long)offset,
                 unsigned(status));
    return false;
  }
  PFILE_OBJECT file_;
  PDEVICE_OBJECT device_;
};

}  // namespace

DriverBench::~DriverBench() { Stop(); }

bool DriverBench::Start(const std::string& module_path, const std::vector<std::string>& unit_images) {
  // No node: the error log stays in memory and no registry of a node on this machine is touched.
  zhk::registry::SetNodeStore(nullptr);
  zhk::kernel::KernelStartup({});
  // Set before the steps that can fail, so that after a false return Stop or the destructor still
  // shuts the kernel down.
  running_ = true;
  // The local disks complete as in a node's kernel host.
  zhk::kernel::SetLocalDiskCompletion(zhk::kernel::DiskCompletion::kInlineAtPassive);
  std::vector<zhk::kernel::LocalDiskImage> images;
  // The position in the list becomes the disk number. CreatePool, UnitRequests and UnitFlushes
  // count on this when they address units as 0 to units - 1.
  for (size_t i = 0; i < unit_images.size(); ++i) images.push_back({ULONG(i), unit_images[i]});
  NTSTATUS status = zhk::kernel::StartLocalDisks(images);
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "the unit images did not start as local disks: status 0x%08X\n", unsigned(status));
    return false;
  }
  // The module stays loaded until the process ends: the kernel may still name its code.
  module_ = dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module_ == nullptr) {
    const char* why = dlerror();
    std::fprintf(stderr, "cannot load the driver module %s: %s\n", module_path.c_str(), why ? why : "?");
    return false;
  }
  auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(module_, "DriverEntry"));
  if (entry == nullptr) {
    std::fprintf(stderr, "%s has no DriverEntry\n", module_path.c_str());
    return false;
  }
  if (zhk::kernel::LoadDriver(u"\\Driver\\QlDriver", entry, {}, &status) == nullptr) {
    std::fprintf(stderr, "DriverEntry failed: status 0x%08X\n", unsigned(status));
    return false;
  }
  // Opened by name, so this has to follow LoadDriver: the driver's own start-up must have made the
  // device first.
  status = OpenDevice(u"\\Device\\QLDRIVER", &control_file_, &control_);
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "cannot open the control device: status 0x%08X\n", unsigned(status));
    return false;
  }
  return true;
}

void DriverBench::Stop() {
  // Makes a second call harmless, which matters because the destructor calls Stop again after an
  // explicit one.
  if (!running_) return;
  // The reference goes back while the kernel is still running. The pointer is null when Start
  // failed before it opened the control device.
  if (control_file_ != nullptr) ObDereferenceObject(control_file_);
  control_file_ = nullptr;
  control_ = nullptr;
  // What the kernel reports as left over in pool says nothing about the figures.
  (void)zhk::kernel::KernelShutdown();
  running_ = false;
}

ULONG DriverBench::Send(QlMgmtRequest* request) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // The same buffer serves as input and output, so the driver's answer overwrites the request and
  // callers read their results from the payload they sent.
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_QL_MANAGEMENT, control_, request, sizeof *request, request,
                                           sizeof *request, FALSE, &event, &iosb);
  if (irp == nullptr) {
    std::fprintf(stderr, "no request for operation %u\n", unsigned(request->operation));
    return QL_STATUS_ONE;
  }
  NTSTATUS status = IoCallDriver(control_, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  // Only a full-size answer is accepted; with anything shorter the status word in the buffer might
  // still be the one that was sent.
  if (!NT_SUCCESS(status) || iosb.Information != sizeof *request) {
    std::fprintf(stderr, "operation %u: the request failed with status 0x%08X\n", unsigned(request->operation),
                 unsigned(status));
    return QL_STATUS_ONE;
  }
  // This is the driver's verdict on the operation, separate from the I/O status checked above: a
  // request can travel without error and still be refused.
  return request->status;
}

// Reserves every unit with a request of its own while gathering the unit records for the one
// request that creates the pool. The first nonzero status ends the call, so the pool request goes
// out only when all reservations succeeded.
ULONG DriverBench::CreatePool(const char* pool, ULONG units, ULONG segment_sectors) {
  QlMgmtRequest request = MakeRequest(QlOpCreatePool);
  for (ULONG unit = 0; unit < units; ++unit) {
    QlMgmtRequest reserve = MakeRequest(QlOpReserveStorageUnit);
    QlPayloadPutUlong(reserve.payload, qlpayload::kUnitRecord + offsetof(storageinfo, gsiUnitNumber), unit);
    if (ULONG status = Send(&reserve)) return status;
    storageinfo info{};
    info.gsiVersion = 1;
    info.gsiUnitId = zhk::CreateGuid();
    info.gsiUnitNumber = unit;
    info.gsiUnitType = 1;
    // Records lie back to back: unit 2 starts at kUnits plus twice the record size. The number of
    // units is not checked against the payload's room, so the caller has to keep it within that.
    std::memcpy(request.payload + qlpayload::kUnits + unit * sizeof info, &info, sizeof info);
  }
  PutName(&request, qlpayload::kPoolName, pool);
  QlPayloadPutUlong(request.payload, qlpayload::kUnitCount, units);
  QlPayloadPutUlong(request.payload, qlpayload::kSegmentSize, segment_sectors);
  QlPayloadPutUlong(request.payload, qlpayload::kPoolFlags, 2);  // a creation, as the API library sends it
  GUID pool_id = zhk::CreateGuid();
  std::memcpy(request.payload + qlpayload::kPoolGuid, &pool_id, sizeof pool_id);
  return Send(&request);
}

ULONG DriverBench::CreateDisk(const char* pool, const char* disk, uint64_t bytes) {
  QlMgmtRequest request = MakeRequest(QlOpCreatePrimaryDisk);
  PutName(&request, qlpayload::kPoolName, pool);
  PutName(&request, qlpayload::kDiskName, disk);
  // The capacity travels in 512-byte sectors: 1 MiB becomes 2048. A remainder below one sector is
  // dropped.
  QlPayloadPutUlonglong(request.payload, qlpayload::kCapacity, bytes / 512);
  return Send(&request);
}

ULONG DriverBench::CreateSnapshot(const char* pool, const char* parent, const char* snapshot) {
  QlMgmtRequest request = MakeRequest(QlOpCreateSnap);
  PutName(&request, qlpayload::kPoolName, pool);
  PutName(&request, qlpayload::kDiskName, parent);
  // The parent takes the disk-name slot and the new snapshot the third one; swapping them would
  // ask for a snapshot of a disk by the wrong name.
  PutName(&request, qlpayload::kThirdName, snapshot);
  QlPayloadPutUlong(request.payload, qlpayload::kSnapOption, 0);
  return Send(&request);
}

ULONG DriverBench::MapLetter(const char* pool, const char* disk, char letter) {
  QlMgmtRequest request = MakeRequest(QlOpMapDisk);
  PutName(&request, qlpayload::kPoolName, pool);
  PutName(&request, qlpayload::kDiskName, disk);
  // Here the third-name slot carries a single character and not a string, so PutName is not used.
  request.payload[qlpayload::kThirdName] = UCHAR(letter);
  return Send(&request);
}

// The number is copied out of the payload whatever the status is, so it means something only when
// the return value reports success.
ULONG DriverBench::DiskNumber(const char* pool, const char* disk, ULONG type, ULONG* number) {
  QlMgmtRequest request = MakeRequest(QlOpGetResourceInfo);
  PutName(&request, qlpayload::kResource + qlresource::kPoolName, pool);
  PutName(&request, qlpayload::kResource + qlresource::kResourceName, disk);
  QlPayloadPutUlong(request.payload, qlpayload::kResource + qlresource::kType, type);
  ULONG status = Send(&request);
  *number = QlPayloadGetUlong(request.payload, qlpayload::kResource + offsetof(_qlgetresource, geql) +
                                                   offsetof(snapinfo, gsnpiUnitNumber));
  return status;
}

ULONG DriverBench::Stats(const char* pool, _qlgetpoolstats* stats) {
  QlMgmtRequest request = MakeRequest(QlOpGetStats);
  PutName(&request, qlpayload::kPoolName, pool);
  ULONG status = Send(&request);
  // Copied even after a failed request; callers check the returned status before they use the
  // counters.
  std::memcpy(stats, request.payload + qlpayload::kPoolStats, sizeof *stats);
  return status;
}

// Sums the counters of units 0 to units - 1. They run on from earlier work, so the cost of one
// pass is the difference between two calls.
uint64_t DriverBench::UnitRequests(ULONG units) const {
  uint64_t total = 0;
  for (ULONG unit = 0; unit < units; ++unit) total += zhk::kernel::DiskRequestCount(unit);
  return total;
}

uint64_t DriverBench::UnitFlushes(ULONG units) const {
  uint64_t total = 0;
  for (ULONG unit = 0; unit < units; ++unit) total += zhk::kernel::DiskDurableFlushCount(unit);
  return total;
}

std::unique_ptr<Target> DriverBench::OpenDisk(ULONG number) {
  // Number 3 gives \Device\Harddisk3\Partition0.
  std::u16string path = u"\\Device\\Harddisk" + zhk::FromUtf8(std::to_string(number)) + u"\\Partition0";
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = OpenDevice(path, &file, &device);
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "cannot open the disk device of NT disk %u: status 0x%08X\n", unsigned(number),
                 unsigned(status));
    return nullptr;
  }
  // The file reference passes to the target, which gives it back when it is destroyed.
  return std::make_unique<DiskTarget>(file, device);
}

}  // namespace qlbench
