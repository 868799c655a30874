// The job scheduler control's dispatch surface: every property and method by dispatch id, with its
// name, kind, argument types and result type. The control, its engine and test doubles of it take
// their signatures from this one table.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace zhk::jobsched {

enum class CtlKind : uint8_t { kPut, kGet, kMethod };
enum class CtlType : uint8_t { kVoid, kString, kI4, kI2, kBool };

// A value crossing the control's surface (std::monostate: none).
using CtlValue = std::variant<std::monostate, std::string, int32_t, int16_t, bool>;
CtlType TypeOf(const CtlValue& v);

struct CtlEntry {
  int32_t dispid;
  const char* name;
  CtlKind kind;
  std::vector<CtlType> params;
  CtlType result;
};

// Every entry, in dispatch-id order.
const std::vector<CtlEntry>& ControlTable();
// The entry with that dispatch id, or null.
const CtlEntry* FindControlEntry(int32_t dispid);

}  // namespace zhk::jobsched
