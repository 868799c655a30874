// User mode (win32/device.h) against an in-process kernel host serving the test driver: every
// transfer method, caller buffers, access checks, concurrency on one handle, DOS device names, and
// the socket's handling of malformed frames and of connections that go away.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "base/ntstatus.h"
#include "base/strings.h"
#include "kernel/host/channel.h"
#include "kernel/host/tests/host_env.h"
#include "kernel/host/tests/test_driver.h"
#include "win32/device.h"
#include "win32/errors.h"

// Freed blocks wait in the sanitizer's quarantine (256 MiB by default) before their memory is reused;
// a small one keeps the resident size close to what the host holds.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace {

using namespace zhk::test_driver;

class HostChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/zhk-host-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    ASSERT_TRUE(zhk::host_test::StartNode(root_));
  }
  void TearDown() override {
    for (HANDLE h : open_) CloseHandle(h);
    EXPECT_EQ(zhk::host_test::StopNode(), "");
    std::filesystem::remove_all(root_);
  }

  HANDLE Open(const char* name, DWORD access = GENERIC_READ | GENERIC_WRITE) {
    HANDLE h = CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) open_.push_back(h);
    return h;
  }

  TestInfo Info(HANDLE h) {
    TestInfo info{};
    DWORD n = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_TEST_INFO, nullptr, 0, &info, sizeof info, &n, nullptr));
    EXPECT_EQ(n, sizeof info);
    return info;
  }

  std::string root_;
  std::vector<HANDLE> open_;
};

TEST_F(HostChannel, ReadWriteFollowTheFilePosition) {
  HANDLE h = Open("\\\\.\\TESTDISK");
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  std::vector<std::uint8_t> out(1024), in(1024);
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::uint8_t(i * 7 + 1);
  DWORD n = 0;
  ASSERT_EQ(SetFilePointer(h, 4096, nullptr, FILE_BEGIN), 4096u);
  ASSERT_TRUE(WriteFile(h, out.data(), DWORD(out.size()), &n, nullptr));
  EXPECT_EQ(n, 1024u);
  LARGE_INTEGER pos{}, zero{};
  ASSERT_TRUE(SetFilePointerEx(h, zero, &pos, FILE_CURRENT));
  EXPECT_EQ(pos.QuadPart, 4096 + 1024);
  // The second sector, through an OVERLAPPED offset.
  OVERLAPPED o{};
  o.Offset = 4096 + 512;
  ASSERT_TRUE(ReadFile(h, in.data(), 512, &n, &o));
  EXPECT_EQ(n, 512u);
  EXPECT_EQ(0, std::memcmp(in.data(), out.data() + 512, 512));
  // A read at the end succeeds with nothing; a partial sector is refused.
  ASSERT_EQ(SetFilePointer(h, LONG(kDiskBytes), nullptr, FILE_BEGIN), kDiskBytes);
  EXPECT_TRUE(ReadFile(h, in.data(), 512, &n, nullptr));
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(WriteFile(h, out.data(), 100, &n, &o));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  EXPECT_TRUE(FlushFileBuffers(h));
}

