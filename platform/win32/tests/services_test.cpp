// The service control manager's API over a node's registry without a running supervisor, the
// service's side against a control channel played by the test, and thread message queues.
#include "win32/services.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "win32/errors.h"
#include "win32/handles.h"
#include "win32/msgqueue.h"
#include "win32/process.h"
#include "win32/service_wire.h"
#include "win32/tests/node_fixture.h"
#include "win32/wait.h"

namespace zhk::win32 {
namespace {

using registry::KeyId;
using registry::Value;

// Ends in a backslash so that a service name can be appended directly. It is a path inside the
// store, which is why it starts at MACHINE and not at a predefined root handle.
constexpr char16_t kServices[] = u"MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";

// Lets a test act through the service API and inspect the result in the store underneath. A test
// can also pose as a running supervisor, by holding its lock file and writing status files for
// services.
class ServiceApiTest : public testing::NodeStoreTest {
 protected:
  void SetUp() override {
    NodeStoreTest::SetUp();
    std::filesystem::create_directories(dir_ + "/run");
    // This user administers the node (root does anyway): the group is its own primary group.
    group* g = getgrgid(getegid());
    // A gid without an entry in the group database gives null, which must not be read for a name.
    // A fatal failure in SetUp keeps the test body from running.
    ASSERT_NE(g, nullptr);
    SetAdministratorsGroup(g->gr_name);
  }
  void TearDown() override {
    // Closing the descriptor drops the flock, so the pretended supervisor ends before the base
    // fixture is torn down.
    if (lock_fd_ >= 0) close(lock_fd_);
    NodeStoreTest::TearDown();
  }

  // Writes the setting straight into the store, since the service API under test decides by it who
  // may administer the node.
  void SetAdministratorsGroup(const std::string& name) {
    KeyId key;
    ASSERT_EQ(store_->CreateKey(registry::kRegistryKey, u"MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ZhkNode", &key),
              ERROR_SUCCESS);
    ASSERT_EQ(store_->SetValue(key, u"AdministratorsGroup", Value::Sz(FromUtf8(name))), ERROR_SUCCESS);
  }

  // Plays a running supervisor that recorded `state` for `name`.
  void FakeRunning(const std::string& name, DWORD state) {
    // The lock is taken once and kept, so that further calls only write another status file under
    // it.
    if (lock_fd_ < 0) {
      lock_fd_ = open(scm::SupervisorLockPath(dir_).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
      // Non-blocking, so a lock already held elsewhere fails the test at once instead of hanging
      // it.
      ASSERT_EQ(flock(lock_fd_, LOCK_EX | LOCK_NB), 0);
    }
    // The recorded pid is the test's own, which names a live process for as long as the test runs.
    // The type 0x10 is a service with its own process.
    ASSERT_TRUE(scm::WriteStatusFile(dir_, name, SERVICE_STATUS{0x10, state, 1, 0, 0, 0, 0}, getpid()));
  }

  // Every service made here gets a password, so that a test can look for traces of it, and no
  // account name. The dependency list follows the Win32 form: strings ended by a zero each, then
  // one more zero.
  SC_HANDLE Create(SC_HANDLE manager, const char16_t* name, const char16_t* path = u"/usr/bin/true",
                   DWORD type = SERVICE_WIN32_OWN_PROCESS, DWORD start = SERVICE_DEMAND_START,
                   const char16_t* dependencies = nullptr) {
    return CreateServiceW(manager, name, u"Display", SERVICE_ALL_ACCESS, type, start, SERVICE_ERROR_NORMAL, path,
                          nullptr, nullptr, dependencies, nullptr, u"secret");
  }

  bool HasKey(const std::u16string& name) {
    KeyId key;
    return store_->OpenKey(registry::kRegistryKey, kServices + name, &key) == ERROR_SUCCESS;
  }
  // The marker text stands for a missing key, a missing value and a value that is no string alike,
  // so a comparison with real text fails in each case.
  std::u16string StringValue(const std::u16string& service, const char16_t* value) {
    KeyId key;
    Value v;
    std::u16string text;
    if (store_->OpenKey(registry::kRegistryKey, kServices + service, &key) != ERROR_SUCCESS ||
        store_->GetValue(key, value, &v) != ERROR_SUCCESS || !v.AsString(&text)) {
      return u"<none>";
    }
    return text;
  }

  // Minus one means that no lock is held. A test that closes the descriptor itself has to put this
  // back, or TearDown would close the number a second time.
  int lock_fd_ = -1;
};

TEST_F(ServiceApiTest, CreateOpenQueryDelete) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr) << GetLastError();

