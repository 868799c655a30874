// Files of the system root: host files behind kernel handles.
#include "kernel/zw_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/strings.h"
#include "kernel/handles.h"
#include "kernel/ke.h"

namespace zhk::kernel::internal {
namespace {

// Opens host files under a root folder for kernel-style names and serves reads, writes, size and
// position requests on the resulting handles. IsSystemRootName has to accept a name before
// CreateSystemRootFile gets it; that function splits the name, walks the folders, opens the file
// and puts a SystemFile in the handle table. The Zw functions then turn the handle back into that
// object through FileOf, and both transfer directions share one routine. State between calls lives
// in the SystemFile: access rights and modes fixed at open, and a position guarded by its mutex.
// Host errors become NTSTATUS values, which go both into the status block and back to the caller.
constexpr std::u16string_view kPrefix = u"\\SystemRoot\\";
constexpr ULONG kSector = 512;

// An open host file. The position is the handle's, as a synchronous file object's is.
struct SystemFile final : HandleObject {
  // Takes ownership of the descriptor: it is closed when the last reference to the object goes,
  // not necessarily at the moment a handle is closed.
  explicit SystemFile(int f) : fd(f) {}
  ~SystemFile() override { ::close(fd); }
  const char* KindName() const override { return "File"; }
  int fd;
  // The four flags are set before the handle is inserted and not changed afterwards, so they are
  // read without the mutex.
  bool read = false;
  bool write = false;
  bool unbuffered = false;
  bool write_through = false;
  std::mutex mutex;  // guards position
  ULONGLONG position = 0;
};

// Several host errors share one status. ELOOP counts as denied access because that is how an open
// with O_NOFOLLOW reports a link as the last component.
NTSTATUS StatusFromErrno(int e) {
  switch (e) {
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
    case EACCES: case EPERM: case ELOOP: case EISDIR: return STATUS_ACCESS_DENIED;
    case ENOTDIR: return STATUS_OBJECT_PATH_NOT_FOUND;
    case ENOSPC: case EDQUOT: case EFBIG: return STATUS_DISK_FULL;
    case ENOMEM: return STATUS_INSUFFICIENT_RESOURCES;
    case ENAMETOOLONG: return STATUS_OBJECT_NAME_INVALID;
    default: return STATUS_IO_DEVICE_ERROR;
  }
}

// Fills in both fields, so a failed open leaves no old Information value behind. The status block
// must not be null.
NTSTATUS Fail(PIO_STATUS_BLOCK io_status, NTSTATUS status) {
  io_status->Status = status;
  io_status->Information = 0;
  return status;
}

// The components of the name below "\SystemRoot\", or false when one is empty, "." or "..", or
// holds a character a host name cannot (NUL or '/').
bool Components(PCUNICODE_STRING name, std::vector<std::string>* out) {
  // Length is in bytes, hence the division by two. The name must be longer than the prefix, as
  // IsSystemRootName ensures, or the unsigned subtraction would wrap. "\SystemRoot\a\b.sys" leaves
  // "a\b.sys", which yields the parts "a" and "b.sys"; a trailing backslash leaves an empty part
  // and fails.
  std::u16string_view rest(name->Buffer + kPrefix.size(), name->Length / 2 - kPrefix.size());
  for (;;) {
    size_t end = rest.find(u'\\');
    std::u16string_view part = rest.substr(0, end);
    // The explicit count of 2 makes the NUL part of the searched set; without it the set would end
    // at the slash.
    if (part.empty() || part == u"." || part == u".." || part.find_first_of(u"/\0", 0, 2) != part.npos) return false;
    out->push_back(ToUtf8(part));
    if (end == rest.npos) return true;
    rest.remove_prefix(end + 1);
  }
}

// Tells a handle that is not open from one that names another kind of object. The returned pointer
// keeps the file, and so its descriptor, alive if another thread closes the handle during the
// call.
std::shared_ptr<SystemFile> FileOf(HANDLE handle, NTSTATUS* status) {
  auto found = ReferenceHandle(handle);
  if (!found) {
    *status = STATUS_INVALID_HANDLE;
    return nullptr;
  }
  auto file = std::dynamic_pointer_cast<SystemFile>(found);
  *status = file ? STATUS_SUCCESS : STATUS_OBJECT_TYPE_MISMATCH;
  return file;
}

// The offset of a transfer: the given one, or the handle's position (which then moves on).
NTSTATUS Transfer(HANDLE handle, PIO_STATUS_BLOCK io_status, PVOID buffer, ULONG length, PLARGE_INTEGER byte_offset,
                  HANDLE event, PVOID apc_routine, PULONG key, bool write) {
  // Checked first, because the later errors are reported through the status block.
  if (!io_status) return STATUS_INVALID_PARAMETER;
  io_status->Information = 0;
  NTSTATUS status;
  auto file = FileOf(handle, &status);
  if (!file) return io_status->Status = status;
  // The transfer finishes before the call returns, so an event, an APC or a key is refused rather
  // than ignored. A null buffer is accepted only for a length of zero.
  if (event || apc_routine || key || (length && !buffer) ||
      (byte_offset && byte_offset->QuadPart < 0)) {
    return io_status->Status = STATUS_INVALID_PARAMETER;
  }
  if (write ? !file->write : !file->read) return io_status->Status = STATUS_ACCESS_DENIED;
  // Locked only when the handle's position is used, and then held until return, so that two such
  // transfers cannot start from the same position. A transfer with its own offset neither takes
  // the lock nor moves the position.
  std::unique_lock<std::mutex> position_lock(file->mutex, std::defer_lock);
  ULONGLONG offset;
  if (byte_offset) {
    offset = ULONGLONG(byte_offset->QuadPart);
  } else {
    position_lock.lock();
    offset = file->position;
  }
  // With unbuffered access, offset 1024 and length 512 pass, while offset 1024 and length 100
  // fail.
  if (file->unbuffered && (offset % kSector || length % kSector)) return io_status->Status = STATUS_INVALID_PARAMETER;
  if (!write) {
    struct stat st {};
    if (fstat(file->fd, &st) != 0) return io_status->Status = StatusFromErrno(errno);
    // A read that starts at or past the end fails, but one that only runs past it is cut short. In
    // a file of 1000 bytes, 200 bytes asked for at offset 900 succeed with Information 100; a
    // length of zero succeeds anywhere.
    if (offset >= ULONGLONG(st.st_size) && length) return io_status->Status = STATUS_END_OF_FILE;
  }
  auto* p = static_cast<UCHAR*>(buffer);
  ULONG done = 0;
  while (done < length) {
    // The host may transfer less than asked, so the loop goes on from what is done. The offset is
    // passed explicitly, which leaves the descriptor's own file offset unused.
    ssize_t n = write ? pwrite(file->fd, p + done, length - done, off_t(offset + done))
                      : pread(file->fd, p + done, length - done, off_t(offset + done));
    // A signal interrupted the call before any data moved; the same piece is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      io_status->Information = done;
      return io_status->Status = StatusFromErrno(errno);
    }
    if (n == 0) break;  // the end of the file
    done += ULONG(n);
  }
  // Data must reach the device before success is reported and before the position moves.
  if (write && (file->unbuffered || file->write_through) && fdatasync(file->fd) != 0) {
    return io_status->Status = StatusFromErrno(errno);
  }
  if (!byte_offset) file->position = offset + done;
  io_status->Information = done;
  return io_status->Status = STATUS_SUCCESS;
}

}  // namespace

