// The network kind of logical disk: the disk protocol over the client build of the session layer,
// with resend and reconnection (see ld.h).
#include <cstring>
#include <string>

#include "client/ld_internal.h"
#include "ldnet.h"
#include "server/hosts.h"

void LDServiceEventHandler(PVOID context, PSM_EVENT_BLOCK block);

namespace {

constexpr ULONG kClass = 0;
constexpr ULONG kMaxAttempts = 1000000000;

// One request to the server.
struct LD_NET_REQUEST {
  SM_MESSAGE Message;
  LDNET_REQUEST Request;
  LDNET_REPLY Reply;
  PMDL RequestMdl;
  PMDL ReplyMdl;
  PMDL Data;  // the caller's (read or write)
  LOGICAL_DISK* Disk;
  ULONG Generation;  // of the disk when it was last sent
  ULONG Retries;
  LD_COMPLETION Completion;
  PVOID Context;
  LD_VOLUME_INFO* Info;
  LIST_ENTRY Link;  // in the resend queue
  bool Reaccess;    // the access request of a reconnect: it holds no reference of its own
};

void Lock(LOGICAL_DISK* ld, KIRQL* irql) { KeAcquireSpinLock(&ld->Lock, irql); }
void Unlock(LOGICAL_DISK* ld, KIRQL irql) { KeReleaseSpinLock(&ld->Lock, irql); }

void RequestComplete(PVOID context, SM_STATUS status);
void LDresend(LD_NET_REQUEST* req);
void LDresendCompletion(PVOID context, SM_STATUS status);
void LDreaccessCompletion(LOGICAL_DISK* ld, NTSTATUS status);

void Nothing(PVOID, SM_STATUS) {}
void NothingLd(NTSTATUS, PVOID) {}

PMDL NonPagedMdl(PVOID buffer, ULONG length) {
  PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, nullptr);
  if (mdl) MmBuildMdlForNonPagedPool(mdl);
  return mdl;
}

void FreeRequest(LD_NET_REQUEST* req) {
  if (req->RequestMdl) IoFreeMdl(req->RequestMdl);
  if (req->ReplyMdl) IoFreeMdl(req->ReplyMdl);
  ExFreePoolWithTag(req, kLdTag);
}

void FreeDisk(LOGICAL_DISK* ld) { ExFreePoolWithTag(ld, kLdTag); }

void LDdismountCompletion(PVOID context, SM_STATUS) {
  auto* ld = static_cast<LOGICAL_DISK*>(context);
  LD_COMPLETION completion = ld->Completion;
  PVOID ctx = ld->Context;
  FreeDisk(ld);
  completion(STATUS_SUCCESS, ctx);
}

void DecrementRefCount(LOGICAL_DISK* ld) {
  KIRQL irql;
  Lock(ld, &irql);
  bool last = --ld->References == 0 && ld->State == LD_DISMOUNTING;
  if (last) ld->State = LD_CLOSED;
  ULONG service = ld->ServiceHandle;
  Unlock(ld, irql);
  if (last) SMStopService(service, LDdismountCompletion, ld);
}

// Sets the message up for (another) send.
void FillMessage(LD_NET_REQUEST* req) {
  SM_MESSAGE& m = req->Message;
  m = SM_MESSAGE{};
  req->RequestMdl->Next = nullptr;
  req->ReplyMdl->Next = nullptr;
  m.DataSegment[0] = req->RequestMdl;
  m.ReplyBuffer[0] = req->ReplyMdl;
  m.ReplyBufferLength[0] = sizeof(LDNET_REPLY);
  if (req->Request.Opcode == LDNET_OP_WRITE) m.DataSegment[1] = req->Data;
  if (req->Request.Opcode == LDNET_OP_READ) {
    m.ReplyBuffer[1] = req->Data;
    m.ReplyBufferLength[1] = req->Request.Length;
  }
}

