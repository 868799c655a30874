/*
 * Wraps the scheduler's remote procedures as methods that take UTF-8 strings and return error
 * codes. Bind has to succeed first, and Logon then supplies the token that the inventory,
 * schedule, launch and run-change calls present. The machine, polling, reporting and test calls go
 * without a token. Calls of fixed size pass through Call, while encoded answers of unknown length
 * pass through Fetch and are then decoded.
 */
#include "jobsched/client.h"

#include <sodium.h>

#include "base/strings.h"
#include "base/winerror.h"
#include "jobsched/jobsched_rpc.h"
#include "rpc/client.h"
#include "rpc/endpoint.h"

namespace zhk::jobsched {

// RpcBindingFree takes the address of a handle and sets it to null, so it is given a local copy.
void SchedulerClient::BindingFree::operator()(RpcBindingObject* b) const {
  RPC_BINDING_HANDLE h = b;
  RpcBindingFree(&h);
}

SchedulerClient::SchedulerClient() = default;

// sodium_memzero is not optimised away, as a plain memset just before the object's end could be.
SchedulerClient::~SchedulerClient() { sodium_memzero(token_.bytes, sizeof token_.bytes); }

DWORD SchedulerClient::Bind(const std::string& node) {
  // The old binding goes before the name is checked, so after a failed Bind the object is unbound
  // and its calls return ERROR_INVALID_HANDLE. node_ changes only on success.
  binding_.reset();
  logged_on_ = false;
  std::u16string name = FromUtf8(node);
  if (!name.empty() && !zhk::rpc::ValidNodeName(name)) return ERROR_BAD_NETPATH;
  RPC_WSTR text = nullptr;
  RPC_STATUS s = RpcStringBindingComposeW(nullptr, u"ncacn_np", name.c_str(), kJobSchedEndpoint, nullptr, &text);
  if (s != RPC_S_OK) return DWORD(s);
  RPC_BINDING_HANDLE h = nullptr;
  s = RpcBindingFromStringBindingW(text, &h);
  // Freed before the status is tested, so the failure path does not leak the string.
  RpcStringFreeW(&text);
  if (s != RPC_S_OK) return DWORD(s);
  binding_.reset(h);
  node_ = node;
  return ERROR_SUCCESS;
}

template <class F>
DWORD SchedulerClient::Call(F&& f) {
  if (!binding_) return ERROR_INVALID_HANDLE;
  return RpcExceptionGuard([&] { return f(binding_.get()); });
}

// Calls f(handle, buffer, room, used) with a buffer that grows to the size the server names.
template <class F>
DWORD SchedulerClient::Fetch(F&& f, std::vector<uint8_t>* bytes) {
  // If the answer needs 10000 bytes, the first call returns ERROR_MORE_DATA with used = 10000, and
  // the second runs with a buffer of that size.
  bytes->assign(4096, 0);
  for (int tries = 0; tries < 4; ++tries) {
    DWORD used = 0;
    DWORD e = Call([&](handle_t h) { return f(h, bytes->data(), LONG(bytes->size()), &used); });
    // Asks again only if the named size is larger than the buffer and within kMaxAnswerBytes. This
    // bounds what a server can make the client allocate and avoids repeating a call that cannot do
    // better.
    if (e == ERROR_MORE_DATA && used > bytes->size() && used <= kMaxAnswerBytes) {
      bytes->assign(used, 0);
      continue;
    }
    // Cuts the buffer to the bytes filled, so the decoder does not see the zero padding; the
    // minimum keeps a too large count from growing it.
    if (e == ERROR_SUCCESS) bytes->resize(std::min<size_t>(used, bytes->size()));
    return e;
  }
  // Reached when the answer outgrew the buffer on all four tries, for instance because it kept
  // growing between calls.
  return ERROR_MORE_DATA;
}

DWORD SchedulerClient::Logon(const std::string& account, const std::string& password, Account* rights) {
  std::u16string a = FromUtf8(account), p = FromUtf8(password);
  AccountWire wire{};
  SessionToken t{};
  DWORD e = Call([&](handle_t h) { return JsLogon(h, a.c_str(), p.c_str(), &t, &wire); });
  // Wipes the UTF-16 copy before the result is tested, so a refused logon clears it too. The
  // caller's own string is untouched.
  sodium_memzero(p.data(), p.size() * sizeof(char16_t));
  if (e != ERROR_SUCCESS) return e;
  // Stored only after success, so a failed logon leaves an earlier session as it was.
  token_ = t;
  logged_on_ = true;
  if (rights) *rights = Account{account, wire.may_create != 0, wire.may_launch != 0};
  return ERROR_SUCCESS;
}

DWORD SchedulerClient::Logoff() {
  DWORD e = Call([&](handle_t h) { return JsLogoff(h, token_); });
  // Cleared whatever the server answered, so logged_on() is false even if the call failed.
  logged_on_ = false;
  return e;
}

DWORD SchedulerClient::GetInventory(Inventory* inventory) {
  std::vector<uint8_t> bytes;
  DWORD e = Fetch([&](handle_t h, UCHAR* b, LONG room, DWORD* used) { return JsGetInventory(h, token_, b, room, used); },
                  &bytes);
  if (e) return e;
  // ERROR_INVALID_DATA means that the call worked but its bytes could not be decoded.
  return DecodeInventory(bytes.data(), bytes.size(), inventory) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

DWORD SchedulerClient::ListSchedules(std::vector<std::string>* names) {
  std::vector<uint8_t> bytes;
  DWORD e = Fetch([&](handle_t h, UCHAR* b, LONG room, DWORD* used) { return JsListSchedules(h, token_, b, room, used); },
                  &bytes);
  if (e) return e;
  return DecodeNames(bytes.data(), bytes.size(), names) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

DWORD SchedulerClient::OpenSchedule(const std::string& name, Schedule* schedule) {
  std::u16string n = FromUtf8(name);
  std::vector<uint8_t> bytes;
  DWORD e = Fetch(
      [&](handle_t h, UCHAR* b, LONG room, DWORD* used) { return JsOpenSchedule(h, token_, n.c_str(), b, room, used); },
      &bytes);
  if (e) return e;
  // The decoder's reason is dropped here; the caller sees only the error code.
  std::string why;
  return DecodeSchedule(bytes.data(), bytes.size(), schedule, &why) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

DWORD SchedulerClient::ReserveProcessId(int32_t* id) {
  // Received in a local, so that the caller gets 0 on failure and not a half-made id.
  LONG v = 0;
  DWORD e = Call([&](handle_t h) { return JsReserveProcessId(h, token_, &v); });
  *id = e ? 0 : v;
  return e;
}

DWORD SchedulerClient::SaveSchedule(const Schedule& schedule, bool overwrite, uint64_t* version) {
  std::vector<uint8_t> bytes = EncodeSchedule(schedule);
  // Checked before anything is sent. The limit is the one Fetch sets for answers.
  if (bytes.size() > kMaxAnswerBytes) return ERROR_INVALID_PARAMETER;
  ULONGLONG v = 0;
  DWORD e = Call([&](handle_t h) {
    return JsSaveSchedule(h, token_, bytes.data(), LONG(bytes.size()), overwrite ? 1u : 0u, &v);
  });
  *version = e ? 0 : v;
  return e;
}

DWORD SchedulerClient::RegisterMachine(const std::string& machine) {
  std::u16string m = FromUtf8(machine);
  return Call([&](handle_t h) { return JsRegisterMachine(h, m.c_str()); });
}

DWORD SchedulerClient::LaunchSchedule(const std::string& schedule, uint64_t* launch) {
  std::u16string n = FromUtf8(schedule);
  ULONGLONG v = 0;
  DWORD e = Call([&](handle_t h) { return JsLaunchSchedule(h, token_, n.c_str(), &v); });
  *launch = e ? 0 : v;
  return e;
}

DWORD SchedulerClient::PollWork(const std::string& machine, Work* work) {
  std::u16string m = FromUtf8(machine);
  std::vector<uint8_t> bytes;
  // If the work does not fit the first buffer, JsPollWork is called more than once within this one
  // poll.
  DWORD e = Fetch([&](handle_t h, UCHAR* b, LONG room, DWORD* used) { return JsPollWork(h, m.c_str(), b, room, used); },
                  &bytes);
  if (e) return e;
  return DecodeWork(bytes.data(), bytes.size(), work) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

DWORD SchedulerClient::ReportRun(const std::string& machine, int64_t run, int32_t exit_code, bool start_error) {
  std::u16string m = FromUtf8(machine);
  // The run id travels as an unsigned number with the same bits. With start_error set, the agent
  // passes the error that prevented the start as exit_code.
  return Call([&](handle_t h) { return JsReportRun(h, m.c_str(), ULONGLONG(run), LONG(exit_code), start_error ? 1u : 0u); });
}

DWORD SchedulerClient::RunChanges(const std::string& schedule, uint64_t* changes, bool* active) {
  std::u16string n = FromUtf8(schedule);
  ULONGLONG c = 0;
  DWORD a = 0;
  // Both outputs are written even on failure, so test the returned code first: active being false
  // after an error does not show that no run is going.
  DWORD e = Call([&](handle_t h) { return JsRunChanges(h, token_, n.c_str(), &c, &a); });
  *changes = c;
  *active = a != 0;
  return e;
}

DWORD SchedulerClient::TestClock(DWORD operation, int64_t time, int64_t* now) {
  // Starts at 0, which is what the caller gets if the call fails before the server sets a time.
  LONGLONG n = 0;
  DWORD e = Call([&](handle_t h) { return JsTestClock(h, operation, time, &n); });
  *now = n;
  return e;
}

DWORD SchedulerClient::SetFault(const std::string& operation, DWORD status, DWORD delay_ms, DWORD repeat) {
  std::u16string o = FromUtf8(operation);
  return Call([&](handle_t h) { return JsSetFault(h, o.c_str(), status, delay_ms, repeat); });
}

DWORD SchedulerClient::FaultRepeat(const std::string& operation, DWORD* repeat) {
  std::u16string o = FromUtf8(operation);
  *repeat = 0;
  // The server's value goes straight into the caller's variable. It is zeroed first, so a call
  // without a binding leaves 0 there.
  return Call([&](handle_t h) { return JsFaultRepeat(h, o.c_str(), repeat); });
}

}  // namespace zhk::jobsched
