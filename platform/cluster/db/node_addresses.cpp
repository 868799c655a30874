/*
 * Keeps a node's address and ssh user as two string values under that node's registry key, and
 * reads them back. Writing takes the node's name as given without asking whether the cluster has
 * such a node; listing starts from the database's nodes, so an entry for any other name stays
 * unseen.
 */
#include "cluster/db/node_addresses.h"

#include "base/strings.h"
#include "rpc/endpoint.h"
#include "win32/errors.h"

namespace zhk::cluster {

DWORD SetNodeAddress(ClusterDatabase& db, const NodeAddress& a) {
  if (!rpc::ValidNodeName(a.node) || (!a.address.empty() && !rpc::ValidNodeAddress(a.address)) ||
      (!a.ssh_user.empty() && !rpc::ValidSshUser(a.ssh_user)) || (a.address.empty() && !a.ssh_user.empty()))
    return ERROR_INVALID_PARAMETER;
  registry::Store& store = db.Registry();
  registry::KeyId key = 0;
  // Opens instead of creating, so forgetting a node that has no key does not leave an empty one
  // behind.
  if (a.address.empty()) {
    DWORD e = store.OpenKey(db.RegistryRoot(), NodeKeyPath(a.node), &key);
    if (e == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;  // nothing recorded
    if (e) return e;
  } else if (DWORD e = store.CreateKey(db.RegistryRoot(), NodeKeyPath(a.node), &key)) {
    return e;
  }
  // An empty field deletes its value: setting an address without a user also drops the user
  // recorded before.
  for (auto [name, value] : {std::pair{u"Address", &a.address}, std::pair{u"SshUser", &a.ssh_user}}) {
    DWORD e = value->empty() ? store.DeleteValue(key, name) : store.SetValue(key, name, registry::Value::Sz(FromUtf8(*value)));
    if (e && e != ERROR_FILE_NOT_FOUND) return e;
  }
  return ERROR_SUCCESS;
}

DWORD ListNodeAddresses(ClusterDatabase& db, std::vector<NodeAddress>* out) {
  out->clear();
  std::vector<NodeRecord> nodes;
  if (DWORD e = db.ListNodes(WallClockMs(), &nodes)) return e;
  registry::Store& store = db.Registry();
  for (const NodeRecord& n : nodes) {
    registry::KeyId key = 0;
    registry::Value v;
    std::u16string address, user;
    if (store.OpenKey(db.RegistryRoot(), NodeKeyPath(n.name), &key) != ERROR_SUCCESS) continue;
    if (store.GetValue(key, u"Address", &v) != ERROR_SUCCESS || !v.AsString(&address) || address.empty()) continue;
    if (store.GetValue(key, u"SshUser", &v) == ERROR_SUCCESS) v.AsString(&user);
    out->push_back({n.name, ToUtf8(address), ToUtf8(user)});
  }
  return ERROR_SUCCESS;
}

}  // namespace zhk::cluster
