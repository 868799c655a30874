// The logical-disk layer: volume names, dispatch by kind, status mapping, the node name and the
// event log.
#include <cstdarg>
#include <cstring>
#include <string>

#include "base/strings.h"
#include "client/ld_internal.h"
#include "ldnet.h"
#include "server/node_name.h"

namespace {

// Turns volume names into logical disks and sends each operation to the code for the disk's kind.
// LDinit starts the session layer and must come before network mounts; LDmount parses the name and
// picks the kind, and the later calls branch on the Kind kept in the disk. Network operations go
// on to the LDNET functions, the others to the LDLOCAL functions or are answered on the spot. The
// same state serves the event log: entries are written for g_driver, which is set from LDinit to
// LDunload.
PDRIVER_OBJECT g_driver = nullptr;
// True while the session layer runs, so that LDinit starts it once and LDunload stops only what
// was started.
bool g_session = false;
volatile LONG g_sequence = 0;

// The client driver writes its connection entries when the session layer forms or loses a circuit.
void Formed(PCWSTR server, PCWSTR service) { gyr_eventlog_write(GYR_MSG_FORMED, server, service); }
void Lost(PCWSTR server, PCWSTR service) { gyr_eventlog_write(GYR_MSG_LOST, server, service); }

ULONG Length(PCWSTR s) {
  ULONG n = 0;
  while (s[n]) ++n;
  return n;
}

bool Same(PCWSTR s, ULONG length, const char16_t* literal) {
  ULONG n = 0;
  while (literal[n]) ++n;
  return n == length && std::memcmp(s, literal, n * sizeof(WCHAR)) == 0;
}

}  // namespace

bool LDsessionStarted() { return g_session; }

// Splits the name without copying: the parts point into it, and the server part has no terminator,
// so callers must use the lengths. "\\SERVER1\disk1" gives split 9, server "SERVER1" (7) and
// service "disk1" (15 - 9 - 1 = 5). A refused name leaves the outputs untouched.
NTSTATUS ParseVolumeName(PCWSTR name, PULONG kind, PCWSTR* server, ULONG* server_length, PCWSTR* service,
                         ULONG* service_length) {
  if (!name) return STATUS_INVALID_PARAMETER;
  const ULONG n = Length(name);
  // Five characters is the shortest form, "\\A\B".
  if (n < 5 || name[0] != u'\\' || name[1] != u'\\') return STATUS_INVALID_PARAMETER;
  // Starting at index 3 skips a backslash at index 2, so "\\\Memory\8" splits at 9 and its server
  // part is "\Memory".
  ULONG split = 3;  // the server part ends at the next backslash from the fourth character on
  while (split < n && name[split] != u'\\') ++split;
  // Refuses a name with no separator (split reaches n) and one with nothing after it (split is n -
  // 1).
  if (split >= n - 1) return STATUS_INVALID_PARAMETER;
  PCWSTR s = name + 2;
  ULONG s_length = split - 2;
  if (s[0] == u'\\') {
    if (Same(s, s_length, u"\\Memory")) {
      *kind = LD_KIND_MEMORY;
    } else if (Same(s, s_length, u"\\File")) {
      *kind = LD_KIND_FILE;
    } else {
      return STATUS_INVALID_PARAMETER;
    }
  } else {
    *kind = LD_KIND_NETWORK;
  }
  *server = s;
  *server_length = s_length;
  *service = name + split + 1;
  *service_length = n - split - 1;
  return STATUS_SUCCESS;
}

NTSTATUS LDinit(PDRIVER_OBJECT driver) {
  g_driver = driver;
  if (g_session) return STATUS_SUCCESS;
  // The hooks are in place before the start, so a circuit formed from then on is logged.
  SMSetConnectionHooks(Formed, Lost);
  SM_STATUS status = SMInit();
  // The session status is passed on as it is; DriverEntry translates it with MapSessionFailure.
  if (status != SM_SUCCESS) return NTSTATUS(status);
  g_session = true;
  return STATUS_SUCCESS;
}

void LDunload() {
  // The driver object is cleared after the stop, so a circuit lost during it can still be logged.
  if (g_session) SMUnload();
  g_session = false;
  g_driver = nullptr;
}

NTSTATUS LDmount(LOGICAL_DISK** out, PCWSTR volume_name, LD_COMPLETION completion, PVOID context) {
  ULONG kind = 0, server_length = 0, service_length = 0;
  PCWSTR server = nullptr, service = nullptr;
  NTSTATUS status = ParseVolumeName(volume_name, &kind, &server, &server_length, &service, &service_length);
  // A bad name fails at once and the completion does not run.
  if (!NT_SUCCESS(status)) return status;
  switch (kind) {
    case LD_KIND_MEMORY:
      return LDMEMmount(out, service, service_length, completion, context);
    case LD_KIND_FILE:
      return LDFILEmount(out, service, service_length, completion, context);
    default:
      return LDNETmount(out, server, server_length, service, service_length, completion, context);
  }
}

