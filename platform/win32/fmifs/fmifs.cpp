#include "win32/fmifs/fmifs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/winerror.h"
#include "kernel/diskio.h"
#include "registry/store.h"
#include "win32/device.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/process.h"
#include "win32/wait.h"

namespace {

using zhk::FromUtf8;

constexpr const char* kProgramFolders[] = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"};
constexpr ULONG kSectorSize = 512;
constexpr size_t kChunk = 1 << 20;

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

std::string FindProgram(const char* name) {
  for (const char* folder : kProgramFolders) {
    std::string path = std::string(folder) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// The volume's length in bytes: its partition's length, else what its geometry gives.
bool VolumeLength(HANDLE volume, ULONGLONG* length) {
  DWORD bytes = 0;
  PARTITION_INFORMATION partition{};
  if (DeviceIoControl(volume, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &partition, sizeof partition, &bytes,
                      nullptr) &&
      partition.PartitionLength.QuadPart > 0) {
    *length = ULONGLONG(partition.PartitionLength.QuadPart);
    return true;
  }
  DISK_GEOMETRY geometry{};
  if (!DeviceIoControl(volume, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry, &bytes,
                       nullptr)) {
    return false;
  }
  *length = ULONGLONG(geometry.Cylinders.QuadPart) * geometry.TracksPerCylinder * geometry.SectorsPerTrack *
            geometry.BytesPerSector;
  return *length > 0;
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

// Runs `program` with `args`, its output appended to the node's format log; its exit code, or -1.
int RunTool(const std::string& program, const std::vector<std::u16string>& args) {
  std::string log = zhk::registry::NodeRoot() + "/log";
  std::error_code ec;
  std::filesystem::create_directories(log, ec);
  zhk::win32::ProcessOptions options;
  options.stdout_path = options.stderr_path = FromUtf8(log + "/format.log");
  options.append_output = true;
  PROCESS_INFORMATION info{};
  if (!zhk::win32::StartProcess(FromUtf8(program), args, options, &info)) return -1;
  CloseHandle(info.hThread);
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  return int(code);
}

// Writes [offset, offset + length) of `image` to the volume at the same offset.
DWORD CopyRange(int image, HANDLE volume, ULONGLONG offset, ULONGLONG length, std::vector<char>* buffer) {
  while (length > 0) {
    size_t n = size_t(std::min<ULONGLONG>(length, buffer->size()));
    ssize_t got = pread(image, buffer->data(), n, off_t(offset));
    if (got != ssize_t(n)) return ERROR_READ_FAULT;
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(offset);
    DWORD written = 0;
    if (!SetFilePointerEx(volume, at, nullptr, FILE_BEGIN) ||
        !WriteFile(volume, buffer->data(), DWORD(n), &written, nullptr)) {
      return GetLastError();
    }
    if (written != n) return ERROR_WRITE_FAULT;
    offset += n;
    length -= n;
  }
  return ERROR_SUCCESS;
}

// The ranges of `image` to write: all of it for a full format, else its data extents, each widened
// to whole sectors.
std::vector<std::pair<ULONGLONG, ULONGLONG>> RangesToWrite(int image, ULONGLONG length, bool quick) {
  if (!quick) return {{0, length}};
  std::vector<std::pair<ULONGLONG, ULONGLONG>> ranges;
  off_t at = 0;
  while (ULONGLONG(at) < length) {
    off_t data = lseek(image, at, SEEK_DATA);
    if (data < 0) break;
    off_t hole = lseek(image, data, SEEK_HOLE);
    if (hole < 0) hole = off_t(length);
    ULONGLONG begin = ULONGLONG(data) / kSectorSize * kSectorSize;
    ULONGLONG end = std::min<ULONGLONG>(length, (ULONGLONG(hole) + kSectorSize - 1) / kSectorSize * kSectorSize);
    ranges.emplace_back(begin, end - begin);
    at = hole;
  }
  return ranges;
}

class Formatter {
 public:
  explicit Formatter(PFMIFSCALLBACK callback) : callback_(callback) {}
  ~Formatter() {
    if (image_ >= 0) close(image_);
    if (!image_path_.empty()) unlink(image_path_.c_str());
    if (locked_) {
      DWORD bytes = 0;
      DeviceIoControl(volume_, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &bytes, nullptr);
    }
    if (volume_ != INVALID_HANDLE_VALUE) CloseHandle(volume_);
  }

  // ERROR_SUCCESS, or the reason the format failed.
  DWORD Run(const WCHAR* drive_root, ULONG media_type, const WCHAR* file_system, const WCHAR* label, bool quick) {
    const Tool* tool = ToolFor(file_system);
    if (!drive_root || !tool || media_type != FMIFS_FIXED_MEDIA) return ERROR_INVALID_PARAMETER;
    std::u16string root(drive_root);
    bool letter = root.size() >= 2 && ((root[0] >= u'A' && root[0] <= u'Z') || (root[0] >= u'a' && root[0] <= u'z')) &&
                  root[1] == u':' && (root.size() == 2 || (root.size() == 3 && root[2] == u'\\'));
    if (!letter) return ERROR_INVALID_PARAMETER;
    std::u16string label_text = label ? std::u16string(label).substr(0, tool->label_room) : std::u16string();
    std::string program = FindProgram(tool->program);
    if (program.empty()) return ERROR_FILE_NOT_FOUND;

    std::u16string path = u"\\\\.\\" + root.substr(0, 2);
    volume_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
    if (volume_ == INVALID_HANDLE_VALUE) return GetLastError();
    if (DWORD e = LockAndDismount()) return e;
    ULONGLONG length = 0;
    if (!VolumeLength(volume_, &length)) return GetLastError() ? GetLastError() : DWORD(ERROR_INVALID_FUNCTION);
    length = length / kSectorSize * kSectorSize;
    if (!Progress(5)) return ERROR_OPERATION_ABORTED;

    char image_template[] = "/tmp/zhk-format-XXXXXX";
    image_ = mkstemp(image_template);
    if (image_ < 0) return ERROR_OPEN_FAILED;
    image_path_ = image_template;
    if (ftruncate(image_, off_t(length)) != 0) return ERROR_DISK_FULL;
    if (RunTool(program, ToolArguments(*tool, label_text, image_path_)) != 0) return ERROR_GEN_FAILURE;
    if (!Progress(50)) return ERROR_OPERATION_ABORTED;

    std::vector<std::pair<ULONGLONG, ULONGLONG>> ranges = RangesToWrite(image_, length, quick);
    ULONGLONG total = 0, done = 0;
    for (const auto& r : ranges) total += r.second;
    std::vector<char> buffer(kChunk);
    for (const auto& [offset, size] : ranges) {
      for (ULONGLONG at = 0; at < size; at += kChunk) {
        ULONGLONG n = std::min<ULONGLONG>(kChunk, size - at);
        if (DWORD e = CopyRange(image_, volume_, offset + at, n, &buffer)) return e;
        done += n;
        if (!Progress(ULONG(50 + done * 49 / std::max<ULONGLONG>(total, 1)))) return ERROR_OPERATION_ABORTED;
      }
    }
    if (!FlushFileBuffers(volume_)) return GetLastError();
    Progress(100);
    return ERROR_SUCCESS;
  }

 private:
  // A device without volume controls (ERROR_INVALID_FUNCTION, ERROR_INVALID_PARAMETER) holds no
  // mounted file system; any other refusal of the lock means the volume is in use.
  DWORD LockAndDismount() {
    DWORD bytes = 0;
    if (DeviceIoControl(volume_, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &bytes, nullptr)) {
      locked_ = true;
    } else if (DWORD e = GetLastError(); e != ERROR_INVALID_FUNCTION && e != ERROR_INVALID_PARAMETER) {
      return e;
    }
    if (locked_ && !DeviceIoControl(volume_, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &bytes, nullptr)) {
      return GetLastError();
    }
    return ERROR_SUCCESS;
  }

  bool Progress(ULONG percent) { return !callback_ || callback_(FMIFS_PROGRESS, 0, &percent); }

  PFMIFSCALLBACK callback_;
  HANDLE volume_ = INVALID_HANDLE_VALUE;
  bool locked_ = false;
  int image_ = -1;
  std::string image_path_;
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
