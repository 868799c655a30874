// A kernel per test with local disks on image files in a temporary directory, and synchronous
// request helpers.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kernel/disk.h"
#include "kernel/kernel.h"
#include "kernel/mbr.h"

namespace zhk::kernel::disktest {

// The wall clock in milliseconds, as the lease watchdog's arming times are given.
inline LONGLONG WallMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return LONGLONG(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

constexpr ULONGLONG kMiB = 1024 * 1024;

inline UNICODE_STRING U(const char16_t* text) {
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, text);
  return s;
}

struct Result {
  NTSTATUS returned = STATUS_SUCCESS;  // what IoCallDriver answered
  NTSTATUS status = STATUS_SUCCESS;    // the final status
  ULONG_PTR information = 0;
};

// Sends a built request and waits for its completion.
inline Result SendAndWait(PDEVICE_OBJECT device, PIRP irp, KEVENT* event, IO_STATUS_BLOCK* iosb) {
  Result r;
  r.returned = IoCallDriver(device, irp);
  if (r.returned == STATUS_PENDING) {
    KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
    r.status = iosb->Status;
  } else {
    r.status = r.returned;
  }
  r.information = iosb->Information;
  return r;
}

inline Result Transfer(PDEVICE_OBJECT device, UCHAR major, ULONGLONG offset, void* buffer,
                       ULONG length) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER at;
  at.QuadPart = LONGLONG(offset);
  PIRP irp = IoBuildSynchronousFsdRequest(major, device, buffer, length, &at, &event, &iosb);
  EXPECT_NE(irp, nullptr);
  if (!irp) return {STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES, 0};
  return SendAndWait(device, irp, &event, &iosb);
}
inline Result Read(PDEVICE_OBJECT device, ULONGLONG offset, void* buffer, ULONG length) {
  return Transfer(device, IRP_MJ_READ, offset, buffer, length);
}
inline Result Write(PDEVICE_OBJECT device, ULONGLONG offset, const void* buffer, ULONG length) {
  return Transfer(device, IRP_MJ_WRITE, offset, const_cast<void*>(buffer), length);
}

// A device control; `file` (when given) goes into the request's stack location, and
// `file_system_control` sends it as IRP_MJ_FILE_SYSTEM_CONTROL.
inline Result Control(PDEVICE_OBJECT device, ULONG code, void* in, ULONG in_length, void* out,
                      ULONG out_length, PFILE_OBJECT file = nullptr,
                      bool file_system_control = false) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(code, device, in, in_length, out, out_length, FALSE,
                                           &event, &iosb);
  EXPECT_NE(irp, nullptr);
  if (!irp) return {STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES, 0};
  PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
  sp->FileObject = file;
  if (file_system_control) {
    sp->MajorFunction = IRP_MJ_FILE_SYSTEM_CONTROL;
    sp->MinorFunction = IRP_MN_USER_FS_REQUEST;
  }
  return SendAndWait(device, irp, &event, &iosb);
}

// A layout with `count` entries, zero-filled.
inline std::vector<UCHAR> MakeLayout(ULONG count, ULONG signature) {
  std::vector<UCHAR> bytes(DriveLayoutSize(count < 1 ? 1 : count), 0);
  auto* layout = reinterpret_cast<PDRIVE_LAYOUT_INFORMATION>(bytes.data());
  layout->PartitionCount = count;
  layout->Signature = signature;
  return bytes;
}
inline PDRIVE_LAYOUT_INFORMATION AsLayout(std::vector<UCHAR>& bytes) {
  return reinterpret_cast<PDRIVE_LAYOUT_INFORMATION>(bytes.data());
}
inline void SetEntry(std::vector<UCHAR>& bytes, ULONG index, ULONGLONG offset, ULONGLONG length,
                     UCHAR type, bool boot = false) {
  PARTITION_INFORMATION& e = AsLayout(bytes)->PartitionEntry[index];
  e.StartingOffset.QuadPart = LONGLONG(offset);
  e.PartitionLength.QuadPart = LONGLONG(length);
  e.PartitionType = type;
  e.BootIndicator = boot;
  e.RewritePartition = TRUE;
}

inline std::vector<UCHAR> Pattern(size_t length, UCHAR seed) {
  std::vector<UCHAR> v(length);
  for (size_t i = 0; i < length; ++i) v[i] = UCHAR(seed + i * 7 + i / 512);
  return v;
}

inline std::vector<UCHAR> ReadFileBytes(const std::string& path, ULONGLONG offset, size_t length) {
  std::vector<UCHAR> v(length);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return {};
  ssize_t n = pread(fd, v.data(), length, off_t(offset));
  close(fd);
  EXPECT_EQ(n, ssize_t(length));
  return v;
}

// Waits (real time, at most 10 s) until `done` answers true.
template <typename F>
bool WaitUntil(F done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs a program with an argument vector (no shell), optionally feeding `input` to its standard
// input; answers its exit status (-1 when it could not run) and its standard output.
inline int RunProgram(const std::vector<std::string>& argv, const std::string& input,
                      std::string* output) {
  signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end the test
  std::vector<char*> args;  // built before fork: the child may not allocate
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  size_t written = 0;
  while (written < input.size()) {
    ssize_t n = write(in_pipe[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += size_t(n);
  }
  close(in_pipe[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(out_pipe[0], buffer, sizeof(buffer))) > 0) output->append(buffer, size_t(n));
  close(out_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string FindSfdisk() {
  for (const char* p : {"/usr/sbin/sfdisk", "/sbin/sfdisk", "/usr/bin/sfdisk", "/bin/sfdisk"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

class DiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zhk-disk-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    baseline_ = PoolLeakReport();
    KernelStartup();
  }
  void TearDown() override {
    EXPECT_EQ(KernelShutdown(), baseline_);
    std::filesystem::remove_all(dir_);
  }

  // A sparse image file of `bytes` bytes in the test's directory.
  std::string MakeImage(const std::string& name, ULONGLONG bytes) {
    std::string path = dir_ + "/" + name;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, off_t(bytes)), 0);
    close(fd);
    return path;
  }

  // Starts one disk (number 0) on a new image and answers its whole-disk device.
  PDEVICE_OBJECT StartOneDisk(ULONGLONG bytes = 64 * kMiB) {
    image_ = MakeImage("disk0.img", bytes);
    EXPECT_EQ(StartLocalDisks({LocalDiskImage{0, image_}}), STATUS_SUCCESS);
    return LocalDiskDevice(0, 0);
  }

  std::string dir_;
  std::string image_;
  std::string baseline_;
};

}  // namespace zhk::kernel::disktest
