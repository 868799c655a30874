#include "kelo_mgt_ext/ipconfig.h"

#include <cstring>

#include "base/le.h"
#include "base/winerror.h"

namespace zhk::kelo {
namespace {

// Addresses keep their memory image: the stored bytes are the octets in order, and so are the bytes
// of a network-order DWORD.
DWORD GetAddress(const BYTE* p) {
  DWORD v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void PutAddress(BYTE* p, DWORD v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

DWORD CheckIpConfig(const BYTE* data, std::size_t size, DWORD* count) {
  // Invariant: nothing below reads a header field unless the whole header is there.
  if (data == nullptr || size < kIpConfigHeaderSize) return ERROR_INVALID_DATA;
  const std::uint32_t version = zhk::LeGet32(data);
  const std::uint32_t reserved = zhk::LeGet32(data + 4);
  const std::uint32_t n = zhk::LeGet32(data + 8);
  if (version != kIpConfigVersion || reserved != 0) return ERROR_INVALID_DATA;
  // 64-bit arithmetic: 12 x count cannot wrap for any 32-bit count.
  const std::uint64_t expected = kIpConfigHeaderSize + std::uint64_t(kIpConfigEntrySize) * n;
  if (std::uint64_t(size) != expected) return ERROR_INVALID_DATA;
  *count = n;
  return ERROR_SUCCESS;
}

IpConfigEntry IpConfigEntryAt(const BYTE* data, DWORD index) {
  const BYTE* p = data + kIpConfigHeaderSize + std::size_t(index) * kIpConfigEntrySize;
  return IpConfigEntry{GetAddress(p), GetAddress(p + 4), GetAddress(p + 8)};
}

std::vector<BYTE> BuildIpConfig(const KELOSUBNETINFORMATION* table, DWORD count) {
  std::vector<BYTE> value(kIpConfigHeaderSize + std::size_t(count) * kIpConfigEntrySize);
  zhk::LePut32(value.data(), 0, kIpConfigVersion);
  zhk::LePut32(value.data() + 4, 0, 0);
  zhk::LePut32(value.data() + 8, 0, count);
  for (DWORD i = 0; i < count; ++i) {
    BYTE* p = value.data() + kIpConfigHeaderSize + std::size_t(i) * kIpConfigEntrySize;
    PutAddress(p, table[i].dwIPAddress);
    PutAddress(p + 4, table[i].dwSubnetMask);
    PutAddress(p + 8, table[i].dwBroadcastAddress);
  }
  return value;
}

bool ParseDottedAddress(std::u16string_view text, DWORD* address) {
  BYTE octets[4];
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != u'.') return false;
      ++pos;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= u'0' && text[pos] <= u'9' && digits < 4) {
      value = value * 10 + unsigned(text[pos] - u'0');
      ++pos;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    // "010" would be octal to some parsers and decimal to others: refuse it rather than guess.
    if (digits > 1 && text[pos - digits] == u'0') return false;
    octets[i] = BYTE(value);
  }
  if (pos != text.size()) return false;
  std::memcpy(address, octets, sizeof octets);
  return true;
}

std::uint32_t HostOrder(DWORD network) {
  BYTE b[4];
  std::memcpy(b, &network, sizeof b);
  return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}

DWORD NetworkOrder(std::uint32_t host) {
  const BYTE b[4] = {BYTE(host >> 24), BYTE(host >> 16), BYTE(host >> 8), BYTE(host)};
  DWORD v;
  std::memcpy(&v, b, sizeof v);
  return v;
}

}  // namespace zhk::kelo
