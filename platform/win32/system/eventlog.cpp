// Event sources and their records in the node's event log.
#include "win32/eventlog.h"

#include "base/strings.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/message.h"
#include "win32/module.h"
#include "win32/sysinfo.h"

namespace zhk::win32 {
namespace {

// The object behind an event source handle. Register fills both fields before the handle exists.
// `store` is a plain pointer that this type does not release, while `name` is its own copy of the
// source's name.
struct EventSource final : HandleObject {
  const char* KindName() const override { return "EventSource"; }
  registry::Store* store = nullptr;
  std::u16string name;
};

// An empty name counts as local, and so does one that is nothing but the two leading backslashes.
// "\\NODE" is compared as "NODE", without regard to case.
bool IsLocalServer(const std::u16string& server) {
  std::u16string name = server;
  if (name.rfind(u"\\\\", 0) == 0) name = name.substr(2);
  return name.empty() || EqualNoCase(name, LocalComputerName());
}

// Checks run in the order source, server, store, and the first to fail sets the last error. The
// name is not looked up in the registry here, so a source without a key still gets a handle.
HANDLE Register(const std::u16string& server, const std::u16string& source) {
  if (source.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!IsLocalServer(server)) {
    SetLastError(ERROR_BAD_NETPATH);
    return nullptr;
  }
  registry::Store* store = registry::NodeStore();
  if (store == nullptr) {
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return nullptr;
  }
  auto object = std::make_shared<EventSource>();
  object->store = store;
  object->name = source;
  return InsertHandle(std::move(object));
}

// The type must equal one of these values exactly; it is not treated as a mask, so combined flags
// are not split up.
bool ValidType(WORD type) {
  switch (type) {
    case EVENTLOG_SUCCESS: case EVENTLOG_ERROR_TYPE: case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_INFORMATION_TYPE: case EVENTLOG_AUDIT_SUCCESS: case EVENTLOG_AUDIT_FAILURE:
      return true;
    default:
      return false;
  }
}

// Common body of ReportEventW and ReportEventA. The record is built completely before AppendEvent,
// so a bad string anywhere in the list means that nothing is written.
template <class Char>
BOOL Report(HANDLE handle, WORD type, WORD category, DWORD event_id, WORD num_strings, DWORD data_size,
            const Char** strings, const void* raw_data) {
  auto source = ReferenceHandleAs<EventSource>(handle);
  if (source == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (!ValidType(type) || num_strings > kMaxEventStrings || data_size > kMaxEventData ||
      (num_strings > 0 && strings == nullptr) || (data_size > 0 && raw_data == nullptr)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  registry::EventRecord event;
  event.source = source->name;
  event.type = type;
  event.category = category;
  event.event_id = event_id;
  for (WORD i = 0; i < num_strings; ++i) {
    if (strings[i] == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    std::u16string text;
    if constexpr (sizeof(Char) == 1) {
      text = FromAnsi(strings[i]);
    } else {
      // The length is measured up to one unit past the limit, so an overlong string fails the
      // check below instead of being cut silently.
      text = std::u16string(strings[i], WideLength(strings[i], kMaxEventStringLength + 1));
    }
    if (text.size() > kMaxEventStringLength) return Fail(ERROR_INVALID_PARAMETER);
    event.strings.push_back(std::move(text));
  }
  const auto* bytes = static_cast<const std::uint8_t*>(raw_data);
  if (data_size > 0) event.data.assign(bytes, bytes + data_size);
  // A negative result is the store's failure, which callers see as ERROR_WRITE_FAULT.
  if (source->store->AppendEvent(event) < 0) return Fail(ERROR_WRITE_FAULT);
  return TRUE;
}

// Null becomes an empty string, so in Register a null server means this computer and a null source
// is refused.
std::u16string Wide(const char16_t* s) { return s ? std::u16string(s) : std::u16string(); }
std::u16string Wide(const char* s) { return s ? FromAnsi(s) : std::u16string(); }

}  // namespace

// Each step runs only if the one before succeeded, and the first error is returned. Nothing is
// rolled back: a failed SetValue leaves the key in place.
DWORD DescribeSystemEventSource(registry::Store& store, std::u16string_view source, const std::u16string& message_file) {
  registry::KeyId key;
  DWORD e = store.CreateKey(registry::kRegistryKey,
                            u"MACHINE\\" + std::u16string(kEventLogSystemKey) + u"\\" + std::u16string(source), &key);
  if (e == ERROR_SUCCESS) e = store.SetValue(key, u"EventMessageFile", registry::Value::ExpandSz(message_file));
  if (e == ERROR_SUCCESS) e = store.SetValue(key, u"TypesSupported", registry::Value::Dword(7));
  return e;
}

// Without a store the list is empty, which a caller cannot tell from having no events.
std::vector<registry::EventRecord> ReadNodeEvents(std::int64_t after_record) {
  registry::Store* store = registry::NodeStore();
  if (store == nullptr) return {};
  return store->ReadEvents(after_record);
}

// The application log's key is tried before the system log's. The first one with a readable
// EventMessageFile decides: if none of its files has the message, the result is false and the
// other log is not consulted.
bool FormatEventMessage(const registry::EventRecord& event, std::u16string* text) {
  registry::Store* store = registry::NodeStore();
  if (store == nullptr) return false;
  registry::KeyId machine = 0;
  if (store->RootKey(registry::Root::LocalMachine, &machine) != ERROR_SUCCESS) return false;
  for (const char16_t* log : {kEventLogApplicationKey, kEventLogSystemKey}) {
    registry::KeyId key = 0;
    registry::Value value;
    std::u16string files;
    if (store->OpenKey(machine, std::u16string(log) + u"\\" + event.source, &key) != ERROR_SUCCESS ||
        store->GetValue(key, u"EventMessageFile", &value) != ERROR_SUCCESS || !value.AsString(&files)) {
      continue;
    }
    // One or more files, separated by ';': the first that has the message gives it.
    for (std::size_t begin = 0; begin <= files.size();) {
      std::size_t end = files.find(u';', begin);
      if (end == std::u16string::npos) end = files.size();
      const std::u16string file = files.substr(begin, end - begin);
      // Stepping past the separator also ends the loop: for "a.dll;b.dll" (11 units) `begin` goes
      // 0, 6, 12, and 12 exceeds the size. A trailing ';' yields one empty piece, skipped below.
      begin = end + 1;
      if (file.empty()) continue;
      // A table this process registered itself (a module it loaded), else the file read as data.
      std::u16string message;
      const std::size_t slash = file.find_last_of(u"\\/");
      // Registered modules are looked up by bare file name, whereas the load below uses the path
      // as written. That load also happens when a registered module lacks this event's message.
      HMODULE module = FindMessageModule(slash == std::u16string::npos ? file : file.substr(slash + 1));
      if (module == nullptr || !LookupMessage(module, event.event_id, &message)) {
        module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        if (module == nullptr || !LookupMessage(module, event.event_id, &message)) continue;
      }
      FormatArgs args(event.strings.begin(), event.strings.end());
      return FormatInserts(message, &args, false, 0, text) == ERROR_SUCCESS;
    }
    return false;
  }
  return false;
}

// Always gives some text: when no message can be formatted, a fixed sentence carries the source,
// the id and the raw strings.
std::u16string EventDescription(const registry::EventRecord& event) {
  std::u16string text;
  if (FormatEventMessage(event, &text)) return text;
  // Only the low 16 bits of the id are shown, so 0xC0000007 appears as 7. The assignment also
  // discards anything a failed attempt left in `text`.
  text = u"The description for Event ID ( " + FromUtf8(std::to_string(event.event_id & 0xFFFF)) + u" ) in Source ( " +
         event.source + u" ) could not be found.";
  if (!event.strings.empty()) {
    text += u" It contains the following insertion string(s): ";
    for (std::size_t i = 0; i < event.strings.size(); ++i) text += (i ? u", " : u"") + event.strings[i];
    text += u".";
  }
  return text;
}

}  // namespace zhk::win32

using namespace zhk::win32;

HANDLE RegisterEventSourceW(const WCHAR* server, const WCHAR* source) { return Register(Wide(server), Wide(source)); }
HANDLE RegisterEventSourceA(const char* server, const char* source) { return Register(Wide(server), Wide(source)); }

// The kind is checked first, so a handle to another sort of object is refused rather than closed.
BOOL DeregisterEventSource(HANDLE source) {
  if (ReferenceHandleAs<EventSource>(source) == nullptr) return Fail(ERROR_INVALID_HANDLE);
  return CloseHandle(source);
}

// The unnamed pointer parameter is accepted and ignored; nothing of it reaches the record.
BOOL ReportEventW(HANDLE source, WORD type, WORD category, DWORD event_id, const void*, WORD num_strings,
                  DWORD data_size, const WCHAR** strings, const void* raw_data) {
  return Report(source, type, category, event_id, num_strings, data_size, strings, raw_data);
}

BOOL ReportEventA(HANDLE source, WORD type, WORD category, DWORD event_id, const void*, WORD num_strings,
                  DWORD data_size, const char** strings, const void* raw_data) {
  return Report(source, type, category, event_id, num_strings, data_size, strings, raw_data);
}