  // The literal's own closing zero supplies the second terminator that ends the list, so two names
  // are read.
  SC_HANDLE alpha = Create(manager, u"Alpha", u"/usr/bin/true", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                           u"RPCSS\0ClusSvc\0");
  ASSERT_NE(alpha, nullptr) << GetLastError();
  KeyId key;
  Value v;
  std::vector<std::u16string> depends;
  ASSERT_EQ(store_->OpenKey(registry::kRegistryKey, std::u16string(kServices) + u"Alpha", &key), ERROR_SUCCESS);
  ASSERT_EQ(store_->GetValue(key, u"DependOnService", &v), ERROR_SUCCESS);
  ASSERT_TRUE(v.AsMultiString(&depends));
  EXPECT_EQ(depends, (std::vector<std::u16string>{u"RPCSS", u"ClusSvc"}));
  EXPECT_EQ(StringValue(u"Alpha", u"ImagePath"), u"/usr/bin/true");
  // No account was passed, and the entry records LocalSystem for it.
  EXPECT_EQ(StringValue(u"Alpha", u"ObjectName"), u"LocalSystem");
  EXPECT_EQ(StringValue(u"Alpha", u"DisplayName"), u"Display");
  // The password is never kept.
  for (std::uint32_t i = 0;; ++i) {
    registry::NamedValue nv;
    if (store_->EnumValue(key, i, &nv) != ERROR_SUCCESS) break;
    // Searches for the UTF-16 little-endian bytes of "sec", the start of the password. The
    // explicit length 5 is needed because the pattern contains zeros, which would otherwise end it
    // after one byte.
    EXPECT_EQ(std::string(nv.value.data.begin(), nv.value.data.end()).find("s\0e\0c", 0, 5), std::string::npos);
  }

