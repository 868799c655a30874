// Test equipment of the session manager (see sm_test_util.h).
#include "session/tests/sm_test_util.h"

#include <cstring>

#include "session/manager/sm_internal.h"

namespace smtest {

// The static callbacks Done and Event get no recorder pointer and write here, so tests share this
// one object. SetUp empties its three containers but lets next_clerk_context run on, so clerk
// numbers do not restart between tests.
Recorder g_rec;

std::string Bytes(const void* data, size_t n) { return std::string(static_cast<const char*>(data), n); }

std::string Datagram(ULONG type, ULONG sender, ULONG receiver, ULONGLONG sender_stamp, ULONGLONG receiver_stamp) {
  return Bytes(smMakeHeader(type, sender, receiver, sender_stamp, receiver_stamp));
}

std::string Named(ULONG type, ULONG sender, ULONGLONG sender_stamp, const std::u16string& publishing,
                  const std::u16string& service) {
  SM_NAMED_HEADER d{};
  d.Header = smMakeHeader(type, sender, 0, sender_stamp, 0);
  smSetName(d.PublishingName, publishing.c_str());
  smSetName(d.ServiceName, service.c_str());
  return Bytes(d);
}

SM_HEADER Header(const std::string& bytes) {
  SM_HEADER h{};
  memcpy(&h, bytes.data(), std::min(bytes.size(), sizeof h));
  return h;
}

SM_MSG_HEADER MsgHeader(ULONG kind, ULONG channel, ULONG transaction, std::vector<ULONG> segments,
                        std::vector<ULONG> reply_buffers) {
  SM_MSG_HEADER h{};
  h.Kind = kind;
  h.Channel = channel;
  h.TransactionId = transaction;
  // The count is stored as given while the copy stops at SM_MAX_SEGMENTS: eleven lengths yield
  // count 11 and ten stored lengths, a header the receiver's check refuses.
  h.SegmentCount = ULONG(segments.size());
  for (size_t i = 0; i < segments.size() && i < SM_MAX_SEGMENTS; ++i) h.SegmentLength[i] = segments[i];
  h.ReplyBufferCount = ULONG(reply_buffers.size());
  for (size_t i = 0; i < reply_buffers.size() && i < SM_MAX_SEGMENTS; ++i) h.ReplyBufferLength[i] = reply_buffers[i];
  return h;
}

void Recorder::Done(PVOID context, SM_STATUS status) {
  std::lock_guard<std::mutex> lock(g_rec.mutex);
  // The context is the number that Id packed into a pointer. A second completion appends a status
  // instead of replacing the first, so a double completion shows in Of.
  g_rec.statuses[ULONG(reinterpret_cast<ULONG_PTR>(context))].push_back(status);
}

void Recorder::Event(PVOID, PSM_EVENT_BLOCK block) {
  std::lock_guard<std::mutex> lock(g_rec.mutex);
  std::vector<SM_CLERK_ENTRY> entries;
  for (ULONG i = 0; i < block->Count; ++i) {
    if (block->Event == SM_EVENT_CLERK_LIST || block->Event == SM_EVENT_CLERK_ADDED) {
      // The number goes into the caller's block before the entry is copied, so both hold the same
      // context: 0x1000 for the first clerk, 0x1001 for the next.
      block->Clerks[i].ClerkContext = g_rec.next_clerk_context++;
    }
    entries.push_back(block->Clerks[i]);
  }
  SM_EVENT_BLOCK copy = *block;
  copy.Clerks = nullptr;
  // Both vectors grow by one under the same lock; Clerks relies on index i naming the same event
  // in both.
  g_rec.events.push_back(copy);
  g_rec.clerks.push_back(entries);
}

std::vector<SM_STATUS> Recorder::Of(ULONG id) {
  std::lock_guard<std::mutex> lock(mutex);
  return statuses[id];
}

size_t Recorder::EventCount(ULONG event) {
  std::lock_guard<std::mutex> lock(mutex);
  size_t n = 0;
  for (auto& e : events) n += e.Event == event;
  return n;
}

std::vector<SM_CLERK_ENTRY> Recorder::Clerks(ULONG event) {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<SM_CLERK_ENTRY> out;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].Event == event) out.insert(out.end(), clerks[i].begin(), clerks[i].end());
  }
  return out;
}

