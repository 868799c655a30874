// The suite installed into a fresh node by zhk-install, checked by VyrCheck and removed again: the
// management object can be created and its service runs; with a pool the silent check starts no
// uninstaller; without pools it does, and nothing of the suite stays behind.
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "client/vyrmgrc.h"
#include "com/objbase.h"
#include "kelo_mgt_ext/kelo_mgt_ext.h"
#include "base/test_user.h"
#include "setup/tests/setup_test_env.h"
#include "tests/e2e/run_as.h"
#include "tests/e2e/vyrmgrs_fixture.h"
#include "win32/sysinfo.h"

namespace zhk::e2e {
namespace {

constexpr const char16_t* kProductKey = u"SOFTWARE\\Korvane\\ZHK Storage Software\\1.00.000";
constexpr const char16_t* kConnectedDiskSource =
    u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ZHK Connected Disk";

class InstallNode : public VyrmgrsNode {
 protected:
  void SetUp() override {
    VyrmgrsNode::SetUp();
    // The module folder of this node: the engine the uninstall helper loads, and the cluster library.
    for (const char* module : {ZHK_KOLREG_MODULE, ZHK_CLUSAPI_MODULE}) {
      std::filesystem::create_symlink(module, base_ + "/modules/" + std::filesystem::path(module).filename().string());
    }
    // VyrCheck's windows: offscreen, and the leak checker lets go of Qt's and fontconfig's caches.
    setup::testing::SuppressGuiLibraryLeaks(base_);
  }
  void TearDown() override {
    unsetenv("LSAN_OPTIONS");
    unsetenv("ZHK_NODE_NAME");
    VyrmgrsNode::TearDown();
  }
  // A node with the snapshot-disk driver and `disks`, the suite installed by zhk-install and its
  // service running, this process a program of the node.
  void InstallOnNewNode(const std::vector<std::string>& disks = {"8M"}) {
    CreateAndStart(disks, [](registry::Store& store) { AddService(store, u"QlDriver", 1, 1, ZHK_QLDRIVER_MODULE); });
    UseNodeStore();
    std::string output;
    ASSERT_EQ(RunProgram(ZHK_INSTALL_PROGRAM, {"install"}, &output), 0) << output;
    ASSERT_TRUE(WaitFor([] { return ServiceState() == SERVICE_RUNNING; }, 30s));
    setenv("ZHK_NODE_NAME", ToUtf8(win32::LocalComputerName()).c_str(), 1);
  }
  // Pool p1 of disks 1 and 2, made through the service.
  void MakePool(storageinfo (&units)[2]) {
    ASSERT_NO_FATAL_FAILURE(ReserveUnits(units));
    WCHAR pool[33] = u"p1";
    ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlCreatePool(b, pool, units, 2, 64, QL_POOL_CREATE); }), 0u);
  }
  bool KeyExists(const std::u16string& path) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }
  bool ClassRegistered() {
    HKEY key;
    const std::u16string path = u"CLSID\\{3D9C7ECB-CEE7-48F9-A4AC-45C5F8DEAFF7}";
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }
};

TEST_F(InstallNode, InstallCheckAndUninstall) {
  CreateAndStart({"8M", "16M", "16M"}, [](registry::Store& store) {
    AddService(store, u"QlDriver", 1, 1, ZHK_QLDRIVER_MODULE);
    // The node's SNMP service takes extension agents.
    registry::KeyId agents;
    ASSERT_EQ(store.CreateKey(registry::kRegistryKey,
                              u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\ExtensionAgents", &agents),
              ERROR_SUCCESS);
  });
  UseNodeStore();
  std::string output;
  ASSERT_EQ(RunProgram(ZHK_INSTALL_PROGRAM, {"--client", "install"}, &output), 0) << output;

  // Installed: the class, the running service, the subnet list, the applet, the event source.
  EXPECT_TRUE(ClassRegistered());
  ASSERT_TRUE(WaitFor([] { return ServiceState() == SERVICE_RUNNING; }, 30s));
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  IUnknown* object = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_Durivivozu, nullptr, CLSCTX_INPROC_SERVER, IID_IDurivivozu,
                             reinterpret_cast<void**>(&object)),
            S_OK);
  if (object) object->Release();
  CoUninitialize();
  DWORD count = 99;
  EXPECT_EQ(KELOGetSubnetInformation(nullptr, 0, &count), 0u);
  EXPECT_TRUE(KeyExists(u"SOFTWARE\\ZHK Platform\\Control Panel\\Cpls"));
