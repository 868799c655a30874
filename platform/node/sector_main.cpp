// zhk-sector: reads or writes one 512-byte sector of a node's device through CreateFile,
// SetFilePointerEx, ReadFile and WriteFile on "\\.\NAME".
//
//   zhk-sector [--root DIR] NAME read SECTOR           prints the sector (hex and text)
//   zhk-sector [--root DIR] NAME write SECTOR TEXT     writes TEXT, zero-filled to 512 bytes
//
// Exit 0 on success, else 1 with the Win32 error.
#include <stdlib.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "win32/device.h"
#include "win32/errors.h"

namespace {

int Fail(const char* what) {
  DWORD error = GetLastError();
  const char* name = zhk::win32::Win32ErrorName(error);
  std::fprintf(stderr, "zhk-sector: %s failed: error %u %s\n", what, error, name ? name : "");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  if (argc > 2 && std::string(argv[1]) == "--root") {
    setenv("ZHK_NODE_ROOT", argv[2], 1);
    i = 3;
  }
  if (argc - i < 3) {
    std::fprintf(stderr, "usage: zhk-sector [--root DIR] NAME read SECTOR | NAME write SECTOR TEXT\n");
    return 2;
  }
  std::string name = std::string("\\\\.\\") + argv[i];
  std::string op = argv[i + 1];
  char* end = nullptr;
  unsigned long long sector = std::strtoull(argv[i + 2], &end, 10);
  bool write = op == "write";
  if (!end || *end || (op != "read" && !write) || (write && argc - i != 4) || (!write && argc - i != 3) ||
      sector > (1ULL << 40)) {
    std::fprintf(stderr, "zhk-sector: bad arguments\n");
    return 2;
  }
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | (write ? GENERIC_WRITE : 0), FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail("CreateFile");
  LARGE_INTEGER at;
  at.QuadPart = std::int64_t(sector * 512);
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) return Fail("SetFilePointerEx");
  unsigned char buf[512] = {};
  DWORD n = 0;
  if (write) {
    // The text fills the sector from its start (cut at 512 bytes), the rest stays zero.
    std::memcpy(buf, argv[i + 3], strnlen(argv[i + 3], sizeof buf));
    if (!WriteFile(h, buf, sizeof buf, &n, nullptr) || n != sizeof buf) return Fail("WriteFile");
    std::printf("wrote sector %llu of %s\n", sector, argv[i]);
  } else {
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr) || n != sizeof buf) return Fail("ReadFile");
    std::printf("sector %llu of %s:\n", sector, argv[i]);
    for (int row = 0; row < 4; ++row) {
      std::printf("  %04x ", row * 16);
      for (int c = 0; c < 16; ++c) std::printf(" %02x", buf[row * 16 + c]);
      std::printf("  ");
      for (int c = 0; c < 16; ++c) std::putchar(std::isprint(buf[row * 16 + c]) ? buf[row * 16 + c] : '.');
      std::printf("\n");
    }
  }
  if (!CloseHandle(h)) return Fail("CloseHandle");
  return 0;
}