TEST_F(HostChannel, EveryTransferMethodReachesTheDriver) {
  HANDLE h = Open("\\\\.\\TESTDISK");
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD n = 0;
  // METHOD_NEITHER, with two buffers and with one.
  char in[] = "abcdef", out[8] = {};
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_TEST_REVERSE_NEITHER, in, 6, out, sizeof out, &n, nullptr));
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(std::string(out, 6), "fedcba");
  char both[8] = "123456";
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_TEST_REVERSE_NEITHER, both, 6, both, sizeof both, &n, nullptr));
  EXPECT_EQ(std::string(both, 6), "654321");
  // METHOD_OUT_DIRECT fills the output; METHOD_IN_DIRECT reads it.
  UCHAR fill = 0x5C;
  std::vector<UCHAR> buf(3000);
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_TEST_FILL_OUT_DIRECT, &fill, 1, buf.data(), DWORD(buf.size()), &n, nullptr));
  EXPECT_EQ(n, 3000u);
  EXPECT_EQ(std::count(buf.begin(), buf.end(), 0x5C), 3000);
  std::vector<UCHAR> data = {1, 2, 3, 250};
  ASSERT_TRUE(DeviceIoControl(h, IOCTL_TEST_SUM_IN_DIRECT, nullptr, 0, data.data(), 4, &n, nullptr));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(Info(h).last_sum, 256u);
  // A warning status: FALSE, ERROR_MORE_DATA, and the bytes that fitted.
  UCHAR small[4] = {};
  n = 99;
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_TEST_OVERFLOW, nullptr, 0, small, sizeof small, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(small[3], 0xAB);
  // An error leaves the count alone; an unknown code is an invalid function.
  n = 99;
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_TEST_INFO, nullptr, 0, small, sizeof small, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(n, 99u);
  EXPECT_FALSE(DeviceIoControl(h, CTL_CODE(FILE_DEVICE_DISK, 0x9FF, METHOD_BUFFERED, 0), nullptr, 0,
                               nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
}

TEST_F(HostChannel, CallerBuffersTravelBesideTheRequest) {
  HANDLE h = Open("\\\\.\\TESTDISK");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<UCHAR> records(660, 0);
  DWORD n;
  {
    zhk::win32::CallerBuffer list(records.data(), DWORD(records.size()));
    ULONG request[2] = {list.cookie(), ULONG(records.size())};
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_TEST_CALLER_BUFFER, request, sizeof request, nullptr, 0, &n, nullptr))
        << GetLastError();
    // A cookie the request does not carry, or a length beyond the buffer, is not found.
    ULONG wrong[2] = {list.cookie() + 1, 4};
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_TEST_CALLER_BUFFER, wrong, sizeof wrong, nullptr, 0, &n, nullptr));
    ULONG longer[2] = {list.cookie(), ULONG(records.size() + 1)};
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_TEST_CALLER_BUFFER, longer, sizeof longer, nullptr, 0, &n, nullptr));
  }
  for (size_t i = 0; i < records.size(); ++i) ASSERT_EQ(records[i], UCHAR(i + 1)) << i;
}

