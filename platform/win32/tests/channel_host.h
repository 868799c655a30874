// A kernel host played by the test: the socket of a node root of its own, listened on by the test,
// and the first steps of a connection (the caller's hello answered).
#pragma once

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fdio.h"
#include "base/ntstatus.h"
#include "kernel/host/channel.h"
#include "win32/device.h"

namespace zhk::win32::scripted_host {

// Reads one request (its body is not kept).
inline bool ReadRequest(int fd, channel::Header* h) {
  std::uint8_t head[channel::kHeaderSize];
  const char* why;
  if (!ReadFull(fd, head, sizeof head) || !channel::DecodeHeader(head, sizeof head, h, &why)) return false;
  std::vector<std::uint8_t> body(h->length);
  return h->length == 0 || ReadFull(fd, body.data(), body.size());
}

// Accepts a connection and answers its hello.
inline int Accept(int listener) {
  int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return fd;
  channel::Header h;
  channel::Writer hello;
  hello.I32(STATUS_SUCCESS);
  std::vector<std::uint8_t> frame;
  if (!ReadRequest(fd, &h) ||
      (frame = hello.Frame(std::uint16_t(channel::Op::Hello) | channel::kReplyFlag, h.call),
       !WriteFull(fd, frame.data(), frame.size()))) {
    close(fd);
    return -1;
  }
  return fd;
}

// A kernel host socket of a node root of its own, listened on by the test.
class ChannelHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(mkdtemp(dir_), nullptr);
    ASSERT_EQ(mkdir((std::string(dir_) + "/run").c_str(), 0700), 0);
    const char* saved = getenv("ZHK_NODE_ROOT");
    had_root_ = saved != nullptr;
    if (saved) saved_root_ = saved;
    setenv("ZHK_NODE_ROOT", dir_, 1);
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = KernelHostSocketPath();
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener_, 4), 0);
  }
  void TearDown() override {
    if (listener_ >= 0) close(listener_);
    if (had_root_) {
      setenv("ZHK_NODE_ROOT", saved_root_.c_str(), 1);
    } else {
      unsetenv("ZHK_NODE_ROOT");
    }
    std::filesystem::remove_all(dir_);
  }

  char dir_[32] = "/tmp/zhk-channel-XXXXXX";
  bool had_root_ = false;
  std::string saved_root_;
  int listener_ = -1;
};

}  // namespace zhk::win32::scripted_host
