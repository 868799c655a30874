// The extension agents of the node's SNMP service, as zhk-snmp-host holds them: loading them from
// the registry, and turning one request of a manager into agent queries.
//
// Registration
//   HKLM "SYSTEM\CurrentControlSet\Services\SNMP\Parameters\ExtensionAgents" holds one REG_SZ value
//   per agent (any name) naming a key under HKLM; that key's "Pathname" (REG_EXPAND_SZ or REG_SZ)
//   is the absolute path of the agent's module, which with every folder above it only root (or the
//   host's user) may change (base/trust.h). The host loads every agent it can at start, calls
//   its SnmpExtensionInit and serves the view the agent answers; an agent that fails to load is
//   logged and left out. The same key's "AgentXSocket" (kParametersKey) names snmpd's AgentX socket
//   (default: snmpd's own default).
//
// Requests (one manager request, one agent, the bindings that fall in its view)
//   GET, GETNEXT and SET reach the agent as one SnmpExtensionQuery with those bindings. When the
//   agent answers noSuchName for binding k, binding k is answered as noSuchObject or noSuchInstance
//   (noSuchInstance when the agent has an instance under the name's parent) and the bindings after
//   it are asked again in a query of their own; any other error ends the request with that status
//   and the index of its binding. A GETNEXT the agent answers outside its view (or not after the
//   name asked) is left unanswered, so that snmpd goes on to the next subtree. A SET that the agent
//   refuses with noSuchName answers noCreation.
//
// Every call into one agent holds that agent's lock: an agent is called from one thread at a time.
// This header is free of the agent interface's names, so that it can meet snmpd's library headers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zhk::snmphost {

inline constexpr const char* kParametersKey = "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters";
inline constexpr const char* kExtensionAgentsKey = "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\ExtensionAgents";

using Oid = std::vector<std::uint32_t>;

// A value: the ASN.1 type byte (the same numbers on both sides) and its contents.
struct Value {
  std::uint8_t type = 0x05;  // NULL
  std::int64_t number = 0;   // INTEGER, Counter32, Gauge32, TimeTicks, Unsigned32, Counter64
  std::string octets;        // OCTET STRING, IpAddress, Opaque, BITS
  Oid object;                // OBJECT IDENTIFIER
};

enum class Outcome { kValue, kNoSuchObject, kNoSuchInstance, kNoAnswer };

struct Binding {
  Oid name;
  Value value;
  Outcome outcome = Outcome::kNoAnswer;
  bool inclusive = false;  // GETNEXT: the name itself may answer
};

struct RequestResult {
  int error_status = 0;
  int error_index = 0;  // from 1, into the request's bindings
};

// A trap an agent handed out.
struct Trap {
  Oid enterprise;
  int generic = 0, specific = 0;
  std::uint32_t time_stamp = 0;
  std::vector<Binding> bindings;
};

class LoadedAgent;

class ExtensionAgent {
 public:
  virtual ~ExtensionAgent() = default;
  const std::string& Name() const { return name_; }
  const Oid& View() const { return view_; }
  bool InView(const Oid& name) const;

  RequestResult Get(std::vector<Binding>* bindings);
  RequestResult GetNext(std::vector<Binding>* bindings);
  RequestResult Set(std::vector<Binding>* bindings);
  // What the agent's event asks for: every trap it hands out until it answers FALSE (at most 64).
  std::vector<Trap> CollectTraps();
  // The event to wait on (a HANDLE; null when the agent gave none).
  void* Event() const { return event_; }

 protected:
  // One SnmpExtensionQuery over `bindings` (names and, for SET, values in; names and values out).
  virtual int Query(std::uint8_t type, std::vector<Binding>* bindings, int* error_index) = 0;
  virtual bool NextTrap(Trap* trap) = 0;
  std::string name_;
  Oid view_;
  void* event_ = nullptr;
  std::mutex mu_;

 private:
  Outcome MissingOutcome(const Oid& name);
};

// Loads every registered agent (logging each step on `log` lines). The agents stay loaded for the
// life of the returned objects.
std::vector<std::unique_ptr<ExtensionAgent>> LoadExtensionAgents(std::vector<std::string>* log);

// Loads one agent module by its absolute path (for tests); null with *why on failure.
std::unique_ptr<ExtensionAgent> LoadAgentModule(const std::string& name, const std::string& path, std::string* why);

// The AgentX socket of the host's parameters ("" for snmpd's default).
std::string ConfiguredAgentXSocket();

// snmpd's AgentX socket as the host connects to it. A socket path (`configured`, or snmpd's default
// kDefaultAgentXSocket when it is "") is reached through its folder, opened after checking it and every
// folder above it (base/trust.h): the host runs as root, and whoever could put a socket of their own
// in its place would be sent the agents' values and asked for their traps. The answer is
// "/proc/self/fd/N/NAME", N the folder's descriptor (*folder, kept open while it is used). Another
// transport ("tcp:...") is answered as it is, *folder -1. "" with *why when the folder is untrusted
// or the name too long; *missing is set when the folder does not exist (yet: snmpd makes it).
inline constexpr const char* kDefaultAgentXSocket = "/var/agentx/master";
std::string TrustedAgentXAddress(const std::string& configured, int* folder, bool* missing, std::string* why);

}  // namespace zhk::snmphost
