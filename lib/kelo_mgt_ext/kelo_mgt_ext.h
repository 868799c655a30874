// KELO_MGT_EXT: the network-disk client's subnet list.
//
// The client finds servers by sending datagrams to the broadcast address of every subnet in its list.
// The list lives in the node registry, REG_BINARY value "IPConfig" under HKEY_LOCAL_MACHINE
// "System\CurrentControlSet\Services\KELO\Parameters\SM" (layout in ipconfig.h). This library reads
// and writes that value and proposes a list from the node's TCP/IP adapter settings. It keeps no state
// and starts no thread; every call opens what it needs and lets it go before it returns.
//
// Results are 0 or Win32 error codes: 87 for a bad argument, 13 for a malformed stored value or a bad
// record, 234 when the caller's table is short (the needed count is reported), 1011 when a key or value
// cannot be opened or read, and the registry's own codes where they pass through.
#pragma once

#include "base/types.h"

// KELOSUBNETINFORMATION: one subnet, in kelo_records.h (dwSize 16; any other value is refused on
// writing).
#include "kelo_records.h"

extern "C" {

// Reads the stored list. `table` may be null to learn the count. *entryCount receives the stored count
// whenever the value is well formed; 234 when `table` holds fewer than that many records (nothing is
// copied then); 13 when the stored value is malformed (the table is left untouched).
DWORD KELOGetSubnetInformation(PKELOSUBNETINFORMATION table, DWORD tableLength, DWORD* entryCount);

// Replaces the stored list by `count` records (count 0 stores an empty list). A record whose dwSize is
// not 16 answers 13; a refused call leaves the stored value as it was.
DWORD KELOSetSubnetInformation(const KELOSUBNETINFORMATION* table, DWORD count);

// Proposes a list from the TCP/IP settings of the node's adapters: one record per address. *entryCount
// receives the number of records found; the answer is 0 when `table` was given and held them all,
// otherwise 234.
DWORD KELOGetScannedSubnetInformation(PKELOSUBNETINFORMATION table, DWORD tableLength, DWORD* entryCount);

}  // extern "C"
