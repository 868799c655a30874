/*
 * Forwards five cluster calls through a table of function pointers. Each wrapper asks Functions()
 * for the table: the override when one is set, otherwise the table cached in the process-wide
 * Binding, which is filled on first need. Without a table, the wrapper returns its fixed failure
 * value.
 */
#include "shotsched/cluster_binding.h"

#include <cstdlib>
#include <mutex>

#include "base/winerror.h"
#include "win32/errors.h"
#include "win32/module.h"

namespace zhk::shotsched {
namespace {

struct Binding {
  // May be set while `bound` is false, when a function was not found; the next call then repeats
  // only the lookups.
  HMODULE library = nullptr;
  bool bound = false;
  ClusterFunctions functions{};
  // Borrowed, so the caller's table has to outlive its use here.
  const ClusterFunctions* override = nullptr;
};

Binding& State() {
  static Binding binding;
  return binding;
}

void Unload() {
  Binding& b = State();
  // Cleared so that the cached pointers are not handed out once the library is freed.
  b.bound = false;
  if (b.library) {
    FreeLibrary(b.library);
    b.library = nullptr;
  }
}

template <typename F>
bool Resolve(HMODULE library, const char* name, F* out) {
  FARPROC p = GetProcAddress(library, name);
  *out = reinterpret_cast<F>(p);
  return p != nullptr;
}

// The functions in use: a test's double, else the library's, bound on first use. NULL without them.
const ClusterFunctions* Functions() {
  Binding& b = State();
  if (b.override) return b.override;
  if (b.bound) return &b.functions;
  if (!b.library) {
    b.library = LoadLibraryW(u"clusapi.dll");
    if (!b.library) return nullptr;
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(Unload); });
  }
  // Filled aside and copied only when all five lookups succeed, so a missing function never leaves
  // a partly filled table in use.
  ClusterFunctions f{};
  if (!Resolve(b.library, "OpenCluster", &f.openCluster) || !Resolve(b.library, "CloseCluster", &f.closeCluster) ||
      !Resolve(b.library, "ClusterOpenEnum", &f.openEnum) || !Resolve(b.library, "ClusterEnum", &f.enumerate) ||
      !Resolve(b.library, "ClusterCloseEnum", &f.closeEnum)) {
    SetLastError(ERROR_DLL_NOT_FOUND);  // the library stays loaded
    return nullptr;
  }
  b.functions = f;
  b.bound = true;
  return &b.functions;
}

}  // namespace

void SetClusterFunctions(const ClusterFunctions* functions) { State().override = functions; }

HCLUSTER OpenCluster(const WCHAR* cluster_name) {
  const ClusterFunctions* f = Functions();
  return f ? f->openCluster(cluster_name) : nullptr;
}

BOOL CloseCluster(HCLUSTER cluster) {
  const ClusterFunctions* f = Functions();
  return f ? f->closeCluster(cluster) : FALSE;
}

HCLUSENUM ClusterOpenEnum(HCLUSTER cluster, DWORD type) {
  const ClusterFunctions* f = Functions();
  return f ? f->openEnum(cluster, type) : nullptr;
}

DWORD ClusterEnum(HCLUSENUM e, DWORD index, DWORD* type, WCHAR* name, DWORD* cch) {
  const ClusterFunctions* f = Functions();
  // This failure value reads as the normal end, so a loop over `index` stops.
  return f ? f->enumerate(e, index, type, name, cch) : DWORD(ERROR_NO_MORE_ITEMS);
}

DWORD ClusterCloseEnum(HCLUSENUM e) {
  const ClusterFunctions* f = Functions();
  return f ? f->closeEnum(e) : DWORD(ERROR_INVALID_FUNCTION);
}

}  // namespace zhk::shotsched
