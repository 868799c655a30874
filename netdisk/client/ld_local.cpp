// The local kinds of logical disk: the memory disk and the file-backed disk.
#include <cstring>
#include <string>

#include "client/ld_internal.h"
#include "kernel/zw_file.h"

namespace {

// Mounts, serves and dismounts disks kept on this machine, either in a nonpaged pool buffer or in
// a file of the drivers folder. A mount checks its argument, builds a LOGICAL_DISK, stores it
// through the out pointer and only then calls the completion. A transfer is checked against the
// disk size and the MDL chain, then copies memory directly or opens and closes the file for
// itself, so a file disk holds no handle between requests. A refused call returns its status
// without a completion call.
constexpr ULONGLONG kMiB = 1ull << 20;
constexpr ULONG kDefaultMemoryMiB = 5;
constexpr ULONG kDefaultMemoryLimitMiB = 256;

// The largest memory disk, in megabytes: the client driver's "MemoryDiskLimitMB" setting.
ULONG MemoryLimitMiB() {
  // The registry can be read only at passive level, so a mount from a raised IRQL gets the default
  // limit.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return kDefaultMemoryLimitMiB;
  ULONG limit = kDefaultMemoryLimitMiB;
  ULONG fallback = kDefaultMemoryLimitMiB;
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  // The expected type rides in the high bits of DefaultType.
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
  table[0].Name = const_cast<PWSTR>(u"MemoryDiskLimitMB");
  table[0].EntryContext = &limit;
  // The shifted type is what the check demands of the stored value; the low part is the type of
  // the default, which lands in limit when the value is missing.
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
  // A prefix needs a digit after it: "0x10" gives 16, while a bare "0x" stays decimal and fails at
  // the x.
  if (length > 2 && text[0] == u'0') {
    switch (text[1]) {
      case u'x': case u'X': base = 16; i = 2; break;
      case u'o': case u'O': base = 8; i = 2; break;
      case u'b': case u'B': base = 2; i = 2; break;
      default: break;
    }
  }
  // Catches empty text, which would otherwise pass as 0 and mount a disk of the default size.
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
    // Tested after each digit, so v is below 2^32 before the next multiplication and the 64-bit
    // product cannot wrap.
    if (v > 0xFFFFFFFFull) return false;
  }
  *value = ULONG(v);
  return true;
}

// The zeroed Buffer matters for a file disk: LDLOCALdismount frees the buffer only when it is set.
// Returns null when the pool is exhausted.
LOGICAL_DISK* NewDisk(ULONG kind) {
  auto* ld = static_cast<LOGICAL_DISK*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(LOGICAL_DISK), kLdTag));
  if (!ld) return nullptr;
  std::memset(static_cast<void*>(ld), 0, sizeof(LOGICAL_DISK));
  ld->Kind = kind;
  ld->State = LD_READY;
  return ld;
}

constexpr ULONGLONG kNewFileBytes = 0xA00000;  // an empty file becomes a 10 MB disk
constexpr ULONG kSector = 512;

// Opens "\SystemRoot\system32\drivers\NAME" for unbuffered, random, synchronous access.
NTSTATUS OpenDiskFile(PCWSTR name, ULONG length, ACCESS_MASK access, ULONG disposition, HANDLE* file) {
  std::u16string path = u"\\SystemRoot\\system32\\drivers\\";
  path.append(reinterpret_cast<const char16_t*>(name), length);
  UNICODE_STRING us;
  RtlInitUnicodeString(&us, path.c_str());
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK iosb{};
  return ZwCreateFile(file, access, &oa, &iosb, nullptr, 0, 0, disposition,
                      FILE_NO_INTERMEDIATE_BUFFERING | FILE_RANDOM_ACCESS | FILE_SYNCHRONOUS_IO_NONALERT |
                          FILE_NON_DIRECTORY_FILE,
                      nullptr, 0);
}

// One transfer of a file disk. The file is opened for it (reads for reading, writes for writing)
// and closed after it; a transfer that moves fewer bytes than asked fails.
struct FileTransfer {
  WORK_QUEUE_ITEM Item;
  WCHAR Name[KELO_NAME_CHARS + 1];
  bool Write;
  ULONGLONG Offset;
  ULONG Length;
  PMDL Mdl;
  LD_COMPLETION Completion;
  PVOID Context;
};

