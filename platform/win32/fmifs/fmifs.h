// The file-system format library: a module loaded at run time as "fmifs.dll" (libfmifs.so in the
// module folder) whose entry point "Format" builds a file system on a volume named by its drive.
//
// Format(drive_root, media_type, file_system, label, quick, callback):
//   - drive_root "X:" (a trailing '\' is allowed) names the volume through its DOS device; the volume
//     is opened for reading and writing, locked and dismounted (a device that answers no volume
//     controls has no file system to dismount and is formatted as it is; a lock refused because the
//     volume is in use fails the format), and unlocked again at the end;
//   - file_system "FAT" or "NTFS" (either case): the file system is built by mkfs.fat or mkntfs
//     (started with an argument vector, found only in the system's program folders) in a sparse
//     temporary file of the volume's length, whose data is then written to the volume; a full format
//     (quick FALSE) writes the whole volume, a quick one only the file's data extents;
//   - label: the volume label, handed to the tool as the value of its label option and cut to what
//     the file system holds (11 characters for FAT, 32 for NTFS); empty or NULL for none;
//   - media_type: FMIFS_FIXED_MEDIA; the platform's volumes are all fixed disks.
// The callback hears FMIFS_PROGRESS with the percentage done (a ULONG*) as the work goes on; answering
// FALSE cancels the format. It hears FMIFS_DONE once at the end, with a BOOLEAN* that is TRUE when
// the volume holds the new file system; on FALSE the thread's last error tells why (the Win32 error
// of the step that failed, ERROR_INVALID_PARAMETER for arguments it does not take,
// ERROR_OPERATION_ABORTED when cancelled, or ERROR_GEN_FAILURE when the tool failed; the tool's output goes to the node's
// log/format.log).
#pragma once

#include "base/types.h"

enum FMIFS_CALLBACK_COMMAND : ULONG {
  FMIFS_PROGRESS = 0,
  FMIFS_DONE = 1,
};

using PFMIFSCALLBACK = BOOLEAN (*)(FMIFS_CALLBACK_COMMAND command, ULONG sub_action, void* action_info);

constexpr ULONG FMIFS_FIXED_MEDIA = 12;

extern "C" __attribute__((visibility("default"))) void Format(const WCHAR* drive_root, ULONG media_type,
                                                              const WCHAR* file_system, const WCHAR* label,
                                                              BOOLEAN quick, PFMIFSCALLBACK callback);
using PFMIFS_FORMAT = decltype(&Format);
