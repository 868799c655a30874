// The caller check, end to end: callers run as other users (a re-executed copy of this program that
// sets its groups and ids, then calls operation 0 over the node's socket), the server reads their
// identity from the socket and the check decides. Needs root to change ids; skips otherwise.
#include <gtest/gtest.h>
#include <grp.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "idl/authorize.h"
#include "idl/vyrmgr_client.h"
#include "idl/vyrmgr_server.h"
#include "registry/store.h"
#include "rpc/server.h"

extern char** environ;

namespace zhk::vyrmgr {
namespace {

// ---- The caller: runs before main when ZHK_TEST_CALLER is set, and exits. ----
// ZHK_TEST_CALLER="uid gid drop g1 g2 ..." (drop 1: after a first call, drop every supplementary
// group and call again). Exit code: the status of the call (0 allowed, 5 refused), 9 for a failure of
// the test machinery; with drop, 0 only when the first call was allowed and the second refused.
ULONG CallOnce() {
  RPC_WSTR s = nullptr;
  RpcStringBindingComposeW(nullptr, kVyrmgrProtseq, u"NODEA", kVyrmgrEndpoint, nullptr, &s);
  RPC_BINDING_HANDLE b = nullptr;
  if (RpcBindingFromStringBindingW(s, &b) != 0) return 9;
  RpcStringFreeW(&s);
  LONG member = -1;
  ULONG status = RpcExceptionGuard([&] { return RpcVyrIsClusterMember(b, &member); });
  RpcBindingFree(&b);
  return status;
}

[[maybe_unused]] const int kCaller = [] {
  const char* caller_args = std::getenv("ZHK_TEST_CALLER");
  if (!caller_args) return 0;
  std::istringstream in(caller_args);
  unsigned uid, gid, drop;
  in >> uid >> gid >> drop;
  std::vector<gid_t> groups;
  for (unsigned g; in >> g;) groups.push_back(g);
  if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0) std::_Exit(9);
  if (!drop) {
    if (::setuid(uid) != 0) std::_Exit(9);
    std::_Exit(int(CallOnce()));
  }
  // Keep root as the saved id to drop the groups later, as a process shedding a group would.
  if (::setresuid(uid, uid, 0) != 0) std::_Exit(9);
  ULONG first = CallOnce();
  if (::seteuid(0) != 0 || ::setgroups(0, nullptr) != 0 || ::seteuid(uid) != 0) std::_Exit(9);
  ULONG second = CallOnce();
  std::_Exit(first == 0 && second == 5 ? 0 : 1);
}();

// ---- The server side. ----
std::mutex g_mu;
AuthorizationSettings g_settings;
bool g_use_node_settings = false;
int g_routine_calls = 0;

LONG IsClusterMember(handle_t, LONG* member) {
  std::lock_guard lock(g_mu);
  ++g_routine_calls;
  *member = 0;
  return 0;
}

RPC_STATUS Check(const RpcInterfaceId& iface, handle_t h) {
  if (g_use_node_settings) return AuthorizeCaller(iface, h);
  std::lock_guard lock(g_mu);
  return AuthorizeIdentity(g_settings, zhk::rpc::ServerCallFromHandle(h)->caller());
}

constexpr gid_t kLocalAdmins = 47001;
constexpr gid_t kForeignSameName = 47002;
constexpr gid_t kDomainAdmins = 47003;
constexpr gid_t kZhkAdmins = 47004;
constexpr uid_t kUser = 54321;
constexpr gid_t kUserGroup = 54321;

struct Case {
  const char* what;
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
  std::string domain;
  std::map<std::string, gid_t> name_service;
  bool drop;
  int want;  // exit code of the caller
};

class AuthorizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run callers as other users";
    char tmpl[] = "/tmp/zhk-auth-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    root_ = dir_ + "/nodes/nodea";
    std::filesystem::create_directories(root_);
    ::chmod((dir_ + "/nodes").c_str(), 0755);
    ::chmod(root_.c_str(), 0755);
    setenv("ZHK_NODE_DIR", (dir_ + "/nodes").c_str(), 1);
    setenv("ZHK_NODE_NAME", "THISNODE", 1);
    setenv("ZHK_NODE_ROOT", root_.c_str(), 1);
    group_file_ = dir_ + "/group";
    std::ofstream(group_file_) << "root:x:0:\nzhk-administrators:x:" << kLocalAdmins << ":\nusers:x:100:\n";
    g_routine_calls = 0;
    epv_.RpcVyrIsClusterMember = &IsClusterMember;
    ASSERT_EQ(server_.UseEndpoint(root_, kVyrmgrEndpoint), 0);
    ASSERT_EQ(server_.RegisterInterface(&VyrmgrRpcServerInterface(), &epv_, &Check), 0);
    ASSERT_EQ(server_.Listen({}), 0);
  }
  void TearDown() override {
    server_.Stop();
    g_use_node_settings = false;
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    unsetenv("ZHK_NODE_ROOT");
  }
  static int RunCaller(const Case& c) {
    std::ostringstream caller_args;
    caller_args << c.uid << ' ' << c.gid << ' ' << (c.drop ? 1 : 0);
    for (gid_t g : c.groups) caller_args << ' ' << g;
    setenv("ZHK_TEST_CALLER", caller_args.str().c_str(), 1);
    char* argv[] = {const_cast<char*>("/proc/self/exe"), nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ);
    unsetenv("ZHK_TEST_CALLER");
    if (rc != 0) return -1;
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  std::string dir_, root_, group_file_;
  VyrmgrRpcEpv epv_;
  zhk::rpc::Server server_;
};