#ifdef ZHK_KELOCRES
  // The connected-disk resource DLL's event source names the DLL's message table in the folder.
  HKEY source;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kConnectedDiskSource, 0, KEY_READ, &source), 0);
  WCHAR file[512] = {};
  DWORD kind = 0, bytes = sizeof file;
  EXPECT_EQ(RegQueryValueExW(source, u"EventMessageFile", nullptr, &kind, reinterpret_cast<BYTE*>(file), &bytes), 0);
  RegCloseKey(source);
  EXPECT_EQ(ToUtf8(file), root_ + "/ZHK/KeloCRes.dll");
#endif
#ifdef ZHK_SNMP_AGENT
  HKEY agents;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\ExtensionAgents",
                          0, KEY_READ, &agents),
            0);
  char name[64];
  DWORD chars = sizeof name;
  BYTE data[512];
  DWORD type = 0, size = sizeof data;
  EXPECT_EQ(RegEnumValueA(agents, 0, name, &chars, nullptr, &type, data, &size), 0);
  RegCloseKey(agents);
#endif

#ifdef ZHK_CONSOLE_MODULES
  // The consoles' modules, the network-disk extension under the snapshot console's disk and snapshot
  // items (registered after the console, whose node types it needs).
  for (const char16_t* type : {u"{6D3A21C4-58B2-4F0E-931D-2C7E41A50B22}", u"{6D3A21C4-58B2-4F0E-931D-2C7E41A50B23}"}) {
    for (const char16_t* kind : {u"NameSpace", u"PropertySheet", u"ContextMenu", u"ToolBar"}) {
      const std::u16string path = std::u16string(u"Software\\Microsoft\\MMC\\NodeTypes\\") + type +
                                  u"\\Extensions\\" + kind;
      HKEY key;
      ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key), 0) << ToUtf8(path);
      EXPECT_EQ(RegQueryValueExW(key, u"{8C41E7A2-3B19-4D6F-A52E-710C9D44E831}", nullptr, nullptr, nullptr, nullptr), 0)
          << ToUtf8(path);
      RegCloseKey(key);
    }
  }
#endif

  // A pool in use: the silent check cancels and nothing is removed.
  setenv("ZHK_NODE_NAME", ToUtf8(win32::LocalComputerName()).c_str(), 1);
  storageinfo units[2];
  ASSERT_NO_FATAL_FAILURE(ReserveUnits(units));
  WCHAR pool[33] = u"p1";
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlCreatePool(b, pool, units, 2, 64, QL_POOL_CREATE); }), 0u);
  EXPECT_EQ(RunProgram(ZHK_VYRCHECK_PROGRAM, {"/S"}, &output), 2) << output;
  EXPECT_TRUE(KeyExists(kProductKey));
  EXPECT_EQ(ServiceState(), SERVICE_RUNNING);

  // Without pools the silent uninstaller runs and leaves nothing of the suite behind.
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlDeletePool(b, u"p1", QL_POOL_UNBIND); }), 0u);
  EXPECT_EQ(RunProgram(ZHK_VYRCHECK_PROGRAM, {"/S"}, &output), 0) << output;
  EXPECT_TRUE(WaitFor([&] { return !KeyExists(kProductKey); }, 60s));
  EXPECT_TRUE(WaitFor([] { return ServiceState() == 0; }, 60s));
  EXPECT_FALSE(ClassRegistered());
  for (const char16_t* tree : {u"SOFTWARE\\Korvane\\ZHK Storage Software\\Namespace",
                               u"SYSTEM\\CurrentControlSet\\Services\\KELO", kConnectedDiskSource})
    EXPECT_FALSE(KeyExists(tree)) << ToUtf8(tree);
  // The node's driver stays registered with it, and its key holds nothing else.
  HKEY driver;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\qldriver", 0, KEY_READ, &driver),
            0);
  DWORD subkeys = 99, values = 99;
  EXPECT_EQ(RegQueryInfoKeyW(driver, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            0);
  RegCloseKey(driver);
  EXPECT_EQ(subkeys, 0u);
  EXPECT_EQ(values, 3u);  // ImagePath, Start, Type
  EXPECT_FALSE(std::filesystem::exists(root_ + "/ZHK/zizaru.ini"));
}

