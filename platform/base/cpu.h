// The processor the calling thread runs on, asked on every request by per-processor data (sharded
// counters, caches of contexts and slots).
//
// Where the C library registered a restartable-sequences area for the thread (glibc 2.35 and later
// do so for every thread), the kernel keeps the thread's processor number in it, and reading it is
// one load from thread-local memory: no call and no system call. Otherwise, or while the area says
// the registration failed (a negative number), sched_getcpu answers.
#pragma once

#include <sched.h>

#if defined(__x86_64__) && defined(__GLIBC__) && __has_include(<sys/rseq.h>)
#include <sys/rseq.h>
#if defined(RSEQ_SIG)
#include <cstddef>
#define ZHK_RSEQ_CPU_ID 1
#endif
#endif

namespace zhk {

// The processor number (0, 1, ...), or a negative number when it cannot be known.
inline int CurrentCpu() {
#if defined(ZHK_RSEQ_CPU_ID)
  // The area lies at __rseq_offset from the thread pointer (the %fs base on x86-64).
  int cpu;
  asm volatile("movl %%fs:(%1), %0"
               : "=r"(cpu)
               : "r"(__rseq_offset + ptrdiff_t(offsetof(struct rseq, cpu_id))));
  if (cpu >= 0) [[likely]]
    return cpu;
#endif
  return sched_getcpu();
}

}  // namespace zhk
