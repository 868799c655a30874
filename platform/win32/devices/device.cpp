// Files and devices over the kernel host's device channel (kernel/host/channel.h).
#include "win32/device.h"

#include "base/fdio.h"
#include "base/spin.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <thread>

#include "base/devioctl.h"
#include "base/ntstatus.h"
#include "base/strings.h"
#include "kernel/host/channel.h"
#include "registry/store.h"
#include "win32/errors.h"
#include "win32/synch.h"

namespace zhk::win32 {
namespace {

using channel::Reader;
using channel::Writer;

using zhk::ReadFull;
using zhk::SpinForInput;
using zhk::SpinningHelps;
using zhk::WriteFull;
using zhk::WriteFullV;

// Reads one frame; false when the stream ended or the header is malformed.
bool ReadFrame(int fd, channel::Header* h, std::vector<std::uint8_t>* body) {
  std::uint8_t head[channel::kHeaderSize];
  const char* why;
  if (!ReadFull(fd, head, sizeof head) || !channel::DecodeHeader(head, sizeof head, h, &why)) return false;
  body->resize(h->length);
  return h->length == 0 || ReadFull(fd, body->data(), body->size());
}

// The directory of the socket must be one that only root or this user can change, else anyone
// could have put a socket there that collects what we write to "disks".
bool TrustedDirectory(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A reply usually comes within a round trip of the host (a network disk's too): the thread reading
// the socket for a call polls it that long before it sleeps, as waking a thread whose processor went
// idle costs about as much again. It polls only while its last waits were that short (one short
// wait brings polling back), and never on a single processor, where it would only delay the host.
constexpr std::chrono::microseconds kReplySpin{300};
constexpr std::chrono::microseconds kReplySpinWorthwhile{400};

// Where a call's reply may go besides its body: the bytes after the first `prefix` go straight to
// `data` when they fit in `room` (a read's data into the caller's buffer, without a copy).
struct Sink {
  std::uint8_t* data = nullptr;
  std::size_t room = 0;
  std::size_t prefix = 0;
};

// The process's connection to the kernel host. Requests carry call ids. The threads waiting for
// replies take turns reading the socket: the one reading hands each reply to the thread that waits for
// it and gives the reading up once its own reply has come, so a lone call reads its own reply without
// waking another thread.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  ~Channel() {
    if (fd_ >= 0) close(fd_);
  }

  // Connects and says hello. On failure answers nullptr and a Win32 error.
  static std::shared_ptr<Channel> Connect(DWORD* error) {
    std::string path = KernelHostSocketPath();
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
      *error = ERROR_FILENAME_EXCED_RANGE;
      return nullptr;
    }
    std::string dir = path.substr(0, path.rfind('/'));
    if (!TrustedDirectory(dir)) {
      struct stat st {};
      *error = stat(dir.c_str(), &st) != 0 ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
      return nullptr;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *error = ERROR_NOT_ENOUGH_MEMORY;
      return nullptr;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int e = errno;
      close(fd);
      *error = (e == EACCES || e == EPERM) ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
      return nullptr;
    }
    // The host answers the hello, or refuses the peer with an unsolicited answer and hangs up.
    Writer hello;
    hello.U32(channel::kVersion);
    auto frame = hello.Frame(std::uint16_t(channel::Op::Hello), 0);
    WriteFull(fd, frame.data(), frame.size());
    channel::Header h;
    std::vector<std::uint8_t> body;
    std::int32_t status = STATUS_PIPE_BROKEN;
    if (ReadFrame(fd, &h, &body) && h.op == (std::uint16_t(channel::Op::Hello) | channel::kReplyFlag)) {
      Reader r(body);
      if (!r.I32(&status, "status")) status = STATUS_PIPE_BROKEN;
    }
    if (!NT_SUCCESS(status)) {
      close(fd);
      *error = status == STATUS_PIPE_BROKEN ? ERROR_FILE_NOT_FOUND : RtlNtStatusToDosError(status);
      return nullptr;
    }
    return std::shared_ptr<Channel>(new Channel(fd));
  }

