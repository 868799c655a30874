// Local and global memory blocks: what FormatMessage's allocated buffers and the RPC stubs' memory are
// freed with. Both are the process heap here; a block is freed by the family that allocated it.
#pragma once

#include "base/types.h"

using HLOCAL = void*;
using HGLOBAL = void*;

constexpr ULONG LMEM_FIXED = 0x0000;
constexpr ULONG LMEM_ZEROINIT = 0x0040;
constexpr ULONG LPTR = LMEM_FIXED | LMEM_ZEROINIT;
constexpr ULONG GMEM_FIXED = 0x0000;
constexpr ULONG GMEM_MOVEABLE = 0x0002;
constexpr ULONG GMEM_ZEROINIT = 0x0040;
constexpr ULONG GMEM_SHARE = 0x2000;
constexpr ULONG GPTR = GMEM_FIXED | GMEM_ZEROINIT;
constexpr ULONG GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

// nullptr with ERROR_NOT_ENOUGH_MEMORY on failure. Only fixed blocks exist: a global block asked
// moveable or shared (GMEM_MOVEABLE, GMEM_SHARE: one process holds every block here) is a fixed block
// whose handle is its address; other flags answer ERROR_INVALID_PARAMETER.
HLOCAL LocalAlloc(ULONG flags, SIZE_T bytes);
// Answers nullptr on success (as the platform does); freeing nullptr is allowed.
HLOCAL LocalFree(HLOCAL block);
HGLOBAL GlobalAlloc(ULONG flags, SIZE_T bytes);
HGLOBAL GlobalFree(HGLOBAL block);
// The block at its new size, its contents kept up to the smaller size; with GMEM_MOVEABLE it may
// move (the old handle is then gone), without it only shrinking succeeds. nullptr (the block unchanged)
// with ERROR_NOT_ENOUGH_MEMORY, or ERROR_INVALID_HANDLE for a block GlobalAlloc did not give.
HGLOBAL GlobalReAlloc(HGLOBAL block, SIZE_T bytes, ULONG flags);
// The block's address (blocks never move); nullptr for a null handle.
void* GlobalLock(HGLOBAL block);
// TRUE while other locks remain; blocks are never locked for real, so FALSE with NO_ERROR.
BOOL GlobalUnlock(HGLOBAL block);
// The bytes a block was asked with (the heap may hold more, but no caller may use it); 0 with
// ERROR_INVALID_HANDLE for a null handle or one GlobalAlloc did not give.
SIZE_T GlobalSize(HGLOBAL block);