// Walks the MDL chain with one read or write per MDL, each at Offset plus the bytes already moved.
// A Length of 6144 at offset 1024 over two 4096-byte MDLs moves 4096 bytes at 1024, then 2048 at
// 5120. The first failure ends the walk.
NTSTATUS TransferFile(const FileTransfer& t) {
  HANDLE file = nullptr;
  const ULONG length = ULONG(std::char_traits<char16_t>::length(reinterpret_cast<const char16_t*>(t.Name)));
  NTSTATUS status = OpenDiskFile(t.Name, length, t.Write ? GENERIC_WRITE : GENERIC_READ, FILE_OPEN, &file);
  if (!NT_SUCCESS(status)) return status;
  ULONG done = 0;
  for (PMDL m = t.Mdl; m && done < t.Length && NT_SUCCESS(status); m = m->Next) {
    auto* p = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(m, NormalPagePriority));
    if (!p) {
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    ULONG n = MmGetMdlByteCount(m);
    if (n > t.Length - done) n = t.Length - done;
    IO_STATUS_BLOCK iosb{};
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(t.Offset + done);
    status = t.Write ? ZwWriteFile(file, nullptr, nullptr, nullptr, &iosb, p, n, &at, nullptr)
                     : ZwReadFile(file, nullptr, nullptr, nullptr, &iosb, p, n, &at, nullptr);
    if (NT_SUCCESS(status) && iosb.Information != n) status = STATUS_UNSUCCESSFUL;
    // A read that starts at or past the end, as when the file was shortened after the mount,
    // reports the same status as a short one.
    if (status == STATUS_END_OF_FILE) status = STATUS_UNSUCCESSFUL;
    done += n;
  }
  ZwClose(file);
  return status;
}

// Owns t, whether called directly by LDLOCALtransfer or on a worker thread. The completion and its
// context are copied out first because t is freed before the callback runs.
void FileTransferWork(PVOID parameter) {
  auto* t = static_cast<FileTransfer*>(parameter);
  NTSTATUS status = TransferFile(*t);
  LD_COMPLETION completion = t->Completion;
  PVOID context = t->Context;
  ExFreePoolWithTag(t, kLdTag);
  completion(status, context);
}

}  // namespace

