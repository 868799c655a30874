#include "kernel/ex.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

#include "base/clock.h"
#include "kernel/handles.h"
#include "kernel/ke_internal.h"

using zhk::kernel::AssertIrqlAtMost;
using zhk::kernel::internal::CheckIrqlAtMost;
using zhk::kernel::BugCheck;
using zhk::kernel::internal::Self;
using zhk::kernel::internal::SetSelf;
using zhk::kernel::internal::ThreadState;

// ---- Pool ---------------------------------------------------------------------------------------
// A block is [padding][PoolHeader][caller's bytes]; the header sits right before the caller's
// pointer, which is aligned to the pool type's alignment; the padding before the header makes up
// the difference to what malloc answered.

namespace {

constexpr ULONG kLiveMagic = MakeTag('P', 'o', 'o', 'L');
constexpr ULONG kFreedMagic = MakeTag('f', 'r', 'e', 'e');
constexpr UCHAR kFillByte = 0xA5;
constexpr ULONG kNoneTag = MakeTag('N', 'o', 'n', 'e');

struct PoolHeader {
  ULONG magic;
  ULONG tag;
  SIZE_T bytes;
  ULONG type;
  ULONG prefix;  // bytes from the allocation's start to the caller's pointer
  ULONG slot;  // the tag's slot in the counts (kTagSlots: counted in the overflow map)
};

// What is outstanding per tag, counted without a lock shared by every allocation: each tag has a
// slot in a fixed table (found by hashing, claimed once with a compare-and-swap, never released),
// and each thread counts in one of several shards of counters, so that threads allocating with one
// tag do not write the same cache line. A shard's count may go below zero (a block freed by another
// thread than the one that allocated it); the sum over the shards is the outstanding count.
// A thread leases a shard of its own while one is free, and then counts with plain loads and stores
// (it is the shard's only writer; the lease passes on when the thread ends); threads beyond the
// leases share the other shards and count with atomic additions.
constexpr size_t kTagSlots = 1024;  // a power of two; tags beyond it are counted under the mutex
constexpr size_t kSharedShards = 16;
constexpr size_t kLeasedShards = 32;
constexpr size_t kShards = kSharedShards + kLeasedShards;  // the leased ones last

struct TagCounts {
  std::atomic<LONGLONG> blocks{0};
  std::atomic<LONGLONG> bytes{0};
};

struct alignas(64) TagShard {
  std::array<TagCounts, kTagSlots> counts;
};

struct PoolState {
  std::mutex mutex;
  // Slot keys: 0 free, else the tag + 2^32 (so that tag 0 has a key too).
  std::array<std::atomic<ULONGLONG>, kTagSlots> keys{};
  std::array<TagShard, kShards> shards;
  std::array<std::atomic<bool>, kLeasedShards> leased{};  // held by a live thread
  std::map<ULONG, zhk::kernel::PoolTagUsage> overflow;  // tags without a slot; under the mutex
  // Failure injection.
  ULONG countdown = 0;  // 0: no count rule
  bool countdown_persistent = false;
  bool fail_all = false;
  std::map<ULONG, bool> tag_rules;  // tag -> persistent
  ULONGLONG injected = 0;
  // Whether any failure rule is set (written under the mutex): without one, allocations skip the
  // injection check.
  std::atomic<bool> rules{false};
};

PoolState& Pool() {
  static PoolState* state = new PoolState;  // never destroyed: blocks may be freed at exit
  return *state;
}

// Large blocks stay with the pool when they are freed, as a kernel's nonpaged pool keeps its pages,
// and serve later allocations of about their size: a transfer-sized buffer taken and given back for
// every request then does not come fresh from the process's allocator each time, whose pages would
// be faulted in again (it gives large freed blocks back to the system). Each allocation still fills
// the block, so nothing of what a kept block held before reaches its next owner. A kept block's
// bytes are poisoned for AddressSanitizer while they wait, so that a use after free is still found.
constexpr SIZE_T kKeptFrom = SIZE_T(256) << 10;  // caller's bytes from which a freed block is kept
constexpr SIZE_T kKeptGrain = SIZE_T(64) << 10;   // the sizes asked of malloc for such blocks
constexpr size_t kKeptBlocks = 16;
constexpr SIZE_T kKeptBytes = SIZE_T(64) << 20;

struct KeptBlock {
  void* base;
  SIZE_T room;  // what malloc was asked for
};

struct KeptBlocks {
  std::mutex mutex;
  std::array<KeptBlock, kKeptBlocks> blocks{};
  size_t count = 0;
  SIZE_T bytes = 0;
};

KeptBlocks& Kept() {
  static KeptBlocks* kept = new KeptBlocks;  // never destroyed, as the pool's state
  return *kept;
}

// Small blocks that a thread frees wait in a cache of the thread's own for its next allocations of
// their room, as a kernel's per-processor lookaside lists keep the packets that every request
// takes and gives back (its request packet, its memory descriptor): the next request's then come
// without a round through the process's allocator. Rooms are multiples of kSmallGrain (the
// allocator's own grain, so that a block is reused only where the allocator would reuse it too) up
// to kSmallUpTo, a class each, at most kSmallPerClass blocks a class. A cached block is filled
// afresh when it is handed out, and freed when its thread ends. Under AddressSanitizer nothing is
// cached: its allocator holds freed blocks back, so that a use after free is caught however soon
// the next allocation comes.
constexpr SIZE_T kSmallGrain = 16;
constexpr SIZE_T kSmallUpTo = 1024;
constexpr size_t kSmallClasses = kSmallUpTo / kSmallGrain;
constexpr unsigned kSmallPerClass = 4;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSmallCache = false;
#else
constexpr bool kSmallCache = true;
#endif

// What malloc is asked for to hold `bytes` for the caller, with the header and the alignment.
SIZE_T BlockRoom(SIZE_T bytes, SIZE_T align) {
  SIZE_T room = sizeof(PoolHeader) + align + bytes;
  if (bytes >= kKeptFrom) return (room + kKeptGrain - 1) & ~(kKeptGrain - 1);
  if (room <= kSmallUpTo) return (room + kSmallGrain - 1) & ~(kSmallGrain - 1);
  return room;
}

struct SmallBlocks {
  void* blocks[kSmallClasses][kSmallPerClass];
  unsigned count[kSmallClasses];
  ~SmallBlocks() {
    for (size_t c = 0; c < kSmallClasses; ++c) {
      for (unsigned i = 0; i < count[c]; ++i) std::free(blocks[c][i]);
      count[c] = 0;
    }
  }
};

// The calling thread's cache, made on its first free of a small block; none once the thread's
// thread-local objects are being destroyed (its frees from then on go to the allocator).
// Initial-exec: read on every allocation and free.
__attribute__((tls_model("initial-exec"))) __thread SmallBlocks* t_small = nullptr;
__attribute__((tls_model("initial-exec"))) __thread bool t_small_gone = false;

struct SmallBlocksOwner {
  SmallBlocks blocks{};
  ~SmallBlocksOwner() {
    t_small = nullptr;
    t_small_gone = true;
  }
};
thread_local SmallBlocksOwner t_small_owner;

// A cached block of exactly `room` bytes, or nullptr.
void* TakeSmall(SIZE_T room) {
  SmallBlocks* cache = t_small;
  if (!kSmallCache || cache == nullptr || room > kSmallUpTo) return nullptr;
  const size_t c = room / kSmallGrain - 1;
  if (cache->count[c] == 0) return nullptr;
  return cache->blocks[c][--cache->count[c]];
}

// Keeps a freed small block (malloc'd with `room` bytes) in the thread's cache while it has room.
bool KeepSmall(void* base, SIZE_T room) {
  if (!kSmallCache || room > kSmallUpTo) return false;
  SmallBlocks* cache = t_small;
  if (cache == nullptr) {
    if (t_small_gone) return false;
    cache = t_small = &t_small_owner.blocks;
  }
  const size_t c = room / kSmallGrain - 1;
  if (cache->count[c] == kSmallPerClass) return false;
  cache->blocks[c][cache->count[c]++] = base;
  return true;
}

// A kept block of exactly `room` bytes, or nullptr.
void* TakeKept(SIZE_T room) {
  KeptBlocks& k = Kept();
  std::lock_guard<std::mutex> lock(k.mutex);
  for (size_t i = 0; i < k.count; ++i) {
    if (k.blocks[i].room != room) continue;
    void* base = k.blocks[i].base;
    k.blocks[i] = k.blocks[--k.count];
    k.bytes -= room;
    ASAN_UNPOISON_MEMORY_REGION(base, room);
    return base;
  }
  return nullptr;
}

// Keeps a freed large block (whose caller's bytes are [block, block + bytes)) while there is room.
bool KeepBlock(void* base, SIZE_T room, void* block, SIZE_T bytes) {
  KeptBlocks& k = Kept();
  std::lock_guard<std::mutex> lock(k.mutex);
  if (k.count == kKeptBlocks || k.bytes + room > kKeptBytes) return false;
  k.blocks[k.count++] = KeptBlock{base, room};
  k.bytes += room;
  ASAN_POISON_MEMORY_REGION(block, bytes);
  return true;
}

// The slot of `tag`, claimed when `claim` and the tag has none yet; kTagSlots when it has none (or
// the table is full).
size_t TagSlot(PoolState& p, ULONG tag, bool claim) {
  const ULONGLONG key = ULONGLONG(tag) + (ULONGLONG(1) << 32);
  size_t slot = size_t((ULONGLONG(tag) * 0x9E3779B97F4A7C15ull) >> 54) & (kTagSlots - 1);
  for (size_t probes = 0; probes < kTagSlots; ++probes, slot = (slot + 1) & (kTagSlots - 1)) {
    ULONGLONG seen = p.keys[slot].load(std::memory_order_acquire);
    if (seen == key) return slot;
    if (seen != 0) continue;
    if (!claim) return kTagSlots;
    if (p.keys[slot].compare_exchange_strong(seen, key, std::memory_order_acq_rel)) return slot;
    if (seen == key) return slot;  // another thread claimed it for the same tag
  }
  return kTagSlots;
}

// The calling thread's shard (nullptr until its first count), whether it holds it on lease, and
// whether the thread is ending (it then counts in a shared shard). Read on every allocation and free:
// initial-exec, as the thread state of ke.cpp.
__attribute__((tls_model("initial-exec"))) thread_local TagShard* t_shard = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool t_shard_leased = false;
__attribute__((tls_model("initial-exec"))) thread_local bool t_thread_ending = false;

TagShard& SharedShard(PoolState& p) {
  static std::atomic<size_t> next{0};
  return p.shards[next.fetch_add(1, std::memory_order_relaxed) % kSharedShards];
}

// Gives the lease back when its thread ends; what the thread counted stays in the shard.
struct ShardLease {
  size_t index = kLeasedShards;
  ~ShardLease() {
    t_thread_ending = true;
    if (index == kLeasedShards) return;
    PoolState& p = Pool();
    // Whatever the thread frees from here on is counted in a shared shard.
    t_shard = &SharedShard(p);
    t_shard_leased = false;
    p.leased[index].store(false, std::memory_order_release);
  }
};
thread_local ShardLease t_lease;

void ChooseShard(PoolState& p) {
  if (!t_thread_ending) {
    for (size_t i = 0; i < kLeasedShards; ++i) {
      bool expected = false;
      if (!p.leased[i].load(std::memory_order_relaxed) &&
          p.leased[i].compare_exchange_strong(expected, true, std::memory_order_acquire)) {
        t_lease.index = i;
        t_shard = &p.shards[kSharedShards + i];
        t_shard_leased = true;
        return;
      }
    }
  }
  t_shard = &SharedShard(p);
  t_shard_leased = false;
}

// Adds `blocks` and `bytes` to what `tag` has outstanding, in its slot `slot` (from TagSlot when
// the block was allocated). A free (blocks < 0) of a tag that was never counted is a bug check.
void Account(PoolState& p, size_t slot, ULONG tag, LONGLONG blocks, LONGLONG bytes) {
  if (slot < kTagSlots) {
    if (t_shard == nullptr) ChooseShard(p);
    TagCounts& c = t_shard->counts[slot];
    if (t_shard_leased) {
      // The only writer of this shard: no atomic addition needed.
      c.blocks.store(c.blocks.load(std::memory_order_relaxed) + blocks, std::memory_order_relaxed);
      c.bytes.store(c.bytes.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
    } else {
      c.blocks.fetch_add(blocks, std::memory_order_relaxed);
      c.bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
    return;
  }
  std::lock_guard<std::mutex> lock(p.mutex);
  auto it = p.overflow.find(tag);
  if (blocks < 0 && (it == p.overflow.end() || it->second.blocks == 0)) BugCheck("pool accounting out of step");
  auto& usage = p.overflow[tag];
  usage.tag = tag;
  usage.blocks += ULONGLONG(blocks);
  usage.bytes += ULONGLONG(bytes);
}

// What `tag` has outstanding, summed over the shards (and the overflow map).
zhk::kernel::PoolTagUsage Outstanding(PoolState& p, ULONG tag, size_t slot) {
  zhk::kernel::PoolTagUsage usage{tag, 0, 0};
  if (slot < kTagSlots) {
    LONGLONG blocks = 0, bytes = 0;
    for (const TagShard& shard : p.shards) {
      blocks += shard.counts[slot].blocks.load(std::memory_order_relaxed);
      bytes += shard.counts[slot].bytes.load(std::memory_order_relaxed);
    }
    usage.blocks = ULONGLONG(std::max<LONGLONG>(blocks, 0));
    usage.bytes = ULONGLONG(std::max<LONGLONG>(bytes, 0));
    return usage;
  }
  std::lock_guard<std::mutex> lock(p.mutex);
  auto it = p.overflow.find(tag);
  return it == p.overflow.end() ? usage : it->second;
}

bool MustSucceed(POOL_TYPE type) {
  return type == NonPagedPoolMustSucceed || type == NonPagedPoolCacheAlignedMustS;
}
bool Paged(POOL_TYPE type) { return type == PagedPool || type == PagedPoolCacheAligned; }
bool CacheAligned(POOL_TYPE type) {
  return type == NonPagedPoolCacheAligned || type == PagedPoolCacheAligned ||
         type == NonPagedPoolCacheAlignedMustS;
}
// The caller's pointer's alignment; with the size it decides the room a block is given.
SIZE_T Alignment(POOL_TYPE type) { return CacheAligned(type) ? 64 : 32; }

// Under the pool lock, after a rule changed.
void NoteRules(PoolState& p) {
  p.rules.store(p.fail_all || p.countdown != 0 || !p.tag_rules.empty(), std::memory_order_relaxed);
}

// Under the pool lock.
bool InjectFailure(PoolState& p, ULONG tag) {
  bool fail = false;
  if (p.fail_all) {
    fail = true;
  } else if (p.countdown != 0 && --p.countdown == 0) {
    fail = true;
    p.fail_all = p.countdown_persistent;
  }
  auto rule = p.tag_rules.find(tag);
  if (rule != p.tag_rules.end()) {
    fail = true;
    if (!rule->second) p.tag_rules.erase(rule);
  }
  if (fail) ++p.injected;
  NoteRules(p);
  return fail;
}

PoolHeader* HeaderOfBlock(PVOID block, const char* what) {
  if (block == nullptr) {
    char text[128];
    std::snprintf(text, sizeof text, "%s of a null pointer", what);
    BugCheck(text);
  }
  auto* header = reinterpret_cast<PoolHeader*>(static_cast<char*>(block) - sizeof(PoolHeader));
  if (header->magic != kLiveMagic) {
    char text[128];
    std::snprintf(text, sizeof text, "%s of %p, which is not a live pool block%s", what, block,
                  header->magic == kFreedMagic ? " (freed twice?)" : "");
    BugCheck(text);
  }
  return header;
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
  if (Paged(type))
    CheckIrqlAtMost(APC_LEVEL, "ExAllocatePoolWithTag of paged pool");
  else
    CheckIrqlAtMost(DISPATCH_LEVEL, "ExAllocatePoolWithTag");
  if (type > NonPagedPoolCacheAlignedMustS || type == DontUseThisType)
    BugCheck("ExAllocatePoolWithTag with an unknown pool type");

  PoolState& p = Pool();
  if (!MustSucceed(type) && p.rules.load(std::memory_order_relaxed)) {
    std::lock_guard<std::mutex> lock(p.mutex);
    if (InjectFailure(p, tag)) return nullptr;
  }

  const SIZE_T align = Alignment(type);
  static_assert(sizeof(PoolHeader) <= 32);
  if (bytes > SIZE_T(1) << 40) {
    if (MustSucceed(type)) BugCheck("must-succeed pool allocation failed");
    return nullptr;
  }
  // Room for the header and for aligning the caller's pointer, whatever malloc's own alignment.
  const SIZE_T room = BlockRoom(bytes, align);
  void* base = bytes >= kKeptFrom ? TakeKept(room) : TakeSmall(room);
  if (base == nullptr) base = std::malloc(room);
  if (base == nullptr) {
    if (MustSucceed(type)) BugCheck("must-succeed pool allocation failed");
    return nullptr;
  }
  const auto first = reinterpret_cast<ULONG_PTR>(base) + sizeof(PoolHeader);
  char* block = reinterpret_cast<char*>((first + align - 1) & ~ULONG_PTR(align - 1));
  auto* header = reinterpret_cast<PoolHeader*>(block - sizeof(PoolHeader));
  header->magic = kLiveMagic;
  header->tag = tag;
  header->bytes = bytes;
  header->type = type;
  header->prefix = ULONG(block - static_cast<char*>(base));
  header->slot = ULONG(TagSlot(p, tag, true));
  std::memset(block, kFillByte, bytes);
  Account(p, header->slot, tag, 1, LONGLONG(bytes));
  return block;
}

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes) {
  return ExAllocatePoolWithTag(type, bytes, kNoneTag);
}

namespace {

void FreeBlock(PVOID block, const ULONG* expected_tag, const char* what) {
  PoolHeader* header = HeaderOfBlock(block, what);
  if (Paged(POOL_TYPE(header->type)))
    CheckIrqlAtMost(APC_LEVEL, "freeing paged pool");
  else
    CheckIrqlAtMost(DISPATCH_LEVEL, what);
  if (expected_tag && *expected_tag != header->tag) {
    char text[160];
    std::snprintf(text, sizeof text, "%s: block %p has tag '%s', freed as '%s'", what, block,
                  zhk::kernel::TagText(header->tag).c_str(),
                  zhk::kernel::TagText(*expected_tag).c_str());
    BugCheck(text);
  }
  // A tag's slot stays when its count reaches zero: most tags come and go all the time.
  Account(Pool(), header->slot, header->tag, -1, -LONGLONG(header->bytes));
  header->magic = kFreedMagic;
  void* base = static_cast<char*>(block) - header->prefix;
  const SIZE_T bytes = header->bytes;
  const SIZE_T room = BlockRoom(bytes, Alignment(POOL_TYPE(header->type)));
  if (bytes >= kKeptFrom ? KeepBlock(base, room, block, bytes) : KeepSmall(base, room)) return;
  std::free(base);
}

}  // namespace

void ExFreePool(PVOID block) { FreeBlock(block, nullptr, "ExFreePool"); }

void ExFreePoolWithTag(PVOID block, ULONG tag) { FreeBlock(block, &tag, "ExFreePoolWithTag"); }

void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PALLOCATE_FUNCTION allocate,
                                     PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag,
                                     USHORT depth) {
  list->Allocate = allocate;
  list->Free = free;
  list->Type = NonPagedPool;
  list->Tag = tag;
  list->Size = ULONG(size);
  list->Depth = depth;
}

void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list) {}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list) {
  if (list->Allocate) return list->Allocate(list->Type, list->Size, list->Tag);
  return ExAllocatePoolWithTag(list->Type, list->Size, list->Tag);
}

