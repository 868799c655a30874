// A node in a temporary root for the end-to-end tests: created and started with the real zhk-node,
// kernel host and tools, stopped again at the end.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "registry/store.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/process.h"
#include "win32/services.h"
#include "win32/wait.h"

namespace zhk::e2e {

// `length` bytes of an image file from `offset`, read from the file itself (not through a driver).
inline std::vector<UCHAR> ReadImage(const std::string& path, off_t offset, size_t length) {
  std::vector<UCHAR> bytes(length);
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(length));
  return bytes;
}

// Runs `program` with `args`; answers its exit code (-1 when it could not start), its output in
// *output when given.
inline int RunProgram(const std::string& program, const std::vector<std::string>& args, std::string* output = nullptr,
               const std::string& scratch = "/tmp") {
  std::vector<std::u16string> wide;
  for (const auto& a : args) wide.push_back(FromUtf8(a));
  win32::ProcessOptions options;
  std::string out = scratch + "/run-output-" + std::to_string(getpid()) + ".txt";
  options.stdout_path = FromUtf8(out);
  options.stderr_path = FromUtf8(out);
  PROCESS_INFORMATION info{};
  if (!win32::StartProcess(FromUtf8(program), wide, options, &info)) return -1;
  CloseHandle(info.hThread);
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  if (output) *output = text.str();
  if (code != 0) std::fprintf(stderr, "%s exited %u:\n%s\n", program.c_str(), code, text.str().c_str());
  std::remove(out.c_str());
  return int(code);
}

// Polls `done` every 50 ms until it holds (true) or `limit` has passed (false).
template <class F>
bool WaitFor(F&& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Every log of the node at `root` (<root>/log), each after a line with its name: a failure's message.
inline std::string NodeLogs(const std::string& root) {
  std::stringstream text;
  std::error_code e;
  for (const auto& f : std::filesystem::directory_iterator(root + "/log", e)) {
    std::ifstream in(f.path());
    text << "---- " << f.path().filename().string() << "\n" << in.rdbuf();
  }
  return text.str();
}

// Adds the line "`address` `name`" to the hosts file of the node at `root`
// (system/system32/drivers/etc/hosts, the node's own name resolution), made when missing.
inline void AddHostsEntry(const std::string& root, const std::string& address, const std::string& name) {
  const std::string dir = root + "/system/system32/drivers/etc";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/hosts", std::ios::app) << address << " " << name << "\n";
}

// Whether the service `name` of this process's node runs.
inline bool ServiceRunning(const char16_t* name) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceW(manager, name, SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS status{};
  bool running = service && QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING;
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  return running;
}

// Ends with SIGKILL every process but this one that started with its ZHK_NODE_ROOT inside `folder`
// (what a node's stop left behind, a stray child of a node's program among them), waits until they
// are gone and says on standard error which they were. Their number.
inline int EndProcessesUnder(const std::string& folder) {
  const std::string mark = "ZHK_NODE_ROOT=" + folder + "/";
  auto state = [](pid_t pid) {
    // getline, not a stream buffer iterator: the buffer throws when the process ends between the open
    // and the read (ESRCH); getline reports it as a failed read.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 'X' : stat[close + 2];
  };
  std::vector<pid_t> ended;
  // Processes end while /proc is read: nothing here may throw for one that is gone.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = pid_t(std::stol(name));
    if (pid == getpid()) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    std::string variable;
    bool ours = false;
    while (!ours && std::getline(in, variable, '\0')) ours = variable.rfind(mark, 0) == 0;
    if (!ours || state(pid) == 'Z') continue;
    std::ifstream command(entry.path() / "cmdline", std::ios::binary);
    std::string program;
    std::getline(command, program, '\0');
    std::fprintf(stderr, "left running: pid %d (%s); ending it\n", int(pid), program.c_str());
    if (kill(pid, SIGKILL) == 0) ended.push_back(pid);  // else it ended on its own meanwhile
  }
  for (pid_t pid : ended) {
    WaitFor([&] { return state(pid) == 'X' || state(pid) == 'Z'; }, std::chrono::seconds(10));
  }
  return int(ended.size());
}