NTSTATUS LDMEMmount(LOGICAL_DISK** out, PCWSTR number, ULONG length, LD_COMPLETION completion, PVOID context) {
  ULONG mib = 0;
  if (!ParseNumber(number, length, &mib)) return STATUS_INVALID_PARAMETER;
  // "0" asks for the default of 5 MiB, 5242880 bytes, which must still pass the limit below.
  if (mib == 0) mib = kDefaultMemoryMiB;
  if (mib > MemoryLimitMiB()) return STATUS_INSUFFICIENT_RESOURCES;
  LOGICAL_DISK* ld = NewDisk(LD_KIND_MEMORY);
  if (!ld) return STATUS_INSUFFICIENT_RESOURCES;
  ld->Size = ULONGLONG(mib) * kMiB;
  // Nonpaged memory lets LDLOCALtransfer copy at a raised IRQL, where a page fault could not be
  // handled.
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

NTSTATUS LDFILEmount(LOGICAL_DISK** out, PCWSTR name, ULONG length, LD_COMPLETION completion, PVOID context) {
  // The name must stay a plain file name inside the driver folder.
  if (length == 0 || length > KELO_NAME_CHARS) return STATUS_INVALID_PARAMETER;
  for (ULONG i = 0; i < length; ++i) {
    if (name[i] == u'\\' || name[i] == u'/' || name[i] == u':' || name[i] == 0) return STATUS_INVALID_PARAMETER;
    // Two dots in a row are refused anywhere, so "a..b" fails too, while "a.img" passes.
    if (name[i] == u'.' && i + 1 < length && name[i + 1] == u'.') return STATUS_INVALID_PARAMETER;
  }
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_DEVICE_STATE;
  HANDLE file = nullptr;
  // Creates the file when it is missing. Asking for both accesses makes the mount fail at once if
  // either is denied.
  NTSTATUS status = OpenDiskFile(name, length, GENERIC_READ | GENERIC_WRITE, FILE_OPEN_IF, &file);
  if (!NT_SUCCESS(status)) return status;
  IO_STATUS_BLOCK iosb{};
  FILE_STANDARD_INFORMATION standard{};
  status = ZwQueryInformationFile(file, &iosb, &standard, sizeof standard, FileStandardInformation);
  if (NT_SUCCESS(status) && standard.EndOfFile.QuadPart == 0) {
    FILE_END_OF_FILE_INFORMATION eof{};
    eof.EndOfFile.QuadPart = LONGLONG(kNewFileBytes);
    status = ZwSetInformationFile(file, &iosb, &eof, sizeof eof, FileEndOfFileInformation);
    // The disk size is computed from standard, which would still say 0 after the file was
    // extended.
    standard.EndOfFile = eof.EndOfFile;
  }
  ZwClose(file);
  if (!NT_SUCCESS(status)) return status;
  // Unbuffered transfers are whole sectors: a tail shorter than one is not part of the disk.
  const ULONGLONG size = ULONGLONG(standard.EndOfFile.QuadPart) / kSector * kSector;
  // A file of 1300 bytes gives a 1024-byte disk; one of 1 to 511 bytes rounds down to 0 and cannot
  // be mounted.
  if (size == 0) return STATUS_INVALID_PARAMETER;
  LOGICAL_DISK* ld = NewDisk(LD_KIND_FILE);
  if (!ld) return STATUS_INSUFFICIENT_RESOURCES;
  ld->Size = size;
  std::memcpy(ld->Service, name, length * sizeof(WCHAR));
  ld->Service[length] = 0;
  *out = ld;
  completion(STATUS_SUCCESS, context);
  return STATUS_SUCCESS;
}

// Frees the disk at once without counting requests: memory transfers must have ended, and the
// completion must not touch ld.
NTSTATUS LDLOCALdismount(LOGICAL_DISK* ld, LD_COMPLETION completion, PVOID context) {
  if (ld->Buffer) ExFreePoolWithTag(ld->Buffer, kLdTag);
  ExFreePoolWithTag(ld, kLdTag);
  completion(STATUS_SUCCESS, context);
  return STATUS_SUCCESS;
}

NTSTATUS LDLOCALtransfer(LOGICAL_DISK* ld, bool write, ULONGLONG offset, ULONG length, PMDL mdl,
                         LD_COMPLETION completion, PVOID context) {
  // Compared by subtraction because offset + length could wrap. With Size 4096, offset 4095 and
  // length 2, 2 exceeds the remaining 1 and the request fails.
  if (offset > ld->Size || length > ld->Size - offset) return STATUS_INVALID_PARAMETER;
  ULONGLONG room = 0;
  for (PMDL m = mdl; m; m = m->Next) room += MmGetMdlByteCount(m);
  if (room < length) return STATUS_INVALID_PARAMETER;  // the buffer is shorter than the request
  if (ld->Kind == LD_KIND_FILE) {
    // Host file I/O runs at passive level: from a raised IRQL it goes to a worker thread. The
    // transfer carries its own copy of the name, so the disk may be dismounted meanwhile.
    auto* t = static_cast<FileTransfer*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FileTransfer), kLdTag));
    if (!t) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(static_cast<void*>(t), 0, sizeof *t);
    std::memcpy(t->Name, ld->Service, sizeof t->Name);
    t->Write = write;
    t->Offset = offset;
    t->Length = length;
    // Only the pointer is kept, so the MDL chain must stay valid until the completion.
    t->Mdl = mdl;
    t->Completion = completion;
    t->Context = context;
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
      FileTransferWork(t);
    } else {
      ExInitializeWorkItem(&t->Item, FileTransferWork, t);
      ExQueueWorkItem(&t->Item, DelayedWorkQueue);
    }
    // Means accepted, not done: the outcome of the transfer goes to the completion only.
    return STATUS_SUCCESS;
  }
  if (ld->Kind != LD_KIND_MEMORY) return STATUS_NOT_SUPPORTED;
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
