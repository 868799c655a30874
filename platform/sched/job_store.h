// The jobs of a node in its registry store, under the Schedule service's key:
//   HKLM\SYSTEM\CurrentControlSet\Services\Schedule
//     NextJobId   REG_DWORD  the id the next job gets (ids count from 1, never reused)
//     Jobs\<id>   REG_BINARY one job's record (job.h), the id as ten decimal digits
// The next id is raised (compare-and-set, so two writers never get one id) before the job is
// written; each job is one value, written in one store transaction.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "registry/store.h"
#include "sched/job.h"

namespace zhk::sched {

inline constexpr const char16_t* kScheduleServiceKey = u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Schedule";

class JobStore {
 public:
  explicit JobStore(registry::Store* store) : store_(store) {}

  // Opens (creating when absent) the service's keys.
  DWORD Open();
  struct Malformed {
    std::u16string name;
    std::string why;
  };
  // Every well-formed job in id order; the malformed values are listed in *bad.
  DWORD Load(std::vector<Job>* jobs, std::vector<Malformed>* bad);
  DWORD NewId(DWORD* id);
  DWORD Put(const Job& job);
  DWORD Remove(DWORD id);

  static std::u16string ValueName(DWORD id);

 private:
  registry::Store* store_;
  registry::KeyId service_ = 0;
  registry::KeyId jobs_ = 0;
};

}  // namespace zhk::sched
