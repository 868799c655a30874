/*
 * Loads the SNMP agent modules named in the registry and carries a manager's requests into them.
 * LoadExtensionAgents reads the list and hands each path to LoadAgentModule, which checks and
 * opens the module, then has ModuleAgent call its init function to learn the view it serves. Get,
 * GetNext and Set build on Query, which copies bindings into the agent interface's structures,
 * calls the module under the agent's lock and copies the answer back. CollectTraps drains pending
 * traps through NextTrap under the same lock. The last functions work out which AgentX socket to
 * connect to.
 */
#include "snmp/host/agent_host.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "base/trust.h"
#include "snmp/snmp.h"
#include "win32/registry.h"
#include "win32/sysinfo.h"

namespace zhk::snmphost {

namespace {

// These types share the string member of the value union, so both conversions treat them alike.
bool IsOctets(BYTE type) {
  return type == ASN_OCTETSTRING || type == ASN_BITS || type == ASN_SEQUENCE || type == ASN_IPADDRESS ||
         type == ASN_OPAQUE;
}

Oid OidOf(const AsnObjectIdentifier& oid) {
  return oid.ids ? Oid(oid.ids, oid.ids + oid.idLength) : Oid();
}

// A copy in the utility allocator's memory; false when memory runs out.
bool ToAgentOid(const Oid& source, AsnObjectIdentifier* target) {
  // A borrowed view of the vector's storage; the cast is needed because the structure has no const
  // form, and the copy call reads from it without changing it.
  AsnObjectIdentifier view{UINT(source.size()), const_cast<UINT*>(source.data())};
  *target = {0, nullptr};
  return source.empty() || SnmpUtilOidCpy(target, &view) == SNMPAPI_NOERROR;
}

// A type that matches no branch keeps its type byte with empty contents.
Value ValueOf(const AsnAny& any) {
  Value v;
  v.type = any.asnType;
  if (IsOctets(any.asnType)) {
    const AsnOctetString& s = any.asnValue.string;
    if (s.stream) v.octets.assign(reinterpret_cast<const char*>(s.stream), s.length);
  } else if (any.asnType == ASN_OBJECTIDENTIFIER) {
    v.object = OidOf(any.asnValue.object);
  } else if (any.asnType == ASN_INTEGER) {
    v.number = any.asnValue.number;
  } else if (any.asnType == ASN_COUNTER64) {
    // The 64 bits are kept as they are, so a counter above 2^63 - 1 shows as negative here and
    // turns back into the same count in ToAgentValue.
    v.number = std::int64_t(any.asnValue.counter64.value);
  } else if (any.asnType == ASN_COUNTER32 || any.asnType == ASN_GAUGE32 || any.asnType == ASN_TIMETICKS ||
             any.asnType == ASN_UNSIGNED32) {
    v.number = any.asnValue.unsigned32;
  }
  return v;
}

// The inverse of ValueOf. Octets and object identifiers are copied into allocated memory, which
// the free of the whole binding list later releases; false means such a copy failed.
bool ToAgentValue(const Value& v, AsnAny* any) {
  std::memset(any, 0, sizeof *any);
  any->asnType = v.type;
  if (IsOctets(v.type)) {
    AsnOctetString source{reinterpret_cast<BYTE*>(const_cast<char*>(v.octets.data())), UINT(v.octets.size()), FALSE};
    return SnmpUtilOctetsCpy(&any->asnValue.string, &source) == SNMPAPI_NOERROR;
  }
  if (v.type == ASN_OBJECTIDENTIFIER) return ToAgentOid(v.object, &any->asnValue.object);
  if (v.type == ASN_INTEGER) {
    any->asnValue.number = AsnInteger32(v.number);
  } else if (v.type == ASN_COUNTER64) {
    any->asnValue.counter64.value = std::uint64_t(v.number);
  } else if (v.type != ASN_NULL) {
    any->asnValue.unsigned32 = AsnUnsigned32(v.number);
  }
  return true;
}

// A name equal to the prefix counts as having it, and an empty prefix matches every name. The size
// test comes first because std::equal would otherwise read past the end of a shorter name.
bool HasPrefix(const Oid& name, const Oid& prefix) {
  return name.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), name.begin());
}

