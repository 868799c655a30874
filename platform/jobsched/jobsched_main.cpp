// zhk-jobsched: the job scheduler's server and its administrator's program, on the node named by
// ZHK_NODE_ROOT.
//
//   zhk-jobsched service
//       runs the server; `install` registers it as the automatic service "JobSched", which zhk-node
//       starts with this argument
//   zhk-jobsched install [--server NODE]
//       writes HKLM "Software\Korvane\Quenlow\Options": "KVTDirectory" (this program's folder, where
//       the scheduler's programs lie) and "Server" (the node whose server this installation uses,
//       default this node), registers the scheduler's control (libJupanocx.so of the module folder)
//       and, on the server's node, the service "JobSched"
//       and, on every node, the agent's service "Vigant" (zhk-vigant; vigant32 starts it)
//   zhk-jobsched remove
//       stops the server and the agent and removes them all again
//   zhk-jobsched clock [set SECONDS | advance SECONDS]
//       on a test node, reads, sets (seconds since 1970) or advances the runner's test clock of this
//       node's server; the runner passes every instant on the way of an advance
//   zhk-jobsched fault OPERATION STATUS DELAY_MS REPEAT
//       on a test node, makes the server's operation (such as JsSaveSchedule) answer STATUS after
//       DELAY_MS and the control repeat its answering event REPEAT times; all 0 clears it
//   zhk-jobsched account add NAME --user USER [--create] [--launch] | password NAME |
//       rights NAME [--create] [--launch] | user NAME USER | delete NAME | list
//       accounts, their rights to create and to launch schedules, and the local user whose ids the
//       processes of their schedules run with on every node (looked up there by name; "root" only
//       when named so); a password is read from the terminal without echo, or as the first line of
//       standard input, never from an argument
//   zhk-jobsched add|remove group|class|calendar|event|machine NAME
//   zhk-jobsched dates CALENDAR [mmddyyyy ...]        sets a calendar's dates
//   zhk-jobsched member add|remove group|class ITEM MACHINE
//   zhk-jobsched list inventory | schedules | processes SCHEDULE | runs [SCHEDULE] | notifications [SCHEDULE]
//
// The administration works on the store file of this node's server directly, so only root and the
// server's user can run it. Exit codes: 0 success, 1 failure (with a message), 2 bad usage.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/usage.h"
#include "base/winerror.h"
#include "jobsched/client.h"
#include "jobsched/model.h"
#include "jobsched/server.h"
#include "jobsched/store.h"
#include "registry/store.h"
#include "sched/program_path.h"
#include "rpc/endpoint.h"
#include "com/objbase.h"
#include "win32/module.h"
#include "win32/errors.h"
#include "win32/service_program.h"
#include "win32/services.h"
#include "win32/sysinfo.h"

namespace {

using namespace zhk::jobsched;
using zhk::FoldCase;
using zhk::FromUtf8;
using zhk::ToUtf8;
using zhk::registry::KeyId;
using zhk::registry::Value;

constexpr char16_t kOptionsKey[] = u"MACHINE\\Software\\Korvane\\Quenlow\\Options";
constexpr char16_t kServiceKey[] = u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\JobSched";
constexpr char16_t kAgentKey[] = u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Vigant";

const char kUsage[] =
               "usage: zhk-jobsched service\n"
               "       zhk-jobsched install [--server NODE] | remove\n"
               "       zhk-jobsched clock [set SECONDS | advance SECONDS]\n"
               "       zhk-jobsched fault OPERATION STATUS DELAY_MS REPEAT\n"
               "       zhk-jobsched account add NAME --user USER [--create] [--launch] | password NAME |\n"
               "                    rights NAME [--create] [--launch] | user NAME USER | delete NAME | list\n"
               "       zhk-jobsched add|remove group|class|calendar|event|machine NAME\n"
               "       zhk-jobsched dates CALENDAR [mmddyyyy ...]\n"
               "       zhk-jobsched member add|remove group|class ITEM MACHINE\n"
               "       zhk-jobsched list inventory | schedules | processes SCHEDULE |\n"
               "                    runs [SCHEDULE] | notifications [SCHEDULE]\n";

int Usage() { return zhk::UsageError("zhk-jobsched", "not a command it takes"); }

int Fail(const std::string& what, DWORD e) {
  std::fprintf(stderr, "zhk-jobsched: %s (error %u)\n", what.c_str(), e);
  return 1;
}

// Says why this program may not change the node at ZHK_NODE_ROOT (none there, or not root nor the node's
// user), before anything is made: the store of a folder that is no node's would serve no server.
bool NodeUnusable() {
  const std::string why = zhk::registry::NodeRegistryUnusable();
  if (why.empty()) return false;
  std::fprintf(stderr, "zhk-jobsched: %s%s\n", why.c_str(),
               geteuid() == 0 ? "" : "; only root and the node's user administer its job scheduler");
  return true;
}

// An account command's failure, with the reasons an administrator can mend named.
int AccountFailed(const std::string& name, const std::string& command, DWORD e) {
  if (e == ERROR_NO_SUCH_USER) {
    std::fprintf(stderr, "zhk-jobsched: there is no account %s (zhk-jobsched account list shows them)\n", name.c_str());
    return 1;
  }
  if (e == ERROR_ALREADY_EXISTS) {
    std::fprintf(stderr,
                 "zhk-jobsched: the account %s exists already (zhk-jobsched account password, rights or user "
                 "changes it)\n",
                 name.c_str());
    return 1;
  }
  return Fail("account " + name + ": " + command + " failed", e);
}

std::string SelfDirectory() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, size_t(n));
  return path.substr(0, path.rfind('/'));
}