void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PVOID entry) {
  if (list->Free)
    list->Free(entry);
  else
    ExFreePool(entry);
}

namespace zhk::kernel {

std::string TagText(ULONG tag) {
  std::string text;
  for (int i = 0; i < 4; ++i) {
    unsigned char c = (tag >> (8 * i)) & 0xFF;
    if (c >= 0x20 && c < 0x7F && c != '\'' && c != '\\') {
      text += char(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", unsigned(c));
      text += hex;
    }
  }
  return text;
}

std::vector<PoolTagUsage> PoolUsage() {
  std::vector<PoolTagUsage> out;
  PoolState& p = Pool();
  for (size_t slot = 0; slot < kTagSlots; ++slot) {
    ULONGLONG key = p.keys[slot].load(std::memory_order_acquire);
    if (key == 0) continue;
    PoolTagUsage usage = Outstanding(p, ULONG(key), slot);
    if (usage.blocks != 0) out.push_back(usage);
  }
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    for (const auto& [tag, usage] : p.overflow)
      if (usage.blocks != 0) out.push_back(usage);
  }
  std::sort(out.begin(), out.end(),
            [](const PoolTagUsage& a, const PoolTagUsage& b) { return TagText(a.tag) < TagText(b.tag); });
  return out;
}

PoolTagUsage PoolUsageOfTag(ULONG tag) {
  PoolState& p = Pool();
  return Outstanding(p, tag, TagSlot(p, tag, false));
}

std::string PoolLeakReport() {
  std::string report;
  for (const PoolTagUsage& u : PoolUsage()) {
    char line[128];
    std::snprintf(line, sizeof line, "pool leak: tag '%s' %llu blocks %llu bytes\n", TagText(u.tag).c_str(),
                  (unsigned long long)u.blocks, (unsigned long long)u.bytes);
    report += line;
  }
  return report;
}

void FailPoolAllocationAfter(ULONG nth, bool persistent) {
  PoolState& p = Pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.countdown = nth;
  p.countdown_persistent = persistent;
  p.fail_all = false;
  NoteRules(p);
}

void FailPoolAllocationsOfTag(ULONG tag, bool persistent) {
  PoolState& p = Pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.tag_rules[tag] = persistent;
  NoteRules(p);
}

void ClearPoolFailures() {
  PoolState& p = Pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  p.countdown = 0;
  p.countdown_persistent = false;
  p.fail_all = false;
  p.tag_rules.clear();
  NoteRules(p);
}

ULONGLONG PoolInjectedFailures() {
  PoolState& p = Pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.injected;
}

}  // namespace zhk::kernel

