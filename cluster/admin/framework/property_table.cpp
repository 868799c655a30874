/*
 * Matches the properties of a cluster property list to a page's table by name and stores each
 * match in both values of its entry. ReadPropertyTable parses the list, then walks it twice: first
 * comparing formats without writing, then storing.
 */
#include "property_table.h"

#include "base/strings.h"

namespace {

const CObjectProperty* Find(const CObjectProperty* table, int count, const std::u16string& name) {
  for (int i = 0; i < count; ++i) {
    if (table[i].name && zhk::EqualNoCase(table[i].name, name)) return &table[i];
  }
  return nullptr;
}

// Picks the member by the entry's format, which the first walk has already found equal to the
// property's. A null target is skipped.
void Assign(const CObjectProperty& entry, const zhk::cluster::Property& p, CPropertyValue* to) {
  if (!to) return;
  switch (entry.format) {
    case CLUSPROP_FORMAT_DWORD:
      p.AsDword(&to->number);
      break;
    case CLUSPROP_FORMAT_SZ:
    case CLUSPROP_FORMAT_EXPAND_SZ:
      p.AsString(&to->text);
      break;
    // Binary and multi-string data stay raw bytes, terminators included.
    default:
      to->bytes.assign(p.data.begin(), p.data.end());
      break;
  }
}

}  // namespace

DWORD ReadPropertyTable(const void* list, size_t size, const CObjectProperty* table, int count,
                        UnknownPropertyFn unknown, void* context) {
  std::vector<zhk::cluster::Property> props;
  if (DWORD e = zhk::cluster::ParsePropertyList(list, size, &props)) return e;
  if (count < 0 || (count > 0 && !table)) return ERROR_INVALID_PARAMETER;
  for (const auto& p : props) {
    const CObjectProperty* entry = Find(table, count, p.name);
    if (entry && entry->format != p.format) return ERROR_INVALID_DATA;
  }
  for (const auto& p : props) {
    if (const CObjectProperty* entry = Find(table, count, p.name)) {
      Assign(*entry, p, entry->value);
      Assign(*entry, p, entry->previous);
    } else if (unknown) {
      // Matches stored before a failing callback stay stored.
      if (DWORD e = unknown(context, p.name.c_str(), p.format, p.data.data(), DWORD(p.data.size()))) return e;
    }
  }
  return ERROR_SUCCESS;
}
