// Name and family tables: lookups without case, a full table, the closing of gaps, families, the
// blocks on disk, area selection and repair flags at bind, and a crash cut in a whole-table write.
#include "snapshot_disk/maps/tests/segmap_fixture.h"
#include "snapshot_disk/txn/metablock.h"
#include "snapshot_disk/txn/region.h"

using namespace smtest;

namespace {

// Checks the name and family tables first in memory, then through their block encoding. The disk
// tests fill the tables of the shared pool, and WriteSet encodes them into a unit's NamFamBuffer,
// which stands in for what that unit has on disk. FreshTables then empties the tables but leaves
// the buffers, so whatever mapNamFamChooseAndLoad brings back can only come from the encoded
// blocks. Take copies the tables out before and after, because pointers into them do not outlive
// FreshTables.
class NameTableTest : public MapPoolTest {
 protected:
  Nte* Add(const char* name, LONG family, ULONG snapshot, ULONG size = 0) {
    Nte* e = nullptr;
    LONG i = -1;
    // An expectation instead of an assertion, because a gtest ASSERT cannot be used in a function
    // that returns a value. On failure e stays null and the caller gets null.
    EXPECT_EQ(mapNamTabGetNte(&pcb_->NameTable, &e, &i), 0u);
    // The creation time is passed as low half 0x1234 and high half 0x01D0, which the entry joins
    // into 0x01D000001234. The last two arguments are the halves of the second time, left zero.
    if (e != nullptr) mapNamTabInitNte(e, name, size, 1, snapshot, family, 0x1234, 0x01D0, 0, 0);
    return e;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (ULONG i = 0; i < mapNamTabCount(pcb_->NameTable); ++i) {
      // Name is read up to its NUL, so this helper is for names shorter than the 32-character
      // field.
      out.emplace_back(mapNamTabEntry(pcb_->NameTable, LONG(i))->Name);
    }
    return out;
  }
};

TEST_F(NameTableTest, LookupsIgnoreCaseAndAnswerNoSuchNameWhenNothingMatches) {
  Add("Payroll", 0, 0, 1000);
  Add("Payroll-Monday", 0, 1);
  Add("Ledger", 1, 0, 2000);
  LONG i = -1;
  Nte* e = nullptr;
  ASSERT_EQ(mapNamTabFindName(pcb_->NameTable, "PAYROLL-monday", &i, &e), 0u);
  EXPECT_EQ(i, 1);
  EXPECT_EQ(e->Snapshot, 1u);
  EXPECT_EQ(e->CreationTime, 0x01D000001234);
  EXPECT_EQ(e->SecondTime, e->CreationTime) << "second time 0 means the creation time";
  EXPECT_EQ(mapNamTabFindName(pcb_->NameTable, "Payroll-Tuesday", &i, &e), MAP_STATUS_NO_SUCH_NAME);
  EXPECT_EQ(i, -1);
  EXPECT_EQ(e, nullptr);
  // A stored name that merely begins with the searched text is no match: "Payrol" does not find
  // "Payroll".
  EXPECT_EQ(mapNamTabFindName(pcb_->NameTable, "Payrol", nullptr, nullptr), MAP_STATUS_NO_SUCH_NAME);
  ASSERT_EQ(mapNamTabFindSnapAndFam(pcb_->NameTable, 0, 1, &i, &e), 0u);
  EXPECT_STREQ(e->Name, "Ledger");
  EXPECT_EQ(mapNamTabFindSnapAndFam(pcb_->NameTable, 1, 1, &i, &e), MAP_STATUS_NO_SUCH_NAME);
  // A name longer than the field never matches a stored one cut to the field; a stored name of 32
  // characters fills the field (no NUL) and is found whole.
  Add("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 2, 0);
  const Nte* cut = mapNamTabEntry(pcb_->NameTable, 3);
  // The length is given explicitly because the 26 letters and 6 digits fill all 32 bytes and leave
  // no NUL to stop at.
  EXPECT_EQ(std::string(cut->Name, sizeof cut->Name), "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
  EXPECT_EQ(mapNamTabFindName(pcb_->NameTable, "abcdefghijklmnopqrstuvwxyz0123456789", nullptr, nullptr),
            MAP_STATUS_NO_SUCH_NAME);
  EXPECT_EQ(mapNamTabFindName(pcb_->NameTable, "abcdefghijklmnopqrstuvwxyz012345", nullptr, nullptr), 0u);
  EXPECT_EQ(mapNamTabFindName(pcb_->NameTable, "abcdefghijklmnopqrstuvwxyz01234", nullptr, nullptr),
            MAP_STATUS_NO_SUCH_NAME);
}

TEST_F(NameTableTest, AFullTableHoldsEveryDiskAndSnapshotAndFillsAllEighteenBlocks) {
  for (ULONG f = 0; f < 8; ++f) {
    // Snapshot 0 to 12 gives 13 names per family, so 8 families make 104. At six entries to a
    // sheet that is 17 full sheets and two entries on sheet 17.
    for (ULONG n = 0; n <= 12; ++n) {
      std::string name = "F" + std::to_string(f) + "S" + std::to_string(n);
      ASSERT_NE(Add(name.c_str(), LONG(f), n), nullptr);
    }
  }
  EXPECT_EQ(mapNamTabCount(pcb_->NameTable), 104u);
  EXPECT_EQ(pcb_->NameTable->TopSheet, 17);
  EXPECT_EQ(pcb_->NameTable->LastSlot, 25) << "the slot array grew by 13";
  Nte* e = nullptr;
  LONG i = -1;
  EXPECT_EQ(mapNamTabGetNte(&pcb_->NameTable, &e, &i), MAP_STATUS_NO_SPACE) << "the region holds 104";
  EXPECT_EQ(mapIdxCheck(pcb_->NameTable), nullptr);

  UCHAR block[512];
  // Encodes the last name block alone, as block 17 of a 26-part transaction with sequence 4 that
  // follows 3.
  mapNamFamFillBlock(pcb_.get(), FALSE, 17, 4, 3, 26, block);
  ULONG count, family5;
  std::memcpy(&count, block + 48, 4);
  EXPECT_EQ(count, 104u);
  // Block 17 starts at entry 17 * 6 = 102. Family 7 starts at entry 7 * 13 = 91, so entry 102 is
  // its snapshot 11.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block + 56)), "F7S11");
  // Entries are 72 bytes each and start at offset 56, with the family at offset 32 inside one.
  // This reads the third entry of the block, which is unused and so must carry -1.
  std::memcpy(&family5, block + 56 + 2 * 72 + 32, 4);
  EXPECT_EQ(family5, 0xFFFFFFFFu) << "the last block holds two entries";

  // Deleting the first name moves every later one down; a sheet is freed once six stand empty.
  for (int k = 0; k < 6; ++k) {
    // Returning an entry leaves a hole at index 0, and the ripple closes it before the next pass.
    // Each pass therefore removes the name that has just moved to the front: F0S0 to F0S5 in turn.
    mapNamTabReturnNte(pcb_->NameTable, 0);
    mapNamTabRippleDown(pcb_->NameTable, 0);
  }
  EXPECT_EQ(mapNamTabCount(pcb_->NameTable), 98u);
  EXPECT_EQ(Names().front(), "F0S6");
  // The 98 names left fill 16 sheets and put two on the next, so sheet 16 is now the top one.
  EXPECT_EQ(pcb_->NameTable->TopSheet, 16);
  EXPECT_EQ(mapIdxCheck(pcb_->NameTable), nullptr);
}

TEST_F(NameTableTest, FamiliesTakeTheLowestFreeIndexAndReturningTheTopLowersTheHighest) {
  Fte* f[3];
  LONG idx[3];
  for (int k = 0; k < 3; ++k) ASSERT_EQ(mapFamTabGetFte(&pcb_->FamilyTable, &f[k], &idx[k]), 0u);
  EXPECT_EQ(idx[2], 2);
  EXPECT_NE(std::memcmp(f[0]->Uid, "\0\0\0\0\0\0\0\0", 8), 0) << "a UID was made";
  EXPECT_EQ(f[1]->Epochs.Size, MAP_EPOCH_SIZE);
  EXPECT_TRUE(IsListEmpty(&f[1]->SegMaps));
  mapFamTabReturnFte(pcb_->FamilyTable, 1);
  // Family 2 is still in use, so freeing the one below it opens a gap without lowering the highest
  // index.
  EXPECT_EQ(pcb_->FamilyTable->HighestUsed, 2);
  EXPECT_EQ(mapFamTabGetFirstFreeFamIndex(pcb_->FamilyTable), 1);
  mapFamTabReturnFte(pcb_->FamilyTable, 2);
  EXPECT_EQ(pcb_->FamilyTable->HighestUsed, 0) << "down past the free entry 1";
  Fte* e = nullptr;
  ASSERT_EQ(mapFamTabGrowAndGetFte(&pcb_->FamilyTable, 11, &e), 0u);
  EXPECT_EQ(pcb_->FamilyTable->TopSheet, 1) << "grown to hold index 11";
  EXPECT_EQ(e->OwnIndex, 11u);
  // Index 12 would still fit on the sheet just added, which covers 8 to 15. The refusal is thus a
  // limit on the index, not a lack of room.
  EXPECT_EQ(mapFamTabGrowAndGetFte(&pcb_->FamilyTable, 12, &e), QL_STATUS_BAD_PARAMETER);
  mapFamTabReturnFte(pcb_->FamilyTable, 11);
}

// ---- On disk and at bind ------------------------------------------------------------------------------

class NamFamDiskTest : public NameTableTest {
 protected:
  // A pool of two families with snapshots, an epoch and a drive letter.
  void Populate() {
    // The two masks have three bits and one bit set, which matches the four names the round trip
    // counts after loading.
    Fte* a = NewFamily(0x7);
    Fte* b = NewFamily(0x1);
    ASSERT_EQ(mapEpochTabAddEpe(&a->Epochs, 7, MAP_EPE_DELETE, 0x8, 0, 0), 0u);
    (void)b;
    Nte* e = nullptr;
    ASSERT_EQ(mapNamTabFindName(pcb_->NameTable, "S0.2", nullptr, &e), 0u);
    e->DriveLetter = 'K';
    e->Flags = NTE_FLAG_OPTION | NTE_FLAG_BOUND;  // bound lives in memory only
    e->Size = 640;  // owned space: rebuilt from the maps, not read
  }
  // Writes the whole tables as transaction `seq` into `area` of a unit's buffer, cut after `parts`
  // of its 26 blocks (names first).
  void WriteSet(MapUnit* unit, ULONG area, ULONGLONG seq, ULONG parts = MAP_NAMFAM_PARTS) {
    // Allocated once and zeroed, so an area not yet written reads as holding no set. Later calls
    // keep the buffer, which lets one unit carry different sets in its two areas.
    if (unit->NamFamBuffer == nullptr) {
      unit->NamFamBuffer = new UCHAR[MAP_NAMFAM_BUFFER_BYTES]();
    }
    // Parts 0 to 17 are name blocks and 18 to 25 family blocks. Blocks from `parts` onward keep
    // what the area held before, as after an interrupted write.
    for (ULONG p = 0; p < parts; ++p) {
      const bool famt = p >= MAP_NAMT_BLOCKS;
      const ULONG k = famt ? p - MAP_NAMT_BLOCKS : p;
      // The header states the full 26 parts even when the write is cut short; that is how a
      // partial set can be told from a complete one.
      mapNamFamFillBlock(pcb_.get(), famt, k, seq, seq - 1, MAP_NAMFAM_PARTS,
                         unit->NamFamBuffer + regionNamFamBufferOffset(famt, area, 2 * k));
    }
  }
  // Holds copies of the values only, so it can be compared after the tables it was taken from are
  // gone.
  struct Snapshot {
    std::vector<std::string> names;
    std::vector<ULONG> sizes;
    std::vector<ULONG> masks;
  };
  Snapshot Take() {
    Snapshot s;
    for (ULONG i = 0; i < mapNamTabCount(pcb_->NameTable); ++i) {
      Nte* e = mapNamTabEntry(pcb_->NameTable, LONG(i));
      s.names.emplace_back(e->Name);
      s.sizes.push_back(e->Size);
    }
    for (LONG i = 0; i <= pcb_->FamilyTable->HighestUsed; ++i) s.masks.push_back(mapFamTabSnapshotMask(pcb_->FamilyTable, i));
    return s;
  }
  // Empty tables, as a bind starts with.
  void FreshTables() {
    // Maps are linked to their family entries through SegMaps, so they go before the family table
    // is released.
    DropMaps();
    mapFamTabOld(&pcb_->FamilyTable);
    mapNamTabOld(&pcb_->NameTable);
    ASSERT_EQ(mapFamTabNew(2, 8, 2, 2, &pcb_->FamilyTable), 0u);
    ASSERT_EQ(mapNamTabNew(13, 6, 13, 13, &pcb_->NameTable), 0u);
    // Only the bind's results are reset. NamFamBuffer stays, since it holds the sets the next bind
    // is to read.
    for (auto& u : units_) {
      u->map.NamFamFlags = 0;
      u->map.NamFamSequence = 0;
    }
  }
};

TEST_F(NamFamDiskTest, TablesGoThroughTheirBlocksAndBackWhole) {
  Populate();
  Fte* a = mapFamTabEntry(pcb_->FamilyTable, 0);
  // Copied out because FreshTables releases the entry; `a` is fetched again after the load for the
  // same reason.
  UCHAR uid[16];
  std::memcpy(uid, a->Uid, 16);
  WriteSet(&Unit(1)->map, 0, 5);
  WriteSet(&Unit(3)->map, 0, 5);
  // The blocks pass the doublet rule as the bind applies it.
  const UCHAR* b0 = Unit(1)->map.NamFamBuffer + regionNamFamBufferOffset(true, 0, 0);
  UCHAR doublet[1024];
  // WriteSet makes one copy of each block, while the check wants both halves of a doublet, so the
  // block is laid down twice.
  std::memcpy(doublet, b0, 512);
  std::memcpy(doublet + 512, b0, 512);
  EXPECT_EQ(metaCheckDoubletBuffer(doublet, 1024, MetaExpect{META_MAGIC_FAMT, pcb_->PoolGuid, 24, nullptr, 0}),
            META_VALID);

  FreshTables();
  MapUnit* chosen = nullptr;
  ASSERT_EQ(mapNamFamChooseAndLoad(pcb_.get(), &chosen), 0u);
  EXPECT_EQ(chosen, &Unit(1)->map) << "the first unit on equal sequences";
  EXPECT_EQ(mapNamTabCount(pcb_->NameTable), 4u);
  Nte* e = nullptr;
  ASSERT_EQ(mapNamTabFindName(pcb_->NameTable, "s0.2", nullptr, &e), 0u);
  EXPECT_EQ(e->DriveLetter, ULONG('K'));
  EXPECT_EQ(e->Size, 0u) << "a snapshot's owned space is rebuilt from its maps";
  EXPECT_EQ(e->Flags, NTE_FLAG_OPTION);
  ASSERT_EQ(mapNamTabFindName(pcb_->NameTable, "DISK1", nullptr, &e), 0u);
  // A base disk's size does come from the block, unlike the 640 that Populate gave to a snapshot.
  EXPECT_EQ(e->Size, 64000u);
  a = mapFamTabEntry(pcb_->FamilyTable, 0);
  EXPECT_EQ(a->SnapshotMask, 0x7u);
  EXPECT_EQ(std::memcmp(a->Uid, uid, 16), 0);
  EXPECT_EQ(a->Epochs.Entries[0].Kind, MAP_EPE_DELETE);
  EXPECT_EQ(a->Epochs.Head, 1);
  EXPECT_EQ(pcb_->FamilyTable->HighestUsed, 1);
  EXPECT_TRUE(IsListEmpty(&a->SegMaps));
  EXPECT_EQ(Unit(1)->map.NextArea, 1u);
}

// Per-area cases of one unit: what each area holds and what the bind makes of it.
TEST_F(NamFamDiskTest, EachUnitsAreaIsChosenAndFlaggedForRepairByWhatItsAreasHold) {
  Populate();
  enum Holds { kNothing, kSeq5, kSeq7, kTorn7 };  // torn: the write of 7 stopped after 20 blocks
  struct Case {
    Holds a, b;
    ULONG chosen;  // 0 A, 1 B, 2 none
    ULONG next;
    bool repair;
  };
  // Two rules cover the rows. The next area is the one not chosen, or A when neither is complete.
  // Repair is needed unless both areas hold a complete set, even if one is older: 5 and 7 need
  // none, while 7 beside an empty area does.
  const Case cases[] = {
      {kSeq5, kSeq7, 1, 0, false},  {kSeq7, kSeq5, 0, 1, false}, {kSeq5, kSeq5, 0, 1, false},
      {kSeq5, kTorn7, 0, 1, true},  {kTorn7, kSeq5, 1, 0, true}, {kSeq7, kNothing, 0, 1, true},
      {kNothing, kSeq5, 1, 0, true}, {kNothing, kNothing, 2, 0, true}, {kTorn7, kNothing, 2, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "A " << c.a << " B " << c.b);
    MapUnit* u = &Unit(3)->map;
    delete[] u->NamFamBuffer;
    // A new zeroed buffer for each case, or an area meant to hold nothing would still show the set
    // of an earlier case.
    u->NamFamBuffer = new UCHAR[MAP_NAMFAM_BUFFER_BYTES]();
    u->NamFamFlags = 0;
    for (ULONG area = 0; area < 2; ++area) {
      Holds h = area == 0 ? c.a : c.b;
      if (h == kSeq5) WriteSet(u, area, 5);
      if (h == kSeq7) WriteSet(u, area, 7);
      if (h == kTorn7) {
        // The older set goes in first, so the cut leaves a mixture: all 18 name blocks and family
        // blocks 0 and 1 carry 7, family blocks 2 to 7 still carry 5. Neither set is complete
        // there.
        WriteSet(u, area, 5);
        WriteSet(u, area, 7, 20);
      }
    }
    mapNamFamSelectArea(u);
    EXPECT_EQ(u->NamFamChosenArea, c.chosen == 2 ? 0xFFFFFFFFu : c.chosen);
    EXPECT_EQ(u->NextArea, c.next);
    EXPECT_EQ((u->NamFamFlags & MAP_UNIT_NEEDS_REPAIR) != 0, c.repair);
  }
}

TEST_F(NamFamDiskTest, TheNewestUnitWinsAndEveryUnitWithoutItsSetIsRepaired) {
  Populate();
  Snapshot before = Take();
  WriteSet(&Unit(1)->map, 0, 5);
  WriteSet(&Unit(3)->map, 0, 5);
  Add("Extra", 1, 0, 77);
  Snapshot after = Take();
  WriteSet(&Unit(3)->map, 1, 6);  // only unit 3 received transaction 6
  FreshTables();
  MapUnit* chosen = nullptr;
  ASSERT_EQ(mapNamFamChooseAndLoad(pcb_.get(), &chosen), 0u);
  EXPECT_EQ(chosen, &Unit(3)->map);
  EXPECT_EQ(Take().names, after.names);
  EXPECT_NE(Unit(1)->map.NamFamFlags & MAP_UNIT_NEEDS_REPAIR, 0u) << "unit 1 lacks the newest set";
  EXPECT_EQ(Unit(3)->map.NamFamFlags & MAP_UNIT_NEEDS_REPAIR, 0u);
  // Set 6 sits in area B, so the next write goes to A and replaces the older set 5.
  EXPECT_EQ(Unit(3)->map.NextArea, 0u);

  // No unit with a complete set: empty tables, nothing flagged.
  std::memset(Unit(1)->map.NamFamBuffer, 0, MAP_NAMFAM_BUFFER_BYTES);
  std::memset(Unit(3)->map.NamFamBuffer, 0, MAP_NAMFAM_BUFFER_BYTES);
  FreshTables();
  // Finding no set is a success with a null choice, not an error: the pool simply starts empty.
  ASSERT_EQ(mapNamFamChooseAndLoad(pcb_.get(), &chosen), 0u);
  EXPECT_EQ(chosen, nullptr);
  EXPECT_EQ(mapNamTabCount(pcb_->NameTable), 0u);
  // With no set to copy from there is nothing to repair, although mapNamFamSelectArea alone flags
  // a unit whose areas are both empty.
  EXPECT_EQ(Unit(1)->map.NamFamFlags & MAP_UNIT_NEEDS_REPAIR, 0u);
  (void)before;
}

TEST_F(NamFamDiskTest, ACrashCutInAWholeTableWriteBindsToTheSetBeforeOrAfter) {
  Populate();
  WriteSet(&Unit(1)->map, 0, 5);
  const Snapshot before = Take();
  Add("Later", 1, 0, 99);
  // Names and families both change, so a load that mixed old blocks of one table with new blocks
  // of the other would show.
  mapFamTabEntry(pcb_->FamilyTable, 1)->SnapshotMask = 0x3;
  const Snapshot after = Take();
  // Saves the whole buffer: set 5 in area A and zeros in area B. Each round restores it, which
  // also wipes the blocks that the round before wrote to B.
  const std::vector<UCHAR> written_a(Unit(1)->map.NamFamBuffer, Unit(1)->map.NamFamBuffer + MAP_NAMFAM_BUFFER_BYTES);
  for (ULONG parts = 0; parts <= MAP_NAMFAM_PARTS; ++parts) {
    SCOPED_TRACE(parts);
    std::memcpy(Unit(1)->map.NamFamBuffer, written_a.data(), written_a.size());
    // Rebuild the "after" tables to write them, then cut the write to area B.
    FreshTables();
    for (size_t i = 0; i < after.names.size(); ++i) {
      Nte* e = nullptr;
      LONG idx = -1;
      ASSERT_EQ(mapNamTabGetNte(&pcb_->NameTable, &e, &idx), 0u);
      // Families and snapshots are all given as 0, since the comparison below covers only names
      // and masks.
      mapNamTabInitNte(e, after.names[i].c_str(), after.sizes[i], 0, 0, 0, 1, 0, 0, 0);
    }
    for (LONG f = 0; f < LONG(after.masks.size()); ++f) {
      Fte* fe = nullptr;
      ASSERT_EQ(mapFamTabGrowAndGetFte(&pcb_->FamilyTable, f, &fe), 0u);
      fe->SnapshotMask = after.masks[size_t(f)];
    }
    WriteSet(&Unit(1)->map, 1, 6, parts);
    // Emptied a second time, or the rebuilt tables could pass for a successful load.
    FreshTables();
    MapUnit* chosen = nullptr;
    ASSERT_EQ(mapNamFamChooseAndLoad(pcb_.get(), &chosen), 0u);
    ASSERT_EQ(chosen, &Unit(1)->map);
    const Snapshot got = Take();
    // Only the full 26 parts switch the bind to set 6. With 25, a single missing family block is
    // enough to fall back to set 5.
    if (parts == MAP_NAMFAM_PARTS) {
      EXPECT_EQ(got.names, after.names);
      EXPECT_EQ(got.masks, after.masks);
    } else {
      EXPECT_EQ(got.names, before.names);
      EXPECT_EQ(got.masks, before.masks);
      EXPECT_NE(Unit(1)->map.NamFamFlags & MAP_UNIT_NEEDS_REPAIR, 0u) << "area B is rewritten";
      // The next write goes to B again, so the only complete set, in A, is not overwritten.
      EXPECT_EQ(Unit(1)->map.NextArea, 1u);
    }
  }
}

}  // namespace
