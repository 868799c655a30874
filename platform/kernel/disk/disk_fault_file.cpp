// Local-disk fault rules read from a file of a running node (see disk.h).
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/trust.h"
#include "kernel/disk.h"
#include "kernel/io.h"

namespace zhk::kernel {
namespace {

// A background thread polls a path and keeps the fault hooks of the local disks in step with the
// text found there. Each new text is parsed completely into Rule values before a disk is touched;
// then the faults of all disks are cleared and the rules applied in file order. Run remembers the
// text it last handled, because applying it again would restart the countdowns to the nth request.
// When the file goes away, applying an empty text clears the faults.
constexpr ULONGLONG kMaxStallMs = 60000;

// Base 0 lets the prefix choose the radix: "0x10" is 16 and "010" is 8.
bool ParseNumber(const std::string& word, ULONGLONG* out) {
  if (word.empty()) return false;
  // strtoull reports overflow through errno but never resets it on success.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(word.c_str(), &end, 0);
  // strtoull accepts a minus sign and wraps, so "-1" would otherwise become the largest 64-bit
  // value; the check of *end refuses "12x".
  if (errno != 0 || end == nullptr || *end != '\0' || word[0] == '-') return false;
  *out = v;
  return true;
}

// One parsed rule, applied only once the whole file has parsed.
struct Rule {
  enum Kind { kFail, kFailSectors, kTear, kHold, kStall } kind = kFail;
  ULONG disk = 0;
  ULONGLONG a = 0, b = 0;  // nth / first sector / nth write; count / sectors written
  DiskOps ops = DiskOps::kAll;
  bool persistent = false;
  bool survives = false;
  NTSTATUS status = 0;
  // Tells an explicit "status 0" from none given, where Apply picks a default by kind.
  bool has_status = false;
};

// Needs at least one word in the line, since words[0] is read unchecked. "fail 0 3 writes
// persistent" gives disk 0, a = 3, ops kWrites and persistent set.
bool ParseRule(const std::string& line, Rule* rule, std::string* why) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  const std::string& verb = words[0];
  size_t numbers = 0;
  if (verb == "fail") {
    rule->kind = Rule::kFail;
    numbers = 2;
  } else if (verb == "fail-sectors") {
    rule->kind = Rule::kFailSectors;
    numbers = 3;
  } else if (verb == "tear") {
    rule->kind = Rule::kTear;
    numbers = 3;
  } else if (verb == "hold") {
    rule->kind = Rule::kHold;
    numbers = 1;
  } else if (verb == "stall") {
    rule->kind = Rule::kStall;
    numbers = 2;
  } else {
    *why = "unknown rule \"" + verb + "\"";
    return false;
  }
  if (words.size() < 1 + numbers) {
    *why = "\"" + verb + "\" needs " + std::to_string(numbers) + " numbers";
    return false;
  }
  ULONGLONG n[3] = {};
  for (size_t i = 0; i < numbers; ++i) {
    if (!ParseNumber(words[1 + i], &n[i])) {
      *why = "\"" + words[1 + i] + "\" is not a number";
      return false;
    }
  }
  // Checked before narrowing, or 0x100000000 would select disk 0.
  if (n[0] > 0xFFFFFFFFull) {
    *why = "no disk " + words[1];
    return false;
  }
  rule->disk = ULONG(n[0]);
  rule->a = n[1];
  rule->b = n[2];
  for (size_t i = 1 + numbers; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (rule->kind == Rule::kStall) {
      *why = "\"" + w + "\" does not belong to \"" + verb + "\"";
      return false;
    }
    if (w == "reads" && rule->kind != Rule::kTear && rule->kind != Rule::kHold) {
      rule->ops = DiskOps::kReads;
    } else if (w == "writes" && rule->kind != Rule::kTear && rule->kind != Rule::kHold) {
      rule->ops = DiskOps::kWrites;
    } else if (w == "all" && rule->kind != Rule::kTear && rule->kind != Rule::kHold) {
      rule->ops = DiskOps::kAll;
    } else if (w == "persistent" && rule->kind == Rule::kFail) {
      rule->persistent = true;
    } else if (w == "survives" && rule->kind == Rule::kTear) {
      rule->survives = true;
    } else if (w == "status" && i + 1 < words.size() && rule->kind != Rule::kHold) {
      ULONGLONG v = 0;
      // The increment consumes the value, so the loop does not take it for another option.
      if (!ParseNumber(words[++i], &v) || v > 0xFFFFFFFFull) {
        *why = "\"" + words[i] + "\" is not a status";
        return false;
      }
      rule->status = NTSTATUS(ULONG(v));
      rule->has_status = true;
    } else {
      *why = "\"" + w + "\" does not belong to \"" + verb + "\"";
      return false;
    }
  }
  // The hooks answer false to a zero count, which ApplyDiskFaultRules would report as a missing
  // disk.
  if ((rule->kind == Rule::kFail || rule->kind == Rule::kTear) && rule->a == 0) {
    *why = "requests are counted from 1";
    return false;
  }
  if (rule->kind == Rule::kStall && rule->a > kMaxStallMs) {
    *why = "a stall is at most " + std::to_string(kMaxStallMs) + " ms";
    return false;
  }
  // Apply narrows this value to ULONG for "fail" and "tear"; only first sectors stay 64-bit.
  if (rule->a > 0xFFFFFFFFull && rule->kind != Rule::kFailSectors) {
    *why = "\"" + words[2] + "\" is too large";
    return false;
  }
  return true;
}

// A disk holds one nth failure, one tear and one stall, so a later rule of the same kind replaces
// the earlier. Sector ranges accumulate, and the first that matches a request decides its status.
bool Apply(const Rule& r) {
  switch (r.kind) {
    case Rule::kFail:
      return FailNthDiskRequest(r.disk, ULONG(r.a), r.has_status ? r.status : STATUS_IO_DEVICE_ERROR,
                                r.persistent, r.ops);
    case Rule::kFailSectors:
      return FailDiskSectors(r.disk, r.a, r.b, r.has_status ? r.status : STATUS_DEVICE_DATA_ERROR, r.ops);
    case Rule::kTear:
      return TearDiskWrite(r.disk, ULONG(r.a), ULONG(r.b > 0xFFFFFFFFull ? 0xFFFFFFFFull : r.b),
                           r.has_status ? r.status : STATUS_IO_DEVICE_ERROR, !r.survives);
    case Rule::kHold:
      return HoldDiskCompletions(r.disk, true);
    case Rule::kStall:
      return SetDiskTransferStall(r.disk, std::chrono::milliseconds(r.a));
  }
  return false;
}

}  // namespace

