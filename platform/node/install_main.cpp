// zhk-install: the installer stand-in. It installs the built suite into the node that ZHK_NODE_ROOT
// names, and removes it again, as the suite's installer does on the platform.
//
//   zhk-install [--manifest FILE] [--folder DIR] [--client] install
//   zhk-install [--manifest FILE] [--silent] uninstall
//
// install: the product key ("Path" the installation folder, default <node root>/ZHK, or the folder of
// the installation there is, which an install into another one refuses; "Uninstall" and
// "UninstallSilent" this program's uninstall command lines; "NetDisk Client" 1 with --client, else
// 0), the modules registered at the folder copied into it (the management object, the SNMP agent, the
// connected-disk resource DLL), the registration file "zizaru.ini" in the folder listing the DLLs there
// (in the order they must be registered: the network-disk extension after the snapshot console), the event source of
// the snapshot-disk side with its message table, the connected-disk resource DLL's event source "ZHK
// Connected Disk" (its message table in KeloCRes.dll of the folder) when that DLL is built, on a
// network-disk client the first subnet list (KELOBroadcast) and the Control Panel applet, and then
// Varuveriv on the registration file. A node without an SNMP service gets no SNMP agent: install says
// so and how to mend it.
// uninstall: first the uninstall check (VyrCheck's, silent): while pools or network disks are in use,
// or the management service cannot tell (or is stopped or not registered), it stops with the check's text and exit 2 and removes
// nothing; then the uninstall helper (Vyrunin's UninstInitialize), the product key, the
// connected-disk event source, the modules install copied and the applet's registration. The node's
// kernel drivers stay registered with it (zhk-node create registered them, not install).
//
// The deliverables are found in the build's manifest (lines NAME=absolute path; --manifest, default
// the one the build wrote). Exits 0, 1 for a wrong command line, or the failing step's code (Varuveriv's
// own exit code when the registration failed).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/fdio.h"
#include "base/trust.h"
#include "base/usage.h"
#include "base/strings.h"
#include "node/node.h"
#include "registry/store.h"
#include "setup/common/run_program.h"
#include "setup/vyrcheck/vyrcheck.h"
#include "snmp/host/agent_host.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/module.h"
#include "win32/process.h"
#include "win32/profile.h"
#include "win32/registry.h"
#include "win32/services.h"
#include "win32/wait.h"

namespace {

constexpr const char* kProductKey = "SOFTWARE\\Korvane\\ZHK Storage Software\\1.00.000";
constexpr const char* kCplsKey = "SOFTWARE\\ZHK Platform\\Control Panel\\Cpls";
constexpr const char* kConnectedDiskSourceKey =
    "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ZHK Connected Disk";

const char kUsage[] =
    "usage: zhk-install [--manifest FILE] [--folder DIR] [--client] install\n"
    "       zhk-install [--manifest FILE] [--silent] uninstall\n";

// A wrong command line exits 1 (2 is a failed step).
int Usage(const std::string& what) {
  zhk::UsageError("zhk-install", what);
  return 1;
}

int Fail(const std::string& what, int code = 2) {
  std::fprintf(stderr, "zhk-install: %s\n", what.c_str());
  return code;
}

std::string SelfPath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "";
  path[n] = 0;
  return path;
}

std::map<std::string, std::string> ReadManifest(const std::string& file) {
  std::map<std::string, std::string> m;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos || eq + 1 == line.size() || line[eq + 1] != '/') continue;
    m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

LONG SetString(HKEY key, const char16_t* name, const std::string& text) {
  const std::u16string w = zhk::FromUtf8(text);
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                        DWORD((w.size() + 1) * sizeof(char16_t)));
}

// Calls `entry` (no arguments) of the module at `path`; false when either is missing.
template <class R>
bool CallModule(const std::string& path, const char* entry, R* result) {
  HMODULE module = zhk::win32::LoadModuleFile(path);
  if (!module) return false;
  auto fn = reinterpret_cast<R (*)()>(GetProcAddress(module, entry));
  if (fn) *result = fn();
  FreeLibrary(module);
  return fn != nullptr;
}

