// The network job scheduling API: client side, over the Schedule service's interface.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/strings.h"
#include "base/winerror.h"
#include "rpc/client.h"
#include "rpc/coding.h"
#include "rpc/endpoint.h"
#include "sched/atsvc.h"
#include "sched/job.h"
#include "sched/sched_client.h"
#include "sched/sched_rpc.h"

namespace zhk::sched {
namespace {

// Client half of the job scheduling calls: each request opens its own binding to the named node's
// service, makes one remote call on it and frees it, so no connection state is shared between
// requests. Bind turns the server name into a binding, Call runs the stub on it, and CallStatus
// turns RPC failures into the network API's codes. The enumeration and single-job queries then
// repack what came back into one heap block that the caller releases with NetApiBufferFree.
struct BindingFree {
  void operator()(RpcBindingObject* b) const {
    // RpcBindingFree takes the handle's address and clears it, so it gets a local copy.
    RPC_BINDING_HANDLE h = b;
    RpcBindingFree(&h);
  }
};

// The status of a failed call: a node whose service does not answer has not started it.
NET_API_STATUS CallStatus(ULONG status) {
  switch (status) {
    case RPC_S_SERVER_UNAVAILABLE:
    case RPC_S_NOT_LISTENING:
    // This status promises that the call did not execute. RPC_S_CALL_FAILED makes no such promise,
    // so it falls to the default and reaches the caller unchanged.
    case RPC_S_CALL_FAILED_DNE:
    case RPC_S_UNKNOWN_IF:
      return NERR_ServiceNotInstalled;
    case RPC_S_INVALID_NET_ADDR:
    case RPC_S_INVALID_STRING_BINDING:
      return ERROR_BAD_NETPATH;
    default:
      return status;
  }
}

// The Schedule service's end point on the node named by `server` (NULL, "", "NAME" or "\\NAME").
NET_API_STATUS Bind(const WCHAR* server, std::unique_ptr<RpcBindingObject, BindingFree>* binding) {
  std::u16string name = server ? std::u16string(server, WideLength(server, 64)) : u"";
  // "\\NODEB" and "NODEB" both become "NODEB". An empty name skips the validity check and is
  // composed as it is.
  if (name.starts_with(u"\\\\")) name = name.substr(2);
  if (!name.empty() && !zhk::rpc::ValidNodeName(name)) return ERROR_BAD_NETPATH;
  RPC_WSTR text = nullptr;
  RPC_STATUS s = RpcStringBindingComposeW(nullptr, u"ncacn_np", name.c_str(), kSchedEndpoint, nullptr, &text);
  if (s != RPC_S_OK) return CallStatus(ULONG(s));
  RPC_BINDING_HANDLE h = nullptr;
  s = RpcBindingFromStringBindingW(text, &h);
  // Freed before the status is looked at, so the string is released on both paths.
  RpcStringFreeW(&text);
  if (s != RPC_S_OK) return CallStatus(ULONG(s));
  binding->reset(h);
  return NERR_Success;
}

// Runs f on a fresh binding that lives until f returns. The guard turns an RPC exception thrown by
// the stub into a status, so binding failures and call failures come back the same way.
template <class F>
NET_API_STATUS Call(const WCHAR* server, F&& f) {
  std::unique_ptr<RpcBindingObject, BindingFree> binding;
  if (NET_API_STATUS s = Bind(server, &binding); s != NERR_Success) return s;
  return CallStatus(RpcExceptionGuard([&] { return f(binding.get()); }));
}

// The limit is one unit above the longest command, so a command that is too long gives a length
// the caller can refuse. A null command counts as empty.
size_t CommandLength(const WCHAR* command) { return command ? WideLength(command, kMaxCommandUnits + 1) : 0; }

}  // namespace

NET_API_STATUS TestClockAdvance(const WCHAR* server, int64_t time, std::vector<RunResultWire>* results) {
  std::vector<RunResultWire> room(kMaxRunResults);
  DWORD count = 0;
  NET_API_STATUS s = Call(server, [&](handle_t h) {
    return SchTestClockAdvance(h, time, room.data(), LONG(room.size()), &count);
  });
  // The count comes from the other side, so it is capped at the room that was offered.
  if (s == NERR_Success) room.resize(std::min<size_t>(count, room.size()));
  if (results) *results = s == NERR_Success ? room : std::vector<RunResultWire>{};
  return s;
}

NET_API_STATUS TestClockSet(const WCHAR* server, int64_t time) {
  return Call(server, [&](handle_t h) { return SchTestClockSet(h, time); });
}

NET_API_STATUS TestClockGet(const WCHAR* server, int64_t* time) {
  return Call(server, [&](handle_t h) { return SchTestClockGet(h, time); });
}

// The command is written only on success; a null command pointer means the caller does not want
// it.
NET_API_STATUS JobState(const WCHAR* server, DWORD job_id, JobStateWire* state, std::u16string* command) {
  std::vector<WCHAR> text(kMaxCommandUnits);
  DWORD length = 0;
  NET_API_STATUS s = Call(server, [&](handle_t h) {
    return SchJobGetInfo(h, job_id, state, text.data(), LONG(text.size()), &length);
  });
  if (s == NERR_Success && command) command->assign(text.data(), std::min<size_t>(length, text.size()));
  return s;
}

}  // namespace zhk::sched

using namespace zhk::sched;

