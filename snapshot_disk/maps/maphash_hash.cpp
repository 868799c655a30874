// The resident map hash: buckets of chains through the segment maps' hash links.
#include "snapshot_disk/maps/maphash.h"

// Sizes, allocates and walks the hash. Its block holds only chain heads; an entry's successor sits
// in its sheet's HashLinks, which mapHashLinkOf finds for lookup, insertion and removal. An
// entry's segment map must therefore be on the family's SegMaps list before insertion and until
// removal. No lock is taken here. Sizing example: 205,824 sectors in segments of 64 make 3,216
// segments, hence 1,609 buckets unless the maximum is lower.
ULONG mapHashBucketsForDisk(ULONGLONG capacity_sectors, ULONG segment_size) {
  if (segment_size == 0) return 0;
  const ULONGLONG segments = (capacity_sectors + segment_size - 1) / segment_size;
  const ULONGLONG buckets = segments / 2 + 1;
  return buckets > MAP_HASH_MAX_BUCKETS ? MAP_HASH_MAX_BUCKETS : ULONG(buckets);
}

SegRef* mapHashLinkOf(Fte* family, SegRef ref, SegEntry** entry) {
  if (entry != nullptr) *entry = nullptr;
  if (family == nullptr || SegRefIsNone(ref)) return nullptr;
  for (PLIST_ENTRY q = family->SegMaps.Flink; q != &family->SegMaps; q = q->Flink) {
    SegMap* map = CONTAINING_RECORD(q, Indexer, Header.Links);
    auto* unit = static_cast<MapUnit*>(map->Member);
    if (unit == nullptr || unit->UnitNumber != SegRefUnit(ref)) continue;
    const ULONG index = SegRefIndex(ref);
    // Quotient and remainder locate the entry: index MAP_SEGM_PER_SHEET + 3 is entry 3 of sheet 1.
    // A sheet above TopSheet does not exist, so the reference has no link.
    const LONG k = LONG(index / MAP_SEGM_PER_SHEET);
    if (k > map->TopSheet) return nullptr;
    SegSheet* sheet = SegSheetOf(mapIdxSlots(map)[k]);
    if (entry != nullptr) *entry = &sheet->Entries[index % MAP_SEGM_PER_SHEET];
    return &sheet->HashLinks[index % MAP_SEGM_PER_SHEET];
  }
  return nullptr;
}

ULONG mapHashAlloc(ULONG buckets, MapHash** out) {
  *out = nullptr;
  if (buckets == 0) return QL_STATUS_BAD_PARAMETER;
  if (buckets > MAP_HASH_MAX_BUCKETS) buckets = MAP_HASH_MAX_BUCKETS;
  const ULONG bytes = ULONG(sizeof(MapHash) + buckets * sizeof(SegRef));
  PVOID block = nullptr;
  ULONG status = memAllocTypeFunc(bytes, &block, QL_SUBTYPE_MAPHASH);
  if (status != 0) return status;
  auto* hash = static_cast<MapHash*>(block);
  hash->AllocSize = bytes;
  // The highest valid index, not the count: range checks use bucket > LastBucket, and the modulus
  // is LastBucket + 1.
  hash->LastBucket = buckets - 1;
  SegRef* heads = mapHashHeads(hash);
  // SEGREF_NONE ends a chain, so an empty bucket must hold it or a walk would follow the head as a
  // reference.
  for (ULONG b = 0; b < buckets; ++b) heads[b] = SEGREF_NONE;
  *out = hash;
  return 0;
}

void mapHashDealloc(MapHash* hash) {
  if (hash != nullptr) memDeallocFunc(hash, hash->AllocSize);
}

void mapHashGetEntry(ULONG bucket, Fte* family, SegRef ref, SegRef* next, SegEntry** entry) {
  if (entry != nullptr) *entry = nullptr;
  *next = SEGREF_NONE;
  MapHash* hash = family == nullptr ? nullptr : family->Hash;
  if (hash == nullptr || bucket > hash->LastBucket) return;
  // No reference asks for the chain's head; entry then stays null, and the caller passes the head
  // back in to get its entry and successor.
  if (SegRefIsNone(ref)) {
    *next = mapHashHeads(hash)[bucket];
    return;
  }
  if (SegRef* link = mapHashLinkOf(family, ref, entry)) *next = *link;
}

void mapHashInsertEntry(ULONG bucket, Fte* family, SegRef ref) {
  MapHash* hash = family == nullptr ? nullptr : family->Hash;
  if (hash == nullptr || bucket > hash->LastBucket) return;
  SegRef* link = mapHashLinkOf(family, ref, nullptr);
  if (link == nullptr) return;
  SegRef* heads = mapHashHeads(hash);
  *link = heads[bucket];
  // The head changes after the link has taken its old value, or the rest of the chain would be
  // lost: inserting C before A, B gives C, A, B.
  heads[bucket] = ref;
}

ULONG mapHashRemoveEntry(ULONG bucket, Fte* family, SegRef ref) {
  MapHash* hash = family == nullptr ? nullptr : family->Hash;
  if (hash == nullptr || bucket > hash->LastBucket || SegRefIsNone(ref)) return QL_STATUS_NOT_IN_LIST;
  // Points at the slot naming the current entry, first the head and then a link, so removing the
  // first entry needs no special case. In C, A, B, removing A writes B into C's link.
  SegRef* previous = &mapHashHeads(hash)[bucket];
  // A chain never holds more entries than the segment maps have; the bound stops a damaged
  // (circular) chain.
  for (ULONG steps = 0; !SegRefIsNone(*previous) && steps < 0x1000000; ++steps) {
    SegRef* link = mapHashLinkOf(family, *previous, nullptr);
    if (link == nullptr) break;
    if (*previous == ref) {
      *previous = *link;
      *link = SEGREF_NONE;
      return 0;
    }
    previous = link;
  }
  return QL_STATUS_NOT_IN_LIST;
}

ULONG mapHashChainLength(Fte* family, ULONG bucket, ULONG limit) {
  ULONG n = 0;
  SegRef ref = SEGREF_NONE;
  mapHashGetEntry(bucket, family, SEGREF_NONE, &ref, nullptr);
  while (!SegRefIsNone(ref) && n < limit) {
    ++n;
    SegRef next = SEGREF_NONE;
    mapHashGetEntry(bucket, family, ref, &next, nullptr);
    ref = next;
  }
  return n;
}
