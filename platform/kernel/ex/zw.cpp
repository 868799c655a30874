/*
 * Serves the Zw registry calls and the Rtl registry helpers on top of zhk::registry::Store. The Zw
 * calls find their key through a handle or object attributes, call the store and turn its Win32
 * error into an NTSTATUS; query results are packed into the caller's buffer by the two Fill
 * routines. The Rtl helpers find their key with OpenRelative from a base and a path, and
 * RtlQueryRegistryValues walks a table, passing values through Deliver to a callback or straight
 * into memory. The Zw and Rtl routines first require PASSIVE_LEVEL.
 */
#include "kernel/zw.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "kernel/ex.h"
#include "kernel/handles.h"
#include "kernel/ke.h"

using zhk::registry::KeyId;
using zhk::registry::Store;
using zhk::registry::Value;

namespace zhk::kernel {

// Codes not listed end up as STATUS_REGISTRY_IO_FAILED, so a new store error that callers should
// tell apart needs its own case. Calls that pass a key path use NameStatus instead.
NTSTATUS StatusFromRegistryError(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS:
      return STATUS_SUCCESS;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_KEY_DELETED:
      return STATUS_KEY_DELETED;
    case ERROR_ACCESS_DENIED:
      return STATUS_CANNOT_DELETE;  // the store's only refusal: a key with subkeys, or a root
    case ERROR_INVALID_PARAMETER:
      return STATUS_INVALID_PARAMETER;
    case ERROR_NO_MORE_ITEMS:
      return STATUS_NO_MORE_ENTRIES;
    case ERROR_MORE_DATA:
      return STATUS_BUFFER_OVERFLOW;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_DISK_FULL:
      return STATUS_INSUFFICIENT_RESOURCES;
    case ERROR_BUSY:
      return STATUS_IO_TIMEOUT;
    case ERROR_REGISTRY_CORRUPT:
    case ERROR_NOT_REGISTRY_FILE:
      return STATUS_REGISTRY_CORRUPT;
    default:
      return STATUS_REGISTRY_IO_FAILED;
  }
}

namespace {

// An open key: the store it lives in, its id and the rights the handle was opened with.
struct KeyObject final : HandleObject {
  KeyObject(Store* s, KeyId k, ACCESS_MASK a) : store(s), key(k), access(a) {}
  const char* KindName() const override { return "Key"; }
  // Not owned: the store must outlive the handle.
  Store* store;
  KeyId key;
  // Already expanded by MapAccess, so Reference can test specific bits directly.
  ACCESS_MASK access;
};

// Replaces generic rights with the key rights they stand for. The mask drops the generic bits and
// MAXIMUM_ALLOWED, and the tests on desired then add the specific bits. Reference compares
// specific bits only, so a handle that kept a bare GENERIC_READ would be refused when
// KEY_QUERY_VALUE is needed.
ACCESS_MASK MapAccess(ACCESS_MASK desired) {
  ACCESS_MASK granted = desired & 0x00FFFFFF;
  if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) granted |= KEY_ALL_ACCESS;
  if (desired & GENERIC_READ) granted |= KEY_READ;
  if (desired & GENERIC_WRITE) granted |= KEY_WRITE;
  if (desired & GENERIC_EXECUTE) granted |= KEY_EXECUTE;
  return granted;
}

void RequirePassive(const char* routine) { AssertIrqlAtMost(PASSIVE_LEVEL, routine); }

// A null string reads as the empty name, which the value calls use for the unnamed value. An odd
// byte length, or a length without a Buffer, is refused and leaves *out empty.
bool ReadUnicode(PUNICODE_STRING s, std::u16string* out) {
  out->clear();
  if (!s) return true;
  if ((s->Length & 1) || (s->Length && !s->Buffer)) return false;
  out->assign(s->Buffer ? s->Buffer : u"", s->Length / 2);
  return true;
}

// Requires all bits of needed, while needed 0 accepts any key handle. The shared pointer keeps the
// KeyObject alive for the rest of the call even if the handle is closed meanwhile.
NTSTATUS Reference(HANDLE handle, ACCESS_MASK needed, std::shared_ptr<KeyObject>* out) {
  auto key = ReferenceHandleAs<KeyObject>(handle);
  if (!key) return STATUS_INVALID_HANDLE;
  if (needed && (key->access & needed) != needed) return STATUS_ACCESS_DENIED;
  *out = std::move(key);
  return STATUS_SUCCESS;
}

