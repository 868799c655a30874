// Registration of the agent with the node's SNMP service.
//
// DllRegisterServer writes, under HKEY_LOCAL_MACHINE:
//   "SOFTWARE\Korvane\ZHK Storage Software\1.00.000\SNMP"  "Pathname" (REG_EXPAND_SZ): the product
//       key's "Path" (the installation folder), a '/' unless it ends in one, and the module's file
//       name (kAgentModuleFile)
//   "SYSTEM\CurrentControlSet\Services\SNMP\Parameters\ExtensionAgents"  "KorvaneTLXSNMPAgent"
//       (REG_SZ) = "SOFTWARE\Korvane\ZHK Storage Software\1.00.000\SNMP"
// and restarts the node's service "SNMP" when it runs, so that its host reads the agent list again.
// DllUnregisterServer removes that value and that key and restarts the service the same way. When
// either key cannot be opened (no SNMP service on the node), nothing is changed and both answer 0.
// DllRegisterServer answers HRESULT_FROM_WIN32 of the error, and changes nothing, when "Path" cannot
// be read (missing: ERROR_FILE_NOT_FOUND; longer than 260 bytes: ERROR_MORE_DATA; not a string:
// ERROR_INVALID_DATA) or a value cannot be written.
#pragma once

namespace zhk::snmp {

inline constexpr const char* kExtensionAgentsKey = "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\ExtensionAgents";
inline constexpr const char* kProductKey = "SOFTWARE\\Korvane\\ZHK Storage Software\\1.00.000";
inline constexpr const char* kAgentKey = "SOFTWARE\\Korvane\\ZHK Storage Software\\1.00.000\\SNMP";
inline constexpr const char* kAgentValueName = "KorvaneTLXSNMPAgent";
inline constexpr const char* kAgentModuleFile = "libZhkSnmpAgent.so";

// Stops the service "SNMP" when it runs (state 4) and starts it again once it reports stopped; at
// most 20 status queries for each, sleeping the reported wait hint after each. A service that does
// not run, or does not stop within the 20 queries, is not started.
void RestartSnmpService();

}  // namespace zhk::snmp
