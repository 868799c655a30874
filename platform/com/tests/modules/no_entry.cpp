// A loadable module that is no in-process server: it exports neither DllGetClassObject nor
// DllRegisterServer.
#include "com/objbase.h"

ZHK_COM_EXPORT HRESULT DllCanUnloadNow() { return S_OK; }
