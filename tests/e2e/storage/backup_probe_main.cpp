// e2e-backup-probe WRITTEN COPIED FILE: the backup program of the wizards' end-to-end run. It first
// writes the byte 0x5A over the whole volume of drive WRITTEN (so a backup that read that volume instead
// of the snapshot would show it), then copies the whole volume of drive COPIED into FILE. Drives are
// "X:". Exit 0 when both went through, 1 with the reason on standard error otherwise, 2 for bad usage.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "kernel/diskio.h"
#include "win32/device.h"
#include "win32/errors.h"
#include "win32/handles.h"

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "e2e-backup-probe: %s (error %u)\n", what.c_str(), unsigned(GetLastError()));
  return 1;
}

// The volume of `drive` opened through its DOS device, and its length.
HANDLE OpenVolume(const std::string& drive, bool write, ULONGLONG* length) {
  std::u16string name = u"\\\\.\\" + zhk::FromUtf8(drive);
  HANDLE volume = CreateFileW(name.c_str(), GENERIC_READ | (write ? GENERIC_WRITE : 0),
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (volume == INVALID_HANDLE_VALUE) return volume;
  PARTITION_INFORMATION partition{};
  DWORD returned = 0;
  if (!DeviceIoControl(volume, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &partition, sizeof partition, &returned,
                       nullptr)) {
    CloseHandle(volume);
    return INVALID_HANDLE_VALUE;
  }
  *length = ULONGLONG(partition.PartitionLength.QuadPart);
  return volume;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: e2e-backup-probe WRITTEN COPIED FILE\n");
    return 2;
  }
  constexpr DWORD kChunk = 1 << 20;
  ULONGLONG length = 0;
  HANDLE written = OpenVolume(argv[1], true, &length);
  if (written == INVALID_HANDLE_VALUE) return Fail(std::string("cannot open ") + argv[1]);
  std::vector<char> pattern(kChunk, '\x5A');
  for (ULONGLONG at = 0; at < length; at += kChunk) {
    DWORD n = DWORD(std::min<ULONGLONG>(kChunk, length - at)), done = 0;
    if (!WriteFile(written, pattern.data(), n, &done, nullptr) || done != n) {
      CloseHandle(written);
      return Fail(std::string("cannot write ") + argv[1] + " at " + std::to_string(at));
    }
  }
  CloseHandle(written);

  HANDLE copied = OpenVolume(argv[2], false, &length);
  if (copied == INVALID_HANDLE_VALUE) return Fail(std::string("cannot open ") + argv[2]);
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  std::vector<char> data(kChunk);
  for (ULONGLONG at = 0; at < length && out; at += kChunk) {
    DWORD n = DWORD(std::min<ULONGLONG>(kChunk, length - at)), got = 0;
    if (!ReadFile(copied, data.data(), n, &got, nullptr) || got != n) {
      CloseHandle(copied);
      return Fail(std::string("cannot read ") + argv[2] + " at " + std::to_string(at));
    }
    out.write(data.data(), n);
  }
  CloseHandle(copied);
  out.close();
  if (!out) {
    std::fprintf(stderr, "e2e-backup-probe: cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
