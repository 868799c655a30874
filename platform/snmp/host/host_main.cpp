// zhk-snmp-host: the node's service "SNMP". zhk-node starts it; it loads the extension agents
// registered under "...\Services\SNMP\Parameters\ExtensionAgents", calls their SnmpExtensionInit,
// and serves their views to snmpd as an AgentX subagent (the socket from the value "AgentXSocket" of
// "...\Services\SNMP\Parameters", else snmpd's default). It waits on each agent's event and collects
// the agent's traps, which snmpd sends on as notifications. The agent list is read once at start:
// restarting the service reads it again. snmpd itself is never configured or restarted from here.
//
//   zhk-snmp-host                 run as the service (by zhk-node), or in the foreground by hand
//   zhk-snmp-host install [--agentx-socket PATH] [--demand]
//                                 register the service "SNMP" (automatic start unless --demand) and
//                                 its Parameters and ExtensionAgents keys in the node's registry
//   zhk-snmp-host uninstall       delete the service (its keys go with it once it has stopped)
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "base/usage.h"
#include "registry/store.h"
#include "snmp/host/agent_host.h"
#include "snmp/host/subagent.h"
#include "win32/errors.h"
#include "win32/registry.h"
#include "win32/service_program.h"
#include "win32/services.h"
#include "win32/synch.h"
#include "win32/wait.h"

namespace {

using zhk::snmphost::ExtensionAgent;

constexpr const char* kUsage =
    "usage: zhk-snmp-host                      (the service \"SNMP\", run by zhk-node)\n"
    "       zhk-snmp-host install [--agentx-socket PATH] [--demand]\n"
    "       zhk-snmp-host uninstall\n";

std::string SelfPath() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, size_t(n)) : std::string();
}

// Says why the node's registry cannot be changed (no node at ZHK_NODE_ROOT, or a user who may not).
bool NodeUnusable(const char* nothing_done) {
  const std::string why = zhk::registry::NodeRegistryUnusable();
  if (why.empty()) return false;
  std::fprintf(stderr, "zhk-snmp-host: %s; the service SNMP was not %s\n", why.c_str(), nothing_done);
  return true;
}

int Install(int argc, char** argv) {
  std::string socket;
  DWORD start = SERVICE_AUTO_START;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--agentx-socket") == 0 && i + 1 < argc) {
      socket = argv[++i];
      if (socket[0] != '/') return zhk::UsageError("zhk-snmp-host", "--agentx-socket needs an absolute path");
    } else if (std::strcmp(argv[i], "--demand") == 0) {
      start = SERVICE_DEMAND_START;
    } else {
      return zhk::UsageError("zhk-snmp-host", std::string("unknown argument ") + argv[i]);
    }
  }
  if (NodeUnusable("registered")) return 1;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (!manager) {
    std::fprintf(stderr, "zhk-snmp-host: cannot open the service manager (error %u)\n", GetLastError());
    return 1;
  }
  const std::u16string path = zhk::FromUtf8(SelfPath());
  SC_HANDLE service = CreateServiceW(manager, u"SNMP", u"SNMP", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                                     SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
  const DWORD error = service ? ERROR_SUCCESS : GetLastError();
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (error != ERROR_SUCCESS && error != ERROR_SERVICE_EXISTS) {
    std::fprintf(stderr, "zhk-snmp-host: cannot register the service SNMP (error %u)\n", error);
    return 1;
  }
  HKEY agents = nullptr, parameters = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, zhk::snmphost::kExtensionAgentsKey, 0, nullptr, 0, KEY_WRITE, nullptr,
                      &agents, nullptr) != ERROR_SUCCESS ||
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, zhk::snmphost::kParametersKey, 0, KEY_WRITE, &parameters) != ERROR_SUCCESS) {
    std::fprintf(stderr, "zhk-snmp-host: cannot write the service's parameters\n");
    if (agents) RegCloseKey(agents);
    return 1;
  }
  RegCloseKey(agents);
  LONG rc = ERROR_SUCCESS;
  if (!socket.empty()) {
    rc = RegSetValueExA(parameters, "AgentXSocket", 0, REG_SZ, reinterpret_cast<const BYTE*>(socket.c_str()),
                        DWORD(socket.size() + 1));
  }
  RegCloseKey(parameters);
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "zhk-snmp-host: cannot write the AgentX socket (error %d)\n", int(rc));
    return 1;
  }
  std::printf("The service SNMP is registered%s.\n", error == ERROR_SERVICE_EXISTS ? " (it was already)" : "");
  return 0;
}

