// Where a cluster's database lies, and opening it there.
//
// A node's ClusSvc\Parameters "ClusterDatabase" names the store (DatabaseLocation's text):
//   - an absolute path: the SQLite file of database.h, in a folder every node of the cluster reaches
//     (the nodes of one machine);
//   - "etcd:URL[,URL...]": an etcd v3 cluster, given by its members' client URLs (http:// or
//     https://); the cluster's keys lie under a prefix made from the cluster's name (EtcdPrefix), so
//     one etcd cluster can hold several clusters.
// zhk-cluster, the cluster service and whatever else opens a cluster's database go through
// OpenClusterDatabase, so that every store serves them all.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/db/database.h"

namespace zhk::cluster {

struct DatabaseLocation {
  std::string file;                    // a SQLite file, or empty
  std::vector<std::string> endpoints;  // an etcd cluster's client URLs, or empty

  bool etcd() const { return !endpoints.empty(); }
  // The text "ClusterDatabase" holds: the file's path, or "etcd:" and the URLs.
  std::string Text() const;
};

// Reads a location from its text; false, with why, for anything else (a relative path, "..", an
// empty URL list or a URL that is not http:// or https:// host[:port] with nothing after it).
bool ParseDatabaseLocation(std::string_view text, DatabaseLocation* out, std::string* why);
// Reads a comma-separated list of client URLs as an etcd location.
bool ParseEtcdEndpoints(std::string_view list, DatabaseLocation* out, std::string* why);

// The key prefix of a cluster in etcd: "/zhk/clusters/" and the name lower-cased, then '/'.
std::string EtcdPrefix(std::u16string_view cluster_name);

// A SQLite file decides what the cluster services of its nodes do as root: it is made and opened only
// where nobody but root or this process's user could change it or rename a folder above it
// (base/trust.h); elsewhere both calls answer ERROR_ACCESS_DENIED, with the reason in *why when given.

// Makes a new cluster database there (refused when one exists) with the cluster's name, its first
// nodes and "Cluster Group".
DWORD CreateClusterDatabase(const DatabaseLocation& where, std::u16string_view cluster_name,
                            const std::vector<std::u16string>& nodes, std::string* why = nullptr);
// Opens a cluster's existing database. cluster_name: the cluster the caller expects, which the etcd
// prefix is made from (ERROR_INVALID_PARAMETER when it is no valid name; a file names its cluster
// itself: it may be empty then). *error (when given) is set whenever null is answered.
std::unique_ptr<ClusterDatabase> OpenClusterDatabase(const DatabaseLocation& where, std::u16string_view cluster_name,
                                                     DWORD* error, std::string* why = nullptr);

}  // namespace zhk::cluster