// One agent module loaded with dlopen.
class ModuleAgent final : public ExtensionAgent {
 public:
  // Takes over the module handle: from here on the destructor unloads it.
  ModuleAgent(std::string name, void* module, PFNSNMPEXTENSIONQUERY query, PFNSNMPEXTENSIONTRAP trap)
      : module_(module), query_(query), trap_(trap) {
    name_ = std::move(name);
  }
  ~ModuleAgent() override {
    if (module_) UnloadTrustedModule(module_);
  }
  // Has to succeed before the agent is used, since it fills in the view and the event. The view is
  // copied, so later code doesn't depend on the module's own array.
  bool Init(PFNSNMPEXTENSIONINIT init, std::string* why) {
    HANDLE event = nullptr;
    AsnObjectIdentifier view{0, nullptr};
    if (!init(GetTickCount(), &event, &view)) {
      *why = "its SnmpExtensionInit failed";
      return false;
    }
    view_ = OidOf(view);
    event_ = event;
    // An empty view would be a prefix of every name, so the agent would claim the whole tree.
    if (view_.empty()) {
      *why = "it named no view";
      return false;
    }
    return true;
  }

 protected:
  // Names and values are overwritten with what the agent left in the list, even when it reports an
  // error, so callers that need the originals pass a copy. The method takes the lock itself; a
  // caller already holding mu_ would deadlock.
  int Query(std::uint8_t type, std::vector<Binding>* bindings, int* error_index) override {
    SnmpVarBindList list{nullptr, 0};
    if (!bindings->empty()) {
      // The array comes from the utility allocator because SnmpUtilVarBindListFree gives it back,
      // along with the names and values inside it.
      list.list = static_cast<SnmpVarBind*>(SnmpUtilMemAlloc(UINT(bindings->size() * sizeof(SnmpVarBind))));
      if (!list.list) return SNMP_ERRORSTATUS_GENERR;
      list.len = UINT(bindings->size());
    }
    for (size_t i = 0; i < bindings->size(); ++i) {
      const Binding& b = (*bindings)[i];
      if (!ToAgentOid(b.name, &list.list[i].name) ||
          !ToAgentValue(type == SNMP_PDU_SET ? b.value : Value{}, &list.list[i].value)) {
        SnmpUtilVarBindListFree(&list);
        *error_index = int(i + 1);
        return SNMP_ERRORSTATUS_GENERR;
      }
    }
    AsnInteger32 status = SNMP_ERRORSTATUS_NOERROR, index = 0;
    {
      std::lock_guard lock(mu_);
      // A FALSE return carries no usable status, so it becomes genErr on the first binding.
      if (!query_(type, &list, &status, &index)) status = SNMP_ERRORSTATUS_GENERR, index = 1;
    }
    // The agent may have changed the list's length, so the loop stops at the shorter of the two.
    for (size_t i = 0; i < bindings->size() && i < list.len; ++i) {
      (*bindings)[i].name = OidOf(list.list[i].name);
      (*bindings)[i].value = ValueOf(list.list[i].value);
    }
    SnmpUtilVarBindListFree(&list);
    *error_index = index;
    return status;
  }

  // Appends to the trap's bindings, so the caller must pass in a fresh Trap. False means either
  // that the module has no trap function or that nothing is pending.
  bool NextTrap(Trap* trap) override {
    if (!trap_) return false;
    AsnObjectIdentifier enterprise{0, nullptr};
    AsnInteger32 generic = 0, specific = 0;
    AsnTimeticks stamp = 0;
    SnmpVarBindList list{nullptr, 0};
    BOOL more;
    {
      std::lock_guard lock(mu_);
      more = trap_(&enterprise, &generic, &specific, &stamp, &list);
    }
    if (!more) return false;
    trap->enterprise = OidOf(enterprise);
    trap->generic = generic;
    trap->specific = specific;
    trap->time_stamp = stamp;
    for (UINT i = 0; i < list.len && list.list; ++i) {
      Binding b;
      b.name = OidOf(list.list[i].name);
      b.value = ValueOf(list.list[i].value);
      b.outcome = Outcome::kValue;
      trap->bindings.push_back(std::move(b));
    }
    // Everything was copied into the trap above, so the agent's memory can go back to the utility
    // allocator it must have come from.
    SnmpUtilOidFree(&enterprise);
    SnmpUtilVarBindListFree(&list);
    return true;
  }