// ---- Interlocked helpers ------------------------------------------------------------------------

namespace {
std::atomic_ref<LONG> AtomicLong(LONG volatile* p) { return std::atomic_ref<LONG>(*const_cast<LONG*>(p)); }
std::atomic_ref<PVOID> AtomicPointer(PVOID volatile* p) {
  return std::atomic_ref<PVOID>(*const_cast<PVOID*>(p));
}
}  // namespace

LONG InterlockedIncrement(LONG volatile* addend) { return AtomicLong(addend).fetch_add(1) + 1; }
LONG InterlockedDecrement(LONG volatile* addend) { return AtomicLong(addend).fetch_sub(1) - 1; }
LONG InterlockedExchange(LONG volatile* target, LONG value) { return AtomicLong(target).exchange(value); }
LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value) { return AtomicLong(addend).fetch_add(value); }
LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand) {
  AtomicLong(destination).compare_exchange_strong(comparand, exchange);
  return comparand;
}
PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
  return AtomicPointer(target).exchange(value);
}
PVOID InterlockedCompareExchangePointer(PVOID volatile* destination, PVOID exchange, PVOID comparand) {
  AtomicPointer(destination).compare_exchange_strong(comparand, exchange);
  return comparand;
}

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
  KIRQL old;
  KeAcquireSpinLock(lock, &old);
  PLIST_ENTRY first = IsListEmpty(head) ? nullptr : head->Flink;
  InsertHeadList(head, entry);
  KeReleaseSpinLock(lock, old);
  return first;
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PKSPIN_LOCK lock) {
  KIRQL old;
  KeAcquireSpinLock(lock, &old);
  PLIST_ENTRY first = IsListEmpty(head) ? nullptr : head->Flink;
  InsertTailList(head, entry);
  KeReleaseSpinLock(lock, old);
  return first;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY head, PKSPIN_LOCK lock) {
  KIRQL old;
  KeAcquireSpinLock(lock, &old);
  PLIST_ENTRY entry = IsListEmpty(head) ? nullptr : RemoveHeadList(head);
  KeReleaseSpinLock(lock, old);
  return entry;
}

