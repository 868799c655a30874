// The session layer's wire and storage records: the datagram header SM_HEADER (32 bytes; 160 with
// the two names of a locate or connect), the stream header SM_MSG_HEADER (100 bytes) that opens
// every message on a channel, and the clerk database block CLERK_DATABASE (1612 bytes).
//
// All are little-endian records laid out exactly as they travel or are stored; both builds and
// their peers rely on every offset, so never reorder a field. IPv4 addresses are kept as the
// transport reports them (network byte order in memory).
//
// Datagram (UDP port 579) and first packet of a TCP channel:
//   +0 u16 version 1, +2 u16 0, +4 u32 type (first packet: the channel 0-3), +8 u32 sender circuit
//   id, +12 u32 receiver circuit id (0 = none yet), +16 u64 sender incarnation stamp, +24 u64
//   receiver incarnation stamp; locate and connect add +32 WCHAR[32] publishing name and +96
//   WCHAR[32] service name, zero-padded to the end of each field.
// Stream message: SM_MSG_HEADER, then its data segments back to back.
#pragma once

#include <bit>
#include <cstddef>

#include "base/types.h"
#include "sm_status.h"

static_assert(std::endian::native == std::endian::little, "the session records are little-endian images");

// ---- Datagrams ---------------------------------------------------------------------------------

constexpr USHORT SM_HEADER_VERSION = 1;
constexpr ULONG SM_NAME_CHARS = 32;  // characters in a name field of a locate or connect

enum SM_DATAGRAM_TYPE : ULONG {
  SM_DG_LOCATE_SERVER = 1,         // client broadcast, 160 bytes
  SM_DG_SERVER_HERE = 2,           // server to client, 32 bytes
  SM_DG_CONNECT_SERVER = 3,        // client to server, 160 bytes
  SM_DG_CONNECTION_ACCEPTED = 4,   // server to client; sender id = the new circuit's handle
  SM_DG_CONNECTION_REJECTED = 5,   // header plus a u32 reason; never sent by the server build
  SM_DG_PING = 6,                  // both ways on an established circuit
  SM_DG_NEW_SERVER = 7,            // server to the client of a restored circuit
  SM_DG_DISCONNECT = 8,            // client to server
};

struct SM_HEADER {
  USHORT Version;
  USHORT Reserved;
  ULONG Type;             // SM_DATAGRAM_TYPE; a first packet's channel
  ULONG SenderId;
  ULONG ReceiverId;
  ULONGLONG SenderStamp;  // incarnation stamps: system time (100 ns) of the service's start
  ULONGLONG ReceiverStamp;
};
static_assert(sizeof(SM_HEADER) == 32);
static_assert(offsetof(SM_HEADER, Type) == 4 && offsetof(SM_HEADER, SenderId) == 8 &&
              offsetof(SM_HEADER, ReceiverId) == 12 && offsetof(SM_HEADER, SenderStamp) == 16 &&
              offsetof(SM_HEADER, ReceiverStamp) == 24);

// Locate and connect.
struct SM_NAMED_HEADER {
  SM_HEADER Header;
  WCHAR PublishingName[SM_NAME_CHARS];  // the server's node name or cluster name
  WCHAR ServiceName[SM_NAME_CHARS];
};
static_assert(sizeof(SM_NAMED_HEADER) == 160);
static_assert(offsetof(SM_NAMED_HEADER, PublishingName) == 32 && offsetof(SM_NAMED_HEADER, ServiceName) == 96);

struct SM_REJECT_HEADER {
  SM_HEADER Header;
  ULONG Reason;  // not used by the receiver
};
static_assert(sizeof(SM_REJECT_HEADER) == 40);  // 36 bytes on the wire (the tail pad is not sent)
constexpr ULONG SM_REJECT_LENGTH = 36;
static_assert(offsetof(SM_REJECT_HEADER, Reason) == 32);

// A header of the given type and fields, version 1.
SM_HEADER smMakeHeader(ULONG type, ULONG senderId, ULONG receiverId, ULONGLONG senderStamp,
                       ULONGLONG receiverStamp);
// Copies a name into a field up to its first zero (at most SM_NAME_CHARS characters) and zeroes
// the rest of the field. SM_NO_SUCH_OBJECT when the name does not fit (it could never match).
SM_STATUS smSetName(WCHAR (&field)[SM_NAME_CHARS], PCWSTR name);
// Whether two name fields are equal over their whole length (also after the first zero).
bool smNameFieldsEqual(const WCHAR (&a)[SM_NAME_CHARS], const WCHAR (&b)[SM_NAME_CHARS]);

// What a received datagram may be, judged from its length and header alone.
enum class SmDatagramCheck {
  Usable,    // at least a header, version below 2
  TooShort,  // under 32 bytes
  BadVersion,  // the first 32 bits (version and reserved half) are 2 or more
};
// Checks a received datagram and, when usable, copies its header out.
SmDatagramCheck smCheckDatagram(const void* buffer, ULONG length, SM_HEADER* header);

