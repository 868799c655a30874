// The kernel debugger's output and the table of exported routines (see dbg.h).
#include "kernel/dbg.h"

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>

namespace {

// Formats driver prints to stderr while keeping the latest ones in memory for a caller to collect,
// and separately hands out 32-bit cookies that stand for routine pointers. A routine is exported
// for a cookie, resolved through it, and withdrawn with it, after which its slot can serve another
// routine. Prints and exports each have their own mutex, so neither holds up the other.
constexpr size_t kKeptPrints = 1000;
constexpr ULONG kExportSlots = 4096;

struct Debug {
  std::mutex mutex;
  std::deque<std::string> kept;
};
Debug& TheDebug() {
  static Debug* d = new Debug;  // never destroyed: drivers may print at exit
  return *d;
}

struct ExportSlot {
  PVOID routine = nullptr;
  ULONG generation = 0;  // advanced on withdrawal, so that an old cookie never matches again
};
struct Exports {
  std::mutex mutex;
  ExportSlot slots[kExportSlots];
};
Exports& TheExports() {
  static Exports* e = new Exports;
  return *e;
}

// cookie = (generation & 0xFFFF) << 16 | (slot + 1)
ULONG Cookie(ULONG slot, ULONG generation) { return (generation & 0xFFFF) << 16 | (slot + 1); }

}  // namespace

ULONG DbgPrint(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  // Longer output is cut to 511 characters plus the terminator.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::fputs(text, stderr);
  Debug& d = TheDebug();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.kept.emplace_back(text);
  if (d.kept.size() > kKeptPrints) d.kept.pop_front();
  return 0;
}

namespace zhk::kernel {

// Copies and clears under one lock, so each kept print is returned by one call only.
std::vector<std::string> TakeDebugOutput() {
  Debug& d = TheDebug();
  std::lock_guard<std::mutex> lock(d.mutex);
  std::vector<std::string> out(d.kept.begin(), d.kept.end());
  d.kept.clear();
  return out;
}

ULONG ExportRoutine(PVOID routine) {
  if (!routine) return 0;
  Exports& e = TheExports();
  std::lock_guard<std::mutex> lock(e.mutex);
  ULONG free = kExportSlots;
  // The scan goes on past the first free slot, since the routine may already sit in a later one;
  // exporting it again yields the same cookie, and a single withdrawal ends it.
  for (ULONG i = 0; i < kExportSlots; ++i) {
    if (e.slots[i].routine == routine) return Cookie(i, e.slots[i].generation);
    if (!e.slots[i].routine && free == kExportSlots) free = i;
  }
  if (free == kExportSlots) return 0;
  e.slots[free].routine = routine;
  return Cookie(free, e.slots[free].generation);
}

PVOID ResolveExportedRoutine(ULONG cookie) {
  ULONG slot = (cookie & 0xFFFF) - 1;
  // A zero low half wraps slot around, so it is refused before indexing; 0x10003 gives slot 2,
  // generation 1.
  if ((cookie & 0xFFFF) == 0 || slot >= kExportSlots) return nullptr;
  Exports& e = TheExports();
  std::lock_guard<std::mutex> lock(e.mutex);
  const ExportSlot& s = e.slots[slot];
  return s.routine && Cookie(slot, s.generation) == cookie ? s.routine : nullptr;
}

void WithdrawExportedRoutine(ULONG cookie) {
  ULONG slot = (cookie & 0xFFFF) - 1;
  if ((cookie & 0xFFFF) == 0 || slot >= kExportSlots) return;
  Exports& e = TheExports();
  std::lock_guard<std::mutex> lock(e.mutex);
  ExportSlot& s = e.slots[slot];
  if (s.routine && Cookie(slot, s.generation) == cookie) {
    s.routine = nullptr;
    ++s.generation;
  }
}

}  // namespace zhk::kernel
