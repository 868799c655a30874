// The cluster service's side of resources with a DLL: it runs the node's resource monitor
// (zhk-resmon), keeps what the monitor runs in step with the cluster database, applies the restart
// rules, and answers resource controls.
//
// Contract
//   - The monitor is one child process, started at Start and started again (after a short pause)
//     whenever it ends; its resources are then failed, as a resource whose poll failed would be.
//   - Every kReconcileMs, and at once after an event, the database is compared with what the monitor
//     runs. Every resource of a type with a DLL is opened on each node that is one of its possible
//     owners, whoever owns its group (a node that stops being a possible owner closes it; a failed
//     Open there is tried again after kOpenRetryMs). For each such resource in a group this node
//     owns: online pending -> Online once every resource it depends on is online (it fails when they
//     are not within its pending time-out); offline pending -> Offline once every resource that
//     depends on it has stopped (or reported offline when nothing runs); online with nothing running
//     (a new monitor, a restarted node) -> online pending again; offline or failed with something
//     running -> Terminate. A resource in a group another node owns is terminated here at once (that
//     node runs it now). Resources terminated together (here, and by TerminateAll) go in the order of
//     their dependencies, a resource before those it depends on. Only this node's reports change its
//     groups' resources (ClusterDatabase::ReportResourceState checks the owner).
//   - The quorum resource (the cluster registry's "Quorum\Resource" names its key) is arbitrated
//     before its Online: the DLL's Arbitrate must succeed, else the resource fails. Once it has
//     stopped here (offline, failed, terminated, the group gone elsewhere) its Release is called.
//     A type whose DLL exports no Arbitrate cannot be the quorum and comes online unarbitrated.
//   - A deleted resource gets CLUSCTL_RESOURCE_DELETE on every node where it is open, then Close.
//     (Its cluster-registry key is already gone then: the DLL acts on what it read before.) On the
//     node whose service deleted it (Delete) that happens before the deletion answers, so that what
//     the DLL held there (a disk on standby, say) is free once the caller hears of it; every other
//     node finds the deletion in its next pass.
//   - A renamed resource stays open and keeps running: Rename renames it in the database (its key
//     keeps its place and its "Name" value becomes the new name), then hands the new name to the DLL
//     as CLUSCTL_RESOURCE_SET_NAME where it is open on this node; an answer other than 0 or
//     ERROR_INVALID_FUNCTION refuses the name and the old one comes back. Every other node finds the
//     rename by the resource's key in its next pass and tells its DLL the same way (answers logged).
//   - A failed resource is restarted as its common properties say: RestartAction 0 never, 1 restart
//     until RestartThreshold failures fall within RestartPeriod (then it stays failed), 2 (the
//     default) the same but then the group fails over to another up node.
//   - Poll intervals and the pending time-out come from the resource's key (LooksAlivePollInterval,
//     IsAlivePollInterval, PendingTimeout) else from the type (PendingTimeout: kDefaultPendingMs); a
//     change takes effect at the resource's next Online.
//   - A resource control goes to the cluster service of the node that owns the resource's group,
//     when that is another node and it is up (so the DLL that runs the resource answers it). There,
//     controls reach the monitor (and so the DLL) first, for a resource of a type with a DLL; a DLL
//     that answers ERROR_INVALID_FUNCTION, and every resource of a type without one, get the
//     service's own handling (see Control). The caller waits for the owner only while the owner still
//     shows up (checked every kOwnerCheckMs): a control for an owner cut off from the network answers
//     RPC_S_CALL_FAILED once the owner's lease has lapsed (a few seconds), not when ssh gives up.
//     The call itself runs on a thread of its own, bounded (RPC_C_OPT_CALL_TIMEOUT) by the longest the
//     owner waits for its monitor plus kNodeCallMarginMs. No lock of the manager is held across it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/db/database.h"
#include "cluster/resmon/monitor_wire.h"

namespace zhk::cluster {

constexpr DWORD kDefaultPendingMs = 180000;
constexpr DWORD kDefaultRestartAction = 2;
constexpr DWORD kDefaultRestartThreshold = 3;
constexpr DWORD kDefaultRestartPeriodMs = 900000;
constexpr int64_t kReconcileMs = 100;
constexpr int64_t kMonitorStartMs = 10000;  // how long a request waits for a monitor that is starting
constexpr int64_t kOpenRetryMs = 10000;     // a failed Open on a node that does not own the group
constexpr int64_t kOwnerCheckMs = 250;       // how often a caller waiting on another node checks it is up
constexpr DWORD kNodeCallMarginMs = 10000;   // a control's call to the owner: the owner's own wait plus this

class ResourceManager {
 public:
  // monitor: the zhk-resmon program (absolute); empty: no monitor (resources with a DLL stay online
  // pending; offline pending ones are reported offline at once).
  ResourceManager(ClusterDatabase& db, std::u16string node, std::string root, std::string monitor);
  ~ResourceManager();

