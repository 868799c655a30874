/*
 * Plays the session layer inside the test process: receives that the driver posts wait in a queue,
 * and a test completes the oldest one as if a client had sent a request. The driver enters through
 * the static functions in Binder's table, the test through the other members, and both meet in one
 * shared object. A request goes from ReceiveData through Send to the driver and returns through
 * ReplyData, which finds the delivery by its message pointer and fills the test's Reply. The mutex
 * guards the queues but is released around callbacks, because the driver may post or reply from
 * inside them.
 */
#include "server/tests/sm_double.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace keloserver_test {
namespace {

constexpr ULONG kTag = MakeTag('S', 'm', 'D', 'b');

// Returns an MDL over its own pool buffer, to be released with FreeBuffer, or null with nothing
// left allocated. A length of 0 still allocates one byte, but the MDL describes 0 bytes.
PMDL NewBuffer(ULONG length, const void* data = nullptr) {
  PVOID buffer = ExAllocatePoolWithTag(NonPagedPool, length ? length : 1, kTag);
  if (!buffer) return nullptr;
  if (data) {
    std::memcpy(buffer, data, length);
  } else {
    std::memset(buffer, 0xEE, length ? length : 1);  // stale bytes a reply must never carry
  }
  PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, nullptr);
  if (!mdl) {
    ExFreePoolWithTag(buffer, kTag);
    return nullptr;
  }
  MmBuildMdlForNonPagedPool(mdl);
  return mdl;
}

void FreeBuffer(PMDL mdl) {
  // The address is read from the MDL, so this must come before the MDL is freed.
  PVOID buffer = MmGetMdlVirtualAddress(mdl);
  IoFreeMdl(mdl);
  ExFreePoolWithTag(buffer, kTag);
}

// Follows the chain, so a reply split over several MDLs comes out as one string.
std::string Bytes(PMDL mdl) {
  std::string s;
  for (; mdl; mdl = mdl->Next) {
    s.append(static_cast<const char*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority)),
             MmGetMdlByteCount(mdl));
  }
  return s;
}

}  // namespace

SessionDouble& SessionDouble::Get() {
  static SessionDouble d;
  return d;
}

NTSTATUS SessionDouble::Binder(SM_API_TABLE* table) {
  *table = SM_API_TABLE{Init,         Unload,         StartService, StopService,    RegisterEventHandler,
                        TransceiveData, ReceiveData, ReplyData,    AbortOperations};
  return STATUS_SUCCESS;
}

// Forgets postings without completing them and deliveries without freeing their buffers, so call
// it when the driver has none outstanding.
void SessionDouble::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  posted_.clear();
  clerks_.clear();
  delivering_.clear();
  handler_ = nullptr;
  stopped_ = false;
  starts = stops = 0;
  started.clear();
  start_status = SM_SUCCESS;
  post_failure = 0;
}

SM_STATUS SessionDouble::Init() { return SM_SUCCESS; }
void SessionDouble::Unload() {}

SM_STATUS SessionDouble::StartService(PULONG service, PCWSTR, PCWSTR name, SM_COMPLETION completion,
                                      PVOID context) {
  SessionDouble& d = Get();
  ++d.starts;
  d.started.push_back(name);
  d.stopped_ = false;
  *service = 7;
  // Runs before StartService returns, with the service number already set. A start failure reaches
  // the driver only here, as the call itself returns success.
  completion(context, d.start_status);
  return SM_SUCCESS;
}

void SessionDouble::StopService(ULONG, SM_COMPLETION completion, PVOID context) {
  SessionDouble& d = Get();
  ++d.stops;
  std::vector<Posting> posted;
  std::vector<ULONG> clerks;
  {
    // The queue is emptied and the flag set under one lock: a receive is either in `posted` and
    // completed below, or refused by ReceiveData. None can be left waiting.
    std::lock_guard<std::mutex> lock(d.mutex_);
    posted.swap(d.posted_);
    clerks.swap(d.clerks_);
    d.stopped_ = true;
  }
  for (ULONG clerk : clerks) {
    SM_CLERK_ENTRY entry{1, clerk, 0};
    SM_EVENT_BLOCK block{7, SM_EVENT_CLERK_REMOVED, 1, &entry};
    if (d.handler_) d.handler_(d.handler_context_, &block);
  }
  for (const Posting& p : posted) p.completion(p.context, SM_NO_SUCH_OBJECT);
  completion(context, SM_SUCCESS);
}

void SessionDouble::RegisterEventHandler(ULONG, ULONG, SM_EVENT_HANDLER handler, PVOID context) {
  Get().handler_ = handler;
  Get().handler_context_ = context;
}

SM_STATUS SessionDouble::TransceiveData(ULONG, ULONG, ULONG, PSM_MESSAGE, SM_COMPLETION, PVOID) {
  return SM_NO_SUCH_OBJECT;
}

SM_STATUS SessionDouble::ReceiveData(ULONG, ULONG, ULONG, PSM_MESSAGE message, SM_COMPLETION completion,
                                     PVOID context) {
  SessionDouble& d = Get();
  std::lock_guard<std::mutex> lock(d.mutex_);
  // `post_failure` counts down to one refusal: 3 lets two receives through, refuses the third and
  // is then 0, which means off. A refused receive gets no completion call.
  if (d.stopped_ || (d.post_failure && --d.post_failure == 0)) return SM_NO_SUCH_OBJECT;
  d.posted_.push_back({message, completion, context});
  return SM_SUCCESS;
}