// The store, the key a name is relative to and the relative path, from object attributes.
NTSTATUS ResolveName(POBJECT_ATTRIBUTES attributes, ACCESS_MASK parent_access, Store** store, KeyId* parent,
                     std::u16string* relative) {
  if (!attributes || !attributes->ObjectName) return STATUS_INVALID_PARAMETER;
  std::u16string name;
  if (!ReadUnicode(attributes->ObjectName, &name)) return STATUS_OBJECT_NAME_INVALID;
  // A rooted name lives in the same store as its root key and is handed on as it stands.
  if (attributes->RootDirectory) {
    std::shared_ptr<KeyObject> root;
    if (NTSTATUS s = Reference(attributes->RootDirectory, parent_access, &root); !NT_SUCCESS(s)) return s;
    // A leading backslash marks an absolute name, which contradicts having a root.
    if (!name.empty() && name.front() == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    *store = root->store;
    *parent = root->key;
    *relative = std::move(name);
    return STATUS_SUCCESS;
  }
  if (!zhk::registry::RelativeToRegistry(name, relative)) {
    // An empty name or one without a leading backslash is bad syntax; any other refused path is
    // reported as not found.
    return name.empty() || name.front() != u'\\' ? STATUS_OBJECT_PATH_SYNTAX_BAD : STATUS_OBJECT_NAME_NOT_FOUND;
  }
  *store = zhk::registry::NodeStore();
  if (!*store) return STATUS_OBJECT_NAME_NOT_FOUND;  // this process has no registry
  *parent = zhk::registry::kRegistryKey;
  return STATUS_SUCCESS;
}

// For a call that took a key path, an invalid parameter means the path was malformed, so it
// becomes STATUS_OBJECT_NAME_INVALID. Other errors are mapped as usual.
NTSTATUS NameStatus(DWORD error) {
  return error == ERROR_INVALID_PARAMETER ? STATUS_OBJECT_NAME_INVALID : StatusFromRegistryError(error);
}

HANDLE NewHandle(Store* store, KeyId key, ACCESS_MASK access) {
  return InsertHandle(std::make_shared<KeyObject>(store, key, MapAccess(access)));
}

// Copies the fixed part of a record into the caller's buffer (which need not be aligned).
template <typename Record>
void PutFixed(PVOID out, const Record& record, std::size_t fixed) {
  // Callers pass the offset of the trailing array, not sizeof. For KEY_VALUE_PARTIAL_INFORMATION
  // that is 12 bytes, while the struct is padded to 16; copying it whole would run past a buffer
  // that holds just the header.
  std::memcpy(out, &record, fixed);
}

// The answer shared by the information routines: too small for the fixed part, fixed part only, or all.
NTSTATUS SizeAnswer(ULONG length, ULONG fixed, ULONG needed, PULONG result) {
  // Set before the length is judged, so a caller can probe with length 0, read the size and call
  // again. With fixed 12 and needed 20, a length of 8 is too small, 16 gets the header only and 20
  // gets everything.
  if (result) *result = needed;
  if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
  if (length < needed) return STATUS_BUFFER_OVERFLOW;
  return STATUS_SUCCESS;
}

// Rounds up to a multiple of 4: 22 becomes 25, and clearing the low two bits gives 24.
ULONG Align4(ULONG n) { return (n + 3) & ~ULONG(3); }

// Packs one value into the record asked for. The fixed part is written whenever it fits, the name
// and data only when the whole record fits. Lengths are in bytes, and no terminator is added to
// the name.
NTSTATUS FillValueInformation(KEY_VALUE_INFORMATION_CLASS cls, std::u16string_view name, const Value& value,
                              PVOID out, ULONG length, PULONG result) {
  auto bytes = static_cast<UCHAR*>(out);
  const ULONG name_bytes = ULONG(name.size() * 2);
  const ULONG data_bytes = ULONG(value.data.size());
  // A null buffer is accepted with length 0 as a size probe: SizeAnswer then returns
  // STATUS_BUFFER_TOO_SMALL before anything is copied.
  if (length && !out) return STATUS_INVALID_PARAMETER;
  switch (cls) {
    case KeyValueBasicInformation: {
      const ULONG fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
      NTSTATUS s = SizeAnswer(length, fixed, fixed + name_bytes, result);
      if (s == STATUS_BUFFER_TOO_SMALL) return s;
      KEY_VALUE_BASIC_INFORMATION r{0, value.type, name_bytes, {}};
      PutFixed(out, r, fixed);
      if (s == STATUS_SUCCESS) std::memcpy(bytes + fixed, name.data(), name_bytes);
      return s;
    }
    case KeyValueFullInformation: {
      const ULONG fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
      // Data starts on a 4-byte boundary after the name. With a 20-byte fixed part and a 3-unit
      // name, 26 rounds up to 28, and 4 data bytes make the needed length 32.
      const ULONG data_offset = Align4(fixed + name_bytes);
      NTSTATUS s = SizeAnswer(length, fixed, data_offset + data_bytes, result);
      if (s == STATUS_BUFFER_TOO_SMALL) return s;
      KEY_VALUE_FULL_INFORMATION r{0, value.type, data_offset, data_bytes, name_bytes, {}};
      PutFixed(out, r, fixed);
      if (s == STATUS_SUCCESS) {
        std::memcpy(bytes + fixed, name.data(), name_bytes);
        // Clears the gap left by the rounding, so the caller's buffer holds no stale bytes between
        // name and data.
        std::memset(bytes + fixed + name_bytes, 0, data_offset - fixed - name_bytes);
        // An empty vector may have a null data pointer, which memcpy must not be given.
        if (data_bytes) std::memcpy(bytes + data_offset, value.data.data(), data_bytes);
      }
      return s;
    }
    case KeyValuePartialInformation: {
      const ULONG fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
      NTSTATUS s = SizeAnswer(length, fixed, fixed + data_bytes, result);
      if (s == STATUS_BUFFER_TOO_SMALL) return s;
      KEY_VALUE_PARTIAL_INFORMATION r{0, value.type, data_bytes, {}};
      PutFixed(out, r, fixed);
      if (s == STATUS_SUCCESS && data_bytes) std::memcpy(bytes + fixed, value.data.data(), data_bytes);
      return s;
    }
  }
  return STATUS_INVALID_PARAMETER;
}

// Follows the same size rules as FillValueInformation. The class is reported with length 0 in the
// records that have one.
NTSTATUS FillKeyInformation(KEY_INFORMATION_CLASS cls, const zhk::registry::KeyInfo& info, PVOID out, ULONG length,
                            PULONG result) {
  auto bytes = static_cast<UCHAR*>(out);
  const ULONG name_bytes = ULONG(info.name.size() * 2);
  if (length && !out) return STATUS_INVALID_PARAMETER;
  LARGE_INTEGER time;
  time.QuadPart = info.last_write_time;
  switch (cls) {
    case KeyBasicInformation: {
      const ULONG fixed = offsetof(KEY_BASIC_INFORMATION, Name);
      NTSTATUS s = SizeAnswer(length, fixed, fixed + name_bytes, result);
      if (s == STATUS_BUFFER_TOO_SMALL) return s;
      KEY_BASIC_INFORMATION r{time, 0, name_bytes, {}};
      PutFixed(out, r, fixed);
      if (s == STATUS_SUCCESS) std::memcpy(bytes + fixed, info.name.data(), name_bytes);
      return s;
    }
    case KeyNodeInformation: {
      const ULONG fixed = offsetof(KEY_NODE_INFORMATION, Name);
      NTSTATUS s = SizeAnswer(length, fixed, fixed + name_bytes, result);
      if (s == STATUS_BUFFER_TOO_SMALL) return s;
      KEY_NODE_INFORMATION r{time, 0, 0xFFFFFFFF, 0, name_bytes, {}};
      PutFixed(out, r, fixed);
      if (s == STATUS_SUCCESS) std::memcpy(bytes + fixed, info.name.data(), name_bytes);
      return s;
    }
    case KeyFullInformation: {
      const ULONG fixed = offsetof(KEY_FULL_INFORMATION, Class);
      // Nothing follows the fixed part, so fixed and needed are equal and this case cannot answer
      // STATUS_BUFFER_OVERFLOW.
      NTSTATUS s = SizeAnswer(length, fixed, fixed, result);
      if (s == STATUS_BUFFER_TOO_SMALL) return s;
      // The name maxima are doubled to turn UTF-16 units into bytes, as for name_bytes;
      // max_value_data is passed on unscaled.
      KEY_FULL_INFORMATION r{time,        0, fixed, 0, info.subkeys, info.max_subkey_name * 2, 0, info.values,
                             info.max_value_name * 2, info.max_value_data, {}};
      PutFixed(out, r, fixed);
      return s;
    }
  }
  return STATUS_INVALID_PARAMETER;
}

}  // namespace
}  // namespace zhk::kernel

