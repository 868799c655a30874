// The device channel against a scripted host: replies that come at once (while the waiting caller
// still looks for them without sleeping), replies that come late (after it went to sleep), a host
// that hangs up while a call looks for its reply or sleeps, and read replies whose data go straight
// into the callers' buffers.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fdio.h"
#include "base/ntstatus.h"
#include "base/winerror.h"
#include "kernel/host/channel.h"
#include "win32/device.h"
#include "win32/errors.h"
#include "win32/tests/channel_host.h"

namespace zhk::win32 {
namespace {

namespace ch = zhk::channel;
using scripted_host::Accept;
using scripted_host::ReadRequest;
using namespace std::chrono_literals;

// How the scripted host treats one request: answers it after `delay`, or hangs up after it.
struct Step {
  std::chrono::milliseconds delay;
  bool hang_up = false;
};

// Accepts a connection and answers each request as `steps` say, naming the request's number as the
// target of the queried device; after hanging up it takes the caller's next connection.
void Host(int listener, std::vector<Step> steps) {
  int fd = Accept(listener);
  ASSERT_GE(fd, 0);
  // Hangs up however the script ends, so that a failure fails the waiting call too.
  std::unique_ptr<int, void (*)(int*)> hang_up(&fd, [](int* f) {
    if (*f >= 0) close(*f);
  });
  ch::Header h;
  std::vector<std::uint8_t> frame;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    ASSERT_TRUE(ReadRequest(fd, &h));
    std::this_thread::sleep_for(steps[i].delay);
    if (steps[i].hang_up) {
      close(fd);
      fd = -1;
      if (i + 1 == steps.size()) break;
      fd = Accept(listener);
      ASSERT_GE(fd, 0);
      continue;
    }
    ch::Writer w;
    w.I32(STATUS_SUCCESS);
    w.U32(1);
    w.Str(u"\\Device\\Target" + std::u16string(1, char16_t(u'0' + i)));
    frame = w.Frame(h.op | ch::kReplyFlag, h.call);
    ASSERT_TRUE(WriteFull(fd, frame.data(), frame.size()));
  }
}

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

using DeviceChannel = scripted_host::ChannelHostTest;

TEST_F(DeviceChannel, RepliesAtOnceOrLateArriveAndAHangUpEndsTheWait) {
  // Quick replies teach the caller to look for the next one without sleeping; a late one comes
  // after it gave that up; quick ones again; the host hangs up on a call that looks for its reply;
  // quick ones on the next connection; then the host hangs up on a call that sleeps.
  const std::vector<Step> steps = {{0ms}, {0ms}, {0ms}, {0ms}, {100ms}, {0ms}, {0ms}, {0ms}, {0ms, true},
                                   {0ms}, {0ms}, {0ms}, {100ms, true}};
  std::thread host(Host, listener_, steps);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    char16_t target[64] = {};
    const double cpu = ThreadCpuMs();
    DWORD n = QueryDosDeviceW(u"X", target, 64);
    if (steps[i].hang_up) {
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(GetLastError(), DWORD(ERROR_BROKEN_PIPE));
    } else {
      EXPECT_EQ(std::u16string(target), u"\\Device\\Target" + std::u16string(1, char16_t(u'0' + i)));
    }
    // A reply that takes long is waited for asleep, and a host gone ends the wait: no polling on.
    if (steps[i].delay >= 100ms || steps[i].hang_up) {
      EXPECT_LT(ThreadCpuMs() - cpu, 50.0);
    }
  }
  host.join();
  close(listener_);
  listener_ = -1;
  // The host is gone: later calls fail at once instead of waiting.
  char16_t target[64];
  EXPECT_EQ(QueryDosDeviceW(u"X", target, 64), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

// Accepts a connection; then, `rounds` times, reads two requests and after `delay` answers the
// second one first, naming "\Device\" and the queried name as its target.
void ReversingHost(int listener, int rounds, std::chrono::milliseconds delay) {
  int fd = Accept(listener);
  ASSERT_GE(fd, 0);
  std::unique_ptr<int, void (*)(int*)> hang_up(&fd, [](int* f) { close(*f); });
  for (int round = 0; round < rounds; ++round) {
    ch::Header h[2];
    std::u16string name[2];
    for (int i = 0; i < 2; ++i) {
      std::uint8_t head[ch::kHeaderSize];
      const char* why;
      ASSERT_TRUE(ReadFull(fd, head, sizeof head) && ch::DecodeHeader(head, sizeof head, &h[i], &why));
      std::vector<std::uint8_t> body(h[i].length);
      ASSERT_TRUE(h[i].length == 0 || ReadFull(fd, body.data(), body.size()));
      ch::Reader r(body);
      ASSERT_TRUE(r.Str(&name[i], 64, "name"));
    }
    std::this_thread::sleep_for(delay);
    for (int i = 1; i >= 0; --i) {
      ch::Writer w;
      w.I32(STATUS_SUCCESS);
      w.U32(1);
      w.Str(u"\\Device\\" + name[i]);
      auto frame = w.Frame(h[i].op | ch::kReplyFlag, h[i].call);
      ASSERT_TRUE(WriteFull(fd, frame.data(), frame.size()));
    }
  }
}

TEST_F(DeviceChannel, CallsWaitingTogetherEachGetTheirOwnReply) {
  // The thread reading the socket takes the other call's reply first and hands it over: at once
  // to a call that looks for it, late to one that sleeps.
  constexpr int kRounds = 20;
  for (auto delay : {0ms, 100ms}) {
    SCOPED_TRACE(delay.count());
    const int rounds = delay == 0ms ? kRounds : 2;
    std::thread host(ReversingHost, listener_, rounds, delay);
    // The second thread starts each call once the first one's request is on its way.
    std::atomic<int> started{0};
    auto caller = [&](char16_t name, int turn) {
      for (int round = 0; round < rounds; ++round) {
        while (started.load() < 2 * round + turn) std::this_thread::yield();
        char16_t target[64] = {};
        started.fetch_add(1);
        const std::u16string n(1, name);
        EXPECT_NE(QueryDosDeviceW(n.c_str(), target, 64), 0u);
        EXPECT_EQ(std::u16string(target), u"\\Device\\" + n);
      }
    };
    std::thread first(caller, u'A', 0);
    std::thread second(caller, u'B', 1);
    first.join();
    second.join();
    host.join();
  }
}

// How the reading host answers one read: with its data (information = the length asked), cut
// after half of the data and hung up, or claiming more data than it sends.
enum class ReadReply { kWhole, kCutShort, kMisstated };

// Accepts a connection, opens the device (handle 9), then reads `pairs` pairs of read requests and
// answers each pair in reverse order as `how` says. A read's data: each byte is the low byte of
// (its disk offset + the request's length).
void ReadingHost(int listener, int pairs, ReadReply how) {
  int fd = Accept(listener);
  ASSERT_GE(fd, 0);
  std::unique_ptr<int, void (*)(int*)> hang_up(&fd, [](int* f) { close(*f); });
  ch::Header h;
  ASSERT_TRUE(ReadRequest(fd, &h));
  ch::Writer opened;
  opened.I32(STATUS_SUCCESS);
  opened.U32(9);
  auto frame = opened.Frame(h.op | ch::kReplyFlag, h.call);
  ASSERT_TRUE(WriteFull(fd, frame.data(), frame.size()));
  for (int pair = 0; pair < pairs; ++pair) {
    std::pair<ch::Header, std::vector<std::uint8_t>> requests[2];
    for (auto& [rh, body] : requests) {
      std::uint8_t head[ch::kHeaderSize];
      const char* why;
      ASSERT_TRUE(ReadFull(fd, head, sizeof head) && ch::DecodeHeader(head, sizeof head, &rh, &why));
      body.resize(rh.length);
      ASSERT_TRUE(ReadFull(fd, body.data(), body.size()));
    }
    for (int i = 1; i >= 0; --i) {
      ch::Reader r(requests[i].second);
      std::uint32_t handle, length;
      std::int64_t offset;
      ASSERT_TRUE(r.U32(&handle, "handle") && r.U32(&length, "length") && r.I64(&offset, "offset"));
      ch::Writer w;
      w.I32(STATUS_SUCCESS);
      w.U32(how == ReadReply::kMisstated ? length - 512 : length);
      std::vector<std::uint8_t> data(length);
      for (std::uint32_t b = 0; b < length; ++b) data[b] = std::uint8_t(offset + b + length);
      w.Bytes(data.data(), how == ReadReply::kCutShort ? length / 2 : length);
      frame = w.Frame(requests[i].first.op | ch::kReplyFlag, requests[i].first.call);
      if (how == ReadReply::kCutShort) {
        // The header says the whole length: the caller waits for bytes that never come.
        ch::PutU32(frame.data() + 12, 8 + length);
        WriteFull(fd, frame.data(), frame.size());
        return;
      }
      ASSERT_TRUE(WriteFull(fd, frame.data(), frame.size()));
    }
  }
}

TEST_F(DeviceChannel, ReadRepliesFillTheirOwnCallersBuffers) {
  struct Case {
    const char* name;
    ReadReply how;
    int pairs;
  };
  const Case cases[] = {
      {"whole replies, each pair answered in reverse", ReadReply::kWhole, 10},
      {"a reply cut short by a hang-up", ReadReply::kCutShort, 1},
      {"a reply with less data than it claims", ReadReply::kMisstated, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread host(ReadingHost, listener_, c.pairs, c.how);
    HANDLE h = CreateFileA("\\\\.\\DISK", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    // Two threads read at once, lengths and offsets of their own, each into a buffer with a guard
    // after the length it asked for.
    std::atomic<int> sent{0};
    auto reader = [&](int turn) {
      const DWORD length = turn == 0 ? 64 * 1024 : 1024 * 1024;
      std::vector<std::uint8_t> buffer(length + 4096);
      for (int pair = 0; pair < c.pairs; ++pair) {
        while (sent.load() < 2 * pair + turn) std::this_thread::yield();
        std::fill(buffer.begin(), buffer.end(), 0xEE);
        OVERLAPPED o{};
        o.Offset = DWORD(turn * (1 << 24) + pair * 512);
        DWORD n = 0;
        sent.fetch_add(1);
        const BOOL ok = ReadFile(h, buffer.data(), length, &n, &o);
        if (c.how != ReadReply::kWhole) {
          EXPECT_FALSE(ok);
          EXPECT_EQ(GetLastError(), DWORD(ERROR_BROKEN_PIPE));
          continue;
        }
        ASSERT_TRUE(ok) << GetLastError();
        ASSERT_EQ(n, length);
        bool same = true;
        for (DWORD b = 0; b < length; ++b) same = same && buffer[b] == std::uint8_t(o.Offset + b + length);
        EXPECT_TRUE(same) << "pair " << pair;
        EXPECT_TRUE(std::all_of(buffer.begin() + length, buffer.end(), [](std::uint8_t x) { return x == 0xEE; }));
      }
    };
    std::thread first(reader, 0);
    std::thread second(reader, 1);
    first.join();
    second.join();
    host.join();
    CloseHandle(h);
  }
}

}  // namespace
}  // namespace zhk::win32