NTSTATUS LDdismount(LOGICAL_DISK* ld, LD_COMPLETION completion, PVOID context) {
  return ld->Kind == LD_KIND_NETWORK ? LDNETdismount(ld, completion, context)
                                     : LDLOCALdismount(ld, completion, context);
}

NTSTATUS LDread(LOGICAL_DISK* ld, ULONGLONG offset, ULONG length, PMDL mdl, LD_COMPLETION completion,
                PVOID context) {
  if (ld->Kind == LD_KIND_NETWORK) {
    return LDNETrequest(ld, LDNET_OP_READ, offset, length, mdl, nullptr, completion, context);
  }
  return LDLOCALtransfer(ld, false, offset, length, mdl, completion, context);
}

NTSTATUS LDwrite(LOGICAL_DISK* ld, ULONGLONG offset, ULONG length, PMDL mdl, LD_COMPLETION completion,
                 PVOID context) {
  if (ld->Kind == LD_KIND_NETWORK) {
    return LDNETrequest(ld, LDNET_OP_WRITE, offset, length, mdl, nullptr, completion, context);
  }
  return LDLOCALtransfer(ld, true, offset, length, mdl, completion, context);
}

void LDdefaultGeometry(ULONGLONG size, LD_VOLUME_INFO* info) {
  info->Size = size;
  info->BytesPerSector = 512;
  info->SectorsPerTrack = 32;
  info->TracksPerCylinder = 2;
  // One cylinder is 512 * 32 * 2 = 32768 bytes, so 5 MB (5242880) gives 160. A remainder is not
  // covered by the cylinders: 100000 bytes give 3, though Size stays 100000.
  info->Cylinders = ULONG(size / 32768);
}

NTSTATUS LDget_vol_info(LOGICAL_DISK* ld, LD_VOLUME_INFO* info, LD_COMPLETION completion, PVOID context) {
  if (ld->Kind == LD_KIND_NETWORK) {
    return LDNETrequest(ld, LDNET_OP_GET_VOLUME_INFO, 0, 0, nullptr, info, completion, context);
  }
  if (info) LDdefaultGeometry(ld->Size, info);
  // Runs before the call returns, so a caller must have its context ready beforehand; info is
  // already filled.
  completion(STATUS_SUCCESS, context);
  return STATUS_SUCCESS;
}

NTSTATUS LDaccess(LOGICAL_DISK* ld, LD_COMPLETION completion, PVOID context) {
  if (ld->Kind == LD_KIND_NETWORK) {
    return LDNETrequest(ld, LDNET_OP_ACCESS, 0, 0, nullptr, nullptr, completion, context);
  }
  // Local disks have no server to grant access, so the request succeeds at once.
  completion(STATUS_SUCCESS, context);
  return STATUS_SUCCESS;
}

ULONG LDkind(const LOGICAL_DISK* ld) { return ld->Kind; }

ULONG LDstate(const LOGICAL_DISK* ld) { return ld->State; }

void LDsetFlags(LOGICAL_DISK* ld, ULONG flags) { ld->Flags = flags; }

BOOLEAN LDreconnecting(LOGICAL_DISK* ld) {
  if (ld->Kind != LD_KIND_NETWORK) return FALSE;
  KIRQL irql;
  KeAcquireSpinLock(&ld->Lock, &irql);
  // The queue is read under the disk's lock, but the answer is a snapshot that may be out of date
  // once the lock is released.
  const BOOLEAN waiting = !IsListEmpty(&ld->ResendQueue);
  KeReleaseSpinLock(&ld->Lock, irql);
  return waiting;
}

