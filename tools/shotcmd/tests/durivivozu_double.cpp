// A scripted management object: the class Durivivozu as an in-process server module whose answers
// come from a script file (ZHK_SHOTCMD_SCRIPT) and whose calls are written, one line each, to a log
// file (ZHK_SHOTCMD_LOG). Script lines (blank-separated; numbers decimal or 0x hexadecimal):
//   localnode NAME                 MVyrGetLocalNode's answer (default ALPHA)
//   cluster NAME MEMBER,...        the connected node is a cluster member of that cluster
//   drives MASK                    MVyrGetAvailableDrives's mask
//   fail METHOD STATUS             the method answers STATUS (the first call of it and every later one)
//   pool NODE NAME key=value...    a pool of NODE: cap units free seg created modified major minor count
//   offline NAME                   the pool's information answers 0x20000021
//   disk POOL NAME key=value...    cap units del drive family snap created
//   unit POOL NAME key=value...    a unit of the pool: cap units number type
//   avail key=value...             an available unit: cap units number type
//   ns NAME POOL NODE              the name space's answer for NAME
//   stats POOL V1 ... V7           the pool's counters (copy-outs, disk reads, disk writes, reads,
//                                  writes, split reads, split writes)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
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

// One object from the script, with its values still as text; numbers are read out when an answer
// is built. An available unit has neither owner nor name, because its line holds key=value words
// alone.
struct Item {
  std::string owner;  // node of a pool, pool of a disk or unit
  std::string name;
  std::map<std::string, std::string> values;
  // A key the script leaves out reads as 0, so a line need only name what its case is about. Base
  // 0 takes "64" and "0x40" alike, but a leading zero means octal: "010" is 8.
  ULONGLONG Get(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 0);
  }
  std::string Text(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? "" : it->second;
  }
};

// The whole state behind the answers. The initial values are what a run without a script sees:
// local node ALPHA, no cluster, no drives, no failures and empty lists.
struct Script {
  std::string local = "ALPHA";
  std::string cluster;
  std::vector<std::string> members;
  ULONG drives = 0;
  std::map<std::string, ULONG> failures;
  std::vector<Item> pools, disks, units, avail;
  std::vector<std::string> offline;
  // Name to pool and node, in that order. A second ns line for a name replaces the first, while
  // the item lists above keep duplicates and Find takes the earliest.
  std::map<std::string, std::pair<std::string, std::string>> names;
  // Counters are appended, so a second stats line for the same pool adds to the first one's values
  // and the first seven stay the ones answered.
  std::map<std::string, std::vector<ULONG>> stats;
};

// "A,B" gives two parts and an empty string none. A separator at the end adds no empty part, but
// "A,,B" keeps the empty one in the middle.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

// Reads the script line by line in any order. Blank lines and unknown kinds match no branch and
// are passed over; a known kind with too few words throws std::out_of_range from rest.at. An unset
// variable or a file that does not open leaves the defaults.
Script LoadScript() {
  Script s;
  const char* path = std::getenv("ZHK_SHOTCMD_SCRIPT");
  if (!path) return s;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::stringstream words(line);
    std::string kind;
    words >> kind;
    std::vector<std::string> rest;
    for (std::string w; words >> w;) rest.push_back(w);
    // Builds an item from the words from index `first` on: 2 after an owner and a name, 0 for an
    // available unit. Words without '=' are skipped. Since words end at blanks, "disk p 1 v 1
    // cap=1" becomes disk "1" of pool "p", and a disk "v 1" of pool "p 1" is then not found.
    auto item = [&](size_t first) {
      Item i;
      if (first == 2) {
        i.owner = rest.at(0);
        i.name = rest.at(1);
      }
      for (size_t k = first; k < rest.size(); ++k) {
        auto eq = rest[k].find('=');
        if (eq != std::string::npos) i.values[rest[k].substr(0, eq)] = rest[k].substr(eq + 1);
      }
      return i;
    };
    if (kind == "localnode") s.local = rest.at(0);
    if (kind == "cluster") {
      s.cluster = rest.at(0);
      s.members = Split(rest.at(1), ',');
    }
    if (kind == "drives") s.drives = ULONG(std::strtoul(rest.at(0).c_str(), nullptr, 0));
    if (kind == "fail") s.failures[rest.at(0)] = ULONG(std::strtoul(rest.at(1).c_str(), nullptr, 0));
    if (kind == "pool") s.pools.push_back(item(2));
    if (kind == "disk") s.disks.push_back(item(2));
    if (kind == "unit") s.units.push_back(item(2));
    if (kind == "avail") s.avail.push_back(item(0));
    if (kind == "offline") s.offline.push_back(rest.at(0));
    if (kind == "ns") s.names[rest.at(0)] = {rest.at(1), rest.at(2)};
    if (kind == "stats") {
      for (size_t k = 1; k < rest.size(); ++k) s.stats[rest[0]].push_back(ULONG(std::strtoul(rest[k].c_str(), nullptr, 0)));
    }
  }
  return s;
}

