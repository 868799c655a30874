/*
 * Decides whether a caller may use the node's management interface by matching the caller's
 * numeric group ids against groups looked up by name. AuthorizeCaller takes the identity from the
 * call and loads the node's settings through a one-entry cache; AuthorizeIdentity then tries root,
 * the local administrators group and, on a domain member, the domain groups, in that order.
 * Helpers report failure as false or an errno value, and each such failure ends in a refusal. Some
 * callers read errno afterwards, so its value matters along these paths.
 */
#include "idl/authorize.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "registry/store.h"
#include "rpc/endpoint.h"
#include "rpc/server.h"

namespace zhk::vyrmgr {
namespace {

struct LocalGroup {
  std::string name;
  gid_t gid;
};

// Parses the group file ("name:password:gid:members" per line). False when it cannot be read.
bool ReadGroupFile(const std::string& path, std::vector<LocalGroup>* groups) {
  // The member list is never looked at: membership comes from the ids in the caller's identity, so
  // only name and number are kept.
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, password, gid_text;
    if (!std::getline(fields, name, ':') || !std::getline(fields, password, ':') ||
        !std::getline(fields, gid_text, ':'))
      continue;
    // strtoul alone would accept a sign or leading blanks, so anything but digits skips the line.
    if (name.empty() || gid_text.empty() || gid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    errno = 0;
    unsigned long gid = std::strtoul(gid_text.c_str(), nullptr, 10);
    // The largest id kept is 4294967294; 4294967295 is (gid_t)-1, which system calls treat as "no
    // id".
    if (errno != 0 || gid > 0xFFFFFFFEul) continue;
    groups->push_back({name, gid_t(gid)});
  }
  return !in.bad();
}

int NameServiceLookup(const std::string& name, gid_t* gid) {
  std::vector<char> buf(16384);
  group gr{};
  group* result = nullptr;
  for (;;) {
    int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &result);
    // ERANGE means the group's entry did not fit. The buffer doubles from 16384 up to 1048576
    // bytes, six times at most; after that ERANGE is returned as a failed query.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return rc;
    // getgrnam_r reports an unknown group as success with a null result; ENOENT lets the caller go
    // on to the next name.
    if (!result) return ENOENT;
    *gid = gr.gr_gid;
    return 0;
  }
}

// The administrators group the node's registry records (the default for a root without a registry).
bool ReadNodeAdministratorsGroup(const std::string& node_root, std::string* group) {
  *group = kLocalAdminGroup;
  std::string store_path = node_root + "/" + zhk::registry::kStoreFileName;
  if (::access(store_path.c_str(), F_OK) == 0) {
    auto store = zhk::registry::Store::Open(store_path);
    return store && zhk::registry::ReadAdministratorsGroup(store.get(), group);
  }
  // Only a registry that does not exist leaves the default group valid; a path that cannot be
  // examined for another reason is a failure.
  return errno == ENOENT;
}

bool ReadDomain(const std::string& node_root, std::string* domain) {
  domain->clear();
  std::ifstream in(node_root + "/domain");
  if (!in) return errno == ENOENT;
  // An empty first line leaves the domain empty, which counts as no domain member. Trailing blanks
  // and carriage returns go, so "CORP \r" becomes "CORP".
  std::getline(in, *domain);
  while (!domain->empty() && (domain->back() == '\r' || domain->back() == ' ')) domain->pop_back();
  return !in.bad();
}

// The node's administrators group is fixed when the node is made, so the check reads it once per
// registry file instead of opening the registry for every call; the domain file is read every time.
bool CachedAdministratorsGroup(const std::string& node_root, std::string* group) {
  static std::mutex mu;
  static std::string cached_root, cached_group;
  static dev_t cached_dev = 0;
  static ino_t cached_ino = 0;
  static bool cached = false;
  struct stat st{};
  if (::stat((node_root + "/" + zhk::registry::kStoreFileName).c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    *group = kLocalAdminGroup;  // no registry: nothing to cache
    return true;
  }
  // Held across the registry read too, so concurrent first callers open the registry once and the
  // cached fields change together.
  std::lock_guard lock(mu);
  // Device and inode identify the file, so a registry replaced by a new file is read again, while
  // a change inside the same file goes unnoticed.
  if (!cached || cached_root != node_root || cached_dev != st.st_dev || cached_ino != st.st_ino) {
    // Read into a local first: a failed read leaves the cached entry as it was.
    std::string read;
    if (!ReadNodeAdministratorsGroup(node_root, &read)) return false;
    cached_root = node_root;
    cached_group = read;
    cached_dev = st.st_dev;
    cached_ino = st.st_ino;
    cached = true;
  }
  *group = cached_group;
  return true;
}

bool LoadNodeSettings(const std::string& node_root, AuthorizationSettings* settings) {
  *settings = AuthorizationSettings{};
  return CachedAdministratorsGroup(node_root, &settings->admin_group) && ReadDomain(node_root, &settings->domain);
}

}  // namespace

// Reads the registry afresh on each call, bypassing the cache.
bool LoadAuthorizationSettings(const std::string& node_root, AuthorizationSettings* settings) {
  *settings = AuthorizationSettings{};
  return ReadNodeAdministratorsGroup(node_root, &settings->admin_group) && ReadDomain(node_root, &settings->domain);
}

RPC_STATUS AuthorizeIdentity(const AuthorizationSettings& settings, const zhk::rpc::CallerIdentity& caller) {
  if (!caller.valid) return RPC_S_ACCESS_DENIED;
  if (caller.uid == 0) return RPC_S_OK;

  std::vector<LocalGroup> local;
  if (!ReadGroupFile(settings.group_file, &local)) return RPC_S_ACCESS_DENIED;
  for (const LocalGroup& g : local)
    if (g.name == settings.admin_group && caller.HasGroup(g.gid)) return RPC_S_OK;

  // Without a domain the name service is never asked.
  if (settings.domain.empty()) return RPC_S_ACCESS_DENIED;
  const GroupLookup& lookup = settings.lookup ? settings.lookup : GroupLookup(NameServiceLookup);
  for (const char* group : {kDomainAdminsGroup, kDomainZhkAdminsGroup}) {
    // For domain CORP the first round tries "CORP\Domain Admins", "Domain Admins@CORP" and "Domain
    // Admins".
    for (const std::string& name : {settings.domain + "\\" + group, std::string(group) + "@" + settings.domain,
                                    std::string(group)}) {
      gid_t gid = 0;
      int rc = lookup(name, &gid);
      if (rc == ENOENT) continue;
      // A failed query refuses at once, even if a later name would have matched.
      if (rc != 0) return RPC_S_ACCESS_DENIED;
      // A group of the local group file with this name or number is not the domain's group.
      bool is_local = false;
      // Example: if "Domain Admins" resolves to 100 and the local file has users with number 100,
      // the match is discarded and the next name is tried.
      for (const LocalGroup& g : local)
        if (g.name == name || g.gid == gid) is_local = true;
      if (!is_local && caller.HasGroup(gid)) return RPC_S_OK;
    }
  }
  return RPC_S_ACCESS_DENIED;
}

RPC_STATUS AuthorizeCaller(const RpcInterfaceId&, handle_t binding) {
  zhk::rpc::ServerCall* call = zhk::rpc::ServerCallFromHandle(binding);
  if (!call) return RPC_S_ACCESS_DENIED;
  const zhk::rpc::CallerIdentity& caller = call->caller();
  if (caller.valid && caller.uid == 0) return RPC_S_OK;
  AuthorizationSettings settings;
  // Cleared so that a value left by earlier work on this thread is not taken for a shortage below.
  errno = 0;
  RPC_STATUS status =
      LoadNodeSettings(zhk::rpc::NodeRoot(), &settings) ? AuthorizeIdentity(settings, caller) : RPC_S_ACCESS_DENIED;
  if (status != RPC_S_OK && (errno == EMFILE || errno == ENFILE || errno == ENOMEM)) return RPC_S_SERVER_TOO_BUSY;
  return status;
}

// A shortage of descriptors or memory is not told apart here: it gives plain false.
bool IsNodeAdministrator(const zhk::rpc::CallerIdentity& caller) {
  AuthorizationSettings settings;
  return LoadNodeSettings(zhk::rpc::NodeRoot(), &settings) && AuthorizeIdentity(settings, caller) == RPC_S_OK;
}

}  // namespace zhk::vyrmgr