 private:
  void* module_;
  PFNSNMPEXTENSIONQUERY query_;
  PFNSNMPEXTENSIONTRAP trap_;
};

// Asks for the size first, then reads the text. A missing value, another type, more than 65536
// bytes or a failed read leaves *ok false, which sets these apart from a value that is present but
// empty.
std::string ReadString(HKEY key, const char16_t* name, bool* ok) {
  DWORD type = 0, size = 0;
  *ok = false;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ) || size > 65536) {
    return "";
  }
  // The extra character gives room for an odd byte count: 5 bytes need 5 / 2 + 1 = 3 characters.
  std::u16string text(size / 2 + 1, u'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) != ERROR_SUCCESS) {
    return "";
  }
  text.resize(std::min<size_t>(size / 2, text.size()));
  while (!text.empty() && text.back() == u'\0') text.pop_back();
  *ok = true;
  return ToUtf8(text);
}

}  // namespace

bool ExtensionAgent::InView(const Oid& name) const { return HasPrefix(name, view_); }

// Tells a missing instance from a missing object by asking for the name after the parent. For
// 1.3.6.1.9.1.7 the probe starts at 1.3.6.1.9.1: an answer of 1.3.6.1.9.1.2 lies under the parent
// and gives noSuchInstance, while 1.3.6.1.9.2.1 gives noSuchObject.
Outcome ExtensionAgent::MissingOutcome(const Oid& name) {
  if (name.size() < 2) return Outcome::kNoSuchObject;
  Oid parent(name.begin(), name.end() - 1);
  std::vector<Binding> probe{Binding{parent, {}, Outcome::kNoAnswer, false}};
  int index = 0;
  if (Query(SNMP_PDU_GETNEXT, &probe, &index) != 0) return Outcome::kNoSuchObject;
  const Oid& next = probe[0].name;
  return next.size() > parent.size() && HasPrefix(next, parent) ? Outcome::kNoSuchInstance : Outcome::kNoSuchObject;
}

// With five bindings and noSuchName at index 3, the first two are taken as answered, the third is
// classified by MissingOutcome, and the last two go into a new query. Each round moves start
// forward by at least one, so the loop ends.
RequestResult ExtensionAgent::Get(std::vector<Binding>* bindings) {
  size_t start = 0;
  while (start < bindings->size()) {
    std::vector<Binding> part(bindings->begin() + std::ptrdiff_t(start), bindings->end());
    int index = 0;
    const int status = Query(SNMP_PDU_GET, &part, &index);
    const size_t answered = status == 0 ? part.size() : size_t(std::max(index - 1, 0));
    // An index outside the queried part can't be tied to a binding, so the request ends with
    // genErr at the first binding still open.
    if (status != 0 && (index < 1 || size_t(index) > part.size())) return {SNMP_ERRORSTATUS_GENERR, int(start + 1)};
    for (size_t i = 0; i < answered; ++i) {
      Binding& b = (*bindings)[start + i];
      b.value = part[i].value;  // GET keeps the name asked
      b.outcome = Outcome::kValue;
    }
    if (status == 0) break;
    const size_t failed = start + size_t(index - 1);
    if (status != SNMP_ERRORSTATUS_NOSUCHNAME) return {status, int(failed + 1)};
    (*bindings)[failed].outcome = MissingOutcome((*bindings)[failed].name);
    start = failed + 1;
  }
  return {};
}

