// Cluster property lists: the byte layout in which properties travel through resource controls.
//
// Layout (every number little-endian):
//   u32 count of properties, then per property:
//     name entry    u32 syntax CLUSPROP_SYNTAX_NAME, u32 byte length, the name with its terminator
//     value list    one or more value entries {u32 syntax, u32 byte length, data}, then a u32 0
//                   (CLUSPROP_SYNTAX_ENDMARK)
//   Every entry's data is padded with zero bytes to a multiple of 4; the length does not count the
//   padding. A value's syntax is its format in the low 16 bits and CLUSPROP_TYPE_LIST_VALUE in the
//   high 16 bits.
// A value list alone (what ENUM_PRIVATE_PROPERTIES answers: the names as string values) is the same
// entries followed by the end mark, without count or names.
//
// Lists come from callers, so the parser trusts nothing: the count must match the properties, every
// length must lie inside the buffer and fit its format (4 bytes for a DWORD, a terminated string of
// whole characters with no NUL inside, a doubly terminated multi-string), padding must be zero, the
// end marks must be there, names must be non-empty, at most kMaxObjectName characters and not
// repeated, and nothing may follow the last property. Anything else answers ERROR_INVALID_DATA (13).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"
#include "cluster/api/cluster_codes.h"

constexpr DWORD CLUSPROP_FORMAT_BINARY = 1;
constexpr DWORD CLUSPROP_FORMAT_DWORD = 2;
constexpr DWORD CLUSPROP_FORMAT_SZ = 3;
constexpr DWORD CLUSPROP_FORMAT_EXPAND_SZ = 4;
constexpr DWORD CLUSPROP_FORMAT_MULTI_SZ = 5;
constexpr DWORD CLUSPROP_TYPE_LIST_VALUE = 1;
constexpr DWORD CLUSPROP_TYPE_NAME = 4;
constexpr DWORD CLUSPROP_SYNTAX_ENDMARK = 0;
constexpr DWORD CLUSPROP_SYNTAX_NAME = CLUSPROP_TYPE_NAME << 16 | CLUSPROP_FORMAT_SZ;  // 0x00040003
constexpr DWORD CLUSPROP_SYNTAX_LIST_VALUE_BINARY = CLUSPROP_TYPE_LIST_VALUE << 16 | CLUSPROP_FORMAT_BINARY;
constexpr DWORD CLUSPROP_SYNTAX_LIST_VALUE_DWORD = CLUSPROP_TYPE_LIST_VALUE << 16 | CLUSPROP_FORMAT_DWORD;
constexpr DWORD CLUSPROP_SYNTAX_LIST_VALUE_SZ = CLUSPROP_TYPE_LIST_VALUE << 16 | CLUSPROP_FORMAT_SZ;
constexpr DWORD CLUSPROP_SYNTAX_LIST_VALUE_EXPAND_SZ = CLUSPROP_TYPE_LIST_VALUE << 16 | CLUSPROP_FORMAT_EXPAND_SZ;
constexpr DWORD CLUSPROP_SYNTAX_LIST_VALUE_MULTI_SZ = CLUSPROP_TYPE_LIST_VALUE << 16 | CLUSPROP_FORMAT_MULTI_SZ;

namespace zhk::cluster {

// One property: its name and its value (the first of its value list), the data as it travelled
// without padding (strings with their terminators).
struct Property {
  std::u16string name;
  DWORD format = 0;  // CLUSPROP_FORMAT_
  std::vector<uint8_t> data;

  // The value as a DWORD or a string; false when the format is another.
  bool AsDword(DWORD* v) const;
  bool AsString(std::u16string* v) const;  // SZ or EXPAND_SZ
};

// Parses a property list of `size` bytes into *out (cleared first). ERROR_SUCCESS or
// ERROR_INVALID_DATA, with *why naming what was wrong when why is given.
DWORD ParsePropertyList(const void* buffer, size_t size, std::vector<Property>* out, std::string* why = nullptr);

// The registry value type of a property format, and back; 0 for one that has none.
ULONG RegistryTypeOfFormat(DWORD format);
DWORD FormatOfRegistryType(ULONG type);

// Builds a property list, or a value list without count and names.
class PropertyListBuilder {
 public:
  void AddDword(std::u16string_view name, DWORD value);
  void AddString(std::u16string_view name, std::u16string_view value, DWORD format = CLUSPROP_FORMAT_SZ);
  // Data as it is stored (a string format's data with its terminators).
  void AddRaw(std::u16string_view name, DWORD format, const void* data, size_t size);
  // The list: the count, then the properties.
  std::vector<uint8_t> Finish() const;

  // A value list of strings (ENUM_PRIVATE_PROPERTIES' answer): each a SZ value entry, then the end mark.
  static std::vector<uint8_t> StringValueList(const std::vector<std::u16string>& values);

 private:
  std::vector<uint8_t> body_;
  DWORD count_ = 0;
};

}  // namespace zhk::cluster