// An installation interrupted while it registered the management service again leaves the node with
// the service stopped, or without it, its pools bound. Then nothing can tell whether they are in use:
// the uninstall removes nothing and says how to go on; installing again mends the node.
TEST_F(InstallNode, UninstallWithoutTheManagementServiceRemovesNothing) {
  ASSERT_NO_FATAL_FAILURE(InstallOnNewNode({"8M", "16M", "16M"}));
  storageinfo units[2];
  ASSERT_NO_FATAL_FAILURE(MakePool(units));
  const std::string cannot_tell = ", so whether pools or network disks are in use cannot be told; ";
  const struct {
    std::string program;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {ZHK_NODE_PROGRAM, {"service", "stop", "Vyrmgrs", "--root", root_},
       "zhk-install: the management service is not running" + cannot_tell +
           "start it (zhk-node service start Vyrmgrs) or install again (zhk-install install), then uninstall; "
           "nothing was removed\n"},
      {ZHK_VYRMGRS_PROGRAM, {"/UNREGSERVICE"},
       "zhk-install: the management service is not registered on the node" + cannot_tell +
           "install again (zhk-install install), then uninstall; nothing was removed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::string output;
    ASSERT_EQ(RunProgram(c.program, c.args, &output), 0) << output;
    EXPECT_EQ(RunProgram(ZHK_INSTALL_PROGRAM, {"uninstall"}, &output), 2);
    EXPECT_EQ(output, c.says);
    EXPECT_TRUE(KeyExists(kProductKey));
    EXPECT_TRUE(ClassRegistered());
    EXPECT_TRUE(HasEntry(u"p1"));
    EXPECT_TRUE(KeyExists(u"SYSTEM\\CurrentControlSet\\Services\\QlDriver"));

    ASSERT_EQ(RunProgram(ZHK_INSTALL_PROGRAM, {"install"}, &output), 0) << output;
    ASSERT_TRUE(WaitFor([] { return ServiceState() == SERVICE_RUNNING; }, 30s));
    EXPECT_EQ(RunProgram(ZHK_INSTALL_PROGRAM, {"uninstall"}, &output), 2);
    EXPECT_NE(output.find("Warning: There is currently one Pool in use on this system."), std::string::npos) << output;
    EXPECT_TRUE(HasEntry(u"p1"));
  }
}

// The drivers are the node's: an uninstall removes the suite's settings in their trees but leaves them
// registered, so that a node started again after a new installation finds the pools on its disks.
TEST_F(InstallNode, AReinstallFindsThePoolsAgain) {
  ASSERT_NO_FATAL_FAILURE(InstallOnNewNode({"8M", "16M", "16M"}));
  storageinfo units[2];
  ASSERT_NO_FATAL_FAILURE(MakePool(units));
  std::string output;
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlDeletePool(b, u"p1", QL_POOL_UNBIND); }), 0u);

  ASSERT_EQ(RunProgram(ZHK_INSTALL_PROGRAM, {"uninstall"}, &output), 0) << output;
  EXPECT_FALSE(KeyExists(u"SOFTWARE\\Korvane\\ZHK Storage Software\\Namespace"));
  ASSERT_EQ(RunProgram(ZHK_INSTALL_PROGRAM, {"install"}, &output), 0) << output;
  ASSERT_NO_FATAL_FAILURE(Restart());
  ASSERT_TRUE(WaitFor([] { return ServiceState() == SERVICE_RUNNING; }, 30s));
  // The driver binds the pool it finds on its units as it loads.
  EXPECT_EQ(DriverNames(nullptr, QL_LIST_POOLS), std::vector<std::u16string>{u"p1"});
}

