// A double of KELO_API for the resource DLLs' tests: the same exports (linked in place of the
// library), every call recorded as a line of text, statuses scripted per export, and a small model of
// the server driver: services by name (standby or serving) on the disks of drive letters, the cluster
// name, the enabled clients (upper-cased, as the library sends them) and the change id with its waits;
// and of the client driver: the connected network disks by "SERVER\DISK" (upper-cased) with their
// state, disk number and drive map.
//
// A recorded line is the export's name and its arguments separated by blanks, a letter as a
// character, a name as text and NULL for a null name: "KeloStartService F 0 DISK1 0 2".
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/types.h"

namespace kelo_double {

struct Service {
  char letter = 0;
  bool serving = false;  // else on standby
  ULONG flags_override = 0;  // non-zero: the flags GetServiceStatus reports
};

struct ClientDisk {
  ULONG state = 3;  // connected
  ULONG disk_number = 1;
  ULONG drive_map = 0;
  ULONG flags = 0;
};

struct Model {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::map<std::string, ULONG> fail;        // export name -> status answered instead
  std::map<std::string, Service> services;  // by upper-cased name
  std::map<char, ULONG> disk_of_letter;     // letters that have a disk
  std::u16string cluster_name;              // empty: none set
  std::vector<std::u16string> clients;      // as the driver lists them
  ULONG change_id = 1;
  ULONG completions = 0;  // counts KeloCompleteChangeNotification
  int waiting = 0;        // KeloWaitForChangeNotification calls in progress
  std::map<std::string, ClientDisk> client_disks;  // attached, by "SERVER\DISK"
  ClientDisk mount_as;                             // what KeloClientMountService attaches
  // Called (without the lock) at the start of every export with its recorded line; a test may block
  // here to hold a call inside the driver.
  std::function<void(const std::string&)> on_call;
};

Model& State();
// Clears everything (letters F, G and H have the disks 0, 1 and 0).
void Reset();
// The recorded lines, and those that start with `prefix`.
std::vector<std::string> Calls(const std::string& prefix = "");
void ClearCalls();
// The driver reports a change: the change id moves on and pending waits return.
void Change();

// A call of another driver of the test (its scripted answer), recorded as `line` and held by a Hold
// on its prefix as KELO_API's calls are.
void DriverCall(const std::string& line);

// A driver that stops answering: while a Hold lives (or until Release), every call whose recorded
// line starts with its prefix waits inside the driver. It takes Model::on_call.
class Hold {
 public:
  explicit Hold(const std::string& prefix);
  ~Hold();  // releases, and waits (at most 10 s) for the held calls to leave the driver
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  void Release();
  int Entered() const;  // calls that reached the hold
  int Left() const;     // of those, calls let go

 private:
  struct Gate;
  std::shared_ptr<Gate> gate_;
};

}  // namespace kelo_double
