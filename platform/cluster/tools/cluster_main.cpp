// zhk-cluster: forms a cluster over node roots and manages its nodes, resource types, groups and
// resources. See kHelp.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "base/usage.h"
#include "cluster/api/clusapi.h"
#include "cluster/db/database.h"
#include "registry/store.h"
#include "win32/errors.h"

namespace {

using namespace zhk;

const char kHelp[] =
    "usage: zhk-cluster form --name CLUSTER --database FILE --node ROOT [--node ROOT ...] [--service PROGRAM]\n"
    "       zhk-cluster add-node --database FILE --node ROOT [--service PROGRAM]\n"
    "       zhk-cluster evict-node --database FILE --name NODE\n"
    "       zhk-cluster register-type --database FILE --type NAME [--dll NAME.dll] [--looks-alive MS] [--is-alive MS]\n"
    "       zhk-cluster [--cluster NAME] list\n"
    "       zhk-cluster [--cluster NAME] group create|delete|online|offline GROUP\n"
    "       zhk-cluster [--cluster NAME] group move GROUP [NODE] [--wait]\n"
    "       zhk-cluster [--cluster NAME] resource create GROUP RESOURCE TYPE\n"
    "       zhk-cluster [--cluster NAME] resource delete|online|offline RESOURCE\n"
    "       zhk-cluster [--cluster NAME] resource depend RESOURCE PROVIDER\n"
    "\n"
    "form         makes the cluster database FILE (in a folder every node reaches) with the nodes at\n"
    "             the given roots, and makes each node's cluster service \"ClusSvc\" an automatic service\n"
    "             (PROGRAM, default zhk-clussvc beside this program) that zhk-node starts.\n"
    "add-node     adds the node at ROOT the same way; evict-node removes a node that is down.\n"
    "register-type  adds a resource type; without --dll its resources go online and offline at once.\n"
    "The other commands go through the cluster API to the cluster service of the node or cluster\n"
    "named by --cluster (default: this node, ZHK_NODE_ROOT). Exit code 0 on success, else the low\n"
    "8 bits of the error (1 when those are 0), which is printed.\n";

int Usage(const std::string& what) { return zhk::UsageError("zhk-cluster", what); }

int Fail(const std::string& what, DWORD error) {
  std::fprintf(stderr, "zhk-cluster: %s: error %u\n", what.c_str(), error);
  return (error & 0xFF) ? int(error & 0xFF) : 1;
}

std::string Beside(const char* program) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string path(self, size_t(n));
  return path.substr(0, path.rfind('/') + 1) + program;
}

constexpr char16_t kServiceKey[] = u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ClusSvc";

std::unique_ptr<registry::Store> OpenNodeStore(const std::string& root, DWORD* error) {
  return registry::Store::Open(root + "/" + registry::kStoreFileName, {}, error);
}

// The computer name of the node at root.
DWORD ReadNodeName(const std::string& root, std::u16string* name) {
  DWORD error = 0;
  auto store = OpenNodeStore(root, &error);
  if (!store) return error ? error : ERROR_FILE_NOT_FOUND;
  registry::KeyId key;
  registry::Value v;
  if (store->OpenKey(registry::kRegistryKey, u"MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
                     &key) != ERROR_SUCCESS ||
      store->GetValue(key, u"ComputerName", &v) != ERROR_SUCCESS || !v.AsString(name) || name->empty())
    return ERROR_INVALID_COMPUTERNAME;
  return ERROR_SUCCESS;
}

// The administrators group of the node at root.
DWORD ReadNodeGroup(const std::string& root, std::string* group) {
  DWORD error = 0;
  auto store = OpenNodeStore(root, &error);
  if (!store) return error ? error : ERROR_FILE_NOT_FOUND;
  return registry::ReadAdministratorsGroup(store.get(), group) ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
}

