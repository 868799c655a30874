// Bounded decoders of the pool's metadata blocks (layout in pool_format.h).
//
// Every field is read through a Decoder that knows the block's length: a read past it fails with the
// field's name instead of touching memory. A decoder answers false with a FieldError naming the first
// field that is out of range; fields that should be zero and are not become notes, which do not reject
// the block. Checks that need the pool's context (GUIDs, the family table) belong to the reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "base/guid.h"
#include "poolreader/pool_format.h"

namespace qlpr {

struct FieldError {
  std::string field;
  std::string detail;
};

// Little-endian reads with a limit. The first failed read or check is kept; later reads answer 0.
class Decoder {
 public:
  Decoder(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t U8(size_t offset, const char* field);
  uint16_t U16(size_t offset, const char* field);
  uint32_t U32(size_t offset, const char* field);
  uint64_t U64(size_t offset, const char* field);
  int32_t I32(size_t offset, const char* field) { return static_cast<int32_t>(U32(offset, field)); }
  GUID Guid(size_t offset, const char* field);
  // 8-bit text of at most `length` bytes, ending at the first NUL; bytes after it must be zero (note).
  std::string Text(size_t offset, size_t length, const char* field);

  // A hard check: when `ok` is false the block is rejected with this field and detail. `detail` is a
  // string or a callable that makes one; it is only made when the check fails.
  template <typename Detail>
  bool Check(bool ok, const char* field, Detail&& detail) {
    if (ok) return true;
    if (ok_) {
      ok_ = false;
      if constexpr (std::is_invocable_v<Detail>) {
        error_ = {field, std::string(detail())};
      } else {
        error_ = {field, std::string(detail)};
      }
    }
    return false;
  }
  // A soft check: bytes that should be zero.
  void ExpectZero(size_t offset, size_t length, const char* field);
  // A soft finding about a field whose value is unexpected but harmless to decoding.
  void Note(const char* field, const std::string& detail);

  bool ok() const { return ok_; }
  const FieldError& error() const { return error_; }
  const std::vector<FieldError>& notes() const { return notes_; }

 private:
  bool Room(size_t offset, size_t length, const char* field);

  const uint8_t* data_;
  size_t size_;
  bool ok_ = true;
  FieldError error_;
  std::vector<FieldError> notes_;
};

// How the two halves of a doublet copy relate.
enum class DoubletShape {
  kEqual,       // identical halves (possibly both zero)
  kFirstHalf,   // the second half is all zero: the first stands for the copy
  kSecondHalf,  // the first half is all zero: the second stands for the copy
  kTorn,        // both halves written, and they differ
};
// `copy` is kDoubletBytes long; *half receives the 512 bytes that stand for the copy (none when torn).
DoubletShape ExamineDoublet(const uint8_t* copy, const uint8_t** half);
bool IsAllZero(const uint8_t* data, size_t length);

struct Homeblock {
  uint32_t bytes_used = 0;
  std::array<uint8_t, 4> format{};
  uint32_t sequence = 0;
  GUID pool_guid{};
  uint64_t creation_time = 0;
  uint64_t update_time = 0;
  uint32_t pool_flags = 0;
  uint32_t max_disks = 0;
  uint32_t max_snapshots = 0;
  std::string pool_name;
  uint32_t segment_sectors = 0;
  uint32_t max_units = 0;
  uint32_t unit_count = 0;
  GUID unit_guid{};
  uint32_t unit_number = 0;
  uint32_t member_flags = 0;
  // membership, name table, family table, root maps, segment map
  std::array<uint32_t, 5> region_sectors{};
  uint32_t data_start = 0;
  // homeblock, membership, name table, family table, root maps, segment map
  std::array<uint32_t, 6> area_a{};
  std::array<uint32_t, 6> area_b{};
};

struct MembershipEntry {
  GUID unit_guid{};
  uint32_t slot_id[2] = {0, 0};
  uint32_t area_a_homeblock = 0;
  uint32_t metadata_sectors = 0;
  uint32_t data_start = 0;
  uint32_t data_length = 0;
};

struct Membership {
  uint32_t bytes_used = 0;
  uint32_t sequence = 0;
  uint32_t entry_count = 0;
  GUID pool_guid{};
  std::vector<MembershipEntry> entries;
};

struct TxHeader {
  uint32_t magic = 0;
  uint16_t distance = 0;
  uint32_t parts = 0;
  uint64_t sequence = 0;
  std::array<uint8_t, 16> uid{};
  // The highest sequence this block proves committed.
  uint64_t Proof() const { return sequence - distance; }
};

struct NameSlot {
  std::string name;
  int32_t family = -1;
  uint32_t snapshot = 0;
  uint32_t size = 0;
  uint32_t flags = 0;
  uint64_t creation_time = 0;
  uint64_t second_time = 0;
  uint32_t drive_letter = 0;
};

struct NameBlock {
  TxHeader header;
  uint32_t region_sectors = 0;
  uint32_t entry_count = 0;
  std::array<NameSlot, kNamesPerBlock> slots;
};

struct EpochEntry {
  uint64_t sequence = 0;
  uint16_t bits = 0;  // delete: snapshot bits; create: source (low byte) and new (high byte)
  uint8_t kind = famt::kEpeEmpty;
};

struct EpochTable {
  uint16_t size = 0;
  uint16_t head = 0;
  uint16_t tail = 0;
  uint16_t reserved = 0;
  uint64_t base_sequence = 0;
  std::array<EpochEntry, famt::kEpochSlots> entries;
};

struct FamilyBlock {
  TxHeader header;
  uint32_t region_sectors = 0;
  uint32_t family_count = 0;
  std::array<uint8_t, 16> family_uid{};
  uint32_t snapshot_mask = 0;
  uint32_t in_use = 0xFFFFFFFF;
  uint32_t family_index = 0;
  EpochTable epoch;
  bool InUse() const { return in_use != 0xFFFFFFFF; }
};

struct RootEntry {
  int32_t first_segment = 0;
  int32_t first_frame = 0;
  int32_t length = -1;  // -1 empty
};

struct RootBlock {
  TxHeader header;
  uint8_t family_index = 0;
  std::array<RootEntry, root::kEntries> entries;
};

struct SegEntry {
  bool used = false;
  int32_t segment = -1;
  int32_t frame = 0;  // used
  uint16_t mask = 0;  // used
  int32_t unit = 0;   // free: unit number, -1 for an entry taken off the list and not yet filled
  int32_t next = -1;  // free: next free entry index, -1 at the end
};

struct SegmBlock {
  TxHeader header;
  GUID pool_guid{};
  uint16_t summary_mask = 0;
  uint8_t family_index = 0;
  uint8_t lock_group = 0;
  uint32_t free_head = segm::kNoIndex;
  uint32_t pagelet = 0;
  std::array<SegEntry, segm::kEntries> entries;
};

// Each decoder reads one 512-byte block. They answer false with the failing field in `d.error()`.
bool DecodeHomeblock(Decoder& d, Homeblock* out);
bool DecodeMembership(Decoder& d, Membership* out);
bool DecodeNameBlock(Decoder& d, NameBlock* out);
bool DecodeFamilyBlock(Decoder& d, FamilyBlock* out);
bool DecodeRootBlock(Decoder& d, RootBlock* out);
bool DecodeSegmBlock(Decoder& d, SegmBlock* out);

const char* MagicName(uint32_t magic);
GUID GuidFromBytes(const std::array<uint8_t, 16>& bytes);

}  // namespace qlpr
