// What the management service's tests ask of the service on this process's node: its state in the
// service control manager, and one call through a binding of its own.
#pragma once

#include "idl/vyrmgr_client.h"
#include "rpc/client.h"
#include "win32/services.h"

namespace zhk::vyrmgrs::testing {

// The state zhk-node records for the service, 0 when it is not installed.
inline DWORD ServiceState() {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = m ? OpenServiceW(m, u"VYRMGRS", SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS status{};
  if (s) QueryServiceStatus(s, &status);
  if (s) CloseServiceHandle(s);
  if (m) CloseServiceHandle(m);
  return s ? status.dwCurrentState : 0;
}

// call(binding)'s status, or the run time's exception code when the call failed.
template <class Call>
ULONG CallService(Call call) {
  RPC_WSTR text = nullptr;
  RpcStringBindingComposeW(nullptr, zhk::vyrmgr::kVyrmgrProtseq, nullptr, zhk::vyrmgr::kVyrmgrEndpoint, nullptr,
                           &text);
  RPC_BINDING_HANDLE b = nullptr;
  RPC_STATUS s = RpcBindingFromStringBindingW(text, &b);
  RpcStringFreeW(&text);
  if (s != RPC_S_OK) return ULONG(s);
  ULONG status = RpcExceptionGuard([&] { return call(b); });
  RpcBindingFree(&b);
  return status;
}

}  // namespace zhk::vyrmgrs::testing
