// What the front end calls in the driver's other layers: the map engine's request entry, the
// shop-list completion of the pool-bind thread, the pool and disk operations of the management
// channel and start-up recovery.
//
// These layers are built on their own; the front end knows them only through this header.
#pragma once

#include "kernel/kernel.h"
#include "ql_mgmt.h"
#include "snapshot_disk/core/ql_qlcb.h"
#include "snapshot_disk/engine/io_entry.h"

// The map engine's request entry (mapStartIo, QlForkStartIo) is declared in engine/io_entry.h.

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
// The queries read the pool's tables (QLCB::NameTable, QLCB::FamilyTable) through nametab.h.
