/*
 * Builds one sorted list of dispatch entries and answers lookups in it. Build gathers the puts
 * from Properties(), adds five more puts, one get and the methods, and sorts them by dispatch id.
 * ControlTable keeps the result for the life of the program, and FindControlEntry searches it.
 * TypeOf maps a CtlValue to the same CtlType values the entries use, so a value can be compared
 * with a signature.
 */
#include "jobsched/control_table.h"

#include <algorithm>
#include <tuple>

#include "jobsched/model.h"

namespace zhk::jobsched {
namespace {

using T = CtlType;
constexpr T S = T::kString, I4 = T::kI4, I2 = T::kI2, B = T::kBool, V = T::kVoid;

CtlType FromProp(PropType t) {
  switch (t) {
    case PropType::kString: return S;
    case PropType::kI4: return I4;
    case PropType::kI2: return I2;
    case PropType::kBool: return B;
  }
  // A type outside the four cases becomes V. FromVariant refuses kVoid, so a put with that
  // argument type would accept no value.
  return V;
}

std::vector<CtlEntry> Build() {
  std::vector<CtlEntry> t;
  // A put is stored as a call with one argument, the new value, and no result.
  for (const PropertyInfo& p : Properties()) t.push_back({p.dispid, p.name, CtlKind::kPut, {FromProp(p.type)}, V});
  for (auto [id, name, type] : std::vector<std::tuple<int32_t, const char*, CtlType>>{
           {kDispGrantLaunch, "GrantLaunch", B}, {kDispGrantView, "GrantView", B},
           {kDispGrantEdit, "GrantEdit", B}, {kDispGrantControl, "GrantControl", B},
           {kDispScheduleEffectiveDate, "ScheduleEffectiveDate", S}}) {
    t.push_back({id, name, CtlKind::kPut, {type}, V});
  }
  t.push_back({77, "ParentsOfThisProcess", CtlKind::kGet, {}, S});
  // Each row gives the id, name, kind, argument types in call order and result type. Row 122, for
  // example, takes a string, a 32-bit integer, two 16-bit integers and a bool, and answers a bool.
  const std::vector<CtlEntry> methods = {
      {119, "AddGroupToSelectedList", CtlKind::kMethod, {S, S}, B},
      {120, "AddMachineToSelectedList", CtlKind::kMethod, {S, S}, B},
      {122, "AddProcToProcDep", CtlKind::kMethod, {S, I4, I2, I2, B}, B},
      {126, "AddToTemplateList", CtlKind::kMethod, {S, S, B}, B},
      {128, "CalendarInvGetHeadPosition", CtlKind::kMethod, {S}, I4},
      {129, "CalendarInvGetNext", CtlKind::kMethod, {S}, S},
      {130, "ClassInvGetHeadPosition", CtlKind::kMethod, {S}, I4},
      {131, "ClassInvGetNext", CtlKind::kMethod, {S}, S},
      {134, "ClearRunOnDateList", CtlKind::kMethod, {S}, B},
      {135, "ClearRunOnTemplateList", CtlKind::kMethod, {S}, B},
      {136, "ClearSelectedClassList", CtlKind::kMethod, {S}, B},
      {137, "ClearSelectedGroupList", CtlKind::kMethod, {S}, B},
      {138, "ClearSelectedMachineList", CtlKind::kMethod, {S}, B},
      {139, "CloseProcess", CtlKind::kMethod, {S}, B},
      {142, "CloseSchedule", CtlKind::kMethod, {S, S}, B},
      {144, "ConnectedBDXGetHeadPos", CtlKind::kMethod, {}, I4},
      {145, "ConnectedBDXGetNext", CtlKind::kMethod, {}, S},
      {146, "CreateMachineList", CtlKind::kMethod, {S, I4, S}, B},
      {147, "DeleteProcess", CtlKind::kMethod, {S, I4}, B},
      {151, "GetCurrentProcessID", CtlKind::kMethod, {}, I4},
      {152, "GetLastError", CtlKind::kMethod, {}, S},
      {156, "GroupInvGetHeadPosition", CtlKind::kMethod, {S}, I4},
      {157, "GroupInvGetNext", CtlKind::kMethod, {S}, S},
      {159, "LaunchASchedule", CtlKind::kMethod, {S, S}, B},
      {161, "LogonBDX", CtlKind::kMethod, {}, B},
      {162, "MachineInvGetHeadPosition", CtlKind::kMethod, {S}, I4},
      {163, "MachineInvGetNext", CtlKind::kMethod, {S}, S},
      {164, "MachineListGetHeadPosition", CtlKind::kMethod, {S}, I4},
      {165, "MachineListGetNext", CtlKind::kMethod, {S}, S},
      {168, "NewProcess", CtlKind::kMethod, {S}, B},
      {169, "NewSchedule", CtlKind::kMethod, {S, S}, B},
      {170, "OpenProcess", CtlKind::kMethod, {S, I4}, B},
      {176, "ProcessGetHeadPosition", CtlKind::kMethod, {S}, I4},
      {177, "ProcessGetNext", CtlKind::kMethod, {S}, I4},
      {188, "RemoveProcToProcDep", CtlKind::kMethod, {S, I4}, B},
      {191, "RequestInventory", CtlKind::kMethod, {S}, B},
      {193, "RequestScheduleList", CtlKind::kMethod, {S}, B},
      {208, "SaveProcessModifications", CtlKind::kMethod, {S}, B},
      {209, "SaveSchedule", CtlKind::kMethod, {S, S}, B},
      {210, "SchedGetHeadPosition", CtlKind::kMethod, {S}, I4},
      {211, "SchedGetNext", CtlKind::kMethod, {S}, S},
      {220, "SetMachineChoiceType", CtlKind::kMethod, {S, I4}, B},
      {226, "AddClassToSelectedList", CtlKind::kMethod, {S, S}, B},
      {228, "EventGetHeadPosition", CtlKind::kMethod, {S}, I4},
      {229, "EventGetNext", CtlKind::kMethod, {S}, S},
      {231, "OverwriteModifiedSchedule", CtlKind::kMethod, {S, S}, B},
      {232, "SetRunProcessOnDates", CtlKind::kMethod, {B, B, I2, I2, I2, I2, I2, I2}, B},
  };
  t.insert(t.end(), methods.begin(), methods.end());
  // The sources are appended one after another, so only this sort gives the id order that
  // ControlTable promises. std::sort is not stable: two entries with one id could end up in either
  // order, so ids must be unique.
  std::sort(t.begin(), t.end(), [](const CtlEntry& a, const CtlEntry& b) { return a.dispid < b.dispid; });
  return t;
}

}  // namespace

CtlType TypeOf(const CtlValue& v) {
  // Indexed by the variant's alternative, so the order must match CtlValue's declaration: index 3
  // is int16_t and gives I2. A new alternative needs its entry at the same position.
  static constexpr CtlType kTypes[] = {V, S, I4, I2, B};
  return kTypes[v.index()];
}

const std::vector<CtlEntry>& ControlTable() {
  // Built on the first call, and C++ makes that initialization happen once even with several
  // threads. The table is const afterwards, so references to it and pointers from FindControlEntry
  // stay valid until the program exits.
  static const std::vector<CtlEntry> table = Build();
  return table;
}

const CtlEntry* FindControlEntry(int32_t dispid) {
  for (const CtlEntry& e : ControlTable()) {
    if (e.dispid == dispid) return &e;
  }
  return nullptr;
}

}  // namespace zhk::jobsched
