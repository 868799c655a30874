// Fuzzes the client's checks of the server's replies: a network disk mounted over the session
// layer's double issues one request, and the input answers it.
//
// Input: byte 0 picks the request (read, write, volume information, access); byte 1 the length of
// the reply record (0 to 255); then the reply record and, after it, the read data segment.
// Every input ends with the disk dismounted, so nothing of one input reaches the next.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/ld.h"
#include "client/tests/sm_client_double.h"
#include "kernel/kernel.h"
#include "kernel/runtime.h"
#include "ldnet.h"

namespace {

struct Done {
  int calls = 0;
  static void Cb(NTSTATUS, PVOID c) { ++static_cast<Done*>(c)->calls; }
};

NTSTATUS KeloEntry(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zhk::kernel::KernelStartup();
  PDRIVER_OBJECT driver = zhk::kernel::LoadDriver(u"\\Driver\\Kelo", KeloEntry);
  if (!driver || LDinit(driver) != STATUS_SUCCESS) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto& sm = ld_test::ClientDouble::Get();
  sm.Reset();
  LOGICAL_DISK* ld = nullptr;
  Done mounted;
  if (LDmount(&ld, u"\\\\SERVER1\\disk1", Done::Cb, &mounted) != STATUS_SUCCESS || !ld) __builtin_trap();

  const std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t reply_length = std::min<size_t>(data[1], input.size());
  const std::string reply = input.substr(0, reply_length);
  const std::string segment = input.substr(reply_length);
  std::string bytes(4096, '\0');
  PMDL mdl = IoAllocateMdl(bytes.data(), ULONG(bytes.size()), FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(mdl);
  LD_VOLUME_INFO info{};
  Done done;
  NTSTATUS issued;
  switch (data[0] % 4) {
    case 0: issued = LDread(ld, 4096, 4096, mdl, Done::Cb, &done); break;
    case 1: issued = LDwrite(ld, 4096, 4096, mdl, Done::Cb, &done); break;
    case 2: issued = LDget_vol_info(ld, &info, Done::Cb, &done); break;
    default: issued = LDaccess(ld, Done::Cb, &done); break;
  }
  if (issued == STATUS_SUCCESS && !sm.Requests().empty()) sm.Answer(0, reply, segment);
  // Whatever the answer started (a reconnect, a resend) ends with the dismount.
  Done dismounted;
  if (LDdismount(ld, Done::Cb, &dismounted) != STATUS_SUCCESS) __builtin_trap();
  for (int round = 0; dismounted.calls == 0 || (issued == STATUS_SUCCESS && done.calls == 0); ++round) {
    if (round == 1000) __builtin_trap();  // the disk never let go
    while (sm.StartsWaiting() > 0) sm.CompleteStart(SM_NO_SUCH_OBJECT);
    while (!sm.Requests().empty()) sm.Fail(0, SM_NO_SUCH_OBJECT);
    KeStallExecutionProcessor(100);
  }
  if (done.calls > 1 || dismounted.calls != 1) __builtin_trap();
  IoFreeMdl(mdl);
  return 0;
}
