/*
 * Implements the session layer's entry points in memory: starts and requests are recorded in one
 * shared object instead of reaching a server. A request waits in `pending` until Answer, Fail or
 * Break takes it off and completes it. The service number ties together a start, its requests and
 * its event handlers, and a number listed in `dead` takes no further requests. The lists are
 * changed under `mutex`, but completions and handlers run after it is released, because they may
 * call straight back into these entry points and the mutex is not recursive.
 */
#include "client/tests/sm_client_double.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace ld_test {
namespace {

std::string Bytes(PMDL mdl) {
  std::string s;
  for (; mdl; mdl = mdl->Next) {
    s.append(static_cast<const char*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority)), MmGetMdlByteCount(mdl));
  }
  return s;
}

// Copies `bytes` into the MDL chain (at most its room); the count copied.
ULONG Put(PMDL mdl, const std::string& bytes) {
  size_t done = 0;
  for (; mdl && done < bytes.size(); mdl = mdl->Next) {
    // Bytes beyond the chain's room are dropped without an error; the count tells. 1024 bytes put
    // into a 512-byte chain return 512, and 1000 bytes put into a 1024-byte one return 1000.
    size_t n = std::min<size_t>(MmGetMdlByteCount(mdl), bytes.size() - done);
    std::memcpy(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), bytes.data() + done, n);
    done += n;
  }
  return ULONG(done);
}

}  // namespace

std::string Pending::Request() const { return Bytes(message->DataSegment[0]); }
std::string Pending::Data() const { return message->DataSegment[1] ? Bytes(message->DataSegment[1]) : std::string(); }

ClientDouble& ClientDouble::Get() {
  static ClientDouble d;
  return d;
}

// Waiting starts and requests are forgotten, not completed. Numbering goes back to 1, which lets a
// test name its first mount's service as plain 1. The connection hooks are kept.
void ClientDouble::Reset() {
  std::lock_guard<std::mutex> lock(mutex);
  auto_start = true;
  stop_breaks = true;
  start_status = SM_SUCCESS;
  stopped.clear();
  dead.clear();
  waiting_starts.clear();
  starts = 0;
  start_addresses.clear();
  pending.clear();
  handlers.clear();
  next_service = 1;
}

size_t ClientDouble::Starts() {
  std::lock_guard<std::mutex> lock(mutex);
  return starts;
}

size_t ClientDouble::StartsWaiting() {
  std::lock_guard<std::mutex> lock(mutex);
  return waiting_starts.size();
}

bool ClientDouble::CompleteStart(SM_STATUS status) {
  StartCall call;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (waiting_starts.empty()) return false;
    // Taken off the list before the completion runs, since the completion may queue another start.
    // The handle was already written when the start was queued, so only the status is delivered
    // here.
    call = waiting_starts.front();
    waiting_starts.erase(waiting_starts.begin());
  }
  call.completion(call.context, status);
  return true;
}

std::vector<Pending> ClientDouble::Requests() {
  std::lock_guard<std::mutex> lock(mutex);
  return pending;
}

Pending ClientDouble::Take(size_t i) {
  std::lock_guard<std::mutex> lock(mutex);
  Pending p = pending.at(i);
  pending.erase(pending.begin() + long(i));
  return p;
}

void ClientDouble::Answer(size_t i, const std::string& reply, const std::string& data) {
  Pending p = Take(i);
  PSM_MESSAGE m = p.message;
  ULONG lengths[SM_MAX_SEGMENTS] = {};
  lengths[0] = Put(m->ReplyBuffer[0], reply);
  if (!data.empty()) lengths[1] = Put(m->ReplyBuffer[1], data);
  // On the way in these lengths hold the buffers' room; now they hold what arrived, with 0 for
  // segments that got nothing. They must be set before the completion reads them.
  for (ULONG k = 0; k < SM_MAX_SEGMENTS; ++k) m->ReplyBufferLength[k] = lengths[k];
  p.completion(p.context, SM_SUCCESS);
}

// Unlike Break, this leaves the service usable: later requests on it are still queued.
void ClientDouble::Fail(size_t i, SM_STATUS status) {
  Pending p = Take(i);
  p.completion(p.context, status);
}

