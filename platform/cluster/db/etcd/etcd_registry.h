// A registry store kept in etcd v3: the cluster registry of a cluster database on etcd.
//
// The operations and their contract are registry::Store's, with these differences:
//   - Every operation is one etcd transaction (txn) whose compares check what the operation read;
//     when another writer changed it first, the operation reads again and retries. Reads are
//     linearizable snapshots.
//   - Results add the etcd client's: ERROR_CONNECTION_REFUSED (no member reachable), ERROR_TIMEOUT (a
//     member took the request and did not answer in time: the change may or may not have been made),
//     ERROR_BUSY (etcd cannot serve now, or the operation lost its race too many times in a row),
//     ERROR_INVALID_PARAMETER (also: a change too large for one etcd transaction, such as a value
//     beyond etcd's request size or a CreateKey of more than 31 missing keys at once, beyond etcd's
//     128 operations per transaction; nothing is changed). A tree delete of any size is one range
//     delete.
//   - There is no event log: AppendEvent answers -1, ReadEvents nothing, ClearEvents
//     ERROR_NOT_SUPPORTED. Flush has nothing to do (a committed transaction is on a quorum's disks).
//     path() is empty.
//
// Layout under the prefix P (every etcd key of the store starts with it):
//   P "next"                 the next KeyId to give out (decimal); ids are never reused
//   P "i/" ID                the key's location L (below) for KeyId ID (16 hex digits)
//   P "t/" L "/k"            the key's name as first written (UTF-16LE); present while the key exists
//   P "t/" L "/w"            its last write time (8 bytes LE, 100 ns since 1601)
//   P "t/" L "/c/" F         a subkey: its KeyId (8 bytes LE) and name as first written (UTF-16LE)
//   P "t/" L "/v/" F         a value: type (4 bytes LE), name length in units (4 bytes LE), name
//                            (UTF-16LE), data
//   L is the KeyIds of the key's ancestors and its own, from \REGISTRY down, each 16 hex digits,
//   joined by '/': a key's whole subtree lies under P "t/" L "/", so a tree delete is one range
//   delete. F is the case-folded name in UTF-16BE, whose byte order is the enumeration order.
//   \REGISTRY, MACHINE and USER are KeyIds 1, 2 and 3, made by the first operation on an empty prefix.
//   A tree delete removes the "i/" entries of the keys it deletes as far as they fit in its
//   transaction; one left behind names a location with no "k", so its id still answers
//   ERROR_KEY_DELETED. A store remembers the location of every id it has met (they never change) and
//   the subkeys it walked through, so that a walk down keys it knows is one transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cluster/db/etcd/etcd_client.h"
#include "registry/store.h"

namespace zhk::cluster::etcd {

class EtcdRegistry final : public registry::Store {
 public:
  // The store under `prefix` ("/zhk/CLUSTER/registry/", say) of the etcd cluster `client` speaks to;
  // `client` must outlive the store.
  EtcdRegistry(Client& client, std::string prefix);
  ~EtcdRegistry() override;

  const std::string& path() const override { return path_; }
  DWORD RootKey(registry::Root root, registry::KeyId* key) override;
  DWORD OpenKey(registry::KeyId parent, std::u16string_view subkey, registry::KeyId* key) override;
  DWORD CreateKey(registry::KeyId parent, std::u16string_view subkey, registry::KeyId* key, bool* created) override;
  DWORD DeleteKey(registry::KeyId parent, std::u16string_view subkey, bool tree) override;
  DWORD QueryKeyInfo(registry::KeyId key, registry::KeyInfo* info) override;
  DWORD KeyPath(registry::KeyId key, std::u16string* path) override;
  DWORD EnumKey(registry::KeyId key, std::uint32_t index, std::u16string* name,
                std::int64_t* last_write_time) override;
  DWORD GetValue(registry::KeyId key, std::u16string_view name, registry::Value* value) override;
  using Store::SetValue;
  DWORD SetValue(registry::KeyId key, std::u16string_view name, const registry::Value& value) override;
  DWORD DeleteValue(registry::KeyId key, std::u16string_view name) override;
  DWORD EnumValue(registry::KeyId key, std::uint32_t index, registry::NamedValue* value) override;
  DWORD CompareAndSetValue(registry::KeyId key, std::u16string_view name, const registry::Value* expected,
                           const registry::Value* desired, bool* swapped, registry::Value* current,
                           bool* current_present) override;
  DWORD Flush() override { return ERROR_SUCCESS; }
  std::int64_t AppendEvent(const registry::EventRecord&) override { return -1; }
  std::vector<registry::EventRecord> ReadEvents(std::int64_t) override { return {}; }
  DWORD ClearEvents() override { return ERROR_NOT_SUPPORTED; }
  // The n-th etcd request from now fails (ERROR_REGISTRY_IO_FAILED) without being sent.
  void FailStepForTest(int n) override;

 private:
  struct Walk;
  DWORD Ready();
  DWORD Range(const std::string& key, const std::string& range_end, int64_t revision, RangeResult* out,
              bool keys_only = false);
  DWORD Txn(const std::vector<Compare>& compares, const std::vector<Op>& success, TxnResult* out);
  DWORD Location(registry::KeyId key, std::string* location);
  DWORD Resolve(registry::KeyId parent, std::u16string_view subkey, Walk* walk);
  DWORD ReadValue(const std::string& at, std::u16string_view name, registry::NamedValue* value, bool* present,
                  int64_t* mod_revision);
  DWORD CompareAndSetValue(registry::KeyId key, std::u16string_view name, const registry::Value* expected,
                           const registry::Value* desired, bool* swapped, registry::Value* current,
                           bool* current_present, bool any);
  void Remember(registry::KeyId key, const std::string& location);
  void RememberSubkey(const std::string& entry, registry::KeyId child);
  void Forget(registry::KeyId key);

  Client& client_;
  std::string prefix_;
  std::string path_;
  std::mutex mu_;
  bool ready_ = false;
  int fail_step_ = 0;
  std::unordered_map<registry::KeyId, std::string> locations_;  // KeyId -> L; never changes for an id
  // L "/c/" F -> the subkey's KeyId, as last read: a guess that walks check in the same transaction.
  std::unordered_map<std::string, registry::KeyId> subkeys_;
};

// The cluster registry of the cluster database kept under `cluster_prefix`: the store under
// cluster_prefix + kClusterRegistryPrefix and its key "MACHINE\Cluster" (made when missing), the
// key ClusterDatabase::RegistryRoot answers, as in the SQLite database. `client` must outlive *store.
inline constexpr char kClusterRegistryPrefix[] = "registry/";
DWORD OpenClusterRegistry(Client& client, const std::string& cluster_prefix, std::unique_ptr<EtcdRegistry>* store,
                          registry::KeyId* root);

}  // namespace zhk::cluster::etcd
