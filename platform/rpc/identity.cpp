/*
 * Asks the kernel who is at the other end of a connected Unix socket, marking the identity valid
 * only once both credentials and groups are read, so that HasGroup refuses a half-known caller.
 */
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "rpc/rpc.h"

namespace zhk::rpc {

bool CallerIdentity::HasGroup(gid_t g) const {
  if (!valid) return false;
  return g == gid || std::find(groups.begin(), groups.end(), g) != groups.end();
}

CallerIdentity ReadPeerIdentity(int fd) {
  CallerIdentity id;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return id;
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t glen = socklen_t(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &glen) == 0) {
      groups.resize(glen / sizeof(gid_t));
      id.valid = true;
      id.pid = cred.pid;
      id.uid = cred.uid;
      id.gid = cred.gid;
      id.groups = std::move(groups);
      return id;
    }
    if (errno != ERANGE) return id;  // unknown groups: the identity stays invalid
    // On ERANGE the kernel has put the needed size in glen: 400 bytes of 4-byte ids give 100 + 16
    // = 116 slots for the next attempt.
    groups.resize(glen / sizeof(gid_t) + 16);
  }
  return id;
}

}  // namespace zhk::rpc

RPC_STATUS UuidCreate(GUID* uuid) {
  if (!uuid) return RPC_S_INVALID_ARG;
  *uuid = zhk::CreateGuid();
  return RPC_S_OK;
}
