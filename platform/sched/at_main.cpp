// zhk-at: adds, lists, deletes and times the jobs of a node's Schedule service.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/failure_detail.h"
#include "base/strings.h"
#include "base/usage.h"
#include "base/winerror.h"
#include "registry/store.h"
#include "sched/at_command.h"
#include "sched/atsvc.h"
#include "sched/job.h"
#include "sched/sched_client.h"
#include "sched/slots.h"
#include "win32/message.h"
#include "win32/service_wire.h"

namespace {

const char kUsage[] =
    "usage: zhk-at [\\\\NODE]                  list the jobs\n"
    "       zhk-at [\\\\NODE] TIME [/every:DATE[,...] | /next:DATE[,...]] \"COMMAND\"\n"
    "                                      add a job: COMMAND runs at TIME (H:MM, 24-hour) on every DATE\n"
    "                                      (/every), once on the next DATE (/next), or once at the next\n"
    "                                      TIME; a DATE is M, T, W, Th, F, S, Su or a day 1 to 31\n"
    "       zhk-at [\\\\NODE] ID /delete       delete job ID (also ID --delete)\n"
    "       zhk-at [\\\\NODE] --advance TIME   time passes up to TIME on a test clock; due jobs run\n"
    "       zhk-at [\\\\NODE] --set-clock TIME set a test clock to TIME (a clock change)\n"
    "       zhk-at [\\\\NODE] --clock          show a test clock\n"
    "A test clock's TIME is local: \"YYYY-MM-DD HH:MM[:SS]\". Without NODE the node is this one\n"
    "(ZHK_NODE_ROOT). The program of COMMAND is found by name in the node's program path.\n";

// Whether the node is this computer's own (no \\NODE given).
bool g_local_node = true;

// What starts the local node's Schedule service that does not answer: the node, or the service.
std::string HowToStartSchedule() {
  // The text begins with "; " so that Fail can append it to its line unchanged. For another node
  // it is empty, because the root and the start command below concern this computer only.
  if (!g_local_node) return "";
  const std::string root = zhk::registry::NodeRoot();
  if (std::string why = zhk::win32::scm::NodeNotRunning(root); !why.empty()) return "; " + why;
  return "; zhk-node service start Schedule --root " + root + " starts it";
}

// One line on standard error for a failed call of the service; the exit code of its status.
int Fail(const char* what, DWORD status) {
  // The statuses with a known cause get their own wording; any other one is printed through
  // ErrorCodeAndText.
  if (status == ERROR_ACCESS_DENIED) {
    std::fprintf(stderr, "zhk-at: %s: access denied (only root and the node's administrators group may)\n", what);
  } else if (status == NERR_ServiceNotInstalled) {
    // Another node's call says what stopped it (ssh's words when its machine was not reached).
    const std::string detail = zhk::FailureDetail();
    // A named node's own detail is preferred; without one HowToStartSchedule gives its advice,
    // which is empty for a named node. The temporary strings live until the whole fprintf call
    // ends, so their c_str pointers stay valid for it.
    std::fprintf(stderr, "zhk-at: %s: the Schedule service of the node does not answer (status %u)%s\n", what, status,
                 g_local_node || detail.empty() ? HowToStartSchedule().c_str() : ("; " + detail).c_str());
  } else if (status == NERR_JobNotFound) {
    std::fprintf(stderr, "zhk-at: %s: no such job (status %u)\n", what, status);
  } else {
    std::fprintf(stderr, "zhk-at: %s failed: %s\n", what, zhk::win32::ErrorCodeAndText(status).c_str());
  }
  // An exit code keeps only eight bits, so the low byte of the status is used: 2184 is 0x888 and
  // gives 136, 5 stays 5. A status with a zero low byte, such as 256, would look like success and
  // therefore gives 1.
  return (status & 0xFF) ? int(status & 0xFF) : 1;
}

// Fetches the jobs page by page and prints each page before asking for the next. Returns 0 after
// the page that came with NERR_Success, or Fail's code as soon as one call fails; rows already
// printed stay.
int List(const WCHAR* server) {
  // Declared outside the loop because the enumeration carries its position in it from call to
  // call; resetting it to 0 would start the list again.
  DWORD resume = 0;
  bool heading = false;
  for (;;) {
    LPBYTE buffer = nullptr;
    DWORD read = 0, total = 0;
    DWORD s = NetScheduleJobEnum(server, &buffer, 16384, &read, &total, &resume);
    // ERROR_MORE_DATA is no failure here: the page holds entries to print, and the loop goes round
    // once more.
    if (s != NERR_Success && s != ERROR_MORE_DATA) {
      NetApiBufferFree(buffer);
      return Fail("listing", s);
    }
    // Printed only after a call succeeded, so a failed first call leaves standard output empty,
    // while a node without jobs still shows the heading.
    if (!heading) {
      std::printf("%-5s %-22s %-6s %-17s %-22s %s\n", "ID", "DAYS", "TIME", "NEXT RUN", "LAST RESULT", "COMMAND");
      heading = true;
    }
    auto* entries = reinterpret_cast<AT_ENUM*>(buffer);
    for (DWORD i = 0; i < read; ++i) {
      const AT_ENUM& e = entries[i];
      zhk::sched::JobStateWire state{};
      std::string next = "-", last = "never run";
      // The entry itself has no run times, so each job costs one more call. When that call fails,
      // for instance because the job was deleted meanwhile, the row is still printed with the
      // defaults set above.
      if (zhk::sched::JobState(server, e.JobId, &state, nullptr) == NERR_Success) {
        if (state.has_next) next = zhk::sched::FormatLocal(zhk::sched::FromFileTimeUnits(state.next_run));
        // The order matters: a failed start hides any exit code from before, and a running job has
        // no new exit code yet. The exit code is shown only when last_run is set, since a job that
        // never ran would otherwise read as "exit 0".
        if (state.last_start_error) {
          last = "start failed (" + std::to_string(state.last_start_error) + ")";
        } else if (state.running) {
          last = "running";
        } else if (state.last_run) {
          last = "exit " + std::to_string(state.last_exit_code);
        }
      }
      char time[16];
      // For 34,200,000 ms the hour is 34200000 / 3600000 = 9 and the minute is 570 % 60 = 30,
      // which prints as 09:30.
      std::snprintf(time, sizeof time, "%02u:%02u", unsigned(e.JobTime / 3600000), unsigned(e.JobTime / 60000 % 60));
      std::printf("%-5u %-22s %-6s %-17s %-22s %s\n", e.JobId,
                  zhk::sched::DaysText(e.DaysOfMonth, e.DaysOfWeek, e.Flags).c_str(), time, next.c_str(),
                  last.c_str(), zhk::ToUtf8(e.Command).c_str());
    }
    // The entries and their command texts lie in this buffer, so it may be released only after the
    // rows are printed.
    NetApiBufferFree(buffer);
    if (s == NERR_Success) return 0;
  }
}

// Turns the words into a job with ParseAtJob, which fills why for the usage error, and sends it to
// the service. The id printed is the one the service chose.
int Add(const WCHAR* server, const std::vector<std::string>& words) {
  zhk::sched::AtJob job;
  std::string why;
  if (!zhk::sched::ParseAtJob(words, &job, &why)) return zhk::UsageError("zhk-at", why);
  AT_INFO info{};
  info.JobTime = job.job_time;
  info.DaysOfMonth = job.days_of_month;
  info.DaysOfWeek = job.days_of_week;
  info.Flags = job.flags;
  // Only the pointer is stored, so job must stay alive and unchanged until NetScheduleJobAdd
  // returns.
  info.Command = job.command.data();
  DWORD id = 0;
  DWORD s = NetScheduleJobAdd(server, reinterpret_cast<LPBYTE>(&info), &id);
  // ParseAtJob has already kept the time below 24 hours and the dates in range, and /every always
  // comes with a date. What is left to refuse is the command, for example one starting with
  // "/bin/ls", whose slashes no bare program name may hold.
  if (s == ERROR_INVALID_PARAMETER) {
    std::fprintf(stderr,
                 "zhk-at: adding: the service refused the job (status %u): the command's first word must be a bare "
                 "program name and its quotes balanced\n",
                 s);
    return 2;
  }
  if (s) return Fail("adding", s);
  std::printf("Added a new job with job ID = %u\n", id);
  return 0;
}

}  // namespace