LD_NET_REQUEST* NewRequest(LOGICAL_DISK* ld, ULONG opcode, ULONGLONG offset, ULONG length, PMDL mdl,
                           LD_VOLUME_INFO* info, LD_COMPLETION completion, PVOID context) {
  auto* req = static_cast<LD_NET_REQUEST*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(LD_NET_REQUEST), kLdTag));
  if (!req) return nullptr;
  std::memset(static_cast<void*>(req), 0, sizeof(LD_NET_REQUEST));
  req->RequestMdl = NonPagedMdl(&req->Request, sizeof(LDNET_REQUEST));
  req->ReplyMdl = NonPagedMdl(&req->Reply, sizeof(LDNET_REPLY));
  if (!req->RequestMdl || !req->ReplyMdl) {
    FreeRequest(req);
    return nullptr;
  }
  LDNET_REQUEST& q = req->Request;
  q.Magic = LDNET_MAGIC;
  q.Version = LDNET_VERSION;
  q.One = 1;
  q.Opcode = opcode;
  if (opcode == LDNET_OP_READ || opcode == LDNET_OP_WRITE) {
    q.Offset = offset;
    q.Length = length;
  }
  if (opcode == LDNET_OP_ACCESS) {
    q.Mode = LDNET_MODE_READ_WRITE;
    PCSTR node = GetNodeName();
    for (ULONG i = 0; i < LDNET_NODE_NAME_CHARS && node[i]; ++i) q.NodeName[i] = node[i];
  }
  req->Data = mdl;
  req->Disk = ld;
  req->Completion = completion;
  req->Context = context;
  req->Info = info;
  return req;
}

