/*
 * Writes and removes the registry entries that name the agent module to the SNMP service. Both
 * exported functions open the two parent keys through Keys before anything else, and restart the
 * service only after their registry changes.
 */
#include "registration.h"

#include <cstring>
#include <string>

#include "agent.h"
#include "com/hresult.h"
#include "win32/registry.h"
#include "win32/services.h"
#include "win32/sysinfo.h"

namespace zhk::snmp {

namespace {

constexpr int kStatusQueries = 20;

// Queries until the service reports `state`, sleeping its wait hint after each query.
bool WaitForState(SC_HANDLE service, DWORD state) {
  // The state is checked before each sleep, so a service already in it costs no wait. With a
  // steady hint of 500 ms the function gives up after about 10 seconds; a failed query ends it at
  // once.
  for (int i = 0; i < kStatusQueries; ++i) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) return false;
    if (status.dwCurrentState == state) return true;
    Sleep(status.dwWaitHint);
  }
  return false;
}

// Closes the parent keys on every way out of the exported functions. Open stops at the first
// failure, so the destructor may find only one handle to close.
struct Keys {
  HKEY agents = nullptr, product = nullptr;
  ~Keys() {
    if (agents) RegCloseKey(agents);
    if (product) RegCloseKey(product);
  }
  bool Open() {
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, kExtensionAgentsKey, 0, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE,
                         &agents) == ERROR_SUCCESS &&
           RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ | KEY_CREATE_SUB_KEY, &product) ==
               ERROR_SUCCESS;
  }
};

}  // namespace

void RestartSnmpService() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return;
  SC_HANDLE service = OpenServiceW(manager, u"SNMP", SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP);
  if (service) {
    SERVICE_STATUS status{};
    if (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING) {
      ControlService(service, SERVICE_CONTROL_STOP, &status);
      // A service that is still stopping cannot be started, so the start waits for the stopped
      // state.
      if (WaitForState(service, SERVICE_STOPPED) && StartServiceW(service, 0, nullptr)) {
        WaitForState(service, SERVICE_RUNNING);
      }
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
}

}  // namespace zhk::snmp

using namespace zhk::snmp;

HRESULT DllRegisterServer() {
  Keys keys;
  if (!keys.Open()) return 0;
  // The installation folder, read before anything is written so that a node without it keeps no
  // half-made registration; without it the agent cannot be registered, and the caller is told so.
  char path[261] = {};
  // One byte less than the buffer is offered, so the last one stays NUL whatever is read.
  DWORD size = sizeof path - 1, type = 0;
  LONG rc = RegQueryValueExA(keys.product, "Path", nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
  if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(ULONG(rc));
  if (type != REG_SZ && type != REG_EXPAND_SZ) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  // A stored string may lack its terminating NUL, so the length is taken from the text. Both
  // "/opt/zhk" and "/opt/zhk/" lead to "/opt/zhk/libZhkSnmpAgent.so".
  std::string pathname(path, strnlen(path, sizeof path));
  if (pathname.empty() || pathname.back() != '/') pathname += '/';
  pathname += kAgentModuleFile;

  HKEY agent = nullptr;
  rc = RegCreateKeyExA(keys.product, "SNMP", 0, nullptr, 0, KEY_WRITE, nullptr, &agent, nullptr);
  if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(ULONG(rc));
  // Registry string sizes include the terminating NUL, hence the + 1.
  rc = RegSetValueExA(agent, "Pathname", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(pathname.c_str()),
                      DWORD(pathname.size() + 1));
  RegCloseKey(agent);
  // The agent list is written last, so that it is not pointed at a key whose Pathname could not be
  // stored.
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExA(keys.agents, kAgentValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(kAgentKey),
                        DWORD(std::strlen(kAgentKey) + 1));
  }
  if (rc != ERROR_SUCCESS) {
    RegDeleteKeyA(keys.product, "SNMP");  // no half-made registration
    return HRESULT_FROM_WIN32(ULONG(rc));
  }
  RestartSnmpService();
  return 0;
}

HRESULT DllUnregisterServer() {
  Keys keys;
  if (!keys.Open()) return 0;
  // The list entry goes before the key it names. The results are not looked at, so an entry that
  // is already gone does not stop the rest.
  RegDeleteValueA(keys.agents, kAgentValueName);
  RegDeleteKeyA(keys.product, "SNMP");
  RestartSnmpService();
  return 0;
}