// Works in two passes: inclusive names are tried with GET, and the rest, along with those whose
// GET failed, go to GETNEXT. `next` holds their positions in the request, so with `next` = {1, 2}
// an error at index 1 of the first query is reported as binding 2.
RequestResult ExtensionAgent::GetNext(std::vector<Binding>* bindings) {
  // A name that may answer itself is first asked for as it is.
  std::vector<size_t> next;
  for (size_t i = 0; i < bindings->size(); ++i) {
    Binding& b = (*bindings)[i];
    if (b.inclusive && InView(b.name)) {
      std::vector<Binding> one{b};
      int index = 0;
      if (Query(SNMP_PDU_GET, &one, &index) == 0) {
        b.value = one[0].value;
        b.outcome = Outcome::kValue;
        continue;
      }
    }
    next.push_back(i);
  }
  size_t start = 0;
  while (start < next.size()) {
    std::vector<Binding> part;
    for (size_t i = start; i < next.size(); ++i) part.push_back((*bindings)[next[i]]);
    int index = 0;
    const int status = Query(SNMP_PDU_GETNEXT, &part, &index);
    if (status != 0 && (index < 1 || size_t(index) > part.size())) {
      return {SNMP_ERRORSTATUS_GENERR, int(next[start] + 1)};
    }
    const size_t answered = status == 0 ? part.size() : size_t(index - 1);
    for (size_t i = 0; i < answered; ++i) {
      Binding& b = (*bindings)[next[start + i]];
      // Only a name after the one asked and inside the view is an answer; anything else (the
      // agent's end-of-view name among them) leaves the binding to the next subtree.
      if (InView(part[i].name) && part[i].name > b.name) {
        b.name = part[i].name;
        b.value = part[i].value;
        b.outcome = Outcome::kValue;
      } else {
        b.outcome = Outcome::kNoAnswer;
      }
    }
    if (status == 0) break;
    const size_t failed = start + size_t(index - 1);
    if (status != SNMP_ERRORSTATUS_NOSUCHNAME) return {status, int(next[failed] + 1)};
    (*bindings)[next[failed]].outcome = Outcome::kNoAnswer;
    start = failed + 1;
  }
  return {};
}

// A refused SET isn't split and retried as GET is: one error ends the whole request. The query
// runs on a copy, so whatever the agent writes back doesn't reach the caller's names and values.
RequestResult ExtensionAgent::Set(std::vector<Binding>* bindings) {
  std::vector<Binding> all = *bindings;
  int index = 0;
  const int status = Query(SNMP_PDU_SET, &all, &index);
  if (status == 0) {
    for (Binding& b : *bindings) b.outcome = Outcome::kValue;
    return {};
  }
  // Unlike in Get, an index out of range keeps the agent's status and merely points at the first
  // binding.
  if (index < 1 || size_t(index) > bindings->size()) index = 1;
  return {status == SNMP_ERRORSTATUS_NOSUCHNAME ? SNMP_ERRORSTATUS_NOCREATION : status, index};
}

std::vector<Trap> ExtensionAgent::CollectTraps() {
  std::vector<Trap> traps;
  Trap trap;
  // The cap keeps an agent that always answers TRUE from holding the caller forever; traps beyond
  // it wait for a later call.
  while (traps.size() < 64 && NextTrap(&trap)) {
    traps.push_back(std::move(trap));
    trap = Trap{};
  }
  return traps;
}

std::unique_ptr<ExtensionAgent> LoadAgentModule(const std::string& name, const std::string& path, std::string* why) {
  if (path.empty() || path[0] != '/') {
    *why = "its module path is not absolute: \"" + path + "\"";
    return nullptr;
  }
  // The host runs as root: the module and every folder above it must be beyond other users' reach,
  // and the file loaded is the one checked.
  void* module = nullptr;
  // RTLD_NOW makes an unresolved symbol fail here rather than during a request, and RTLD_LOCAL
  // keeps one module's symbols from resolving another's.
  if (LoadTrustedModule(path, "the agent module", RTLD_NOW | RTLD_LOCAL, &module, why) != ModuleLoad::kLoaded) {
    return nullptr;
  }
  auto init = reinterpret_cast<PFNSNMPEXTENSIONINIT>(dlsym(module, "SnmpExtensionInit"));
  auto query = reinterpret_cast<PFNSNMPEXTENSIONQUERY>(dlsym(module, "SnmpExtensionQuery"));
  auto trap = reinterpret_cast<PFNSNMPEXTENSIONTRAP>(dlsym(module, "SnmpExtensionTrap"));
  if (!init || !query) {
    *why = path + " has no SnmpExtensionInit or SnmpExtensionQuery";
    // No ModuleAgent owns the handle yet, so it is released by hand; once one exists, a failed
    // Init unloads the module through the destructor.
    UnloadTrustedModule(module);
    return nullptr;
  }
  auto agent = std::make_unique<ModuleAgent>(name, module, query, trap);
  if (!agent->Init(init, why)) return nullptr;
  return agent;
}

