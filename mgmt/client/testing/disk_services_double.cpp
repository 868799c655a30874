// The management object's stand-in for the front ends' tests (testing/disk_services_double.h).
#include "client/testing/disk_services_double.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/strings.h"
#include "com/server.h"

namespace {

using zhk::vyrmgrc_double::Fault;
using zhk::vyrmgrc_double::Model;
using zhk::vyrmgrc_double::Node;

// The statuses below go into the caller's return-code argument, which is separate from the
// HRESULT. This one answers a connect whose target is not in the model or is marked down, while
// kNotConnected answers a later call made without a bound node.
constexpr ULONG kCannotBind = 0x21000031;
constexpr ULONG kNotConnected = 0x21000032;
constexpr ULONG kInvalidParameter = 0x20000010;
constexpr ULONG kNameUnknown = 0x20000003;
constexpr ULONG kNoSuchDisk = 0xE0010010;
constexpr ULONG kNotServed = 0xE0010004;
// The caller's buffer is too small. The count or length needed is written along with it, so a
// caller can ask once for the size and call again with enough room.
constexpr ULONG kMoreData = 234;

// One model is shared by all objects of this module and by the test that scripts it. A change made
// through one object, such as a disk started or a client enabled, is seen at once by the others.
Model g_model;

// A field's text: at most `room` characters, the terminator not needed.
std::u16string Field(const WCHAR* text, std::size_t room) {
  // The bound matters because a record field filled to its last character has no terminator. With
  // room 24 and 24 characters stored, the scan stops at 24 instead of running on into the next
  // field.
  std::size_t n = 0;
  while (n < room && text[n] != 0) ++n;
  return std::u16string(text, n);
}

// The Arg overloads shape the log text that tests compare: a null pointer prints as null, an empty
// string as nothing, and a number in decimal. Changing a format here changes the logged text of
// the calls that use it.
std::string Arg(const WCHAR* text) { return text == nullptr ? "null" : zhk::ToUtf8(text); }
std::string Arg(ULONG v) { return std::to_string(v); }
// Prints flags in hexadecimal, so 0x10 appears as 0x10 and not as 16. The longest result is ten
// characters and a terminator, which fits the 16 bytes.
std::string Hex(ULONG v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%X", unsigned(v));
  return b;
}

// Fills a fixed field of `room` characters. The rest is zeroed first, so no old text is left
// behind a shorter name, and a longer text is cut. Text of exactly `room` characters leaves no
// terminator, which is why such fields are read back through Field.
void Copy(WCHAR* field, std::size_t room, const std::u16string& text) {
  std::memset(field, 0, room * sizeof(WCHAR));
  std::memcpy(field, text.data(), std::min(room, text.size()) * sizeof(WCHAR));
}

// One COM object that answers three interfaces and keeps only its connection (connected_ and
// bound_) to itself; nodes, disks and faults live in g_model. A caller connects with MVyrConnect
// first, and the disk-services methods then work on the bound node. The served ones log the call,
// run Prologue, and then read or change that node.
class Durivivozu final : public IDurivivozu2, public IQuilletMgr, public IDiskServicesMgr {
 public:
  // The number comes from a counter that goes up with each construction, so the first object is 1
  // and a later one does not reuse a released object's number. The module lock taken here is given
  // back in Release.
  Durivivozu() : id_(++g_model.objects_made) {
    zhk::com::LockModule();
    ++g_model.objects_live;
  }
  // The class factory's entry. The object starts with one reference; QueryInterface adds the
  // caller's, and the Release afterwards drops the first. If the interface is refused, that same
  // Release brings the count to 0 and deletes the object, so nothing leaks.
  static HRESULT Create(IUnknown* outer, REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // A scripted creation failure is returned before the constructor runs, so objects_made and
    // objects_live do not count the attempt.
    if (FAILED(g_model.create_result)) return g_model.create_result;
    auto* d = new Durivivozu;
    HRESULT hr = d->QueryInterface(riid, object);
    d->Release();
    return hr;
  }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // A test can list interface names here to play an object that lacks them. IUnknown is not
    // subject to this list, so the object can still be created and asked for other interfaces.
    auto missing = [](const char* name) { return g_model.missing_interfaces.count(name) != 0; };
    // The class inherits IUnknown through several interfaces, so a direct cast would be ambiguous.
    // Going through IDurivivozu2 gives the same pointer for each IUnknown query, which COM
    // requires for comparing object identity.
    if (riid == IID_IUnknown) {
      *object = static_cast<IDurivivozu*>(static_cast<IDurivivozu2*>(this));
    } else if (riid == IID_IDurivivozu && !missing("IDurivivozu")) {
      *object = static_cast<IDurivivozu*>(static_cast<IDurivivozu2*>(this));
    } else if (riid == IID_IDurivivozu2 && !missing("IDurivivozu2")) {
      *object = static_cast<IDurivivozu2*>(this);
    } else if (riid == IID_IQuilletMgr && !missing("IQuilletMgr")) {
      *object = static_cast<IQuilletMgr*>(this);
    } else if (riid == IID_IDiskServicesMgr && !missing("IDiskServicesMgr")) {
      *object = static_cast<IDiskServicesMgr*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  // A plain counter without interlocked operations. It fits the Apartment threading model given in
  // Registration, under which COM brings calls on an object to the thread that created it.
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is kept in a local because refs_ is gone once the object has deleted itself, and
    // the value is still needed for the return.
    ULONG left = --refs_;
    if (left == 0) {
      --g_model.objects_live;
      delete this;
      // The module lock is dropped after the delete, so the module still counts as in use while
      // the destructor runs.
      zhk::com::UnlockModule();
    }
    return left;
  }

