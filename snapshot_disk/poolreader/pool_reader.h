// Offline pool reader: decodes a pool from its units' images and judges its state.
//
// Given the images of a pool's storage units, the reader finds each unit's newest valid homeblock,
// the pool's membership list, the name and family tables, the root maps and the segment maps; it
// applies the doublet rule and the transaction rules (committed, complete in doubt, rolled back) by
// itself, and answers a PoolState: what a bind of these units would find, plus every inconsistency it
// noticed. Crash tests use it as their judge, and ReadObject() gives the bytes a virtual disk or
// snapshot shows, read through the decoded maps.
//
// Nothing here writes to an image. Every read is bounded by the image's length.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/guid.h"
#include "poolreader/block_codec.h"

namespace qlpr {

// Where the unit's bytes come from. Reads outside the unit fail.
class UnitSource {
 public:
  virtual ~UnitSource() = default;
  virtual std::string Name() const = 0;
  virtual uint64_t Sectors() const = 0;
  virtual bool Read(uint64_t sector, uint32_t count, uint8_t* out) const = 0;
};

// An image file, opened read-only.
std::unique_ptr<UnitSource> OpenImageFile(const std::string& path, std::string* error);
// Bytes held by the caller, who keeps them alive and unchanged while the source is used.
std::unique_ptr<UnitSource> MemorySource(std::string name, const std::vector<uint8_t>* bytes);

enum class Severity {
  kNotice,   // expected after a crash (a torn copy, a stale homeblock, an unwritten home); the next bind
             // mends it
  kWarning,  // the metadata breaks a rule of the format, but the pool's contents can still be decoded
  kError,    // the pool's contents cannot be trusted (missing members, overlapping frames, ...)
};
const char* SeverityName(Severity s);

struct Finding {
  Severity severity = Severity::kNotice;
  // Where: the image index (-1 for the pool), the sector of the copy (0 when none), the block kind
  // ("HBlk", "MBer", "Namt", "Famt", "Root", "Segm", or "pool"), and the field.
  int unit = -1;
  uint64_t sector = 0;
  std::string kind;
  std::string field;
  std::string text;
};

struct AreaState {
  bool homeblock_valid = false;
  bool membership_valid = false;
  uint32_t sequence = 0;
  std::string problem;  // why the area does not count, when it does not
};

struct UnitState {
  std::string image;
  uint64_t sectors = 0;
  bool member = false;   // listed in the pool's membership list and holding a valid area
  bool free_unit = false;  // area A holds nothing or only the unit GUID sector: never laid out in a pool
  char chosen_area = 0;  // 'A', 'B' or 0
  std::string chosen_why;
  AreaState area[2];
  Homeblock homeblock;            // the chosen one
  uint32_t metadata_sectors = 0;  // M
  uint32_t data_frames = 0;       // data length / segment size, segment-map regions included
  uint32_t segmap_first_frame = 0;
  uint32_t segmap_frames = 0;  // both regions
  uint32_t data_segments = 0;  // frames that can hold data
  uint32_t used_frames = 0;
  uint32_t free_frames = 0;
  char tables_area = 0;  // area of the name and family tables found complete, 0 for none
  uint64_t tables_sequence = 0;
  bool tables_need_repair = false;
};

struct RootRun {
  int unit = 0;  // image index
  uint32_t first_segment = 0;
  uint32_t first_frame = 0;
  uint32_t length = 0;
};

struct SegCopy {
  int unit = 0;        // image index
  uint32_t entry = 0;  // entry index in the unit's segment map
  uint32_t segment = 0;
  uint32_t frame = 0;
  uint16_t mask = 0;
};

struct FamilyState {
  uint32_t index = 0;
  bool in_use = false;
  GUID uid{};
  uint32_t snapshot_mask = 0;
  EpochTable epoch;
  uint32_t segments = 0;  // of the virtual disk
  std::vector<RootRun> roots;
  std::vector<SegCopy> copies;
};

struct NameState {
  std::string name;
  uint32_t family = 0;
  uint32_t snapshot = 0;
  uint32_t size = 0;  // as recorded: capacity (virtual disk) or owned space (snapshot)
  uint32_t flags = 0;
  uint64_t creation_time = 0;
  uint64_t second_time = 0;
  char drive_letter = 0;
  uint64_t owned_sectors = 0;  // snapshots: sectors of the copies it alone reads, from the segment maps
};

enum class TxOutcome {
  kCommitted,   // proven by the distance of a later block
  kComplete,    // in doubt, but every part was found: accepted
  kRolledBack,  // in doubt and incomplete: every block goes back to its older copy or to nothing
};
const char* TxOutcomeName(TxOutcome o);

struct Transaction {
  uint64_t sequence = 0;
  uint32_t parts = 0;  // as the blocks record it
  uint32_t found = 0;  // blocks whose newest copy carries this sequence
  uint32_t found_tables = 0, found_root = 0, found_segm = 0;
  TxOutcome outcome = TxOutcome::kCommitted;
};

struct Location {
  bool mapped = false;
  int unit = -1;  // image index
  uint32_t frame = 0;
  uint64_t unit_sector = 0;  // first sector of the frame on the unit
};

struct PoolState {
  bool found = false;  // a valid homeblock and membership list were found
  GUID pool_guid{};
  std::string name;
  uint64_t creation_time = 0;
  uint64_t update_time = 0;
  uint32_t pool_flags = 0;
  uint32_t segment_sectors = 0;
  uint32_t homeblock_sequence = 0;
  uint32_t unit_count = 0;
  int defining_unit = -1;        // image whose homeblock defines the pool
  std::vector<UnitState> units;  // in image order
  std::vector<MembershipEntry> membership;
  std::vector<FamilyState> families;  // indexes 0 to 7
  std::vector<NameState> names;       // in table order
  bool tables_found = false;
  int tables_unit = -1;
  uint64_t committed_sequence = 0;        // highest proven by any valid block
  uint64_t newest_sequence = 0;           // newest sequence of any valid block
  std::vector<Transaction> transactions;  // those above the proven commit point
  uint64_t total_segments = 0;
  uint64_t free_segments = 0;
  std::vector<Finding> findings;

