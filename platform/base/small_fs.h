// For tests of what runs out of room: a small tmpfs mounted at a folder (made when missing), filled
// with a plain file on demand, and unmounted (lazily: a node still writing there lets go later) when
// the object goes. Needs root; Mounted() is false where no tmpfs can be mounted, and Why() then says
// so.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace zhk::testing {

class SmallFileSystem {
 public:
  // `options` are tmpfs's: "size=1m,mode=0755".
  SmallFileSystem(std::string dir, const std::string& options) : dir_(std::move(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (::mount("zhk-small-fs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_ = std::string("a tmpfs cannot be mounted here: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }
  // The plain file that fills it.
  std::string FillPath() const { return dir_ + "/fill"; }

  // Writes the fill file until the file system is full.
  void Fill() const {
    int fd = ::open(FillPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::vector<char> block(4096, 'x');
    while (::write(fd, block.data(), block.size()) == ssize_t(block.size())) {
    }
    ::close(fd);
  }
  // Room again.
  void Unfill() const { ::unlink(FillPath().c_str()); }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace zhk::testing
