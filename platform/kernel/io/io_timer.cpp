// The once-a-second device timer, driven by the executive's tick.
#include <algorithm>
#include <mutex>
#include <vector>

#include "kernel/io.h"
#include "kernel/io_internal.h"

namespace zhk::kernel {
namespace {

// Calls each started device timer's routine from the executive's tick. A device owns at most one
// timer, created by IoInitializeTimer, listed in the shared state and freed by IoTimerRemove. The
// mutex guards the list, while starting and stopping only flip an atomic flag that the tick reads.
constexpr ULONG kTimerTag = MakeTag('I', 'o', 'T', 'm');

struct TimerState {
  // Held for a whole pass over the timers, so that a timer removed by IoDeleteDevice is not running
  // once the removal returns. Recursive: a timer routine may delete its own device.
  std::recursive_mutex mutex;
  std::vector<PIO_TIMER> timers;
  ULONG tick_id = 0;
};

TimerState& State() {
  static TimerState* state = new TimerState;
  return *state;
}

void TimerTick(void*) {
  TimerState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  // A routine may add or remove timers, which would invalidate iterators into the live list, so
  // the pass walks a copy.
  std::vector<PIO_TIMER> pass = s.timers;
  for (PIO_TIMER timer : pass) {
    // A timer missing from the live list was removed earlier in this pass and is freed: this test
    // must come before any use of it.
    if (std::find(s.timers.begin(), s.timers.end(), timer) == s.timers.end()) continue;
    if (__atomic_load_n(&timer->TimerFlag, __ATOMIC_ACQUIRE)) {
      timer->TimerRoutine(timer->DeviceObject, timer->Context);
    }
  }
}

}  // namespace

void IoTimersInitialize() {
  TimerState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  s.timers.clear();
  s.tick_id = RegisterTick(TimerTick, nullptr);
}

void IoTimersTeardown() {
  TimerState& s = State();
  ULONG id;
  {
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    id = s.tick_id;
    s.tick_id = 0;
  }
  // Called without the mutex, so that a tick waiting for it can still finish.
  if (id) UnregisterTick(id);
}

void IoTimerRemove(PDEVICE_OBJECT device) {
  PIO_TIMER timer = device->Timer;
  if (!timer) return;
  TimerState& s = State();
  {
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.timers.erase(std::remove(s.timers.begin(), s.timers.end(), timer), s.timers.end());
    device->Timer = nullptr;
  }
  // Freed only once it is off the list. A routine that removes its own timer is fine, as TimerTick
  // does not touch the timer after the call.
  ExFreePoolWithTag(timer, kTimerTag);
}

}  // namespace zhk::kernel

using namespace zhk::kernel;

NTSTATUS IoInitializeTimer(PDEVICE_OBJECT device, PIO_TIMER_ROUTINE routine, PVOID context) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "IoInitializeTimer");
  TimerState& s = State();
  std::lock_guard<std::recursive_mutex> lock(s.mutex);
  PIO_TIMER timer = device->Timer;
  // A second call only replaces the routine and context; whether the timer is started stays as it
  // was. A new one starts stopped.
  if (!timer) {
    timer =
        static_cast<PIO_TIMER>(ExAllocatePoolWithTag(NonPagedPool, sizeof(IO_TIMER), kTimerTag));
    if (!timer) return STATUS_INSUFFICIENT_RESOURCES;
    *timer = IO_TIMER{};
    timer->Type = IO_TYPE_TIMER;
    timer->DeviceObject = device;
    InitializeListHead(&timer->TimerList);
    device->Timer = timer;
    s.timers.push_back(timer);
  }
  timer->TimerRoutine = routine;
  timer->Context = context;
  return STATUS_SUCCESS;
}

void IoStartTimer(PDEVICE_OBJECT device) {
  if (!device->Timer) BugCheck("IoStartTimer: the device has no timer (IoInitializeTimer)");
  // The release store pairs with the acquire load in TimerTick, which makes the routine and
  // context set earlier visible there.
  __atomic_store_n(&device->Timer->TimerFlag, CSHORT(1), __ATOMIC_RELEASE);
}

void IoStopTimer(PDEVICE_OBJECT device) {
  if (!device->Timer) BugCheck("IoStopTimer: the device has no timer (IoInitializeTimer)");
  // Takes no mutex, so a routine already running may still be running on return.
  __atomic_store_n(&device->Timer->TimerFlag, CSHORT(0), __ATOMIC_RELEASE);
}
