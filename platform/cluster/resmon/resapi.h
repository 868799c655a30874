// The resource DLL interface: what the resource monitor (zhk-resmon) calls in a resource DLL and the
// callbacks it hands the DLL.
//
// A resource DLL is a module (win32/module.h) that exports `Startup`. The monitor loads the DLL a
// resource type names and calls Startup once per type with the type's name, the versions it supports
// (CLRES_VERSION_V1_00 both), and its two callbacks; Startup answers ERROR_REVISION_MISMATCH (1306)
// when it supports none of them, ERROR_MOD_NOT_FOUND (126) for a type it does not serve, else 0 and
// its function table. The table is a record of our own: a version, then the entry points in this
// order. Pointers are 64-bit here, so its size is sizeof(CLRES_FUNCTION_TABLE), not the 32-bit
// platform's 0x2C; the monitor checks the version and the size.
//
// The monitor calls the entry points of one resource one at a time, from its own threads (never
// Terminate while another call of the resource runs, except that Terminate may follow an Online or
// Offline that answered ERROR_IO_PENDING and has not reported its final state). Online and Offline
// answer 0 when done, ERROR_IO_PENDING (997) when they finish later through SetResourceStatus with the
// final state, or a failure. LooksAlive and IsAlive answer TRUE while the resource works. Controls
// answer ERROR_INVALID_FUNCTION (1) for a code the DLL leaves to the cluster service's own handling.
//
// A resource handle (RESOURCE_HANDLE) is the monitor's name for a resource in the callbacks; a
// resource identifier (RESID) is the DLL's answer from Open, handed back in every other call; Open
// answers nullptr (its error in the thread's last error) when it fails.
#pragma once

#include <utility>

#include "base/types.h"
#include "win32/message.h"
#include "win32/registry.h"

using RESID = void*;
using RESOURCE_HANDLE = void*;

constexpr DWORD CLRES_VERSION_V1_00 = 0x100;

// The states a resource reports (the cluster's resource states).
using RESOURCE_STATUS_STATE = LONG;

struct RESOURCE_STATUS {
  LONG ResourceState;  // ClusterResourceOnline, ClusterResourceFailed, ...
  DWORD CheckPoint;
  DWORD WaitHint;
  HANDLE EventHandle;  // not used here: always null
};

enum LOG_LEVEL : DWORD { LOG_INFORMATION = 0, LOG_WARNING = 1, LOG_ERROR = 2, LOG_SEVERE = 3 };

// Reports the final state of a pending Online or Offline. Answers 0, or ERROR_RESOURCE_NOT_FOUND for a
// handle of no resource the monitor has open.
using PSET_RESOURCE_STATUS_ROUTINE = DWORD (*)(RESOURCE_HANDLE resource, RESOURCE_STATUS* status);
// Writes a line to the node's cluster log with the resource's name and the level: `format` with its
// inserts (win32/message.h: "%1!u!", "%2" ...) taken from `args` (may be null when it has none).
using PLOG_EVENT_ROUTINE = void (*)(RESOURCE_HANDLE resource, LOG_LEVEL level, const WCHAR* format,
                                    const zhk::win32::FormatArgs* args);
using PQUORUM_RESOURCE_LOST = void (*)(RESOURCE_HANDLE resource);

using POPEN_ROUTINE = RESID (*)(const WCHAR* resource_name, HKEY resource_key, RESOURCE_HANDLE resource_handle);
using PCLOSE_ROUTINE = void (*)(RESID resource);
using PONLINE_ROUTINE = DWORD (*)(RESID resource, HANDLE* event_handle);
using POFFLINE_ROUTINE = DWORD (*)(RESID resource);
using PTERMINATE_ROUTINE = void (*)(RESID resource);
using PIS_ALIVE_ROUTINE = BOOL (*)(RESID resource);
using PLOOKS_ALIVE_ROUTINE = BOOL (*)(RESID resource);
using PARBITRATE_ROUTINE = DWORD (*)(RESID resource, PQUORUM_RESOURCE_LOST lost_quorum);
using PRELEASE_ROUTINE = DWORD (*)(RESID resource);
using PRESOURCE_CONTROL_ROUTINE = DWORD (*)(RESID resource, DWORD control_code, void* in_buffer, DWORD in_size,
                                            void* out_buffer, DWORD out_size, DWORD* bytes_returned);
using PRESOURCE_TYPE_CONTROL_ROUTINE = DWORD (*)(const WCHAR* type_name, DWORD control_code, void* in_buffer,
                                                 DWORD in_size, void* out_buffer, DWORD out_size,
                                                 DWORD* bytes_returned);

struct CLRES_V1_FUNCTIONS {
  POPEN_ROUTINE Open;
  PCLOSE_ROUTINE Close;
  PONLINE_ROUTINE Online;
  POFFLINE_ROUTINE Offline;
  PTERMINATE_ROUTINE Terminate;
  PLOOKS_ALIVE_ROUTINE LooksAlive;
  PIS_ALIVE_ROUTINE IsAlive;
  PARBITRATE_ROUTINE Arbitrate;  // null for a type that cannot be the quorum
  PRELEASE_ROUTINE Release;      // null for a type that cannot be the quorum
  PRESOURCE_CONTROL_ROUTINE ResourceControl;
  PRESOURCE_TYPE_CONTROL_ROUTINE ResourceTypeControl;
};

struct CLRES_FUNCTION_TABLE {
  DWORD TableSize;  // sizeof(CLRES_FUNCTION_TABLE)
  DWORD Version;    // CLRES_VERSION_V1_00
  CLRES_V1_FUNCTIONS V1Functions;
};
static_assert(sizeof(CLRES_FUNCTION_TABLE) == 8 + 11 * sizeof(void*));

using PSTARTUP_ROUTINE = DWORD (*)(const WCHAR* resource_type, DWORD min_version, DWORD max_version,
                                   PSET_RESOURCE_STATUS_ROUTINE set_resource_status, PLOG_EVENT_ROUTINE log_event,
                                   CLRES_FUNCTION_TABLE** function_table);

#define ZHK_RESOURCE_DLL_EXPORT extern "C" __attribute__((visibility("default")))

// Logs through a LogEvent callback with its inserts given as arguments.
template <class... A>
void LogResourceEvent(PLOG_EVENT_ROUTINE log, RESOURCE_HANDLE resource, LOG_LEVEL level, const WCHAR* format,
                      A&&... args) {
  if (!log) return;
  zhk::win32::FormatArgs list{zhk::win32::FormatArg(std::forward<A>(args))...};
  log(resource, level, format, &list);
}
