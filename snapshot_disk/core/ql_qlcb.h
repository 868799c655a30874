// The pool control block QLCB: the in-memory state of a bound pool.
//
// The pool layer makes one when it creates or binds a pool and frees it on unbind. The fields here
// are those that the front end and the query operations read (pool description, segment counts and
// the read and write counters); the pool layer and the map engine keep the rest of their state
// after them.
#pragma once

#include "base/sharded.h"
#include "base/types.h"
#include "snapshot_disk/core/alloc.h"

struct NamTab;  // the pool's name table (one entry per virtual disk and snapshot)
struct FamTab;  // the pool's family table (one entry per virtual disk)

// Which counter of QlIoCounts (here and in the driver anchor).
enum QlIoCounter : unsigned { QlIoReads, QlIoWrites };

struct QLCB {
  QL_BLOCK_HEADER Header;   // subtype QL_SUBTYPE_QLCB
  ULONG Flags;              // bits 0 and 1 are recorded in the homeblock
  ULONG OdsMajorVersion;    // 0
  ULONG OdsMinorVersion;    // 1
  UCHAR PoolGuid[16];
  LONGLONG CreationTime;    // FILETIME
  LONGLONG UpdateTime;      // FILETIME of the last homeblock update (membership change)
  ULONGLONG LastAssignedTxSeq;
  ULONGLONG LastCommittedTxSeq;
  ULONG SegmentSize;        // sectors
  ULONG HomeblockSeqNo;
  ULONG UnitCount;
  ULONG MaxUnits;           // 8
  ULONG LowestUnit;
  ULONG HighestUnit;
  ULONG TotalSegments;
  ULONG FreeSegments;
  ULONG MaxVirtualDisks;    // 8 (families)
  ULONG MaxSnapshots;       // 12 per virtual disk
  CHAR PoolName[32];
  // The pool layer's (pool.h): the bind buffer (one homeblock and one membership-list copy) while a
  // bind reads the units, the area whose homeblock the bind has just accepted, the member blocks
  // (QLMB::Header.Links) in ascending unit-number order, and the free-map lock that the map engine
  // creates when it opens the maps (the unbind share-unlocks it).
  PUCHAR BindBuffer;
  ULONG BindBufferSize;
  struct QL_AREA* AcceptedArea;
  LIST_ENTRY MemberQueue;
  struct QLRB* FreeMapLock;
  // Counters reported by the statistics query. Every request adds to them from its own processor,
  // so they keep a cache line apart from the fields that every request reads.
  UCHAR CounterLineBefore[64];
  ULONG CopyOuts;
  ULONG DiskReads;
  ULONG DiskWrites;
  ULONG SplitReads;
  ULONG SplitWrites;
  ULONG BusyRetries;
  UCHAR CounterLineAfter[64];
  // Reads and writes of the pool's virtual disks (QlIoReads, QlIoWrites), counted by the front end
  // on lines of each processor's.
  zhk::ShardedCounters<2> QlIoCounts;
  NamTab* NameTable;
  FamTab* FamilyTable;
  // Added by the shop-list layer (shop.h); ShopPoolAllocate sets them up and ShopPoolFree frees them.
  struct DEVICE_OBJECT* PoolDevice;     // the pool device (its spin lock guards the fields below)
  struct STACKLET* Stacklet;            // stack slots of the pool's requests (10 slots)
  LIST_ENTRY ReserveBufferWaiters;      // SHOPLIST::ReserveLink of lists waiting for the buffer
  struct SHOP_BUFFER* ReserveBuffer;    // 1,024 bytes with its size and MDL
  struct SHOPLIST* ReserveBufferOwner;  // the list holding it, or nullptr
  LIST_ENTRY ReserveListWaiters;        // QLNT::Links of requests waiting for the reserve list
  struct IRP* ReserveListOwner;         // the request holding it, or nullptr
  struct SHOPLIST* ReserveList;         // 46 entries, flagged as reserve
  // Added by the transaction layer (txn.h); txnPoolInit sets them up. Guarded by the pool spin lock.
  LIST_ENTRY TxQueue;                   // pending Txbs (Txb::Header.Links), ascending by sequence
  ULONGLONG ProvenTxSeq;                // every transaction up to it reached the disk whole
  LONG TxRetiring;                      // a thread is retiring transactions (calls continuations)
  // Added by the segment maps and tables (segmap.h): what the map engine uses of each member, by
  // unit number (index 0 unused); the pool layer points each at its member's MapUnit.
  struct MapUnit* MapUnits[9];
  // Added by the map engine (mapops.h). Flags bit 0 is wait-when-full (from the creation flags),
  // bit 2 pool-full (in memory only; the homeblock records bits 0 and 1). The pool-full waiters
  // (QLNT::Links of parked requests, in arrival order) and their count are guarded by the pool
  // device's spin lock.
  LIST_ENTRY PoolFullWaiters;
  ULONG PoolFullWaiterCount;
  // The map engine's own state of the bound pool (map_internal.h), from the opening of its maps to
  // their closing.
  struct MapPoolState* MapState;
  // Added by the transaction layer (txn.h), guarded by the pool spin lock: the sequence of the first
  // transaction of this bind that failed after issuing writes (0 none). From then on the pool's
  // metadata is stopped: no later transaction writes anything until the pool is bound again.
  ULONGLONG TxFailStop;
};