// Compares without regard to ASCII case by raising both sides to capitals. A name that is only the
// prefix is rejected, so at least one character always follows it.
bool IsSystemRootName(PCUNICODE_STRING name) {
  if (!name || !name->Buffer || name->Length / 2 <= kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char16_t c = name->Buffer[i];
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
    char16_t want = kPrefix[i];
    if (want >= u'a' && want <= u'z') want = char16_t(want - 32);
    if (c != want) return false;
  }
  return true;
}

NTSTATUS CreateSystemRootFile(const std::string& system_root, PHANDLE handle, ACCESS_MASK access,
                              PCUNICODE_STRING name, PIO_STATUS_BLOCK io_status, ULONG disposition,
                              ULONG options) {
  std::vector<std::string> parts;
  if (system_root.empty()) return Fail(io_status, STATUS_OBJECT_PATH_NOT_FOUND);
  if (!Components(name, &parts)) return Fail(io_status, STATUS_OBJECT_NAME_INVALID);
  // FILE_OVERWRITE_IF is the highest disposition, so the switch below covers each value that gets
  // past this test. The two synchronous options exclude each other.
  if (disposition > FILE_OVERWRITE_IF || (options & FILE_DIRECTORY_FILE) ||
      (options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) ==
          (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) {
    return Fail(io_status, STATUS_INVALID_PARAMETER);
  }
  if (access & GENERIC_ALL) access |= FILE_READ_DATA | FILE_WRITE_DATA;
  const bool read = access & (GENERIC_READ | FILE_READ_DATA);
  const bool write = access & (GENERIC_WRITE | FILE_WRITE_DATA);
  if (!read && !write) return Fail(io_status, STATUS_ACCESS_DENIED);

  // Walk down the folders without following links, so that no name leads out of the root.
  int dir = open(system_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Fail(io_status, STATUS_OBJECT_PATH_NOT_FOUND);
  // Opens all parts but the last, each relative to the folder before it, and holds one folder
  // descriptor between steps. For "a", "b", "c.sys" it ends with dir at "b".
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved at once, since close may change errno.
    int e = errno;
    close(dir);
    if (next < 0) {
      // A missing folder, or a file or link in its place, is a path error; the general mapping
      // would report a missing one as a missing name.
      NTSTATUS status = (e == ENOENT || e == ENOTDIR || e == ELOOP) ? STATUS_OBJECT_PATH_NOT_FOUND : StatusFromErrno(e);
      return Fail(io_status, status);
    }
    dir = next;
  }
  int flags = O_CLOEXEC | O_NOFOLLOW | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
  ULONG_PTR information = FILE_OPENED;
  switch (disposition) {
    case FILE_OPEN: break;
    case FILE_CREATE: flags |= O_CREAT | O_EXCL; information = FILE_CREATED; break;
    case FILE_OPEN_IF: flags |= O_CREAT; break;
    case FILE_OVERWRITE: flags |= O_TRUNC; information = FILE_OVERWRITTEN; break;
    case FILE_SUPERSEDE: flags |= O_CREAT | O_TRUNC; information = FILE_SUPERSEDED; break;
    case FILE_OVERWRITE_IF: flags |= O_CREAT | O_TRUNC; information = FILE_OVERWRITTEN; break;
  }
  // Truncating needs write access, so this is refused before the open can touch the file.
  if ((flags & O_TRUNC) && !write) {
    close(dir);
    return Fail(io_status, STATUS_ACCESS_DENIED);
  }
  // Whether the open creates the file decides the answer of FILE_OPEN_IF and FILE_OVERWRITE_IF.
  struct stat before {};
  const bool existed = fstatat(dir, parts.back().c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;
  if (existed && S_ISDIR(before.st_mode)) {
    close(dir);
    return Fail(io_status, STATUS_ACCESS_DENIED);
  }
  // The mode applies only when the file is created: read and write for the owner, less what the
  // umask removes.
  int fd = openat(dir, parts.back().c_str(), flags, 0600);
  int e = errno;
  close(dir);
  if (fd < 0) {
    NTSTATUS status = StatusFromErrno(e);
    return Fail(io_status, status);
  }
  struct stat st {};
  // Checks the opened descriptor itself, so devices, pipes and other special files get no handle.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Fail(io_status, STATUS_ACCESS_DENIED);
  }
  if (!existed && (disposition == FILE_OPEN_IF || disposition == FILE_OVERWRITE_IF)) information = FILE_CREATED;
  if (!existed && disposition == FILE_SUPERSEDE) information = FILE_CREATED;
  // From here the object owns fd; the failure paths above have to close it themselves.
  auto file = std::make_shared<SystemFile>(fd);
  file->read = read;
  file->write = write;
  file->unbuffered = options & FILE_NO_INTERMEDIATE_BUFFERING;
  file->write_through = options & FILE_WRITE_THROUGH;
  *handle = InsertHandle(std::move(file));
  io_status->Status = STATUS_SUCCESS;
  io_status->Information = information;
  return STATUS_SUCCESS;
}

}  // namespace zhk::kernel::internal

