// The access libraries' calls that the agent makes (qlapi for the snapshot-disk side, KELO_API for
// the network disks), and the two-step listing of names that the tables share.
#pragma once

#include <string>
#include <vector>

#include "kelo_api/keloapi.h"
#include "qlapi/qlapi.h"

namespace zhk::snmp {

// QlListResource with room for one name first, then with the room it asked for. False when either
// call fails (a status other than 0, or other than 0 and "more room" for the first).
bool ListResourceNames(const WCHAR* pool, ULONG type, std::vector<std::u16string>* names);

}  // namespace zhk::snmp
