// Kernel-private parts shared by ke.cpp and ex.cpp. Not for drivers or other layers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/spin.h"
#include "kernel/ke.h"

namespace zhk::kernel::internal {

// What the kernel knows of a thread. Threads the kernel did not start get one on first use; kernel
// threads (system threads, workers, the tick thread) install their own before running anything.
struct ThreadState {
  KIRQL irql = PASSIVE_LEVEL;
  ULONG spin_locks_held = 0;
  bool kernel_thread = false;
  bool system_thread = false;  // started by PsCreateSystemThread
  // System threads and workers: their waits unwind them once `terminate` is set.
  bool terminable = false;
  std::atomic<bool> terminate{false};
  // Signalled by whoever satisfies this thread's wait; waited on under DispatcherLock().
  std::condition_variable wake;
  // Whether this thread's next wait without a time-out spins before it sleeps: its last such wait
  // ended soon enough (see Wait in ke.cpp).
  bool spin_waits = true;
  KTHREAD own_thread{};
  PKTHREAD thread = nullptr;  // own_thread unless the state was set up for a system thread

  ThreadState();
};

// The calling thread's state, or nullptr before its first use. Read on every IRQL check:
// initial-exec, so that reading it is one load with no call into the dynamic linker (this library
// is always loaded with the program that runs the kernel), and __thread, so that no other file's
// reading of it goes through an initialisation wrapper.
extern __thread ThreadState* t_self __attribute__((tls_model("initial-exec")));
// Gives a thread that the kernel did not start its state on first use.
[[gnu::cold, gnu::noinline]] ThreadState& FirstSelf();
inline ThreadState& Self() {
  ThreadState* self = t_self;
  if (self == nullptr) [[unlikely]]
    return FirstSelf();
  return *self;
}

// KeGetCurrentIrql and AssertIrqlAtMost for the kernel's own routines that every request passes
// (its packets and descriptors, pool blocks, the local disks): the thread's state read in place.
inline KIRQL CurrentIrql() { return Self().irql; }
inline void CheckIrqlAtMost(KIRQL max, const char* what) {
  if (Self().irql > max) [[unlikely]]
    IrqlAboveBugCheck(max, what);
}
// Installs `state` as the calling thread's (for the life of the thread), or removes it (nullptr).
void SetSelf(ThreadState* state);
void InitializeThreadObject(PKTHREAD thread);

// Spins until `done()` answers true, the thread (when terminable) is asked to end, or `limit` has
// passed; checks the last two every 16 rounds.
template <typename Done>
void SpinUntil(Done done, const ThreadState& self, std::chrono::microseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (unsigned i = 1;; ++i) {
    if (done()) return;
    zhk::CpuRelax();
    if ((i & 15) == 0) {
      if (self.terminable && self.terminate.load(std::memory_order_relaxed)) return;
      if (std::chrono::steady_clock::now() >= until) return;
    }
  }
}

// Guards every dispatcher object's state and wait list.
std::mutex& DispatcherLock();
// Marks a thread object signalled and releases its waiters.
void SignalThreadObject(PKTHREAD thread);
// Sets or clears a dispatcher object's signal (1 or 0), releasing its waiters when set.
void SetSignalState(DISPATCHER_HEADER* header, bool signalled);
// ke_timer.cpp: the DPC thread that expires timers and runs DPCs; started by KernelStartup,
// stopped by KernelShutdown once the drivers are unloaded (timers still set are dropped then).
void DpcThreadStart();
void DpcThreadStop();

// Asks a terminable thread to unwind and wakes it if it waits.
void RequestTermination(ThreadState& state);

}  // namespace zhk::kernel::internal
