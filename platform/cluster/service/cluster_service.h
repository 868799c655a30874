// The cluster service of one node (zhk-clussvc's core).
//
// It keeps the node's lease in the cluster database renewed (kLeaseTtlMs, renewed every
// kLeaseRenewMs), reports other nodes whose leases ran out, finishes the moves of groups to this node,
// takes "Cluster Group" when its owner is down and, while it owns that group, keeps the cluster's name
// as an entry of the node directory (rpc/endpoint.h) pointing at this node's root, so that a binding
// to the cluster's name reaches this node. It keeps the node's table of remote nodes (rpc/endpoint.h)
// a copy of the addresses the cluster records for its other members (db/node_addresses.h), read at
// start and every kNodeTableMs, so that the node's programs reach members of other machines by name;
// while another member with a recorded address owns "Cluster Group", the table also names the cluster
// at that member's address, so that a binding to the cluster's name reaches the owner from every
// member, not only from the owner's machine.
// It serves ClusSvcRpc at "\pipe\clussvc" to callers who are
// uid 0 or members of the node's administrators group (the local group its registry records,
// zhk-administrators unless the node was made with another); every other caller, and every failure of
// the check, is refused with 5.
//
// Notification ports live in the service that created them and follow the database's change log, so
// a port sees the changes made through every node, in the log's order. A port nobody asked for events
// for kPortIdleMs is dropped.
//
// Resources with a DLL run in the node's resource monitor (service/resource_manager.h). Failover:
//   - Stop first moves every group this node owns to another up node that can own it, waits (at most
//     kStopMoveMs) until its resources are offline here, then stops the monitor.
//   - Whether another node is up is judged without its wall clock: a node is up while this node sees
//     its lease change (each renewal writes a new end) within kLeaseTtlMs of this node's monotonic
//     clock, and down once it has seen the lease unchanged for longer, or given back (WatchLeases).
//     So nodes whose clocks disagree never take each other's groups while both renew; a node that
//     has just started waits kLeaseTtlMs + kClaimMarginMs before it takes a silent node's groups.
//   - A group whose owner is down (its lease ran out) is claimed by a survivor that can own every
//     resource of it: the up nodes that can, in the order of their names, each wait kClaimStaggerMs
//     longer than the one before, and the claim is a compare-and-set on the group's owner and epoch,
//     so one node wins; the winner brings up what ran on the dead node. A group whose move stalled
//     (its target went down before taking it) is taken back by its owner, or claimed as above when
//     the owner is down too.
//   - Lease discipline of shared storage. Before it writes each renewal, the service arms the
//     kernel's cluster lease watchdog (kernel/lease_watchdog.h; `arm_fence`) with the renewal's start
//     plus kLeaseTtlMs less kFenceLeadMs, and it writes the renewal only when the watchdog took that
//     time within kArmWaitMs (a node without a kernel host has nothing to fence). So a node whose
//     service is not scheduled, or cannot reach the database, has let go of its shared storage
//     kFenceLeadMs before its lease can run out, whatever the service does; a survivor claims a
//     group only after it has seen its owner's lease unchanged for kLeaseTtlMs + kClaimMarginMs of its
//     own clock, which leaves the watchdog's fence
//     kFenceLeadMs + kClaimMarginMs to finish: taking the served disks and pools out of service, and
//     waiting (at most kernel::kClusterFenceDrainMs) for transfers to the shared disks that were
//     already in their system calls. Every transfer to a shared disk checks the lease immediately
//     before its system call, so a host that was stopped past its fence time touches nothing when
//     it goes on. Two nodes never serve one disk, however long the owner stalls. A renewal that is
//     not written (the database out of reach) sets the watchdog back to the fence of the lease last
//     written, so that failed tries never carry the fence past the lease the other nodes see.
//   - A node judges another's lease only over a time in which its own renewals were written: while
//     its own renewal fails, and until one is written again, the database may be standing still for
//     every node (a lock held from outside, a stalled disk), and a lease it reads unchanged tells
//     nothing. So it takes nobody's group for a silence it shared; once its own renewal is written,
//     the other's lease must stand for kLeaseTtlMs + kClaimMarginMs more.
//   - A node that cannot renew its lease for kQuorumLossMs has lost the cluster database (quorum): it
//     terminates its resources at once and calls the lost-quorum callback, and goes on trying. Once
//     a renewal is written again it acts on the database again: what its groups should run (those
//     no survivor claimed meanwhile) comes online again.
//   - A node whose network interfaces have all stopped running (LinkWatcher: its link was cut)
//     renews no more, as a node that cannot reach the database: its watchdog fences it and a
//     survivor takes its groups.
//   - Renewals run on a thread of their own (and a connection of their own, see
//     db/database.h), so that no other work of the service, and no write waiting for the database,
//     delays them. What a lost or regained quorum does to the resources (terminating them, which
//     may wait for their DLLs, or resuming them, which waits for the resource manager's pass) runs
//     on a quorum thread, in order: a node whose database comes back renews at once.
//
// One ClusterService serves per process (the RPC routines reach it through a process-wide pointer).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <functional>

