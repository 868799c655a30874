// The AgentX side of zhk-snmp-host: a subagent of snmpd (net-snmp's agent library) that registers
// each extension agent's view and answers snmpd's requests for it through the agent (agent_host.h).
// It reconnects when snmpd goes away and comes back. It never configures or restarts snmpd.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "snmp/host/agent_host.h"

namespace zhk::snmphost {

// Traps that agents handed out, waiting to be sent as notifications through snmpd.
class TrapQueue {
 public:
  void Push(std::vector<Trap> traps);
  std::vector<Trap> Take();

 private:
  std::mutex mu_;
  std::deque<Trap> traps_;
};

// Serves on the calling thread until `stop` is set (looked at least every quarter second). The
// AgentX socket "" is snmpd's default. Answers 0, or 1 with *why when the subagent cannot start.
int RunSubagent(const std::vector<ExtensionAgent*>& agents, const std::string& agentx_socket,
                const std::atomic<bool>& stop, TrapQueue* traps, std::string* why);

}  // namespace zhk::snmphost
