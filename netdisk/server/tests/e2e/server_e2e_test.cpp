// Kelo_Server loaded by a node's kernel host from its module, reached from this process as a
// management program reaches it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>

#include "kelo_api.h"
#include "tests/e2e/node_fixture.h"
#include "win32/device.h"
#include "win32/errors.h"

namespace zhk::e2e {
namespace {

class KeloServerNode : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    CreateAndStart({"8M", "16M"}, [](registry::Store& store) {
      AddService(store, u"Kelo_Server", 1, 1, ZHK_KELO_SERVER_MODULE);
    });
  }
};

// One command on a fresh handle: the request's success and the record as it came back.
bool Command(std::vector<UCHAR>* record, ULONG out_length, DWORD* error = nullptr) {
  HANDLE h = CreateFileA("\\\\.\\KELO_Server", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD in = DWORD(record->size()), got = 0;
  record->resize(std::max<size_t>(record->size(), out_length));
  BOOL ok = DeviceIoControl(h, IOCTL_KELO_API, record->data(), in, record->data(), out_length, &got, nullptr);
  if (error) *error = ok ? 0 : GetLastError();
  CloseHandle(h);
  return ok;
}

std::vector<UCHAR> Record(ULONG command, ULONG size) {
  std::vector<UCHAR> r(size, 0);
  KELO_API_HEADER h{KELO_API_MAGIC, KELO_API_VERSION, 0, command, KELO_API_REQUEST_STATUS};
  std::memcpy(r.data(), &h, sizeof h);
  return r;
}

TEST_F(KeloServerNode, CommandsWaitsAndAStopWhileOneWaits) {
  std::vector<UCHAR> count = Record(KELO_CMD_GET_DISK_COUNT, sizeof(KELO_DISK_COUNT));
  ASSERT_TRUE(Command(&count, sizeof(KELO_DISK_COUNT)));
  auto* c = reinterpret_cast<KELO_DISK_COUNT*>(count.data());
  EXPECT_EQ(c->Header.Status, 0u);
  EXPECT_EQ(c->DiskCount, 2u);

  // Standby is for kernel-mode callers only.
  HANDLE h = CreateFileA("\\\\.\\KELO_Server", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ULONG disk = 1;
  DWORD got = 0;
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_KELO_START_STANDBY, &disk, 4, nullptr, 0, &got, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
  CloseHandle(h);

  // A wait on the current id ends at the next change.
  auto waiter = std::async(std::launch::async, [] {
    std::vector<UCHAR> wait = Record(KELO_CMD_WAIT_FOR_CHANGE, sizeof(KELO_WAIT_FOR_CHANGE));
    return Command(&wait, sizeof(KELO_WAIT_FOR_CHANGE));
  });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  std::vector<UCHAR> update = Record(KELO_CMD_UPDATE_CHANGE_ID, sizeof(KELO_API_HEADER));
  ASSERT_TRUE(Command(&update, sizeof(KELO_API_HEADER)));
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(waiter.get());

  // The node stops promptly while a wait is pending; the waiter hears of it.
  auto pending = std::async(std::launch::async, [] {
    std::vector<UCHAR> wait = Record(KELO_CMD_WAIT_FOR_CHANGE, sizeof(KELO_WAIT_FOR_CHANGE));
    reinterpret_cast<KELO_WAIT_FOR_CHANGE*>(wait.data())->ChangeId = 1;
    return Command(&wait, sizeof(KELO_WAIT_FOR_CHANGE));
  });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}), 0);
  started_ = false;
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(pending.get());
}

}  // namespace
}  // namespace zhk::e2e
