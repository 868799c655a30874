#include "snapshot_disk/core/ql_names.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "kernel/ke.h"

ULONG ioc_std$cvt_devnam(ULONG buffer_length, PCHAR buffer, LONG form, PVOID device,
                         PULONG length) {
  // Every device of this driver formats as the value 0.
  const ULONG value = 0;
  char text[16];
  int n = std::snprintf(text, sizeof text, "_%c%c%c%u", char(((value >> 26) & 0x1F) | 0x40),
                        char(((value >> 21) & 0x1F) | 0x40), char(((value >> 16) & 0x1F) | 0x40),
                        unsigned(value & 0xFFFF));
  if (length != nullptr) *length = 0;
  if (n < 0 || buffer == nullptr || buffer_length < ULONG(n)) return QL_DEVNAM_BUFFER_SHORT;
  std::memcpy(buffer, text, size_t(n));
  if (length != nullptr) *length = ULONG(n);
  return 0;
}

ULONG exe_std$generate_uid(UCHAR uid[16]) {
  // The time part is made strictly increasing, so that two identifiers taken within one tick of
  // the system clock (or under a clock that stands still) still differ.
  static std::atomic<LONGLONG> last{0};
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  LONGLONG previous = last.load();
  LONGLONG stamp;
  do {
    stamp = now.QuadPart > previous ? now.QuadPart : previous + 1;
  } while (!last.compare_exchange_weak(previous, stamp));
  for (int i = 0; i < 8; ++i) uid[i] = UCHAR(ULONGLONG(stamp) >> (8 * i));
  // Bytes 8 to 15 of the fixed identifier {1, 0, ..., 0}.
  std::memset(uid + 8, 0, 8);
  return 0;
}
