/*
 * Turns a text into a database location, then creates or opens the cluster database there. Parsing
 * looks at syntax alone and touches neither disk nor network; whether endpoints came out of it
 * decides between etcd and SQLite from then on. Parsing also resets the whole location, so
 * tls_folder has to be set after it. Creating and opening check the TLS files or the SQLite path
 * first, and hand over to the store's own code only when that finds nothing wrong.
 */
#include "cluster/db/open_database.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/strings.h"
#include "base/trust.h"
#include "cluster/db/etcd_database.h"
#include "rpc/endpoint.h"
#include "win32/errors.h"

namespace zhk::cluster {
namespace {

constexpr std::string_view kEtcdScheme = "etcd:";

// http://host[:port] or https://host[:port]: a host name, an IPv4 address or a bracketed IPv6
// address, a port of digits, nothing after it but an optional '/'.
bool ValidClientUrl(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) rest = url.substr(7);
  else if (url.starts_with("https://")) rest = url.substr(8);
  else return false;
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty() || rest.size() > 260) return false;
  size_t host_end = 0;
  if (rest[0] == '[') {
    host_end = rest.find(']');
    // For "[::1]:2379" the bracket is found at 4, "::1" is checked and host_end moves on to 5, the
    // colon; "[]" has it at 1 and is refused.
    if (host_end == rest.npos || host_end < 2) return false;
    for (char c : rest.substr(1, host_end - 1))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    ++host_end;
  } else {
    while (host_end < rest.size() && rest[host_end] != ':') {
      char c = rest[host_end];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
      ++host_end;
    }
    if (host_end == 0 || rest[0] == '-' || rest[0] == '.') return false;
  }
  if (host_end == rest.size()) return true;
  // What follows the host must be a colon and one to five characters: "h:2379" has 6 - 1 - 1 = 4,
  // "h:" has none.
  if (rest[host_end] != ':' || host_end + 1 == rest.size() || rest.size() - host_end - 1 > 5) return false;
  for (char c : rest.substr(host_end + 1))
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

etcd::Tls TlsOf(const DatabaseLocation& where) {
  if (where.tls_folder.empty()) return {};
  const std::string& d = where.tls_folder;
  return {d + "/" + kEtcdCaFile, d + "/" + kEtcdCertFile, d + "/" + kEtcdKeyFile};
}

// EtcdTlsProblem for the calls below, which answer ERROR_ACCESS_DENIED with it.
bool TlsUsable(const DatabaseLocation& where, DWORD* error, std::string* why) {
  std::string problem = EtcdTlsProblem(where);
  if (problem.empty()) return true;
  if (why) *why = std::move(problem);
  if (error) *error = ERROR_ACCESS_DENIED;
  return false;
}

}  // namespace

std::string EtcdTlsProblem(const DatabaseLocation& where) {
  if (where.tls_folder.empty()) return "";
  for (const std::string& url : where.endpoints)
    if (!url.starts_with("https://")) return "a client certificate is shown to etcd over https:// only, not " + url;
  const etcd::Tls tls = TlsOf(where);
  for (auto [path, what] : {std::pair{&tls.ca_file, "the etcd CA file"},
                            std::pair{&tls.cert_file, "the etcd client certificate"},
                            std::pair{&tls.key_file, "the etcd client key"}}) {
    struct stat st {};
    if (stat(path->c_str(), &st) != 0)
      return what + std::string(" ") + *path + " cannot be read: " + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return what + std::string(" ") + *path + " is not a file";
    if (std::string untrusted = UntrustedPath(*path, what); !untrusted.empty()) return untrusted;
  }
  struct stat key {};
  stat(tls.key_file.c_str(), &key);
  // Any group or other bit refuses the key: 0640 & 077 is 040, while 0600 and 0400 give 0.
  if (key.st_mode & 077) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(key.st_mode & 07777));
    return "the etcd client key " + tls.key_file + " may be read by others (mode " + mode + "): chmod 600 " +
           tls.key_file;
  }
  return "";
}

// For an etcd location this gives back what ParseDatabaseLocation reads; tls_folder is not part of
// the text and must be carried separately.
std::string DatabaseLocation::Text() const {
  if (!etcd()) return file;
  std::string text(kEtcdScheme);
  for (size_t i = 0; i < endpoints.size(); ++i) text += (i ? "," : "") + endpoints[i];
  return text;
}

