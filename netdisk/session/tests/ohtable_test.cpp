// Handle tables: generations, growth to the limit, stale handles and enumeration by cursor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "session/ohtable.h"

namespace {

// Fixture that checks each test for pool leaks. The report taken before the simulated kernel
// starts is the baseline, so pool already outstanding at that point is not blamed on the test; a
// test that forgets OHDestroyTable, or a table routine that loses a block, should show up as a
// different string at shutdown.
class OhTable : public ::testing::Test {
 protected:
  void SetUp() override {
    baseline_ = zhk::kernel::PoolLeakReport();
    zhk::kernel::KernelStartup();
  }
  void TearDown() override {
    // Disarms a pool failure that a test armed and did not use up, for instance after an early
    // ASSERT exit, so that it cannot strike later allocations.
    zhk::kernel::ClearPoolFailures();
    EXPECT_EQ(zhk::kernel::KernelShutdown(), baseline_);
  }
  std::string baseline_;
};

// Only the address matters: the tests compare it with what a lookup answers and never read through
// it.
int g_object;
PVOID const kObject = &g_object;

// A handle is the generation above 18 bits of slot index. The mask works because OH_MAX_SLOTS is a
// power of two: 0x80003 splits into slot 3 and generation 2.
ULONG Index(ULONG handle) { return handle & (OH_MAX_SLOTS - 1); }
ULONG Generation(ULONG handle) { return handle >> OH_INDEX_BITS; }

TEST_F(OhTable, Cases) {
  struct Case {
    const char* name;
    ULONG flags;
    // A plain function pointer, so the case lambdas cannot capture; all they get is the table.
    void (*run)(POH_TABLE t);
  };
  const Case cases[] = {
      {"an add answers generation 1 and the first free slot; lookup answers what was stored; tag 0 is 1",
       0,
       [](POH_TABLE t) {
         ULONG h = 0;
         ASSERT_EQ(OHAddObject(t, 0, 0, kObject, 77, &h), SM_SUCCESS);
         EXPECT_EQ(h, 1u << 18 | 0);
         ULONG tag = 0, context = 0;
         PVOID o = nullptr;
         ASSERT_EQ(OHLookupObject(t, 0, h, &tag, &o, &context), SM_SUCCESS);
         EXPECT_EQ(tag, 1u);
         EXPECT_EQ(o, kObject);
         EXPECT_EQ(context, 77u);
         EXPECT_EQ(OHRemoveObject(t, 0, h, nullptr, nullptr, nullptr), SM_SUCCESS);
       }},
      {"reuse after removal gets a new generation; the old handle answers 0xE0000008", OH_CALLER_LOCKED,
       [](POH_TABLE t) {
         ULONG a = 0, b = 0, others[3];
         ASSERT_EQ(OHAddObject(t, 0, 5, kObject, 0, &a), SM_SUCCESS);
         // Fills the other three of the four slots, so the slot freed next is the only free one
         // and the following add has to reuse it.
         for (ULONG& o : others) ASSERT_EQ(OHAddObject(t, 0, 5, kObject, 0, &o), SM_SUCCESS);
         ASSERT_EQ(OHRemoveObject(t, 0, a, nullptr, nullptr, nullptr), SM_SUCCESS);
         ASSERT_EQ(OHAddObject(t, 0, 5, kObject, 0, &b), SM_SUCCESS);
         EXPECT_EQ(Index(b), Index(a));
         EXPECT_EQ(Generation(b), 2u);
         EXPECT_EQ(OHLookupObject(t, 0, a, nullptr, nullptr, nullptr), SM_BAD_HANDLE);
         EXPECT_EQ(OHRemoveObject(t, 0, a, nullptr, nullptr, nullptr), SM_BAD_HANDLE);
         EXPECT_EQ(OHLookupObject(t, 0, b, nullptr, nullptr, nullptr), SM_SUCCESS);
         // Out of range, and a free slot.
         EXPECT_EQ(OHLookupObject(t, 0, 1u << 18 | 5000, nullptr, nullptr, nullptr), SM_BAD_HANDLE);
         // Handle 0 names slot 0 with generation 0, which no add hands out: generations start at 1
         // and wrap back to 1.
         EXPECT_EQ(OHLookupObject(t, 0, 0, nullptr, nullptr, nullptr), SM_BAD_HANDLE);
       }},
      {"a freed slot is reused last", 0,
       [](POH_TABLE t) {  // the table has 4 slots
         ULONG h[4];
         for (ULONG& x : h) ASSERT_EQ(OHAddObject(t, 0, 1, kObject, 0, &x), SM_SUCCESS);
         ASSERT_EQ(OHRemoveObject(t, 0, h[1], nullptr, nullptr, nullptr), SM_SUCCESS);
         ASSERT_EQ(OHRemoveObject(t, 0, h[3], nullptr, nullptr, nullptr), SM_SUCCESS);
         ULONG x = 0;
         // Free slots are taken in the order they were freed: 1 before 3. With both in use again
         // the table is full, so the third add grows it from 4 to 8 slots and gets slot 4.
         ASSERT_EQ(OHAddObject(t, 0, 1, kObject, 0, &x), SM_SUCCESS);
         EXPECT_EQ(Index(x), 1u);
         ASSERT_EQ(OHAddObject(t, 0, 1, kObject, 0, &x), SM_SUCCESS);
         EXPECT_EQ(Index(x), 3u);
         ASSERT_EQ(OHAddObject(t, 0, 1, kObject, 0, &x), SM_SUCCESS);  // grows by the step
         EXPECT_EQ(Index(x), 4u);
       }},
      {"generation 0x3FFF wraps to 1", 0,
       [](POH_TABLE t) {
         ULONG h = 0, first = 0;
         ASSERT_EQ(OHAddObject(t, 0, 1, kObject, 0, &first), SM_SUCCESS);
         ULONG prev = first;
         // Slot 0 goes through every generation (the other three free slots come first each time,
         // so hold them).
         ULONG others[3];
         for (ULONG& o : others) ASSERT_EQ(OHAddObject(t, 0, 1, kObject, 0, &o), SM_SUCCESS);
         // Runs 16383 times. The last round, g = 0x4000, is one past the largest generation and
         // must come back as 1, skipping 0.
         for (ULONG g = 2; g <= OH_MAX_GENERATION + 1; ++g) {
           ASSERT_EQ(OHRemoveObject(t, 0, prev, nullptr, nullptr, nullptr), SM_SUCCESS);
           ASSERT_EQ(OHAddObject(t, 0, 1, kObject, 0, &h), SM_SUCCESS);
           ASSERT_EQ(Index(h), 0u);
           ASSERT_EQ(Generation(h), g > OH_MAX_GENERATION ? 1u : g);
           prev = h;
         }
         EXPECT_EQ(h, first);  // after 16383 reuses the first handle matches again
       }},
  };
  // An ASSERT that fails inside a case returns from its lambda only, so the table is still
  // destroyed and the remaining cases still run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    POH_TABLE t = nullptr;
    ASSERT_EQ(OHCreateTable(&t, c.flags, 4, 4), SM_SUCCESS);
    c.run(t);
    OHDestroyTable(t);
  }
}

