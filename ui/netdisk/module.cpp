// KeloMgr: the network-disk console's snap-in module and its four entry points.
#include "netdisk/kelomgr.h"

namespace {
zhk::netdisk::CKELOApp theApp;
}

ZHK_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
  return zhk::com::GetClassObject(zhk::netdisk::KeloMgrClasses(), clsid, riid, object);
}
// Live objects (snap-ins, About objects and data objects) keep the module loaded.
ZHK_COM_EXPORT HRESULT DllCanUnloadNow() { return zhk::com::ModuleCanUnloadNow(); }
ZHK_COM_EXPORT HRESULT DllRegisterServer() { return zhk::netdisk::RegisterKeloMgr(); }
ZHK_COM_EXPORT HRESULT DllUnregisterServer() { return zhk::netdisk::UnregisterKeloMgr(); }