TEST_F(HostChannel, AccessFollowsTheHandle) {
  HANDLE ro = Open("\\\\.\\TESTDISK", GENERIC_READ);
  ASSERT_NE(ro, INVALID_HANDLE_VALUE);
  UCHAR sector[512] = {};
  DWORD n;
  EXPECT_TRUE(ReadFile(ro, sector, 512, &n, nullptr));
  EXPECT_FALSE(WriteFile(ro, sector, 512, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeviceIoControl(ro, IOCTL_TEST_NEEDS_WRITE, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE rw = Open("\\\\.\\TESTDISK");
  EXPECT_TRUE(DeviceIoControl(rw, IOCTL_TEST_NEEDS_WRITE, nullptr, 0, nullptr, 0, &n, nullptr));
}

TEST_F(HostChannel, OpenAndCloseErrors) {
  struct Case {
    const char* name;
    DWORD error;
  } cases[] = {
      {"\\\\.\\NOSUCH", ERROR_FILE_NOT_FOUND},
      {"\\\\.\\TESTDISK\\sub", ERROR_INVALID_NAME},
      {"\\\\.\\", ERROR_INVALID_NAME},
      {"\\\\.\\..", ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Open(c.name), INVALID_HANDLE_VALUE) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  HANDLE h = CreateFileA("\\\\.\\TESTDISK", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(CloseHandle(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  DWORD n;
  UCHAR b[512];
  EXPECT_FALSE(ReadFile(h, b, 512, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// One handle, several threads: requests that wait in the driver do not hold up the others, also
// when more of them wait than the host keeps workers idle (quick requests before them leave some).
TEST_F(HostChannel, RequestsOnOneHandleRunConcurrently) {
  HANDLE h = Open("\\\\.\\TESTDISK");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  for (int i = 0; i < 8; ++i) {
    char buf[512];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
  }
  constexpr int kWaiters = 6;
  std::atomic<int> waited{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&] {
      DWORD n;
      if (DeviceIoControl(h, IOCTL_TEST_WAIT, nullptr, 0, nullptr, 0, &n, nullptr)) ++waited;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < kWaiters; ++i) {
    DWORD n;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_TEST_RELEASE, nullptr, 0, nullptr, 0, &n, nullptr));
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(waited.load(), kWaiters);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(HostChannel, RequestsAfterALongOneAreEachReadOnce) {
  // A request the driver holds leaves the connection's reader asleep; the thread that answers it
  // takes the reading back from that reader. Whichever thread reads, every request that follows is
  // read once and answered, in rounds that alternate the held request with quick ones.
  HANDLE h = Open("\\\\.\\TESTDISK");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
      DWORD n;
      waited = DeviceIoControl(h, IOCTL_TEST_WAIT, nullptr, 0, nullptr, 0, &n, nullptr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    DWORD n;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_TEST_RELEASE, nullptr, 0, nullptr, 0, &n, nullptr));
    waiter.join();
    EXPECT_TRUE(waited.load());
    for (int i = 0; i < 3; ++i) {
      char buf[512];
      DWORD got = 0;
      OVERLAPPED o{};
      o.Offset = 512 * i;
      EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, &o));
      EXPECT_EQ(got, sizeof buf);
    }
  }
}

TEST_F(HostChannel, TransfersOfSeveralThreadsGoToAndFromTheirOwnBuffers) {
  // Each thread writes its quarter of the disk in pieces of its own sizes and reads it back, so that
  // one thread's socket read often takes another's reply and puts it into that caller's buffer.
  HANDLE h = Open("\\\\.\\TESTDISK");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  constexpr int kThreads = 4;
  constexpr DWORD kQuarter = kDiskBytes / kThreads;
  std::atomic<int> failures{0};
  auto worker = [&](int t) {
    const DWORD piece = 512 * DWORD(1 + 37 * t);  // 512, 18.5 KiB, 37 KiB, 55.5 KiB
    std::vector<std::uint8_t> out(kQuarter), in(kQuarter);
    for (int round = 0; round < 5; ++round) {
      for (DWORD i = 0; i < kQuarter; ++i) out[i] = std::uint8_t(i * 13 + t * 41 + round);
      for (DWORD at = 0; at < kQuarter; at += piece) {
        OVERLAPPED o{};
        o.Offset = t * kQuarter + at;
        DWORD n = 0, len = std::min(piece, kQuarter - at);
        if (!WriteFile(h, out.data() + at, len, &n, &o) || n != len) ++failures;
      }
      std::fill(in.begin(), in.end(), 0);
      for (DWORD at = 0; at < kQuarter; at += 2 * piece) {
        OVERLAPPED o{};
        o.Offset = t * kQuarter + at;
        DWORD n = 0, len = std::min(2 * piece, kQuarter - at);
        if (!ReadFile(h, in.data() + at, len, &n, &o) || n != len) ++failures;
      }
      if (in != out) ++failures;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  // A read that ends past the disk fills only what it got: the rest of the buffer stays as it was.
  std::vector<std::uint8_t> in(8192, 0xEE);
  OVERLAPPED o{};
  o.Offset = kDiskBytes - 1024;
  DWORD n = 0;
  ASSERT_TRUE(ReadFile(h, in.data(), DWORD(in.size()), &n, &o));
  EXPECT_EQ(n, 1024u);
  std::vector<std::uint8_t> last(1024);
  for (DWORD i = 0; i < 1024; ++i) last[i] = std::uint8_t((kDiskBytes - 1024 + i) % kQuarter * 13 + 3 * 41 + 4);
  EXPECT_TRUE(std::equal(last.begin(), last.end(), in.begin()));
  EXPECT_TRUE(std::all_of(in.begin() + 1024, in.end(), [](std::uint8_t b) { return b == 0xEE; }));
}

TEST_F(HostChannel, DosDeviceNamesStackAndRemove) {
  char16_t buf[256];
  DWORD n = QueryDosDeviceW(u"TESTDISK", buf, 256);
  ASSERT_GT(n, 0u) << GetLastError();
  EXPECT_EQ(std::u16string(buf, n), std::u16string(u"\\Device\\TestDisk0\0\0", 19));
  EXPECT_EQ(QueryDosDeviceW(u"TESTDISK", buf, 18), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"Q:", u"\\Device\\TestDisk0"));
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"Q:", u"\\Device\\Elsewhere"));
  n = QueryDosDeviceW(u"q:", buf, 256);
  EXPECT_EQ(std::u16string(buf, n), std::u16string(u"\\Device\\Elsewhere\0\\Device\\TestDisk0\0\0", 37));
  // The older definition goes by exact match; the newer stays.
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, u"Q:",
                               u"\\DEVICE\\TESTDISK0"));
  n = QueryDosDeviceW(u"Q:", buf, 256);
  EXPECT_EQ(std::u16string(buf, n), std::u16string(u"\\Device\\Elsewhere\0\0", 19));
  EXPECT_FALSE(DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, u"Q:",
                                u"\\Device\\Else"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Removing the latest brings the one below back.
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"Q:", u"\\Device\\TestDisk0"));
  HANDLE q = Open("\\\\.\\Q:");
  EXPECT_NE(q, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"Q:", nullptr));
  n = QueryDosDeviceW(u"Q:", buf, 256);
  EXPECT_EQ(std::u16string(buf, n), std::u16string(u"\\Device\\Elsewhere\0\0", 19));
  ASSERT_TRUE(DefineDosDeviceA(DDD_REMOVE_DEFINITION, "Q:", nullptr));
  EXPECT_EQ(QueryDosDeviceA("Q:", reinterpret_cast<char*>(buf), 256), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"..\\X", u"\\Device\\TestDisk0"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);

  // Every name, and the kernel's name space.
  n = QueryDosDeviceW(nullptr, buf, 256);
  ASSERT_GT(n, 0u);
  EXPECT_NE(std::u16string(buf, n).find(u"TESTDISK"), std::u16string::npos);
  std::vector<zhk::win32::KernelNameEntry> names;
  ASSERT_EQ(zhk::win32::ListKernelNameSpace(u"\\Device", &names), 0u);
  bool found = false;
  for (auto& e : names) found |= e.path == u"\\Device\\TestDisk0" && e.type == u"Device";
  EXPECT_TRUE(found);
}

// ---- the socket itself ----

int Connect(const std::string& root) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = root + "/run/kernel.sock";
  std::strcpy(addr.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends one frame and reads the reply's status; INT32_MIN when the host hung up.
std::int32_t Exchange(int fd, const std::vector<std::uint8_t>& frame, std::vector<std::uint8_t>* body = nullptr) {
  if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size())) return INT32_MIN;
  std::uint8_t head[zhk::channel::kHeaderSize];
  if (recv(fd, head, sizeof head, MSG_WAITALL) != ssize_t(sizeof head)) return INT32_MIN;
  std::uint32_t length = zhk::channel::GetU32(head + 12);
  std::vector<std::uint8_t> b(length);
  if (length && recv(fd, b.data(), length, MSG_WAITALL) != ssize_t(length)) return INT32_MIN;
  if (body) *body = b;
  return b.size() >= 4 ? std::int32_t(zhk::channel::GetU32(b.data())) : INT32_MIN;
}