PSINGLE_LIST_ENTRY ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY head, PSINGLE_LIST_ENTRY entry,
                                              PKSPIN_LOCK lock) {
  KIRQL old;
  KeAcquireSpinLock(lock, &old);
  PSINGLE_LIST_ENTRY first = head->Next;
  entry->Next = first;
  head->Next = entry;
  KeReleaseSpinLock(lock, old);
  return first;
}

PSINGLE_LIST_ENTRY ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY head, PKSPIN_LOCK lock) {
  KIRQL old;
  KeAcquireSpinLock(lock, &old);
  PSINGLE_LIST_ENTRY first = head->Next;
  if (first) head->Next = first->Next;
  KeReleaseSpinLock(lock, old);
  return first;
}

// ---- Executive state: work queues, system threads, tick ----------------------------------------

namespace {

enum class ExState { kStopped, kRunning, kStopping };

struct WorkQueue {
  std::mutex mutex;
  std::condition_variable work;   // items queued or stopping
  std::condition_variable idle;   // queue empty and no item running
  LIST_ENTRY items;
  ULONG busy = 0;
  // Items in the list, also read without the mutex by spinning workers.
  std::atomic<ULONG> queued{0};
  // Workers spinning for the next item (under the mutex): an item that one of them will take
  // needs no wake-up.
  ULONG spinners = 0;
  bool stopping = false;
  std::vector<std::thread> threads;
  std::vector<ThreadState*> workers;  // the threads' states, while they run