// ---- Stream messages ---------------------------------------------------------------------------

constexpr ULONG SM_MSG_REQUEST = 9;
constexpr ULONG SM_MSG_REPLY = 10;
constexpr ULONG SM_MAX_SEGMENTS = 10;   // data segments and reply buffers per message, each
constexpr ULONG SM_CHANNELS = 4;        // per circuit: class x 2 + the class's alternating bit
// The most a message may announce, data segments and reply buffers together: the disk request
// record (72 bytes) and the largest transfer of the device channel (4 MiB). Both builds share it;
// the client disk driver splits longer transfers.
constexpr ULONG SM_MAX_MESSAGE_BYTES = 72 + 4 * 1024 * 1024;

struct SM_MSG_HEADER {
  ULONG Kind;  // SM_MSG_REQUEST or SM_MSG_REPLY
  ULONG Channel;
  ULONG TransactionId;  // the request's handle in the requesting service's message table
  ULONG SegmentCount;
  ULONG SegmentLength[SM_MAX_SEGMENTS];
  ULONG ReplyBufferCount;  // 0 in a reply
  ULONG ReplyBufferLength[SM_MAX_SEGMENTS];
};
static_assert(sizeof(SM_MSG_HEADER) == 100);
static_assert(offsetof(SM_MSG_HEADER, Channel) == 4 && offsetof(SM_MSG_HEADER, TransactionId) == 8 &&
              offsetof(SM_MSG_HEADER, SegmentCount) == 12 && offsetof(SM_MSG_HEADER, SegmentLength) == 16 &&
              offsetof(SM_MSG_HEADER, ReplyBufferCount) == 56 &&
              offsetof(SM_MSG_HEADER, ReplyBufferLength) == 60);

// What a received stream header announces.
enum class SmMsgCheck {
  Usable,
  BadKind,       // neither request nor reply
  BadChannel,    // not one of the four channels
  BadCount,      // more than 10 segments or reply buffers, a request without a data segment, or
                 // a reply asking for reply buffers
  TooLarge,      // segments and reply buffers together above SM_MAX_MESSAGE_BYTES
};
// Checks a received header before anything it announces is allocated or read.
SmMsgCheck smCheckMsgHeader(const SM_MSG_HEADER& header);
// The bytes of data segments that follow the header on the channel (for a usable header).
ULONGLONG smMsgDataBytes(const SM_MSG_HEADER& header);

// ---- The clerk database ------------------------------------------------------------------------

constexpr ULONG CLERK_DB_MARKER = 0x0BADBEEF;
constexpr USHORT CLERK_DB_VERSION = 1;
constexpr ULONG CLERK_RECORDS = 100;  // clients of one service at most

#pragma pack(push, 4)
struct CLERK_RECORD {
  ULONG Address;  // the client's IPv4 address; 0 = free slot
  ULONG CircuitId;  // the client's circuit id
  ULONGLONG Stamp;  // the client service's incarnation stamp
};
static_assert(sizeof(CLERK_RECORD) == 16);
static_assert(offsetof(CLERK_RECORD, CircuitId) == 4 && offsetof(CLERK_RECORD, Stamp) == 8);

struct CLERK_DATABASE {
  ULONG Marker;     // CLERK_DB_MARKER
  ULONG CheckWord;  // smClerkCheckWord(Version, Reserved)
  USHORT Version;
  USHORT Reserved;
  CLERK_RECORD Records[CLERK_RECORDS];
};
#pragma pack(pop)
static_assert(sizeof(CLERK_DATABASE) == 1612);
static_assert(offsetof(CLERK_DATABASE, CheckWord) == 4 && offsetof(CLERK_DATABASE, Version) == 8 &&
              offsetof(CLERK_DATABASE, Reserved) == 10 && offsetof(CLERK_DATABASE, Records) == 12);

// The two fixed constants of the check word; readers and writers of the block share them.
constexpr USHORT CLERK_CHECK_VERSION_KEY = 0x4B45;
constexpr USHORT CLERK_CHECK_RESERVED_KEY = 0x4C4F;
// (version ^ CLERK_CHECK_VERSION_KEY) in the upper half, (reserved ^ CLERK_CHECK_RESERVED_KEY) in
// the lower.
constexpr ULONG smClerkCheckWord(USHORT version, USHORT reserved) {
  return ULONG(USHORT(version ^ CLERK_CHECK_VERSION_KEY)) << 16 | USHORT(reserved ^ CLERK_CHECK_RESERVED_KEY);
}

// A fresh block: marker, version 1, check word, every record free.
void smClerkDbInitialise(CLERK_DATABASE* db);

enum class SmClerkDbCheck {
  Usable,
  Uninitialised,  // wrong marker or check word: the block is initialised and written afresh
  TooNew,         // version 2 or more: the service start is refused (SM_CLERK_DB_VERSION)
};
SmClerkDbCheck smClerkDbCheck(const CLERK_DATABASE& db);
