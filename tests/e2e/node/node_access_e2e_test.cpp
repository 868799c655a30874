// Only root and the node's administrators group reach its devices. Children drop to the user
// nobody with chosen groups and try to open a disk. Needs root (exits 77, skipped, otherwise).
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <type_traits>

#include <gtest/gtest.h>

#include "tests/e2e/node_fixture.h"
#include "win32/device.h"
#include "win32/registry.h"
#include "win32/service_wire.h"

namespace zhk::e2e {
namespace {

class RootOnly : public ::testing::Environment {
 public:
  void SetUp() override {
    if (geteuid() != 0 || !getgrnam("nogroup")) {
      std::fprintf(stderr, "skipped: needs root and the group nogroup\n");
      std::_Exit(77);
    }
  }
};
[[maybe_unused]] auto* const g_root_only = ::testing::AddGlobalTestEnvironment(new RootOnly);

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;   // the node's administrators group in these tests
constexpr gid_t kOtherGroup = 65530;

// Runs `body` in a child running as nobody with primary group kOtherGroup and `groups`, and answers
// what it returned: `not_dropped` when the child could not drop its rights, `no_answer` when it did
// not answer.
template <typename R, typename Body>
R AsNobody(const std::vector<gid_t>& groups, R not_dropped, R no_answer, Body body) {
  static_assert(std::is_trivially_copyable_v<R>);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return no_answer;
  pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    R result = not_dropped;
    if (setgroups(groups.size(), groups.data()) == 0 && setgid(kOtherGroup) == 0 && setuid(kNobody) == 0) {
      result = body();
    }
    if (write(pipe_fds[1], &result, sizeof result) < 0) {
    }
    _exit(0);
  }
  close(pipe_fds[1]);
  R result = no_answer;
  if (read(pipe_fds[0], &result, sizeof result) != sizeof result) result = no_answer;
  close(pipe_fds[0]);
  waitpid(child, nullptr, 0);
  return result;
}

// In a child running as nobody with primary group kOtherGroup and `groups`: opens
// "\\.\PhysicalDrive0" and reads a sector. Answers the child's Win32 error (0: it worked).
DWORD OpenAsNobody(const std::vector<gid_t>& groups) {
  return AsNobody<DWORD>(groups, ERROR_GEN_FAILURE, ~0u, [] {
    HANDLE h = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    UCHAR sector[512];
    DWORD n = 0;
    DWORD result = ReadFile(h, sector, 512, &n, nullptr) && n == 512 ? 0 : GetLastError();
    CloseHandle(h);
    return result;
  });
}

// In a child running as nobody with `groups`: reads the computer name from the node's registry, then
// tries to change it. Answers {read result, write result} (Win32 errors).
std::pair<LONG, LONG> RegistryAsNobody(const std::vector<gid_t>& groups) {
  using Results = std::array<LONG, 2>;
  const Results result = AsNobody<Results>(groups, {ERROR_GEN_FAILURE, ERROR_GEN_FAILURE}, {-1, -1}, [] {
    Results r = {ERROR_GEN_FAILURE, ERROR_GEN_FAILURE};
    HKEY key = nullptr;
    r[0] = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName", 0,
                         KEY_READ | KEY_WRITE, &key);
    if (r[0] == ERROR_SUCCESS) {
      char16_t name[32] = {};
      DWORD size = sizeof name;
      r[0] = RegQueryValueExW(key, u"ComputerName", nullptr, nullptr, reinterpret_cast<BYTE*>(name), &size);
      if (r[0] == ERROR_SUCCESS && std::u16string(name) != u"E2ENODE") r[0] = ERROR_INVALID_DATA;
      r[1] = RegSetValueExW(key, u"ComputerName", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"X"), 4);
      RegCloseKey(key);
    }
    return r;
  });
  return {result[0], result[1]};
}

// The registry and its event log: the node's administrators read them, only root writes them, others
// cannot open them; while the node runs and while it is stopped.
TEST_F(NodeTest, OnlyAdministratorsReadTheRegistry) {
  CreateAndStart({"4M"}, nullptr, "nogroup");
  const std::string store = root_ + "/registry.db";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "running" : "stopped");
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat st {};
      ASSERT_EQ(stat((store + suffix).c_str(), &st), 0) << suffix;
      EXPECT_EQ(st.st_mode & 0777, 0640u) << suffix;
      EXPECT_EQ(st.st_gid, kNoGroup) << suffix;
    }
    auto [read, write] = RegistryAsNobody({kNoGroup});
    EXPECT_EQ(read, ERROR_SUCCESS);
    EXPECT_EQ(write, ERROR_ACCESS_DENIED);
    EXPECT_NE(RegistryAsNobody({}).first, ERROR_SUCCESS);
    if (round == 0) {
      ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}), 0);
      started_ = false;
    }
  }
}

TEST_F(NodeTest, OnlyAdministratorsOpenDevices) {
  CreateAndStart({"4M"}, nullptr, "nogroup");
  const std::string socket = root_ + "/run/kernel.sock";
  struct stat st {};
  ASSERT_EQ(stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, kNoGroup);

  // Root (this process) and a member of the administrators group get in.
  HANDLE h = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(OpenAsNobody({kNoGroup}), 0u);
  // Anyone else is refused, by the socket's mode ...
  EXPECT_EQ(OpenAsNobody({}), ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenAsNobody({kOtherGroup, 100}), ERROR_ACCESS_DENIED);
  // ... and by the kernel host itself, which checks the peer of every connection.
  ASSERT_EQ(chmod(socket.c_str(), 0666), 0);
  EXPECT_EQ(OpenAsNobody({}), ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenAsNobody({kNoGroup}), 0u);
  chmod(socket.c_str(), 0660);
}