void SessionDouble::ReplyData(ULONG, ULONG, ULONG, PSM_MESSAGE message, SM_COMPLETION completion, PVOID context) {
  SessionDouble& d = Get();
  Reply got;
  got.arrived = true;
  while (got.segments < SM_MAX_SEGMENTS && message->ReplyBuffer[got.segments]) ++got.segments;
  // The bytes are copied now, because the buffers may be gone once the reply is completed.
  // Segments past the second are counted but not kept.
  if (got.segments > 0) got.record = Bytes(message->ReplyBuffer[0]);
  if (got.segments > 1) got.data = Bytes(message->ReplyBuffer[1]);
  std::vector<PMDL> allocated;
  Reply* into = nullptr;
  {
    std::lock_guard<std::mutex> lock(d.mutex_);
    auto it = std::find_if(d.delivering_.begin(), d.delivering_.end(),
                           [&](const Delivery& x) { return x.message == message; });
    if (it != d.delivering_.end()) {
      allocated.swap(it->allocated);
      into = it->reply;
      // Erased before the completion runs, since the driver may post the same message again from
      // there and a new delivery would carry the same pointer.
      d.delivering_.erase(it);
    }
  }
  // What the session layer allocated for the delivery goes once the reply is sent.
  for (PMDL mdl : allocated) FreeBuffer(mdl);
  completion(context, SM_SUCCESS);
  std::lock_guard<std::mutex> lock(d.mutex_);
  // Written last, so a test that sees the reply arrive knows that the completion has run and the
  // delivery's buffers are freed.
  if (into) *into = got;
}

void SessionDouble::AbortOperations(ULONG, ULONG, SM_COMPLETION completion, PVOID context) {
  if (completion) completion(context, SM_NO_SUCH_OBJECT);
}

ULONG SessionDouble::Connect(ULONG address) {
  SM_CLERK_ENTRY entry{1, SM_NO_CLERK_CONTEXT, address};
  SM_EVENT_BLOCK block{7, SM_EVENT_CLERK_ADDED, 1, &entry};
  if (handler_) handler_(handler_context_, &block);
  std::lock_guard<std::mutex> lock(mutex_);
  // Stored only after the event, because the handler fills in the context. It stays
  // SM_NO_CLERK_CONTEXT if the handler leaves it alone.
  clerks_.push_back(entry.ClerkContext);
  return entry.ClerkContext;
}

void SessionDouble::Disconnect(ULONG clerk) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Removed before the event, so that a later StopService does not report this clerk a second
    // time.
    std::erase(clerks_, clerk);
  }
  SM_CLERK_ENTRY entry{1, clerk, 0};
  SM_EVENT_BLOCK block{7, SM_EVENT_CLERK_REMOVED, 1, &entry};
  if (handler_) handler_(handler_context_, &block);
}

size_t SessionDouble::Posted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return posted_.size();
}

// Takes the oldest posting out under the lock, so no two callers complete the same one.
bool SessionDouble::TakePosting(Posting* p) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (posted_.empty()) return false;
  *p = posted_.front();
  posted_.erase(posted_.begin());
  return true;
}

bool SessionDouble::Fail(SM_STATUS status) {
  Posting p;
  if (!TakePosting(&p)) return false;
  p.completion(p.context, status);
  return true;
}

// False when no receive was posted or no reply came within WaitReply's 10 seconds.
bool SessionDouble::Deliver(ULONG clerk, const std::vector<std::string>& segments,
                            const std::vector<ULONG>& reply_lengths, Reply* reply, KIRQL irql) {
  return Send(clerk, segments, reply_lengths, reply, irql) && WaitReply(reply);
}

bool SessionDouble::Replied(const Reply* reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  return reply->arrived;
}

bool SessionDouble::WaitReply(const Reply* reply) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (Replied(reply)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool SessionDouble::Send(ULONG clerk, const std::vector<std::string>& segments,
                         const std::vector<ULONG>& reply_lengths, Reply* reply, KIRQL irql) {
  Posting p;
  if (!TakePosting(&p)) return false;
  PSM_MESSAGE m = p.message;
  std::vector<PMDL> allocated;
  for (size_t i = 0; i < segments.size() && i < SM_MAX_SEGMENTS; ++i) {
    m->DataSegment[i] = NewBuffer(ULONG(segments[i].size()), segments[i].data());
    allocated.push_back(m->DataSegment[i]);
  }
  for (size_t i = 0; i < reply_lengths.size() && i < SM_MAX_SEGMENTS; ++i) {
    // A reply buffer the driver supplied is kept, and only those made here go on the list that
    // ReplyData frees.
    if (!m->ReplyBuffer[i]) {
      m->ReplyBuffer[i] = NewBuffer(reply_lengths[i]);
      allocated.push_back(m->ReplyBuffer[i]);
    }
    m->ReplyBufferLength[i] = reply_lengths[i];
  }
  m->Circuit = 1;
  m->ClerkContext = clerk;
  *reply = Reply{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Must precede the completion: the driver may reply from inside it, and ReplyData has to find
    // this entry. `reply` is kept as a pointer, so it must live until the reply arrives.
    delivering_.push_back({m, allocated, reply});
  }
  KIRQL old = PASSIVE_LEVEL;
  // Only the completion runs at the raised level; the buffers were allocated before it.
  if (irql != PASSIVE_LEVEL) KeRaiseIrql(irql, &old);
  p.completion(p.context, SM_SUCCESS);
  if (irql != PASSIVE_LEVEL) KeLowerIrql(old);
  return true;
}

}  // namespace keloserver_test
