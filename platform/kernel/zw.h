// The kernel's registry access, over the node's registry store (registry/store.h).
//
// Keys are named "\REGISTRY\MACHINE\..." (HKEY_LOCAL_MACHINE) or "\REGISTRY\USER\...", or relative to
// an open key handle (OBJECT_ATTRIBUTES.RootDirectory). Names compare without case. Key handles are
// kernel handles (kernel/handles.h): ZwClose closes them. A handle stays valid when its key is deleted
// (by this process or another); every call on it then answers STATUS_KEY_DELETED.
//
// Every routine here may block on the store (another process writing) and must be called at
// PASSIVE_LEVEL; a call at a raised IRQL is a bug check.
//
// Access rights are checked on the handle: querying values needs KEY_QUERY_VALUE, setting and deleting
// values KEY_SET_VALUE, enumerating subkeys KEY_ENUMERATE_SUB_KEYS, creating a subkey below a handle
// KEY_CREATE_SUB_KEY, deleting the key DELETE (GENERIC_* and MAXIMUM_ALLOWED map as usual).
#pragma once

#include <cstddef>

#include "base/ntstatus.h"
#include "base/types.h"
#include "registry/store.h"

// ---- information records (sizes and offsets as the platform lays them out) ----

enum KEY_VALUE_INFORMATION_CLASS {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1,
  KeyValuePartialInformation = 2,
};

struct KEY_VALUE_BASIC_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG NameLength;  // bytes
  WCHAR Name[1];     // not terminated
};
static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, Name) == 12 && sizeof(KEY_VALUE_BASIC_INFORMATION) == 16);
using PKEY_VALUE_BASIC_INFORMATION = KEY_VALUE_BASIC_INFORMATION*;

struct KEY_VALUE_FULL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataOffset;  // from the start of the record; after the name, 4-byte aligned
  ULONG DataLength;
  ULONG NameLength;  // bytes
  WCHAR Name[1];     // not terminated
};
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20 && sizeof(KEY_VALUE_FULL_INFORMATION) == 24);
using PKEY_VALUE_FULL_INFORMATION = KEY_VALUE_FULL_INFORMATION*;

struct KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];
};
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12 && sizeof(KEY_VALUE_PARTIAL_INFORMATION) == 16);
using PKEY_VALUE_PARTIAL_INFORMATION = KEY_VALUE_PARTIAL_INFORMATION*;

enum KEY_INFORMATION_CLASS {
  KeyBasicInformation = 0,
  KeyNodeInformation = 1,
  KeyFullInformation = 2,
};

struct KEY_BASIC_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG NameLength;  // bytes
  WCHAR Name[1];
};
static_assert(offsetof(KEY_BASIC_INFORMATION, Name) == 16 && sizeof(KEY_BASIC_INFORMATION) == 24);
using PKEY_BASIC_INFORMATION = KEY_BASIC_INFORMATION*;

struct KEY_NODE_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG ClassOffset;  // keys have no class here: ClassLength is 0 and ClassOffset 0xFFFFFFFF
  ULONG ClassLength;
  ULONG NameLength;
  WCHAR Name[1];
};
static_assert(offsetof(KEY_NODE_INFORMATION, Name) == 24 && sizeof(KEY_NODE_INFORMATION) == 32);
using PKEY_NODE_INFORMATION = KEY_NODE_INFORMATION*;

struct KEY_FULL_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG ClassOffset;
  ULONG ClassLength;
  ULONG SubKeys;
  ULONG MaxNameLen;       // bytes
  ULONG MaxClassLen;
  ULONG Values;
  ULONG MaxValueNameLen;  // bytes
  ULONG MaxValueDataLen;
  WCHAR Class[1];
};
static_assert(offsetof(KEY_FULL_INFORMATION, SubKeys) == 20 && offsetof(KEY_FULL_INFORMATION, Class) == 44 &&
              sizeof(KEY_FULL_INFORMATION) == 48);
using PKEY_FULL_INFORMATION = KEY_FULL_INFORMATION*;

// ---- keys and values ----
// The information routines answer, when `Length` is below the record's fixed part,
// STATUS_BUFFER_TOO_SMALL; when it holds the fixed part but not the name or data,
// STATUS_BUFFER_OVERFLOW with the fixed part filled in; in both cases *ResultLength is the length the
// whole record needs.

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
// Opens the key, creating it when absent (its parent must exist: STATUS_OBJECT_NAME_NOT_FOUND otherwise).
// *Disposition (optional): REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. Class and title index are
// not kept.
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);
// Deletes the key of the handle; a key with subkeys answers STATUS_CANNOT_DELETE. The handle stays open.
NTSTATUS ZwDeleteKey(HANDLE KeyHandle);
NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                    ULONG Length, PULONG ResultLength);
// Subkeys and values enumerate by index in the order of their names compared without case;
// STATUS_NO_MORE_ENTRIES past the end.
NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength);
// ValueName NULL or empty: the key's default value.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength);
NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize);
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
// Makes the store's committed changes durable on disk.
NTSTATUS ZwFlushKey(HANDLE KeyHandle);