  // ---- IDurivivozu ----
  HRESULT MVyrConnect(const WCHAR* NodeName, LONG* IsClusterMember, ULONG Flags, ULONG* lpReturnCode) override {
    // A null name means the model's local node. The name is folded with Model::Upper because the
    // keys of g_model.nodes are looked up in that form, so callers may use either case.
    std::u16string target = Model::Upper(NodeName != nullptr ? std::u16string(NodeName) : g_model.local);
    Log(target, "IDurivivozu.MVyrConnect(" + Arg(NodeName) + ", " + Arg(Flags) + ")");
    // The old connection is dropped before anything is checked. A connect that fails for whatever
    // reason therefore leaves the object unconnected, not still bound to the earlier node.
    connected_ = false;
    bound_.clear();
    if (IsClusterMember == nullptr || lpReturnCode == nullptr) return Answer(lpReturnCode, kInvalidParameter);
    *IsClusterMember = 0;
    // The fault is looked up under the name the caller asked for, before a cluster name is turned
    // into a member. A fault set for a member alone does not fire when the connect goes through
    // the cluster's name.
    if (const Fault* f = FaultOf(target, "MVyrConnect")) return Forced(lpReturnCode, f);
    // A cluster's name reaches the first member that is up.
    if (g_model.nodes.count(target) == 0) {
      // Reached only when the name is not a node's own. A node that exists but is down does not
      // come here, so it is refused below even if other members of its cluster are up.
      for (auto& [name, node] : g_model.nodes) {
        if (!node.down && !node.cluster.empty() && Model::Upper(node.cluster) == target) {
          target = name;
          break;
        }
      }
    }
    auto it = g_model.nodes.find(target);
    if (it == g_model.nodes.end() || it->second.down) return Answer(lpReturnCode, kCannotBind);
    // For a connect by cluster name, this is the member that was chosen, so later log lines,
    // faults and lookups go by that node and not by the cluster.
    bound_ = target;
    connected_ = true;
    *IsClusterMember = it->second.cluster.empty() ? 0 : 1;
    return Answer(lpReturnCode, 0);
  }
  // Succeeds whether or not a connection existed. The log line is written first because Bound()
  // would otherwise give the unconnected mark instead of the node being left.
  HRESULT MVyrDisconnect(ULONG* lpReturnCode) override {
    Log(Bound(), "IDurivivozu.MVyrDisconnect()");
    connected_ = false;
    bound_.clear();
    return Answer(lpReturnCode, 0);
  }
  HRESULT MVyrGetClusterInfo(_qlresourcename* lpClusterName, _qlresourcename* lpNodeNames, ULONG BufferCount,
                             ULONG* lpEntryCount, ULONG* lpReturnCode) override {
    Log(Bound(), "IDurivivozu.MVyrGetClusterInfo(" +
                     (lpClusterName != nullptr ? zhk::ToUtf8(Field(lpClusterName->Name, 33)) : std::string("null")) +
                     ", " + Arg(BufferCount) + ")");
    if (lpReturnCode == nullptr) return E_UNEXPECTED;
    if (lpClusterName == nullptr || lpEntryCount == nullptr) return Answer(lpReturnCode, kInvalidParameter);
    if (const Fault* f = FaultOf(bound_, "MVyrGetClusterInfo")) return Forced(lpReturnCode, f);
    Node* node = Current();
    if (node == nullptr) return Answer(lpReturnCode, kNotConnected);
    // A node outside a cluster has no cluster information to give, and that is answered as an
    // invalid parameter.
    if (node->cluster.empty()) return Answer(lpReturnCode, kInvalidParameter);
    Copy(lpClusterName->Name, 33, node->cluster);
    *lpEntryCount = ULONG(node->members.size());
    // The cluster name and the full count are already written at this point. With three members
    // and room for two, the caller gets count 3, status 234 and E_UNEXPECTED, and no node names
    // are copied.
    if (BufferCount < node->members.size()) return Answer(lpReturnCode, kMoreData);
    for (std::size_t i = 0; i < node->members.size(); ++i) Copy(lpNodeNames[i].Name, 33, node->members[i]);
    return Answer(lpReturnCode, 0);
  }
  HRESULT MVyrGetLocalNode(_qlresourcename* lpNodeInfo, ULONG* lpReturnCode) override {
    // Needs no connection, so it logs the mark for no node and looks for a fault under the
    // wildcard key alone. A fault set for a named node has no effect here.
    Log(u"-", "IDurivivozu.MVyrGetLocalNode()");
    if (lpReturnCode == nullptr) return E_UNEXPECTED;
    if (lpNodeInfo == nullptr) return Answer(lpReturnCode, kInvalidParameter);
    if (const Fault* f = FaultOf(u"*", "MVyrGetLocalNode")) return Forced(lpReturnCode, f);
    Copy(lpNodeInfo->Name, 33, g_model.local);
    return Answer(lpReturnCode, 0);
  }
  HRESULT MVyrGetAvailableDrives(const WCHAR* NodeName, ULONG* lpDriveMask, ULONG Flags, ULONG* lpReturnCode) override {
    Log(Bound(), "IDurivivozu.MVyrGetAvailableDrives(" + Arg(NodeName) + ", " + Arg(Flags) + ")");
    if (lpReturnCode == nullptr || lpDriveMask == nullptr) return E_UNEXPECTED;
    if (const Fault* f = FaultOf(bound_, "MVyrGetAvailableDrives")) return Forced(lpReturnCode, f);
    Node* node = Current();
    if (node == nullptr) return Answer(lpReturnCode, kNotConnected);
    *lpDriveMask = node->free_drives;
    // With Flags 0 on a cluster, a letter must be free on every member that the model knows. If
    // this node has 0x0C and another member 0x08, the result is 0x08. Members without a node entry
    // are skipped, and other Flags values give the bound node's own mask.
    if (Flags == 0 && !node->cluster.empty()) {
      for (const auto& m : node->members) {
        auto it = g_model.nodes.find(Model::Upper(m));
        if (it != g_model.nodes.end()) *lpDriveMask &= it->second.free_drives;
      }
    }
    return Answer(lpReturnCode, 0);
  }
  HRESULT MVyrGetClusterNodeState(const WCHAR*, LONG*, ULONG*) override { return NotServed("IDurivivozu.MVyrGetClusterNodeState"); }
  HRESULT MVyrGetErrorString(ULONG, WCHAR*, ULONG, ULONG* lpReturnCode) override {
    // The fault is looked up before logging because NotServed writes its own log line. Logging at
    // the top as well would record an unforced call twice.
    if (const Fault* f = FaultOf(bound_, "MVyrGetErrorString")) {
      Log(Bound(), "IDurivivozu.MVyrGetErrorString(...)");
      return Forced(lpReturnCode, f);
    }
    return NotServed("IDurivivozu.MVyrGetErrorString");
  }
  // ---- IDurivivozu2 ----
  HRESULT MVyrGetClusterResourceInfo(const WCHAR* ResourceName, const WCHAR* ResourceType,
                                     _CLUSTER_RESOURCE_INFO* lpResourceInfo, ULONG BufferCount,
                                     ULONG* lpEntryCount) override {
    Log(Bound(), "IDurivivozu2.MVyrGetClusterResourceInfo(" + Arg(ResourceName) + ", " + Arg(ResourceType) + ", " +
                     Arg(BufferCount) + ")");
    if (lpEntryCount == nullptr || (lpResourceInfo == nullptr && BufferCount != 0)) return E_POINTER;
    if (const Fault* f = FaultOf(bound_, "MVyrGetClusterResourceInfo")) return f->hr;
    Node* node = Current();
    if (node == nullptr || node->cluster.empty()) return E_FAIL;
    *lpEntryCount = 0;
    ULONG count = 0;
    for (const auto& r : g_model.resources) {
      // A given name decides alone and the type is then ignored. Without a name the type filters,
      // and with neither one each resource matches.
      bool match = ResourceName != nullptr
                       ? zhk::EqualNoCase(Field(r.ResourceName, 129), ResourceName)
                       : ResourceType == nullptr || zhk::EqualNoCase(Field(r.ResourceType, 129), ResourceType);
      if (!match) continue;
      // Matches beyond the buffer are still counted. With five matches and room for two, two
      // records are written, the count is 5 and the result is E_OUTOFMEMORY, so a call with
      // BufferCount 0 learns the size needed.
      if (count < BufferCount) lpResourceInfo[count] = r;
      ++count;
      if (ResourceName != nullptr) break;
    }
    // A name that is not found is still a success. The caller tells it from a hit by the count,
    // which stays 0.
    if (ResourceName != nullptr && count == 0) {
      if (lpResourceInfo != nullptr) std::memset(lpResourceInfo, 0, sizeof *lpResourceInfo);
      return S_OK;
    }
    *lpEntryCount = count;
    return count > BufferCount ? E_OUTOFMEMORY : S_OK;
  }
  HRESULT MVyrRemapDrive(const WCHAR* NewDrive, const WCHAR* OldDrive, ULONG Flags, ULONG* lpReturnCode) override {
    Log(Bound(), "IDurivivozu2.MVyrRemapDrive(" + Arg(NewDrive) + ", " + Arg(OldDrive) + ", " + Arg(Flags) + ")");
    if (lpReturnCode == nullptr) return E_POINTER;
    if (const Fault* f = FaultOf(bound_, "MVyrRemapDrive")) return Forced(lpReturnCode, f);
    Node* node = Current();
    if (node == nullptr) return Answer(lpReturnCode, kNotConnected);
    // Turns a drive letter into its bit in DriveMap: A is 1, C is 4. Only the first character
    // counts, and null or anything outside capital A to Z gives 0, which the loop below treats as
    // no drive.
    auto bit = [](const WCHAR* drive) { return drive != nullptr && drive[0] >= u'A' && drive[0] <= u'Z' ? 1u << (drive[0] - u'A') : 0u; };
    for (auto& c : node->connections) {
      if (bit(OldDrive) != 0 && bit(NewDrive) != 0 && (c.DriveMap & bit(OldDrive)) != 0) {
        // Clears the old letter's bit and sets the new one, leaving the connection's other letters
        // alone. Moving E to G turns a map of 0x10 into 0x40.
        c.DriveMap = (c.DriveMap & ~bit(OldDrive)) | bit(NewDrive);
        return Answer(lpReturnCode, 0);
      }
    }
    // No connection holds the old letter, or one of the letters was unusable. The call itself
    // returns S_OK, so the caller has to read the status to see the refusal.
    return Answer(lpReturnCode, 0x2000000C, S_OK);
  }

