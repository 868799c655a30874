/*
 * Implements counted-string, number and memory helpers. Counted inputs are read through string
 * views, where a null string or buffer counts as empty; conversions then hand their text to
 * StoreWide or StoreNarrow, which check the size, allocate on request and set Length. Lengths are
 * in bytes, and a terminator is written only where room is left, so readers must go by Length.
 * Buffers allocated here carry one pool tag, which the two free routines pass back.
 */
#include "kernel/rtl.h"

#include <algorithm>
#include <string>

#include "base/strings.h"
#include "kernel/ex.h"

namespace {

constexpr ULONG kStringTag = MakeTag('R', 't', 'l', 'S');
// Even, and small enough for the USHORT fields: the longest wide text, 0xFFFC bytes, plus its
// 2-byte terminator makes 0xFFFE.
constexpr SIZE_T kMaxCounted = 0xFFFE;  // bytes a counted string can hold, with room to spare

// Length is in bytes, so 7 bytes give 3 units and an odd last byte is dropped.
std::u16string_view View(PCUNICODE_STRING s) {
  if (!s || !s->Buffer) return {};
  return std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR));
}

std::string_view View(const ANSI_STRING* s) {
  if (!s || !s->Buffer) return {};
  return std::string_view(s->Buffer, s->Length);
}

// Writes `text` into a wide counted string, allocating when asked.
NTSTATUS StoreWide(PUNICODE_STRING d, std::u16string_view text, BOOLEAN allocate) {
  SIZE_T bytes = text.size() * sizeof(WCHAR);
  // Checked in SIZE_T, so the USHORT casts below cannot cut the value off.
  if (bytes > kMaxCounted - sizeof(WCHAR)) return STATUS_INVALID_PARAMETER;
  if (allocate) {
    auto* buffer =
        static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kStringTag));
    if (!buffer) return STATUS_NO_MEMORY;
    // The previous Buffer is overwritten, not freed; the caller releases the new one with
    // RtlFreeUnicodeString.
    d->Buffer = buffer;
    d->MaximumLength = USHORT(bytes + sizeof(WCHAR));
  } else if (bytes > d->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  std::copy(text.begin(), text.end(), d->Buffer);
  d->Length = USHORT(bytes);
  // With MaximumLength 6, three units fill the buffer and get no terminator, while two units leave
  // room for one.
  if (bytes + sizeof(WCHAR) <= d->MaximumLength) d->Buffer[text.size()] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS StoreNarrow(PANSI_STRING d, std::string_view text, BOOLEAN allocate) {
  SIZE_T bytes = text.size();
  if (bytes > kMaxCounted - 1) return STATUS_INVALID_PARAMETER;
  if (allocate) {
    auto* buffer = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, bytes + 1, kStringTag));
    if (!buffer) return STATUS_NO_MEMORY;
    d->Buffer = buffer;
    d->MaximumLength = USHORT(bytes + 1);
  } else if (bytes > d->MaximumLength) {
    return STATUS_BUFFER_OVERFLOW;
  }
  std::copy(text.begin(), text.end(), d->Buffer);
  d->Length = USHORT(bytes);
  if (bytes + 1 <= d->MaximumLength) d->Buffer[bytes] = 0;
  return STATUS_SUCCESS;
}

bool ValidBase(ULONG base) { return base == 2 || base == 8 || base == 10 || base == 16; }

// Digits of `value`, most significant first.
std::string Digits(ULONG value, ULONG base) {
  std::string out;
  // The body runs before the test, so 0 gives "0". For 10 in base 2 the remainders are 0, 1, 0, 1,
  // reversed to 1010.
  do {
    out.push_back("0123456789ABCDEF"[value % base]);
    value /= base;
  } while (value);
  std::reverse(out.begin(), out.end());
  return out;
}

// Skips blanks, takes one sign and reads digits up to the first character outside the base. Text
// without digits gives 0 and STATUS_SUCCESS, and results past 32 bits wrap around.
template <class Char>
NTSTATUS ParseInteger(const Char* p, const Char* end, ULONG base, PULONG value) {
  if (base != 0 && !ValidBase(base)) return STATUS_INVALID_PARAMETER;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (base == 0) {
    base = 10;
    // The length test keeps p[1] inside the text. "0x1F" selects base 16, skips two characters and
    // gives 1 * 16 + 15 = 31.
    if (end - p >= 2 && p[0] == '0') {
      if (p[1] == 'x' || p[1] == 'X') base = 16;
      if (p[1] == 'o' || p[1] == 'O') base = 8;
      if (p[1] == 'b' || p[1] == 'B') base = 2;
      if (base != 10) p += 2;
    }
  }
  ULONG result = 0;
  for (; p < end; ++p) {
    ULONG digit;
    Char c = *p;
    if (c >= '0' && c <= '9') {
      digit = ULONG(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = ULONG(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = ULONG(c - 'A' + 10);
    } else {
      break;
    }
    // In base 8, "129" stops at 9 and gives 1 * 8 + 2 = 10.
    if (digit >= base) break;
    result = result * base + digit;
  }
  *value = negative ? ULONG(0u - result) : result;
  return STATUS_SUCCESS;
}

}  // namespace

// Points at the caller's text without copying it, so source must outlive destination. Text past
// 0xFFFC bytes is cut.
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  SIZE_T bytes = source ? std::min(zhk::WideLength(source) * sizeof(WCHAR), kMaxCounted - 2) : 0;
  destination->Buffer = const_cast<PWSTR>(source);
  destination->Length = USHORT(bytes);
  destination->MaximumLength = USHORT(source ? bytes + sizeof(WCHAR) : 0);
}

