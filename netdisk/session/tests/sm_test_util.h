// Test equipment of the session manager: the kernel in-process on the controllable clock, the
// session manager of one build over the scripted transport, byte images of datagrams and stream
// headers, and a recorder of completions and events.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "kernel/tests/ke_test_util.h"
#include "session/sm.h"
#include "session/tests/smxp_script.h"

namespace smtest {

constexpr ULONG kServerAddress = 0x0100000A;  // 10.0.0.1, as the transport reports it
constexpr ULONG kClientAddress = 0x0200000A;  // 10.0.0.2
constexpr ULONG kOtherAddress = 0x0900000A;   // 10.0.0.9

std::string Bytes(const void* data, size_t n);
template <typename T>
std::string Bytes(const T& record) {
  return Bytes(&record, sizeof record);
}
// A 32-byte datagram header, and a locate or connect with its two names.
std::string Datagram(ULONG type, ULONG sender, ULONG receiver, ULONGLONG sender_stamp, ULONGLONG receiver_stamp);
std::string Named(ULONG type, ULONG sender, ULONGLONG sender_stamp, const std::u16string& publishing,
                  const std::u16string& service);
SM_HEADER Header(const std::string& bytes);
SM_MSG_HEADER MsgHeader(ULONG kind, ULONG channel, ULONG transaction, std::vector<ULONG> segments,
                        std::vector<ULONG> reply_buffers = {});

// What completions reported, by the context's number.
struct Recorder {
  std::mutex mutex;
  std::map<ULONG, std::vector<SM_STATUS>> statuses;
  std::vector<SM_EVENT_BLOCK> events;  // Clerks is not kept
  std::vector<std::vector<SM_CLERK_ENTRY>> clerks;
  ULONG next_clerk_context = 0x1000;

  static void Done(PVOID context, SM_STATUS status);
  static void Event(PVOID context, PSM_EVENT_BLOCK block);
  std::vector<SM_STATUS> Of(ULONG id);
  size_t EventCount(ULONG event);
  // The entries of every event of this kind, in order.
  std::vector<SM_CLERK_ENTRY> Clerks(ULONG event);
};
extern Recorder g_rec;
inline PVOID Id(ULONG id) { return reinterpret_cast<PVOID>(ULONG_PTR(id)); }

// A request or receive descriptor with buffers of its own.
struct Message {
  SM_MESSAGE m{};
  std::vector<std::string> data;
  std::vector<std::string> replies;
  std::vector<PMDL> mdls;
  Message() = default;
  Message(const Message&) = delete;
  ~Message();
  void AddData(std::string bytes);
  void AddReplyBuffer(ULONG length);
  std::string ReplyBytes(ULONG i) const;  // the reply's bytes in buffer i (its reported length)
  std::string DataBytes(ULONG i) const;   // a delivered request's segment i
};

class SmFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Moves the clock and waits until the timers due by then have run.
  void Advance(LONGLONG units);
  static void Settle();
  void Unload();

  zhk::kernel::testing::ManualClockScope clock_;
  std::string baseline_;
  bool up_ = false;
};

}  // namespace smtest
