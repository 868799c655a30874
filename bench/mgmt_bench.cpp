// mgmt_bench: the round trip of a management call, as ratios against a plain RPC call measured in the
// same run.
//
// A node is made in a temporary folder with zhk-node (three disks, the snapshot-disk driver and the
// management service VYRMGRS) and started; this process is a program of it. Four kinds of call are
// timed, one after the other, each many times:
//   null   a bare server of the RPC stand-in in this process, on the same node, serving the
//          management interface's stubs with one empty operation and no caller check;
//   op20   operation 20 of VYRMGRS (it answers "not supported" at once): the null call plus the
//          service's caller check;
//   stats  MQlGetPoolStats through the management object (object, service, qlapi, kernel host,
//          driver and back), on a pool of two units made for the run;
//   list   a count-only MQlListResource of the node's pools through the management object.
//   ssh    MQlGetPoolStats through a second management object that reaches the node as a node of
//          another machine: from a network namespace with no nodes, through the system ssh to an
//          sshd of the run in another namespace and the node's bridge (as the end-to-end test of
//          the object over ssh sets it up). Left out, with the reason, where root, network
//          namespaces, sshd or ssh are missing.
// Each prints its median and 99th percentile in microseconds and its ratio to the null call's median.
// Targets: the queries' median under 1 ms and at most 5 times the null call; op20 at most 2 times.
// A kind whose call fails prints its status and is left out; the exit status is 1 then, else 0.
// The node goes to a new folder under --dir whose name holds the process id, and the network
// namespaces of the ssh kind are named after --netns and the process id, so that runs side by side
// on one machine keep apart.
//
//   mgmt_bench [--dir DIR] [--netns NAME]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/guid.h"
#include "base/strings.h"
#include "client/vyrmgrc.h"
#include "com/objbase.h"
#include "idl/vyrmgr_client.h"
#include "idl/vyrmgr_server.h"
#include "netns/netns.h"
#include "ql_mgmt.h"
#include "registry/store.h"
#include "rpc/client.h"
#include "rpc/server.h"
#include "service/tests/service_client.h"
#include "sshd/test_sshd.h"
#include "win32/services.h"

namespace {

constexpr int kRounds = 2000;

int Run(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) line += "'" + a + "' ";
  return std::system((line + ">/dev/null 2>&1").c_str());
}

struct Figure {
  const char* name;
  double median_us = 0, p99_us = 0;
  bool ok = false;
};

// Times call() kRounds times after a warm-up; fails on the first non-zero status.
Figure Time(const char* name, const std::function<ULONG()>& call) {
  Figure f{name};
  for (int i = 0; i < 50; ++i) {
    ULONG s = call();
    if (s != 0) {
      std::fprintf(stderr, "%s: status 0x%08X\n", name, unsigned(s));
      return f;
    }
  }
  std::vector<double> us;
  us.reserve(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    ULONG s = call();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (s != 0) {
      std::fprintf(stderr, "%s: status 0x%08X\n", name, unsigned(s));
      return f;
    }
  }
  std::sort(us.begin(), us.end());
  f.median_us = us[us.size() / 2];
  f.p99_us = us[us.size() * 99 / 100];
  f.ok = true;
  return f;
}