// In a child running as nobody with `groups`: interrogates the service `name` through zhk-node's
// control socket. Answers the child's Win32 error (0: it worked).
DWORD InterrogateAsNobody(const std::string& root, const std::u16string& name, const std::vector<gid_t>& groups) {
  return AsNobody<DWORD>(groups, ERROR_GEN_FAILURE, ~0u, [&] {
    win32::scm::ScmRequest request{};
    request.magic = win32::scm::kRequestMagic;
    request.op = std::uint32_t(win32::scm::RequestOp::Control);
    request.control = SERVICE_CONTROL_INTERROGATE;
    request.name_length = std::uint32_t(name.size());
    std::copy(name.begin(), name.end(), request.name);
    win32::scm::ScmReply reply{};
    DWORD result = win32::scm::SendScmRequest(root, request, &reply);
    return result == 0 ? DWORD(reply.error) : result;
  });
}

TEST_F(NodeTest, OnlyAdministratorsControlServices) {
  CreateAndStart({}, [](registry::Store& store) { AddService(store, u"Probe", 0x10, 2, ZHK_TEST_SERVICE); },
                 "nogroup");
  const std::string socket = root_ + "/run/scm.sock";
  struct stat st {};
  ASSERT_EQ(stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, kNoGroup);
  // The service answers once it reached its dispatcher.
  DWORD answer = ERROR_INVALID_SERVICE_CONTROL;
  for (int i = 0; i < 200 && answer == ERROR_INVALID_SERVICE_CONTROL; ++i) {
    usleep(50 * 1000);
    answer = InterrogateAsNobody(root_, u"Probe", {kNoGroup});
  }
  EXPECT_EQ(answer, 0u);
  EXPECT_EQ(InterrogateAsNobody(root_, u"Probe", {}), ERROR_ACCESS_DENIED);
  EXPECT_EQ(InterrogateAsNobody(root_, u"Probe", {kOtherGroup, 100}), ERROR_ACCESS_DENIED);
  // zhk-node checks each peer itself too.
  ASSERT_EQ(chmod(socket.c_str(), 0666), 0);
  EXPECT_EQ(InterrogateAsNobody(root_, u"Probe", {}), ERROR_ACCESS_DENIED);
  EXPECT_EQ(InterrogateAsNobody(root_, u"Probe", {kNoGroup}), 0u);
  chmod(socket.c_str(), 0660);
}

// Another user may not hold zhk-node's lock: one who opened it while the node ran would hold it, shared,
// from the moment the node stopped, and the node could not start again. Everyone still learns whether
// the node runs.
TEST_F(NodeTest, AnotherUserCannotKeepTheNodeFromStarting) {
  CreateAndStart({}, nullptr, "nogroup");
  const std::string lock = win32::scm::SupervisorLockPath(root_);
  struct stat st {};
  ASSERT_EQ(stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A child as nobody opens the lock, waits for it and keeps it until it is killed; it first tells
  // the errno of its open (0: opened).
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t holder = fork();
  if (holder == 0) {
    close(report[0]);
    int error = EPERM;
    if (setgroups(0, nullptr) == 0 && setgid(kOtherGroup) == 0 && setuid(kNobody) == 0) {
      int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
      error = fd < 0 ? errno : 0;
      if (write(report[1], &error, sizeof error) < 0) _exit(1);
      if (fd >= 0) flock(fd, LOCK_SH);
      for (;;) pause();
    }
    if (write(report[1], &error, sizeof error) < 0) _exit(1);
    _exit(0);
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{holder};
  close(report[1]);
  int error = -1;
  ASSERT_EQ(read(report[0], &error, sizeof error), ssize_t(sizeof error));
  close(report[0]);
  EXPECT_EQ(error, EACCES);

  auto running_as_nobody = [&](const std::vector<gid_t>& groups) {
    return AsNobody<int>(groups, -1, -2, [&] { return int(win32::scm::SupervisorRunning(root_)); });
  };
  EXPECT_EQ(running_as_nobody({}), 1);
  EXPECT_EQ(running_as_nobody({kNoGroup}), 1);
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}), 0);
  started_ = false;
  EXPECT_EQ(running_as_nobody({}), 0);
  ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root_}), 0);
  started_ = true;
  EXPECT_EQ(running_as_nobody({}), 1);
}

// Every user reads the services' states; the logs are root's.
TEST_F(NodeTest, OtherUsersReadTheStatesButNotTheLogs) {
  CreateAndStart({}, nullptr, "nogroup");
  const struct {
    std::string path;
    int error;  // of an open by nobody
  } cases[] = {{root_ + "/run/zhk-node.pid", 0},
               {root_ + "/run/kernel-host.pid", 0},
               {root_ + "/log/zhk-node.log", EACCES},
               {root_ + "/log/kernel-host.log", EACCES}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(access(c.path.c_str(), F_OK), 0);
    EXPECT_EQ(AsNobody<int>({}, -1, -2,
                            [&] {
                              int fd = open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
                              if (fd < 0) return errno;
                              close(fd);
                              return 0;
                            }),
              c.error);
  }
}

}  // namespace
}  // namespace zhk::e2e
