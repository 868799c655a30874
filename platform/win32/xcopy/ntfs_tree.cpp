/*
 * Copies a tree between an NTFS image and a staging folder in two separate passes. Read walks the
 * image from its root, staging each file's unnamed data stream and recording path, kind and
 * attributes; Write replays such a list onto another image, creating what is absent and replacing
 * the content of files already there. The entry list links the passes, and its order matters,
 * since a folder has to precede what it holds. Small owning types close inodes and volumes on
 * every early return, and inodes must be closed before their volume is unmounted.
 */
#include "win32/xcopy/ntfs_tree.h"

// The library's headers define names (BOOL, DELETE, GENERIC_READ...) that the platform's headers also
// define: this file includes none of the platform's.
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

// The library's headers test these macros to choose which system headers they include, so they
// must be defined before the block below.
#define HAVE_SYS_TYPES_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_STDARG_H 1
extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/security.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}

namespace zhk::win32::xcopy::ntfs {
namespace {

// Flags outside this mask, such as compressed (0x800), describe storage on the source and are not
// carried over: 0x821 becomes 0x21.
constexpr uint32_t kKept = kReadOnly | kHidden | kSystem | kArchive;

Result Fail(std::string* why, Result result, const std::string& text) {
  if (why) *why = text;
  return result;
}


// Owns the mounted volume. The destructor serves early returns and drops the unmount result; a
// writer that needs to know its data arrived calls Unmount, which requires a mounted volume.
class NtfsVolume {
 public:
  ~NtfsVolume() {
    if (vol_) ntfs_umount(vol_, TRUE);
  }
  bool Mount(const std::string& image, bool write) {
    vol_ = ntfs_mount(image.c_str(), write ? NTFS_MNT_NONE : NTFS_MNT_RDONLY);
    return vol_ != nullptr;
  }
  // Unmounts, flushing; false when that fails.
  bool Unmount() {
    ntfs_volume* v = vol_;
    // Cleared before the unmount so that the destructor does not unmount a second time, even when
    // this one fails.
    vol_ = nullptr;
    return ntfs_umount(v, FALSE) == 0;
  }
  ntfs_volume* get() const { return vol_; }

