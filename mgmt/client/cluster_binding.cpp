/*
 * Passes cluster API calls on to clusapi.dll, which is loaded at the first call that needs it, so
 * a program runs on machines without the library too. Each wrapper goes through Forward, which
 * asks Api() for the function table in force and answers the function's fixed failure value when
 * there is none. The table list in cluster_api_table.h drives both the resolving and those failure
 * values. All state sits in one Module: a mutex guards loading and unloading, while calls on a
 * bound table take no lock.
 */
#include "client/cluster_binding.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <type_traits>

#include "base/winerror.h"
#include "win32/errors.h"
#include "win32/module.h"

namespace zhk::clusbind {
namespace {

// `library` and `bound` are separate states: the library can be loaded while a function is still
// missing, and then the table is not used.
struct Module {
  std::mutex mu;               // the loader's
  HMODULE library = nullptr;   // under mu
  bool unload_registered = false;  // under mu
  std::atomic<bool> bound{false};
  ClusterApi api;              // written under mu while unbound; read once bound
  std::atomic<const ClusterApi*> stand_in{nullptr};
};

// Constant-initialised and never destroyed (its destructor is trivial), so the wrappers work at any
// point of start-up and exit; and it lives in the module that carries this binding, so unloading that
// module leaves nothing behind.
static_assert(std::is_trivially_destructible_v<Module>);
// constinit makes the build fail if this ever needed code at start-up, which would let a wrapper
// called from another static's constructor see it unready.
constinit Module g_module;

Module& State() { return g_module; }

// Writes the slot even when the name is missing, so a failed lookup leaves null there and not an
// older pointer.
template <class F>
bool Resolve(HMODULE library, const char* name, F* out) {
  *out = reinterpret_cast<F>(GetProcAddress(library, name));
  return *out != nullptr;
}

// The table calls go to: a test's, else the library's once bound, else null (fallback).
const ClusterApi* Api() {
  Module& m = State();
  // Looked at first, so that with a test's table set the real library is never loaded. The acquire
  // pairs with the release in SetClusterApi and makes the table's contents visible along with its
  // address.
  if (const ClusterApi* s = m.stand_in.load(std::memory_order_acquire)) return s;
  // Once bound, this is a single atomic read without the lock; seeing true guarantees that the
  // whole table is seen as well. A failed load is not remembered, so each later call tries again.
  if (m.bound.load(std::memory_order_acquire) || LoadClusterApi()) return &m.api;
  return nullptr;
}

// Picks the function by member pointer and takes the result type from it. The fallback is
// converted to that type: nullptr becomes a handle, and ERROR_BADKEY becomes a LONG for
// ClusterRegOpenKey and a DWORD for ClusterRegSetValue.
template <class F, class Fallback, class... A>
auto Forward(F ClusterApi::*member, Fallback fallback, A... args) -> decltype((std::declval<F>())(args...)) {
  using R = decltype((std::declval<F>())(args...));
  // The table is fetched once, so the null check and the call below use the same one even if a
  // test swaps it in between.
  const ClusterApi* api = Api();
  // A test's table may leave functions null; those answer as if there were no library. On this
  // path no output parameter is written, so callers must look at the result first.
  if (!api || !(api->*member)) return R(fallback);
  return (api->*member)(args...);
}

// Makes one constant per row: X(OpenCluster, nullptr) becomes kFallbackOpenCluster = nullptr. A
// failure value is thus changed in the table alone, and a wrapper for a function without a row
// does not compile.
#define ZHK_CLUSBIND_FALLBACK(name, fallback) constexpr auto kFallback##name = fallback;
ZHK_CLUSTER_API_FUNCTIONS(ZHK_CLUSBIND_FALLBACK)
#undef ZHK_CLUSBIND_FALLBACK

}  // namespace

// Binds all functions or none. Threads arriving together wait on the mutex, and all but the first
// find the work done.
BOOL LoadClusterApi() {
  Module& m = State();
  std::lock_guard<std::mutex> lock(m.mu);
  // Relaxed is enough here, because the mutex already orders this read after the store that set
  // it.
  if (m.bound.load(std::memory_order_relaxed)) return TRUE;
  // A library kept from an attempt that failed at a missing function is reused, so a retry does
  // not load it a second time and one FreeLibrary still balances it.
  if (!m.library) {
    m.library = LoadLibraryW(u"clusapi.dll");
    if (!m.library) return zhk::win32::Fail(ERROR_DLL_NOT_FOUND);
  }
// Expands to one check per table row, in table order. The first missing name ends the load with
// `bound` still false, so the slots filled up to then are not used.
#define ZHK_CLUSBIND_RESOLVE(name, fallback) \
  if (!Resolve(m.library, #name, &m.api.name)) return zhk::win32::Fail(ERROR_DLL_NOT_FOUND);
  ZHK_CLUSTER_API_FUNCTIONS(ZHK_CLUSBIND_RESOLVE)
#undef ZHK_CLUSBIND_RESOLVE
  Resolve(m.library, "ClusterRegCreateValueIfAbsent", &m.api.ClusterRegCreateValueIfAbsent);  // optional
  // Has to come after the last slot is written, the optional one included: from here on other
  // threads read the table without the lock.
  m.bound.store(true, std::memory_order_release);
  // The flag survives an unload, so loading again does not register the exit handler twice.
  if (!m.unload_registered) {
    m.unload_registered = true;
    std::atexit(UnloadClusterApi);
  }
  return TRUE;
}

// Returns the binding to its unloaded state but leaves a test's table in place. It is not final:
// the next wrapper call loads the library again.
void UnloadClusterApi() {
  Module& m = State();
  std::lock_guard<std::mutex> lock(m.mu);
  // Cleared before the library goes, so a call starting now takes the slow path and waits for the
  // lock instead of picking up the old table.
  m.bound.store(false, std::memory_order_release);
  if (m.library) {
    FreeLibrary(m.library);
    m.library = nullptr;
  }
  // The slots point into the freed library, so they are emptied with it.
  m.api = ClusterApi{};
}

// Null before the first load and after an unload. A handle alone does not mean that calls get
// through: it is also there when a function could not be resolved.
HMODULE ClusterApiLibrary() {
  Module& m = State();
  std::lock_guard<std::mutex> lock(m.mu);
  return m.library;
}

// Stores only the address, so the table must outlive its use; null switches back to the library.
void SetClusterApi(const ClusterApi* api) { State().stand_in.store(api, std::memory_order_release); }

// ---- the wrappers, in the loader's order ----

HCLUSTER OpenCluster(const WCHAR* cluster_name) {
  // Null here is what tells a caller without the library that there is no cluster to talk to.
  return Forward(&ClusterApi::OpenCluster, kFallbackOpenCluster, cluster_name);
}
BOOL CloseCluster(HCLUSTER cluster) { return Forward(&ClusterApi::CloseCluster, kFallbackCloseCluster, cluster); }
HGROUP CreateClusterGroup(HCLUSTER cluster, const WCHAR* group_name) {
  return Forward(&ClusterApi::CreateClusterGroup, kFallbackCreateClusterGroup, cluster, group_name);
}
DWORD MoveClusterGroup(HGROUP group, HNODE node) {
  return Forward(&ClusterApi::MoveClusterGroup, kFallbackMoveClusterGroup, group, node);
}
BOOL CloseClusterGroup(HGROUP group) {
  return Forward(&ClusterApi::CloseClusterGroup, kFallbackCloseClusterGroup, group);
}
DWORD DeleteClusterGroup(HGROUP group) {
  return Forward(&ClusterApi::DeleteClusterGroup, kFallbackDeleteClusterGroup, group);
}
BOOL CloseClusterResource(HRESOURCE resource) {
  return Forward(&ClusterApi::CloseClusterResource, kFallbackCloseClusterResource, resource);
}
DWORD OnlineClusterResource(HRESOURCE resource) {
  return Forward(&ClusterApi::OnlineClusterResource, kFallbackOnlineClusterResource, resource);
}
CLUSTER_RESOURCE_STATE GetClusterResourceState(HRESOURCE resource, WCHAR* node_name, DWORD* cch_node_name,
                                               WCHAR* group_name, DWORD* cch_group_name) {
  // Without the library the state reads as ClusterResourceFailed, and neither name buffer nor its
  // length is touched.
  return Forward(&ClusterApi::GetClusterResourceState, kFallbackGetClusterResourceState, resource, node_name,
                 cch_node_name, group_name, cch_group_name);
}
HCHANGE CreateClusterNotifyPort(HCHANGE change, HCLUSTER cluster, DWORD filter, DWORD_PTR notify_key) {
  return Forward(&ClusterApi::CreateClusterNotifyPort, kFallbackCreateClusterNotifyPort, change, cluster, filter,
                 notify_key);
}
DWORD GetClusterNotify(HCHANGE change, DWORD_PTR* notify_key, DWORD* filter_type, WCHAR* name, DWORD* cch_name,
                       DWORD timeout_ms) {
  return Forward(&ClusterApi::GetClusterNotify, kFallbackGetClusterNotify, change, notify_key, filter_type, name,
                 cch_name, timeout_ms);
}
// A port whose close raises counts as not closed.
BOOL CloseClusterNotifyPort(HCHANGE change) {
  try {
    // This is the one wrapper that catches; an exception raised inside any other cluster call
    // passes through to its caller.
    return Forward(&ClusterApi::CloseClusterNotifyPort, kFallbackCloseClusterNotifyPort, change);
  } catch (...) {
    return zhk::win32::Fail(ERROR_INVALID_HANDLE);
  }
}
HRESOURCE CreateClusterResource(HGROUP group, const WCHAR* resource_name, const WCHAR* type_name, DWORD flags) {
  return Forward(&ClusterApi::CreateClusterResource, kFallbackCreateClusterResource, group, resource_name,
                 type_name, flags);
}
HRESOURCE OpenClusterResource(HCLUSTER cluster, const WCHAR* resource_name) {
  return Forward(&ClusterApi::OpenClusterResource, kFallbackOpenClusterResource, cluster, resource_name);
}
HGROUP OpenClusterGroup(HCLUSTER cluster, const WCHAR* group_name) {
  return Forward(&ClusterApi::OpenClusterGroup, kFallbackOpenClusterGroup, cluster, group_name);
}
CLUSTER_GROUP_STATE GetClusterGroupState(HGROUP group, WCHAR* node_name, DWORD* cch_node_name) {
  return Forward(&ClusterApi::GetClusterGroupState, kFallbackGetClusterGroupState, group, node_name, cch_node_name);
}
DWORD ClusterGroupEnum(HGROUPENUM e, DWORD index, DWORD* type, WCHAR* name, DWORD* cch_name) {
  // The fallback is the normal end of a listing, so a loop over the index stops at once as if the
  // group were empty.
  return Forward(&ClusterApi::ClusterGroupEnum, kFallbackClusterGroupEnum, e, index, type, name, cch_name);
}
HGROUPENUM ClusterGroupOpenEnum(HGROUP group, DWORD type) {
  return Forward(&ClusterApi::ClusterGroupOpenEnum, kFallbackClusterGroupOpenEnum, group, type);
}
DWORD ClusterGroupCloseEnum(HGROUPENUM e) {
  return Forward(&ClusterApi::ClusterGroupCloseEnum, kFallbackClusterGroupCloseEnum, e);
}
DWORD AddClusterResourceDependency(HRESOURCE resource, HRESOURCE depends_on) {
  return Forward(&ClusterApi::AddClusterResourceDependency, kFallbackAddClusterResourceDependency, resource,
                 depends_on);
}
DWORD OfflineClusterResource(HRESOURCE resource) {
  return Forward(&ClusterApi::OfflineClusterResource, kFallbackOfflineClusterResource, resource);
}
DWORD ClusterResourceCloseEnum(HRESENUM e) {
  return Forward(&ClusterApi::ClusterResourceCloseEnum, kFallbackClusterResourceCloseEnum, e);
}
BOOL CloseClusterNode(HNODE node) { return Forward(&ClusterApi::CloseClusterNode, kFallbackCloseClusterNode, node); }
DWORD RemoveClusterResourceNode(HRESOURCE resource, HNODE node) {
  return Forward(&ClusterApi::RemoveClusterResourceNode, kFallbackRemoveClusterResourceNode, resource, node);
}
DWORD AddClusterResourceNode(HRESOURCE resource, HNODE node) {
  return Forward(&ClusterApi::AddClusterResourceNode, kFallbackAddClusterResourceNode, resource, node);
}
HNODE OpenClusterNode(HCLUSTER cluster, const WCHAR* node_name) {
  return Forward(&ClusterApi::OpenClusterNode, kFallbackOpenClusterNode, cluster, node_name);
}
DWORD ClusterResourceEnum(HRESENUM e, DWORD index, DWORD* type, WCHAR* name, DWORD* cch_name) {
  return Forward(&ClusterApi::ClusterResourceEnum, kFallbackClusterResourceEnum, e, index, type, name, cch_name);
}
HRESENUM ClusterResourceOpenEnum(HRESOURCE resource, DWORD type) {
  return Forward(&ClusterApi::ClusterResourceOpenEnum, kFallbackClusterResourceOpenEnum, resource, type);
}
DWORD DeleteClusterResource(HRESOURCE resource) {
  return Forward(&ClusterApi::DeleteClusterResource, kFallbackDeleteClusterResource, resource);
}
DWORD RemoveClusterResourceDependency(HRESOURCE resource, HRESOURCE depends_on) {
  return Forward(&ClusterApi::RemoveClusterResourceDependency, kFallbackRemoveClusterResourceDependency, resource,
                 depends_on);
}
DWORD OfflineClusterGroup(HGROUP group) {
  return Forward(&ClusterApi::OfflineClusterGroup, kFallbackOfflineClusterGroup, group);
}
DWORD OnlineClusterGroup(HGROUP group, HNODE node) {
  return Forward(&ClusterApi::OnlineClusterGroup, kFallbackOnlineClusterGroup, group, node);
}
HKEY GetClusterResourceKey(HRESOURCE resource, REGSAM desired) {
  return Forward(&ClusterApi::GetClusterResourceKey, kFallbackGetClusterResourceKey, resource, desired);
}
DWORD ClusterRegSetValue(HKEY key, const WCHAR* value_name, DWORD type, const BYTE* data, DWORD cb_data) {
  return Forward(&ClusterApi::ClusterRegSetValue, kFallbackClusterRegSetValue, key, value_name, type, data, cb_data);
}
LONG ClusterRegCloseKey(HKEY key) { return Forward(&ClusterApi::ClusterRegCloseKey, kFallbackClusterRegCloseKey, key); }
LONG ClusterRegOpenKey(HKEY key, const WCHAR* subkey, REGSAM desired, PHKEY result) {
  return Forward(&ClusterApi::ClusterRegOpenKey, kFallbackClusterRegOpenKey, key, subkey, desired, result);
}
HCLUSENUM ClusterOpenEnum(HCLUSTER cluster, DWORD type) {
  return Forward(&ClusterApi::ClusterOpenEnum, kFallbackClusterOpenEnum, cluster, type);
}
DWORD ClusterCloseEnum(HCLUSENUM e) { return Forward(&ClusterApi::ClusterCloseEnum, kFallbackClusterCloseEnum, e); }
DWORD ClusterEnum(HCLUSENUM e, DWORD index, DWORD* type, WCHAR* name, DWORD* cch_name) {
  // A stopping point for loops as above: without the library a cluster has no members rather than
  // an error to handle.
  return Forward(&ClusterApi::ClusterEnum, kFallbackClusterEnum, e, index, type, name, cch_name);
}
DWORD GetClusterInformation(HCLUSTER cluster, WCHAR* name, DWORD* cch_name, LPCLUSTERVERSIONINFO info) {
  return Forward(&ClusterApi::GetClusterInformation, kFallbackGetClusterInformation, cluster, name, cch_name, info);
}
CLUSTER_NODE_STATE GetClusterNodeState(HNODE node) {
  // With no library every node reads as down, so a caller cannot tell that case from a node that
  // really is.
  return Forward(&ClusterApi::GetClusterNodeState, kFallbackGetClusterNodeState, node);
}
DWORD ClusterResourceControl(HRESOURCE resource, HNODE node, DWORD control_code, void* in_buffer, DWORD in_size,
                             void* out_buffer, DWORD out_size, DWORD* bytes_returned) {
  // The fallback is ERROR_MORE_DATA whatever out_size is, and bytes_returned keeps the caller's
  // value, so it must not be taken as the size to allocate.
  return Forward(&ClusterApi::ClusterResourceControl, kFallbackClusterResourceControl, resource, node, control_code,
                 in_buffer, in_size, out_buffer, out_size, bytes_returned);
}
HKEY GetClusterKey(HCLUSTER cluster, REGSAM desired) {
  return Forward(&ClusterApi::GetClusterKey, kFallbackGetClusterKey, cluster, desired);
}
LONG ClusterRegCreateKey(HKEY key, const WCHAR* subkey, DWORD options, REGSAM desired, SECURITY_ATTRIBUTES* security,
                         PHKEY result, DWORD* disposition) {
  return Forward(&ClusterApi::ClusterRegCreateKey, kFallbackClusterRegCreateKey, key, subkey, options, desired,
                 security, result, disposition);
}
LONG ClusterRegQueryValue(HKEY key, const WCHAR* value_name, DWORD* type, BYTE* data, DWORD* cb_data) {
  return Forward(&ClusterApi::ClusterRegQueryValue, kFallbackClusterRegQueryValue, key, value_name, type, data,
                 cb_data);
}
DWORD ClusterRegEnumValue(HKEY key, DWORD index, WCHAR* value_name, DWORD* cch_value_name, DWORD* type, BYTE* data,
                          DWORD* cb_data) {
  return Forward(&ClusterApi::ClusterRegEnumValue, kFallbackClusterRegEnumValue, key, index, value_name,
                 cch_value_name, type, data, cb_data);
}
LONG ClusterRegDeleteValue(HKEY key, const WCHAR* value_name) {
  return Forward(&ClusterApi::ClusterRegDeleteValue, kFallbackClusterRegDeleteValue, key, value_name);
}

// Written out instead of using Forward because its function is optional and has no table row. It
// keeps two cases apart that Forward would merge: no library, answered like the other registry
// calls, and a library that lacks this function.
DWORD ClusterRegCreateValueIfAbsent(HKEY key, const WCHAR* value_name, DWORD type, const BYTE* data, DWORD cb_data) {
  const ClusterApi* api = Api();
  if (!api) return ERROR_BADKEY;
  // A distinct status, so a caller can choose another way to set the value when only this function
  // is absent.
  if (!api->ClusterRegCreateValueIfAbsent) return ERROR_PROC_NOT_FOUND;
  return api->ClusterRegCreateValueIfAbsent(key, value_name, type, data, cb_data);
}

}  // namespace zhk::clusbind
