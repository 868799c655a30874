// KeloCRes: the disk checks of Online, the quorum test, the event reports with the DLL's message table,
// and the debug level.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/message_resource.h"
#include "base/strings.h"
#include "resources/connected_disk/connected_disk.h"
#include "win32/errors.h"
#include "win32/eventlog.h"
#include "win32/handles.h"
#include "win32/message.h"
#include "win32/module.h"
#include "win32/process.h"
#include "win32/registry.h"
#include "win32/wait.h"

namespace kelocres {
namespace {

// How often a checker's end and the worker's stop are looked at.
constexpr DWORD kCheckerPollMs = 250;

// The lines of a checker's output, relayed to the cluster log whatever the debug level: nobody sees
// the checkers' windows here.
void RelayOutput(ConnectedDiskResource* rec, const std::u16string& program, const std::string& path) {
  // If the file cannot be opened, the loop runs zero times and nothing is relayed, so a lost log
  // never changes the check's result.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // getline splits at the line feed alone, so output with CR LF endings would carry a stray
    // carriage return into the log. Stripping it first also lets a blank CR LF line count as
    // empty.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    LogResourceEvent(g_log_event.load(), rec->handle, LOG_INFORMATION, u"KELODiskCheckDisk %1: %2\n", program,
                     zhk::FromUtf8(line));
  }
}

// Runs the system's checker `program` with `arguments` and waits for it; its exit code in *exit_code.
// A worker told to stop ends the checker: ERROR_GEN_FAILURE. Else 0, or the error of starting it.
DWORD RunChecker(ConnectedDiskResource* rec, const std::u16string& program, const std::vector<std::u16string>& arguments,
                 PCLUS_WORKER worker, DWORD* exit_code) {
  WCHAR folder[1024];
  DWORD n = GetSystemDirectoryW(folder, 1024);
  // GetSystemDirectoryW returns 0 on failure and the needed size when the buffer is too small. In
  // the second case the folder is not filled in, so n must not be used as a length.
  if (n == 0 || n >= 1024) return ERROR_PATH_NOT_FOUND;
  std::u16string path = std::u16string(folder, n) + u"/" + program;
  char output[] = "/tmp/zhk-kelocres-check-XXXXXX";
  // mkstemp replaces the X's in place, so from here on output holds the real name. The descriptor
  // is closed at once because the checker gets the file by its path.
  int fd = mkstemp(output);
  if (fd < 0) return ERROR_OPEN_FAILED;
  close(fd);
  zhk::win32::ProcessOptions options;
  options.stdout_path = options.stderr_path = zhk::FromUtf8(output);
  PROCESS_INFORMATION info{};
  DWORD result = ERROR_SUCCESS;
  if (!zhk::win32::StartProcess(path, arguments, options, &info)) {
    result = GetLastError();
  } else {
    CloseHandle(info.hThread);
    for (;;) {
      // The wait is cut into slices of 250 ms, so a stop of the worker is noticed within about
      // that time even when chkdsk runs for long.
      DWORD wait = WaitForSingleObject(info.hProcess, kCheckerPollMs);
      if (wait == WAIT_OBJECT_0) break;
      if (wait != WAIT_TIMEOUT) {
        result = GetLastError();
        break;
      }
      // With a null worker nothing can end the checker early, and the loop goes on until the
      // process exits or the wait fails.
      if (worker && ClusWorkerCheckTerminate(worker)) {
        TerminateProcess(info.hProcess, ERROR_GEN_FAILURE);
        // TerminateProcess only starts the ending. Waiting for the process itself means it no
        // longer writes to the output file when that is relayed and deleted below.
        WaitForSingleObject(info.hProcess, INFINITE);
        Error(rec->handle, u"KELODiskCheckDisk %1 ended: the resource is stopping.\n", program);
        result = ERROR_GEN_FAILURE;
        break;
      }
    }
    // The exit code is fetched just when the process ended by itself. On the other paths
    // *exit_code keeps the caller's value, so callers must test the return value first.
    if (!result && !GetExitCodeProcess(info.hProcess, exit_code)) result = GetLastError();
    CloseHandle(info.hProcess);
  }
  // Reached on failed starts and stopped checks too, so whatever the checker wrote before its end
  // is still logged. The relay must come before unlink.
  RelayOutput(rec, program, output);
  unlink(output);
  return result;
}

// The message table, in the DLL's file (the event source's message file) and registered in the process
// when the resource type starts. Each text opens with the head of its kind and the three inserts.
#define KELO_DISK_LINES                       \
  u"    Name:  %1%n"                          \
  u"    Server:  %2%n"                        \
  u"    Resource name:  %3%n"                 \
  u"    Resource type:  ZHK Connected Disk%n" \
  u"%n"
