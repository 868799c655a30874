// The kernel host: runs a node's kernel (drivers and devices) in one process and serves its devices
// to user mode over the device channel (kernel/host/channel.h).
//
// The program zhk-kernel-host (main.cpp) starts the kernel, loads the drivers that the node's
// registry names, listens on <root>/run/kernel.sock and serves until SIGTERM. Tests use the pieces
// below in-process: a DeviceServer over a kernel they started themselves, with drivers linked in.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/ntstatus.h"
#include "base/types.h"
#include "registry/store.h"

struct IRP;

namespace zhk::kernel::host {

// Who may use the channel: root, the user the host runs as, and members of the node's
// administrators group (when the node has one).
struct PeerPolicy {
  uid_t owner_uid = 0;
  bool have_admin_group = false;
  gid_t admin_gid = 0;
};
bool PeerAllowed(const PeerPolicy& policy, uid_t uid, gid_t gid, const std::vector<gid_t>& groups);

// The policy for the named group: its gid when the group exists.
PeerPolicy PolicyForGroup(const std::string& admin_group);

// The peer of a connected Unix socket. False when the kernel cannot tell (the peer is then refused).
bool ReadPeer(int fd, uid_t* uid, gid_t* gid, std::vector<gid_t>* groups);

// Handles one request body of the channel and answers the reply body. The connection's state (its
// open devices) is `session`; requests of one session may run concurrently on several threads.
// Must run at PASSIVE_LEVEL on a thread that is not a kernel thread.
class Session;
std::vector<std::uint8_t> HandleRequest(Session* session, std::uint16_t op, std::vector<std::uint8_t>& body);

// The open devices of one connection. Dropping the session closes them (once no request of the
// session is running any more).
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  struct OpenFile;
  // The most devices one connection may hold open.
  static constexpr size_t kMaxOpenPerSession = 4096;
  // The handle of the newly held file, or 0 when the connection holds its limit already (the file is
  // then closed again).
  ULONG Insert(std::shared_ptr<OpenFile> file);
  void SetOpenLimit(size_t limit);
  std::shared_ptr<OpenFile> Find(ULONG handle);
  // Takes the handle away and cancels the requests in flight on its file.
  std::shared_ptr<OpenFile> Remove(ULONG handle);
  // Closes every open device.
  void CloseAll();
  size_t OpenCount();

  // The requests of the session that drivers hold. Once the connection is gone they are cancelled
  // (IoCancelIrp), and so is every request sent after that, as soon as it reached its driver; the
  // same holds for the requests on one file once its handle is closed.
  void Track(IRP* irp);
  void CancelIfClosing(IRP* irp, const OpenFile& file);
  void Untrack(IRP* irp);
  void CancelRequests();

 private:
  std::mutex mu_;
  std::set<IRP*> in_flight_;
  bool closing_ = false;
  std::map<ULONG, std::shared_ptr<OpenFile>> files_;
  ULONG next_ = 4;
  size_t open_limit_ = kMaxOpenPerSession;
};

// Serves the channel on a listening Unix socket.
class DeviceServer {
 public:
  explicit DeviceServer(PeerPolicy policy);
  ~DeviceServer();  // Stop()
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  // Binds `path` (a stale socket there is replaced; a live one, answered by another host, is
  // refused with STATUS_OBJECT_NAME_COLLISION), gives it mode 0660 and the administrators group
  // (0600 without one) before it listens, and starts accepting. *error says what failed.
  NTSTATUS Listen(const std::string& path, std::string* error);
  // Stops accepting, ends every connection, waits until every request has finished and closes
  // every device that connections had open, then removes the socket.
  void Stop();

  size_t ConnectionCount();
  // The most devices one connection may hold open (Session::kMaxOpenPerSession unless set; tests).
  void SetOpenLimit(size_t limit);

 private:
  struct Connection;
  void AcceptLoop();
  // Reads the connection's next request, hands the reading of the connection on to another thread (a
  // reader job) and serves the request on this one, so a request waits for no thread to wake; at the
  // connection's end closes it. The calling thread then goes on as a worker. A thread that finds
  // the connection's reader asleep after its reply takes the reading back and goes on reading here.
  void ReadNext(std::shared_ptr<Connection> c);
  struct Job {
    std::shared_ptr<Connection> conn;
    bool read = false;  // a reader job: the connection's next request is to be read
    std::uint16_t op = 0;
    std::uint32_t call = 0;
    std::vector<std::uint8_t> body;
    std::size_t charge = 0;  // what it holds of the connection's and the host's budget
  };
  // Serves a request; true when this thread has taken the reading of the connection back.
  bool Serve(Job job);
  // Hands a job to an idle worker, or starts one when none is idle. Holds mu_.
  void Dispatch(Job job);
  void WorkLoop();

  PeerPolicy policy_;
  std::string path_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // the accept loop's stop signal
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Connection>> connections_;
  int threads_ = 0;  // workers still running (a reader is a worker)
  std::deque<Job> jobs_;  // jobs not yet taken by a worker
  int idle_workers_ = 0;
  std::condition_variable jobs_cv_;
  std::size_t held_ = 0;  // bytes the requests in flight may hold
  size_t open_limit_ = Session::kMaxOpenPerSession;
  bool stopping_ = false;
};

// ---- Drivers named by the registry ----

// SERVICE_KERNEL_DRIVER, and the start types.
constexpr ULONG kServiceKernelDriver = 0x1;
constexpr ULONG kStartBoot = 0, kStartSystem = 1, kStartAuto = 2, kStartDemand = 3, kStartDisabled = 4;

struct DriverService {
  std::u16string name;
  std::u16string image_path;
  ULONG start = kStartDemand;
  ULONG type = 0;
};

// The kernel drivers under HKLM\SYSTEM\CurrentControlSet\Services whose Start is boot, system or
// automatic, in start order (boot, system, automatic; by name within one start type).
std::vector<DriverService> ConfiguredDrivers(zhk::registry::Store* store);

// Loads the module of `service` (its ImagePath must be absolute) and calls its DriverEntry through
// LoadDriver as "\Driver\<name>". *error says what failed.
NTSTATUS LoadDriverModule(const DriverService& service, std::string* error);

}  // namespace zhk::kernel::host
