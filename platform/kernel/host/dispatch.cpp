// The channel's requests turned into kernel work: opens through the name space, read, write and
// device-control packets built for the device's transfer method, and the DOS device names.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/spin.h"
#include "base/strings.h"
#include "kernel/caller_buffer.h"
#include "kernel/host/channel.h"
#include "kernel/host/host.h"
#include "kernel/kernel.h"

namespace zhk::kernel::host {

using channel::Reader;
using channel::Writer;

struct Session::OpenFile {
  PFILE_OBJECT file = nullptr;
  PDEVICE_OBJECT top = nullptr;  // the top of the device's chain when it was opened
  bool read = false;             // granted read and write data access
  bool write = false;
  // Opened as a volume, by its drive ("X:"). The system's file system stands between such a caller and
  // the disk: when the disk asks for its volume to be verified (STATUS_VERIFY_REQUIRED, as a disk
  // device does after it was reused for another disk), the volume is taken as verified and the request
  // sent once more, so the caller never sees the answer. A caller of the disk's own name sees it.
  bool volume = false;
  bool closed = false;  // its handle was closed; under the session's lock
  ~OpenFile() {
    // Sends IRP_MJ_CLEANUP and IRP_MJ_CLOSE to the device.
    if (file) ObDereferenceObject(file);
  }
};

Session::Session() = default;
Session::~Session() { CloseAll(); }

ULONG Session::Insert(std::shared_ptr<OpenFile> file) {
  std::lock_guard<std::mutex> lock(mu_);
  if (files_.size() >= open_limit_) return 0;  // `file` closes again on return
  ULONG handle;
  do {  // after a wrap of the counter, numbers still in use are skipped
    handle = next_;
    next_ += 4;
    if (next_ == 0) next_ = 4;
  } while (files_.count(handle));
  files_[handle] = std::move(file);
  return handle;
}

void Session::SetOpenLimit(size_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  open_limit_ = limit;
}

std::shared_ptr<Session::OpenFile> Session::Find(ULONG handle) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = files_.find(handle);
  return it == files_.end() ? nullptr : it->second;
}

std::shared_ptr<Session::OpenFile> Session::Remove(ULONG handle) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = files_.find(handle);
  if (it == files_.end()) return nullptr;
  auto file = std::move(it->second);
  files_.erase(it);
  // Closing a handle cancels what its file still has in flight, as the cleanup of a file does.
  file->closed = true;
  for (IRP* irp : in_flight_) {
    if (irp->Tail.Overlay.OriginalFileObject == file->file) IoCancelIrp(irp);
  }
  return file;
}

void Session::CloseAll() {
  std::map<ULONG, std::shared_ptr<OpenFile>> files;
  {
    std::lock_guard<std::mutex> lock(mu_);
    files.swap(files_);
  }
  files.clear();  // outside the lock: closing sends requests to the drivers
}

size_t Session::OpenCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return files_.size();
}

void Session::Track(IRP* irp) {
  std::lock_guard<std::mutex> lock(mu_);
  in_flight_.insert(irp);
}

void Session::CancelIfClosing(IRP* irp, const OpenFile& file) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closing_ || file.closed) IoCancelIrp(irp);
}

void Session::Untrack(IRP* irp) {
  std::lock_guard<std::mutex> lock(mu_);
  in_flight_.erase(irp);
}

void Session::CancelRequests() {
  // A request stays allocated until Untrack (its sender waits for this lock first), so each one
  // cancelled here is still there.
  std::lock_guard<std::mutex> lock(mu_);
  closing_ = true;
  for (IRP* irp : in_flight_) IoCancelIrp(irp);
}