// Makes the node's cluster service an automatic service with the cluster's parameters.
DWORD RegisterService(const std::string& root, const std::string& database, std::u16string_view cluster,
                      const std::string& service) {
  DWORD error = 0;
  auto store = OpenNodeStore(root, &error);
  if (!store) return error ? error : ERROR_FILE_NOT_FOUND;
  registry::KeyId key, params;
  if (DWORD e = store->CreateKey(registry::kRegistryKey, kServiceKey, &key)) return e;
  if (DWORD e = store->SetValue(key, u"Type", registry::Value::Dword(0x10))) return e;
  if (DWORD e = store->SetValue(key, u"Start", registry::Value::Dword(2))) return e;
  if (DWORD e = store->SetValue(key, u"ImagePath", registry::Value::Sz(FromUtf8(service)))) return e;
  if (DWORD e = store->CreateKey(key, u"Parameters", &params)) return e;
  if (DWORD e = store->SetValue(params, u"ClusterDatabase", registry::Value::Sz(FromUtf8(database)))) return e;
  return store->SetValue(params, u"ClusterName", registry::Value::Sz(cluster));
}

bool AbsolutePath(const std::string& p) { return !p.empty() && p[0] == '/' && p.find("/../") == std::string::npos; }

int ListCluster(HCLUSTER c) {
  HCLUSENUM e = ClusterOpenEnum(c, CLUSTER_ENUM_NODE | CLUSTER_ENUM_GROUP | CLUSTER_ENUM_RESOURCE);
  if (!e) return Fail("cannot list the cluster", GetLastError());
  WCHAR name[cluster::kMaxObjectNameRoom];
  for (DWORD i = 0;; ++i) {
    DWORD type = 0, cch = cluster::kMaxObjectNameRoom;
    DWORD r = ClusterEnum(e, i, &type, name, &cch);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r) return Fail("cannot list the cluster", r);
    WCHAR owner[cluster::kMaxObjectNameRoom], group[cluster::kMaxObjectNameRoom];
    DWORD cch_owner = cluster::kMaxObjectNameRoom, cch_group = cluster::kMaxObjectNameRoom;
    std::string text = ToUtf8(name);
    if (type == CLUSTER_ENUM_NODE) {
      HNODE n = OpenClusterNode(c, name);
      std::printf("node %s state %d\n", text.c_str(), n ? GetClusterNodeState(n) : -1);
      if (n) CloseClusterNode(n);
    } else if (type == CLUSTER_ENUM_GROUP) {
      HGROUP g = OpenClusterGroup(c, name);
      LONG st = g ? GetClusterGroupState(g, owner, &cch_owner) : -1;
      std::printf("group \"%s\" state %d owner %s\n", text.c_str(), st, st == -1 ? "?" : ToUtf8(owner).c_str());
      if (g) CloseClusterGroup(g);
    } else {
      HRESOURCE r2 = OpenClusterResource(c, name);
      LONG st = r2 ? GetClusterResourceState(r2, owner, &cch_owner, group, &cch_group) : -1;
      std::printf("resource \"%s\" state %d group \"%s\" owner %s\n", text.c_str(), st,
                  st == -1 ? "?" : ToUtf8(group).c_str(), st == -1 ? "?" : ToUtf8(owner).c_str());
      if (r2) CloseClusterResource(r2);
    }
  }
  ClusterCloseEnum(e);
  return 0;
}

