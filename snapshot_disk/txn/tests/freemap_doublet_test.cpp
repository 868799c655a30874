// The common block header's bytes and the doublet rule over one home's 1,024 bytes.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "snapshot_disk/txn/metablock.h"

namespace {

using Block = std::array<UCHAR, META_BLOCK_BYTES>;

// Families and Make share these two UIDs, so an unchanged block matches what RuleTable expects. A
// case makes a block foreign by flipping a bit in the block's copy, never here.
const UCHAR kPool[16] = {0x11, 0x22, 0x33, 0x44, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const UCHAR kFam2[16] = {0xF2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2F};

// Family table: family 2 in use with epoch base 100; family 1 free.
std::array<MetaFamilyRef, 8> Families() {
  // Value initialisation leaves the entries not set below free, with zero UIDs. Entry 3 is one of
  // them, which is why the Root case that names index 3 ends in META_FOREIGN_FAMILY.
  std::array<MetaFamilyRef, 8> t{};
  std::memcpy(t[1].Uid, kFam2, 16);  // a free entry, even with a matching UID, names no family
  t[2].InUse = 1;
  std::memcpy(t[2].Uid, kFam2, 16);
  t[2].EpochBase = 100;
  return t;
}

// A well-formed block of the kind, transaction sequence 150, committed 140, 3 parts.
Block Make(ULONG magic) {
  Block b{};
  const bool family_kind = magic == META_MAGIC_SEGM || magic == META_MAGIC_ROOT;
  // Segm and Root blocks carry the family's UID in the header, the other kinds the pool's. A Segm
  // block therefore needs the pool UID again in its body, written below. The stored distance is
  // 150 - 140 = 10.
  metaPutHeader(b.data(), magic, 150, 140, 3, family_kind ? kFam2 : kPool);
  if (magic == META_MAGIC_SEGM) {
    std::memcpy(&b[META_SEGM_POOL_UID], kPool, 16);
    b[META_SEGM_FAMILY_INDEX] = 2;
  } else if (magic == META_MAGIC_ROOT) {
    b[META_ROOT_FAMILY_INDEX] = 2;
  } else if (magic == META_MAGIC_NAMT || magic == META_MAGIC_FAMT) {
    // These sizes must agree with the RegionSectors that RuleTable expects, 36 for Namt and 24 for
    // Famt, or the valid table cases would end in META_WRONG_REGION_SIZE.
    ULONG sectors = magic == META_MAGIC_NAMT ? 36 : 24;
    std::memcpy(&b[META_TABLE_REGION_SECTORS], &sectors, 4);
  }
  // The "halves differ" case flips a bit of this byte in one copy, so a difference outside the
  // header must be noticed too.
  b[300] = 0x5A;  // some payload
  return b;
}

// memcpy allows offsets of any alignment and stores the host's byte order, so these helpers match
// the little-endian header fields only on a little-endian host.
void SetU64(Block& b, size_t at, ULONGLONG v) { std::memcpy(&b[at], &v, 8); }
void SetU16(Block& b, size_t at, USHORT v) { std::memcpy(&b[at], &v, 2); }
void SetU32(Block& b, size_t at, ULONG v) { std::memcpy(&b[at], &v, 4); }

struct DoubletCase {
  const char* name;
  ULONG magic;                                         // the kind expected
  // Runs after the second half was copied from the first; null leaves both as Make built them. A
  // case about a field's value must edit both halves alike, or the verdict would be META_TORN.
  std::function<void(Block& first, Block& second)> change;
  ULONG transferred;
  MetaVerdict verdict;
};

const std::vector<DoubletCase>& Cases() {
  // Some rows also fix which rule wins. With 1000 of 1024 bytes transferred, the short transfer is
  // reported although one half is zero. A Segm block of sequence 100 and distance 10 is valid at
  // epoch base 100, so the base is compared with the block's own sequence, not with 100 - 10 = 90.
  // The Root block of sequence 5 and distance 6 is expected to give META_BAD_DISTANCE, though 5 is
  // also below the base.
  static const std::vector<DoubletCase> cases = {
      {"Segm valid", META_MAGIC_SEGM, nullptr, 1024, META_VALID},
      {"Root valid", META_MAGIC_ROOT, nullptr, 1024, META_VALID},
      {"Namt valid", META_MAGIC_NAMT, nullptr, 1024, META_VALID},
      {"Famt valid", META_MAGIC_FAMT, nullptr, 1024, META_VALID},
      {"HBlk magic only", META_MAGIC_HBLK, nullptr, 1024, META_VALID},
      {"MBer magic only", META_MAGIC_MBER, nullptr, 1024, META_VALID},
      {"short transfer", META_MAGIC_ROOT, nullptr, 512, META_SHORT_TRANSFER},
      {"halves differ", META_MAGIC_ROOT, [](Block&, Block& s) { s[300] ^= 1; }, 1024, META_TORN},
      {"first half zero", META_MAGIC_SEGM, [](Block& f, Block&) { f.fill(0); }, 1024, META_VALID},
      {"second half zero", META_MAGIC_NAMT, [](Block&, Block& s) { s.fill(0); }, 1024, META_VALID},
      {"both halves zero", META_MAGIC_SEGM, [](Block& f, Block& s) { f.fill(0); s.fill(0); }, 1024, META_NO_MAGIC},
      {"zero half beside a bad half", META_MAGIC_ROOT,
       [](Block& f, Block& s) { f.fill(0); SetU32(s, 0, META_MAGIC_SEGM); }, 1024, META_NO_MAGIC},
      {"zero half and a short transfer", META_MAGIC_ROOT, [](Block& f, Block&) { f.fill(0); }, 1000, META_SHORT_TRANSFER},
      {"wrong magic", META_MAGIC_SEGM,
       [](Block& f, Block& s) { SetU32(f, 0, META_MAGIC_ROOT); SetU32(s, 0, META_MAGIC_ROOT); }, 1024, META_NO_MAGIC},
      {"Segm of a foreign family UID", META_MAGIC_SEGM,
       [](Block& f, Block& s) { f[20] ^= 0x80; s[20] ^= 0x80; }, 1024, META_FOREIGN_FAMILY},
      {"Segm naming a free family", META_MAGIC_SEGM,
       [](Block& f, Block& s) { f[META_SEGM_FAMILY_INDEX] = s[META_SEGM_FAMILY_INDEX] = 1; }, 1024, META_FOREIGN_FAMILY},
      {"Segm naming a family beyond the table", META_MAGIC_SEGM,
       [](Block& f, Block& s) { f[META_SEGM_FAMILY_INDEX] = s[META_SEGM_FAMILY_INDEX] = 200; }, 1024, META_FOREIGN_FAMILY},
      {"Segm of a foreign pool", META_MAGIC_SEGM,
       [](Block& f, Block& s) { f[META_SEGM_POOL_UID + 15] ^= 1; s[META_SEGM_POOL_UID + 15] ^= 1; }, 1024, META_FOREIGN_POOL},
      {"Segm below the epoch base", META_MAGIC_SEGM,
       [](Block& f, Block& s) { SetU64(f, 8, 99); SetU64(s, 8, 99); SetU16(f, 4, 0); SetU16(s, 4, 0); }, 1024, META_BELOW_EPOCH_BASE},
      {"Segm at the epoch base", META_MAGIC_SEGM,
       [](Block& f, Block& s) { SetU64(f, 8, 100); SetU64(s, 8, 100); }, 1024, META_VALID},
      {"Root of a foreign family UID", META_MAGIC_ROOT,
       [](Block& f, Block& s) { f[31] ^= 1; s[31] ^= 1; }, 1024, META_FOREIGN_FAMILY},
      {"Root naming another family index", META_MAGIC_ROOT,
       [](Block& f, Block& s) { f[META_ROOT_FAMILY_INDEX] = s[META_ROOT_FAMILY_INDEX] = 3; }, 1024, META_FOREIGN_FAMILY},
      {"Namt of a pool sharing only the first four UID bytes", META_MAGIC_NAMT,
       [](Block& f, Block& s) { f[16 + 9] ^= 1; s[16 + 9] ^= 1; }, 1024, META_FOREIGN_POOL},
      {"Famt of a foreign pool", META_MAGIC_FAMT,
       [](Block& f, Block& s) { f[16] ^= 1; s[16] ^= 1; }, 1024, META_FOREIGN_POOL},
      {"Namt laid out for the family region's size", META_MAGIC_NAMT,
       [](Block& f, Block& s) { SetU32(f, META_TABLE_REGION_SECTORS, 24); SetU32(s, META_TABLE_REGION_SECTORS, 24); },
       1024, META_WRONG_REGION_SIZE},
      {"Famt laid out for the name region's size", META_MAGIC_FAMT,
       [](Block& f, Block& s) { SetU32(f, META_TABLE_REGION_SECTORS, 36); SetU32(s, META_TABLE_REGION_SECTORS, 36); },
       1024, META_WRONG_REGION_SIZE},
      {"distance beyond the sequence", META_MAGIC_ROOT,
       [](Block& f, Block& s) { SetU64(f, 8, 5); SetU64(s, 8, 5); SetU16(f, 4, 6); SetU16(s, 4, 6); }, 1024, META_BAD_DISTANCE},
  };
  return cases;
}

TEST(FreeMapDoublet, RuleTable) {
  // Must outlive the loop's MetaExpect values, which hold a pointer into this array.
  const auto families = Families();
  for (const DoubletCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const MetaExpect expect{c.magic, kPool, c.magic == META_MAGIC_NAMT ? 36u : 24u, families.data(),
                            ULONG(families.size())};
    Block first = Make(c.magic), second = first;
    if (c.change) c.change(first, second);
    // A zero half yields to the other one. If both are zero this is zero too, but it is compared
    // only when the verdict is META_VALID.
    const Block good = first == Block{} ? second : first;

    Block chosen{};
    // The second call, in the failure message, runs only when the comparison fails; it passes no
    // output block because just the verdict's text is needed.
    EXPECT_EQ(metaCheckDoublet(first.data(), second.data(), c.transferred, expect, chosen.data()),
              c.verdict)
        << metaVerdictText(metaCheckDoublet(first.data(), second.data(), c.transferred, expect, nullptr));
    if (c.verdict == META_VALID) {
      EXPECT_EQ(chosen, good);
    }

    // The in-place form answers the same and leaves a valid buffer with both halves good.
    std::array<UCHAR, META_DOUBLET_BYTES> buffer;
    std::memcpy(buffer.data(), first.data(), 512);
    std::memcpy(buffer.data() + 512, second.data(), 512);
    // Kept to show that a refused buffer is not written to: a zero half beside a bad one, for
    // instance, must stay zero.
    const auto before = buffer;
    EXPECT_EQ(metaCheckDoubletBuffer(buffer.data(), c.transferred, expect), c.verdict);
    if (c.verdict == META_VALID) {
      // For "first half zero" this requires the first 512 bytes to be filled in from the second
      // half.
      EXPECT_EQ(std::memcmp(buffer.data(), good.data(), 512), 0);
      EXPECT_EQ(std::memcmp(buffer.data() + 512, good.data(), 512), 0);
    } else {
      EXPECT_EQ(buffer, before);
    }
  }
}

TEST(FreeMapDoublet, HeaderBytesAreLittleEndianInTheirPlaces) {
  Block b{};
  // A non-zero filler shows which bytes metaPutHeader writes: the zeros expected at offsets 34 to
  // 39 must be stored, and byte 40 must keep 0xEE.
  b.fill(0xEE);
  const UCHAR uid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const ULONGLONG seq = 0x0102030405060708ULL;
  metaPutHeader(b.data(), META_MAGIC_SEGM, seq, seq - 0x10003, 0x12345, uid);
  // The part count is split: 0x12345 puts its low half 0x2345 at offset 6 as 45 23 and its high
  // half 1 at offset 32 as 01 00. metaTxParts has to join the two again.
  const UCHAR want[40] = {'S', 'e', 'g', 'm', 0x03, 0x00, 0x45, 0x23,
                          0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                          1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          0x01, 0x00, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(b.data(), want, 40), 0);
  EXPECT_EQ(b[40], 0xEE);  // nothing past the header is touched

  const META_TX_HEADER h = metaGetHeader(b.data());
  EXPECT_EQ(h.Magic, META_MAGIC_SEGM);
  EXPECT_EQ(h.Distance, 3);  // low 16 bits of 0x10003
  EXPECT_EQ(metaTxParts(h), 0x12345u);
  ULONGLONG proven = 0;
  ASSERT_TRUE(metaProvenSequence(h, &proven));
  EXPECT_EQ(proven, seq - 3);

  metaPutHeader(b.data(), META_MAGIC_ROOT, 2, 0, 1, uid);
  // The header was written with distance 2 - 0 = 2. Raising it to 3 would put the proven sequence
  // at 2 - 3, below zero, so metaProvenSequence must answer false instead of wrapping round.
  SetU16(b, 4, 3);
  EXPECT_FALSE(metaProvenSequence(metaGetHeader(b.data()), &proven));
}

TEST(FreeMapDoublet, RebindProgressAfterEachKind) {
  EXPECT_EQ(mapMetaGetNextRebindProgress(META_MAGIC_SEGM), 38u);
  EXPECT_EQ(mapMetaGetNextRebindProgress(META_MAGIC_FAMT), 30u);
  EXPECT_EQ(mapMetaGetNextRebindProgress(META_MAGIC_NAMT), 29u);
  EXPECT_EQ(mapMetaGetNextRebindProgress(META_MAGIC_ROOT), 35u);
  // A value that is none of the four magics above comes back unchanged.
  EXPECT_EQ(mapMetaGetNextRebindProgress(7), 7u);
}

}  // namespace
