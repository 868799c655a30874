// Counters and a reader gate spread over one cache line per processor, for state that every request
// changes: a request adds to the line of the processor it runs on, so that requests on several
// processors (or a request and its completion on another) do not pass one line back and forth. A
// reader sums the lines.
//
// Both are plain words in a byte area of their own, aligned at run time: a zero-filled one (a
// memset, a zeroed device extension or pool block) is a valid one, and no alignment is asked of the
// memory that holds them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/cpu.h"

namespace zhk {

inline constexpr std::size_t kCacheLineBytes = 64;
// Lines of a sharded counter or gate; processors beyond this many share lines (correctly, only
// less quickly).
inline constexpr unsigned kShardLines = 32;

// The shard line of the calling thread: the processor it runs on (the thread may move at any time;
// that is harmless, as every change is one atomic operation).
inline unsigned ThisShardLine() {
  const int cpu = CurrentCpu();
  return cpu < 0 ? 0u : unsigned(cpu) % kShardLines;
}

// Up to eight 64-bit counters that change together, each the sum of its value on every line.
template <unsigned N>
class ShardedCounters {
  static_assert(N >= 1 && N * sizeof(int64_t) <= kCacheLineBytes);

 public:
  // Adds `delta` to counter `index` on the calling processor's line.
  void Add(unsigned index, int64_t delta) { AddOn(ThisShardLine(), index, delta); }
  // The same on line `line` (from ThisShardLine, asked once for several additions).
  void AddOn(unsigned line, unsigned index, int64_t delta) {
    __atomic_add_fetch(&Line(line % kShardLines)[index], delta, __ATOMIC_RELAXED);
  }
  // The counter's value: every addition that finished before the call is in it.
  int64_t Sum(unsigned index) const {
    int64_t total = 0;
    for (unsigned line = 0; line < kShardLines; ++line)
      total += __atomic_load_n(&Line(line)[index], __ATOMIC_RELAXED);
    return total;
  }
  // Sets counter `index` to `value` (on the first line; every other line to 0). Only while nothing
  // adds to it.
  void Set(unsigned index, int64_t value) {
    for (unsigned line = 0; line < kShardLines; ++line)
      __atomic_store_n(&Line(line)[index], line == 0 ? value : 0, __ATOMIC_RELAXED);
  }

 private:
  int64_t* Line(unsigned line) const {
    const auto first = (reinterpret_cast<std::uintptr_t>(bytes_) + kCacheLineBytes - 1) & ~(kCacheLineBytes - 1);
    return reinterpret_cast<int64_t*>(first + line * kCacheLineBytes);
  }
  alignas(int64_t) unsigned char bytes_[(kShardLines + 1) * kCacheLineBytes];
};

// The common side of a reader-writer lock whose readers need not meet on one word: readers pass
// the gate while it is open, each with one atomic operation on its processor's line; whoever
// closes it (under the lock's own serialisation) learns how many readers passed in and have not
// left yet. Closed, nobody passes: readers and leavers take the lock's slow path.
//
// Each line holds an open flag and a count; a reader may leave on another line than it entered
// on, so a line's count may be below zero; the sum over the lines is the readers inside. A
// zero-filled gate is closed with nobody inside.
class ShardedReaderGate {
 public:
  // Passes in when the calling processor's line is open; false when it is closed.
  bool TryEnter() { return Change(+1); }
  // Leaves when the calling processor's line is open; false when it is closed (the reader then
  // leaves through the lock's slow path, where the closer counted it).
  bool TryLeave() { return Change(-1); }
  // Closes every line; the readers inside (those that passed in and did not leave through the
  // gate). Once it returns, no reader passes or leaves through the gate until Open. Only one
  // closer or opener at a time.
  int64_t Close() {
    int64_t inside = 0;
    for (unsigned line = 0; line < kShardLines; ++line) {
      uint64_t word = __atomic_load_n(Word(line), __ATOMIC_ACQUIRE);
      while ((word & kOpen) != 0) {
        if (__atomic_compare_exchange_n(Word(line), &word, word & ~kOpen, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
          inside += int32_t(uint32_t(word));
          break;
        }
      }
    }
    return inside;
  }
  // Opens every line with `inside` readers counted as having passed in (they leave through the
  // gate as the others do). Only when closed, by the one closer or opener.
  void Open(int64_t inside) {
    for (unsigned line = kShardLines; line-- > 0;) {
      const uint64_t count = line == 0 ? uint64_t(uint32_t(int32_t(inside))) : 0;
      __atomic_store_n(Word(line), count | kOpen, __ATOMIC_RELEASE);
    }
  }
  // Whether the first line is open (the gate opens and closes as a whole, so this tells whether it
  // is open, but a racing closer may be halfway through).
  bool IsOpen() const { return (__atomic_load_n(Word(0), __ATOMIC_ACQUIRE) & kOpen) != 0; }
  // The readers inside while it is open, for checks made while nobody passes or leaves.
  int64_t Inside() const {
    int64_t inside = 0;
    for (unsigned line = 0; line < kShardLines; ++line) inside += int32_t(uint32_t(__atomic_load_n(Word(line), __ATOMIC_ACQUIRE)));
    return inside;
  }

 private:
  static constexpr uint64_t kOpen = uint64_t(1) << 32;

  bool Change(int32_t delta) {
    uint64_t* word = Word(ThisShardLine());
    uint64_t seen = __atomic_load_n(word, __ATOMIC_RELAXED);
    while ((seen & kOpen) != 0) {
      const uint64_t next = uint64_t(uint32_t(seen) + uint32_t(delta)) | kOpen;
      if (__atomic_compare_exchange_n(word, &seen, next, true, delta > 0 ? __ATOMIC_ACQUIRE : __ATOMIC_RELEASE,
                                      __ATOMIC_RELAXED))
        return true;
    }
    return false;
  }
  uint64_t* Word(unsigned line) const {
    const auto first = (reinterpret_cast<std::uintptr_t>(bytes_) + kCacheLineBytes - 1) & ~(kCacheLineBytes - 1);
    return reinterpret_cast<uint64_t*>(first + line * kCacheLineBytes);
  }
  alignas(uint64_t) unsigned char bytes_[(kShardLines + 1) * kCacheLineBytes];
};

}  // namespace zhk
