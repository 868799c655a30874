// The cluster database on etcd v3: the same contract as database.h's, for nodes on different machines
// that share an etcd cluster. `endpoints` are client URLs of its members ("http://host:2379"); every
// object of one cluster lives under the key prefix `prefix` ("/zhk/CLUSTER/", say), so that several
// clusters can share one etcd.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cluster/db/database.h"
#include "cluster/db/etcd/etcd_client.h"

namespace zhk::cluster {

// Forms the cluster under `prefix`: its name, its first nodes and "Cluster Group", in one transaction.
// ERROR_ALREADY_EXISTS when a cluster is formed there already; ERROR_CONNECTION_REFUSED or
// ERROR_TIMEOUT when etcd cannot be reached; ERROR_ACCESS_DENIED when TLS failed (`tls`'s files, a
// member's certificate, a member refusing the client), what failed in *why when given.
DWORD CreateEtcdDatabase(const std::vector<std::string>& endpoints, const std::string& prefix,
                         std::u16string_view cluster_name, const std::vector<std::u16string>& nodes,
                         const etcd::Tls& tls = {}, std::string* why = nullptr);
// Opens the cluster formed under `prefix`; ERROR_FILE_NOT_FOUND when none is; ERROR_ACCESS_DENIED as
// above.
std::unique_ptr<ClusterDatabase> OpenEtcdDatabase(const std::vector<std::string>& endpoints, const std::string& prefix,
                                                  DWORD* error, const etcd::Tls& tls = {}, std::string* why = nullptr);

}  // namespace zhk::cluster