// The caller's status for a reply that arrived.
NTSTATUS CheckReply(LD_NET_REQUEST* req) {
  const LDNET_REQUEST& q = req->Request;
  const LDNET_REPLY& r = req->Reply;
  const SM_MESSAGE& m = req->Message;
  if (m.ReplyBufferLength[0] != sizeof(LDNET_REPLY) || r.Magic != LDNET_MAGIC || r.Version != LDNET_VERSION ||
      r.Opcode != q.Opcode) {
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = MapNetStatus(r.Status);
  if (r.Status == LDNET_DONE && (q.Opcode == LDNET_OP_READ || q.Opcode == LDNET_OP_WRITE)) {
    if (r.Length != q.Length || r.Word != q.Word) return STATUS_INVALID_PARAMETER;
    // A read is whole or it failed: the caller never gets a buffer partly left as it was.
    if (q.Opcode == LDNET_OP_READ && m.ReplyBufferLength[1] != q.Length) return STATUS_INVALID_PARAMETER;
  }
  return status;
}

// The end of a request: its caller hears the status, and its reference goes.
void Finish(LD_NET_REQUEST* req, NTSTATUS status) {
  LOGICAL_DISK* ld = req->Disk;
  LD_COMPLETION completion = req->Completion;
  PVOID context = req->Context;
  const bool reaccess = req->Reaccess;
  FreeRequest(req);
  completion(status, context);
  if (!reaccess) DecrementRefCount(ld);
}

void RequestComplete(PVOID context, SM_STATUS sm_status) {
  auto* req = static_cast<LD_NET_REQUEST*>(context);
  LOGICAL_DISK* ld = req->Disk;
  const ULONG opcode = req->Request.Opcode;
  if ((sm_status == SM_NO_SUCH_OBJECT || sm_status == SM_ABORTED) &&
      !(opcode == LDNET_OP_ACCESS && ld->AccessGranted)) {
    LDresend(req);
    return;
  }
  if (sm_status == SM_TIMED_OUT) {
    // The server left it unanswered while it still answered pings, and the session layer ended the
    // circuit: sent again, it would wait on the same server. It fails; a fail-fast disk goes off line
    // as for a connection it could not get back.
    KIRQL irql;
    Lock(ld, &irql);
    const bool fail_fast = (ld->Flags & LD_FAIL_FAST) != 0;
    if (fail_fast && ld->State == LD_READY) ld->State = LD_OFF_LINE;
    Unlock(ld, irql);
    Finish(req, fail_fast ? STATUS_DEVICE_OFF_LINE : STATUS_IO_TIMEOUT);
    return;
  }
  NTSTATUS status = sm_status == SM_SUCCESS ? CheckReply(req) : NTSTATUS(sm_status);
  if (NT_SUCCESS(status) && opcode == LDNET_OP_GET_VOLUME_INFO && req->Info) {
    const LDNET_REPLY& r = req->Reply;
    if (r.Version > 1 && r.GeometryValid) {
      *req->Info = LD_VOLUME_INFO{r.Size, r.BytesPerSector, r.SectorsPerTrack, r.TracksPerCylinder, r.Cylinders};
    } else {
      LDdefaultGeometry(r.Size, req->Info);
    }
  }
  if (NT_SUCCESS(status) && opcode == LDNET_OP_ACCESS) ld->AccessGranted = TRUE;
  Finish(req, status);
}

// Sends the request again on the disk's current circuit.
void LDrepost(LD_NET_REQUEST* req) {
  LOGICAL_DISK* ld = req->Disk;
  KIRQL irql;
  Lock(ld, &irql);
  req->Generation = ld->Generation;
  ULONG service = ld->ServiceHandle;
  Unlock(ld, irql);
  FillMessage(req);
  SM_STATUS status = SMTransceiveData(service, 0, kClass, &req->Message, RequestComplete, req);
  if (status != SM_SUCCESS) RequestComplete(req, status);
}

void StartReplacement(LOGICAL_DISK* ld) {
  SM_STATUS status = SMStartServiceFrom(&ld->Replacement, ld->Server, ld->Service, ld->ServerAddresses,
                                        ld->ServerAddressCount, LDresendCompletion, ld);
  if (status != SM_SUCCESS) {
    LDresendCompletion(ld, status);
    return;
  }
  // A dismount that came while this start was being made could not stop it: stop it now, so that the
  // dismount does not wait for the server's time-outs.
  KIRQL irql;
  Lock(ld, &irql);
  const bool dismounting = ld->State != LD_READY;
  const ULONG replacement = ld->Replacement;
  Unlock(ld, irql);
  if (dismounting) SMStopService(replacement, Nothing, nullptr);
}

void RetryWork(PVOID context) { StartReplacement(static_cast<LOGICAL_DISK*>(context)); }

void LDresend(LD_NET_REQUEST* req) {
  LOGICAL_DISK* ld = req->Disk;
  KIRQL irql;
  Lock(ld, &irql);
  if (ld->State != LD_READY) {
    Unlock(ld, irql);
    Finish(req, STATUS_DEVICE_OFF_LINE);
    return;
  }
  if (req->Generation != ld->Generation) {
    Unlock(ld, irql);
    LDrepost(req);
    return;
  }
  const bool first = IsListEmpty(&ld->ResendQueue);
  InsertTailList(&ld->ResendQueue, &req->Link);
  ULONG old = ld->ServiceHandle;
  if (first) ld->Attempts = 0;
  Unlock(ld, irql);
  if (!first) return;
  // The first request to wait starts the reconnect.
  SMStopService(old, Nothing, nullptr);
  StartReplacement(ld);
}

void LDreaccessAccCompletion(NTSTATUS status, PVOID context) {
  auto* ld = static_cast<LOGICAL_DISK*>(context);
  if (!NT_SUCCESS(status)) SMStopService(ld->Replacement, Nothing, nullptr);
  LDreaccessCompletion(ld, status);
}

void LDresendCompletion(PVOID context, SM_STATUS status) {
  auto* ld = static_cast<LOGICAL_DISK*>(context);
  if (status == SM_SUCCESS) {
    ld->ServiceGone = 0;
    if (ld->AccessGranted) {
      LD_NET_REQUEST* req = NewRequest(ld, LDNET_OP_ACCESS, 0, 0, nullptr, nullptr, LDreaccessAccCompletion, ld);
      if (!req) {
        LDreaccessAccCompletion(STATUS_INSUFFICIENT_RESOURCES, ld);
        return;
      }
      req->Reaccess = true;
      FillMessage(req);
      SM_STATUS sent = SMTransceiveData(ld->Replacement, 0, kClass, &req->Message, RequestComplete, req);
      if (sent != SM_SUCCESS) RequestComplete(req, sent);
      return;
    }
  }
  LDreaccessCompletion(ld, NTSTATUS(status));
}

void LDreaccessCompletion(LOGICAL_DISK* ld, NTSTATUS status) {
  LIST_ENTRY queued;
  InitializeListHead(&queued);
  KIRQL irql;
  if (!NT_SUCCESS(status)) {
    Lock(ld, &irql);
    ++ld->Attempts;
    NTSTATUS final_status = status;
    if (ld->State != LD_READY) {
      final_status = STATUS_DEVICE_OFF_LINE;
    } else if (ld->Flags & LD_FAIL_FAST) {
      ld->State = LD_OFF_LINE;
      final_status = STATUS_DEVICE_OFF_LINE;
    } else if (ld->Attempts > kMaxAttempts) {
      final_status = STATUS_DEVICE_OFF_LINE;
    }
    if (final_status == NTSTATUS(SM_NO_SUCH_OBJECT)) {
      // The server was not found: try again, from a work item, so that starts that fail at once
      // do not nest.
      Unlock(ld, irql);
      ExInitializeWorkItem(&ld->Retry, RetryWork, ld);
      ExQueueWorkItem(&ld->Retry, CriticalWorkQueue);
      return;
    }
    while (!IsListEmpty(&ld->ResendQueue)) InsertTailList(&queued, RemoveHeadList(&ld->ResendQueue));
    Unlock(ld, irql);
    while (!IsListEmpty(&queued)) Finish(CONTAINING_RECORD(RemoveHeadList(&queued), LD_NET_REQUEST, Link), final_status);
    return;
  }
  Lock(ld, &irql);
  if (ld->State != LD_READY) {
    // Gone off line or dismounting while it reconnected: the waiting requests fail off line.
    Unlock(ld, irql);
    SMStopService(ld->Replacement, Nothing, nullptr);
    LDreaccessCompletion(ld, STATUS_DEVICE_OFF_LINE);
    return;
  }
  ld->Generation++;
  ld->ServiceHandle = ld->Replacement;
  ULONG service = ld->ServiceHandle;
  while (!IsListEmpty(&ld->ResendQueue)) InsertTailList(&queued, RemoveHeadList(&ld->ResendQueue));
  Unlock(ld, irql);
  SMRegisterEventHandler(service, kClass, LDServiceEventHandler, ld);
  while (!IsListEmpty(&queued)) LDrepost(CONTAINING_RECORD(RemoveHeadList(&queued), LD_NET_REQUEST, Link));
}

void LDmountCompletion(PVOID context, SM_STATUS status) {
  auto* ld = static_cast<LOGICAL_DISK*>(context);
  LD_COMPLETION completion = ld->Completion;
  PVOID ctx = ld->Context;
  if (status != SM_SUCCESS) {
    ld->State = LD_CLOSED;
    FreeDisk(ld);
    completion(NTSTATUS(status), ctx);
    return;
  }
  KIRQL irql;
  Lock(ld, &irql);
  ld->State = LD_READY;
  ULONG service = ld->ServiceHandle;
  Unlock(ld, irql);
  SMRegisterEventHandler(service, kClass, LDServiceEventHandler, ld);
  *ld->Out = ld;
  completion(STATUS_SUCCESS, ctx);
}

// The addresses the node's hosts file gives the server's name, the first SM_MAX_SERVER_ADDRESSES of
// them: a host on the network that answers the locate for that name from another address is not
// taken for the server. A name the file does not list (or a name that no hosts file can hold) leaves
// the server to whoever answers first. PASSIVE_LEVEL, as a mount is.
void ResolveServer(LOGICAL_DISK* ld) {
  ld->ServerAddressCount = 0;
  std::string name;
  for (const WCHAR* c = ld->Server; *c; ++c) {
    if (*c > 0x7E || *c <= 0x20) return;
    name.push_back(char(*c));
  }
  std::string hosts;
  if (name.empty() || !keloserver::ReadHostsFile(&hosts)) return;
  for (ULONG address : keloserver::HostsNameAddresses(hosts, name)) {
    if (ld->ServerAddressCount == SM_MAX_SERVER_ADDRESSES) break;
    ld->ServerAddresses[ld->ServerAddressCount++] = address;
  }
}

}  // namespace

