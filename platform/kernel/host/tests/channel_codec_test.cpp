// The channel's frame codec and the host's decoding of request bodies: every truncation, an
// oversized length and trailing bytes are refused before anything reaches the kernel.
#include <gtest/gtest.h>

#include "base/ntstatus.h"
#include "base/strings.h"
#include "kernel/host/channel.h"
#include "kernel/host/host.h"
#include "kernel/host/tests/test_driver.h"

namespace zhk::channel {
namespace {

TEST(ChannelCodec, HeaderBytesAreLittleEndianAndRoundTrip) {
  Header h;
  h.op = 0x0106;
  h.call = 0x11223344;
  h.length = 0x00010203;
  std::uint8_t b[kHeaderSize];
  EncodeHeader(h, b);
  // Multi-byte fields put their low byte first: op 0x0106 becomes 06 01 at offset 6, call starts
  // at offset 8 and length at offset 12. Comparing against literal bytes catches a layout change
  // that the encoder and decoder make together, which a round trip alone would miss.
  const std::uint8_t want[kHeaderSize] = {0x5A, 0x48, 0x43, 0x4B, 1, 0, 0x06, 0x01,
                                          0x44, 0x33, 0x22, 0x11, 0x03, 0x02, 0x01, 0x00};
  EXPECT_EQ(0, std::memcmp(b, want, kHeaderSize));
  Header back;
  const char* why = nullptr;
  ASSERT_TRUE(DecodeHeader(b, sizeof b, &back, &why));
  EXPECT_EQ(back.op, h.op);
  EXPECT_EQ(back.call, h.call);
  EXPECT_EQ(back.length, h.length);
  for (size_t n = 0; n < kHeaderSize; ++n) EXPECT_FALSE(DecodeHeader(b, n, &back, &why)) << n;
}

TEST(ChannelCodec, HeaderChecksNameTheField) {
  struct Case {
    size_t offset;
    std::uint8_t value;
    const char* why;
  } cases[] = {
      {0, 0x00, "bad magic"},
      {4, 2, "unknown version"},
      {15, 0x01, "body too long"},  // 16 MiB and more
  };
  // Each case spoils one byte of an otherwise valid header, so the reason reported can only come
  // from that field. Byte 15 is the top byte of the little-endian length, where 0x01 means at
  // least 0x01000000.
  for (const Case& c : cases) {
    Header h;
    std::uint8_t b[kHeaderSize];
    EncodeHeader(h, b);
    b[c.offset] = c.value;
    const char* why = "";
    EXPECT_FALSE(DecodeHeader(b, sizeof b, &h, &why));
    EXPECT_STREQ(why, c.why);
  }
  Header h;
  // The limit is inclusive: a length of exactly kMaxBody decodes and one more does not. The
  // encoder writes the oversized value as given, so the refusal is the decoder's.
  h.length = kMaxBody;
  std::uint8_t b[kHeaderSize];
  EncodeHeader(h, b);
  const char* why;
  EXPECT_TRUE(DecodeHeader(b, sizeof b, &h, &why));
  h.length = kMaxBody + 1;
  EncodeHeader(h, b);
  EXPECT_FALSE(DecodeHeader(b, sizeof b, &h, &why));
}

TEST(ChannelCodec, ReaderStopsAtTheFirstShortField) {
  Writer w;
  w.U32(7);
  w.Str(u"PhysicalDrive1");
  w.I64(-2);
  auto& bytes = w.data();
  // The loop stops before the full size, so each prefix cuts into one of the three fields. The &&
  // chain ends at the failing read, and ok() must still report that failure afterwards.
  for (size_t n = 0; n < bytes.size(); ++n) {
    Reader r(bytes.data(), n);
    std::uint32_t u;
    std::u16string s;
    std::int64_t i;
    bool ok = r.U32(&u, "a") && r.Str(&s, 64, "b") && r.I64(&i, "c") && r.End();
    EXPECT_FALSE(ok) << n;
    EXPECT_FALSE(r.ok());
  }
  Reader r(bytes);
  std::uint32_t u;
  std::u16string s;
  std::int64_t i;
  ASSERT_TRUE(r.U32(&u, "a") && r.Str(&s, 64, "b") && r.I64(&i, "c") && r.End());
  EXPECT_EQ(s, u"PhysicalDrive1");
  EXPECT_EQ(i, -2);
  // A string longer than its limit, and a count that runs past the body.
  Reader small(bytes);
  // Reading the leading number first moves the reader to the start of the string.
  small.U32(&u, "a");
  // The name has 14 UTF-16 units, one more than the limit of 13. why() then returns the label
  // passed to the failing read.
  EXPECT_FALSE(small.Str(&s, 13, "name"));
  EXPECT_STREQ(small.why(), "name");
  Writer huge;
  // The limit passed below equals this count, so the limit check cannot refuse it; the comparison
  // with the bytes left, here none, has to.
  huge.U32(0xFFFFFFFF);
  Reader past(huge.data());
  EXPECT_FALSE(past.Str(&s, 0xFFFFFFFF, "name"));
}

TEST(ChannelCodec, DosNames) {
  for (const char16_t* good : {u"QUILLET", u"PhysicalDrive3", u"E:", u"QL_Temp"}) {
    EXPECT_TRUE(ValidDosName(good)) << ToUtf8(good);
  }
  for (const char16_t* bad : {u"", u".", u"..", u"a\\b", u"..\\Device\\X", u"a/b"}) {
    EXPECT_FALSE(ValidDosName(bad));
  }
  EXPECT_FALSE(ValidDosName(std::u16string(256, u'A')));
  // The explicit length keeps the embedded NUL. Built from the bare literal, the string would end
  // after "A" and the NUL would go untested.
  EXPECT_FALSE(ValidDosName(std::u16string(u"A\0B", 3)));
}

// Request bodies, each cut at every length and with one trailing byte: the host answers
// STATUS_INVALID_PARAMETER without touching the kernel (none runs in this test).
TEST(ChannelCodec, HostRefusesTruncatedAndPaddedBodies) {
  std::vector<std::pair<Op, Writer>> bodies;
  {
    Writer w;
    w.U32(0x80000000);
    w.U32(3);
    w.Str(u"TESTDISK");
    bodies.emplace_back(Op::Open, w);
  }
  {
    Writer w;
    w.U32(4);
    w.U32(512);
    w.I64(0);
    bodies.emplace_back(Op::Read, w);
  }
  {
    Writer w;
    w.U32(4);
    w.U32(4);
    w.I64(0);
    w.Bytes("abcd", 4);
    bodies.emplace_back(Op::Write, w);
  }
  {
    Writer w;
    w.U32(4);
    w.U32(test_driver::IOCTL_TEST_INFO);
    w.U32(0);
    w.U32(2);
    w.Bytes("ab", 2);
    w.U32(24);
    w.U32(0);
    w.U32(1);
    w.U32(0x100);
    w.U32(8);
    w.U32(kSideIn | kSideOut);
    w.U32(8);
    // The nested entry carries data of its own, so some of the cuts below fall inside it and not
    // just in the fixed fields.
    w.Bytes("12345678", 8);
    bodies.emplace_back(Op::DeviceControl, w);
  }
  {
    Writer w;
    w.U32(DWORD(1));
    w.Str(u"Q:");
    w.Str(u"\\Device\\X");
    bodies.emplace_back(Op::DefineDosDevice, w);
  }
  {
    Writer w;
    w.U32(4);
    bodies.emplace_back(Op::Close, w);
  }
  zhk::kernel::host::Session session;
  for (auto& [op, w] : bodies) {
    const auto& full = w.data();
    // The last pass, n equal to the size, tests padding instead of truncation. For the 4-byte
    // Close body, n from 0 to 3 gives short bodies and n = 4 gives five bytes. Without the extra
    // byte that pass would send a well-formed request on to a kernel that is not running.
    for (size_t n = 0; n <= full.size(); ++n) {
      std::vector<std::uint8_t> body(full.begin(), full.begin() + std::ptrdiff_t(n));
      if (n == full.size()) body.push_back(0);  // one byte too many
      auto reply = zhk::kernel::host::HandleRequest(&session, std::uint16_t(op), body);
      Reader r(reply);
      std::int32_t status = 0;
      ASSERT_TRUE(r.I32(&status, "status"));
      EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << "op " << int(op) << " length " << n;
    }
  }
  // Lengths over the transfer limit are refused before any buffer is made.
  Writer read;
  read.U32(4);
  // This body is complete and has no trailing bytes, so the length is the reason for the refusal.
  read.U32(kMaxTransfer + 1);
  read.I64(0);
  auto reply = zhk::kernel::host::HandleRequest(&session, std::uint16_t(Op::Read), read.data());
  // The reply starts with the status. GetU32 yields it unsigned, hence the cast of the expected
  // value.
  EXPECT_EQ(GetU32(reply.data()), std::uint32_t(STATUS_INVALID_PARAMETER));
  std::vector<std::uint8_t> empty;
  // An operation number the host does not know gets a different status from a body it cannot
  // decode, so a caller can tell the two apart.
  auto unknown = zhk::kernel::host::HandleRequest(&session, 77, empty);
  EXPECT_EQ(GetU32(unknown.data()), std::uint32_t(STATUS_INVALID_DEVICE_REQUEST));
}

TEST(PeerPolicy, RootOwnerAndAdministratorsOnly) {
  zhk::kernel::host::PeerPolicy p;
  p.owner_uid = 1000;
  p.have_admin_group = true;
  p.admin_gid = 500;
  // The arguments after the policy are the peer's user id, primary group and supplementary groups.
  // User 0 passes without matching the owner or the group.
  EXPECT_TRUE(PeerAllowed(p, 0, 0, {}));
  EXPECT_TRUE(PeerAllowed(p, 1000, 1000, {}));
  EXPECT_TRUE(PeerAllowed(p, 65534, 500, {}));         // primary group
  EXPECT_TRUE(PeerAllowed(p, 65534, 65534, {7, 500}));  // supplementary group
  EXPECT_FALSE(PeerAllowed(p, 65534, 65534, {7, 8}));
  p.have_admin_group = false;
  // admin_gid still holds 500 and the peer has it both as primary and as supplementary group, yet
  // the cleared flag makes the policy ignore it.
  EXPECT_FALSE(PeerAllowed(p, 65534, 500, {500}));
}

}  // namespace
}  // namespace zhk::channel