using zhk::kernel::AssertIrqlAtMost;
using zhk::kernel::internal::FileOf;

NTSTATUS ZwReadFile(HANDLE file, HANDLE event, PVOID apc_routine, PVOID apc_context, PIO_STATUS_BLOCK io_status,
                    PVOID buffer, ULONG length, PLARGE_INTEGER byte_offset, PULONG key) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "ZwReadFile");
  (void)apc_context;
  return zhk::kernel::internal::Transfer(file, io_status, buffer, length, byte_offset, event, apc_routine, key, false);
}

NTSTATUS ZwWriteFile(HANDLE file, HANDLE event, PVOID apc_routine, PVOID apc_context, PIO_STATUS_BLOCK io_status,
                     PVOID buffer, ULONG length, PLARGE_INTEGER byte_offset, PULONG key) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "ZwWriteFile");
  (void)apc_context;
  return zhk::kernel::internal::Transfer(file, io_status, buffer, length, byte_offset, event, apc_routine, key, true);
}

NTSTATUS ZwQueryInformationFile(HANDLE handle, PIO_STATUS_BLOCK io_status, PVOID information, ULONG length,
                                FILE_INFORMATION_CLASS information_class) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "ZwQueryInformationFile");
  if (!io_status || !information) return STATUS_INVALID_PARAMETER;
  io_status->Information = 0;
  NTSTATUS status;
  auto file = FileOf(handle, &status);
  if (!file) return io_status->Status = status;
  switch (information_class) {
    case FileStandardInformation: {
      if (length < sizeof(FILE_STANDARD_INFORMATION)) return io_status->Status = STATUS_INFO_LENGTH_MISMATCH;
      struct stat st {};
      if (fstat(file->fd, &st) != 0) return io_status->Status = zhk::kernel::internal::StatusFromErrno(errno);
      FILE_STANDARD_INFORMATION info{};
      // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks give
      // 4096.
      info.AllocationSize.QuadPart = LONGLONG(st.st_blocks) * 512;
      info.EndOfFile.QuadPart = LONGLONG(st.st_size);
      info.NumberOfLinks = ULONG(st.st_nlink);
      // Copying from a local structure puts no alignment demand on the caller's buffer, and fields
      // not set above arrive as zero.
      std::memcpy(information, &info, sizeof info);
      io_status->Information = sizeof info;
      return io_status->Status = STATUS_SUCCESS;
    }
    case FilePositionInformation: {
      if (length < sizeof(FILE_POSITION_INFORMATION)) return io_status->Status = STATUS_INFO_LENGTH_MISMATCH;
      FILE_POSITION_INFORMATION info{};
      {
        // Waits for a running transfer that uses the position, so the value is never one from the
        // middle of it.
        std::lock_guard<std::mutex> lock(file->mutex);
        info.CurrentByteOffset.QuadPart = LONGLONG(file->position);
      }
      std::memcpy(information, &info, sizeof info);
      io_status->Information = sizeof info;
      return io_status->Status = STATUS_SUCCESS;
    }
    default:
      return io_status->Status = STATUS_INVALID_INFO_CLASS;
  }
}

