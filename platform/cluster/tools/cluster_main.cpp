// zhk-cluster: forms a cluster over node roots and manages its nodes, resource types, groups and
// resources. See kHelp.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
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
#include "cluster/db/node_addresses.h"
#include "cluster/db/open_database.h"
#include "node/node.h"
#include "registry/store.h"
#include "rpc/endpoint.h"
#include "rpc/rpc.h"
#include "win32/errors.h"
#include "win32/message.h"

namespace {

using namespace zhk;

const char kHelp[] =
    "usage: zhk-cluster form --name CLUSTER STORE --node ROOT [NODE-ADDRESS] [--node ROOT [NODE-ADDRESS] ...]\n"
    "                        [--service PROGRAM]\n"
    "       zhk-cluster add-node STORE [--cluster CLUSTER] --node ROOT [NODE-ADDRESS] [--service PROGRAM]\n"
    "       zhk-cluster evict-node STORE [--cluster CLUSTER] --name NODE\n"
    "       zhk-cluster set-address STORE [--cluster CLUSTER] --name NODE [--address HOST [--ssh-user USER]]\n"
    "       zhk-cluster register-type STORE [--cluster CLUSTER] --type NAME [--dll NAME.dll] [--looks-alive MS]\n"
    "                                 [--is-alive MS]\n"
    "       zhk-cluster [--cluster NAME] list\n"
    "       zhk-cluster [--cluster NAME] group create|delete|online|offline GROUP\n"
    "       zhk-cluster [--cluster NAME] group move GROUP [NODE] [--wait]\n"
    "       zhk-cluster [--cluster NAME] resource create GROUP RESOURCE TYPE\n"
    "       zhk-cluster [--cluster NAME] resource delete|online|offline RESOURCE\n"
    "       zhk-cluster [--cluster NAME] resource depend RESOURCE PROVIDER\n"
    "\n"
    "STORE        where the cluster database lies: --database FILE, a file in a folder every node\n"
    "             reaches (the nodes of one machine), or --etcd URL[,URL...], the client URLs of an etcd\n"
    "             cluster (nodes on several machines; the cluster's keys lie under\n"
    "             /zhk/clusters/<cluster>/, so add-node, evict-node and register-type name the cluster\n"
    "             with --cluster). With https:// URLs, --etcd-tls DIR names the folder of the files\n"
    "             the node checks the members against and shows them: ca.crt (the CA that signed the\n"
    "             members' certificates), client.crt and client.key (the node's certificate and key,\n"
    "             signed by the CA that the members' --trusted-ca-file names; mode 0600). form and\n"
    "             add-node record DIR for the nodes' cluster services (keep it below each node's\n"
    "             root, such as ROOT/system/etcd).\n"
    "NODE-ADDRESS --address HOST [--ssh-user USER] after a --node: how the other nodes reach that node's\n"
    "             services when it is not a node of their machine (ssh to HOST, as USER, and the\n"
    "             node's zhk-rpc-bridge); without it ssh's own configuration resolves the node's name.\n"
    "form         makes the cluster database with the nodes at the given roots, and makes each node's\n"
    "             cluster service \"ClusSvc\" an automatic service (PROGRAM, default zhk-clussvc beside\n"
    "             this program) that zhk-node starts.\n"
    "add-node     adds the node at ROOT the same way; evict-node removes a node that is down.\n"
    "set-address  records how NODE is reached (NODE-ADDRESS); without --address it forgets it.\n"
    "register-type  adds a resource type; without --dll its resources go online and offline at once.\n"
    "The other commands go through the cluster API to the cluster service of the node or cluster\n"
    "named by --cluster (default: this node, ZHK_NODE_ROOT). Exit code 0 on success, else the low\n"
    "8 bits of the error (1 when those are 0), which is printed.\n";

int Usage(const std::string& what) { return zhk::UsageError("zhk-cluster", what); }

// The text of an error: the system's, else the cluster API's own (a cluster code).
std::string ErrorText(DWORD error) {
  std::string text = win32::SystemMessageLine(error);
  std::u16string own;
  if (text.empty()) {
    if (HMODULE module = win32::FindMessageModule(u"clusapi.dll"); module && win32::LookupMessage(module, error, &own)) {
      while (!own.empty() && (own.back() == u'\n' || own.back() == u'\r')) own.pop_back();
      text = ToUtf8(own);
    }
  }
  return text;
}

// Prints what failed with the error's text, and `hint` after it on the same line.
int Fail(const std::string& what, DWORD error, std::string hint = "") {
  const std::string text = ErrorText(error);
  // A remote call's failure says what stopped it (ssh's own words for a node of another machine).
  if (std::string detail = zhk::FailureDetail(); hint.empty() && IsRpcStatus(error) && !detail.empty()) hint = "; " + detail;
  if (text.empty())
    std::fprintf(stderr, "zhk-cluster: %s: error %u%s\n", what.c_str(), error, hint.c_str());
  else
    std::fprintf(stderr, "zhk-cluster: %s: %s (error %u)%s\n", what.c_str(), text.c_str(), error, hint.c_str());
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
DWORD RegisterService(const std::string& root, const cluster::DatabaseLocation& database, std::u16string_view cluster,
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
  if (DWORD e = store->SetValue(params, u"ClusterDatabase", registry::Value::Sz(FromUtf8(database.Text())))) return e;
  if (database.tls_folder.empty()) {
    if (DWORD e = store->DeleteValue(params, u"ClusterDatabaseTls"); e && e != ERROR_FILE_NOT_FOUND) return e;
  } else if (DWORD e = store->SetValue(params, u"ClusterDatabaseTls", registry::Value::Sz(FromUtf8(database.tls_folder)))) {
    return e;
  }
  return store->SetValue(params, u"ClusterName", registry::Value::Sz(cluster));
}

// The cluster the node at root is a member of: the one its cluster service is set up for, when that
// cluster's database still opens and lists the node (an evicted node, or one whose cluster's database
// is gone, is a member of none). False when it is in no cluster.
bool MemberOf(const std::string& root, std::u16string_view node, std::string* cluster, std::string* where) {
  DWORD error = 0;
  auto store = OpenNodeStore(root, &error);
  registry::KeyId params;
  registry::Value database, name, tls;
  std::u16string database_text, name_text, tls_text;
  if (!store || store->OpenKey(registry::kRegistryKey, std::u16string(kServiceKey) + u"\\Parameters", &params) ||
      store->GetValue(params, u"ClusterDatabase", &database) || !database.AsString(&database_text) ||
      store->GetValue(params, u"ClusterName", &name) || !name.AsString(&name_text))
    return false;
  cluster::DatabaseLocation location;
  std::string why;
  if (!cluster::ParseDatabaseLocation(ToUtf8(database_text), &location, &why)) return false;
  if (store->GetValue(params, u"ClusterDatabaseTls", &tls) == ERROR_SUCCESS && tls.AsString(&tls_text))
    location.tls_folder = ToUtf8(tls_text);
  auto db = cluster::OpenClusterDatabase(location, name_text, &error);
  cluster::NodeRecord record;
  if (!db || db->GetNode(node, cluster::WallClockMs(), &record) != ERROR_SUCCESS) return false;
  *cluster = ToUtf8(name_text);
  *where = location.Text();
  return true;
}

// Opens the cluster's database where store says; null, with the reason printed and *rc set, when
// it cannot be opened. A file that holds no cluster, or an etcd cluster without one of that name,
// answers "not found": that is said in words.
std::unique_ptr<cluster::ClusterDatabase> OpenStore(const cluster::DatabaseLocation& store, const std::string& name,
                                                    int* rc) {
  DWORD e = 0;
  std::string untrusted;
  auto db = cluster::OpenClusterDatabase(store, FromUtf8(name), &e, &untrusted);
  if (db) return db;
  if (!untrusted.empty()) {
    *rc = Fail("cannot open " + store.Text() + ": " + untrusted, e);
  } else if (store.etcd() && e == ERROR_CONNECTION_REFUSED) {
    *rc = Fail("cannot open " + store.Text() + ": no etcd member answers there", e);
  } else if (store.etcd() && e == ERROR_TIMEOUT) {
    // Out of reach, or cut off from most of the other members (which etcd needs to answer).
    *rc = Fail("cannot open " + store.Text() + ": no etcd member answered in time", e);
  } else if (store.etcd() && e == ERROR_INVALID_DATA) {
    // Something answered, but not as etcd's client gateway does: a member's peer port (2380), say.
    *rc = Fail("cannot open " + store.Text() + ": what answers there is not an etcd member's client URL (its "
               "--advertise-client-urls, port 2379 where the peers use 2380)", e);
  } else if (e == ERROR_FILE_NOT_FOUND) {
    std::fprintf(stderr, "zhk-cluster: cannot open %s: %s (error %u)\n", store.Text().c_str(),
                 store.etcd() ? ("no cluster " + name + " there").c_str() : "no cluster database there", e);
    *rc = 1;
  } else {
    *rc = Fail("cannot open " + store.Text(), e);
  }
  return nullptr;
}

// A cluster is reached by its name as a node is (the node folder, the table of remote nodes, ssh).
// The database refuses to evict a node whose lease runs by this machine's wall clock; but a lease's
// end is written in its node's clock, which may be behind this one, so that a node renewing still
// looks down here. A lease end that changes while it is watched for a lease's time is being renewed:
// its node runs, and is refused as the database refuses a node that is up. A node that gave its lease
// back (a clean stop) or that the database already holds up or does not hold is left to the database.
DWORD WaitLeaseStill(cluster::ClusterDatabase& db, std::u16string_view node) {
  cluster::NodeRecord first;
  if (db.GetNode(node, cluster::WallClockMs(), &first) != ERROR_SUCCESS || first.state != ClusterNodeDown ||
      first.lease_until_ms == 0)
    return ERROR_SUCCESS;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(cluster::kLeaseTtlMs + 500);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cluster::NodeRecord now;
    if (db.GetNode(node, cluster::WallClockMs(), &now) != ERROR_SUCCESS || now.lease_until_ms == 0) return ERROR_SUCCESS;
    if (now.lease_until_ms != first.lease_until_ms) return ERROR_CANT_EVICT_ACTIVE_NODE;
  }
  return ERROR_SUCCESS;
}

bool ValidClusterName(const std::string& name) { return rpc::ValidNodeName(FromUtf8(name)); }
const char kClusterNameRule[] = "1 to 15 letters, digits, '-', '_' or '.', not starting with '-' or '.'";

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

// The words after each group and resource command: at least `least`, at most `most`. A word more is
// refused: an unquoted name with spaces would otherwise name another object.
struct CommandWords {
  const char* noun;
  const char* op;
  const char* words;
  size_t least, most;
};
constexpr CommandWords kCommandWords[] = {
    {"group", "create", "GROUP", 1, 1},          {"group", "delete", "GROUP", 1, 1},
    {"group", "online", "GROUP", 1, 1},          {"group", "offline", "GROUP", 1, 1},
    {"group", "move", "GROUP [NODE]", 1, 2},     {"resource", "create", "GROUP RESOURCE TYPE", 3, 3},
    {"resource", "delete", "RESOURCE", 1, 1},    {"resource", "online", "RESOURCE", 1, 1},
    {"resource", "offline", "RESOURCE", 1, 1},   {"resource", "depend", "RESOURCE PROVIDER", 2, 2},
};

// Checks a group or resource command's words (a: the command and its words); 0 when they will do,
// else the usage error's exit code.
int CheckWords(const std::string& noun, const std::vector<std::string>& a) {
  if (a.empty()) return Usage(noun + " needs a command");
  for (const CommandWords& w : kCommandWords) {
    if (noun != w.noun || a[0] != w.op) continue;
    if (a.size() - 1 < w.least || a.size() - 1 > w.most)
      return Usage(noun + " " + a[0] + " takes " + w.words + " (quote a name with spaces)");
    return 0;
  }
  return Usage("unknown " + noun + " command " + a[0]);
}

int GroupCommand(HCLUSTER c, const std::vector<std::string>& a, bool wait) {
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
  }
  // The state the group settled in (one read: a group whose resource restarts goes from failed to
  // pending and back, and a second read could see it pending again), and its owner then.
  WCHAR owner[cluster::kMaxObjectNameRoom] = {};
  auto read_state = [&] {
    DWORD cch = cluster::kMaxObjectNameRoom;
    return GetClusterGroupState(g, owner, &cch);
  };
  LONG state = ClusterGroupStateUnknown;
  if (r == ERROR_IO_PENDING && wait) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((state = read_state()) == ClusterGroupPending && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r = state == ClusterGroupPending ? DWORD(ERROR_IO_PENDING) : 0;
  } else if (r == 0) {
    state = read_state();
  }
  // Done is said only of a group where it was asked to be: one whose resources failed to come online
  // (or went on failing over) is not.
  if (r == 0 && (op == "online" || op == "offline" || op == "move")) {
    const bool there = op == "online"    ? state == ClusterGroupOnline
                       : op == "offline" ? state == ClusterGroupOffline
                                         : state != ClusterGroupFailed && (a.size() < 3 || EqualNoCase(owner, FromUtf8(a[2])));
    if (!there) {
      static const char* const kStates[] = {"online", "offline", "failed", "partly online", "pending"};
      const std::string now = state >= 0 && state <= ClusterGroupPending ? kStates[state] : "in an unknown state";
      std::fprintf(stderr, "zhk-cluster: group %s %s: the group is %s on %s (zhk-cluster list shows its resources)\n",
                   op.c_str(), a[1].c_str(), now.c_str(), owner[0] ? ToUtf8(owner).c_str() : "no node");
      CloseClusterGroup(g);
      return 1;
    }
  }
  CloseClusterGroup(g);
  if (r == ERROR_IO_PENDING) {
    std::printf("group %s: %s pending\n", a[1].c_str(), op.c_str());
    return 0;
  }
  if (r == ERROR_DIR_NOT_EMPTY && op == "delete")
    return Fail("group delete " + a[1], r, "; the group holds resources (zhk-cluster resource delete each first)");
  if (r) return Fail("group " + op + " " + a[1], r);
  std::printf("group %s: %s done\n", a[1].c_str(), op.c_str());
  return 0;
}