int Uninstall() {
  if (NodeUnusable("deleted")) return 1;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceW(manager, u"SNMP", DELETE) : nullptr;
  const bool deleted = service && DeleteService(service);
  const DWORD error = deleted ? ERROR_SUCCESS : GetLastError();
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  if (!deleted && error == ERROR_SERVICE_DOES_NOT_EXIST) {
    std::fprintf(stderr, "zhk-snmp-host: the node has no service SNMP (zhk-snmp-host install registers it)\n");
    return 1;
  }
  if (!deleted) {
    std::fprintf(stderr, "zhk-snmp-host: cannot delete the service SNMP (error %u)\n", error);
    return 1;
  }
  std::printf("The service SNMP is deleted.\n");
  return 0;
}

// Waits on the agents' events and collects their traps until `stop`.
void WatchEvents(const std::vector<ExtensionAgent*>& agents, const std::atomic<bool>& stop,
                 zhk::snmphost::TrapQueue* traps) {
  std::vector<HANDLE> events;
  std::vector<ExtensionAgent*> owners;
  for (ExtensionAgent* agent : agents) {
    if (agent->Event() && events.size() < MAXIMUM_WAIT_OBJECTS) {
      events.push_back(agent->Event());
      owners.push_back(agent);
    }
  }
  while (!stop.load()) {
    if (events.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      continue;
    }
    DWORD rc = WaitForMultipleObjects(DWORD(events.size()), events.data(), FALSE, 250);
    if (rc >= WAIT_OBJECT_0 && rc < WAIT_OBJECT_0 + events.size()) {
      traps->Push(owners[rc - WAIT_OBJECT_0]->CollectTraps());
    } else if (rc == WAIT_FAILED) {
      std::fprintf(stderr, "zhk-snmp-host: waiting on the agents' events failed (error %u)\n", GetLastError());
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (zhk::AnswerHelp(argc, argv, kUsage)) return 0;
  if (argc > 1 && std::strcmp(argv[1], "install") == 0) return Install(argc, argv);
  if (argc == 2 && std::strcmp(argv[1], "uninstall") == 0) return Uninstall();
  if (argc > 1) return zhk::UsageError("zhk-snmp-host", std::string("unknown argument ") + argv[1]);
  // The host names objects by number only: no MIB modules to load (set before any thread starts).
  setenv("MIBS", "", 1);
  std::vector<std::unique_ptr<ExtensionAgent>> agents;
  std::vector<ExtensionAgent*> views;
  zhk::snmphost::TrapQueue traps;
  std::atomic<bool> stop{false};
  std::thread server, watcher;
  zhk::win32::ServiceProgram program;
  program.program = "zhk-snmp-host";
  program.service = u"SNMP";
  program.start = [&](std::string* why) -> DWORD {
    std::vector<std::string> log;
    agents = zhk::snmphost::LoadExtensionAgents(&log);
    for (const std::string& line : log) std::fprintf(stderr, "zhk-snmp-host: %s\n", line.c_str());
    for (auto& agent : agents) views.push_back(agent.get());
    const std::string socket = zhk::snmphost::ConfiguredAgentXSocket();
    std::fprintf(stderr, "zhk-snmp-host: %zu agent(s), AgentX socket %s\n", agents.size(),
                 socket.empty() ? "(snmpd's default)" : socket.c_str());
    server = std::thread([&, socket] {
      // snmpd makes the socket's folder when it starts: until then the host waits for it.
      std::string failure, address;
      int folder = -1;
      bool missing = false, told = false;
      while (!stop.load() &&
             (address = zhk::snmphost::TrustedAgentXAddress(socket, &folder, &missing, &failure)).empty()) {
        if (!missing) {
          std::fprintf(stderr, "zhk-snmp-host: not serving the agents: %s\n", failure.c_str());
          return;
        }
        if (!told) std::fprintf(stderr, "zhk-snmp-host: waiting for snmpd: %s\n", failure.c_str());
        told = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      if (!address.empty() && zhk::snmphost::RunSubagent(views, address, stop, &traps, &failure) != 0) {
        std::fprintf(stderr, "zhk-snmp-host: %s\n", failure.c_str());
      }
      if (folder >= 0) close(folder);
    });
    watcher = std::thread([&] { WatchEvents(views, stop, &traps); });
    (void)why;
    return ERROR_SUCCESS;
  };
  program.stop = [&] {
    stop = true;
    if (server.joinable()) server.join();
    if (watcher.joinable()) watcher.join();
    agents.clear();
  };
  return zhk::win32::RunServiceProgram(program);
}
