// The management object's recording double (durivivozu_double.h).
#include "client/testing/durivivozu_double.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "client/vyrmgrc.h"
#include "com/server.h"

namespace {

using zhk::EqualNoCase;
using zhk::FromUtf8;
using zhk::ToUtf8;

// Answer of the methods that have no model behind them, given by Unmodelled() unless a fail line
// of the script matches the call and sets its own status.
constexpr ULONG kNotModelled = 0x2000000A;
constexpr ULONG kNoSuchObject = 0x20000003;
// Answered when the caller's table is too small. The count is written before this answer, so a
// caller can pass room 0, read the count and call again with a large enough table.
// MVyrGetClusterInfo does the same but answers 234.
constexpr ULONG kMoreData = 0x2000000F;

// One pool, disk or unit line of the script. The values stay text and are turned into numbers only
// when a method asks, so a key that no method reads does no harm.
struct Item {
  std::string owner;  // node of a pool, pool of a disk or unit
  std::string name;
  std::map<std::string, std::string> values;
  // Base 0 lets the script write decimal, 0x hexadecimal or 0-prefixed octal: 32, 0x20 and 040 all
  // give 32. A missing key and a value that is no number both give 0, so a caller cannot tell them
  // from a written 0.
  ULONGLONG Get(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 0);
  }
  std::string Text(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? "" : it->second;
  }
};

// A status to force on calls of one method. Each entry of words must occur among the call's
// arguments or equal its connected node; with no words, every call of the method matches.
struct Failure {
  ULONG status = 0;
  std::vector<std::string> words;
  int times = -1;  // calls it fails yet; -1 every call
};

// A name space answer, for `times` more queries (-1 every query).
struct NameAnswer {
  std::pair<std::string, std::string> pool_and_node;
  int times = -1;
};

// The whole model as parsed from one script. The methods read it and change only the times
// counters, so a call that creates or deletes something does not show in later answers.
struct Script {
  std::string local = "ALPHA";
  std::string cluster;
  std::vector<std::string> members;
  ULONG drives = 0;
  // Keyed by node name exactly as written, compared with case. A node without an entry gets the
  // configuration in g_state instead.
  std::map<std::string, ULONG> configuration;
  // A multimap keeps equal keys in the order of insertion, so the failures of one method are tried
  // in script order and the first that matches wins.
  std::multimap<std::string, Failure> failures;
  std::vector<Item> pools, disks, units, avail;
  std::vector<std::string> offline;
  std::map<std::string, NameAnswer> names;
  std::map<std::string, std::vector<ULONG>> stats;
  std::map<std::string, LONG> node_states;
  std::map<std::string, std::vector<int>> signals;  // raised, in order, when the method is called
};

// Drops empty parts, so "a,,b" gives a and b, and an empty string gives no parts at all.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, sep)) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

ULONG Number(const std::string& s) { return ULONG(std::strtoul(s.c_str(), nullptr, 0)); }

// Reads one directive per line: the first word is the kind, the rest are its arguments. Words are
// separated by white space, so a name in the script cannot contain a blank. Blank lines and
// unknown kinds are passed over without an error.
Script ParseScript(const std::string& text) {
  Script s;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::stringstream words(line);
    std::string kind;
    words >> kind;
    std::vector<std::string> rest;
    int times = -1;
    for (std::string w; words >> w;) {
      // times= may stand anywhere in the line and is taken out, so it does not shift the numbered
      // arguments. Only the fail and ns kinds use it.
      if (w.rfind("times=", 0) == 0) times = int(std::strtol(w.c_str() + 6, nullptr, 10));
      else rest.push_back(w);
    }
    // A missing argument reads as an empty string, which Number() turns into 0, so short lines
    // parse without a bounds check at each use.
    auto arg = [&](size_t i) { return i < rest.size() ? rest[i] : std::string(); };
    // With first = 2 the owner and name lead and key=value words follow; with first = 0 there are
    // only key=value words. "pool ALPHA P1 free=12 seg=0x20" gives owner ALPHA, name P1, and
    // Get("seg") returns 32.
    auto item = [&](size_t first) {
      Item i;
      if (first == 2) {
        i.owner = arg(0);
        i.name = arg(1);
      }
      for (size_t k = first; k < rest.size(); ++k) {
        // Splits at the first equals sign, so a value may itself contain one. A word without one
        // is ignored, and a repeated key keeps its last value.
        auto eq = rest[k].find('=');
        if (eq != std::string::npos) i.values[rest[k].substr(0, eq)] = rest[k].substr(eq + 1);
      }
      return i;
    };
    if (kind == "localnode") s.local = arg(0);
    if (kind == "cluster") {
      s.cluster = arg(0);
      s.members = Split(arg(1), ',');
    }
    if (kind == "config") s.configuration[arg(0)] = Number(arg(1));
    if (kind == "drives") s.drives = Number(arg(0));
    // The method is named without its interface, as Call looks it up. "fail MQlDeletePool 5
    // P1,BETA times=2" answers 5 to the first two MQlDeletePool calls that carry P1 and run on, or
    // mention, BETA.
    if (kind == "fail") s.failures.insert({arg(0), Failure{Number(arg(1)), Split(arg(2), ','), times}});
    if (kind == "pool") s.pools.push_back(item(2));
    if (kind == "disk") s.disks.push_back(item(2));
    if (kind == "unit") s.units.push_back(item(2));
    if (kind == "avail") s.avail.push_back(item(0));
    if (kind == "offline") s.offline.push_back(arg(0));
    // A second ns line for the same name replaces the first, together with its remaining times.
    if (kind == "ns") s.names[arg(0)] = {{arg(1), arg(2)}, times};
    if (kind == "nodestate") s.node_states[arg(0)] = LONG(std::strtol(arg(1).c_str(), nullptr, 0));
    if (kind == "signal") {
      // Starting at 1 also covers a line without arguments: the loop does not run and rest[0] is
      // not touched. Further lines for the same method add to its list.
      for (size_t k = 1; k < rest.size(); ++k) s.signals[rest[0]].push_back(int(Number(rest[k])));
    }
    if (kind == "stats") {
      // MQlGetPoolStats needs seven numbers per pool. They may be spread over several lines, since
      // each line appends; numbers after the seventh are not used.
      for (size_t k = 1; k < rest.size(); ++k) s.stats[rest[0]].push_back(Number(rest[k]));
    }
  }
  return s;
}