  // One API call together with the last error it must leave. Calls that yield handles are turned
  // into success or failure by a null test.
  struct Case {
    const char* what;
    std::function<BOOL()> call;
    DWORD error;  // 0: the call succeeds
  };
  // Shared by the cases through references: the case that opens without case fills query, and
  // later ones use that handle for its limited rights.
  SERVICE_STATUS status{};
  SC_HANDLE query = nullptr;
  // The cases depend on their order. Alpha is deleted near the end, and the ones after that check
  // what its old handles and its name still answer.
  const Case cases[] = {
      {"create twice, other case", [&] { return Create(manager, u"ALPHA", u"/bin/other") != nullptr; },
       ERROR_SERVICE_EXISTS},
      {"open a missing service", [&] { return OpenServiceW(manager, u"Missing", SERVICE_QUERY_STATUS) != nullptr; },
       ERROR_SERVICE_DOES_NOT_EXIST},
      {"open without case", [&] { return (query = OpenServiceW(manager, u"aLpHa", SERVICE_QUERY_STATUS)) != nullptr; },
       0},
      {"query a stopped service", [&] { return QueryServiceStatus(query, &status); }, 0},
      {"control a stopped service", [&] { return ControlService(alpha, SERVICE_CONTROL_STOP, &status); },
       ERROR_SERVICE_NOT_ACTIVE},
      {"control with query rights only", [&] { return ControlService(query, SERVICE_CONTROL_STOP, &status); },
       ERROR_ACCESS_DENIED},
      {"delete with query rights only", [&] { return DeleteService(query); }, ERROR_ACCESS_DENIED},
      {"a control out of range", [&] { return ControlService(alpha, 7, &status); }, ERROR_INVALID_PARAMETER},
      {"relative program", [&] { return Create(manager, u"Rel", u"bin/true") != nullptr; }, ERROR_INVALID_PARAMETER},
      {"bad name", [&] { return Create(manager, u"a/b") != nullptr; }, ERROR_INVALID_NAME},
      {"boot start for a program",
       [&] { return Create(manager, u"Boot", u"/usr/bin/true", SERVICE_WIN32_OWN_PROCESS, SERVICE_BOOT_START) != nullptr; },
       ERROR_INVALID_PARAMETER},
      {"group dependency",
       [&] {
         // A leading plus sign is the Win32 mark for a load-order group instead of a service, and
         // such a dependency is refused when the service is created.
         return Create(manager, u"Grp", u"/usr/bin/true", SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                       u"+Network\0") != nullptr;
       },
       ERROR_INVALID_PARAMETER},
      {"service call on the manager handle", [&] { return QueryServiceStatus(reinterpret_cast<SC_HANDLE>(manager), &status); },
       ERROR_INVALID_HANDLE},
      {"other machine", [&] { return OpenSCManagerW(u"\\\\ELSEWHERE", nullptr, SC_MANAGER_CONNECT) != nullptr; },
       ERROR_BAD_NETPATH},
      {"other database", [&] { return OpenSCManagerW(nullptr, u"ServicesFailed", SC_MANAGER_CONNECT) != nullptr; },
       ERROR_DATABASE_DOES_NOT_EXIST},
      {"delete", [&] { return DeleteService(alpha); }, 0},
      {"delete twice", [&] { return DeleteService(alpha); }, ERROR_SERVICE_MARKED_FOR_DELETE},
      {"delete through another handle", [&] { return DeleteService(query); }, ERROR_ACCESS_DENIED},
      {"open the deleted service", [&] { return OpenServiceW(manager, u"Alpha", SERVICE_QUERY_STATUS) != nullptr; },
       ERROR_SERVICE_DOES_NOT_EXIST},
  };
  for (const Case& c : cases) {
    // Clears the error of the case before. Two neighbouring cases both expect access denied, and
    // the second could otherwise pass on the first one's leftover.
    SetLastError(0xDEAD);
    BOOL ok = c.call();
    if (c.error == 0) {
      EXPECT_TRUE(ok) << c.what << ": " << GetLastError();
    } else {
      EXPECT_FALSE(ok) << c.what;
      EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // Checked within the pass, because later cases hand the same status variable to other calls.
    if (std::string(c.what) == "query a stopped service") {
      EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
      EXPECT_EQ(status.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
    }
    // The refused creation named another program, so an entry overwritten before the refusal would
    // show up here.
    if (std::string(c.what) == "create twice, other case") {
      EXPECT_EQ(StringValue(u"Alpha", u"ImagePath"), u"/usr/bin/true") << "the first creation's entry stays";
    }
  }
  // Nothing the refused calls named reached the registry.
  for (const char16_t* name : {u"Alpha", u"Rel", u"Boot", u"Grp"}) EXPECT_FALSE(HasKey(name)) << ToUtf8(name);

  // Deleting a stopped service removed its key at once, even with two handles open. Those handles
  // stay valid for closing, once each; a second close is refused.
  EXPECT_TRUE(CloseServiceHandle(alpha));
  EXPECT_TRUE(CloseServiceHandle(query));
  EXPECT_FALSE(CloseServiceHandle(alpha));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CloseServiceHandle(manager));
}

TEST_F(ServiceApiTest, DriversOpenForQueryAndIncompleteEntriesAreNoServices) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE driver = Create(manager, u"qldriver", u"/opt/zhk/libQlDriver.so", SERVICE_KERNEL_DRIVER, SERVICE_SYSTEM_START);
  ASSERT_NE(driver, nullptr) << GetLastError();
  CloseServiceHandle(driver);
  // Opened in other letter case and with query rights alone, which is enough for a driver entry.
  SC_HANDLE query = OpenServiceW(manager, u"QLDRIVER", SERVICE_QUERY_STATUS);
  ASSERT_NE(query, nullptr) << GetLastError();
  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(query, &status));
  EXPECT_EQ(status.dwServiceType, SERVICE_KERNEL_DRIVER);
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  // Loaded by the node's kernel host: zhk-node records it running.
  FakeRunning("qldriver", SERVICE_RUNNING);
  // Same handle as before, new answer: the state is looked up with each query and not fixed when
  // the service is opened.
  ASSERT_TRUE(QueryServiceStatus(query, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  CloseServiceHandle(query);

  // A key cut short before its "Type" (or any other key under Services) is no service, and a
  // creation completes it.
  KeyId key;
  // Built directly in the store, since the API would write a complete entry.
  ASSERT_EQ(store_->CreateKey(registry::kRegistryKey, std::u16string(kServices) + u"Half", &key), ERROR_SUCCESS);
  ASSERT_EQ(store_->SetValue(key, u"ImagePath", Value::Sz(u"/old")), ERROR_SUCCESS);
  EXPECT_EQ(OpenServiceW(manager, u"Half", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  SC_HANDLE half = Create(manager, u"Half", u"/new");
  ASSERT_NE(half, nullptr) << GetLastError();
  // The creation replaces the leftover path instead of refusing the name as already existing.
  EXPECT_EQ(StringValue(u"Half", u"ImagePath"), u"/new");
  CloseServiceHandle(half);
  CloseServiceHandle(manager);
}

TEST_F(ServiceApiTest, ARunningServiceIsMarkedAndRemovedWhenItStops) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE beta = Create(manager, u"Beta");
  ASSERT_NE(beta, nullptr);
  FakeRunning("Beta", SERVICE_RUNNING);
  // Deleting succeeds although the service counts as running, but the key stays and carries
  // DeleteFlag 1 instead of disappearing.
  ASSERT_TRUE(DeleteService(beta)) << GetLastError();
  EXPECT_TRUE(HasKey(u"Beta"));
  KeyId key;
  Value v;
  DWORD flag = 0;
  ASSERT_EQ(store_->OpenKey(registry::kRegistryKey, std::u16string(kServices) + u"Beta", &key), ERROR_SUCCESS);
  ASSERT_EQ(store_->GetValue(key, u"DeleteFlag", &v), ERROR_SUCCESS);
  ASSERT_TRUE(v.AsDword(&flag));
  EXPECT_EQ(flag, 1u);
  // A marked service can still be opened, even for deletion. It is the second delete that is
  // refused.
  SC_HANDLE again = OpenServiceW(manager, u"beta", DELETE);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(DeleteService(again));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  // The name stays taken while the marked entry exists, and the error differs from the one for an
  // ordinary existing service.
  EXPECT_EQ(Create(manager, u"Beta"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  // Without a supervisor listening, a control cannot reach it.
  close(lock_fd_);
  // Tells TearDown that there is nothing left to close; the descriptor number may by then belong
  // to something else.
  lock_fd_ = -1;
  SERVICE_STATUS status{};
  EXPECT_FALSE(ControlService(beta, SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  // The struct started zeroed and SERVICE_STOPPED is 1, so the failing call did fill it in. The
  // status file still says running, but without the supervisor's lock it no longer counts.
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  CloseServiceHandle(again);
  CloseServiceHandle(beta);
  CloseServiceHandle(manager);
}

// Runs `calls` as a caller who does not administer the node and answers the errors they give (0 for
// success): as the user nobody in a child when this is root, else here with an administrators group
// this user is not in.
std::vector<DWORD> AsNonAdministrator(const std::string& dir, registry::Store* store,
                                      const std::function<std::vector<DWORD>()>& calls) {
  KeyId key;
  store->CreateKey(registry::kRegistryKey, u"MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ZhkNode", &key);
  // Replaces the group that the fixture's SetUp recorded, so membership in the user's own group no
  // longer helps.
  store->SetValue(key, u"AdministratorsGroup", Value::Sz(u"zhk-no-such-group"));
  // An ordinary user can run the calls in this process, because the changed group alone takes the
  // rights away. Root would keep them and has to become someone else first.
  if (geteuid() != 0) return calls();
  // The child gives up root before it opens the store, so the files and directories must be open
  // to other users. The iterator leaves out the top directory, which is changed separately.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    chmod(entry.path().c_str(), entry.is_directory() ? 0777 : 0666);
  }
  chmod(dir.c_str(), 0777);
  // A forked child works on its own copy of memory, so its results have to come back through a
  // pipe.
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::vector<DWORD> results;
    // The order matters: groups, then gid, then uid. After setuid the process no longer has the
    // right to change the other two.
    if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0) {
      // Opened anew after the change of user and set in place of the store inherited through the
      // fork, so the calls run with the file access nobody has. If this fails the results stay
      // empty and the caller's comparison fails.
      auto own = registry::Store::Open(dir + "/registry.db");
      registry::SetNodeStore(own.get());
      if (own) results = calls();
    }
    for (DWORD r : results) {
      if (write(fds[1], &r, sizeof r) < 0) break;
    }
    // Leaves without running exit handlers or returning into gtest, which would otherwise go on
    // running tests in the child as well.
    _exit(0);
  }
  // The parent's copy of the write end must go, or the read loop below would never see the end of
  // the pipe.
  close(fds[1]);
  std::vector<DWORD> results;
  DWORD r;
  while (read(fds[0], &r, sizeof r) == sizeof r) results.push_back(r);
  close(fds[0]);
  // Reaps the child. Its exit status is not used, since failures show as missing results.
  waitpid(child, nullptr, 0);
  return results;
}

TEST_F(ServiceApiTest, OthersMayOnlyQuery) {
  // The service is made while the user still counts as administrator, so that there is something
  // for the others to query.
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE gamma = Create(manager, u"Gamma");
  ASSERT_NE(gamma, nullptr);
  CloseServiceHandle(gamma);
  CloseServiceHandle(manager);

  // The call under test is evaluated as the argument, so the last error is read right after it.
  auto result = [](bool ok) { return ok ? DWORD(0) : GetLastError(); };
  std::vector<DWORD> got = AsNonAdministrator(dir_, store_.get(), [&] {
    std::vector<DWORD> r;
    SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    r.push_back(result(m != nullptr));
    r.push_back(result(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE) != nullptr));
    r.push_back(result(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS) != nullptr));
    // Generic read has to map to query rights, because it is granted here while stop, start and
    // delete are not.
    SC_HANDLE q = OpenServiceW(m, u"Gamma", GENERIC_READ);
    r.push_back(result(q != nullptr));
    SERVICE_STATUS s{};
    r.push_back(result(QueryServiceStatus(q, &s)));
    r.push_back(result(OpenServiceW(m, u"Gamma", DELETE) != nullptr));
    r.push_back(result(OpenServiceW(m, u"Gamma", SERVICE_STOP) != nullptr));
    r.push_back(result(OpenServiceW(m, u"Gamma", SERVICE_START) != nullptr));
    r.push_back(result(OpenServiceW(m, u"Gamma", SERVICE_ALL_ACCESS) != nullptr));
    CloseServiceHandle(q);
    CloseServiceHandle(m);
    return r;
  });
  // Follows the order of the calls above: connecting, opening for read and querying succeed, the
  // other six are denied. An empty or short list from the child does not match either.
  std::vector<DWORD> expected = {0, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, 0, 0, ERROR_ACCESS_DENIED,
                                 ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED};
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(HasKey(u"Gamma"));
}

// ---- the service's side ----

// The test program started by hand: no controller, its foreground path.
TEST(ServiceDispatcher, StartedByHandTakesItsForegroundPath) {
  // The pid in the name keeps test runs in parallel from sharing one output file.
  std::string out = (std::filesystem::temp_directory_path() / ("zhk-svc-" + std::to_string(getpid()))).string();
  ProcessOptions options;
  options.stdout_path = FromUtf8(out);
  options.environment = {u"ZHK_SERVICE_CONTROL_FD="};
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(StartProcess(FromUtf8(ZHK_TEST_SERVICE), {}, options, &info)) << GetLastError();
  // Thirty seconds bound the wait, so a program that mistakes itself for a controlled service
  // fails the test instead of hanging it.
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 30000), WAIT_OBJECT_0);
  // Starts as a failure, so a GetExitCodeProcess that does not write it cannot pass for exit code
  // 0.
  DWORD code = 1;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(out.c_str());
  EXPECT_EQ(code, 0u);
  // 1063 is ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, the answer a dispatcher gives without a
  // controller; the last dispatcher test checks the same error in process.
  EXPECT_EQ(text.str(), "foreground: error 1063\n");
}