using namespace zhk::kernel;

// A root handle needs no particular right here, unlike in ZwCreateKey. *KeyHandle is written only
// on success.
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes) {
  RequirePassive("ZwOpenKey");
  if (!KeyHandle) return STATUS_INVALID_PARAMETER;
  Store* store = nullptr;
  KeyId parent = 0, key = 0;
  std::u16string relative;
  if (NTSTATUS s = ResolveName(ObjectAttributes, 0, &store, &parent, &relative); !NT_SUCCESS(s)) return s;
  if (DWORD e = store->OpenKey(parent, relative, &key)) return NameStatus(e);
  *KeyHandle = NewHandle(store, key, DesiredAccess);
  return STATUS_SUCCESS;
}

// Opens the key, or creates its last component. A root handle must carry KEY_CREATE_SUB_KEY even
// when the key turns out to exist already.
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
  RequirePassive("ZwCreateKey");
  if (!KeyHandle) return STATUS_INVALID_PARAMETER;
  Store* store = nullptr;
  KeyId parent = 0, key = 0;
  std::u16string relative;
  if (NTSTATUS s = ResolveName(ObjectAttributes, KEY_CREATE_SUB_KEY, &store, &parent, &relative); !NT_SUCCESS(s)) {
    return s;
  }
  // Only the last component is created; the keys on the way must exist.
  std::u16string_view path = relative;
  if (!path.empty() && path.back() == u'\\') path.remove_suffix(1);
  std::size_t cut = path.rfind(u'\\');
  // For A\B\C, up is A\B and last is C; a single component leaves up empty.
  std::u16string_view up = cut == path.npos ? std::u16string_view() : path.substr(0, cut);
  std::u16string_view last = cut == path.npos ? path : path.substr(cut + 1);
  bool created = false;
  // There is no component to create, so the key is opened and reported as existing.
  if (last.empty()) {
    if (DWORD e = store->OpenKey(parent, relative, &key)) return NameStatus(e);
  } else {
    KeyId base = 0;
    // Opened rather than created, so a missing key on the way ends the call.
    if (DWORD e = store->OpenKey(parent, up, &base)) return NameStatus(e);
    if (DWORD e = store->CreateKey(base, last, &key, &created)) return NameStatus(e);
  }
  if (Disposition) *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *KeyHandle = NewHandle(store, key, DesiredAccess);
  return STATUS_SUCCESS;
}