// The process's model, log and counters.
std::recursive_mutex g_mutex;
// DurivivozuDouble() hands out this object's address, so it must stay one static object. A reset
// assigns into it and leaves the test's pointer valid.
DurivivozuDoubleState g_state;
Script g_script;
// Set by the first use, by DurivivozuDoubleScript and by the reset, so the script file from the
// environment is read at most once and never over a script that a test has set.
bool g_script_loaded = false;
// The copy backs the pointer that DurivivozuDoubleLog returns: calls that append to g_log cannot
// move the text under the reader.
std::string g_log, g_log_copy;

// Loads the script from the environment on first use, then returns the same object. Callers hold
// g_mutex, for the loading as well as for as long as they use the reference. Without the variable,
// or with a file that cannot be read, the model keeps its defaults, such as local node ALPHA.
Script& Model() {
  if (!g_script_loaded) {
    g_script_loaded = true;
    if (const char* path = std::getenv("ZHK_DURIVIVOZU_SCRIPT")) {
      std::ifstream in(path);
      std::stringstream text;
      text << in.rdbuf();
      g_script = ParseScript(text.str());
    }
  }
  return g_script;
}

void WriteLog(const std::string& line) {
  g_log += line + "\n";
  // Opens and closes the file for each line, so the lines of finished calls are in it even if a
  // scripted signal ends the process. Append mode keeps what is already there.
  if (const char* path = std::getenv("ZHK_DURIVIVOZU_LOG")) std::ofstream(path, std::ios::app) << line << "\n";
}

// Keeps a null pointer apart from an empty string in the log. The same text is used for lookups
// and for matching failures, so a script can match a null argument with the word (null).
std::string Text(const WCHAR* s) { return s ? ToUtf8(s) : "(null)"; }
std::string Hex(ULONG v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}
void PutName(WCHAR* field, size_t room, const std::string& text) { zhk::WideCopy(field, room, FromUtf8(text)); }

// Returns the first match in script order, ignoring case; an empty owner matches items of any
// owner. The pointer goes into the script's vector, so it is good only while g_mutex is held and
// the script is not replaced.
const Item* Find(const std::vector<Item>& items, const std::string& owner, const std::string& name) {
  for (const auto& i : items) {
    if (EqualNoCase(FromUtf8(i.name), FromUtf8(name)) && (owner.empty() || EqualNoCase(FromUtf8(i.owner), FromUtf8(owner)))) {
      return &i;
    }
  }
  return nullptr;
}