// The control's module in the node's module folder.
std::string ControlModule() { return zhk::win32::ModuleDirectory() + "/libJupanocx.so"; }

// The password: from the terminal without echo, else the first line of standard input.
bool ReadPassword(std::string* password) {
  bool tty = isatty(STDIN_FILENO);
  termios old{};
  if (tty) {
    std::fprintf(stderr, "Password: ");
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  bool ok = bool(std::getline(std::cin, *password));
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::fprintf(stderr, "\n");
  }
  if (!password->empty() && password->back() == '\r') password->pop_back();
  return ok && !password->empty();
}

std::unique_ptr<JobStore> OpenStore(const std::string& root) {
  std::string why;
  mkdir(StoreDirectory(root).c_str(), 0700);
  auto store = JobStore::Open(StorePath(root), &why);
  if (!store) std::fprintf(stderr, "zhk-jobsched: %s\n", why.c_str());
  return store;
}

bool ParseKind(const std::string& s, ItemKind* kind) {
  for (int k = 0; k <= int(ItemKind::kMachine); ++k) {
    if (s == ItemKindName(ItemKind(k))) {
      *kind = ItemKind(k);
      return true;
    }
  }
  return false;
}

int RunService() {
  const std::string root = zhk::registry::NodeRoot();
  if (!zhk::registry::NodeStore()) {
    std::fprintf(stderr, "zhk-jobsched: no node registry at %s\n", root.c_str());
    return 1;
  }
  ServerOptions options;
  options.root = root;
  options.owner_uid = geteuid();
  std::unique_ptr<JobSchedServer> server;
  zhk::win32::ServiceProgram program;
  program.program = "zhk-jobsched";
  program.service = u"JobSched";
  program.start = [&](std::string* why) {
    server = std::make_unique<JobSchedServer>(options);
    DWORD e = server->Start(why);
    if (e == ERROR_SUCCESS) std::fprintf(stderr, "zhk-jobsched: serving the job scheduler of %s\n", root.c_str());
    return e;
  };
  program.stop = [&] { server->Stop(); };
  return zhk::win32::RunServiceProgram(program);
}