// The suite's programs below a folder whose name holds a blank: the service's registration and the
// uninstall commands are command lines, and each names its program whole, so that the suite installs,
// runs and uninstalls as from anywhere else.
TEST_F(InstallNode, ProgramsBelowAFolderWithABlankInItsName) {
  const std::string folder = base_ + "/ZHK Suite";
  std::filesystem::create_directory(folder);
  // The installer is a copy (it names itself by its own file), the service program a link.
  std::filesystem::copy_file(ZHK_INSTALL_PROGRAM, folder + "/zhk-install");
  std::filesystem::create_symlink(ZHK_VYRMGRS_PROGRAM, folder + "/VYRMGRS");
  {
    std::ifstream in(ZHK_SUITE_MANIFEST);
    std::ofstream out(base_ + "/manifest.txt");
    for (std::string line; std::getline(in, line);)
      out << (line.starts_with("VYRMGRS=") ? "VYRMGRS=" + folder + "/VYRMGRS" : line) << "\n";
  }
  CreateAndStart({"8M"}, [](registry::Store& store) { AddService(store, u"QlDriver", 1, 1, ZHK_QLDRIVER_MODULE); });
  UseNodeStore();
  std::string output;
  ASSERT_EQ(RunProgram(folder + "/zhk-install", {"--manifest", base_ + "/manifest.txt", "install"}, &output), 0)
      << output;
  ASSERT_TRUE(WaitFor([] { return ServiceState() == SERVICE_RUNNING; }, 30s));
  setenv("ZHK_NODE_NAME", ToUtf8(win32::LocalComputerName()).c_str(), 1);
  EXPECT_EQ(RunProgram(ZHK_VYRCHECK_PROGRAM, {"/S"}, &output), 0) << output;
  EXPECT_TRUE(WaitFor([&] { return !KeyExists(kProductKey); }, 60s));
  EXPECT_TRUE(WaitFor([] { return ServiceState() == 0; }, 60s));
}

