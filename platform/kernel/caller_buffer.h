// Caller buffers named by 32-bit cookies.
//
// Some requests keep the address of a caller's buffer in a 32-bit field (a list request whose
// records the driver writes into a buffer of the caller). Addresses do not fit there, so the caller
// puts a 32-bit cookie from its process's table in the field, and the device channel carries the
// buffer beside the request. The kernel host receives it into its own memory, marks that memory as
// the caller's (UserMemoryScope) and hangs a table of {cookie, length, address} on the request
// packet for as long as the request runs. The driver turns the cookie back into an address:
//
//   PVOID buffer = zhk::kernel::CallerBufferAddress(irp, cookie, length);
//   if (!buffer) -> the request names no such buffer, or a shorter one
//   mdl = IoAllocateMdl(buffer, length, ...); MmProbeAndLockPages(mdl, irp->RequestorMode, ...)
//
// The table lives in the packet's AuxiliaryBuffer slot, which belongs to whoever built the packet;
// it holds for every driver the packet passes through (filters, work items) until it completes.
// Tests of a driver attach a table of their own in the same way. kernel/kernel.h includes this.
#pragma once

#include "base/types.h"
#include "kernel/io.h"

namespace zhk::kernel {

struct CallerBufferEntry {
  ULONG cookie;
  ULONG length;
  PVOID address;
};

constexpr ULONG kCallerBufferTableMagic = 0x46425543;  // "CUBF"
constexpr ULONG kMaxCallerBuffers = 4;

struct CallerBufferTable {
  ULONG magic = kCallerBufferTableMagic;
  ULONG count = 0;
  CallerBufferEntry entries[kMaxCallerBuffers] = {};

  bool Add(ULONG cookie, PVOID address, ULONG length) {
    if (count == kMaxCallerBuffers || cookie == 0) return false;
    entries[count++] = CallerBufferEntry{cookie, length, address};
    return true;
  }
};

inline void AttachCallerBuffers(PIRP irp, CallerBufferTable* table) {
  irp->Tail.Overlay.AuxiliaryBuffer = reinterpret_cast<PCHAR>(table);
}

// The address of the caller buffer `cookie` of the request when it holds at least `length` bytes;
// nullptr otherwise (also when the request carries no table).
inline PVOID CallerBufferAddress(PIRP irp, ULONG cookie, ULONG length) {
  const auto* table = reinterpret_cast<const CallerBufferTable*>(irp->Tail.Overlay.AuxiliaryBuffer);
  if (!table || table->magic != kCallerBufferTableMagic || cookie == 0) return nullptr;
  for (ULONG i = 0; i < table->count && i < kMaxCallerBuffers; ++i) {
    const CallerBufferEntry& e = table->entries[i];
    if (e.cookie == cookie) return length <= e.length ? e.address : nullptr;
  }
  return nullptr;
}

}  // namespace zhk::kernel
