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

// etcd members started with --client-cert-auth admit only clients that show a certificate their CA
// signed. A node keeps what it shows them, and what it checks them against, in one folder (the
// node's ClusSvc\Parameters "ClusterDatabaseTls", below its root: system/etcd): these three files,
// every folder down to them kept as base/trust.h says, the key readable by its owner alone (mode
// 0600 or 0400).
constexpr char kEtcdCaFile[] = "ca.crt";        // the CA that signed the members' certificates
constexpr char kEtcdCertFile[] = "client.crt";  // the certificate the node shows the members
constexpr char kEtcdKeyFile[] = "client.key";   // its private key

struct DatabaseLocation {
  std::string file;                    // a SQLite file, or empty
  std::vector<std::string> endpoints;  // an etcd cluster's client URLs, or empty
  // With etcd over https: the folder of kEtcdCaFile, kEtcdCertFile and kEtcdKeyFile; empty: the
  // system's CAs check the members and no certificate is shown.
  std::string tls_folder;

  bool etcd() const { return !endpoints.empty(); }
  // The text "ClusterDatabase" holds: the file's path, or "etcd:" and the URLs.
  std::string Text() const;
};

// Reads a location from its text; false, with why, for anything else (a relative path, "..", an
// empty URL list or a URL that is not http:// or https:// host[:port] with nothing after it).
bool ParseDatabaseLocation(std::string_view text, DatabaseLocation* out, std::string* why);
// Reads a comma-separated list of client URLs as an etcd location.
bool ParseEtcdEndpoints(std::string_view list, DatabaseLocation* out, std::string* why);

// "" when the location's TLS folder may be used: etcd over https:// URLs only, every file there,
// kept as base/trust.h says, the key readable by its owner alone. Otherwise what is wrong, naming
// the file. A location without a TLS folder answers "".
std::string EtcdTlsProblem(const DatabaseLocation& where);

// The key prefix of a cluster in etcd: "/zhk/clusters/" and the name lower-cased, then '/'.
std::string EtcdPrefix(std::u16string_view cluster_name);

// A SQLite file decides what the cluster services of its nodes do as root: it is made and opened only
// where nobody but root or this process's user could change it or rename a folder above it
// (base/trust.h); elsewhere both calls answer ERROR_ACCESS_DENIED, with the reason in *why when given.
// So do they on etcd when the TLS folder cannot be used (EtcdTlsProblem), a member's certificate is
// not trusted or a member refuses the node's: never is the store reached without what was asked for.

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
