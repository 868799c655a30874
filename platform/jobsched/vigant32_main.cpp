// vigant32: starts this node's scheduler agent, the service "Vigant", when it is stopped, and exits.
// A start that finds it running (or starting) exits 0 too. Programs start it by its absolute path in
// the installation's "KVTDirectory".
//
// Exit codes: 0 the agent runs or is starting, 1 it cannot be started (with a message).
#include <cstdio>

#include "base/usage.h"
#include "base/winerror.h"
#include "win32/errors.h"
#include "win32/services.h"

int main(int argc, char** argv) {
  zhk::GuardStandardStreams("vigant32");
  if (zhk::AnswerHelp(argc, argv,
                      "usage: vigant32\n"
                      "Starts this node's scheduler agent, the service \"Vigant\", when it is stopped. Exit 0 when it\n"
                      "runs or is starting, 1 when it cannot be started.\n")) {
    return 0;
  }
  if (argc != 1) return zhk::UsageError("vigant32", std::string("unknown argument ") + argv[1]);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceW(manager, u"Vigant", SERVICE_QUERY_STATUS | SERVICE_START) : nullptr;
  DWORD error = ERROR_SUCCESS;
  if (!service) {
    error = GetLastError();
  } else {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) {
      error = GetLastError();
    } else if (status.dwCurrentState == SERVICE_STOPPED && !StartServiceW(service, 0, nullptr)) {
      error = GetLastError();
      if (error == ERROR_SERVICE_ALREADY_RUNNING) error = ERROR_SUCCESS;
    }
  }
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  if (error != ERROR_SUCCESS) {
    std::fprintf(stderr, "vigant32: the agent Vigant cannot be started (error %u)\n", error);
    return 1;
  }
  return 0;
}
