// The management service host with a double of the manager table, for the host's tests:
//   op 0 (RpcVyrIsClusterMember) sleeps ZHK_DOUBLE_SLEEP_MS (default 1500) and answers 7;
//   op 3 (RpcVyrGetInstalledComponents) answers the mask 42 at once;
//   op 37 (RpcKeloWaitForChangeNotification) waits until its call is stopped and answers 1818.
// At start it prints the module folder it was given ("module folder: FOLDER").
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "rpc/server.h"
#include "service/service_host.h"

namespace {

LONG SleepingRoutine(handle_t, LONG* member) {
  const char* ms = std::getenv("ZHK_DOUBLE_SLEEP_MS");
  std::this_thread::sleep_for(std::chrono::milliseconds(ms ? std::atoi(ms) : 1500));
  *member = 7;
  return 0;
}

LONG QuickRoutine(handle_t, LONG* mask) {
  *mask = 42;
  return 0;
}

LONG WaitingRoutine(handle_t call, LONG) {
  zhk::rpc::ServerCall* c = zhk::rpc::ServerCallFromHandle(call);
  if (!c) return RPC_S_INVALID_BINDING;
  std::stop_token stop = c->stop_token();
  while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return RPC_S_CALL_CANCELLED;
}

}  // namespace

int main(int argc, char** argv) {
  const char* modules = std::getenv("ZHK_MODULE_DIR");
  std::fprintf(stderr, "module folder: %s\n", modules ? modules : "(none)");
  std::fflush(stderr);
  static zhk::vyrmgr::VyrmgrRpcEpv table{};
  table.RpcVyrIsClusterMember = SleepingRoutine;
  table.RpcVyrGetInstalledComponents = QuickRoutine;
  table.RpcKeloWaitForChangeNotification = WaitingRoutine;
  return zhk::vyrmgrs::VyrmgrsMain(argc, argv, &table);
}
