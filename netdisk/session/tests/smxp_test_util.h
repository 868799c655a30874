// Test equipment of the transport: a kernel in-process in network namespace 0 with the TCP/IP
// transport started, a peer written from plain sockets in namespace 1, and a recorder of
// completions.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/kernel.h"
#include "kernel/transport.h"
#include "netns/netns.h"
#include "session/sm_pool.h"
#include "session/smxp.h"

namespace smxp_test {

extern zhk::testing::TestNetwork* g_net;  // namespace 0: the kernel; 1: the peer

// What one operation's completion reported.
struct Op {
  std::atomic<int> calls{0};
  SMXP_RESULT result{};
  std::mutex mutex;

  static void Done(PVOID context, PSMXP_RESULT r) {
    auto* op = static_cast<Op*>(context);
    {
      std::lock_guard<std::mutex> lock(op->mutex);
      op->result = *r;
    }
    ++op->calls;
  }
  // Waits in real time for the completion; its status, or 0xFFFFFFFF when none came.
  SM_STATUS Wait(int seconds = 5) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (calls == 0) {
      if (std::chrono::steady_clock::now() > until) return 0xFFFFFFFF;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> lock(mutex);
    return result.Status;
  }
  SMXP_RESULT Result() {
    std::lock_guard<std::mutex> lock(mutex);
    return result;
  }
};

// A socket of the peer's namespace, bound to `port` (0: any).
int PeerSocket(int type, USHORT port = 0);
// Connects a peer TCP socket to the kernel's namespace, port 579, from `from` (an address of the
// peer's namespace, network byte order; 0: its own).
int PeerConnect(uint32_t from = 0);
sockaddr_in KernelAddress(USHORT port = SMXP_PORT);
// Reads exactly n bytes (or fewer when the connection ends) from a socket.
std::string ReadExactly(int fd, size_t n);

// A non-paged MDL chain over the pieces of `data`, each `piece` bytes (the last shorter).
struct Chain {
  std::vector<PMDL> mdls;
  Chain(std::string& data, size_t piece);
  ~Chain();
  PMDL head() const { return mdls.empty() ? nullptr : mdls.front(); }
};

// The kernel with its transport (maximum send size 8736) and SMXP started. Every case runs with the
// transport completing requests inline when it can, and with every completion queued to its thread.
class TransportFixture : public ::testing::TestWithParam<zhk::kernel::TransportCompletion> {
 protected:
  void SetUp() override;
  void TearDown() override;
  // SMXPUnload, and checks that nothing of the transport is left.
  void Unload();
  // What the session layer holds in pool now.
  static ULONGLONG SessionBlocks();

  std::string baseline_;
  bool up_ = false;
};

#define SMXP_INSTANTIATE(fixture)                                                                           \
  INSTANTIATE_TEST_SUITE_P(Paths, fixture,                                                                  \
                           ::testing::Values(zhk::kernel::TransportCompletion::kInlineWhenReady,            \
                                             zhk::kernel::TransportCompletion::kQueued),                    \
                           [](const auto& info) {                                                           \
                             return info.param == zhk::kernel::TransportCompletion::kQueued ? "Queued"      \
                                                                                           : "Inline";      \
                           })

}  // namespace smxp_test
