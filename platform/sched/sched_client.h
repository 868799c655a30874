// Calls of the Schedule service beyond the job scheduling API (atsvc.h), for zhk-at and tests: a
// job's state, and the test clock of a node made with `zhk-node create --test-clock` (refused with
// ERROR_NOT_SUPPORTED on any other node). Server names and results as in atsvc.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sched/atsvc.h"
#include "sched/sched_rpc.h"

namespace zhk::sched {

NET_API_STATUS JobState(const WCHAR* server, DWORD job_id, JobStateWire* state, std::u16string* command);
// Time passes up to `time` (100 ns since 1601; not before the clock): due slots run in time order,
// each awaited up to a bound; *results lists them.
NET_API_STATUS TestClockAdvance(const WCHAR* server, int64_t time, std::vector<RunResultWire>* results);
// The clock is set to `time`: a clock change, as when an administrator sets the system's clock.
NET_API_STATUS TestClockSet(const WCHAR* server, int64_t time);
NET_API_STATUS TestClockGet(const WCHAR* server, int64_t* time);

}  // namespace zhk::sched