std::vector<std::uint8_t> OpenFrame(const char16_t* name) {
  zhk::channel::Writer w;
  w.U32(GENERIC_READ);
  w.U32(0);
  w.Str(name);
  return w.Frame(std::uint16_t(zhk::channel::Op::Open), 9);
}

// A disk that asks for its volume to be verified (as a disk device reused for another disk does): a
// caller of the disk's own name sees the answer once; a caller of a drive letter on it, for whom the
// system's file system verifies the volume, never does, for any kind of request.
TEST_F(HostChannel, AVolumeOpenedByItsDriveIsVerifiedForItsCaller) {
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, u"Q:", u"\\Device\\TestDisk0"));
  HANDLE disk = Open("\\\\.\\TESTDISK");
  HANDLE volume = Open("\\\\.\\Q:");
  ASSERT_NE(volume, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD n = 0;
  auto ask = [&] { ASSERT_TRUE(DeviceIoControl(disk, IOCTL_TEST_ASK_VERIFY, nullptr, 0, nullptr, 0, &n, nullptr)); };
  ask();
  UCHAR in[3] = {1, 2, 3}, out[3] = {};
  EXPECT_FALSE(DeviceIoControl(disk, IOCTL_TEST_REVERSE_NEITHER, in, 3, out, 3, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_MEDIA_CHANGED);
  EXPECT_TRUE(DeviceIoControl(disk, IOCTL_TEST_REVERSE_NEITHER, in, 3, out, 3, &n, nullptr)) << GetLastError();
  EXPECT_EQ(Info(disk).verify_answers, 1u);

  std::vector<UCHAR> sector(kSector, 0x5A), back(kSector);
  const std::vector<std::pair<const char*, std::function<bool()>>> requests = {
      {"device control", [&] {
         std::memset(out, 0, sizeof out);
         return DeviceIoControl(volume, IOCTL_TEST_REVERSE_NEITHER, in, 3, out, 3, &n, nullptr) && n == 3 &&
                out[0] == 3 && out[2] == 1;
       }},
      {"write", [&] {
         return SetFilePointer(volume, 0, nullptr, FILE_BEGIN) == 0 &&
                WriteFile(volume, sector.data(), kSector, &n, nullptr) && n == kSector;
       }},
      {"read", [&] {
         return SetFilePointer(volume, 0, nullptr, FILE_BEGIN) == 0 &&
                ReadFile(volume, back.data(), kSector, &n, nullptr) && n == kSector && back == sector;
       }},
      {"flush", [&] { return FlushFileBuffers(volume) != FALSE; }},
  };
  ULONG answers = 1;
  for (const auto& [name, request] : requests) {
    SCOPED_TRACE(name);
    ask();
    EXPECT_TRUE(request()) << GetLastError();
    EXPECT_EQ(Info(disk).verify_answers, ++answers) << "the disk was not asked";
  }
  CloseHandle(volume);
  open_.erase(std::find(open_.begin(), open_.end(), volume));
  ASSERT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, u"Q:", nullptr));
}

