/*
 * Probes for a service by opening it and closing both handles again before returning; the service
 * is neither started nor stopped.
 */
#include "driver_services.h"

#include "win32/services.h"

namespace zhk::snmp {

bool DriverServicePresent(const char16_t* service) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return false;
  SC_HANDLE handle = OpenServiceW(manager, service, SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP);
  // A denied right yields null just as an absent service does.
  const bool present = handle != nullptr;
  if (handle) CloseServiceHandle(handle);
  CloseServiceHandle(manager);
  return present;
}

}  // namespace zhk::snmp