  // ---- IDiskServicesMgr ----
  HRESULT MDCGetConfiguration(ULONG* lpConfiguration, ULONG* lpReturnCode) override {
    Log(Bound(), "IDiskServicesMgr.MDCGetConfiguration()");
    Node* node = nullptr;
    // Prologue returns true when the call is already decided, with hr holding the result. When it
    // returns false, node is set and lpReturnCode is known not to be null; the methods below rely
    // on both.
    if (HRESULT hr; Prologue("MDCGetConfiguration", lpReturnCode, &node, &hr)) return hr;
    *lpConfiguration = node->driver_mask;
    return Answer(lpReturnCode, 0);
  }
  HRESULT MDSGetServiceStatus(const WCHAR* ServiceName, _DISK_INFO* DiskInfo, ULONG* ChangeID, ULONG Flags,
                              ULONG* lpReturnCode) override {
    Log(Bound(), "IDiskServicesMgr.MDSGetServiceStatus(" + Arg(ServiceName) + ", " + Arg(Flags) + ")");
    Node* node = nullptr;
    if (HRESULT hr; Prologue("MDSGetServiceStatus", lpReturnCode, &node, &hr)) return hr;
    for (const auto& d : node->disks) {
      if (ServiceName != nullptr && zhk::EqualNoCase(Field(d.ServiceName, 24), ServiceName)) {
        *DiskInfo = d;
        return Answer(lpReturnCode, 0);
      }
    }
    // Not finding the disk is an answer, not a failed call: the HRESULT is S_OK, the status says
    // no such disk, and DiskInfo is left untouched.
    return Answer(lpReturnCode, kNoSuchDisk, S_OK);
  }
  HRESULT MDCGetServiceInfo(const WCHAR* Cluster, const WCHAR* Service, _CLIENT_DISK_INFO* ServiceInfo,
                            ULONG* lpReturnCode) override {
    Log(Bound(), "IDiskServicesMgr.MDCGetServiceInfo(" + Arg(Cluster) + ", " + Arg(Service) + ")");
    Node* node = nullptr;
    if (HRESULT hr; Prologue("MDCGetServiceInfo", lpReturnCode, &node, &hr)) return hr;
    for (const auto& c : node->connections) {
      if (Cluster != nullptr && Service != nullptr && zhk::EqualNoCase(Field(c.ClusterName, 24), Cluster) &&
          zhk::EqualNoCase(Field(c.ServiceName, 24), Service)) {
        *ServiceInfo = c;
        return Answer(lpReturnCode, 0);
      }
    }
    return Answer(lpReturnCode, kNoSuchDisk, S_OK);
  }
  HRESULT MDSGetPartitionCount(ULONG DiskNumber, ULONG* PartitionCount, ULONG* lpReturnCode) override {
    Log(Bound(), "IDiskServicesMgr.MDSGetPartitionCount(" + Arg(DiskNumber) + ")");
    Node* node = nullptr;
    if (HRESULT hr; Prologue("MDSGetPartitionCount", lpReturnCode, &node, &hr)) return hr;
    auto it = node->partitions.find(DiskNumber);
    if (it == node->partitions.end()) return Answer(lpReturnCode, 0xE0010006, S_OK);
    *PartitionCount = ULONG(it->second.size());
    return Answer(lpReturnCode, 0);
  }
  HRESULT MDSGetPartitionStatus(ULONG DiskNumber, _PART_INFO* lpPartInfo, ULONG BufferCount, ULONG* lpEntryCount,
                                ULONG* lpReturnCode) override {
    Log(Bound(), "IDiskServicesMgr.MDSGetPartitionStatus(" + Arg(DiskNumber) + ", " + Arg(BufferCount) + ")");
    Node* node = nullptr;
    if (HRESULT hr; Prologue("MDSGetPartitionStatus", lpReturnCode, &node, &hr)) return hr;
    auto it = node->partitions.find(DiskNumber);
    if (it == node->partitions.end()) return Answer(lpReturnCode, 0xE0010006, S_OK);
    return List(it->second, lpPartInfo, BufferCount, lpEntryCount, lpReturnCode);
  }
  HRESULT MDSGetDiskCount(ULONG* DiskCount, ULONG* ConfigCount, ULONG* lpReturnCode) override {
    Log(Bound(), "IDiskServicesMgr.MDSGetDiskCount()");
    Node* node = nullptr;
    if (HRESULT hr; Prologue("MDSGetDiskCount", lpReturnCode, &node, &hr)) return hr;
    // The configured count is capped at the number of disks so that the subtraction below cannot
    // wrap. With three disks and configured set to 5, this gives 3 configured and 0 others. A
    // disk_count set in the node replaces the computed difference.
    ULONG configured = std::min<ULONG>(node->configured, ULONG(node->disks.size()));
    *DiskCount = node->disk_count.value_or(ULONG(node->disks.size()) - configured);
    *ConfigCount = configured;
    return Answer(lpReturnCode, 0);
  }
  HRESULT MDSGetDiskStatus(_DISK_INFO* lpDiskInfo, ULONG BufferCount, ULONG* lpEntryCount, ULONG* ChangeID,
                           ULONG Flags, ULONG* lpReturnCode) override {
    Log(Bound(), "IDiskServicesMgr.MDSGetDiskStatus(" + Arg(BufferCount) + ", " + Arg(Flags) + ")");
    Node* node = nullptr;
    if (HRESULT hr; Prologue("MDSGetDiskStatus", lpReturnCode, &node, &hr)) return hr;
    // As many records as there is room for; the count is of all of them.
    if (lpEntryCount == nullptr || (lpDiskInfo == nullptr && BufferCount != 0)) return Answer(lpReturnCode, kInvalidParameter);
    // Unlike List, a short buffer is filled as far as it goes and the status is still 0. With room
    // for two of three disks, two records are copied and the count says 3.
    for (std::size_t i = 0; i < std::min<std::size_t>(BufferCount, node->disks.size()); ++i) lpDiskInfo[i] = node->disks[i];
    *lpEntryCount = ULONG(node->disks.size());
    return Answer(lpReturnCode, 0);
  }
  HRESULT MDSGetEnabledClientCount(ULONG* ClientCount, ULONG* lpReturnCode) override {
    Log(Bound(), "IDiskServicesMgr.MDSGetEnabledClientCount()");
    Node* node = nullptr;
    if (HRESULT hr; Prologue("MDSGetEnabledClientCount", lpReturnCode, &node, &hr)) return hr;
    *ClientCount = ULONG(node->clients.size());
    return Answer(lpReturnCode, 0);
  }
  HRESULT MDSListEnabledClientNodes(_CLIENT_INFO* lpClientInfo, ULONG BufferCount, ULONG* lpEntryCount,
                                    ULONG* lpReturnCode) override {
    Log(Bound(), "IDiskServicesMgr.MDSListEnabledClientNodes(" + Arg(BufferCount) + ")");
    Node* node = nullptr;
    if (HRESULT hr; Prologue("MDSListEnabledClientNodes", lpReturnCode, &node, &hr)) return hr;
    // The model keeps client names as plain strings, so records are built here first and List can
    // then apply its usual rules for room and count. Names are cut to the 16 characters of the
    // field.
    std::vector<_CLIENT_INFO> infos;
    for (const auto& c : node->clients) {
      _CLIENT_INFO i{};
      Copy(i.NodeName, 16, c);
      infos.push_back(i);
    }
    return List(infos, lpClientInfo, BufferCount, lpEntryCount, lpReturnCode);
  }
  HRESULT MDCGetSubnetInformation(KELOSUBNETINFORMATION* pSI, ULONG TableLength, ULONG* EntryCount,
                                  ULONG* lpReturnCode) override {
    Log(Bound(), "IDiskServicesMgr.MDCGetSubnetInformation(" + Arg(TableLength) + ")");
    Node* node = nullptr;
    if (HRESULT hr; Prologue("MDCGetSubnetInformation", lpReturnCode, &node, &hr)) return hr;
    // A null table asks for the count alone. The status is the node's subnet_count_status, so a
    // test can choose how this query answers; an empty table gives 0 regardless.
    if (pSI == nullptr) {
      if (EntryCount != nullptr) *EntryCount = ULONG(node->subnets.size());
      return Answer(lpReturnCode, node->subnets.empty() ? 0 : node->subnet_count_status, S_OK);
    }
    return List(node->subnets, pSI, TableLength, EntryCount, lpReturnCode);
  }
  HRESULT MDCGetServiceCount(ULONG* Count, ULONG* lpReturnCode) override {
    Log(Bound(), "IDiskServicesMgr.MDCGetServiceCount()");
    Node* node = nullptr;
    if (HRESULT hr; Prologue("MDCGetServiceCount", lpReturnCode, &node, &hr)) return hr;
    *Count = ULONG(node->connections.size());
    return Answer(lpReturnCode, 0);
  }
  HRESULT MDCGetServiceList(_CLIENT_DISK_INFO* Buffer, ULONG Size, ULONG* Count, ULONG* lpReturnCode) override {
    Log(Bound(), "IDiskServicesMgr.MDCGetServiceList(" + Arg(Size) + ")");
    Node* node = nullptr;
    if (HRESULT hr; Prologue("MDCGetServiceList", lpReturnCode, &node, &hr)) return hr;
    return List(node->connections, Buffer, Size, Count, lpReturnCode);
  }
  HRESULT MDSSetClusterName(const WCHAR*, ULONG*) override { return NotServed("IDiskServicesMgr.MDSSetClusterName"); }
  HRESULT MDSGetClusterName(WCHAR* ClusterName, ULONG* StringLen, ULONG* lpReturnCode) override {
    Log(Bound(), "IDiskServicesMgr.MDSGetClusterName()");
    Node* node = nullptr;
    if (HRESULT hr; Prologue("MDSGetClusterName", lpReturnCode, &node, &hr)) return hr;
    // The 25 stands for 24 characters and a terminator. The length is checked before the name, so
    // a short buffer is told the size needed even when the node has no cluster name set. A null
    // StringLen skips the check.
    if (StringLen != nullptr && *StringLen < 25) {
      *StringLen = 25;
      return Answer(lpReturnCode, kMoreData, S_OK);
    }
    if (node->served_cluster.empty()) return Answer(lpReturnCode, 0xE001000B, S_OK);
    // Cutting the text to 24 in a field of 25 leaves the last character zero, so the result is
    // terminated however long the stored name is.
    Copy(ClusterName, 25, node->served_cluster.substr(0, 24));
    return Answer(lpReturnCode, 0);
  }
  // Serves the disk (the number, or the disk whose partition has the letter) as an available served disk.
  HRESULT MDSStartService(UCHAR DriveLetter, ULONG DiskNumber, const WCHAR* ServiceName, UCHAR*, ULONG, ULONG Flags,
                          ULONG* lpReturnCode) override {
    // A missing letter is logged as a dash, which keeps a zero character out of the log text.
    Log(Bound(), "IDiskServicesMgr.MDSStartService(" + std::string(1, DriveLetter ? char(DriveLetter) : '-') + ", " +
                     Arg(DiskNumber) + ", " + Arg(ServiceName) + ", " + Hex(Flags) + ")");
    Node* node = nullptr;
    if (HRESULT hr; Prologue("MDSStartService", lpReturnCode, &node, &hr)) return hr;
    if (ServiceName == nullptr || ServiceName[0] == 0) return Answer(lpReturnCode, 0xE001000A, S_OK);
    // A given letter overrides the number passed in. The number is reset to 0 first, and 0 after
    // the search means that no partition carries the letter.
    if (DriveLetter != 0) {
      DiskNumber = 0;
      for (const auto& [number, parts] : node->partitions) {
        for (const auto& p : parts) {
          if (p.DriveLetter == DriveLetter) DiskNumber = number;
        }
      }
      if (DiskNumber == 0) return Answer(lpReturnCode, 0xE0010007, S_OK);
    }
    // Two refusals are checked before anything is stored: the name is already in the node's list,
    // or the disk number has a record with flag 0x04. For a single record the name is tested
    // first, so a disk that clashes both ways gets the name's status.
    for (const auto& d : node->disks) {
      if (zhk::EqualNoCase(Field(d.ServiceName, 24), ServiceName)) return Answer(lpReturnCode, 0xE0010011, S_OK);
      if (d.DiskNumber == DiskNumber && (d.Flags & 0x04) != 0) return Answer(lpReturnCode, 0xE0010003, S_OK);
    }
    _DISK_INFO d{};
    d.DiskNumber = DiskNumber;
    // The base value contains 0x04, the flag that the check above and MDSStopService test, so a
    // disk started here cannot be started again under another name and can be stopped. On a
    // cluster node the result is 0x0D | 0x40 = 0x4D.
    d.Flags = 0x0D | (node->cluster.empty() ? 0 : 0x40);
    Copy(d.ServiceName, 24, Model::Upper(ServiceName).substr(0, 24));
    node->disks.push_back(d);
    return Answer(lpReturnCode, 0);
  }
  HRESULT MDSStopService(ULONG DiskNumber, const WCHAR* ServiceName, ULONG Flags, ULONG* lpReturnCode) override {
    Log(Bound(), "IDiskServicesMgr.MDSStopService(" + Arg(DiskNumber) + ", " + Arg(ServiceName) + ", " + Arg(Flags) + ")");
    Node* node = nullptr;
    if (HRESULT hr; Prologue("MDSStopService", lpReturnCode, &node, &hr)) return hr;
    for (auto it = node->disks.begin(); it != node->disks.end(); ++it) {
      bool match = ServiceName != nullptr ? zhk::EqualNoCase(Field(it->ServiceName, 24), ServiceName)
                                          : it->DiskNumber == DiskNumber;
      // Records without 0x04 are passed over and the search goes on. The method returns right
      // after the erase, because the iterator is no longer valid then.
      if (match && (it->Flags & 0x04) != 0) {
        node->disks.erase(it);
        return Answer(lpReturnCode, 0);
      }
    }
    // On a cluster a served disk is its resource: stopping one that serves nowhere deletes it.
    for (auto it = g_model.resources.begin(); ServiceName != nullptr && !node->cluster.empty() && it != g_model.resources.end(); ++it) {
      // Both the name and the type must match, so another kind of resource with the same name is
      // kept. The loop's condition shuts out stops by number and nodes outside a cluster.
      if (zhk::EqualNoCase(Field(it->ResourceName, 129), ServiceName) &&
          zhk::EqualNoCase(Field(it->ResourceType, 129), u"ZHK Served Disk")) {
        g_model.resources.erase(it);
        return Answer(lpReturnCode, 0);
      }
    }
    return Answer(lpReturnCode, kNotServed, S_OK);
  }
  HRESULT MDSWaitForChangeNotification(ULONG, ULONG*) override { return NotServed("IDiskServicesMgr.MDSWaitForChangeNotification"); }
  HRESULT MDSCompleteChangeNotification(ULONG*) override { return NotServed("IDiskServicesMgr.MDSCompleteChangeNotification"); }
  HRESULT MDSEnableClientNode(const WCHAR* ClientName, ULONG* lpReturnCode) override {
    Log(Bound(), "IDiskServicesMgr.MDSEnableClientNode(" + Arg(ClientName) + ")");
    Node* node = nullptr;
    if (HRESULT hr; Prologue("MDSEnableClientNode", lpReturnCode, &node, &hr)) return hr;
    if (ClientName == nullptr || ClientName[0] == 0) return Answer(lpReturnCode, 0xE0010008, S_OK);
    std::u16string name = Model::Upper(ClientName);
    // Enabling a client that is already listed succeeds without adding it twice. Names are stored
    // folded, and MDSDisableClientNode compares with the folded name, so names a test puts into
    // the model should be folded too.
    if (std::find(node->clients.begin(), node->clients.end(), name) == node->clients.end()) node->clients.push_back(name);
    return Answer(lpReturnCode, 0);
  }
  HRESULT MDSDisableClientNode(const WCHAR* ClientName, ULONG* lpReturnCode) override {
    Log(Bound(), "IDiskServicesMgr.MDSDisableClientNode(" + Arg(ClientName) + ")");
    Node* node = nullptr;
    if (HRESULT hr; Prologue("MDSDisableClientNode", lpReturnCode, &node, &hr)) return hr;
    auto it = std::find(node->clients.begin(), node->clients.end(), Model::Upper(ClientName != nullptr ? ClientName : u""));
    if (it == node->clients.end()) return Answer(lpReturnCode, 0xE0010002, S_OK);
    node->clients.erase(it);
    // Counts how often the list went from one client to none. Disabling a name that is not listed
    // returns earlier and does not count.
    if (node->clients.empty()) ++node->emptied;
    return Answer(lpReturnCode, 0);
  }
  // Stores the table (a record whose size is not 16 answers 13 and stores nothing).
  HRESULT MDCSetSubnetInformation(KELOSUBNETINFORMATION* pSI, ULONG TableLength, ULONG* lpReturnCode) override {
    Log(Bound(), "IDiskServicesMgr.MDCSetSubnetInformation(" + Arg(TableLength) + ")");
    Node* node = nullptr;
    if (HRESULT hr; Prologue("MDCSetSubnetInformation", lpReturnCode, &node, &hr)) return hr;
    if (TableLength != 0 && pSI == nullptr) return Answer(lpReturnCode, 87, S_OK);
    // The records are copied and checked as a whole before the node is changed, so one bad record
    // leaves the old table in place. A length of 0 gives an empty table and so clears the stored
    // one.
    std::vector<KELOSUBNETINFORMATION> table(pSI, pSI + TableLength);
    for (const auto& r : table) {
      if (r.dwSize != sizeof(KELOSUBNETINFORMATION)) return Answer(lpReturnCode, 13, S_OK);
    }
    node->subnets = table;
    return Answer(lpReturnCode, 0);
  }
  HRESULT MDCGetScannedSubnetInformation(KELOSUBNETINFORMATION* pSI, ULONG TableLength, ULONG* EntryCount,
                                         ULONG* lpReturnCode) override {
    Log(Bound(), "IDiskServicesMgr.MDCGetScannedSubnetInformation(" + Arg(TableLength) + ")");
    Node* node = nullptr;
    if (HRESULT hr; Prologue("MDCGetScannedSubnetInformation", lpReturnCode, &node, &hr)) return hr;
    // As the adapter scan: without a table only the count, with status 234.
    if (pSI == nullptr) {
      if (EntryCount != nullptr) *EntryCount = ULONG(node->scanned.size());
      return Answer(lpReturnCode, kMoreData, S_OK);
    }
    return List(node->scanned, pSI, TableLength, EntryCount, lpReturnCode);
  }
  HRESULT MDCAssignDriveLetter(ULONG, WCHAR, ULONG, ULONG*) override { return NotServed("IDiskServicesMgr.MDCAssignDriveLetter"); }
  // Connects the disk as the node's next disk number with the node's mount_drive_map; on a cluster member the
  // number is not written (as the cluster path of the real object).
  HRESULT MDCMountService(const WCHAR* Cluster, const WCHAR* Service, const WCHAR*, ULONG Flags, ULONG* DiskNumber,
                          ULONG* lpReturnCode) override {
    Log(Bound(), "IDiskServicesMgr.MDCMountService(" + Arg(Cluster) + ", " + Arg(Service) + ", " + Arg(Flags) + ")");
    Node* node = nullptr;
    if (HRESULT hr; Prologue("MDCMountService", lpReturnCode, &node, &hr)) return hr;
    if (Cluster == nullptr || Service == nullptr) return Answer(lpReturnCode, kInvalidParameter, S_OK);
    // The same cluster and service can be connected once. The refusal comes before
    // next_disk_number is used, so a refused mount does not use up a number.
    for (const auto& c : node->connections) {
      if (zhk::EqualNoCase(Field(c.ClusterName, 24), Cluster) && zhk::EqualNoCase(Field(c.ServiceName, 24), Service)) {
        return Answer(lpReturnCode, 0xC0000038, S_OK);
      }
    }
    _CLIENT_DISK_INFO c{};
    Copy(c.ClusterName, 24, Model::Upper(Cluster).substr(0, 24));
    Copy(c.ServiceName, 24, Model::Upper(Service).substr(0, 24));
    // With next_disk_number at 5, this connection gets 5 and the next mount gets 6.
    // MDCDismountService does not give numbers back, so mounting a disk again yields a new one.
    c.DiskNumber = node->next_disk_number++;
    c.State = 3;
    c.DriveMap = node->mount_drive_map;
    node->connections.push_back(c);
    // On a cluster member the number is still kept in the connection, so a caller can read it
    // through MDCGetServiceInfo or MDCGetServiceList.
    if (node->cluster.empty() && DiskNumber != nullptr) *DiskNumber = c.DiskNumber;
    return Answer(lpReturnCode, 0);
  }
  HRESULT MDCSetServiceFlags(const WCHAR*, const WCHAR*, ULONG, ULONG*) override { return NotServed("IDiskServicesMgr.MDCSetServiceFlags"); }
  HRESULT MDCDismountService(const WCHAR* Cluster, const WCHAR* Service, ULONG Flags, ULONG* lpReturnCode) override {
    Log(Bound(), "IDiskServicesMgr.MDCDismountService(" + Arg(Cluster) + ", " + Arg(Service) + ", " + Arg(Flags) + ")");
    Node* node = nullptr;
    if (HRESULT hr; Prologue("MDCDismountService", lpReturnCode, &node, &hr)) return hr;
    for (auto it = node->connections.begin(); it != node->connections.end(); ++it) {
      if (Cluster != nullptr && Service != nullptr && zhk::EqualNoCase(Field(it->ClusterName, 24), Cluster) &&
          zhk::EqualNoCase(Field(it->ServiceName, 24), Service)) {
        node->connections.erase(it);
        return Answer(lpReturnCode, 0);
      }
    }
    return Answer(lpReturnCode, kNoSuchDisk, S_OK);
  }
  HRESULT MDCOnline(const WCHAR*, const WCHAR*, ULONG*) override { return NotServed("IDiskServicesMgr.MDCOnline"); }
  HRESULT MDCOffline(const WCHAR*, const WCHAR*, ULONG*) override { return NotServed("IDiskServicesMgr.MDCOffline"); }
  HRESULT MDCGetDiskInformation(const WCHAR*, const WCHAR*, ULONG*, ULONG*, ULONG*, WCHAR*, ULONG*, ULONG*) override { return NotServed("IDiskServicesMgr.MDCGetDiskInformation"); }
  HRESULT MDCGetVolumeList(WCHAR*, ULONG, ULONG*) override { return NotServed("IDiskServicesMgr.MDCGetVolumeList"); }
  HRESULT MDCCheckOnlineStatus(const WCHAR*, const WCHAR*, ULONG*) override { return NotServed("IDiskServicesMgr.MDCCheckOnlineStatus"); }
  HRESULT MDCAddDisk(const WCHAR*, const WCHAR*, const WCHAR*, ULONG*) override { return NotServed("IDiskServicesMgr.MDCAddDisk"); }
  HRESULT MDCRemoveDisk(const WCHAR*, const WCHAR*, ULONG*) override { return NotServed("IDiskServicesMgr.MDCRemoveDisk"); }
  HRESULT MDCEditDisk(const WCHAR*, const WCHAR*, const WCHAR*, const WCHAR*, const WCHAR*, ULONG*) override { return NotServed("IDiskServicesMgr.MDCEditDisk"); }

