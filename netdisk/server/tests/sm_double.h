// A session layer for the server's network side to bind in tests and fuzzing: it publishes at once,
// keeps the posted receives, and lets the test connect and disconnect clerks and deliver requests
// into the posted receives as the session layer would (data segments in buffers it allocates, the
// announced reply-buffer lengths), then captures the reply.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "session/sm.h"

namespace keloserver_test {

struct Reply {
  bool arrived = false;
  std::string record;  // the first reply segment
  std::string data;    // the second, if any
  ULONG segments = 0;
};

class SessionDouble {
 public:
  // The double that the binder hands out; one per process.
  static SessionDouble& Get();
  // Binds the double (SetSessionBinder takes it).
  static NTSTATUS Binder(SM_API_TABLE* table);

  void Reset();
  // A client's address (10.0.0.2, network byte order): where the clerks of Connect come from.
  static constexpr ULONG kClientAddress = 0x0200000A;
  // Connects a clerk (the clerk-added event) whose circuit's client is at `address`; its clerk
  // context.
  ULONG Connect(ULONG address = kClientAddress);
  // The clerk-removed event.
  void Disconnect(ULONG clerk);
  // Receives posted now.
  size_t Posted();
  // Delivers a request (segments as given; reply buffers announced with `reply_lengths`) into the
  // oldest posted receive, at `irql`, and waits (real time) for its reply. False when no receive
  // was posted or no reply came.
  bool Deliver(ULONG clerk, const std::vector<std::string>& segments, const std::vector<ULONG>& reply_lengths,
               Reply* reply, KIRQL irql = PASSIVE_LEVEL);
  // Delivers as Deliver does without waiting: the server has taken the request in when this
  // returns (its reply, `reply`, may come later). Several may be under way at once.
  bool Send(ULONG clerk, const std::vector<std::string>& segments, const std::vector<ULONG>& reply_lengths,
            Reply* reply, KIRQL irql = PASSIVE_LEVEL);
  // Whether the reply of a Send has come; WaitReply waits (real time) for it.
  bool Replied(const Reply* reply);
  bool WaitReply(const Reply* reply);
  // Delivers a failing status into the oldest posted receive.
  bool Fail(SM_STATUS status);

  // Counts of what the network side called.
  int starts = 0, stops = 0;
  std::vector<std::u16string> started;  // the service names, in the order of the starts
  SM_STATUS start_status = SM_SUCCESS;   // what a start completes with
  int post_failure = 0;                  // the nth post from now fails (0: none)

 private:
  struct Posting {
    PSM_MESSAGE message;
    SM_COMPLETION completion;
    PVOID context;
  };
  static SM_STATUS Init();
  static void Unload();
  static SM_STATUS StartService(PULONG, PCWSTR, PCWSTR, SM_COMPLETION, PVOID);
  static void StopService(ULONG, SM_COMPLETION, PVOID);
  static void RegisterEventHandler(ULONG, ULONG, SM_EVENT_HANDLER, PVOID);
  static SM_STATUS TransceiveData(ULONG, ULONG, ULONG, PSM_MESSAGE, SM_COMPLETION, PVOID);
  static SM_STATUS ReceiveData(ULONG, ULONG, ULONG, PSM_MESSAGE, SM_COMPLETION, PVOID);
  static void ReplyData(ULONG, ULONG, ULONG, PSM_MESSAGE, SM_COMPLETION, PVOID);
  static void AbortOperations(ULONG, ULONG, SM_COMPLETION, PVOID);
  bool TakePosting(Posting* p);

  std::mutex mutex_;
  std::vector<Posting> posted_;
  std::vector<ULONG> clerks_;
  bool stopped_ = false;  // posts are refused once the service stopped
  SM_EVENT_HANDLER handler_ = nullptr;
  PVOID handler_context_ = nullptr;
  // Deliveries waiting for their replies: what the session layer allocated for each, and where its
  // reply goes.
  struct Delivery {
    PSM_MESSAGE message;
    std::vector<PMDL> allocated;
    Reply* reply;
  };
  std::vector<Delivery> delivering_;
};

}  // namespace keloserver_test
