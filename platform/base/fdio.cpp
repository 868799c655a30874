#include "base/fdio.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace zhk {

bool ReadFull(int fd, void* buffer, std::size_t n) {
  auto* b = static_cast<std::uint8_t*>(buffer);
  while (n > 0) {
    ssize_t got = ::read(fd, b, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    b += got;
    n -= std::size_t(got);
  }
  return true;
}

bool WriteFull(int fd, const void* buffer, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(buffer);
  while (n > 0) {
    ssize_t put = ::send(fd, b, n, MSG_NOSIGNAL);
    if (put < 0 && errno == ENOTSOCK) put = ::write(fd, b, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    b += put;
    n -= std::size_t(put);
  }
  return true;
}

bool WriteFullV(int fd, iovec* iov, int count) {
  while (count > 0 && iov->iov_len == 0) {
    ++iov;
    --count;
  }
  while (count > 0) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = std::size_t(count);
    ssize_t put = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (put < 0 && errno == ENOTSOCK) put = ::writev(fd, iov, count);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    auto left = std::size_t(put);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

int OpenCappedLog(const std::string& path, off_t cap, mode_t mode, int flags) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | flags, mode);
    if (fd < 0) return -1;
    struct stat held {}, named {};
    int locked;
    do {
      locked = flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0 || fstat(fd, &held) != 0) {
      ::close(fd);
      return -1;
    }
    // Another process moved the log while this one waited for the lock: the new one is opened.
    if (stat(path.c_str(), &named) != 0 || named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
      ::close(fd);
      continue;
    }
    if (held.st_size < cap || std::rename(path.c_str(), (path + ".1").c_str()) != 0) return fd;
    ::close(fd);
  }
  return -1;
}

void MoveFullLogAside(const std::string& path, off_t cap, mode_t mode, int flags) {
  if (const int fd = OpenCappedLog(path, cap, mode, flags); fd >= 0) ::close(fd);
}

namespace {

// This process's umask, read without changing it (umask(2) would change it for every thread).
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Umask:", 0) == 0) return mode_t(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777;
  }
  return 022;
}

// The folder of `path` flushed after a rename in it, so that a crash does not take the rename back. A
// folder this process may write but not read, or a file system that flushes no folders, keeps the
// rename as its file system keeps it; only a failed write of the folder is a failure.
std::string FlushFolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return "";
  const bool ok = ::fsync(dir) == 0 || errno != EIO;
  ::close(dir);
  return ok ? "" : std::strerror(EIO);
}

}  // namespace

std::string ReplaceWholeFile(const std::string& path, const void* data, std::size_t n, mode_t mode) {
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    mode = old.st_mode & 07777;
  } else {
    mode &= ~CurrentUmask();
  }
  // mkostemp makes the name with O_EXCL, mode 0600: nothing that stood there is opened.
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  bool ok = ::fchmod(fd, mode) == 0 && WriteFull(fd, data, n) && ::fsync(fd) == 0;
  int error = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return std::strerror(error ? error : EIO);
  }
  return FlushFolderOf(path);
}

std::string MoveWholeFileIntoPlace(const std::string& temp, const std::string& path) {
  if (::rename(temp.c_str(), path.c_str()) != 0) return std::strerror(errno);
  return FlushFolderOf(path);
}

}  // namespace zhk