int Install(const std::vector<std::string>& args) {
  std::string server;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--server" && i + 1 < args.size()) {
      server = args[++i];
    } else {
      return Usage();
    }
  }
  if (NodeUnusable()) return 1;
  zhk::registry::Store* store = zhk::registry::NodeStore();
  // This node by the name its registry gives it (ZHK_NODE_NAME may be another node's).
  std::u16string self = zhk::win32::LocalComputerName();
  std::u16string target = server.empty() ? self : FromUtf8(server);
  if (!zhk::rpc::ValidNodeName(target)) return Fail("not a node name: " + server, ERROR_INVALID_PARAMETER);
  std::string dir = SelfDirectory();
  KeyId options, service;
  if (store->CreateKey(zhk::registry::kRegistryKey, kOptionsKey, &options) != ERROR_SUCCESS ||
      store->SetValue(options, u"KVTDirectory", Value::Sz(FromUtf8(dir))) != ERROR_SUCCESS ||
      store->SetValue(options, u"Server", Value::Sz(target)) != ERROR_SUCCESS) {
    return Fail("cannot write the scheduler's options", ERROR_WRITE_FAULT);
  }
  if (FoldCase(target) == FoldCase(self)) {
    if (store->CreateKey(zhk::registry::kRegistryKey, kServiceKey, &service) != ERROR_SUCCESS ||
        store->SetValue(service, u"ImagePath", Value::Sz(FromUtf8(dir + "/zhk-jobsched"))) != ERROR_SUCCESS ||
        store->SetValue(service, u"Arguments", Value::MultiSz({u"service"})) != ERROR_SUCCESS ||
        store->SetValue(service, u"Start", Value::Dword(2)) != ERROR_SUCCESS ||
        store->SetValue(service, u"Type", Value::Dword(0x10)) != ERROR_SUCCESS) {
      return Fail("cannot register the service JobSched", ERROR_WRITE_FAULT);
    }
  }
  // The agent runs on every node.
  if (store->CreateKey(zhk::registry::kRegistryKey, kAgentKey, &service) != ERROR_SUCCESS ||
      store->SetValue(service, u"ImagePath", Value::Sz(FromUtf8(dir + "/zhk-vigant"))) != ERROR_SUCCESS ||
      store->SetValue(service, u"Arguments", Value::MultiSz({u"service"})) != ERROR_SUCCESS ||
      store->SetValue(service, u"Start", Value::Dword(2)) != ERROR_SUCCESS ||
      store->SetValue(service, u"Type", Value::Dword(0x10)) != ERROR_SUCCESS) {
    return Fail("cannot register the service Vigant", ERROR_WRITE_FAULT);
  }
  // The scheduler's control, for the programs that host it.
  std::string control = ControlModule();
  if (access(control.c_str(), R_OK) != 0) return Fail("the control's module " + control + " is missing", ERROR_FILE_NOT_FOUND);
  if (HRESULT hr = zhk::com::RegisterServerModule(control); hr != S_OK) {
    return Fail("cannot register the control " + control, DWORD(hr));
  }
  std::printf("The job scheduler is installed; its server is %s.\n", ToUtf8(target).c_str());
  // The wizards' jobs run these from the node's program path only: one missing there fails each run
  // that needs it, which is better said now.
  const std::vector<std::string> path = zhk::sched::NodeProgramPath(store);
  std::string dirs;
  for (const std::string& d : path) dirs += (dirs.empty() ? "" : ";") + d;
  for (const char16_t* program : {u"ShotCmd", u"ZHKWatchdog", u"xcopy"}) {
    std::string found;
    if (zhk::sched::ResolveProgram(program, path, geteuid(), &found) == ERROR_SUCCESS) continue;
    std::fprintf(stderr,
                 "zhk-jobsched: note: no %s in the node's program path (%s); the wizards' jobs that run it do not "
                 "start until it is there\n",
                 ToUtf8(program).c_str(), dirs.empty() ? "none: zhk-node create --program-dir gives one" : dirs.c_str());
  }
  return 0;
}

