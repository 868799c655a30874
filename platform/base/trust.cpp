#include "base/trust.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace zhk {
namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit on links followed in one lookup

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i && path.compare(i, j - i, ".") != 0) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

std::string Join(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += "/" + parts[i];
  return out.empty() ? "/" : out;
}

// The rules for one file or folder. `name` is how the message names it.
std::string Judge(const struct stat& st, const std::string& name, const std::string& path, bool is_target) {
  uid_t self = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != self) {
    return name + " is owned by user " + std::to_string(st.st_uid) + ", who could take over the node (chown " +
           (self == 0 ? "root" : std::to_string(self)) + " " + path + ")";
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    if (!is_target && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return "";
    return name + " can be written by " + ((st.st_mode & S_IWOTH) ? "every user" : "its group") + " (chmod go-w " +
           path + ")";
  }
  return "";
}

// The walk of OpenTrustedPath. The descriptor of `path` (O_PATH), or -1 and *why.
int Walk(const std::string& path, const std::string& what, std::string* why) {
  if (path.empty() || path[0] != '/') {
    *why = what + " " + path + " is not an absolute path";
    errno = EINVAL;
    return -1;
  }
  std::vector<std::string> parts = Split(path);
  for (const std::string& p : parts) {
    if (p == "..") {
      *why = what + " " + path + " must not contain ..";
      errno = EINVAL;
      return -1;
    }
  }
  const std::string target = what + " " + path;
  int links = 0;
restart:
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    *why = std::string("cannot open /: ") + std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(dir, &st) != 0 ||
      !(*why = Judge(st, parts.empty() ? target : "the folder / above " + target, "/", parts.empty())).empty()) {
    if (why->empty()) *why = std::string("cannot look at /: ") + std::strerror(errno);
    else errno = EACCES;
    ::close(dir);
    return -1;
  }
  if (parts.empty()) return dir;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const std::string here = Join(parts, i + 1);
    if (::fstatat(dir, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      *why = target + ": " + (here == path ? "" : here + ": ") + std::strerror(errno);
      ::close(dir);
      return -1;
    }
    if (S_ISLNK(st.st_mode)) {
      // A link in a trusted folder: only that folder's owner could change it. What it names is walked
      // and judged from the start like any other path.
      char buf[4096];
      ssize_t n = ::readlinkat(dir, parts[i].c_str(), buf, sizeof buf - 1);
      ::close(dir);
      if (n <= 0 || ++links > kMaxLinks) {
        *why = target + ": cannot follow the link " + here;
        errno = ELOOP;
        return -1;
      }
      std::string named(buf, size_t(n));
      std::vector<std::string> next;
      if (named[0] != '/') next.assign(parts.begin(), parts.begin() + long(i));
      for (const std::string& p : Split(named)) {
        if (p == "..") {
          if (!next.empty()) next.pop_back();
        } else {
          next.push_back(p);
        }
      }
      next.insert(next.end(), parts.begin() + long(i) + 1, parts.end());
      parts = std::move(next);
      goto restart;
    }
    int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY);
    int next = ::openat(dir, parts[i].c_str(), flags);
    ::close(dir);
    if (next < 0) {
      *why = target + ": " + (last ? "" : here + ": ") + std::strerror(errno);
      return -1;
    }
    if (::fstat(next, &st) != 0) {
      *why = target + ": " + std::strerror(errno);
      ::close(next);
      return -1;
    }
    if (S_ISLNK(st.st_mode)) {  // turned into a link since it was looked at
      *why = target + " is a symbolic link (use the path it names)";
      ::close(next);
      errno = EACCES;
      return -1;
    }
    *why = Judge(st, last ? target : "the folder " + here + " above " + target, here, last);
    if (!why->empty()) {
      ::close(next);
      errno = EACCES;
      return -1;
    }
    dir = next;
  }
  return dir;
}

}  // namespace

std::string UntrustedPath(const std::string& path, const std::string& what) {
  std::string why;
  int fd = Walk(path, what, &why);
  if (fd >= 0) ::close(fd);
  return why;
}

