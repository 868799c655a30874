// Binding the session manager of Kelo_Support from another driver (the server filter driver).
//
// SmBindSupportDriver opens "\Device\KELO_SM", sends the bind block with minor version 2 and
// resolves the entry points' cookies into SM_API_TABLE. It fails when the device is not there
// (the support driver is not loaded), when the device control or the block's status fails, or
// when any cookie does not resolve (STATUS_PROCEDURE_NOT_FOUND): then nothing is bound.
#pragma once

#include "kernel/kernel.h"
#include "session/sm.h"
#include "sm_api.h"

// The block's answer resolved into entry points. PASSIVE_LEVEL or below.
NTSTATUS SmResolveApiBlock(const SM_API_BLOCK& block, SM_API_TABLE* table);
// PASSIVE_LEVEL.
NTSTATUS SmBindSupportDriver(SM_API_TABLE* table);