int Run(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::u16string> wide;
  for (const auto& a : args) wide.push_back(zhk::FromUtf8(a));
  PROCESS_INFORMATION info{};
  if (!zhk::win32::StartProcess(zhk::FromUtf8(program), wide, zhk::win32::ProcessOptions{}, &info)) return -1;
  CloseHandle(info.hThread);
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  return int(code);
}

// The modules registered at the installation folder: copied into it by install, removed by uninstall.
constexpr const char* kFolderModules[] = {"VYRMGRC", "ZhkSnmpAgent", "KeloCRes"};

// Copies the module file `source` into `folder` under its own name, written whole and flushed under a
// fresh name beside the old copy, renamed over it and the folder flushed: a power cut at any moment
// leaves the old copy or the new one whole, never an empty or short module under the name that is
// registered (and a process that has the old one loaded keeps it intact). Answers the copy's path, or
// "" with *error.
std::string InstallModule(const std::string& source, const std::string& folder, std::string* error) {
  namespace fs = std::filesystem;
  const fs::path target = fs::path(folder) / fs::path(source).filename();
  std::string why;
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else {
    std::vector<char> bytes(std::size_t(st.st_size));
    if (!zhk::ReadFull(fd, bytes.data(), bytes.size())) {
      why = "cannot read it whole";
    } else {
      why = zhk::ReplaceWholeFile(target.string(), bytes.data(), bytes.size(), st.st_mode & 0777);
    }
  }
  if (fd >= 0) ::close(fd);
  if (!why.empty()) {
    *error = "cannot copy " + source + " into " + folder + ": " + why;
    return "";
  }
  return target.string();
}

// "" while the node runs; else what is wrong and how to start it. The registration starts the
// management service through the running node: on a stopped one it would fail halfway, the modules
// copied and registered and the service not started, and the uninstall check could not tell either.
std::string NodeNotRunning() {
  const std::string root = zhk::registry::NodeRoot();
  if (zhk::node::LivePid(zhk::node::PidFile(root, "zhk-node"))) return "";
  return "the node at " + root + " is not running; start it (zhk-node start --root " + root + ") first";
}

bool ProductInstalled() {
  HKEY product;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &product) != ERROR_SUCCESS) return false;
  RegCloseKey(product);
  return true;
}

// The installation folder that the product key names ("Path"), or "" when there is none.
std::string InstalledFolder() {
  std::string folder;
  HKEY product;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &product) != ERROR_SUCCESS) return folder;
  char path[2048] = {};
  DWORD size = sizeof path - 1, type = 0;
  if (RegQueryValueExA(product, "Path", nullptr, &type, reinterpret_cast<BYTE*>(path), &size) == ERROR_SUCCESS &&
      type == REG_SZ)
    folder = path;
  RegCloseKey(product);
  return folder;
}

// Whether the node has an SNMP service that takes extension agents: the agent's registration adds it
// there, and without one registers nothing.
bool SnmpServiceRegistered() {
  HKEY agents;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, zhk::snmphost::kExtensionAgentsKey, 0, KEY_READ, &agents) != ERROR_SUCCESS)
    return false;
  RegCloseKey(agents);
  return true;
}