// Picks the action by the first word after the optional node and by the number of words. Forms
// that match exactly are tried first; what is left over is either a misused option or a job to
// add.
int main(int argc, char** argv) {
  zhk::GuardStandardStreams("zhk-at");
  if (zhk::AnswerHelp(argc, argv, kUsage)) return 0;
  int i = 1;
  std::u16string server;
  // The literal is two backslashes. Taking the node advances i, so all later tests count words
  // from the one after it.
  if (i < argc && std::strncmp(argv[i], "\\\\", 2) == 0) server = zhk::FromUtf8(argv[i++]);
  const WCHAR* node = server.empty() ? nullptr : server.c_str();
  // Set before the first call to the service, because Fail and HowToStartSchedule read it to word
  // their advice.
  g_local_node = node == nullptr;
  if (i == argc) return List(node);
  std::string a = argv[i];
  // Exactly one word must follow the option. With none or several the test fails and the usage
  // error further down answers.
  if ((a == "--advance" || a == "--set-clock") && i + 2 == argc) {
    int64_t ms = 0;
    if (!zhk::sched::ParseLocal(argv[i + 1], &ms)) {
      return zhk::UsageError("zhk-at", std::string("bad time ") + argv[i + 1]);
    }
    if (a == "--set-clock") {
      DWORD s = zhk::sched::TestClockSet(node, zhk::sched::ToFileTimeUnits(ms));
      return s ? Fail("setting the clock", s) : 0;
    }
    std::vector<zhk::sched::RunResultWire> results;
    DWORD s = zhk::sched::TestClockAdvance(node, zhk::sched::ToFileTimeUnits(ms), &results);
    if (s == ERROR_INVALID_PARAMETER) {
      // The only argument the service can refuse: time passes forward only.
      std::fprintf(stderr, "zhk-at: advancing the clock: %s is before the test clock; --set-clock sets it back\n",
                   argv[i + 1]);
      return 2;
    }
    if (s) return Fail("advancing the clock", s);
    for (const auto& r : results) {
      std::string slot = zhk::sched::FormatLocal(zhk::sched::FromFileTimeUnits(r.slot_time));
      // A start error is tested first, then a slot skipped because the previous run had not
      // finished. Only a run that started and ended has an exit code to show.
      if (r.start_error) {
        std::printf("job %u at %s: start failed (%u)\n", r.job_id, slot.c_str(), r.start_error);
      } else if (!r.started) {
        std::printf("job %u at %s: not started (still running)\n", r.job_id, slot.c_str());
      } else if (r.ended) {
        std::printf("job %u at %s: exit %u\n", r.job_id, slot.c_str(), r.exit_code);
      } else {
        std::printf("job %u at %s: still running\n", r.job_id, slot.c_str());
      }
    }
    return 0;
  }
  if (a == "--clock" && i + 1 == argc) {
    int64_t t = 0;
    DWORD s = zhk::sched::TestClockGet(node, &t);
    if (s) return Fail("reading the clock", s);
    std::printf("%s\n", zhk::sched::FormatLocal(zhk::sched::FromFileTimeUnits(t)).c_str());
    return 0;
  }
  std::string second = i + 1 < argc ? argv[i + 1] : "";
  // Must come before Add, where the id "5" would be turned down as a bad time. The slash form is
  // accepted in any case, the dashed one only in lower case.
  if (i + 2 == argc && (second == "--delete" || strcasecmp(second.c_str(), "/delete") == 0)) {
    char* end = nullptr;
    unsigned long id = std::strtoul(argv[i], &end, 10);
    // Refuses an empty word, trailing characters as in "5x", and 0, which no job has. The upper
    // bound keeps a larger number from being cut to 32 bits by the cast below: 4294967297 would
    // become job 1.
    if (!*argv[i] || *end || id == 0 || id > 0xFFFFFFFFul) {
      return zhk::UsageError("zhk-at", std::string("bad job id ") + argv[i]);
    }
    // The call deletes a range of ids; equal ends limit it to this one job.
    DWORD s = NetScheduleJobDel(node, DWORD(id), DWORD(id));
    return s ? Fail("deleting", s) : 0;
  }
  // Reached only when the number of words did not fit the forms above.
  if (a == "--advance" || a == "--set-clock") return zhk::UsageError("zhk-at", a + " needs one TIME");
  if (a == "--clock") return zhk::UsageError("zhk-at", "--clock takes nothing more");
  // No time starts with two dashes, so a mistyped option is named as such instead of being
  // reported as a bad time.
  if (a.rfind("--", 0) == 0) return zhk::UsageError("zhk-at", "unknown option " + a);
  return Add(node, std::vector<std::string>(argv + i, argv + argc));
}
