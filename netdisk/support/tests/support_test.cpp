// Kelo_Support in-process: its device, the bind device control's answers, the binder, and unload.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/kelo_support.h"
#include "support/sm_bind.h"

namespace {

// Runs the support driver inside the test process and checks it from the side of a binding driver.
// The fixture starts a kernel, loads the driver and holds an open file on its device; Bind sends
// one device control and returns its status and length as an Answer. The cases send good and bad
// blocks, resolve the returned cookies and compare them with the session manager's functions.
// Teardown compares the pool report with the one taken before startup, so a leaked allocation
// fails the case.
struct Answer {
  NTSTATUS status;
  ULONG_PTR information;
};

class KeloSupport : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the kernel starts, so that what startup and the driver allocate must be gone
    // again at shutdown.
    baseline_ = zhk::kernel::PoolLeakReport();
    zhk::kernel::KernelStartup();
    driver_ = zhk::kernel::LoadDriver(u"\\Driver\\Kelo_Support", kelosupport::DriverEntry);
    ASSERT_NE(driver_, nullptr);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\KELO_SM");
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file_, &device_), STATUS_SUCCESS);
  }
  void TearDown() override {
    // Null when SetUp stopped early or when the case has already given the reference back.
    if (file_) ObDereferenceObject(file_);
    EXPECT_EQ(zhk::kernel::KernelShutdown(), baseline_);
  }
  // The bind device control with `length` bytes of input and output over `block`.
  Answer Bind(SM_API_BLOCK* block, ULONG length = sizeof(SM_API_BLOCK)) {
    // The same length serves for input and output, so a short length fails both size checks of the
    // driver at once. The event and I/O status are on the stack, hence the wait when the request
    // is pending.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK io{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_SM_BIND, device_, block, length, block, length, FALSE, &done, &io);
    NTSTATUS status = IoCallDriver(device_, irp);
    if (status == STATUS_PENDING) {
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
      status = io.Status;
    }
    return {status, io.Information};
  }
  static SM_API_BLOCK Request(ULONG minor) {
    SM_API_BLOCK b{};
    b.Magic = SM_API_MAGIC;
    b.MajorVersion = SM_API_MAJOR_VERSION;
    // Set to a non-zero pattern so that the cases can see the driver clear it; EntryPoint starts
    // as zeros for the same kind of check.
    b.Reserved = 0xFFFFFFFF;
    b.MinorVersion = minor;
    b.Status = SM_API_REQUEST_STATUS;
    return b;
  }

  std::string baseline_;
  PDRIVER_OBJECT driver_ = nullptr;
  PFILE_OBJECT file_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
};

TEST_F(KeloSupport, TheDeviceIsABufferedDeviceWithoutADosName) {
  EXPECT_EQ(device_->DeviceType, DEVICE_TYPE(0x15));
  EXPECT_EQ(device_->Characteristics, 2u);
  EXPECT_TRUE(device_->Flags & DO_BUFFERED_IO);
  UNICODE_STRING link;
  RtlInitUnicodeString(&link, u"\\DosDevices\\KELO_SM");
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT device = nullptr;
  EXPECT_FALSE(NT_SUCCESS(IoGetDeviceObjectPointer(&link, FILE_READ_DATA, &file, &device)));
}