int ResourceCommand(HCLUSTER c, const std::vector<std::string>& a) {
  const std::string& op = a[0];
  DWORD r = 0;
  if (op == "create") {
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
    } else if (op == "depend") {
      HRESOURCE p = OpenClusterResource(c, FromUtf8(a[2]).c_str());
      if (!p) {
        r = GetLastError();
        CloseClusterResource(res);
        return Fail("resource " + a[2], r);  // the provider is the one not there
      }
      r = AddClusterResourceDependency(res, p);
      CloseClusterResource(p);
    }
    CloseClusterResource(res);
  }
  const std::string& resource = op == "create" ? a[2] : a[1];  // create names its group first
  if (r == ERROR_IO_PENDING) {
    std::printf("resource %s: %s pending\n", resource.c_str(), op.c_str());
    return 0;
  }
  if (r) return Fail("resource " + op + " " + resource, r);
  std::printf("resource %s: %s done\n", resource.c_str(), op.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  zhk::GuardStandardStreams("zhk-cluster");
  if (zhk::AnswerHelp(argc, argv, kHelp)) return 0;
  if (argc < 2) return Usage("no command");
  std::vector<std::string> words;
  std::string cluster_name, database, etcd, etcd_tls, name, type, dll, service;
  std::vector<std::string> roots;
  std::vector<cluster::NodeAddress> addresses;  // one for each root, in their order
  cluster::NodeAddress loose;                   // given before any --node (set-address)
  DWORD looks = 5000, is_alive = 60000;
  bool wait = false;
  // Names and paths become UTF-16 in the cluster database and the registry: bytes that are not UTF-8
  // would reach them as U+FFFD, a name other than the one typed.
  for (int i = 1; i < argc; ++i) {
    bool text = true;
    FromUtf8(argv[i], &text);
    if (!text) return Usage("argument " + std::to_string(i) + " is not valid UTF-8 text");
  }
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
    } else if (a == "--etcd") {
      etcd = value();
    } else if (a == "--etcd-tls") {
      etcd_tls = value();
    } else if (a == "--node") {
      roots.push_back(value());
      addresses.emplace_back();
    } else if (a == "--address" || a == "--ssh-user") {
      cluster::NodeAddress& to = roots.empty() ? loose : addresses.back();
      std::string& field = a == "--address" ? to.address : to.ssh_user;
      if (!field.empty()) return Usage(a + " given twice for one node");
      field = value();
      if (a == "--address" ? !rpc::ValidNodeAddress(field) : !rpc::ValidSshUser(field))
        return Usage("not a valid " + std::string(a == "--address" ? "address" : "ssh user") + ": " + field);
    } else if (a == "--name") {
      name = value();
    } else if (a == "--type") {
      type = value();
    } else if (a == "--dll") {
      dll = value();
    } else if (a == "--service") {
      service = value();
    } else if (a == "--looks-alive" || a == "--is-alive") {
      const std::string ms = value();
      char* end = nullptr;
      errno = 0;
      const unsigned long n = std::strtoul(ms.c_str(), &end, 10);
      if (ms.empty() || !std::isdigit(static_cast<unsigned char>(ms[0])) || *end || errno || n > 0xFFFFFFFFul)
        return Usage(a + " takes a number of milliseconds: " + ms);
      (a == "--looks-alive" ? looks : is_alive) = DWORD(n);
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
  if (command == "form" && !name.empty() && !ValidClusterName(name))
    return Usage("not a valid cluster name: " + name + " (" + kClusterNameRule + ")");
  if (!cluster_name.empty() && !ValidClusterName(cluster_name))
    return Usage("not a valid cluster name: " + cluster_name + " (" + kClusterNameRule + ")");
  if (service.empty()) service = Beside("zhk-clussvc");

  const bool uses_store = command == "form" || command == "add-node" || command == "evict-node" ||
                          command == "register-type" || command == "set-address";
  if (command == "set-address") {
    if (!roots.empty() || name.empty()) return Usage("set-address takes --name NODE (and no --node)");
    addresses.push_back(loose);
  } else if (!loose.address.empty() || !loose.ssh_user.empty()) {
    return Usage("--address and --ssh-user belong after the --node they are for");
  }
  cluster::DatabaseLocation store;
  std::string why;
  if (!uses_store && !etcd_tls.empty()) return Usage("--etcd-tls goes with --etcd");
  if (uses_store) {
    if (database.empty() == etcd.empty()) return Usage(command + " takes one of --database FILE and --etcd URL[,URL...]");
    if (!database.empty() && !AbsolutePath(database)) return Usage("--database must be an absolute path");
    if (!(etcd.empty() ? cluster::ParseDatabaseLocation(database, &store, &why)
                       : cluster::ParseEtcdEndpoints(etcd, &store, &why)))
      return Usage(why);
    if (!etcd_tls.empty()) {
      if (etcd.empty()) return Usage("--etcd-tls goes with --etcd");
      if (!AbsolutePath(etcd_tls)) return Usage("--etcd-tls must be an absolute path");
      store.tls_folder = etcd_tls;
      if (std::string problem = cluster::EtcdTlsProblem(store); !problem.empty()) {
        std::fprintf(stderr, "zhk-cluster: %s\n", problem.c_str());
        return 1;
      }
    }
    if (command == "form") cluster_name = name;
    if (command == "form" && name.empty()) return Usage("form needs --name");
    if (store.etcd() && cluster_name.empty()) return Usage(command + " with --etcd needs the cluster's name (--cluster)");
  }
  for (const cluster::NodeAddress& a : addresses)
    if (a.address.empty() && !a.ssh_user.empty()) return Usage("--ssh-user needs an --address for its node");

  if (command == "form" || command == "add-node") {
    if (roots.empty() || (command == "add-node" && roots.size() != 1)) return Usage(command + " needs --node ROOT");
    if (command == "form" && name.empty()) return Usage("form needs --name");
    if (!AbsolutePath(service)) return Usage("--service must be an absolute path");
    std::vector<std::u16string> names;
    std::u16string cluster = FromUtf8(cluster_name);
    std::unique_ptr<cluster::ClusterDatabase> db;
    int rc = 0;
    if (command == "add-node") {
      if (!(db = OpenStore(store, cluster_name, &rc))) return rc;
      db->ClusterName(&cluster);
    }
    // One administrators group reads the cluster's database and calls its services: every node's.
    // (A node added later is checked against the group the database file was given.)
    std::string group;
    struct stat db_stat {};
    for (const std::string& root : roots) {
      std::u16string node;
      std::string node_group;
      if (!AbsolutePath(root)) return Usage("a node root must be an absolute path");
      if (DWORD e2 = ReadNodeName(root, &node)) return Fail("no node at " + root, e2);
      // A running node would go on as a node outside the cluster until it is started again.
      if (pid_t pid = node::LivePid(node::PidFile(root, "zhk-node"))) {
        std::fprintf(stderr,
                     "zhk-cluster: the node at %s is running (pid %d); stop it (zhk-node stop --root %s) before "
                     "it joins a cluster\n",
                     root.c_str(), int(pid), root.c_str());
        return 1;
      }
      // Its cluster would keep it as a member that never comes up, its groups waiting for it.
      if (std::string member_of, where; MemberOf(root, node, &member_of, &where)) {
        std::fprintf(stderr,
                     "zhk-cluster: the node at %s is a member of the cluster %s (%s); evict it there "
                     "(zhk-cluster evict-node) before it joins a cluster\n",
                     root.c_str(), member_of.c_str(), where.c_str());
        return 1;
      }
      if (DWORD e2 = ReadNodeGroup(root, &node_group)) return Fail("cannot read the node at " + root, e2);
      if (group.empty()) group = node_group;
      const struct group* known = getgrnam(node_group.c_str());
      const bool differs = command == "add-node" ? known && !store.etcd() && stat(store.file.c_str(), &db_stat) == 0 &&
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
      addresses[names.size() - 1].node = node;
    }
    // The database, then each node's setup: an interrupt meanwhile waits until all are done.
    zhk::ChangeUnderWay change("zhk-cluster");
    // The database first: a node's service is registered only for a cluster that exists.
    if (command == "form") {
      std::string untrusted;
      if (DWORD e2 = cluster::CreateClusterDatabase(store, cluster, names, &untrusted)) {
        if (e2 == ERROR_ALREADY_EXISTS)  // etcd holds many clusters, a file one
          untrusted = (store.etcd() ? "a cluster " + name + " is at " : "a cluster database is at ") + store.Text() + " already";
        return Fail("cannot form " + name + (untrusted.empty() ? "" : ": " + untrusted), e2);
      }
      if (!store.etcd()) {
        if (std::string why2 = registry::ShareStoreWithGroup(store.file, group); !why2.empty()) {
          std::fprintf(stderr, "zhk-cluster: %s\n", why2.c_str());
          return 1;
        }
      }
      if (!(db = OpenStore(store, cluster_name, &rc))) return rc;
    } else if (DWORD e2 = db->AddNode(names[0])) {
      // Listed, yet the node is no member (checked above): a form or add-node ended before it set the
      // node up. Evicted, it is added again whole.
      if (e2 == ERROR_CLUSTER_NODE_EXISTS) {
        std::fprintf(stderr,
                     "zhk-cluster: cannot add %s: the cluster lists it, but the node at %s was never set up for it "
                     "(a form or add-node that ended half way); evict it (zhk-cluster evict-node --name %s, with "
                     "this database) and add it again\n",
                     ToUtf8(names[0]).c_str(), roots[0].c_str(), ToUtf8(names[0]).c_str());
        return int(e2 & 0xFF);
      }
      return Fail("cannot add " + ToUtf8(names[0]), e2);
    }
    for (const std::string& root : roots) {
      if (DWORD e2 = RegisterService(root, store, cluster, service))
        return Fail("cannot set up the node at " + root, e2);
    }
    if (command == "form") std::printf("cluster %s formed with %zu node(s)\n", name.c_str(), names.size());
    else std::printf("node %s added\n", ToUtf8(names[0]).c_str());
    // The members are complete; an address that cannot be written leaves that node to be reached
    // through ssh's configuration until set-address records it.
    for (const cluster::NodeAddress& a : addresses) {
      if (a.address.empty()) continue;
      if (DWORD e2 = cluster::SetNodeAddress(*db, a)) {
        rc = Fail("the address of " + ToUtf8(a.node) + " is not recorded (zhk-cluster set-address records it)", e2);
      }
    }
    return rc;
  }
  if (command == "set-address") {
    int rc = 0;
    auto db = OpenStore(store, cluster_name, &rc);
    if (!db) return rc;
    cluster::NodeAddress a = addresses[0];
    a.node = FromUtf8(name);
    cluster::NodeRecord n;
    if (DWORD e2 = db->GetNode(a.node, cluster::WallClockMs(), &n)) return Fail("no node " + name + " in the cluster", e2);
    if (DWORD e2 = cluster::SetNodeAddress(*db, a)) return Fail("cannot record the address of " + name, e2);
    if (a.address.empty()) std::printf("node %s: address forgotten\n", name.c_str());
    else std::printf("node %s: reached at %s\n", name.c_str(), a.address.c_str());
    return 0;
  }
  if (command == "evict-node" || command == "register-type") {
    if (command == "evict-node" && name.empty()) return Usage("evict-node needs --name NODE");
    if (command == "register-type" && type.empty()) return Usage("register-type needs --type NAME");
    int rc = 0;
    auto db = OpenStore(store, cluster_name, &rc);
    if (!db) return rc;
    if (command == "evict-node") {
      if (DWORD e2 = WaitLeaseStill(*db, FromUtf8(name))) return Fail("cannot evict " + name, e2);
      if (DWORD e2 = db->EvictNode(FromUtf8(name))) return Fail("cannot evict " + name, e2);
      // It is reached no more: its address goes too.
      if (rpc::ValidNodeName(FromUtf8(name))) cluster::SetNodeAddress(*db, {FromUtf8(name), "", ""});
      std::printf("node %s evicted\n", name.c_str());
      return 0;
    }
    if (DWORD e2 = db->CreateResourceType({FromUtf8(type), FromUtf8(dll), looks, is_alive}))
      return Fail("cannot register the type " + type, e2);
    std::printf("resource type %s registered\n", type.c_str());
    return 0;
  }

  if (command == "group" || command == "resource") {
    if (int rc = CheckWords(command, words)) return rc;
  } else if (command != "list") {
    return Usage("unknown command " + command);
  } else if (!words.empty()) {
    return Usage("list takes no more words");
  }
  HCLUSTER c = OpenCluster(cluster_name.empty() ? nullptr : FromUtf8(cluster_name).c_str());
  if (!c) {
    const DWORD error = GetLastError();
    // This node's service not there: say so when it is no node, or no cluster's member, or does not
    // run, rather than the call's code alone.
    if (cluster_name.empty() && error == RPC_S_SERVER_UNAVAILABLE) {
      const std::string root = registry::NodeRoot();
      struct stat st {};
      if (stat((root + "/" + registry::kStoreFileName).c_str(), &st) != 0 && errno == ENOENT)
        return Fail("no node at " + root + " (ZHK_NODE_ROOT names it)", ERROR_FILE_NOT_FOUND);
      DWORD e2 = 0;
      registry::KeyId key;
      if (auto node = OpenNodeStore(root, &e2); node && node->OpenKey(registry::kRegistryKey, kServiceKey, &key)) {
        std::fprintf(stderr, "zhk-cluster: the node at %s is in no cluster (zhk-cluster form or add-node makes it a member)\n",
                     root.c_str());
        return 1;
      }
      if (!node::LivePid(node::PidFile(root, "zhk-node")))
        return Fail("cannot reach the cluster service of the node at " + root, error,
                    "; the node does not run (zhk-node start --root " + root + " starts it)");
    }
    return Fail(cluster_name.empty() ? "cannot reach the cluster service of the node at " + registry::NodeRoot()
                                     : "cannot reach the cluster service of " + cluster_name,
                error);
  }
  int rc;
  if (command == "list") rc = ListCluster(c);
  else if (command == "group") rc = GroupCommand(c, words, wait);
  else rc = ResourceCommand(c, words);
  CloseCluster(c);
  return rc;
}