// The session layer's events for a disk's service: a service-gone event sends a request that meets
// the broken circuit, which starts the reconnect.
void LDServiceEventHandler(PVOID context, PSM_EVENT_BLOCK block) {
  auto* ld = static_cast<LOGICAL_DISK*>(context);
  if (block->Event != SM_EVENT_SERVICE_GONE) return;
  KIRQL irql;
  Lock(ld, &irql);
  ld->ServiceGone++;
  const bool ready = ld->State == LD_READY;
  Unlock(ld, irql);
  if (ready) LDNETrequest(ld, LDNET_OP_GET_VOLUME_INFO, 0, 0, nullptr, nullptr, NothingLd, nullptr);
}

NTSTATUS LDNETmount(LOGICAL_DISK** out, PCWSTR server, ULONG server_length, PCWSTR service, ULONG service_length,
                    LD_COMPLETION completion, PVOID context) {
  if (!LDsessionStarted()) return STATUS_DEVICE_NOT_READY;
  if (server_length > KELO_NAME_CHARS || service_length > KELO_NAME_CHARS) return STATUS_INVALID_PARAMETER;
  auto* ld = static_cast<LOGICAL_DISK*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(LOGICAL_DISK), kLdTag));
  if (!ld) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(static_cast<void*>(ld), 0, sizeof(LOGICAL_DISK));
  ld->Kind = LD_KIND_NETWORK;
  ld->State = LD_MOUNTING;
  ld->References = 1;
  KeInitializeSpinLock(&ld->Lock);
  InitializeListHead(&ld->ResendQueue);
  std::memcpy(ld->Server, server, server_length * sizeof(WCHAR));
  std::memcpy(ld->Service, service, service_length * sizeof(WCHAR));
  ld->Completion = completion;
  ld->Context = context;
  ld->Out = out;
  ResolveServer(ld);
  SM_STATUS status = SMStartServiceFrom(&ld->ServiceHandle, ld->Server, ld->Service, ld->ServerAddresses,
                                        ld->ServerAddressCount, LDmountCompletion, ld);
  if (status != SM_SUCCESS) {
    FreeDisk(ld);
    return NTSTATUS(status);
  }
  return STATUS_SUCCESS;
}