  // Warnings or errors: the metadata is not what a correct writer leaves, even after a crash.
  bool HasInconsistency() const;
  size_t Count(Severity s) const;
  const NameState* FindName(const std::string& name) const;  // compared without letter case
  // Where segment `segment` of snapshot `snapshot` (0: the virtual disk) of family `family` lies.
  Location Map(uint32_t family, uint32_t snapshot, uint32_t segment) const;
};

class PoolReader {
 public:
  // Decodes the pool held by `units` (one source per storage unit, any order).
  static std::unique_ptr<PoolReader> Open(std::vector<std::unique_ptr<UnitSource>> units);
  static std::unique_ptr<PoolReader> OpenFiles(const std::vector<std::string>& paths, std::string* error);

  const PoolState& state() const { return state_; }

  // Reads `count` sectors from `first_sector` of the named virtual disk or snapshot through the
  // decoded maps. False, with the reason, when the name is unknown, the range is outside the disk, a
  // segment is unmapped or a unit read fails.
  bool ReadObject(const std::string& name, uint64_t first_sector, uint32_t count, uint8_t* out,
                  std::string* error) const;
  bool ReadObject(uint32_t family, uint32_t snapshot, uint64_t first_sector, uint32_t count, uint8_t* out,
                  std::string* error) const;

 private:
  PoolReader() = default;
  std::vector<std::unique_ptr<UnitSource>> units_;
  PoolState state_;
};

// People's summary of the state: pool, units, tables, maps, transactions, findings. Without
// `show_notices` notices are counted but not listed: the next bind deals with them, and there is
// nothing for an administrator to do about them.
void PrintSummary(const PoolState& state, std::ostream& out, bool show_maps = true, bool show_notices = true);
// A canonical text of the logical state only (no findings, no per-copy details): two pools that hold
// the same disks, snapshots and mappings give the same text.
std::string Fingerprint(const PoolState& state);

}  // namespace qlpr
