// Datagrams on UDP port 579: sends (kind 1), receives (kind 2) and the client build's broadcast
// over the broadcast-address list.
#include <algorithm>

#include "session/sm_pool.h"
#include "session/smxp_internal.h"

namespace {

// Swaps the two bytes of the port: 579 is 0x0243 and becomes 0x4302, which lies in little-endian
// memory as 02 43, network order.
constexpr USHORT kPortNetworkOrder = USHORT(SMXP_PORT >> 8 | (SMXP_PORT & 0xFF) << 8);

NTSTATUS DatagramSent(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* r = static_cast<PSMXP_REQUEST>(context);
  NTSTATUS status = irp->IoStatus.Status;
  ULONG sent = ULONG(irp->IoStatus.Information);
  smxpReport(r, NT_SUCCESS(status) ? SM_SUCCESS : smxpFailure(SM_TRANSPORT_FAILED), NT_SUCCESS(status) ? sent : 0, 0,
             r->Address);
  smxpIrpDone(irp);
  // Stops the I/O manager from completing the IRP any further, since smxpIrpDone has already dealt
  // with it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS DatagramReceived(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* r = static_cast<PSMXP_REQUEST>(context);
  NTSTATUS status = irp->IoStatus.Status;
  // The same request goes back to the work queue for a new IRP, while this one is finished below.
  // Once the transport is down, an overflow is no success status either, so it falls to the last
  // branch and ends the receive.
  if (status == STATUS_BUFFER_OVERFLOW && g_smxp.Up) {
    // Too long for the buffer: dropped, and the receive stays posted.
    smxpQueueWork(r, false);
  } else if (NT_SUCCESS(status)) {
    smxpReport(r, SM_SUCCESS, ULONG(irp->IoStatus.Information), 0, r->Remote.Address[0].Address[0].in_addr);
  } else {
    smxpReport(r, smxpFailure(SM_TRANSPORT_FAILED), 0, 0, 0);
  }
  smxpIrpDone(irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Queues a datagram operation, or reports at once when it cannot start.
void Submit(ULONG kind, ULONG address, PVOID buffer, ULONG length, SMXP_COMPLETION completion, PVOID context) {
  // An early test only: the transport can go down while the request waits in the queue, so the
  // send and receive steps test Up again.
  if (!g_smxp.Up) {
    smxpFailAtOnce(SM_ABORTED, buffer, 0, completion, context);
    return;
  }
  PSMXP_REQUEST r = smxpAllocRequest(kind, buffer, length, TRUE, completion, context);
  if (!r) {
    smxpFailAtOnce(SM_NO_MEMORY, buffer, 0, completion, context);
    return;
  }
  r->Address = address;
  smxpQueueWork(r, false);
}

}  // namespace

void smxpDatagramSendStep(PSMXP_REQUEST r) {
  PIRP irp = g_smxp.Up && g_smxp.Udp.Device ? smxpAllocIrp(g_smxp.Udp.Device) : nullptr;
  if (!irp) {
    smxpReport(r, g_smxp.Up ? SM_NO_MEMORY : SM_ABORTED, 0, 0, r->Address);
    return;
  }
  // The address and the connection information live in the request, not on the stack, because the
  // send can complete after this step has returned.
  TdiInitIpAddress(&r->Remote, r->Address, kPortNetworkOrder);
  r->Info = TDI_CONNECTION_INFORMATION{};
  r->Info.RemoteAddress = &r->Remote;
  r->Info.RemoteAddressLength = sizeof r->Remote;
  TdiBuildSendDatagram(irp, g_smxp.Udp.Device, g_smxp.Udp.File, DatagramSent, r, r->Mdl, r->Length, &r->Info);
  smxpSendIrp(g_smxp.Udp.Device, irp);
}

void smxpDatagramReceiveStep(PSMXP_REQUEST r) {
  PIRP irp = g_smxp.Up && g_smxp.Udp.Device ? smxpAllocIrp(g_smxp.Udp.Device) : nullptr;
  if (!irp) {
    smxpReport(r, g_smxp.Up ? SM_NO_MEMORY : SM_ABORTED, 0, 0, 0);
    return;
  }
  // Cleared on each posting, as a request comes through here again after an oversized datagram.
  // The provider writes the sender's address into Remote through ReturnInfo, and DatagramReceived
  // reads it from there.
  r->Remote = TA_IP_ADDRESS{};
  r->ReturnInfo = TDI_CONNECTION_INFORMATION{};
  r->ReturnInfo.RemoteAddress = &r->Remote;
  r->ReturnInfo.RemoteAddressLength = sizeof r->Remote;
  TdiBuildReceiveDatagram(irp, g_smxp.Udp.Device, g_smxp.Udp.File, DatagramReceived, r, r->Mdl, r->Length, nullptr,
                          &r->ReturnInfo, 0);
  smxpSendIrp(g_smxp.Udp.Device, irp);
}

void SMXPDataSend(ULONG address, PVOID buffer, ULONG length, SMXP_COMPLETION completion, PVOID context) {
  Submit(SMXP_WORK_DATAGRAM_SEND, address, buffer, length, completion, context);
}

void SMXPDataReceive(PVOID buffer, ULONG length, SMXP_COMPLETION completion, PVOID context) {
  Submit(SMXP_WORK_DATAGRAM_RECEIVE, 0, buffer, length, completion, context);
}

#if defined(SM_CLIENT_BUILD)

namespace {

// One send of a broadcast has completed: the last one reports the last failure (or 0).
void BroadcastSent(PVOID context, PSMXP_RESULT result) {
  // Done counts the sends still outstanding, under the lock because completions can run on
  // different threads. With three sends of which the second fails, it goes 3, 2, 1, 0; the third's
  // success leaves the failure in Status, and the broadcast reports that with 0 bytes. On full
  // success it reports the length of one datagram, not the sum.
  auto* b = static_cast<PSMXP_REQUEST>(context);
  smAcquire(&g_smxp.Lock);
  if (result->Status != SM_SUCCESS) b->Status = result->Status;
  bool last = --b->Done == 0;
  smRelease(&g_smxp.Lock);
  if (last) smxpReport(b, b->Status, b->Status == SM_SUCCESS ? b->Length : 0, 0, 0);
}

// The list is fresh: one send per record.
void BroadcastRefreshed(PVOID context, PSMXP_RESULT) {
  // The refresh result is ignored: if the refresh could not run, the broadcast goes out over the
  // list in force.
  auto* b = static_cast<PSMXP_REQUEST>(context);
  // With no room given, the call only returns the count, which sizes the array.
  ULONG count = smxpCopyBroadcastList(nullptr, 0, nullptr);
  if (count == 0) {
    smxpReport(b, SM_SUCCESS, 0, 0, 0);
    return;
  }
  auto* subnets = static_cast<SMXP_SUBNET*>(
      ExAllocatePoolWithTag(NonPagedPool, SIZE_T(count) * sizeof(SMXP_SUBNET), kSmTransportTag));
  if (!subnets) {
    smxpReport(b, SM_NO_MEMORY, 0, 0, 0);
    return;
  }
  // The list can change between the two calls. If it grew from 2 records to 5, only 2 were copied
  // and the minimum keeps 2; if it shrank from 5 to 2, the second count wins.
  count = std::min(count, smxpCopyBroadcastList(subnets, count, nullptr));
  // The full count is set before the first send, because a send can complete inside the call;
  // counting up one by one could reach zero early and report too soon.
  b->Done = count;
  for (ULONG i = 0; i < count; ++i) {
    SMXPDataSend(subnets[i].Broadcast, b->Buffer, b->Length, BroadcastSent, b);
  }
  ExFreePoolWithTag(subnets, kSmTransportTag);
}

}  // namespace

void SMXPDataBroadcast(PVOID buffer, ULONG length, SMXP_COMPLETION completion, PVOID context) {
  if (!g_smxp.Up) {
    smxpFailAtOnce(SM_ABORTED, buffer, 0, completion, context);
    return;
  }
  // This request only keeps the caller's completion and the tally; SMXPDataSend allocates a
  // separate one for each subnet. All those sends share the caller's buffer, so it must stay valid
  // until the completion.
  PSMXP_REQUEST b = smxpAllocRequest(SMXP_WORK_DATAGRAM_SEND, buffer, length, FALSE, completion, context);
  if (!b) {
    smxpFailAtOnce(SM_NO_MEMORY, buffer, 0, completion, context);
    return;
  }
  smxpRefresh(BroadcastRefreshed, b);
}

#endif

