#include "ntfs_entry.h"

// The library's headers define names that the platform's headers also define: none of those here.
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <vector>

#define HAVE_SYS_TYPES_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_STDARG_H 1
extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/volume.h>
}

namespace zhk::win32::xcopy::testing {

bool MakeRootEntry(const std::string& image, const std::u16string& name, bool folder, const std::string& content) {
  ntfs_volume* vol = ntfs_mount(image.c_str(), NTFS_MNT_NONE);
  if (!vol) return false;
  bool ok = false;
  ntfs_inode* root = ntfs_inode_open(vol, FILE_root);
  std::vector<ntfschar> text;
  for (char16_t c : name) text.push_back(cpu_to_le16(uint16_t(c)));
  const mode_t type = folder ? S_IFDIR : S_IFREG;
  ntfs_inode* ni = root ? ntfs_create(root, const_cpu_to_le32(0), text.data(), u8(text.size()), type) : nullptr;
  // The folder first, then what was made in it, as the library's own tools close them.
  if (root) ntfs_inode_close(root);
  if (ni) {
    ok = true;
    if (!folder) {
      ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
      ok = na && ntfs_attr_pwrite(na, 0, s64(content.size()), content.data()) == s64(content.size());
      if (na) ntfs_attr_close(na);
    }
    ntfs_inode_close(ni);
  }
  return ntfs_umount(vol, FALSE) == 0 && ok;
}

}  // namespace zhk::win32::xcopy::testing
