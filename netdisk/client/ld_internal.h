// What the kinds of logical disk share inside the layer.
#pragma once

#include "client/ld.h"
#include "kelo_api.h"
#include "session/sm.h"

constexpr ULONG kLdTag = MakeTag('K', 'e', 'L', 'd');

struct LOGICAL_DISK {
  ULONG Kind;
  ULONGLONG Size;
  ULONG Flags;
  // Memory disk.
  PUCHAR Buffer;
  // File disk: Service holds the file's name in the drivers folder.
  // Network disk, under Lock.
  KSPIN_LOCK Lock;
  ULONG State;
  WCHAR Server[KELO_NAME_CHARS + 1];
  WCHAR Service[KELO_NAME_CHARS + 1];
  // The addresses the node's hosts file gives the server's name at mount: the only ones a server may
  // answer from (none: the first server that answers).
  ULONG ServerAddresses[SM_MAX_SERVER_ADDRESSES];
  ULONG ServerAddressCount;
  ULONG ServiceHandle;      // the session service in use
  ULONG Replacement;        // the one a reconnect starts
  LONG References;          // 1 for the mount, 1 per request in progress
  BOOLEAN AccessGranted;
  ULONG Generation;         // raised by every completed reconnect
  ULONG ServiceGone;        // service-gone events since the last reconnect
  ULONG Attempts;           // failed reconnect attempts
  LIST_ENTRY ResendQueue;
  WORK_QUEUE_ITEM Retry;    // starts the replacement again
  LD_COMPLETION Completion;  // of the mount or the dismount
  PVOID Context;
  LOGICAL_DISK** Out;
};

// Geometry of a disk that has none of its own: 512-byte sectors, 32 per track, 2 tracks per cylinder.
void LDdefaultGeometry(ULONGLONG size, LD_VOLUME_INFO* info);

NTSTATUS LDNETmount(LOGICAL_DISK** out, PCWSTR server, ULONG server_length, PCWSTR service, ULONG service_length,
                    LD_COMPLETION completion, PVOID context);
NTSTATUS LDNETdismount(LOGICAL_DISK* ld, LD_COMPLETION completion, PVOID context);
NTSTATUS LDNETrequest(LOGICAL_DISK* ld, ULONG opcode, ULONGLONG offset, ULONG length, PMDL mdl, LD_VOLUME_INFO* info,
                      LD_COMPLETION completion, PVOID context);

NTSTATUS LDMEMmount(LOGICAL_DISK** out, PCWSTR number, ULONG length, LD_COMPLETION completion, PVOID context);
NTSTATUS LDFILEmount(LOGICAL_DISK** out, PCWSTR name, ULONG length, LD_COMPLETION completion, PVOID context);
NTSTATUS LDLOCALdismount(LOGICAL_DISK* ld, LD_COMPLETION completion, PVOID context);
NTSTATUS LDLOCALtransfer(LOGICAL_DISK* ld, bool write, ULONGLONG offset, ULONG length, PMDL mdl,
                         LD_COMPLETION completion, PVOID context);

// The session layer was started by LDinit.
bool LDsessionStarted();