  // ---- IQuilletMgr: not modelled ----
  HRESULT MQlAddStorageUnits(const WCHAR*, storageinfo*, ULONG, ULONG*) override { return NotServed("IQuilletMgr.MQlAddStorageUnits"); }
  HRESULT MQlCreatePool(WCHAR*, const WCHAR*, storageinfo*, ULONG, ULONG, ULONG, ULONG*) override { return NotServed("IQuilletMgr.MQlCreatePool"); }
  HRESULT MQlCreatePrimaryDisk(const WCHAR*, const WCHAR*, LONGLONG, ULONG, ULONG*) override { return NotServed("IQuilletMgr.MQlCreatePrimaryDisk"); }
  HRESULT MQlCreateSnapshot(const WCHAR*, const WCHAR*, const WCHAR*, ULONG, ULONG*) override { return NotServed("IQuilletMgr.MQlCreateSnapshot"); }
  HRESULT MQlDeleteDisk(const WCHAR*, const WCHAR*, ULONG*) override { return NotServed("IQuilletMgr.MQlDeleteDisk"); }
  HRESULT MQlDeletePool(const WCHAR*, ULONG, ULONG*) override { return NotServed("IQuilletMgr.MQlDeletePool"); }
  HRESULT MQlFormatPrimaryDisk(const WCHAR*, const WCHAR*, const WCHAR*, ULONG, ULONG*) override { return NotServed("IQuilletMgr.MQlFormatPrimaryDisk"); }
  HRESULT MQlGetAllResourceInfo(const WCHAR*, _qlgetresource*, ULONG, ULONG*, ULONG*) override { return NotServed("IQuilletMgr.MQlGetAllResourceInfo"); }
  HRESULT MQlGetAvailableStorageUnits(const WCHAR*, storageinfo*, ULONG, ULONG*, ULONG, ULONG*) override { return NotServed("IQuilletMgr.MQlGetAvailableStorageUnits"); }
  HRESULT MQlGetGUIDbyUnit(const WCHAR*, storageinfo*, ULONG*) override { return NotServed("IQuilletMgr.MQlGetGUIDbyUnit"); }
  HRESULT MQlGetPoolStats(const WCHAR*, _qlgetpoolstats*, ULONG*) override { return NotServed("IQuilletMgr.MQlGetPoolStats"); }
  HRESULT MQlGetResourceInfo(const WCHAR*, ULONG, const WCHAR*, _qlgetresource*, ULONG*) override { return NotServed("IQuilletMgr.MQlGetResourceInfo"); }
  HRESULT MQlGetUnitByGUID(const WCHAR*, storageinfo*, ULONG*) override { return NotServed("IQuilletMgr.MQlGetUnitByGUID"); }
  HRESULT MQlListResource(const WCHAR*, const WCHAR*, ULONG, _qlresourcename*, ULONG, ULONG*, ULONG*) override { return NotServed("IQuilletMgr.MQlListResource"); }
  HRESULT MQlMapDriveLetter(const WCHAR*, const WCHAR*, const WCHAR*, ULONG, ULONG*) override { return NotServed("IQuilletMgr.MQlMapDriveLetter"); }
  HRESULT MQlQueryNameSpace(const WCHAR* ResourceName, _qlresourcename* lpPool, _qlresourcename* lpNode,
                            ULONG* lpReturnCode) override {
    Log(Bound(), "IQuilletMgr.MQlQueryNameSpace(" + Arg(ResourceName) + ")");
    if (lpReturnCode == nullptr) return E_UNEXPECTED;
    if (ResourceName == nullptr || lpPool == nullptr || lpNode == nullptr) return Answer(lpReturnCode, kInvalidParameter);
    if (const Fault* f = FaultOf(bound_, "MQlQueryNameSpace")) return Forced(lpReturnCode, f);
    // Unlike Current(), this tests only the connection flag, because the name space belongs to the
    // model as a whole and not to a node. The forced fault above comes first, so it fires on an
    // unconnected object too if set for the wildcard.
    if (!connected_) return Answer(lpReturnCode, kNotConnected);
    auto it = g_model.name_space.find(Model::Upper(ResourceName));
    // The failing status is the answer itself.
    if (it == g_model.name_space.end()) return HRESULT(*lpReturnCode = kNameUnknown);
    Copy(lpPool->Name, 33, it->second.first);
    Copy(lpNode->Name, 33, it->second.second);
    return Answer(lpReturnCode, 0);
  }
  HRESULT MQlQueryByDrive(WCHAR, _qlresourcename*, ULONG*) override { return NotServed("IQuilletMgr.MQlQueryByDrive"); }
  HRESULT MQlReleaseStorageUnit(storageinfo*, ULONG, ULONG*) override { return NotServed("IQuilletMgr.MQlReleaseStorageUnit"); }
  HRESULT MQlRemoveStorageUnits(const WCHAR*, storageinfo*, ULONG, ULONG*) override { return NotServed("IQuilletMgr.MQlRemoveStorageUnits"); }
  HRESULT MQlReserveStorageUnit(storageinfo*, ULONG, ULONG*) override { return NotServed("IQuilletMgr.MQlReserveStorageUnit"); }
  HRESULT MQlUnmapDriveLetter(const WCHAR*, const WCHAR*, const WCHAR*, ULONG, ULONG*) override { return NotServed("IQuilletMgr.MQlUnmapDriveLetter"); }
  HRESULT MQlWriteGuidOnDisk(const WCHAR*, GUID, ULONG, ULONG*) override { return NotServed("IQuilletMgr.MQlWriteGuidOnDisk"); }

