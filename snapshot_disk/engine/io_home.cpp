// The per-disk cache of family facts and home runs of the I/O path (QlHomeCache, core/ql_devices.h).
//
// Any number of requests of a disk read and write the cache at once. A writer makes the sequence
// word odd (a writer that finds it odd, or loses the race for it, leaves the cache alone), stores,
// and makes it even again; a reader takes what it read only when the word was even and the same
// before and after. Every field is loaded and stored whole. What a request stores it learnt while
// holding the pool configuration lock for reading at the epoch it stores, so whatever a reader of
// the same epoch finds is still true: the tables it came from change only under the lock held for
// writing, which gives the lock a new epoch.
#include "snapshot_disk/engine/io.h"

namespace {

template <typename T>
T Load(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}
template <typename T>
void Store(T& field, T value) {
  __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

bool Holds(const QlHomeRun& run, LONG segment) {
  return segment >= Load(run.Segment) && LONGLONG(segment) < LONGLONG(Load(run.Segment)) + Load(run.Length);
}

}  // namespace

ULONG IoHomeLookup(QLUCB* disk, QLCB* pcb, ULONGLONG epoch, LONG segment, IoHomeFacts* facts, QlHomeRun* run) {
  QlHomeCache& c = disk->Home;
  const ULONG before = __atomic_load_n(&c.Sequence, __ATOMIC_ACQUIRE);
  if ((before & 1) != 0) return IO_HOME_UNKNOWN;
  if (Load(c.Epoch) != epoch || Load(c.Pcb) != pcb || Load(c.FamilyNumber) != disk->FamilyNumber) {
    return IO_HOME_UNKNOWN;
  }
  facts->Family = static_cast<Fte*>(Load(c.Family));
  facts->SnapshotMask = Load(c.SnapshotMask);
  facts->Capacity = Load(c.Capacity);
  ULONG found = IO_HOME_FAMILY;
  const ULONG count = Load(c.RunCount);
  for (ULONG i = 0; i < count && i < QL_HOME_RUNS; ++i) {
    if (!Holds(c.Runs[i], segment)) continue;
    run->Segment = Load(c.Runs[i].Segment);
    run->Frame = Load(c.Runs[i].Frame);
    run->Length = Load(c.Runs[i].Length);
    run->DataStart = Load(c.Runs[i].DataStart);
    run->Target = Load(c.Runs[i].Target);
    found = IO_HOME_RUN;
    break;
  }
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  if (__atomic_load_n(&c.Sequence, __ATOMIC_RELAXED) != before) return IO_HOME_UNKNOWN;
  return found;
}

void IoHomeRemember(QLUCB* disk, QLCB* pcb, ULONGLONG epoch, const IoHomeFacts& facts, const QlHomeRun* run) {
  QlHomeCache& c = disk->Home;
  ULONG sequence = __atomic_load_n(&c.Sequence, __ATOMIC_RELAXED);
  if ((sequence & 1) != 0 ||
      !__atomic_compare_exchange_n(&c.Sequence, &sequence, sequence + 1, false, __ATOMIC_ACQUIRE,
                                   __ATOMIC_RELAXED)) {
    return;  // another request is writing
  }
  __atomic_thread_fence(__ATOMIC_RELEASE);
  if (Load(c.Epoch) != epoch || Load(c.Pcb) != pcb || Load(c.FamilyNumber) != disk->FamilyNumber) {
    Store(c.RunCount, 0u);
    Store(c.Epoch, epoch);
    Store(c.Pcb, static_cast<PVOID>(pcb));
    Store(c.FamilyNumber, disk->FamilyNumber);
    Store(c.Family, static_cast<PVOID>(facts.Family));
    Store(c.SnapshotMask, facts.SnapshotMask);
    Store(c.Capacity, facts.Capacity);
  }
  if (run != nullptr) {
    const ULONG count = Load(c.RunCount);
    bool known = false;
    for (ULONG i = 0; i < count && !known; ++i) known = Holds(c.Runs[i], run->Segment);
    if (!known) {
      // A full cache gives up its runs in turn.
      const ULONG slot = count < QL_HOME_RUNS ? count : (sequence / 2) % QL_HOME_RUNS;
      QlHomeRun& r = c.Runs[slot];
      Store(r.Segment, run->Segment);
      Store(r.Frame, run->Frame);
      Store(r.Length, run->Length);
      Store(r.DataStart, run->DataStart);
      Store(r.Target, run->Target);
      if (count < QL_HOME_RUNS) Store(c.RunCount, count + 1);
    }
  }
  __atomic_store_n(&c.Sequence, sequence + 2, __ATOMIC_RELEASE);
}