TEST_F(AuthorizeTest, IdentityTable) {
  const std::vector<Case> cases = {
      {"root", 0, 0, {}, "", {}, false, 0},
      {"member of zhk-administrators", kUser, kUserGroup, {kLocalAdmins}, "", {}, false, 0},
      {"zhk-administrators as primary group", kUser, kLocalAdmins, {}, "", {}, false, 0},
      {"no administrator group", kUser, kUserGroup, {100}, "", {}, false, 5},
      {"same-named group not from the group file", kUser, kUserGroup, {kForeignSameName}, "",
       {{"zhk-administrators", kForeignSameName}}, false, 5},
      {"Domain Admins on a node that is no domain member", kUser, kUserGroup, {kDomainAdmins}, "",
       {{"CORP\\Domain Admins", kDomainAdmins}, {"Domain Admins", kDomainAdmins}}, false, 5},
      {"Domain Admins on a domain member", kUser, kUserGroup, {kDomainAdmins}, "CORP",
       {{"CORP\\Domain Admins", kDomainAdmins}}, false, 0},
      {"ZHK Admins on a domain member", kUser, kUserGroup, {kZhkAdmins}, "CORP",
       {{"ZHK Admins@CORP", kZhkAdmins}}, false, 0},
      {"a domain name that is a local group", kUser, kUserGroup, {100}, "CORP", {{"Domain Admins", 100}}, false, 5},
      {"ZHK Administrators presented as a domain group", kUser, kUserGroup, {kForeignSameName}, "CORP",
       {{"CORP\\ZHK Administrators", kForeignSameName}}, false, 5},
      {"group dropped with setgroups", kUser, kUserGroup, {kLocalAdmins}, "", {}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(g_mu);
      g_settings = AuthorizationSettings{};
      g_settings.group_file = group_file_;
      g_settings.domain = c.domain;
      auto ns = c.name_service;
      g_settings.lookup = [ns](const std::string& name, gid_t* gid) {
        auto it = ns.find(name);
        if (it == ns.end()) return ENOENT;
        *gid = it->second;
        return 0;
      };
      g_routine_calls = 0;
    }
    EXPECT_EQ(RunCaller(c), c.want);
    std::lock_guard lock(g_mu);
    int allowed_calls = c.drop ? 1 : (c.want == 0 ? 1 : 0);
    EXPECT_EQ(g_routine_calls, allowed_calls) << "a refused call never reaches its routine";
  }
}

TEST_F(AuthorizeTest, AnyFailureOfTheCheckRefuses) {
  const Case member = {"member", kUser, kUserGroup, {kLocalAdmins, kDomainAdmins}, "", {}, false, 5};
  {
    std::lock_guard lock(g_mu);
    g_settings = AuthorizationSettings{};
    g_settings.group_file = dir_ + "/missing-group-file";
  }
  EXPECT_EQ(RunCaller(member), 5) << "unreadable group file";
  {
    std::lock_guard lock(g_mu);
    g_settings = AuthorizationSettings{};
    g_settings.group_file = group_file_;
    g_settings.domain = "CORP";
    g_settings.lookup = [](const std::string&, gid_t*) { return EIO; };
  }
  Case domain_only = member;
  domain_only.groups = {kDomainAdmins};
  EXPECT_EQ(RunCaller(domain_only), 5) << "the name service fails";
  std::lock_guard lock(g_mu);
  EXPECT_EQ(g_routine_calls, 0);
}

