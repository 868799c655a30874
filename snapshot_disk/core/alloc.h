// The driver's memory: allocation wrappers and the common header of its dynamic blocks.
//
// All memory of the driver is nonpaged pool tagged "Ddk ". Every block that the driver's own
// layers allocate through memAllocTypeFunc begins with a QL_BLOCK_HEADER naming its kind, so that a
// block found on a list or in a dump says what it is. All three routines are callable at or below
// DISPATCH_LEVEL.
#pragma once

#include "base/types.h"
#include "snapshot_disk/core/status.h"

// Pool tag of every allocation of the driver.
constexpr ULONG QL_POOL_TAG = MakeTag('D', 'd', 'k', ' ');


// Common header of the driver's dynamic blocks.
struct QL_BLOCK_HEADER {
  LIST_ENTRY Links;  // the block's place on whatever list holds it
  USHORT Size;       // allocated byte count (0xFFFF for blocks of 64 KiB and more)
  UCHAR Type;        // QL_BLOCK_TYPE for every block of this driver
  UCHAR SubType;     // kind of block, below
};

constexpr UCHAR QL_BLOCK_TYPE = 125;

// Subtypes of QL_BLOCK_TYPE blocks.
constexpr UCHAR QL_SUBTYPE_ANCHOR = 13;         // the driver anchor
constexpr UCHAR QL_SUBTYPE_QLCB = 14;           // pool control block
constexpr UCHAR QL_SUBTYPE_QLMB = 15;           // member block
constexpr UCHAR QL_SUBTYPE_QLRB = 42;           // lock resource block
constexpr UCHAR QL_SUBTYPE_LOCK_REQUEST = 44;   // lock request built by a lock call
constexpr UCHAR QL_SUBTYPE_SHARE_REQUEST = 45;  // the share request inside a resource block
constexpr UCHAR QL_SUBTYPE_TXB = 48;            // metadata transaction block
constexpr UCHAR QL_SUBTYPE_RSG = 70;            // resource group

// A fork header (the linkage that defers a completion to a work item) has its own type.
constexpr UCHAR QL_FORK_TYPE = 8;
constexpr UCHAR QL_FORK_SUBTYPE = 59;

// Allocates `size` bytes of nonpaged pool; *block receives the block (nullptr on failure) and
// *size_out (when given) the size to hand back to memDeallocFunc. Answers 0 or
// QL_STATUS_NO_MEMORY. The memory is not cleared.
ULONG memAllocFunc(ULONG size, PVOID* block, PULONG size_out);

// Allocates a cache-aligned, zero-filled block of `size` bytes (at least a QL_BLOCK_HEADER) and
// writes its header: Size, Type QL_BLOCK_TYPE and `subtype`; the links point at themselves.
// *block receives the block (nullptr on failure). Answers 0 or QL_STATUS_NO_MEMORY.
ULONG memAllocTypeFunc(ULONG size, PVOID* block, UCHAR subtype);

// Frees a block of either allocator; nullptr is ignored. `size` is the size it was allocated with.
void memDeallocFunc(PVOID block, ULONG size);
