/*
 * Both allocators draw on nonpaged pool under one tag, so a single free routine serves raw memory
 * and headed blocks alike.
 */
#include "snapshot_disk/core/alloc.h"

#include <cstring>

#include "kernel/ex.h"
#include "kernel/ke.h"

ULONG memAllocFunc(ULONG size, PVOID* block, PULONG size_out) {
  *block = ExAllocatePoolWithTag(NonPagedPool, size, QL_POOL_TAG);
  if (*block == nullptr) return QL_STATUS_NO_MEMORY;
  if (size_out != nullptr) *size_out = size;
  return 0;
}

ULONG memAllocTypeFunc(ULONG size, PVOID* block, UCHAR subtype) {
  // The header writes below would run past the end of a shorter block.
  if (size < sizeof(QL_BLOCK_HEADER))
    zhk::kernel::BugCheck("memAllocTypeFunc: block smaller than its header");
  *block = ExAllocatePoolWithTag(NonPagedPoolCacheAligned, size, QL_POOL_TAG);
  if (*block == nullptr) return QL_STATUS_NO_MEMORY;
  std::memset(*block, 0, size);
  auto* header = static_cast<QL_BLOCK_HEADER*>(*block);
  InitializeListHead(&header->Links);
  // The field has 16 bits, so larger sizes saturate: 0x10000 would otherwise be stored as 0.
  header->Size = size > 0xFFFF ? USHORT(0xFFFF) : USHORT(size);
  header->Type = QL_BLOCK_TYPE;
  header->SubType = subtype;
  return 0;
}

void memDeallocFunc(PVOID block, ULONG size) {
  if (block == nullptr) return;
  ExFreePoolWithTag(block, QL_POOL_TAG);
}