int Remove() {
  if (NodeUnusable()) return 1;
  zhk::registry::Store* store = zhk::registry::NodeStore();
  // The agent and the server stop before they go: a service deleted while it ran could no longer be
  // stopped by its name. One that does not stop leaves the scheduler installed.
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return Fail("cannot reach the node's service control", GetLastError());
  std::vector<SC_HANDLE> services;
  DWORD e = ERROR_SUCCESS;
  std::u16string failed;
  for (const char16_t* name : {u"Vigant", u"JobSched"}) {
    SC_HANDLE service = OpenServiceW(manager, name, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
    if (!service) {
      if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) continue;
      e = GetLastError();
    } else {
      services.push_back(service);
      e = zhk::win32::StopServiceAndWait(service, 60000);
    }
    if (e != ERROR_SUCCESS) {
      failed = name;
      break;
    }
  }
  for (SC_HANDLE service : services) {
    if (e == ERROR_SUCCESS && !DeleteService(service) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
      e = GetLastError();
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  if (!failed.empty()) {
    return Fail("the service " + ToUtf8(failed) + " does not stop; the job scheduler stays installed", e);
  }
  if (e != ERROR_SUCCESS) return Fail("cannot remove the scheduler's services", e);
  std::string control = ControlModule();
  if (access(control.c_str(), R_OK) == 0) zhk::com::UnregisterServerModule(control);
  for (const char16_t* key : {kOptionsKey, kServiceKey, kAgentKey}) {
    DWORD e = store->DeleteKey(zhk::registry::kRegistryKey, key, true);
    if (e != ERROR_SUCCESS && e != ERROR_FILE_NOT_FOUND) return Fail("cannot remove " + ToUtf8(key), e);
  }
  std::printf("The job scheduler is removed.\n");
  return 0;
}

bool ParseNumber(const std::string& text, long long* v) {
  char* end = nullptr;
  errno = 0;
  *v = std::strtoll(text.c_str(), &end, 10);
  return !text.empty() && end && *end == 0 && errno == 0;
}

// The test clock and faults, through this node's server.
int ServerCommand(const std::string& command, const std::vector<std::string>& a) {
  SchedulerClient client;
  if (DWORD e = client.Bind("")) return Fail("cannot bind to this node's scheduler server", e);
  if (command == "clock") {
    DWORD op = 0;
    long long seconds = 0;
    if (a.size() == 2 && (a[0] == "set" || a[0] == "advance") && ParseNumber(a[1], &seconds) && seconds >= 0) {
      op = a[0] == "set" ? 1 : 2;
    } else if (!a.empty()) {
      return Usage();
    }
    int64_t now = 0;
    DWORD e = client.TestClock(0, 0, &now);
    if (e == ERROR_SUCCESS && op != 0) {
      e = client.TestClock(op, op == 1 ? seconds * 1000 : now + seconds * 1000, &now);
    }
    if (e == ERROR_NOT_SUPPORTED) return Fail("the runner's clock is moved only on test nodes", e);
    if (e) return Fail("the test clock failed", e);
    std::printf("%lld\n", static_cast<long long>(now / 1000));
    return 0;
  }
  long long status = 0, delay = 0, repeat = 0;
  if (a.size() != 4 || !ParseNumber(a[1], &status) || !ParseNumber(a[2], &delay) || !ParseNumber(a[3], &repeat) ||
      status < 0 || delay < 0 || repeat < 0 || status > 0xFFFFFFFFll) {
    return Usage();
  }
  DWORD e = client.SetFault(a[0], DWORD(status), DWORD(delay), DWORD(repeat));
  if (e == ERROR_NOT_SUPPORTED) return Fail("faults are injected only on test nodes", e);
  return e ? Fail("the fault was not set", e) : 0;
}

// Says when the user the account is bound to is not one of this node's or is root, which an
// administrator may mean but should see.
void NoteUser(const std::string& user) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    std::fprintf(stderr, "zhk-jobsched: note: no user %s on this node; the nodes that run the processes must have one\n",
                 user.c_str());
  } else if (found->pw_uid == 0) {
    std::fprintf(stderr, "zhk-jobsched: note: the processes of this account run as root\n");
  } else if (std::string admin_group; zhk::registry::NodeStore() &&
                                       zhk::registry::ReadAdministratorsGroup(zhk::registry::NodeStore(), &admin_group)) {
    // The wizards' jobs manage the node (ShotCmd), which only its administrators may.
    const struct group* admins = getgrnam(admin_group.c_str());
    const bool known = admins != nullptr;
    const gid_t admins_gid = known ? admins->gr_gid : 0;  // before getgrouplist reuses the entry
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
      groups.resize(size_t(count));
      getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count);
    }
    groups.resize(size_t(std::max(count, 0)));
    if (!known) {
      std::fprintf(stderr,
                   "zhk-jobsched: note: there is no group %s, the node's administrators group, on this node; the "
                   "wizards' jobs manage the node as %s only once it is made with %s in it\n",
                   admin_group.c_str(), user.c_str(), user.c_str());
    } else if (std::find(groups.begin(), groups.end(), admins_gid) == groups.end()) {
      std::fprintf(stderr,
                   "zhk-jobsched: note: %s is not in %s, the node's administrators group; the wizards' jobs manage "
                   "the node as %s only once it is (usermod -aG %s %s)\n",
                   user.c_str(), admin_group.c_str(), user.c_str(), admin_group.c_str(), user.c_str());
    }
  }
}

