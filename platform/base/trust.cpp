#include "base/trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zhk {
namespace {

std::string Check(const std::string& path, const std::string& what, bool sticky_folder_ok) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return what + " " + path + ": " + std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return what + " " + path + " is a symbolic link (use the path it names)";
  uid_t self = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != self) {
    return what + " " + path + " is owned by user " + std::to_string(st.st_uid) +
           ", who could take over the node (chown " + (self == 0 ? "root" : std::to_string(self)) + " " + path +
           ")";
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    if (sticky_folder_ok && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return "";
    return what + " " + path + " can be written by " + ((st.st_mode & S_IWOTH) ? "every user" : "its group") +
           " (chmod go-w " + path + ")";
  }
  return "";
}

}  // namespace

std::string UntrustedPath(const std::string& path, const std::string& what) { return Check(path, what, false); }

std::string UntrustedFile(const std::string& path, const std::string& what) {
  if (std::string why = Check(path, what, false); !why.empty()) return why;
  size_t slash = path.rfind('/');
  std::string folder = slash == 0 ? "/" : slash == std::string::npos ? "." : path.substr(0, slash);
  return Check(folder, "the folder of " + what, true);
}

}  // namespace zhk