namespace {

constexpr ULONG kHostTag = MakeTag('H', 'o', 's', 't');

// DefineDosDevice keeps earlier definitions of a name underneath the current one, as the platform
// does; removing the current one brings the previous back.
struct DosDefinitions {
  std::mutex mu;
  std::map<std::u16string, std::vector<std::u16string>> older;  // folded name -> targets, oldest first
};
DosDefinitions& Definitions() {
  static DosDefinitions* d = new DosDefinitions;
  return *d;
}

std::vector<std::uint8_t> StatusOnly(NTSTATUS status) {
  Writer w;
  w.I32(status);
  return std::move(w.data());
}

struct Completion {
  KEVENT event;
  std::atomic<bool> done{false};  // set before the event, for a sender that polls
};

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  auto* c = static_cast<Completion*>(context);
  c->done.store(true, std::memory_order_release);
  KeSetEvent(&c->event, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A request that a driver sends on (a network disk's read) usually completes within a round trip,
// not much later than a sleeping host thread could be woken: its sender polls for the completion up
// to kRequestSpin (yielding its processor between looks) before it sleeps, while its recent requests
// completed that soon.
constexpr std::chrono::microseconds kRequestSpin{300};
constexpr std::chrono::microseconds kRequestSpinWorthwhile{400};
thread_local zhk::PollTrigger t_request_polls{kRequestSpinWorthwhile};

// One packet for a request of the channel. The buffers are the host's copies of the caller's; they
// are marked as caller memory for the packet's lifetime.
class Packet {
 public:
  Packet() = default;
  ~Packet() {
    if (!irp_) return;
    PMDL mdl = irp_->MdlAddress;
    irp_->MdlAddress = nullptr;
    while (mdl) {
      PMDL next = mdl->Next;
      if (mdl->MdlFlags & MDL_PAGES_LOCKED) MmUnlockPages(mdl);
      IoFreeMdl(mdl);
      mdl = next;
    }
    if (system_) ExFreePoolWithTag(system_, kHostTag);
    irp_->AssociatedIrp.SystemBuffer = nullptr;
    irp_->Flags &= ~(IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER);
    IoFreeIrp(irp_);
  }
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  NTSTATUS Allocate(const Session::OpenFile& f, UCHAR major) {
    irp_ = IoAllocateIrp(f.top->StackSize, FALSE);
    if (!irp_) return STATUS_INSUFFICIENT_RESOURCES;
    irp_->RequestorMode = UserMode;
    irp_->Tail.Overlay.OriginalFileObject = f.file;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp_);
    sp->MajorFunction = major;
    sp->FileObject = f.file;
    return STATUS_SUCCESS;
  }

  // A system buffer of `room` bytes, zero-filled, starting with `length` bytes of `data`.
  bool SystemBuffer(ULONG room, const void* data, ULONG length) {
    if (!room) return true;
    system_ = ExAllocatePoolWithTag(NonPagedPool, room, kHostTag);
    if (!system_) return false;
    std::memset(system_, 0, room);
    if (length) std::memcpy(system_, data, std::min(length, room));
    irp_->AssociatedIrp.SystemBuffer = system_;
    irp_->Flags |= IRP_BUFFERED_IO;
    return true;
  }

  // A locked MDL over the host buffer (caller memory).
  NTSTATUS Describe(void* buffer, ULONG length, LOCK_OPERATION operation) {
    if (!length) return STATUS_SUCCESS;
    PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp_);
    if (!mdl) return STATUS_INSUFFICIENT_RESOURCES;
    try {
      MmProbeAndLockPages(mdl, UserMode, operation);
    } catch (const RaisedStatus& e) {
      return e.status;  // the destructor frees the MDL
    }
    return STATUS_SUCCESS;
  }

  // Sends the packet down the chain and waits for it on this (host) thread; the session cancels
  // it when its connection goes or its handle is closed.
  NTSTATUS Send(const Session::OpenFile& f, Session* session) {
    Completion done;
    KeInitializeEvent(&done.event, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp_, SignalDone, &done, TRUE, TRUE, TRUE);
    session->Track(irp_);
    const auto started = std::chrono::steady_clock::now();
    IoCallDriver(f.top, irp_);
    session->CancelIfClosing(irp_, f);
    if (t_request_polls.Poll()) {
      while (!done.done.load(std::memory_order_acquire) &&
             std::chrono::steady_clock::now() - started < kRequestSpin) {
        std::this_thread::yield();
      }
    }
    KeWaitForSingleObject(&done.event, Executive, KernelMode, FALSE, nullptr);
    t_request_polls.Waited(std::chrono::steady_clock::now() - started);
    session->Untrack(irp_);
    return irp_->IoStatus.Status;
  }

  PIRP irp() { return irp_; }
  PVOID system() { return system_; }
  ULONG information() const { return ULONG(std::min<ULONG_PTR>(irp_->IoStatus.Information, 0xFFFFFFFFu)); }

 private:
  PIRP irp_ = nullptr;
  PVOID system_ = nullptr;
};

// Keeps a host buffer marked as caller memory (nothing for an empty one).
class CallerMemory {
 public:
  CallerMemory(const void* base, size_t length, bool writable) {
    if (length) scope_ = std::make_unique<UserMemoryScope>(base, length, writable);
  }

