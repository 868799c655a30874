// The module "snapshot": the class objects of the snap-in and its About object, and their
// registration.
#include "com/server.h"
#include "snapshot/module/about.h"
#include "snapshot/module/component_data.h"
#include "snapshot/module/registration.h"
#include "snapshot/module/resources.h"

namespace {

const zhk::com::ClassEntry kClasses[] = {
    {CLSID_ComponentData, &zhk::snapshot::CComponentData::Create},
    {CLSID_SnapinAbout, &zhk::snapshot::CSnapinAbout::Create},
};

std::string ThisModule() { return zhk::com::ModulePath(reinterpret_cast<const void*>(&ThisModule)); }

}  // namespace

ZHK_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
  return zhk::com::GetClassObject(kClasses, clsid, riid, object);
}
// The resource tables of the process keep the module's texts and templates once registered.
ZHK_COM_EXPORT HRESULT DllCanUnloadNow() {
  return zhk::snapshot::SnapinResourcesRegistered() ? S_FALSE : zhk::com::ModuleCanUnloadNow();
}
ZHK_COM_EXPORT HRESULT DllRegisterServer() { return zhk::snapshot::RegisterSnapin(ThisModule()); }
ZHK_COM_EXPORT HRESULT DllUnregisterServer() { return zhk::snapshot::UnregisterSnapin(ThisModule()); }
