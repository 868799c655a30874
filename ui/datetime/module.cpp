// The module ZhkDateTimeCtrls: class objects of the two controls and their property pages, their
// registration and the type library's record. The regional texts are read when the module first hands out a class object.
#include <mutex>

#include "com/server.h"
#include "datetime/controls.h"
#include "datetime/ids.h"
#include "datetime/pages.h"

namespace {

using namespace zhk::datetime;

// Serves the module's COM entry points from one class table and two registration records.
// DllGetClassObject looks the class id up in the table and hands out a factory for a control or a
// page. Registering and unregistering build the same records through TypeLibrary and Classes, so
// what is removed matches what was written. A new class needs an entry in the table and one in
// Classes, or it can be created but not found in the registry, or the reverse.
const zhk::com::ClassEntry kClasses[] = {
    {CLSID_ZHKDateEdit, &CZHKDateEditCtrl::Create},
    {CLSID_ZHKTimeEdit, &CZHKTimeEditCtrl::Create},
    {CLSID_ZHKDateEditPropPage, &CZHKDateEditPropPage::Create},
    {CLSID_ZHKTimeEditPropPage, &CZHKTimeEditPropPage::Create},
};

// The function's own address lies in this module, so the path is the module's and not that of the
// program that loaded it.
std::string ThisModule() { return zhk::com::ModulePath(reinterpret_cast<const void*>(&ThisModule)); }

// Kept apart from the classes so that each half can fail with its own SELFREG code and be undone
// alone.
zhk::com::ServerRegistration TypeLibrary() {
  zhk::com::ServerRegistration r;
  r.type_library =
      zhk::com::TypeLibRegistration{LIBID_ZhkDateTimeCtrlsLib, 1, 0, 0, u"ZhkDateTimeCtrls OLE Control module", ThisModule()};
  return r;
}

zhk::com::ServerRegistration Classes() {
  zhk::com::ServerRegistration r;
  struct Control {
    const CLSID& clsid;
    const char16_t* type_name;  // strings 1 and 3
    const char16_t* prog_id;
    int bitmap;
  } controls[] = {
      {CLSID_ZHKDateEdit, u"ZHKDateEdit Control", u"ZhkDateTimeCtrls.DateEditCtrl.1", 1},
      {CLSID_ZHKTimeEdit, u"ZHKTimeEdit Control", u"ZhkDateTimeCtrls.TimeEditCtrl.1", 2},
  };
  for (const Control& c : controls) {
    zhk::com::ClassRegistration reg;
    reg.clsid = c.clsid;
    reg.description = c.type_name;
    reg.prog_id = c.prog_id;
    // The objects own windows, which are bound to the thread that made them, so each stays in its
    // creating apartment.
    reg.threading_model = u"Apartment";
    reg.module_path = ThisModule();
    reg.type_library = LIBID_ZhkDateTimeCtrlsLib;
    reg.control = zhk::com::ClassRegistration::Control{c.bitmap, kControlMiscStatus, 1, 0};
    r.classes.push_back(reg);
  }
  struct Page {
    const CLSID& clsid;
    const char16_t* type_name;  // strings 2 and 4
    const char16_t* prog_id;
  } pages[] = {
      {CLSID_ZHKDateEditPropPage, u"ZHKDateEdit Property Page", u"ZhkDateTimeCtrls.DateEditPropPage.1"},
      {CLSID_ZHKTimeEditPropPage, u"ZHKTimeEdit Property Page", u"ZhkDateTimeCtrls.TimeEditPropPage.1"},
  };
  // Pages get no control data and no type library id: they are created by class id from the
  // control's page list.
  for (const Page& p : pages) {
    zhk::com::ClassRegistration reg;
    reg.clsid = p.clsid;
    reg.description = p.type_name;
    reg.prog_id = p.prog_id;
    reg.threading_model = u"Apartment";
    reg.module_path = ThisModule();
    r.classes.push_back(reg);
  }
  return r;
}

}  // namespace

ZHK_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
  static std::once_flag started;
  // The field panels and the design picture read the regional texts, so these must be loaded
  // before any object exists. call_once makes simultaneous first callers wait until loading is
  // done.
  std::call_once(started, LoadLocaleSettings);
  return zhk::com::GetClassObject(kClasses, clsid, riid, object);
}

ZHK_COM_EXPORT HRESULT DllCanUnloadNow() { return zhk::com::ModuleCanUnloadNow(); }

// The type library first, then the classes; a failure leaves nothing of the module registered.
ZHK_COM_EXPORT HRESULT DllRegisterServer() {
  if (FAILED(zhk::com::RegisterServer(TypeLibrary()))) return SELFREG_E_TYPELIB;
  if (FAILED(zhk::com::RegisterServer(Classes()))) {
    // The result of the undo is dropped, because the caller needs to hear of the class failure
    // that led to it.
    zhk::com::UnregisterServer(TypeLibrary());
    return SELFREG_E_CLASS;
  }
  return S_OK;
}

ZHK_COM_EXPORT HRESULT DllUnregisterServer() {
  if (FAILED(zhk::com::UnregisterServer(TypeLibrary()))) return SELFREG_E_TYPELIB;
  if (FAILED(zhk::com::UnregisterServer(Classes()))) return SELFREG_E_CLASS;
  return S_OK;
}
