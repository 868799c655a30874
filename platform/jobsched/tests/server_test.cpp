// The job scheduler server in-process on a temporary node, called over its real end point: logons
// and sessions, rights, whole-schedule saves with their conflicts, the inventory, and the
// administrator's program on the same store.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/strings.h"
#include "base/test_user.h"
#include "base/winerror.h"
#include "base/guid.h"
#include "jobsched/control_ids.h"
#include "jobsched/tests/jobsched_fixture.h"
#include "win32/eventlog.h"

namespace zhk::jobsched {
namespace {

namespace fs = std::filesystem;

using testing::kOpsPassword;

class ServerTest : public testing::JobSchedFixture {
 protected:
  // Runs the probe program (probe_main.cpp) with `args` and `input` on its standard input, as `user`
  // when given; its exit code, and what it printed in *out when asked.
  int Probe(std::vector<std::string> args, const std::string& input, const zhk::testing::TestUser* user,
            std::string* out = nullptr) {
    int in[2], outp[2];
    if (pipe(in) != 0 || pipe(outp) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(outp[1], 1);
      close(in[0]);
      close(in[1]);
      close(outp[0]);
      close(outp[1]);
      if (user && !user->Become()) _exit(5);
      std::vector<char*> argv{const_cast<char*>(ZHK_JOBSCHED_PROBE)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(ZHK_JOBSCHED_PROBE, argv.data());
      _exit(4);
    }
    close(in[0]);
    close(outp[1]);
    if (write(in[1], input.data(), input.size()) < 0) {
    }
    close(in[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(outp[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    close(outp[0]);
    if (out) *out = text;
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // The probe presenting this session's token.
  int ProbeToken(const SessionToken& t, const zhk::testing::TestUser* user) {
    std::string hex;
    for (uint8_t b : t.bytes) {
      char x[3];
      std::snprintf(x, sizeof x, "%02x", b);
      hex += x;
    }
    return Probe({}, hex + "\n", user);
  }
};

TEST_F(ServerTest, LogonAndSessions) {
  SchedulerClient c;
  ASSERT_EQ(c.Bind(""), ERROR_SUCCESS);
  std::vector<std::string> names;
  EXPECT_EQ(c.ListSchedules(&names), kJsNotLoggedOn);  // no session yet
  struct Case {
    const char* account;
    std::string password;
    DWORD result;
  } cases[] = {{"ops", "wrong", ERROR_LOGON_FAILURE}, {"nobody", kOpsPassword, ERROR_LOGON_FAILURE},
               {"ops", "", ERROR_LOGON_FAILURE}, {"OPS", kOpsPassword, ERROR_SUCCESS}};
  for (const Case& k : cases) EXPECT_EQ(c.Logon(k.account, k.password), k.result) << k.account << "/" << k.password;
  EXPECT_EQ(c.ListSchedules(&names), ERROR_SUCCESS);
  SchedulerClient unbound;
  EXPECT_EQ(unbound.Bind("bad name!"), ERROR_BAD_NETPATH);
  EXPECT_EQ(unbound.ListSchedules(&names), ERROR_INVALID_HANDLE);

  // A made-up token, then a session ended by logoff or by deleting the account.
  SchedulerClient forged;
  ASSERT_EQ(forged.Bind(""), ERROR_SUCCESS);
  SessionToken t = c.token();
  t.bytes[0] ^= 1;
  forged.set_token(t);
  EXPECT_EQ(forged.ListSchedules(&names), kJsNotLoggedOn);
  auto dev = LogOn("dev", "dev-pw");
  ASSERT_EQ(seed_->DeleteAccount("dev"), ERROR_SUCCESS);
  EXPECT_EQ(dev->ListSchedules(&names), kJsNotLoggedOn);
  EXPECT_EQ(c.Logoff(), ERROR_SUCCESS);
  c.set_token(c.token());
  EXPECT_EQ(c.ListSchedules(&names), kJsNotLoggedOn);
}

TEST_F(ServerTest, SessionServesOnlyThePeerThatLoggedOn) {
  auto ops = LogOn("ops", kOpsPassword);
  // Another process of the same user presents the token: refused.
  EXPECT_EQ(ProbeToken(ops->token(), nullptr), 0);
  zhk::testing::TestUser user("zhkjs");
  if (user.Available()) {
    EXPECT_EQ(ProbeToken(ops->token(), &user), 0);
  } else {
    std::fprintf(stderr, "another user's probe skipped: %s\n", user.Why().c_str());
  }
  std::vector<std::string> names;
  EXPECT_EQ(ops->ListSchedules(&names), ERROR_SUCCESS);  // the session itself still serves
}

// Guessing as it was done: thirty wrong passwords in a row from one program. Five are checked; the
// rest are answered at once, unchecked, while the caller waits (the right password too); the event
// log says so; another user still logs on to that account.
TEST_F(ServerTest, WrongPasswordsInARowAreDelayedAndRecorded) {
  logon_.first_delay_ms = 10 * 60 * 1000;  // no wait ends within the test
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::vector<registry::EventRecord> before = win32::ReadNodeEvents();
  const int64_t after = before.empty() ? 0 : before.back().record;
  SchedulerClient c;
  ASSERT_EQ(c.Bind(""), ERROR_SUCCESS);
  std::vector<DWORD> answers;
  for (int i = 0; i < 30; ++i) answers.push_back(c.Logon("ops", "guess-" + std::to_string(i)));
  std::vector<DWORD> want(5, ERROR_LOGON_FAILURE);
  want.resize(30, kJsLogonDelayed);
  EXPECT_EQ(answers, want);
  EXPECT_EQ(c.Logon("ops", kOpsPassword), kJsLogonDelayed);
  EXPECT_EQ(c.Logon("dev", "dev-pw"), kJsLogonDelayed);  // the caller waits, whatever account it names

  std::vector<std::string> events;
  for (const registry::EventRecord& e : win32::ReadNodeEvents(after)) {
    if (e.source != u"JobSched") continue;
    std::string line = std::to_string(e.event_id);
    for (const std::u16string& s : e.strings) line += " " + ToUtf8(s);
    events.push_back(line);
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "7921 root 0 5 ops " + std::to_string(getpid()));

  zhk::testing::TestUser user("zhkjsguard");
  if (!user.Available()) GTEST_SKIP() << user.Why();
  std::string out;
  EXPECT_EQ(Probe({"logon", "ops"}, std::string(kOpsPassword) + "\n", &user, &out), 0) << out;
}

// The account a guesser names is logged within 64 characters, cut between characters: a name in CJK
// (three bytes each) is not cut inside one, nor one outside the basic plane between its halves.
TEST_F(ServerTest, TheAccountOfFailedLogonsIsLoggedCutBetweenCharacters) {
  logon_.first_delay_ms = 10 * 60 * 1000;
  ASSERT_NO_FATAL_FAILURE(StartServer());
  const std::vector<registry::EventRecord> before = win32::ReadNodeEvents();
  const int64_t after = before.empty() ? 0 : before.back().record;
  std::string name;
  for (int i = 0; i < 63; ++i) name += "\u6c60";
  name += "\U0001F600";  // its high half is the 64th unit
  SchedulerClient c;
  ASSERT_EQ(c.Bind(""), ERROR_SUCCESS);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c.Logon(name, "guess"), ERROR_LOGON_FAILURE);
  std::vector<std::u16string> shown;
  for (const registry::EventRecord& e : win32::ReadNodeEvents(after)) {
    if (e.source == u"JobSched" && e.event_id == 7921 && e.strings.size() > 3) shown.push_back(e.strings[3]);
  }
  EXPECT_EQ(shown, std::vector<std::u16string>{std::u16string(63, u'\u6c60')});
}

TEST_F(ServerTest, RightsAndGrants) {
  auto ops = LogOn("ops", kOpsPassword);
  auto viewer = LogOn("viewer", "viewer-pw");
  uint64_t v = 0;
  Schedule s = Draft(*ops, "Nightly", 2);
  ASSERT_EQ(ops->SaveSchedule(s, false, &v), ERROR_SUCCESS);
  ASSERT_EQ(v, 1u);

  Schedule got;
  EXPECT_EQ(viewer->OpenSchedule("Nightly", &got), kJsNoViewRight);
  std::vector<std::string> names;
  ASSERT_EQ(viewer->ListSchedules(&names), ERROR_SUCCESS);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(viewer->SaveSchedule(Draft(*viewer, "Mine", 1), false, &v), kJsNoCreateRight);

  // With the view grant the viewer opens it but may not change it; the edit grant lets it.
  ASSERT_EQ(ops->OpenSchedule("nightly", &got), ERROR_SUCCESS);
  got.grant_view = true;
  ASSERT_EQ(ops->SaveSchedule(got, false, &v), ERROR_SUCCESS);
  got.version = v;
  ASSERT_EQ(viewer->ListSchedules(&names), ERROR_SUCCESS);
  EXPECT_EQ(names, std::vector<std::string>{"Nightly"});
  Schedule seen;
  ASSERT_EQ(viewer->OpenSchedule("Nightly", &seen), ERROR_SUCCESS);
  EXPECT_EQ(seen.owner, "ops");
  seen.processes[0].description = "viewer was here";
  EXPECT_EQ(viewer->SaveSchedule(seen, false, &v), kJsNoEditRight);
  got.grant_edit = true;
  ASSERT_EQ(ops->SaveSchedule(got, false, &v), ERROR_SUCCESS);
  ASSERT_EQ(viewer->OpenSchedule("Nightly", &seen), ERROR_SUCCESS);
  seen.processes[0].description = "viewer was here";
  ASSERT_EQ(viewer->SaveSchedule(seen, false, &v), ERROR_SUCCESS);

  // The right to create is read at every call.
  ASSERT_EQ(seed_->SetRights("viewer", true, false), ERROR_SUCCESS);
  EXPECT_EQ(viewer->SaveSchedule(Draft(*viewer, "Mine", 1), false, &v), ERROR_SUCCESS);

  // A malformed or inconsistent schedule is refused whole.
  Schedule bad = Draft(*ops, "Bad", 2);
  bad.processes[0].parents = {Dependency{bad.processes[1].id}};  // a cycle
  EXPECT_EQ(ops->SaveSchedule(bad, false, &v), ERROR_INVALID_PARAMETER);
  Schedule stolen = Draft(*ops, "Stolen", 0);
  stolen.processes.push_back(seen.processes[0]);  // a process of another schedule
  EXPECT_EQ(ops->SaveSchedule(stolen, false, &v), kJsBadProcessId);
  EXPECT_EQ(ops->OpenSchedule("Stolen", &got), ERROR_FILE_NOT_FOUND);
}

TEST_F(ServerTest, TwoProgramsSaveOneSchedule) {
  auto a = LogOn("ops", kOpsPassword);
  auto b = LogOn("ops", kOpsPassword);
  uint64_t v = 0;
  ASSERT_EQ(a->SaveSchedule(Draft(*a, "Shared", 1), false, &v), ERROR_SUCCESS);
  Schedule sa, sb;
  ASSERT_EQ(a->OpenSchedule("Shared", &sa), ERROR_SUCCESS);
  ASSERT_EQ(b->OpenSchedule("Shared", &sb), ERROR_SUCCESS);
  sa.processes[0].description = "from a";
  sb.processes[0].description = "from b";
  ASSERT_EQ(a->SaveSchedule(sa, false, &v), ERROR_SUCCESS);
  EXPECT_EQ(b->SaveSchedule(sb, false, &v), kJsScheduleModified);
  ASSERT_EQ(b->SaveSchedule(sb, true, &v), ERROR_SUCCESS);
  Schedule now;
  ASSERT_EQ(a->OpenSchedule("Shared", &now), ERROR_SUCCESS);
  EXPECT_EQ(now.processes[0].description, "from b");
  EXPECT_EQ(now.version, 3u);
  // A second new schedule under the same name is a conflict too.
  EXPECT_EQ(b->SaveSchedule(Draft(*b, "SHARED", 1), false, &v), kJsScheduleModified);
}

TEST_F(ServerTest, InventoryAndMachineRegistration) {
  for (const char* m : {"NODEB", "NODEA"}) ASSERT_EQ(seed_->AddItem(ItemKind::kMachine, m), ERROR_SUCCESS);
  ASSERT_EQ(seed_->AddItem(ItemKind::kClass, "Disk"), ERROR_SUCCESS);
  ASSERT_EQ(seed_->AddMembership(ItemKind::kClass, "Disk", "NODEA"), ERROR_SUCCESS);
  auto ops = LogOn("ops", kOpsPassword);
  ASSERT_EQ(ops->RegisterMachine("NODEC"), ERROR_SUCCESS);  // root is among the node's administrators
  EXPECT_EQ(ops->RegisterMachine("not a name"), ERROR_INVALID_PARAMETER);
  Inventory inv;
  ASSERT_EQ(ops->GetInventory(&inv), ERROR_SUCCESS);
  EXPECT_EQ(inv.machines, (std::vector<std::string>{"NODEB", "NODEA", "NODEC"}));
  EXPECT_EQ(inv.MachinesOf(ItemKind::kClass, "Disk"), std::vector<std::string>{"NODEA"});
}

// The administrator's program on the same node: accounts with the password from standard input,
// never from an argument, and the store holding only its hash.
TEST_F(ServerTest, AdministratorsProgram) {
  auto run = [&](std::vector<std::string> args, const std::string& input, std::string* out) {
    int in[2], outp[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(outp), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(outp[1], 1);
      close(in[1]);
      close(outp[0]);
      std::vector<char*> argv{const_cast<char*>(ZHK_JOBSCHED)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(ZHK_JOBSCHED, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(outp[1]);
    if (write(in[1], input.data(), input.size()) < 0) {
    }
    close(in[1]);
    char buf[4096];
    ssize_t n;
    out->clear();
    while ((n = read(outp[0], buf, sizeof buf)) > 0) out->append(buf, size_t(n));
    close(outp[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  std::string out;
  const std::string secret = "Adm1n-Only-Secret";
  EXPECT_EQ(run({"account", "add", "batch", "--user", "nobody", "--launch"}, secret + "\n", &out), 0);
  EXPECT_EQ(run({"account", "add", "batch2", "--user", "nobody", secret}, secret + "\n", &out), 2);  // no password argument
  EXPECT_EQ(run({"account", "add", "empty", "--user", "nobody"}, "", &out), 1);
  EXPECT_EQ(run({"account", "add", "unbound"}, secret + "\n", &out), 2);  // no user: the administrator names one
  EXPECT_EQ(run({"account", "add", "badly", "--user", "no body"}, secret + "\n", &out), 1);
  EXPECT_EQ(run({"account", "user", "batch", "-x"}, "", &out), 1);
  EXPECT_EQ(run({"add", "machine", "NODEA"}, "", &out), 0);
  EXPECT_EQ(run({"add", "group", "Servers"}, "", &out), 0);
  EXPECT_EQ(run({"member", "add", "group", "Servers", "NODEA"}, "", &out), 0);
  EXPECT_EQ(run({"member", "add", "group", "Nowhere", "NODEA"}, "", &out), 1);
  EXPECT_EQ(run({"add", "calendar", "Holidays"}, "", &out), 0);
  EXPECT_EQ(run({"dates", "Holidays", "12252026", "0101"}, "", &out), 1);
  EXPECT_EQ(run({"dates", "Holidays", "12252026", "01012027"}, "", &out), 0);
  EXPECT_EQ(run({"account", "list"}, "", &out), 0);
  EXPECT_NE(out.find("batch launch user=nobody"), std::string::npos) << out;
  EXPECT_EQ(out.find("unbound"), std::string::npos) << out;
  EXPECT_EQ(run({"list", "inventory"}, "", &out), 0);
  EXPECT_NE(out.find("member group Servers NODEA"), std::string::npos) << out;

  auto batch = LogOn("batch", secret);
  uint64_t v = 0;
  EXPECT_EQ(batch->SaveSchedule(Draft(*batch, "X", 1), false, &v), kJsNoCreateRight);
  EXPECT_EQ(run({"account", "rights", "batch", "--create"}, "", &out), 0);
  ASSERT_EQ(batch->SaveSchedule(Draft(*batch, "X", 2), false, &v), ERROR_SUCCESS);
  EXPECT_EQ(run({"list", "processes", "X"}, "", &out), 0);
  EXPECT_NE(out.find("ProgramName=shotcmd"), std::string::npos) << out;
  EXPECT_NE(out.find("ParentID="), std::string::npos) << out;
  EXPECT_EQ(run({"bogus"}, "", &out), 2);

  std::string all;
  for (const char* suffix : {"", "-wal"}) {
    std::ifstream f(StorePath(root_) + suffix, std::ios::binary);
    all.append(std::istreambuf_iterator<char>(f), {});
  }
  EXPECT_EQ(all.find(secret), std::string::npos);
  EXPECT_EQ(all.find(kOpsPassword), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(StoreDirectory(root_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(ServerTest, InstallAndRemove) {
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{ZHK_JOBSCHED};
    argv.insert(argv.end(), args.begin(), args.end());
    // Built before the fork: the child of a process with threads must not allocate (another thread
    // may have held the allocator's lock at the fork, and the child would wait on it for ever).
    std::vector<char*> p;
    for (auto& a : argv) p.push_back(a.data());
    p.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execv(ZHK_JOBSCHED, p.data());
      _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  auto value = [&](const char16_t* key, const char16_t* name, std::u16string* text) {
    registry::KeyId k;
    registry::Value v;
    return registry_->OpenKey(registry::kRegistryKey, key, &k) == ERROR_SUCCESS &&
           registry_->GetValue(k, name, &v) == ERROR_SUCCESS && v.AsString(text);
  };
  setenv("ZHK_MODULE_DIR", ZHK_MODULE_FOLDER, 1);
  registry::KeyId classes, k;
  ASSERT_EQ(registry_->RootKey(registry::Root::ClassesRoot, &classes), ERROR_SUCCESS);
  for (auto name : {u"CLSID", u"Interface", u"TypeLib"}) ASSERT_EQ(registry_->CreateKey(classes, name, &k), ERROR_SUCCESS);
  const std::u16string control = u"CLSID\\" + zhk::GuidToString(CLSID_Jupanocx) + u"\\InprocServer32";
  auto registered = [&] { return registry_->OpenKey(classes, control, &k) == ERROR_SUCCESS; };
  const char16_t* options = u"MACHINE\\Software\\Korvane\\Quenlow\\Options";
  const char16_t* service = u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\JobSched";
  EXPECT_EQ(run({"install", "--server", "bad name"}), 1);
  ASSERT_EQ(run({"install", "--server", "OTHERNODE"}), 0);
  std::u16string text;
  ASSERT_TRUE(value(options, u"Server", &text));
  EXPECT_EQ(text, u"OTHERNODE");
  ASSERT_TRUE(value(options, u"KVTDirectory", &text));
  EXPECT_EQ(text, FromUtf8(fs::path(ZHK_JOBSCHED).parent_path().string()));
  EXPECT_FALSE(value(service, u"ImagePath", &text));  // the server runs on the other node
  EXPECT_TRUE(registered());
  ASSERT_EQ(run({"install"}), 0);
  ASSERT_TRUE(value(service, u"ImagePath", &text));
  EXPECT_EQ(text, FromUtf8(ZHK_JOBSCHED));
  ASSERT_EQ(run({"remove"}), 0);
  EXPECT_FALSE(value(options, u"Server", &text));
  EXPECT_FALSE(value(service, u"ImagePath", &text));
  EXPECT_FALSE(registered());
  // Without the control's module the install fails and says so.
  setenv("ZHK_MODULE_DIR", root_.c_str(), 1);
  EXPECT_EQ(run({"install"}), 1);
  unsetenv("ZHK_MODULE_DIR");
}

}  // namespace
}  // namespace zhk::jobsched
