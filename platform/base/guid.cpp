/*
 * Formats, parses and generates GUIDs. Both text widths share one parser template, and the wide
 * formatter widens the narrow one's output, which is plain ASCII. Parsing and generation each
 * assemble the fields from 16 bytes in text order, most significant first, so the result does not
 * depend on the host's byte order.
 */
#include "base/guid.h"

#include <sys/random.h>

#include <cstdio>
#include <cstdlib>

namespace zhk {
namespace {

// Positions of the 32 hex digits in the 38-character text form.
constexpr int kDigitPos[32] = {1,  2,  3,  4,  5,  6,  7,  8,  10, 11, 12, 13, 15, 16, 17, 18,
                               20, 21, 22, 23, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36};

// Takes the full character width, so a UTF-16 unit such as U+0141 is rejected instead of being cut
// down to 'A'.
int HexValue(char32_t c) {
  if (c >= '0' && c <= '9') return int(c - '0');
  if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
  return -1;
}

template <typename Char>
bool Parse(std::basic_string_view<Char> t, GUID* guid) {
  // The length test comes first and guards the fixed indexes after it.
  if (t.size() != 38 || t[0] != '{' || t[37] != '}' || t[9] != '-' || t[14] != '-' || t[19] != '-' ||
      t[24] != '-') {
    return false;
  }
  UCHAR nibbles[32];
  for (int i = 0; i < 32; ++i) {
    int v = HexValue(char32_t(t[kDigitPos[i]]));
    if (v < 0) return false;
    nibbles[i] = UCHAR(v);
  }
  auto byte = [&](int i) { return UCHAR(nibbles[2 * i] << 4 | nibbles[2 * i + 1]); };
  GUID g{};
  g.Data1 = ULONG(byte(0)) << 24 | ULONG(byte(1)) << 16 | ULONG(byte(2)) << 8 | byte(3);
  g.Data2 = USHORT(byte(4) << 8 | byte(5));
  g.Data3 = USHORT(byte(6) << 8 | byte(7));
  for (int i = 0; i < 8; ++i) g.Data4[i] = byte(8 + i);
  *guid = g;
  return true;
}

}  // namespace

std::string GuidToAnsiString(const GUID& g) {
  char buf[40];
  // The text is 38 characters plus the terminator, which fits the buffer.
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1),
                unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::u16string GuidToString(const GUID& guid) {
  std::string a = GuidToAnsiString(guid);
  return std::u16string(a.begin(), a.end());
}

bool ParseGuid(std::u16string_view text, GUID* guid) { return Parse(text, guid); }
bool ParseGuid(std::string_view text, GUID* guid) { return Parse(text, guid); }

GUID CreateGuid() {
  UCHAR b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped.
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) std::abort();  // the kernel's random source does not fail once the system is up
    got += std::size_t(n);
  }
  // b[6] becomes the high byte of Data3, so the third group begins with 4: 0xAB turns into 0x4B.
  b[6] = UCHAR((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = UCHAR((b[8] & 0x3F) | 0x80);  // variant 10
  GUID g{};
  g.Data1 = ULONG(b[0]) << 24 | ULONG(b[1]) << 16 | ULONG(b[2]) << 8 | b[3];
  g.Data2 = USHORT(b[4] << 8 | b[5]);
  g.Data3 = USHORT(b[6] << 8 | b[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
  return g;
}

}  // namespace zhk
