// The management object's stand-in for the console tests: the class Durivivozu of a module that a
// test node's registry names. It connects, disconnects and answers its configuration as the test sets
// through DurivivozuDouble(); every other method answers E_NOTIMPL.
#include <cstring>

#include "client/vyrmgrc.h"
#include "com/server.h"
#include "snapshot/tests/durivivozu_double.h"

namespace {

// Serves a COM class whose objects share this one state with the test that loaded the module.
// DllGetClassObject leads through kClasses to Create, and each object made there counts itself,
// its connects and its disconnects here. The test reaches the same state through the exported
// DurivivozuDouble, sets the failures and answers it wants beforehand and reads the counters
// afterwards. Only the reference count and the connected flag belong to the single object.
DurivivozuDoubleState g_state;

class Durivivozu final : public IDurivivozu, public IQuilletMgr, public IDiskServicesMgr {
 public:
  // The module lock and the live count taken here are given back in Release when the last
  // reference goes, so the two places must change together.
  Durivivozu() {
    zhk::com::LockModule();
    ++g_state.objects_live;
  }
  // The object is born with one reference, QueryInterface adds the caller's, and the Release after
  // it drops the first. If riid is unknown, that Release destroys the object and the caller gets
  // E_NOINTERFACE with a null pointer.
  static HRESULT Create(IUnknown* outer, REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // The failure is played before an object exists, so objects_live and the module lock stay as
    // they were.
    if (g_state.fail_create) return E_OUTOFMEMORY;
    auto* d = new Durivivozu;
    HRESULT hr = d->QueryInterface(riid, object);
    d->Release();
    return hr;
  }
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    // IUnknown is answered with the same base pointer whichever interface is asked, as COM
    // compares these pointers to tell whether two interfaces belong to one object.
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
    // The count is copied to a local because refs_ is gone after the delete, yet the result is
    // still returned.
    ULONG left = --refs_;
    if (left == 0) {
      --g_state.objects_live;
      delete this;
      // The unlock comes after the delete, so the module counts as in use until the object's
      // destructor has run.
      zhk::com::UnlockModule();
    }
    return left;
  }

