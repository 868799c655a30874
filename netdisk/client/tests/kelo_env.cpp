/*
 * Stands in for a disk server so the client driver can be tested without a network. A responder
 * thread polls the session double for pending requests and answers them from an in-memory image,
 * while management commands go out as fixed-layout records through the control device. Two locks
 * keep this in order: `turn` covers a look at the pending list and the answer that follows, and
 * `mutex`, taken inside it, covers the image bytes. Set-up puts the registry and responder in
 * place before the driver loads, and tear-down keeps both until the kernel has shut down.
 */
#include "client/tests/kelo_env.h"

#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/strings.h"
#include "client/tests/ld_env.h"
#include "ldnet.h"

namespace kelo_test {
namespace {

// The parent of the Flags key too, so RegistryText and SetRecordedFlags work on the same subtree.
constexpr std::u16string_view kParameters = u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kelo\\Parameters";

// Copies at most one record: a shorter request leaves the remaining fields zero, and bytes after
// the record are ignored.
LDNET_REQUEST Parse(const ld_test::Pending& p) {
  LDNET_REQUEST q{};
  std::string bytes = p.Request();
  std::memcpy(&q, bytes.data(), std::min(bytes.size(), sizeof q));
  return q;
}

// Only these two opcodes are held or counted. Access and volume information requests are answered
// even while `hold` is set.
bool Transfer(const LDNET_REQUEST& q) { return q.Opcode == LDNET_OP_READ || q.Opcode == LDNET_OP_WRITE; }

}  // namespace

// Zero-filled past the header, so names shorter than their field end in zeros and output fields
// start at 0.
std::vector<UCHAR> Record(ULONG command, ULONG size) {
  std::vector<UCHAR> r(size, 0);
  KELO_API_HEADER h{KELO_API_MAGIC, KELO_API_VERSION, 0, command, KELO_API_REQUEST_STATUS};
  std::memcpy(r.data(), &h, std::min<size_t>(size, sizeof h));
  return r;
}

// Answers request i of the double as the server would.
static void Answer(Responder& server, size_t i, const ld_test::Pending& p) {
  // The caller must hold `turn`, because `i` indexes the double's current list and that list
  // changes with each answer.
  auto& d = ld_test::ClientDouble::Get();
  LDNET_REQUEST q = Parse(p);
  if (Transfer(q) && q.Length > server.largest) server.largest = q.Length;
  switch (q.Opcode) {
    case LDNET_OP_ACCESS:
      d.Answer(i, ld_test::Reply(q.Opcode, server.access, 0, 0, 0));
      return;
    case LDNET_OP_GET_VOLUME_INFO: {
      std::string reply = ld_test::Reply(q.Opcode, LDNET_DONE, 0, 0, server.disk_bytes);
      // The reply string begins with the LDNET_REPLY record, so the sector size is patched in
      // place before it is sent.
      reinterpret_cast<LDNET_REPLY*>(reply.data())->BytesPerSector = server.sector_bytes;
      d.Answer(i, reply);
      return;
    }
    case LDNET_OP_WRITE: {
      std::string data = p.Data();
      std::lock_guard<std::mutex> lock(server.mutex);
      // The data must be exactly as long as the record says, and the range must end within the
      // image; otherwise nothing is written.
      if (q.Offset + q.Length > server.image.size() || data.size() != q.Length) {
        d.Answer(i, ld_test::Reply(q.Opcode, LDNET_DISK_FAILED, 0, 0, 0));
        return;
      }
      std::memcpy(server.image.data() + q.Offset, data.data(), q.Length);
      // Leaving the block releases the image lock before the success reply at the end is given.
      break;
    }
    case LDNET_OP_READ: {
      std::string data;
      {
        std::lock_guard<std::mutex> lock(server.mutex);
        if (q.Offset + q.Length > server.image.size()) {
          d.Answer(i, ld_test::Reply(q.Opcode, LDNET_DISK_FAILED, 0, 0, 0));
          return;
        }
        // Copied out under the lock, so the reply can be given after the lock is released.
        data = server.image.substr(q.Offset, q.Length);
      }
      d.Answer(i, ld_test::Reply(q.Opcode, LDNET_DONE, q.Length, 0, 0), data);
      return;
    }
    default:
      d.Answer(i, ld_test::Reply(q.Opcode, LDNET_BAD_OPCODE, 0, 0, 0));
      return;
  }
  d.Answer(i, ld_test::Reply(q.Opcode, LDNET_DONE, q.Length, 0, 0));
}

void Responder::Start() {
  // Cleared before the thread exists, so a responder that was stopped can be started again.
  stop = false;
  thread = std::thread([this] {
    auto& d = ld_test::ClientDouble::Get();
    while (!stop) {
      bool answered = false;
      {
        std::lock_guard<std::mutex> lock(turn);
        std::vector<ld_test::Pending> pending = d.Requests();
        for (size_t i = 0; i < pending.size(); ++i) {
          // A held transfer is skipped rather than waited on, so requests behind it in the list
          // still get their answers.
          if (hold && Transfer(Parse(pending[i]))) continue;
          Answer(*this, i, pending[i]);
          answered = true;
          // One answer makes the snapshot and its indexes stale, so the next pass fetches a new
          // list.
          break;
        }
      }
      // Sleeps with `turn` released, which lets Held and AnswerOne in between two looks.
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

void Responder::Stop() {
  stop = true;
  // The check makes a stop without a start, or a second stop, harmless.
  if (thread.joinable()) thread.join();
}

size_t Responder::Held() {
  std::lock_guard<std::mutex> lock(turn);
  size_t n = 0;
  for (const auto& p : ld_test::ClientDouble::Get().Requests()) n += Transfer(Parse(p)) ? 1 : 0;
  return n;
}

bool Responder::AnswerOne() {
  std::lock_guard<std::mutex> lock(turn);
  std::vector<ld_test::Pending> pending = ld_test::ClientDouble::Get().Requests();
  for (size_t i = 0; i < pending.size(); ++i) {
    if (!Transfer(Parse(pending[i]))) continue;
    Answer(*this, i, pending[i]);
    return true;
  }
  return false;
}

void KeloTest::SetUp() {
  DiskTest::SetUp();
  zhk::registry::StoreOptions options;
  options.durable = false;
  store_ = zhk::registry::Store::Open(dir_ + "/registry.db", options);
  ASSERT_TRUE(store_);
  // The node store is a plain pointer to the store owned here, so TearDown clears it before
  // resetting `store_`.
  zhk::registry::SetNodeStore(store_.get());
  zhk::registry::KeyId key;
  ASSERT_EQ(store_->CreateKey(zhk::registry::kRegistryKey,
                              u"MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", &key),
            0u);
  ASSERT_EQ(store_->SetValue(key, u"ComputerName", zhk::registry::Value::Sz(u"NODEB")), 0u);
  ASSERT_EQ(store_->CreateKey(zhk::registry::kRegistryKey, kParameters, &key), 0u);
  sm().Reset();
  server_.Start();
  LoadKelo();
}

void KeloTest::TearDown() {
  // The kernel's shutdown dismounts the network disks: the responder answers until then.
  EXPECT_EQ(zhk::kernel::KernelShutdown(), baseline_);
  server_.Stop();
  zhk::registry::SetNodeStore(nullptr);
  store_.reset();
  std::filesystem::remove_all(dir_);
}

void KeloTest::LoadKelo() { ASSERT_NE(zhk::kernel::LoadDriver(u"\\Driver\\Kelo", kelo::DriverEntry), nullptr); }

// The store and the responder stay as they are, so registry contents and image outlast the
// restart. LoadKelo is not called here.
void KeloTest::RestartKernel() {
  EXPECT_EQ(zhk::kernel::KernelShutdown(), baseline_);
  zhk::kernel::KernelStartup();
}

Result KeloTest::Api(std::vector<UCHAR>& record, ULONG out_length) {
  // Taken before the resize, so the driver sees the true input length: a 20-byte record with 200
  // bytes of output is still sent as 20.
  ULONG in_length = ULONG(record.size());
  record.resize(std::max<size_t>(record.size(), out_length));
  return zhk::kernel::disktest::Control(kelo::g.ControlDevice, IOCTL_KELO_API, record.data(), in_length,
                                        record.data(), out_length);
}

ULONG KeloTest::HeaderStatus(const std::vector<UCHAR>& record) {
  return reinterpret_cast<const KELO_API_HEADER*>(record.data())->Status;
}

namespace {
// Each name field holds 32 two-byte characters: the server's at 20 to 83, the service's at 84 to
// 147. Longer names are cut, and one of exactly 32 has no terminator.
void Names(UCHAR* record, const std::u16string& server, const std::u16string& service) {
  std::memcpy(record + 20, server.data(), std::min<size_t>(server.size(), 32) * 2);
  std::memcpy(record + 84, service.data(), std::min<size_t>(service.size(), 32) * 2);
}
ULONG Send(std::vector<UCHAR>& r) {
  Result result = KeloTest::Api(r, ULONG(r.size()));
  // The header's status counts only when the control itself succeeded; otherwise the NTSTATUS is
  // returned, so 0 means that both went well.
  return NT_SUCCESS(result.status) ? KeloTest::HeaderStatus(r) : ULONG(result.status);
}
}  // namespace

ULONG KeloTest::Mount(const std::u16string& server, const std::u16string& service, ULONG flags, ULONG* disk) {
  auto r = Record(KELO_CMD_MOUNT_SERVICE, sizeof(KELO_MOUNT_SERVICE));
  Names(r.data(), server, service);
  As<KELO_MOUNT_SERVICE>(r)->MountFlags = flags;
  ULONG status = Send(r);
  // Filled in even when the mount fails, with whatever the record then holds.
  if (disk) *disk = As<KELO_MOUNT_SERVICE>(r)->DiskNumber;
  return status;
}

ULONG KeloTest::Dismount(const std::u16string& server, const std::u16string& service, ULONG flags) {
  auto r = Record(KELO_CMD_DISMOUNT_SERVICE, sizeof(KELO_SERVICE_FLAGS));
  Names(r.data(), server, service);
  As<KELO_SERVICE_FLAGS>(r)->Flags = flags;
  return Send(r);
}

ULONG KeloTest::SetFlags(const std::u16string& server, const std::u16string& service, ULONG flags) {
  auto r = Record(KELO_CMD_SET_SERVICE, sizeof(KELO_SERVICE_FLAGS));
  Names(r.data(), server, service);
  As<KELO_SERVICE_FLAGS>(r)->Flags = flags;
  return Send(r);
}

ULONG KeloTest::Info(const std::u16string& server, const std::u16string& service, KELO_SERVICE_INFO* info) {
  auto r = Record(KELO_CMD_GET_SERVICE_INFO, sizeof(KELO_SERVICE_INFO));
  Names(r.data(), server, service);
  ULONG status = Send(r);
  // Copies the whole record, header included, whatever the status.
  if (info) std::memcpy(info, r.data(), sizeof *info);
  return status;
}

// Gives nullptr both for an unknown path and for an object that is not a device.
PDEVICE_OBJECT KeloTest::Device(const std::u16string& path) {
  PVOID object = nullptr;
  if (!NT_SUCCESS(zhk::kernel::ObLookupObject(path, true, &object))) return nullptr;
  ObDereferenceObject(object);
  return zhk::kernel::ObKindOf(object) == zhk::kernel::ObjectKind::Device ? static_cast<PDEVICE_OBJECT>(object) : nullptr;
}

// Partition 0 is the whole disk; disk 1 with partition 2 gives \Device\Harddisk1\Partition2.
PDEVICE_OBJECT KeloTest::Partition(ULONG disk, ULONG partition) {
  return Device(u"\\Device\\Harddisk" + zhk::FromUtf8(std::to_string(disk)) + u"\\Partition" +
                zhk::FromUtf8(std::to_string(partition)));
}

// The two bracketed texts let a test tell a missing key or value from an empty string.
std::u16string KeloTest::RegistryText(const std::u16string& value) {
  zhk::registry::KeyId key;
  if (store_->OpenKey(zhk::registry::kRegistryKey, kParameters, &key) != 0) return u"<no key>";
  zhk::registry::Value v;
  if (store_->GetValue(key, value, &v) != 0) return u"<none>";
  std::u16string text;
  v.AsString(&text);
  return text;
}

void KeloTest::SetRecordedFlags(const std::u16string& volume, ULONG flags) {
  zhk::registry::KeyId key;
  ASSERT_EQ(store_->CreateKey(zhk::registry::kRegistryKey, std::u16string(kParameters) + u"\\Flags", &key), 0u);
  ASSERT_EQ(store_->SetValue(key, volume, zhk::registry::Value::Dword(flags)), 0u);
}

}  // namespace kelo_test
