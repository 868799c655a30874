// The session layer's records against byte images typed from their layouts: every datagram type,
// a channel's first packet, request and reply headers and the clerk database after one connect.
// Then the checks a receiver applies before trusting a header.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "session/sm_wire.h"

namespace {

using Bytes = std::vector<uint8_t>;

// "01 00 0a 00" -> bytes; "z12" stands for twelve zero bytes.
Bytes Image(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    // The count after 'z' is decimal while plain words are hexadecimal: "z12" adds twelve bytes,
    // "12" adds one byte of value 18. Runs of spaces are skipped, so images may be grouped freely.
    if (word[0] == 'z') {
      out.insert(out.end(), std::stoul(word.substr(1)), 0);
    } else {
      out.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
    }
  }
  return out;
}

// Copies the record as it lies in memory, padding included, so a gap between fields would shift
// the image and fail the comparison. A shorter length cuts the tail off; it must not exceed the
// record's size.
template <typename T>
Bytes Of(const T& record, size_t length = sizeof(T)) {
  Bytes out(length);
  std::memcpy(out.data(), &record, length);
  return out;
}

constexpr ULONGLONG kServerStamp = 0x01DB4C2A11223344ULL;  // a service started in 2024
constexpr ULONGLONG kClientStamp = 0x01DB4C2A55667788ULL;
constexpr ULONG kClientCircuit = 0x00040001;  // generation 1, slot 1
constexpr ULONG kServerCircuit = 0x00080002;  // generation 2, slot 2

// The stamps and ids as they appear in the images.
const char* const kServerStampLe = "44 33 22 11 2a 4c db 01";
const char* const kClientStampLe = "88 77 66 55 2a 4c db 01";

// Lays out the 32 bytes: the version with its reserved half, type, sender id and receiver id at
// four bytes each, then two stamps of eight. The arguments are image text, so an absent id is "z4"
// and an absent stamp "z8".
std::string Header(const std::string& type, const std::string& sender, const std::string& receiver,
                   const std::string& senderStamp, const std::string& receiverStamp) {
  return "01 00 00 00 " + type + " " + sender + " " + receiver + " " + senderStamp + " " + receiverStamp;
}