TEST_F(HostChannel, MalformedFramesAndDroppedConnections) {
  HANDLE h = Open("\\\\.\\TESTDISK");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  TestInfo before = Info(h);

  // A body that does not decode is answered; the connection goes on.
  int fd = Connect(root_);
  ASSERT_GE(fd, 0);
  zhk::channel::Writer junk;
  junk.U32(1);
  EXPECT_EQ(Exchange(fd, junk.Frame(std::uint16_t(zhk::channel::Op::Open), 1)), STATUS_INVALID_PARAMETER);
  std::vector<std::uint8_t> body;
  ASSERT_EQ(Exchange(fd, OpenFrame(u"TESTDISK"), &body), STATUS_SUCCESS);
  EXPECT_EQ(Info(h).creates, before.creates + 1);
  // An oversized length ends the connection, and the device it had open is closed.
  zhk::channel::Header bad;
  bad.op = std::uint16_t(zhk::channel::Op::Read);
  bad.length = zhk::channel::kMaxBody + 1;
  std::vector<std::uint8_t> frame(zhk::channel::kHeaderSize);
  zhk::channel::EncodeHeader(bad, frame.data());
  EXPECT_EQ(Exchange(fd, frame), INT32_MIN);
  close(fd);
  for (int i = 0; i < 200 && Info(h).closes < before.closes + 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Info(h).closes, before.closes + 1);

  // A peer that goes away in the middle of a frame leaves nothing behind either.
  fd = Connect(root_);
  ASSERT_EQ(Exchange(fd, OpenFrame(u"TESTDISK")), STATUS_SUCCESS);
  auto half = OpenFrame(u"TESTDISK");
  send(fd, half.data(), half.size() / 2, MSG_NOSIGNAL);
  close(fd);
  for (int i = 0; i < 200 && Info(h).closes < before.closes + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Info(h).closes, before.closes + 2);
  for (int i = 0; i < 200 && zhk::host_test::ServerConnections() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(zhk::host_test::ServerConnections(), 1u);  // this process's own channel
}

// Descriptors of this process (the host runs in it).
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Clients that come and go, one after another: each connection's descriptors go back as soon as its
// peer has gone, not when the thread that accepted it ends (an idle worker stays for half a minute),
// so a burst of short clients cannot run the host out of descriptors.
TEST_F(HostChannel, ConnectionsThatWentAwayGiveBackTheirDescriptors) {
  HANDLE h = Open("\\\\.\\TESTDISK");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const size_t before = OpenDescriptors();
  for (int i = 0; i < 8; ++i) {
    int fd = Connect(root_);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Exchange(fd, OpenFrame(u"TESTDISK")), STATUS_SUCCESS);
    close(fd);
  }
  for (int i = 0; i < 200 && (zhk::host_test::ServerConnections() > 1 || OpenDescriptors() > before); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(zhk::host_test::ServerConnections(), 1u);
  EXPECT_EQ(OpenDescriptors(), before);
}

// The resident memory of this process (the host runs in it), in bytes.
std::size_t ResidentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::size_t(std::stoull(line.substr(6))) * 1024;
  return 0;
}

