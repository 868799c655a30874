// zhk-clussvc: the cluster service of a node, started by zhk-node as the automatic service "ClusSvc".
//
// It reads the node's "SYSTEM\CurrentControlSet\Services\ClusSvc\Parameters": "ClusterDatabase" (where
// the cluster database lies: a file in a folder every node reaches, or etcd's client URLs, see
// cluster/db/open_database.h), "ClusterName" and, for etcd members that check their clients,
// "ClusterDatabaseTls" (the folder of the node's certificate), and serves until SIGTERM
// or SIGINT. It runs the resource monitor zhk-resmon found beside itself. A node that loses the
// cluster database terminates its resources and serves on, trying to renew its lease; once it can,
// its resources come back (a stop while the database is lost exits 1). Started by zhk-node it runs
// under the service control dispatcher and stops on the stop control (or SIGTERM); started by hand
// it runs in the foreground until SIGTERM or SIGINT. A cluster database that does not answer yet (etcd
// members that come up after the node, as after a power cut of the whole site) is tried again while the
// start is pending, for up to kDatabaseWaitMs; one that answers but refuses the node (not a member,
// evicted, another cluster) ends the start at once. Exit codes: 0 after a clean stop (or a stop asked
// for while it waited for the database), 1 when it cannot start (what failed is printed).
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/strings.h"
#include "base/usage.h"
#include "cluster/db/open_database.h"
#include "cluster/service/cluster_service.h"
#include "registry/store.h"
#include "win32/errors.h"
#include "win32/message.h"
#include "win32/services.h"
#include "win32/sysinfo.h"

namespace {

constexpr char16_t kParametersKey[] = u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ClusSvc\\Parameters";

bool ReadString(zhk::registry::Store& store, zhk::registry::KeyId key, const char16_t* name, std::u16string* out) {
  zhk::registry::Value v;
  return store.GetValue(key, name, &v) == ERROR_SUCCESS && v.AsString(out) && !out->empty();
}

// How long a start waits for a cluster database that does not answer, how often it asks again, and
// the time each pending report asks for (one try at etcd makes a few calls of up to 3 s each).
constexpr int kDatabaseWaitMs = 60000;
constexpr int kDatabaseRetryMs = 1000;
constexpr DWORD kDatabaseTryHintMs = 15000;

// Errors of a database that was not reached, or has no leader yet: asked again while the start waits.
bool DatabaseNotAnswering(DWORD e) { return e == ERROR_CONNECTION_REFUSED || e == ERROR_TIMEOUT || e == ERROR_BUSY; }

// What main reads from the node before the service starts.
struct Settings {
  std::string root;
  std::string admin_group;
  std::u16string db_path;
  std::u16string cluster_name;
  std::u16string node;
  zhk::cluster::DatabaseLocation location;
};
Settings g_settings;

std::unique_ptr<zhk::cluster::ClusterService> g_service;
SERVICE_STATUS_HANDLE g_status = nullptr;
std::mutex g_mu;
std::condition_variable g_cv;
bool g_stop = false;
int g_exit = 0;

void RequestStop() {
  {
    std::lock_guard lock(g_mu);
    g_stop = true;
  }
  g_cv.notify_all();
}

void Report(DWORD state, DWORD exit_code = 0, DWORD wait_hint = 0, DWORD check_point = 0) {
  if (!g_status) return;
  SERVICE_STATUS s{};
  s.dwCheckPoint = check_point;
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  s.dwWin32ExitCode = exit_code;
  s.dwWaitHint = wait_hint;
  SetServiceStatus(g_status, &s);
}

void Handler(DWORD control) {
  if (control != SERVICE_CONTROL_STOP) return;
  // Stopping moves this node's groups to others first, which waits for their resources to go offline.
  Report(SERVICE_STOP_PENDING, 0, DWORD(zhk::cluster::kStopMoveMs + 5000));
  RequestStop();
}

// The program beside this one.
std::string Beside(const char* program) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string path(self, size_t(n));
  return path.substr(0, path.rfind('/') + 1) + program;
}

// Opens the cluster database, asking again while it does not answer (the start stays pending); null
// when it cannot be opened (what failed printed, *error its code) or a stop came first (*error 0).
std::unique_ptr<zhk::cluster::ClusterDatabase> OpenDatabase(DWORD* error) {
  using namespace zhk;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDatabaseWaitMs);
  const std::string where = ToUtf8(g_settings.db_path);
  for (DWORD check_point = 2;; ++check_point) {
    std::string untrusted;
    auto db = cluster::OpenClusterDatabase(g_settings.location, g_settings.cluster_name, error, &untrusted);
    if (db) {
      if (check_point > 2) std::fprintf(stderr, "zhk-clussvc: the cluster database %s answers\n", where.c_str());
      return db;
    }
    if (!untrusted.empty() || !DatabaseNotAnswering(*error) || std::chrono::steady_clock::now() >= give_up) {
      std::fprintf(stderr, "zhk-clussvc: cannot open the cluster database %s: %s\n", where.c_str(),
                   untrusted.empty() ? win32::ErrorCodeAndText(*error).c_str() : untrusted.c_str());
      return nullptr;
    }
    if (check_point == 2) {
      std::fprintf(stderr, "zhk-clussvc: the cluster database %s does not answer (%s): waiting up to %d s for it\n",
                   where.c_str(), win32::ErrorCodeAndText(*error).c_str(), kDatabaseWaitMs / 1000);
    }
    Report(SERVICE_START_PENDING, 0, kDatabaseTryHintMs, check_point);
    std::unique_lock lock(g_mu);
    if (g_cv.wait_for(lock, std::chrono::milliseconds(kDatabaseRetryMs), [] { return g_stop; })) {
      std::fprintf(stderr, "zhk-clussvc: stopped while waiting for the cluster database\n");
      *error = 0;
      return nullptr;
    }
  }
}