// Where the node's registry cannot be changed, with no node at the root or as a user who is not root,
// install and uninstall say why and leave the installed node as it is.
TEST_F(InstallNode, WhereTheRegistryCannotBeChangedNothingChanges) {
  zhk::testing::TestUser user("zhkinst");
  if (!user.Available()) GTEST_SKIP() << user.Why();
  ASSERT_NO_FATAL_FAILURE(InstallOnNewNode());
  std::string output;
  const std::string missing = base_ + "/nosuch";
  const std::string no_node = "zhk-install: there is no node at " + missing + " (zhk-node create makes one); ";
  const std::string denied =
      "zhk-install: cannot change the registry of the node at " + root_ + ": Permission denied; ";
  const struct {
    const zhk::testing::TestUser* as;
    std::string root, command, says;
  } cases[] = {
      {nullptr, missing, "install", no_node + "nothing was installed\n"},
      {nullptr, missing, "uninstall", no_node + "nothing was removed\n"},
      {&user, root_, "install", denied + "nothing was installed\n"},
      {&user, root_, "uninstall", denied + "nothing was removed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + (c.as ? " as " + c.as->name() : " at " + c.root));
    setenv("ZHK_NODE_ROOT", c.root.c_str(), 1);
    Output out;
    EXPECT_EQ(RunAs(c.as, ZHK_INSTALL_PROGRAM, {c.command}, &out, base_), 2);
    setenv("ZHK_NODE_ROOT", root_.c_str(), 1);
    EXPECT_EQ(out.err, c.says);
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_TRUE(KeyExists(kProductKey));
    EXPECT_TRUE(ClassRegistered());
    EXPECT_EQ(ServiceState(), SERVICE_RUNNING);
  }
}

// An installation killed with its programs the moment the registration file appears leaves it whole,
// so that an uninstall still unregisters everything; installing again mends what it left undone.
TEST_F(InstallNode, AKilledInstallLeavesAWholeRegistrationFile) {
  ASSERT_NO_FATAL_FAILURE(InstallOnNewNode());
  std::string output;
  const std::string folder = root_ + "/ZHK", file = folder + "/zizaru.ini";
  const std::vector<std::string> whole = setup::testing::ReadLines(file);
  ASSERT_FALSE(whole.empty());

  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group, killed with its programs
  posix_spawnattr_setpgroup(&attr, 0);
  char* argv[] = {const_cast<char*>(ZHK_INSTALL_PROGRAM), const_cast<char*>("install"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, ZHK_INSTALL_PROGRAM, nullptr, &attr, argv, environ), 0);
  posix_spawnattr_destroy(&attr);
  // Woken by the folder's events as they come, for as long as the installation runs (a loaded machine
  // takes its time to get there); an installation that ends without the file stops the wait.
  bool seen = false, ended = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!seen && !ended && std::chrono::steady_clock::now() < give_up) {
    pollfd readable{watch, POLLIN, 0};
    poll(&readable, 1, 100);
    alignas(inotify_event) char events[4096];
    const ssize_t n = read(watch, events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      seen = seen || (e->len > 0 && std::string(e->name) == "zizaru.ini");
      at += ssize_t(sizeof(inotify_event) + e->len);
    }
    // Not reaped here (WNOWAIT), so that its group can still be killed below.
    siginfo_t info{};
    ended = !seen && waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(watch);
  ASSERT_TRUE(seen) << (ended ? "the installation ended without writing " : "no ") << file;
  EXPECT_EQ(setup::testing::ReadLines(file), whole);

  ASSERT_EQ(RunProgram(ZHK_INSTALL_PROGRAM, {"install"}, &output), 0) << output;
  EXPECT_TRUE(WaitFor([] { return ServiceState() == SERVICE_RUNNING; }, 30s));
  EXPECT_EQ(setup::testing::ReadLines(file), whole);
}

// A power cut after the install said it was done finds every file it wrote whole: each module and the
// registration file is written and flushed under a name of its own, renamed into place, and the folder
// is flushed after the rename. Seen in the system calls of the install (strace; without it the test
// is skipped); the copies are the built modules byte for byte.
TEST_F(InstallNode, EveryFileIsFlushedBeforeItIsRenamedIntoPlaceAndItsFolderAfter) {
  const std::string strace = "/usr/bin/strace";
  if (access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "strace is not installed (Debian package strace)";
  if (std::string why; RunProgram(strace, {"-qq", "-e", "trace=none", "/bin/true"}, &why) != 0) {
    GTEST_SKIP() << "strace cannot trace here (no ptrace): " << why;
  }
  CreateAndStart({"8M"}, [](registry::Store& store) { AddService(store, u"QlDriver", 1, 1, ZHK_QLDRIVER_MODULE); });
  UseNodeStore();
  const std::string folder = root_ + "/ZHK", trace = base_ + "/install.trace";
  // The leak checker cannot run in a traced process.
  const char* asan = getenv("ASAN_OPTIONS");
  const std::string no_leaks = std::string(asan ? asan : "") + ":detect_leaks=0";
  std::string output;
  ASSERT_EQ(RunProgram(strace, {"-f", "-y", "-qq", "-e", "signal=none", "-e", "trace=fsync,fdatasync,rename,renameat,"
                                "renameat2", "-E", "ASAN_OPTIONS=" + no_leaks, "-o", trace, ZHK_INSTALL_PROGRAM,
                                "install"},
                       &output),
            0)
      << output;
  ASSERT_TRUE(WaitFor([] { return ServiceState() == SERVICE_RUNNING; }, 30s));

  // Each line: pid, the call, its arguments (descriptors with their paths: "5</path>"), " = result".
  struct Call {
    std::string pid, name, args;
  };
  std::vector<Call> calls;
  for (const std::string& line : setup::testing::ReadLines(trace)) {
    const std::size_t blank = line.find(' '), open = line.find('('), close = line.rfind(") = 0");
    if (blank == std::string::npos || open == std::string::npos || close == std::string::npos || open < blank) continue;
    const std::size_t name = line.find_first_not_of(' ', blank);
    calls.push_back({line.substr(0, blank), line.substr(name, open - name), line.substr(open + 1, close - open - 1)});
  }
  auto flushed = [&](std::size_t from, std::size_t to, const std::string& pid, const std::string& path) {
    for (std::size_t i = from; i < to; ++i) {
      const Call& c = calls[i];
      if (c.pid == pid && (c.name == "fsync" || c.name == "fdatasync") && c.args.find("<" + path + ">") != std::string::npos)
        return true;
    }
    return false;
  };
  // The last call before `until` that renamed a file to `path` (calls.size() for none), and the file's
  // name before it.
  auto renamed_to = [&](const std::string& path, std::size_t until, std::string* from) {
    for (std::size_t i = until; i-- > 0;) {
      const Call& c = calls[i];
      const std::size_t to = c.args.rfind(", \"" + path + "\"");
      if (c.name.rfind("rename", 0) == 0 && to != std::string::npos && to + path.size() + 4 == c.args.size()) {
        const std::size_t quote = c.args.find('"');
        *from = c.args.substr(quote + 1, c.args.find('"', quote + 1) - quote - 1);
        return i;
      }
    }
    return calls.size();
  };
  auto whole = [](const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // The modules the install copies (the manifest names their builds), and the registration file.
  std::map<std::string, std::string> built;
  for (const std::string& line : setup::testing::ReadLines(ZHK_SUITE_MANIFEST)) {
    const std::size_t eq = line.find('=');
    const std::string name = line.substr(0, eq);
    if (eq != std::string::npos && (name == "VYRMGRC" || name == "ZhkSnmpAgent" || name == "KeloCRes"))
      built[std::filesystem::path(line.substr(eq + 1)).filename().string()] = line.substr(eq + 1);
  }
  ASSERT_TRUE(built.count("libVYRMGRC.so")) << "the manifest names the management object";
  std::vector<std::string> files{"zizaru.ini"};
  for (const auto& [name, source] : built) files.push_back(name);
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    const std::string path = folder + "/" + name;
    if (built.count(name)) EXPECT_TRUE(whole(path) == whole(built[name])) << "the copy is not the built module";
    std::string temp;
    const std::size_t at = renamed_to(path, calls.size(), &temp);
    ASSERT_LT(at, calls.size()) << "never renamed into place; the trace:\n" << whole(trace);
    // Its bytes flushed under that name, or under the name it had before a rename to that name.
    std::string written = temp, before;
    std::size_t step = at;
    while (!flushed(0, step, calls[at].pid, written) && (step = renamed_to(written, step, &before)) < at) written = before;
    EXPECT_TRUE(flushed(0, at, calls[at].pid, written)) << temp << " was not flushed before its rename";
    EXPECT_TRUE(flushed(at + 1, calls.size(), calls[at].pid, folder)) << "the folder was not flushed after the rename";
  }
}

// An uninstall whose helper cannot reach the registration engine undoes no registration: the product
// key and the installed modules that the registrations name stay, so that the uninstall can run again,
// and it then goes through.
TEST_F(InstallNode, AnUninstallThatCannotUnregisterCanRunAgain) {
  ASSERT_NO_FATAL_FAILURE(InstallOnNewNode());
  std::string output;
  const std::string modules = base_ + "/modules", module = root_ + "/ZHK/libVYRMGRC.so";
  // A module folder with the cluster library that the check's management object loads, but no engine.
  const std::string no_engine = Folder("no-engine");
  std::filesystem::create_symlink(ZHK_CLUSAPI_MODULE,
                                  no_engine + "/" + std::filesystem::path(ZHK_CLUSAPI_MODULE).filename().string());

  setenv("ZHK_MODULE_DIR", no_engine.c_str(), 1);
  EXPECT_EQ(RunProgram(ZHK_INSTALL_PROGRAM, {"uninstall"}, &output), 2);
  setenv("ZHK_MODULE_DIR", modules.c_str(), 1);
  EXPECT_NE(output.find("zhk-install: the suite's registrations could not be undone; the product key and the installed "
                        "modules stay, so that the uninstall can run again\n"),
            std::string::npos)
      << output;
  EXPECT_TRUE(KeyExists(kProductKey));
  EXPECT_TRUE(ClassRegistered());
  EXPECT_TRUE(std::filesystem::exists(module));

  EXPECT_EQ(RunProgram(ZHK_INSTALL_PROGRAM, {"uninstall"}, &output), 0) << output;
  EXPECT_FALSE(KeyExists(kProductKey));
  EXPECT_FALSE(ClassRegistered());
  EXPECT_FALSE(std::filesystem::exists(module));
}

// Out of order: uninstall where nothing is installed, install on a node that is not running. Each
// says what is wrong and leaves the node as it was.
TEST_F(InstallNode, OutOfOrderChangesNothing) {
  CreateAndStart({"8M"}, [](registry::Store& store) { AddService(store, u"QlDriver", 1, 1, ZHK_QLDRIVER_MODULE); });
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}), 0);
  UseNodeStore();
  const struct {
    const char* command;
    std::string says;
  } cases[] = {
      {"uninstall", "zhk-install: the suite is not installed on the node at " + root_ + "; nothing was removed\n"},
      {"install", "zhk-install: the node at " + root_ + " is not running; start it (zhk-node start --root " + root_ +
                      ") first; nothing was installed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::string output;
    EXPECT_EQ(RunProgram(ZHK_INSTALL_PROGRAM, {c.command}, &output), 2);
    EXPECT_EQ(output, c.says);
    EXPECT_FALSE(KeyExists(kProductKey));
    EXPECT_FALSE(ClassRegistered());
    EXPECT_FALSE(std::filesystem::exists(root_ + "/ZHK"));
  }
}

