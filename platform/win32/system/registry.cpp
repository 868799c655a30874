// The registry API: a table of open keys over the node's store, access checks, and the 8-bit forms.
#include "win32/registry.h"

#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/strings.h"
#include "win32/sysinfo.h"

namespace zhk::win32 {
namespace {

using registry::KeyId;
using registry::Store;

// What a handle stands for. The rights are fixed when the handle is opened, and Resolve compares
// them with what each operation needs. The store pointer is borrowed: closing a handle only drops
// this record.
struct OpenKey {
  Store* store;
  KeyId id;
  ACCESS_MASK access;
};

// Guards both the table and g_next_key. It is held just for the table work and released before any
// call into a store, so slow store operations do not block other handles.
std::mutex g_keys_mu;
// The map is allocated once and not destroyed, so code that still runs during process exit finds
// it intact. Use the returned reference only while holding g_keys_mu.
std::unordered_map<ULONG_PTR, OpenKey>& Keys() {
  static auto* keys = new std::unordered_map<ULONG_PTR, OpenKey>();
  return *keys;
}
// Handle values count up by 4 from here and are never reused; they stay below the predefined keys.
ULONG_PTR g_next_key = 0x1000;

// These four handles have no entry in the table. Resolve maps them to store roots, and RegCloseKey
// accepts them without doing anything.
bool IsPredefined(HKEY key) {
  return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE ||
         key == HKEY_USERS;
}

// Turns generic rights into registry rights, because Resolve tests only specific bits. The generic
// bits are stripped first and their equivalents added, while specific bits pass through:
// GENERIC_READ | KEY_SET_VALUE becomes KEY_READ | KEY_SET_VALUE.
ACCESS_MASK MapAccess(REGSAM desired) {
  ACCESS_MASK access = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if (desired & (GENERIC_READ | GENERIC_EXECUTE)) access |= KEY_READ;
  if (desired & GENERIC_WRITE) access |= KEY_WRITE;
  if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= KEY_ALL_ACCESS;
  return access;
}

// The key behind `key`, when the handle allows `needed`.
LONG Resolve(HKEY key, ACCESS_MASK needed, OpenKey* out) {
  if (IsPredefined(key)) {
    // A predefined key is looked up afresh on each call and gets full access, so the check against
    // needed at the end does not apply to it.
    Store* store = registry::NodeStore();
    if (store == nullptr) return ERROR_CANTOPEN;
    // LocalMachine is the starting value because, after IsPredefined, it is the only key the three
    // tests below leave over.
    registry::Root root = registry::Root::LocalMachine;
    if (key == HKEY_CLASSES_ROOT) root = registry::Root::ClassesRoot;
    if (key == HKEY_CURRENT_USER) root = registry::Root::CurrentUser;
    if (key == HKEY_USERS) root = registry::Root::Users;
    KeyId id = 0;
    const DWORD error = store->RootKey(root, &id);
    if (error != ERROR_SUCCESS) return LONG(error);
    *out = OpenKey{store, id, KEY_ALL_ACCESS};
    return ERROR_SUCCESS;
  }
  {
    // The entry is copied out under the lock. The caller can then go on with its copy even if
    // another thread closes the handle or the map rehashes.
    std::lock_guard<std::mutex> lock(g_keys_mu);
    auto it = Keys().find(reinterpret_cast<ULONG_PTR>(key));
    if (it == Keys().end()) return ERROR_INVALID_HANDLE;
    *out = it->second;
  }
  // Every needed bit must be present, not just one of them. A handle opened with KEY_READ fails
  // for KEY_SET_VALUE, and needed == 0 asks only that the handle exists.
  if ((out->access & needed) != needed) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

HKEY InsertKey(const OpenKey& key) {
  std::lock_guard<std::mutex> lock(g_keys_mu);
  // Taking the value and advancing the counter happen under the same lock, so two threads cannot
  // receive the same handle. The first key gets 0x1000, the next 0x1004.
  const ULONG_PTR value = g_next_key;
  g_next_key += 4;
  Keys().emplace(value, key);
  return reinterpret_cast<HKEY>(value);
}

// A null name becomes an empty one, so the store sees no difference between the two. Callers for
// which null must be an error have to test before converting, as RegDeleteKeyW does.
std::u16string Wide(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }
std::u16string Wide(const char* s) { return s ? FromAnsi(s) : std::u16string(); }

// Only these types are converted between 8-bit and UTF-16 in the A calls. Data of other types
// passes through byte for byte.
bool IsText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// A UTF-16LE image as 8-bit bytes (one byte per unit; an odd last byte is dropped).
std::vector<BYTE> TextToAnsi(const std::vector<std::uint8_t>& image) {
  // The length comes from the image and not from a terminator, so the inner nulls of a
  // REG_MULTI_SZ list are carried into the conversion. Five bytes give two units.
  std::u16string units(image.size() / 2, u'\0');
  // The low byte comes first: 0x41 0x00 gives 0x0041.
  for (std::size_t i = 0; i < units.size(); ++i) units[i] = char16_t(image[2 * i] | image[2 * i + 1] << 8);
  const std::string ansi = ToAnsi(units);
  return std::vector<BYTE>(ansi.begin(), ansi.end());
}

// The reverse of TextToAnsi, for storing text given to an A call. Exactly size bytes are
// converted, so a terminator is stored only if the caller counted it: "A" with size 2 becomes 41
// 00 00 00, with size 1 just 41 00. A null pointer is fine here when size is 0.
std::vector<std::uint8_t> AnsiToText(const BYTE* data, DWORD size) {
  const std::u16string units = FromAnsi(std::string_view(reinterpret_cast<const char*>(data), size));
  std::vector<std::uint8_t> image(units.size() * 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    image[2 * i] = std::uint8_t(units[i] & 0xFF);
    image[2 * i + 1] = std::uint8_t(units[i] >> 8);
  }
  return image;
}

// Copies `name` into a room of *chars characters; ERROR_MORE_DATA (and the room needed) when short.
template <class Char>
LONG CopyName(const std::basic_string<Char>& name, Char* out, DWORD* chars) {
  // The count means two things. When the room is short it includes the terminator, on success it
  // does not: "Run" with room 3 fails and reports 4, while with room 4 it is copied and reports 3.
  if (name.size() + 1 > *chars) {
    *chars = DWORD(name.size() + 1);
    return ERROR_MORE_DATA;
  }
  std::memcpy(out, name.c_str(), (name.size() + 1) * sizeof(Char));
  *chars = DWORD(name.size());
  return ERROR_SUCCESS;
}

// The unused pointer only selects the overload, so the enumeration templates can make the same
// call for both character widths.
std::basic_string<char> NameOut(const std::u16string& name, char*) { return ToAnsi(name); }
std::basic_string<char16_t> NameOut(const std::u16string& name, char16_t*) { return name; }

LONG OpenKeyImpl(HKEY key, const std::u16string& subkey, REGSAM desired, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  OpenKey parent{};
  // Passing 0 means any live handle will do as a parent. The new handle takes its rights from
  // desired and not from the parent, and on any failure *result stays null.
  LONG error = Resolve(key, 0, &parent);
  if (error != ERROR_SUCCESS) return error;
  KeyId id = 0;
  error = LONG(parent.store->OpenKey(parent.id, subkey, &id));
  if (error != ERROR_SUCCESS) return error;
  *result = InsertKey(OpenKey{parent.store, id, MapAccess(desired)});
  return ERROR_SUCCESS;
}

LONG CreateKeyImpl(HKEY key, const std::u16string& subkey, REGSAM desired, PHKEY result, DWORD* disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  OpenKey parent{};
  LONG error = Resolve(key, 0, &parent);
  if (error != ERROR_SUCCESS) return error;
  KeyId id = 0;
  bool created = false;
  // Opening comes first so that an existing key can be had without KEY_CREATE_SUB_KEY on the
  // parent. Only ERROR_FILE_NOT_FOUND leads on to creation, and any other store error is returned
  // as it is.
  error = LONG(parent.store->OpenKey(parent.id, subkey, &id));
  if (error == ERROR_FILE_NOT_FOUND) {
    if ((parent.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
    error = LONG(parent.store->CreateKey(parent.id, subkey, &id, &created));
  }
  if (error != ERROR_SUCCESS) return error;
  *result = InsertKey(OpenKey{parent.store, id, MapAccess(desired)});
  // created is still false when the first OpenKey succeeded, which gives REG_OPENED_EXISTING_KEY.
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

// Query in the W shape: straight from the store.
LONG QueryValueW(HKEY key, const std::u16string& name, DWORD* type, BYTE* data, DWORD* size) {
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  OpenKey k{};
  LONG error = Resolve(key, KEY_QUERY_VALUE, &k);
  if (error != ERROR_SUCCESS) return error;
  ULONG value_type = REG_NONE;
  // room goes in as the capacity of data and comes back as the size the store reports. A caller
  // that passes no size offers no room.
  ULONG room = size ? *size : 0;
  error = LONG(k.store->QueryValue(k.id, name, &value_type, data, &room));
  // The type and size are also handed over on ERROR_MORE_DATA, so the caller can allocate and ask
  // again. Other errors leave its variables untouched.
  if (error == ERROR_SUCCESS || error == ERROR_MORE_DATA) {
    if (type) *type = value_type;
    if (size) *size = room;
  }
  return error;
}

// Hands a value to a caller's (type, data, size) in the A shape.
LONG ValueOutA(const registry::Value& value, DWORD* type, BYTE* data, DWORD* size) {
  // Converting before measuring makes the reported size count 8-bit bytes: "Run" with its
  // terminator takes 8 bytes in the store but is reported as 4.
  const std::vector<BYTE> bytes = IsText(value.type) ? TextToAnsi(value.data) : value.data;
  if (type) *type = value.type;
  if (size == nullptr) return ERROR_SUCCESS;
  // The capacity must be read before *size is overwritten with the real length on the next line.
  const DWORD room = *size;
  *size = DWORD(bytes.size());
  // A null data pointer is a request for the size alone and succeeds. With a buffer that is too
  // small nothing is copied, but *size already holds what is needed.
  if (data == nullptr) return ERROR_SUCCESS;
  if (bytes.size() > room) return ERROR_MORE_DATA;
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return ERROR_SUCCESS;
}

LONG QueryValueA(HKEY key, const std::u16string& name, DWORD* type, BYTE* data, DWORD* size) {
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  OpenKey k{};
  LONG error = Resolve(key, KEY_QUERY_VALUE, &k);
  if (error != ERROR_SUCCESS) return error;
  // The whole value is fetched first, unlike in QueryValueW, because the caller's buffer is sized
  // for the converted text and not for the stored image.
  registry::Value value;
  error = LONG(k.store->GetValue(k.id, name, &value));
  if (error != ERROR_SUCCESS) return error;
  return ValueOutA(value, type, data, size);
}

LONG SetValueImpl(HKEY key, const std::u16string& name, DWORD type, const BYTE* data, DWORD size, bool ansi) {
  if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
  OpenKey k{};
  LONG error = Resolve(key, KEY_SET_VALUE, &k);
  if (error != ERROR_SUCCESS) return error;
  // Text is kept as UTF-16LE whichever form wrote it, so a value set through the A call reads
  // correctly through the W call. REG_BINARY or REG_DWORD data from an A call takes the plain path
  // below.
  if (ansi && IsText(type)) {
    const std::vector<std::uint8_t> image = AnsiToText(data, size);
    return LONG(k.store->SetValue(k.id, name, type, image.data(), image.size()));
  }
  return LONG(k.store->SetValue(k.id, name, type, data, size));
}

// Removing a value needs the same right as setting one, KEY_SET_VALUE.
LONG DeleteValueImpl(HKEY key, const std::u16string& name) {
  OpenKey k{};
  LONG error = Resolve(key, KEY_SET_VALUE, &k);
  if (error != ERROR_SUCCESS) return error;
  return LONG(k.store->DeleteValue(k.id, name));
}

LONG DeleteKeyImpl(HKEY key, const std::u16string& subkey) {
  // An empty subkey means the key behind the handle itself, and a predefined root must not be
  // deleted that way.
  if (subkey.empty() && IsPredefined(key)) return ERROR_ACCESS_DENIED;
  OpenKey k{};
  LONG error = Resolve(key, 0, &k);
  if (error != ERROR_SUCCESS) return error;
  // Deleting a key does not touch the handle table. A handle open on it keeps its entry until
  // RegCloseKey.
  return LONG(k.store->DeleteKey(k.id, subkey, false));
}

// Each call stands alone: the position is the caller's index, and no cursor is kept here. Subkeys
// added or removed between calls can therefore shift what an index refers to.
template <class Char>
LONG EnumKeyImpl(HKEY key, DWORD index, Char* name, DWORD* name_chars, Char* key_class, DWORD* class_chars,
                 FILETIME* last_write_time) {
  if (name == nullptr || name_chars == nullptr) return ERROR_INVALID_PARAMETER;
  OpenKey k{};
  LONG error = Resolve(key, KEY_ENUMERATE_SUB_KEYS, &k);
  if (error != ERROR_SUCCESS) return error;
  std::u16string found;
  std::int64_t write_time = 0;
  error = LONG(k.store->EnumKey(k.id, index, &found, &write_time));
  if (error != ERROR_SUCCESS) return error;
  error = CopyName(NameOut(found, name), name, name_chars);
  if (error != ERROR_SUCCESS) return error;
  // Keys are reported with an empty class, so the only requirement is room for the terminator.
  if (key_class && class_chars) {
    if (*class_chars == 0) return ERROR_MORE_DATA;
    key_class[0] = 0;
    *class_chars = 0;
  }
  if (last_write_time) *last_write_time = ToFileTime(write_time);
  return ERROR_SUCCESS;
}

// Returns a value's name, type and data in one call. Both buffers are checked before either is
// filled, so a shortage in one leaves both unwritten.
template <class Char>
LONG EnumValueImpl(HKEY key, DWORD index, Char* name, DWORD* name_chars, DWORD* type, BYTE* data, DWORD* size) {
  if (name == nullptr || name_chars == nullptr) return ERROR_INVALID_PARAMETER;
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  OpenKey k{};
  LONG error = Resolve(key, KEY_QUERY_VALUE, &k);
  if (error != ERROR_SUCCESS) return error;
  registry::NamedValue found;
  error = LONG(k.store->EnumValue(k.id, index, &found));
  if (error != ERROR_SUCCESS) return error;
  // The character width tells the A form from the W form, and only the A form converts text data.
  constexpr bool kAnsi = sizeof(Char) == 1;
  const std::vector<BYTE> bytes = kAnsi && IsText(found.value.type) ? TextToAnsi(found.value.data) : found.value.data;
  const auto out_name = NameOut(found.name, name);
  const bool name_short = out_name.size() + 1 > *name_chars;
  // This has to be computed before *size is replaced below. A null data pointer cannot be short,
  // which allows a query for the size alone.
  const bool data_short = data != nullptr && bytes.size() > *size;
  if (type) *type = found.value.type;
  if (size) *size = DWORD(bytes.size());
  if (name_short || data_short) {
    // *name_chars changes only if the name was the problem. If just the data was short, it still
    // holds the caller's capacity for the next try. *size was already set above in both cases.
    if (name_short) *name_chars = DWORD(out_name.size() + 1);
    return ERROR_MORE_DATA;
  }
  // The result can be ignored because name_short has already ruled out the one failure CopyName
  // has.
  CopyName(out_name, name, name_chars);
  if (data != nullptr && !bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return ERROR_SUCCESS;
}

// Each output pointer is optional and is skipped when null. Class and security descriptor sizes
// are reported as 0, while the counts and maximum lengths come from the store's KeyInfo.
template <class Char>
LONG QueryInfoImpl(HKEY key, Char* key_class, DWORD* class_chars, DWORD* subkeys, DWORD* max_subkey_chars,
                   DWORD* max_class_chars, DWORD* values, DWORD* max_value_name_chars, DWORD* max_value_size,
                   DWORD* security_descriptor_size, FILETIME* last_write_time) {
  OpenKey k{};
  LONG error = Resolve(key, KEY_QUERY_VALUE, &k);
  if (error != ERROR_SUCCESS) return error;
  registry::KeyInfo info;
  error = LONG(k.store->QueryKeyInfo(k.id, &info));
  if (error != ERROR_SUCCESS) return error;
  if (key_class && class_chars) {
    if (*class_chars == 0) return ERROR_MORE_DATA;
    key_class[0] = 0;
  }
  if (class_chars) *class_chars = 0;
  if (subkeys) *subkeys = info.subkeys;
  if (max_subkey_chars) *max_subkey_chars = info.max_subkey_name;
  if (max_class_chars) *max_class_chars = 0;
  if (values) *values = info.values;
  if (max_value_name_chars) *max_value_name_chars = info.max_value_name;
  if (max_value_size) *max_value_size = info.max_value_data;
  if (security_descriptor_size) *security_descriptor_size = 0;
  if (last_write_time) *last_write_time = ToFileTime(info.last_write_time);
  return ERROR_SUCCESS;
}

LONG ConnectImpl(const std::u16string& machine, HKEY key, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  // Only these two roots can be reached through a connection; any other handle, including an
  // ordinary open key, is refused.
  if (key != HKEY_LOCAL_MACHINE && key != HKEY_USERS) return ERROR_INVALID_HANDLE;
  std::u16string name = machine;
  // The search is pinned to position 0, which makes it a prefix test: "\\NODE" becomes "NODE". An
  // empty name stands for this computer.
  if (name.rfind(u"\\\\", 0) == 0) name = name.substr(2);
  if (!name.empty() && !EqualNoCase(name, LocalComputerName())) return ERROR_BAD_NETPATH;
  // Opening the empty subkey gives a real table entry for the root. Unlike the predefined handle
  // passed in, the result has to be closed with RegCloseKey.
  return OpenKeyImpl(key, u"", KEY_ALL_ACCESS, result);
}

}  // namespace

// Lets other code reach the store behind a handle. No right is demanded, so the caller must decide
// for itself what the handle may be used for. Either output may be null.
LONG RegistryKeyOf(HKEY key, registry::Store** store, registry::KeyId* id) {
  OpenKey k{};
  const LONG error = Resolve(key, 0, &k);
  if (error != ERROR_SUCCESS) return error;
  if (store) *store = k.store;
  if (id) *id = k.id;
  return ERROR_SUCCESS;
}

// Predefined keys are not counted, since they have no entry in the table.
ULONG OpenRegistryKeyCount() {
  std::lock_guard<std::mutex> lock(g_keys_mu);
  return ULONG(Keys().size());
}

}  // namespace zhk::win32

using namespace zhk::win32;

LONG RegOpenKeyExW(HKEY key, const WCHAR* subkey, DWORD, REGSAM desired, PHKEY result) {
  return OpenKeyImpl(key, Wide(subkey), desired, result);
}
LONG RegOpenKeyExA(HKEY key, const char* subkey, DWORD, REGSAM desired, PHKEY result) {
  return OpenKeyImpl(key, Wide(subkey), desired, result);
}

// The class, options and security attributes are accepted but have no effect. The A and W forms
// differ only in how the subkey is widened.
LONG RegCreateKeyExW(HKEY key, const WCHAR* subkey, DWORD, WCHAR*, DWORD, REGSAM desired,
                     const SECURITY_ATTRIBUTES*, PHKEY result, DWORD* disposition) {
  return CreateKeyImpl(key, Wide(subkey), desired, result, disposition);
}
LONG RegCreateKeyExA(HKEY key, const char* subkey, DWORD, char*, DWORD, REGSAM desired,
                     const SECURITY_ATTRIBUTES*, PHKEY result, DWORD* disposition) {
  return CreateKeyImpl(key, Wide(subkey), desired, result, disposition);
}

LONG RegCloseKey(HKEY key) {
  if (IsPredefined(key)) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> lock(g_keys_mu);
  // Closing the same handle twice gives ERROR_INVALID_HANDLE the second time, and cannot hit a
  // newer key because values are not reused.
  return Keys().erase(reinterpret_cast<ULONG_PTR>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LONG RegQueryValueExW(HKEY key, const WCHAR* name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
  return QueryValueW(key, Wide(name), type, data, size);
}
LONG RegQueryValueExA(HKEY key, const char* name, DWORD*, DWORD* type, BYTE* data, DWORD* size) {
  return QueryValueA(key, Wide(name), type, data, size);
}

LONG RegSetValueExW(HKEY key, const WCHAR* name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  return SetValueImpl(key, Wide(name), type, data, size, false);
}
LONG RegSetValueExA(HKEY key, const char* name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  return SetValueImpl(key, Wide(name), type, data, size, true);
}

LONG RegDeleteValueW(HKEY key, const WCHAR* name) { return DeleteValueImpl(key, Wide(name)); }
LONG RegDeleteValueA(HKEY key, const char* name) { return DeleteValueImpl(key, Wide(name)); }

LONG RegDeleteKeyW(HKEY key, const WCHAR* subkey) {
  // Null must be caught here: Wide would turn it into an empty subkey, which DeleteKeyImpl takes
  // as the handle's own key.
  if (subkey == nullptr) return ERROR_INVALID_PARAMETER;
  return DeleteKeyImpl(key, Wide(subkey));
}
LONG RegDeleteKeyA(HKEY key, const char* subkey) {
  if (subkey == nullptr) return ERROR_INVALID_PARAMETER;
  return DeleteKeyImpl(key, Wide(subkey));
}

LONG RegEnumKeyExW(HKEY key, DWORD index, WCHAR* name, DWORD* name_chars, DWORD*, WCHAR* key_class,
                   DWORD* class_chars, FILETIME* last_write_time) {
  return EnumKeyImpl(key, index, name, name_chars, key_class, class_chars, last_write_time);
}
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* name_chars, DWORD*, char* key_class,
                   DWORD* class_chars, FILETIME* last_write_time) {
  return EnumKeyImpl(key, index, name, name_chars, key_class, class_chars, last_write_time);
}

LONG RegEnumValueW(HKEY key, DWORD index, WCHAR* name, DWORD* name_chars, DWORD*, DWORD* type, BYTE* data,
                   DWORD* size) {
  return EnumValueImpl(key, index, name, name_chars, type, data, size);
}
LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* name_chars, DWORD*, DWORD* type, BYTE* data,
                   DWORD* size) {
  return EnumValueImpl(key, index, name, name_chars, type, data, size);
}

LONG RegQueryInfoKeyW(HKEY key, WCHAR* key_class, DWORD* class_chars, DWORD*, DWORD* subkeys,
                      DWORD* max_subkey_chars, DWORD* max_class_chars, DWORD* values, DWORD* max_value_name_chars,
                      DWORD* max_value_size, DWORD* security_descriptor_size, FILETIME* last_write_time) {
  return QueryInfoImpl(key, key_class, class_chars, subkeys, max_subkey_chars, max_class_chars, values,
                       max_value_name_chars, max_value_size, security_descriptor_size, last_write_time);
}
LONG RegQueryInfoKeyA(HKEY key, char* key_class, DWORD* class_chars, DWORD*, DWORD* subkeys,
                      DWORD* max_subkey_chars, DWORD* max_class_chars, DWORD* values, DWORD* max_value_name_chars,
                      DWORD* max_value_size, DWORD* security_descriptor_size, FILETIME* last_write_time) {
  return QueryInfoImpl(key, key_class, class_chars, subkeys, max_subkey_chars, max_class_chars, values,
                       max_value_name_chars, max_value_size, security_descriptor_size, last_write_time);
}

LONG RegFlushKey(HKEY key) {
  OpenKey k{};
  const LONG error = Resolve(key, 0, &k);
  if (error != ERROR_SUCCESS) return error;
  // The flush covers the whole store and not just this key; the handle only serves to find the
  // store.
  return LONG(k.store->Flush());
}

LONG RegConnectRegistryW(const WCHAR* machine, HKEY key, PHKEY result) {
  return ConnectImpl(Wide(machine), key, result);
}
LONG RegConnectRegistryA(const char* machine, HKEY key, PHKEY result) {
  return ConnectImpl(Wide(machine), key, result);
}