NET_API_STATUS NetScheduleJobAdd(const WCHAR* server, LPBYTE buffer, DWORD* job_id) {
  if (!buffer || !job_id) return ERROR_INVALID_PARAMETER;
  const AT_INFO* info = reinterpret_cast<const AT_INFO*>(buffer);
  size_t n = CommandLength(info->Command);
  // The time must lie below kDayMs, and is checked before it is narrowed to 32 bits below; a
  // larger value could otherwise wrap into range.
  if (n == 0 || n > kMaxCommandUnits || info->JobTime >= kDayMs) return ERROR_INVALID_PARAMETER;
  AtInfoWire wire{uint32_t(info->JobTime), info->DaysOfMonth, info->DaysOfWeek, info->Flags, 0};
  return Call(server, [&](handle_t h) { return SchJobAdd(h, wire, info->Command, LONG(n), job_id); });
}

NET_API_STATUS NetScheduleJobDel(const WCHAR* server, DWORD min_job_id, DWORD max_job_id) {
  return Call(server, [&](handle_t h) { return SchJobDel(h, min_job_id, max_job_id); });
}

NET_API_STATUS NetScheduleJobEnum(const WCHAR* server, LPBYTE* buffer, DWORD prefered_maximum_length,
                                  DWORD* entries_read, DWORD* total_entries, DWORD* resume_handle) {
  if (!buffer || !entries_read || !total_entries) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  *entries_read = *total_entries = 0;
  DWORD resume = resume_handle ? *resume_handle : 0;
  std::vector<UCHAR> bytes(kMaxEnumBytes);
  DWORD used = 0, read = 0, total = 0;
  NET_API_STATUS s = Call(server, [&](handle_t h) {
    return SchJobEnum(h, prefered_maximum_length, &resume, bytes.data(), LONG(bytes.size()), &used, &read, &total);
  });
  // ERROR_MORE_DATA still carries entries, so it goes on to the unpacking and is returned at the
  // end.
  if (s != NERR_Success && s != ERROR_MORE_DATA) return s;
  if (used > bytes.size()) return RPC_X_BAD_STUB_DATA;
  // Unpack the entries into one buffer: the AT_ENUM array, then the commands.
  struct Entry {
    AT_ENUM e;
    std::u16string command;
  };
  std::vector<Entry> entries;
  zhk::rpc::Decoder d(bytes.data(), used);
  for (DWORD i = 0; i < read; ++i) {
    Entry x{};
    uint16_t units = 0;
    uint32_t job_time = 0;
    // The length is checked before the resize, so a malformed reply cannot ask for a huge string.
    // Any decoding failure returns with the caller's buffer null, its counts zero and its resume
    // handle untouched.
    if (!d.GetU32("JobId", &x.e.JobId) || !d.GetU32("JobTime", &job_time) ||
        !d.GetU32("DaysOfMonth", &x.e.DaysOfMonth) || !d.GetU8("DaysOfWeek", &x.e.DaysOfWeek) ||
        !d.GetU8("Flags", &x.e.Flags) || !d.GetU16("CommandLength", &units) || units > kMaxCommandUnits) {
      return RPC_X_BAD_STUB_DATA;
    }
    x.e.JobTime = job_time;
    x.command.resize(units);
    if (!d.GetUnits("Command", x.command.data(), units)) return RPC_X_BAD_STUB_DATA;
    entries.push_back(std::move(x));
  }
  if (!d.Finish()) return RPC_X_BAD_STUB_DATA;
  size_t size = entries.size() * sizeof(AT_ENUM);
  // Two bytes a unit plus a terminator: commands of 1 and 3 units add 4 + 8 = 12 bytes after the
  // array.
  for (const Entry& x : entries) size += 2 * (x.command.size() + 1);
  if (!entries.empty()) {
    auto* out = static_cast<uint8_t*>(std::calloc(1, size));
    if (!out) return ERROR_NOT_ENOUGH_MEMORY;
    auto* array = reinterpret_cast<AT_ENUM*>(out);
    // The text follows the structures, which need the stricter alignment. The zeroed block already
    // holds each terminator, so only the units are copied.
    auto* text = reinterpret_cast<WCHAR*>(out + entries.size() * sizeof(AT_ENUM));
    for (size_t i = 0; i < entries.size(); ++i) {
      array[i] = entries[i].e;
      array[i].Command = text;
      std::memcpy(text, entries[i].command.data(), 2 * entries[i].command.size());
      text += entries[i].command.size() + 1;
    }
    *buffer = out;
  }
  *entries_read = DWORD(entries.size());
  *total_entries = total;
  if (resume_handle) *resume_handle = resume;
  return s;
}

NET_API_STATUS NetScheduleJobGetInfo(const WCHAR* server, DWORD job_id, LPBYTE* buffer) {
  if (!buffer) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  JobStateWire state{};
  std::u16string command;
  NET_API_STATUS s = JobState(server, job_id, &state, &command);
  if (s != NERR_Success) return s;
  // Same single-block layout as the enumeration: the structure, then its command, terminated by
  // the zero fill.
  auto* out = static_cast<uint8_t*>(std::calloc(1, sizeof(AT_INFO) + 2 * (command.size() + 1)));
  if (!out) return ERROR_NOT_ENOUGH_MEMORY;
  auto* info = reinterpret_cast<AT_INFO*>(out);
  info->JobTime = state.job_time;
  info->DaysOfMonth = state.days_of_month;
  info->DaysOfWeek = state.days_of_week;
  info->Flags = state.flags;
  info->Command = reinterpret_cast<WCHAR*>(out + sizeof(AT_INFO));
  std::memcpy(info->Command, command.data(), 2 * command.size());
  *buffer = out;
  return NERR_Success;
}

// Pairs with the calloc calls above. Command pointers lead into the same block and must not be
// freed separately; null is accepted.
NET_API_STATUS NetApiBufferFree(void* buffer) {
  std::free(buffer);
  return NERR_Success;
}