// An installation folder that another user could change is refused before anything is written: root
// would copy the modules and the registration file through whatever that user put at their names, and
// register modules that the user could then replace.
TEST_F(InstallNode, AFolderAnotherUserCouldChangeIsRefused) {
  zhk::testing::TestUser outsider("zkfinst");
  if (!outsider.Available()) GTEST_SKIP() << outsider.Why();
  CreateAndStart({"8M"}, [](registry::Store& store) { AddService(store, u"QlDriver", 1, 1, ZHK_QLDRIVER_MODULE); });
  UseNodeStore();
  const std::string theirs = base_ + "/theirs", victim = base_ + "/victim";
  ASSERT_TRUE(std::filesystem::create_directory(theirs));
  ASSERT_EQ(chown(theirs.c_str(), outsider.uid(), outsider.gid()), 0);
  std::ofstream(victim) << "root's own";
  // What the outsider left: every temporary name the installation would write leads to root's file.
  std::ifstream manifest(ZHK_SUITE_MANIFEST);
  for (std::string line; std::getline(manifest, line);) {
    const std::string name = std::filesystem::path(line.substr(line.find('=') + 1)).filename().string();
    std::filesystem::create_symlink(victim, theirs + "/" + name + ".part");
  }
  std::filesystem::create_symlink(victim, theirs + "/zizaru.ini.part");
  std::string output;
  EXPECT_EQ(RunProgram(ZHK_INSTALL_PROGRAM, {"--folder", theirs, "install"}, &output), 2);
  EXPECT_NE(output.find(theirs), std::string::npos) << output;
  EXPECT_NE(output.find("nothing was installed"), std::string::npos) << output;
  EXPECT_TRUE(ReadAll(victim) == "root's own") << "root's file was written through the outsider's link";
  EXPECT_FALSE(KeyExists(kProductKey));
}

