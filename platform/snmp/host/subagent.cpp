// Only this file meets net-snmp's headers (their macros clash with the agent interface's names).
#include "snmp/host/subagent.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <sys/select.h>

#include <cerrno>

namespace zhk::snmphost {

// Bridges the extension agents to snmpd through net-snmp's agent library. RunSubagent sets the
// library's options, registers a handler for each agent's view and then runs the select loop, out
// of which net-snmp calls Handler. Handler turns a request chain into bindings, asks the agent,
// and writes the answers into snmpd's variables with PutValue. Traps come from another thread:
// Push and Take share the queue under its mutex, and the loop sends what it took on the serving
// thread, so the watcher never enters net-snmp.
void TrapQueue::Push(std::vector<Trap> traps) {
  std::lock_guard lock(mu_);
  for (Trap& t : traps) traps_.push_back(std::move(t));
}

// Empties the queue in one step, so that the slow sending happens after the lock is released and
// Push is not held up by it. The clear removes the moved-from elements. An empty queue gives an
// empty vector.
std::vector<Trap> TrapQueue::Take() {
  std::lock_guard lock(mu_);
  std::vector<Trap> out(std::make_move_iterator(traps_.begin()), std::make_move_iterator(traps_.end()));
  traps_.clear();
  return out;
}

namespace {

constexpr const char* kAppName = "zhk-snmp-host";

Oid OidOf(const oid* ids, size_t length) {
  Oid out;
  for (size_t i = 0; i < length; ++i) out.push_back(std::uint32_t(ids[i]));
  return out;
}

std::vector<oid> NetOid(const Oid& ids) { return std::vector<oid>(ids.begin(), ids.end()); }

// The binding's value into snmpd's variable.
void PutValue(netsnmp_variable_list* var, const Value& v) {
  // The cases are the raw values of the ASN_* constants in snmp.h, which cannot be included beside
  // net-snmp's macros. A type without a case leaves the switch and goes out as a null value.
  switch (v.type) {
    case 0x02: {  // INTEGER
      long n = long(v.number);
      snmp_set_var_typed_value(var, ASN_INTEGER, &n, sizeof n);
      return;
    }
    case 0x03:  // BITS: as the octets that carry them
    case 0x04:
      snmp_set_var_typed_value(var, ASN_OCTET_STR, v.octets.data(), v.octets.size());
      return;
    case 0x06: {
      std::vector<oid> ids = NetOid(v.object);
      snmp_set_var_typed_value(var, ASN_OBJECT_ID, ids.data(), ids.size() * sizeof(oid));
      return;
    }
    case 0x40:
    case 0x44:
      snmp_set_var_typed_value(var, v.type, v.octets.data(), v.octets.size());
      return;
    case 0x41:
    case 0x42:
    case 0x43:
    case 0x47: {
      // Cutting to 32 bits before widening prevents sign extension: a number of -1 goes out as
      // 4294967295, not as a 64-bit value.
      unsigned long n = static_cast<unsigned long>(std::uint32_t(v.number));
      // Type 0x47 is sent under net-snmp's ASN_UNSIGNED, which has the same tag as a gauge, 0x42.
      snmp_set_var_typed_value(var, v.type == 0x47 ? ASN_UNSIGNED : v.type, &n, sizeof n);
      return;
    }
    case 0x46: {
      counter64 c{};
      // net-snmp keeps a 64-bit counter as two halves: 0x100000002 becomes high 1 and low 2.
      // ValueOf joins them again.
      c.high = std::uint64_t(v.number) >> 32;
      c.low = std::uint64_t(v.number) & 0xFFFFFFFFu;
      snmp_set_var_typed_value(var, ASN_COUNTER64, &c, sizeof c);
      return;
    }
  }
  snmp_set_var_typed_value(var, ASN_NULL, nullptr, 0);
}

Value ValueOf(const netsnmp_variable_list* var) {
  Value v;
  v.type = var->type;
  switch (var->type) {
    case ASN_INTEGER: v.number = *var->val.integer; break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS: v.number = std::uint32_t(*var->val.integer); break;
    case ASN_COUNTER64: v.number = std::int64_t((std::uint64_t(var->val.counter64->high) << 32) | var->val.counter64->low); break;
    // val_len counts bytes, so it is divided to get the number of sub-identifiers.
    case ASN_OBJECT_ID: v.object = OidOf(var->val.objid, var->val_len / sizeof(oid)); break;
    case ASN_OCTET_STR:
    case ASN_IPADDRESS:
    case ASN_OPAQUE:
    case ASN_BIT_STR:
      if (var->val.string) v.octets.assign(reinterpret_cast<const char*>(var->val.string), var->val_len);
      break;
    default: break;
  }
  return v;
}

int Handler(netsnmp_mib_handler* handler, netsnmp_handler_registration*, netsnmp_agent_request_info* reqinfo,
            netsnmp_request_info* requests) {
  auto* agent = static_cast<ExtensionAgent*>(handler->myvoid);
  std::vector<netsnmp_request_info*> reqs;
  std::vector<Binding> bindings;
  for (netsnmp_request_info* r = requests; r; r = r->next) {
    // Skipped requests enter neither vector, so reqs[i] and bindings[i] keep belonging together;
    // the error index and the answers below rely on that.
    if (r->processed) continue;
    reqs.push_back(r);
    Binding b;
    b.name = OidOf(r->requestvb->name, r->requestvb->name_length);
    b.inclusive = r->inclusive != 0;
    if (reqinfo->mode == MODE_SET_RESERVE1) b.value = ValueOf(r->requestvb);
    bindings.push_back(std::move(b));
  }
  if (reqs.empty()) return SNMP_ERR_NOERROR;
  RequestResult result;
  switch (reqinfo->mode) {
    case MODE_GET: result = agent->Get(&bindings); break;
    case MODE_GETNEXT: result = agent->GetNext(&bindings); break;
    // The whole SET goes to the agent in this first phase, the one phase for which values were
    // read above. Later phases take the default case, so the agent is not asked to apply the
    // change twice.
    case MODE_SET_RESERVE1: result = agent->Set(&bindings); break;
    default: return SNMP_ERR_NOERROR;  // the agent applied a SET it accepted in the first phase
  }
  if (result.error_status != 0) {
    // The agent counts from 1, so index 2 marks reqs[1]. Index 0 wraps to a huge number and, like
    // one past the end, falls back to the first request.
    const size_t k = size_t(result.error_index) - 1;
    netsnmp_set_request_error(reqinfo, reqs[k < reqs.size() ? k : 0], result.error_status);
    return SNMP_ERR_NOERROR;
  }
  if (reqinfo->mode == MODE_SET_RESERVE1) return SNMP_ERR_NOERROR;
  for (size_t i = 0; i < reqs.size(); ++i) {
    const Binding& b = bindings[i];
    switch (b.outcome) {
      case Outcome::kValue:
        // A GETNEXT answer names the object that was found, not the one asked for, so the name is
        // replaced along with the value.
        if (reqinfo->mode == MODE_GETNEXT) {
          std::vector<oid> name = NetOid(b.name);
          snmp_set_var_objid(reqs[i]->requestvb, name.data(), name.size());
        }
        PutValue(reqs[i]->requestvb, b.value);
        break;
      case Outcome::kNoSuchObject: netsnmp_set_request_error(reqinfo, reqs[i], SNMP_NOSUCHOBJECT); break;
      case Outcome::kNoSuchInstance: netsnmp_set_request_error(reqinfo, reqs[i], SNMP_NOSUCHINSTANCE); break;
      case Outcome::kNoAnswer: break;  // snmpd goes on to the next subtree
    }
  }
  return SNMP_ERR_NOERROR;
}

void SendTrap(const Trap& trap) {
  static const oid kTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
  // The notification's identifier, as for a trap of the first protocol version.
  std::vector<oid> id;
  // Generic trap 6 is enterprise-specific: enterprise 1.3.6.1.4.1.99 with specific 7 gives
  // 1.3.6.1.4.1.99.0.7. The others map to the standard notifications, one higher: generic 0 gives
  // 1.3.6.1.6.3.1.1.5.1.
  if (trap.generic == 6) {
    id = NetOid(trap.enterprise);
    id.push_back(0);
    id.push_back(oid(trap.specific));
  } else {
    id = {1, 3, 6, 1, 6, 3, 1, 1, 5, oid(trap.generic + 1)};
  }
  netsnmp_variable_list* vars = nullptr;
  snmp_varlist_add_variable(&vars, kTrapOid, OID_LENGTH(kTrapOid), ASN_OBJECT_ID, id.data(), id.size() * sizeof(oid));
  for (const Binding& b : trap.bindings) {
    std::vector<oid> name = NetOid(b.name);
    // Added as a null first and filled by PutValue, so trap values are converted by the same rules
    // as answers.
    netsnmp_variable_list* var = snmp_varlist_add_variable(&vars, name.data(), name.size(), ASN_NULL, nullptr, 0);
    if (var) PutValue(var, b.value);
  }
  send_v2trap(vars);
  snmp_free_varbind(vars);
}

}  // namespace

int RunSubagent(const std::vector<ExtensionAgent*>& agents, const std::string& agentx_socket,
                const std::atomic<bool>& stop, TrapQueue* traps, std::string* why) {
  // Role 1 makes the library a subagent instead of a master agent. It must be set, like the
  // socket, before init_agent.
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
  if (!agentx_socket.empty()) {
    netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, agentx_socket.c_str());
  }
  // Reconnect within seconds when snmpd restarts; read no configuration and keep no state of ours
  // in snmpd's folders.
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL, 2);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  snmp_enable_stderrlog();
  if (init_agent(kAppName) != 0) {
    *why = "cannot start the AgentX subagent";
    return 1;
  }
  for (ExtensionAgent* agent : agents) {
    std::vector<oid> view = NetOid(agent->View());
    netsnmp_handler_registration* reg =
        netsnmp_create_handler_registration(agent->Name().c_str(), Handler, view.data(), view.size(), HANDLER_CAN_RWRITE);
    // An agent whose registration fails is passed over; the remaining agents are still served.
    if (!reg) continue;
    // A borrowed pointer that Handler reads back on each request. The agents must outlive the
    // loop, which is why the host joins this thread before it clears them.
    reg->handler->myvoid = agent;
    if (netsnmp_register_handler(reg) != MIB_REGISTERED_OK) {
      snmp_log(LOG_ERR, "%s: the view of agent %s cannot be registered\n", kAppName, agent->Name().c_str());
    }
  }
  init_snmp(kAppName);
  while (!stop.load()) {
    int numfds = 0, block = 0;
    fd_set fds;
    FD_ZERO(&fds);
    struct timeval tv = {0, 250000};
    snmp_select_info(&numfds, &fds, &tv, &block);
    // Caps the wait so that the stop flag and queued traps are looked at every quarter second. A
    // library timeout of 100 ms is kept, one of 3 s is cut to 250 ms.
    if (block || tv.tv_sec > 0 || tv.tv_usec > 250000) tv = {0, 250000};
    const int n = select(numfds, &fds, nullptr, nullptr, &tv);
    if (n > 0) {
      snmp_read(&fds);
    } else if (n == 0) {
      snmp_timeout();
    } else if (errno != EINTR) {
      snmp_log(LOG_ERR, "%s: select failed: %s\n", kAppName, strerror(errno));
      break;
    }
    // This loop replaces the library's own, so it must run the alarms itself; the AgentX ping and
    // the reconnecting depend on them.
    run_alarms();
    netsnmp_check_outstanding_agent_requests();
    for (const Trap& trap : traps->Take()) SendTrap(trap);
  }
  snmp_shutdown(kAppName);
  return 0;
}

}  // namespace zhk::snmphost
