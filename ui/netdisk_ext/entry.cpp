// KeloExt: the network-disk extension's module and its four entry points.
#include "netdisk_ext/keloext.h"

namespace {
zhk::netdisk_ext::CKELOApp theApp;
}

ZHK_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
  return zhk::com::GetClassObject(zhk::netdisk_ext::KeloExtClasses(), clsid, riid, object);
}
// Live objects (snap-in objects, components and About objects) keep the module loaded.
ZHK_COM_EXPORT HRESULT DllCanUnloadNow() { return zhk::com::ModuleCanUnloadNow(); }
ZHK_COM_EXPORT HRESULT DllRegisterServer() { return zhk::netdisk_ext::RegisterKeloExt(); }
ZHK_COM_EXPORT HRESULT DllUnregisterServer() { return zhk::netdisk_ext::UnregisterKeloExt(); }
