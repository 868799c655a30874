// Local and global memory on the process heap.
#include "win32/memory.h"

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "win32/errors.h"

namespace {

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

// The size each live global block was asked with: what GlobalSize answers, whatever the heap rounded
// the block up to (it rounds differently in each build, so no caller may count on more).
std::mutex global_sizes_lock;
std::unordered_map<const void*, SIZE_T>& GlobalSizes() {
  static auto* sizes = new std::unordered_map<const void*, SIZE_T>;
  return *sizes;
}

}  // namespace

HLOCAL LocalAlloc(ULONG flags, SIZE_T bytes) { return Allocate(flags, bytes); }

HLOCAL LocalFree(HLOCAL block) {
  std::free(block);
  return nullptr;
}

HGLOBAL GlobalAlloc(ULONG flags, SIZE_T bytes) {
  void* block = Allocate(flags & ~(GMEM_MOVEABLE | GMEM_SHARE), bytes);
  if (block != nullptr) {
    std::lock_guard<std::mutex> hold(global_sizes_lock);
    GlobalSizes()[block] = bytes;
  }
  return block;
}

HGLOBAL GlobalFree(HGLOBAL block) {
  if (block != nullptr) {
    std::lock_guard<std::mutex> hold(global_sizes_lock);
    GlobalSizes().erase(block);
  }
  std::free(block);
  return nullptr;
}

HGLOBAL GlobalReAlloc(HGLOBAL block, SIZE_T bytes, ULONG flags) {
  if (block == nullptr || (flags & ~GMEM_MOVEABLE) != 0) {
    SetLastError(block == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(global_sizes_lock);
  auto found = GlobalSizes().find(block);
  if (found == GlobalSizes().end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!(flags & GMEM_MOVEABLE) && bytes > found->second) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);  // a fixed block may only shrink in place
    return nullptr;
  }
  void* grown = std::realloc(block, bytes ? bytes : 1);
  if (grown == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  GlobalSizes().erase(found);
  GlobalSizes()[grown] = bytes;
  return grown;
}

void* GlobalLock(HGLOBAL block) {
  if (block == nullptr) SetLastError(ERROR_INVALID_HANDLE);
  return block;
}

BOOL GlobalUnlock(HGLOBAL) {
  SetLastError(NO_ERROR);
  return FALSE;
}

SIZE_T GlobalSize(HGLOBAL block) {
  if (block == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::lock_guard<std::mutex> hold(global_sizes_lock);
  auto found = GlobalSizes().find(block);
  if (found == GlobalSizes().end()) {
    SetLastError(ERROR_INVALID_HANDLE);  // not a live block of GlobalAlloc's
    return 0;
  }
  return found->second;
}