// A bad entry is logged and passed over, so one broken agent doesn't keep the others from loading.
std::vector<std::unique_ptr<ExtensionAgent>> LoadExtensionAgents(std::vector<std::string>* log) {
  std::vector<std::unique_ptr<ExtensionAgent>> agents;
  HKEY list = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kExtensionAgentsKey, 0, KEY_READ, &list) != ERROR_SUCCESS) {
    log->push_back(std::string("no extension agents: cannot open HKLM\\") + kExtensionAgentsKey);
    return agents;
  }
  for (DWORD i = 0; i < 1024; ++i) {
    WCHAR name[256];
    // These sizes are set anew on each round because RegEnumValueW replaces them with the lengths
    // it found.
    DWORD name_chars = 256, type = 0;
    BYTE data[2048];
    DWORD size = sizeof data - 2;
    LONG rc = RegEnumValueW(list, i, name, &name_chars, nullptr, &type, data, &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
      log->push_back("extension agent value " + std::to_string(i) + " skipped (not a key name)");
      continue;
    }
    const std::string agent_name = ToUtf8(std::u16string_view(name, name_chars));
    std::u16string key_path(reinterpret_cast<const char16_t*>(data), size / 2);
    while (!key_path.empty() && key_path.back() == u'\0') key_path.pop_back();
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
      log->push_back("agent " + agent_name + ": cannot open HKLM\\" + ToUtf8(key_path));
      continue;
    }
    bool ok = false;
    const std::string path = ReadString(key, u"Pathname", &ok);
    RegCloseKey(key);
    if (!ok) {
      log->push_back("agent " + agent_name + ": no \"Pathname\" in HKLM\\" + ToUtf8(key_path));
      continue;
    }
    std::string why;
    std::unique_ptr<ExtensionAgent> agent = LoadAgentModule(agent_name, path, &why);
    if (!agent) {
      log->push_back("agent " + agent_name + ": " + why);
      continue;
    }
    AsnObjectIdentifier view{UINT(agent->View().size()), const_cast<UINT*>(agent->View().data())};
    log->push_back("agent " + agent_name + " (" + path + ") serves " + SnmpUtilOidToA(&view));
    agents.push_back(std::move(agent));
  }
  RegCloseKey(list);
  return agents;
}

std::string ConfiguredAgentXSocket() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
  bool ok = false;
  std::string socket = ReadString(key, u"AgentXSocket", &ok);
  RegCloseKey(key);
  return ok ? socket : "";
}

// For "/var/agentx/master" the folder "/var/agentx" is opened and "master" is appended to its
// descriptor's path. On success the caller owns *folder and must close it after use; the address
// works only in this process while that descriptor is open.
std::string TrustedAgentXAddress(const std::string& configured, int* folder, bool* missing, std::string* why) {
  *folder = -1;
  *missing = false;
  std::string path = configured.empty() ? kDefaultAgentXSocket : configured;
  if (path.starts_with("unix:")) path = path.substr(5);
  if (path.empty() || path[0] != '/') return configured;  // another transport
  const size_t slash = path.rfind('/');
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash), name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    *why = "the AgentX socket " + path + " names no socket";
    return "";
  }
  const int fd = OpenTrustedPath(dir, "the folder of the AgentX socket", why);
  // errno has to be read straight after the failed open, before another call can change it.
  if (fd < 0) {
    *missing = errno == ENOENT;
    return "";
  }
  const std::string address = "/proc/self/fd/" + std::to_string(fd) + "/" + name;
  // An address that exactly fills sun_path is refused too, since its closing null needs a byte.
  if (address.size() >= sizeof(sockaddr_un::sun_path)) {
    close(fd);
    *why = "the AgentX socket's name " + name + " is too long";
    return "";
  }
  *folder = fd;
  return address;
}

}  // namespace zhk::snmphost
