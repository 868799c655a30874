// zhk-at: lists, deletes and times the jobs of a node's Schedule service.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/strings.h"
#include "base/winerror.h"
#include "sched/atsvc.h"
#include "sched/job.h"
#include "sched/sched_client.h"
#include "sched/slots.h"

namespace {

const char kUsage[] =
    "usage: zhk-at [\\\\NODE]                  list the jobs\n"
    "       zhk-at [\\\\NODE] ID --delete      delete job ID\n"
    "       zhk-at [\\\\NODE] --advance TIME   time passes up to TIME on a test clock; due jobs run\n"
    "       zhk-at [\\\\NODE] --set-clock TIME set a test clock to TIME (a clock change)\n"
    "       zhk-at [\\\\NODE] --clock          show a test clock\n"
    "TIME is local: \"YYYY-MM-DD HH:MM[:SS]\". Without NODE the node is this one (ZHK_NODE_ROOT).\n";

int Fail(const char* what, DWORD status) {
  std::fprintf(stderr, "zhk-at: %s failed: status %u\n", what, status);
  return (status & 0xFF) ? int(status & 0xFF) : 1;
}

std::string Days(DWORD dom, UCHAR dow, UCHAR flags) {
  static const char* kDay[] = {"M", "T", "W", "Th", "F", "S", "Su"};
  std::string out;
  for (int i = 0; i < 7; ++i) {
    if (dow & (1 << i)) out += std::string(out.empty() ? "" : " ") + kDay[i];
  }
  for (int i = 0; i < 31; ++i) {
    if (dom & (1u << i)) out += (out.empty() ? "" : " ") + std::to_string(i + 1);
  }
  if (out.empty()) out = "once";
  return std::string(flags & JOB_RUN_PERIODICALLY ? "each " : "next ") + out;
}

int List(const WCHAR* server) {
  DWORD resume = 0;
  std::printf("%-5s %-22s %-6s %-17s %-22s %s\n", "ID", "DAYS", "TIME", "NEXT RUN", "LAST RESULT", "COMMAND");
  for (;;) {
    LPBYTE buffer = nullptr;
    DWORD read = 0, total = 0;
    DWORD s = NetScheduleJobEnum(server, &buffer, 16384, &read, &total, &resume);
    if (s != NERR_Success && s != ERROR_MORE_DATA) return Fail("listing", s);
    auto* entries = reinterpret_cast<AT_ENUM*>(buffer);
    for (DWORD i = 0; i < read; ++i) {
      const AT_ENUM& e = entries[i];
      zhk::sched::JobStateWire state{};
      std::string next = "-", last = "never run";
      if (zhk::sched::JobState(server, e.JobId, &state, nullptr) == NERR_Success) {
        if (state.has_next) next = zhk::sched::FormatLocal(zhk::sched::FromFileTimeUnits(state.next_run));
        if (state.last_start_error) {
          last = "start failed (" + std::to_string(state.last_start_error) + ")";
        } else if (state.running) {
          last = "running";
        } else if (state.last_run) {
          last = "exit " + std::to_string(state.last_exit_code);
        }
      }
      char time[16];
      std::snprintf(time, sizeof time, "%02u:%02u", unsigned(e.JobTime / 3600000), unsigned(e.JobTime / 60000 % 60));
      std::printf("%-5u %-22s %-6s %-17s %-22s %s\n", e.JobId, Days(e.DaysOfMonth, e.DaysOfWeek, e.Flags).c_str(),
                  time, next.c_str(), last.c_str(), zhk::ToUtf8(e.Command).c_str());
    }
    NetApiBufferFree(buffer);
    if (s == NERR_Success) return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  std::u16string server;
  if (i < argc && std::strncmp(argv[i], "\\\\", 2) == 0) server = zhk::FromUtf8(argv[i++]);
  const WCHAR* node = server.empty() ? nullptr : server.c_str();
  if (i == argc) return List(node);
  std::string a = argv[i];
  if (a == "--help" || a == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if ((a == "--advance" || a == "--set-clock") && i + 2 == argc) {
    int64_t ms = 0;
    if (!zhk::sched::ParseLocal(argv[i + 1], &ms)) {
      std::fprintf(stderr, "zhk-at: bad time %s\n%s", argv[i + 1], kUsage);
      return 2;
    }
    if (a == "--set-clock") {
      DWORD s = zhk::sched::TestClockSet(node, zhk::sched::ToFileTimeUnits(ms));
      return s ? Fail("setting the clock", s) : 0;
    }
    std::vector<zhk::sched::RunResultWire> results;
    DWORD s = zhk::sched::TestClockAdvance(node, zhk::sched::ToFileTimeUnits(ms), &results);
    if (s) return Fail("advancing the clock", s);
    for (const auto& r : results) {
      std::string slot = zhk::sched::FormatLocal(zhk::sched::FromFileTimeUnits(r.slot_time));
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
  if (i + 2 == argc && std::string(argv[i + 1]) == "--delete") {
    char* end = nullptr;
    unsigned long id = std::strtoul(argv[i], &end, 10);
    if (!*argv[i] || *end || id == 0 || id > 0xFFFFFFFFul) {
      std::fprintf(stderr, "zhk-at: bad job id %s\n", argv[i]);
      return 2;
    }
    DWORD s = NetScheduleJobDel(node, DWORD(id), DWORD(id));
    return s ? Fail("deleting", s) : 0;
  }
  std::fputs(kUsage, stderr);
  return 2;
}
