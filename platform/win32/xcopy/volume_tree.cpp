/*
 * Copies a tree between two volume images in two passes: the source goes into a temporary folder
 * plus a list of entries, then the target is written from both. CopyTree first tells each image's
 * kind from its boot sector, then picks ReadFat and WriteFat, which run mtools programs, or the
 * ntfs functions for that side. The entry list carries the attributes, since the folder holds only
 * names and contents for the writer. Reading finishes before the target is touched, so a source
 * that cannot be read leaves the target image as it was.
 */
#include "win32/xcopy/volume_tree.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/strings.h"
#include "base/winerror.h"
#include "win32/volume.h"
#include "win32/xcopy/ntfs_tree.h"

namespace zhk::win32::xcopy {
namespace {

namespace fs = std::filesystem;

enum class Kind { kFat, kNtfs };

constexpr uint32_t kKept = kReadOnly | kHidden | kSystem | kArchive;

// Returns the error it is given, so a caller can set the reason and leave in one statement; a null
// why is allowed.
DWORD Fail(std::string* why, DWORD error, const std::string& text) {
  if (why) *why = text;
  return error;
}

// Needs a full 512-byte first sector, so an empty or shorter image is refused before parsing. Any
// boot sector that parses and is not NTFS counts as FAT.
DWORD KindOf(const std::string& image, Kind* kind, std::string* why) {
  uint8_t sector[512] = {};
  std::ifstream in(image, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(sector), sizeof sector)) {
    return Fail(why, ERROR_UNRECOGNIZED_VOLUME, "the volume cannot be read");
  }
  BootSector boot;
  if (!ParseBootSector(sector, sizeof sector, &boot)) {
    return Fail(why, ERROR_UNRECOGNIZED_VOLUME, "the volume holds no FAT or NTFS file system");
  }
  *kind = boot.kind == BootSector::Kind::kNtfs ? Kind::kNtfs : Kind::kFat;
  return ERROR_SUCCESS;
}

// A staging folder, removed with what it holds.
class Staging {
 public:
  // The path is empty when Create was not called or failed, and then nothing is removed. The
  // error_code form keeps a failed removal from throwing out of the destructor. Hand on path()
  // rather than a copy of the object, whose destructor would remove the folder too.
  ~Staging() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  bool Create() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/zhk-xcopy-XXXXXX";
    if (!mkdtemp(dir)) return false;
    path_ = dir;
    return true;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---- mtools ----

class Mtools {
 public:
  explicit Mtools(std::string log) : log_(std::move(log)) {}

  // True only when the tool is found and exits with 0. Output goes to the log unless the caller
  // names a file, which it does when it has to parse the text.
  bool Run(const char* tool, std::vector<std::u16string> args, const std::string& output = "") {
    std::string program = FindSystemTool(tool);
    if (program.empty()) return false;
    return RunTool(program, args, output.empty() ? log_ : output) == 0;
  }

  // Every entry's attributes by path ("" is the root), from mattrib's recursive listing.
  bool Attributes(const std::string& image, std::map<std::string, uint32_t>* out) {
    Staging scratch;
    if (!scratch.Create()) return false;
    std::string listing = scratch.path() + "/listing";
    if (!Run("mattrib", {u"-/", u"-i", FromUtf8(image), u"::/"}, listing)) {
      // mattrib fails on a volume that holds nothing; mdir tells that apart from one it cannot read.
      std::string directory = scratch.path() + "/directory";
      if (!Run("mdir", {u"-a", u"-i", FromUtf8(image), u"::/"}, directory)) return false;
      std::ifstream in(directory);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find("\nNo files\n") == std::string::npos) return false;
      (*out)[""] = 0;
      return true;
    }
    std::ifstream in(listing);
    // The letters before "::/" are the attributes and the rest is the path: "  A  SH
    // ::/hidden.sys" gives archive, system and hidden for "hidden.sys". Lines without "::/" are
    // skipped.
    for (std::string line; std::getline(in, line);) {
      size_t at = line.find("::/");
      if (at == std::string::npos) continue;
      uint32_t attributes = 0;
      for (size_t i = 0; i < at; ++i) {
        switch (line[i]) {
          case 'A': attributes |= kArchive; break;
          case 'R': attributes |= kReadOnly; break;
          case 'S': attributes |= kSystem; break;
          case 'H': attributes |= kHidden; break;
        }
      }
      (*out)[line.substr(at + 3)] = attributes;
    }
    return true;
  }