TEST_F(KeloSupport, TheBindAnswersEveryRequestAsTheBlockAsks) {
  // Drops the lines printed by loading and opening, so that the first line seen in each case comes
  // from its own request.
  zhk::kernel::TakeDebugOutput();
  struct Case {
    const char* name;
    SM_API_BLOCK block;
    ULONG length;
    NTSTATUS irp;
    ULONG block_status;  // when the IRP succeeds
    bool entry_points;
    const char* debug;
  } cases[] = {
      {"55 bytes", Request(1), 55, STATUS_BUFFER_TOO_SMALL, 0, false, nullptr},
      {"wrong magic", [] { auto b = Request(1); b.Magic = 0x4F4C454C; return b; }(), 56,
       STATUS_INVALID_DEVICE_REQUEST, 0, false, "KELO_SUPPORT: API ERROR - Incorrect magic number\n"},
      {"major version 2", [] { auto b = Request(1); b.MajorVersion = 2; return b; }(), 56, NTSTATUS(0xC0000058), 0,
       false, "KELO_SUPPORT: API ERROR - Incorrect major version number\n"},
      {"minor version 3", Request(3), 56, STATUS_SUCCESS, 0xC000000D, false, nullptr},
      {"minor version 0", Request(0), 56, STATUS_SUCCESS, 0xC000000D, false, nullptr},
      {"minor version 1", Request(1), 56, STATUS_SUCCESS, 0, true, nullptr},
      {"minor version 2", Request(2), 56, STATUS_SUCCESS, 0, true, nullptr},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Bind(&c.block, c.length);
    EXPECT_EQ(a.status, c.irp);
    auto debug = zhk::kernel::TakeDebugOutput();
    EXPECT_EQ(debug.front(), "KELO_SUPPORT: DriverDeviceControl called\n");
    if (c.debug) {
      EXPECT_EQ(debug.back(), c.debug);
    }
    // A failed request has no answer to look at; the block is examined only after success.
    if (!NT_SUCCESS(c.irp)) continue;
    EXPECT_EQ(a.information, sizeof(SM_API_BLOCK));
    EXPECT_EQ(c.block.Reserved, 0u);
    EXPECT_EQ(c.block.Status, c.block_status);
    SM_API_TABLE table{};
    if (c.entry_points) {
      ASSERT_EQ(SmResolveApiBlock(c.block, &table), STATUS_SUCCESS);
      EXPECT_EQ(table.Init, &SMInit);
      EXPECT_EQ(table.Unload, &SMUnload);
      EXPECT_EQ(table.StartService, &SMStartService);
      EXPECT_EQ(table.StopService, &SMStopService);
      EXPECT_EQ(table.RegisterEventHandler, &SMRegisterEventHandler);
      EXPECT_EQ(table.TransceiveData, &SMTransceiveData);
      EXPECT_EQ(table.ReceiveData, &SMReceiveData);
      EXPECT_EQ(table.ReplyData, &SMReplyData);
      EXPECT_EQ(table.AbortOperations, &SMAbortOperations);
    } else {
      // The entries are still the zeros of Request, which shows that a refused minor version hands
      // out no cookies.
      EXPECT_TRUE(std::all_of(std::begin(c.block.EntryPoint), std::end(c.block.EntryPoint),
                              [](ULONG e) { return e == 0; }));
      // Resolving stops at the block's status, before a cookie is looked up, and returns that
      // status unchanged.
      EXPECT_EQ(SmResolveApiBlock(c.block, &table), NTSTATUS(c.block_status));
    }
  }
}

TEST_F(KeloSupport, TheBinderResolvesOnlyCookiesOfALoadedDriver) {
  SM_API_TABLE table{};
  ASSERT_EQ(SmBindSupportDriver(&table), STATUS_SUCCESS);
  EXPECT_EQ(table.ReplyData, &SMReplyData);
  SM_API_BLOCK block = Request(2);
  ASSERT_EQ(Bind(&block).status, STATUS_SUCCESS);
  SM_API_BLOCK forged = block;
  // Slot 4 is SMRegisterEventHandler. The four entries before it still resolve, so the lookup has
  // to fail in the middle of the array.
  forged.EntryPoint[4] ^= 0x10000;  // another generation of the same slot
  EXPECT_EQ(SmResolveApiBlock(forged, &table), STATUS_PROCEDURE_NOT_FOUND);
  // DriverEntry treats 0 as a failed export, so it must not resolve either.
  forged.EntryPoint[4] = 0;
  EXPECT_EQ(SmResolveApiBlock(forged, &table), STATUS_PROCEDURE_NOT_FOUND);

  // The fixture's reference is given back before the unload, and the pointer cleared so that
  // TearDown does not release it a second time.
  ObDereferenceObject(file_);
  file_ = nullptr;
  zhk::kernel::TakeDebugOutput();
  ASSERT_EQ(zhk::kernel::UnloadDriver(driver_), STATUS_SUCCESS);
  EXPECT_EQ(zhk::kernel::TakeDebugOutput(), std::vector<std::string>{"KELO_SUPPORT: DriverUnload called\n"});
  // These cookies come from the successful bind above; only the unload in between makes them fail.
  EXPECT_EQ(SmResolveApiBlock(block, &table), STATUS_PROCEDURE_NOT_FOUND) << "withdrawn with the driver";
  EXPECT_FALSE(NT_SUCCESS(SmBindSupportDriver(&table)));
}

}  // namespace