  // How the owner of a resource's group is judged up (unset: its lease end against now). Set before Start.
  void set_node_judge(NodeJudge judge) { judge_ = std::move(judge); }

  void Start();
  // Terminates what the monitor runs and stops it.
  void Stop();

  // One pass of the comparison (the manager's thread runs it; tests may call it).
  void Reconcile();
  // Terminates every resource the monitor runs at once, without asking the database, and acts on
  // the database no more (lost quorum, stop). A pass under way is not waited for: it starts nothing
  // once it sees the freeze, and terminates at its end what it started before it saw it.
  void TerminateAll();
  // Acts on the database again after TerminateAll (a node that can write it again): the next pass
  // drops what the monitor reported meanwhile and brings up what this node's groups should run.
  // Returns at once.
  void Resume();
  // True when the monitor runs nothing that is online, on its way, or on its way offline.
  bool Idle();

  // A resource control. When another node that is up owns the resource's group, the control goes to
  // that node's cluster service (its DLL runs the resource there) and its answer is this one's.
  // Otherwise: the DLL first, then the service's own handling of GET_NAME,
  // GET_RESOURCE_TYPE, GET/ENUM/VALIDATE/SET_PRIVATE_PROPERTIES (the resource's "Parameters" key) and
  // GET/SET_COMMON_PROPERTIES (the resource's key; the names in kCommonProperties). A SET of private
  // properties on a resource that is online or on its way online stores them and answers
  // ERROR_RESOURCE_PROPERTIES_STORED (5024): they take effect at its next online. Output beyond
  // `room` answers ERROR_MORE_DATA with *returned the size needed. A malformed property list answers
  // ERROR_INVALID_DATA and writes nothing.
  DWORD Control(std::u16string_view resource, DWORD code, const std::vector<uint8_t>& in, DWORD room,
                std::vector<uint8_t>* out, DWORD* returned);
  // The control sent to the cluster service of `node` (its output within `room`).
  DWORD ControlOnNode(const std::u16string& node, const std::u16string& resource, DWORD code,
                      const std::vector<uint8_t>& in, DWORD room, std::vector<uint8_t>* out, DWORD* returned);
  // A node's state as this manager judges it (ClusterNodeStateUnknown: not read).
  LONG ReadNodeState(const std::u16string& node);
  // A resource-type control: the type's DLL first, then the service's handling of ENUM, GET, VALIDATE
  // and SET_PRIVATE_PROPERTIES on the type's "Parameters" key ("ResourceTypes\NAME\Parameters").
  DWORD TypeControl(std::u16string_view type, DWORD code, const std::vector<uint8_t>& in, DWORD room,
                    std::vector<uint8_t>* out, DWORD* returned);
  // Node and group controls: the same private-property handling on "Nodes\NAME\Parameters" and
  // "Groups\NAME\Parameters"; a code of another object kind answers ERROR_INVALID_FUNCTION.
  DWORD NodeControl(std::u16string_view node, DWORD code, const std::vector<uint8_t>& in, DWORD room,
                    std::vector<uint8_t>* out, DWORD* returned);
  DWORD GroupControl(std::u16string_view group, DWORD code, const std::vector<uint8_t>& in, DWORD room,
                     std::vector<uint8_t>* out, DWORD* returned);

  // Renames the resource as described above: 0, or the refusal (of the database or of the DLL).
  DWORD Rename(std::u16string_view resource, std::u16string_view new_name);
  // Deletes the resource from the database with its cluster-registry key and, where it is open on
  // this node, tells its DLL and closes it there (above): 0, or the database's refusal.
  DWORD Delete(std::u16string_view resource);

  // How many monitors were started (tests).
  int monitor_starts() const { return monitor_starts_.load(); }

 private:
  enum class Local { kClosed, kOpen, kOnlining, kOnline, kOfflining, kFailed };
  struct Tracked {
    std::u16string name;
    std::u16string key;  // ResourceRecord::key: what finds it again after a rename
    Local state = Local::kClosed;
    uint64_t generation = 0;  // of the monitor that opened it
    std::deque<int64_t> failures;  // wall-clock ms of recent failures
    bool arbitrated = false;       // Arbitrate succeeded and Release is still due
    int64_t open_retry_ms = 0;     // wall clock before which a failed Open is not tried again
    std::vector<std::u16string> providers;  // what it depends on, as last read
    int64_t waiting_since_ms = 0;  // online pending, waiting for its providers since (wall clock)
  };

