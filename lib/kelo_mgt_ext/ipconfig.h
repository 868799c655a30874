// The stored subnet list, REG_BINARY value "IPConfig", and the dotted-address parser.
//
// Layout of the value (the network-disk session layer and the install helper read the same bytes):
//
//   offset  size        field
//   0       4           version, 1 (little-endian)
//   4       4           reserved, 0 (little-endian)
//   8       4           count of entries (little-endian)
//   12      12 x count  entries {IP address, subnet mask, broadcast address}, each 4 bytes in network
//                       byte order (the address's octets in their written order)
//
// The value is exactly 12 + 12 x count bytes long; a count of 0 is a valid, empty list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/types.h"
#include "kelo_mgt_ext/kelo_mgt_ext.h"

namespace zhk::kelo {

constexpr DWORD kIpConfigVersion = 1;
constexpr std::size_t kIpConfigHeaderSize = 12;
constexpr std::size_t kIpConfigEntrySize = 12;

// Where the list is kept, below HKEY_LOCAL_MACHINE.
inline constexpr std::u16string_view kKeloParametersPath =
    u"System\\CurrentControlSet\\Services\\KELO\\Parameters";
inline constexpr std::u16string_view kSubnetKeyName = u"SM";
inline constexpr std::u16string_view kSubnetKeyPath =
    u"System\\CurrentControlSet\\Services\\KELO\\Parameters\\SM";
inline constexpr std::u16string_view kIpConfigValueName = u"IPConfig";

// One entry as stored, each field in network byte order.
struct IpConfigEntry {
  DWORD address;
  DWORD mask;
  DWORD broadcast;
  friend bool operator==(const IpConfigEntry&, const IpConfigEntry&) = default;
};

// Checks a stored value of `size` bytes and answers ERROR_SUCCESS with its entry count, or
// ERROR_INVALID_DATA when it is shorter than the header, has another version, a non-zero reserved word,
// or a length other than 12 + 12 x count. Reads nothing outside [data, data + size).
DWORD CheckIpConfig(const BYTE* data, std::size_t size, DWORD* count);

// The index-th entry of a value that CheckIpConfig accepted with a count above `index`.
IpConfigEntry IpConfigEntryAt(const BYTE* data, DWORD index);

// The value for `count` records (the caller has checked their dwSize).
std::vector<BYTE> BuildIpConfig(const KELOSUBNETINFORMATION* table, DWORD count);

// Parses a dotted IPv4 address: exactly four decimal octets 0-255 (no leading zeros) separated by dots,
// nothing else. The result is in network byte order. False for anything else: a text that does not
// parse is never taken as 255.255.255.255.
bool ParseDottedAddress(std::u16string_view text, DWORD* address);

// Network byte order <-> the address as a number (first octet in the high bits), for arithmetic and
// messages.
std::uint32_t HostOrder(DWORD network);
DWORD NetworkOrder(std::uint32_t host);

}  // namespace zhk::kelo