int Install(const std::map<std::string, std::string>& m, std::string folder, bool client) {
  for (const char* need : {"VYRMGRC", "VYRMGRS", "Varuveriv", "qlapi"}) {
    if (!m.count(need)) return Fail(std::string("the manifest names no ") + need);
  }
  if (std::string why = NodeNotRunning(); !why.empty()) return Fail(why + "; nothing was installed");
  // The uninstall commands and the service's registration are command lines: a program whose path
  // holds a blank is quoted there, lest the line name another program and arguments.
  const std::string self = zhk::setup::CommandLineProgram(SelfPath());
  const std::string service = zhk::setup::CommandLineProgram(m.at("VYRMGRS"));
  for (const auto& [word, path] : {std::pair{self, SelfPath()}, std::pair{service, m.at("VYRMGRS")}}) {
    if (word.empty()) {
      return Fail("no command line can name " + path + " (a double quote in it); nothing was installed");
    }
  }
  // Installing again goes into the folder of the installation there is: the uninstall removes the
  // modules of the folder the product key names, and those of another folder would stay behind.
  const std::string installed_folder = InstalledFolder();
  if (folder.empty()) folder = installed_folder.empty() ? zhk::registry::NodeRoot() + "/ZHK" : installed_folder;
  auto same_folder = [](const std::string& a, const std::string& b) {
    auto plain = [](const std::string& f) {
      std::filesystem::path p = std::filesystem::path(f).lexically_normal();
      return p.has_filename() ? p : p.parent_path();
    };
    return plain(a) == plain(b);
  };
  if (!installed_folder.empty() && !same_folder(folder, installed_folder)) {
    return Fail("the suite is installed at " + installed_folder + " on this node; install it again there (without "
                "--folder), or uninstall it first (zhk-install uninstall); nothing was installed");
  }
  // The folder receives module copies that root then registers and loads, through temporary names:
  // one that another user could change (or a folder above it) is refused before anything is written.
  if (std::string why = zhk::UntrustedPlace(folder, "the installation folder"); !why.empty()) {
    return Fail(why + "; nothing was installed");
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Fail("cannot make " + folder + ": " + ec.message());

  // The product key.
  HKEY key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return Fail("cannot write the product key");
  const DWORD is_client = client ? 1 : 0;
  LONG e = SetString(key, u"Path", folder);
  if (!e) e = SetString(key, u"Uninstall", self + " uninstall");
  if (!e) e = SetString(key, u"UninstallSilent", self + " --silent uninstall");
  if (!e) e = RegSetValueExW(key, u"NetDisk Client", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&is_client), 4);
  RegCloseKey(key);
  if (e) return Fail("cannot write the product key: " + std::to_string(e));

  // The modules that are registered at the folder go into it: the registration file names them there,
  // the SNMP agent's registration points the SNMP service at "Path", and the connected-disk event
  // source reads its texts from the folder's copy of its DLL.
  std::map<std::string, std::string> installed;
  for (const char* name : kFolderModules) {
    if (!m.count(name)) continue;
    std::string error;
    const std::string copy = InstallModule(m.at(name), folder, &error);
    if (copy.empty()) return Fail(error);
    installed[name] = copy;
  }

  // The registration file: the modules, then the management service. It is written whole beside the
  // old one and then renamed over it, so that an installation killed halfway leaves a file that names
  // everything registered, and the uninstall unregisters all of it.
  const std::string file = folder + "/zizaru.ini", part = file + ".part";
  std::filesystem::remove(part, ec);
  int dll = 0;
  auto add = [&](const char* section, const std::string& key_name, const std::string& value) {
    return WritePrivateProfileStringA(section, key_name.c_str(), value.c_str(), part.c_str());
  };
  bool ok = add("DLL", "DLL" + std::to_string(++dll), installed.at("VYRMGRC"));
  if (installed.count("ZhkSnmpAgent")) ok = ok && add("DLL", "DLL" + std::to_string(++dll), installed.at("ZhkSnmpAgent"));
  // Then the consoles' modules, the date and time controls before the snapshot console that shows them,
  // and the network-disk extension after the snapshot console: it registers itself only under node
  // types that are there already.
  for (const char* module : {"ZhkDateTimeCtrls", "snapshot", "KeloMgr", "KeloExt"}) {
    if (m.count(module)) ok = ok && add("DLL", "DLL" + std::to_string(++dll), m.at(module));
  }
  ok = ok && add("Service", "SRVC1", "Vyrmgrs," + service);
  // Each of those writes left the part whole and flushed; its rename over the file is flushed too.
  std::string why = ok ? zhk::MoveWholeFileIntoPlace(part, file) : "";
  if (!ok || !why.empty()) {
    std::filesystem::remove(part, ec);
    return Fail("cannot write " + file + (why.empty() ? "" : ": " + why));
  }

  // The snapshot-disk side's event source and its message table.
  ULONG registered = 1;
  if (!CallModule(m.at("qlapi"), "QlRegisterEventSource", &registered) || registered != 0)
    return Fail("cannot register the event source");
  if (m.count("KeloCRes")) {
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kConnectedDiskSourceKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
      return Fail("cannot register the connected-disk event source");
    e = SetString(key, u"EventMessageFile", folder + "/KeloCRes.dll");
    RegCloseKey(key);
    if (e) return Fail("cannot register the connected-disk event source");
  }

  if (client) {
    DWORD answer = 0;
    if (!m.count("KeloSetup") || !CallModule(m.at("KeloSetup"), "KELOBroadcast", &answer))
      return Fail("cannot run KELOBroadcast");
    if (m.count("KeloComm")) {
      if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kCplsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
          ERROR_SUCCESS)
        return Fail("cannot register the Control Panel applet");
      e = SetString(key, u"KeloComm", m.at("KeloComm"));
      RegCloseKey(key);
      if (e) return Fail("cannot register the Control Panel applet");
    }
  }

  const int rc = Run(m.at("Varuveriv"), {file});
  if (rc != 0) return Fail("Varuveriv " + file + " exited " + std::to_string(rc), rc < 0 ? 2 : rc);
  if (installed.count("ZhkSnmpAgent") && !SnmpServiceRegistered()) {
    std::fprintf(stderr,
                 "zhk-install: note: the node has no SNMP service, so the SNMP agent is not registered with it; "
                 "register the service (zhk-snmp-host install), then install again (zhk-install install)\n");
  }
  return 0;
}

