// Whether the node has a driver's service: the manager opened with all access and the service with
// the rights to query, start and stop it. A service that opens counts as present; when the manager
// cannot be opened, every service counts as missing.
#pragma once

#include "base/types.h"

namespace zhk::snmp {

inline constexpr const char16_t* kSnapshotDriverService = u"qldriver";
inline constexpr const char16_t* kNetdiskSupportService = u"kelo_support";
inline constexpr const char16_t* kNetdiskClientService = u"kelo";

bool DriverServicePresent(const char16_t* service);

}  // namespace zhk::snmp