  // Sends a request (its body, then `tail` as more body bytes) and waits for its reply body.
  // STATUS_PIPE_BROKEN when the host went away. *sunk is the number of reply bytes that went to the
  // sink instead of *reply.
  NTSTATUS Call(channel::Op op, const Writer& body, std::vector<std::uint8_t>* reply,
                std::span<const std::uint8_t> tail = {}, Sink sink = {}, std::size_t* sunk = nullptr) {
    if (body.size() + tail.size() > channel::kMaxBody) return STATUS_INVALID_PARAMETER;
    Pending pending;
    pending.sink = sink;
    std::uint32_t call;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (broken_) return STATUS_PIPE_BROKEN;
      call = next_call_++;
      if (next_call_ == 0) next_call_ = 1;
      pending_[call] = &pending;
    }
    channel::Header header;
    header.op = std::uint16_t(op);
    header.call = call;
    header.length = std::uint32_t(body.size() + tail.size());
    std::uint8_t head[channel::kHeaderSize];
    channel::EncodeHeader(header, head);
    iovec pieces[3] = {{head, sizeof head},
                       {const_cast<std::uint8_t*>(body.bytes().data()), body.size()},
                       {const_cast<std::uint8_t*>(tail.data()), tail.size()}};
    bool sent;
    {
      std::lock_guard<std::mutex> lock(write_mu_);
      sent = WriteFullV(fd_, pieces, 3);
    }
    std::unique_lock<std::mutex> lock(mu_);
    if (!sent) {
      Break();
    }
    // While replies come soon, the call looks for its reply without sleeping until `until`: as the
    // reader on the socket, or for the reader to hand the reply over.
    const bool spin = spin_;
    const auto until = std::chrono::steady_clock::now() + kReplySpin;
    auto spinning = [&] { return spin && std::chrono::steady_clock::now() < until; };
    while (!pending.done) {
      if (reading_) {
        if (spinning()) {
          lock.unlock();
          while (!pending.done.load(std::memory_order_acquire) && reading_.load(std::memory_order_relaxed) &&
                 spinning()) {
            std::this_thread::yield();
          }
          lock.lock();
        } else {
          cv_.wait(lock);
        }
        continue;
      }
      reading_ = true;
      lock.unlock();
      const auto started = std::chrono::steady_clock::now();
      if (spin) SpinForInput(fd_, spinning);
      const bool read = ReadReply();
      const bool short_wait = std::chrono::steady_clock::now() - started <= kReplySpinWorthwhile;
      lock.lock();
      reading_ = false;
      spin_ = short_wait && SpinningHelps();
      if (!read) {
        Break();
        break;
      }
      // Wakes the reply's caller, and another waiter to take the reading over.
      cv_.notify_all();
    }
    pending_.erase(call);
    if (pending.broken) return STATUS_PIPE_BROKEN;
    if (pending.op != (std::uint16_t(op) | channel::kReplyFlag)) return STATUS_PIPE_BROKEN;
    *reply = std::move(pending.body);
    if (sunk) *sunk = pending.sunk;
    return STATUS_SUCCESS;
  }

  // Broken, or found ended while no call reads it (the host went away between calls).
  bool broken() {
    std::lock_guard<std::mutex> lock(mu_);
    if (!broken_ && !reading_ && pending_.empty()) {
      pollfd p{fd_, POLLIN | POLLRDHUP, 0};
      if (poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) Break();
    }
    return broken_;
  }
  int fd() const { return fd_; }

 private:
  struct Pending {
    std::atomic<bool> done{false};  // set under mu_; a call looking for its reply reads it without
    bool broken = false;
    bool filling = false;  // a reader is reading this call's reply: only it may end the call
    std::uint16_t op = 0;
    std::vector<std::uint8_t> body;
    Sink sink;
    std::size_t sunk = 0;
  };

  explicit Channel(int fd) : fd_(fd) {}

  // Fails every waiting call but one whose reply a reader is filling in (its reader ends it).
  // Holds mu_.
  void Break() {
    broken_ = true;
    shutdown(fd_, SHUT_RDWR);
    for (auto& [call, p] : pending_) {
      if (!p->done && !p->filling) {
        p->done = true;
        p->broken = true;
      }
    }
    cv_.notify_all();
  }

  // Reads one reply, as the socket's reader, and hands it to its call. False when the stream ended
  // or a header is malformed. Takes mu_ to find the call.
  bool ReadReply() {
    std::uint8_t head[channel::kHeaderSize];
    channel::Header h;
    const char* why;
    if (!ReadFull(fd_, head, sizeof head) || !channel::DecodeHeader(head, sizeof head, &h, &why)) return false;
    Pending* to = nullptr;
    Sink sink;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = pending_.find(h.call);
      if (it != pending_.end() && !it->second->done) {  // else nobody asked: read and dropped
        to = it->second;
        sink = to->sink;
        to->filling = true;
      }
    }
    std::vector<std::uint8_t> body;
    std::size_t sunk = 0;
    bool read;
    if (sink.data && h.length > sink.prefix && h.length - sink.prefix <= sink.room) {
      body.resize(sink.prefix);
      sunk = h.length - sink.prefix;
      read = ReadFull(fd_, body.data(), body.size()) && ReadFull(fd_, sink.data, sunk);
    } else {
      body.resize(h.length);
      read = h.length == 0 || ReadFull(fd_, body.data(), body.size());
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (to) {
      to->filling = false;
      to->done = true;
      if (read) {
        to->op = h.op;
        to->body = std::move(body);
        to->sunk = sunk;
      } else {
        to->broken = true;
      }
    }
    return read;
  }