// ---- the Rtl query table ----

// Where an Rtl registry path is relative to.
constexpr ULONG RTL_REGISTRY_ABSOLUTE = 0;   // a full "\REGISTRY\..." path
constexpr ULONG RTL_REGISTRY_SERVICES = 1;   // \REGISTRY\MACHINE\SYSTEM\CurrentControlSet\Services
constexpr ULONG RTL_REGISTRY_CONTROL = 2;    // \REGISTRY\MACHINE\SYSTEM\CurrentControlSet\Control
constexpr ULONG RTL_REGISTRY_DEVICEMAP = 4;  // \REGISTRY\MACHINE\HARDWARE\DEVICEMAP
constexpr ULONG RTL_REGISTRY_USER = 5;       // \REGISTRY\USER\.DEFAULT
constexpr ULONG RTL_REGISTRY_HANDLE = 0x40000000;    // Path is an open key HANDLE
constexpr ULONG RTL_REGISTRY_OPTIONAL = 0x80000000;  // (accepted, no effect)

// Entry flags.
constexpr ULONG RTL_QUERY_REGISTRY_SUBKEY = 0x00000001;  // Name is a subkey; later entries read it
constexpr ULONG RTL_QUERY_REGISTRY_TOPKEY = 0x00000002;  // later entries read the table's key again
constexpr ULONG RTL_QUERY_REGISTRY_REQUIRED = 0x00000004;  // a missing value fails the query
constexpr ULONG RTL_QUERY_REGISTRY_NOVALUE = 0x00000008;   // call the routine once, without a value
constexpr ULONG RTL_QUERY_REGISTRY_NOEXPAND = 0x00000010;  // REG_MULTI_SZ whole, not string by string
constexpr ULONG RTL_QUERY_REGISTRY_DIRECT = 0x00000020;    // store into EntryContext, no routine
constexpr ULONG RTL_QUERY_REGISTRY_DELETE = 0x00000040;    // delete the value once it was read
// With DIRECT: the value's type must be (DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT), else
// STATUS_OBJECT_TYPE_MISMATCH and EntryContext untouched.
constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK = 0x00000100;
constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK_SHIFT = 24;

using PRTL_QUERY_REGISTRY_ROUTINE = NTSTATUS (*)(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                                 ULONG ValueLength, PVOID Context, PVOID EntryContext);

// The table ends at an entry with no QueryRoutine and none of SUBKEY, TOPKEY and DIRECT (a zeroed entry).
struct RTL_QUERY_REGISTRY_TABLE {
  PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
  ULONG Flags;
  PWSTR Name;          // value name; NULL with a routine: every value of the key
  PVOID EntryContext;  // passed to the routine, or the destination of a DIRECT entry
  ULONG DefaultType;   // REG_NONE: no default
  PVOID DefaultData;
  ULONG DefaultLength;  // 0 with a string type: the length of the NUL-terminated DefaultData
};
using PRTL_QUERY_REGISTRY_TABLE = RTL_QUERY_REGISTRY_TABLE*;

// Reads the values the table names from the key RelativeTo/Path, in table order.
//
// A routine entry calls QueryRoutine(name, type, data, length, Context, EntryContext) for the value
// (each string of a REG_MULTI_SZ in turn, as REG_SZ, unless NOEXPAND), or for its default when it is
// missing; a routine's failure ends the query with that status.
//
// A DIRECT entry stores the value into EntryContext:
//   REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ: EntryContext is a UNICODE_STRING. With a NULL Buffer, a buffer
//     is allocated from paged pool (the caller frees it with ExFreePool); else the text must fit its
//     MaximumLength (STATUS_BUFFER_TOO_SMALL otherwise). Length excludes the terminator, which is added
//     when room allows. REG_EXPAND_SZ text is not expanded.
//   other types of at most 4 bytes: copied into the ULONG at EntryContext (the rest left as it was).
//   longer ones: EntryContext starts with a LONG n. n < 0: the data is copied over the |n|-byte buffer;
//     n > 0: the n-byte buffer receives {ULONG length, ULONG type, data}. STATUS_BUFFER_TOO_SMALL when it
//     does not fit.
//   Because a string value read into a ULONG destination (or the reverse) would write through a
//   pointer that is not there, a DIRECT entry whose DefaultType is not REG_NONE only takes values of
//   the same kind (string or not) as its DefaultType; others answer STATUS_OBJECT_TYPE_MISMATCH.
// A missing value: with a DefaultType (not REG_NONE) the default is used; else REQUIRED answers
// STATUS_OBJECT_NAME_NOT_FOUND and other entries are skipped (a DIRECT destination keeps what the caller
// put there). A missing SUBKEY makes its entries read as missing values.
NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                PVOID Environment);
// Writes a value into an existing key RelativeTo/Path.
NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength);
NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName);
// STATUS_SUCCESS when the key exists, else STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path);
// Creates the key and any missing keys on its path.
NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path);

namespace zhk::kernel {

// The NT status of a registry store result.
NTSTATUS StatusFromRegistryError(DWORD error);

}  // namespace zhk::kernel