#define KELO_ONLINE_HEAD                                      \
  u"Failed to bring the following ZHK network disk online:%n" \
  u"%n" KELO_DISK_LINES
#define KELO_ARBITRATION_HEAD                                               \
  u"Failed to gain ownership of the quorum resource during arbitration.%n" \
  u"%n"                                                                     \
  u"The quorum resource is an ZHK network disk:%n"                          \
  u"%n" KELO_DISK_LINES
#define KELO_NOT_REGISTERED u"Authorization check failed at the server. Check the server's list of registered clients."
#define KELO_OTHER_CONNECTED u"Another computer is connected to the network disk."
#define KELO_NETWORK_FAILURE u"An unexpected network failure occurred whilst attempting to connect to the network disk."
// The fourth and fifth inserts occur in this text alone, and Report passes five strings just for
// the events that use it.
#define KELO_ERROR_CODE u"Error code %4:   %5"
// Report computes an event by adding 0 to 3 to the first one of its kind, so both groups must keep
// their identifiers consecutive and in the same order: not registered, other connected, network
// failure, error.
constexpr zhk::MessageText kConnectedDiskMessages[] = {
    {KELO_ONLINE_NOT_REGISTERED, KELO_ONLINE_HEAD KELO_NOT_REGISTERED},
    {KELO_ONLINE_OTHER_CONNECTED, KELO_ONLINE_HEAD KELO_OTHER_CONNECTED},
    {KELO_ONLINE_NETWORK_FAILURE, KELO_ONLINE_HEAD KELO_NETWORK_FAILURE},
    {KELO_ONLINE_ERROR, KELO_ONLINE_HEAD KELO_ERROR_CODE},
    {KELO_ARBITRATE_NOT_REGISTERED, KELO_ARBITRATION_HEAD KELO_NOT_REGISTERED},
    {KELO_ARBITRATE_OTHER_CONNECTED, KELO_ARBITRATION_HEAD KELO_OTHER_CONNECTED},
    {KELO_ARBITRATE_NETWORK_FAILURE, KELO_ARBITRATION_HEAD KELO_NETWORK_FAILURE},
    {KELO_ARBITRATE_ERROR, KELO_ARBITRATION_HEAD KELO_ERROR_CODE},
};
#undef KELO_DISK_LINES
#undef KELO_ONLINE_HEAD
#undef KELO_ARBITRATION_HEAD
#undef KELO_NOT_REGISTERED
#undef KELO_OTHER_CONNECTED
#undef KELO_NETWORK_FAILURE
#undef KELO_ERROR_CODE
ZHK_MESSAGE_RESOURCE(kConnectedDiskMessages);

DWORD Report(ConnectedDiskResource* rec, ULONG status, bool arbitration) {
  // The two kinds of event run in parallel, so a status picks an offset from the base. For an
  // arbitration refused with kStatusOtherConnected, 0xC0000005 + 1 gives 0xC0000006,
  // KELO_ARBITRATE_OTHER_CONNECTED.
  DWORD base = arbitration ? KELO_ARBITRATE_NOT_REGISTERED : KELO_ONLINE_NOT_REGISTERED;
  DWORD id;
  switch (status) {
    case kStatusNotRegistered:
      id = base;
      break;
    case kStatusOtherConnected:
      id = base + 1;
      break;
    case kStatusNetworkFailure:
      id = base + 2;
      break;
    default:
      id = base + 3;
  }
  // The status is printed as a signed number: 0xC00000C0 appears as -1073741632 in the event.
  std::u16string number = zhk::FromUtf8(std::to_string(LONG(status)));
  std::u16string text;
  WCHAR buffer[1024];
  // No arguments are passed, so inserts within the system's text must be left alone. If the system
  // has no text for the status, the fifth insert stays empty and the event is still written.
  if (DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, status,
                               MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL), buffer, 1024, nullptr)) {
    text.assign(buffer, n);
  }
  // The order must match the inserts %1 to %5 of the message table. The pointers are borrowed from
  // the record and the locals above, which must outlive ReportEventW.
  const WCHAR* strings[5] = {rec->params.DiskName ? rec->params.DiskName : u"",
                             rec->params.ServerName ? rec->params.ServerName : u"", rec->name.c_str(), number.c_str(),
                             text.c_str()};
  WORD count = id == base + 3 ? 5 : 3;
  HANDLE source = RegisterEventSourceW(nullptr, kEventSource);
  if (!source) return GetLastError();
  // The error is taken before DeregisterEventSource, which could overwrite the thread's last
  // error.
  DWORD result = ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, id, nullptr, count, 0, strings, nullptr)
                     ? DWORD(ERROR_SUCCESS)
                     : GetLastError();
  DeregisterEventSource(source);
  return result;
}

}  // namespace