// Opens and checks the cluster database and makes the service on it; false when the service cannot
// start (what failed printed, *error the code to stop with, 0 after a stop asked for meanwhile).
bool MakeService(DWORD* error) {
  using namespace zhk;
  auto db = OpenDatabase(error);
  if (!db) return false;
  const std::string where = ToUtf8(g_settings.db_path);
  // The database and its log files: read by the administrators, never by other users (a database
  // of this service's user made before they were kept so is put right here, once it is known to lie
  // where no other user could put another file in its place).
  const cluster::DatabaseLocation& location = g_settings.location;
  struct stat db_stat {};
  std::string why;
  if (!location.etcd() && stat(location.file.c_str(), &db_stat) == 0 && db_stat.st_uid == geteuid() &&
      !(why = registry::ShareStoreWithGroup(where, g_settings.admin_group)).empty()) {
    std::fprintf(stderr, "zhk-clussvc: %s\n", why.c_str());
    *error = ERROR_ACCESS_DENIED;
    return false;
  }
  std::u16string actual;
  if (db->ClusterName(&actual) != ERROR_SUCCESS || !EqualNoCase(actual, g_settings.cluster_name)) {
    std::fprintf(stderr, "zhk-clussvc: %s holds the cluster %s, not %s\n", where.c_str(), ToUtf8(actual).c_str(),
                 ToUtf8(g_settings.cluster_name).c_str());
    *error = ERROR_SERVICE_SPECIFIC_ERROR;
    return false;
  }
  g_service = std::make_unique<cluster::ClusterService>(std::move(db), g_settings.node, g_settings.root,
                                                        Beside("zhk-resmon"), [] {
    std::fprintf(stderr, "zhk-clussvc: the cluster database cannot be written: resources terminated\n");
  });
  g_service->set_administrators_group(g_settings.admin_group);
  return true;
}

// Starts the service, serves until a stop is asked for, stops it.
void Run() {
  if (DWORD e = 0; !MakeService(&e)) {
    g_exit = e ? 1 : 0;
    Report(SERVICE_STOPPED, e);
    return;
  }
  std::string why;
  if (DWORD e = g_service->Start(&why)) {
    std::fprintf(stderr, "zhk-clussvc: %s: %s\n", why.c_str(), zhk::win32::ErrorCodeAndText(e).c_str());
    g_exit = 1;
    Report(SERVICE_STOPPED, e);
    return;
  }
  std::fprintf(stderr, "zhk-clussvc: node %s serves the cluster\n", zhk::ToUtf8(g_service->node()).c_str());
  Report(SERVICE_RUNNING);
  {
    std::unique_lock lock(g_mu);
    g_cv.wait(lock, [] { return g_stop; });
  }
  std::fprintf(stderr, "zhk-clussvc: stopping\n");
  g_service->Stop();
  if (g_service->lost_quorum()) {
    std::fprintf(stderr, "zhk-clussvc: the cluster database could not be written: quorum lost\n");
    g_exit = 1;
  }
  Report(SERVICE_STOPPED, g_exit ? ERROR_SERVICE_SPECIFIC_ERROR : 0);
}

void ServiceMain(DWORD, WCHAR**) {
  g_status = RegisterServiceCtrlHandlerW(u"ClusSvc", Handler);
  if (!g_status) {
    g_exit = 1;
    return;
  }
  Report(SERVICE_START_PENDING, 0, 5000, 1);
  Run();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zhk;
  if (AnswerHelp(argc, argv,
                 "usage: zhk-clussvc\n"
                 "The cluster service (\"ClusSvc\"), run by zhk-node on a node that zhk-cluster made a member.\n")) {
    return 0;
  }
  if (argc > 1) return UsageError("zhk-clussvc", std::string("unknown argument ") + argv[1]);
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
  std::string admin_group, why;
  cluster::DatabaseLocation location;
  if (!cluster::ParseDatabaseLocation(ToUtf8(db_path), &location, &why)) {
    std::fprintf(stderr, "zhk-clussvc: ClusSvc\\Parameters: %s\n", why.c_str());
    return 1;
  }
  if (std::u16string tls; ReadString(*store, params, u"ClusterDatabaseTls", &tls)) location.tls_folder = ToUtf8(tls);
  if (!registry::ReadAdministratorsGroup(store.get(), &admin_group)) {
    std::fprintf(stderr, "zhk-clussvc: cannot read the administrators group of %s\n", root.c_str());
    return 1;
  }
  store.reset();
  WCHAR name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size)) {
    std::fprintf(stderr, "zhk-clussvc: cannot read the computer name\n");
    return 1;
  }
  g_settings = {root, admin_group, db_path, cluster_name, std::u16string(name, size), std::move(location)};
  // SIGTERM and SIGINT ask for a stop in either mode.
  std::thread([stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    RequestStop();
  }).detach();
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<WCHAR*>(u"ClusSvc"), &ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    if (GetLastError() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      std::fprintf(stderr, "zhk-clussvc: the service dispatcher failed (error %u)\n", GetLastError());
      return 1;
    }
    Run();  // started by hand: in the foreground
  }
  g_service.reset();
  return g_exit;
}
