// The frame of a service program: how a service started by zhk-node (or by hand) runs.
//
// RunServiceProgram blocks SIGTERM, SIGINT and SIGHUP (call it before any thread starts, so every
// thread leaves them to it), ignores SIGPIPE, sets the umask 027 and then either connects to the node's
// service controller (StartServiceCtrlDispatcherW) or, started by hand without a control channel,
// runs in the foreground. Either way it calls start, reports running, waits for a stop signal or the
// stop control, reports stop pending with the stop hint, calls stop and reports stopped. The result
// is the program's exit code: 0 after a stop, 1 when it cannot start.
#pragma once

#include <functional>
#include <string>

#include "base/types.h"

namespace zhk::win32 {

struct ServiceProgram {
  const char* program = "";      // the program's name in its messages
  const char16_t* service = u"";  // the service's name
  DWORD start_hint_ms = 10000;
  DWORD stop_hint_ms = 10000;
  // Starts serving; a non-zero result with *why ends the program.
  std::function<DWORD(std::string* why)> start;
  // Stops serving (after a stop signal or control).
  std::function<void()> stop;
};

int RunServiceProgram(const ServiceProgram& program);

}  // namespace zhk::win32