// Thread id of the service's message loop, which the handler posts to. TestMain stores it before
// it reports running, and the test sends the stop after receiving that report, so the handler
// finds it set.
std::atomic<DWORD> g_loop{0};
std::atomic<int> g_controls{0};
// Written by TestMain before its first accepted report, and read by the handler once the test has
// sent a stop.
SERVICE_STATUS_HANDLE g_handle;

// Counts each control and acts on stop alone: it reports that the stop is pending, then ends
// TestMain's loop with WM_QUIT. It does not report stopped itself; TestMain does that after
// leaving the loop.
void TestHandler(DWORD control) {
  ++g_controls;
  if (control == SERVICE_CONTROL_STOP) {
    // The last two fields are checkpoint 1 and a wait hint of 500 ms.
    SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOP_PENDING, 0, 0, 0, 1, 500};
    SetServiceStatus(g_handle, &s);
    PostThreadMessageW(g_loop, WM_QUIT, 0, 0);
  }
}

// Plays the service's main function. It first tries calls that must be refused, then reports start
// pending and running, waits in a message loop, and reports stopped once the handler has posted
// WM_QUIT.
void TestMain(DWORD argc, WCHAR** argv) {
  EXPECT_EQ(argc, 1u);
  EXPECT_EQ(std::u16string(argv[0]), u"Probe");
  EXPECT_EQ(RegisterServiceCtrlHandlerW(u"Other", TestHandler), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  // The name is matched without regard to case: PROBE is accepted for Probe, while Other was
  // refused above.
  g_handle = RegisterServiceCtrlHandlerW(u"PROBE", TestHandler);
  ASSERT_NE(g_handle, nullptr);
  // States run from 1 to 7, so 9 is invalid data.
  SERVICE_STATUS bad{SERVICE_WIN32_OWN_PROCESS, 9, 0, 0, 0, 0, 0};
  EXPECT_FALSE(SetServiceStatus(g_handle, &bad));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  // The status is still the bad one, yet the handle error is answered, so the handle is checked
  // first.
  EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(42), &bad));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 1, 2000};
  SetServiceStatus(g_handle, &s);
  // Has to come before the running report, which is the signal for the test to start sending
  // controls.
  g_loop = GetCurrentThreadId();
  s = {SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
  SetServiceStatus(g_handle, &s);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  // The specific code 7 counts together with ERROR_SERVICE_SPECIFIC_ERROR in the field before it.
  // The test looks for this 7 on the channel.
  s = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 7, 0, 0};
  SetServiceStatus(g_handle, &s);
}

