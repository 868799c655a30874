// The I/O benchmark's patterns and the targets they run on.
//
// A pattern is a list of transfers (offset, length, read or write) worked through by one or more
// requesters, each waiting for its transfer before it takes the next one. Every target runs the
// same list, so two targets' figures compare like for like. Written data is a function of the
// 4 KiB block's offset and of the pass that wrote it, which lets a later read check what it finds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qlbench {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kBlock = 4096;  // the unit of the content check

struct Transfer {
  uint64_t offset;
  uint32_t length;
};

struct Pattern {
  std::string name;     // e.g. "seq 1 MiB write"
  bool write = false;
  std::vector<Transfer> transfers;
  // Set when the transfers are a stride: transfer i at (i * step) mod span, each of
  // transfers[0].length bytes (a program that strides by itself, such as qemu-img bench, can run
  // the same list); 0 otherwise.
  uint64_t step = 0;
  uint64_t span = 0;
  uint64_t Bytes() const;
};

// Sequential transfers of `block` bytes covering [0, bytes), in order.
Pattern Sequential(bool write, uint32_t block, uint64_t bytes);
// `count` transfers of `block` bytes, transfer i at (start + i * step) mod disk_bytes (start a
// multiple of `stride_unit`), where step is a
// number of `stride_unit`s prime to the disk's number of units: with count at most that number,
// every transfer lands in a unit of its own, the units scattered over the disk.
Pattern Scattered(bool write, uint32_t block, uint64_t disk_bytes, uint64_t count, uint64_t stride_unit,
                  uint64_t start = 0);
// `count` transfers of `block` bytes at block-aligned offsets in [0, disk_bytes), drawn from a
// generator seeded with `seed` (the same seed gives the same offsets).
Pattern Random(bool write, uint32_t block, uint64_t disk_bytes, uint64_t count, uint64_t seed);

// Something that reads and writes bytes at offsets. Transfers of one requester arrive one at a
// time; with several requesters, at once from several threads.
class Target {
 public:
  virtual ~Target() = default;
  // False after printing why, when the transfer failed.
  virtual bool Read(uint64_t offset, void* buffer, uint32_t length) = 0;
  virtual bool Write(uint64_t offset, const void* buffer, uint32_t length) = 0;
};

// An image file opened with the durability of the local disks' images (O_DSYNC: a write returns
// once its data is durable).
class FileTarget : public Target {
 public:
  ~FileTarget() override;
  // Creates (or truncates) the file at `path` with `bytes` of zeroes (sparse).
  bool Open(const std::string& path, uint64_t bytes);
  bool Read(uint64_t offset, void* buffer, uint32_t length) override;
  bool Write(uint64_t offset, const void* buffer, uint32_t length) override;

 private:
  int fd_ = -1;
};

// What one pass of a pattern took.
struct Timing {
  bool ok = false;
  double seconds = 0;
  uint64_t bytes = 0;
  double MiBps() const { return seconds > 0 ? double(bytes) / double(kMiB) / seconds : 0; }
};

// Fills `buffer` (a whole number of blocks starting at `offset`) with what pass `tag` writes there.
void FillBlocks(void* buffer, uint64_t offset, uint32_t length, uint16_t tag);

// The expected content of a disk: the pass that last wrote each 4 KiB block (0: not known).
class ContentModel {
 public:
  explicit ContentModel(uint64_t disk_bytes) : tags_(disk_bytes / kBlock, 0) {}
  void Record(const Pattern& pattern, uint16_t tag);
  // Reads up to `samples` known blocks (spread over the disk, chosen by `seed`) from `target` and
  // compares them. Answers the number of blocks checked, or -1 after printing the first mismatch.
  long Check(Target& target, unsigned samples, uint64_t seed, const char* what) const;

 private:
  std::vector<uint16_t> tags_;
};

// Runs every transfer of `pattern` on `target` with `depth` requesters; writes carry pass `tag`.
Timing Run(Target& target, const Pattern& pattern, unsigned depth, uint16_t tag);

// Drops the page cache's copy of the file at `path` (for cold reads); false when it cannot.
bool DropCachedPages(const std::string& path);

}  // namespace qlbench
