#include "rpc/endpoint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace zhk::rpc {
namespace {

bool NameChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
         c == u'_' || c == u'.';
}

char Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? char(c - u'A' + 'a') : char(c); }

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
  if (name.empty() || name.size() > 15 || name[0] == u'.' || name[0] == u'-') return false;
  for (char16_t c : name)
    if (!NameChar(c)) return false;
  return true;
}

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
  if (gethostname(host, sizeof host - 1) != 0) return u"localhost";
  std::string h(host);
  return FromUtf8(h.substr(0, h.find('.')));
}

std::string PipeDirectory(const std::string& node_root) { return node_root + "/run/pipe"; }

RPC_STATUS LocateNode(std::u16string_view name, NodeLocation* where) {
  *where = NodeLocation{};
  if (name.empty() || EqualNoCase(name, LocalNodeName())) {
    where->local = true;
    where->root = NodeRoot();
    where->name = ToUtf8(LocalNodeName());
    return RPC_S_OK;
  }
  if (!ValidNodeName(name)) return RPC_S_INVALID_NET_ADDR;
  for (char16_t c : name) where->name.push_back(Lower(c));
  std::string dir = NodeDirectory() + "/" + where->name;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    where->local = true;
    where->root = dir;
  }
  return RPC_S_OK;
}

bool TrustedPipeDirectory(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace zhk::rpc
