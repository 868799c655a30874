// Memory descriptor lists, probes of caller memory and raised statuses.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "kernel/io.h"
#include "kernel/ke_internal.h"

namespace zhk::kernel {
namespace {

// Tracks the memory behind I/O requests: MDLs that describe a buffer by page, offset and length,
// and a registry of the ranges that count as user memory. A UserMemoryScope adds a range for its
// lifetime, and the probes and user-mode locking accept only addresses inside one, raising a C++
// exception otherwise. An MDL gains a usable system address once it is locked, built for nonpaged
// pool or made a partial of such an MDL. That address is the original one, so mapping and locking
// are bookkeeping in MdlFlags and MappedSystemVa.
constexpr ULONG kMdlTag = MakeTag('M', 'd', 'l', ' ');

struct UserRange {
  ULONGLONG id;
  ULONG_PTR begin;
  ULONG_PTR end;
  bool writable;
};

struct UserMemoryState {
  std::mutex mutex;
  std::vector<UserRange> ranges;
  ULONGLONG next_id = 1;
};

UserMemoryState& UserState() {
  static UserMemoryState* state = new UserMemoryState;
  return *state;
}

// False for a null start or a range that wraps.
bool ValidRange(const void* base, SIZE_T length, ULONG_PTR* begin, ULONG_PTR* end) {
  *begin = reinterpret_cast<ULONG_PTR>(base);
  if (*begin == 0) return false;
  *end = *begin + length;
  return *end >= *begin;
}

// Fills in each header field from scratch, so the caller's block may be uninitialized. Page and
// offset are kept apart: base 0x12345 gives StartVa 0x12000 and ByteOffset 0x345 with 4 KiB pages.
void SetupMdl(PMDL mdl, PVOID base, SIZE_T length, CSHORT size) {
  mdl->Next = nullptr;
  mdl->Size = size;
  mdl->MdlFlags = 0;
  mdl->Process = nullptr;
  mdl->MappedSystemVa = nullptr;
  mdl->StartVa = PAGE_ALIGN(base);
  mdl->ByteOffset = BYTE_OFFSET(base);
  mdl->ByteCount = ULONG(length);
}

}  // namespace

UserMemoryScope::UserMemoryScope(const void* base, SIZE_T length, bool writable) {
  UserMemoryState& s = UserState();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The id, not the range, identifies the entry, so scopes over the same memory can overlap and
  // each destructor removes only its own.
  id_ = s.next_id++;
  ULONG_PTR begin = reinterpret_cast<ULONG_PTR>(base);
  s.ranges.push_back(UserRange{id_, begin, begin + length, writable});
}

UserMemoryScope::~UserMemoryScope() {
  UserMemoryState& s = UserState();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto it = s.ranges.begin(); it != s.ranges.end(); ++it) {
    if (it->id == id_) {
      s.ranges.erase(it);
      break;
    }
  }
}

// The request must fit inside one registered range; neighbours are not joined. With [0x1000,
// 0x2000) and [0x2000, 0x3000) registered, 0x1000 bytes at 0x1800 are refused.
bool IsUserMemory(const void* base, SIZE_T length, bool write) {
  ULONG_PTR begin, end;
  if (!ValidRange(base, length, &begin, &end)) return false;
  UserMemoryState& s = UserState();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (const UserRange& r : s.ranges) {
    if (begin >= r.begin && end <= r.end && (r.writable || !write)) return true;
  }
  return false;
}

}  // namespace zhk::kernel

using namespace zhk::kernel;

// Does not return: the exception unwinds to whoever catches RaisedStatus, so callers must change
// no state before a check that can raise.
void ExRaiseStatus(NTSTATUS status) { throw RaisedStatus(status); }

SIZE_T MmSizeOfMdl(PVOID base, SIZE_T length) {
  return sizeof(MDL) + SIZE_T(ADDRESS_AND_SIZE_TO_SPAN_PAGES(base, length)) * sizeof(PFN_NUMBER);
}

void MmInitializeMdl(PMDL mdl, PVOID base, SIZE_T length) {
  // Size is a signed 16-bit field, so a large MDL's size is capped at 0x7FFF instead of turning
  // negative.
  SetupMdl(mdl, base, length, CSHORT(std::min<SIZE_T>(MmSizeOfMdl(base, length), 0x7FFF)));
}

PMDL IoAllocateMdl(PVOID virtual_address, ULONG length, BOOLEAN secondary_buffer,
                   BOOLEAN charge_quota, PIRP irp) {
  internal::CheckIrqlAtMost(DISPATCH_LEVEL, "IoAllocateMdl");
  SIZE_T size = MmSizeOfMdl(virtual_address, length);
  auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, size, kMdlTag));
  if (!mdl) return nullptr;
  SetupMdl(mdl, virtual_address, length, CSHORT(std::min<SIZE_T>(size, 0x7FFF)));
  if (irp) {
    // A primary MDL becomes the head of the IRP's list, replacing the pointer there without
    // freeing it. A secondary one goes to the tail, or becomes the head when the list is empty.
    if (!secondary_buffer || !irp->MdlAddress) {
      irp->MdlAddress = mdl;
    } else {
      PMDL last = irp->MdlAddress;
      while (last->Next) last = last->Next;
      last->Next = mdl;
    }
  }
  return mdl;
}

// Frees this MDL alone: the chain behind Next and the IRP's pointer are the caller's to handle.
void IoFreeMdl(PMDL mdl) {
  internal::CheckIrqlAtMost(DISPATCH_LEVEL, "IoFreeMdl");
  ExFreePoolWithTag(mdl, kMdlTag);
}

