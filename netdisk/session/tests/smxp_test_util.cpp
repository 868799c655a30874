// Test equipment of the transport (see smxp_test_util.h), and the tests' main, which makes the
// network namespaces.
#include "session/tests/smxp_test_util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace smxp_test {

// Set by main before the tests run, and owned there. Namespace 0 is the side of the kernel under
// test, namespace 1 the peer's.
zhk::testing::TestNetwork* g_net = nullptr;

int PeerSocket(int type, USHORT port) { return g_net->Socket(1, type, port, type == SOCK_DGRAM); }

sockaddr_in KernelAddress(USHORT port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = g_net->AddressWord(0);
  return a;
}

int PeerConnect(uint32_t from) {
  // The kernel's address listens once the worker has posted the first listen: until then the peer
  // is refused and tries again.
  sockaddr_in to = KernelAddress();
  // Each attempt makes a new socket. Only a refusal is retried, 200 times at 10 ms, so about 2
  // seconds of waiting before the test fails and -1 is returned.
  for (int attempt = 0;; ++attempt) {
    int fd = -1;
    if (from == 0) {
      fd = PeerSocket(SOCK_STREAM);
    } else {
      g_net->RunIn(1, [&] {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = from;
        // Binds the source address only; port 0 lets the system choose the port, so many
        // connections can come from one address.
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
          close(fd);
          fd = -1;
        }
      });
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
    // Saved first, since close may overwrite errno.
    int error = errno;
    close(fd);
    if (error != ECONNREFUSED || attempt == 200) {
      ADD_FAILURE() << "connect: " << std::strerror(error);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ReadExactly(int fd, size_t n) {
  std::string got;
  char buf[4096];
  while (got.size() < n) {
    // Never asks for more than is missing, so bytes after the first `n` stay in the socket for the
    // next read.
    ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
    // End of stream or an error gives a short string, which the caller's comparison then shows.
    if (r <= 0) break;
    got.append(buf, size_t(r));
  }
  return got;
}

// Describes `data` in place, without a copy: the string must outlive the chain and must not
// reallocate. 20000 bytes in pieces of 7000 give MDLs of 7000, 7000 and 6000.
Chain::Chain(std::string& data, size_t piece) {
  for (size_t at = 0; at < data.size(); at += piece) {
    PMDL m = IoAllocateMdl(data.data() + at, ULONG(std::min(piece, data.size() - at)), FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(m);
    if (!mdls.empty()) mdls.back()->Next = m;
    mdls.push_back(m);
  }
}

Chain::~Chain() {
  for (PMDL m : mdls) IoFreeMdl(m);
}

void TransportFixture::SetUp() {
  // Taken before the kernel starts, so TearDown can compare the report after shutdown with it and
  // catch blocks the test left behind.
  baseline_ = zhk::kernel::PoolLeakReport();
  zhk::kernel::SetTransportCompletion(GetParam());
  zhk::kernel::KernelStartup();
  zhk::kernel::TransportOptions options;
  // Small enough that a test's 20000-byte send has to go in pieces: 8736, 8736 and 2528.
  options.max_send_size = 8736;
  ASSERT_EQ(zhk::kernel::StartTransport(options), STATUS_SUCCESS);
  ASSERT_EQ(SMXPInit(), SM_SUCCESS);
  up_ = true;
}

void TransportFixture::Unload() {
  // A test may unload by itself; the flag makes TearDown's call do nothing then. A test that
  // starts the transport again has to set `up_` itself.
  if (!up_) return;
  up_ = false;
  SMXPUnload();
  EXPECT_EQ(SessionBlocks(), 0u) << zhk::kernel::PoolLeakReport();
  EXPECT_EQ(zhk::kernel::OpenTransportSockets(), 0u);
  EXPECT_EQ(zhk::kernel::LiveSystemThreads(), 0u);
}

void TransportFixture::TearDown() {
  // Before the unload, so that a failure a test injected but did not use up cannot hit the
  // tear-down.
  zhk::kernel::ClearTransportFaults();
  Unload();
  EXPECT_EQ(zhk::kernel::KernelShutdown(), baseline_);
  zhk::kernel::SetTransportCompletion(zhk::kernel::TransportCompletion::kInlineWhenReady);
}

ULONGLONG TransportFixture::SessionBlocks() {
  return zhk::kernel::PoolUsageOfTag(kSmTransportTag).blocks + zhk::kernel::PoolUsageOfTag(kSmTableTag).blocks +
         zhk::kernel::PoolUsageOfTag(kSmMdlTag).blocks;
}

}  // namespace smxp_test

int main(int argc, char** argv) {
  std::string why;
  auto net = zhk::testing::TestNetwork::Make("smxp", 2, &why);
  if (!net) {
    std::printf("SKIP: cannot make network namespaces (%s); run as root\n", why.c_str());
    return 77;
  }
  smxp_test::g_net = net.get();
  if (!net->Enter(0)) {
    std::printf("SKIP: cannot enter the namespace (%s)\n", std::strerror(errno));
    return 77;
  }
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  net.reset();
  return rc;
}