std::string UntrustedPlace(const std::string& path, const std::string& what) {
  std::string place = path;
  struct stat st {};
  while (place.size() > 1 && ::lstat(place.c_str(), &st) != 0) {
    size_t slash = place.rfind('/');
    place = slash == 0 || slash == std::string::npos ? "/" : place.substr(0, slash);
  }
  if (place == path) return UntrustedPath(path, what);
  std::string why = UntrustedPath(place, "the folder");
  return why.empty() ? why : "cannot make " + what + " " + path + ": " + why;
}

int OpenTrustedPath(const std::string& path, const std::string& what, std::string* why) {
  why->clear();
  return Walk(path, what, why);
}

namespace {

// The descriptor that names each module file to the loader (by device and inode), and how many loads
// are using it at the moment (a descriptor in use is never closed).
struct NamingFile {
  dev_t dev;
  ino_t ino;
  int fd;
  int pins;
  unsigned uses;  // loads begun through it, so that a sweep sees one that came between its look and its close
};
std::mutex g_naming_mu;
std::vector<NamingFile>& NamingFiles() {
  static auto* files = new std::vector<NamingFile>();
  return *files;
}

std::string FdName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

ModuleLoad LoadTrustedModule(const std::string& path, const std::string& what, int dl_flags, void** handle,
                             std::string* why) {
  *handle = nullptr;
  int fd = OpenTrustedPath(path, what, why);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ModuleLoad::kMissing : ModuleLoad::kUntrusted;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = what + " " + path + " is not a regular file";
    ::close(fd);
    return ModuleLoad::kUntrusted;
  }
  // The file just checked, through the descriptor that already names it when it has one (the same
  // file: same device and inode, held open since).
  int name_fd = fd;
  {
    std::lock_guard lock(g_naming_mu);
    bool found = false;
    for (NamingFile& f : NamingFiles()) {
      if (f.dev == st.st_dev && f.ino == st.st_ino) {
        ++f.pins;
        ++f.uses;
        name_fd = f.fd;
        found = true;
        break;
      }
    }
    if (!found) NamingFiles().push_back(NamingFile{st.st_dev, st.st_ino, fd, 1, 1});
  }
  if (name_fd != fd) ::close(fd);
  // The loader opens the magic link, which names the file the descriptor holds, not a path.
  *handle = ::dlopen(FdName(name_fd).c_str(), dl_flags);
  const char* error = *handle ? nullptr : ::dlerror();
  if (!*handle) *why = "cannot load " + path + ": " + (error ? error : "unknown error");
  {
    std::lock_guard lock(g_naming_mu);
    for (NamingFile& f : NamingFiles()) {
      if (f.fd == name_fd) --f.pins;
    }
  }
  if (!*handle) {
    UnloadTrustedModule(nullptr);  // its descriptor, unless the file is loaded after all
    return ModuleLoad::kNotLoadable;
  }
  return ModuleLoad::kLoaded;
}

void UnloadTrustedModule(void* handle) {
  if (handle) ::dlclose(handle);
  // The loader is asked outside the lock: a module's constructor, run under the loader's lock, may
  // load modules itself.
  std::vector<std::pair<int, unsigned>> idle;
  {
    std::lock_guard lock(g_naming_mu);
    for (NamingFile& f : NamingFiles()) {
      if (f.pins == 0) {
        ++f.pins;
        idle.emplace_back(f.fd, f.uses);
      }
    }
  }
  std::vector<int> gone;
  for (const auto& [fd, uses] : idle) {
    // Asked by its name: found while the file is loaded, else the loader only compares the file.
    if (void* still = ::dlopen(FdName(fd).c_str(), RTLD_LAZY | RTLD_NOLOAD)) {
      ::dlclose(still);
    } else {
      gone.push_back(fd);
    }
  }
  std::lock_guard lock(g_naming_mu);
  auto& files = NamingFiles();
  for (const auto& [fd, uses] : idle) {
    for (size_t i = 0; i < files.size(); ++i) {
      if (files[i].fd != fd) continue;
      --files[i].pins;
      const bool unloaded = std::find(gone.begin(), gone.end(), fd) != gone.end();
      if (unloaded && files[i].pins == 0 && files[i].uses == uses) {
        ::close(fd);
        files.erase(files.begin() + long(i));
      }
      break;
    }
  }
}

}  // namespace zhk
