// zhk-schedule: the Schedule service of a node (see sched/service.h). zhk-node starts it as the
// automatic service "Schedule" with ZHK_NODE_ROOT set; SIGTERM, SIGINT or SIGHUP stop it. The time
// zone is TZ, else the system's, read once at start. Exits 0 after a stop, 1 when it cannot start.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "registry/store.h"
#include "sched/service.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: zhk-schedule (run by zhk-node with ZHK_NODE_ROOT set)\n");
    return 2;
  }
  tzset();
  const std::string root = zhk::registry::NodeRoot();
  zhk::registry::Store* store = zhk::registry::NodeStore();
  if (!store) {
    std::fprintf(stderr, "zhk-schedule: no node registry at %s\n", root.c_str());
    return 1;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  umask(027);

  zhk::sched::ServiceOptions options;
  options.root = root;
  options.owner_uid = geteuid();
  zhk::sched::ScheduleService service(store, options);
  std::string why;
  if (service.Start(&why) != 0) {
    std::fprintf(stderr, "zhk-schedule: %s\n", why.c_str());
    return 1;
  }
  std::fprintf(stderr, "zhk-schedule: serving the jobs of %s%s\n", root.c_str(),
               service.test_clock() ? " on the test clock" : "");
  int sig = 0;
  sigwait(&stop, &sig);
  std::fprintf(stderr, "zhk-schedule: stopping (signal %d)\n", sig);
  service.Stop();
  return 0;
}
