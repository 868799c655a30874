// What VYRMGRC registers (module.cpp), for the module and its tests.
#pragma once

#include <string>

#include "client/vyrmgrc.h"
#include "com/server.h"

namespace vyrmgrc {

// The class of the interfaces' proxy/stub: the first interface's identifier, as is usual.
inline constexpr CLSID kProxyStubClsid = IID_IDurivivozu;

// The records of the module at module_path.
zhk::com::ServerRegistration Registration(const std::string& module_path);

}  // namespace vyrmgrc
