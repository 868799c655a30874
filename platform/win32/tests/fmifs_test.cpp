// The format library "fmifs.dll", loaded as programs load it: what it refuses before it touches a
// volume, told once through the callback's outcome with the reason in the thread's last error.
// (Formatting a real volume is tested end to end with the management service.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/winerror.h"
#include "win32/errors.h"
#include "win32/fmifs/fmifs.h"
#include "win32/module.h"

namespace {

struct Heard {
  int done = 0;
  bool succeeded = true;
  std::vector<ULONG> progress;
};
thread_local Heard* t_heard = nullptr;

BOOLEAN Listen(FMIFS_CALLBACK_COMMAND command, ULONG, void* info) {
  if (command == FMIFS_DONE) {
    ++t_heard->done;
    t_heard->succeeded = *static_cast<BOOLEAN*>(info) != 0;
  } else if (command == FMIFS_PROGRESS) {
    t_heard->progress.push_back(*static_cast<ULONG*>(info));
  }
  return TRUE;
}

TEST(FormatLibrary, RefusesWhatItCannotFormatAndTellsWhyOnce) {
  setenv("ZHK_MODULE_DIR", ZHK_FMIFS_MODULE_DIR, 1);
  HMODULE library = LoadLibraryW(u"FMIFS.DLL");
  ASSERT_NE(library, nullptr) << GetLastError();
  auto format = reinterpret_cast<PFMIFS_FORMAT>(GetProcAddress(library, "Format"));
  ASSERT_NE(format, nullptr);
  const struct {
    const char* what;
    const WCHAR* drive;
    ULONG media;
    const WCHAR* file_system;
    DWORD error;  // 0: any failure
  } rows[] = {
      {"no drive", nullptr, FMIFS_FIXED_MEDIA, u"FAT", ERROR_INVALID_PARAMETER},
      {"not a letter", u"1:", FMIFS_FIXED_MEDIA, u"FAT", ERROR_INVALID_PARAMETER},
      {"a path after the letter", u"Q:\\x", FMIFS_FIXED_MEDIA, u"NTFS", ERROR_INVALID_PARAMETER},
      {"a file system it does not make", u"Q:", FMIFS_FIXED_MEDIA, u"HPFS", ERROR_INVALID_PARAMETER},
      {"no file system", u"Q:", FMIFS_FIXED_MEDIA, nullptr, ERROR_INVALID_PARAMETER},
      {"removable media", u"Q:", 11, u"fat", ERROR_INVALID_PARAMETER},
      {"no such volume", u"Q:\\", FMIFS_FIXED_MEDIA, u"ntfs", 0},
  };
  for (const auto& r : rows) {
    Heard heard;
    t_heard = &heard;
    SetLastError(ERROR_SUCCESS);
    format(r.drive, r.media, r.file_system, u"Label", FALSE, Listen);
    DWORD error = GetLastError();
    t_heard = nullptr;
    EXPECT_EQ(heard.done, 1) << r.what;
    EXPECT_FALSE(heard.succeeded) << r.what;
    if (r.error) {
      EXPECT_EQ(error, r.error) << r.what;
    } else {
      EXPECT_NE(error, DWORD(ERROR_SUCCESS)) << r.what;
    }
  }
  // Without a callback it fails just the same, with nobody to tell.
  SetLastError(ERROR_SUCCESS);
  format(u"1:", FMIFS_FIXED_MEDIA, u"FAT", nullptr, TRUE, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(FreeLibrary(library));
  unsetenv("ZHK_MODULE_DIR");
}

}  // namespace