 private:
  std::unique_ptr<UserMemoryScope> scope_;
};

// ---- requests ----

std::vector<std::uint8_t> Hello(Reader& r) {
  std::uint32_t version;
  if (!r.U32(&version, "version") || !r.End()) return StatusOnly(STATUS_INVALID_PARAMETER);
  Writer w;
  w.I32(version == channel::kVersion ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED);
  w.U32(std::uint32_t(getpid()));
  return std::move(w.data());
}

void Grant(ACCESS_MASK access, bool* read, bool* write) {
  *read = access & (GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED | FILE_READ_DATA);
  *write = access & (GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED | FILE_WRITE_DATA);
}

std::vector<std::uint8_t> Open(Session* session, Reader& r) {
  std::uint32_t access, share;
  std::u16string name;
  if (!r.U32(&access, "access") || !r.U32(&share, "share") ||
      !r.Str(&name, channel::kMaxNameUnits, "name") || !r.End()) {
    return StatusOnly(STATUS_INVALID_PARAMETER);
  }
  if (!channel::ValidDosName(name)) return StatusOnly(STATUS_OBJECT_NAME_INVALID);
  std::u16string path = u"\\DosDevices\\" + name;
  UNICODE_STRING ustr;
  RtlInitUnicodeString(&ustr, path.c_str());
  auto f = std::make_shared<Session::OpenFile>();
  NTSTATUS status = IoGetDeviceObjectPointer(&ustr, access, &f->file, &f->top);
  if (!NT_SUCCESS(status)) {
    f->file = nullptr;
    // A name that is not a device (a directory, a link to nowhere) is not found for the caller.
    if (status == STATUS_OBJECT_TYPE_MISMATCH) status = STATUS_OBJECT_NAME_NOT_FOUND;
    return StatusOnly(status);
  }
  Grant(access, &f->read, &f->write);
  f->volume = name.size() == 2 && name[1] == u':' &&
              ((name[0] >= u'A' && name[0] <= u'Z') || (name[0] >= u'a' && name[0] <= u'z'));
  ULONG handle = session->Insert(std::move(f));
  if (handle == 0) return StatusOnly(STATUS_INSUFFICIENT_RESOURCES);
  Writer w;
  w.I32(STATUS_SUCCESS);
  w.U32(handle);
  return std::move(w.data());
}

std::vector<std::uint8_t> Close(Session* session, Reader& r) {
  std::uint32_t handle;
  if (!r.U32(&handle, "handle") || !r.End()) return StatusOnly(STATUS_INVALID_PARAMETER);
  auto f = session->Remove(handle);
  if (!f) return StatusOnly(STATUS_INVALID_HANDLE);
  f.reset();  // closes now unless a request on it is still running
  return StatusOnly(STATUS_SUCCESS);
}

// A write's data is handed to the driver where it lies in the request's body; a read's data is
// put by the driver where it goes in the reply, after the status and the information.
std::vector<std::uint8_t> ReadWrite(Session* session, Reader& r, bool read) {
  std::uint32_t handle, length;
  std::int64_t offset;
  const std::uint8_t* data = nullptr;
  if (!r.U32(&handle, "handle") || !r.U32(&length, "length") || !r.I64(&offset, "offset")) {
    return StatusOnly(STATUS_INVALID_PARAMETER);
  }
  if (length > channel::kMaxTransfer) return StatusOnly(STATUS_INVALID_PARAMETER);
  if (!read && !r.Bytes(length, &data, "data")) return StatusOnly(STATUS_INVALID_PARAMETER);
  if (!r.End()) return StatusOnly(STATUS_INVALID_PARAMETER);
  auto f = session->Find(handle);
  if (!f) return StatusOnly(STATUS_INVALID_HANDLE);
  if (read ? !f->read : !f->write) return StatusOnly(STATUS_ACCESS_DENIED);

  std::vector<std::uint8_t> reply(channel::kTransferReplyHead + (read ? length : 0));
  // `data` lies in the request's body, which is the request's own and not const.
  std::uint8_t* buffer = read ? reply.data() + channel::kTransferReplyHead : const_cast<std::uint8_t*>(data);
  CallerMemory caller(buffer, length, read);
  PDEVICE_OBJECT device = f->file->DeviceObject;
  std::unique_ptr<Packet> p;
  NTSTATUS status = STATUS_SUCCESS;
  for (int sent = 0; sent == 0 || (status == STATUS_VERIFY_REQUIRED && f->volume && sent < 2); ++sent) {
    p = std::make_unique<Packet>();
    status = p->Allocate(*f, read ? IRP_MJ_READ : IRP_MJ_WRITE);
    if (!NT_SUCCESS(status)) return StatusOnly(status);
    PIRP irp = p->irp();
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->Parameters.Read.Length = length;
    sp->Parameters.Read.ByteOffset.QuadPart = offset;
    irp->Flags |= read ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
    if (device->Flags & DO_BUFFERED_IO) {
      if (!p->SystemBuffer(length, read ? nullptr : buffer, read ? 0 : length)) {
        return StatusOnly(STATUS_INSUFFICIENT_RESOURCES);
      }
      if (read && length) irp->Flags |= IRP_INPUT_OPERATION;
    } else if (device->Flags & DO_DIRECT_IO) {
      status = p->Describe(buffer, length, read ? IoWriteAccess : IoReadAccess);
      if (!NT_SUCCESS(status)) return StatusOnly(status);
    } else {
      irp->UserBuffer = length ? buffer : nullptr;
    }
    status = p->Send(*f, session);
  }
  ULONG information = std::min(p->information(), length);
  if (NT_ERROR(status)) information = 0;
  if (read && information && (device->Flags & DO_BUFFERED_IO)) std::memcpy(buffer, p->system(), information);
  reply.resize(channel::kTransferReplyHead + (read ? information : 0));
  channel::PutU32(reply.data(), std::uint32_t(status));
  channel::PutU32(reply.data() + 4, information);
  return reply;
}

std::vector<std::uint8_t> Flush(Session* session, Reader& r) {
  std::uint32_t handle;
  if (!r.U32(&handle, "handle") || !r.End()) return StatusOnly(STATUS_INVALID_PARAMETER);
  auto f = session->Find(handle);
  if (!f) return StatusOnly(STATUS_INVALID_HANDLE);
  if (!f->write) return StatusOnly(STATUS_ACCESS_DENIED);
  NTSTATUS status = STATUS_SUCCESS;
  for (int sent = 0; sent == 0 || (status == STATUS_VERIFY_REQUIRED && f->volume && sent < 2); ++sent) {
    Packet p;
    status = p.Allocate(*f, IRP_MJ_FLUSH_BUFFERS);
    if (NT_SUCCESS(status)) status = p.Send(*f, session);
  }
  return StatusOnly(status);
}

std::vector<std::uint8_t> DeviceControl(Session* session, Reader& r) {
  std::uint32_t handle, code, flags, in_length, out_room, out_sent, side_count;
  const std::uint8_t* in_data = nullptr;
  const std::uint8_t* out_data = nullptr;
  if (!r.U32(&handle, "handle") || !r.U32(&code, "code") || !r.U32(&flags, "flags") ||
      !r.U32(&in_length, "input length") || in_length > channel::kMaxTransfer ||
      !r.Bytes(in_length, &in_data, "input") || !r.U32(&out_room, "output room") ||
      out_room > channel::kMaxTransfer || !r.U32(&out_sent, "output sent") ||
      out_sent > out_room || !r.Bytes(out_sent, &out_data, "output") ||
      !r.U32(&side_count, "side count") || side_count > channel::kMaxSideBuffers) {
    return StatusOnly(STATUS_INVALID_PARAMETER);
  }
  struct Side {
    std::uint32_t cookie, flags;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Side> sides(side_count);
  std::uint64_t total = std::uint64_t(in_length) + out_room;
  for (Side& s : sides) {
    std::uint32_t length, sent;
    const std::uint8_t* bytes;
    if (!r.U32(&s.cookie, "side cookie") || !r.U32(&length, "side length") ||
        !r.U32(&s.flags, "side flags") || !r.U32(&sent, "side sent") || sent > length ||
        length > channel::kMaxTransfer || !r.Bytes(sent, &bytes, "side bytes")) {
      return StatusOnly(STATUS_INVALID_PARAMETER);
    }
    total += length;
    s.bytes.assign(length, 0);
    if (sent) std::memcpy(s.bytes.data(), bytes, sent);
  }
  if (!r.End() || total > channel::kMaxTransfer) return StatusOnly(STATUS_INVALID_PARAMETER);
  auto f = session->Find(handle);
  if (!f) return StatusOnly(STATUS_INVALID_HANDLE);
  ULONG needs = ACCESS_FROM_CTL_CODE(code);
  if (((needs & FILE_READ_ACCESS) && !f->read) || ((needs & FILE_WRITE_ACCESS) && !f->write)) {
    return StatusOnly(STATUS_ACCESS_DENIED);
  }

  ULONG method = METHOD_FROM_CTL_CODE(code);
  bool same = (flags & channel::kSameBuffer) && method == METHOD_NEITHER;
  std::vector<std::uint8_t> input(in_data, in_data + in_length);
  std::vector<std::uint8_t> output(same ? std::max(in_length, out_room) : out_room);
  // The buffers as the caller sent them (a request sent again starts from them).
  auto fill = [&] {
    std::copy(in_data, in_data + in_length, input.begin());
    std::fill(output.begin(), output.end(), 0);
    if (out_sent) std::memcpy(output.data(), out_data, out_sent);
    if (same) std::copy(input.begin(), input.end(), output.begin());
  };
  fill();
  CallerMemory caller_in(input.data(), input.size(), false);
  CallerMemory caller_out(output.data(), output.size(), true);
  std::vector<std::unique_ptr<CallerMemory>> caller_sides;
  CallerBufferTable table;
  for (Side& s : sides) {
    caller_sides.push_back(std::make_unique<CallerMemory>(s.bytes.data(), s.bytes.size(), true));
    if (!table.Add(s.cookie, s.bytes.empty() ? nullptr : s.bytes.data(), ULONG(s.bytes.size()))) {
      return StatusOnly(STATUS_INVALID_PARAMETER);
    }
  }

  std::unique_ptr<Packet> p;
  NTSTATUS status = STATUS_SUCCESS;
  for (int sent = 0; sent == 0 || (status == STATUS_VERIFY_REQUIRED && f->volume && sent < 2); ++sent) {
    if (sent) fill();
    p = std::make_unique<Packet>();
    status = p->Allocate(*f, IRP_MJ_DEVICE_CONTROL);
    if (!NT_SUCCESS(status)) return StatusOnly(status);
    PIRP irp = p->irp();
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->Parameters.DeviceIoControl.IoControlCode = code;
    sp->Parameters.DeviceIoControl.InputBufferLength = in_length;
    sp->Parameters.DeviceIoControl.OutputBufferLength = out_room;
    if (side_count) AttachCallerBuffers(irp, &table);
    switch (method) {
      case METHOD_BUFFERED:
        if (!p->SystemBuffer(std::max(in_length, out_room), input.data(), in_length)) {
          return StatusOnly(STATUS_INSUFFICIENT_RESOURCES);
        }
        break;
      case METHOD_IN_DIRECT:
      case METHOD_OUT_DIRECT:
        if (!p->SystemBuffer(in_length, input.data(), in_length)) {
          return StatusOnly(STATUS_INSUFFICIENT_RESOURCES);
        }
        status = p->Describe(output.data(), out_room,
                             method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
        if (!NT_SUCCESS(status)) return StatusOnly(status);
        break;
      case METHOD_NEITHER:
        sp->Parameters.DeviceIoControl.Type3InputBuffer =
            same ? output.data() : (in_length ? input.data() : nullptr);
        irp->UserBuffer = out_room ? output.data() : nullptr;
        break;
    }
    status = p->Send(*f, session);
  }

  ULONG information = std::min(p->information(), out_room);
  Writer w;
  w.I32(status);
  w.U32(NT_ERROR(status) ? 0 : p->information());
  // A failed buffered request copies nothing back, as the platform does.
  if (NT_ERROR(status)) information = 0;
  w.U32(information);
  if (information) {
    const void* from = method == METHOD_BUFFERED ? p->system() : output.data();
    w.Bytes(from, information);
  }
  w.U32(side_count);
  for (Side& s : sides) {
    bool back = s.flags & channel::kSideOut;
    w.U32(s.cookie);
    w.U32(back ? std::uint32_t(s.bytes.size()) : 0);
    if (back) w.Bytes(s.bytes.data(), s.bytes.size());
  }
  return std::move(w.data());
}

// The targets of a DOS name, latest first; STATUS_OBJECT_NAME_NOT_FOUND when it has none.
NTSTATUS DosTargets(const std::u16string& name, std::vector<std::u16string>* targets) {
  std::u16string current;
  NTSTATUS status = QuerySymbolicLink(u"\\??\\" + name, &current);
  if (!NT_SUCCESS(status)) return status == STATUS_OBJECT_TYPE_MISMATCH ? STATUS_OBJECT_NAME_NOT_FOUND : status;
  targets->push_back(current);
  DosDefinitions& d = Definitions();
  auto it = d.older.find(FoldCase(name));
  if (it != d.older.end()) targets->insert(targets->end(), it->second.rbegin(), it->second.rend());
  return STATUS_SUCCESS;
}

std::vector<std::uint8_t> QueryDos(Reader& r) {
  std::u16string name;
  if (!r.Str(&name, channel::kMaxNameUnits, "name") || !r.End()) {
    return StatusOnly(STATUS_INVALID_PARAMETER);
  }
  std::vector<std::u16string> out;
  NTSTATUS status;
  if (name.empty()) {
    std::vector<NameSpaceEntry> entries;
    status = QueryNameSpaceDirectory(u"\\??", &entries);
    for (auto& e : entries) out.push_back(e.name);
  } else if (!channel::ValidDosName(name)) {
    status = STATUS_OBJECT_NAME_INVALID;
  } else {
    std::lock_guard<std::mutex> lock(Definitions().mu);
    status = DosTargets(name, &out);
  }
  Writer w;
  w.I32(status);
  if (!NT_SUCCESS(status)) out.clear();
  w.U32(std::uint32_t(out.size()));
  for (auto& s : out) w.Str(s);
  return std::move(w.data());
}

constexpr std::uint32_t DDD_RAW_TARGET_PATH = 0x1;
constexpr std::uint32_t DDD_REMOVE_DEFINITION = 0x2;
constexpr std::uint32_t DDD_EXACT_MATCH_ON_REMOVE = 0x4;

NTSTATUS SetLink(const std::u16string& link, const std::u16string& target) {
  UNICODE_STRING l, t;
  RtlInitUnicodeString(&l, link.c_str());
  RtlInitUnicodeString(&t, target.c_str());
  return IoCreateSymbolicLink(&l, &t);
}

NTSTATUS DropLink(const std::u16string& link) {
  UNICODE_STRING l;
  RtlInitUnicodeString(&l, link.c_str());
  return IoDeleteSymbolicLink(&l);
}

std::vector<std::uint8_t> DefineDos(Reader& r) {
  std::uint32_t flags;
  std::u16string name, target;
  if (!r.U32(&flags, "flags") || !r.Str(&name, channel::kMaxNameUnits, "name") ||
      !r.Str(&target, channel::kMaxNameUnits, "target") || !r.End()) {
    return StatusOnly(STATUS_INVALID_PARAMETER);
  }
  if (!channel::ValidDosName(name)) return StatusOnly(STATUS_OBJECT_NAME_INVALID);
  // A target that is not raw is a DOS path; it lives under "\??".
  if (!target.empty() && !(flags & DDD_RAW_TARGET_PATH)) target = u"\\??\\" + target;
  if (!target.empty() && target[0] != u'\\') return StatusOnly(STATUS_OBJECT_PATH_SYNTAX_BAD);
  std::u16string link = u"\\??\\" + name;
  DosDefinitions& d = Definitions();
  std::lock_guard<std::mutex> lock(d.mu);
  std::u16string key = FoldCase(name);
  std::vector<std::u16string> targets;  // latest first
  NTSTATUS status = DosTargets(name, &targets);
  bool exists = NT_SUCCESS(status);

  if (!(flags & DDD_REMOVE_DEFINITION)) {
    if (target.empty()) return StatusOnly(STATUS_INVALID_PARAMETER);
    if (exists) {
      status = DropLink(link);
      if (!NT_SUCCESS(status)) return StatusOnly(status);
      d.older[key].push_back(targets.front());
    }
    status = SetLink(link, target);
    if (!NT_SUCCESS(status) && exists) {
      SetLink(link, targets.front());  // put the current one back
      d.older[key].pop_back();
    }
    return StatusOnly(status);
  }

  if (!exists) return StatusOnly(STATUS_OBJECT_NAME_NOT_FOUND);
  if ((flags & DDD_EXACT_MATCH_ON_REMOVE) && target.empty()) {
    return StatusOnly(STATUS_INVALID_PARAMETER);
  }
  // Which definition goes: the latest one without a target, else the latest that matches it
  // (exactly, or as a prefix without DDD_EXACT_MATCH_ON_REMOVE), names compared without case.
  size_t which = targets.size();
  for (size_t i = 0; i < targets.size(); ++i) {
    std::u16string t = FoldCase(targets[i]);
    std::u16string want = FoldCase(target);
    bool match = target.empty() || ((flags & DDD_EXACT_MATCH_ON_REMOVE)
                                        ? t == want
                                        : t.compare(0, want.size(), want) == 0);
    if (match) {
      which = i;
      break;
    }
  }
  if (which == targets.size()) return StatusOnly(STATUS_OBJECT_NAME_NOT_FOUND);
  auto& older = d.older[key];
  if (which == 0) {
    status = DropLink(link);
    if (!NT_SUCCESS(status)) return StatusOnly(status);
    if (!older.empty()) {
      status = SetLink(link, older.back());
      older.pop_back();
    }
  } else {
    older.erase(older.end() - std::ptrdiff_t(which));  // targets[i] is older[size - i]
  }
  if (older.empty()) d.older.erase(key);
  return StatusOnly(status);
}

void Walk(const std::u16string& path, int depth, Writer* w, std::uint32_t* count) {
  std::vector<NameSpaceEntry> entries;
  if (depth > 16 || !NT_SUCCESS(QueryNameSpaceDirectory(path, &entries))) return;
  for (auto& e : entries) {
    if (*count >= 10000 || w->size() > channel::kMaxTransfer) return;
    std::u16string full = (path == u"\\" ? path : path + u"\\") + e.name;
    w->Str(full);
    w->Str(e.type);
    w->Str(e.link_target);
    ++*count;
    if (e.type == u"Directory") Walk(full, depth + 1, w, count);
  }
}

std::vector<std::uint8_t> ListNameSpace(Reader& r) {
  std::u16string path;
  if (!r.Str(&path, channel::kMaxNameUnits, "path") || !r.End() || path.empty() ||
      path[0] != u'\\') {
    return StatusOnly(STATUS_INVALID_PARAMETER);
  }
  std::vector<NameSpaceEntry> probe;
  NTSTATUS status = QueryNameSpaceDirectory(path, &probe);
  if (!NT_SUCCESS(status)) return StatusOnly(status);
  // Resolve a link such as "\DosDevices" so that the names below it are spelt with the path asked.
  Writer entries;
  std::uint32_t count = 0;
  Walk(path.size() > 1 && path.back() == u'\\' ? path.substr(0, path.size() - 1) : path, 0,
       &entries, &count);
  Writer w;
  w.I32(STATUS_SUCCESS);
  w.U32(count);
  w.Bytes(entries.data().data(), entries.size());
  return std::move(w.data());
}

}  // namespace

std::vector<std::uint8_t> HandleRequest(Session* session, std::uint16_t op, std::vector<std::uint8_t>& body) {
  Reader r(body);
  switch (channel::Op(op)) {
    case channel::Op::Hello: return Hello(r);
    case channel::Op::Open: return Open(session, r);
    case channel::Op::Close: return Close(session, r);
    case channel::Op::Read: return ReadWrite(session, r, true);
    case channel::Op::Write: return ReadWrite(session, r, false);
    case channel::Op::DeviceControl: return DeviceControl(session, r);
    case channel::Op::QueryDosDevice: return QueryDos(r);
    case channel::Op::DefineDosDevice: return DefineDos(r);
    case channel::Op::ListNameSpace: return ListNameSpace(r);
    case channel::Op::Flush: return Flush(session, r);
  }
  return StatusOnly(STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace zhk::kernel::host
