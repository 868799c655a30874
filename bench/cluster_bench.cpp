// cluster_bench: calls of the cluster API on the cluster database on etcd, as ratios against the same
// calls on the SQLite database measured in the same run.
//
// For each store a cluster of the nodes NODEA, NODEB and NODEC is formed, in a temporary folder (SQLite)
// or on three etcd members on loopback (the test harness's), and NODEA's cluster service runs in this
// process; this process is a program of NODEA and calls through the cluster API. NODEB and NODEC are
// handles of the database of their own that renew their leases, as their services would. Three kinds
// of call are timed, one after the other, each many times:
//   move   a group move: MoveClusterGroup of a group to the other of NODEB and NODEC (the service
//          begins the move), then that node takes it (FinishMove on its own handle, as its service
//          does); the group moves to and fro;
//   read   CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES of a resource with no DLL in a group NODEA keeps
//          (the service reads the resource's Parameters key in the cluster registry);
//   write  CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES of that resource: one DWORD, a new value each time.
// Each prints the median and 99th percentile in microseconds on each store and the ratios etcd/SQLite.
// A call that fails prints its status and the exit status is 1; without an etcd program the etcd half
// is left out, saying why.
//
//   cluster_bench [--dir DIR]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "cluster/api/clusapi.h"
#include "cluster/api/proplist.h"
#include "cluster/db/open_database.h"
#include "cluster/service/cluster_service.h"
#include "cluster/tests/etcd/etcd_harness.h"
#include "win32/errors.h"