// What one client can make the host hold: headers that promise a whole body pin nothing before the
// bytes come; replies a client does not read stop its requests from being read once they hold about
// 16 MiB. 200 such headers and 8 such clients leave the host's resident size less than 256 MiB above
// what it was (it grew by about 1.2 GiB when bodies were allocated before they came and replies piled
// up without bound).
TEST_F(HostChannel, OneClientCannotPinTheHostsMemoryOrHandles) {
  HANDLE h = Open("\\\\.\\TESTDISK");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::size_t before = ResidentBytes();
  std::vector<int> fds;
  zhk::channel::Header promise;
  promise.op = std::uint16_t(zhk::channel::Op::Write);
  promise.length = zhk::channel::kMaxBody;
  std::uint8_t head[zhk::channel::kHeaderSize];
  zhk::channel::EncodeHeader(promise, head);
  for (int i = 0; i < 200; ++i) {
    int fd = Connect(root_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, head, sizeof head, MSG_NOSIGNAL), ssize_t(sizeof head));
    fds.push_back(fd);
  }
  // Eight clients each ask for 300 reads of the whole disk (1 MiB) and read no reply.
  std::vector<std::uint8_t> reads;
  for (int i = 0; i < 8; ++i) {
    int fd = Connect(root_);
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> body;
    ASSERT_EQ(Exchange(fd, OpenFrame(u"TESTDISK"), &body), STATUS_SUCCESS);
    if (reads.empty()) {
      for (std::uint32_t call = 1; call <= 300; ++call) {
        zhk::channel::Writer w;
        w.U32(zhk::channel::GetU32(body.data() + 4));
        w.U32(kDiskBytes);
        w.I64(0);
        auto frame = w.Frame(std::uint16_t(zhk::channel::Op::Read), call);
        reads.insert(reads.end(), frame.begin(), frame.end());
      }
    }
    size_t sent = 0;
    while (sent < reads.size()) {
      pollfd p = {fd, POLLOUT, 0};
      if (poll(&p, 1, 500) <= 0) break;  // the host reads no more of them
      ssize_t n = send(fd, reads.data() + sent, reads.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += size_t(n);
    }
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::size_t grown = ResidentBytes() - std::min(before, ResidentBytes());
  EXPECT_LT(grown, std::size_t(256) << 20) << "the host holds " << (grown >> 20) << " MiB more";
  // Another client is served meanwhile.
  UCHAR sector[512];
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(h, sector, sizeof sector, &n, nullptr)) << GetLastError();
  for (int fd : fds) close(fd);
}

