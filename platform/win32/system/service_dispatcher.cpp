// The service's side: the control dispatcher, the control handler and status reports over the control
// channel that zhk-node gave the program (see win32/services.h and win32/service_wire.h).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "win32/errors.h"
#include "win32/service_wire.h"
#include "win32/services.h"

namespace zhk::win32 {
namespace {

using scm::ChannelKind;
using scm::ChannelMessage;

// The one service this process runs. Lives for the process (a handler may run during exit).
struct Dispatcher {
  std::mutex mu;
  std::condition_variable cv;
  bool active = false;          // a dispatcher runs
  int fd = -1;                  // the control channel
  int wake[2] = {-1, -1};       // written when the service reports stopped
  std::u16string name;
  LPHANDLER_FUNCTION handler = nullptr;
  std::uintptr_t cookie = 0;    // the status handle of the current run
  bool stopped = false;
  bool main_returned = false;
  std::mutex write_mu;          // one message on the channel at a time
};

Dispatcher& TheDispatcher() {
  static Dispatcher* d = new Dispatcher;
  return *d;
}

bool SendMessage(int fd, const ChannelMessage& m) {
  ssize_t n;
  do {
    n = send(fd, &m, sizeof m, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == ssize_t(sizeof m);
}

// The channel's descriptor from the environment, when it is a socket of the right kind.
int ChannelFromEnvironment() {
  const char* text = std::getenv(scm::kControlFdVariable);
  if (!text || !*text) return -1;
  char* end = nullptr;
  long fd = std::strtol(text, &end, 10);
  if (*end || fd < 0 || fd > 1 << 20) return -1;
  struct stat st {};
  int type = 0;
  socklen_t len = sizeof type;
  if (fstat(int(fd), &st) != 0 || !S_ISSOCK(st.st_mode) ||
      getsockopt(int(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) {
    return -1;
  }
  return int(fd);
}

}  // namespace
}  // namespace zhk::win32

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  using namespace zhk::win32;
  if (!table || !table[0].lpServiceName || !table[0].lpServiceProc) return Fail(ERROR_INVALID_PARAMETER);
  Dispatcher& d = TheDispatcher();
  int fd = ChannelFromEnvironment();
  if (fd < 0) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  // The service named by zhk-node; a program with one entry runs it whatever its table calls it.
  const char* env_name = std::getenv(scm::kServiceNameVariable);
  std::u16string name = env_name ? zhk::FromUtf8(env_name) : u"";
  const SERVICE_TABLE_ENTRYW* entry = nullptr;
  size_t count = 0;
  for (const SERVICE_TABLE_ENTRYW* e = table; e->lpServiceName; ++e, ++count) {
    if (!e->lpServiceProc) return Fail(ERROR_INVALID_PARAMETER);
    if (!entry && zhk::EqualNoCase(e->lpServiceName, name)) entry = e;
  }
  if (!entry && count == 1) entry = table;
  if (!entry) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  if (name.empty()) name = entry->lpServiceName;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (d.active) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    if (pipe2(d.wake, O_CLOEXEC) != 0) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    d.active = true;
    d.fd = fd;
    d.name = name;
    d.handler = nullptr;
    d.cookie = 0;
    d.stopped = false;
    d.main_returned = false;
  }
  // Programs this service starts get neither the channel nor its name.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  unsetenv(scm::kControlFdVariable);

  ChannelMessage hello{};
  hello.kind = std::uint32_t(ChannelKind::Hello);
  hello.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  hello.status.dwCurrentState = SERVICE_START_PENDING;
  {
    std::lock_guard<std::mutex> lock(d.write_mu);
    SendMessage(fd, hello);
  }

  auto arg0 = std::make_shared<std::vector<char16_t>>(name.begin(), name.end());
  arg0->push_back(0);
  LPSERVICE_MAIN_FUNCTIONW proc = entry->lpServiceProc;
  std::thread worker([&d, proc, arg0] {
    WCHAR* argv[] = {arg0->data(), nullptr};
    proc(1, argv);
    std::lock_guard<std::mutex> lock(d.mu);
    d.main_returned = true;
    d.cv.notify_all();
  });

  // Controls, one at a time, on this thread, until the service reports stopped. A lost channel
  // (zhk-node gone) brings no more controls; the service still runs until it stops.
  bool channel_open = true;
  for (;;) {
    pollfd fds[2] = {{d.wake[0], POLLIN, 0}, {channel_open ? fd : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (!fds[1].revents) continue;
    ChannelMessage m{};
    ssize_t n = recv(fd, &m, sizeof m, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      channel_open = false;
      continue;
    }
    if (n != ssize_t(sizeof m) || m.kind != std::uint32_t(ChannelKind::Control)) continue;
    LPHANDLER_FUNCTION handler;
    {
      std::lock_guard<std::mutex> lock(d.mu);
      handler = d.handler;
    }
    if (handler) handler(m.control);
    ChannelMessage done{};
    done.kind = std::uint32_t(ChannelKind::ControlDone);
    done.control = m.control;
    std::lock_guard<std::mutex> lock(d.write_mu);
    SendMessage(fd, done);
  }

  // The main function normally returns just after its last report; one that does not is left behind.
  bool returned;
  {
    std::unique_lock<std::mutex> lock(d.mu);
    returned = d.cv.wait_for(lock, std::chrono::seconds(5), [&] { return d.main_returned; });
  }
  if (returned) {
    worker.join();
  } else {
    worker.detach();
  }
  std::lock_guard<std::mutex> lock(d.mu);
  close(d.wake[0]);
  close(d.wake[1]);
  d.wake[0] = d.wake[1] = -1;
  d.active = false;
  d.handler = nullptr;
  d.cookie = 0;
  if (returned) {
    std::lock_guard<std::mutex> write_lock(d.write_mu);
    close(d.fd);
    d.fd = -1;
  }
  return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(const WCHAR* service_name, LPHANDLER_FUNCTION handler) {
  using namespace zhk::win32;
  Dispatcher& d = TheDispatcher();
  std::lock_guard<std::mutex> lock(d.mu);
  if (!d.active || !service_name || !zhk::EqualNoCase(service_name, d.name)) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  if (!handler) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  static std::uintptr_t next_cookie = 0x5C000;
  d.handler = handler;
  d.cookie = ++next_cookie;
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(d.cookie);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
  using namespace zhk::win32;
  Dispatcher& d = TheDispatcher();
  int fd;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    if (!d.active || d.cookie == 0 || reinterpret_cast<std::uintptr_t>(handle) != d.cookie) {
      return Fail(ERROR_INVALID_HANDLE);
    }
    fd = d.fd;
  }
  if (!status) return Fail(ERROR_INVALID_ADDRESS);
  if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
    return Fail(ERROR_INVALID_DATA);
  }
  ChannelMessage m{};
  m.kind = std::uint32_t(ChannelKind::Status);
  m.status = *status;
  {
    std::lock_guard<std::mutex> lock(d.write_mu);
    SendMessage(fd, m);  // a lost channel loses the report, not the service
  }
  if (status->dwCurrentState == SERVICE_STOPPED) {
    std::lock_guard<std::mutex> lock(d.mu);
    if (!d.stopped) {
      d.stopped = true;
      char byte = 1;
      if (write(d.wake[1], &byte, 1) < 0) {
      }
    }
  }
  return TRUE;
}
