// Status texts, the event log, and the library's string and message tables.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "base/message_resource.h"
#include "base/strings.h"
#include "qlapi/qlapi_internal.h"
#include "win32/errors.h"
#include "win32/eventlog.h"
#include "win32/message.h"
#include "win32/registry.h"

namespace qlapi {
namespace {

// The string table: resource strings 1 to 74.
struct StringResource {
  // Matched against the id that QlGetErrorString takes from kQlErrorStringTable.
  ULONG id;
  std::u16string_view text;
};

#define CRLF u"\r\n"
// Entries are found by comparing ids, so their order carries no meaning, but each id has to stay
// unique because the search stops at the first match. The line end is part of the text and reaches
// the caller's buffer.
constexpr StringResource kStrings[] = {
    {1, u"Velmora Tessivane driver, qldriver.sys, not running. " CRLF u"Check the NT event log."},
    {2, u"Another pool, virtual disk, or snapshot already has this name." CRLF},
    {3, u"System is running low on memory. Stop some processes." CRLF},
    {4, u"There is no pool, virtual disk, or snapshot with this name." CRLF},
    {5, u"Invalid segment size specified." CRLF},
    {6, u"Invalid number of storage units for create pool." CRLF},
    {7, u"Invalid flags argument." CRLF},
    {8, u"Null pointer argument." CRLF},
    {9, u"Invalid resource type argument." CRLF},
    {10, u"Invalid disk capacity argument." CRLF},
    {11, u"These functions are not supported yet." CRLF},
    {12, u"No pools have been created yet." CRLF},
    {13, u"Invalid drive letter specified." CRLF},
    {14, u"Invalid storage unit number." CRLF},
    {15, u"Invalid storage unit id." CRLF},
    {16, u"Buffer is not large enough." CRLF},
    {17, u"Invalid parameter." CRLF},
    {18, u"Invalid resource name." CRLF},
    {19, u"Drive letter is still assigned to a virtual disk or snapshot." CRLF},
    {20, u"Invalid NT event log type." CRLF},
    {21, u"CoCreateGuid call failed." CRLF},
    {22, u"No disk space." CRLF},
    {23, u"Already have maximum number of virtual disks." CRLF},
    {24, u"Name specified is not the name of a pool." CRLF},
    {25, u"Unused error." CRLF},
    {26, u"Already have maximum number of snapshots." CRLF},
    {27, u"Unknown error." CRLF},
    {28, u"Invalid storage unit argument." CRLF},
    {29, u"Dismount of virtual disk or snapshot failed." CRLF},
    {30, u"Virtual disks or snapshots have not been deleted." CRLF},
    {31, u"No pool with this name found." CRLF},
    {32, u"No snapshot with this name found." CRLF},
    {33, u"No virtual disk with this name found." CRLF},
    {34, u"Pool is off-line." CRLF},
    {35, u"No virtual disk or snapshot with this name found." CRLF},
    {36, u"Hard disk failure." CRLF},
    {37, u"System error." CRLF},
    {38, u"No such error code." CRLF},
    {39, u"Internal error." CRLF},
    {40, u"Could not connect to the node." CRLF},
    {41, u"Not connected to a node." CRLF},
    {42, u"Could not find the specified name." CRLF},
    {43, u"The specified name already exists." CRLF},
    {44, u"Error reserving a storage unit." CRLF},
    {45, u"Error releasing a storage unit ." CRLF},
    {46, u"The specified node is not a cluster." CRLF u"      "},
    {47, u"The cluster is not available." CRLF},
    {48, u"The cluster node is offline." CRLF},
    {49, u"Error opening cluster resource." CRLF u" "},
    {50, u"Error creating cluster resource." CRLF},
    {51, u"Error deleting cluster resource." CRLF},
    {52, u"Error setting cluster resource parameters." CRLF},
    {53, u"Error setting cluster resource dependencies." CRLF},
    {54, u"The cluster resource is offline." CRLF},
    {55, u"Error opening cluster group." CRLF},
    {56, u"Error creating cluster group." CRLF},
    {57, u"Error deleting cluster group. " CRLF},
    {58, u"Error setting cluster group parameters." CRLF},
    {59, u"Error moving cluster group. " CRLF},
    {60, u"The cluster group is offline." CRLF},
    {61, u"Disk is in use." CRLF},
    {62, u"Exceeded maximum number of storage units in a pool." CRLF},
    {63, u"Error creating namespace entry." CRLF},
    {64, u"Error deleting namespace entry." CRLF},
    {65, u"Error reading namespace entry." CRLF},
    {66, u"Error updating namespace entry." CRLF},
    {67, u"Error getting namespace entry state." CRLF},
    {68, u"Error setting cluster resource possible owners." CRLF},
    {69, u"Error changing cluster resource state." CRLF},
    {70, u"Error setting cluster group preferred owners." CRLF},
    {71, u"Error enumerating namespace entries." CRLF},
    {72, u"Invalid message ID. Need entry in qlmsg file." CRLF},
    {73, u"Error changing cluster group state." CRLF},
    {74, u"The disk capacity is too large for the segment size of the pool." CRLF},
};

// {string id, status code}, searched in order; the first pair of the code gives the text.
struct ErrorString {
  ULONG id;
  ULONG code;
};
// The pair with id 0 closes the table: QlGetErrorString walks until it meets it, so it has to stay
// last and no earlier pair may use id 0. The id cannot be computed from the code, since 0x20000025
// gives string 38 but 0x20000026 gives string 72. An id used here needs an entry in kStrings,
// otherwise the lookup ends in QL_NO_SUCH_ERROR_CODE.
constexpr ErrorString kQlErrorStringTable[] = {
    {1, 0x20000000},  {2, 0x20000001},  {3, 0x20000002},  {4, 0x20000003},  {5, 0x20000004},
    {6, 0x20000005},  {7, 0x20000006},  {8, 0x20000007},  {9, 0x20000008},  {10, 0x20000009},
    {11, 0x2000000A}, {12, 0x2000000B}, {13, 0x2000000C}, {14, 0x2000000D}, {15, 0x2000000E},
    {16, 0x2000000F}, {17, 0x20000010}, {18, 0x20000011}, {19, 0x20000012}, {20, 0x20000013},
    {21, 0x20000014}, {22, 0x20000015}, {23, 0x20000016}, {24, 0x20000017}, {25, 0x20000018},
    {26, 0x20000019}, {27, 0x2000001A}, {28, 0x2000001B}, {29, 0x2000001C}, {30, 0x2000001D},
    {31, 0x2000001E}, {32, 0x2000001F}, {33, 0x20000020}, {34, 0x20000021}, {35, 0x20000022},
    {36, 0x20000023}, {37, 0x20000024}, {38, 0x20000025}, {72, 0x20000026}, {61, 0x20000027},
    {62, 0x20000028}, {74, 0x20000029}, {39, 0x21000030}, {40, 0x21000031}, {41, 0x21000032},
    {42, 0x21000033}, {43, 0x21000034}, {44, 0x21000035}, {45, 0x21000036}, {63, 0x21000037},
    {64, 0x21000038}, {65, 0x21000039}, {66, 0x2100003A}, {67, 0x2100003B}, {71, 0x2100003C},
    {46, 0x21000040}, {47, 0x21000041}, {48, 0x21000042}, {49, 0x21000043}, {50, 0x21000044},
    {51, 0x21000045}, {52, 0x21000046}, {53, 0x21000047}, {68, 0x21000048}, {54, 0x21000049},
    {69, 0x2100004A}, {55, 0x2100004B}, {56, 0x2100004C}, {57, 0x2100004D}, {58, 0x2100004E},
    {59, 0x2100004F}, {60, 0x21000051}, {70, 0x21000050}, {73, 0x21000052}, {0, 0},
};

// As LoadString: copies at most `room` - 1 characters and the terminator; answers the characters
// copied, 0 when there is no such string.
ULONG QlLoadString(ULONG id, WCHAR* buffer, ULONG room) {
  for (const StringResource& s : kStrings) {
    if (s.id != id) continue;
    // Without this test, room - 1 would wrap around to the largest unsigned value, and the
    // terminator would be written to a buffer that has no room for it.
    if (room == 0) return 0;
    // Keeps one character for the terminator. String 22 is 16 characters long with its line end,
    // so a room of 10 copies 9 of them and puts the terminator at index 9. A room of 1 gives an
    // empty string and the answer 0, the same as for an unknown id.
    ULONG n = ULONG(std::min<size_t>(s.text.size(), room - 1));
    std::memcpy(buffer, s.text.data(), n * sizeof(WCHAR));
    buffer[n] = 0;
    return n;
  }
  return 0;
}

// The event log finds a source by the subkey of its name under the log's own key, so the last
// component has to agree with the source name that events are reported under.
constexpr std::u16string_view kEventMessageKey =
    u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Velmora Tessivane";

// The message table: in the library's file (the event source's message file) and registered in the
// process when the library loads.
constexpr zhk::MessageText kQlMessages[] = {
    {QL_MSG_STARTED, u"Velmora Tessivane %1!s! has been started\r\n"},
    {QL_MSG_TEXT, u"%1!s!\r\n"},
    {1, u"%1!s!\r\n"},  // the command-line tools' events: their text alone
};
ZHK_MESSAGE_RESOURCE(kQlMessages);

// The constructor of the global object runs while the library is being loaded, so the messages are
// registered without any call from the user of the library. The table it passes is constexpr and
// therefore ready before any constructor runs.
struct RegisterMessages {
  RegisterMessages() {
    zhk::win32::RegisterMessageTable(kQlMessageModule, {std::begin(kQlMessages), std::end(kQlMessages)});
  }
} g_register_messages;

// The file of this library, as the loader found it; "" when it cannot be told.
std::u16string LibraryFile() {
  Dl_info info{};
  // dladdr names the loaded object that contains the given address, so the address has to be that
  // of a function in this library. It answers 0 when no object matches.
  if (dladdr(reinterpret_cast<void*>(&QlRegisterEventSource), &info) == 0 || info.dli_fname == nullptr) return u"";
  // The loader may know the file by a relative path or a link, and realpath turns either into an
  // absolute path. With a null second argument it allocates the result, which has to be released
  // with free.
  char* resolved = realpath(info.dli_fname, nullptr);
  if (resolved == nullptr) return u"";
  std::u16string path = zhk::FromUtf8(resolved);
  std::free(resolved);
  return path;
}

}  // namespace
}  // namespace qlapi

