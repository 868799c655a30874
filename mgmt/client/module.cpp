// VYRMGRC's entry points: the class object of Durivivozu, unloading, and self-registration.
//
// Registration writes, in this order, the proxy/stub records of the four interfaces, the class with its
// two ProgIDs, and the type library's record; unregistration removes them. The COM stand-in marshals
// nothing between apartments, so the proxy/stub is a registration record only (its class is the first
// interface's identifier), and the type library is its registration record (no binary library).
#include "client/durivivozu.h"
#include "client/vyrmgrc_registration.h"
#include "com/server.h"

namespace vyrmgrc {

const zhk::com::ClassEntry kClasses[] = {{CLSID_Durivivozu, &CDurivivozu::Create}};

zhk::com::ServerRegistration Registration(const std::string& module_path) {
  zhk::com::ServerRegistration r;
  r.interfaces = {
      {IID_IDurivivozu, u"IDurivivozu", kProxyStubClsid, 10, LIBID_VYRMGRCLib, 1, 0},
      {IID_IDurivivozu2, u"IDurivivozu2", kProxyStubClsid, 12, std::nullopt, 1, 0},
      {IID_IQuilletMgr, u"IQuilletMgr", kProxyStubClsid, 25, LIBID_VYRMGRCLib, 1, 0},
      {IID_IDiskServicesMgr, u"IDiskServicesMgr", kProxyStubClsid, 37, LIBID_VYRMGRCLib, 1, 0},
  };
  zhk::com::ClassRegistration c;
  c.clsid = CLSID_Durivivozu;
  c.description = u"Durivivozu Class";
  c.prog_id = kDurivivozuProgId;
  c.version_independent_prog_id = kDurivivozuVersionIndependentProgId;
  c.threading_model = u"Apartment";
  c.module_path = module_path;
  r.classes = {c};
  r.type_library = zhk::com::TypeLibRegistration{LIBID_VYRMGRCLib, 1, 0, 1033, u"vyrmgrc 1.0 Type Library",
                                                 module_path};
  return r;
}

}  // namespace vyrmgrc

namespace {
std::string ThisModule() { return zhk::com::ModulePath(reinterpret_cast<const void*>(&vyrmgrc::CDurivivozu::Create)); }
}  // namespace

ZHK_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
  return zhk::com::GetClassObject(vyrmgrc::kClasses, clsid, riid, object);
}
ZHK_COM_EXPORT HRESULT DllCanUnloadNow() { return zhk::com::ModuleCanUnloadNow(); }
ZHK_COM_EXPORT HRESULT DllRegisterServer() { return zhk::com::RegisterServer(vyrmgrc::Registration(ThisModule())); }
ZHK_COM_EXPORT HRESULT DllUnregisterServer() {
  return zhk::com::UnregisterServer(vyrmgrc::Registration(ThisModule()));
}