// Needs DELETE on the handle. A refusal by the store comes back as STATUS_CANNOT_DELETE, and the
// handle is not closed here in either case.
NTSTATUS ZwDeleteKey(HANDLE KeyHandle) {
  RequirePassive("ZwDeleteKey");
  std::shared_ptr<KeyObject> key;
  if (NTSTATUS s = Reference(KeyHandle, DELETE, &key); !NT_SUCCESS(s)) return s;
  return StatusFromRegistryError(key->store->DeleteKey(key->key, u"", false));
}

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                    PULONG ResultLength) {
  RequirePassive("ZwQueryKey");
  std::shared_ptr<KeyObject> key;
  if (NTSTATUS s = Reference(KeyHandle, KEY_QUERY_VALUE, &key); !NT_SUCCESS(s)) return s;
  zhk::registry::KeyInfo info;
  if (DWORD e = key->store->QueryKeyInfo(key->key, &info)) return StatusFromRegistryError(e);
  return FillKeyInformation(KeyInformationClass, info, KeyInformation, Length, ResultLength);
}

NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength) {
  RequirePassive("ZwEnumerateKey");
  std::shared_ptr<KeyObject> key;
  if (NTSTATUS s = Reference(KeyHandle, KEY_ENUMERATE_SUB_KEYS, &key); !NT_SUCCESS(s)) return s;
  zhk::registry::KeyInfo info;
  if (DWORD e = key->store->EnumKey(key->key, Index, &info.name, &info.last_write_time)) {
    return StatusFromRegistryError(e);
  }
  // EnumKey fills in a name and a time, enough for the basic and node records. The full record
  // also needs counts and maxima, so the child is opened and info is filled again from it. If the
  // child vanishes in between, the error of the failing call is returned.
  if (KeyInformationClass == KeyFullInformation) {
    KeyId child = 0;
    if (DWORD e = key->store->OpenKey(key->key, info.name, &child)) return StatusFromRegistryError(e);
    if (DWORD e = key->store->QueryKeyInfo(child, &info)) return StatusFromRegistryError(e);
  }
  return FillKeyInformation(KeyInformationClass, info, KeyInformation, Length, ResultLength);
}

// A null ValueName asks for the unnamed value. Full information repeats the name as the caller
// spelled it, since the store is asked for the value alone.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength) {
  RequirePassive("ZwQueryValueKey");
  std::shared_ptr<KeyObject> key;
  if (NTSTATUS s = Reference(KeyHandle, KEY_QUERY_VALUE, &key); !NT_SUCCESS(s)) return s;
  std::u16string name;
  if (!ReadUnicode(ValueName, &name)) return STATUS_INVALID_PARAMETER;
  Value value;
  if (DWORD e = key->store->GetValue(key->key, name, &value)) return StatusFromRegistryError(e);
  return FillValueInformation(KeyValueInformationClass, name, value, KeyValueInformation, Length, ResultLength);
}

// Callers count Index up from 0 until STATUS_NO_MORE_ENTRIES, which is what ERROR_NO_MORE_ITEMS
// from the store becomes. Here the name in the record comes from the store.
NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) {
  RequirePassive("ZwEnumerateValueKey");
  std::shared_ptr<KeyObject> key;
  if (NTSTATUS s = Reference(KeyHandle, KEY_QUERY_VALUE, &key); !NT_SUCCESS(s)) return s;
  zhk::registry::NamedValue nv;
  if (DWORD e = key->store->EnumValue(key->key, Index, &nv)) return StatusFromRegistryError(e);
  return FillValueInformation(KeyValueInformationClass, nv.name, nv.value, KeyValueInformation, Length,
                              ResultLength);
}

