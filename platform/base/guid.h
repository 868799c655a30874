// GUIDs: the platform's 16-byte identifier and its text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/types.h"

// Data1..Data3 are little-endian numbers in the byte image; Data4 is 8 bytes as they stand.
struct GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];

  friend bool operator==(const GUID&, const GUID&) = default;
};
static_assert(sizeof(GUID) == 16);
static_assert(offsetof(GUID, Data2) == 4 && offsetof(GUID, Data3) == 6 && offsetof(GUID, Data4) == 8);
using UUID = GUID;
using CLSID = GUID;
using IID = GUID;
using LPGUID = GUID*;
using REFGUID = const GUID&;

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }

namespace zhk {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex; Data4's first two bytes form the fourth
// group, its other six the fifth.
std::u16string GuidToString(const GUID& guid);
std::string GuidToAnsiString(const GUID& guid);
// Parses exactly the form above (braces required, hex digits of either case, nothing before or after).
// Answers false, leaving *guid untouched, for anything else.
bool ParseGuid(std::u16string_view text, GUID* guid);
bool ParseGuid(std::string_view text, GUID* guid);
// A new random (version 4) GUID from the system's random source.
GUID CreateGuid();

}  // namespace zhk