// MQlGetPoolStats of the node through ssh (see above); `node_dir` holds the node under its name in
// lower case. Nothing, with the reason printed, when the set-up cannot be made here.
std::optional<Figure> TimeOverSsh(const std::string& base, const std::string& node_dir, const std::string& netns) {
  Figure f{"ssh"};
  std::string why;
  auto net = zhk::testing::TestNetwork::Make(netns, 2, &why);
  if (!net) {
    std::printf("ssh    not measured: no network namespaces: %s\n", why.c_str());
    return std::nullopt;
  }
  const std::string ssh_dir = base + "/ssh", bin = base + "/bin", client_nodes = base + "/client-nodes";
  for (const std::string& d : {ssh_dir, bin, client_nodes}) {
    std::filesystem::create_directories(d);
    chmod(d.c_str(), 0755);
  }
  const std::string bridge = bin + "/zhk-rpc-bridge";
  std::error_code ec;
  std::filesystem::copy_file(ZHK_RPC_BRIDGE_PROGRAM, bridge, ec);
  chmod(bridge.c_str(), 0755);
  zhk::testing::TestSshd sshd;
  int rc = sshd.Prepare(ssh_dir, net->Address(1), "ZHK_NODE_DIR=" + node_dir, {{"bench"}}, &why);
  auto in = [&](int i) {
    return [&net, i](const std::function<bool()>& fn) {
      bool ok = false;
      return net->RunIn(i, [&] { ok = fn(); }) && ok;
    };
  };
  if (rc == 0) rc = sshd.Start(in(1), &why, in(0));
  if (rc == 77) {
    std::printf("ssh    not measured: %s\n", why.c_str());
    return std::nullopt;
  }
  if (rc != 0) {
    std::fprintf(stderr, "ssh: %s\n%s\n", why.c_str(), sshd.Log().c_str());
    return f;
  }
  // This process as a caller on a machine without nodes of its own.
  const char* own_dir = getenv("ZHK_NODE_DIR");
  const std::optional<std::string> saved_dir = own_dir ? std::optional<std::string>(own_dir) : std::nullopt;
  setenv("ZHK_NODE_DIR", client_nodes.c_str(), 1);
  setenv("ZHK_SSH_CONFIG", sshd.ClientConfig().c_str(), 1);
  setenv("ZHK_RPC_BRIDGE", bridge.c_str(), 1);
  IDurivivozu* vyr = nullptr;
  IQuilletMgr* ql = nullptr;
  MULTI_QI qi[2] = {{&IID_IDurivivozu, nullptr, 0}, {&IID_IQuilletMgr, nullptr, 0}};
  if (CoCreateInstanceEx(CLSID_Durivivozu, nullptr, CLSCTX_INPROC_SERVER, nullptr, 2, qi) != S_OK) {
    std::fprintf(stderr, "ssh: the management object could not be created\n");
  } else {
    vyr = static_cast<IDurivivozu*>(qi[0].pItf);
    ql = static_cast<IQuilletMgr*>(qi[1].pItf);
    net->RunIn(0, [&] {
      LONG member = 0;
      ULONG status = 0;
      vyr->MVyrConnect(u"BENCH", &member, 0, &status);
      if (status != 0) {
        std::fprintf(stderr, "ssh: connect: status 0x%08X\n%s\n", unsigned(status), sshd.Log().c_str());
        return;
      }
      f = Time("ssh", [&] {
        _qlgetpoolstats st{};
        ULONG s = 0;
        ql->MQlGetPoolStats(u"BENCHPOOL", &st, &s);
        return s;
      });
    });
    ql->Release();
    vyr->Release();  // ends its ssh
  }
  for (const char* name : {"ZHK_SSH_CONFIG", "ZHK_RPC_BRIDGE"}) unsetenv(name);
  if (saved_dir)
    setenv("ZHK_NODE_DIR", saved_dir->c_str(), 1);
  else
    unsetenv("ZHK_NODE_DIR");
  sshd.Stop();
  return f;
}

