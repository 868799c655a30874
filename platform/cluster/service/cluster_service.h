// The cluster service of one node (zhk-clussvc's core).
//
// It keeps the node's lease in the cluster database renewed (kLeaseTtlMs, renewed every
// kLeaseRenewMs), reports other nodes whose leases ran out, finishes the moves of groups to this node,
// takes "Cluster Group" when its owner is down and, while it owns that group, keeps the cluster's name
// as an entry of the node directory (rpc/endpoint.h) pointing at this node's root, so that a binding
// to the cluster's name reaches this node. It serves ClusSvcRpc at "\pipe\clussvc" to callers who are
// uid 0 or members of the local group zhk-administrators; every other caller, and every failure of the
// check, is refused with 5.
//
// Notification ports live in the service that created them and follow the database's change log, so
// a port sees the changes made through every node, in the log's order. A port nobody asked for events
// for kPortIdleMs is dropped.
//
// One ClusterService serves per process (the RPC routines reach it through a process-wide pointer).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cluster/db/database.h"
#include "rpc/server.h"

namespace zhk::cluster {

constexpr int64_t kLeaseTtlMs = 3000;
constexpr int64_t kLeaseRenewMs = 250;
constexpr int64_t kPortIdleMs = 10 * 60 * 1000;
constexpr size_t kMaxPorts = 1024;

class ClusterService {
 public:
  // node: this node's name; root: its root (the end point's place and the node-directory entry's
  // target).
  ClusterService(std::unique_ptr<ClusterDatabase> db, std::u16string node, std::string root);
  ~ClusterService();  // stops

  // Renews the lease once, then starts the lease thread and the RPC server. Answers 0 or why not.
  DWORD Start(std::string* why);
  // Stops serving, ends the lease (the node is down at once) and leaves the cluster's name to others.
  void Stop();

  ClusterDatabase& db() { return *db_; }
  const std::u16string& node() const { return node_; }

  // One pass of the lease thread's work (tests call it to step without waiting).
  void Tick();

  // Notification ports (the RPC routines' state).
  struct Port {
    std::mutex mu;
    std::vector<std::pair<DWORD, ULONGLONG>> filters;  // filter, key
    int64_t cursor = 0;
    int64_t last_used_ms = 0;
  };
  DWORD CreatePort(ULONGLONG port, DWORD filter, ULONGLONG key, ULONGLONG* new_port);
  std::shared_ptr<Port> FindPort(ULONGLONG port);
  DWORD ClosePort(ULONGLONG port);

  static ClusterService* Current();

 private:
  void LeaseLoop(std::stop_token stop);
  void KeepClusterName(bool owner);

  std::unique_ptr<ClusterDatabase> db_;
  std::u16string node_;
  std::string root_;
  std::u16string cluster_name_;
  rpc::Server server_;
  std::jthread lease_thread_;
  std::mutex ports_mu_;
  std::map<ULONGLONG, std::shared_ptr<Port>> ports_;
  ULONGLONG next_port_ = 1;
  bool started_ = false;
  bool name_entry_ = false;
};

// The caller check of the cluster end point: uid 0 or the local group zhk-administrators.
RPC_STATUS AuthorizeClusterCaller(const RpcInterfaceId& iface, handle_t binding);

}  // namespace zhk::cluster
