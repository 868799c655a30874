// Whole-buffer reads and writes on sockets and pipes; logs that several processes add to.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

struct iovec;

namespace zhk {

// Reads exactly `n` bytes; false on end of stream or error. Retries after signals.
bool ReadFull(int fd, void* buffer, std::size_t n);
// Writes all `n` bytes; false on error. On a socket a closed peer is an error, never SIGPIPE.
bool WriteFull(int fd, const void* buffer, std::size_t n);
// Writes all the pieces in order, as one stream of bytes (the pieces are consumed: `iov` is
// advanced past what was written). False on error, as WriteFull.
bool WriteFullV(int fd, iovec* iov, int count);

// The log at `path` opened for appending (made with `mode`, `flags` added to the open's) and locked
// against the other processes that add to it, so that a move and their lines keep their order. A log
// that has reached `cap` bytes moves to <path>.1 first, replacing the one there, so a log that lives
// as long as its node keeps at most two files of about `cap` bytes; one that cannot be moved is added
// to all the same. The descriptor (closing it ends the lock), or -1.
int OpenCappedLog(const std::string& path, off_t cap, mode_t mode, int flags = 0);
// For a log that a program about to start adds to (its output appended to the file): the log at
// `path` moves to <path>.1 first when it has reached `cap` bytes, as OpenCappedLog moves it.
void MoveFullLogAside(const std::string& path, off_t cap, mode_t mode, int flags = 0);

// Replaces the file at `path` with the `n` bytes at `data`, so that a crash at any moment leaves the
// old file or the new one whole: written under a fresh name beside it that this call alone made
// (never a file or link someone else put there), flushed, renamed over `path`, the folder flushed.
// A new file gets `mode` less the umask; one that replaces a file keeps that file's mode. "" or what
// failed (the text of errno).
std::string ReplaceWholeFile(const std::string& path, const void* data, std::size_t n, mode_t mode);
// The last step of such a replacement, for a file the caller wrote whole under `temp` (a name beside
// `path` that it made) and flushed: renamed over `path`, the folder flushed. "" or what failed (the
// text of errno; `temp` is then left where it is).
std::string MoveWholeFileIntoPlace(const std::string& temp, const std::string& path);

}  // namespace zhk
