// Calls every operation of this node's Schedule service once and exits 0 when each was refused
// with ERROR_ACCESS_DENIED, else with the number (from 1) of the first one that was not. The
// tests start it as a user outside the administrators: a child forked from the threaded test
// program may only exec.
#include <cstdio>
#include <cstdlib>

#include "base/winerror.h"
#include "sched/atsvc.h"
#include "sched/sched_client.h"

int main(int argc, char** argv) {
  using namespace zhk::sched;
  DWORD id = argc > 1 ? DWORD(std::strtoul(argv[1], nullptr, 10)) : 1;
  AT_INFO info{0, 0, 0, 0, const_cast<WCHAR*>(u"probe")};
  DWORD out = 0, read = 0, total = 0, resume = 0;
  LPBYTE buffer = nullptr;
  int64_t t = 0;
  const DWORD statuses[] = {
      NetScheduleJobAdd(nullptr, reinterpret_cast<LPBYTE>(&info), &out),
      NetScheduleJobDel(nullptr, id, id),
      NetScheduleJobEnum(nullptr, &buffer, 1000, &read, &total, &resume),
      NetScheduleJobGetInfo(nullptr, id, &buffer),
      TestClockAdvance(nullptr, 0, nullptr),
      TestClockSet(nullptr, 0),
      TestClockGet(nullptr, &t),
  };
  int i = 0;
  for (DWORD s : statuses) {
    ++i;
    if (s != ERROR_ACCESS_DENIED) {
      std::fprintf(stderr, "operation %d answered %u\n", i, unsigned(s));
      return i;
    }
  }
  return 0;
}
