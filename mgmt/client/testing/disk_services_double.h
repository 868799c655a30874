// The network-disk side of the management object for the front ends' tests: the class Durivivozu of a module
// (vyrmgrc_disk_double) that a test node's registry names under the real class id. Each node it knows has a
// small model (drivers, cluster, disks and partitions, registered clients, subnets, connections, free drive
// letters); a test sets faults per node and method and reads an ordered log of every call. Serving and
// stopping a disk, registering and removing a client, mounting and dismounting a connection and moving
// its drive letter change the model.
//
// A test loads the module a second time with dlopen (the same copy COM loads) and reaches the model
// through its exported DurivivozuDoubleModel().
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/vyrmgrc.h"

namespace zhk::vyrmgrc_double {

struct Node {
  bool down = false;                  // MVyrConnect fails with 0x21000031
  ULONG driver_mask = 0;              // MDCGetConfiguration: 0x1 client, 0x2 server, 0x4 snapshot disk
  std::u16string cluster;             // the cluster's name when the node is a member
  std::vector<std::u16string> members;  // the cluster's node names, in order
  std::vector<_DISK_INFO> disks;      // served disks and configured network disks
  ULONG configured = 0;               // how many of `disks` MDSGetDiskCount counts as configured
  // MDSGetDiskCount's disk count when set (else the disks not configured): a count that disagrees with
  // the list, as a node whose disks change between the two calls gives.
  std::optional<ULONG> disk_count;
  std::map<ULONG, std::vector<_PART_INFO>> partitions;  // by disk number
  std::vector<std::u16string> clients;                 // registered client computers
  int emptied = 0;                    // how often MDSDisableClientNode took the last client away
  std::vector<KELOSUBNETINFORMATION> subnets;
  ULONG subnet_count_status = 0;      // MDCGetSubnetInformation without a table: 0 (as the library) or 234
  std::vector<KELOSUBNETINFORMATION> scanned;          // MDCGetScannedSubnetInformation
  std::vector<_CLIENT_DISK_INFO> connections;          // this node's connected network disks
  ULONG free_drives = 0x3FFFFFC;      // MVyrGetAvailableDrives of the node alone (a cluster's flags 0: the AND)
  std::u16string served_cluster;      // MDSGetClusterName (empty: 0xE001000B)
  ULONG mount_drive_map = 0;          // the DriveMap a disk that MDCMountService connects gets
  ULONG next_disk_number = 5;         // the disk number it gets (counted up)
};

// A method's answer forced on one node ("*": every node).
struct Fault {
  ULONG status = 0;      // the method's lpReturnCode
  HRESULT hr = E_UNEXPECTED;
  bool raise = false;    // the method throws (as a failed remote call raises its exception)
  int spare = 0;         // calls answered as usual before the fault begins (a node that goes away later)
};

struct Model {
  std::u16string local = u"NODEA";                 // MVyrGetLocalNode
  std::map<std::u16string, Node> nodes;            // by upper-case name
  std::vector<_CLUSTER_RESOURCE_INFO> resources;   // the cluster's resources
  // MQlQueryNameSpace: a virtual disk's or snapshot's name (upper case) -> its pool and the pool's node
  // (an unknown name answers 0x20000003, as the HRESULT too).
  std::map<std::u16string, std::pair<std::u16string, std::u16string>> name_space;
  // (upper-case node or "*", method name) -> answer
  std::map<std::pair<std::u16string, std::string>, Fault> faults;
  HRESULT create_result = S_OK;                    // a failure: no object is made
  std::set<std::string> missing_interfaces;        // "IDurivivozu2", "IDiskServicesMgr", ...
  // One line per call: "#<object> <node or -> <interface>.<method>(<arguments>)".
  std::vector<std::string> log;
  // Runs inside every call, after its line is logged: what the caller shows while a call waits.
  std::function<void(const std::string& line)> during_call;
  int objects_live = 0;
  int objects_made = 0;

  Node& Add(const std::u16string& name) { return nodes[Upper(name)]; }
  void Fail(const std::u16string& node, const std::string& method, ULONG status, HRESULT hr = E_UNEXPECTED,
            int spare = 0) {
    faults[{node == u"*" ? node : Upper(node), method}] = Fault{status, hr, false, spare};
  }
  void Raise(const std::u16string& node, const std::string& method) {
    faults[{node == u"*" ? node : Upper(node), method}] = Fault{0, E_UNEXPECTED, true};
  }
  void Reset() { *this = Model{}; }
  static std::u16string Upper(std::u16string s) {
    for (auto& c : s) {
      if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
    }
    return s;
  }
};

}  // namespace zhk::vyrmgrc_double

using DurivivozuDoubleModelFunction = zhk::vyrmgrc_double::Model* (*)();