#include "cluster/db/database.h"
#include "cluster/service/resource_manager.h"
#include "rpc/server.h"

namespace zhk::cluster {

constexpr int64_t kLeaseRenewMs = 250;
constexpr int64_t kPortIdleMs = 10 * 60 * 1000;
constexpr size_t kMaxPorts = 1024;
constexpr int64_t kClaimStaggerMs = 500;
constexpr int64_t kQuorumLossMs = kLeaseTtlMs / 2;
constexpr int64_t kFenceLeadMs = 1000;
constexpr int64_t kClaimMarginMs = 1000;
constexpr int64_t kArmWaitMs = 500;
constexpr int64_t kStopMoveMs = 20000;
constexpr int64_t kNodeTableMs = 2000;

class ClusterService {
 public:
  // node: this node's name; root: its root (the end point's place and the node-directory entry's
  // target).
  // monitor: the resource monitor's program (empty: none, see ResourceManager); on_lost_quorum: called
  // (on the quorum thread, once the resources were terminated) each time the node lost the cluster
  // database.
  // arm_fence: arms the lease watchdog with a wall-clock fence time (0 disarms) and answers whether
  // it took it; empty: the kernel host's watchdog through "\\.\CLUSLEASE" (KernelFenceArmer).
  ClusterService(std::unique_ptr<ClusterDatabase> db, std::u16string node, std::string root, std::string monitor = "",
                 std::function<void()> on_lost_quorum = nullptr,
                 std::function<bool(int64_t)> arm_fence = nullptr);
  ~ClusterService();  // stops

  // Renews the lease once, then starts the lease thread and the RPC server. Answers 0 or why not.
  DWORD Start(std::string* why);
  // Stops serving, ends the lease (the node is down at once) and leaves the cluster's name to others.
  void Stop();

  // The node's administrators group, whose members may call (set before Start).
  void set_administrators_group(std::string group) { admin_group_ = std::move(group); }
  const std::string& administrators_group() const { return admin_group_; }

  ClusterDatabase& db() { return *db_; }
  ResourceManager& resources() { return *resources_; }
  bool lost_quorum() const { return lost_quorum_.load(); }
  const std::u16string& node() const { return node_; }

  // One pass of the lease thread's and the watch thread's work (tests call it to step without waiting).
  void Tick();
  // Arms the watchdog and writes one renewal; on failure past kQuorumLossMs the node fences itself.
  void Renew();
  // Sweeps leases, finishes moves to this node and claims the groups of nodes that are down.
  void Survey();
  // A node's state as this node reports it: the database's (its lease end against this node's
  // clock), but up while this node has seen the lease change within kLeaseTtlMs, and down once it has
  // seen it stand for longer, so that a node whose clock is off is reported as it runs.
  LONG JudgedNodeState(const NodeRecord& n) const;

  // Notification ports (the RPC routines' state).
  struct Port {
    std::mutex mu;
    std::vector<std::pair<DWORD, ULONGLONG>> filters;  // filter, key
    int64_t cursor = 0;
    std::atomic<int64_t> last_used_ms{0};  // also read by the sweep, which does not take mu
  };
  DWORD CreatePort(ULONGLONG port, DWORD filter, ULONGLONG key, ULONGLONG* new_port);
  std::shared_ptr<Port> FindPort(ULONGLONG port);
  DWORD ClosePort(ULONGLONG port);

