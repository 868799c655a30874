// The registry API over the node's registry store (registry/store.h, NodeStore()).
//
// Keys are HKEYs: the four predefined keys, or handles from RegOpenKeyEx / RegCreateKeyEx that
// RegCloseKey closes. A handle remembers the store it was opened in and the access it was opened
// with; each call checks that access (querying and enumerating values needs KEY_QUERY_VALUE,
// enumerating subkeys KEY_ENUMERATE_SUB_KEYS, setting and deleting values KEY_SET_VALUE, creating a
// new subkey KEY_CREATE_SUB_KEY on the parent) and answers ERROR_ACCESS_DENIED without it. The store
// itself has no security: any access asked for is granted at open. Handles must be closed before the
// store they were opened in goes away.
//
// Results are the Win32 codes of the store (ERROR_FILE_NOT_FOUND, ERROR_KEY_DELETED, ERROR_MORE_DATA,
// ERROR_NO_MORE_ITEMS, ...), ERROR_INVALID_HANDLE for a key that is not open, ERROR_INVALID_PARAMETER
// for a missing required pointer, and ERROR_CANTOPEN when the process has no node store.
//
// Sizes: data sizes are in bytes; name rooms ("cch") are in characters and include the terminator on
// entry, and answer the length without it on success. When a name's room is short, the enumerations
// answer ERROR_MORE_DATA with the room needed, terminator included, in the name's count (and the data's
// size and type as on success); nothing is copied then.
//
// The 8-bit (A) forms convert names and the data of REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ between
// the 8-bit code page and the UTF-16 that the store keeps; their sizes count 8-bit characters.
//
// Remote registries: RegConnectRegistry reaches only this node (no name, or this computer's name);
// any other machine answers ERROR_BAD_NETPATH.
#pragma once

#include "base/filetime.h"
#include "base/types.h"
#include "base/winerror.h"
#include "registry/store.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = ACCESS_MASK;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(ULONG_PTR(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(ULONG_PTR(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(ULONG_PTR(0x80000002u));
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(ULONG_PTR(0x80000003u));

// Not used by the store; accepted where the platform takes them.
struct SECURITY_ATTRIBUTES;

LONG RegOpenKeyExW(HKEY key, const WCHAR* subkey, DWORD options, REGSAM desired, PHKEY result);
LONG RegOpenKeyExA(HKEY key, const char* subkey, DWORD options, REGSAM desired, PHKEY result);
// `disposition` (optional) answers REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. Volatile keys are
// kept like the others (they survive a restart of the node).
LONG RegCreateKeyExW(HKEY key, const WCHAR* subkey, DWORD reserved, WCHAR* key_class, DWORD options,
                     REGSAM desired, const SECURITY_ATTRIBUTES* security, PHKEY result, DWORD* disposition);
LONG RegCreateKeyExA(HKEY key, const char* subkey, DWORD reserved, char* key_class, DWORD options,
                     REGSAM desired, const SECURITY_ATTRIBUTES* security, PHKEY result, DWORD* disposition);
LONG RegCloseKey(HKEY key);

// `data` may be null (type and size only); `*size` is the room on entry and the value's size on
// return; a short room answers ERROR_MORE_DATA with the needed size (and the type) and copies nothing.
LONG RegQueryValueExW(HKEY key, const WCHAR* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LONG RegSetValueExW(HKEY key, const WCHAR* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LONG RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValueW(HKEY key, const WCHAR* name);
LONG RegDeleteValueA(HKEY key, const char* name);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED otherwise), with its values. An empty subkey
// deletes `key` itself, except for a predefined key.
LONG RegDeleteKeyW(HKEY key, const WCHAR* subkey);
LONG RegDeleteKeyA(HKEY key, const char* subkey);

// The index-th subkey / value in the store's stable order; ERROR_NO_MORE_ITEMS past the end. The class
// of a key is always empty.
LONG RegEnumKeyExW(HKEY key, DWORD index, WCHAR* name, DWORD* name_chars, DWORD* reserved, WCHAR* key_class,
                   DWORD* class_chars, FILETIME* last_write_time);
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* name_chars, DWORD* reserved, char* key_class,
                   DWORD* class_chars, FILETIME* last_write_time);
LONG RegEnumValueW(HKEY key, DWORD index, WCHAR* name, DWORD* name_chars, DWORD* reserved, DWORD* type,
                   BYTE* data, DWORD* size);
LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* name_chars, DWORD* reserved, DWORD* type,
                   BYTE* data, DWORD* size);

// Name lengths in characters without terminator; every pointer optional. Needs KEY_QUERY_VALUE.
LONG RegQueryInfoKeyW(HKEY key, WCHAR* key_class, DWORD* class_chars, DWORD* reserved, DWORD* subkeys,
                      DWORD* max_subkey_chars, DWORD* max_class_chars, DWORD* values, DWORD* max_value_name_chars,
                      DWORD* max_value_size, DWORD* security_descriptor_size, FILETIME* last_write_time);
LONG RegQueryInfoKeyA(HKEY key, char* key_class, DWORD* class_chars, DWORD* reserved, DWORD* subkeys,
                      DWORD* max_subkey_chars, DWORD* max_class_chars, DWORD* values, DWORD* max_value_name_chars,
                      DWORD* max_value_size, DWORD* security_descriptor_size, FILETIME* last_write_time);
LONG RegFlushKey(HKEY key);

// Only HKEY_LOCAL_MACHINE and HKEY_USERS of this node: `machine` null, empty, or this computer's name
// (with or without leading "\\"). Other machines: ERROR_BAD_NETPATH.
LONG RegConnectRegistryW(const WCHAR* machine, HKEY key, PHKEY result);
LONG RegConnectRegistryA(const char* machine, HKEY key, PHKEY result);

namespace zhk::win32 {
// The store and key behind an open HKEY (for code that needs the store's own operations, such as
// compare-and-set). ERROR_INVALID_HANDLE when `key` is not open.
LONG RegistryKeyOf(HKEY key, registry::Store** store, registry::KeyId* id);
// Number of open key handles of this process (tests use it to find leaks).
ULONG OpenRegistryKeyCount();
}  // namespace zhk::win32
