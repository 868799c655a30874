// The error log: packets that drivers fill, written into the node's event log.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/io.h"
#include "kernel/io_internal.h"
#include "registry/store.h"

namespace zhk::kernel {
namespace {

// Pool tag of the packet blocks. The allocation and the free must name the same one.
constexpr ULONG kErrorLogTag = MakeTag('I', 'o', 'E', 'r');
constexpr ULONG kPacketMagic = MakeTag('E', 'L', 'o', 'g');

// Event types of the event log.
constexpr std::uint16_t kEventError = 1;
constexpr std::uint16_t kEventWarning = 2;
constexpr std::uint16_t kEventInformation = 4;

// In front of every packet, in the same block.
struct alignas(16) PacketHeader {
  ULONG magic;
  ULONG size;  // of the packet, after this header
  PVOID io_object;
};

// Holds the records that could not go to the registry store. The mutex guards entries on each
// access.
struct ErrorLogState {
  std::mutex mutex;
  std::vector<registry::EventRecord> entries;
};

ErrorLogState& State() {
  // Allocated once and never deleted, so the log stays usable while static objects are being
  // destroyed.
  static ErrorLogState* state = new ErrorLogState;
  return *state;
}

// Steps back from the packet to its header. The entry must be the exact pointer that the
// allocation returned, since the magic is read from the memory in front of it.
PacketHeader* HeaderOf(PVOID entry) {
  auto* header = reinterpret_cast<PacketHeader*>(static_cast<char*>(entry) - sizeof(PacketHeader));
  if (header->magic != kPacketMagic)
    BugCheck("error log: not a packet from IoAllocateErrorLogEntry");
  return header;
}

// The top two bits of an NTSTATUS are its severity: 0xC0000001 gives 3, an error, and 0x80000005
// gives 2, a warning. Success (0) and informational (1) codes share the default.
std::uint16_t TypeOf(NTSTATUS code) {
  switch (ULONG(code) >> 30) {
    case 3:
      return kEventError;
    case 2:
      return kEventWarning;
    default:
      return kEventInformation;
  }
}

// Source name and first insertion string for the packet's object.
void Describe(PVOID io_object, std::u16string* source, std::u16string* object_name) {
  PDRIVER_OBJECT driver = nullptr;
  if (ObKindOf(io_object) == ObjectKind::Device) {
    auto* device = static_cast<PDEVICE_OBJECT>(io_object);
    driver = device->DriverObject;
    *object_name = ObObjectName(device);
  } else {
    // IoAllocateErrorLogEntry admits only devices and drivers, so what is not a device is a driver
    // here.
    driver = static_cast<PDRIVER_OBJECT>(io_object);
  }
  if (driver) {
    *source = DriverShortName(driver);
    // Reached with an empty name for a driver object or a device without a name; the driver's name
    // then stands in.
    if (object_name->empty()) *object_name = FromUnicode(&driver->DriverName);
  }
}

}  // namespace

void IoErrorLogInitialize() { ClearErrorLog(); }

std::vector<registry::EventRecord> ErrorLogEntries() {
  ErrorLogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.entries;
}

void ClearErrorLog() {
  ErrorLogState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.entries.clear();
}

}  // namespace zhk::kernel

using namespace zhk::kernel;

// Unusable arguments and a failed pool allocation give null, which callers must expect, while an
// object of the wrong kind stops the system.
PVOID IoAllocateErrorLogEntry(PVOID io_object, UCHAR entry_size) {
  AssertIrqlAtMost(DISPATCH_LEVEL, "IoAllocateErrorLogEntry");
  if (!io_object || entry_size < sizeof(IO_ERROR_LOG_PACKET) ||
      entry_size > ERROR_LOG_MAXIMUM_SIZE) {
    return nullptr;
  }
  ObjectKind kind = ObKindOf(io_object);
  if (kind != ObjectKind::Device && kind != ObjectKind::Driver) {
    BugCheck("IoAllocateErrorLogEntry: the object is neither a device nor a driver");
  }
  auto* header = static_cast<PacketHeader*>(
      ExAllocatePoolWithTag(NonPagedPool, sizeof(PacketHeader) + entry_size, kErrorLogTag));
  if (!header) return nullptr;
  header->magic = kPacketMagic;
  header->size = entry_size;
  header->io_object = io_object;
  // Keeps the object alive until the packet is written or freed, because its name is looked up
  // only at write time.
  ObReferenceObject(io_object);
  PVOID entry = header + 1;
  // Fields the driver leaves alone read as zero, so an untouched packet has no strings and no dump
  // data.
  std::memset(entry, 0, entry_size);
  return entry;
}

void IoFreeErrorLogEntry(PVOID entry) {
  PacketHeader* header = HeaderOf(entry);
  // Taken out first, because the header is gone once the pool has the block back.
  PVOID io_object = header->io_object;
  header->magic = 0;
  ExFreePoolWithTag(header, kErrorLogTag);
  ObDereferenceObject(io_object);
}

// Consumes the packet whether or not the store accepts the record, so the caller must neither use
// nor free it afterwards.
void IoWriteErrorLogEntry(PVOID entry) {
  AssertIrqlAtMost(DISPATCH_LEVEL, "IoWriteErrorLogEntry");
  PacketHeader* header = HeaderOf(entry);
  auto* packet = static_cast<PIO_ERROR_LOG_PACKET>(entry);
  const auto* bytes = static_cast<const char*>(entry);
  const ULONG size = header->size;

  zhk::registry::EventRecord record;
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  record.time = now.QuadPart;
  record.type = TypeOf(packet->ErrorCode);
  record.category = packet->EventCategory;
  record.event_id = ULONG(packet->ErrorCode);
  std::u16string object_name;
  Describe(header->io_object, &record.source, &object_name);
  record.strings.push_back(object_name);

  // Strings and data are taken only from within the packet.
  ULONG offset = packet->StringOffset;
  // With size 60 and StringOffset 54, the text "AB" and its terminator occupy 54 to 59 and leave
  // offset at 60. A second announced string is then dropped. Text without a terminator ends at the
  // packet's end and is still kept.
  for (USHORT i = 0; i < packet->NumberOfStrings && offset + sizeof(WCHAR) <= size; ++i) {
    std::u16string text;
    while (offset + sizeof(WCHAR) <= size) {
      WCHAR c;
      // Copied bytewise because the driver chooses StringOffset and it may be odd.
      std::memcpy(&c, bytes + offset, sizeof c);
      offset += sizeof(WCHAR);
      if (c == 0) break;
      text.push_back(c);
    }
    record.strings.push_back(std::move(text));
  }
  const ULONG data_offset = offsetof(IO_ERROR_LOG_PACKET, DumpData);
  // The subtraction cannot wrap: allocation refuses sizes below sizeof(IO_ERROR_LOG_PACKET), and
  // DumpData starts inside that structure.
  ULONG data_size = std::min<ULONG>(packet->DumpDataSize, size - data_offset);
  record.data.assign(bytes + data_offset, bytes + data_offset + data_size);

  // The record now owns copies of everything it needs. This also drops the object reference, so
  // the name had to be read earlier.
  IoFreeErrorLogEntry(entry);

  zhk::registry::Store* store = zhk::registry::NodeStore();
  // Without a store, or when the append reports a negative result, the record is kept in memory
  // for ErrorLogEntries.
  if (store && store->AppendEvent(record) >= 0) return;
  ErrorLogState& s = zhk::kernel::State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.entries.push_back(std::move(record));
}
