// A call of a resource DLL's health check into something that may stop answering (a driver behind a
// kernel host that hangs): it runs on a thread of its own and is waited for at most a bound, so that
// LooksAlive and IsAlive answer within the resource monitor's poll interval whatever the driver does.
//
// One call at a time per BoundedCall: while an earlier call still runs, Run starts no other and
// answers kStillRunning, so a call that never returns holds one thread, never one per poll. The
// call's thread holds what it uses (the function and its captures, the shared state), so the
// BoundedCall and its owner may go while it still runs; the function must therefore capture copies
// (and shared results), never its owner's record.
#pragma once

#include <functional>
#include <memory>

#include "base/types.h"

namespace zhk::cluster {

class BoundedCall {
 public:
  enum class Outcome {
    kDone,          // the call returned within the bound
    kTimedOut,      // it was started and has not returned yet (it goes on alone)
    kStillRunning,  // an earlier call has not returned: none was started
    kNoThread,      // no thread could be made: none was started
  };

  BoundedCall();
  ~BoundedCall();
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  // Runs `call` on a thread of its own unless an earlier one still runs, and waits at most
  // timeout_ms for it. What the call wrote is the caller's to read only after kDone.
  Outcome Run(std::function<void()> call, DWORD timeout_ms);
  // A call started by Run still runs.
  bool Running() const;
  // Waits at most timeout_ms for a running call to return; true once none runs.
  bool WaitIdle(DWORD timeout_ms) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zhk::cluster