  void Loop(std::stop_token stop);
  void Supervise(std::stop_token stop);
  // Sends a request and waits for its reply; ERROR_NOT_READY when no monitor runs (after waiting
  // kMonitorStartMs for one that starts) or it ends meanwhile, ERROR_TIMEOUT (and the monitor is
  // killed) when no reply comes in time.
  DWORD Request(MonitorMessage m, int64_t timeout_ms, MonitorMessage* reply);
  DWORD EnsureOpen(const ResourceRecord& r, const ResourceTypeRecord& t);
  // The name of the quorum resource, empty when none is named.
  std::u16string QuorumResource();
  // Arbitrate before the quorum resource's Online: 0 when it may go on.
  DWORD Arbitrate(const ResourceRecord& r);
  // Release of a resource this node arbitrated for, once it has stopped here.
  void ReleaseIfArbitrated(const std::u16string& resource);
  // Whether this node is one of the resource's possible owners (*possible); the database's error
  // when it cannot tell, as for a resource renamed or deleted since the caller read it.
  DWORD PossibleOwner(const std::u16string& resource, bool* possible);
  void Intervals(const ResourceRecord& r, const ResourceTypeRecord& t, MonitorMessage* m);
  // What this node tracks of the resource with r's key, under another name, takes r's name; the monitor
  // is told (and, with ask_dll, the DLL). The DLL's answer, ERROR_INVALID_FUNCTION when none was asked.
  DWORD FollowRename(const ResourceRecord& r, bool ask_dll);
  // Closes the resource in the monitor and forgets it; a deleted one gets CLUSCTL_RESOURCE_DELETE first.
  void CloseInMonitor(const std::u16string& name, bool deleted);
  // The resource's cluster-registry key (ResourceKeyPath of its key name).
  std::u16string KeyPathOf(std::u16string_view resource);
  // Reads what the resource depends on into its Tracked::providers.
  void NoteProviders(const std::u16string& resource);
  // `names` ordered so that a resource comes before those it depends on (as last read).
  std::vector<std::u16string> DependentsFirst(const std::vector<std::u16string>& names);
  // A resource online pending that waits for its providers: true once it has waited longer than its
  // pending time-out (the wait then starts over). EndWait: it waits no more.
  bool WaitsTooLong(const std::u16string& resource);
  void EndWait(const std::u16string& resource);
  void HandleState(const std::u16string& resource, LONG state);
  void HandleFailure(const std::u16string& resource);
  // Terminates here what depends on `resource` (at any depth), dependents first, and puts it online
  // pending, so that it comes back after its providers.
  void TerminateDependents(const std::u16string& resource);
  // Terminates `names` in the monitor, dependents first (as their dependencies were read last), and
  // forgets that they run; answers them in that order.
  std::vector<std::u16string> TerminateHere(const std::vector<std::u16string>& names);
  // Terminates every resource the monitor runs, as TerminateAll does.
  void TerminateRunning();
  // Whether TerminateAll came and no pass has carried out a Resume since.
  bool Frozen();
  // The body of Reconcile, under pass_mu_.
  void ReconcilePass();
  DWORD DefaultControl(const ResourceRecord& r, DWORD code, const std::vector<uint8_t>& in, std::vector<uint8_t>* out);
  // The private properties of the object whose key is `key_path`: the values of its "Parameters"
  // subkey. `function` is the control's function (ClusControlFunction).
  DWORD PrivateProperties(const std::u16string& key_path, DWORD function, const std::vector<uint8_t>& in,
                          std::vector<uint8_t>* out);
  DWORD ObjectControl(const std::u16string& key_path, DWORD code, const std::vector<uint8_t>& in, DWORD room,
                      std::vector<uint8_t>* out, DWORD* returned);
  DWORD ReadDword(std::u16string_view resource, const char16_t* name, DWORD fallback);
  bool FindType(std::u16string_view name, ResourceTypeRecord* out);
  void Wake();

  ClusterDatabase& db_;
  std::u16string node_;
  NodeJudge judge_;
  std::string root_;
  std::string monitor_;

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::map<std::u16string, Tracked> tracked_;  // by folded name
  std::deque<std::pair<std::u16string, LONG>> events_;
  bool died_ = false;
  bool stopping_ = false;
  int fd_ = -1;                 // the channel, -1 while no monitor runs
  uint64_t generation_ = 0;     // counts monitors started
  uint64_t told_generation_ = 0;  // the monitor whose types' DLLs were told their resources are open
  uint32_t next_id_ = 1;
  std::map<uint32_t, MonitorMessage> replies_;
  HANDLE process_ = nullptr;
  std::mutex open_mu_;          // one Open (or rename in the monitor) at a time
  std::mutex pass_mu_;          // one Reconcile pass or Rename at a time

  std::atomic<int> monitor_starts_{0};
  // Under freeze_mu_ (taken before mu_): frozen_ is set by TerminateAll (the database is no longer
  // acted on); resume_ by Resume, which the next pass carries out, so that Resume waits for no pass.
  std::mutex freeze_mu_;
  bool frozen_ = false;
  bool resume_ = false;
  std::jthread supervisor_, loop_;
  bool started_ = false;
};

}  // namespace zhk::cluster
