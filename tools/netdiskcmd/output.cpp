// NetDiskCmd's printers and the checks of what the user typed: drive letters, network-disk paths.
#include <cwctype>

#include "base/strings.h"
#include "base/winerror.h"
#include "netdiskcmd/netdiskcmd.h"
#include "win32/message.h"

namespace zhk::netdiskcmd {
namespace {

constexpr ULONG kTextBytes = 18;
constexpr ULONG kTextMegabytes = 19;
constexpr ULONG kTextGigabytes = 20;
constexpr ULONG kTextKilobytes = 21;
constexpr ULONG kTextTerabytes = 22;
constexpr ULONG kTextLineEnd = 606;

// Parts of a network-disk path: each 1 to 23 characters; the whole path at most 51.
constexpr std::size_t kMaxPathPart = 23;
constexpr std::size_t kMaxPath = 51;

}  // namespace

void PrintText(ULONG id) { cli::PrintFormat(u"%s\n", {cli::LoadText(id)}); }

void PrintError(ULONG id, ULONG code) {
  if (code == 0) {
    cli::PrintFormat(u"%s\n", {cli::LoadText(id)});
  } else {
    cli::PrintFormat(u"%s Error: %08lX\n", {cli::LoadText(id), code});
  }
}

void PrintMessage(ULONG id, const cli::TextArgs& args) { cli::PrintFormat(cli::LoadText(id), args); }

void PrintSystemError(ULONG code) {
  WCHAR text[1024];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                           MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, 1024, nullptr);
  if (n == 0) return;
  std::u16string message(text, n);
  // The system's texts end in a line end of their own.
  while (!message.empty() && (message.back() == u'\n' || message.back() == u'\r')) message.pop_back();
  cli::PrintFormat(u"%s\n", {message});
}

void PrintByteCount(ULONGLONG bytes) {
  struct Unit {
    ULONGLONG size;
    ULONG text;
  };
  // The largest unit the count reaches, with the remainder in hundredths of that unit (rounded down).
  constexpr Unit kUnits[] = {
      {1ull << 40, kTextTerabytes}, {1ull << 30, kTextGigabytes}, {1ull << 20, kTextMegabytes}, {1ull << 10, kTextKilobytes}};
  bool printed = false;
  for (const Unit& u : kUnits) {
    if (bytes < u.size) continue;
    ULONGLONG whole = bytes / u.size;
    // remainder * 100 cannot overflow: the remainder is below 2^40.
    ULONGLONG hundredths = (bytes % u.size) * 100 / u.size;
    PrintMessage(u.text, {whole, hundredths});
    printed = true;
    break;
  }
  if (!printed) PrintMessage(kTextBytes, {bytes});
  PrintMessage(kTextLineEnd, {});
}

bool ParseNetDiskPath(const WCHAR* text, std::u16string* server, std::u16string* disk) {
  if (!text) return false;
  std::u16string_view path(text);
  if (path.size() > kMaxPath || path.size() < 3) return false;
  if (path[0] != u'\\' || path[1] != u'\\' || path[2] == u'\\') return false;
  std::size_t split = path.find(u'\\', 2);
  if (split == std::u16string_view::npos) return false;
  std::u16string_view s = path.substr(2, split - 2);
  std::u16string_view d = path.substr(split + 1);
  if (s.empty() || s.size() > kMaxPathPart || d.empty() || d.size() > kMaxPathPart) return false;
  *server = std::u16string(s);
  *disk = std::u16string(d);
  return true;
}

WCHAR ParseDriveLetter(const WCHAR* text) {
  if (!text || !text[0]) return 0;
  if (text[1] != 0 && !(text[1] == u':' && text[2] == 0)) return 0;
  WCHAR c = text[0];
  if (c >= u'a' && c <= u'z') c = WCHAR(c - u'a' + u'A');
  return c >= u'A' && c <= u'Z' ? c : 0;
}

std::u16string DriveLettersFromMask(ULONG mask) {
  std::u16string letters;
  for (int i = 0; i < 26; ++i) {
    if (mask & (1u << i)) letters += WCHAR(u'A' + i);
  }
  return letters;
}

ULONG StatusOf(HRESULT hr, ULONG returnCode) {
  if (returnCode != 0) return returnCode;
  return FAILED(hr) ? ULONG(hr) : 0;
}

}  // namespace zhk::netdiskcmd