bool ParseEtcdEndpoints(std::string_view list, DatabaseLocation* out, std::string* why) {
  *out = DatabaseLocation{};
  // Takes one URL per turn. An empty list or a trailing comma leaves an empty URL, which is
  // refused, and one bad URL discards those already collected.
  while (true) {
    size_t comma = list.find(',');
    std::string_view url = list.substr(0, comma);
    if (!ValidClientUrl(url)) {
      *why = "not an etcd client URL (http://HOST:PORT or https://HOST:PORT): \"" + std::string(url) + "\"";
      *out = DatabaseLocation{};
      return false;
    }
    out->endpoints.emplace_back(url);
    if (comma == list.npos) return true;
    list.remove_prefix(comma + 1);
  }
}

bool ParseDatabaseLocation(std::string_view text, DatabaseLocation* out, std::string* why) {
  *out = DatabaseLocation{};
  if (text.starts_with(kEtcdScheme)) return ParseEtcdEndpoints(text.substr(kEtcdScheme.size()), out, why);
  std::string path(text);
  // Only whole ".." components are refused: "/a/../b" and "/a/.." fail, "/a/..b" passes.
  if (path.empty() || path[0] != '/' || path.back() == '/' || path.find("/../") != path.npos ||
      path.ends_with("/..")) {
    *why = "a cluster database is an absolute file path or etcd:URL[,URL...]: \"" + path + "\"";
    return false;
  }
  out->file = std::move(path);
  return true;
}

std::string EtcdPrefix(std::u16string_view cluster_name) {
  std::string prefix = "/zhk/clusters/";
  for (char c : ToUtf8(cluster_name)) prefix += char(std::tolower(static_cast<unsigned char>(c)));
  // The closing slash keeps clusters apart: without it the prefix of "a" would also cover the keys
  // of "ab".
  return prefix + "/";
}

DWORD CreateClusterDatabase(const DatabaseLocation& where, std::u16string_view cluster_name,
                            const std::vector<std::u16string>& nodes, std::string* why) {
  // The cluster answers to its name as a node does (the node folder's entry, the table of remote
  // nodes, --cluster): whatever the store, a name that could not be reached makes no cluster.
  if (!rpc::ValidNodeName(cluster_name)) return ERROR_INVALID_PARAMETER;
  if (where.etcd()) {
    DWORD error = 0;
    if (!TlsUsable(where, &error, why)) return error;
    return CreateEtcdDatabase(where.endpoints, EtcdPrefix(cluster_name), cluster_name, nodes, TlsOf(where), why);
  }
  // Runs before anything is created, so a refused place is left without a database file.
  if (std::string untrusted = UntrustedPlace(where.file, "the cluster database"); !untrusted.empty()) {
    if (why) *why = untrusted;
    return ERROR_ACCESS_DENIED;
  }
  return CreateSqliteDatabase(where.file, cluster_name, nodes);
}

std::unique_ptr<ClusterDatabase> OpenClusterDatabase(const DatabaseLocation& where, std::u16string_view cluster_name,
                                                     DWORD* error, std::string* why) {
  if (where.etcd()) {
    // The prefix is made from the name: a cluster is found only under the name it was formed with.
    if (!rpc::ValidNodeName(cluster_name)) {
      if (error) *error = ERROR_INVALID_PARAMETER;
      return nullptr;
    }
    if (!TlsUsable(where, error, why)) return nullptr;
    return OpenEtcdDatabase(where.endpoints, EtcdPrefix(cluster_name), error, TlsOf(where), why);
  }
  // A file that is not there is told as such; one that is must be kept as the node's own files are.
  if (struct stat st {}; lstat(where.file.c_str(), &st) == 0) {
    // lstat does not follow links, so a link whose target is missing still counts as present and
    // is checked here.
    if (std::string untrusted = UntrustedPath(where.file, "the cluster database"); !untrusted.empty()) {
      if (why) *why = untrusted;
      if (error) *error = ERROR_ACCESS_DENIED;
      return nullptr;
    }
  }
  // Also reached when lstat failed, which leaves it to OpenSqliteDatabase to report a missing
  // file. cluster_name plays no part for a file.
  return OpenSqliteDatabase(where.file, error);
}

}  // namespace zhk::cluster
