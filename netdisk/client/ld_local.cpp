// The local kinds of logical disk: the memory disk and the file-backed disk.
#include <cstring>

#include "client/ld_internal.h"

namespace {

constexpr ULONGLONG kMiB = 1ull << 20;
constexpr ULONG kDefaultMemoryMiB = 5;
constexpr ULONG kDefaultMemoryLimitMiB = 256;

// The largest memory disk, in megabytes: the client driver's "MemoryDiskLimitMB" setting.
ULONG MemoryLimitMiB() {
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return kDefaultMemoryLimitMiB;
  ULONG limit = kDefaultMemoryLimitMiB;
  ULONG fallback = kDefaultMemoryLimitMiB;
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  // The expected type rides in the high bits of DefaultType.
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
  table[0].Name = const_cast<PWSTR>(u"MemoryDiskLimitMB");
  table[0].EntryContext = &limit;
  table[0].DefaultType = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_DWORD;
  table[0].DefaultData = &fallback;
  table[0].DefaultLength = sizeof fallback;
  if (!NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"Kelo\\Parameters", table, nullptr, nullptr))) {
    return kDefaultMemoryLimitMiB;
  }
  return limit;
}

// A number, decimal or with a radix prefix (0x, 0o, 0b); false when it is not one or does not fit
// 32 bits.
bool ParseNumber(PCWSTR text, ULONG length, ULONG* value) {
  ULONG base = 10, i = 0;
  if (length > 2 && text[0] == u'0') {
    switch (text[1]) {
      case u'x': case u'X': base = 16; i = 2; break;
      case u'o': case u'O': base = 8; i = 2; break;
      case u'b': case u'B': base = 2; i = 2; break;
      default: break;
    }
  }
  if (i >= length) return false;
  ULONGLONG v = 0;
  for (; i < length; ++i) {
    WCHAR c = text[i];
    ULONG digit = c >= u'0' && c <= u'9'   ? ULONG(c - u'0')
                  : c >= u'a' && c <= u'f' ? ULONG(c - u'a' + 10)
                  : c >= u'A' && c <= u'F' ? ULONG(c - u'A' + 10)
                                           : 99;
    if (digit >= base) return false;
    v = v * base + digit;
    if (v > 0xFFFFFFFFull) return false;
  }
  *value = ULONG(v);
  return true;
}

LOGICAL_DISK* NewDisk(ULONG kind) {
  auto* ld = static_cast<LOGICAL_DISK*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(LOGICAL_DISK), kLdTag));
  if (!ld) return nullptr;
  std::memset(static_cast<void*>(ld), 0, sizeof(LOGICAL_DISK));
  ld->Kind = kind;
  ld->State = LD_READY;
  return ld;
}

}  // namespace

NTSTATUS LDMEMmount(LOGICAL_DISK** out, PCWSTR number, ULONG length, LD_COMPLETION completion, PVOID context) {
  ULONG mib = 0;
  if (!ParseNumber(number, length, &mib)) return STATUS_INVALID_PARAMETER;
  if (mib == 0) mib = kDefaultMemoryMiB;
  if (mib > MemoryLimitMiB()) return STATUS_INSUFFICIENT_RESOURCES;
  LOGICAL_DISK* ld = NewDisk(LD_KIND_MEMORY);
  if (!ld) return STATUS_INSUFFICIENT_RESOURCES;
  ld->Size = ULONGLONG(mib) * kMiB;
  ld->Buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, SIZE_T(ld->Size), kLdTag));
  if (!ld->Buffer) {
    ExFreePoolWithTag(ld, kLdTag);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  std::memset(ld->Buffer, 0, SIZE_T(ld->Size));
  *out = ld;
  completion(STATUS_SUCCESS, context);
  return STATUS_SUCCESS;
}

NTSTATUS LDFILEmount(LOGICAL_DISK**, PCWSTR name, ULONG length, LD_COMPLETION, PVOID) {
  // The name must stay a plain file name inside the driver folder.
  if (length == 0) return STATUS_INVALID_PARAMETER;
  for (ULONG i = 0; i < length; ++i) {
    if (name[i] == u'\\' || name[i] == u'/' || name[i] == u':') return STATUS_INVALID_PARAMETER;
    if (name[i] == u'.' && i + 1 < length && name[i + 1] == u'.') return STATUS_INVALID_PARAMETER;
  }
  // Files of the system root are not reachable from the kernel yet.
  return STATUS_NOT_SUPPORTED;
}

NTSTATUS LDLOCALdismount(LOGICAL_DISK* ld, LD_COMPLETION completion, PVOID context) {
  if (ld->Buffer) ExFreePoolWithTag(ld->Buffer, kLdTag);
  ExFreePoolWithTag(ld, kLdTag);
  completion(STATUS_SUCCESS, context);
  return STATUS_SUCCESS;
}

NTSTATUS LDLOCALtransfer(LOGICAL_DISK* ld, bool write, ULONGLONG offset, ULONG length, PMDL mdl,
                         LD_COMPLETION completion, PVOID context) {
  if (offset > ld->Size || length > ld->Size - offset) return STATUS_INVALID_PARAMETER;
  if (ld->Kind != LD_KIND_MEMORY) return STATUS_NOT_SUPPORTED;
  ULONGLONG room = 0;
  for (PMDL m = mdl; m; m = m->Next) room += MmGetMdlByteCount(m);
  if (room < length) return STATUS_INVALID_PARAMETER;  // the buffer is shorter than the request
  ULONG done = 0;
  for (PMDL m = mdl; m && done < length; m = m->Next) {
    auto* p = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(m, NormalPagePriority));
    if (!p) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG n = MmGetMdlByteCount(m);
    if (n > length - done) n = length - done;
    if (write) {
      std::memcpy(ld->Buffer + offset + done, p, n);
    } else {
      std::memcpy(p, ld->Buffer + offset + done, n);
    }
    done += n;
  }
  completion(STATUS_SUCCESS, context);
  return STATUS_SUCCESS;
}
