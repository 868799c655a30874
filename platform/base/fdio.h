// Whole-buffer reads and writes on sockets and pipes.
#pragma once

#include <cstddef>

struct iovec;

namespace zhk {

// Reads exactly `n` bytes; false on end of stream or error. Retries after signals.
bool ReadFull(int fd, void* buffer, std::size_t n);
// Writes all `n` bytes; false on error. On a socket a closed peer is an error, never SIGPIPE.
bool WriteFull(int fd, const void* buffer, std::size_t n);
// Writes all the pieces in order, as one stream of bytes (the pieces are consumed: `iov` is
// advanced past what was written). False on error, as WriteFull.
bool WriteFullV(int fd, iovec* iov, int count);

}  // namespace zhk
