/*
 * Maps node and end-point names to places: a directory on this machine, or an address and user for
 * ssh taken from the node's table. LocateNode makes that choice, trying the own name first, then a
 * directory under NodeDirectory, then the table. Names are held to a small ASCII set before they
 * become part of a path or a table line. The table is read and written whole, and its reader
 * accepts it only when ownership and mode show that no other user could have changed it.
 */
#include "rpc/endpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace zhk::rpc {
namespace {

bool NameChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
         c == u'_' || c == u'.';
}

char Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? char(c - u'A' + 'a') : char(c); }

// A variable set to the empty string counts as unset.
std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string(fallback);
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

}  // namespace

bool ValidNodeName(std::u16string_view name) {
  // The character set has no slash, and refusing a leading dot rules out "." and "..", so an
  // accepted name stays one path component; a leading '-' could be read as an option.
  if (name.empty() || name.size() > 15 || name[0] == u'.' || name[0] == u'-') return false;
  for (char16_t c : name)
    if (!NameChar(c)) return false;
  return true;
}

// Answers the lower-case file name, or an empty string for a refused end point: "\PIPE\Echo" gives
// "echo". The prefix alone is refused by the length test, so name[0] below exists.
std::string EndpointFileName(std::u16string_view endpoint) {
  constexpr std::u16string_view kPrefix = u"\\pipe\\";
  if (endpoint.size() <= kPrefix.size() || !EqualNoCase(endpoint.substr(0, kPrefix.size()), kPrefix)) return {};
  std::u16string_view name = endpoint.substr(kPrefix.size());
  if (name.size() > 64 || name[0] == u'.') return {};
  std::string out;
  for (char16_t c : name) {
    if (!NameChar(c)) return {};
    out.push_back(Lower(c));
  }
  return out;
}

std::string NodeRoot() { return Env("ZHK_NODE_ROOT", "/var/lib/zhk/node"); }
std::string NodeDirectory() { return Env("ZHK_NODE_DIR", "/var/lib/zhk/nodes"); }

std::u16string LocalNodeName() {
  if (const char* v = std::getenv("ZHK_NODE_NAME"); v && *v) return FromUtf8(v);
  char host[256] = {};
  // One byte is held back so that the zeroed buffer stays terminated even when the name is cut
  // short.
  if (gethostname(host, sizeof host - 1) != 0) return u"localhost";
  std::string h(host);
  // Keeps the first label, "alpha" of "alpha.example"; without a dot, find answers npos and the
  // whole name stays. A name from the environment is not cut.
  return FromUtf8(h.substr(0, h.find('.')));
}

std::string PipeDirectory(const std::string& node_root) { return node_root + "/run/pipe"; }

RPC_STATUS LocateNode(std::u16string_view name, NodeLocation* where) {
  *where = NodeLocation{};
  // Comes before ValidNodeName, so this machine's own name is found even when it is longer than 15
  // characters.
  if (name.empty() || EqualNoCase(name, LocalNodeName())) {
    where->local = true;
    where->root = NodeRoot();
    where->name = ToUtf8(LocalNodeName());
    return RPC_S_OK;
  }
  if (!ValidNodeName(name)) return RPC_S_INVALID_NET_ADDR;
  // ValidNodeName has passed, so each unit is ASCII and narrowing to char loses nothing. Node
  // directories must therefore have lower-case names to be found.
  for (char16_t c : name) where->name.push_back(Lower(c));
  std::string dir = NodeDirectory() + "/" + where->name;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    where->local = true;
    where->root = dir;
    return RPC_S_OK;
  }
  // The first matching entry wins. A name without one still gives RPC_S_OK, with address and user
  // empty, which leaves the name itself for ssh to resolve.
  for (const RemoteNode& n : ReadNodeTable(NodeRoot())) {
    if (!EqualNoCase(n.name, name)) continue;
    where->address = n.address;
    where->user = n.user;
    break;
  }
  return RPC_S_OK;
}

