// The logical-disk layer's tests: a kernel per test with the layer started for a driver object
// "\Driver\Kelo", the session layer's double reset, and a recorder of completions.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "client/ld.h"
#include "kernel/kernel.h"
#include "kernel/runtime.h"
#include "ldnet.h"

namespace ld_test {

// A reply record as the server sends it; `size` gives the geometry of a disk of that many bytes.
inline std::string Reply(ULONG opcode, ULONG status, ULONG length = 0, ULONG word = 0, ULONGLONG size = 0) {
  LDNET_REPLY r{};
  r.Magic = LDNET_MAGIC;
  r.Version = LDNET_VERSION;
  r.GeometryValid = 1;
  r.Opcode = opcode;
  r.Size = size;
  r.Length = length;
  r.Word = word;
  r.Status = status;
  if (size) {
    r.Cylinders = ULONG(size >> 20);
    r.TracksPerCylinder = 64;
    r.SectorsPerTrack = 32;
    r.BytesPerSector = 512;
  }
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}


struct Done {
  std::atomic<int> calls{0};
  std::atomic<NTSTATUS> status{0x7FFFFFFF};
  static void Cb(NTSTATUS s, PVOID c) {
    auto* d = static_cast<Done*>(c);
    d->status = s;
    ++d->calls;
  }
  // The session layer's completions.
  static void Sm(PVOID c, ULONG s) { Cb(NTSTATUS(s), c); }
  // Waits (real time) for the completion.
  bool Wait(int seconds = 30) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (calls == 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

// A nonpaged buffer with its MDL.
struct Buffer {
  std::string bytes;
  PMDL mdl;
  explicit Buffer(std::string b) : bytes(std::move(b)) {
    mdl = IoAllocateMdl(bytes.data(), ULONG(bytes.size()), FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
  }
  ~Buffer() { IoFreeMdl(mdl); }
};

inline NTSTATUS KeloEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

class LdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    baseline_ = zhk::kernel::PoolLeakReport();
    zhk::kernel::KernelStartup(options_);
    driver_ = zhk::kernel::LoadDriver(u"\\Driver\\Kelo", KeloEntry);
    ASSERT_NE(driver_, nullptr);
    ASSERT_EQ(LDinit(driver_), STATUS_SUCCESS);
  }
  void TearDown() override {
    LDunload();
    EXPECT_EQ(zhk::kernel::KernelShutdown(), baseline_);
  }
  zhk::kernel::KernelOptions options_;  // a fixture may set them before SetUp
  PDRIVER_OBJECT driver_ = nullptr;
  std::string baseline_;
};

}  // namespace ld_test
