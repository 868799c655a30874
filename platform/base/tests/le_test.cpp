/*
 * Checks the fixed-width little-endian reads and writes on one byte buffer, at odd offsets.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "base/le.h"

namespace {

// Fields land low byte first at any offset, and read back as written.
TEST(LittleEndianFields, ByteOrderAtUnalignedOffsetsAndRoundTrip) {
  // Zeroed so that a write spilling over shows: bytes 0, 7, 8 and 17 onwards must stay 0.
  std::uint8_t b[24] = {};
  zhk::LePut16(b, 1, 0xA1B2);
  zhk::LePut32(b, 3, 0xC1D2E3F4u);
  zhk::LePut64(b, 9, 0x0102030405060708ull);
  const std::uint8_t expected[] = {0,    0xB2, 0xA1, 0xF4, 0xE3, 0xD2, 0xC1, 0,
                                   0,    0x08, 0x07, 0x06, 0x05,                  0x04, 0x03, 0x02,
                                   0x01, 0,    0,    0,    0,                     0,    0,    0};
  for (int i = 0; i < 24; ++i) EXPECT_EQ(b[i], expected[i]) << "byte " << i;
  EXPECT_EQ(zhk::LeGet16(b, 1), 0xA1B2);
  EXPECT_EQ(zhk::LeGet32(b, 3), 0xC1D2E3F4u);
  EXPECT_EQ(zhk::LeGet64(b, 9), 0x0102030405060708ull);
  // Without an offset the read starts at the pointer itself.
  EXPECT_EQ(zhk::LeGet32(b + 3), 0xC1D2E3F4u);
}

}  // namespace
