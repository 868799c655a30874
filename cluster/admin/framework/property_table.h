// A page's table of the private properties it shows, and the reading of a cluster property list
// into it.
#pragma once

#include <string>
#include <vector>

#include "base/types.h"
#include "cluster/api/proplist.h"

// Where a page keeps one value: the member its format uses.
struct CPropertyValue {
  std::u16string text;      // CLUSPROP_FORMAT_SZ, CLUSPROP_FORMAT_EXPAND_SZ (without the terminator)
  DWORD number = 0;         // CLUSPROP_FORMAT_DWORD
  std::vector<BYTE> bytes;  // CLUSPROP_FORMAT_BINARY, CLUSPROP_FORMAT_MULTI_SZ (with its terminators)
};

// One entry of a page's table: the property's name and format, the value the page shows and the value
// last read from or written to the cluster. Each property is sent with the syntax of its own format.
struct CObjectProperty {
  const char16_t* name;
  DWORD format;  // CLUSPROP_FORMAT_
  CPropertyValue* value;
  CPropertyValue* previous;
};

// What a page does with a property that is not in its table: 0 goes on, anything else stops the
// reading with that error.
using UnknownPropertyFn = DWORD (*)(void* context, const char16_t* name, DWORD format, const BYTE* data, DWORD size);

// Reads the property list of `size` bytes into the table: for each property whose name is in the
// table (without regard to case) both the value and the previous value are set; the others go to
// `unknown` (when given). The list is checked whole first (ParsePropertyList's rules, and each table
// property's format must be its entry's): a malformed list answers ERROR_INVALID_DATA (13) and
// nothing of it is taken.
DWORD ReadPropertyTable(const void* list, size_t size, const CObjectProperty* table, int count,
                        UnknownPropertyFn unknown = nullptr, void* context = nullptr);