using namespace qlapi;

// Works in two steps: the status selects a string id, and QlLoadString copies the text of that id.
// A null or too small buffer is refused before anything is written to it; after that, a failure
// leaves an empty string. Status 0 has no text and is answered like an unknown code. For example,
// 0x20000027 selects id 61, and the buffer receives "Disk is in use." with its line end.
ULONG QlGetErrorString(ULONG status, WCHAR* buffer, ULONG length) {
  if (buffer == nullptr) return QL_NULL_POINTER;
  if (length < QL_ERROR_STRING_ROOM) return QL_BUFFER_TOO_SMALL;
  buffer[0] = 0;
  if (status == 0) return QL_NO_SUCH_ERROR_CODE;
  for (const ErrorString* e = kQlErrorStringTable; e->id != 0; ++e) {
    if (e->code != status) continue;
    // The copied length is used only to tell whether there was a text; the caller gets a status,
    // not a count.
    return QlLoadString(e->id, buffer, length) == 0 ? QL_NO_SUCH_ERROR_CODE : 0;
  }
  return QL_NO_SUCH_ERROR_CODE;
}

// Writes one event with `text` as its single insert. Refused arguments give the library's own
// codes, while failures of the event log calls give the value of GetLastError.
ULONG QlNTEventLogging(ULONG event_type, ULONG event_id, const char* text) {
  // Only the low 16 bits count, as in the WORD passed to ReportEventA, so 0x00010004 is accepted
  // as type 4. Exactly one type has to be given: 1 | 2 makes 3, which matches no case.
  switch (event_type & 0xFFFF) {
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_INFORMATION_TYPE:
    case EVENTLOG_AUDIT_SUCCESS:
    case EVENTLOG_AUDIT_FAILURE:
      break;
    default:
      return QL_BAD_EVENT_TYPE;
  }
  // Tested before the source is opened, so this return has no handle to release.
  if (event_id == 0) return QL_BAD_MESSAGE_ID;
  HANDLE source = RegisterEventSourceA(nullptr, kQlEventSource);
  if (source == nullptr) return GetLastError();
  // One string, matching the count of 1 in the call below; it takes the place of %1 in the message
  // that event_id selects.
  const char* strings[] = {text};
  ULONG result = ERROR_SUCCESS;
  if (!ReportEventA(source, WORD(event_type & 0xFFFF), 0, event_id, nullptr, 1, 0, strings, nullptr)) {
    // Read at once, because the deregistration below may replace the last error.
    result = GetLastError();
  }
  // The source is released whether or not the report succeeded. A failure here is returned only
  // when there is no earlier one, so the first failure is the answer.
  if (!DeregisterEventSource(source) && result == ERROR_SUCCESS) result = GetLastError();
  return result;
}

// Creates the source's key, or opens it when it exists, and writes its two values. Calling it
// again writes the same values anew. The result is the first registry error, or 0.
ULONG QlRegisterEventSource(void) {
  HKEY key = nullptr;
  // The registry call needs a terminated string, which a string_view does not promise, hence the
  // copy.
  std::u16string path(kEventMessageKey);
  LONG error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (error != ERROR_SUCCESS) return ULONG(error);
  // The library's own file, where the event viewer reads its texts (its module name when the file
  // cannot be told).
  std::u16string file = LibraryFile();
  if (file.empty()) file = kQlMessageModule;
  // The size is in bytes and includes the terminator: a path of 20 characters is stored as (20 +
  // 1) * 2 = 42 bytes.
  error = RegSetValueExW(key, u"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                         DWORD((file.size() + 1) * sizeof(WCHAR)));
  // A bit mask: 1 | 2 | 4 = 7.
  DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // Skipped after a failed first write, so that `error` keeps that failure. The key is closed on
  // both paths.
  if (error == ERROR_SUCCESS) {
    error = RegSetValueExW(key, u"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  RegCloseKey(key);
  return ULONG(error);
}