  WorkQueue() { InitializeListHead(&items); }
};

struct SystemThread final : zhk::kernel::HandleObject {
  ThreadState state;
  PKSTART_ROUTINE routine = nullptr;
  PVOID context = nullptr;
  std::atomic<bool> ended{false};
  NTSTATUS exit_status = STATUS_SUCCESS;

  PVOID Body() override { return state.thread; }
  const char* KindName() const override { return "Thread"; }
};

struct ThreadEntry {
  std::shared_ptr<SystemThread> object;
  std::thread thread;
};

struct TickRegistration {
  ULONG id;
  zhk::kernel::TickRoutine routine;
  void* context;
};

struct Tick {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<TickRegistration> registrations;
  ULONG next_id = 1;
  ULONG running_id = 0;
  bool ticking = false;
  bool stop = false;
  bool auto_tick = false;
  const zhk::Clock* clock = nullptr;  // which clock next_due counts on; compared, never read
  std::int64_t next_due = 0;
  ULONGLONG manual_requested = 0;
  ULONGLONG manual_done = 0;
  ULONGLONG count = 0;
  std::thread thread;
  std::thread::id thread_id;
};

struct ExecutiveState {
  std::mutex mutex;  // guards state and threads
  ExState state = ExState::kStopped;
  WorkQueue queues[MaximumWorkQueue];
  std::vector<ThreadEntry> threads;
  std::atomic<ULONG> live_threads{0};
  Tick tick;
};

ExecutiveState& Ex() {
  static ExecutiveState* ex = new ExecutiveState;  // never destroyed: threads may outlive static destruction
  return *ex;
}

constexpr std::int64_t kSecond = 10000000;

// ---- Work queues ----

// Work items often come in chains (an item queues the next step of the same request), each one
// soon after the last. A worker that just finished an item, and whose previous wait for work was
// short too, spins briefly for the next one before it sleeps: waking a sleeping thread costs more
// than the steps themselves. Workers whose waits are long stay asleep and cost nothing.
constexpr std::chrono::microseconds kWorkSpin{30};
constexpr std::chrono::microseconds kWorkSpinWorthwhile{200};

// Spins, without the queue's mutex, until an item is queued, the queue stops or kWorkSpin passed.
void SpinForWork(const WorkQueue* queue, const ThreadState& state) {
  zhk::kernel::internal::SpinUntil([&] { return queue->queued.load(std::memory_order_acquire) != 0; },
                                   state, kWorkSpin);
}

void WorkerMain(WorkQueue* queue) {
  ThreadState state;
  state.kernel_thread = true;
  state.terminable = true;
  SetSelf(&state);
  std::unique_lock<std::mutex> lock(queue->mutex);
  queue->workers.push_back(&state);
  bool spin = false;  // the last wait for work was short
  for (;;) {
    const auto idle_since = std::chrono::steady_clock::now();
    if (spin && IsListEmpty(&queue->items) && !queue->stopping) {
      ++queue->spinners;
      lock.unlock();
      SpinForWork(queue, state);
      lock.lock();
      --queue->spinners;
    }
    queue->work.wait(lock, [&] { return !IsListEmpty(&queue->items) || queue->stopping; });
    if (IsListEmpty(&queue->items)) break;  // stopping and drained
    spin = zhk::SpinningHelps() &&
           std::chrono::steady_clock::now() - idle_since <= kWorkSpinWorthwhile;
    queue->queued.fetch_sub(1, std::memory_order_relaxed);
    auto* item = CONTAINING_RECORD(RemoveHeadList(&queue->items), WORK_QUEUE_ITEM, List);
    item->List.Flink = nullptr;  // no longer queued; it may be queued again from here on
    PWORKER_THREAD_ROUTINE routine = item->WorkerRoutine;
    PVOID parameter = item->Parameter;
    ++queue->busy;
    lock.unlock();
    try {
      routine(parameter);  // may free the item
    } catch (const zhk::kernel::ThreadTermination&) {
      // Shut down while the item waited: the item is abandoned where it stood.
      state.irql = PASSIVE_LEVEL;
    }
    if (state.irql != PASSIVE_LEVEL || state.spin_locks_held != 0) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "work item routine %p returned at IRQL %u holding %u spin locks",
                    reinterpret_cast<void*>(routine), unsigned(state.irql), state.spin_locks_held);
      BugCheck(text);
    }
    lock.lock();
    --queue->busy;
    if (IsListEmpty(&queue->items) && queue->busy == 0) queue->idle.notify_all();
  }
  std::erase(queue->workers, &state);
  SetSelf(nullptr);
}