 private:
  std::string log_;
};

std::u16string FatPath(const std::string& path) { return FromUtf8("::/" + path); }

// The tree of a FAT image into the staging folder.
DWORD ReadFat(const std::string& image, const std::string& log, const std::string& staging,
              std::vector<TreeEntry>* entries, std::string* why) {
  Mtools tools(log);
  std::map<std::string, uint32_t> attributes;
  if (!tools.Attributes(image, &attributes)) {
    return Fail(why, ERROR_GEN_FAILURE, "the source volume's folders cannot be listed (mattrib)");
  }
  // A lone entry is the root, so there is nothing to stage and mcopy is not run on an empty
  // volume.
  if (attributes.size() > 1 &&
      !tools.Run("mcopy", {u"-s", u"-p", u"-m", u"-n", u"-Q", u"-i", FromUtf8(image), u"::/", FromUtf8(staging + "/")})) {
    return Fail(why, ERROR_GEN_FAILURE, "the source volume's files cannot be read (mcopy)");
  }
  // What mcopy staged, by path. A FAT name holds no control character: one that does (a newline, say)
  // could make mattrib's listing name any path, even one outside the staging folder, so the copy stops
  // at it; and only a path that was staged is taken from the listing.
  std::map<std::string, bool> staged;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    // Paths are made relative to match the listing's keys: "Data/plain.txt" under the staging
    // folder is "::/Data/plain.txt" on the image.
    const std::string relative = it->path().lexically_relative(staging).string();
    for (unsigned char c : it->path().filename().string()) {
      if (c < 0x20 || c == 0x7f) {
        return Fail(why, ERROR_GEN_FAILURE, "the source holds \"" + relative + "\", which is not a file name here");
      }
    }
    staged[relative] = it->symlink_status().type() == fs::file_type::directory;
  }
  if (ec) return Fail(why, ERROR_GEN_FAILURE, "the staging folder cannot be listed");
  // The map is sorted, and a path sorts before any longer path that begins with it, so "Data" is
  // pushed before "Data/Deep". WriteFat relies on this order to make a folder before filling it.
  for (const auto& [path, attr] : attributes) {
    if (path.empty()) continue;
    auto at = staged.find(path);
    if (at == staged.end()) return Fail(why, ERROR_GEN_FAILURE, "\"" + path + "\" was not read from the source");
    entries->push_back({path, at->second, attr & kKept});
  }
  return ERROR_SUCCESS;
}

// Works through the entries in order and stops at the first failure, so the image may then hold
// part of the tree.
DWORD WriteFat(const std::string& image, const std::string& log, const std::string& staging,
               const std::vector<TreeEntry>& entries, std::string* why) {
  Mtools tools(log);
  std::map<std::string, uint32_t> existing;
  if (!tools.Attributes(image, &existing)) {
    return Fail(why, ERROR_GEN_FAILURE, "the target volume's folders cannot be listed (mattrib)");
  }
  std::set<std::string> folders;
  Staging scratch;
  if (!scratch.Create()) return Fail(why, ERROR_GEN_FAILURE, "no staging folder");
  for (const TreeEntry& e : entries) {
    bool ok = true;
    if (e.folder) {
      // A folder the target already has is kept with its contents; mmd would fail on it.
      if (!existing.count(e.path)) ok = tools.Run("mmd", {u"-i", FromUtf8(image), FatPath(e.path)});
    } else {
      // mcopy's output goes to its own file, removed before each run, so that "Disk full" can only
      // come from this entry. On failure the text is added to the log as well.
      std::string output = scratch.path() + "/mcopy";
      fs::remove(output);
      ok = tools.Run("mcopy", {u"-o", u"-m", u"-i", FromUtf8(image), FromUtf8(staging + "/" + e.path), FatPath(e.path)},
                     output);
      if (!ok) {
        std::ifstream in(output);
        std::stringstream text;
        text << in.rdbuf();
        std::ofstream(log, std::ios::app) << text.str();
        if (text.str().find("Disk full") != std::string::npos) {
          return Fail(why, ERROR_DISK_FULL, "the target volume is full at \"" + e.path + "\"");
        }
      }
    }
    if (!ok) return Fail(why, ERROR_GEN_FAILURE, "\"" + e.path + "\" cannot be written to the target (mtools)");
    std::vector<std::u16string> args = {u"-i", FromUtf8(image)};
    const std::pair<uint32_t, const char16_t*> flags[] = {
        {kArchive, u"a"}, {kReadOnly, u"r"}, {kSystem, u"s"}, {kHidden, u"h"}};
    // Every flag is set or cleared explicitly, so a replaced file or an existing folder does not
    // keep old attributes: read-only and hidden alone give "-a +r -s +h".
    for (const auto& [bit, letter] : flags) args.push_back(std::u16string(e.attributes & bit ? u"+" : u"-") + letter);
    args.push_back(FatPath(e.path));
    if (!tools.Run("mattrib", args)) {
      return Fail(why, ERROR_GEN_FAILURE, "the attributes of \"" + e.path + "\" cannot be set (mattrib)");
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace

DWORD CopyTree(const std::string& source, const std::string& target, const std::string& log, std::string* why) {
  // The images are plain files: mtools is not to check them against a drive's geometry.
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  Kind from, to;
  // ERROR_SUCCESS is zero, so the branch is taken only on an error. Both images are identified
  // before any staging, and the prefix tells which one was refused.
  if (DWORD e = KindOf(source, &from, why)) {
    if (why) *why = "the source: " + *why;
    return e;
  }
  if (DWORD e = KindOf(target, &to, why)) {
    if (why) *why = "the target: " + *why;
    return e;
  }
  // Lives until CopyTree returns, so the staged files outlast the write and are removed on every
  // return path.
  Staging staging;
  if (!staging.Create()) return Fail(why, ERROR_GEN_FAILURE, "no staging folder can be made in /tmp");
  std::vector<TreeEntry> entries;
  if (from == Kind::kFat) {
    if (DWORD e = ReadFat(source, log, staging.path(), &entries, why)) return e;
  } else if (ntfs::Result r = ntfs::Read(source, staging.path(), &entries, why); r != ntfs::kOk) {
    return r == ntfs::kFull ? ERROR_DISK_FULL : ERROR_GEN_FAILURE;
  }
  if (to == Kind::kFat) return WriteFat(target, log, staging.path(), entries, why);
  ntfs::Result r = ntfs::Write(target, staging.path(), entries, why);
  return r == ntfs::kOk ? ERROR_SUCCESS : r == ntfs::kFull ? ERROR_DISK_FULL : ERROR_GEN_FAILURE;
}

}  // namespace zhk::win32::xcopy