class NodeTest : public ::testing::Test {
 protected:
  // Makes a world-traversable base directory, so that other users reach the node's run/ folder as
  // they would on a real node.
  void SetUp() override {
    char dir[] = "/tmp/zhk-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    base_ = dir;
    chmod(base_.c_str(), 0755);
    root_ = base_ + "/node";
    setenv("ZHK_NODE_ROOT", root_.c_str(), 1);
    setenv("ZHK_KERNEL_HOST", ZHK_KERNEL_HOST_PROGRAM, 1);
  }
  void TearDown() override {
    if (started_) RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_});
    // No process of the test outlives it, whatever its nodes' stops left.
    EndProcessesUnder(base_);
    // A process that ended just now may still have been writing below base_: a failed removal is
    // tried once more, then only reported.
    std::error_code ec;
    if (std::filesystem::remove_all(base_, ec) == static_cast<std::uintmax_t>(-1)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::filesystem::remove_all(base_, ec);
      if (ec) std::fprintf(stderr, "cannot remove %s: %s\n", base_.c_str(), ec.message().c_str());
    }
  }

  // base_/`name`, made and world-traversable, so that the node's programs reach it whatever user they
  // run as.
  std::string Folder(const std::string& name) {
    std::string dir = base_ + "/" + name;
    std::filesystem::create_directories(dir);
    chmod(dir.c_str(), 0755);
    return dir;
  }

  // zhk-node create with these disks, then `registry` may add keys, then zhk-node start.
  void CreateAndStart(const std::vector<std::string>& disks,
                      const std::function<void(registry::Store&)>& registry = nullptr,
                      const std::string& admin_group = "") {
    std::vector<std::string> args = {"create", "--name", "e2enode", "--root", root_};
    for (const auto& d : disks) {
      args.push_back("--disk");
      args.push_back(d);
    }
    if (!admin_group.empty()) {
      args.push_back("--admin-group");
      args.push_back(admin_group);
    }
    args.insert(args.end(), create_args_.begin(), create_args_.end());
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, args), 0);
    if (registry) {
      auto store = registry::Store::Open(root_ + "/registry.db");
      ASSERT_TRUE(store);
      registry(*store);
    }
    std::vector<std::string> start = {"start", "--root", root_};
    start.insert(start.end(), start_args_.begin(), start_args_.end());
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, start), 0);
    started_ = true;
  }

  // Adds the network-disk client driver Kelo (`module`) with a subnet list of one network: this
  // node's address and the network's broadcast address (network-order words).
  static void AddKeloClient(registry::Store& store, const std::string& module, ULONG address, ULONG broadcast) {
    AddService(store, u"Kelo", 1, 1, module);
    registry::KeyId key;
    ASSERT_EQ(store.CreateKey(registry::kRegistryKey,
                              u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Kelo\\Parameters\\SM", &key),
              0u);
    ULONG words[6] = {1, 0, 1, address, 0x00FFFFFF, broadcast};
    ASSERT_EQ(store.SetValue(key, u"IPConfig", registry::Value::Binary(words, sizeof words)), 0u);
  }
  // Adds HKLM\SYSTEM\CurrentControlSet\Services\<name>.
  static void AddService(registry::Store& store, const std::u16string& name, DWORD type, DWORD start,
                         const std::string& image, const std::vector<std::u16string>& args = {}) {
    registry::KeyId key;
    ASSERT_EQ(store.CreateKey(registry::kRegistryKey, u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + name, &key),
              ERROR_SUCCESS);
    store.SetValue(key, u"Type", registry::Value::Dword(type));
    store.SetValue(key, u"Start", registry::Value::Dword(start));
    store.SetValue(key, u"ImagePath", registry::Value::Sz(FromUtf8(image)));
    if (!args.empty()) store.SetValue(key, u"Arguments", registry::Value::MultiSz(args));
  }

  std::string base_, root_;
  std::vector<std::string> start_args_;   // more arguments of zhk-node start
  std::vector<std::string> create_args_;  // more arguments of zhk-node create
  bool started_ = false;
};

}  // namespace zhk::e2e