void ClientDouble::Break(ULONG service) {
  std::vector<Pending> broken;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Marked dead under the same lock that collects the requests, so none can be queued on the
    // service between the two steps.
    dead.push_back(service);
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->service == service) {
        broken.push_back(*it);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Pending& p : broken) p.completion(p.context, SM_NO_SUCH_OBJECT);
}

void ClientDouble::ServiceGone(ULONG service) {
  std::vector<Handler> hs;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Handler& h : handlers) {
      if (h.service == service) hs.push_back(h);
    }
  }
  for (const Handler& h : hs) {
    SM_EVENT_BLOCK block{service, SM_EVENT_SERVICE_GONE, 0, nullptr};
    h.handler(h.context, &block);
  }
}

}  // namespace ld_test

using ld_test::ClientDouble;

SM_STATUS SMInit() { return SM_SUCCESS; }
void SMUnload() {}
void SMSetConnectionHooks(SM_CONNECTION_HOOK formed, SM_CONNECTION_HOOK lost) {
  ClientDouble::Get().formed = formed;
  ClientDouble::Get().lost = lost;
}

SM_STATUS SMStartService(PULONG service, PCWSTR server_name, PCWSTR service_name, SM_COMPLETION completion,
                         PVOID context) {
  return SMStartServiceFrom(service, server_name, service_name, nullptr, 0, completion, context);
}

SM_STATUS SMStartServiceFrom(PULONG service, PCWSTR server_name, PCWSTR service_name, const ULONG* addresses,
                             ULONG count, SM_COMPLETION completion, PVOID context) {
  ClientDouble& d = ClientDouble::Get();
  bool now;
  SM_STATUS status;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    ++d.starts;
    // Each start is recorded, even one that will fail. SMStartService passes null and 0, which
    // gives an empty list.
    d.start_addresses.emplace_back(addresses, addresses + count);
    now = d.auto_start;
    status = d.start_status;
    if (!now) {
      // As the session layer does, a start under way has its handle already.
      *service = d.next_service++;
      d.waiting_starts.push_back({service, server_name, service_name, completion, context, *service});
      return SM_SUCCESS;
    }
    // A start that fails at once uses up no number and leaves `*service` untouched. The failure
    // reaches the caller through the completion only; the call itself still returns success.
    if (status == SM_SUCCESS) *service = d.next_service++;
  }
  completion(context, status);
  return SM_SUCCESS;
}

void SMStopService(ULONG service, SM_COMPLETION completion, PVOID context) {
  ClientDouble& d = ClientDouble::Get();
  bool breaks;
  std::optional<ld_test::StartCall> aborted;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.stopped.push_back(service);
    // The service refuses new requests even when `stop_breaks` is off; its old ones then stay in
    // `pending` for the test to end later.
    d.dead.push_back(service);
    breaks = d.stop_breaks;
    auto start = std::find_if(d.waiting_starts.begin(), d.waiting_starts.end(),
                              [service](const ld_test::StartCall& c) { return c.handle == service; });
    if (start != d.waiting_starts.end()) {
      aborted = *start;
      d.waiting_starts.erase(start);
    }
  }
  // Stopping a start under way ends it.
  if (aborted) aborted->completion(aborted->context, SM_ABORTED);
  if (breaks) d.Break(service);
  // The stop completes last, after the aborted start and any broken requests have had their
  // completions.
  completion(context, SM_SUCCESS);
}

void SMRegisterEventHandler(ULONG service, ULONG, SM_EVENT_HANDLER handler, PVOID context) {
  ClientDouble& d = ClientDouble::Get();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.handlers.push_back({service, handler, context});
}

SM_STATUS SMTransceiveData(ULONG service, ULONG, ULONG, PSM_MESSAGE message, SM_COMPLETION completion,
                           PVOID context) {
  ClientDouble& d = ClientDouble::Get();
  std::lock_guard<std::mutex> lock(d.mutex);
  // A refusal is only returned; the completion is not called for it. Numbers start at 1, so 0
  // means no service was started.
  if (std::find(d.dead.begin(), d.dead.end(), service) != d.dead.end() || service == 0) return SM_NO_SUCH_OBJECT;
  d.pending.push_back({service, message, completion, context});
  return SM_SUCCESS;
}
