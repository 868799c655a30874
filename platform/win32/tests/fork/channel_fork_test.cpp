// A child of fork in a process whose device channel is open: between fork and exec the child runs
// only the thread that forked, so the fork handlers may not allocate (an allocator lock held by
// another thread at the fork would hold the child for ever); the parent's channel serves on.
// A program of its own: it counts what operator new allocates in a child of fork.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/tests/channel_host.h"

namespace {

std::atomic<bool> g_in_child{false};
std::atomic<int> g_child_allocations{0};

// Registered at start, ahead of every fork handler of the platform: the child's handlers run in the
// order they were registered, so this one marks the child before the platform's run.
const int g_marked = pthread_atfork(nullptr, nullptr, [] { g_in_child.store(true); });

}  // namespace

void* operator new(std::size_t size) {
  if (g_in_child.load(std::memory_order_relaxed)) g_child_allocations.fetch_add(1);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// The replaced operator new above takes its memory from malloc, so free is its match (GCC cannot see
// that through the replacement).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace zhk::win32 {
namespace {

using ChannelFork = scripted_host::ChannelHostTest;

// Answers `queries` device-name queries on one connection, naming "\Device\Target".
void AnswerQueries(int listener, int queries) {
  int fd = scripted_host::Accept(listener);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < queries; ++i) {
    channel::Header h;
    if (!scripted_host::ReadRequest(fd, &h)) break;
    channel::Writer w;
    w.I32(STATUS_SUCCESS);
    w.U32(1);
    w.Str(u"\\Device\\Target");
    const std::vector<std::uint8_t> frame = w.Frame(h.op | channel::kReplyFlag, h.call);
    if (!WriteFull(fd, frame.data(), frame.size())) break;
  }
  close(fd);
}

TEST_F(ChannelFork, TheChildAllocatesNothingAndTheParentsChannelServesOn) {
  ASSERT_EQ(g_marked, 0);
  std::thread host(AnswerQueries, listener_, 2);
  char16_t target[64] = {};
  ASSERT_NE(QueryDosDeviceW(u"X", target, 64), 0u) << GetLastError();  // the channel is open

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(g_child_allocations.load() == 0 ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the fork handlers allocated in the child";

  // The child closed its copy of the connection, not the parent's.
  target[0] = 0;
  EXPECT_NE(QueryDosDeviceW(u"X", target, 64), 0u) << GetLastError();
  EXPECT_EQ(std::u16string(target), u"\\Device\\Target");
  host.join();
}

}  // namespace
}  // namespace zhk::win32