int AccountCommand(JobStore& store, const std::vector<std::string>& a) {
  if (a.empty()) return Usage();
  if (a[0] == "list" && a.size() == 1) {
    std::vector<Account> accounts;
    if (DWORD e = store.ListAccounts(&accounts)) return Fail("cannot list the accounts", e);
    for (const Account& x : accounts) {
      std::printf("%s%s%s user=%s\n", x.name.c_str(), x.may_create ? " create" : "", x.may_launch ? " launch" : "",
                  x.user.empty() ? "(none: its processes do not run)" : x.user.c_str());
    }
    return 0;
  }
  if (a.size() < 2) return Usage();
  const std::string& name = a[1];
  if (a[0] == "user") {
    if (a.size() != 3) return Usage();
    if (!ValidUserName(a[2])) return Fail("not a user name: " + a[2], ERROR_INVALID_PARAMETER);
    DWORD e = store.SetUser(name, a[2]);
    if (e == ERROR_SUCCESS) NoteUser(a[2]);
    return e ? AccountFailed(name, "user", e) : 0;
  }
  bool create = false, launch = false;
  std::string user;
  for (size_t i = 2; i < a.size(); ++i) {
    if (a[i] == "--create" && (a[0] == "add" || a[0] == "rights")) {
      create = true;
    } else if (a[i] == "--launch" && (a[0] == "add" || a[0] == "rights")) {
      launch = true;
    } else if (a[i] == "--user" && a[0] == "add" && i + 1 < a.size()) {
      user = a[++i];
    } else {
      return Usage();
    }
  }
  DWORD e;
  if (a[0] == "add") {
    // The administrator names the user when the account is made: no default, root least of all.
    if (user.empty()) {
      std::fprintf(stderr, "zhk-jobsched: account add needs --user USER, the local user its processes run as\n");
      return 2;
    }
    if (!ValidUserName(user)) return Fail("not a user name: " + user, ERROR_INVALID_PARAMETER);
  }
  if (a[0] == "add" || a[0] == "password") {
    std::string password;
    if (!ReadPassword(&password)) return Fail("no password given", ERROR_INVALID_PARAMETER);
    e = a[0] == "add" ? store.AddAccount(Account{name, create, launch, user}, password)
                      : store.SetPassword(name, password);
    std::fill(password.begin(), password.end(), '\0');
    if (e == ERROR_SUCCESS && a[0] == "add") NoteUser(user);
  } else if (a[0] == "rights") {
    e = store.SetRights(name, create, launch);
  } else if (a[0] == "delete") {
    e = store.DeleteAccount(name);
  } else {
    return Usage();
  }
  return e ? AccountFailed(name, a[0], e) : 0;
}

