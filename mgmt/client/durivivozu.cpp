/*
 * Serves the COM object's methods through one node connection: check the arguments, pick the node,
 * make the remote call, then store its status in lpReturnCode and answer S_OK or E_UNEXPECTED.
 * MVyrConnect must have succeeded before a method that needs a node can work. Calls about a pool
 * go through CallOnPoolNode, which moves the binding to the node where the pool is active, and
 * calls with a node name through CallOnNode. Both put the binding back afterwards, because the
 * object's other methods share it and expect the node they were left with. Drive letters that
 * change on this computer are also announced to its running programs.
 */
#include "client/durivivozu.h"

#include <cstring>
#include <new>
#include <string>

#include "base/strings.h"
#include "base/winerror.h"
#include "client/cluster_binding.h"
#include "cluster/api/cluster_codes.h"
#include "com/server.h"
#include "idl/vyrmgr_client.h"
#include "ql_status.h"
#include "vyr_status.h"
#include "win32/devbroadcast.h"
#include "win32/netapi.h"

namespace vyrmgrc {
namespace {

namespace clus = zhk::clusbind;
using namespace zhk::vyrmgr;

// The HRESULT of a status, for methods that follow the common rule.
HRESULT Result(ULONG status) { return status == 0 ? S_OK : E_UNEXPECTED; }

// Ends a method with a status.
HRESULT Fail(ULONG* lpReturnCode, ULONG status) {
  *lpReturnCode = status;
  // Success ends here too: status 0 gives S_OK, which is how MVyrGetLocalNode finishes. The
  // pointer is written without a check, so callers test lpReturnCode for null first.
  return Result(status);
}

// A name argument that must be given and fit its field.
bool GoodName(const WCHAR* name) { return NameFits(name); }
// A name argument that may be null.
bool GoodOptionalName(const WCHAR* name) { return !name || NameFits(name); }

// This computer's name from the workstation information; false when it cannot be read.
bool LocalComputer(_qlresourcename* out) {
  LPBYTE buffer = nullptr;
  // A null server name asks this computer. The call allocates the buffer, which then has to go
  // back through NetApiBufferFree.
  if (NetWkstaGetInfo(nullptr, 100, &buffer) != NERR_Success || !buffer) return false;
  // The result is kept in a variable so that the buffer is freed whether or not the name could be
  // copied.
  bool ok = CopyName(out, reinterpret_cast<WKSTA_INFO_100*>(buffer)->wki100_computername);
  NetApiBufferFree(buffer);
  return ok;
}

// Tells running programs that the volume behind a drive letter arrived or left.
void BroadcastDriveLetter(const WCHAR* DriveString, WPARAM event) {
  // Only the first character counts. "e:" is raised to 'E', whose distance from 'A' is 4, so the
  // mask is 1 << 4 = 0x10.
  WCHAR letter = DriveString[0];
  if (letter >= u'a' && letter <= u'z') letter = WCHAR(letter - u'a' + u'A');
  // Anything but a letter, including the terminator of an empty string, ends here; the shift below
  // needs a distance of 0 to 25.
  if (letter < u'A' || letter > u'Z') return;
  BroadcastVolumes(1u << (letter - u'A'), event);
}

// An empty connection-point enumerator.
class EmptyConnectionPoints final : public IEnumConnectionPoints {
 public:
  // Each live enumerator holds one module lock, which its destructor gives back.
  EmptyConnectionPoints() { zhk::com::LockModule(); }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IEnumConnectionPoints) {
      *object = static_cast<IEnumConnectionPoints*>(this);
      // The pointer handed out carries its own reference, which the caller must release.
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return refs_.fetch_add(1) + 1; }
  ULONG Release() override {
    // The count is kept in a local because refs_ is gone once the object has deleted itself.
    ULONG left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }
  HRESULT Next(ULONG count, IConnectionPoint** points, ULONG* fetched) override {
    // By COM's rule the caller may leave out fetched only when it asks for a single item.
    if (!points || (count > 1 && !fetched)) return E_POINTER;
    if (fetched) *fetched = 0;
    // Asking for nothing is fully met and gives S_OK; asking for one or more gives S_FALSE with a
    // fetched count of 0.
    return count == 0 ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override { return count == 0 ? S_OK : S_FALSE; }
  HRESULT Reset() override { return S_OK; }
  HRESULT Clone(IEnumConnectionPoints** copy) override {
    // There is no position to copy, so a clone is simply a new enumerator. Its initial reference
    // becomes the caller's.
    if (!copy) return E_POINTER;
    *copy = new (std::nothrow) EmptyConnectionPoints;
    return *copy ? S_OK : E_OUTOFMEMORY;
  }

 private:
  // Private, so that the object can end only through Release and not by a delete from outside or
  // on the stack.
  ~EmptyConnectionPoints() { zhk::com::UnlockModule(); }
  // Starts at 1 for the creator, which is why a new enumerator is handed out without an AddRef.
  std::atomic<ULONG> refs_{1};
};

}  // namespace

// Sends WM_DEVICECHANGE for a set of drive letters, bit 0 being A and bit 25 being Z. An empty set
// sends nothing, so callers may pass the 0 that ConnectedLetters gives when there is no letter to
// announce.
void BroadcastVolumes(ULONG unit_mask, WPARAM event) {
  unit_mask &= 0x3FFFFFF;  // A to Z
  if (unit_mask == 0) return;
  DEV_BROADCAST_VOLUME volume{};
  volume.dbcv_size = sizeof volume;
  volume.dbcv_devicetype = DBT_DEVTYP_VOLUME;
  volume.dbcv_unitmask = unit_mask;
  volume.dbcv_flags = 0;
  // The call writes back who received the message, so the recipients must be in a variable.
  DWORD recipients = BSM_APPLICATIONS | BSM_ALLDESKTOPS;
  // The message is sent and not posted, so the local structure is still there while programs read
  // it. Hung programs are passed over, but one that responds is waited for, so this can take as
  // long as its handler does.
  BroadcastSystemMessageW(BSF_NOHANG | BSF_FORCEIFHUNG | BSF_NOTIMEOUTIFNOTHUNG, &recipients, WM_DEVICECHANGE, event,
                          reinterpret_cast<LPARAM>(&volume));
}

// ---- the object ---------------------------------------------------------------------------------------

CDurivivozu::CDurivivozu() { zhk::com::LockModule(); }
CDurivivozu::~CDurivivozu() {
  // The connection is closed while the module lock is still held; the unlock must stay last, since
  // the module's code may be unloaded after it.
  connection_.reset();
  zhk::com::UnlockModule();
}

HRESULT CDurivivozu::Create(IUnknown* outer, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* created = new (std::nothrow) CDurivivozu;
  if (!created) return E_OUTOFMEMORY;
  // A new object starts with the creator's reference. QueryInterface adds the caller's and the
  // Release below drops the creator's, so an unsupported interface id leaves none and the object
  // deletes itself.
  HRESULT hr = created->QueryInterface(riid, object);
  created->Release();
  return hr;
}

HRESULT CDurivivozu::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  // IUnknown is answered with the same base pointer every time, because COM clients compare
  // IUnknown pointers to tell whether two interfaces belong to one object. The casts matter: each
  // interface is a different base of the class with its own address.
  if (riid == IID_IUnknown || riid == IID_IDurivivozu || riid == IID_IDurivivozu2) {
    *object = static_cast<IDurivivozu2*>(this);
  } else if (riid == IID_IQuilletMgr) {
    *object = static_cast<IQuilletMgr*>(this);
  } else if (riid == IID_IDiskServicesMgr) {
    *object = static_cast<IDiskServicesMgr*>(this);
  } else if (riid == IID_IConnectionPointContainer) {
    *object = static_cast<IConnectionPointContainer*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CDurivivozu::AddRef() { return refs_.fetch_add(1) + 1; }

ULONG CDurivivozu::Release() {
  ULONG left = refs_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

// Offers a container with no connection points, in line with FindConnectionPoint, which refuses
// every id.
HRESULT CDurivivozu::EnumConnectionPoints(IEnumConnectionPoints** points) {
  if (!points) return E_POINTER;
  *points = new (std::nothrow) EmptyConnectionPoints;
  return *points ? S_OK : E_OUTOFMEMORY;
}

HRESULT CDurivivozu::FindConnectionPoint(REFIID, IConnectionPoint** point) {
  if (!point) return E_POINTER;
  *point = nullptr;
  return CONNECT_E_NOCONNECTION;
}

// ---- routing ------------------------------------------------------------------------------------------

template <class Call>
ULONG CDurivivozu::CallBound(Call call) {
  // The binding is fetched for each call, so it follows the latest SelectNode. A raised exception
  // comes back as its code, in the same form as a status from the node, and callers of CallBound
  // cannot tell the two apart. The connection must exist.
  handle_t binding = connection_->GetBinding();
  return RpcExceptionGuard([&] { return call(binding); });
}

// Runs call on the node where the pool is active, then after, then returns to the node bound
// before. Outside a cluster the target stays the bound node. The after step has to come before the
// binding is restored: with N1 bound and the pool active on N2, IsLocalNode must answer for N2,
// where the change was made.
template <class Call, class After>
ULONG CDurivivozu::CallOnPoolNode(const WCHAR* PoolName, Call call, After after) {
  _qlresourcename saved{};
  connection_->GetBoundNodeName(&saved);
  _qlresourcename target = saved;
  // A pool whose owner cannot be found is addressed on the bound node (the lookup leaves it there).
  if (connection_->IsClusterMember()) connection_->GetPoolActiveNode(PoolName, &target);
  connection_->SelectNode(target.Name);
  ULONG status = CallBound(call);
  after(status, connection_->IsLocalNode());
  // Reached after a failed call as well, since CallBound turns a raised exception into a status.
  connection_->SelectNode(saved.Name);
  return status;
}

// Runs call on a named node, or on the bound one when NodeName is null, and then goes back. If the
// node cannot be selected, the call is not made and the selection's status is the result.
template <class Call>
ULONG CDurivivozu::CallOnNode(const WCHAR* NodeName, Call call) {
  _qlresourcename saved{};
  // Without the present name there would be nothing to return to, so the binding is not moved.
  if (connection_->GetBoundNodeName(&saved) != 0) return QL_BAD_PARAMETER;
  ULONG status = connection_->SelectNode(NodeName ? NodeName : saved.Name);
  if (status != 0) return status;
  status = CallBound(call);
  connection_->SelectNode(saved.Name);
  return status;
}

// ---- IDurivivozu --------------------------------------------------------------------------------------

HRESULT CDurivivozu::MVyrConnect(const WCHAR* NodeName, LONG* IsClusterMember, ULONG Flags, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  // A bad argument is refused before the present connection is touched, so that one stays usable.
  if (!IsClusterMember || !GoodOptionalName(NodeName)) return Fail(lpReturnCode, QL_BAD_PARAMETER);
  *lpReturnCode = 0;
  *IsClusterMember = 0;
  _qlresourcename name{};
  if (NodeName) {
    CopyName(&name, NodeName);
  } else if (!LocalComputer(&name)) {
    return Fail(lpReturnCode, QL_BAD_PARAMETER);
  }
  // From here on the old connection is gone, even if the new one fails: a failed connect leaves
  // the object disconnected.
  connection_.reset();
  std::unique_ptr<CNodeConnection> fresh(new (std::nothrow) CNodeConnection);
  if (!fresh) return Fail(lpReturnCode, QL_NO_MEMORY);
  ULONG status = fresh->Connect(name.Name, Flags, IsClusterMember);
  // Only a connection that succeeded is kept; a failed one is destroyed when fresh goes out of
  // scope.
  if (status == 0) connection_ = std::move(fresh);
  return Fail(lpReturnCode, status);
}

HRESULT CDurivivozu::MVyrDisconnect(ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  *lpReturnCode = 0;
  // Disconnecting without a connection is also a success.
  connection_.reset();
  return S_OK;
}

HRESULT CDurivivozu::MVyrGetAvailableDrives(const WCHAR* NodeName, ULONG* lpDriveMask, ULONG Flags,
                                            ULONG* lpReturnCode) {
  // A null mask pointer is treated like a null lpReturnCode: E_UNEXPECTED, with no status written.
  if (!lpReturnCode || !lpDriveMask) return E_UNEXPECTED;
  if (!connection_) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  if (!GoodOptionalName(NodeName)) return Fail(lpReturnCode, QL_BAD_PARAMETER);
  _qlresourcename saved{};
  if (connection_->GetBoundNodeName(&saved) != 0) return Fail(lpReturnCode, QL_BAD_PARAMETER);
  *lpDriveMask = 0x3FFFFFF;
  ULONG status = connection_->SelectNode(NodeName ? NodeName : saved.Name);
  if (status != 0) return Fail(lpReturnCode, status);
  // A node outside a cluster, or a call with nonzero Flags, asks just the selected node, whose
  // answer replaces the mask.
  if (!connection_->IsClusterMember() || Flags != 0) {
    status = CallBound([&](handle_t b) { return RpcVyrGetAvailableDrives(b, reinterpret_cast<LONG*>(lpDriveMask)); });
  } else {
    // Otherwise a letter counts only if every node of the cluster reports it, so the masks are
    // combined with AND, starting from all 26 letters. If one node gives 0x3FFFFF8 (D to Z) and
    // another 0x3FFFFF0 (E to Z), the result is 0x3FFFFF0.
    _qlresourcename nodes[kMaxClusterNodes] = {};
    ULONG count = 0;
    status = connection_->GetNodeNames(nodes, kMaxClusterNodes, &count);
    for (ULONG i = 0; status == 0 && i < count; ++i) {
      LONG state = -1;
      // One node that is not up ends the whole query, because its letters cannot be asked for. The
      // mask is meaningful only when the status is 0.
      if (connection_->GetNodeState(nodes[i].Name, &state) != 0 || state != ClusterNodeUp) {
        status = VYR_NODE_OFFLINE;
        break;
      }
      status = connection_->SelectNode(nodes[i].Name);
      if (status != 0) break;
      LONG mask = 0;
      status = CallBound([&](handle_t b) { return RpcVyrGetAvailableDrives(b, &mask); });
      if (status == 0) *lpDriveMask &= ULONG(mask);
    }
  }
  // The loop leaves the binding on the last node it visited, so each way out of it must pass
  // through here.
  connection_->SelectNode(saved.Name);
  return Fail(lpReturnCode, status);
}

HRESULT CDurivivozu::MVyrGetClusterInfo(_qlresourcename* lpClusterName, _qlresourcename* lpNodeNames,
                                        ULONG BufferCount, ULONG* lpEntryCount, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  // The name buffer may be null only together with a BufferCount of 0.
  if (!lpClusterName || !lpEntryCount || (!lpNodeNames && BufferCount != 0)) return Fail(lpReturnCode, QL_BAD_PARAMETER);
  if (!connection_) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  if (!connection_->IsClusterMember()) return Fail(lpReturnCode, QL_BAD_PARAMETER);
  ULONG status = connection_->GetClusterName(lpClusterName);
  if (status == 0) status = connection_->GetNodeNames(lpNodeNames, BufferCount, lpEntryCount);
  return Fail(lpReturnCode, status);
}

HRESULT CDurivivozu::MVyrGetClusterNodeState(const WCHAR* NodeName, LONG* lpNodeState, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  // Arguments are checked before the connection here, so a bad one is reported even when
  // disconnected; the IQuilletMgr methods below check the connection first.
  if (!lpNodeState || !GoodOptionalName(NodeName)) return Fail(lpReturnCode, QL_BAD_PARAMETER);
  if (!connection_) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  _qlresourcename bound{};
  connection_->GetBoundNodeName(&bound);
  return Fail(lpReturnCode, connection_->GetNodeState(NodeName ? NodeName : bound.Name, lpNodeState));
}

HRESULT CDurivivozu::MVyrGetErrorString(ULONG ErrorCode, WCHAR* pBuf, ULONG BufferCount, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  if (!pBuf) return Fail(lpReturnCode, QL_BAD_PARAMETER);
  if (!connection_) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  // The text comes from the bound node's service, so no error can be looked up without a
  // connection.
  return Fail(lpReturnCode, CallBound([&](handle_t b) {
                return RpcQlGetErrorString(b, LONG(ErrorCode), pBuf, LONG(BufferCount));
              }));
}

HRESULT CDurivivozu::MVyrGetLocalNode(_qlresourcename* lpNodeInfo, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  // The name is read from this computer itself, so this works before MVyrConnect.
  if (!lpNodeInfo || !LocalComputer(lpNodeInfo)) return Fail(lpReturnCode, QL_BAD_PARAMETER);
  return Fail(lpReturnCode, 0);
}

// Has no lpReturnCode, so the HRESULT carries the outcome. With ResourceName it looks for that one
// resource and ignores ResourceType; without it, it lists the cluster's resources, filtered by
// type if one is given. E_OUTOFMEMORY means the caller's buffer is too small, and lpEntryCount
// then tells the records needed.
HRESULT CDurivivozu::MVyrGetClusterResourceInfo(const WCHAR* ResourceName, const WCHAR* ResourceType,
                                                _CLUSTER_RESOURCE_INFO* lpResourceInfo, ULONG BufferCount,
                                                ULONG* lpEntryCount) {
  if (!lpEntryCount || (!lpResourceInfo && BufferCount != 0)) return E_POINTER;
  if (!connection_ || !connection_->IsClusterMember() || !connection_->GetClusterHandle()) return E_FAIL;
  *lpEntryCount = 0;
  HCLUSENUM e = clus::ClusterOpenEnum(connection_->GetClusterHandle(), CLUSTER_ENUM_RESOURCE);
  if (!e) return E_FAIL;
  HCLUSTER cluster = connection_->GetClusterHandle();
  // Fills one record from the cluster; false when the resource cannot be opened.
  auto fill = [&](const WCHAR* name, _CLUSTER_RESOURCE_INFO* info) {
    std::memset(info, 0, sizeof *info);
    zhk::WideCopy(info->ResourceName, std::size(info->ResourceName), name);
    HRESOURCE r = clus::OpenClusterResource(cluster, name);
    if (!r) return false;
    // These two sizes count characters, whereas ClusterResourceControl below takes bytes; its size
    // leaves out one WCHAR to keep room for a terminator.
    DWORD owner_room = std::size(info->OwnerNode);
    DWORD group_room = std::size(info->GroupName);
    // A state that cannot be read does not fail the record: the cluster API then returns
    // ClusterResourceStateUnknown.
    info->State = LONG(clus::GetClusterResourceState(r, info->OwnerNode, &owner_room, info->GroupName, &group_room));
    DWORD returned = 0;
    clus::ClusterResourceControl(r, nullptr, CLUSCTL_RESOURCE_GET_RESOURCE_TYPE, nullptr, 0, info->ResourceType,
                                 sizeof info->ResourceType - sizeof(WCHAR), &returned);
    // The strings are ended by force, so a cut or failed read cannot leave one running into the
    // next field.
    info->OwnerNode[std::size(info->OwnerNode) - 1] = 0;
    info->GroupName[std::size(info->GroupName) - 1] = 0;
    info->ResourceType[std::size(info->ResourceType) - 1] = 0;
    clus::CloseClusterResource(r);
    return true;
  };
  HRESULT hr = S_OK;
  ULONG count = 0;
  bool found = false;
  for (DWORD index = 0;; ++index) {
    WCHAR name[129] = {};
    // Set anew in each round because ClusterEnum overwrites it with the length of the name. The
    // array has one character more than is offered, so the name stays terminated. A name that does
    // not fit is an error and ends the search with E_FAIL.
    DWORD room = 128;
    DWORD type = 0;
    DWORD error = clus::ClusterEnum(e, index, &type, name, &room);
    if (error == ERROR_NO_MORE_ITEMS) break;
    if (error != ERROR_SUCCESS) {
      hr = E_FAIL;
      break;
    }
    if (ResourceName) {
      if (!zhk::EqualNoCase(name, ResourceName)) continue;
      found = true;
      *lpEntryCount = 1;
      // The count is already 1 here, so a caller without a buffer learns that the resource exists
      // and needs one record.
      if (BufferCount == 0) {
        hr = E_OUTOFMEMORY;
      } else if (!fill(name, &lpResourceInfo[0])) {
        hr = E_FAIL;
      }
      break;
    }
    // Filled in a local first, because the type is known only after the resource has been opened;
    // a record of another type or beyond the room never reaches the caller's buffer.
    _CLUSTER_RESOURCE_INFO info;
    if (!fill(name, &info)) {
      hr = E_FAIL;
      break;
    }
    if (ResourceType && !zhk::EqualNoCase(info.ResourceType, ResourceType)) continue;
    // Counting goes on when the buffer is full. With 5 matches and room for 3, three records are
    // copied, lpEntryCount becomes 5 and the result is E_OUTOFMEMORY.
    if (count < BufferCount) lpResourceInfo[count] = info;
    ++count;
  }
  // The loop leaves by break alone, never by return, so that the enumeration is closed on every
  // path.
  clus::ClusterCloseEnum(e);
  // In a listing, records may already have been copied when this fails, but lpEntryCount is still
  // 0.
  if (hr != S_OK) return hr;
  if (ResourceName) {
    // An absent name: count 0 and a zero-filled first record, when there is room for one.
    if (!found && lpResourceInfo && BufferCount != 0) std::memset(&lpResourceInfo[0], 0, sizeof lpResourceInfo[0]);
    return S_OK;
  }
  *lpEntryCount = count;
  return count > BufferCount ? E_OUTOFMEMORY : S_OK;
}

HRESULT CDurivivozu::MVyrRemapDrive(const WCHAR* NewDrive, const WCHAR* OldDrive, ULONG Flags, ULONG* lpReturnCode) {
  // Follows its own result rule: E_POINTER for a null lpReturnCode and E_FAIL for a missing drive.
  if (!lpReturnCode) return E_POINTER;
  *lpReturnCode = 0;
  if (!NewDrive || !OldDrive) {
    *lpReturnCode = QL_BAD_PARAMETER;
    return E_FAIL;
  }
  if (!connection_) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  *lpReturnCode = CallBound([&](handle_t b) { return RpcVyrRemapDrive(b, NewDrive, OldDrive, LONG(Flags)); });
  // Once the call has been made the result is S_OK whatever the node answered, so the caller must
  // read lpReturnCode.
  return S_OK;
}

// ---- IQuilletMgr: disks, drive letters and queries -----------------------------------------------------

namespace {
// The after step for pool calls that have nothing to do once the node has answered.
constexpr auto kNothingAfter = [](ULONG, bool) {};
}  // namespace

// The pool's name alone decides which node creates the disk. Flags is accepted but not sent.
HRESULT CDurivivozu::MQlCreatePrimaryDisk(const WCHAR* PoolName, const WCHAR* DiskName, LONGLONG DiskCapacity,
                                          ULONG /*Flags*/, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  if (!connection_) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  if (!GoodName(PoolName) || !GoodName(DiskName)) return Fail(lpReturnCode, QL_BAD_PARAMETER);
  return Fail(lpReturnCode, CallOnPoolNode(
                                PoolName,
                                [&](handle_t b) { return RpcQlCreatePrimaryDisk(b, PoolName, DiskName, DiskCapacity); },
                                kNothingAfter));
}

HRESULT CDurivivozu::MQlCreateSnapshot(const WCHAR* PoolName, const WCHAR* ParentName, const WCHAR* SnapshotName,
                                       ULONG Flags, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  if (!connection_) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  // Parent and snapshot share the one pool name, so a single node handles both.
  if (!GoodName(PoolName) || !GoodName(ParentName) || !GoodName(SnapshotName))
    return Fail(lpReturnCode, QL_BAD_PARAMETER);
  return Fail(lpReturnCode,
              CallOnPoolNode(
                  PoolName,
                  [&](handle_t b) { return RpcQlCreateSnapshot(b, PoolName, ParentName, SnapshotName, LONG(Flags)); },
                  kNothingAfter));
}

HRESULT CDurivivozu::MQlDeleteDisk(const WCHAR* PoolName, const WCHAR* DiskName, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  if (!connection_) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  if (!GoodName(PoolName) || !GoodName(DiskName)) return Fail(lpReturnCode, QL_BAD_PARAMETER);
  return Fail(lpReturnCode,
              CallOnPoolNode(PoolName, [&](handle_t b) { return RpcQlDeleteDisk(b, PoolName, DiskName); },
                             kNothingAfter));
}

HRESULT CDurivivozu::MQlFormatPrimaryDisk(const WCHAR* PoolName, const WCHAR* DiskName, const WCHAR* VolumeLabel,
                                          ULONG Flags, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  if (!connection_) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  if (!GoodName(PoolName) || !GoodName(DiskName)) return Fail(lpReturnCode, QL_BAD_PARAMETER);
  // Without a label the volume is labelled with the disk's name, less what a FAT label cannot hold
  // (the format would refuse the label, and with it the format that no one gave a label for).
  std::u16string label = VolumeLabel ? VolumeLabel : DiskName;
  if (!VolumeLabel && Flags == 1) {
    constexpr std::u16string_view kNotInFatLabels = u"*?.,;:/\\|+=<>[]\"";
    // A disk named "data.v1" formatted without a label and with Flags 1 is labelled "datav1". A
    // label the caller gave, or any other Flags value, goes through unchanged.
    std::erase_if(label, [&](char16_t c) { return kNotInFatLabels.find(c) != std::u16string_view::npos; });
  }
  return Fail(lpReturnCode,
              CallOnPoolNode(
                  PoolName,
                  [&](handle_t b) { return RpcQlFormatPrimaryDisk(b, PoolName, DiskName, label.c_str(), LONG(Flags)); },
                  kNothingAfter));
}

HRESULT CDurivivozu::MQlGetAllResourceInfo(const WCHAR* PoolName, _qlgetresource* lpGetResource, ULONG BufferCount,
                                           ULONG* lpEntryCount, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  if (!connection_) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  if (!GoodName(PoolName) || !lpEntryCount || (!lpGetResource && BufferCount != 0))
    return Fail(lpReturnCode, QL_BAD_PARAMETER);
  // Stands in for the buffer when the caller passes null just to learn the count; the call still
  // gets the address of a real record, with a BufferCount of 0.
  _qlgetresource none{};
  _qlgetresource* records = lpGetResource ? lpGetResource : &none;
  return Fail(lpReturnCode, CallOnPoolNode(
                                PoolName,
                                [&](handle_t b) {
                                  return RpcQlGetAllResourceInfo(b, PoolName, records, LONG(BufferCount),
                                                                 reinterpret_cast<LONG*>(lpEntryCount));
                                },
                                kNothingAfter));
}

// Addressed by node and not by pool. The structure is the call's only argument besides the
// binding, so it carries both the question and the answer.
HRESULT CDurivivozu::MQlGetGUIDbyUnit(const WCHAR* NodeName, storageinfo* lpStorageInfo, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  if (!connection_) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  if (!lpStorageInfo || !GoodOptionalName(NodeName)) return Fail(lpReturnCode, QL_BAD_PARAMETER);
  return Fail(lpReturnCode,
              CallOnNode(NodeName, [&](handle_t b) { return RpcQlGetGuidByUnit(b, lpStorageInfo); }));
}

HRESULT CDurivivozu::MQlGetPoolStats(const WCHAR* PoolName, _qlgetpoolstats* lpPoolStats, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  if (!connection_) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  if (!GoodName(PoolName) || !lpPoolStats) return Fail(lpReturnCode, QL_BAD_PARAMETER);
  return Fail(lpReturnCode,
              CallOnPoolNode(PoolName, [&](handle_t b) { return RpcQlGetPoolStats(b, PoolName, lpPoolStats); },
                             kNothingAfter));
}

HRESULT CDurivivozu::MQlGetResourceInfo(const WCHAR* PoolName, ULONG Type, const WCHAR* GetMyInfoName,
                                        _qlgetresource* lpGetResource, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  if (!connection_) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  if (!GoodName(PoolName) || !GoodName(GetMyInfoName) || !lpGetResource) return Fail(lpReturnCode, QL_BAD_PARAMETER);
  return Fail(lpReturnCode, CallOnPoolNode(
                                PoolName,
                                [&](handle_t b) {
                                  // Type is not checked here; the node's service judges it.
                                  return RpcQlGetResourceInfo(b, PoolName, LONG(Type), GetMyInfoName, lpGetResource);
                                },
                                kNothingAfter));
}

HRESULT CDurivivozu::MQlGetUnitByGUID(const WCHAR* NodeName, storageinfo* lpStorageInfo, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  if (!connection_) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  if (!lpStorageInfo || !GoodOptionalName(NodeName)) return Fail(lpReturnCode, QL_BAD_PARAMETER);
  return Fail(lpReturnCode,
              CallOnNode(NodeName, [&](handle_t b) { return RpcQlGetUnitByGuid(b, lpStorageInfo); }));
}

HRESULT CDurivivozu::MQlListResource(const WCHAR* NodeName, const WCHAR* PoolName, ULONG Type,
                                     _qlresourcename* lpQlResourceName, ULONG BufferCount, ULONG* lpEntryCount,
                                     ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  if (!connection_) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  // PoolName may be left out only for Type 2. A name that is given must fit its field in either
  // case.
  if ((!lpQlResourceName && BufferCount != 0) || !lpEntryCount || (!PoolName && Type != 2) ||
      !GoodOptionalName(NodeName) || !GoodOptionalName(PoolName)) {
    return Fail(lpReturnCode, QL_BAD_PARAMETER);
  }
  _qlresourcename saved{};
  connection_->GetBoundNodeName(&saved);
  _qlresourcename target = saved;
  // A node named by the caller wins over the pool's active node. With neither, or outside a
  // cluster without NodeName, the bound node is asked.
  if (NodeName) {
    CopyName(&target, NodeName);
  } else if (PoolName && connection_->IsClusterMember()) {
    connection_->GetPoolActiveNode(PoolName, &target);
  }
  connection_->SelectNode(target.Name);
  ULONG status;
  if (BufferCount == 0) {
    // Counting only: a room of one name, and a success becomes "more room needed".
    _qlresourcename one{};
    status = CallBound([&](handle_t b) {
      return RpcQlListResource(b, PoolName, LONG(Type), &one, 1, reinterpret_cast<LONG*>(lpEntryCount));
    });
    // A counting call thus does not end in S_OK, even when the node has no names or just one: the
    // caller gets E_UNEXPECTED with QL_BUFFER_TOO_SMALL and reads lpEntryCount. Other failures
    // keep their own status.
    if (status == 0) status = QL_BUFFER_TOO_SMALL;
  } else {
    status = CallBound([&](handle_t b) {
      return RpcQlListResource(b, PoolName, LONG(Type), lpQlResourceName, LONG(BufferCount),
                               reinterpret_cast<LONG*>(lpEntryCount));
    });
  }
  connection_->SelectNode(saved.Name);
  return Fail(lpReturnCode, status);
}

// Shared by the map and unmap methods, which differ in the remote call, the string sent and the
// event announced.
HRESULT CDurivivozu::MapOrUnmap(bool map, const WCHAR* PoolName, const WCHAR* DriveString, const WCHAR* DiskName,
                                ULONG Flags, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  if (!connection_) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  if (!GoodName(PoolName) || !DriveString || DriveString[0] == 0 || !GoodName(DiskName))
    return Fail(lpReturnCode, QL_BAD_PARAMETER);
  // A map sends the letter and a colon only; an unmap the string as given.
  const WCHAR letter_colon[3] = {DriveString[0], u':', 0};
  // Given "E:\", a map sends "E:" and an unmap sends "E:\".
  const WCHAR* drive = map ? letter_colon : DriveString;
  ULONG status = CallOnPoolNode(
      PoolName,
      [&](handle_t b) {
        return map ? RpcQlMapDriveLetter(b, PoolName, drive, DiskName, LONG(Flags))
                   : RpcQlUnmapDriveLetter(b, PoolName, drive, DiskName, LONG(Flags));
      },
      [&](ULONG result, bool local) {
        // Only a change that happened, on this computer, is news to its programs.
        if (result == 0 && local) BroadcastDriveLetter(DriveString, map ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE);
      });
  return Fail(lpReturnCode, status);
}

HRESULT CDurivivozu::MQlMapDriveLetter(const WCHAR* PoolName, const WCHAR* DriveString, const WCHAR* DiskName,
                                       ULONG Flags, ULONG* lpReturnCode) {
  return MapOrUnmap(true, PoolName, DriveString, DiskName, Flags, lpReturnCode);
}

HRESULT CDurivivozu::MQlUnmapDriveLetter(const WCHAR* PoolName, const WCHAR* DriveString, const WCHAR* DiskName,
                                         ULONG Flags, ULONG* lpReturnCode) {
  return MapOrUnmap(false, PoolName, DriveString, DiskName, Flags, lpReturnCode);
}

HRESULT CDurivivozu::MQlQueryNameSpace(const WCHAR* ResourceName, _qlresourcename* lpPool, _qlresourcename* lpNode,
                                       ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  if (!connection_) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  if (!lpPool || !lpNode || !GoodName(ResourceName)) return Fail(lpReturnCode, QL_BAD_PARAMETER);
  // Both outputs are cleared first, so a failed query does not leave the caller's old names in
  // them.
  std::memset(lpPool, 0, sizeof *lpPool);
  std::memset(lpNode, 0, sizeof *lpNode);
  ULONG status = CallBound([&](handle_t b) { return RpcQlQueryNameSpace(b, ResourceName, lpPool); });
  *lpReturnCode = status;
  // A failure is returned as the status itself, not as E_UNEXPECTED as in the methods above;
  // MQlQueryByDrive does the same.
  if (status != 0) return HRESULT(status);
  // The name must be terminated before the lookup below reads it as a string.
  lpPool->Name[kNameRoom - 1] = 0;
  // The result of this lookup is not part of the outcome: once the pool is known the method
  // succeeds.
  connection_->GetPoolActiveNode(lpPool->Name, lpNode);
  return S_OK;
}

HRESULT CDurivivozu::MQlQueryByDrive(WCHAR wDrive, _qlresourcename* pNameOutResourceName, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  if (!connection_) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  if (!pNameOutResourceName) return Fail(lpReturnCode, QL_BAD_PARAMETER);
  std::memset(pNameOutResourceName, 0, sizeof *pNameOutResourceName);
  // The bound node is asked, with no move to a pool's node, since the pool is not known yet. The
  // letter is sent as given, without a change of case.
  ULONG status = CallBound([&](handle_t b) { return RpcQlQueryByDrive(b, wDrive, pNameOutResourceName); });
  *lpReturnCode = status;
  return HRESULT(status);
}

// UnitNumber is read by the node that gets the call, so NodeName decides which computer's disk is
// written; null means the bound node.
HRESULT CDurivivozu::MQlWriteGuidOnDisk(const WCHAR* NodeName, GUID guid, ULONG UnitNumber, ULONG* lpReturnCode) {
  if (!lpReturnCode) return E_UNEXPECTED;
  if (!connection_) return Fail(lpReturnCode, VYR_NOT_CONNECTED);
  if (!GoodOptionalName(NodeName)) return Fail(lpReturnCode, QL_BAD_PARAMETER);
  return Fail(lpReturnCode,
              CallOnNode(NodeName, [&](handle_t b) { return RpcQlWriteGuidOnDisk(b, guid, LONG(UnitNumber)); }));
}

}  // namespace vyrmgrc
