/*
 * Turns the library's array of fixed-size name slots into strings, probing with a single slot and
 * calling again with a larger array when told that more room is needed.
 */
#include "library_calls.h"

#include <algorithm>

namespace zhk::snmp {

namespace {
constexpr ULONG kMaxListBytes = 1u << 20;  // far above any node's names; a larger answer is refused

std::u16string NameOf(const _qlresourcename& slot) {
  size_t n = 0;
  while (n < std::size(slot.Name) && slot.Name[n] != 0) ++n;
  return std::u16string(slot.Name, n);
}
}  // namespace

bool ListResourceNames(const WCHAR* pool, ULONG type, std::vector<std::u16string>* names) {
  names->clear();
  _qlresourcename one{};
  ULONG bytes = sizeof one, count = 0;
  ULONG status = QlListResource(pool, type, &one, &bytes, &count);
  if (status == 0) {
    if (count > 0) names->push_back(NameOf(one));
    return true;
  }
  if (status != QL_BUFFER_TOO_SMALL || bytes == 0 || bytes > kMaxListBytes) return false;
  // Rounds up to whole slots: an answer one byte longer than a slot gives two.
  std::vector<_qlresourcename> slots((bytes + sizeof one - 1) / sizeof one);
  bytes = ULONG(slots.size() * sizeof one);
  count = 0;
  if (QlListResource(pool, type, slots.data(), &bytes, &count) != 0) return false;
  // Held to the slots that exist, whatever count the second call reports.
  count = std::min<ULONG>(count, ULONG(slots.size()));
  for (ULONG i = 0; i < count; ++i) names->push_back(NameOf(slots[i]));
  return true;
}

}  // namespace zhk::snmp
