// The resource utility library: what resource DLLs share beside the cluster API.
//
// Property tables. A table is an array of RESUTIL_PROPERTY_ITEM ended by an item whose Name is null;
// each item names a value of a key (or of its subkey KeyName), its format and the offset of its field
// in a caller's parameter block: a string format (CLUSPROP_FORMAT_SZ, _EXPAND_SZ) is a WCHAR* field
// holding a string from LocalAlloc (nullptr: none), CLUSPROP_FORMAT_DWORD a DWORD field. Strings of a
// block are freed with ResUtilFreeParameterBlock, never by hand.
//   - Reading fills the block from the registry; a missing value takes the item's default (for a
//     string: Default is a const WCHAR*, or 0 for none, which leaves nullptr), or answers
//     ERROR_FILE_NOT_FOUND when the item is required and the caller checks that.
//   - Verifying parses a property list from a caller (cluster/api/proplist.h: malformed lists answer
//     ERROR_INVALID_DATA), finds each property in the table without regard to case, and checks its
//     format, read-only flag and DWORD bounds (ERROR_INVALID_PARAMETER); properties outside the table
//     answer ERROR_INVALID_PARAMETER unless allowed, and are then ignored. Given a block, the values
//     are taken into it.
//   - Setting verifies first, so a refused list writes nothing, then writes each value of the table.
//   - Enumerating and getting all answer ERROR_MORE_DATA with *required when the room is short.
//
// Workers. A CLUS_WORKER is a thread running a routine with the worker and a context. Terminating one
// raises its Terminate flag (the routine polls ClusWorkerCheckTerminate) and waits for the routine to
// return; called from the worker's own thread it only raises the flag. One caller at a time may
// create or terminate a given worker; a worker must be terminated (or have been waited for) before it
// is created again.
#pragma once

#include <atomic>

#include "base/types.h"
#include "cluster/api/clusapi.h"
#include "cluster/api/proplist.h"

constexpr DWORD RESUTIL_PROPITEM_READ_ONLY = 0x1;
constexpr DWORD RESUTIL_PROPITEM_REQUIRED = 0x2;

struct RESUTIL_PROPERTY_ITEM {
  const WCHAR* Name;
  const WCHAR* KeyName;  // subkey of the key handed in, or nullptr
  DWORD Format;          // CLUSPROP_FORMAT_SZ, _EXPAND_SZ or _DWORD
  DWORD_PTR Default;     // a DWORD, or a const WCHAR* (0: none)
  DWORD Minimum;         // DWORD bounds, checked when Maximum > Minimum
  DWORD Maximum;
  DWORD Flags;  // RESUTIL_PROPITEM_
  DWORD Offset;  // of the field in the parameter block
};

DWORD ResUtilGetPropertiesToParameterBlock(HKEY key, const RESUTIL_PROPERTY_ITEM* table,
                                           BYTE* block, BOOL check_required,
                                           const WCHAR** name_of_property_in_error);
DWORD ResUtilEnumProperties(const RESUTIL_PROPERTY_ITEM* table, void* out, DWORD out_size, DWORD* bytes_returned,
                            DWORD* required);
DWORD ResUtilGetAllProperties(HKEY key, const RESUTIL_PROPERTY_ITEM* table, void* out, DWORD out_size,
                              DWORD* bytes_returned, DWORD* required);
DWORD ResUtilVerifyPropertyTable(const RESUTIL_PROPERTY_ITEM* table, void* reserved, BOOL allow_unknown,
                                 const void* in, DWORD in_size, BYTE* out_block);
DWORD ResUtilSetPropertyTable(HKEY key, const RESUTIL_PROPERTY_ITEM* table, void* reserved, BOOL allow_unknown,
                              const void* in, DWORD in_size, BYTE* out_block);
// Copies `in` into `out` (strings duplicated); on failure nothing stays allocated.
DWORD ResUtilDupParameterBlock(BYTE* out, const BYTE* in, const RESUTIL_PROPERTY_ITEM* table);
// Frees the strings of `block` that are not also `in_block`'s (in_block may be null) and clears them.
void ResUtilFreeParameterBlock(BYTE* block, const BYTE* in_block, const RESUTIL_PROPERTY_ITEM* table);

struct CLUS_WORKER {
  void* hThread = nullptr;
  std::atomic<BOOL> Terminate{FALSE};
};
using PCLUS_WORKER = CLUS_WORKER*;
using PWORKER_START_ROUTINE = DWORD (*)(PCLUS_WORKER worker, void* context);

// 0, ERROR_INVALID_PARAMETER for a worker still holding a thread, or ERROR_NOT_ENOUGH_MEMORY.
DWORD ClusWorkerCreate(PCLUS_WORKER worker, PWORKER_START_ROUTINE routine, void* context);
BOOL ClusWorkerCheckTerminate(PCLUS_WORKER worker);
void ClusWorkerTerminate(PCLUS_WORKER worker);
// As ClusWorkerTerminate (wait_only: without raising the flag), waiting at most timeout_ms:
// WAIT_TIMEOUT (258) when the routine has not returned by then (the worker keeps its thread).
DWORD ClusWorkerTerminateEx(PCLUS_WORKER worker, DWORD timeout_ms, BOOL wait_only);
