// The client build of the session layer as the logical-disk layer's tests drive it: services start
// when the test says, requests wait until the test answers them, fails them or breaks their circuit.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "session/sm.h"

namespace ld_test {

struct Pending {
  ULONG service;
  PSM_MESSAGE message;
  SM_COMPLETION completion;
  PVOID context;
  std::string Request() const;  // the first data segment
  std::string Data() const;     // the second, if any
};

struct StartCall {
  ULONG* service;
  std::u16string server, name;
  SM_COMPLETION completion;
  PVOID context;
  ULONG handle;  // written through `service` at the start
};

class ClientDouble {
 public:
  static ClientDouble& Get();
  void Reset();

  // Starts wait until Complete(); with `auto_start` they complete at once with `start_status`.
  bool auto_start = true;
  SM_STATUS start_status = SM_SUCCESS;
  size_t Starts();
  // Completes the oldest waiting start.
  bool CompleteStart(SM_STATUS status);
  size_t StartsWaiting();
  std::vector<ULONG> stopped;
  bool stop_breaks = true;  // stopping a service ends its waiting requests

  std::vector<Pending> Requests();  // waiting, oldest first
  // Answers the waiting request `i` with `reply` (56 bytes, or as given) and read data; the reply
  // segments' lengths are what arrived.
  void Answer(size_t i, const std::string& reply, const std::string& data = {});
  void Fail(size_t i, SM_STATUS status);
  // The circuit of `service` breaks: its waiting requests end with SM_NO_SUCH_OBJECT and later ones
  // are refused.
  void Break(ULONG service);
  // A service-gone event for `service`.
  void ServiceGone(ULONG service);

  // For the session layer's entry points.
  std::mutex mutex;
  ULONG next_service = 1;
  std::vector<ULONG> dead;
  std::vector<StartCall> waiting_starts;
  size_t starts = 0;
  std::vector<std::vector<ULONG>> start_addresses;  // the server's addresses each start was given
  std::vector<Pending> pending;
  struct Handler {
    ULONG service;
    SM_EVENT_HANDLER handler;
    PVOID context;
  };
  std::vector<Handler> handlers;
  SM_CONNECTION_HOOK formed = nullptr, lost = nullptr;

 private:
  Pending Take(size_t i);
};

}  // namespace ld_test