  int fd_;
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint32_t, Pending*> pending_;
  std::uint32_t next_call_ = 1;
  bool broken_ = false;
  std::atomic<bool> reading_{false};  // a waiting caller reads the socket (set under mu_)
  bool spin_ = false;     // the last read waited briefly: the next one polls first
};

// The process's channel, made on first use and again after the host went away. A child made by
// fork starts without one (atfork below).
struct ChannelSlot {
  std::mutex mu;
  std::shared_ptr<Channel> channel;
  pid_t pid = 0;
};
// Where a child of fork leaves its parent's channel, never destroyed. The child may not allocate: until
// it calls exec it runs only the thread that forked, and a lock of the allocator held by another thread
// at the fork stays held for good (the child would wait on it for ever, its signals blocked).
alignas(std::shared_ptr<Channel>) unsigned char g_parents_channel[sizeof(std::shared_ptr<Channel>)];

ChannelSlot& Slot() {
  static ChannelSlot* slot = [] {
    auto* s = new ChannelSlot;
    pthread_atfork([] { Slot().mu.lock(); }, [] { Slot().mu.unlock(); },
                   [] {
                     ChannelSlot& c = Slot();
                     if (c.channel) {
                       // The parent's connection is not ours: close our copy of its socket and
                       // leave the object (its locks may be held by threads that are not here).
                       // Moved into storage of its own: no allocation, no count changed.
                       close(c.channel->fd());
                       new (g_parents_channel) std::shared_ptr<Channel>(std::move(c.channel));
                     }
                     c.mu.unlock();
                   });
    return s;
  }();
  return *slot;
}

std::shared_ptr<Channel> GetChannel(DWORD* error) {
  ChannelSlot& s = Slot();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.channel && !s.channel->broken()) return s.channel;
  s.channel = Channel::Connect(error);
  s.pid = getpid();
  return s.channel;
}

// A reply's status, then the rest for the caller.
NTSTATUS ReplyStatus(Reader* r) {
  std::int32_t status;
  if (!r->I32(&status, "status")) return STATUS_PIPE_BROKEN;
  return status;
}

// ---- caller buffers of this thread ----

thread_local std::vector<CallerBuffer*> t_caller_buffers;
std::atomic<ULONG> g_next_cookie{0x100};

// ---- handle objects ----

struct FileBase : HandleObject {
  std::mutex position_mu;
  std::int64_t position = 0;

  // The offset of a transfer: the caller's, or the file position.
  std::int64_t Start(const OVERLAPPED* o) {
    if (o) return std::int64_t(std::uint64_t(o->Offset) | std::uint64_t(o->OffsetHigh) << 32);
    std::lock_guard<std::mutex> lock(position_mu);
    return position;
  }
  void Advance(std::int64_t start, DWORD bytes) {
    std::lock_guard<std::mutex> lock(position_mu);
    position = start + bytes;
  }
};

// A device of the kernel host.
struct DeviceFile : FileBase {
  std::shared_ptr<Channel> channel;
  std::uint32_t remote = 0;
  pid_t owner = 0;
  bool overlapped = false;  // opened with FILE_FLAG_OVERLAPPED
  const char* KindName() const override { return "Device"; }

  bool Usable() const { return owner == getpid() && !channel->broken(); }

  BOOL Close() override {
    if (owner != getpid()) return TRUE;  // the parent's: nothing of ours to close
    Writer w;
    w.U32(remote);
    std::vector<std::uint8_t> reply;
    NTSTATUS status = channel->Call(channel::Op::Close, w, &reply);
    if (NT_SUCCESS(status)) {
      Reader r(reply);
      status = ReplyStatus(&r);
    }
    // A host that went away closed the device already.
    if (!NT_SUCCESS(status) && status != STATUS_PIPE_BROKEN) {
      SetLastNtError(status);
      return FALSE;
    }
    return TRUE;
  }
};

// A plain file of this machine.
struct PlainFile : FileBase {
  int fd = -1;
  const char* KindName() const override { return "File"; }
  ~PlainFile() override {
    if (fd >= 0) close(fd);
  }
  BOOL Close() override {
    int f = fd;
    fd = -1;
    if (f >= 0 && close(f) != 0) return Fail(ERROR_GEN_FAILURE);
    return TRUE;
  }
};

DWORD ErrnoToWin32(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EISDIR: return ERROR_ACCESS_DENIED;
    default: return ERROR_GEN_FAILURE;
  }
}