Message::~Message() {
  for (PMDL m : mdls) IoFreeMdl(m);
}

namespace {
PMDL MdlOver(std::string& s) {
  PMDL m = IoAllocateMdl(s.data(), ULONG(s.size()), FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(m);
  return m;
}
}  // namespace

void Message::AddData(std::string bytes) {
  // Reserved up front because the MDLs point into the strings' storage, and a short string keeps
  // its bytes inside the object: growth of the vector would move them from under earlier MDLs.
  // This holds for up to SM_MAX_SEGMENTS strings.
  data.reserve(SM_MAX_SEGMENTS);
  data.push_back(std::move(bytes));
  PMDL m = MdlOver(data.back());
  mdls.push_back(m);
  for (auto& slot : this->m.DataSegment) {
    if (!slot) {
      slot = m;
      return;
    }
  }
}

void Message::AddReplyBuffer(ULONG length) {
  replies.reserve(SM_MAX_SEGMENTS);
  replies.push_back(std::string(length, '\0'));
  PMDL mdl = MdlOver(replies.back());
  mdls.push_back(mdl);
  for (ULONG i = 0; i < SM_MAX_SEGMENTS; ++i) {
    if (!m.ReplyBuffer[i]) {
      m.ReplyBuffer[i] = mdl;
      m.ReplyBufferLength[i] = length;
      return;
    }
  }
}

std::string Message::ReplyBytes(ULONG i) const {
  auto* p = static_cast<const char*>(MmGetSystemAddressForMdlSafe(m.ReplyBuffer[i], NormalPagePriority));
  return std::string(p, m.ReplyBufferLength[i]);
}

std::string Message::DataBytes(ULONG i) const {
  std::string s;
  for (PMDL mdl = m.DataSegment[i]; mdl; mdl = mdl->Next) {
    auto* p = static_cast<const char*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    s.append(p, MmGetMdlByteCount(mdl));
  }
  return s;
}

void SmFixture::SetUp() {
  // Taken before the kernel starts; TearDown compares it with the report from shutdown, so pool
  // blocks left behind by this test show up.
  baseline_ = zhk::kernel::PoolLeakReport();
  {
    std::lock_guard<std::mutex> lock(g_rec.mutex);
    g_rec.statuses.clear();
    g_rec.events.clear();
    g_rec.clerks.clear();
  }
  zhk::kernel::KernelStartup();
  ASSERT_EQ(SMInit(), SM_SUCCESS);
  up_ = true;
}

void SmFixture::Unload() {
  if (!up_) return;
  // Cleared first, so a test may unload by itself and TearDown's call then does nothing.
  up_ = false;
  SMUnload();
}

void SmFixture::TearDown() {
  Unload();
  EXPECT_EQ(zhk::kernel::KernelShutdown(), baseline_);
}

void SmFixture::Settle() {
  zhk::kernel::testing::Eventually([] { return smTimersSettled(); });
  // Twice: a timer that the first pass finds due queues its DPC behind the first marker.
  for (int pass = 0; pass < 2; ++pass) {
    struct Marker {
      KDPC dpc;
      std::atomic<bool> ran{false};
    } marker;
    KeInitializeDpc(
        &marker.dpc, [](PKDPC, PVOID c, PVOID, PVOID) { static_cast<Marker*>(c)->ran = true; }, &marker);
    // Real time, not the test's clock: it gives the kernel's timer thread time to queue DPCs that
    // are due, so that the marker lands behind them.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    KeInsertQueueDpc(&marker.dpc, nullptr, nullptr);
    zhk::kernel::testing::Eventually([&] { return marker.ran.load(); });
  }
}

void SmFixture::Advance(LONGLONG units) {
  // Timers still being set up settle before the clock moves; the second call waits for those that
  // fell due.
  Settle();
  clock_.Advance(units);
  Settle();
}

}  // namespace smtest