// Needs KEY_SET_VALUE on the handle; a null ValueName sets the unnamed value.
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize) {
  RequirePassive("ZwSetValueKey");
  std::shared_ptr<KeyObject> key;
  if (NTSTATUS s = Reference(KeyHandle, KEY_SET_VALUE, &key); !NT_SUCCESS(s)) return s;
  std::u16string name;
  if (!ReadUnicode(ValueName, &name)) return STATUS_INVALID_PARAMETER;
  return StatusFromRegistryError(key->store->SetValue(key->key, name, Type, Data, DataSize));
}

// Removing a value counts as changing the key, so the right needed is KEY_SET_VALUE, not the
// DELETE that ZwDeleteKey asks for.
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName) {
  RequirePassive("ZwDeleteValueKey");
  std::shared_ptr<KeyObject> key;
  if (NTSTATUS s = Reference(KeyHandle, KEY_SET_VALUE, &key); !NT_SUCCESS(s)) return s;
  std::u16string name;
  if (!ReadUnicode(ValueName, &name)) return STATUS_INVALID_PARAMETER;
  return StatusFromRegistryError(key->store->DeleteValue(key->key, name));
}

// Flushes the store the key lives in, not just this key, and any key handle will do.
NTSTATUS ZwFlushKey(HANDLE KeyHandle) {
  RequirePassive("ZwFlushKey");
  std::shared_ptr<KeyObject> key;
  if (NTSTATUS s = Reference(KeyHandle, 0, &key); !NT_SUCCESS(s)) return s;
  return StatusFromRegistryError(key->store->Flush());
}

// ---- Rtl registry helpers ----