 private:
  ntfs_volume* vol_ = nullptr;
};

struct Inode {
  ntfs_inode* ni = nullptr;
  explicit Inode(ntfs_inode* n = nullptr) : ni(n) {}
  Inode(const Inode&) = delete;
  Inode& operator=(const Inode&) = delete;
  ~Inode() {
    if (ni) ntfs_inode_close(ni);
  }
};

struct NtfsName {
  std::string name;
  MFT_REF mref;
  unsigned type;
};

struct Listing {
  std::vector<NtfsName> names;
  bool refused = false;      // a name that is no file name here was met
  std::string refused_name;  // that name up to its first NUL
};

// Called by ntfs_readdir for each name; a nonzero return ends the listing. It just gathers names,
// so files are opened and subfolders entered after the directory walk is over. DOS names are
// skipped because they are short aliases of files that are also listed under their long names.
int Collect(void* context, const ntfschar* name, const int length, const int name_type, const s64, const MFT_REF mref,
            const unsigned dt_type) {
  if (name_type == FILE_NAME_DOS) return 0;
  auto* listing = static_cast<Listing*>(context);
  // The volume's records may hold any 16-bit unit in a name: one with '/' or NUL would be another path
  // (or a shorter name) once staged, so the whole copy stops at it.
  bool file_name = length > 0;
  for (int i = 0; i < length && file_name; ++i) {
    const uint16_t c = le16_to_cpu(name[i]);
    file_name = c != '/' && c != 0;
  }
  char* text = nullptr;
  // With a null output pointer the library allocates the text, which is freed below. A failed
  // conversion leaves `refused` unset, so ReadFolder reports the folder as unreadable.
  if (ntfs_ucstombs(name, length, &text, 0) < 0) return -1;
  std::string n = text;
  free(text);
  if (!file_name) {
    listing->refused = true;
    listing->refused_name = n;
    return -1;
  }
  // MREF strips the sequence number from the reference. Records below FILE_first_user are the file
  // system's own; skipping such a folder also leaves out everything under it.
  if (n == "." || n == ".." || MREF(mref) < FILE_first_user) return 0;
  listing->names.push_back({n, mref, dt_type});
  return 0;
}

uint32_t NtfsAttributes(ntfs_inode* ni) { return le32_to_cpu(ni->flags) & kKept; }

Result ReadFolder(ntfs_volume* vol, ntfs_inode* dir, const std::string& prefix, const std::string& staging,
                     std::vector<TreeEntry>* entries, std::string* why) {
  Listing listing;
  s64 pos = 0;
  if (ntfs_readdir(dir, &pos, &listing, Collect) != 0) {
    if (listing.refused) {
      const std::string shown = prefix.empty() ? listing.refused_name : prefix + "/" + listing.refused_name;
      return Fail(why, kFailed, "the source holds \"" + shown + "\", which is not a file name here");
    }
    return Fail(why, kFailed, "the source folder \"" + prefix + "\" cannot be read");
  }
  for (const NtfsName& n : listing.names) {
    std::string path = prefix.empty() ? n.name : prefix + "/" + n.name;
    Inode ni(ntfs_inode_open(vol, MREF(n.mref)));
    if (!ni.ni) return Fail(why, kFailed, "\"" + path + "\" cannot be opened on the source");
    bool folder = n.type == NTFS_DT_DIR;
    // Recorded before the recursion, so a parent always precedes its children: "a", then "a/b".
    entries->push_back({path, folder, NtfsAttributes(ni.ni)});
    std::string local = staging + "/" + path;
    if (folder) {
      if (mkdir(local.c_str(), 0700) != 0) return Fail(why, kFailed, "no room in the staging folder");
      if (Result r = ReadFolder(vol, ni.ni, path, staging, entries, why); r != kOk) return r;
      continue;
    }
    std::ofstream out(local, std::ios::binary);
    ntfs_attr* na = ntfs_attr_open(ni.ni, AT_DATA, AT_UNNAMED, 0);
    if (na) {
      std::vector<char> buffer(1 << 20);
      // Advances by what was really read, so a short read just takes another turn; 2.5 MiB takes
      // at least three. Zero bytes before data_size counts as a failure.
      for (s64 at = 0; at < na->data_size;) {
        s64 n = ntfs_attr_pread(na, at, std::min<s64>(s64(buffer.size()), na->data_size - at), buffer.data());
        if (n <= 0) {
          ntfs_attr_close(na);
          return Fail(why, kFailed, "\"" + path + "\" cannot be read on the source");
        }
        out.write(buffer.data(), n);
        at += n;
      }
      ntfs_attr_close(na);
    }
    // A failed write leaves the stream in a failed state, so this one check covers the whole loop
    // above.
    if (!out.flush()) return Fail(why, kFailed, "no room in the staging folder");
  }
  return kOk;
}

}  // namespace

Result Read(const std::string& image, const std::string& staging, std::vector<TreeEntry>* entries,
               std::string* why) {
  NtfsVolume vol;
  if (!vol.Mount(image, false)) return Fail(why, kFailed, "the source NTFS volume cannot be opened");
  // Declared after the volume and therefore closed before it is unmounted.
  Inode root(ntfs_inode_open(vol.get(), FILE_root));
  if (!root.ni) return Fail(why, kFailed, "the source volume's root cannot be opened");
  return ReadFolder(vol.get(), root.ni, "", staging, entries, why);
}

// The name as the library's characters; empty on failure. Freed by the caller.
struct Ucs {
  ntfschar* text = nullptr;
  int length = -1;
  explicit Ucs(const std::string& name) { length = ntfs_mbstoucs(name.c_str(), &text); }
  ~Ucs() { free(text); }
};

Result Write(const std::string& image, const std::string& staging, const std::vector<TreeEntry>& entries,
                std::string* why) {
  NtfsVolume vol;
  if (!vol.Mount(image, true)) return Fail(why, kFailed, "the target NTFS volume cannot be opened");
  for (const TreeEntry& e : entries) {
    std::string path = "/" + e.path;
    // "/a/b.txt" splits into "/a" and "b.txt"; for "/b.txt" the slash is at 0 and the parent is
    // the root.
    size_t slash = path.rfind('/');
    std::string parent_path = slash == 0 ? "/" : path.substr(0, slash);
    std::string name = path.substr(slash + 1);
    Inode ni(ntfs_pathname_to_inode(vol.get(), nullptr, path.c_str()));
    if (ni.ni) {
      bool is_folder = (ni.ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0;
      if (is_folder != e.folder) {
        return Fail(why, kFailed, "\"" + e.path + "\" is a " + (is_folder ? "folder" : "file") +
                                                 " on the target");
      }
    } else {
      // This scope ends before that of `ni`, so the parent folder is closed before the entry made
      // in it.
      Inode parent(ntfs_pathname_to_inode(vol.get(), nullptr, parent_path.c_str()));
      Ucs uname(name);
      // The length counts 16-bit units. It is passed on as a u8, where 256 would wrap to 0.
      if (!parent.ni || uname.length <= 0 || uname.length > 255) {
        return Fail(why, kFailed, "\"" + e.path + "\" cannot be made on the target");
      }
      ni.ni = ntfs_create(parent.ni, const_cpu_to_le32(0), uname.text, u8(uname.length), e.folder ? S_IFDIR : S_IFREG);
      if (!ni.ni) {
        if (errno == ENOSPC) return Fail(why, kFull, "the target volume is full at \"" + e.path + "\"");
        return Fail(why, kFailed, "\"" + e.path + "\" cannot be made on the target");
      }
    }
    if (!e.folder) {
      ntfs_attr* na = ntfs_attr_open(ni.ni, AT_DATA, AT_UNNAMED, 0);
      if (!na) return Fail(why, kFailed, "\"" + e.path + "\" cannot be written on the target");
      Result error = kOk;
      // Emptied first, so a shorter new file keeps no tail of the old one.
      if (ntfs_attr_truncate(na, 0) != 0) error = kFailed;
      std::ifstream in(staging + "/" + e.path, std::ios::binary);
      std::vector<char> buffer(1 << 20);
      s64 at = 0;
      while (!error && in) {
        in.read(buffer.data(), std::streamsize(buffer.size()));
        s64 n = in.gcount();
        if (n <= 0) break;
        // Reset so that an ENOSPC left by an earlier call is not taken for this write's error. A
        // short write counts as a full volume too: 1024 of 4096 bytes gives kFull, while a
        // negative result with another errno gives kFailed.
        errno = 0;
        s64 written = ntfs_attr_pwrite(na, at, n, buffer.data());
        if (written != n) error = errno == ENOSPC || written >= 0 ? kFull : kFailed;
        at += n;
      }
      ntfs_attr_close(na);
      if (error == kFull) return Fail(why, error, "the target volume is full at \"" + e.path + "\"");
      if (error) return Fail(why, error, "\"" + e.path + "\" cannot be written on the target");
    }
    // NTFS keeps the flags little-endian, the reverse of the conversion done when reading. Entries
    // that already existed get them as well.
    le32 attributes = cpu_to_le32(e.attributes);
    if (ntfs_set_ntfs_attrib(ni.ni, reinterpret_cast<const char*>(&attributes), sizeof attributes, 0) != 0) {
      return Fail(why, kFailed, "the attributes of \"" + e.path + "\" cannot be set on the target");
    }
  }
  // Each inode was closed at the end of its loop turn, so nothing is open here. Flushing can still
  // fail, and only this explicit call reports it.
  if (!vol.Unmount()) return Fail(why, kFailed, "the target NTFS volume cannot be written");
  return kOk;
}

}  // namespace zhk::win32::xcopy::ntfs