 private:
  // Private, so outside code cannot delete the object or put one on the stack; it ends through
  // Release, which also settles the live count and the module lock.
  ~Durivivozu() = default;

  // The dash is for log lines of an unconnected object. Fault lookups use bound_ itself, so a
  // fault keyed by the dash would not be found.
  std::u16string Bound() const { return connected_ ? bound_ : u"-"; }
  // Adds a line such as "#1 NODEA IDurivivozu.MVyrDisconnect()" and then runs the test's hook. The
  // disk-services methods log before Prologue looks up faults and the node, so a hook that changes
  // the model affects the very call that triggered it.
  void Log(const std::u16string& node, const std::string& call) {
    g_model.log.push_back("#" + std::to_string(id_) + " " + zhk::ToUtf8(node) + " " + call);
    if (g_model.during_call) g_model.during_call(g_model.log.back());
  }
  // A fault for the exact node wins over one for "*". While spare is above 0, a lookup uses one up
  // and lets the call through: with spare 2 the first two calls work and the third fails. The
  // fault then stays in force, so a method must look it up just once per call.
  static const Fault* FaultOf(const std::u16string& node, const std::string& method) {
    auto it = g_model.faults.find({node, method});
    if (it == g_model.faults.end()) it = g_model.faults.find({u"*", method});
    if (it == g_model.faults.end()) return nullptr;
    if (it->second.spare > 0) {
      --it->second.spare;
      return nullptr;
    }
    return &it->second;
  }
  // The node is looked up anew on each call, so one removed from the model after the connect
  // counts as not connected. The pointer leads into g_model, and changes made through it are
  // lasting. The down mark is not tested here, only when connecting.
  Node* Current() {
    if (!connected_) return nullptr;
    auto it = g_model.nodes.find(bound_);
    return it == g_model.nodes.end() ? nullptr : &it->second;
  }
  // Status 0 answers S_OK, any other `failed`.
  static HRESULT Answer(ULONG* rc, ULONG status, HRESULT failed = E_UNEXPECTED) {
    if (rc == nullptr) return E_UNEXPECTED;
    *rc = status;
    return status == 0 ? S_OK : failed;
  }
  // Status and hr come from the fault independently, so a test can pair S_OK with a nonzero status
  // or the reverse.
  static HRESULT Forced(ULONG* rc, const Fault* f) {
    if (rc != nullptr) *rc = f->status;
    return f->hr;
  }
  // The common start of a disk-services method: a forced fault, then the connection. True when the
  // method ends with *hr.
  bool Prologue(const std::string& method, ULONG* rc, Node** node, HRESULT* hr) {
    if (rc == nullptr) {
      *hr = E_UNEXPECTED;
      return true;
    }
    // Faults come before the connection check, so a wildcard fault also hits an object that is not
    // connected. With raise set, the exception leaves the calling method and the return code is
    // not written.
    if (const Fault* f = FaultOf(bound_, method)) {
      if (f->raise) throw std::runtime_error(method + ": the remote call failed");
      *rc = f->status;
      *hr = f->hr;
      return true;
    }
    *node = Current();
    if (*node == nullptr) {
      *rc = kNotConnected;
      *hr = E_UNEXPECTED;
      return true;
    }
    return false;
  }
  template <typename T>
  static HRESULT List(const std::vector<T>& items, T* out, ULONG room, ULONG* count, ULONG* rc) {
    if (count != nullptr) *count = ULONG(items.size());
    if (room < items.size()) {
      *rc = kMoreData;
      return S_OK;
    }
    for (std::size_t i = 0; i < items.size(); ++i) out[i] = items[i];
    *rc = 0;
    return S_OK;
  }
  // The call is still logged, with its arguments shown as three dots, so a test can see that it
  // was attempted. The caller's return code is not written; E_NOTIMPL is the whole answer.
  HRESULT NotServed(const char* method) {
    Log(Bound(), std::string(method) + "(...)");
    return E_NOTIMPL;
  }

