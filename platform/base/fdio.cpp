#include "base/fdio.h"

#include <cerrno>
#include <cstdint>

#include <sys/socket.h>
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

}  // namespace zhk