// The registered callback itself: the node's settings, the system's group file.
TEST_F(AuthorizeTest, NodeCallbackAllowsRootAndRefusesOthers) {
  g_use_node_settings = true;
  EXPECT_EQ(RunCaller({"root", 0, 0, {}, "", {}, false, 0}), 0);
  EXPECT_EQ(RunCaller({"nobody", kUser, kUserGroup, {}, "", {}, false, 5}), 5);
  // A domain file that cannot be read refuses every call but root's.
  std::filesystem::create_directories(root_ + "/domain");  // a directory: reading it fails
  EXPECT_EQ(RunCaller({"nobody", kUser, kUserGroup, {}, "", {}, false, 5}), 5);
}

// The registered callback in a service out of descriptors, where no file of the node can be opened:
// root needs none and is served; another caller is refused as by a busy server, never told that it is
// no administrator.
TEST(NodeCallback, OutOfDescriptorsRootIsServedAndOthersAreRefusedAsBusy) {
  char tmpl[] = "/tmp/zhk-authfds-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/domain") << "CORP\n";
  setenv("ZHK_NODE_ROOT", dir.c_str(), 1);
  zhk::rpc::CallerIdentity root, member;
  root.valid = member.valid = true;
  root.uid = 0;
  root.gid = 0;
  member.uid = kUser;
  member.gid = kUserGroup;
  member.groups = {kLocalAdmins};
  auto check = [](const zhk::rpc::CallerIdentity& who) {
    zhk::rpc::ServerCall call(&who, std::stop_token{}, 0);
    return AuthorizeCaller(RpcInterfaceId{}, &call);
  };
  // With room first, so that the sanitizers' first type checks of these paths (which open a pipe)
  // are behind.
  EXPECT_EQ(check(root), RPC_S_OK);
  EXPECT_NE(check(member), RPC_S_SERVER_TOO_BUSY);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowest_free = 0;
  while (fcntl(lowest_free, F_GETFD) >= 0) ++lowest_free;
  rlimit none = saved;
  none.rlim_cur = rlim_t(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const RPC_STATUS root_answer = check(root), member_answer = check(member);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(root_answer, RPC_S_OK);
  EXPECT_EQ(member_answer, RPC_S_SERVER_TOO_BUSY);
  unsetenv("ZHK_NODE_ROOT");
  std::filesystem::remove_all(dir);
}

// One node, one administrators group: the group the node's registry records is the one that counts.
TEST(NodeAdministratorsGroup, TheGroupTheNodeRecordsCounts) {
  char tmpl[] = "/tmp/zhk-authgroup-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::ofstream(dir + "/group") << "zhk-administrators:x:" << kLocalAdmins << ":\nstorage-ops:x:47005:\n";
  AuthorizationSettings settings;
  ASSERT_TRUE(LoadAuthorizationSettings(dir, &settings));
  EXPECT_EQ(settings.admin_group, "zhk-administrators") << "a root without a registry";
  {
    auto store = zhk::registry::Store::Open(dir + "/registry.db");
    ASSERT_TRUE(store);
    zhk::registry::KeyId key;
    ASSERT_EQ(store->CreateKey(zhk::registry::kRegistryKey, zhk::registry::kNodeSettingsKey, &key), 0u);
    ASSERT_EQ(store->SetValue(key, u"AdministratorsGroup", zhk::registry::Value::Sz(u"storage-ops")), 0u);
  }
  ASSERT_TRUE(LoadAuthorizationSettings(dir, &settings));
  EXPECT_EQ(settings.admin_group, "storage-ops");
  settings.group_file = dir + "/group";
  zhk::rpc::CallerIdentity caller;
  caller.valid = true;
  caller.uid = kUser;
  caller.gid = kUserGroup;
  caller.groups = {47005};
  EXPECT_EQ(AuthorizeIdentity(settings, caller), RPC_S_OK);
  caller.groups = {kLocalAdmins};
  EXPECT_EQ(AuthorizeIdentity(settings, caller), RPC_S_ACCESS_DENIED) << "not this node's group";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zhk::vyrmgr
