// The node's TCP/IP settings, filled from the Linux interfaces when a node starts.
//
// Programs of the node read the TCP/IP stack's adapter settings from the node registry, in the shape
// the platform keeps them (all below HKEY_LOCAL_MACHINE "SYSTEM\CurrentControlSet\Services"):
//
//   Tcpip\Linkage            "Route"        REG_MULTI_SZ, one string per adapter: its service name in
//                                           double quotes
//   <adapter>\Parameters\Tcpip
//                            "EnableDHCP"   REG_DWORD, 1 for an adapter whose address is leased
//                            "IPAddress"    REG_MULTI_SZ, the static addresses, dotted
//                            "SubnetMask"   REG_MULTI_SZ, their masks in the same order
//                            "DhcpIPAddress", "DhcpSubnetMask"
//                                           REG_SZ, the leased address and its mask
//
// Each Linux interface (by its address label, so "eth0:1" aliases stand apart) becomes the adapter
// "NetIf_<label>" holding its permanent addresses; every address that is not permanent (one with a
// lifetime, as a DHCP client adds it) becomes an adapter of its own with EnableDHCP 1, "NetIf_<label>#2",
// "#3", ... A label with characters other than letters, digits and "_.:-" becomes "NetIf#<n>", so no
// name from the system can reach another key. Loopback interfaces are left out: the network-disk
// client has nothing to find there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/types.h"
#include "registry/store.h"

namespace zhk::node {

// One IPv4 address of an interface.
struct InterfaceAddress {
  std::string label;      // the interface's name, or the address's alias label
  DWORD address = 0;      // network byte order
  DWORD mask = 0;         // network byte order
  bool permanent = true;  // false: the address has a lifetime (a lease)
  bool loopback = false;  // on a loopback interface
  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

// The IPv4 addresses of this process's network namespace, in the order the system lists them
// (getifaddrs), with the permanence of each from a netlink address dump. Answers a Win32 error when the
// system refuses either list.
DWORD ListInterfaceAddresses(std::vector<InterfaceAddress>* addresses);

// The adapter service names the settings below give `addresses`, one per adapter, in Route order.
std::vector<std::u16string> AdapterServiceNames(const std::vector<InterfaceAddress>& addresses);

// Replaces the node's TCP/IP adapter settings by those of `addresses`. Adapter keys written by an
// earlier fill (names starting "NetIf") that the old Route list names are removed first; other keys
// are never touched. The Route list is written last.
DWORD WriteTcpipSettings(registry::Store& store, const std::vector<InterfaceAddress>& addresses);

// ListInterfaceAddresses, then WriteTcpipSettings: what the node supervisor runs at node start.
DWORD FillTcpipSettings(registry::Store& store);

}  // namespace zhk::node
