// The control device as user mode reaches it, through an in-process kernel host: requests a user
// may not send, and waits whose client goes away or whose host stops.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "kernel/host/channel.h"
#include "kernel/host/host.h"
#include "server/tests/server_env.h"

namespace keloserver_test {
namespace {

using zhk::kernel::disktest::WaitUntil;

// Runs a kernel host inside the test process and talks to it over a Unix socket as a client would.
// Connect opens the control device and yields a socket and a handle, SendControl sends a device
// control on them without waiting, and Receive blocks for one reply. That split lets a test leave
// a wait pending and then close the socket or stop the host. The host starts after the base
// environment and must be gone before that environment is torn down.
class ServerHost : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    mkdir((dir_ + "/run").c_str(), 0700);
    host_ = std::make_unique<zhk::kernel::host::DeviceServer>(zhk::kernel::host::PolicyForGroup(""));
    std::string why;
    ASSERT_TRUE(NT_SUCCESS(host_->Listen(dir_ + "/run/kernel.sock", &why))) << why;
  }
  // The reverse order of SetUp. A test may already have stopped the host, so Stop has to accept a
  // second call.
  void TearDown() override {
    host_->Stop();
    host_.reset();
    ServerTest::TearDown();
  }

  // A connection of its own with "\\.\KELO_Server" open; -1 on failure.
  int Connect(ULONG* handle) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir_ + "/run/kernel.sock";
    std::strcpy(addr.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return -1;
    }
    zhk::channel::Writer w;
    w.U32(GENERIC_READ | GENERIC_WRITE);
    w.U32(0);
    w.Str(u"KELO_Server");
    std::vector<std::uint8_t> reply;
    // An open reply is at least 8 bytes: the status first, then the handle at offset 4. The size
    // is tested before either is read.
    if (!Send(fd, w.Frame(std::uint16_t(zhk::channel::Op::Open), 1)) || !Receive(fd, &reply) || reply.size() < 8 ||
        zhk::channel::GetU32(reply.data()) != 0) {
      close(fd);
      return -1;
    }
    *handle = zhk::channel::GetU32(reply.data() + 4);
    return fd;
  }

  // MSG_NOSIGNAL turns a write to a closed peer into a failed send instead of a SIGPIPE that would
  // end the test process. A partial send counts as failure.
  static bool Send(int fd, const std::vector<std::uint8_t>& frame) {
    return send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == ssize_t(frame.size());
  }
  // The header has a fixed size and carries the body's length at offset 12. MSG_WAITALL keeps a
  // reply that arrives in pieces from being taken as short.
  static bool Receive(int fd, std::vector<std::uint8_t>* body) {
    std::uint8_t head[zhk::channel::kHeaderSize];
    if (recv(fd, head, sizeof head, MSG_WAITALL) != ssize_t(sizeof head)) return false;
    body->resize(zhk::channel::GetU32(head + 12));
    return body->empty() || recv(fd, body->data(), body->size(), MSG_WAITALL) == ssize_t(body->size());
  }
  // A device control on the open handle, not waited for.
  static bool SendControl(int fd, ULONG handle, ULONG code, const std::vector<UCHAR>& in, ULONG out_room) {
    zhk::channel::Writer w;
    w.U32(handle);
    w.U32(code);
    w.U32(0);
    w.U32(ULONG(in.size()));
    w.Bytes(in.data(), in.size());
    w.U32(out_room);
    w.U32(0);
    w.U32(0);
    return Send(fd, w.Frame(std::uint16_t(zhk::channel::Op::DeviceControl), 2));
  }

  std::unique_ptr<zhk::kernel::host::DeviceServer> host_;
};

TEST_F(ServerHost, StandbyRequestsFromUserModeAreRefused) {
  ULONG handle = 0;
  int fd = Connect(&handle);
  ASSERT_GE(fd, 0);
  // Four zero bytes, read as a ULONG, name disk 0, whose block is checked at the end.
  std::vector<UCHAR> disk(4, 0);
  for (ULONG code : {IOCTL_KELO_START_STANDBY, IOCTL_KELO_STOP_STANDBY}) {
    ASSERT_TRUE(SendControl(fd, handle, code, disk, 0));
    std::vector<std::uint8_t> reply;
    ASSERT_TRUE(Receive(fd, &reply));
    EXPECT_EQ(zhk::channel::GetU32(reply.data()), ULONG(STATUS_INVALID_DEVICE_REQUEST));
  }
  // The refusal must also leave no trace: disk 0 is still not started.
  EXPECT_EQ(Block(0).state, 0u);
  close(fd);
}

TEST_F(ServerHost, AWaitEndsWhenItsClientGoesOrTheHostStops) {
  std::vector<UCHAR> wait = Record(KELO_CMD_WAIT_FOR_CHANGE, 24);
  ULONG handle = 0;
  int fd = Connect(&handle);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendControl(fd, handle, IOCTL_KELO_API, wait, 24));
  // The host handles the request on its own time, so the test polls until the wait is pending.
  // Closing earlier would let the zero count below pass without a cancel.
  ASSERT_TRUE(WaitUntil([] { return keloserver::g.WaitCount == 1; }));
  close(fd);
  EXPECT_TRUE(WaitUntil([] { return keloserver::g.WaitCount == 0; })) << "the request was not cancelled";
  EXPECT_TRUE(WaitUntil([&] { return host_->ConnectionCount() == 0; }));

  fd = Connect(&handle);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendControl(fd, handle, IOCTL_KELO_API, wait, 24));
  ASSERT_TRUE(WaitUntil([] { return keloserver::g.WaitCount == 1; }));
  auto before = std::chrono::steady_clock::now();
  // The client's socket stays open here, so only the stop can end the wait. The 5 second bound
  // catches a stop that hangs on it.
  host_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  // Read once without polling: the wait must already be gone when Stop returns.
  EXPECT_EQ(keloserver::g.WaitCount, 0u);
  close(fd);
}

}  // namespace
}  // namespace keloserver_test
