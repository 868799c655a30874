// The NTFS side of the tree copy, through the ntfs-3g library on an image file (nothing is mounted
// in the system): the tree of a volume read into a staging folder, and a staged tree written onto a
// volume.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zhk::win32::xcopy {

// Attributes of a file or folder as the file systems keep them.
constexpr uint32_t kReadOnly = 0x01, kHidden = 0x02, kSystem = 0x04, kArchive = 0x20;

struct TreeEntry {
  std::string path;  // below the root, '/' between names
  bool folder = false;
  uint32_t attributes = 0;
};

namespace ntfs {

enum Result { kOk, kFailed, kFull };

// Every folder and file below the root (the file system's own files left out), folders before what
// they hold, into `staging`.
Result Read(const std::string& image, const std::string& staging, std::vector<TreeEntry>* entries, std::string* why);
// Makes or replaces each entry (in order) from `staging`, with its attributes.
Result Write(const std::string& image, const std::string& staging, const std::vector<TreeEntry>& entries,
             std::string* why);

}  // namespace ntfs
}  // namespace zhk::win32::xcopy
