// Whole-buffer writes of several pieces over a socket whose reader takes the bytes slowly, so that
// the writer is cut short in the middle of pieces; logs that move aside at their cap.
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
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

// A log below its cap is added to; one at its cap moves to <log>.1 and a new one begins; one that
// cannot be moved (a folder where the moved log would go) is added to, its lines kept.
TEST(OpenCappedLog, MovesAFullLogAsideAndLosesNoLine) {
  namespace fs = std::filesystem;
  char dir[] = "/tmp/zhk-capped-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string log = std::string(dir) + "/x.log";
  const struct {
    const char* what;
    std::uintmax_t before;
    bool blocked;
    std::uintmax_t after, moved;  // the sizes of the log and of <log>.1 (0: none)
  } rows[] = {
      {"below the cap", 99, false, 104, 0},
      {"at the cap", 100, false, 5, 100},
      {"at the cap, cannot move", 100, true, 105, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove_all(log + ".1");
    if (r.blocked) fs::create_directories(log + ".1/kept");
    std::ofstream(log, std::ios::trunc) << std::string(r.before, 'x');
    int fd = OpenCappedLog(log, 100, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(WriteFull(fd, "line\n", 5));
    close(fd);
    EXPECT_EQ(fs::file_size(log), r.after);
    EXPECT_EQ(fs::is_regular_file(log + ".1") ? fs::file_size(log + ".1") : 0, r.moved);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zhk
