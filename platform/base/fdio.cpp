#include "base/fdio.h"

#include <cerrno>
#include <cstdint>

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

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

}  // namespace zhk