// A null pointer is logged as "(null)", which keeps it apart from an empty string; the tests look
// for that word where a call passes no node.
std::string Text(const WCHAR* s) { return s ? ToUtf8(s) : "(null)"; }

// Opens, appends and closes for each line, so the calls made so far are in the file even if the
// process ends abruptly. Lines add up over runs until someone removes the file.
void Log(const std::string& line) {
  const char* path = std::getenv("ZHK_SHOTCMD_LOG");
  if (!path) return;
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

// `room` counts characters, not bytes, and must be the size of the field: 33 for the names, 8 for
// the drive string.
void PutName(WCHAR* field, size_t room, const std::string& text) { zhk::WideCopy(field, room, FromUtf8(text)); }

// One object with one reference count behind both interfaces. Calls that change something are
// logged and answered but never alter script_, so a listing after a deletion still shows the disk.
// The status goes into *rc and the HRESULT is E_UNEXPECTED for a failure, except in
// MQlQueryNameSpace, which returns the status itself.
class Double final : public IDurivivozu, public IQuilletMgr {
 public:
  // The object is born with one reference. QueryInterface adds the caller's and Release gives up
  // the first, so an unknown interface leaves none and the object deletes itself here.
  static HRESULT Create(IUnknown* outer, REFIID riid, void** object) {
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* d = new Double();
    HRESULT hr = d->QueryInterface(riid, object);
    d->Release();
    return hr;
  }

  HRESULT QueryInterface(REFIID riid, void** object) override {
    // IUnknown is answered through the IDurivivozu base every time: COM compares IUnknown pointers
    // to tell whether two interfaces are one object, and this class holds two IUnknown bases at
    // different addresses.
    if (riid == IID_IUnknown || riid == IID_IDurivivozu) {
      *object = static_cast<IDurivivozu*>(this);
    } else if (riid == IID_IQuilletMgr) {
      *object = static_cast<IQuilletMgr*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is copied out because refs_ is gone after delete this. Using the result of the
    // decrement itself also means that just one thread can see 0.
    ULONG left = --refs_;
    if (left == 0) {
      Log("Release");
      delete this;
    }
    return left;
  }

  // ---- IDurivivozu ----
  HRESULT MVyrConnect(const WCHAR* NodeName, LONG* IsClusterMember, ULONG, ULONG* rc) override {
    // The call is logged before Fail is asked, here and in the other methods, so a call scripted
    // to fail still appears in the log.
    Log("MVyrConnect " + Text(NodeName));
    if (Fail("MVyrConnect", rc)) return E_UNEXPECTED;
    *IsClusterMember = script_.cluster.empty() ? 0 : 1;
    return S_OK;
  }
  HRESULT MVyrDisconnect(ULONG* rc) override {
    Log("MVyrDisconnect");
    *rc = 0;
    return S_OK;
  }
  HRESULT MVyrGetAvailableDrives(const WCHAR* NodeName, ULONG* mask, ULONG Flags, ULONG* rc) override {
    Log("MVyrGetAvailableDrives " + Text(NodeName) + " " + std::to_string(Flags));
    if (Fail("MVyrGetAvailableDrives", rc)) return E_UNEXPECTED;
    *mask = script_.drives;
    return S_OK;
  }
  // Can be asked for the size first: the count and the cluster's name are set before the room is
  // checked. With five members and room for four, the caller gets count 5, the cluster name,
  // status 234 and no node name.
  HRESULT MVyrGetClusterInfo(_qlresourcename* cluster, _qlresourcename* nodes, ULONG room, ULONG* count,
                             ULONG* rc) override {
    Log("MVyrGetClusterInfo " + std::to_string(room));
    if (Fail("MVyrGetClusterInfo", rc)) return E_UNEXPECTED;
    if (script_.cluster.empty()) return Answer(rc, 0x20000010);
    *count = ULONG(script_.members.size());
    PutName(cluster->Name, 33, script_.cluster);
    if (room < script_.members.size()) return Answer(rc, 234);
    for (size_t i = 0; i < script_.members.size(); ++i) PutName(nodes[i].Name, 33, script_.members[i]);
    return S_OK;
  }
  HRESULT MVyrGetClusterNodeState(const WCHAR*, LONG*, ULONG* rc) override { return NotUsed("MVyrGetClusterNodeState", rc); }
  HRESULT MVyrGetErrorString(ULONG, WCHAR*, ULONG, ULONG* rc) override { return NotUsed("MVyrGetErrorString", rc); }
  HRESULT MVyrGetLocalNode(_qlresourcename* info, ULONG* rc) override {
    Log("MVyrGetLocalNode");
    if (Fail("MVyrGetLocalNode", rc)) return E_UNEXPECTED;
    PutName(info->Name, 33, script_.local);
    return S_OK;
  }

  // ---- IQuilletMgr ----
  HRESULT MQlAddStorageUnits(const WCHAR* pool, storageinfo* units, ULONG count, ULONG* rc) override {
    Log("MQlAddStorageUnits " + Text(pool) + " " + Units(units, count));
    return Fail("MQlAddStorageUnits", rc) ? E_UNEXPECTED : S_OK;
  }
  HRESULT MQlCreatePool(WCHAR* pool, const WCHAR* node, storageinfo* units, ULONG count, ULONG seg, ULONG flags,
                        ULONG* rc) override {
    // The units are logged in the order received, so "units=3,1" shows that the caller kept the
    // order typed. They are not checked against the available ones.
    Log("MQlCreatePool " + Text(pool) + " " + Text(node) + " " + Units(units, count) + " seg=" + std::to_string(seg) +
        " flags=" + std::to_string(flags));
    return Fail("MQlCreatePool", rc) ? E_UNEXPECTED : S_OK;
  }
  HRESULT MQlCreatePrimaryDisk(const WCHAR* pool, const WCHAR* disk, LONGLONG mb, ULONG flags, ULONG* rc) override {
    Log("MQlCreatePrimaryDisk " + Text(pool) + " " + Text(disk) + " " + std::to_string(mb) + " " + std::to_string(flags));
    return Fail("MQlCreatePrimaryDisk", rc) ? E_UNEXPECTED : S_OK;
  }
  HRESULT MQlCreateSnapshot(const WCHAR* pool, const WCHAR* parent, const WCHAR* name, ULONG flags, ULONG* rc) override {
    Log("MQlCreateSnapshot " + Text(pool) + " " + Text(parent) + " " + Text(name) + " " + std::to_string(flags));
    return Fail("MQlCreateSnapshot", rc) ? E_UNEXPECTED : S_OK;
  }
  HRESULT MQlDeleteDisk(const WCHAR* pool, const WCHAR* disk, ULONG* rc) override {
    Log("MQlDeleteDisk " + Text(pool) + " " + Text(disk));
    return Fail("MQlDeleteDisk", rc) ? E_UNEXPECTED : S_OK;
  }
  HRESULT MQlDeletePool(const WCHAR* pool, ULONG flags, ULONG* rc) override {
    Log("MQlDeletePool " + Text(pool) + " " + std::to_string(flags));
    return Fail("MQlDeletePool", rc) ? E_UNEXPECTED : S_OK;
  }
  HRESULT MQlFormatPrimaryDisk(const WCHAR* pool, const WCHAR* disk, const WCHAR* label, ULONG flags,
                               ULONG* rc) override {
    Log("MQlFormatPrimaryDisk " + Text(pool) + " " + Text(disk) + " " + Text(label) + " " + std::to_string(flags));
    return Fail("MQlFormatPrimaryDisk", rc) ? E_UNEXPECTED : S_OK;
  }
  HRESULT MQlGetAllResourceInfo(const WCHAR*, _qlgetresource*, ULONG, ULONG*, ULONG* rc) override {
    return NotUsed("MQlGetAllResourceInfo", rc);
  }
  HRESULT MQlGetAvailableStorageUnits(const WCHAR* node, storageinfo* units, ULONG room, ULONG* count, ULONG flags,
                                      ULONG* rc) override {
    Log("MQlGetAvailableStorageUnits " + Text(node) + " " + std::to_string(room) + " " + std::to_string(flags));
    if (Fail("MQlGetAvailableStorageUnits", rc)) return E_UNEXPECTED;
    *count = ULONG(script_.avail.size());
    // Room 0 asks for the count alone: with three units it answers count 3 and 0x2000000F. With
    // none available, 0 is not less than 0, so the same call succeeds with count 0. The flags
    // change nothing but the log line.
    if (room < script_.avail.size()) return Answer(rc, 0x2000000F);
    for (size_t i = 0; i < script_.avail.size(); ++i) units[i] = Unit(script_.avail[i]);
    return S_OK;
  }
  HRESULT MQlGetGUIDbyUnit(const WCHAR*, storageinfo*, ULONG* rc) override { return NotUsed("MQlGetGUIDbyUnit", rc); }
  HRESULT MQlGetPoolStats(const WCHAR* pool, _qlgetpoolstats* stats, ULONG* rc) override {
    Log("MQlGetPoolStats " + Text(pool));
    if (Fail("MQlGetPoolStats", rc)) return E_UNEXPECTED;
    auto it = script_.stats.find(Text(pool));
    // Fewer than seven counters counts as an unknown pool, which keeps the indexes 0 to 6 below
    // within the vector.
    if (it == script_.stats.end() || it->second.size() < 7) return Answer(rc, 0x2000001E);
    const auto& v = it->second;
    *stats = {1, v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
    return S_OK;
  }
  // Type 2 is a pool, 4 a unit, and any other type is looked up among the disks and snapshots. The
  // answer is cleared before the lookup, so after a failed one the caller holds zeros and not old
  // data.
  HRESULT MQlGetResourceInfo(const WCHAR* pool, ULONG type, const WCHAR* name, _qlgetresource* r, ULONG* rc) override {
    Log("MQlGetResourceInfo " + Text(pool) + " " + std::to_string(type) + " " + Text(name));
    if (Fail("MQlGetResourceInfo", rc)) return E_UNEXPECTED;
    *r = {};
    std::string p = Text(pool), n = Text(name);
    if (type == 2) {
      // Comes before the pool lookup, so an offline pool answers 0x20000021 whether or not it has
      // a pool line.
      for (const auto& o : script_.offline) {
        if (o == p) return Answer(rc, 0x20000021);
      }
      // The empty owner matches any node, as the call names the pool alone. With pools of one name
      // on two nodes, the first in the script is answered.
      const Item* i = Find(script_.pools, "", p);
      if (!i) return Answer(rc, 0x2000001E);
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
      return S_OK;
    }
    if (type == 4) {
      const Item* i = Find(script_.units, p, n);
      if (!i) return Answer(rc, 0x20000003);
      Header(*i, r);
      r->geResourceType = 4;
      r->geql.geStorageInfo = Unit(*i);
      return S_OK;
    }
    const Item* i = Find(script_.disks, p, n);
    if (!i) return Answer(rc, 0x20000003);
    Header(*i, r);
    // The kind comes from the item, not from the type asked for: s1 with snap=1 comes back as 3
    // even when asked for as type 1, and v1 without snap as 1.
    r->geResourceType = i->Get("snap") ? 3 : 1;
    auto& s = r->geql.geSnapInfo;
    s.gsnpiCreatedDate = LONGLONG(i->Get("created"));
    PutName(s.gsnpiDriveString, 8, i->Text("drive"));
    PutName(s.gsnpiSnapName, 33, i->name);
    s.gsnpiDelSpace = ULONG(i->Get("del"));
    s.gsnpiFamilyNumber = ULONG(i->Get("family"));
    s.gsnpiSnapNumber = ULONG(i->Get("snap"));
    return S_OK;
  }
  HRESULT MQlGetUnitByGUID(const WCHAR*, storageinfo*, ULONG* rc) override { return NotUsed("MQlGetUnitByGUID", rc); }
  // Pools are picked by node without regard to case, so "beta" finds those of BETA. Units and
  // disks are picked by the exact pool name whatever the node, and disks and snapshots come in one
  // list. The count is set even when the room is too small, so a call with room 0 learns the size.
  HRESULT MQlListResource(const WCHAR* node, const WCHAR* pool, ULONG type, _qlresourcename* names, ULONG room,
                          ULONG* count, ULONG* rc) override {
    Log("MQlListResource " + Text(node) + " " + Text(pool) + " " + std::to_string(type) + " " + std::to_string(room));
    if (Fail("MQlListResource", rc)) return E_UNEXPECTED;
    std::vector<std::string> found;
    if (type == 2) {
      std::string n = node ? Text(node) : script_.local;
      for (const auto& i : script_.pools) {
        if (EqualNoCase(FromUtf8(i.owner), FromUtf8(n))) found.push_back(i.name);
      }
    } else {
      for (const auto& i : type == 4 ? script_.units : script_.disks) {
        if (i.owner == Text(pool)) found.push_back(i.name);
      }
    }
    *count = ULONG(found.size());
    if (room < found.size()) return Answer(rc, 0x2000000F);
    for (size_t i = 0; i < found.size(); ++i) PutName(names[i].Name, 33, found[i]);
    return S_OK;
  }
  HRESULT MQlMapDriveLetter(const WCHAR* pool, const WCHAR* drive, const WCHAR* disk, ULONG flags, ULONG* rc) override {
    Log("MQlMapDriveLetter " + Text(pool) + " " + Text(drive) + " " + Text(disk) + " " + std::to_string(flags));
    return Fail("MQlMapDriveLetter", rc) ? E_UNEXPECTED : S_OK;
  }
  HRESULT MQlQueryNameSpace(const WCHAR* name, _qlresourcename* pool, _qlresourcename* node, ULONG* rc) override {
    Log("MQlQueryNameSpace " + Text(name));
    // The status becomes the HRESULT here. 0x20000003 has its top bit clear, so SUCCEEDED() holds
    // for it; a caller has to compare with S_OK or read *rc.
    if (Fail("MQlQueryNameSpace", rc)) return HRESULT(*rc);
    auto it = script_.names.find(Text(name));
    if (it == script_.names.end()) {
      *rc = 0x20000003;
      return HRESULT(0x20000003);
    }
    PutName(pool->Name, 33, it->second.first);
    PutName(node->Name, 33, it->second.second);
    *rc = 0;
    return S_OK;
  }
  HRESULT MQlQueryByDrive(WCHAR, _qlresourcename*, ULONG* rc) override { return NotUsed("MQlQueryByDrive", rc); }
  HRESULT MQlReleaseStorageUnit(storageinfo*, ULONG, ULONG* rc) override { return NotUsed("MQlReleaseStorageUnit", rc); }
  // Always refuses with 0x2000000A and does not look at the failures, so a fail line for this
  // method has no effect.
  HRESULT MQlRemoveStorageUnits(const WCHAR* pool, storageinfo* units, ULONG count, ULONG* rc) override {
    Log("MQlRemoveStorageUnits " + Text(pool) + " " + Units(units, count));
    *rc = 0x2000000A;
    return E_UNEXPECTED;
  }
  HRESULT MQlReserveStorageUnit(storageinfo*, ULONG, ULONG* rc) override { return NotUsed("MQlReserveStorageUnit", rc); }
  HRESULT MQlUnmapDriveLetter(const WCHAR* pool, const WCHAR* drive, const WCHAR* disk, ULONG flags,
                              ULONG* rc) override {
    Log("MQlUnmapDriveLetter " + Text(pool) + " " + Text(drive) + " " + Text(disk) + " " + std::to_string(flags));
    return Fail("MQlUnmapDriveLetter", rc) ? E_UNEXPECTED : S_OK;
  }
  HRESULT MQlWriteGuidOnDisk(const WCHAR*, GUID, ULONG, ULONG* rc) override { return NotUsed("MQlWriteGuidOnDisk", rc); }

 private:
  // Each live object holds one module lock, which its destructor gives back. The script is loaded
  // before the lock is taken, so a script that throws leaves no lock behind.
  Double() : script_(LoadScript()) { zhk::com::LockModule(); }
  ~Double() { zhk::com::UnlockModule(); }

  // Writes *rc in both cases, with 0 when no failure is scripted. That is why the methods can
  // return S_OK afterwards without setting it. A fail line with status 0 is the same as none.
  bool Fail(const char* method, ULONG* rc) {
    auto it = script_.failures.find(method);
    *rc = it == script_.failures.end() ? 0 : it->second;
    return *rc != 0;
  }
  HRESULT Answer(ULONG* rc, ULONG status) {
    *rc = status;
    return E_UNEXPECTED;
  }
  // For methods no script line covers. The log line makes an unexpected call stand out in a failed
  // test's output.
  HRESULT NotUsed(const char* method, ULONG* rc) {
    Log(std::string(method) + " (not scripted)");
    return Answer(rc, 0x2000000A);
  }
  // Names and owners match exactly, case included. The pointer goes into script_, which does not
  // change after construction, so it lasts as long as the object.
  static const Item* Find(const std::vector<Item>& items, const std::string& owner, const std::string& name) {
    for (const auto& i : items) {
      if (i.name == name && (owner.empty() || i.owner == owner)) return &i;
    }
    return nullptr;
  }
  // The owner goes into gePoolName whatever the item is: the pool for a disk or unit, the node for
  // a pool.
  static void Header(const Item& i, _qlgetresource* r) {
    PutName(r->geResourceHdr.geResourceName, 33, i.name);
    PutName(r->geResourceHdr.gePoolName, 33, i.owner);
    r->geResourceHdr.geResourceCapacity = ULONG(i.Get("cap"));
    r->geResourceHdr.geResourceCapacityUnits = ULONG(i.Get("units"));
  }
  static storageinfo Unit(const Item& i) {
    storageinfo u{};
    u.gsiVersion = 1;
    u.gsiUnitNumber = ULONG(i.Get("number"));
    u.gsiUnitType = ULONG(i.Get("type"));
    u.gsiCapacityUnits = ULONG(i.Get("units"));
    u.gsiUnitCapacity = ULONG(i.Get("cap"));
    return u;
  }
  // Units 3 and 1 give "units=3,1"; a count of 0 gives "units=" and does not touch the pointer.
  static std::string Units(const storageinfo* units, ULONG count) {
    std::string s = "units=";
    for (ULONG i = 0; i < count; ++i) s += (i ? "," : "") + std::to_string(units[i].gsiUnitNumber);
    return s;
  }

  // Starts at 1 for the reference that Create gives up.
  std::atomic<ULONG> refs_{1};
  Script script_;
};

const zhk::com::ClassEntry kClasses[] = {{CLSID_Durivivozu, &Double::Create}};

}  // namespace

ZHK_COM_EXPORT HRESULT DllGetClassObject(REFCLSID c, REFIID i, LPVOID* o) {
  return zhk::com::GetClassObject(kClasses, c, i, o);
}
ZHK_COM_EXPORT HRESULT DllCanUnloadNow() { return zhk::com::ModuleCanUnloadNow(); }