HANDLE OpenPlain(const std::u16string& name, DWORD access, DWORD disposition) {
  bool ok = true;
  std::string path = ToUtf8(name, &ok);
  if (!ok || path.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  bool read = access & (GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED | 0x1);
  bool write = access & (GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED | 0x2);
  int flags = O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
  switch (disposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  int fd = open(path.c_str(), flags, 0666);
  if (fd < 0) {
    SetLastError(ErrnoToWin32(errno));
    return INVALID_HANDLE_VALUE;
  }
  auto f = std::make_shared<PlainFile>();
  f->fd = fd;
  return InsertHandle(std::move(f));
}

HANDLE OpenDevice(const std::u16string& name, DWORD access, DWORD share, DWORD flags) {
  if (!channel::ValidDosName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  DWORD error = 0;
  auto c = GetChannel(&error);
  if (!c) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  Writer w;
  w.U32(access);
  w.U32(share);
  w.Str(name);
  std::vector<std::uint8_t> reply;
  NTSTATUS status = c->Call(channel::Op::Open, w, &reply);
  Reader r(reply);
  std::uint32_t remote = 0;
  if (NT_SUCCESS(status)) status = ReplyStatus(&r);
  if (NT_SUCCESS(status) && (!r.U32(&remote, "handle") || !r.End())) status = STATUS_PIPE_BROKEN;
  if (!NT_SUCCESS(status)) {
    SetLastNtError(status);
    return INVALID_HANDLE_VALUE;
  }
  auto f = std::make_shared<DeviceFile>();
  f->channel = std::move(c);
  f->remote = remote;
  f->owner = getpid();
  f->overlapped = (flags & FILE_FLAG_OVERLAPPED) != 0;
  return InsertHandle(std::move(f));
}

HANDLE CreateFileCommon(const std::u16string& name, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  static constexpr std::u16string_view kDevicePrefix = u"\\\\.\\";
  if (name.size() >= kDevicePrefix.size() && name.compare(0, kDevicePrefix.size(), kDevicePrefix) == 0) {
    return OpenDevice(name.substr(kDevicePrefix.size()), access, share, flags);
  }
  return OpenPlain(name, access, disposition);
}

// The file object behind a handle; nullptr (with the last error set) when it cannot be used here.
std::shared_ptr<FileBase> FileOf(HANDLE handle) {
  auto f = ReferenceHandleAs<FileBase>(handle);
  if (!f) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (auto d = std::dynamic_pointer_cast<DeviceFile>(f); d && !d->Usable()) {
    SetLastError(d->owner != getpid() ? ERROR_INVALID_HANDLE : ERROR_BROKEN_PIPE);
    return nullptr;
  }
  return f;
}

// One read or write of at most channel::kMaxTransfer bytes. The data goes from and to the
// caller's buffer directly: a write's after the request's fields, a read's reply (status and
// information, then the data) straight into it.
NTSTATUS DeviceTransfer(DeviceFile* d, bool read, std::uint8_t* buffer, DWORD length, std::int64_t offset,
                        DWORD* done) {
  Writer w;
  w.U32(d->remote);
  w.U32(length);
  w.I64(offset);
  std::vector<std::uint8_t> reply;
  std::size_t sunk = 0;
  const Sink into_buffer{buffer, length, channel::kTransferReplyHead};
  NTSTATUS status = read ? d->channel->Call(channel::Op::Read, w, &reply, {}, into_buffer, &sunk)
                         : d->channel->Call(channel::Op::Write, w, &reply, {buffer, length});
  if (!NT_SUCCESS(status)) return status;
  Reader r(reply);
  status = ReplyStatus(&r);
  if (NT_ERROR(status) && r.remaining() == 0) return status;  // refused before the driver
  std::uint32_t information = 0;
  const std::uint8_t* data = nullptr;
  if (!r.U32(&information, "information") || information > length) return STATUS_PIPE_BROKEN;
  if (read && sunk) {
    if (sunk != information || !r.End()) return STATUS_PIPE_BROKEN;
  } else {
    if ((read && !r.Bytes(information, &data, "data")) || !r.End()) return STATUS_PIPE_BROKEN;
    if (read && information) std::memcpy(buffer, data, information);
  }
  *done = information;
  return status;
}

BOOL Transfer(HANDLE handle, bool read, std::uint8_t* buffer, DWORD length, DWORD* transferred,
              OVERLAPPED* overlapped) {
  if (transferred) *transferred = 0;
  auto f = FileOf(handle);
  if (!f) return FALSE;
  if (!buffer && length) return Fail(ERROR_NOACCESS);
  std::int64_t start = f->Start(overlapped);
  DWORD total = 0;
  if (auto* p = dynamic_cast<PlainFile*>(f.get())) {
    while (total < length) {
      ssize_t n = read ? pread(p->fd, buffer + total, length - total, start + total)
                       : pwrite(p->fd, buffer + total, length - total, start + total);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        if (transferred) *transferred = total;
        return Fail(errno == EBADF ? ERROR_ACCESS_DENIED : ErrnoToWin32(errno));
      }
      if (n == 0) break;
      total += DWORD(n);
    }
    f->Advance(start, total);
    if (transferred) *transferred = total;
    return TRUE;
  }
  auto* d = static_cast<DeviceFile*>(f.get());
  NTSTATUS status = STATUS_SUCCESS;
  do {
    DWORD chunk = std::min<DWORD>(length - total, channel::kMaxTransfer);
    DWORD done = 0;
    status = DeviceTransfer(d, read, buffer + total, chunk, start + total, &done);
    total += done;
    if (!NT_SUCCESS(status) || done < chunk) break;
  } while (total < length);
  f->Advance(start, total);
  if (transferred) *transferred = total;
  // A read at the end succeeds with what it got.
  if (read && status == STATUS_END_OF_FILE && !overlapped) return TRUE;
  if (!NT_SUCCESS(status)) {
    SetLastNtError(status);
    return FALSE;
  }
  return TRUE;
}

std::u16string Widen(const char* s) { return FromAnsi(s); }

}  // namespace

std::string KernelHostSocketPath() { return zhk::registry::NodeRoot() + "/run/kernel.sock"; }

CallerBuffer::CallerBuffer(void* address, DWORD length, DWORD direction)
    : address_(address), length_(length), direction_(direction) {
  ULONG c;
  do {
    c = g_next_cookie.fetch_add(1);
  } while (c == 0);
  cookie_ = c;
  t_caller_buffers.push_back(this);
}

CallerBuffer::~CallerBuffer() {
  auto& v = t_caller_buffers;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

DWORD ListKernelNameSpace(std::u16string_view path, std::vector<KernelNameEntry>* entries) {
  entries->clear();
  DWORD error = 0;
  auto c = GetChannel(&error);
  if (!c) return error;
  Writer w;
  w.Str(path);
  std::vector<std::uint8_t> reply;
  NTSTATUS status = c->Call(channel::Op::ListNameSpace, w, &reply);
  Reader r(reply);
  if (NT_SUCCESS(status)) status = ReplyStatus(&r);
  if (!NT_SUCCESS(status)) return RtlNtStatusToDosError(status);
  std::uint32_t count;
  if (!r.U32(&count, "count")) return ERROR_INVALID_DATA;
  for (std::uint32_t i = 0; i < count; ++i) {
    KernelNameEntry e;
    if (!r.Str(&e.path, channel::kMaxNameUnits, "path") || !r.Str(&e.type, channel::kMaxNameUnits, "type") ||
        !r.Str(&e.target, channel::kMaxNameUnits, "target")) {
      return ERROR_INVALID_DATA;
    }
    entries->push_back(std::move(e));
  }
  return r.End() ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

}  // namespace zhk::win32

using namespace zhk::win32;
namespace channel = zhk::channel;
using zhk::ToAnsi;

HANDLE CreateFileW(const char16_t* file_name, DWORD desired_access, DWORD share_mode,
                   SECURITY_ATTRIBUTES*, DWORD creation_disposition, DWORD flags, HANDLE) {
  if (!file_name || !*file_name) {
    SetLastError(file_name ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileCommon(file_name, desired_access, share_mode, creation_disposition, flags);
}

HANDLE CreateFileA(const char* file_name, DWORD desired_access, DWORD share_mode,
                   SECURITY_ATTRIBUTES*, DWORD creation_disposition, DWORD flags, HANDLE) {
  if (!file_name || !*file_name) {
    SetLastError(file_name ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileCommon(Widen(file_name), desired_access, share_mode, creation_disposition, flags);
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD bytes_to_read, DWORD* bytes_read, OVERLAPPED* overlapped) {
  return Transfer(file, true, static_cast<std::uint8_t*>(buffer), bytes_to_read, bytes_read, overlapped);
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytes_to_write, DWORD* bytes_written,
               OVERLAPPED* overlapped) {
  return Transfer(file, false, static_cast<std::uint8_t*>(const_cast<void*>(buffer)), bytes_to_write,
                  bytes_written, overlapped);
}

BOOL FlushFileBuffers(HANDLE file) {
  auto f = FileOf(file);
  if (!f) return FALSE;
  if (auto* p = dynamic_cast<PlainFile*>(f.get())) {
    return fsync(p->fd) == 0 ? TRUE : Fail(ErrnoToWin32(errno));
  }
  auto* d = static_cast<DeviceFile*>(f.get());
  Writer w;
  w.U32(d->remote);
  std::vector<std::uint8_t> reply;
  NTSTATUS status = d->channel->Call(channel::Op::Flush, w, &reply);
  Reader r(reply);
  if (NT_SUCCESS(status)) status = ReplyStatus(&r);
  if (!NT_SUCCESS(status)) {
    SetLastNtError(status);
    return FALSE;
  }
  return TRUE;
}

namespace {

// A caller buffer as one request carries it.
struct Side {
  void* address;
  DWORD length;
  DWORD direction;
  ULONG cookie;
};

// Sends a built device control and takes its reply apart: the output and the caller buffers are
// written back. Answers the request's status (STATUS_PIPE_BROKEN for a reply that makes no sense)
// and the bytes returned.
NTSTATUS RunDeviceControl(DeviceFile* d, const Writer& w, void* out_buffer, DWORD out_buffer_size,
                          const std::vector<Side>& sides, DWORD* returned) {
  std::vector<std::uint8_t> reply;
  NTSTATUS status = d->channel->Call(channel::Op::DeviceControl, w, &reply);
  if (!NT_SUCCESS(status)) return status;
  Reader r(reply);
  status = ReplyStatus(&r);
  if (NT_ERROR(status) && r.remaining() == 0) return status;  // refused before the driver
  std::uint32_t information = 0, out_length = 0, side_count = 0;
  const std::uint8_t* out = nullptr;
  if (!r.U32(&information, "information") || !r.U32(&out_length, "output length") ||
      out_length > out_buffer_size || !r.Bytes(out_length, &out, "output") ||
      !r.U32(&side_count, "side count") || side_count != sides.size()) {
    return STATUS_PIPE_BROKEN;
  }
  std::vector<std::pair<const Side*, const std::uint8_t*>> back;
  for (const Side& s : sides) {
    std::uint32_t cookie, length;
    const std::uint8_t* bytes;
    if (!r.U32(&cookie, "cookie") || cookie != s.cookie || !r.U32(&length, "length") ||
        (length != 0 && length != s.length) || !r.Bytes(length, &bytes, "bytes")) {
      return STATUS_PIPE_BROKEN;
    }
    if (length) back.emplace_back(&s, bytes);
  }
  if (!r.End()) return STATUS_PIPE_BROKEN;
  if (out_length) std::memcpy(out_buffer, out, out_length);
  for (auto& [s, bytes] : back) std::memcpy(s->address, bytes, s->length);
  if (!NT_ERROR(status)) *returned = std::min<DWORD>(information, out_buffer_size);
  return status;
}

// Overlapped requests finish on threads of their own; GetOverlappedResult waits for them here.
struct OverlappedBoard {
  std::mutex mu;
  std::condition_variable cv;
};
OverlappedBoard& Overlapped() {
  static OverlappedBoard* board = new OverlappedBoard;
  return *board;
}

std::atomic_ref<ULONG_PTR> OverlappedStatus(OVERLAPPED* o) { return std::atomic_ref<ULONG_PTR>(o->Internal); }

}  // namespace

BOOL DeviceIoControl(HANDLE device, DWORD io_control_code, void* in_buffer, DWORD in_buffer_size,
                     void* out_buffer, DWORD out_buffer_size, DWORD* bytes_returned, OVERLAPPED* overlapped) {
  auto f = FileOf(device);
  if (!f) return FALSE;
  auto d = std::dynamic_pointer_cast<DeviceFile>(f);
  if (!d) return Fail(ERROR_INVALID_FUNCTION);
  if ((!in_buffer && in_buffer_size) || (!out_buffer && out_buffer_size)) return Fail(ERROR_NOACCESS);
  bool pend = d->overlapped && overlapped != nullptr;
  if (d->overlapped && overlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<Side> sides;
  for (CallerBuffer* s : t_caller_buffers) sides.push_back({s->address(), s->length(), s->direction(), s->cookie()});
  if (sides.size() > channel::kMaxSideBuffers) return Fail(ERROR_INVALID_PARAMETER);
  std::uint64_t total = std::uint64_t(in_buffer_size) + out_buffer_size;
  for (const Side& s : sides) total += s.length;
  if (total > channel::kMaxTransfer) return Fail(ERROR_INVALID_PARAMETER);

  ULONG method = METHOD_FROM_CTL_CODE(io_control_code);
  bool same = in_buffer && in_buffer == out_buffer && method == METHOD_NEITHER;
  // The output buffer's contents go where the driver reads them.
  bool send_output = !same && (method == METHOD_IN_DIRECT || method == METHOD_NEITHER);
  auto w = std::make_shared<Writer>();
  w->U32(d->remote);
  w->U32(io_control_code);
  w->U32(same ? channel::kSameBuffer : 0);
  // One buffer for both: the host rebuilds it from the two (which overlap from its start).
  if (same) send_output = true;
  w->U32(in_buffer_size);
  w->Bytes(in_buffer, in_buffer_size);
  w->U32(out_buffer_size);
  w->U32(send_output ? out_buffer_size : 0);
  if (send_output) w->Bytes(out_buffer, out_buffer_size);
  w->U32(std::uint32_t(sides.size()));
  for (const Side& s : sides) {
    bool in = s.direction & CallerBuffer::kIn;
    w->U32(s.cookie);
    w->U32(s.length);
    w->U32((in ? channel::kSideIn : 0) | ((s.direction & CallerBuffer::kOut) ? channel::kSideOut : 0));
    w->U32(in ? s.length : 0);
    if (in) w->Bytes(s.address, s.length);
  }

  if (pend) {
    // The request runs on a thread of its own; its buffers and the OVERLAPPED belong to it until it
    // completes, which sets Internal (the status), InternalHigh (the bytes) and the event.
    overlapped->InternalHigh = 0;
    OverlappedStatus(overlapped).store(STATUS_PENDING);
    if (overlapped->hEvent) ResetEvent(overlapped->hEvent);
    std::thread([d, w, out_buffer, out_buffer_size, sides = std::move(sides), overlapped] {
      DWORD returned = 0;
      NTSTATUS status = RunDeviceControl(d.get(), *w, out_buffer, out_buffer_size, sides, &returned);
      HANDLE event = overlapped->hEvent;
      overlapped->InternalHigh = returned;
      {
        std::lock_guard<std::mutex> lock(Overlapped().mu);
        OverlappedStatus(overlapped).store(ULONG_PTR(ULONG(status)));
      }
      Overlapped().cv.notify_all();
      if (event) SetEvent(event);
    }).detach();
    return Fail(ERROR_IO_PENDING);
  }
  DWORD returned = 0;
  NTSTATUS status = RunDeviceControl(d.get(), *w, out_buffer, out_buffer_size, sides, &returned);
  if (!NT_ERROR(status) && bytes_returned) *bytes_returned = returned;
  if (NT_SUCCESS(status)) return TRUE;
  SetLastNtError(status);
  return FALSE;
}

BOOL GetOverlappedResult(HANDLE, OVERLAPPED* overlapped, DWORD* bytes_transferred, BOOL wait) {
  if (overlapped == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  auto done = [&] { return OverlappedStatus(overlapped).load() != STATUS_PENDING; };
  if (!done()) {
    if (!wait) return Fail(ERROR_IO_INCOMPLETE);
    std::unique_lock<std::mutex> lock(Overlapped().mu);
    Overlapped().cv.wait(lock, done);
  }
  NTSTATUS status = NTSTATUS(ULONG(OverlappedStatus(overlapped).load()));
  if (!NT_ERROR(status) && bytes_transferred) *bytes_transferred = DWORD(overlapped->InternalHigh);
  if (NT_SUCCESS(status)) return TRUE;
  SetLastNtError(status);
  return FALSE;
}

namespace {

// Moves the file position; a target beyond `limit` fails with ERROR_INVALID_PARAMETER and leaves it.
BOOL Seek(HANDLE file, std::int64_t distance, DWORD move_method, std::int64_t limit, std::int64_t* result) {
  auto f = FileOf(file);
  if (!f) return FALSE;
  std::lock_guard<std::mutex> lock(f->position_mu);
  std::int64_t base;
  switch (move_method) {
    case FILE_BEGIN: base = 0; break;
    case FILE_CURRENT: base = f->position; break;
    case FILE_END: {
      auto* p = dynamic_cast<PlainFile*>(f.get());
      if (!p) return Fail(ERROR_NOT_SUPPORTED);
      struct stat st {};
      if (fstat(p->fd, &st) != 0) return Fail(ErrnoToWin32(errno));
      base = st.st_size;
      break;
    }
    default: return Fail(ERROR_INVALID_PARAMETER);
  }
  std::int64_t target;
  if (__builtin_add_overflow(base, distance, &target) || target < 0) return Fail(ERROR_NEGATIVE_SEEK);
  if (target > limit) return Fail(ERROR_INVALID_PARAMETER);
  f->position = target;
  *result = target;
  return TRUE;
}

}  // namespace

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance_to_move, PLARGE_INTEGER new_file_pointer,
                      DWORD move_method) {
  std::int64_t result;
  if (!Seek(file, distance_to_move.QuadPart, move_method, INT64_MAX, &result)) return FALSE;
  if (new_file_pointer) new_file_pointer->QuadPart = result;
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance_to_move, LONG* distance_to_move_high, DWORD move_method) {
  // Without the high part the distance is a signed 32-bit value, and the new position must be told in
  // 32 bits (else the call fails and the position stays).
  std::int64_t distance = distance_to_move_high
                              ? std::int64_t(std::uint64_t(std::uint32_t(distance_to_move)) |
                                             std::uint64_t(std::uint32_t(*distance_to_move_high)) << 32)
                              : std::int64_t(distance_to_move);
  std::int64_t result;
  if (!Seek(file, distance, move_method, distance_to_move_high ? INT64_MAX : 0xFFFFFFFELL, &result)) {
    return INVALID_SET_FILE_POINTER;
  }
  if (distance_to_move_high) *distance_to_move_high = LONG(result >> 32);
  // A position whose low part is 0xFFFFFFFF is told apart from a failure by a last error of 0.
  SetLastError(ERROR_SUCCESS);
  return DWORD(result);
}

DWORD QueryDosDeviceW(const char16_t* device_name, char16_t* target_path, DWORD max_chars) {
  if (!target_path && max_chars) {
    SetLastError(ERROR_NOACCESS);
    return 0;
  }
  DWORD error = 0;
  auto c = GetChannel(&error);
  if (!c) {
    SetLastError(error);
    return 0;
  }
  Writer w;
  w.Str(device_name ? std::u16string_view(device_name) : std::u16string_view());
  std::vector<std::uint8_t> reply;
  NTSTATUS status = c->Call(channel::Op::QueryDosDevice, w, &reply);
  Reader r(reply);
  if (NT_SUCCESS(status)) status = ReplyStatus(&r);
  if (!NT_SUCCESS(status)) {
    SetLastNtError(status);
    return 0;
  }
  std::uint32_t count;
  std::u16string all;
  if (!r.U32(&count, "count")) {
    SetLastNtError(STATUS_PIPE_BROKEN);
    return 0;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    std::u16string s;
    if (!r.Str(&s, channel::kMaxNameUnits, "target")) {
      SetLastNtError(STATUS_PIPE_BROKEN);
      return 0;
    }
    all += s;
    all += u'\0';
  }
  all += u'\0';
  if (all.size() > max_chars) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(all.begin(), all.end(), target_path);
  return DWORD(all.size());
}

DWORD GetLogicalDrives() {
  std::vector<char16_t> names(4096);
  DWORD n = 0;
  while ((n = QueryDosDeviceW(nullptr, names.data(), DWORD(names.size()))) == 0) {
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || names.size() >= (1u << 22)) return 0;
    names.resize(names.size() * 2);
  }
  DWORD mask = 0;
  for (size_t i = 0; i < n;) {
    const std::u16string_view name(names.data() + i);
    if (name.size() == 2 && name[1] == u':') {
      const char16_t c = name[0];
      if (c >= u'A' && c <= u'Z') mask |= 1u << (c - u'A');
      if (c >= u'a' && c <= u'z') mask |= 1u << (c - u'a');
    }
    i += name.size() + 1;
  }
  SetLastError(ERROR_SUCCESS);
  return mask;
}

DWORD QueryDosDeviceA(const char* device_name, char* target_path, DWORD max_chars) {
  std::u16string name = device_name ? Widen(device_name) : std::u16string();
  std::vector<char16_t> wide(max_chars ? max_chars : 1);
  DWORD n = QueryDosDeviceW(device_name ? name.c_str() : nullptr, wide.data(), max_chars);
  if (!n) return 0;
  // The texts are kernel names: one 8-bit character for each wide one (others become '?').
  std::string narrow = ToAnsi(std::u16string_view(wide.data(), n));
  if (narrow.size() > max_chars) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(target_path, narrow.data(), narrow.size());
  return DWORD(narrow.size());
}

BOOL DefineDosDeviceW(DWORD flags, const char16_t* device_name, const char16_t* target_path) {
  if (!device_name) return Fail(ERROR_INVALID_PARAMETER);
  DWORD error = 0;
  auto c = GetChannel(&error);
  if (!c) return Fail(error);
  Writer w;
  w.U32(flags);
  w.Str(device_name);
  w.Str(target_path ? std::u16string_view(target_path) : std::u16string_view());
  std::vector<std::uint8_t> reply;
  NTSTATUS status = c->Call(channel::Op::DefineDosDevice, w, &reply);
  Reader r(reply);
  if (NT_SUCCESS(status)) status = ReplyStatus(&r);
  if (!NT_SUCCESS(status)) {
    SetLastNtError(status);
    return FALSE;
  }
  return TRUE;
}

BOOL DefineDosDeviceA(DWORD flags, const char* device_name, const char* target_path) {
  if (!device_name) return Fail(ERROR_INVALID_PARAMETER);
  std::u16string name = Widen(device_name);
  std::u16string target = target_path ? Widen(target_path) : std::u16string();
  return DefineDosDeviceW(flags, name.c_str(), target_path ? target.c_str() : nullptr);
}