RPC_BINDING_HANDLE Bind(const char16_t* endpoint) {
  RPC_WSTR text = nullptr;
  RpcStringBindingComposeW(nullptr, zhk::vyrmgr::kVyrmgrProtseq, nullptr, endpoint, nullptr, &text);
  RPC_BINDING_HANDLE b = nullptr;
  RpcBindingFromStringBindingW(text, &b);
  RpcStringFreeW(&text);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/tmp", netns = "mgmtbench";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "--dir" || a == "--netns") && i + 1 < argc && argv[i + 1][0] != '\0') {
      (a == "--dir" ? dir : netns) = argv[++i];
    } else {
      std::fprintf(stderr, "usage: mgmt_bench [--dir DIR] [--netns NAME]\n");
      return 2;
    }
  }
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  std::string tmpl = dir + "/zhk-mgmt-bench-" + std::to_string(getpid()) + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "cannot make a folder under %s\n", dir.c_str());
    return 1;
  }
  chmod(tmpl.c_str(), 0755);  // the ssh session reaches the node through it
  const std::string base = tmpl, root = base + "/node";
  setenv("ZHK_NODE_ROOT", root.c_str(), 1);
  setenv("ZHK_KERNEL_HOST", ZHK_KERNEL_HOST_PROGRAM, 1);
  setenv("ZHK_NODE_NAME", "BENCH", 1);  // this process is a program of the node
  int failed = 0;
  if (Run({ZHK_NODE_PROGRAM, "create", "--name", "BENCH", "--root", root, "--disk", "8M", "--disk", "32M", "--disk",
           "32M"}) != 0) {
    std::fprintf(stderr, "zhk-node create failed\n");
    return 1;
  }
  {
    auto store = zhk::registry::Store::Open(root + "/registry.db");
    zhk::registry::KeyId key;
    store->CreateKey(zhk::registry::kRegistryKey, u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\QlDriver", &key);
    store->SetValue(key, u"Type", zhk::registry::Value::Dword(1));
    store->SetValue(key, u"Start", zhk::registry::Value::Dword(1));
    store->SetValue(key, u"ImagePath", zhk::registry::Value::Sz(zhk::FromUtf8(ZHK_QLDRIVER_MODULE)));
  }
  if (Run({ZHK_VYRMGRS_PROGRAM, "/SERVICE"}) != 0 || Run({ZHK_NODE_PROGRAM, "start", "--root", root}) != 0) {
    std::fprintf(stderr, "the node did not start\n");
    return 1;
  }
  auto store = zhk::registry::Store::Open(root + "/registry.db");
  zhk::registry::SetNodeStore(store.get());
  for (int i = 0; i < 300 && zhk::vyrmgrs::testing::ServiceState() != SERVICE_RUNNING; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // The bare server: the same stubs, one empty operation, no caller check.
  zhk::vyrmgr::VyrmgrRpcEpv epv;
  epv.RpcQlUnsupportedOp = [](handle_t, SHORT, const WCHAR*, LONG) -> LONG { return 0; };
  zhk::rpc::Server null_server;
  null_server.UseEndpoint(root, u"\\pipe\\zhk_bench_null");
  null_server.RegisterInterface(&zhk::vyrmgr::VyrmgrRpcServerInterface(), &epv,
                                [](const RpcInterfaceId&, handle_t) -> RPC_STATUS { return RPC_S_OK; });
  null_server.Listen({});
  RPC_BINDING_HANDLE null_binding = Bind(u"\\pipe\\zhk_bench_null");
  RPC_BINDING_HANDLE service = Bind(zhk::vyrmgr::kVyrmgrEndpoint);

  std::vector<Figure> figures;
  figures.push_back(Time("null", [&] {
    return RpcExceptionGuard([&] { return RpcQlUnsupportedOp(null_binding, 1, u"x", 0); });
  }));
  figures.push_back(Time("op20", [&] {
    ULONG s = RpcExceptionGuard([&] { return RpcQlUnsupportedOp(service, 1, u"x", 0); });
    return s == QL_NOT_SUPPORTED ? 0u : s;
  }));

  // A pool of disks 1 and 2 for the statistics.
  storageinfo units[2];
  for (ULONG i = 0; i < 2; ++i) {
    units[i] = {1, zhk::CreateGuid(), i + 1, 1, 0, QL_CAPACITY_MB, 32};
    RpcExceptionGuard([&] { return RpcQlWriteGuidOnDisk(service, units[i].gsiUnitId, LONG(i + 1)); });
    RpcExceptionGuard([&] { return RpcQlReserveStorageUnit(service, &units[i]); });
  }
  WCHAR pool[33] = u"BENCHPOOL";
  ULONG made = RpcExceptionGuard([&] { return RpcQlCreatePool(service, pool, units, 2, 64, 2 /* create */); });
  if (made != 0) std::fprintf(stderr, "pool: status 0x%08X\n", unsigned(made));

  zhk::com::RegisterServerModule(ZHK_VYRMGRC_MODULE);
  CoInitialize(nullptr);
  IDurivivozu* vyr = nullptr;
  IQuilletMgr* ql = nullptr;
  MULTI_QI qi[2] = {{&IID_IDurivivozu, nullptr, 0}, {&IID_IQuilletMgr, nullptr, 0}};
  if (CoCreateInstanceEx(CLSID_Durivivozu, nullptr, CLSCTX_INPROC_SERVER, nullptr, 2, qi) == S_OK) {
    vyr = static_cast<IDurivivozu*>(qi[0].pItf);
    ql = static_cast<IQuilletMgr*>(qi[1].pItf);
    LONG member = 0;
    ULONG rc = 0;
    vyr->MVyrConnect(nullptr, &member, 0, &rc);
    if (rc != 0) std::fprintf(stderr, "connect: status 0x%08X\n", unsigned(rc));
    figures.push_back(Time("stats", [&] {
      _qlgetpoolstats st{};
      ULONG status = 0;
      ql->MQlGetPoolStats(u"BENCHPOOL", &st, &status);
      return status;
    }));
    figures.push_back(Time("list", [&] {
      ULONG count = 0, status = 0;
      ql->MQlListResource(nullptr, nullptr, 2, nullptr, 0, &count, &status);
      return status == QL_BUFFER_TOO_SMALL ? 0u : status;
    }));
    ql->Release();
    vyr->Release();
    // The node as another machine's: a node directory that holds it under its name.
    const std::string node_dir = base + "/nodes";
    std::filesystem::create_directories(node_dir);
    std::filesystem::create_directory_symlink(root, node_dir + "/bench");
    if (auto remote = TimeOverSsh(base, node_dir, netns)) figures.push_back(*remote);
  } else {
    std::fprintf(stderr, "the management object could not be created\n");
    failed = 1;
  }
  CoUninitialize();

  const double reference = figures[0].ok ? figures[0].median_us : 0;
  for (const Figure& f : figures) {
    if (!f.ok) {
      failed = 1;
      continue;
    }
    std::printf("%-6s median %8.1f us  p99 %8.1f us  ratio to null %.2f\n", f.name, f.median_us, f.p99_us,
                reference > 0 ? f.median_us / reference : 0.0);
  }
  RpcBindingFree(&null_binding);
  RpcBindingFree(&service);
  null_server.Stop();
  zhk::registry::SetNodeStore(nullptr);
  store.reset();
  Run({ZHK_NODE_PROGRAM, "stop", "--root", root});
  std::filesystem::remove_all(base);
  return failed;
}