namespace {

using namespace zhk;
using namespace zhk::cluster;

constexpr int kRounds = 300;
constexpr int kWarmUp = 20;

struct Figure {
  double median_us = 0, p99_us = 0;
  bool ok = false;
};

// Times call() kRounds times after a warm-up; fails on the first non-zero status.
Figure Time(const char* what, const std::function<DWORD()>& call) {
  Figure f;
  std::vector<double> us;
  for (int i = 0; i < kWarmUp + kRounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    DWORD e = call();
    auto t1 = std::chrono::steady_clock::now();
    if (e != 0) {
      std::fprintf(stderr, "%s: status %u\n", what, unsigned(e));
      return f;
    }
    if (i >= kWarmUp) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  f.median_us = us[us.size() / 2];
  f.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  f.ok = true;
  return f;
}

struct Figures {
  Figure move, read, write;
};

// One store's run: forms the cluster at `where`, starts NODEA's service and times the calls.
bool Measure(const char* store, const DatabaseLocation& where, const std::string& dir, Figures* out) {
  std::string root = dir + "/nodea";
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(dir + "/nodes");
  chmod(root.c_str(), 0755);
  setenv("ZHK_NODE_ROOT", root.c_str(), 1);
  setenv("ZHK_NODE_NAME", "NODEA", 1);
  setenv("ZHK_NODE_DIR", (dir + "/nodes").c_str(), 1);
  if (DWORD e = CreateClusterDatabase(where, u"ZCLUS", {u"NODEA", u"NODEB", u"NODEC"})) {
    std::fprintf(stderr, "%s: cannot form the cluster: %u\n", store, unsigned(e));
    return false;
  }
  auto open = [&](const char* who) {
    DWORD e = 0;
    auto db = OpenClusterDatabase(where, u"ZCLUS", &e);
    if (!db) std::fprintf(stderr, "%s: %s cannot open the database: %u\n", store, who, unsigned(e));
    return db;
  };
  auto db = open("NODEA");
  auto b = open("NODEB"), c = open("NODEC");
  if (!db || !b || !c) return false;
  if (DWORD e = db->CreateResourceType({u"Plain", u"", 5000, 60000})) {
    std::fprintf(stderr, "%s: cannot create the resource type: %u\n", store, unsigned(e));
    return false;
  }
  // NODEB and NODEC stay up as their services would keep them.
  std::atomic<bool> stop{false};
  auto renew = [&] {
    for (ClusterDatabase* d : {b.get(), c.get()}) d->RenewLease(d == b.get() ? u"NODEB" : u"NODEC", WallClockMs(),
                                                                  kLeaseTtlMs, ClusterNodeUp);
  };
  renew();
  std::thread renewer([&] {
    while (!stop) {
      renew();
      std::this_thread::sleep_for(std::chrono::milliseconds(kLeaseRenewMs));
    }
  });
  bool ok = false;
  {
    ClusterService service(std::move(db), u"NODEA", root);
    std::string why;
    HCLUSTER cluster = nullptr;
    HGROUP group = nullptr, home = nullptr;  // the group that moves; one that stays on NODEA
    HRESOURCE moving = nullptr, resource = nullptr;
    HNODE nodes[2] = {};
    if (DWORD e = service.Start(&why)) {
      std::fprintf(stderr, "%s: the cluster service did not start: %u %s\n", store, unsigned(e), why.c_str());
    } else if (!(cluster = OpenCluster(nullptr)) || !(group = CreateClusterGroup(cluster, u"G1")) ||
               !(moving = CreateClusterResource(group, u"R1", u"Plain", 0)) || !(home = CreateClusterGroup(cluster, u"G2")) ||
               !(resource = CreateClusterResource(home, u"R2", u"Plain", 0)) ||
               !(nodes[0] = OpenClusterNode(cluster, u"NODEB")) || !(nodes[1] = OpenClusterNode(cluster, u"NODEC"))) {
      std::fprintf(stderr, "%s: cannot make the group: %u\n", store, unsigned(GetLastError()));
    } else {
      ClusterDatabase* takers[2] = {b.get(), c.get()};
      int next = 0;
      out->move = Time("move", [&]() -> DWORD {
        DWORD e = MoveClusterGroup(group, nodes[next]);
        if (e != ERROR_IO_PENDING && e != 0) return e;
        GroupRecord g;
        if (DWORD r = takers[next]->GetGroup(u"G1", &g)) return r;
        if (DWORD r = takers[next]->FinishMove(u"G1", g.epoch)) return r;
        next ^= 1;
        return 0;
      });
      std::vector<uint8_t> room(4096);
      out->read = Time("read", [&]() -> DWORD {
        DWORD returned = 0;
        return ClusterResourceControl(resource, nullptr, CLUSCTL_RESOURCE_GET_PRIVATE_PROPERTIES, nullptr, 0,
                                      room.data(), DWORD(room.size()), &returned);
      });
      DWORD value = 0;
      out->write = Time("write", [&]() -> DWORD {
        PropertyListBuilder list;
        list.AddDword(u"Counter", ++value);
        std::vector<uint8_t> data = list.Finish();
        DWORD returned = 0;
        return ClusterResourceControl(resource, nullptr, CLUSCTL_RESOURCE_SET_PRIVATE_PROPERTIES, data.data(),
                                      DWORD(data.size()), nullptr, 0, &returned);
      });
      ok = out->move.ok && out->read.ok && out->write.ok;
    }
    for (HNODE n : nodes)
      if (n) CloseClusterNode(n);
    for (HRESOURCE r : {moving, resource})
      if (r) CloseClusterResource(r);
    for (HGROUP g : {group, home})
      if (g) CloseClusterGroup(g);
    if (cluster) CloseCluster(cluster);
  }
  stop = true;
  renewer.join();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else {
      std::fprintf(stderr, "usage: cluster_bench [--dir DIR]\n");
      return 2;
    }
  }
  std::string dir = base + "/zhk-cluster-bench-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  int status = 0;

  Figures sqlite, etcd;
  DatabaseLocation file;
  file.file = dir + "/sqlite/cluster.db";
  std::filesystem::create_directories(dir + "/sqlite");
  if (!Measure("sqlite", file, dir + "/sqlite", &sqlite)) status = 1;

  std::string why;
  cluster::etcd::testing::EtcdCluster members;
  members.SyncWrites(true);  // durable as the SQLite store's writes are
  bool have_etcd = !cluster::etcd::testing::EtcdProgram(&why).empty() && members.StartLoopback(3, &why);
  if (!have_etcd) {
    std::printf("etcd: left out: %s\n", why.c_str());
  } else {
    DatabaseLocation on_etcd;
    on_etcd.endpoints = members.ClientUrls();
    if (!Measure("etcd", on_etcd, dir + "/etcd", &etcd)) status = 1;
  }
  std::filesystem::remove_all(dir);

  std::printf("%d calls of each kind; times in microseconds; etcd: three members on loopback\n", kRounds);
  struct Row {
    const char* name;
    const Figure& s;
    const Figure& e;
  } rows[] = {{"move", sqlite.move, etcd.move}, {"read", sqlite.read, etcd.read}, {"write", sqlite.write, etcd.write}};
  for (const Row& r : rows) {
    if (!r.s.ok) continue;
    std::printf("%-5s sqlite median %.0f p99 %.0f", r.name, r.s.median_us, r.s.p99_us);
    if (r.e.ok) {
      std::printf("; etcd median %.0f p99 %.0f; ratio etcd/sqlite median %.1f p99 %.1f", r.e.median_us, r.e.p99_us,
                  r.e.median_us / r.s.median_us, r.e.p99_us / r.s.p99_us);
    }
    std::printf("\n");
  }
  return status;
}