int GroupCommand(HCLUSTER c, const std::vector<std::string>& a, bool wait) {
  if (a.size() < 2) return Usage("group needs a command and a group");
  std::u16string name = FromUtf8(a[1]);
  const std::string& op = a[0];
  HGROUP g = op == "create" ? CreateClusterGroup(c, name.c_str()) : OpenClusterGroup(c, name.c_str());
  if (!g) return Fail("group " + a[1], GetLastError());
  DWORD r = 0;
  if (op == "create") {
  } else if (op == "delete") {
    r = DeleteClusterGroup(g);
  } else if (op == "online") {
    r = OnlineClusterGroup(g, nullptr);
  } else if (op == "offline") {
    r = OfflineClusterGroup(g);
  } else if (op == "move") {
    HNODE n = nullptr;
    if (a.size() > 2 && !(n = OpenClusterNode(c, FromUtf8(a[2]).c_str()))) return Fail("node " + a[2], GetLastError());
    r = MoveClusterGroup(g, n);
    if (n) CloseClusterNode(n);
  } else {
    return Usage("unknown group command " + op);
  }
  if (r == ERROR_IO_PENDING && wait) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (GetClusterGroupState(g, nullptr, nullptr) == ClusterGroupPending && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r = GetClusterGroupState(g, nullptr, nullptr) == ClusterGroupPending ? DWORD(ERROR_IO_PENDING) : 0;
  }
  CloseClusterGroup(g);
  if (r == ERROR_IO_PENDING) {
    std::printf("group %s: %s pending\n", a[1].c_str(), op.c_str());
    return 0;
  }
  if (r) return Fail("group " + op + " " + a[1], r);
  std::printf("group %s: %s done\n", a[1].c_str(), op.c_str());
  return 0;
}

