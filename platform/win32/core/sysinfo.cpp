// The computer's name from the node's registry, and the clock.
#include "win32/sysinfo.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/clock.h"
#include "base/strings.h"
#include "registry/store.h"
#include "win32/errors.h"

namespace {
constexpr std::int64_t kUnitsPerSecond = 10000000;
// 100 ns units from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpoch = 116444736000000000;
}  // namespace

namespace zhk::win32 {
namespace {

// Keeps the host name up to its first dot, so "node7.example" yields the five letters of "node7",
// case-folded. A failed call or an empty result gives LOCALHOST. The zeroed buffer and the size
// less one keep the name terminated.
std::u16string HostName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return u"LOCALHOST";
  std::string name(host);
  name = name.substr(0, name.find('.'));
  std::u16string wide = FromAnsi(name);
  for (char16_t& c : wide) c = FoldCase(c);
  if (wide.size() > MAX_COMPUTERNAME_LENGTH) wide.resize(MAX_COMPUTERNAME_LENGTH);
  return wide.empty() ? u"LOCALHOST" : wide;
}

}  // namespace

// The registry's name comes first; a missing store, key or value, a value that is not a string, or
// an empty one falls through to the host name.
std::u16string LocalComputerName() {
  if (registry::Store* store = registry::NodeStore()) {
    registry::KeyId machine = 0, key = 0;
    registry::Value value;
    std::u16string name;
    if (store->RootKey(registry::Root::LocalMachine, &machine) == ERROR_SUCCESS &&
        store->OpenKey(machine, kComputerNameKey, &key) == ERROR_SUCCESS &&
        store->GetValue(key, kComputerNameValue, &value) == ERROR_SUCCESS && value.AsString(&name) &&
        !name.empty()) {
      return name;
    }
  }
  return HostName();
}

}  // namespace zhk::win32

namespace {

// The size counts the terminator on input and on failure, but not on success. For "NODE7" a null
// or short buffer fails and sets 6, while a buffer of 6 succeeds and sets 5.
template <class Char>
BOOL CopyComputerName(const std::basic_string<Char>& name, Char* buffer, DWORD* size) {
  if (size == nullptr) return zhk::win32::Fail(ERROR_INVALID_PARAMETER);
  if (buffer == nullptr || name.size() + 1 > *size) {
    *size = DWORD(name.size() + 1);
    return zhk::win32::Fail(ERROR_BUFFER_OVERFLOW);
  }
  std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(Char));
  *size = DWORD(name.size());
  return TRUE;
}

}  // namespace

// Reads the locale as hexadecimal text: "00000409" becomes 0x0409. The limit of 8 digits keeps the
// value within 32 bits, and text that is absent or malformed gives US English.
LANGID GetUserDefaultLangID() {
  constexpr LANGID kUsEnglish = 0x0409;
  zhk::registry::Store* store = zhk::registry::NodeStore();
  zhk::registry::KeyId user = 0, key = 0;
  zhk::registry::Value value;
  std::u16string text;
  if (!store || store->RootKey(zhk::registry::Root::CurrentUser, &user) != ERROR_SUCCESS ||
      store->OpenKey(user, zhk::win32::kInternationalKey, &key) != ERROR_SUCCESS ||
      store->GetValue(key, u"Locale", &value) != ERROR_SUCCESS || !value.AsString(&text) || text.empty() ||
      text.size() > 8)
    return kUsEnglish;
  DWORD lcid = 0;
  for (char16_t c : text) {
    int digit = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10 : c >= u'A' && c <= u'F' ? c - u'A' + 10 : -1;
    if (digit < 0) return kUsEnglish;
    lcid = lcid << 4 | DWORD(digit);
  }
  // The low 16 bits of a locale identifier are the language; the sort order above them is dropped.
  return LANGID(lcid & 0xFFFF);
}

BOOL GetComputerNameW(WCHAR* buffer, DWORD* size) {
  return CopyComputerName(zhk::win32::LocalComputerName(), buffer, size);
}

BOOL GetComputerNameA(char* buffer, DWORD* size) {
  return CopyComputerName(zhk::ToAnsi(zhk::win32::LocalComputerName()), buffer, size);
}

// The cut to 32 bits makes the count wrap to 0 after about 49.7 days.
DWORD GetTickCount() { return DWORD(std::uint64_t(zhk::GetClock().Monotonic() / 10000)); }

void Sleep(DWORD milliseconds) {
  // The infinite value must not return, whereas a single sleep of that many milliseconds would end
  // after about 49.7 days.
  if (milliseconds == 0xFFFFFFFFu) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void GetSystemTime(SYSTEMTIME* time) { zhk::TimeToSystemTime(zhk::GetClock().SystemTime(), time); }

void GetSystemTimeAsFileTime(FILETIME* time) { *time = zhk::ToFileTime(zhk::GetClock().SystemTime()); }

void GetLocalTime(SYSTEMTIME* time) {
  const std::int64_t now = zhk::GetClock().SystemTime();
  std::time_t seconds = std::time_t((now - kUnixEpoch) / kUnitsPerSecond);
  std::tm local{};
  std::int64_t offset = 0;
  // The offset is seconds east of UTC, daylight saving included: two hours is 7200 s, or
  // 72,000,000,000 units. It is added to the full time, so the fraction of a second survives. If
  // the conversion fails, the offset stays 0 and the result is UTC.
  if (localtime_r(&seconds, &local) != nullptr) offset = std::int64_t(local.tm_gmtoff) * kUnitsPerSecond;
  zhk::TimeToSystemTime(now + offset, time);
}
