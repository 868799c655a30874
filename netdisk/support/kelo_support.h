// Kelo_Support: the server build of the session manager as a driver. It creates "\Device\KELO_SM"
// and hands the session manager's nine entry points to the server filter driver through the bind
// block (include/sm_api.h); the filter driver starts the session manager through them.
#pragma once

#include "kernel/kernel.h"

namespace kelosupport {

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

}  // namespace kelosupport
