// Registration of the snapshot console.
#include "snapshot/module/registration.h"

#include "base/guid.h"
#include "com/server.h"
#include "snapshot_console.h"
#include "win32/registry.h"

namespace zhk::snapshot {
namespace {

// Writes and removes the registry entries through which MMC finds the snap-in and its node types
// and COM finds its two classes. RegisterSnapin puts the MMC keys in place first and then hands
// the class list to the COM server code; UnregisterSnapin takes the same steps in the same order.
// Both build their paths from the same GUIDs and constants, so a path changed in one must be
// changed in the other. These names pair by index with kSnapshotNodeTypes, so the two tables must
// keep the same order.
const char16_t* const kNodeTypeNames[kNodeTypeCount] = {u"Root Node", u"Pool Node", u"Virtual Disk Node",
                                                       u"SnapShot Node", u"Storage Unit Node"};
const char16_t* const kExtensionKinds[] = {u"NameSpace", u"ContextMenu", u"ToolBar", u"PropertySheet"};
constexpr const char16_t* kSnapinsKey = u"Software\\Microsoft\\MMC\\SnapIns\\";
constexpr const char16_t* kNodeTypesKey = u"Software\\Microsoft\\MMC\\NodeTypes\\";

// Creates `path` under HKEY_LOCAL_MACHINE with `value` (when given) as its value `name`.
void WriteKey(const std::u16string& path, const char16_t* name = nullptr, const std::u16string* value = nullptr) {
  HKEY key = nullptr;
  // Missing parent keys are created along the way, which is why "NodeTypes" and "Extensions" get
  // no call of their own.
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return;
  }
  // Without a value the key alone is created. An empty name, as the node types pass, sets the
  // key's default value.
  if (value != nullptr) {
    // A REG_SZ size is in bytes and counts the terminator: "Pool Node" has 9 characters and is
    // stored as 20 bytes.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                   DWORD((value->size() + 1) * sizeof(WCHAR)));
  }
  RegCloseKey(key);
}

// Registration and removal share this list, so a class added here is covered by both.
zhk::com::ServerRegistration Classes(const std::string& module_path) {
  zhk::com::ServerRegistration r;
  struct Class {
    const CLSID& clsid;
    const char16_t* text;
    const char16_t* prog_id;
    const char16_t* independent;
  } classes[] = {
      {CLSID_ComponentData, u"DadaDovu Ruradave Class", u"DadaDovuRuradave.DadaDovuRuradave.1",
       u"DadaDovuRuradave.DadaDovuRuradave"},
      {CLSID_SnapinAbout, u"DadaDovu Ruradave ABOUT Class", u"DadaDovuRuradave.About.1", u"DadaDovuRuradave.About"},
  };
  for (const Class& c : classes) {
    zhk::com::ClassRegistration reg;
    reg.clsid = c.clsid;
    reg.description = c.text;
    reg.prog_id = c.prog_id;
    reg.version_independent_prog_id = c.independent;
    reg.threading_model = u"Apartment";
    reg.module_path = module_path;
    r.classes.push_back(reg);
  }
  return r;
}

}  // namespace

HRESULT RegisterSnapin(const std::string& module_path) {
  const std::u16string snapin = kSnapinsKey + GuidToString(CLSID_ComponentData);
  const std::u16string name = u"Vovadere Roruvez", about = GuidToString(CLSID_SnapinAbout);
  WriteKey(snapin, u"NameString", &name);
  WriteKey(snapin, u"About", &about);
  WriteKey(snapin + u"\\StandAlone");
  for (ULONG i = 0; i < kNodeTypeCount; ++i) {
    const std::u16string type = GuidToString(kSnapshotNodeTypes[i]), type_name = kNodeTypeNames[i];
    WriteKey(snapin + u"\\NodeTypes\\" + type, u"", &type_name);
    WriteKey(kNodeTypesKey + type, u"", &type_name);
    for (const char16_t* kind : kExtensionKinds) WriteKey(kNodeTypesKey + type + u"\\Extensions\\" + kind);
  }
  return zhk::com::RegisterServer(Classes(module_path));
}

HRESULT UnregisterSnapin(const std::string& module_path) {
  const std::u16string snapin = kSnapinsKey + GuidToString(CLSID_ComponentData);
  // RegDeleteKeyW refuses a key that still has subkeys, so the node types must go before
  // "NodeTypes", and that before the snap-in's own key. Results are ignored, so a key that is
  // already gone does not stop the rest.
  for (ULONG i = 0; i < kNodeTypeCount; ++i) {
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, (snapin + u"\\NodeTypes\\" + GuidToString(kSnapshotNodeTypes[i])).c_str());
  }
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, (snapin + u"\\NodeTypes").c_str());
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, (snapin + u"\\StandAlone").c_str());
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, snapin.c_str());
  for (ULONG i = 0; i < kNodeTypeCount; ++i) {
    const std::u16string type = kNodeTypesKey + GuidToString(kSnapshotNodeTypes[i]);
    for (const char16_t* kind : kExtensionKinds) {
      RegDeleteKeyW(HKEY_LOCAL_MACHINE, (type + u"\\Extensions\\" + kind).c_str());
    }
    // This parent came into being with the first extension kind, so it needs a removal of its own
    // once the kinds are gone.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, (type + u"\\Extensions").c_str());
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, type.c_str());
  }
  zhk::com::UnregisterServer(Classes(module_path));
  return S_OK;
}

}  // namespace zhk::snapshot
