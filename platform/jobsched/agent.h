// The scheduler's agent, the service "Vigant" of each node that runs jobs (zhk-vigant): it registers
// its node with the scheduler server as a machine, polls the server for work, runs the processes it
// is given and reports their exit codes.
//
// How a process runs:
//   - ProgramName is resolved as the Schedule service resolves a job's program: a bare name in the
//     node's program path (the administrator's list of folders), ".exe" dropped, compared without
//     case. Anything else (an absolute or relative path among it) is not run (a start error).
//   - It runs with the ids and groups of the local user the work names (its schedule's owner's
//     account's user), looked up on this node: not at all when the work names none or this node has
//     no such user, and never as root unless the user named is "root" itself. The agent (root) is
//     the one process of the scheduler that keeps root's rights.
//   - ProcessParameters is split into an argument vector: blanks separate arguments, a double-quoted
//     run is part of one argument without its quotes, nothing else is special (no escapes, no shell).
//   - It runs in WorkingDirectory when that is an absolute folder, else in the node's root, with the
//     agent's environment (HOME, USER and LOGNAME the user's) and empty standard input; its output
//     goes to
//     <root>/log/vigant/run-<run id>.log, capped (program_run.h); the logs of the newest
//     max_run_logs runs are kept, older ones removed as new runs start.
//   - Its exit code is reported when it ends; a run the server asks to end (its end time) is ended.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jobsched/client.h"
#include "registry/store.h"
#include "sched/scheduler.h"
#include "win32/process.h"

namespace zhk::jobsched {

// The arguments of ProcessParameters. False for an unclosed double quote.
bool SplitParameters(const std::string& text, std::vector<std::string>* args);

// The program a process names, as above. ERROR_SUCCESS with *path; ERROR_INVALID_PARAMETER (not a
// bare name), ERROR_FILE_NOT_FOUND or ERROR_ACCESS_DENIED.
DWORD ResolveJobProgram(const std::string& name, registry::Store* store, uid_t trusted_uid, std::string* path);

// The user a process runs as, by the name the work gives, as above. ERROR_SUCCESS with its ids and
// groups and its home folder; ERROR_ACCESS_DENIED for no name or a user of uid 0 not named "root";
// ERROR_NO_SUCH_USER (1317) for a name this node does not know.
DWORD ResolveRunUser(const std::string& name, win32::ProcessUser* user, std::string* home);

struct AgentOptions {
  std::string root;     // the node's root
  std::string machine;  // this node's name
  std::string server;   // the scheduler server's node ("" this node)
  uid_t trusted_uid = 0;
  uint32_t poll_ms = 1000;
  uint64_t max_log_bytes = 1 << 20;
  size_t max_run_logs = 200;
};

class Agent {
 public:
  Agent(registry::Store* store, AgentOptions options);
  ~Agent();

  // Binds to the server and runs the polling thread. The server need not be up yet: the agent
  // registers and polls again until it answers.
  DWORD Start(std::string* why);
  // Stops polling and ends the runs still going (reported as ended).
  void Stop();

  // One round: reports the runs that ended, polls, starts and ends what the answer says. Tests call
  // it directly on an agent that was not started.
  DWORD PollOnce();
  size_t running();

 private:
  void Loop();
  DWORD Connect();
  void ReportPending();

  registry::Store* store_;
  AgentOptions options_;
  SchedulerClient client_;
  bool registered_ = false;
  std::mutex mu_;
  std::map<int64_t, std::unique_ptr<sched::Run>> runs_;  // by run id
  struct Pending {
    DWORD code = 0;
    bool start_error = false;
  };
  std::map<int64_t, Pending> pending_;  // ends not yet reported, by run id
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zhk::jobsched
