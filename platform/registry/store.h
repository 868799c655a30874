// The node's registry store: one SQLite file per node, shared by the kernel host and every user-mode
// process of the node at once.
//
// Shape of the tree
//   Every key lives under one root, "\REGISTRY" (kRegistryKey). Its children "MACHINE" and "USER" are
//   the platform's HKEY_LOCAL_MACHINE and HKEY_USERS. HKEY_CLASSES_ROOT is "MACHINE\SOFTWARE\Classes"
//   and HKEY_CURRENT_USER is "USER\.DEFAULT" (every program of a node runs as its service account).
//   Key and value names compare without case (ASCII and Latin letters; see zhk::FoldCase in
//   base/strings.h) and keep the spelling they were first written with. Subkeys and values enumerate
//   by index in the order of their folded names, so an index walk is stable while nothing changes.
//
// Values
//   A value is a type (REG_SZ, REG_DWORD, ...) and a raw byte image, stored exactly as given: wide
//   strings are UTF-16LE with their terminators (REG_MULTI_SZ with its final empty string), as the
//   platform stores them. Value::Sz and friends build such images; nothing checks that a REG_SZ image
//   really ends in a terminator, as on the platform.
//
// Keys
//   A KeyId names one key for as long as the key exists; ids are never reused, so an operation on a key
//   deleted meanwhile (by this or another process) answers ERROR_KEY_DELETED.
//
// Concurrency and crashes (the node's store, Store::Open)
//   The store runs SQLite in WAL mode. Each operation is one transaction: a writer takes the write lock
//   at its start and waits up to the busy timeout for another process's writer, so concurrent
//   processes wait rather than fail. A process killed in the middle of a write leaves every value and
//   key as it was before or after that write, never half-written.
//   A Store object may be used by several threads of one process (calls are serialised). A forked
//   child must open its own Store; it must not use its parent's.
//
// Results are Win32 error codes (base/winerror.h): ERROR_SUCCESS, ERROR_FILE_NOT_FOUND (no such key or
// value), ERROR_KEY_DELETED, ERROR_ACCESS_DENIED (deleting a key with subkeys or a root key),
// ERROR_INVALID_PARAMETER (malformed name, over-long data), ERROR_MORE_DATA (with the needed size),
// ERROR_NO_MORE_ITEMS (enumeration past the end), ERROR_BUSY (another process held the write lock for
// longer than the busy timeout), ERROR_REGISTRY_IO_FAILED / ERROR_REGISTRY_CORRUPT / ERROR_DISK_FULL.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"
#include "base/winerror.h"

// Value types, with their platform numbers (stored in the file: never change them).
constexpr ULONG REG_NONE = 0;
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_EXPAND_SZ = 2;
constexpr ULONG REG_BINARY = 3;
constexpr ULONG REG_DWORD = 4;
constexpr ULONG REG_DWORD_LITTLE_ENDIAN = 4;
constexpr ULONG REG_DWORD_BIG_ENDIAN = 5;
constexpr ULONG REG_LINK = 6;
constexpr ULONG REG_MULTI_SZ = 7;
constexpr ULONG REG_QWORD = 11;

// Key access rights and create options, shared by the kernel and user-mode registry interfaces.
using ACCESS_MASK = ULONG;
constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
constexpr ACCESS_MASK KEY_CREATE_SUB_KEY = 0x0004;
constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr ACCESS_MASK KEY_NOTIFY = 0x0010;
constexpr ACCESS_MASK KEY_CREATE_LINK = 0x0020;
constexpr ACCESS_MASK KEY_READ = 0x20019;
constexpr ACCESS_MASK KEY_WRITE = 0x20006;
constexpr ACCESS_MASK KEY_EXECUTE = 0x20019;
constexpr ACCESS_MASK KEY_ALL_ACCESS = 0xF003F;
constexpr ULONG REG_OPTION_NON_VOLATILE = 0;
constexpr ULONG REG_OPTION_VOLATILE = 1;
constexpr ULONG REG_CREATED_NEW_KEY = 1;
constexpr ULONG REG_OPENED_EXISTING_KEY = 2;

namespace zhk::registry {

using KeyId = std::int64_t;

// The root of every key, "\REGISTRY".
constexpr KeyId kRegistryKey = 1;

// The platform's predefined keys.
enum class Root { LocalMachine, Users, ClassesRoot, CurrentUser };

// Limits, in UTF-16 code units and bytes. Longer names or data answer ERROR_INVALID_PARAMETER.
constexpr std::size_t kMaxKeyNameLength = 255;      // one path component
constexpr std::size_t kMaxValueNameLength = 16383;
constexpr std::size_t kMaxValueDataSize = 16 * 1024 * 1024;

// A typed value: its type and byte image.
struct Value {
  ULONG type = REG_NONE;
  std::vector<std::uint8_t> data;

