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

#include "base/usage.h"
#include "win32/device.h"
#include "registry/store.h"
#include "win32/errors.h"
#include "win32/service_wire.h"

namespace {

const char kHelp[] =
    "usage: zhk-sector [--root DIR] NAME read SECTOR\n"
    "       zhk-sector [--root DIR] NAME write SECTOR TEXT\n"
    "\n"
    "Reads (and prints in hex and text) or writes one 512-byte sector of the device \\\\.\\NAME of the node\n"
    "at DIR (else ZHK_NODE_ROOT, else /var/lib/zhk/node); a write fills the sector with TEXT and zeros.\n"
    "Exit 0 when done, 1 with the Win32 error when not, 2 on bad arguments.\n";

int Usage(const std::string& what) { return zhk::UsageError("zhk-sector", what); }

int Fail(const char* what) {
  DWORD error = GetLastError();
  const char* name = zhk::win32::Win32ErrorName(error);
  const std::string why = zhk::win32::scm::NodeNotRunning(zhk::registry::NodeRoot());
  std::fprintf(stderr, "zhk-sector: %s failed: error %u %s%s%s\n", what, error, name ? name : "", why.empty() ? "" : "; ",
               why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  zhk::GuardStandardStreams("zhk-sector");
  int i = 1;
  if (argc > 1 && std::string(argv[1]) == "--root") {
    if (argc < 3) return Usage("--root needs a value");
    setenv("ZHK_NODE_ROOT", argv[2], 1);
    i = 3;
  }
  // Options come before NAME: what follows it (a TEXT to write) is taken as it is.
  if (i < argc && zhk::IsHelpArgument(argv[i])) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (i < argc && argv[i][0] == '-') return Usage(std::string("unknown argument ") + argv[i]);
  if (argc - i < 3) return Usage("NAME, read or write, and SECTOR are needed");
  std::string name = std::string("\\\\.\\") + argv[i];
  std::string op = argv[i + 1];
  char* end = nullptr;
  unsigned long long sector = std::strtoull(argv[i + 2], &end, 10);
  bool write = op == "write";
  if (!end || *end || (op != "read" && !write) || (write && argc - i != 4) || (!write && argc - i != 3) ||
      sector > (1ULL << 40)) {
    return Usage("bad arguments");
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
