// The tests' stand-in for QlDriver: a driver that creates the control device "\Device\QLDRIVER" with
// the link "\DosDevices\QUILLET" and answers IOCTL_QL_MANAGEMENT from a script the test sets,
// recording every request it received; and a scripted volume "\Device\QlTestVolume" whose volume
// controls and flush answer the statuses the test sets. It runs in the test's own kernel, so the
// script is a function of the test (called on a kernel-host thread).
#pragma once

#include <functional>
#include <vector>

#include "base/ntstatus.h"
#include "base/types.h"
#include "kernel/kernel.h"
#include "ql_mgmt.h"

namespace qlapi_test {

// Answers one management request in place (the status word, the payload). `irp` lets the script
// reach the caller's buffers (CallerList).
using Script = std::function<void(QlMgmtRequest* request, PIRP irp)>;
void SetScript(Script script);  // none: every request answers 0x2000000A

// The requests as they arrived, oldest first.
std::vector<QlMgmtRequest> ReceivedRequests();
void ClearReceived();
// Opens of the control device since the driver loaded.
ULONG ControlOpens();

// The caller's buffer that a list request (operations 10 and 15) names, when it holds `length`
// bytes; nullptr otherwise.
UCHAR* CallerList(PIRP irp, const QlMgmtRequest& request, ULONG length);

struct VolumeScript {
  NTSTATUS open = STATUS_SUCCESS;
  NTSTATUS lock = STATUS_SUCCESS;
  NTSTATUS dismount = STATUS_SUCCESS;
  NTSTATUS unlock = STATUS_SUCCESS;
  NTSTATUS flush = STATUS_SUCCESS;
};
struct VolumeCalls {
  ULONG locks = 0, dismounts = 0, unlocks = 0, flushes = 0;
};
void SetVolumeScript(const VolumeScript& script);
VolumeCalls VolumeCallCounts();

constexpr const char16_t* kTestVolumeDevice = u"\\Device\\QlTestVolume";

NTSTATUS ScriptedDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

}  // namespace qlapi_test