TEST(SmWire, DatagramImages) {
  // Publishing name "NODE1" and service name "KeloDisk", UTF-16LE, zero to the end of 64 bytes.
  const std::string names =
      "4e 00 4f 00 44 00 45 00 31 00 z54 "
      "4b 00 65 00 6c 00 6f 00 44 00 69 00 73 00 6b 00 z48";
  // A locate or connect names no receiver: its id and stamp are zero, which the images below spell
  // as z4 and z8.
  auto named = [](ULONG type) {
    SM_NAMED_HEADER d{};
    d.Header = smMakeHeader(type, kClientCircuit, 0, kClientStamp, 0);
    EXPECT_EQ(smSetName(d.PublishingName, u"NODE1"), SM_SUCCESS);
    EXPECT_EQ(smSetName(d.ServiceName, u"KeloDisk"), SM_SUCCESS);
    return d;
  };
  const std::string clientId = "01 00 04 00", serverId = "02 00 08 00";
  struct Case {
    const char* what;
    Bytes produced;
    std::string image;
  };
  // The type words are typed as numbers, so renumbering a constant fails here. The last case
  // carries the same word 2 as "server here": in a channel's first packet that field holds the
  // channel number, so the word alone does not tell the two apart.
  const Case cases[] = {
      {"locate server", Of(named(SM_DG_LOCATE_SERVER)),
       Header("01 00 00 00", clientId, "z4", kClientStampLe, "z8") + " " + names},
      {"connect server", Of(named(SM_DG_CONNECT_SERVER)),
       Header("03 00 00 00", clientId, "z4", kClientStampLe, "z8") + " " + names},
      {"server here", Of(smMakeHeader(SM_DG_SERVER_HERE, 0, kClientCircuit, kServerStamp, kClientStamp)),
       Header("02 00 00 00", "z4", clientId, kServerStampLe, kClientStampLe)},
      {"connection accepted",
       Of(smMakeHeader(SM_DG_CONNECTION_ACCEPTED, kServerCircuit, kClientCircuit, kServerStamp, kClientStamp)),
       Header("04 00 00 00", serverId, clientId, kServerStampLe, kClientStampLe)},
      {"ping from the server", Of(smMakeHeader(SM_DG_PING, kServerCircuit, kClientCircuit, kServerStamp, kClientStamp)),
       Header("06 00 00 00", serverId, clientId, kServerStampLe, kClientStampLe)},
      {"new server", Of(smMakeHeader(SM_DG_NEW_SERVER, kServerCircuit, kClientCircuit, kServerStamp, kClientStamp)),
       Header("07 00 00 00", serverId, clientId, kServerStampLe, kClientStampLe)},
      {"disconnect", Of(smMakeHeader(SM_DG_DISCONNECT, kClientCircuit, kServerCircuit, kClientStamp, kServerStamp)),
       Header("08 00 00 00", clientId, serverId, kClientStampLe, kServerStampLe)},
      {"first packet of channel 2", Of(smMakeHeader(2, kClientCircuit, kServerCircuit, kClientStamp, kServerStamp)),
       Header("02 00 00 00", clientId, serverId, kClientStampLe, kServerStampLe)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.produced, Image(c.image)) << c.what;
  }
  // A rejection is the header and a reason word: 36 bytes.
  SM_REJECT_HEADER reject{};
  reject.Header = smMakeHeader(SM_DG_CONNECTION_REJECTED, 0, kClientCircuit, kServerStamp, kClientStamp);
  reject.Reason = 7;
  // The length is passed explicitly so that padding at the end of the struct, if there is any,
  // stays out of the comparison: 32 header bytes plus 4 for the reason.
  EXPECT_EQ(Of(reject, SM_REJECT_LENGTH),
            Image(Header("05 00 00 00", "z4", clientId, kServerStampLe, kClientStampLe) + " 07 00 00 00"));
}

TEST(SmWire, NameFields) {
  // Both records start zeroed, so the characters behind the names match as well; the comparison
  // covers the whole field.
  SM_NAMED_HEADER a{}, b{};
  ASSERT_EQ(smSetName(a.ServiceName, u"disk"), SM_SUCCESS);
  ASSERT_EQ(smSetName(b.ServiceName, u"disk"), SM_SUCCESS);
  EXPECT_TRUE(smNameFieldsEqual(a.ServiceName, b.ServiceName));
  // Equal up to the first zero, different after it: not the same name field.
  b.ServiceName[10] = u'x';
  EXPECT_FALSE(smNameFieldsEqual(a.ServiceName, b.ServiceName));

  // Exactly 32 characters fill the field without a terminator; 33 do not fit and leave it zero.
  const std::u16string fits(SM_NAME_CHARS, u'n');
  EXPECT_EQ(smSetName(a.PublishingName, fits.c_str()), SM_SUCCESS);
  // The length is given because a full field has no terminator to stop at.
  EXPECT_EQ(std::u16string(a.PublishingName, SM_NAME_CHARS), fits);
  const std::u16string tooLong(SM_NAME_CHARS + 1, u'n');
  // The field still holds the 32 characters set above, so the zero found next shows that a refused
  // name clears the old one.
  EXPECT_EQ(smSetName(a.PublishingName, tooLong.c_str()), SM_NO_SUCH_OBJECT);
  EXPECT_EQ(a.PublishingName[0], 0);
}