void DeleteTree(HKEY parent, const std::string& path) {
  HKEY key;
  if (RegOpenKeyExA(parent, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  for (;;) {
    char name[256];
    DWORD chars = sizeof name;
    if (RegEnumKeyExA(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    DeleteTree(key, name);
  }
  RegCloseKey(key);
  RegDeleteKeyA(parent, path.c_str());
}

// The kernel drivers whose trees the uninstall helper deletes, with the settings the suite kept in them.
constexpr const char16_t* kDriverTrees[] = {u"KELO", u"KELO_Server", u"KELO_support", u"qldriver", u"QlNotify"};

struct SavedValue {
  std::u16string key, name;  // key below HKEY_LOCAL_MACHINE
  DWORD type;
  std::vector<BYTE> data;
};

// What registers those drivers with the node (zhk-node create wrote it, not the installation): their
// service entries and event sources, as the node spells their names.
std::vector<SavedValue> NodeDriverRegistrations() {
  const struct {
    const char16_t* parent;
    std::vector<const char16_t*> values;
  } places[] = {{u"SYSTEM\\CurrentControlSet\\Services", {u"ImagePath", u"Start", u"Type"}},
                {u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\System", {u"EventMessageFile", u"TypesSupported"}}};
  std::vector<SavedValue> saved;
  for (const auto& place : places) {
    HKEY parent;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, place.parent, 0, KEY_READ, &parent) != ERROR_SUCCESS) continue;
    WCHAR sub[256];
    for (DWORD i = 0, chars = 256; RegEnumKeyExW(parent, i, sub, &chars, nullptr, nullptr, nullptr, nullptr) ==
                                   ERROR_SUCCESS;
         ++i, chars = 256) {
      bool driver = false;
      for (const char16_t* tree : kDriverTrees) driver = driver || zhk::EqualNoCase(sub, tree);
      HKEY key;
      if (!driver || RegOpenKeyExW(parent, sub, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
      for (const char16_t* name : place.values) {
        std::vector<BYTE> data(4096);
        DWORD type = 0, size = DWORD(data.size());
        if (RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) continue;
        data.resize(size);
        saved.push_back({std::u16string(place.parent) + u"\\" + sub, name, type, std::move(data)});
      }
      RegCloseKey(key);
    }
    RegCloseKey(parent);
  }
  return saved;
}

bool WriteBack(const std::vector<SavedValue>& saved) {
  bool ok = true;
  for (const SavedValue& v : saved) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, v.key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
      ok = false;
      continue;
    }
    const DWORD size = DWORD(v.data.size());
    if (RegSetValueExW(key, v.name.c_str(), 0, v.type, v.data.data(), size) != ERROR_SUCCESS) ok = false;
    RegCloseKey(key);
  }
  return ok;
}

int Uninstall(const std::map<std::string, std::string>& m) {
  if (!m.count("Vyrunin")) return Fail("the manifest names no Vyrunin");
  if (!ProductInstalled()) {
    return Fail("the suite is not installed on the node at " + zhk::registry::NodeRoot() + "; nothing was removed");
  }
  if (std::string why = NodeNotRunning(); !why.empty()) return Fail(why + "; nothing was removed");
  // Nothing is removed while pools or network disks are in use, or while that cannot be told: also not
  // while the management service is stopped or unregistered (an installation interrupted while it
  // registered the service again leaves the node so), since only the service can tell.
  const std::string cannot_tell = ", so whether pools or network disks are in use cannot be told; ";
  if (const DWORD state = zhk::vyrcheck::ManagementServiceState(); state == 0) {
    return Fail("the management service is not registered on the node" + cannot_tell +
                "install again (zhk-install install), then uninstall; nothing was removed");
  } else if (state != SERVICE_RUNNING) {
    return Fail("the management service is not running" + cannot_tell +
                "start it (zhk-node service start Vyrmgrs) or install again (zhk-install install), then uninstall; "
                "nothing was removed");
  }
  std::u16string reason;
  if (zhk::vyrcheck::CheckSilently(&reason) != zhk::vyrcheck::kExitGoOn)
    return Fail(zhk::ToUtf8(reason) + "\nThe uninstall does not go on; nothing was removed.");
  HMODULE vyrunin = zhk::win32::LoadModuleFile(m.at("Vyrunin"));
  if (!vyrunin) return Fail("cannot load " + m.at("Vyrunin"));
  auto init = reinterpret_cast<int (*)(void*)>(GetProcAddress(vyrunin, "UninstInitialize"));
  auto done = reinterpret_cast<int (*)()>(GetProcAddress(vyrunin, "UninstUnInitialize"));
  // The uninstall helper deletes the drivers' trees with the suite's settings in them; the drivers stay
  // registered with the node, which loads them at its next start, so that an installation that follows
  // finds the pools on its disks.
  const std::vector<SavedValue> drivers = NodeDriverRegistrations();
  const int ran = init ? init(nullptr) : 0;
  if (done) done();
  FreeLibrary(vyrunin);
  const bool drivers_kept = WriteBack(drivers);
  if (!drivers_kept) return Fail("the drivers' registrations with the node could not be written back");
  // Where nothing was unregistered the registrations still name the installed modules: they stay, and
  // so does the product key, so that the uninstall can run again.
  if (ran != 1) {
    return Fail("the suite's registrations could not be undone; the product key and the installed modules stay, so "
                "that the uninstall can run again");
  }
  // The modules install put into the folder go with it (the folder as the product key names it).
  const std::string folder = InstalledFolder();
  if (!folder.empty() && folder[0] == '/') {
    for (const char* name : kFolderModules) {
      if (!m.count(name)) continue;
      std::error_code ec;
      std::filesystem::remove(std::filesystem::path(folder) / std::filesystem::path(m.at(name)).filename(), ec);
    }
  }
  // The product key goes last: its absence tells that the uninstall is through.
  DeleteTree(HKEY_LOCAL_MACHINE, kConnectedDiskSourceKey);
  DeleteTree(HKEY_LOCAL_MACHINE, kProductKey);
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCplsKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    RegDeleteValueA(key, "KeloComm");
    RegCloseKey(key);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  zhk::GuardStandardStreams("zhk-install");
  std::string manifest = ZHK_SUITE_MANIFEST, folder, command;
  bool client = false;
  if (zhk::AnswerHelp(argc, argv, kUsage)) return 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--manifest" && i + 1 < argc) manifest = argv[++i];
    else if (a == "--folder" && i + 1 < argc) folder = argv[++i];
    else if (a == "--client") client = true;
    else if (a == "--silent") {
    } else if (command.empty() && (a == "install" || a == "uninstall")) command = a;
    else return Usage("unknown argument " + a);
  }
  if (command.empty()) return Usage("install or uninstall is needed");
  if (!folder.empty() && folder[0] != '/') return Usage("--folder needs an absolute directory");
  const auto m = ReadManifest(manifest);
  if (m.empty()) return Fail("no manifest at " + manifest, 1);
  if (std::string why = zhk::registry::NodeRegistryUnusable(); !why.empty())
    return Fail(why + (command == "install" ? "; nothing was installed" : "; nothing was removed"));
  return command == "install" ? Install(m, folder, client) : Uninstall(m);
}