// A parse error leaves the disks as they were, while a missing disk fails only its own rule and
// the others still apply. `why` may be null and is written only on failure.
bool ApplyDiskFaultRules(const std::string& text, std::string* why) {
  std::vector<Rule> rules;
  std::istringstream in(text);
  ULONG number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Rule rule;
    std::string problem;
    if (!ParseRule(line, &rule, &problem)) {
      if (why != nullptr) *why = "line " + std::to_string(number) + ": " + problem;
      return false;
    }
    rules.push_back(rule);
  }
  const ULONG disks = IoGetConfigurationInformation()->DiskCount;
  // Also drops delays and releases held completions, even if the new rules hold that disk again.
  // Requests arriving before the rules are applied meet no faults.
  for (ULONG d = 0; d < disks; ++d) ClearDiskFaults(d);
  bool all = true;
  for (const Rule& r : rules) {
    if (!Apply(r)) {
      if (why != nullptr && all) *why = "no local disk " + std::to_string(r.disk);
      all = false;
    }
  }
  return all;
}

// The thread may enter Run before this constructor returns, so the members Run uses must be
// declared ahead of thread_.
DiskFaultFile::DiskFaultFile(std::string path) : path_(std::move(path)), thread_([this] { Run(); }) {}

DiskFaultFile::~DiskFaultFile() {
  {
    // Setting stop_ under the mutex keeps Run from missing the wakeup between testing it and going
    // to sleep.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void DiskFaultFile::Run() {
  bool had_rules = false;
  std::string applied;
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    lock.unlock();
    std::string text;
    bool present = false;
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0) {
      // Rules from a file that others could have written are not taken.
      if (std::string untrusted = UntrustedPath(path_, "the disk fault file"); !untrusted.empty()) {
        // While no rules are in force, `applied` holds the last complaint, so the same one is not
        // printed on every pass.
        if (applied != untrusted) std::fprintf(stderr, "zhk-kernel-host: %s\n", untrusted.c_str());
        applied = untrusted;
      } else {
        std::ifstream file(path_, std::ios::binary);
        std::stringstream content;
        content << file.rdbuf();
        text = content.str();
        present = true;
      }
    }
    // had_rules makes a first, empty file count as new, though its text equals the initial
    // `applied`.
    if (present && (!had_rules || text != applied)) {
      std::string why;
      if (ApplyDiskFaultRules(text, &why)) {
        std::fprintf(stderr, "zhk-kernel-host: disk fault rules of %s applied\n", path_.c_str());
      } else {
        std::fprintf(stderr, "zhk-kernel-host: disk fault rules of %s: %s\n", path_.c_str(), why.c_str());
      }
      // Recorded even after a failure, so a bad file is reported once and tried again only when
      // its text changes.
      applied = text;
      had_rules = true;
    } else if (!present && had_rules) {
      // Reached too when a file whose rules were taken stops passing the UntrustedPath check.
      ApplyDiskFaultRules("", nullptr);
      std::fprintf(stderr, "zhk-kernel-host: disk fault rules cleared\n");
      applied.clear();
      had_rules = false;
    }
    lock.lock();
    wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; });
  }
}

}  // namespace zhk::kernel