TEST(SmWire, DatagramChecks) {
  const Bytes ping = Of(smMakeHeader(SM_DG_PING, kServerCircuit, kClientCircuit, kServerStamp, kClientStamp));
  struct Case {
    const char* what;
    Bytes datagram;
    SmDatagramCheck expected;
  };
  // Each variant spoils one thing in a good ping, so the expected result has a single cause. Byte
  // 0 is the low byte of the version and byte 2 the low byte of the reserved half.
  Bytes version0 = ping, version2 = ping, reserved = ping, shortOne(ping.begin(), ping.end() - 1);
  version0[0] = 0;
  version2[0] = 2;
  reserved[2] = 1;
  const Case cases[] = {
      {"a ping", ping, SmDatagramCheck::Usable},
      {"version 0", version0, SmDatagramCheck::Usable},
      {"31 bytes", shortOne, SmDatagramCheck::TooShort},
      {"version 2", version2, SmDatagramCheck::BadVersion},
      {"reserved half set", reserved, SmDatagramCheck::BadVersion},
  };
  for (const Case& c : cases) {
    // Starts zeroed, so the ids and stamps compared below can only come from the check's copy. For
    // a refused datagram the contents of h are not tested.
    SM_HEADER h{};
    EXPECT_EQ(smCheckDatagram(c.datagram.data(), ULONG(c.datagram.size()), &h), c.expected) << c.what;
    if (c.expected == SmDatagramCheck::Usable) {
      EXPECT_EQ(h.ReceiverId, kClientCircuit) << c.what;
      EXPECT_EQ(h.ReceiverStamp, kClientStamp) << c.what;
    }
  }
}

TEST(SmWire, MessageHeaderImages) {
  SM_MSG_HEADER request{};
  request.Kind = SM_MSG_REQUEST;
  request.Channel = 1;
  request.TransactionId = 0x00040003;
  request.SegmentCount = 2;
  request.SegmentLength[0] = 72;
  request.SegmentLength[1] = 0x1000;
  request.ReplyBufferCount = 2;
  request.ReplyBufferLength[0] = 0x30;
  request.ReplyBufferLength[1] = 0x10000;
  // The header is 100 bytes: four words, ten segment lengths, the reply buffer count and ten reply
  // buffer lengths. Two used lengths take 8 of each 40-byte array, which leaves z32.
  EXPECT_EQ(Of(request), Image("09 00 00 00  01 00 00 00  03 00 04 00  02 00 00 00 "
                               "48 00 00 00  00 10 00 00  z32 "
                               "02 00 00 00  30 00 00 00  00 00 01 00  z32"));
  EXPECT_EQ(smCheckMsgHeader(request), SmMsgCheck::Usable);
  // The reply buffers are not part of this sum: it is 72 + 4096 = 4168, although they do count
  // towards the message cap.
  EXPECT_EQ(smMsgDataBytes(request), 72u + 0x1000u);

  SM_MSG_HEADER reply{};
  reply.Kind = SM_MSG_REPLY;
  reply.Channel = 1;
  reply.TransactionId = 0x00040003;
  reply.SegmentCount = 1;
  reply.SegmentLength[0] = 0x30;
  EXPECT_EQ(Of(reply), Image("0a 00 00 00  01 00 00 00  03 00 04 00  01 00 00 00  30 00 00 00  z36 "
                             "00 00 00 00  z40"));
  EXPECT_EQ(smCheckMsgHeader(reply), SmMsgCheck::Usable);
}

