// The file copy behind the platform's xcopy: the whole tree of one volume's file system copied onto
// another's, working on image files of the two volumes (the program copies the volumes into images
// and writes the changed target back). Every folder and file is copied, hidden and system ones
// included, each with its attributes (read-only, hidden, system, archive); empty folders too. What the
// target holds already stays, except files of the same name, which are replaced.
//
// FAT is read and written with mtools (mcopy, mmd, mattrib), NTFS with the ntfs-3g library, both in
// user space: nothing is mounted. The tree goes through a staging folder in /tmp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/types.h"
#include "win32/xcopy/ntfs_tree.h"

namespace zhk::win32::xcopy {

// Copies the tree of the file system in `source` onto the one in `target` (both image files); the
// tools' output goes to `log` (appended). ERROR_SUCCESS, or the error with *why:
// ERROR_UNRECOGNIZED_VOLUME for an image of no file system known here, ERROR_DISK_FULL when the
// target has no room, ERROR_GEN_FAILURE when a tool or the library failed. On failure the target
// image may hold part of the tree: the caller writes it back only on success.
DWORD CopyTree(const std::string& source, const std::string& target, const std::string& log, std::string* why);

}  // namespace zhk::win32::xcopy
