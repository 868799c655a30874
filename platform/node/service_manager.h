// zhk-node's service control: starts the node's user-mode services in dependency order, carries
// controls to them and their state reports back, and stops them (see win32/services.h for what
// callers see and win32/service_wire.h for the channels).
//
// Start: a service starts after every service it depends on ("DependOnService", names without case)
// runs; "RPCSS" (the RPC stand-in) always counts as running, a driver dependency runs when the kernel
// host loaded it. A service whose dependency is missing, disabled or did not reach running is not
// started, and the log says why. The program gets its control channel as descriptor 3; it is start
// pending until it reports otherwise. A program that never connects to the dispatcher is taken as
// running, without controls, after 30 s (and stopped by SIGTERM).
//
// Stop: services stop in the reverse order of their start. A service that accepts the stop control
// gets it and may take as long as its wait hints and check points ask for (at least one second after
// each report, the stop time-out before the first); then, or at once for one that does not accept
// stop, SIGTERM; after the stop time-out, SIGKILL. The log names each step.
//
// Everything runs on the supervisor's thread: Pump serves the control socket and the channels, and
// the waits inside Start and Stop pump too.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/types.h"
#include "registry/store.h"
#include "win32/services.h"

namespace zhk::node {

class ServiceManager {
 public:
  // `stop` (set by a stop signal) ends the waits of a start early.
  ServiceManager(std::string root, int stop_timeout_s, const std::atomic<bool>* stop);
  ~ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // Takes the node's lock, clears old state files and opens the control socket. False with `error`.
  bool Open(std::string* error);
  // Records the drivers the kernel host loaded (their services then query as running) and those of
  // system or automatic start that it did not load (stopped, with the Win32 error of the status that
  // `host_log`, what the host wrote at this start, gives). Answers one line per driver not loaded:
  // its name, its status and the host's line about it.
  std::vector<std::string> NoteLoadedDrivers(const std::string& host_log);
  // Removes services marked for deletion, then starts every automatic service.
  void StartAutomatic();
  // Pumps until every service started so far has left start pending: running, stopped, or late past
  // its wait hints (logged), or until the node stops.
  void WaitStarted();
  // Pumps until every automatic service StartAutomatic started runs or has ended, for at most
  // `limit_ms`. Answers one line per automatic service whose program ended before it ran (one not
  // started at all, for a missing dependency say, is logged and not answered): its name, its exit
  // code, the error it reported stopping, and the last line its program wrote to its log.
  std::vector<std::string> AutomaticFailures(int limit_ms);
  // Serves the control socket and the service channels for up to `timeout_ms`.
  void Pump(int timeout_ms);
  // Stops every running service, the last started first.
  void StopAll();
  // True once a caller of the control socket asked the node to stop.
  bool StopRequested() const { return stop_requested_; }

 private:
  struct Service;
  struct Client;

  DWORD StartService(const std::string& name, std::vector<std::string> chain);
  // Pumps until the service runs (true) or stops, fails to start in time or the node stops.
  bool WaitRunning(const std::string& name, DWORD* state);
  // Pumps until the program of a service that reported itself stopped has ended; one that takes
  // longer than the stop time-out is ended as a stop would. False when the node stops first.
  bool WaitEnded(const std::string& name);
  void StopService(Service* s);
  void Finish(Service* s, const char* how);
  Service* Find(std::string_view name);
  void Spawned(Service* s);
  void Report(Service* s, const SERVICE_STATUS& status);
  void ReadChannel(Service* s);
  void SendNextControl(Service* s);
  void Accept();
  void ServeClient(Client* c);
  void Reply(int fd, DWORD error, const SERVICE_STATUS* status);
  void CheckTimers();
  // Writes the status file of `name`; one that cannot be written now (a full disk) is written again
  // at every pump until it is, so that what others read catches up once there is room.
  void PutStatus(const std::string& name, const SERVICE_STATUS& status, pid_t pid);
  bool DependentsRunning(const Service* s);
  void RemoveIfMarked(const std::string& name);

  std::string root_;
  int stop_timeout_ms_;
  const std::atomic<bool>* stop_;
  std::unique_ptr<registry::Store> store_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  bool starting_ = false;  // a start is in progress: a second one is refused
  bool stop_requested_ = false;
  std::vector<std::unique_ptr<Service>> running_;  // in start order
  std::vector<std::unique_ptr<Client>> clients_;
  std::set<std::u16string> loaded_drivers_;        // folded names
  struct Automatic {
    std::string name;
    DWORD error = 0;  // of the start
  };
  std::vector<Automatic> automatic_;  // started by StartAutomatic
  std::map<std::string, std::pair<DWORD, DWORD>> ended_;   // exit code and the error it reported, by name
  std::map<std::string, std::pair<SERVICE_STATUS, pid_t>> unwritten_status_;  // by name (PutStatus)
};

}  // namespace zhk::node
