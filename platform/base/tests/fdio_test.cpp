// Whole-buffer writes of several pieces over a socket whose reader takes the bytes slowly, so that
// the writer is cut short in the middle of pieces.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fdio.h"

namespace zhk {
namespace {

TEST(WriteFullV, PiecesArriveWholeAndInOrderAndAClosedPeerFails) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  int small = 4096;
  ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  std::vector<std::uint8_t> head(16), tail(3 << 20);
  for (std::size_t i = 0; i < head.size(); ++i) head[i] = std::uint8_t(0xA0 + i);
  for (std::size_t i = 0; i < tail.size(); ++i) tail[i] = std::uint8_t(i * 7 + i / 4096);
  std::vector<std::uint8_t> got;
  std::thread reader([&] {
    std::uint8_t chunk[1000];
    ssize_t n;
    while ((n = read(fds[1], chunk, sizeof chunk)) > 0) got.insert(got.end(), chunk, chunk + n);
  });
  // An empty piece first and between the others.
  iovec pieces[4] = {{nullptr, 0}, {head.data(), head.size()}, {nullptr, 0}, {tail.data(), tail.size()}};
  EXPECT_TRUE(WriteFullV(fds[0], pieces, 4));
  shutdown(fds[0], SHUT_WR);
  reader.join();
  std::vector<std::uint8_t> want(head);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_TRUE(got == want) << "got " << got.size() << " bytes of " << want.size();

  // The peer gone: an error, not a signal.
  close(fds[1]);
  iovec again[1] = {{head.data(), head.size()}};
  EXPECT_FALSE(WriteFullV(fds[0], again, 1));
  close(fds[0]);
}

}  // namespace
}  // namespace zhk
