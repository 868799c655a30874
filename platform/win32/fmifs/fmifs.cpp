#include "win32/fmifs/fmifs.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/winerror.h"
#include "registry/store.h"
#include "win32/errors.h"
#include "win32/volume.h"

namespace {

using zhk::FromUtf8;
using zhk::win32::Volume;
using zhk::win32::VolumeImage;

struct Tool {
  const char* program;
  size_t label_room;  // characters a label may have
};

// The tool that builds `file_system`, or nullptr for one this library does not make.
const Tool* ToolFor(const WCHAR* file_system) {
  static constexpr Tool kFat = {"mkfs.fat", 11}, kNtfs = {"mkntfs", 32};
  if (!file_system) return nullptr;
  if (zhk::EqualNoCase(file_system, u"FAT")) return &kFat;
  if (zhk::EqualNoCase(file_system, u"NTFS")) return &kNtfs;
  return nullptr;
}

// The argument vector of the tool for the image file.
std::vector<std::u16string> ToolArguments(const Tool& tool, const std::u16string& label, const std::string& image) {
  std::vector<std::u16string> args;
  if (std::string(tool.program) == "mkfs.fat") {
    args = {u"-S", u"512"};
    if (!label.empty()) args.insert(args.end(), {u"-n", label});
  } else {
    // A file, not a block device: no geometry or partition start to read from it. The tool never
    // zeroes the file (-f): that would fill the temporary folder with the volume's length; a full
    // format writes the file's holes to the volume as zeros instead.
    args = {u"-F", u"-f", u"-q", u"-s", u"512", u"-p", u"0", u"-H", u"0", u"-S", u"0"};
    if (!label.empty()) args.insert(args.end(), {u"-L", label});
  }
  args.push_back(FromUtf8(image));
  return args;
}

// The node's format log, which receives the tool's output.
std::string FormatLog() {
  std::string log = zhk::registry::NodeRoot() + "/log";
  std::error_code ec;
  std::filesystem::create_directories(log, ec);
  return log + "/format.log";
}

class Formatter {
 public:
  explicit Formatter(PFMIFSCALLBACK callback) : callback_(callback) {}

  // ERROR_SUCCESS, or the reason the format failed.
  DWORD Run(const WCHAR* drive_root, ULONG media_type, const WCHAR* file_system, const WCHAR* label, bool quick) {
    const Tool* tool = ToolFor(file_system);
    if (!drive_root || !tool || media_type != FMIFS_FIXED_MEDIA) return ERROR_INVALID_PARAMETER;
    std::u16string root(drive_root);
    // "X:" or "X:\" only (not the device form).
    if (root.size() < 2 || root.size() > 3 || (root.size() == 3 && root[2] != u'\\') ||
        !zhk::win32::DriveLetterOf(root)) {
      return ERROR_INVALID_PARAMETER;
    }
    std::u16string label_text = label ? std::u16string(label).substr(0, tool->label_room) : std::u16string();
    std::string program = zhk::win32::FindSystemTool(tool->program);
    if (program.empty()) return ERROR_FILE_NOT_FOUND;

    if (DWORD e = volume_.Open(root, true)) return e;
    if (DWORD e = volume_.LockAndDismount()) return e;
    ULONGLONG length = 0;
    if (DWORD e = volume_.Length(&length)) return e;
    if (!Progress(5)) return ERROR_OPERATION_ABORTED;

    if (DWORD e = image_.Create(length)) return e;
    if (zhk::win32::RunTool(program, ToolArguments(*tool, label_text, image_.path()), FormatLog()) != 0)
      return ERROR_GEN_FAILURE;
    if (!Progress(50)) return ERROR_OPERATION_ABORTED;

    std::vector<std::pair<ULONGLONG, ULONGLONG>> ranges =
        quick ? image_.DataRanges() : std::vector<std::pair<ULONGLONG, ULONGLONG>>{{0, length}};
    ULONGLONG total = 0, done = 0;
    for (const auto& r : ranges) total += r.second;
    for (const auto& [offset, size] : ranges) {
      for (ULONGLONG at = 0; at < size; at += kChunk) {
        ULONGLONG n = std::min<ULONGLONG>(kChunk, size - at);
        if (DWORD e = image_.CopyRangeTo(&volume_, offset + at, n)) return e;
        done += n;
        if (!Progress(ULONG(50 + done * 49 / std::max<ULONGLONG>(total, 1)))) return ERROR_OPERATION_ABORTED;
      }
    }
    if (DWORD e = volume_.Flush()) return e;
    Progress(100);
    return ERROR_SUCCESS;
  }

 private:
  static constexpr size_t kChunk = 1 << 20;

  bool Progress(ULONG percent) { return !callback_ || callback_(FMIFS_PROGRESS, 0, &percent); }

  PFMIFSCALLBACK callback_;
  // Declared in this order so that the image goes before the volume is unlocked and closed.
  Volume volume_;
  VolumeImage image_;
};

}  // namespace

extern "C" void Format(const WCHAR* drive_root, ULONG media_type, const WCHAR* file_system, const WCHAR* label,
                       BOOLEAN quick, PFMIFSCALLBACK callback) {
  DWORD error = ERROR_SUCCESS;
  {
    Formatter f(callback);
    error = f.Run(drive_root, media_type, file_system, label, quick != 0);
  }
  // The volume is unlocked and closed before the outcome is told.
  BOOLEAN ok = error == ERROR_SUCCESS;
  SetLastError(error);
  if (callback) callback(FMIFS_DONE, 0, &ok);
  SetLastError(error);
}
