// A small writer of pool images for the reader's tests.
//
// It encodes the metadata blocks itself, with its own byte offsets, and shares no code with the
// reader: a wrong offset on either side shows up as a disagreement. It models just enough of a pool
// to lay out units, write homeblocks, and run transactions that create virtual disks and snapshots
// and record copy-on-write copies; a transaction can be cut after any number of block writes, with
// the last write torn.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

using Bytes16 = std::array<uint8_t, 16>;

struct Run {
  int unit;  // index into the pool's units
  uint32_t first_segment;
  uint32_t first_frame;
  uint32_t length;
};

// One doublet write the writer made, for tests that walk the blocks.
struct Written {
  int unit;
  uint64_t sector;
  std::string kind;
};

struct Crash {
  int writes = -1;    // block writes that reach the disk; -1 all
  bool tear = false;  // the last write that reaches the disk is torn (its second half keeps the old bytes)
};

class PoolWriter {
 public:
  // `earlier_regions`: segment-map regions as units laid out before a region held a sheet per family.
  PoolWriter(int units, uint64_t unit_sectors, uint32_t segment_sectors, std::string name = "pool1",
             bool earlier_regions = false);

  std::vector<std::vector<uint8_t>> images;

  // Layout of unit u.
  uint64_t Metadata(int u) const { return units_[u].m; }
  uint64_t DataStart(int u) const { return units_[u].m + 1; }
  uint64_t AreaStart(int u, int area) const { return area == 0 ? 1 : units_[u].m / 2 + 1; }
  uint64_t NameRegion(int u, int area) const { return AreaStart(u, area) + 4; }
  uint64_t FamilyRegion(int u, int area) const { return AreaStart(u, area) + 40; }
  uint64_t RootRegion(int u, int area) const { return AreaStart(u, area) + 64; }
  uint64_t SegRegion(int u, int area) const;
  uint32_t DataFrames(int u) const { return units_[u].k; }
  uint32_t SegmentSectors() const { return z_; }
  const Bytes16& UnitGuid(int u) const { return units_[u].guid; }
  const Bytes16& PoolGuid() const { return pool_guid_; }
  // Gives the pool and its units GUIDs of their own (`n` 1 to 15), for a test with several pools;
  // call it before anything is written.
  void SetIdentity(uint8_t n);

  // Writes the homeblock doublet and membership list of `area` with sequence `seq` on unit u.
  void WriteHomeblock(int u, int area, uint32_t seq);
  // A new pool: homeblocks of sequence 2 in both areas of every unit (no tables yet).
  void CreatePool();

  // Transactions. Each answers its sequence.
  uint64_t CreateDisk(const std::string& name, uint32_t segments, const std::vector<Run>& runs, Crash crash = {});
  uint64_t CreateSnapshot(const std::string& name, int family, Crash crash = {});
  // A write of the virtual disk (snapshot 0) to `segment`: the snapshots that still read the home
  // frame get a copy at (unit, frame). Answers 0 when no snapshot shares the segment.
  uint64_t CopyOnWrite(int family, uint32_t segment, int unit, uint32_t frame, Crash crash = {});

  // Puts `fill` into every sector of frame `frame` of unit u (data, not metadata).
  void FillFrame(int u, uint32_t frame, uint8_t fill);

  const std::vector<Written>& written() const { return written_; }
  uint64_t committed() const { return committed_; }

 private:
  struct Unit {
    Bytes16 guid{};
    uint32_t number = 0;
    uint64_t sectors = 0, m = 0, data_length = 0;
    uint32_t k = 0, root_sectors = 0, seg_sectors = 0, seg_frame = 0;
    int next_tables_area = 0;
    std::vector<bool> root_blocks, seg_blocks;
  };
  struct Family {
    bool in_use = false;
    Bytes16 uid{};
    uint32_t mask = 0;
  };
  struct Name {
    std::string name;
    int family;
    uint32_t snapshot, size;
    uint64_t created;
  };
  struct Sheet {
    int unit, family;
    uint32_t block;
    int area = 1;  // where the current copy is; a new sheet counts as in area B so it is first written to A
    bool dirty = true;
    std::vector<Run> runs;
  };
  struct Entry {
    bool used = false;
    int32_t segment = -1, frame = 0;
    uint16_t mask = 0;
    int32_t next = -1;
  };
  struct Pagelet {
    int unit, family;
    uint32_t number, block;
    int area = 1;
    bool dirty = true;
    uint16_t summary = 0;
    std::array<Entry, 27> entries;
  };
  struct SegMap {
    int unit, family;
    int32_t head = 0;
    std::vector<int> pagelets;  // indexes into pagelets_, by pagelet number
  };

  void WriteDoublet(int u, uint64_t sector, const std::vector<uint8_t>& block, const char* kind, bool tear);
  uint64_t Commit(bool tables, Crash crash);
  std::vector<uint8_t> TxBlock(uint32_t magic, uint64_t seq, uint32_t parts, const Bytes16& uid) const;
  std::vector<uint8_t> NameBlock(uint32_t k, uint64_t seq, uint32_t parts) const;
  std::vector<uint8_t> FamilyBlock(uint32_t k, uint64_t seq, uint32_t parts) const;
  std::vector<uint8_t> RootBlock(const Sheet& s, uint64_t seq, uint32_t parts) const;
  std::vector<uint8_t> SegmBlock(const Pagelet& p, uint64_t seq, uint32_t parts) const;
  SegMap& DemandSegMap(int family, int unit);

  uint32_t z_;
  std::string name_;
  Bytes16 pool_guid_{};
  std::vector<Unit> units_;
  Family families_[8];
  std::vector<Name> names_;
  std::vector<Sheet> sheets_;
  std::vector<Pagelet> pagelets_;
  std::vector<SegMap> segmaps_;
  uint64_t next_ = 0, committed_ = 0, clock_ = 0x01D0000000000000ull;
  std::vector<Written> written_;
};

}  // namespace fixture