int ListCommand(JobStore& store, const std::vector<std::string>& a) {
  if (a.empty()) return Usage();
  std::string which = a[0], schedule = a.size() > 1 ? a[1] : "";
  if (a.size() > 2 || (which == "processes" && schedule.empty())) return Usage();
  if (which == "inventory") {
    Inventory inv;
    if (DWORD e = store.LoadInventory(&inv)) return Fail("cannot read the inventory", e);
    const std::vector<std::string>* lists[] = {&inv.groups, &inv.classes, &inv.calendars, &inv.events, &inv.machines};
    for (int k = 0; k < 5; ++k) {
      for (const std::string& n : *lists[k]) std::printf("%s %s\n", ItemKindName(ItemKind(k)), n.c_str());
    }
    for (const Membership& m : inv.group_members) std::printf("member group %s %s\n", m.item.c_str(), m.machine.c_str());
    for (const Membership& m : inv.class_members) std::printf("member class %s %s\n", m.item.c_str(), m.machine.c_str());
  } else if (which == "schedules") {
    std::vector<Schedule> all;
    if (DWORD e = store.LoadAllSchedules(&all)) return Fail("cannot read the schedules", e);
    for (const Schedule& s : all) {
      std::printf("%s owner=%s version=%llu processes=%zu grants=%s%s%s%s effective=%s\n", s.name.c_str(),
                  s.owner.c_str(), static_cast<unsigned long long>(s.version), s.processes.size(),
                  s.grant_launch ? "L" : "-", s.grant_view ? "V" : "-", s.grant_edit ? "E" : "-",
                  s.grant_control ? "C" : "-", s.effective_date.c_str());
    }
  } else if (which == "processes") {
    Schedule s;
    if (DWORD e = store.LoadSchedule(schedule, &s)) return Fail("no schedule " + schedule, e);
    for (const Process& p : s.processes) {
      std::printf("process %d\n", p.id);
      for (const PropertyInfo& info : Properties()) {
        PropValue v = GetProperty(p, info);
        if (info.type == PropType::kString) {
          std::printf("  %s=%s\n", info.name, v.text.c_str());
        } else {
          std::printf("  %s=%d\n", info.name, v.number);
        }
      }
      std::printf("  MachineChoice=%d\n", int(p.machine_choice));
      for (const std::string& g : p.groups) std::printf("  group=%s\n", g.c_str());
      for (const std::string& c : p.classes) std::printf("  class=%s\n", c.c_str());
      for (const std::string& m : p.machines) std::printf("  machine=%s\n", m.c_str());
      for (const Dependency& d : p.parents) {
        std::printf("  ParentID=%d DepType=%d ExitCode=%d MetByMachine=%d\n", d.parent, d.dep_type, d.exit_code,
                    d.met_by_machine ? 1 : 0);
      }
      for (const RunOnDates& r : p.run_on_dates) {
        std::printf("  runon=%04d%02d%02d-%04d%02d%02d%s%s\n", r.start.year, r.start.month, r.start.day, r.end.year,
                    r.end.month, r.end.day, r.every_year ? " every-year" : "", r.every_month ? " every-month" : "");
      }
      for (const CalendarRef& c : p.calendars) std::printf("  calendar=%s%s\n", c.name.c_str(), c.run_on ? "" : " (not)");
    }
  } else if (which == "runs") {
    std::vector<RunRecord> runs;
    if (DWORD e = store.ListRuns(schedule, &runs)) return Fail("cannot read the runs", e);
    for (const RunRecord& r : runs) {
      std::printf("%lld %s %d %s start=%lld end=%lld exit=%d %s\n", static_cast<long long>(r.id), r.schedule.c_str(),
                  r.process, r.machine.c_str(), static_cast<long long>(r.start_ms), static_cast<long long>(r.end_ms),
                  r.exit_code, r.outcome.c_str());
    }
  } else if (which == "notifications") {
    std::vector<NotificationRecord> list;
    if (DWORD e = store.ListNotifications(schedule, &list)) return Fail("cannot read the notifications", e);
    for (const NotificationRecord& n : list) {
      std::printf("%lld %s %d %s %s type=%d %s\n", static_cast<long long>(n.id), n.schedule.c_str(), n.process,
                  n.kind.c_str(), n.address.c_str(), n.msg_type, n.message.c_str());
    }
  } else {
    return Usage();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  zhk::GuardStandardStreams("zhk-jobsched");
  if (zhk::AnswerHelp(argc, argv, kUsage)) return 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  std::string command = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "service") return rest.empty() ? RunService() : Usage();
  if (command == "install") return Install(rest);
  if (command == "remove" && rest.empty()) return Remove();
  if (command == "clock" || command == "fault") return ServerCommand(command, rest);

  static const char* const kStoreCommands[] = {"account", "add", "remove", "dates", "member", "list"};
  if (std::find_if(std::begin(kStoreCommands), std::end(kStoreCommands),
                   [&](const char* c) { return command == c; }) == std::end(kStoreCommands)) {
    return Usage();
  }
  if (NodeUnusable()) return 1;
  auto store = OpenStore(zhk::registry::NodeRoot());
  if (!store) return 1;
  if (command == "account") return AccountCommand(*store, rest);
  if (command == "list") return ListCommand(*store, rest);
  ItemKind kind;
  if ((command == "add" || command == "remove") && rest.size() == 2 && ParseKind(rest[0], &kind)) {
    DWORD e = command == "add" ? store->AddItem(kind, rest[1]) : store->RemoveItem(kind, rest[1]);
    return e ? Fail(command + " " + rest[0] + " " + rest[1] + " failed", e) : 0;
  }
  if (command == "dates" && !rest.empty()) {
    std::vector<Date> dates;
    for (size_t i = 1; i < rest.size(); ++i) {
      Date d;
      if (rest[i].size() != 8 || !ParseDate(rest[i], &d)) return Fail("not a date mmddyyyy: " + rest[i], ERROR_INVALID_PARAMETER);
      dates.push_back(d);
    }
    DWORD e = store->SetCalendarDates(rest[0], dates);
    return e ? Fail("calendar " + rest[0] + ": dates not set", e) : 0;
  }
  if (command == "member" && rest.size() == 4 && (rest[0] == "add" || rest[0] == "remove") &&
      ParseKind(rest[1], &kind)) {
    DWORD e = rest[0] == "add" ? store->AddMembership(kind, rest[2], rest[3])
                               : store->RemoveMembership(kind, rest[2], rest[3]);
    return e ? Fail("member " + rest[0] + " failed", e) : 0;
  }
  return Usage();
}