// Takes the next message from the channel. The ten-second timeout turns a message that never comes
// into a failed check and a zeroed result instead of a hang.
scm::ChannelMessage Receive(int fd) {
  scm::ChannelMessage m{};
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The socket keeps message boundaries, so one recv gives one whole message and a different
  // length is an error, not a part to be completed.
  EXPECT_EQ(recv(fd, &m, sizeof m, 0), ssize_t(sizeof m));
  return m;
}

void SendControl(int fd, DWORD control) {
  scm::ChannelMessage m{};
  m.kind = std::uint32_t(scm::ChannelKind::Control);
  m.control = control;
  // MSG_NOSIGNAL makes a closed peer an error return that the check reports, where SIGPIPE would
  // end the test program.
  ASSERT_EQ(send(fd, &m, sizeof m, MSG_NOSIGNAL), ssize_t(sizeof m));
}

TEST(ServiceDispatcher, RunsTheServiceAndCarriesControlsAndReports) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  // The service's end is handed over as a decimal descriptor number in the environment. Both ends
  // live in this process, so the close-on-exec flag does not get in the way.
  setenv(scm::kControlFdVariable, std::to_string(pair[1]).c_str(), 1);
  setenv(scm::kServiceNameVariable, "Probe", 1);
  WCHAR name[] = u"Probe";
  SERVICE_TABLE_ENTRYW table[] = {{name, TestMain}, {nullptr, nullptr}};
  // Minus one is neither TRUE nor FALSE, so a dispatcher that has not returned can be told from
  // one that has.
  std::atomic<int> result{-1};
  // The dispatcher occupies its thread until the service ends, while this thread plays the
  // controller on the other end.
  std::thread dispatcher([&] { result = StartServiceCtrlDispatcherW(table); });

  auto expect_status = [&](DWORD state) {
    scm::ChannelMessage m = Receive(pair[0]);
    EXPECT_EQ(m.kind, std::uint32_t(scm::ChannelKind::Status));
    EXPECT_EQ(m.status.dwCurrentState, state);
    return m;
  };
  EXPECT_EQ(Receive(pair[0]).kind, std::uint32_t(scm::ChannelKind::Hello));
  // The next message must be start pending, so the two refused reports in TestMain, with state 9
  // and with a false handle, sent nothing.
  expect_status(SERVICE_START_PENDING);
  expect_status(SERVICE_RUNNING);
  // A user control, then stop: each answered once the handler returned, its reports first.
  SendControl(pair[0], 200);
  // The handler reports no status for control 200, so the very next message is the
  // acknowledgement.
  scm::ChannelMessage done = Receive(pair[0]);
  EXPECT_EQ(done.kind, std::uint32_t(scm::ChannelKind::ControlDone));
  EXPECT_EQ(done.control, 200u);
  SendControl(pair[0], SERVICE_CONTROL_STOP);
  expect_status(SERVICE_STOP_PENDING);
  // The main thread's last report and the handler's end race each other.
  bool stop_done = false, stopped = false;
  // Exactly two messages remain and may come in either order, so each is sorted by kind and both
  // flags are checked afterwards.
  for (int i = 0; i < 2; ++i) {
    scm::ChannelMessage m = Receive(pair[0]);
    if (m.kind == std::uint32_t(scm::ChannelKind::ControlDone)) {
      stop_done = true;
    } else {
      EXPECT_EQ(m.status.dwCurrentState, SERVICE_STOPPED);
      EXPECT_EQ(m.status.dwServiceSpecificExitCode, 7u);
      stopped = true;
    }
  }
  EXPECT_TRUE(stop_done);
  EXPECT_TRUE(stopped);
  dispatcher.join();
  EXPECT_EQ(result, TRUE);
  // One for control 200 and one for the stop. Read after the join, when no more handlers run.
  EXPECT_EQ(g_controls, 2);
  EXPECT_EQ(getenv(scm::kControlFdVariable), nullptr) << "the channel is not handed to the service's children";
  // The dispatcher closed its end.
  char byte;
  // A recv of 0 is the end of the stream, so the dispatcher closed the descriptor it was given and
  // this test must not close pair[1] itself.
  EXPECT_EQ(recv(pair[0], &byte, 1, 0), 0);
  close(pair[0]);
  // Only the name is left to remove; the dispatcher has already taken the channel variable out of
  // the environment.
  unsetenv(scm::kServiceNameVariable);
  // Without a channel again: the foreground path.
  EXPECT_FALSE(StartServiceCtrlDispatcherW(table));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
}

