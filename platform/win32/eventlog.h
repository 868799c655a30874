// The event log API over the node's event log (registry/store.h: Store::AppendEvent / ReadEvents).
//
// RegisterEventSource answers a handle (closed by DeregisterEventSource, or CloseHandle) that writes
// under one source name; ReportEvent appends one record {time, source, type, category, id, strings,
// raw data}. The user SID is not kept. Only the local computer's log exists: a server name other than
// null, empty or this computer's name answers ERROR_BAD_NETPATH. A process without a node store cannot
// register a source (ERROR_SERVICE_NOT_ACTIVE, as when the log service is not running).
//
// Sources are described, as on the platform, under HKEY_LOCAL_MACHINE
// "SYSTEM\CurrentControlSet\Services\EventLog\Application\<source>" (programs) or "...\System\<source>"
// (drivers) by the value "EventMessageFile": one message file or several separated by ';'. The node has
// one log; a source is looked for under Application, then System. FormatEventMessage takes the message of
// the entry's id from the first file that has it: a table this process registered under the file's last
// path component (a module it loaded, win32/message.h), else the file read as data (win32/module.h,
// LoadLibraryExW with LOAD_LIBRARY_AS_DATAFILE), as an event viewer reads other programs' texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/types.h"
#include "registry/store.h"

constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

HANDLE RegisterEventSourceW(const WCHAR* server, const WCHAR* source);
HANDLE RegisterEventSourceA(const char* server, const char* source);
BOOL DeregisterEventSource(HANDLE source);

// FALSE with ERROR_INVALID_HANDLE for a handle that is not an event source, ERROR_INVALID_PARAMETER
// for an unknown type, missing strings or data, or more than kMaxEventStrings strings or
// kMaxEventData bytes of data; ERROR_WRITE_FAULT when the log could not be written.
BOOL ReportEventW(HANDLE source, WORD type, WORD category, DWORD event_id, const void* user_sid,
                  WORD num_strings, DWORD data_size, const WCHAR** strings, const void* raw_data);
BOOL ReportEventA(HANDLE source, WORD type, WORD category, DWORD event_id, const void* user_sid,
                  WORD num_strings, DWORD data_size, const char** strings, const void* raw_data);

namespace zhk::win32 {

constexpr WORD kMaxEventStrings = 256;
constexpr DWORD kMaxEventData = 0x10000;
constexpr std::size_t kMaxEventStringLength = 32767;

inline constexpr const char16_t* kEventLogApplicationKey =
    u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
inline constexpr const char16_t* kEventLogSystemKey = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\System";

// Describes the event source `source` under kEventLogSystemKey in `store`: its texts are the messages
// of `message_file` (types error, warning and information). ERROR_SUCCESS or the store's error.
DWORD DescribeSystemEventSource(registry::Store& store, std::u16string_view source, const std::u16string& message_file);

// The node's event log records above `after_record`, oldest first (empty without a node store).
std::vector<registry::EventRecord> ReadNodeEvents(std::int64_t after_record = 0);

// The text of an entry: its source's message file's message `event_id` with the entry's strings as
// %1, %2, ... False when the source, its message file or the message is unknown, or the inserts do
// not fit the strings.
bool FormatEventMessage(const registry::EventRecord& event, std::u16string* text);

// What an event viewer shows of an entry: its text as above, or, when its source, message file or
// message is unknown, "The description for Event ID ( N ) in Source ( S ) could not be found. It contains
// the following insertion string(s): a, b." (N the low 16 bits of the id; the last sentence only when
// the entry has strings).
std::u16string EventDescription(const registry::EventRecord& event);

}  // namespace zhk::win32