// Several protocol statuses share one result, so the original cannot be recovered from it; an
// unlisted one becomes STATUS_UNSUCCESSFUL.
NTSTATUS MapNetStatus(ULONG net_status) {
  switch (net_status) {
    case LDNET_DONE:
    case LDNET_ACCESS_GRANTED:
      return STATUS_SUCCESS;
    case LDNET_BAD_MAGIC:
      return STATUS_DEVICE_PROTOCOL_ERROR;
    case LDNET_BAD_VERSION:
      return STATUS_BAD_REMOTE_ADAPTER;
    case LDNET_BAD_OPCODE:
    case LDNET_ALREADY_ACCESSED:
      return STATUS_INVALID_DEVICE_REQUEST;
    case LDNET_NONEXISTENT_SECTOR:
    case LDNET_NONEXISTENT_SECTOR_2:
      return STATUS_NONEXISTENT_SECTOR;
    case LDNET_BAD_DATA_SEGMENT:
      return STATUS_DEVICE_DATA_ERROR;
    case LDNET_DISK_FAILED:
      return STATUS_DISK_OPERATION_FAILED;
    case LDNET_NETWORK_ERROR:
      return STATUS_UNEXPECTED_NETWORK_ERROR;
    case LDNET_OFF_LINE:
      return STATUS_DEVICE_OFF_LINE;
    case LDNET_WRONG_PASSWORD:
      return STATUS_WRONG_PASSWORD;
    case LDNET_ACCESS_DENIED:
      return STATUS_ACCESS_DENIED;
    case LDNET_NOT_REGISTERED:
      return NTSTATUS(0xC0000259);
    case LDNET_CONFLICT:
      return STATUS_DEVICE_BUSY;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

// ---- The node name -------------------------------------------------------------------------------

namespace {

CHAR g_node_name[256] = {};
bool g_node_name_known = false;

}  // namespace

PCSTR GetNodeName() {
  // Above PASSIVE_LEVEL the name is not read, only a result already kept is returned.
  if (g_node_name_known || KeGetCurrentIrql() != PASSIVE_LEVEL) return g_node_name_known ? g_node_name : "*UNKNOWN*";
  std::u16string name = ReadNodeName(NodeNameDomain::kAlways);
  // Nothing is kept here, so a later call tries again.
  if (name.empty()) return "*UNKNOWN*";
  std::string ansi = zhk::ToAnsi(name.substr(0, sizeof g_node_name - 1));
  std::memset(g_node_name, 0, sizeof g_node_name);
  // Limited again after the conversion, since the ANSI form can have more bytes than the name had
  // characters; the last byte stays zero as terminator.
  std::memcpy(g_node_name, ansi.data(), std::min(ansi.size(), sizeof g_node_name - 1));
  g_node_name_known = true;
  return g_node_name;
}

// ---- The event log -------------------------------------------------------------------------------

void gyr_eventlog_write(ULONG code, ...) {
  constexpr ULONG kHeader = 40;       // the entry's fixed part; the inserts follow it
  constexpr ULONG kBase = 44;         // what an entry with no insert counts
  constexpr ULONG kMaxEntry = 152;
  constexpr ULONG kMaxInserts = 8;
  // The upper half of the code is the insert count: 0x20001 has 2 inserts and message 1. A caller
  // must pass at least that many PCWSTR arguments, up to the limit of 8.
  ULONG count = code >> 16;
  if (count > kMaxInserts) count = kMaxInserts;
  PCWSTR inserts[kMaxInserts] = {};
  ULONG lengths[kMaxInserts] = {};
  va_list args;
  va_start(args, code);
  for (ULONG i = 0; i < count; ++i) {
    inserts[i] = va_arg(args, PCWSTR);
    // A null insert counts as an empty string.
    lengths[i] = inserts[i] ? Length(inserts[i]) : 0;
  }
  va_end(args);
  ULONG size = kBase;
  // Each insert takes its characters and a terminator, two bytes apiece.
  for (ULONG i = 0; i < count; ++i) size += (lengths[i] + 1) * sizeof(WCHAR);
  // Too long: characters go from the end of the last insert; an insert left empty goes.
  while (size > kMaxEntry && count > 0) {
    // Two names of 32 characters count 44 + 66 + 66 = 176 bytes, so the second loses 12 characters
    // and keeps 20, which gives 152. Once an insert is empty its terminator's two bytes go too,
    // and the cutting moves to the insert before it. Each round shrinks the size, so the loop
    // ends.
    if (lengths[count - 1] > 0) {
      --lengths[count - 1];
      size -= sizeof(WCHAR);
    }
    if (lengths[count - 1] == 0) {
      --count;
      size -= sizeof(WCHAR);
    }
  }
  if (!g_driver) return;
  // The packet structure is the least that is allocated, even for short entries. The limit of 152
  // lets the size fit the UCHAR argument.
  ULONG allocate = size < sizeof(IO_ERROR_LOG_PACKET) ? ULONG(sizeof(IO_ERROR_LOG_PACKET)) : size;
  auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(g_driver, UCHAR(allocate)));
  if (!entry) return;
  const ULONG message = code & 0xFFFF;
  // Only the lower halves are compared, because the GYR_MSG codes carry their insert count above.
  // Another message is logged under its bare number.
  entry->ErrorCode = message == (GYR_MSG_LOST & 0xFFFF)     ? KELO_MSG_LOST
                     : message == (GYR_MSG_FORMED & 0xFFFF) ? KELO_MSG_FORMED
                                                            : NTSTATUS(message);
  entry->SequenceNumber = ULONG(InterlockedIncrement(&g_sequence));
  entry->NumberOfStrings = USHORT(count);
  entry->StringOffset = USHORT(kHeader);
  auto* out = reinterpret_cast<PWCHAR>(reinterpret_cast<PUCHAR>(entry) + kHeader);
  // The inserts lie back to back, each with its terminator, in the order they were passed.
  for (ULONG i = 0; i < count; ++i) {
    std::memcpy(out, inserts[i], lengths[i] * sizeof(WCHAR));
    out[lengths[i]] = 0;
    out += lengths[i] + 1;
  }
  // Hands the entry to the system, which frees it; it must not be touched afterwards.
  IoWriteErrorLogEntry(entry);
}