NTSTATUS LDNETdismount(LOGICAL_DISK* ld, LD_COMPLETION completion, PVOID context) {
  KIRQL irql;
  Lock(ld, &irql);
  if (ld->State != LD_READY && ld->State != LD_OFF_LINE) {
    Unlock(ld, irql);
    return STATUS_INVALID_PARAMETER;
  }
  ld->State = LD_DISMOUNTING;
  ld->Completion = completion;
  ld->Context = context;
  // A reconnect under way (a server that does not answer keeps it looking for some 25 s per attempt)
  // is ended: its waiting requests fail as off line and the dismount ends without the server.
  const bool reconnecting = !IsListEmpty(&ld->ResendQueue);
  const ULONG replacement = ld->Replacement;
  Unlock(ld, irql);
  if (reconnecting) SMStopService(replacement, Nothing, nullptr);
  DecrementRefCount(ld);
  return STATUS_SUCCESS;
}

NTSTATUS LDNETrequest(LOGICAL_DISK* ld, ULONG opcode, ULONGLONG offset, ULONG length, PMDL mdl, LD_VOLUME_INFO* info,
                      LD_COMPLETION completion, PVOID context) {
  KIRQL irql;
  Lock(ld, &irql);
  if (ld->State != LD_READY) {
    Unlock(ld, irql);
    return STATUS_DEVICE_OFF_LINE;
  }
  ld->References++;
  const ULONG generation = ld->Generation;
  const ULONG service = ld->ServiceHandle;
  Unlock(ld, irql);
  LD_NET_REQUEST* req = NewRequest(ld, opcode, offset, length, mdl, info, completion, context);
  if (!req) {
    DecrementRefCount(ld);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  req->Generation = generation;
  FillMessage(req);
  SM_STATUS status = SMTransceiveData(service, 0, kClass, &req->Message, RequestComplete, req);
  if (status == SM_NO_SUCH_OBJECT || status == SM_ABORTED) {
    LDresend(req);
    return STATUS_SUCCESS;
  }
  if (status != SM_SUCCESS) {
    FreeRequest(req);
    DecrementRefCount(ld);
    return NTSTATUS(status);
  }
  return STATUS_SUCCESS;
}