TEST_F(OhTable, GrowsToTheLimitOfTheIndexThenRefuses) {
  POH_TABLE t = nullptr;
  // Starts three slots short of the limit, at 262141. A full step of 5 would give 262146, past
  // what 18 index bits can name, so growth has to be cut to 262144.
  ASSERT_EQ(OHCreateTable(&t, OH_CALLER_LOCKED, OH_MAX_SLOTS - 3, 5), SM_SUCCESS);
  ULONG h = 0;
  for (ULONG i = 0; i < OH_MAX_SLOTS - 3; ++i) ASSERT_EQ(OHAddObject(t, 0, 1, nullptr, i, &h), SM_SUCCESS);
  // The step of 5 stops at 0x40000 slots.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(OHAddObject(t, 0, 1, nullptr, 0, &h), SM_SUCCESS);
  EXPECT_EQ(t->SlotCount, OH_MAX_SLOTS);
  EXPECT_EQ(Index(h), OH_MAX_SLOTS - 1);
  EXPECT_EQ(OHAddObject(t, 0, 1, nullptr, 0, &h), SM_TABLE_FULL);
  // The refused add must leave existing entries alone: the last slot still answers to its
  // first-generation handle.
  EXPECT_EQ(OHLookupObject(t, 0, 1u << 18 | (OH_MAX_SLOTS - 1), nullptr, nullptr, nullptr), SM_SUCCESS);
  OHDestroyTable(t);

  // A larger array that cannot be allocated: the table stays as it was.
  ASSERT_EQ(OHCreateTable(&t, 0, 1, 1), SM_SUCCESS);
  ULONG first = 0;
  ASSERT_EQ(OHAddObject(t, 0, 1, nullptr, 9, &first), SM_SUCCESS);
  // The only slot is taken, so the next add must allocate a larger array, and that allocation
  // fails. The caller sees SM_TABLE_FULL, not SM_NO_MEMORY. The failure strikes once, which is why
  // the later add succeeds.
  zhk::kernel::FailPoolAllocationAfter(1);
  EXPECT_EQ(OHAddObject(t, 0, 1, nullptr, 0, &h), SM_TABLE_FULL);
  ULONG context = 0;
  EXPECT_EQ(OHLookupObject(t, 0, first, nullptr, nullptr, &context), SM_SUCCESS);
  EXPECT_EQ(context, 9u);
  EXPECT_EQ(OHAddObject(t, 0, 1, nullptr, 0, &h), SM_SUCCESS);
  OHDestroyTable(t);

  // The first allocation succeeds and the second fails, so creation must free what it already
  // holds; the leak check in TearDown covers that.
  zhk::kernel::FailPoolAllocationAfter(2);  // the slot array
  EXPECT_EQ(OHCreateTable(&t, 0, 4, 4), SM_NO_MEMORY);
}

