// What the front end calls in the driver's other layers: the map engine's request entry, the
// shop-list completion of the pool-bind thread, the pool and disk operations of the management
// channel, start-up recovery, and the name- and family-table lookups of the query operations.
//
// These layers are built on their own; the front end knows them only through this header.
#pragma once

#include "kernel/kernel.h"
#include "ql_mgmt.h"
#include "ql_qlcb.h"

// ---- Map engine -----------------------------------------------------------------------------------

// The per-request state machine of virtual-disk reads and writes; state 0 starts a request whose
// QLNT context is attached. The engine completes the request (calling QlReadWriteComplete first).
void mapStartIo(PVOID unused, ULONG state, PIRP irp, ULONG status);

// Parameter block of a deferred start: the work item and what mapStartIo is called with.
struct QlForkBlock {
  WORK_QUEUE_ITEM Item;
  ULONG State;
  PIRP Irp;
};
// Work-item routine (parameter: its QlForkBlock): calls mapStartIo(nullptr, State, Irp, 0), then
// frees the block (pool tag "Ddk ").
void mapStartIoFork(PVOID fork_block);

// The completion work of one shop-list transfer, run by the pool-bind thread for transfers that
// completed while their pool was being bound.
void shoplistEntryPost(PIRP irp);

// ---- Pool and disk operations (management operations 1 to 8, 19, 20) ------------------------------
// Each takes (request, device-control request, control device) and answers what the dispatcher
// returns for the device control: STATUS_PENDING when it completes the request later, else the
// status it completed the request with.

NTSTATUS QlAddUnits(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT control);           // 1
NTSTATUS QlMapDisk(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT control);            // 2
NTSTATUS QlUnbindQuillet(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT control);      // 3
NTSTATUS QlCreatePrimaryDisk(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT control);  // 4
NTSTATUS QlCreateSnap(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT control);         // 5
NTSTATUS QlCreatePool(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT control);         // 6, 19
NTSTATUS QlDeleteQuillet(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT control);      // 7
NTSTATUS QlDeletePool(QlMgmtRequest* request, PIRP irp, PDEVICE_OBJECT control);         // 8, 20

// ---- Start-up recovery ------------------------------------------------------------------------------

// Outside a cluster: scans the disks for pool metadata; TRUE when at least one disk was filed.
BOOLEAN ReIsRecoveryNeeded();
// System thread (start context: the control device): binds the filed pools, then signals the
// control extension's start-up recovery event and ends.
void ReAttemptPoolRecovery(PVOID control_device);
// TRUE when the chosen homeblock on disk `disk_number` holds the unit GUID `guid`.
BOOLEAN ReDoesGuidMatch(const GUID* guid, ULONG disk_number);

// ---- Name and family tables of a bound pool -----------------------------------------------------------

// One name-table entry as the queries read it.
struct QlNameEntry {
  CHAR Name[33];            // NUL-terminated
  ULONG FamilyNumber;
  ULONG SnapshotNumber;     // 0 for the virtual disk
  ULONG SizeSectors;        // virtual disk: capacity; snapshot: sectors it owns alone
  LONGLONG CreationTime;    // FILETIME
  UCHAR DriveLetter;        // 0 when none
};
// Number of name-table slots in use: the last used index + 1.
ULONG QlNameTableCount(QLCB* pcb);
// Entry `index` (below QlNameTableCount); FALSE when the slot is free.
BOOLEAN QlNameTableEntry(QLCB* pcb, ULONG index, QlNameEntry* entry);
// The first entry whose name equals `name` (mystrcmpi); FALSE when none.
BOOLEAN QlNameTableFindName(QLCB* pcb, PCSTR name, QlNameEntry* entry);
// The entry of snapshot `snapshot` of family `family` (0: the virtual disk); FALSE when none.
BOOLEAN QlNameTableFindSnapAndFam(QLCB* pcb, ULONG snapshot, ULONG family, QlNameEntry* entry);
// The flag word of the family-table entry of `family` (0 when there is none).
ULONG QlFamilyTableFlagWord(QLCB* pcb, ULONG family);
