// chkdsk: checks a volume's FAT file system with fsck.fat and, with /f, repairs it.
//
//   chkdsk [/f] X:    exit 0 no problems found, 1 problems found and repaired (/f),
//                     2 problems found and not repaired (no /f), 3 the check failed
//
// The volume is reached as the format library reaches it (win32/volume.h): through its DOS device
// "\\.\X:" of the node (ZHK_NODE_ROOT); with /f it is locked and dismounted for the whole check (a
// volume in use fails it). Its data is copied into a sparse file, fsck.fat checks the copy (-n, or -a
// with /f), and after a repair the copy is checked again: only a copy that then checks clean is
// written back, and only the chunks that changed. A repair that does not leave the file system clean
// writes nothing and fails. fsck.fat's own report goes to standard output.
//
// Only FAT volumes are checked; any other file system fails the check (exit 3) with the reason.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/usage.h"
#include "base/strings.h"
#include "win32/errors.h"
#include "win32/volume.h"

namespace {

constexpr int kClean = 0, kRepaired = 1, kNotRepaired = 2, kFailed = 3;

const char kUsage[] =
    "usage: chkdsk [/f] X:\n"
    "Exit 0 when no problems were found, 1 when they were repaired (/f), 2 when found and not repaired,\n"
    "3 when the check failed (a wrong command line too).\n";

int Usage(const std::string& what) {
  zhk::UsageError("chkdsk", what);
  return kFailed;
}

int Failed(WCHAR letter, const char* what, DWORD error) {
  std::printf("The check of %c: failed: %s (error %u).\n", char(letter), what, error);
  return kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  zhk::GuardStandardStreams("chkdsk");
  if (zhk::AnswerHelp(argc, argv, kUsage)) return 0;
  bool fix = false;
  std::u16string drive;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "/f" || a == "/F") {
      fix = true;
    } else if (drive.empty() && a[0] != '/') {
      drive = zhk::FromUtf8(a);
    } else {
      return Usage("unknown argument " + a);
    }
  }
  WCHAR letter = zhk::win32::DriveLetterOf(drive);
  if (!letter || drive.size() != 2) return Usage("a drive X: is needed");

  std::string fsck = zhk::win32::FindSystemTool("fsck.fat");
  if (fsck.empty()) return Failed(letter, "fsck.fat is not installed", ERROR_FILE_NOT_FOUND);
  zhk::win32::Volume volume;
  if (DWORD e = volume.Open(drive, fix)) return Failed(letter, "cannot open the volume", e);
  if (fix) {
    if (DWORD e = volume.LockAndDismount()) return Failed(letter, "cannot lock the volume", e);
  }
  std::uint8_t sector[512];
  if (DWORD e = volume.Read(0, sector, sizeof sector)) return Failed(letter, "cannot read the volume", e);
  zhk::win32::BootSector boot;
  if (!zhk::win32::ParseBootSector(sector, sizeof sector, &boot) || boot.kind == zhk::win32::BootSector::Kind::kNtfs) {
    std::printf("The file system of %c: cannot be checked here (%s).\n", char(letter),
                boot.file_system.empty() ? "not one chkdsk knows" : zhk::ToUtf8(boot.file_system).c_str());
    return kFailed;
  }
  std::printf("The type of the file system is %s.\n", zhk::ToUtf8(boot.file_system).c_str());
  std::fflush(stdout);

  ULONGLONG length = 0;
  if (DWORD e = volume.Length(&length)) return Failed(letter, "cannot tell the volume's length", e);
  zhk::win32::VolumeImage image;
  if (DWORD e = image.Create(length)) return Failed(letter, "cannot make the working copy", e);
  if (DWORD e = image.CopyFrom(&volume)) return Failed(letter, "cannot copy the volume", e);

  std::u16string path = zhk::FromUtf8(image.path());
  int found = zhk::win32::RunTool(fsck, {fix ? u"-a" : u"-n", path});
  std::fflush(stdout);
  if (found == 0) {
    std::printf("chkdsk found no problems on %c:.\n", char(letter));
    return kClean;
  }
  if (found != 1) return Failed(letter, "fsck.fat could not check the file system", DWORD(found < 0 ? ERROR_GEN_FAILURE : found));
  if (!fix) {
    std::printf("chkdsk found problems on %c:; run chkdsk /f to repair them.\n", char(letter));
    return kNotRepaired;
  }
  // The repaired copy must now check clean before anything is written back.
  if (zhk::win32::RunTool(fsck, {u"-n", path}, "/dev/null") != 0)
    return Failed(letter, "the repair did not leave the file system clean; nothing was written", ERROR_GEN_FAILURE);
  ULONGLONG written = 0;
  if (DWORD e = image.WriteChangesTo(&volume, &written)) return Failed(letter, "cannot write the repair back", e);
  std::printf("chkdsk repaired the file system on %c: (%llu bytes written).\n", char(letter),
              static_cast<unsigned long long>(written));
  return kRepaired;
}
