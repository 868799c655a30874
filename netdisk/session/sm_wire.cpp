// The session layer's wire and storage records: building, checking and comparing them.
#include "sm_wire.h"

#include <cstring>

// Builds and checks the fixed-layout records: datagram headers, name fields, message headers and
// the clerk database. The checks return a verdict and leave the reaction to the caller. Name
// comparison relies on the zero padding that name setting leaves, and the clerk database check
// recomputes the word its initialisation stored.
SM_HEADER smMakeHeader(ULONG type, ULONG senderId, ULONG receiverId, ULONGLONG senderStamp,
                       ULONGLONG receiverStamp) {
  SM_HEADER h{};
  h.Version = SM_HEADER_VERSION;
  h.Type = type;
  h.SenderId = senderId;
  h.ReceiverId = receiverId;
  h.SenderStamp = senderStamp;
  h.ReceiverStamp = receiverStamp;
  return h;
}

SM_STATUS smSetName(WCHAR (&field)[SM_NAME_CHARS], PCWSTR name) {
  std::memset(field, 0, sizeof(field));
  ULONG n = 0;
  while (name != nullptr && name[n] != 0) {
    // Reached only when a further character follows a full field: a name of exactly SM_NAME_CHARS
    // fits, without a terminator, and a longer one is refused, not cut.
    if (n == SM_NAME_CHARS) {
      std::memset(field, 0, sizeof(field));
      return SM_NO_SUCH_OBJECT;
    }
    field[n] = name[n];
    ++n;
  }
  return SM_SUCCESS;
}

bool smNameFieldsEqual(const WCHAR (&a)[SM_NAME_CHARS], const WCHAR (&b)[SM_NAME_CHARS]) {
  // Compares the padding too, so both fields must be zero-filled past the name, as smSetName does.
  return std::memcmp(a, b, sizeof(a)) == 0;
}

SmDatagramCheck smCheckDatagram(const void* buffer, ULONG length, SM_HEADER* header) {
  if (buffer == nullptr || length < sizeof(SM_HEADER)) return SmDatagramCheck::TooShort;
  ULONG first = 0;
  std::memcpy(&first, buffer, sizeof(first));
  // Versions 0 and 1 pass; the output header is written only for a usable datagram.
  if (first >= 2) return SmDatagramCheck::BadVersion;
  std::memcpy(header, buffer, sizeof(SM_HEADER));
  return SmDatagramCheck::Usable;
}

SmMsgCheck smCheckMsgHeader(const SM_MSG_HEADER& header) {
  if (header.Kind != SM_MSG_REQUEST && header.Kind != SM_MSG_REPLY) return SmMsgCheck::BadKind;
  if (header.Channel >= SM_CHANNELS) return SmMsgCheck::BadChannel;
  // Bounds the counts before the loop below indexes ReplyBufferLength with one of them.
  if (header.SegmentCount > SM_MAX_SEGMENTS || header.ReplyBufferCount > SM_MAX_SEGMENTS) {
    return SmMsgCheck::BadCount;
  }
  // A request always carries its request record; a reply fills buffers and asks for none.
  if (header.Kind == SM_MSG_REQUEST && header.SegmentCount == 0) return SmMsgCheck::BadCount;
  if (header.Kind == SM_MSG_REPLY && header.ReplyBufferCount != 0) return SmMsgCheck::BadCount;
  // The 64-bit sum keeps large lengths from wrapping: two of 0x80000000 would add up to 0 in 32
  // bits.
  ULONGLONG total = smMsgDataBytes(header);
  for (ULONG i = 0; i < header.ReplyBufferCount; ++i) total += header.ReplyBufferLength[i];
  if (total > SM_MAX_MESSAGE_BYTES) return SmMsgCheck::TooLarge;
  return SmMsgCheck::Usable;
}

ULONGLONG smMsgDataBytes(const SM_MSG_HEADER& header) {
  ULONGLONG total = 0;
  // Clamped so that an unchecked header cannot lead the loop past the array.
  ULONG count = header.SegmentCount < SM_MAX_SEGMENTS ? header.SegmentCount : SM_MAX_SEGMENTS;
  for (ULONG i = 0; i < count; ++i) total += header.SegmentLength[i];
  return total;
}

void smClerkDbInitialise(CLERK_DATABASE* db) {
  std::memset(db, 0, sizeof(*db));
  db->Marker = CLERK_DB_MARKER;
  db->Version = CLERK_DB_VERSION;
  db->Reserved = 0;
  db->CheckWord = smClerkCheckWord(db->Version, db->Reserved);
}

SmClerkDbCheck smClerkDbCheck(const CLERK_DATABASE& db) {
  // The check word covers the version, so it is verified before the version is believed; only an
  // intact record can be TooNew.
  if (db.Marker != CLERK_DB_MARKER || db.CheckWord != smClerkCheckWord(db.Version, db.Reserved)) {
    return SmClerkDbCheck::Uninitialised;
  }
  if (db.Version >= 2) return SmClerkDbCheck::TooNew;
  return SmClerkDbCheck::Usable;
}