  static Value Sz(std::u16string_view text);        // UTF-16LE with terminator
  static Value ExpandSz(std::u16string_view text);  // as Sz, type REG_EXPAND_SZ
  static Value MultiSz(const std::vector<std::u16string>& texts);  // each terminated, then one more
  static Value Dword(std::uint32_t v);               // 4 bytes little-endian
  static Value Qword(std::uint64_t v);               // 8 bytes little-endian
  static Value Binary(const void* bytes, std::size_t size);
  static Value Binary(std::vector<std::uint8_t> bytes);

  // Readers; false when the type or size does not fit. Text ends at the first terminator or at the end
  // of the image (an odd last byte is ignored).
  bool AsString(std::u16string* out) const;  // REG_SZ, REG_EXPAND_SZ
  bool AsMultiString(std::vector<std::u16string>* out) const;  // REG_MULTI_SZ
  bool AsDword(std::uint32_t* out) const;    // REG_DWORD, or REG_BINARY of exactly 4 bytes
  bool AsQword(std::uint64_t* out) const;    // REG_QWORD, or REG_BINARY of exactly 8 bytes

  friend bool operator==(const Value&, const Value&) = default;
};

// A value with its name, as enumeration answers it.
struct NamedValue {
  std::u16string name;
  Value value;
};

// What RegQueryInfoKey / ZwQueryKey report. Lengths are in UTF-16 code units, without terminator.
struct KeyInfo {
  std::u16string name;           // the key's own name (last component)
  std::uint32_t subkeys = 0;
  std::uint32_t max_subkey_name = 0;
  std::uint32_t values = 0;
  std::uint32_t max_value_name = 0;
  std::uint32_t max_value_data = 0;
  std::int64_t last_write_time = 0;  // 100 ns since 1601 (zhk::Clock)
};

// One entry of the node's event log.
struct EventRecord {
  std::int64_t record = 0;  // assigned by AppendEvent: 1, 2, 3, ... in append order
  std::int64_t time = 0;    // 100 ns since 1601; 0 in AppendEvent means "now" (zhk::GetClock())
  std::u16string source;
  std::uint16_t type = 0;      // EVENTLOG_ERROR_TYPE 1, WARNING 2, INFORMATION 4, ...
  std::uint16_t category = 0;
  std::uint32_t event_id = 0;
  std::vector<std::u16string> strings;
  std::vector<std::uint8_t> data;

  friend bool operator==(const EventRecord&, const EventRecord&) = default;
};

struct StoreOptions {
  // How long a writer waits for another connection's write lock before answering ERROR_BUSY.
  int busy_timeout_ms = 30000;
  // Wait for the disk at every commit (SQLite synchronous=FULL). Without it a commit survives a
  // process crash but the last commits may be lost (never half-applied) on a power loss.
  bool durable = true;
  // The event log keeps at most this many records; older ones are dropped as new ones arrive.
  std::int64_t max_events = 100000;
};

// The registry's operations. Store::Open gives the node's store, a SQLite file; other stores (the
// cluster registry on a cluster database, for one) implement the same operations with the same
// contract, except where their comment says otherwise.
class Store {
 public:
  // Opens (creating when absent) the SQLite store file at `path`. On failure answers nullptr and, when
  // `error` is given, a Win32 error.
  static std::unique_ptr<Store> Open(const std::string& path, const StoreOptions& options = {},
                                     DWORD* error = nullptr);
  virtual ~Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The store's file; empty for a store that is not a file of this machine.
  virtual const std::string& path() const = 0;

  // ---- keys ----
  // The key of a predefined root (ClassesRoot and CurrentUser are created when missing).
  virtual DWORD RootKey(Root root, KeyId* key) = 0;
  // `subkey` is a relative path of components separated by '\' (a single trailing '\' is allowed);
  // empty opens `parent` itself again.
  virtual DWORD OpenKey(KeyId parent, std::u16string_view subkey, KeyId* key) = 0;
  // Opens or creates `subkey` and any missing keys on its way, in one transaction. `created` (optional)
  // tells whether the last key was created by this call: of several callers racing to create the same
  // key, in this process or others, exactly one is told true.
  virtual DWORD CreateKey(KeyId parent, std::u16string_view subkey, KeyId* key, bool* created = nullptr) = 0;
  // Deletes the key `subkey` of `parent` (empty: `parent` itself). A key with subkeys is refused with
  // ERROR_ACCESS_DENIED unless `tree` is set, when the key, every key below it and their values go in
  // one transaction. Root keys (\REGISTRY, MACHINE, USER) cannot be deleted.
  virtual DWORD DeleteKey(KeyId parent, std::u16string_view subkey, bool tree = false) = 0;
  virtual DWORD QueryKeyInfo(KeyId key, KeyInfo* info) = 0;
  // The key's full path, "\REGISTRY\MACHINE\SOFTWARE\...", in the spelling first written.
  virtual DWORD KeyPath(KeyId key, std::u16string* path) = 0;
  // The index-th subkey, in the order of the folded names; ERROR_NO_MORE_ITEMS past the end.
  virtual DWORD EnumKey(KeyId key, std::uint32_t index, std::u16string* name,
                        std::int64_t* last_write_time = nullptr) = 0;

