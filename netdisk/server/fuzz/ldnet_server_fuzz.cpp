// Fuzzes the server's network side from the request record to the reply: Kelo_Server serves a small
// disk (an image in a temporary folder) over the session layer's double, and each input is one
// request delivered by a fresh client circuit into a posted receive, as the session layer would.
//
// Input: byte 0 flags (bit 0: the circuit first gets access as a registered client; bit 1: the
// request arrives at DISPATCH_LEVEL, as from a completion; bit 2: a second data segment follows;
// bits 3-4: the reply buffers announced: 56 bytes, 56 and the request's length, the length in
// byte 2, none), byte 1 the length of the first data segment, byte 2 a reply-buffer length, then the
// first segment and, with bit 2, the rest as the second. When the first segment holds a whole
// request, every other input gets the right magic and version, so that most reach the disk.
//
// Every input ends with its circuit disconnected; what must hold afterwards: a reply of exactly 56
// bytes came back, all five receives are posted again, and only the service's own references remain.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kernel/disk.h"
#include "kernel/kernel.h"
#include "ldnet.h"
#include "registry/store.h"
#include "server/kelo_server.h"
#include "server/net_side.h"
#include "server/network.h"
#include "server/sm_stubs.h"
#include "server/tests/sm_double.h"

namespace {

constexpr ULONG kDisk = 0;
constexpr off_t kDiskBytes = 1 << 20;
constexpr char16_t kServiceKey[] = u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kelo_Server";

std::string g_dir;
std::unique_ptr<zhk::registry::Store> g_store;
unsigned g_inputs = 0;

void Cleanup() {
  zhk::kernel::KernelShutdown();
  zhk::registry::SetNodeStore(nullptr);
  g_store.reset();
  if (!g_dir.empty()) std::filesystem::remove_all(g_dir);
}

LONG References() {
  LONG n = -1;
  keloserver::LockBSRV();
  if (keloserver::BSCB* b = keloserver::LookUpDisk(kDisk)) n = b->ReferenceCount;
  keloserver::UnlockBSRV();
  return n;
}

std::string AccessRequest() {
  LDNET_REQUEST q{};
  q.Magic = LDNET_MAGIC;
  q.Version = LDNET_VERSION;
  q.One = 1;
  q.Opcode = LDNET_OP_ACCESS;
  q.Mode = 2;
  std::memcpy(q.NodeName, "FUZZCLIENT", 10);
  return std::string(reinterpret_cast<const char*>(&q), sizeof q);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/zhk-ldnet-server-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr) abort();
  g_dir = pattern;
  zhk::registry::StoreOptions options;
  options.durable = false;
  g_store = zhk::registry::Store::Open(g_dir + "/registry.db", options);
  if (!g_store) abort();
  zhk::registry::SetNodeStore(g_store.get());
  zhk::registry::KeyId key;
  if (g_store->CreateKey(zhk::registry::kRegistryKey, kServiceKey, &key) != 0) abort();
  // Every client is admitted ("*"), so that the requests after an access request reach the disk.
  const ULONG zero = 0;
  if (g_store->CreateKey(zhk::registry::kRegistryKey, std::u16string(kServiceKey) + u"\\Clients", &key) != 0 ||
      g_store->SetValue(key, u"*", zhk::registry::Value::Binary(&zero, sizeof zero)) != 0) {
    abort();
  }

  const std::string image = g_dir + "/disk0.img";
  int fd = open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, kDiskBytes) != 0) abort();
  close(fd);
  zhk::kernel::KernelStartup();
  if (!NT_SUCCESS(zhk::kernel::StartLocalDisks(std::vector<zhk::kernel::LocalDiskImage>{{kDisk, image}}))) abort();

  keloserver_test::SessionDouble::Get().Reset();
  keloserver::SetSessionBinder(keloserver_test::SessionDouble::Binder);
  keloserver::SetNetSide(nullptr);
  if (!zhk::kernel::LoadDriver(u"\\Driver\\Kelo_Server", keloserver::DriverEntry)) abort();
  KELO_SERVICE_REQUEST start{};
  start.DiskNumber = kDisk;
  std::memcpy(start.ServiceName, u"fuzz", 8);
  if (keloserver::KernelStartService(&start) != STATUS_SUCCESS) abort();
  if (keloserver_test::SessionDouble::Get().Posted() != keloserver::kReceiveContexts) abort();
  std::atexit(Cleanup);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  auto& sm = keloserver_test::SessionDouble::Get();
  const LONG standing = LONG(1 + keloserver::kReceiveContexts);
  const uint8_t flags = data[0];
  const std::string rest(reinterpret_cast<const char*>(data) + 3, size - 3);
  std::string first = rest.substr(0, std::min<size_t>(data[1], rest.size()));
  std::vector<std::string> segments = {first};
  if (flags & 4) segments.push_back(rest.substr(first.size()));
  if (first.size() >= sizeof(LDNET_REQUEST) && (++g_inputs & 1)) {
    const ULONG magic = LDNET_MAGIC, version = LDNET_VERSION;
    std::memcpy(segments[0].data() + offsetof(LDNET_REQUEST, Magic), &magic, 4);
    std::memcpy(segments[0].data() + offsetof(LDNET_REQUEST, Version), &version, 4);
  }
  ULONG length = 0;
  if (segments[0].size() >= sizeof(LDNET_REQUEST)) {
    std::memcpy(&length, segments[0].data() + offsetof(LDNET_REQUEST, Length), 4);
  }
  std::vector<ULONG> reply_lengths;
  switch ((flags >> 3) & 3) {
    case 0: reply_lengths = {sizeof(LDNET_REPLY)}; break;
    case 1: reply_lengths = {sizeof(LDNET_REPLY), std::min<ULONG>(length, kDiskBytes)}; break;
    case 2: reply_lengths = {data[2]}; break;
    default: break;
  }

  const ULONG clerk = sm.Connect();
  if (clerk == SM_NO_CLERK_CONTEXT) __builtin_trap();
  keloserver_test::Reply reply;
  if (flags & 1) {
    if (!sm.Deliver(clerk, {AccessRequest()}, {sizeof(LDNET_REPLY)}, &reply)) __builtin_trap();
  }
  if (!sm.Deliver(clerk, segments, reply_lengths, &reply, (flags & 2) ? DISPATCH_LEVEL : PASSIVE_LEVEL)) {
    __builtin_trap();  // every request is answered
  }
  if (reply.record.size() != sizeof(LDNET_REPLY)) __builtin_trap();
  LDNET_REPLY r;
  std::memcpy(&r, reply.record.data(), sizeof r);
  if (r.Magic != LDNET_MAGIC || r.Version != LDNET_VERSION) __builtin_trap();
  if (reply.segments > 1 && (r.Status != LDNET_DONE || reply.data.size() != r.Length)) __builtin_trap();
  sm.Disconnect(clerk);
  if (sm.Posted() != keloserver::kReceiveContexts || References() != standing) __builtin_trap();
  return 0;
}
