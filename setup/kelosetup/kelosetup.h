// KeloSetup: the install helper that gives a new network-disk client its first subnet list.
//
// KELOBroadcast, called once by the installer, leaves an existing "IPConfig" value alone (readable or
// not). Only when there is none does it scan the TCP/IP adapters' settings (the subnet list library's
// scan: one entry per address, a DHCP lease as its subnet) and write one entry per broadcast address,
// the first of each, in the order found. It writes only after a scan that completed: a missing or
// unreadable "Route" list writes nothing, so a later install can try again; a scan that found no
// adapter writes an empty list. Texts that are not dotted addresses give no entry.
#pragma once

#include "base/types.h"

extern "C" {

// 0, always: nothing it meets may disturb the installer.
DWORD KELOBroadcast();

}