void RegisterMessages() {
  zhk::win32::RegisterMessageTable(kMessageModule,
                                   {std::begin(kConnectedDiskMessages), std::end(kConnectedDiskMessages)});
}

DWORD ReadDebugLevel() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKeloParametersKey, 0, KEY_READ, &key)) return 1;
  DWORD value = 1, type = 0, size = sizeof value;
  // A failed query or a value that is not four bytes long falls back to 1, errors without traces.
  // The reset is needed because the query may have touched the variable.
  if (RegQueryValueExW(key, kDebugLevelValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ||
      size != sizeof value) {
    value = 1;
  }
  RegCloseKey(key);
  return value;
}

DWORD ReportOnlineFailure(ConnectedDiskResource* rec, ULONG status) { return Report(rec, status, false); }
DWORD ReportArbitrationFailure(ConnectedDiskResource* rec, ULONG status) { return Report(rec, status, true); }

DWORD KeloDiskCheckDisk(ConnectedDiskResource* rec, WCHAR letter, PCLUS_WORKER worker) {
  std::u16string drive{letter, u':'};
  std::u16string drive_insert(1, letter);
  DWORD code = 0;
  // A non-zero return means the checker gave no usable exit code: it did not start, was stopped or
  // could not be waited for. Its own verdict is in code.
  if (DWORD e = RunChecker(rec, u"chkntfs", {drive}, worker, &code)) return e;
  Trace(rec->handle, u"KELODiskCheckDisk chkntfs %1: returned %2!u!\n", drive_insert, code);
  if (code == 0) return 0;
  // Exit codes 1 and 2 go on to chkdsk; a higher one fails the volume without a repair attempt.
  if (code != 1 && code != 2) return ERROR_GEN_FAILURE;
  // Dirty: repaired.
  if (DWORD e = RunChecker(rec, u"chkdsk", {u"/f", drive}, worker, &code)) return e;
  Trace(rec->handle, u"KELODiskCheckDisk chkdsk %1: returned %2!u!\n", drive_insert, code);
  // chkdsk exits with 1 when it found errors and fixed them, so that counts as success like 0.
  return code == 0 || code == 1 ? 0 : DWORD(ERROR_GEN_FAILURE);
}

DWORD KeloDiskCheckDisks(ConnectedDiskResource* rec, PCLUS_WORKER worker) {
  _CLIENT_DISK_INFO info{};
  // This failure is a KELO_API status, not a Win32 error, and is passed on unchanged in the same
  // DWORD as the checkers' results.
  if (ULONG s = KeloClientGetServiceInfo(rec->params.ServerName, rec->params.DiskName, &info)) return s;
  DWORD result = 0;
  for (int i = 0; i < 26; ++i) {
    // Bit 0 stands for A: and bit 25 for Z:, so a map of 0x28 has D: and F: checked. An empty map
    // gives 0.
    if (!(info.DriveMap & (1u << i))) continue;
    // A failed volume does not end the loop; the remaining ones are still checked, and a later
    // success does not clear an earlier failure.
    if (DWORD r = KeloDiskCheckDisk(rec, WCHAR(u'A' + i), worker)) result = r;
  }
  return result;
}

bool KeloDiskIsQuorumResource(ConnectedDiskResource* rec) {
  HCLUSTER cluster = OpenCluster(nullptr);
  if (!cluster) {
    // Logged at error level but under the trace bit, so the default debug level of 1 does not show
    // it. The false returned here means "could not tell" as well as "no".
    Log(rec->handle, kDebugTrace, LOG_ERROR, u"KELODiskIsQuorumResource Error opening cluster %1!u!\n", GetLastError());
    return false;
  }
  WCHAR name[260] = {}, device[260] = {};
  DWORD cch_name = 260, cch_device = 260, log_size = 0;
  DWORD e = GetClusterQuorumResource(cluster, name, &cch_name, device, &cch_device, &log_size);
  CloseCluster(cluster);
  if (e) {
    Log(rec->handle, kDebugTrace, LOG_ERROR, u"KELODiskIsQuorumResource Error getting quorum resource info %1!u!\n", e);
    return false;
  }
  // On success cch_name holds the length without the terminator, so the view covers just the name.
  // The comparison is exact, including case.
  if (rec->name != std::u16string_view(name, cch_name)) return false;
  Trace(rec->handle, u"KELODiskIsQuorumResource %1 is the quorum resource\n", rec->name);
  return true;
}

}  // namespace kelocres