int ResourceCommand(HCLUSTER c, const std::vector<std::string>& a) {
  if (a.size() < 2) return Usage("resource needs a command and a resource");
  const std::string& op = a[0];
  DWORD r = 0;
  if (op == "create") {
    if (a.size() != 4) return Usage("resource create needs GROUP RESOURCE TYPE");
    HGROUP g = OpenClusterGroup(c, FromUtf8(a[1]).c_str());
    if (!g) return Fail("group " + a[1], GetLastError());
    HRESOURCE res = CreateClusterResource(g, FromUtf8(a[2]).c_str(), FromUtf8(a[3]).c_str(), 0);
    r = res ? 0 : GetLastError();
    if (res) CloseClusterResource(res);
    CloseClusterGroup(g);
  } else {
    HRESOURCE res = OpenClusterResource(c, FromUtf8(a[1]).c_str());
    if (!res) return Fail("resource " + a[1], GetLastError());
    if (op == "delete") {
      r = DeleteClusterResource(res);
    } else if (op == "online") {
      r = OnlineClusterResource(res);
    } else if (op == "offline") {
      r = OfflineClusterResource(res);
    } else if (op == "depend" && a.size() == 3) {
      HRESOURCE p = OpenClusterResource(c, FromUtf8(a[2]).c_str());
      r = p ? AddClusterResourceDependency(res, p) : GetLastError();
      if (p) CloseClusterResource(p);
    } else {
      CloseClusterResource(res);
      return Usage("unknown resource command " + op);
    }
    CloseClusterResource(res);
  }
  if (r == ERROR_IO_PENDING) {
    std::printf("resource %s: %s pending\n", a[1].c_str(), op.c_str());
    return 0;
  }
  if (r) return Fail("resource " + op + " " + a[1], r);
  std::printf("resource %s: %s done\n", a[1].c_str(), op.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (zhk::AnswerHelp(argc, argv, kHelp)) return 0;
  if (argc < 2) return Usage("no command");
  std::vector<std::string> words;
  std::string cluster_name, database, name, type, dll, service;
  std::vector<std::string> roots;
  DWORD looks = 5000, is_alive = 60000;
  bool wait = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage(a + " needs a value");
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--cluster") {
      cluster_name = value();
    } else if (a == "--database") {
      database = value();
    } else if (a == "--node") {
      roots.push_back(value());
    } else if (a == "--name") {
      name = value();
    } else if (a == "--type") {
      type = value();
    } else if (a == "--dll") {
      dll = value();
    } else if (a == "--service") {
      service = value();
    } else if (a == "--looks-alive") {
      looks = DWORD(std::strtoul(value().c_str(), nullptr, 10));
    } else if (a == "--is-alive") {
      is_alive = DWORD(std::strtoul(value().c_str(), nullptr, 10));
    } else if (a == "--wait") {
      wait = true;
    } else if (a.starts_with("--")) {
      return Usage("unknown option " + a);
    } else {
      words.push_back(a);
    }
  }
  if (words.empty()) return Usage("no command");
  const std::string command = words[0];
  words.erase(words.begin());
  if (service.empty()) service = Beside("zhk-clussvc");

  if (command == "form" || command == "add-node") {
    if (!AbsolutePath(database)) return Usage("--database must be an absolute path");
    if (roots.empty() || (command == "add-node" && roots.size() != 1)) return Usage(command + " needs --node ROOT");
    if (command == "form" && name.empty()) return Usage("form needs --name");
    if (!AbsolutePath(service)) return Usage("--service must be an absolute path");
    std::vector<std::u16string> names;
    std::u16string cluster = FromUtf8(name);
    std::unique_ptr<cluster::ClusterDatabase> db;
    DWORD e = 0;
    if (command == "add-node") {
      if (!(db = cluster::OpenSqliteDatabase(database, &e))) return Fail("cannot open " + database, e);
      db->ClusterName(&cluster);
    }
    // One administrators group reads the cluster's database and calls its services: every node's.
    // (A node added later is checked against the group the database was given.)
    std::string group;
    struct stat db_stat {};
    for (const std::string& root : roots) {
      std::u16string node;
      std::string node_group;
      if (!AbsolutePath(root)) return Usage("a node root must be an absolute path");
      if (DWORD e2 = ReadNodeName(root, &node)) return Fail("no node at " + root, e2);
      if (DWORD e2 = ReadNodeGroup(root, &node_group)) return Fail("cannot read the node at " + root, e2);
      if (group.empty()) group = node_group;
      const struct group* known = getgrnam(node_group.c_str());
      const bool differs = command == "add-node" ? known && stat(database.c_str(), &db_stat) == 0 &&
                                                       db_stat.st_gid != known->gr_gid
                                                 : node_group != group;
      if (differs) {
        std::fprintf(stderr,
                     "zhk-cluster: the administrators group of the node at %s, %s, is not the cluster's; a "
                     "cluster's nodes have one (zhk-node create --admin-group)\n",
                     root.c_str(), node_group.c_str());
        return 1;
      }
      names.push_back(node);
    }
    // The database first: a node's service is registered only for a cluster that exists.
    if (command == "form") {
      if (DWORD e2 = cluster::CreateSqliteDatabase(database, cluster, names)) return Fail("cannot form " + name, e2);
      if (std::string why = registry::ShareStoreWithGroup(database, group); !why.empty()) {
        std::fprintf(stderr, "zhk-cluster: %s\n", why.c_str());
        return 1;
      }
    } else if (DWORD e2 = db->AddNode(names[0])) {
      return Fail("cannot add " + ToUtf8(names[0]), e2);
    }
    for (const std::string& root : roots) {
      if (DWORD e2 = RegisterService(root, database, cluster, service)) return Fail("cannot set up the node at " + root, e2);
    }
    if (command == "form") std::printf("cluster %s formed with %zu node(s)\n", name.c_str(), names.size());
    else std::printf("node %s added\n", ToUtf8(names[0]).c_str());
    return 0;
  }
  if (command == "evict-node" || command == "register-type") {
    DWORD e = 0;
    auto db = cluster::OpenSqliteDatabase(database, &e);
    if (!db) return Fail("cannot open " + database, e);
    if (command == "evict-node") {
      if (DWORD e2 = db->EvictNode(FromUtf8(name))) return Fail("cannot evict " + name, e2);
      std::printf("node %s evicted\n", name.c_str());
      return 0;
    }
    if (DWORD e2 = db->CreateResourceType({FromUtf8(type), FromUtf8(dll), looks, is_alive}))
      return Fail("cannot register the type " + type, e2);
    std::printf("resource type %s registered\n", type.c_str());
    return 0;
  }

  HCLUSTER c = OpenCluster(cluster_name.empty() ? nullptr : FromUtf8(cluster_name).c_str());
  if (!c) return Fail("cannot open the cluster", GetLastError());
  int rc;
  if (command == "list") rc = ListCluster(c);
  else if (command == "group") rc = GroupCommand(c, words, wait);
  else if (command == "resource") rc = ResourceCommand(c, words);
  else rc = Usage("unknown command " + command);
  CloseCluster(c);
  return rc;
}
