// The console's shared helpers: status texts for messages, the presence tests for the cluster tools
// and the job scheduler, and the computer the command line names.
#include <mutex>
#include <optional>
#include <string>

#include "base/strings.h"
#include "qlapi/qlapi.h"
#include "snapshot/module/component_data.h"
#include "win32/cmdline.h"
#include "win32/memory.h"
#include "win32/message.h"
#include "win32/module.h"
#include "win32/registry.h"

namespace zhk::snapshot {
namespace {

// Turns status codes into text and answers three questions about the process's surroundings:
// whether the cluster library loads, whether the scheduler's registry value exists, and which
// computer the command line gives. Each answer is worked out on first request and kept in these
// optionals, where an empty one means not asked yet. Later changes therefore go unnoticed until
// ResetProcessCachesForTests clears them. GetErrorText stands apart and keeps no state.
std::optional<BOOL> g_cluster_tools, g_job_scheduler;
std::optional<std::optional<std::u16string>> g_command_line_computer;

// Cuts the text to fit and terminates it: five characters into a length of 4 copies four, then
// overwrites the last, leaving three.
void CopyOut(const std::u16string& text, WCHAR* buffer, ULONG length) {
  if (length == 0) return;
  std::size_t n = std::min<std::size_t>(text.size(), length);
  text.copy(buffer, n);
  buffer[n < length ? n : length - 1] = 0;
}

}  // namespace

// Outside the two ranges given to QlGetErrorString the return value is 0 whether or not a text was
// found; an empty buffer is the sign of none.
ULONG GetErrorText(ULONG status, WCHAR* buffer, ULONG length) {
  if (buffer == nullptr || length == 0) return 0;
  buffer[0] = 0;
  if (status == 0) return 0;
  if ((status >= 0x20000000 && status <= 0x20000029) || (status >= 0x21000030 && status <= 0x21000052)) {
    return QlGetErrorString(status, buffer, length);
  }
  // The message goes through a larger buffer because the caller's may be too short for it; CopyOut
  // then cuts it to length.
  WCHAR work[1024];
  if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, status, 0, work, 1024, nullptr) != 0) {
    CopyOut(work, buffer, length);
    return 0;
  }
  // The NT status texts are the message table of "ntdll.dll".
  WCHAR* text = nullptr;
  if (FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                         FORMAT_MESSAGE_IGNORE_INSERTS,
                     zhk::win32::NtdllMessageModule(), status, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                     reinterpret_cast<WCHAR*>(&text), 0, nullptr) != 0 &&
      text != nullptr) {
    CopyOut(text, buffer, length);
  }
  if (text != nullptr) LocalFree(text);
  return 0;
}

BOOL AreClusterToolsInstalled() {
  if (!g_cluster_tools) {
    HMODULE library = LoadLibraryW(u"CLUSAPI.DLL");
    if (library != nullptr) FreeLibrary(library);
    g_cluster_tools = library != nullptr ? TRUE : FALSE;
  }
  return *g_cluster_tools;
}

BOOL IsJobSchedulerInstalled() {
  if (!g_job_scheduler) {
    g_job_scheduler = FALSE;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Korvane\\Quenlow\\Options", 0, KEY_READ, &key) == ERROR_SUCCESS) {
      BYTE value[522];
      DWORD size = sizeof(value), type = 0;
      LONG result = RegQueryValueExW(key, u"KVTDirectory", nullptr, &type, value, &size);
      // Presence is what counts, so a value too long for the buffer still answers TRUE.
      g_job_scheduler = result == ERROR_SUCCESS || result == ERROR_MORE_DATA ? TRUE : FALSE;
      RegCloseKey(key);
    }
  }
  return *g_job_scheduler;
}

// Gives no value without the option, and an empty string for "LocalMachine" or for nothing after
// the equals sign. The search skips the program name and the last match wins: "/computer=A
// /Computer=B" gives "B".
std::optional<std::u16string> ComputerFromCommandLine(const WCHAR* line) {
  std::optional<std::u16string> answer;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(line, &count);
  for (int i = 1; argv != nullptr && i < count; ++i) {
    std::u16string_view argument = argv[i];
    if (argument.size() >= 10 && EqualNoCase(argument.substr(0, 10), u"/Computer=")) {
      std::u16string_view rest = argument.substr(10);
      answer = EqualNoCase(rest, u"LocalMachine") ? std::u16string() : std::u16string(rest);
    }
  }
  if (argv != nullptr) LocalFree(argv);
  return answer;
}

// The pointer leads into the cached string, so it must not be used after the caches are reset.
// Null means the option was absent.
const WCHAR* GetCommandLineComputer() {
  if (!g_command_line_computer) g_command_line_computer = ComputerFromCommandLine(GetCommandLineW());
  return *g_command_line_computer ? (*g_command_line_computer)->c_str() : nullptr;
}

void ResetProcessCachesForTests() {
  g_cluster_tools.reset();
  g_job_scheduler.reset();
  g_command_line_computer.reset();
}

}  // namespace zhk::snapshot