TEST(SmWire, MessageHeaderChecks) {
  // Counts go in unclamped while the loops stop at the array's end, so count 11 can be tested
  // without writing past ten lengths. Channel and transaction stay zero.
  auto request = [](ULONG segments, ULONG segmentLength, ULONG buffers, ULONG bufferLength) {
    SM_MSG_HEADER h{};
    h.Kind = SM_MSG_REQUEST;
    h.SegmentCount = segments;
    for (ULONG i = 0; i < segments && i < SM_MAX_SEGMENTS; ++i) h.SegmentLength[i] = segmentLength;
    h.ReplyBufferCount = buffers;
    for (ULONG i = 0; i < buffers && i < SM_MAX_SEGMENTS; ++i) h.ReplyBufferLength[i] = bufferLength;
    return h;
  };
  struct Case {
    const char* what;
    SM_MSG_HEADER header;
    SmMsgCheck expected;
  };
  SM_MSG_HEADER kind8 = request(1, 72, 0, 0), channel4 = request(1, 72, 0, 0);
  kind8.Kind = 8;
  channel4.Channel = 4;
  // The same counts are judged by kind: one reply buffer is fine in a request but refused in a
  // reply, and no segment is fine in a reply but refused in a request.
  SM_MSG_HEADER replyAsking = request(1, 72, 1, 16), emptyReply = request(0, 0, 0, 0);
  replyAsking.Kind = SM_MSG_REPLY;
  emptyReply.Kind = SM_MSG_REPLY;
  SM_MSG_HEADER wraps = request(2, 0xFFFFFFFF, 0, 0);  // would wrap a 32-bit sum
  // Data and reply buffers share one cap, which is itself allowed: 72 + (SM_MAX_MESSAGE_BYTES -
  // 72) just fits, while 72 + (SM_MAX_MESSAGE_BYTES - 71) is one byte over.
  const Case cases[] = {
      {"ten segments and ten reply buffers", request(10, 512, 10, 512), SmMsgCheck::Usable},
      {"exactly the cap, in data", request(1, SM_MAX_MESSAGE_BYTES, 0, 0), SmMsgCheck::Usable},
      {"the cap, data and reply buffers together", request(1, 72, 1, SM_MAX_MESSAGE_BYTES - 72), SmMsgCheck::Usable},
      {"a reply with no segment", emptyReply, SmMsgCheck::Usable},
      {"one byte over the cap", request(1, 72, 1, SM_MAX_MESSAGE_BYTES - 71), SmMsgCheck::TooLarge},
      {"lengths that wrap 32 bits", wraps, SmMsgCheck::TooLarge},
      {"eleven segments", request(11, 8, 0, 0), SmMsgCheck::BadCount},
      {"eleven reply buffers", request(1, 72, 11, 8), SmMsgCheck::BadCount},
      {"a request without a data segment", request(0, 0, 1, 8), SmMsgCheck::BadCount},
      {"a reply asking for reply buffers", replyAsking, SmMsgCheck::BadCount},
      {"kind 8", kind8, SmMsgCheck::BadKind},
      {"channel 4", channel4, SmMsgCheck::BadChannel},
  };
  for (const Case& c : cases) EXPECT_EQ(smCheckMsgHeader(c.header), c.expected) << c.what;
}

TEST(SmWire, ClerkDatabase) {
  CLERK_DATABASE db;
  // Filled with a non-zero pattern first, so a byte that initialising leaves untouched shows up in
  // the image. The closing z1584 covers 99 unused records of 16 bytes.
  std::memset(&db, 0xA5, sizeof(db));
  smClerkDbInitialise(&db);
  // After one connect from 10.0.0.2 (network order in memory), circuit id and stamp of the client.
  const uint8_t address[4] = {10, 0, 0, 2};
  // Copied as bytes, so the address keeps network order whatever the machine's own order is.
  std::memcpy(&db.Records[0].Address, address, 4);
  db.Records[0].CircuitId = kClientCircuit;
  db.Records[0].Stamp = kClientStamp;
  // Check word: (1 ^ 0x4B45) << 16 | (0 ^ 0x4C4F) = 0x4B444C4F.
  EXPECT_EQ(Of(db), Image(std::string("ef be ad 0b  4f 4c 44 4b  01 00  00 00 "
                                      "0a 00 00 02  01 00 04 00  ") +
                          kClientStampLe + " z1584"));
  // The record was filled in after the check word was set and the database is still usable: the
  // word covers the version and the field after it, not the records.
  EXPECT_EQ(smClerkDbCheck(db), SmClerkDbCheck::Usable);

  CLERK_DATABASE zeroed{};  // what a read of the empty store leaves
  CLERK_DATABASE badCheck = db, version2 = db;
  badCheck.CheckWord ^= 1;
  version2.Version = 2;
  // Recomputed for version 2, so the version is the only thing wrong and the result is TooNew
  // rather than a failed check word.
  version2.CheckWord = smClerkCheckWord(2, 0);
  EXPECT_EQ(smClerkDbCheck(zeroed), SmClerkDbCheck::Uninitialised);
  EXPECT_EQ(smClerkDbCheck(badCheck), SmClerkDbCheck::Uninitialised);
  EXPECT_EQ(smClerkDbCheck(version2), SmClerkDbCheck::TooNew);
}

}  // namespace