  const int id_;
  // Starts at 1 for the reference that Create holds while it queries the requested interface.
  ULONG refs_ = 1;
  bool connected_ = false;
  std::u16string bound_;
};

// Ties the class id to Create. DllGetClassObject hands this table to the shared COM helper to find
// the class.
const zhk::com::ClassEntry kClasses[] = {{CLSID_Durivivozu, &Durivivozu::Create}};

zhk::com::ServerRegistration Registration() {
  zhk::com::ServerRegistration r;
  zhk::com::ClassRegistration c;
  c.clsid = CLSID_Durivivozu;
  c.description = u"Durivivozu stand-in";
  c.threading_model = u"Apartment";
  // The address of a function in this module tells ModulePath which binary to register, whatever
  // program has loaded it.
  c.module_path = zhk::com::ModulePath(reinterpret_cast<const void*>(&Registration));
  r.classes.push_back(c);
  return r;
}

}  // namespace

// Gives a test the same model that this module's objects use. The module owns it, so the pointer
// must not be freed or used after the module is unloaded.
ZHK_COM_EXPORT Model* DurivivozuDoubleModel() { return &g_model; }
ZHK_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
  return zhk::com::GetClassObject(kClasses, clsid, riid, object);
}
// Each live object holds a module lock from its constructor until its last Release, and this
// answer rests on those locks.
ZHK_COM_EXPORT HRESULT DllCanUnloadNow() { return zhk::com::ModuleCanUnloadNow(); }
ZHK_COM_EXPORT HRESULT DllRegisterServer() { return zhk::com::RegisterServer(Registration()); }
ZHK_COM_EXPORT HRESULT DllUnregisterServer() { return zhk::com::UnregisterServer(Registration()); }
