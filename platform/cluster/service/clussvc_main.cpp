// zhk-clussvc: the cluster service of a node, started by zhk-node as the automatic service "ClusSvc".
//
// It reads the node's "SYSTEM\CurrentControlSet\Services\ClusSvc\Parameters": "ClusterDatabase" (the
// cluster database's file, in a folder every node reaches) and "ClusterName", and serves until SIGTERM
// or SIGINT. Exit codes: 0 after a clean stop, 1 when it cannot start (what failed is printed).
#include <signal.h>

#include <cstdio>
#include <string>

#include "base/strings.h"
#include "cluster/service/cluster_service.h"
#include "registry/store.h"
#include "win32/sysinfo.h"

namespace {

constexpr char16_t kParametersKey[] = u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ClusSvc\\Parameters";

bool ReadString(zhk::registry::Store& store, zhk::registry::KeyId key, const char16_t* name, std::u16string* out) {
  zhk::registry::Value v;
  return store.GetValue(key, name, &v) == ERROR_SUCCESS && v.AsString(out) && !out->empty();
}

}  // namespace

int main() {
  using namespace zhk;
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before any thread starts: only sigwait sees them
  signal(SIGPIPE, SIG_IGN);

  std::string root = registry::NodeRoot();
  DWORD error = 0;
  auto store = registry::Store::Open(root + "/" + registry::kStoreFileName, {}, &error);
  if (!store) {
    std::fprintf(stderr, "zhk-clussvc: cannot open the registry of %s (error %u)\n", root.c_str(), error);
    return 1;
  }
  registry::KeyId params;
  std::u16string db_path, cluster_name;
  if (store->OpenKey(registry::kRegistryKey, kParametersKey, &params) != ERROR_SUCCESS ||
      !ReadString(*store, params, u"ClusterDatabase", &db_path) || !ReadString(*store, params, u"ClusterName", &cluster_name)) {
    std::fprintf(stderr, "zhk-clussvc: ClusSvc\\Parameters needs ClusterDatabase and ClusterName\n");
    return 1;
  }
  store.reset();
  WCHAR name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size)) {
    std::fprintf(stderr, "zhk-clussvc: cannot read the computer name\n");
    return 1;
  }
  auto db = cluster::OpenSqliteDatabase(ToUtf8(db_path), &error);
  if (!db) {
    std::fprintf(stderr, "zhk-clussvc: cannot open the cluster database %s (error %u)\n", ToUtf8(db_path).c_str(), error);
    return 1;
  }
  std::u16string actual;
  if (db->ClusterName(&actual) != ERROR_SUCCESS || !EqualNoCase(actual, cluster_name)) {
    std::fprintf(stderr, "zhk-clussvc: %s holds the cluster %s, not %s\n", ToUtf8(db_path).c_str(),
                 ToUtf8(actual).c_str(), ToUtf8(cluster_name).c_str());
    return 1;
  }
  cluster::ClusterService service(std::move(db), std::u16string(name, size), root);
  std::string why;
  if (DWORD e = service.Start(&why)) {
    std::fprintf(stderr, "zhk-clussvc: %s (error %u)\n", why.c_str(), e);
    return 1;
  }
  std::fprintf(stderr, "zhk-clussvc: node %s serves cluster %s\n", ToUtf8(service.node()).c_str(),
               ToUtf8(cluster_name).c_str());
  int sig = 0;
  sigwait(&stop_signals, &sig);
  std::fprintf(stderr, "zhk-clussvc: stopping\n");
  service.Stop();
  return 0;
}