void DrainQueue(WorkQueue& queue) {
  std::unique_lock<std::mutex> lock(queue.mutex);
  auto drained = [&] { return IsListEmpty(&queue.items) && queue.busy == 0; };
  // A work item that never returns holds shutdown up; say so rather than hang in silence.
  while (!queue.idle.wait_for(lock, std::chrono::seconds(10), drained)) {
    std::fprintf(stderr, "ExShutdown: still waiting for %u running work items\n", queue.busy);
  }
}

void DrainQueues(ExecutiveState& ex) {
  // An item of one queue may queue into another, so go round until all are quiet at once.
  for (;;) {
    for (auto& q : ex.queues) DrainQueue(q);
    bool quiet = true;
    for (auto& q : ex.queues) {
      std::lock_guard<std::mutex> lock(q.mutex);
      quiet = quiet && IsListEmpty(&q.items) && q.busy == 0;
    }
    if (quiet) return;
  }
}

// ---- Tick ----

// Under tick.mutex (released while the routines run).
void RunTickRoutines(Tick& tick, std::unique_lock<std::mutex>& lock) {
  ThreadState& self = Self();
  tick.ticking = true;
  std::vector<TickRegistration> snapshot = tick.registrations;
  for (const TickRegistration& r : snapshot) {
    bool still = std::any_of(tick.registrations.begin(), tick.registrations.end(),
                             [&](const TickRegistration& x) { return x.id == r.id; });
    if (!still) continue;
    tick.running_id = r.id;
    lock.unlock();
    self.irql = DISPATCH_LEVEL;
    r.routine(r.context);
    if (self.irql != DISPATCH_LEVEL || self.spin_locks_held != 0) {
      char text[160];
      std::snprintf(text, sizeof text, "tick routine %p returned at IRQL %u holding %u spin locks",
                    reinterpret_cast<void*>(r.routine), unsigned(self.irql), self.spin_locks_held);
      BugCheck(text);
    }
    self.irql = PASSIVE_LEVEL;
    lock.lock();
    tick.running_id = 0;
    tick.changed.notify_all();
  }
  tick.ticking = false;
  ++tick.count;
  tick.changed.notify_all();
}

