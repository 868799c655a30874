// xcopy: the platform's file copy, as the restore jobs run it.
//
//   xcopy /E/H/K SOURCE\ TARGET\ (each drive "X:\" or "X:")
//
// copies the whole tree of the volume behind drive SOURCE onto the volume behind drive TARGET: every
// folder (empty ones too, /E), hidden and system files (/H) and the attributes (/K). The switches may
// come in one word or several, in any order and case; no other switch is taken. SOURCE and TARGET are
// "X:" or "X:\", two different drives.
//
// The volumes are reached through their DOS devices: the source is copied into an image file; the
// target is locked and dismounted for the whole run, copied into an image, the tree is copied between
// the images (volume_tree.h), and what changed is written back to the target only when every file
// was copied. Exit code 0 then; otherwise 4 (bad command line, a volume that cannot be opened or read)
// or 5 (the copy or the write-back failed, the target volume unchanged unless its write-back failed),
// with the reason on standard error. The tools' output goes to the node's log/xcopy.log, or, for a
// user who may not write there (a scheduled job runs as the user its account is bound to), to
// xcopy's own standard error.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/strings.h"
#include "base/usage.h"
#include "registry/store.h"
#include "win32/errors.h"
#include "win32/volume.h"
#include "win32/xcopy/volume_tree.h"

namespace {

using zhk::win32::Volume;
using zhk::win32::VolumeImage;

constexpr int kUsageOrVolume = 4;
constexpr int kCopyFailed = 5;

constexpr char kUsage[] =
    "usage: xcopy /E/H/K SOURCE\\ TARGET\\\n"
    "Copies every file and folder of the volume SOURCE onto the volume TARGET (drives \"X:\" or \"X:\\\").\n"
    "Exit 0 copied, 4 a wrong command line or a volume that cannot be used, 5 the copy failed.\n";

int Usage(const char* why) {
  zhk::UsageError("xcopy", why);
  return kUsageOrVolume;
}

int Failed(int code, const std::string& what, DWORD error) {
  std::fprintf(stderr, "xcopy: %s (error %u).\n", what.c_str(), unsigned(error));
  return code;
}

// "X:" or "X:\" only.
WCHAR DriveOf(const std::string& word) {
  if (word.size() < 2 || word.size() > 3 || (word.size() == 3 && word[2] != '\\')) return 0;
  return zhk::win32::DriveLetterOf(zhk::FromUtf8(word));
}

std::string Log() {
  std::string dir = zhk::registry::NodeRoot() + "/log";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string log = dir + "/xcopy.log";
  int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return "";
  close(fd);
  return log;
}

}  // namespace

int main(int argc, char** argv) {
  zhk::GuardStandardStreams("xcopy");
  bool e = false, h = false, k = false;
  std::string drives[2];
  int count = 0;
  if (zhk::AnswerHelp(argc, argv, kUsage)) return 0;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (!word.empty() && word[0] == '/') {
      // One or more switches of one letter each: "/E/H/K", "/e", ...
      for (size_t at = 0; at < word.size(); at += 2) {
        if (word[at] != '/' || at + 1 >= word.size() || (at + 2 < word.size() && word[at + 2] != '/')) {
          return Usage(("the switch " + word + " is not taken").c_str());
        }
        switch (word[at + 1]) {
          case 'E': case 'e': e = true; break;
          case 'H': case 'h': h = true; break;
          case 'K': case 'k': k = true; break;
          default: return Usage(("the switch " + word.substr(at, 2) + " is not taken").c_str());
        }
      }
    } else if (count < 2) {
      drives[count++] = word;
    } else {
      return Usage("too many drives");
    }
  }
  if (!e || !h || !k) return Usage("the switches /E, /H and /K are all needed");
  if (count != 2) return Usage("a source and a target drive are needed");
  WCHAR from = DriveOf(drives[0]), to = DriveOf(drives[1]);
  if (!from || !to) return Usage("a drive is \"X:\" or \"X:\\\"");
  if (from == to) return Usage("the source and the target are the same drive");
  std::u16string source_drive = {from, u':'}, target_drive = {to, u':'};
  std::string source_name = zhk::ToUtf8(source_drive), target_name = zhk::ToUtf8(target_drive);

  Volume source, target;
  VolumeImage source_image, target_image;
  ULONGLONG source_length = 0, target_length = 0;
  if (DWORD err = source.Open(source_drive, false)) return Failed(kUsageOrVolume, "the source " + source_name + " cannot be opened", err);
  if (DWORD err = source.Length(&source_length)) return Failed(kUsageOrVolume, "the source " + source_name + " cannot be read", err);
  if (DWORD err = source_image.Create(source_length)) return Failed(kUsageOrVolume, "no room for the source's image", err);
  if (DWORD err = source_image.CopyFrom(&source)) return Failed(kUsageOrVolume, "the source " + source_name + " cannot be read", err);
  if (DWORD err = target.Open(target_drive, true)) return Failed(kUsageOrVolume, "the target " + target_name + " cannot be opened", err);
  if (DWORD err = target.LockAndDismount()) return Failed(kUsageOrVolume, "the target " + target_name + " is in use", err);
  if (DWORD err = target.Length(&target_length)) return Failed(kUsageOrVolume, "the target " + target_name + " cannot be read", err);
  if (DWORD err = target_image.Create(target_length)) return Failed(kUsageOrVolume, "no room for the target's image", err);
  if (DWORD err = target_image.CopyFrom(&target)) return Failed(kUsageOrVolume, "the target " + target_name + " cannot be read", err);

  std::string why;
  if (DWORD err = zhk::win32::xcopy::CopyTree(source_image.path(), target_image.path(), Log(), &why)) {
    int code = err == ERROR_UNRECOGNIZED_VOLUME ? kUsageOrVolume : kCopyFailed;
    return Failed(code, "nothing was copied to " + target_name + ": " + why, err);
  }
  ULONGLONG written = 0;
  if (DWORD err = target_image.WriteChangesTo(&target, &written)) {
    return Failed(kCopyFailed, "the copy cannot be written to " + target_name, err);
  }
  if (DWORD err = target.Flush()) return Failed(kCopyFailed, "the copy cannot be written to " + target_name, err);
  return 0;
}