  HRESULT MVyrConnect(const WCHAR* NodeName, LONG* IsClusterMember, ULONG, ULONG* lpReturnCode) override {
    // Attempts are counted before the outcome is known, so failed connects are included and
    // connects can exceed disconnects without a connection being left open.
    ++g_state.connects;
    std::size_t n = 0;
    if (NodeName != nullptr) {
      // Copies at most one character less than the buffer holds, leaving room for the terminator:
      // with room for 4, "ALPHA" would be kept as "ALP". A null name is recorded as an empty one.
      for (; NodeName[n] != 0 && n + 1 < std::size(g_state.last_node); ++n) g_state.last_node[n] = NodeName[n];
    }
    g_state.last_node[n] = 0;
    // A countdown rather than a switch: set to 2, the next two connects across all objects fail
    // and the third succeeds. A failure gives both an error HRESULT and the status the test chose,
    // and leaves IsClusterMember and connected_ untouched.
    if (g_state.fail_connects > 0) {
      --g_state.fail_connects;
      *lpReturnCode = g_state.connect_status;
      return E_UNEXPECTED;
    }
    *IsClusterMember = 0;
    *lpReturnCode = 0;
    connected_ = true;
    return S_OK;
  }
  HRESULT MVyrDisconnect(ULONG* lpReturnCode) override {
    // Only a disconnect that ends a connection counts. A second one in a row, or one after a
    // failed connect, still answers success but leaves the counter alone, so a test can match
    // disconnects with successful connects.
    if (connected_) ++g_state.disconnects;
    connected_ = false;
    *lpReturnCode = 0;
    return S_OK;
  }
  // Answers whether or not the object is connected, with the value the test has set at the time of
  // the call.
  HRESULT MDCGetConfiguration(ULONG* lpConfiguration, ULONG* lpReturnCode) override {
    *lpConfiguration = g_state.configuration;
    *lpReturnCode = 0;
    return S_OK;
  }
  // IDurivivozu.
  HRESULT MVyrGetAvailableDrives(const WCHAR*, ULONG*, ULONG, ULONG*) override { return E_NOTIMPL; }
  // The E_NOTIMPL methods write none of their out parameters, the return code included, so a
  // caller has only the HRESULT to go by. A method that a test comes to need must fill its return
  // code as the three above do.
  HRESULT MVyrGetClusterInfo(_qlresourcename*, _qlresourcename*, ULONG, ULONG*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MVyrGetClusterNodeState(const WCHAR*, LONG*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MVyrGetErrorString(ULONG, WCHAR*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT MVyrGetLocalNode(_qlresourcename*, ULONG*) override { return E_NOTIMPL; }
  // IQuilletMgr.
  HRESULT MQlAddStorageUnits(const WCHAR*, storageinfo*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT MQlCreatePool(WCHAR*, const WCHAR*, storageinfo*, ULONG, ULONG, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT MQlCreatePrimaryDisk(const WCHAR*, const WCHAR*, LONGLONG, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT MQlCreateSnapshot(const WCHAR*, const WCHAR*, const WCHAR*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT MQlDeleteDisk(const WCHAR*, const WCHAR*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MQlDeletePool(const WCHAR*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT MQlFormatPrimaryDisk(const WCHAR*, const WCHAR*, const WCHAR*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT MQlGetAllResourceInfo(const WCHAR*, _qlgetresource*, ULONG, ULONG*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MQlGetAvailableStorageUnits(const WCHAR*, storageinfo*, ULONG, ULONG*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT MQlGetGUIDbyUnit(const WCHAR*, storageinfo*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MQlGetPoolStats(const WCHAR*, _qlgetpoolstats*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MQlGetResourceInfo(const WCHAR*, ULONG, const WCHAR*, _qlgetresource*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MQlGetUnitByGUID(const WCHAR*, storageinfo*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MQlListResource(const WCHAR*, const WCHAR*, ULONG, _qlresourcename*, ULONG, ULONG*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MQlMapDriveLetter(const WCHAR*, const WCHAR*, const WCHAR*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT MQlQueryNameSpace(const WCHAR*, _qlresourcename*, _qlresourcename*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MQlQueryByDrive(WCHAR, _qlresourcename*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MQlReleaseStorageUnit(storageinfo*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT MQlRemoveStorageUnits(const WCHAR*, storageinfo*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT MQlReserveStorageUnit(storageinfo*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT MQlUnmapDriveLetter(const WCHAR*, const WCHAR*, const WCHAR*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT MQlWriteGuidOnDisk(const WCHAR*, GUID, ULONG, ULONG*) override { return E_NOTIMPL; }
  // IDiskServicesMgr.
  HRESULT MDSSetClusterName(const WCHAR*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDSGetClusterName(WCHAR*, ULONG*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDSGetDiskCount(ULONG*, ULONG*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDSGetPartitionCount(ULONG, ULONG*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDSStartService(UCHAR, ULONG, const WCHAR*, UCHAR*, ULONG, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDSStopService(ULONG, const WCHAR*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDSGetDiskStatus(_DISK_INFO*, ULONG, ULONG*, ULONG*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDSGetServiceStatus(const WCHAR*, _DISK_INFO*, ULONG*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDSGetPartitionStatus(ULONG, _PART_INFO*, ULONG, ULONG*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDSWaitForChangeNotification(ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDSCompleteChangeNotification(ULONG*) override { return E_NOTIMPL; }
  HRESULT MDSEnableClientNode(const WCHAR*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDSDisableClientNode(const WCHAR*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDSGetEnabledClientCount(ULONG*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDSListEnabledClientNodes(_CLIENT_INFO*, ULONG, ULONG*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDCGetSubnetInformation(KELOSUBNETINFORMATION*, ULONG, ULONG*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDCSetSubnetInformation(KELOSUBNETINFORMATION*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDCGetScannedSubnetInformation(KELOSUBNETINFORMATION*, ULONG, ULONG*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDCAssignDriveLetter(ULONG, WCHAR, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDCMountService(const WCHAR*, const WCHAR*, const WCHAR*, ULONG, ULONG*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDCSetServiceFlags(const WCHAR*, const WCHAR*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDCGetServiceInfo(const WCHAR*, const WCHAR*, _CLIENT_DISK_INFO*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDCDismountService(const WCHAR*, const WCHAR*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDCGetServiceCount(ULONG*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDCGetServiceList(_CLIENT_DISK_INFO*, ULONG, ULONG*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDCOnline(const WCHAR*, const WCHAR*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDCOffline(const WCHAR*, const WCHAR*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDCGetDiskInformation(const WCHAR*, const WCHAR*, ULONG*, ULONG*, ULONG*, WCHAR*, ULONG*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDCGetVolumeList(WCHAR*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDCCheckOnlineStatus(const WCHAR*, const WCHAR*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDCAddDisk(const WCHAR*, const WCHAR*, const WCHAR*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDCRemoveDisk(const WCHAR*, const WCHAR*, ULONG*) override { return E_NOTIMPL; }
  HRESULT MDCEditDisk(const WCHAR*, const WCHAR*, const WCHAR*, const WCHAR*, const WCHAR*, ULONG*) override { return E_NOTIMPL; }

 private:
  // Private, so that an object can end only through Release, which also keeps the live count and
  // the module lock right.
  ~Durivivozu() = default;
  // Starts at 1 for the creator's own reference, which Create gives up once QueryInterface has
  // run.
  ULONG refs_ = 1;
  // Kept per object, so one object's disconnect is not counted for a connection another one made.
  // Destroying a connected object adds nothing to disconnects.
  bool connected_ = false;
};

// The class ID here must match the one in Registration: this table makes the objects, while the
// registration leads COM to the module.
const zhk::com::ClassEntry kClasses[] = {{CLSID_Durivivozu, &Durivivozu::Create}};

// Registering and unregistering both build their data here, so what is removed is described
// exactly as what was entered.
zhk::com::ServerRegistration Registration() {
  zhk::com::ServerRegistration r;
  zhk::com::ClassRegistration c;
  c.clsid = CLSID_Durivivozu;
  c.description = u"Durivivozu stand-in";
  c.threading_model = u"Apartment";
  // The address of a function inside this module identifies the module, so its path need not be
  // written down here.
  c.module_path = zhk::com::ModulePath(reinterpret_cast<const void*>(&Registration));
  r.classes.push_back(c);
  return r;
}

}  // namespace

// The pointer is to static storage: the caller must not free it, and it is good only while the
// module stays loaded.
ZHK_COM_EXPORT DurivivozuDoubleState* DurivivozuDouble() { return &g_state; }
ZHK_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
  return zhk::com::GetClassObject(kClasses, clsid, riid, object);
}
// The answer depends on the locks the objects take in their constructor and return in their last
// Release.
ZHK_COM_EXPORT HRESULT DllCanUnloadNow() { return zhk::com::ModuleCanUnloadNow(); }
ZHK_COM_EXPORT HRESULT DllRegisterServer() { return zhk::com::RegisterServer(Registration()); }
ZHK_COM_EXPORT HRESULT DllUnregisterServer() { return zhk::com::UnregisterServer(Registration()); }