std::string NodeTablePath(const std::string& node_root) { return node_root + "/run/remote-nodes"; }

bool ValidNodeAddress(std::string_view address) {
  // A leading '-' is refused so that the address cannot pass for an option; the colon in the set
  // below admits IPv6 literals.
  if (address.empty() || address.size() > 253 || address[0] == '-') return false;
  for (char c : address) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':';
    if (!ok) return false;
  }
  return true;
}

bool ValidSshUser(std::string_view user) {
  if (user.empty() || user.size() > 32) return false;
  if (!((user[0] >= 'a' && user[0] <= 'z') || (user[0] >= 'A' && user[0] <= 'Z') || user[0] == '_')) return false;
  for (char c : user) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

// Drops a bad line and keeps the others. "beta host1 ops" gives an entry with a user and "beta
// host1" one without; a line of four words is skipped whole.
std::vector<RemoteNode> ParseNodeTable(std::string_view text) {
  std::vector<RemoteNode> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string name, address, user, more;
    if (!(words >> name) || name[0] == '#' || !(words >> address)) continue;
    words >> user;
    if (words >> more) continue;
    RemoteNode n{FromUtf8(name), address, user};
    if (!ValidNodeName(n.name) || !ValidNodeAddress(address) || (!user.empty() && !ValidSshUser(user))) continue;
    out.push_back(std::move(n));
  }
  return out;
}

// A missing, unreadable or refused table gives an empty list, so callers cannot tell these from a
// table without entries.
std::vector<RemoteNode> ReadNodeTable(const std::string& node_root) {
  // Who may have written it: root or this user, and nobody else, for the file and its folder.
  auto trusted = [](const struct stat& st) {
    // Mode 0644 passes and 0664 does not, whoever the group is.
    return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  std::string path = NodeTablePath(node_root);
  struct stat dir {}, file {};
  // The folder counts as well as the file: whoever can write to it could replace the table. lstat
  // refuses a symbolic link in its place.
  if (::lstat((node_root + "/run").c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || !trusted(dir)) return {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  std::string text;
  // Checks the open descriptor and not the path, so the file examined is the one read even if the
  // path is replaced meanwhile. Tables over 1 MiB are ignored.
  if (::fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && trusted(file) && file.st_size <= (1 << 20)) {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, size_t(n));
    }
  }
  ::close(fd);
  return ParseNodeTable(text);
}

bool WriteNodeTable(const std::string& node_root, const std::vector<RemoteNode>& nodes, std::string* why) {
  std::string text = "# The nodes of other machines and how ssh reaches them: NAME ADDRESS [USER].\n";
  for (const RemoteNode& n : nodes) {
    // One bad entry refuses the whole list before any file is touched, so the existing table stays
    // as it was.
    if (!ValidNodeName(n.name) || !ValidNodeAddress(n.address) || (!n.user.empty() && !ValidSshUser(n.user))) {
      *why = "not a valid node entry: " + ToUtf8(n.name) + " " + n.address + " " + n.user;
      return false;
    }
    text += ToUtf8(n.name) + " " + n.address + (n.user.empty() ? "" : " " + n.user) + "\n";
  }
  std::string path = NodeTablePath(node_root);
  // The temporary file lies in the table's own folder because rename replaces a file atomically
  // only within one file system; readers see the old table or the new one, not a part. The process
  // id keeps two writing processes apart.
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    *why = "cannot write " + tmp + ": " + std::strerror(errno);
    return false;
  }
  ::fchmod(fd, 0644);  // whatever the umask: every program of the node reads it
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  // The call stands left of "&& ok" so that fsync and close run even after a failed write. Syncing
  // before the rename keeps the new name from pointing at unwritten data after a crash.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    *why = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Applies the table reader's owner and mode rule to a directory; lstat makes a symbolic link fail
// even when it leads to a directory that would pass.
bool TrustedPipeDirectory(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace zhk::rpc