void MmBuildMdlForNonPagedPool(PMDL mdl) {
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
  mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE access_mode, LOCK_OPERATION operation) {
  internal::CheckIrqlAtMost(DISPATCH_LEVEL, "MmProbeAndLockPages");
  if (mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL)) {
    BugCheck("MmProbeAndLockPages: the MDL is locked already or describes nonpaged pool");
  }
  PVOID va = MmGetMdlVirtualAddress(mdl);
  ULONG_PTR begin, end;
  // Both checks raise before any flag is set, so an MDL that failed here is still unlocked and
  // must not go to MmUnlockPages.
  if (!ValidRange(va, mdl->ByteCount, &begin, &end)) ExRaiseStatus(STATUS_ACCESS_VIOLATION);
  // Kernel-mode callers skip the registry. Any operation but a read needs a writable range.
  if (access_mode == UserMode && !IsUserMemory(va, mdl->ByteCount, operation != IoReadAccess)) {
    ExRaiseStatus(STATUS_ACCESS_VIOLATION);
  }
  mdl->MdlFlags |= MDL_PAGES_LOCKED;
  if (operation != IoReadAccess) mdl->MdlFlags |= MDL_WRITE_OPERATION;
  mdl->MappedSystemVa = va;
}

void MmUnlockPages(PMDL mdl) {
  internal::CheckIrqlAtMost(DISPATCH_LEVEL, "MmUnlockPages");
  if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) BugCheck("MmUnlockPages: the MDL is not locked");
  mdl->MdlFlags &= CSHORT(~(MDL_PAGES_LOCKED | MDL_WRITE_OPERATION | MDL_MAPPED_TO_SYSTEM_VA));
  mdl->MappedSystemVa = nullptr;
}

void IoBuildPartialMdl(PMDL source, PMDL target, PVOID virtual_address, ULONG length) {
  if (!(source->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL))) {
    BugCheck("IoBuildPartialMdl: the source MDL is neither locked nor built for nonpaged pool");
  }
  auto* base = static_cast<char*>(MmGetMdlVirtualAddress(source));
  auto* va = static_cast<char*>(virtual_address);
  // The order test comes first because the difference is then compared as unsigned. An address
  // exactly at the end passes, but leaves room for zero bytes only.
  if (va < base || ULONG_PTR(va - base) > source->ByteCount) {
    BugCheck("IoBuildPartialMdl: the address is outside the source MDL");
  }
  ULONG offset = ULONG(va - base);
  // Zero means the rest of the source: a 0x3000-byte source entered at offset 0x1000 gives 0x2000.
  if (length == 0) length = source->ByteCount - offset;
  // Added in 64 bits, since offset 0x1000 plus length 0xFFFFF000 would wrap to 0 in 32 and pass.
  if (ULONGLONG(offset) + length > source->ByteCount) {
    BugCheck("IoBuildPartialMdl: the range is outside the source MDL");
  }
  CSHORT keep = target->MdlFlags & MDL_ALLOCATED_FIXED_SIZE;
  target->StartVa = PAGE_ALIGN(va);
  target->ByteOffset = BYTE_OFFSET(va);
  target->ByteCount = length;
  target->Process = source->Process;
  // The lock flag is not inherited: the source keeps the lock, and MmUnlockPages on the partial
  // would bugcheck.
  target->MdlFlags =
      CSHORT(keep | MDL_PARTIAL |
             (source->MdlFlags & (MDL_SOURCE_IS_NONPAGED_POOL | MDL_WRITE_OPERATION)));
  target->MappedSystemVa = va;
}

void MmPrepareMdlForReuse(PMDL mdl) { mdl->MdlFlags &= CSHORT(~MDL_PARTIAL_HAS_BEEN_MAPPED); }

// Repeated calls give the same address. Null means that the MDL was neither locked, built nor made
// partial.
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, MM_PAGE_PRIORITY priority) {
  if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PARTIAL))) {
    return nullptr;
  }
  if (mdl->MdlFlags & MDL_PARTIAL) mdl->MdlFlags |= MDL_PARTIAL_HAS_BEEN_MAPPED;
  if (mdl->MdlFlags & MDL_PAGES_LOCKED) mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
  return mdl->MappedSystemVa;
}

PVOID MmGetSystemAddressForMdl(PMDL mdl) {
  PVOID va = MmGetSystemAddressForMdlSafe(mdl, HighPagePriority);
  if (!va) BugCheck("MmGetSystemAddressForMdl: the MDL is neither locked nor built");
  return va;
}

namespace {
void Probe(const void* address, SIZE_T length, ULONG alignment, bool write) {
  // An empty buffer passes before the address is looked at, even when it is null.
  if (length == 0) return;
  // The mask needs a power of two: alignment 4 tests the bits in 3, so 0x1002 is refused.
  if (alignment > 1 && (reinterpret_cast<ULONG_PTR>(address) & (alignment - 1))) {
    ExRaiseStatus(STATUS_ACCESS_VIOLATION);
  }
  if (!IsUserMemory(address, length, write)) ExRaiseStatus(STATUS_ACCESS_VIOLATION);
}
}  // namespace

void ProbeForRead(const void* address, SIZE_T length, ULONG alignment) {
  Probe(address, length, alignment, false);
}

void ProbeForWrite(void* address, SIZE_T length, ULONG alignment) {
  Probe(address, length, alignment, true);
}
