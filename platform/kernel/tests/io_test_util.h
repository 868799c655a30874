// A kernel per test and devices whose behaviour each test writes as a function.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/kernel.h"

namespace zhk::kernel::iotest {

// What a test device does with every request that reaches it.
using Handler = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

struct TestExtension {
  Handler* handler;
  PDEVICE_OBJECT lower;  // set by Attach
};

inline TestExtension* Ext(PDEVICE_OBJECT device) {
  return static_cast<TestExtension*>(device->DeviceExtension);
}

inline NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

inline NTSTATUS TestDispatch(PDEVICE_OBJECT device, PIRP irp) {
  Handler* h = Ext(device)->handler;
  if (!h || !*h) return Complete(irp, STATUS_SUCCESS);
  return (*h)(device, irp);
}

inline NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& routine : driver->MajorFunction) routine = TestDispatch;
  return STATUS_SUCCESS;
}

// Passes the request down unchanged (the usual filter).
inline NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(Ext(device)->lower, irp);
}

class IoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    baseline_ = PoolLeakReport();
    KernelStartup();
    driver_ = LoadDriver(u"\\Driver\\IoTest", TestDriverEntry);
    ASSERT_NE(driver_, nullptr);
  }
  void TearDown() override { EXPECT_EQ(KernelShutdown(), baseline_); }

  // A ready device (DO_DEVICE_INITIALIZING cleared) of the test driver.
  PDEVICE_OBJECT MakeDevice(const char16_t* name, Handler handler,
                            DEVICE_TYPE type = FILE_DEVICE_UNKNOWN, ULONG flags = 0,
                            BOOLEAN exclusive = FALSE) {
    handlers_.push_back(std::make_unique<Handler>(std::move(handler)));
    UNICODE_STRING text;
    if (name) RtlInitUnicodeString(&text, name);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver_, sizeof(TestExtension), name ? &text : nullptr, type,
                                     0, exclusive, &device);
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (!device) return nullptr;
    Ext(device)->handler = handlers_.back().get();
    device->Flags = (device->Flags & ~DO_DEVICE_INITIALIZING) | flags;
    return device;
  }

  // Attaches `upper` above `lower`'s chain and records where it forwards to.
  void Attach(PDEVICE_OBJECT upper, PDEVICE_OBJECT lower) {
    PDEVICE_OBJECT below = IoAttachDeviceToDeviceStack(upper, lower);
    ASSERT_NE(below, nullptr);
    Ext(upper)->lower = below;
  }

  std::string baseline_;
  PDRIVER_OBJECT driver_ = nullptr;
  std::vector<std::unique_ptr<Handler>> handlers_;
};

inline UNICODE_STRING U(const char16_t* text) {
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, text);
  return s;
}

}  // namespace zhk::kernel::iotest