// One COM object with three interfaces that share a connection (connected_, node_). A modelled
// method takes g_mutex, builds a Call that logs and may force a failure, returns early if
// Failed(), then fills the outputs from Model(). The lock must be declared before the Call:
// destruction runs backwards, so the log line is still written under the lock.
class Double final : public IDurivivozu, public IQuilletMgr, public IDiskServicesMgr {
 public:
  static HRESULT Create(IUnknown* outer, REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    {
      std::lock_guard lock(g_mutex);
      // The check has its own block so that the mutex is free again before the constructor takes
      // it.
      if (g_state.fail_create) return E_OUTOFMEMORY;
    }
    auto* d = new Double();
    // The new object starts with one reference. QueryInterface adds the caller's, and the Release
    // below drops the first one; if the interface is unknown, that Release destroys the object and
    // the caller gets a null pointer with E_NOINTERFACE.
    HRESULT hr = d->QueryInterface(riid, object);
    d->Release();
    return hr;
  }

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    // IUnknown is reached through three bases, so it must be answered through the same one each
    // time: COM clients compare IUnknown pointers to tell whether two interfaces belong to one
    // object.
    if (riid == IID_IUnknown || riid == IID_IDurivivozu) {
      *object = static_cast<IDurivivozu*>(this);
    } else if (riid == IID_IQuilletMgr) {
      *object = static_cast<IQuilletMgr*>(this);
    } else if (riid == IID_IDiskServicesMgr) {
      *object = static_cast<IDiskServicesMgr*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is kept in a local because the member no longer exists after the delete.
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // ---- IDurivivozu ----
  HRESULT MVyrConnect(const WCHAR* NodeName, LONG* IsClusterMember, ULONG, ULONG* rc) override {
    std::lock_guard lock(g_mutex);
    // Counts every attempt, including those that are answered with a failure below.
    ++g_state.connects;
    size_t n = 0;
    // Copies the name cut to the field, leaving room for the terminator; a null name leaves an
    // empty string. This comes before any failure, so last_node shows the latest attempt, not the
    // latest success.
    for (; NodeName != nullptr && NodeName[n] != 0 && n + 1 < std::size(g_state.last_node); ++n) {
      g_state.last_node[n] = NodeName[n];
    }
    g_state.last_node[n] = 0;
    // Failures are matched against the node connected before this call, while the log line,
    // written at the end, shows the new one. A first connection to BETA matches with "-" and BETA
    // as words and logs @BETA on success, @- on failure.
    Call call(this, "IDurivivozu.MVyrConnect", Text(NodeName), rc);
    // The countdown in g_state comes before the script's answer. A fail line that matches this
    // call has already used up one of its times in the Call above.
    if (g_state.fail_connects > 0) {
      --g_state.fail_connects;
      return call.Answer(g_state.connect_status);
    }
    if (call.Failed()) return call.Result();
    *IsClusterMember = Model().cluster.empty() ? 0 : 1;
    // A null or empty name means the script's local node. The caller's spelling is kept, which
    // matters to MDCGetConfiguration's lookup with case.
    node_ = NodeName != nullptr && NodeName[0] != 0 ? Text(NodeName) : Model().local;
    connected_ = true;
    return call.Result();
  }
  HRESULT MVyrDisconnect(ULONG* rc) override {
    std::lock_guard lock(g_mutex);
    Call call(this, "IDurivivozu.MVyrDisconnect", "", rc);
    // Only a disconnect that ends a connection is counted, so connects that succeeded can be
    // balanced against it. A scripted failure changes the returned status only; the object is
    // disconnected all the same, and the log line shows @-.
    if (connected_) ++g_state.disconnects;
    connected_ = false;
    return call.Result();
  }
  HRESULT MVyrGetAvailableDrives(const WCHAR* NodeName, ULONG* mask, ULONG Flags, ULONG* rc) override {
    std::lock_guard lock(g_mutex);
    Call call(this, "IDurivivozu.MVyrGetAvailableDrives", Text(NodeName) + " " + std::to_string(Flags), rc);
    // The one drives mask of the script answers for every node and every flag value.
    if (call.Failed()) return call.Result();
    *mask = Model().drives;
    return call.Result();
  }
  HRESULT MVyrGetClusterInfo(_qlresourcename* cluster, _qlresourcename* nodes, ULONG room, ULONG* count,
                             ULONG* rc) override {
    std::lock_guard lock(g_mutex);
    Call call(this, "IDurivivozu.MVyrGetClusterInfo", std::to_string(room), rc);
    if (call.Failed()) return call.Result();
    const Script& s = Model();
    if (s.cluster.empty()) return call.Answer(0x20000010);
    *count = ULONG(s.members.size());
    PutName(cluster->Name, 33, s.cluster);
    // With three members and room 2 the caller gets the cluster name, count 3 and status 234, and
    // the node table stays untouched.
    if (room < s.members.size()) return call.Answer(234);
    for (size_t i = 0; i < s.members.size(); ++i) PutName(nodes[i].Name, 33, s.members[i]);
    return call.Result();
  }
  HRESULT MVyrGetClusterNodeState(const WCHAR* node, LONG* state, ULONG* rc) override {
    std::lock_guard lock(g_mutex);
    Call call(this, "IDurivivozu.MVyrGetClusterNodeState", Text(node), rc);
    if (call.Failed()) return call.Result();
    // The name is compared with case, unlike pools and disks. A node without a nodestate line has
    // state 0.
    auto it = Model().node_states.find(Text(node));
    *state = it != Model().node_states.end() ? it->second : 0;
    return call.Result();
  }
  HRESULT MVyrGetErrorString(ULONG code, WCHAR*, ULONG, ULONG* rc) override {
    return Unmodelled("IDurivivozu.MVyrGetErrorString", Hex(code), rc);
  }
  HRESULT MVyrGetLocalNode(_qlresourcename* info, ULONG* rc) override {
    std::lock_guard lock(g_mutex);
    Call call(this, "IDurivivozu.MVyrGetLocalNode", "", rc);
    if (call.Failed()) return call.Result();
    PutName(info->Name, 33, Model().local);
    return call.Result();
  }

  // ---- IQuilletMgr ----
  HRESULT MQlAddStorageUnits(const WCHAR* pool, storageinfo* units, ULONG count, ULONG* rc) override {
    // Shows the pattern of the changing calls: arguments go into one blank-separated text that
    // serves both the log and the matching of failures, and nothing in the model changes.
    return Recorded("IQuilletMgr.MQlAddStorageUnits", Text(pool) + " " + Units(units, count), rc);
  }
  HRESULT MQlCreatePool(WCHAR* pool, const WCHAR* node, storageinfo* units, ULONG count, ULONG seg, ULONG flags,
                        ULONG* rc) override {
    return Recorded("IQuilletMgr.MQlCreatePool", Text(pool) + " " + Text(node) + " " + Units(units, count) +
                                                     " seg=" + std::to_string(seg) + " flags=" + std::to_string(flags),
                    rc);
  }
  HRESULT MQlCreatePrimaryDisk(const WCHAR* pool, const WCHAR* disk, LONGLONG mb, ULONG flags, ULONG* rc) override {
    return Recorded("IQuilletMgr.MQlCreatePrimaryDisk",
                    Text(pool) + " " + Text(disk) + " " + std::to_string(mb) + " " + std::to_string(flags), rc);
  }
  HRESULT MQlCreateSnapshot(const WCHAR* pool, const WCHAR* parent, const WCHAR* name, ULONG flags, ULONG* rc) override {
    return Recorded("IQuilletMgr.MQlCreateSnapshot",
                    Text(pool) + " " + Text(parent) + " " + Text(name) + " " + std::to_string(flags), rc);
  }
  HRESULT MQlDeleteDisk(const WCHAR* pool, const WCHAR* disk, ULONG* rc) override {
    return Recorded("IQuilletMgr.MQlDeleteDisk", Text(pool) + " " + Text(disk), rc);
  }
  HRESULT MQlDeletePool(const WCHAR* pool, ULONG flags, ULONG* rc) override {
    return Recorded("IQuilletMgr.MQlDeletePool", Text(pool) + " " + std::to_string(flags), rc);
  }
  HRESULT MQlFormatPrimaryDisk(const WCHAR* pool, const WCHAR* disk, const WCHAR* label, ULONG flags,
                               ULONG* rc) override {
    return Recorded("IQuilletMgr.MQlFormatPrimaryDisk",
                    Text(pool) + " " + Text(disk) + " " + Text(label) + " " + std::to_string(flags), rc);
  }
  HRESULT MQlGetAllResourceInfo(const WCHAR* pool, _qlgetresource*, ULONG, ULONG*, ULONG* rc) override {
    return Unmodelled("IQuilletMgr.MQlGetAllResourceInfo", Text(pool), rc);
  }
  HRESULT MQlGetAvailableStorageUnits(const WCHAR* node, storageinfo* units, ULONG room, ULONG* count, ULONG flags,
                                      ULONG* rc) override {
    std::lock_guard lock(g_mutex);
    Call call(this, "IQuilletMgr.MQlGetAvailableStorageUnits",
              Text(node) + " " + std::to_string(room) + " " + std::to_string(flags), rc);
    if (call.Failed()) return call.Result();
    const Script& s = Model();
    *count = ULONG(s.avail.size());
    // The same avail list answers for every node. The count is already set here, so a call with
    // too little room still learns the size needed.
    if (room < s.avail.size()) return call.Answer(kMoreData);
    for (size_t i = 0; i < s.avail.size(); ++i) units[i] = Unit(s.avail[i]);
    return call.Result();
  }
  HRESULT MQlGetGUIDbyUnit(const WCHAR* node, storageinfo*, ULONG* rc) override {
    return Unmodelled("IQuilletMgr.MQlGetGUIDbyUnit", Text(node), rc);
  }
  HRESULT MQlGetPoolStats(const WCHAR* pool, _qlgetpoolstats* stats, ULONG* rc) override {
    std::lock_guard lock(g_mutex);
    Call call(this, "IQuilletMgr.MQlGetPoolStats", Text(pool), rc);
    if (call.Failed()) return call.Result();
    const Script& s = Model();
    auto it = s.stats.find(Text(pool));
    // A pool with fewer than seven numbers is answered like an unknown pool, which keeps the
    // indexes below in range.
    if (it == s.stats.end() || it->second.size() < 7) return call.Answer(0x2000001E);
    const auto& v = it->second;
    *stats = {1, v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
    return call.Result();
  }
  HRESULT MQlGetResourceInfo(const WCHAR* pool, ULONG type, const WCHAR* name, _qlgetresource* r, ULONG* rc) override {
    std::lock_guard lock(g_mutex);
    Call call(this, "IQuilletMgr.MQlGetResourceInfo", Text(pool) + " " + std::to_string(type) + " " + Text(name), rc);
    if (call.Failed()) return call.Result();
    const Script& s = Model();
    *r = {};
    // The record was cleared just above, so keys that the script leaves out read as zero. A
    // scripted failure returns before that and leaves the caller's record as it was.
    std::string p = Text(pool), n = Text(name);
    if (type == 2) {
      // The offline list is checked before the pools, so a name listed there answers 0x20000021
      // whether or not it has a pool line. It is compared with case.
      for (const auto& o : s.offline) {
        if (o == p) return call.Answer(0x20000021);
      }
      const Item* i = Find(s.pools, "", p);
      if (!i) return call.Answer(0x2000001E);
      Header(*i, r);
      r->geResourceType = 2;
      auto& info = r->geql.gePoolInfo;
      info.gpiCreationDate = LONGLONG(i->Get("created"));
      info.gpiDateMemberMod = LONGLONG(i->Get("modified"));
      info.gpiNoOfFreeSeg = ULONG(i->Get("free"));
      info.gpiSegSize = ULONG(i->Get("seg"));
      info.gpiODSMajorVer = ULONG(i->Get("major"));
      info.gpiODSMinorVer = ULONG(i->Get("minor"));
      info.gpiUnitCount = ULONG(i->Get("count"));
      return call.Result();
    }
    if (type == 4) {
      const Item* i = Find(s.units, p, n);
      if (!i) return call.Answer(kNoSuchObject);
      Header(*i, r);
      r->geResourceType = 4;
      r->geql.geStorageInfo = Unit(*i);
      return call.Result();
    }
    // Every type other than 2 and 4 is looked up among the disks; primary disks and snapshots
    // share that list.
    const Item* i = Find(s.disks, p, n);
    if (!i) return call.Answer(kNoSuchObject);
    Header(*i, r);
    // The type returned comes from the item, not from the request: a disk line with snap=5 is
    // reported as type 3 even when type 1 was asked for, and one without snap as type 1.
    r->geResourceType = i->Get("snap") ? 3 : 1;
    auto& d = r->geql.geSnapInfo;
    d.gsnpiCreatedDate = LONGLONG(i->Get("created"));
    PutName(r->geResourceHdr.geResourceParent, 33, i->Text("parent"));
    PutName(d.gsnpiDriveString, 8, i->Text("drive"));
    PutName(d.gsnpiSnapName, 33, i->name);
    d.gsnpiUnitNumber = ULONG(i->Get("number"));
    d.gsnpiDelSpace = ULONG(i->Get("del"));
    d.gsnpiFamilyNumber = ULONG(i->Get("family"));
    d.gsnpiSnapNumber = ULONG(i->Get("snap"));
    return call.Result();
  }
  HRESULT MQlGetUnitByGUID(const WCHAR* node, storageinfo*, ULONG* rc) override {
    return Unmodelled("IQuilletMgr.MQlGetUnitByGUID", Text(node), rc);
  }
  HRESULT MQlListResource(const WCHAR* node, const WCHAR* pool, ULONG type, _qlresourcename* names, ULONG room,
                          ULONG* count, ULONG* rc) override {
    std::lock_guard lock(g_mutex);
    Call call(this, "IQuilletMgr.MQlListResource",
              Text(node) + " " + Text(pool) + " " + std::to_string(type) + " " + std::to_string(room), rc);
    if (call.Failed()) return call.Result();
    const Script& s = Model();
    std::vector<std::string> found;
    if (type == 2) {
      // A null node means the connected one, or the script's local node when the object is not
      // connected.
      std::string n = node ? Text(node) : connected_ ? node_ : s.local;
      for (const auto& i : s.pools) {
        if (EqualNoCase(FromUtf8(i.owner), FromUtf8(n))) found.push_back(i.name);
      }
    } else {
      // Type 4 lists units and any other type lists disks, so asking for primary disks also
      // returns the snapshots of the pool.
      for (const auto& i : type == 4 ? s.units : s.disks) {
        if (EqualNoCase(FromUtf8(i.owner), FromUtf8(Text(pool)))) found.push_back(i.name);
      }
    }
    *count = ULONG(found.size());
    if (room < found.size()) return call.Answer(kMoreData);
    for (size_t i = 0; i < found.size(); ++i) PutName(names[i].Name, 33, found[i]);
    return call.Result();
  }
  HRESULT MQlMapDriveLetter(const WCHAR* pool, const WCHAR* drive, const WCHAR* disk, ULONG flags, ULONG* rc) override {
    return Recorded("IQuilletMgr.MQlMapDriveLetter",
                    Text(pool) + " " + Text(drive) + " " + Text(disk) + " " + std::to_string(flags), rc);
  }
  HRESULT MQlQueryNameSpace(const WCHAR* name, _qlresourcename* pool, _qlresourcename* node, ULONG* rc) override {
    std::lock_guard lock(g_mutex);
    Call call(this, "IQuilletMgr.MQlQueryNameSpace", Text(name), rc);
    // This method returns the status itself as the HRESULT, where the others return E_UNEXPECTED.
    // A status such as 0x20000003 has its top bit clear, so SUCCEEDED() accepts it; a caller has
    // to compare with S_OK or read the return code.
    if (call.Failed()) return HRESULT(*rc);
    std::pair<std::string, std::string> answer;
    // Runs only when no scripted failure matched, so a failed query does not use up a limited ns
    // answer.
    if (!NameSpace(Text(name), &answer)) {
      call.Answer(kNoSuchObject);
      return HRESULT(kNoSuchObject);
    }
    PutName(pool->Name, 33, answer.first);
    PutName(node->Name, 33, answer.second);
    return call.Result();
  }
  HRESULT MQlQueryByDrive(WCHAR drive, _qlresourcename*, ULONG* rc) override {
    return Unmodelled("IQuilletMgr.MQlQueryByDrive", ToUtf8(std::u16string(1, drive)), rc);
  }
  HRESULT MQlReleaseStorageUnit(storageinfo* unit, ULONG flags, ULONG* rc) override {
    return Unmodelled("IQuilletMgr.MQlReleaseStorageUnit", Units(unit, 1) + " " + std::to_string(flags), rc);
  }
  HRESULT MQlRemoveStorageUnits(const WCHAR* pool, storageinfo* units, ULONG count, ULONG* rc) override {
    return Unmodelled("IQuilletMgr.MQlRemoveStorageUnits", Text(pool) + " " + Units(units, count), rc);
  }
  HRESULT MQlReserveStorageUnit(storageinfo* unit, ULONG flags, ULONG* rc) override {
    return Unmodelled("IQuilletMgr.MQlReserveStorageUnit", Units(unit, 1) + " " + std::to_string(flags), rc);
  }
  HRESULT MQlUnmapDriveLetter(const WCHAR* pool, const WCHAR* drive, const WCHAR* disk, ULONG flags,
                              ULONG* rc) override {
    return Recorded("IQuilletMgr.MQlUnmapDriveLetter",
                    Text(pool) + " " + Text(drive) + " " + Text(disk) + " " + std::to_string(flags), rc);
  }
  HRESULT MQlWriteGuidOnDisk(const WCHAR* node, GUID, ULONG unit, ULONG* rc) override {
    return Unmodelled("IQuilletMgr.MQlWriteGuidOnDisk", Text(node) + " " + std::to_string(unit), rc);
  }

  // ---- IDiskServicesMgr: the configuration is modelled; the network-disk methods are only recorded ----
  HRESULT MDCGetConfiguration(ULONG* configuration, ULONG* rc) override {
    std::lock_guard lock(g_mutex);
    Call call(this, "IDiskServicesMgr.MDCGetConfiguration", "", rc);
    if (call.Failed()) return call.Result();
    // node_ outlives a disconnect, so a disconnected object still answers for its last node. An
    // object that never connected gets the value from g_state.
    auto it = Model().configuration.find(node_);
    *configuration = it != Model().configuration.end() ? it->second : g_state.configuration;
    return call.Result();
  }
  HRESULT MDSSetClusterName(const WCHAR* a, ULONG* rc) override { return Unmodelled("IDiskServicesMgr.MDSSetClusterName", Text(a), rc); }
  HRESULT MDSGetClusterName(WCHAR*, ULONG*, ULONG* rc) override { return Unmodelled("IDiskServicesMgr.MDSGetClusterName", "", rc); }
  HRESULT MDSGetDiskCount(ULONG*, ULONG*, ULONG* rc) override { return Unmodelled("IDiskServicesMgr.MDSGetDiskCount", "", rc); }
  HRESULT MDSGetPartitionCount(ULONG d, ULONG*, ULONG* rc) override {
    return Unmodelled("IDiskServicesMgr.MDSGetPartitionCount", std::to_string(d), rc);
  }
  // Only the disk number and the name reach the log, so a test cannot see or match the other
  // arguments. The output parameters stay untouched, as in all the calls answered by Unmodelled().
  HRESULT MDSStartService(UCHAR, ULONG d, const WCHAR* s, UCHAR*, ULONG, ULONG, ULONG* rc) override {
    return Unmodelled("IDiskServicesMgr.MDSStartService", std::to_string(d) + " " + Text(s), rc);
  }
  HRESULT MDSStopService(ULONG d, const WCHAR* s, ULONG, ULONG* rc) override {
    return Unmodelled("IDiskServicesMgr.MDSStopService", std::to_string(d) + " " + Text(s), rc);
  }
  HRESULT MDSGetDiskStatus(_DISK_INFO*, ULONG, ULONG*, ULONG*, ULONG, ULONG* rc) override {
    return Unmodelled("IDiskServicesMgr.MDSGetDiskStatus", "", rc);
  }
  HRESULT MDSGetServiceStatus(const WCHAR* s, _DISK_INFO*, ULONG*, ULONG, ULONG* rc) override {
    return Unmodelled("IDiskServicesMgr.MDSGetServiceStatus", Text(s), rc);
  }
  HRESULT MDSGetPartitionStatus(ULONG d, _PART_INFO*, ULONG, ULONG*, ULONG* rc) override {
    return Unmodelled("IDiskServicesMgr.MDSGetPartitionStatus", std::to_string(d), rc);
  }
  // Returns at once instead of waiting for a change.
  HRESULT MDSWaitForChangeNotification(ULONG id, ULONG* rc) override {
    return Unmodelled("IDiskServicesMgr.MDSWaitForChangeNotification", std::to_string(id), rc);
  }
  HRESULT MDSCompleteChangeNotification(ULONG* rc) override {
    return Unmodelled("IDiskServicesMgr.MDSCompleteChangeNotification", "", rc);
  }
  HRESULT MDSEnableClientNode(const WCHAR* c, ULONG* rc) override { return Unmodelled("IDiskServicesMgr.MDSEnableClientNode", Text(c), rc); }
  HRESULT MDSDisableClientNode(const WCHAR* c, ULONG* rc) override { return Unmodelled("IDiskServicesMgr.MDSDisableClientNode", Text(c), rc); }
  HRESULT MDSGetEnabledClientCount(ULONG*, ULONG* rc) override { return Unmodelled("IDiskServicesMgr.MDSGetEnabledClientCount", "", rc); }
  HRESULT MDSListEnabledClientNodes(_CLIENT_INFO*, ULONG, ULONG*, ULONG* rc) override {
    return Unmodelled("IDiskServicesMgr.MDSListEnabledClientNodes", "", rc);
  }
  HRESULT MDCGetSubnetInformation(KELOSUBNETINFORMATION*, ULONG, ULONG*, ULONG* rc) override {
    return Unmodelled("IDiskServicesMgr.MDCGetSubnetInformation", "", rc);
  }
  HRESULT MDCSetSubnetInformation(KELOSUBNETINFORMATION*, ULONG, ULONG* rc) override {
    return Unmodelled("IDiskServicesMgr.MDCSetSubnetInformation", "", rc);
  }
  HRESULT MDCGetScannedSubnetInformation(KELOSUBNETINFORMATION*, ULONG, ULONG*, ULONG* rc) override {
    return Unmodelled("IDiskServicesMgr.MDCGetScannedSubnetInformation", "", rc);
  }
  HRESULT MDCAssignDriveLetter(ULONG d, WCHAR, ULONG, ULONG* rc) override {
    return Unmodelled("IDiskServicesMgr.MDCAssignDriveLetter", std::to_string(d), rc);
  }
  HRESULT MDCMountService(const WCHAR* c, const WCHAR* s, const WCHAR*, ULONG, ULONG*, ULONG* rc) override {
    return Unmodelled("IDiskServicesMgr.MDCMountService", Text(c) + " " + Text(s), rc);
  }
  HRESULT MDCSetServiceFlags(const WCHAR* c, const WCHAR* s, ULONG, ULONG* rc) override {
    return Unmodelled("IDiskServicesMgr.MDCSetServiceFlags", Text(c) + " " + Text(s), rc);
  }
  HRESULT MDCGetServiceInfo(const WCHAR* c, const WCHAR* s, _CLIENT_DISK_INFO*, ULONG* rc) override {
    return Unmodelled("IDiskServicesMgr.MDCGetServiceInfo", Text(c) + " " + Text(s), rc);
  }
  HRESULT MDCDismountService(const WCHAR* c, const WCHAR* s, ULONG, ULONG* rc) override {
    return Unmodelled("IDiskServicesMgr.MDCDismountService", Text(c) + " " + Text(s), rc);
  }
  HRESULT MDCGetServiceCount(ULONG*, ULONG* rc) override { return Unmodelled("IDiskServicesMgr.MDCGetServiceCount", "", rc); }
  HRESULT MDCGetServiceList(_CLIENT_DISK_INFO*, ULONG, ULONG*, ULONG* rc) override {
    return Unmodelled("IDiskServicesMgr.MDCGetServiceList", "", rc);
  }
  HRESULT MDCOnline(const WCHAR* c, const WCHAR* s, ULONG* rc) override { return Unmodelled("IDiskServicesMgr.MDCOnline", Text(c) + " " + Text(s), rc); }
  HRESULT MDCOffline(const WCHAR* c, const WCHAR* s, ULONG* rc) override { return Unmodelled("IDiskServicesMgr.MDCOffline", Text(c) + " " + Text(s), rc); }
  HRESULT MDCGetDiskInformation(const WCHAR* c, const WCHAR* s, ULONG*, ULONG*, ULONG*, WCHAR*, ULONG*, ULONG* rc) override {
    return Unmodelled("IDiskServicesMgr.MDCGetDiskInformation", Text(c) + " " + Text(s), rc);
  }
  HRESULT MDCGetVolumeList(WCHAR*, ULONG, ULONG* rc) override { return Unmodelled("IDiskServicesMgr.MDCGetVolumeList", "", rc); }
  HRESULT MDCCheckOnlineStatus(const WCHAR* c, const WCHAR* s, ULONG* rc) override {
    return Unmodelled("IDiskServicesMgr.MDCCheckOnlineStatus", Text(c) + " " + Text(s), rc);
  }
  HRESULT MDCAddDisk(const WCHAR* c, const WCHAR* s, const WCHAR*, ULONG* rc) override {
    return Unmodelled("IDiskServicesMgr.MDCAddDisk", Text(c) + " " + Text(s), rc);
  }
  HRESULT MDCRemoveDisk(const WCHAR* c, const WCHAR* s, ULONG* rc) override {
    return Unmodelled("IDiskServicesMgr.MDCRemoveDisk", Text(c) + " " + Text(s), rc);
  }
  HRESULT MDCEditDisk(const WCHAR* c, const WCHAR* s, const WCHAR*, const WCHAR*, const WCHAR*, ULONG* rc) override {
    return Unmodelled("IDiskServicesMgr.MDCEditDisk", Text(c) + " " + Text(s), rc);
  }

 private:
  // One call: its log line is written when the answer is known.
  class Call {
   public:
    // Clears the status, raises the scripted signals, then looks for a failure to force. The
    // status pointer is kept and read again by the destructor, so it may not be null.
    Call(Double* self, const char* method, const std::string& arguments, ULONG* rc)
        : self_(self), method_(method), arguments_(arguments), rc_(rc) {
      *rc_ = 0;
      std::string name = method_.substr(method_.find('.') + 1);
      // The caller interrupted while the method runs.
      for (int signo : Model().signals[name]) raise(signo);
      std::vector<std::string> words = Split(arguments_, ' ');
      // The connected node counts as one more word, which lets a fail line be limited to one node.
      // The word "-" limits it to calls on an unconnected object.
      words.push_back(self_->connected_ ? self_->node_ : "-");
      auto range = Model().failures.equal_range(name);
      for (auto it = range.first; it != range.second; ++it) {
        // A failure that is used up is skipped rather than removed, so a later one for the same
        // method can take over.
        if (it->second.times == 0) continue;
        bool all = true;
        // Compares whole words, ignoring case. For "fail MQlDeletePool 5 P1,BETA times=1",
        // deleting P1 with flags 0 on BETA has the words P1, 0 and BETA: both are found, the
        // status is 5 and times falls to 0, so the next such call succeeds.
        for (const auto& w : it->second.words) {
          bool found = false;
          for (const auto& have : words) found = found || EqualNoCase(FromUtf8(have), FromUtf8(w));
          all = all && found;
        }
        if (all) {
          failed_ = true;
          *rc_ = it->second.status;
          // Only a positive count goes down; -1 stays and fails every call.
          if (it->second.times > 0) --it->second.times;
          break;
        }
      }
    }
    // Writes the line as the method returns, with the final status and the connection as it is
    // then, for example "IQuilletMgr.MQlDeletePool P1 0 @BETA = 0x00000005".
    ~Call() {
      std::string line = method_;
      if (!arguments_.empty()) line += " " + arguments_;
      WriteLog(line + " @" + (self_->connected_ ? self_->node_ : std::string("-")) + " = " + Hex(*rc_));
    }
    bool Failed() const { return failed_; }
    // Sets the status that both the caller and the log line will see, which is why methods return
    // through it instead of writing an HRESULT of their own.
    HRESULT Answer(ULONG status) {
      *rc_ = status;
      return Result();
    }
    // Any status but 0 becomes E_UNEXPECTED; the exact reason is only in the return code.
    HRESULT Result() const { return *rc_ == 0 ? S_OK : E_UNEXPECTED; }

   private:
    Double* self_;
    std::string method_, arguments_;
    ULONG* rc_;
    bool failed_ = false;
  };

  Double() {
    // Each object holds the module for as long as it lives; the destructor gives this back.
    zhk::com::LockModule();
    std::lock_guard lock(g_mutex);
    ++g_state.objects_live;
  }
  ~Double() {
    {
      // The block frees the mutex before UnlockModule, after which the module may be unloaded and
      // the mutex with it.
      std::lock_guard lock(g_mutex);
      --g_state.objects_live;
    }
    zhk::com::UnlockModule();
  }

  // Logs the call and succeeds unless the script forces a failure. A disk deleted this way still
  // appears in the next MQlListResource, so a test has to check the log or set a new script.
  HRESULT Recorded(const char* method, const std::string& arguments, ULONG* rc) {
    std::lock_guard lock(g_mutex);
    Call call(this, method, arguments, rc);
    return call.Result();
  }
  HRESULT Unmodelled(const char* method, const std::string& arguments, ULONG* rc) {
    std::lock_guard lock(g_mutex);
    Call call(this, method, arguments, rc);
    // A matching fail line replaces the usual refusal, even with status 0: "fail MDCOnline 0"
    // makes that method succeed.
    return call.Failed() ? call.Result() : call.Answer(kNotModelled);
  }
  static bool NameSpace(const std::string& name, std::pair<std::string, std::string>* answer) {
    Script& s = Model();
    // An ns answer goes before the model and is matched with case. After "ns D1 P9 BETA times=1"
    // the first query for D1 gives P9 on BETA; the next finds times 0 and falls through to the
    // pool that owns disk D1.
    if (auto it = s.names.find(name); it != s.names.end() && it->second.times != 0) {
      *answer = it->second.pool_and_node;
      if (it->second.times > 0) --it->second.times;
      return true;
    }
    auto owner_of = [&](const std::string& pool) {
      // A disk or unit whose pool has no line of its own is still found, with an empty node name.
      const Item* p = Find(s.pools, "", pool);
      return p != nullptr ? p->owner : std::string();
    };
    if (const Item* p = Find(s.pools, "", name)) {
      *answer = {p->name, p->owner};
      return true;
    }
    // Pools were tried first, then disks, then units, so a name used more than once resolves in
    // that order.
    for (const auto* list : {&s.disks, &s.units}) {
      if (const Item* i = Find(*list, "", name)) {
        *answer = {i->owner, owner_of(i->owner)};
        return true;
      }
    }
    return false;
  }
  static void Header(const Item& i, _qlgetresource* r) {
    PutName(r->geResourceHdr.geResourceName, 33, i.name);
    PutName(r->geResourceHdr.gePoolName, 33, i.owner);
    r->geResourceHdr.geResourceCapacity = ULONG(i.Get("cap"));
    r->geResourceHdr.geResourceCapacityUnits = ULONG(i.Get("units"));
  }
  // Builds the record from the values alone, so it serves both pool units and the nameless avail
  // items. Fields not set here are zero.
  static storageinfo Unit(const Item& i) {
    storageinfo u{};
    u.gsiVersion = 1;
    u.gsiUnitNumber = ULONG(i.Get("number"));
    u.gsiUnitType = ULONG(i.Get("type"));
    u.gsiCapacityUnits = ULONG(i.Get("units"));
    u.gsiUnitCapacity = ULONG(i.Get("cap"));
    return u;
  }
  static std::string Units(const storageinfo* units, ULONG count) {
    std::string s = "units=";
    // A null table gives a bare "units=" whatever the count. Units 3 and 4 give "units=3,4", one
    // word for the matching; a fail line splits its words at commas, so it can name only a list of
    // one unit.
    for (ULONG i = 0; units != nullptr && i < count; ++i) s += (i ? "," : "") + std::to_string(units[i].gsiUnitNumber);
    return s;
  }

  // Starts at 1 for the reference that Create() holds and releases.
  std::atomic<ULONG> refs_{1};
  bool connected_ = false;
  // Keeps its value after a disconnect; code that needs the current node must check connected_
  // first.
  std::string node_;
};

const zhk::com::ClassEntry kClasses[] = {{CLSID_Durivivozu, &Double::Create}};

// Registering and unregistering both build their record here, so they name the same class and
// module.
zhk::com::ServerRegistration Registration() {
  zhk::com::ServerRegistration r;
  zhk::com::ClassRegistration c;
  c.clsid = CLSID_Durivivozu;
  c.description = u"Durivivozu";
  c.threading_model = u"Apartment";
  // Passes the address of a function in this module, so that the path is looked up for the module
  // and not for the program that loaded it.
  c.module_path = zhk::com::ModulePath(reinterpret_cast<const void*>(&Registration));
  r.classes.push_back(c);
  return r;
}

}  // namespace

// The test reads and sets these fields directly, without g_mutex, so it should do so while no call
// is running.
ZHK_COM_EXPORT DurivivozuDoubleState* DurivivozuDouble() { return &g_state; }
// Replaces the whole script, including failures partly used up; null gives the defaults. The log,
// the counters and the connections of living objects stay.
ZHK_COM_EXPORT void DurivivozuDoubleScript(const char* script) {
  std::lock_guard lock(g_mutex);
  g_script = ParseScript(script != nullptr ? script : "");
  g_script_loaded = true;
}
// The text returned stays valid until the next call of this function, which overwrites the copy.
ZHK_COM_EXPORT const char* DurivivozuDoubleLog() {
  std::lock_guard lock(g_mutex);
  g_log_copy = g_log;
  return g_log_copy.c_str();
}
ZHK_COM_EXPORT void DurivivozuDoubleReset() {
  std::lock_guard lock(g_mutex);
  g_script = Script{};
  // Marks the empty script as loaded; otherwise the next call would read the environment's script
  // again.
  g_script_loaded = true;
  g_log.clear();
  // Objects that are still alive will each lower this counter when they are destroyed. With two
  // alive, starting again from 0 would take it below zero, so the count is carried over the reset.
  int live = g_state.objects_live;
  g_state = DurivivozuDoubleState{};
  g_state.objects_live = live;
}
ZHK_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
  return zhk::com::GetClassObject(kClasses, clsid, riid, object);
}
ZHK_COM_EXPORT HRESULT DllCanUnloadNow() { return zhk::com::ModuleCanUnloadNow(); }
ZHK_COM_EXPORT HRESULT DllRegisterServer() { return zhk::com::RegisterServer(Registration()); }
ZHK_COM_EXPORT HRESULT DllUnregisterServer() { return zhk::com::UnregisterServer(Registration()); }