TEST(ServiceStatusFile, RoundTripsAndRefusesDamage) {
  SERVICE_STATUS s{0x10, SERVICE_STOP_PENDING, 1, 0, 0, 3, 2500};
  SERVICE_STATUS back{};
  pid_t pid = 0;
  ASSERT_TRUE(scm::ParseStatusLine(scm::FormatStatusLine(s, 1234), &back, &pid));
  // A bytewise comparison works because the struct is seven DWORDs without padding.
  EXPECT_EQ(std::memcmp(&s, &back, sizeof s), 0);
  EXPECT_EQ(pid, 1234);
  // A good line has eight decimal numbers, the seven status fields and the pid. The bad ones are
  // empty, too short, in state 9, with trailing text, with a negative pid, with 4294967296 (one
  // more than a DWORD holds), and with a field that is no number.
  for (const char* bad : {"", "1 2 3", "16 9 0 0 0 0 0 1", "16 4 0 0 0 0 0 1 extra", "16 4 0 0 0 0 0 -1",
                          "16 4 0 0 0 0 4294967296 1", "x 4 0 0 0 0 0 1"}) {
    EXPECT_FALSE(scm::ParseStatusLine(bad, &back, &pid)) << bad;
  }
}

// ---- thread message queues ----

TEST(MessageQueue, PostedBeforeTheLoopAndQuit) {
  // Zero means that the thread has not started yet. The two flags make both sides wait: the id
  // must be known before posting, and all three messages must be queued before the first is taken.
  std::atomic<DWORD> tid{0};
  std::atomic<bool> posted{false};
  // Needs no lock, like exit_code: the loop thread writes both and this thread reads them after
  // the join.
  std::vector<UINT> seen;
  int exit_code = -1;
  std::thread loop([&] {
    tid = GetCurrentThreadId();
    while (!posted) std::this_thread::yield();
    MSG msg;
    // A filter leaves others waiting; WM_QUIT always comes through.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 2, WM_USER + 2, PM_REMOVE));
    // The filter takes the second message first, which is why WM_USER + 2 leads the expected list
    // although it was posted later.
    seen.push_back(msg.message);
    BOOL r;
    // GetMessageW gives 0 for WM_QUIT, so the quit ends the loop without being recorded, and its
    // wParam is left in msg as the exit code.
    while ((r = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
      seen.push_back(msg.message);
      DispatchMessageW(&msg);
    }
    exit_code = int(msg.wParam);
  });
  while (!tid) std::this_thread::yield();
  // Posted before the thread asked for a message: kept for it.
  ASSERT_TRUE(PostThreadMessageW(tid, WM_USER + 1, 1, 2));
  ASSERT_TRUE(PostThreadMessageW(tid, WM_USER + 2, 0, 0));
  ASSERT_TRUE(PostThreadMessageW(tid, WM_QUIT, 5, 0));
  // Set after all three posts; releasing the loop earlier could let the filtered peek run before
  // its message is there.
  posted = true;
  loop.join();
  EXPECT_EQ(seen, (std::vector<UINT>{WM_USER + 2, WM_USER + 1}));
  EXPECT_EQ(exit_code, 5);

  EXPECT_FALSE(PostThreadMessageW(0x7FFFFFF0u, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  MSG msg;
  // This thread posted to the other one's queue, so its own is empty, and a peek answers that at
  // once without waiting.
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  PostQuitMessage(3);
  // PostQuitMessage goes to the calling thread, so this returns at once with FALSE and carries 3
  // in wParam.
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 3u);
}

}  // namespace
}  // namespace zhk::win32