// Installing again goes into the folder of the installation there is: one into another folder is
// refused with nothing changed, since the uninstall would leave the first folder's modules behind; after
// an uninstall it goes through, and the next uninstall empties that folder.
TEST_F(InstallNode, AnInstallIntoAnotherFolderWaitsForTheUninstall) {
  ASSERT_NO_FATAL_FAILURE(InstallOnNewNode());
  const std::string first = root_ + "/ZHK", second = root_ + "/ZHK2";
  std::string output;
  EXPECT_EQ(RunProgram(ZHK_INSTALL_PROGRAM, {"--folder", second, "install"}, &output), 2);
  EXPECT_EQ(output, "zhk-install: the suite is installed at " + first + " on this node; install it again there "
                    "(without --folder), or uninstall it first (zhk-install uninstall); nothing was installed\n");
  EXPECT_FALSE(std::filesystem::exists(second));
  for (const std::vector<std::string>& again : {std::vector<std::string>{"install"},
                                                std::vector<std::string>{"--folder", first + "/", "install"}}) {
    ASSERT_EQ(RunProgram(ZHK_INSTALL_PROGRAM, again, &output), 0) << output;
    EXPECT_FALSE(std::filesystem::exists(second));
  }
  ASSERT_TRUE(WaitFor([] { return ServiceState() == SERVICE_RUNNING; }, 30s));

  ASSERT_EQ(RunProgram(ZHK_INSTALL_PROGRAM, {"uninstall"}, &output), 0) << output;
  EXPECT_TRUE(std::filesystem::is_empty(first));
  ASSERT_EQ(RunProgram(ZHK_INSTALL_PROGRAM, {"--folder", second, "install"}, &output), 0) << output;
  ASSERT_TRUE(WaitFor([] { return ServiceState() == SERVICE_RUNNING; }, 30s));
  ASSERT_EQ(RunProgram(ZHK_INSTALL_PROGRAM, {"uninstall"}, &output), 0) << output;
  EXPECT_TRUE(std::filesystem::is_empty(first));
  EXPECT_TRUE(std::filesystem::is_empty(second));
  EXPECT_FALSE(KeyExists(kProductKey));
}