namespace zhk::kernel {
namespace {

// The store and key of RelativeTo/Path; `create` creates the keys on the path.
NTSTATUS OpenRelative(ULONG relative_to, PCWSTR path, bool create, Store** store, KeyId* key) {
  // The optional bit is stripped first, as the switch below compares whole base values.
  ULONG base = relative_to & ~RTL_REGISTRY_OPTIONAL;
  if (base & RTL_REGISTRY_HANDLE) {
    std::shared_ptr<KeyObject> object;
    // With RTL_REGISTRY_HANDLE the path argument is really a key handle, not text. The create
    // argument plays no part in this branch.
    if (NTSTATUS s = Reference(HANDLE(const_cast<PWSTR>(path)), 0, &object); !NT_SUCCESS(s)) return s;
    *store = object->store;
    *key = object->key;
    return STATUS_SUCCESS;
  }
  std::u16string_view prefix;
  switch (base) {
    case RTL_REGISTRY_ABSOLUTE:
      break;
    case RTL_REGISTRY_SERVICES:
      prefix = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services";
      break;
    case RTL_REGISTRY_CONTROL:
      prefix = u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control";
      break;
    case RTL_REGISTRY_DEVICEMAP:
      prefix = u"\\REGISTRY\\MACHINE\\HARDWARE\\DEVICEMAP";
      break;
    case RTL_REGISTRY_USER:
      prefix = u"\\REGISTRY\\USER\\.DEFAULT";
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  std::u16string full(prefix);
  std::u16string_view tail = path ? std::u16string_view(path) : std::u16string_view();
  // Adds a backslash only if the path lacks one, so Foo and \Foo under the services base both end
  // in \Services\Foo. An empty path leaves the base key itself.
  if (!prefix.empty() && !tail.empty()) {
    if (tail.front() != u'\\') full += u'\\';
    full += tail;
  } else if (prefix.empty()) {
    full = tail;
  }
  std::u16string relative;
  if (!zhk::registry::RelativeToRegistry(full, &relative)) return STATUS_OBJECT_PATH_SYNTAX_BAD;
  *store = zhk::registry::NodeStore();
  if (!*store) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Unlike in ZwCreateKey, the whole path goes to CreateKey in one piece, so missing keys on the
  // way are made as well.
  DWORD e = create ? (*store)->CreateKey(zhk::registry::kRegistryKey, relative, key)
                   : (*store)->OpenKey(zhk::registry::kRegistryKey, relative, key);
  return NameStatus(e);
}

bool IsStringType(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Writes a value straight to EntryContext, whose layout depends on the type: strings fill a
// UNICODE_STRING, other data of up to 4 bytes is copied raw, and larger data needs a size stored
// in the buffer beforehand.
NTSTATUS StoreDirect(const RTL_QUERY_REGISTRY_TABLE& entry, ULONG type, const UCHAR* data, ULONG length) {
  ULONG default_type = entry.DefaultType;
  if (entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) {
    // With this flag DefaultType carries two types: the expected one above the shift and the
    // default's own below it. The line after keeps the lower part for the next test.
    if (type != (entry.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT)) return STATUS_OBJECT_TYPE_MISMATCH;
    default_type &= (1u << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) - 1;
  }
  // Compares only string against non-string: a REG_SZ default accepts a stored REG_EXPAND_SZ but
  // not a REG_DWORD. REG_NONE switches the test off.
  if (default_type != REG_NONE && IsStringType(default_type) != IsStringType(type)) {
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  if (!entry.EntryContext) return STATUS_INVALID_PARAMETER;
  if (IsStringType(type)) {
    auto* us = static_cast<PUNICODE_STRING>(entry.EntryContext);
    // Drops an odd last byte, so the code below works on whole units.
    ULONG bytes = length & ~ULONG(1);
    // A REG_MULTI_SZ is exempt: its inner zeros separate the strings, so they are kept and counted
    // in Length.
    if (type != REG_MULTI_SZ) {
      // Text up to its first terminator.
      ULONG units = 0;
      while (units * 2 < bytes && (data[units * 2] | data[units * 2 + 1])) ++units;
      // For the units a, b, 0, c the loop stops at 2, so 4 bytes are stored and c is dropped.
      bytes = units * 2;
    }
    // 0xFFFC plus 2 bytes for the terminator is 0xFFFE, which still fits MaximumLength.
    if (bytes > 0xFFFC) return STATUS_BUFFER_TOO_SMALL;
    // A null Buffer asks for an allocation, which then belongs to the caller. Buffer must
    // therefore be null or point to real memory before the query.
    if (!us->Buffer) {
      auto* buffer = static_cast<PWSTR>(ExAllocatePool(PagedPool, bytes + sizeof(WCHAR)));
      if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
      us->Buffer = buffer;
      us->MaximumLength = USHORT(bytes + sizeof(WCHAR));
    } else if (bytes > us->MaximumLength) {
      return STATUS_BUFFER_TOO_SMALL;
    }
    if (bytes) std::memcpy(us->Buffer, data, bytes);
    us->Length = USHORT(bytes);
    if (bytes + sizeof(WCHAR) <= us->MaximumLength) us->Buffer[bytes / 2] = 0;
    return STATUS_SUCCESS;
  }
  // EntryContext must have room for the value here, as no size is consulted. A 2-byte value leaves
  // the other 2 bytes of a ULONG as they were.
  if (length <= sizeof(ULONG)) {
    if (length) std::memcpy(entry.EntryContext, data, length);
    return STATUS_SUCCESS;
  }
  // For larger data the caller puts the buffer size into its first LONG; memcpy reads it without
  // assuming alignment. A negative size asks for the data alone, a positive one for length and
  // type in front. 16 bytes of data fit a size of -16, but need 24 with the header.
  LONG room = 0;
  std::memcpy(&room, entry.EntryContext, sizeof room);
  auto* out = static_cast<UCHAR*>(entry.EntryContext);
  if (room < 0) {
    // Negated in 64 bits, because the smallest LONG has no positive counterpart in 32.
    if (ULONG(-std::int64_t(room)) < length) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(out, data, length);
    return STATUS_SUCCESS;
  }
  if (room == 0 || ULONG(room) < length + 2 * sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  ULONG header[2] = {length, type};
  std::memcpy(out, header, sizeof header);
  std::memcpy(out + sizeof header, data, length);
  return STATUS_SUCCESS;
}

// Hands one value (or default) to a table entry.
NTSTATUS Deliver(const RTL_QUERY_REGISTRY_TABLE& entry, std::u16string_view name, ULONG type,
                 std::vector<UCHAR> data, PVOID context) {
  // Direct entries bypass the callback, also for REG_MULTI_SZ, which is then stored whole.
  if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) return StoreDirect(entry, type, data.data(), ULONG(data.size()));
  std::u16string name_z(name);  // a terminated copy the routine may read as a C string
  // Calls the routine once per string as REG_SZ, with the terminator counted. The units a, 0, b,
  // c, 0, 0 give two calls, of 4 and 6 bytes. An empty string ends the list, so an empty list
  // makes no call and still succeeds.
  if (type == REG_MULTI_SZ && !(entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND)) {
    std::u16string all(data.size() / 2, u'\0');
    if (!all.empty()) std::memcpy(all.data(), data.data(), all.size() * 2);
    std::size_t start = 0;
    while (start < all.size() && all[start] != 0) {
      std::size_t end = all.find(u'\0', start);
      // The last string may lack its terminator; the copy in one supplies it.
      if (end == all.npos) end = all.size();
      std::u16string one = all.substr(start, end - start);
      NTSTATUS s = entry.QueryRoutine(name_z.data(), REG_SZ, one.data(), ULONG((one.size() + 1) * 2), context,
                                      entry.EntryContext);
      if (!NT_SUCCESS(s)) return s;
      start = end + 1;
    }
    return STATUS_SUCCESS;
  }
  // Two zero bytes past the data, not counted, so that a routine reading a string value without its
  // terminator as a C string stays inside the buffer.
  ULONG length = ULONG(data.size());
  // The third byte covers odd lengths: after 5 data bytes, byte 5 completes the broken unit and
  // bytes 6 and 7 form the zero unit a string reader stops at.
  data.push_back(0);
  data.push_back(0);
  data.push_back(0);
  return entry.QueryRoutine(name_z.data(), type, data.data(), length, context, entry.EntryContext);
}

// Sends the entry's default through Deliver as if it had been stored. A null DefaultData gives
// empty data whatever DefaultLength says; a DefaultLength of 0 on a string default means its size
// is measured from the text.
NTSTATUS DeliverDefault(const RTL_QUERY_REGISTRY_TABLE& entry, std::u16string_view name, PVOID context) {
  ULONG type = entry.DefaultType;
  if (entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) type &= (1u << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) - 1;
  ULONG length = entry.DefaultLength;
  if (length == 0 && entry.DefaultData && IsStringType(type)) {
    auto text = static_cast<const char16_t*>(entry.DefaultData);
    if (type == REG_MULTI_SZ) {
      // The scan looks for two zeros in a row, which the default must therefore contain. For a, 0,
      // b, 0, 0 it stops at n = 3, and (3 + 2) * 2 = 10 bytes cover all five units.
      std::size_t n = 0;
      while (text[n] || text[n + 1]) ++n;
      length = ULONG((n + 2) * 2);
    } else {
      length = ULONG((zhk::WideLength(text) + 1) * 2);
    }
  }
  auto bytes = static_cast<const UCHAR*>(entry.DefaultData);
  // Deliver takes its own vector and may append to it, so the caller's default is copied. The
  // conditional avoids adding length to a null pointer.
  std::vector<UCHAR> data(bytes, bytes ? bytes + length : bytes);
  if (entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) {
    // The default is the caller's own; it is held to the expected type like a stored value.
    RTL_QUERY_REGISTRY_TABLE relaxed = entry;
    relaxed.Flags &= ~RTL_QUERY_REGISTRY_TYPECHECK;
    relaxed.DefaultType = type;
    return Deliver(relaxed, name, type, std::move(data), context);
  }
  return Deliver(entry, name, type, std::move(data), context);
}

}  // namespace
}  // namespace zhk::kernel

// Walks the table in order, with current as the key that values are read from. After a missing
// subkey that is not required, current_present is false and later entries find no values until
// TOPKEY or another SUBKEY entry moves on. The first failure ends the walk, and what earlier
// entries did stays done.
NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                PVOID Environment) {
  RequirePassive("RtlQueryRegistryValues");
  if (!QueryTable) return STATUS_INVALID_PARAMETER;
  Store* store = nullptr;
  KeyId top = 0;
  if (NTSTATUS s = OpenRelative(RelativeTo, Path, false, &store, &top); !NT_SUCCESS(s)) return s;
  KeyId current = top;
  bool current_present = true;
  constexpr ULONG kMarkers = RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_TOPKEY | RTL_QUERY_REGISTRY_DIRECT;
  // The table ends at the first entry with neither a routine nor a marker flag. DIRECT counts as a
  // marker because such entries work without a routine.
  for (auto* entry = QueryTable; entry->QueryRoutine || (entry->Flags & kMarkers); ++entry) {
    const ULONG flags = entry->Flags;
    if (flags & RTL_QUERY_REGISTRY_TOPKEY) {
      current = top;
      current_present = true;
    }
    PCWSTR value_name = entry->Name;
    if (flags & RTL_QUERY_REGISTRY_SUBKEY) {
      if (!entry->Name) return STATUS_INVALID_PARAMETER;
      // Opened from top, not from current, so two SUBKEY entries in a row name siblings instead of
      // nesting.
      DWORD e = store->OpenKey(top, entry->Name, &current);
      if (e == ERROR_FILE_NOT_FOUND) {
        if (flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
        current_present = false;
      } else if (e != ERROR_SUCCESS) {
        return NameStatus(e);
      } else {
        current_present = true;
      }
      if (!entry->QueryRoutine) continue;  // only moves to the subkey
      value_name = nullptr;                // a routine on a subkey entry gets every value of it
    }
    if (!entry->QueryRoutine && !(flags & RTL_QUERY_REGISTRY_DIRECT)) continue;  // a bare TOPKEY
    // Direct storage has a single destination and so needs a single named value. This also refuses
    // DIRECT on a SUBKEY entry with a routine, whose value_name was just cleared.
    if ((flags & RTL_QUERY_REGISTRY_DIRECT) && !value_name) return STATUS_INVALID_PARAMETER;

    // The routine is called once with REG_NONE and no data; the store is not read, so this happens
    // even when the subkey is missing.
    if (flags & RTL_QUERY_REGISTRY_NOVALUE) {
      if (entry->QueryRoutine) {
        std::u16string name_z = value_name ? std::u16string(value_name) : std::u16string();
        NTSTATUS s = entry->QueryRoutine(value_name ? name_z.data() : nullptr, REG_NONE, nullptr, 0, Context,
                                         entry->EntryContext);
        if (!NT_SUCCESS(s)) return s;
      }
      continue;
    }

    if (!value_name) {
      // Every value of the key.
      std::vector<zhk::registry::NamedValue> values;
      // Collected in full before the first delivery, because a routine or the DELETE flag may
      // change the key. Removing value 0 during the scan could move value 1 to its index, and the
      // next step would skip it.
      if (current_present) {
        zhk::registry::NamedValue nv;
        for (std::uint32_t i = 0;; ++i) {
          DWORD e = store->EnumValue(current, i, &nv);
          if (e == ERROR_NO_MORE_ITEMS) break;
          if (e != ERROR_SUCCESS) return StatusFromRegistryError(e);
          values.push_back(nv);
        }
      }
      if (values.empty()) {
        // A single default stands in for the empty or missing key, under an empty name. REQUIRED
        // matters only when there is no default.
        if (entry->DefaultType != REG_NONE) {
          if (NTSTATUS s = DeliverDefault(*entry, u"", Context); !NT_SUCCESS(s)) return s;
        } else if (flags & RTL_QUERY_REGISTRY_REQUIRED) {
          return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        continue;
      }
      for (auto& nv : values) {
        if (NTSTATUS s = Deliver(*entry, nv.name, nv.value.type, std::move(nv.value.data), Context); !NT_SUCCESS(s)) {
          return s;
        }
        // Reached only after a successful delivery, so a failing routine keeps its value and those
        // after it.
        if (flags & RTL_QUERY_REGISTRY_DELETE) store->DeleteValue(current, nv.name);
      }
      continue;
    }

    Value value;
    // A missing subkey is treated like a missing value, so the default and REQUIRED rules below
    // serve both.
    DWORD e = current_present ? store->GetValue(current, value_name, &value) : ERROR_FILE_NOT_FOUND;
    if (e == ERROR_FILE_NOT_FOUND) {
      if (entry->DefaultType != REG_NONE) {
        if (NTSTATUS s = DeliverDefault(*entry, value_name, Context); !NT_SUCCESS(s)) return s;
      } else if (flags & RTL_QUERY_REGISTRY_REQUIRED) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
      }
      continue;
    }
    if (e != ERROR_SUCCESS) return NameStatus(e);
    if (NTSTATUS s = Deliver(*entry, value_name, value.type, std::move(value.data), Context); !NT_SUCCESS(s)) {
      return s;
    }
    // Defaults never get here, as their branch has already moved on to the next entry.
    if (flags & RTL_QUERY_REGISTRY_DELETE) store->DeleteValue(current, value_name);
  }
  return STATUS_SUCCESS;
}

// The key must already exist, as OpenRelative is told not to create it. A null ValueName writes
// the unnamed value.
NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength) {
  RequirePassive("RtlWriteRegistryValue");
  Store* store = nullptr;
  KeyId key = 0;
  if (NTSTATUS s = OpenRelative(RelativeTo, Path, false, &store, &key); !NT_SUCCESS(s)) return s;
  return StatusFromRegistryError(store->SetValue(key, ValueName ? ValueName : u"", ValueType, ValueData, ValueLength));
}

// As with writing, the key must exist and a null ValueName means the unnamed value; the key itself
// stays.
NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName) {
  RequirePassive("RtlDeleteRegistryValue");
  Store* store = nullptr;
  KeyId key = 0;
  if (NTSTATUS s = OpenRelative(RelativeTo, Path, false, &store, &key); !NT_SUCCESS(s)) return s;
  return StatusFromRegistryError(store->DeleteValue(key, ValueName ? ValueName : u""));
}

// Opens the key and drops its id, as only the status matters. STATUS_SUCCESS tells that the key
// was found at that moment, not that it will still be there later.
NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path) {
  RequirePassive("RtlCheckRegistryKey");
  Store* store = nullptr;
  KeyId key = 0;
  return OpenRelative(RelativeTo, Path, false, &store, &key);
}

// The status does not tell a new key from one that was already there. With RTL_REGISTRY_HANDLE
// nothing is created, and the call merely checks the handle.
NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path) {
  RequirePassive("RtlCreateRegistryKey");
  Store* store = nullptr;
  KeyId key = 0;
  return OpenRelative(RelativeTo, Path, true, &store, &key);
}
