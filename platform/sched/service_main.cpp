// zhk-schedule: the Schedule service of a node (see sched/service.h). zhk-node starts it as the
// automatic service "Schedule" with ZHK_NODE_ROOT set and a control channel: the service reports
// start pending, running, stop pending and stopped, and the stop control stops it. Started by hand
// (no control channel) it runs in the foreground. Either way SIGTERM, SIGINT or SIGHUP stop it the
// same orderly way as the stop control: the interface closes, running jobs get the stop time-out to
// end, then are ended. The time zone is TZ, else the system's, read once at start. Exits 0 after a
// stop, 1 when it cannot start.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

#include "base/usage.h"
#include "registry/store.h"
#include "sched/service.h"
#include "win32/service_program.h"

namespace {

constexpr DWORD kStartHintMs = 10000;  // loading the jobs and opening the interface
constexpr DWORD kStopMarginMs = 5000;  // closing the interface, ending jobs past the time-out

}  // namespace

int main(int argc, char** argv) {
  if (zhk::AnswerHelp(argc, argv,
                      "usage: zhk-schedule (the service \"Schedule\", run by zhk-node with ZHK_NODE_ROOT set)\n")) {
    return 0;
  }
  if (argc > 1) return zhk::UsageError("zhk-schedule", std::string("unknown argument ") + argv[1]);
  tzset();
  const std::string root = zhk::registry::NodeRoot();
  zhk::registry::Store* store = zhk::registry::NodeStore();
  if (!store) {
    std::fprintf(stderr, "zhk-schedule: no node registry at %s\n", root.c_str());
    return 1;
  }
  zhk::sched::ServiceOptions options;
  options.root = root;
  options.owner_uid = geteuid();
  std::unique_ptr<zhk::sched::ScheduleService> service;
  zhk::win32::ServiceProgram program;
  program.program = "zhk-schedule";
  program.service = u"Schedule";
  program.start_hint_ms = kStartHintMs;
  program.stop_hint_ms = options.stop_timeout_ms + kStopMarginMs;
  program.start = [&](std::string* why) {
    service = std::make_unique<zhk::sched::ScheduleService>(store, options);
    DWORD e = service->Start(why);
    if (e == ERROR_SUCCESS) {
      std::fprintf(stderr, "zhk-schedule: serving the jobs of %s%s\n", root.c_str(),
                   service->test_clock() ? " on the test clock" : "");
    }
    return e;
  };
  program.stop = [&] { service->Stop(); };
  return zhk::win32::RunServiceProgram(program);
}