  // ---- values ----  (an empty name is the key's default value)
  // The registry's query shape: `data` may be null (only type and size wanted); *size holds the room
  // on entry and the value's size on return. When the room is short the answer is ERROR_MORE_DATA with
  // the needed size in *size (and *type set); nothing is copied.
  DWORD QueryValue(KeyId key, std::u16string_view name, ULONG* type, void* data, ULONG* size);
  virtual DWORD GetValue(KeyId key, std::u16string_view name, Value* value) = 0;
  virtual DWORD SetValue(KeyId key, std::u16string_view name, const Value& value) = 0;
  DWORD SetValue(KeyId key, std::u16string_view name, ULONG type, const void* data, std::size_t size);
  virtual DWORD DeleteValue(KeyId key, std::u16string_view name) = 0;
  // The index-th value, in the order of the folded names; ERROR_NO_MORE_ITEMS past the end.
  virtual DWORD EnumValue(KeyId key, std::uint32_t index, NamedValue* value) = 0;
  // Writes `value` only when no value of that name exists; `created` tells whether it did.
  DWORD CreateValueIfAbsent(KeyId key, std::u16string_view name, const Value& value, bool* created);
  // Atomically: when the current value equals `expected` (type and bytes; nullptr: the value must be
  // absent), replace it by `desired` (nullptr: delete it) and set *swapped; otherwise leave it and clear
  // *swapped. `current` (optional) receives the value found (type REG_NONE, no data, when absent;
  // `current_present` tells which).
  virtual DWORD CompareAndSetValue(KeyId key, std::u16string_view name, const Value* expected,
                                   const Value* desired, bool* swapped, Value* current = nullptr,
                                   bool* current_present = nullptr) = 0;

  // Makes every committed change durable on disk now (the registry's flush).
  virtual DWORD Flush() = 0;

  // ---- event log ----  (the node's store keeps one; a store without one answers -1, an empty list
  // and ERROR_NOT_SUPPORTED)
  // Appends a record and answers its record number (>= 1), or -1 when the store could not write.
  virtual std::int64_t AppendEvent(const EventRecord& event) = 0;
  // Records with a record number above `after_record`, oldest first.
  virtual std::vector<EventRecord> ReadEvents(std::int64_t after_record = 0) = 0;
  virtual DWORD ClearEvents() = 0;

  // ---- testing ----
  // Makes the n-th step of the store's backing database from now (1 = the next: a SQLite statement
  // step, a request to a remote store) fail as an I/O error, once; 0 turns it off. Lets tests walk
  // the failure point through multi-step operations.
  virtual void FailStepForTest(int n) = 0;

 protected:
  Store() = default;
};

// The node's root directory: the setting ZHK_NODE_ROOT, else kDefaultNodeRoot. The node's store is
// the file kStoreFileName in it.
inline constexpr const char* kDefaultNodeRoot = "/var/lib/zhk/node";
inline constexpr const char* kStoreFileName = "registry.db";
std::string NodeRoot();

// The store of this process's node, or nullptr. The kernel host, user-mode programs and tests set it;
// the store must outlive its use. SetNodeStore(nullptr) clears it. A process that never set one gets,
// on its first call, the store of the node named by NodeRoot() when that node exists (its store file
// is there); the store is never created by this lookup.
Store* NodeStore();
void SetNodeStore(Store* store);
// "" when this process can read and write the registry of the node at NodeRoot(); else what is wrong:
// no node there, or a user or a file system that may not change it. For the programs that change a
// node's settings, before they change anything.
std::string NodeRegistryUnusable();

// The node's settings key, and its value that names the node's administrators group: the local group
// whose members may use the node's devices and its management interface.
inline constexpr char16_t kNodeSettingsKey[] = u"MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ZhkNode";
inline constexpr const char* kDefaultAdministratorsGroup = "zhk-administrators";
// The group the node records, or kDefaultAdministratorsGroup when it records none. False when the
// store cannot be read.
bool ReadAdministratorsGroup(Store* store, std::string* group);

// The mode and group of a node's stores (its registry, a cluster database): read by the node's
// administrators group, written by the owner only, never read by other users. Gives the store file at
// `path`, its write-ahead log and the log's index (those that exist) mode 0640 and the group `group`;
// a group this machine does not know leaves their group as it is. "" or what failed.
std::string ShareStoreWithGroup(const std::string& path, const std::string& group);

// Builds a key path in this store's spelling from an NT path "\REGISTRY\MACHINE\X" (answers
// "MACHINE\X", relative to kRegistryKey); false when the path is not under "\REGISTRY".
bool RelativeToRegistry(std::u16string_view nt_path, std::u16string* relative);

}  // namespace zhk::registry