// One connection holds a bounded number of open devices (4096; 64 here); the next open is refused
// and closed again.
TEST_F(HostChannel, OneConnectionsOpenDevicesAreBounded) {
  zhk::host_test::SetOpenLimit(64);
  HANDLE h = Open("\\\\.\\TESTDISK");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::vector<HANDLE> many;
  for (;;) {
    HANDLE more = CreateFileA("\\\\.\\TESTDISK", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (more == INVALID_HANDLE_VALUE) break;
    many.push_back(more);
    ASSERT_LT(many.size(), 100u);
  }
  EXPECT_EQ(GetLastError(), ERROR_NO_SYSTEM_RESOURCES);
  EXPECT_EQ(many.size() + open_.size(), 64u);
  TestInfo info = Info(h);
  EXPECT_EQ(info.creates - info.closes, 64u) << "the refused open was closed again";
  for (HANDLE m : many) CloseHandle(m);
}

TEST(HostChannelGone, HandlesFailAndOpensFindNothing) {
  char dir[] = "/tmp/zhk-host-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_TRUE(zhk::host_test::StartNode(dir));
  HANDLE h = CreateFileA("\\\\.\\TESTDISK", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(zhk::host_test::StopNode(), "");
  UCHAR b[512];
  DWORD n;
  EXPECT_FALSE(ReadFile(h, b, 512, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(CreateFileA("\\\\.\\TESTDISK", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// Names that are not "\\.\NAME" are plain files of this machine.
TEST(PlainFiles, OpenReadWriteAndPositions) {
  char dir[] = "/tmp/zhk-plain-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/f.bin";
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE) << GetLastError();
  EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  DWORD n;
  ASSERT_TRUE(WriteFile(f, "0123456789", 10, &n, nullptr));
  EXPECT_EQ(SetFilePointer(f, -4, nullptr, FILE_END), 6u);
  char b[8] = {};
  ASSERT_TRUE(ReadFile(f, b, sizeof b, &n, nullptr));
  EXPECT_EQ(std::string(b, n), "6789");
  ASSERT_TRUE(ReadFile(f, b, sizeof b, &n, nullptr));  // at the end
  EXPECT_EQ(n, 0u);
  // Without a high part the new position must fit 32 bits; the position stays when it does not.
  LONG high = 1;
  EXPECT_EQ(SetFilePointer(f, 0, &high, FILE_BEGIN), 0u);
  EXPECT_EQ(high, 1);
  EXPECT_EQ(SetFilePointer(f, 0x7FFFFFFF, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  LARGE_INTEGER zero{}, pos{};
  ASSERT_TRUE(SetFilePointerEx(f, zero, &pos, FILE_CURRENT));
  EXPECT_EQ(pos.QuadPart, 1LL << 32);
  EXPECT_FALSE(DeviceIoControl(f, 0x70000, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
  EXPECT_TRUE(CloseHandle(f));
  EXPECT_EQ(CreateFileA((std::string(dir) + "/missing").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  std::filesystem::remove_all(dir);
}

}  // namespace