#ifdef ZHK_SNMP_AGENT
// On a node without an SNMP service the agent's registration has nowhere to go: the install says so and
// how to mend it, and once the service is registered, installing again registers the agent.
TEST_F(InstallNode, WithoutAnSnmpServiceTheInstallSaysHowToRegisterTheAgent) {
  CreateAndStart({"8M"}, [](registry::Store& store) { AddService(store, u"QlDriver", 1, 1, ZHK_QLDRIVER_MODULE); });
  UseNodeStore();
  const char* agents_key = "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\ExtensionAgents";
  auto agent_registered = [&] {
    HKEY agents;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, agents_key, 0, KEY_READ, &agents) != ERROR_SUCCESS) return false;
    const bool found = RegQueryValueExA(agents, "KorvaneTLXSNMPAgent", nullptr, nullptr, nullptr, nullptr) == 0;
    RegCloseKey(agents);
    return found;
  };
  const std::string note =
      "zhk-install: note: the node has no SNMP service, so the SNMP agent is not registered with it; register the "
      "service (zhk-snmp-host install), then install again (zhk-install install)\n";
  std::string output;
  ASSERT_EQ(RunProgram(ZHK_INSTALL_PROGRAM, {"install"}, &output), 0) << output;
  EXPECT_NE(output.find(note), std::string::npos) << output;
  EXPECT_FALSE(agent_registered());

  // The service's keys, as zhk-snmp-host install makes them.
  HKEY agents;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, agents_key, 0, nullptr, 0, KEY_WRITE, nullptr, &agents, nullptr), 0);
  RegCloseKey(agents);
  ASSERT_EQ(RunProgram(ZHK_INSTALL_PROGRAM, {"install"}, &output), 0) << output;
  EXPECT_EQ(output.find("SNMP"), std::string::npos) << output;
  EXPECT_TRUE(agent_registered());
}
#endif

}  // namespace
}  // namespace zhk::e2e