void RtlInitAnsiString(PANSI_STRING destination, PCSTR source) {
  SIZE_T bytes = source ? std::min(std::strlen(source), kMaxCounted - 1) : 0;
  destination->Buffer = const_cast<PCHAR>(source);
  destination->Length = USHORT(bytes);
  destination->MaximumLength = USHORT(source ? bytes + 1 : 0);
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, const ANSI_STRING* source,
                                      BOOLEAN allocate) {
  return StoreWide(destination, zhk::FromAnsi(View(source)), allocate);
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source,
                                      BOOLEAN allocate) {
  return StoreNarrow(destination, zhk::ToAnsi(View(source)), allocate);
}

// Passes the tag StoreWide allocates with, so a string from RtlInitUnicodeString, whose Buffer is
// the caller's own text, must not come here. Clearing the fields makes a second call harmless.
void RtlFreeUnicodeString(PUNICODE_STRING string) {
  if (string->Buffer) ExFreePoolWithTag(string->Buffer, kStringTag);
  string->Buffer = nullptr;
  string->Length = string->MaximumLength = 0;
}

void RtlFreeAnsiString(PANSI_STRING string) {
  if (string->Buffer) ExFreePoolWithTag(string->Buffer, kStringTag);
  string->Buffer = nullptr;
  string->Length = string->MaximumLength = 0;
}

// Cuts to the whole units that fit: a MaximumLength of 7 takes 3 units.
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  std::u16string_view text = View(source);
  SIZE_T units = std::min<SIZE_T>(text.size(), destination->MaximumLength / sizeof(WCHAR));
  StoreWide(destination, text.substr(0, units), FALSE);
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source) {
  if (!source) return STATUS_SUCCESS;
  UNICODE_STRING s;
  RtlInitUnicodeString(&s, source);
  return RtlAppendUnicodeStringToString(destination, &s);
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  std::u16string_view text = View(source);
  SIZE_T used = destination->Length;
  SIZE_T bytes = text.size() * sizeof(WCHAR);
  // All or nothing: with Length 6 and MaximumLength 10, 4 more bytes fit exactly without a
  // terminator, and 6 more change nothing.
  if (used + bytes > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  std::copy(text.begin(), text.end(), destination->Buffer + used / sizeof(WCHAR));
  destination->Length = USHORT(used + bytes);
  if (used + bytes + sizeof(WCHAR) <= destination->MaximumLength) {
    destination->Buffer[(used + bytes) / sizeof(WCHAR)] = 0;
  }
  return STATUS_SUCCESS;
}

// Orders by 16-bit unit. If one string is a prefix of the other the shorter sorts first: "ab"
// against "abc" gives 2 - 3 = -1.
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN case_insensitive) {
  std::u16string_view x = View(a), y = View(b);
  SIZE_T n = std::min(x.size(), y.size());
  for (SIZE_T i = 0; i < n; ++i) {
    WCHAR c = case_insensitive ? zhk::FoldCase(x[i]) : x[i];
    WCHAR d = case_insensitive ? zhk::FoldCase(y[i]) : y[i];
    if (c != d) return LONG(c) - LONG(d);
  }
  return LONG(x.size()) - LONG(y.size());
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN case_insensitive) {
  // Case folding goes unit by unit and cannot even out lengths, so unequal sizes settle the answer
  // without a scan.
  if (View(a).size() != View(b).size()) return FALSE;
  return RtlCompareUnicodeString(a, b, case_insensitive) == 0;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR c) { return zhk::FoldCase(c); }

NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source,
                                BOOLEAN allocate) {
  return StoreWide(destination, zhk::FoldCase(View(source)), allocate);
}

NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string) {
  if (base == 0) base = 10;
  if (!ValidBase(base)) return STATUS_INVALID_PARAMETER;
  std::string digits = Digits(value, base);
  return StoreWide(string, std::u16string(digits.begin(), digits.end()), FALSE);
}

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, PULONG value) {
  std::u16string_view text = View(string);
  return ParseInteger(text.data(), text.data() + text.size(), base, value);
}

NTSTATUS RtlIntegerToChar(ULONG value, ULONG base, LONG length, PSTR string) {
  if (base == 0) base = 10;
  if (!ValidBase(base)) return STATUS_INVALID_PARAMETER;
  std::string digits = Digits(value, base);
  // Room for the digits alone is enough: 255 in base 10 with length 3 is stored unterminated, with
  // length 2 it fails.
  if (length < 0 || SIZE_T(length) < digits.size()) return STATUS_BUFFER_OVERFLOW;
  std::memcpy(string, digits.data(), digits.size());
  if (SIZE_T(length) > digits.size()) string[digits.size()] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS RtlCharToInteger(PCSTR string, ULONG base, PULONG value) {
  return ParseInteger(string, string + std::strlen(string), base, value);
}

// Returns the number of leading bytes that match, so equal blocks give length, not 0 as with
// memcmp.
SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length) {
  auto* x = static_cast<const UCHAR*>(a);
  auto* y = static_cast<const UCHAR*>(b);
  SIZE_T i = 0;
  while (i < length && x[i] == y[i]) ++i;
  return i;
}
