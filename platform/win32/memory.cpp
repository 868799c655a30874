// Local and global memory on the process heap.
#include "win32/memory.h"

#include <malloc.h>

#include <cstdlib>

#include "win32/errors.h"

namespace {

// Serves both families, which works because LMEM_ZEROINIT and GMEM_ZEROINIT are the same bit,
// 0x0040.
void* Allocate(ULONG flags, SIZE_T bytes) {
  if ((flags & ~LMEM_ZEROINIT) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A zero-byte block is still a distinct block that must be freed.
  void* block = (flags & LMEM_ZEROINIT) ? std::calloc(bytes ? bytes : 1, 1) : std::malloc(bytes ? bytes : 1);
  if (block == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

}  // namespace

HLOCAL LocalAlloc(ULONG flags, SIZE_T bytes) { return Allocate(flags, bytes); }

HLOCAL LocalFree(HLOCAL block) {
  std::free(block);
  return nullptr;
}

// The two dropped bits would make Allocate refuse the call: GHND (0x0042) arrives there as 0x0040,
// a zeroed block.
HGLOBAL GlobalAlloc(ULONG flags, SIZE_T bytes) { return Allocate(flags & ~(GMEM_MOVEABLE | GMEM_SHARE), bytes); }

HGLOBAL GlobalFree(HGLOBAL block) {
  std::free(block);
  return nullptr;
}

void* GlobalLock(HGLOBAL block) {
  if (block == nullptr) SetLastError(ERROR_INVALID_HANDLE);
  return block;
}

BOOL GlobalUnlock(HGLOBAL) {
  // FALSE alone could pass for a failure, so a stale error code must not remain.
  SetLastError(NO_ERROR);
  return FALSE;
}

SIZE_T GlobalSize(HGLOBAL block) {
  // malloc_usable_size answers 0 for null by itself; this branch adds the error code.
  if (block == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return malloc_usable_size(block);
}