  static ClusterService* Current();

 private:
  void LeaseLoop(std::stop_token stop);
  void QuorumLoop(std::stop_token stop);
  // Tells the quorum thread that lost_quorum_ changed; ApplyQuorum brings the resources in line.
  void QuorumChanged();
  void ApplyQuorum();
  void WatchLoop(std::stop_token stop);
  void KeepClusterName(bool owner);
  void KeepNodeTable(int64_t now, const std::u16string& cluster_owner);
  void ClaimGroups(int64_t seen_at, const std::vector<GroupRecord>& groups, const std::vector<NodeRecord>& nodes);
  void WatchLeases(const std::vector<NodeRecord>& nodes, int64_t seen_at);
  bool Renewing(const std::u16string& node, int64_t seen_at) const;
  bool Fenced(const std::u16string& node, int64_t seen_at) const;
  bool CanHost(const std::u16string& group, const std::u16string& node);
  void MoveGroupsAway();

  std::unique_ptr<ClusterDatabase> db_;
  std::u16string node_;
  std::string root_;
  std::string admin_group_ = "zhk-administrators";
  std::u16string cluster_name_;
  rpc::Server server_;
  std::jthread lease_thread_;
  std::jthread watch_thread_;
  std::jthread quorum_thread_;
  std::mutex quorum_mu_;
  std::condition_variable_any quorum_cv_;
  bool quorum_changed_ = false;  // under quorum_mu_
  std::mutex apply_mu_;
  bool resources_frozen_ = false;  // under apply_mu_: TerminateAll ran and no Resume since
  std::mutex ports_mu_;
  std::map<ULONGLONG, std::shared_ptr<Port>> ports_;
  ULONGLONG next_port_ = 1;
  bool started_ = false;
  std::unique_ptr<ResourceManager> resources_;
  std::function<void()> on_lost_quorum_;
  std::function<bool(int64_t)> arm_fence_;
  std::function<bool()> link_up_;
  std::atomic<bool> lost_quorum_{false};
  std::atomic<int64_t> last_renewed_ms_{0};
  // Whether this node's last try to renew failed, and when (monotonic) the first renewal written after
  // its last failed try returned: no other node's lease is judged over a time in which this node could
  // not renew its own (see Fenced).
  std::atomic<bool> renewal_failing_{false};
  std::atomic<int64_t> renewals_back_at_{0};
  int64_t node_table_read_ms_ = 0;       // the watch thread's (and Start's) own
  std::string node_table_;               // what the table last written holds
  bool node_table_written_ = false;
  std::u16string node_table_owner_;      // "Cluster Group"'s owner when the table was last kept
  std::map<std::u16string, int64_t> down_since_;  // groups whose owner was seen down, by folded name
  // Each node's lease end as last read, and since when (the monotonic clock, ms) it reads so; by
  // folded name. Written by the watch thread.
  struct LeaseSeen {
    int64_t lease = 0;
    int64_t since = 0;
    bool changed = false;  // read with another value before (not only since this node started)
  };
  mutable std::mutex leases_mu_;  // leases_seen_ is also read by the RPC routines
  std::map<std::u16string, LeaseSeen> leases_seen_;
};

// The arming of the kernel host's lease watchdog: a worker thread sends each fence time to
// "\\.\CLUSLEASE"; the call answers true when it was taken within kArmWaitMs, or when the node has no
// kernel host (nothing there to fence), false when the host does not answer in time or refuses.
std::function<bool(int64_t)> KernelFenceArmer();

// Whether the node's network still runs: true while one of the interfaces (other than loopback) that
// were up and running when it was made still is, and always when there was none.
std::function<bool()> LinkWatcher();

// The caller check of the cluster end point: uid 0 or the node's administrators group (that of the
// service running in this process; none running: refused).
RPC_STATUS AuthorizeClusterCaller(const RpcInterfaceId& iface, handle_t binding);

}  // namespace zhk::cluster
