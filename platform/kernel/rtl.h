// Run-time library: counted strings, integer conversions and memory helpers.
//
// Counted strings hold Length (bytes in use) and MaximumLength (bytes of room); their Buffer need
// not be terminated. Routines that copy into a string add a terminator when room is left for one.
// 8-bit ("ANSI") text is the platform's code page (zhk::ToAnsi / zhk::FromAnsi); a wide character
// the code page lacks becomes '?'. Strings that a routine allocates ("allocate" TRUE) come from
// paged pool, so those calls need PASSIVE_LEVEL, and are freed with RtlFreeUnicodeString /
// RtlFreeAnsiString.
#pragma once

#include <cstring>

#include "base/ntstatus.h"
#include "base/types.h"

// Points `destination` at the terminated `source` (nullptr gives an empty string).
void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
void RtlInitAnsiString(PANSI_STRING destination, PCSTR source);
inline void RtlInitString(PANSI_STRING destination, PCSTR source) {
  RtlInitAnsiString(destination, source);
}

// Conversions. Without `allocate`, the destination's room must hold the text (else
// STATUS_BUFFER_OVERFLOW, nothing written); with it, a buffer with room for a terminator is
// allocated (STATUS_NO_MEMORY when pool is short). Text longer than a counted string can hold:
// STATUS_INVALID_PARAMETER.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING destination, const ANSI_STRING* source,
                                      BOOLEAN allocate);
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source,
                                      BOOLEAN allocate);
void RtlFreeUnicodeString(PUNICODE_STRING string);
void RtlFreeAnsiString(PANSI_STRING string);

// Copies as much of `source` as fits (nullptr empties the destination).
void RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
// Appends; STATUS_BUFFER_TOO_SMALL (nothing appended) when it does not fit.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING destination, PCWSTR source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source);

// <0, 0, >0 by code unit (folded with zhk::FoldCase when `case_insensitive`), shorter first.
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN case_insensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN case_insensitive);
WCHAR RtlUpcaseUnicodeChar(WCHAR c);
// Upper-cases `source` into `destination` (allocated when `allocate`).
NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source,
                                BOOLEAN allocate);

// `value` in `base` (0 means 10; 2, 8, 10 or 16, upper-case digits). STATUS_INVALID_PARAMETER for
// another base, STATUS_BUFFER_OVERFLOW when the digits do not fit.
NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING string);
// Reads an optionally signed number after leading blanks, up to the first character that is not a
// digit of the base. Base 0 takes a prefix "0x" (16), "0o" (8), "0b" (2), else 10. A minus sign
// negates (modulo 2^32). STATUS_INVALID_PARAMETER for another base.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING string, ULONG base, PULONG value);
// The same digits into an 8-bit buffer of `length` bytes (terminated when room is left).
NTSTATUS RtlIntegerToChar(ULONG value, ULONG base, LONG length, PSTR string);
NTSTATUS RtlCharToInteger(PCSTR string, ULONG base, PULONG value);

// Memory.
inline void RtlZeroMemory(void* destination, SIZE_T length) { std::memset(destination, 0, length); }
inline void RtlFillMemory(void* destination, SIZE_T length, UCHAR fill) {
  std::memset(destination, fill, length);
}
inline void RtlCopyMemory(void* destination, const void* source, SIZE_T length) {
  std::memcpy(destination, source, length);
}
inline void RtlMoveMemory(void* destination, const void* source, SIZE_T length) {
  std::memmove(destination, source, length);
}
// Number of leading bytes that are equal.
SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T length);
inline bool RtlEqualMemory(const void* a, const void* b, SIZE_T length) {
  return std::memcmp(a, b, length) == 0;
}