NTSTATUS ZwSetInformationFile(HANDLE handle, PIO_STATUS_BLOCK io_status, PVOID information, ULONG length,
                              FILE_INFORMATION_CLASS information_class) {
  AssertIrqlAtMost(PASSIVE_LEVEL, "ZwSetInformationFile");
  if (!io_status || !information) return STATUS_INVALID_PARAMETER;
  io_status->Information = 0;
  NTSTATUS status;
  auto file = FileOf(handle, &status);
  if (!file) return io_status->Status = status;
  switch (information_class) {
    case FileEndOfFileInformation: {
      if (length < sizeof(FILE_END_OF_FILE_INFORMATION)) return io_status->Status = STATUS_INFO_LENGTH_MISMATCH;
      if (!file->write) return io_status->Status = STATUS_ACCESS_DENIED;
      FILE_END_OF_FILE_INFORMATION info;
      std::memcpy(&info, information, sizeof info);
      if (info.EndOfFile.QuadPart < 0) return io_status->Status = STATUS_INVALID_PARAMETER;
      // Cuts or extends the file, then flushes it before reporting success. If the first call
      // fails the second is skipped, so errno belongs to the one that failed. The handle's
      // position stays as it was, even if it now lies past the end.
      if (ftruncate(file->fd, off_t(info.EndOfFile.QuadPart)) != 0 || fsync(file->fd) != 0) {
        return io_status->Status = zhk::kernel::internal::StatusFromErrno(errno);
      }
      return io_status->Status = STATUS_SUCCESS;
    }
    case FilePositionInformation: {
      if (length < sizeof(FILE_POSITION_INFORMATION)) return io_status->Status = STATUS_INFO_LENGTH_MISMATCH;
      FILE_POSITION_INFORMATION info;
      std::memcpy(&info, information, sizeof info);
      // An unbuffered handle keeps its position on a sector boundary: 1024 is accepted, 1000 is
      // not. A position past the end is allowed.
      if (info.CurrentByteOffset.QuadPart < 0 || (file->unbuffered && info.CurrentByteOffset.QuadPart % 512)) {
        return io_status->Status = STATUS_INVALID_PARAMETER;
      }
      std::lock_guard<std::mutex> lock(file->mutex);
      file->position = ULONGLONG(info.CurrentByteOffset.QuadPart);
      return io_status->Status = STATUS_SUCCESS;
    }
    default:
      return io_status->Status = STATUS_INVALID_INFO_CLASS;
  }
}
