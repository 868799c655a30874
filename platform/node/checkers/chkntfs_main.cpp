// chkntfs: tells whether a volume's file system is marked dirty (was not cleanly unmounted), so that
// whoever started it knows to run chkdsk /f on it.
//
//   chkntfs X:        exit 0 clean, 1 dirty, 3 when the volume cannot be read
//
// The dirty flag is the one of the FAT boot sector (bit 0 of the byte after the drive number in the
// extended parameter block: what the file system sets while mounted and fsck.fat clears). For a
// volume of another file system (NTFS, or none known here) the dirty state cannot be told: it says so
// and answers 0, so that a start-up check goes on with the volume as it is.
//
// The volume is read through its DOS device "\\.\X:" of the node (ZHK_NODE_ROOT), read-only.
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/usage.h"
#include "base/strings.h"
#include "win32/errors.h"
#include "win32/volume.h"

namespace {

constexpr int kClean = 0, kDirty = 1, kFailed = 3;

const char kUsage[] =
    "usage: chkntfs X:\n"
    "Exit 0 when the volume is clean, 1 when it is dirty, 3 when it cannot be read (a wrong command line too).\n";

int Usage(const std::string& what) {
  zhk::UsageError("chkntfs", what);
  return kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  zhk::GuardStandardStreams("chkntfs");
  if (zhk::AnswerHelp(argc, argv, kUsage)) return 0;
  if (argc != 2) return Usage("one drive X: is needed");
  std::u16string drive = zhk::FromUtf8(argv[1]);
  WCHAR letter = zhk::win32::DriveLetterOf(drive);
  if (!letter || drive.size() != 2) return Usage(std::string("not a drive: ") + argv[1]);
  zhk::win32::Volume volume;
  std::uint8_t sector[512];
  DWORD e = volume.Open(drive, false);
  if (!e) e = volume.Read(0, sector, sizeof sector);
  if (e) {
    std::printf("Cannot open volume %c: for checking (error %u).\n", char(letter), e);
    return kFailed;
  }
  zhk::win32::BootSector boot;
  if (!zhk::win32::ParseBootSector(sector, sizeof sector, &boot)) {
    std::printf("The file system of %c: is not one chkntfs knows; its dirty state cannot be told. %c: is not checked.\n",
                char(letter), char(letter));
    return kClean;
  }
  std::printf("The type of the file system is %s.\n", zhk::ToUtf8(boot.file_system).c_str());
  if (boot.kind == zhk::win32::BootSector::Kind::kNtfs) {
    std::printf("chkntfs cannot tell the dirty state of this file system. %c: is not checked.\n", char(letter));
    return kClean;
  }
  if (boot.dirty) {
    std::printf("%c: is dirty. You may use the /f option of chkdsk to correct the disk.\n", char(letter));
    return kDirty;
  }
  std::printf("%c: is not dirty.\n", char(letter));
  return kClean;
}
