// etcd members for tests: each a process of /usr/bin/etcd (ZHK_ETCD names another) with its data in a
// temporary folder, started on free loopback ports or on given URLs, waited for until healthy, killed,
// restarted and stopped. A member may run under a wrapper command (`ip netns exec NAME`, say) so that
// an end-to-end test can put each member in a network namespace of its own. Members may serve over
// https and admit only clients that show a certificate of the test's own CA, made with the openssl
// command line.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster/db/etcd/etcd_client.h"

namespace zhk::cluster::etcd::testing {

// The etcd program, or empty (with *why set) when there is none to run.
std::string EtcdProgram(std::string* why);

// A CA for tests: `folder`/ca.crt and ca.key (P-256 keys, PEM).
bool MakeTestCa(const std::string& folder, std::string* why);
// A certificate and key signed by the CA in `ca_folder`, written to `crt` and `key` (mode 0600):
// a member's (server and client use, for the IP addresses `ips`) or, with no `ips`, a client's.
// Valid for `days` from now; a negative number makes one that expired that many days ago.
bool MakeTestCertificate(const std::string& ca_folder, const std::string& crt, const std::string& key,
                         const std::vector<std::string>& ips, int days, std::string* why);

struct MemberSpec {
  std::string name;
  std::string peer_url;    // http://host:port
  std::string client_url;  // http://host:port
  std::vector<std::string> wrapper;  // a command the member runs under, empty for none
};

// One member on each host of `hosts` (client port 2379, peer port 2380), named m0, m1, ..., each run
// through `ip netns exec` in the network namespace of the same index.
inline std::vector<MemberSpec> MembersInNamespaces(const std::vector<std::string>& namespaces,
                                                   const std::vector<std::string>& hosts) {
  std::vector<MemberSpec> members;
  for (size_t i = 0; i < hosts.size() && i < namespaces.size(); ++i) {
    const std::string host = "http://" + hosts[i];
    members.push_back({"m" + std::to_string(i), host + ":2380", host + ":2379",
                       {"/usr/sbin/ip", "netns", "exec", namespaces[i]}});
  }
  return members;
}

// The same on the first `n` namespaces of a test network (anything with Name(i) and Address(i)).
template <typename Network>
std::vector<MemberSpec> MembersInNamespaces(const Network& net, int n) {
  std::vector<std::string> namespaces, hosts;
  for (int i = 0; i < n; ++i) {
    namespaces.push_back(net.Name(i));
    hosts.push_back(net.Address(i));
  }
  return MembersInNamespaces(namespaces, hosts);
}

// Client URLs joined by commas, as a node's and zhk-cluster's --etcd take them.
inline std::string JoinedUrls(const std::vector<std::string>& urls) {
  std::string joined;
  for (const std::string& url : urls) joined += (joined.empty() ? "" : ",") + url;
  return joined;
}

class EtcdCluster {
 public:
  EtcdCluster();
  ~EtcdCluster();  // stops every member and removes the folder
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // Whether the members make each write durable (fsync) before they answer it. By default they do
  // not: members that are killed and restarted lose nothing written to their files all the same,
  // only a crash of the machine would, and a test's cluster then does not wait on a disk that the
  // tests running beside it keep busy (a lease renewal that waited seconds for it would fence its
  // node). A benchmark of the store turns it on, before Start or StartLoopback.
  void SyncWrites(bool on) { sync_writes_ = on; }
  // Members that serve their clients and each other over https and admit only a client or peer that
  // shows a certificate of the cluster's CA (--client-cert-auth, --peer-client-cert-auth), before
  // Start or StartLoopback: the URLs given to Start then take https:// in place of http://.
  void CheckClients() { check_clients_ = true; }
  // With CheckClients: the CA's folder (ca.crt, ca.key), and a folder holding the CA (ca.crt) and a
  // client certificate that the members admit (client.crt, client.key).
  std::string CaFolder() const { return dir_ + "/ca"; }
  std::string ClientTlsFolder() const { return dir_ + "/client"; }
  // What a client shows the members: ClientTlsFolder's files, or nothing without CheckClients.
  Tls ClientTls() const;

  // Starts `n` members on free ports of 127.0.0.1 (on other ports again, twice at most, when one does
  // not come up) and waits until each is healthy (false, with *why, when they could not be started).
  bool StartLoopback(size_t n, std::string* why);
  // Starts the given members as one new cluster and waits until each is healthy.
  bool Start(const std::vector<MemberSpec>& members, std::string* why);

  size_t size() const { return members_.size(); }
  std::vector<std::string> ClientUrls() const;
  std::vector<std::string> PeerUrls() const;
  const std::string& folder() const { return dir_; }

  // SIGKILL to the member; it stays down until Restart.
  void Kill(size_t i);
  // Starts a killed member again on its data and URLs and waits until it is healthy.
  bool Restart(size_t i, std::string* why);
  bool Running(size_t i) const { return members_[i].pid > 0; }
  // The member's process (stopped and continued by tests that make it hang), -1 when it is down.
  pid_t Pid(size_t i) const { return members_[i].pid; }
  // The index of the member that leads, or -1 when none is known within timeout_ms.
  int Leader(int64_t timeout_ms = 10000);
  // Waits until every running member answers healthy.
  bool WaitHealthy(int64_t timeout_ms, std::string* why);
  // After a second, kills a follower for two seconds and restarts it; two seconds on, kills the
  // leader for four seconds (a new one must be elected meanwhile) and restarts it; then a second
  // more. False, with *why, when no leader was known or a member did not come back.
  bool KillAFollowerThenTheLeader(std::string* why);

 private:
  struct Member {
    MemberSpec spec;
    std::string data;
    pid_t pid = -1;
  };
  bool Launch(size_t i, bool fresh, std::string* why);
  // The CA, the members' certificate (for every member's address) and the client folder.
  bool MakeCertificates(std::string* why);

  std::string dir_;
  std::string program_;
  std::string initial_cluster_;
  std::vector<Member> members_;
  bool sync_writes_ = false;
  bool check_clients_ = false;
};

// Members shared by the tests of one suite: started by its SetUpTestSuite, stopped by its
// TearDownTestSuite; while get() is null, a test skips, saying why().
class SuiteMembers {
 public:
  // `n` members on loopback; with check_clients, members that check their clients (CheckClients).
  void Start(size_t n, bool check_clients = false);
  void Stop() { cluster_.reset(); }
  EtcdCluster* get() const { return cluster_.get(); }
  const std::string& why() const { return why_; }

 private:
  std::unique_ptr<EtcdCluster> cluster_;
  std::string why_;
};

// The threads of a test that work while members die: told to stop (stopping()) and joined however
// the test ends. Declared after everything they use, so that they are joined before it goes.
class TestThreads {
 public:
  ~TestThreads() { StopAndJoin(); }
  template <class F>
  void Start(F f) { threads_.emplace_back(std::move(f)); }
  bool stopping() const { return stop_; }
  void StopAndJoin() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace zhk::cluster::etcd::testing