void TickMain(Tick* tick) {
  ThreadState state;
  state.kernel_thread = true;
  SetSelf(&state);
  std::unique_lock<std::mutex> lock(tick->mutex);
  while (!tick->stop) {
    if (tick->manual_requested > tick->manual_done) {
      RunTickRoutines(*tick, lock);
      ++tick->manual_done;
      tick->changed.notify_all();
      continue;
    }
    if (!tick->auto_tick) {
      tick->changed.wait(lock);
      continue;
    }
    std::int64_t now;
    {
      const auto clock = zhk::GetClock();
      if (clock.get() != tick->clock) {  // a test installed another clock: count from its reading
        tick->clock = clock.get();
        tick->next_due = clock.Monotonic() + kSecond;
      }
      now = clock.Monotonic();
    }
    if (now >= tick->next_due) {
      tick->next_due += kSecond;
      RunTickRoutines(*tick, lock);
      continue;
    }
    // A controllable clock moves without notice: look at it often.
    auto slice = zhk::UsingRealClock()
                     ? std::chrono::microseconds(std::min<std::int64_t>((tick->next_due - now) / 10 + 1, 50000))
                     : std::chrono::microseconds(500);
    tick->changed.wait_for(lock, slice);
  }
  SetSelf(nullptr);
}

// ---- System threads ----

void SystemThreadMain(std::shared_ptr<SystemThread> t) {
  SetSelf(&t->state);
  try {
    t->routine(t->context);
    if (t->state.irql != PASSIVE_LEVEL || t->state.spin_locks_held != 0)
      BugCheck("system thread ended at a raised IRQL or holding a spin lock");
  } catch (const zhk::kernel::ThreadTermination& termination) {
    t->exit_status = termination.status;
  }
  SetSelf(nullptr);
  t->ended.store(true);
  Ex().live_threads.fetch_sub(1);
  zhk::kernel::internal::SignalThreadObject(t->state.thread);
}

