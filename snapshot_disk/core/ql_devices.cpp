// The driver object, its control device and the text helpers (core/ql_devices.h).
#include "snapshot_disk/core/ql_devices.h"

#include <cstring>

// Holds the driver-wide device pointers and small text helpers that allocate nothing and write
// only into the caller's buffers, which must be large enough.
PDRIVER_OBJECT gQlDriverObject = nullptr;
PDEVICE_OBJECT gQlControlDevice = nullptr;

ULONG QlMemCmp(const void* a, const void* b, ULONG length) {
  return std::memcmp(a, b, length) == 0 ? 0 : 1;
}

LONG mystrcmpi(PCSTR a, PCSTR b) {
  auto fold = [](char c) -> UCHAR {
    return (c >= 'a' && c <= 'z') ? UCHAR(c - 'a' + 'A') : static_cast<UCHAR>(c);
  };
  for (;; ++a, ++b) {
    UCHAR x = fold(*a), y = fold(*b);
    // Bytes compare unsigned, so 0x80 and above sort after ASCII, and a name sorts after its own
    // prefix.
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
}

void QlCopyName(CHAR name[QL_NAME_SLOT], const UCHAR* slot) {
  // Copies past any early NUL, so the slot must have QL_NAME_SLOT - 1 readable bytes.
  std::memcpy(name, slot, QL_NAME_SLOT - 1);
  name[QL_NAME_SLOT - 1] = '\0';
}

namespace {
constexpr char kDigits[] = "0123456789ABCDEF";

template <class Char>
Char* UnsignedToText(ULONG value, Char* buffer, ULONG radix) {
  if (radix < 2 || radix > 16) radix = 10;
  Char reversed[33];
  int n = 0;
  // Digits emerge lowest first: 26 in radix 16 gives A, then 1, reversed below to "1A". Testing
  // last lets 0 yield one digit.
  do {
    reversed[n++] = Char(kDigits[value % radix]);
    value /= radix;
  } while (value != 0);
  for (int i = 0; i < n; ++i) buffer[i] = reversed[n - 1 - i];
  buffer[n] = 0;
  return buffer;
}
}  // namespace

PCHAR myitoa(ULONG value, PCHAR buffer, ULONG radix) { return UnsignedToText(value, buffer, radix); }
PWCHAR witoa(ULONG value, PWCHAR buffer, ULONG radix) { return UnsignedToText(value, buffer, radix); }

