// Patterns, the image-file target, the runner and the content check of the I/O benchmark.
#include "bench_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <thread>

namespace qlbench {

// Builds lists of transfers, runs them on a Target with one or more requesters, and checks
// afterwards that the disk holds what was written. Run fills each write through FillBlocks, which
// stamps every 4 KiB block with its offset and pass tag. A ContentModel is told of the same
// pattern and tag through Record, and its Check rebuilds the expected blocks with FillBlocks and
// compares them with what it reads. The three steps agree only if the caller passes the same tag
// to Run and Record, and records passes in the order they ran. FileTarget is the plain-file target
// for comparison.
uint64_t Pattern::Bytes() const {
  uint64_t total = 0;
  for (const Transfer& t : transfers) total += t.length;
  return total;
}

Pattern Sequential(bool write, uint32_t block, uint64_t bytes) {
  Pattern p;
  p.write = write;
  // Only whole blocks are listed: 10000 bytes in blocks of 4096 give offsets 0 and 4096, and the
  // last 1808 bytes are left out. A block of 0 would never end the loop.
  for (uint64_t offset = 0; offset + block <= bytes; offset += block) p.transfers.push_back({offset, block});
  // A nonzero step marks the list as a stride, which Qcow2Bench::Run looks at when it picks its
  // program.
  p.step = block;
  p.span = bytes;
  return p;
}

Pattern Scattered(bool write, uint32_t block, uint64_t disk_bytes, uint64_t count, uint64_t stride_unit,
                  uint64_t start) {
  Pattern p;
  p.write = write;
  // A multiple of the unit near the golden section of the disk, prime to the number of units:
  // neighbours in the list lie far apart, and no unit comes again before every unit came once.
  const uint64_t units = disk_bytes / stride_unit;
  // With 10 units this starts at 6 and steps down past 5 and 4, which share a factor with 10, to
  // 3. The units then come in the order 0, 3, 6, 9, 2, 5, 8, 1, 4, 7, each once.
  uint64_t k = uint64_t(double(units) * 0.6180339887);
  while (k > 1 && std::gcd(k, units) != 1) --k;
  // A disk of one unit rounds down to 0, and a step of 0 would not count as a stride.
  if (k == 0) k = 1;
  p.step = k * stride_unit;
  p.span = disk_bytes;
  uint64_t offset = start % disk_bytes;
  for (uint64_t i = 0; i < count; ++i) {
    p.transfers.push_back({offset, block});
    // The wrap is at the disk's size, so offsets stay on unit boundaries only if that size is a
    // multiple of the unit.
    offset = (offset + p.step) % disk_bytes;
  }
  return p;
}

Pattern Random(bool write, uint32_t block, uint64_t disk_bytes, uint64_t count, uint64_t seed) {
  Pattern p;
  p.write = write;
  std::mt19937_64 generator(seed);
  // Both bounds are inclusive, hence the - 1. The disk must hold at least one block, or the
  // subtraction wraps round. Offsets may repeat, and step stays 0 because this is no stride.
  std::uniform_int_distribution<uint64_t> pick(0, disk_bytes / block - 1);
  for (uint64_t i = 0; i < count; ++i) p.transfers.push_back({pick(generator) * block, block});
  return p;
}

// ---- Image file ------------------------------------------------------------------------------------------

FileTarget::~FileTarget() {
  if (fd_ >= 0) close(fd_);
}

bool FileTarget::Open(const std::string& path, uint64_t bytes) {
  // Truncating first and then extending leaves the whole file reading as zeroes, whatever it held
  // before.
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_DSYNC | O_CLOEXEC, 0600);
  if (fd_ < 0 || ftruncate(fd_, off_t(bytes)) != 0) {
    std::fprintf(stderr, "cannot make image %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

bool FileTarget::Read(uint64_t offset, void* buffer, uint32_t length) {
  auto* bytes = static_cast<char*>(buffer);
  for (uint32_t done = 0; done < length;) {
    ssize_t n = pread(fd_, bytes + done, length - done, off_t(offset + done));
    // Interrupted before any byte moved: the same piece is tried again.
    if (n < 0 && errno == EINTR) continue;
    // End of file has to count as a failure here; otherwise a return of 0 would make no progress
    // and loop for ever.
    if (n <= 0) {
      std::fprintf(stderr, "image read at %llu failed: %s\n", (unsigned long long)offset,
                   n == 0 ? "end of file" : std::strerror(errno));
      return false;
    }
    // A call may move fewer bytes than asked, so the loop carries on from where it stopped.
    done += uint32_t(n);
  }
  return true;
}

bool FileTarget::Write(uint64_t offset, const void* buffer, uint32_t length) {
  auto* bytes = static_cast<const char*>(buffer);
  for (uint32_t done = 0; done < length;) {
    ssize_t n = pwrite(fd_, bytes + done, length - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fprintf(stderr, "image write at %llu failed: %s\n", (unsigned long long)offset,
                   std::strerror(errno));
      return false;
    }
    done += uint32_t(n);
  }
  return true;
}

bool DropCachedPages(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The advice to drop pages does not discard dirty ones, so they are written out first. A length
  // of 0 means up to the end of the file.
  bool ok = fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  close(fd);
  return ok;
}

// ---- Content ---------------------------------------------------------------------------------------------

void FillBlocks(void* buffer, uint64_t offset, uint32_t length, uint16_t tag) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  for (uint32_t at = 0; at + kBlock <= length; at += kBlock) {
    uint64_t block_offset = offset + at;
    // The filler byte varies with block and pass: offset 8192 with tag 3 gives 2 * 131 + 21 = 283,
    // cut to 27. The offset and the tag then overwrite the first ten bytes.
    std::memset(bytes + at, int((block_offset / kBlock * 131 + tag * 7u) & 0xFF), kBlock);
    std::memcpy(bytes + at, &block_offset, sizeof block_offset);
    std::memcpy(bytes + at + sizeof block_offset, &tag, sizeof tag);
  }
}

void ContentModel::Record(const Pattern& pattern, uint16_t tag) {
  for (const Transfer& t : pattern.transfers) {
    // Marks the blocks by number: offset 8192 with length 8192 marks blocks 2 and 3. The pattern's
    // write flag is not looked at, so only patterns that were written may be passed, with a tag
    // other than 0 and inside the disk.
    for (uint64_t b = t.offset / kBlock; b < (t.offset + t.length) / kBlock; ++b) tags_[b] = tag;
  }
}

long ContentModel::Check(Target& target, unsigned samples, uint64_t seed, const char* what) const {
  std::vector<uint64_t> known;
  for (uint64_t b = 0; b < tags_.size(); ++b) {
    if (tags_[b] != 0) known.push_back(b);
  }
  // With nothing recorded there is nothing to compare, and 0 is not an error; the distribution
  // below also needs at least one entry.
  if (known.empty()) return 0;
  std::mt19937_64 generator(seed);
  std::uniform_int_distribution<size_t> pick(0, known.size() - 1);
  std::vector<unsigned char> got(kBlock), want(kBlock);
  long checked = 0;
  for (unsigned i = 0; i < samples; ++i) {
    // Drawn with replacement, so one block can be checked, and counted, more than once.
    uint64_t block = known[pick(generator)];
    if (!target.Read(block * kBlock, got.data(), kBlock)) return -1;
    FillBlocks(want.data(), block * kBlock, kBlock, tags_[block]);
    if (got != want) {
      // The stamp found in the block helps tell the causes apart: a foreign offset points to
      // misplaced data, the right offset with another tag to data of a different pass.
      uint64_t found_offset = 0;
      uint16_t found_tag = 0;
      std::memcpy(&found_offset, got.data(), sizeof found_offset);
      std::memcpy(&found_tag, got.data() + sizeof found_offset, sizeof found_tag);
      std::fprintf(stderr,
                   "%s: block at byte %llu holds the wrong data (expected pass %u; found a block "
                   "stamped offset %llu, pass %u)\n",
                   what, (unsigned long long)(block * kBlock), unsigned(tags_[block]),
                   (unsigned long long)found_offset, unsigned(found_tag));
      return -1;
    }
    ++checked;
  }
  return checked;
}

// ---- Runner ----------------------------------------------------------------------------------------------

Timing Run(Target& target, const Pattern& pattern, unsigned depth, uint16_t tag) {
  // Each requester has one buffer for all its transfers, so it must hold the longest.
  uint32_t largest = 0;
  for (const Transfer& t : pattern.transfers) largest = std::max(largest, t.length);
  depth = std::max(1u, depth);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto requester = [&] {
    // Aligned like a page so that a target handing the buffer down needs no copy.
    std::unique_ptr<void, decltype(&std::free)> buffer(std::aligned_alloc(4096, (largest + 4095) / 4096 * 4096),
                                                       &std::free);
    // The shared counter hands each index to exactly one requester. After a failure no new
    // transfer starts, but those already under way finish.
    for (size_t i = next++; i < pattern.transfers.size() && !failed; i = next++) {
      const Transfer& t = pattern.transfers[i];
      bool ok;
      if (pattern.write) {
        // Filling happens inside the timed span, so its cost is part of every write figure.
        FillBlocks(buffer.get(), t.offset, t.length, tag);
        ok = target.Write(t.offset, buffer.get(), t.length);
      } else {
        ok = target.Read(t.offset, buffer.get(), t.length);
      }
      if (!ok) failed = true;
    }
  };
  Timing timing;
  auto start = std::chrono::steady_clock::now();
  if (depth == 1) {
    requester();
  } else {
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < depth; ++i) threads.emplace_back(requester);
    for (std::thread& t : threads) t.join();
  }
  timing.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The size of the whole pattern, even when a failure cut the run short; the figures count only
  // when ok is true.
  timing.bytes = pattern.Bytes();
  timing.ok = !failed;
  return timing;
}

}  // namespace qlbench