// Joins the entries of threads that have ended. Under ex.mutex.
void ReapEndedThreads(ExecutiveState& ex) {
  for (auto it = ex.threads.begin(); it != ex.threads.end();) {
    if (it->object->ended.load()) {
      it->thread.join();
      it = ex.threads.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

void ExInitializeWorkItem(PWORK_QUEUE_ITEM item, PWORKER_THREAD_ROUTINE routine, PVOID parameter) {
  item->List.Flink = nullptr;
  item->List.Blink = nullptr;
  item->WorkerRoutine = routine;
  item->Parameter = parameter;
}

void ExQueueWorkItem(PWORK_QUEUE_ITEM item, WORK_QUEUE_TYPE type) {
  AssertIrqlAtMost(DISPATCH_LEVEL, "ExQueueWorkItem");
  if (type >= MaximumWorkQueue) BugCheck("ExQueueWorkItem with an unknown queue type");
  if (item->WorkerRoutine == nullptr) BugCheck("ExQueueWorkItem of an item without a routine");
  ExecutiveState& ex = Ex();
  WorkQueue& queue = ex.queues[type];
  std::lock_guard<std::mutex> lock(queue.mutex);
  if (queue.threads.empty() || queue.stopping)
    BugCheck("ExQueueWorkItem while the executive is not running");
  if (item->List.Flink != nullptr) BugCheck("ExQueueWorkItem of an item that is already queued");
  InsertTailList(&queue.items, &item->List);
  // A spinning worker takes the item without a wake-up, unless more items wait than workers spin.
  if (queue.queued.fetch_add(1, std::memory_order_release) + 1 > queue.spinners) queue.work.notify_one();
}

NTSTATUS PsCreateSystemThread(PHANDLE thread_handle, ULONG desired_access,
                              POBJECT_ATTRIBUTES object_attributes, HANDLE process_handle,
                              PCLIENT_ID client_id, PKSTART_ROUTINE start_routine,
                              PVOID start_context) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread");
  if (thread_handle == nullptr || start_routine == nullptr) return STATUS_INVALID_PARAMETER;
  ExecutiveState& ex = Ex();
  std::lock_guard<std::mutex> lock(ex.mutex);
  if (ex.state == ExState::kStopped) BugCheck("PsCreateSystemThread while the executive is not running");
  if (ex.state == ExState::kStopping) return STATUS_UNSUCCESSFUL;
  ReapEndedThreads(ex);

  auto t = std::make_shared<SystemThread>();
  t->state.kernel_thread = true;
  t->state.system_thread = true;
  t->state.terminable = true;
  t->routine = start_routine;
  t->context = start_context;
  ex.live_threads.fetch_add(1);
  try {
    ex.threads.push_back(ThreadEntry{t, std::thread(SystemThreadMain, t)});
  } catch (const std::system_error&) {
    ex.live_threads.fetch_sub(1);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *thread_handle = zhk::kernel::InsertHandle(t);
  if (client_id) {
    client_id->UniqueProcess = PsGetCurrentProcessId();
    client_id->UniqueThread = reinterpret_cast<HANDLE>(t->state.thread->UniqueThread);
  }
  return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS exit_status) {
  ThreadState& self = Self();
  if (!self.system_thread) BugCheck("PsTerminateSystemThread called outside a system thread");
  throw zhk::kernel::ThreadTermination{exit_status};
}

PETHREAD PsGetCurrentThread() { return KeGetCurrentThread(); }

HANDLE PsGetCurrentThreadId() { return reinterpret_cast<HANDLE>(KeGetCurrentThread()->UniqueThread); }

HANDLE PsGetCurrentProcessId() { return reinterpret_cast<HANDLE>(ULONG_PTR(4)); }

namespace zhk::kernel {

ULONG RegisterTick(TickRoutine routine, void* context) {
  if (routine == nullptr) BugCheck("RegisterTick without a routine");
  Tick& tick = Ex().tick;
  std::lock_guard<std::mutex> lock(tick.mutex);
  ULONG id = tick.next_id++;
  if (tick.next_id == 0) tick.next_id = 1;
  tick.registrations.push_back(TickRegistration{id, routine, context});
  return id;
}

void UnregisterTick(ULONG id) {
  Tick& tick = Ex().tick;
  std::unique_lock<std::mutex> lock(tick.mutex);
  std::erase_if(tick.registrations, [&](const TickRegistration& r) { return r.id == id; });
  if (std::this_thread::get_id() == tick.thread_id) return;
  tick.changed.wait(lock, [&] { return tick.running_id != id; });
}

void ManualTick() {
  ExecutiveState& ex = Ex();
  Tick& tick = ex.tick;
  std::unique_lock<std::mutex> lock(tick.mutex);
  if (!tick.thread.joinable() || tick.stop) BugCheck("ManualTick while the executive is not running");
  if (std::this_thread::get_id() == tick.thread_id) BugCheck("ManualTick called from a tick routine");
  ULONGLONG ticket = ++tick.manual_requested;
  tick.changed.notify_all();
  tick.changed.wait(lock, [&] { return tick.manual_done >= ticket || tick.stop; });
}

void WaitTickIdle() {
  Tick& tick = Ex().tick;
  std::unique_lock<std::mutex> lock(tick.mutex);
  if (!tick.auto_tick || !tick.thread.joinable()) return;
  const zhk::Clock* clock;
  std::int64_t target;
  {
    const auto held = zhk::GetClock();
    clock = held.get();
    target = held.Monotonic();
  }
  tick.changed.wait(lock, [&] {
    return tick.stop || (tick.clock == clock && !tick.ticking && tick.next_due > target);
  });
}

ULONGLONG TickCount() {
  Tick& tick = Ex().tick;
  std::lock_guard<std::mutex> lock(tick.mutex);
  return tick.count;
}

void ExStartup(const ExOptions& options) {
  ExecutiveState& ex = Ex();
  std::lock_guard<std::mutex> lock(ex.mutex);
  if (ex.state != ExState::kStopped) BugCheck("ExStartup while the executive is already running");
  const ULONG counts[MaximumWorkQueue] = {std::max<ULONG>(options.critical_threads, 4),
                                          std::max<ULONG>(options.delayed_threads, 1),
                                          std::max<ULONG>(options.hypercritical_threads, 1)};
  for (ULONG q = 0; q < MaximumWorkQueue; ++q) {
    WorkQueue& queue = ex.queues[q];
    std::lock_guard<std::mutex> qlock(queue.mutex);
    queue.stopping = false;
    for (ULONG i = 0; i < counts[q]; ++i) queue.threads.emplace_back(WorkerMain, &queue);
  }
  Tick& tick = ex.tick;
  {
    std::lock_guard<std::mutex> tlock(tick.mutex);
    tick.stop = false;
    tick.auto_tick = options.auto_tick;
    const auto clock = zhk::GetClock();
    tick.clock = clock.get();
    tick.next_due = clock.Monotonic() + kSecond;
    tick.manual_requested = tick.manual_done = 0;
    tick.thread = std::thread(TickMain, &tick);
    tick.thread_id = tick.thread.get_id();
  }
  ex.state = ExState::kRunning;
}

void ExShutdown() {
  ExecutiveState& ex = Ex();
  {
    std::lock_guard<std::mutex> lock(ex.mutex);
    if (ex.state != ExState::kRunning) return;
  }
  if (IsKernelThread()) BugCheck("ExShutdown called from a kernel thread");

  // 1. Stop the tick.
  Tick& tick = ex.tick;
  {
    std::lock_guard<std::mutex> tlock(tick.mutex);
    tick.stop = true;
    tick.changed.notify_all();
  }
  tick.thread.join();

  // 2. Let queued work finish while the system threads it may depend on still run.
  DrainQueues(ex);

  // 3. End every system thread: their waits unwind them from here on.
  std::vector<ThreadEntry> threads;
  {
    std::lock_guard<std::mutex> lock(ex.mutex);
    ex.state = ExState::kStopping;
    threads.swap(ex.threads);
  }
  for (auto& entry : threads) zhk::kernel::internal::RequestTermination(entry.object->state);
  // From here on a work item that waits is abandoned too: nothing it could wait for is left.
  for (auto& queue : ex.queues) {
    std::lock_guard<std::mutex> qlock(queue.mutex);
    for (ThreadState* worker : queue.workers) zhk::kernel::internal::RequestTermination(*worker);
  }
  for (auto& entry : threads) entry.thread.join();

  // 4. Run what is left in the queues and stop the workers.
  DrainQueues(ex);
  for (auto& queue : ex.queues) {
    {
      std::lock_guard<std::mutex> qlock(queue.mutex);
      queue.stopping = true;
      queue.work.notify_all();
    }
    for (auto& t : queue.threads) t.join();
    std::lock_guard<std::mutex> qlock(queue.mutex);
    queue.threads.clear();
  }

  {
    std::lock_guard<std::mutex> tlock(tick.mutex);
    tick.registrations.clear();
    tick.thread_id = std::thread::id();
  }
  std::lock_guard<std::mutex> lock(ex.mutex);
  ex.state = ExState::kStopped;
}

bool ExRunning() {
  ExecutiveState& ex = Ex();
  std::lock_guard<std::mutex> lock(ex.mutex);
  return ex.state == ExState::kRunning;
}

ULONG LiveSystemThreads() { return Ex().live_threads.load(); }

}  // namespace zhk::kernel