TEST_F(OhTable, EnumerationWithShortRoomAnswers8AndResumesFromItsCursor) {
  POH_TABLE t = nullptr;
  ASSERT_EQ(OHCreateTable(&t, 0, 2, 3), SM_SUCCESS);
  // Slots 0-7: tags 1 and 2 alternate, contexts 10 for the first five; slot 3 is removed.
  std::vector<ULONG> h(8);
  // The table grows from 2 to 5 to 8 slots on the way, so enumeration runs over an array that has
  // been replaced twice.
  for (ULONG i = 0; i < 8; ++i) ASSERT_EQ(OHAddObject(t, 0, 1 + i % 2, nullptr, i < 5 ? 10 : 20, &h[i]), SM_SUCCESS);
  ASSERT_EQ(OHRemoveObject(t, 0, h[3], nullptr, nullptr, nullptr), SM_SUCCESS);

  ULONG cursor = 0, count = 0, out[8] = {};
  std::vector<ULONG> all;
  // 3 handles of room at a time (and a byte short of a fourth): 3, 3, then the last one.
  const ULONG rounds[][2] = {{OH_MORE_ENTRIES, 3}, {OH_MORE_ENTRIES, 3}, {0, 1}};
  // The cursor is the last handle returned and is passed back unchanged to resume. The 15 bytes of
  // room hold three whole handles; the seven live ones therefore come as 3, 3 and 1, and only the
  // last call answers 0.
  for (const auto& r : rounds) {
    EXPECT_EQ(OHEnumerateObjects(t, 0, &cursor, OH_ANY, OH_ANY, out, 3 * 4 + 3, &count), r[0]);
    ASSERT_EQ(count, r[1]);
    all.insert(all.end(), out, out + count);
    EXPECT_EQ(cursor, all.back());
  }
  EXPECT_EQ(all, (std::vector<ULONG>{h[0], h[1], h[2], h[4], h[5], h[6], h[7]}));
  // Room that ends exactly with the last match answers 0.
  cursor = 0;
  // A full buffer alone does not mean more remain: OH_MORE_ENTRIES is answered only when another
  // match exists beyond it.
  EXPECT_EQ(OHEnumerateObjects(t, 0, &cursor, OH_ANY, OH_ANY, out, 7 * 4, &count), 0u);
  EXPECT_EQ(count, 7u);

  // Filters: tag 2 (slots 1, 5, 7), context 10 (slots 0, 1, 2, 4), both (slot 1).
  struct Filter {
    ULONG tag, context;
    std::vector<ULONG> expected;
  };
  for (const Filter& f : {Filter{2, OH_ANY, {h[1], h[5], h[7]}}, Filter{OH_ANY, 10, {h[0], h[1], h[2], h[4]}},
                          Filter{2, 10, {h[1]}}}) {
    // Each filter starts over from cursor 0; one left from the previous pass would skip the slots
    // before it.
    cursor = 0;
    ASSERT_EQ(OHEnumerateObjects(t, OH_CALLER_LOCKED, &cursor, f.tag, f.context, out, sizeof out, &count), 0u);
    EXPECT_EQ(std::vector<ULONG>(out, out + count), f.expected) << f.tag << " " << f.context;
  }
  // No room at all: nothing returned, more remain, the cursor stays.
  cursor = 0;
  EXPECT_EQ(OHEnumerateObjects(t, 0, &cursor, OH_ANY, OH_ANY, out, 0, &count), OH_MORE_ENTRIES);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(cursor, 0u);
  OHDestroyTable(t);
}

}  // namespace
