/*
 * Runs real etcd members as child processes for the cluster tests and breaks them on request.
 * Start turns the member specs into one shared peer list, makes certificates when clients are to
 * be checked, launches the processes and polls until they answer as healthy. The pid in a member's
 * record is the state the rest turns on: a value above zero means the process was started and has
 * not yet been reaped, and Kill, Restart, WaitHealthy and Leader decide by it. Data, logs and
 * certificates live in one temporary folder, which goes with the cluster object after its members
 * are killed.
 */
#include "cluster/tests/etcd/etcd_harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "cluster/db/etcd/etcd_client.h"

extern char** environ;

namespace zhk::cluster::etcd::testing {
namespace {

// A port of 127.0.0.1 that nothing listens on now.
int FreePort() {
  // Binding to port 0 lets the kernel pick an unused port, and getsockname tells which. Nothing
  // holds the port once the socket is closed, so callers must cope with losing it. The result is 0
  // when any step fails.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// A true answer also reaps the child, so it comes once per process: the caller must forget the pid
// then. While the child runs, WNOHANG makes waitpid return 0 at once.
bool Exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

// Starts `args` (the program looked up on PATH when `search`), reading /dev/null, its output and
// errors added to `log` (emptied first with O_TRUNC in `log_flags`); the pid, or -1.
pid_t Spawn(std::vector<std::string> args, const std::string& log, int log_flags, bool search) {
  // The pointers in argv point into the strings of `args`, so that vector must stay unchanged
  // until the spawn call returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | log_flags, 0600);
  // Duplicating the descriptor instead of opening the log twice gives output and errors one file
  // offset, so neither overwrites the other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = search ? posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ)
                        : posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Runs the openssl command line with `args`; false, with what it printed, when it fails.
bool Openssl(std::vector<std::string> args, const std::string& folder, std::string* why) {
  // With the program name put first, args[1] is the subcommand, such as "req", which the failure
  // message names. Callers must therefore pass at least one argument.
  args.insert(args.begin(), "openssl");
  const std::string log = folder + "/openssl.log";
  // Truncating leaves only this run's output in the log, which is what goes into `why` on failure.
  const pid_t pid = Spawn(args, log, O_TRUNC, true);
  int status = -1;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  std::ifstream in(log);
  std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  *why = "openssl " + args[1] + " failed" +
         (pid < 0 ? " to start (the openssl package; scripts/setup.sh installs it)" : ": " + said);
  return false;
}

// The host of "scheme://host:port".
std::string HostOf(const std::string& url) {
  const size_t start = url.find("://") == std::string::npos ? 0 : url.find("://") + 3;
  return url.substr(start, url.rfind(':') > start ? url.rfind(':') - start : std::string::npos);
}

// An https URL does not match the prefix and comes back unchanged, so applying this twice does no
// harm.
std::string Https(std::string url) {
  if (url.starts_with("http://")) url.insert(4, "s");
  return url;
}

}  // namespace

bool MakeTestCa(const std::string& folder, std::string* why) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The key is left unencrypted by -nodes: openssl runs with /dev/null as its input and could not
  // be given a passphrase.
  return Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                  folder + "/ca.key", "-out", folder + "/ca.crt", "-days", "3650", "-subj", "/CN=zhk test CA"},
                 folder, why);
}

// An empty `ips` asks for a client certificate; otherwise the certificate is a member's, valid for
// each of those addresses. The CA in `ca_folder` must exist already, since it signs the request
// made here.
bool MakeTestCertificate(const std::string& ca_folder, const std::string& crt, const std::string& key,
                         const std::vector<std::string>& ips, int days, std::string* why) {
  std::string ext = "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n";
  if (ips.empty()) {
    ext += "extendedKeyUsage=clientAuth\n";
  } else {
    // A member's gateway speaks to the member itself with the member's certificate: client use too.
    ext += "extendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=";
    for (size_t i = 0; i < ips.size(); ++i) ext += (i ? ",IP:" : "IP:") + ips[i];
    ext += "\n";
  }
  const std::string csr = crt + ".csr", ext_file = crt + ".ext";
  // The temporary stream is closed at the end of this statement, so the extensions are on disk
  // before openssl reads them.
  std::ofstream(ext_file) << ext;
  const bool made =
      Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out",
               csr, "-subj", ips.empty() ? "/CN=zhk test client" : "/CN=zhk test member"},
              ca_folder, why) &&
      Openssl({"x509", "-req", "-in", csr, "-CA", ca_folder + "/ca.crt", "-CAkey", ca_folder + "/ca.key",
               "-CAcreateserial", "-CAserial", ca_folder + "/ca.srl", "-out", crt, "-days", std::to_string(days),
               "-extfile", ext_file},
              ca_folder, why);
  std::remove(csr.c_str());
  std::remove(ext_file.c_str());
  if (made && chmod(key.c_str(), 0600) != 0) {
    *why = "cannot chmod " + key;
    return false;
  }
  return made;
}

std::string EtcdProgram(std::string* why) {
  // A variable that is set but empty counts as unset.
  const char* env = std::getenv("ZHK_ETCD");
  std::string path = env && *env ? env : "/usr/bin/etcd";
  if (access(path.c_str(), X_OK) != 0) {
    if (why) *why = path + " is missing (Debian's etcd-server package; scripts/setup.sh installs it)";
    return {};
  }
  return path;
}

EtcdCluster::EtcdCluster() {
  char dir[] = "/tmp/zhk-etcd-XXXXXX";
  if (mkdtemp(dir)) dir_ = dir;
}

EtcdCluster::~EtcdCluster() {
  // The members go first, as a running one would still be writing to the folder being removed.
  for (size_t i = 0; i < members_.size(); ++i) Kill(i);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool EtcdCluster::StartLoopback(size_t n, std::string* why) {
  // Attempts 0, 1 and 2 make three tries. After the last, `why` keeps that try's reason, and
  // whatever still runs is left to the destructor.
  for (int attempt = 0;; ++attempt) {
    std::vector<MemberSpec> specs;
    for (size_t i = 0; i < n; ++i) {
      MemberSpec m;
      m.name = "m" + std::to_string(i);
      m.peer_url = "http://127.0.0.1:" + std::to_string(FreePort());
      m.client_url = "http://127.0.0.1:" + std::to_string(FreePort());
      specs.push_back(std::move(m));
    }
    if (Start(specs, why)) return true;
    if (attempt == 2) return false;
    // A port found free may be taken by another program before the member binds it: the members
    // go, with their data, and start again on other ports.
    for (size_t i = 0; i < members_.size(); ++i) Kill(i);
    std::error_code ec;
    // A member that found its old data would ignore the new initial-cluster flags and look for its
    // peers on the old ports.
    for (const Member& m : members_) std::filesystem::remove_all(m.data, ec);
  }
}

bool EtcdCluster::Start(const std::vector<MemberSpec>& members, std::string* why) {
  program_ = EtcdProgram(why);
  if (program_.empty()) return false;
  if (dir_.empty()) {
    *why = "no temporary folder";
    return false;
  }
  initial_cluster_.clear();
  // Two members give "m0=URL0,m1=URL1". Each member is handed the same list.
  for (const MemberSpec& m : members) {
    if (!initial_cluster_.empty()) initial_cluster_ += ',';
    initial_cluster_ += m.name + "=" + m.peer_url;
  }
  // This forgets the old pids without stopping the processes, so members started earlier must be
  // killed before, as StartLoopback does.
  members_.clear();
  for (const MemberSpec& m : members) members_.push_back({m, dir_ + "/" + m.name, -1});
  if (check_clients_) {
    // The list was built from the http URLs, so it is built again once the peer URLs have changed.
    initial_cluster_.clear();
    for (Member& m : members_) {
      m.spec.peer_url = Https(m.spec.peer_url);
      m.spec.client_url = Https(m.spec.client_url);
      initial_cluster_ += (initial_cluster_.empty() ? "" : ",") + m.spec.name + "=" + m.spec.peer_url;
    }
    if (!MakeCertificates(why)) return false;
  }
  // All are launched before any is waited for: one member of three has no majority and cannot
  // elect a leader alone.
  for (size_t i = 0; i < members_.size(); ++i) {
    if (!Launch(i, true, why)) return false;
  }
  return WaitHealthy(30000, why);
}

bool EtcdCluster::Launch(size_t i, bool fresh, std::string* why) {
  Member& m = members_[i];
  // A wrapper's words come before etcd's own, so args[0] is then the wrapper. Spawn does not
  // search PATH here, so it has to be a path.
  std::vector<std::string> args = m.spec.wrapper;
  // With pre-vote (the default from etcd 3.5 on), a member cut off from the others does not depose
  // their leader when it comes back with the higher term of the elections it held alone: without it
  // every return left the whole cluster without a leader for seconds.
  args.insert(args.end(), {program_, "--name", m.spec.name, "--data-dir", m.data, "--listen-client-urls",
                           m.spec.client_url, "--advertise-client-urls", m.spec.client_url, "--listen-peer-urls",
                           m.spec.peer_url, "--initial-advertise-peer-urls", m.spec.peer_url, "--initial-cluster",
                           initial_cluster_, "--initial-cluster-state", fresh ? "new" : "existing",
                           "--initial-cluster-token", "zhk-test", "--heartbeat-interval", "100",
                           "--election-timeout", "1000", "--pre-vote", "--logger", "zap", "--log-outputs", "stderr"});
  // Writes not synced still survive a SIGKILL, because the kernel holds them; only a crash of the
  // machine would lose them.
  if (!sync_writes_) args.push_back("--unsafe-no-fsync");
  if (check_clients_) {
    const std::string ca = CaFolder() + "/ca.crt", crt = dir_ + "/member.crt", key = dir_ + "/member.key";
    args.insert(args.end(), {"--client-cert-auth", "--trusted-ca-file", ca, "--cert-file", crt, "--key-file", key,
                             "--peer-client-cert-auth", "--peer-trusted-ca-file", ca, "--peer-cert-file", crt,
                             "--peer-key-file", key});
  }
  // Appending keeps the log of the runs before a restart.
  const pid_t pid = Spawn(args, dir_ + "/" + m.spec.name + ".log", O_APPEND, false);
  if (pid < 0) {
    *why = "cannot start " + args[0];
    return false;
  }
  m.pid = pid;
  return true;
}

void SuiteMembers::Start(size_t n, bool check_clients) {
  cluster_ = std::make_unique<EtcdCluster>();
  // This has to precede the start, which settles on http or https and makes the certificates.
  if (check_clients) cluster_->CheckClients();
  // A null cluster is the sign that nothing started; the reason stays in why_ for the tests' skip
  // message.
  if (!cluster_->StartLoopback(n, &why_)) cluster_.reset();
}

bool EtcdCluster::MakeCertificates(std::string* why) {
  if (std::filesystem::exists(CaFolder() + "/ca.crt")) return true;  // made by an earlier try
  std::vector<std::string> ips{"127.0.0.1"};
  // One certificate serves all members, so it lists each distinct host once. Three loopback
  // members have six URLs but add nothing to the first entry.
  for (const Member& m : members_)
    for (const std::string& url : {m.spec.client_url, m.spec.peer_url})
      if (std::find(ips.begin(), ips.end(), HostOf(url)) == ips.end()) ips.push_back(HostOf(url));
  const std::string client = ClientTlsFolder();
  std::error_code ec;
  std::filesystem::create_directories(client, ec);
  if (!MakeTestCa(CaFolder(), why) ||
      !MakeTestCertificate(CaFolder(), dir_ + "/member.crt", dir_ + "/member.key", ips, 3650, why) ||
      !MakeTestCertificate(CaFolder(), client + "/client.crt", client + "/client.key", {}, 3650, why))
    return false;
  std::filesystem::copy_file(CaFolder() + "/ca.crt", client + "/ca.crt", ec);
  if (ec) *why = "cannot copy the CA: " + ec.message();
  return !ec;
}

Tls EtcdCluster::ClientTls() const {
  if (!check_clients_) return {};
  const std::string d = ClientTlsFolder();
  return {d + "/ca.crt", d + "/client.crt", d + "/client.key"};
}

std::vector<std::string> EtcdCluster::ClientUrls() const {
  std::vector<std::string> urls;
  for (const Member& m : members_) urls.push_back(m.spec.client_url);
  return urls;
}

std::vector<std::string> EtcdCluster::PeerUrls() const {
  std::vector<std::string> urls;
  for (const Member& m : members_) urls.push_back(m.spec.peer_url);
  return urls;
}

void EtcdCluster::Kill(size_t i) {
  Member& m = members_[i];
  // Besides sparing members already down, this guard matters because kill with -1 would signal
  // every process the user may signal.
  if (m.pid <= 0) return;
  kill(m.pid, SIGKILL);
  int status = 0;
  // Waiting for the end frees the member's ports and data folder before a restart needs them.
  waitpid(m.pid, &status, 0);
  m.pid = -1;
}

bool EtcdCluster::Restart(size_t i, std::string* why) {
  // A member still marked as running is left alone and its health is not checked.
  if (members_[i].pid > 0) return true;
  // With its data folder the member rejoins as it was; the initial-cluster flags are then ignored.
  if (!Launch(i, false, why)) return false;
  return WaitHealthy(30000, why);
}

bool EtcdCluster::WaitHealthy(int64_t timeout_ms, std::string* why) {
  // The deadline is shared by all members, not granted to each.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (size_t i = 0; i < members_.size(); ++i) {
    Member& m = members_[i];
    // Members killed on purpose are passed over, so the others can be waited for while one is
    // down.
    if (m.pid <= 0) continue;
    while (!Client::Healthy(m.spec.client_url, 1000, ClientTls())) {
      if (Exited(m.pid)) {
        // Exited has reaped the process, and its pid may be given to another one; Kill must not
        // signal it.
        m.pid = -1;
        *why = "etcd member " + m.spec.name + " exited; its log: " + dir_ + "/" + m.spec.name + ".log";
        return false;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        *why = "etcd member " + m.spec.name + " not healthy in time; its log: " + dir_ + "/" + m.spec.name + ".log";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return true;
}

bool EtcdCluster::KillAFollowerThenTheLeader(std::string* why) {
  using namespace std::chrono_literals;
  std::this_thread::sleep_for(1s);
  int leader = Leader();
  if (leader < 0) {
    *why = "no leader before the follower was killed";
    return false;
  }
  // The next member in the ring: with leader 2 of 3 it is member 0. At least two members are
  // needed for this to differ from the leader, and three for the rest to keep a majority.
  const size_t follower = size_t(leader + 1) % members_.size();
  Kill(follower);
  std::this_thread::sleep_for(2s);
  if (!Restart(follower, why)) return false;
  std::this_thread::sleep_for(2s);
  leader = Leader();
  if (leader < 0) {
    *why = "no leader before the leader was killed";
    return false;
  }
  Kill(size_t(leader));
  // Longer than the election timeout of 1000 ms, so the two survivors have time to notice the loss
  // and vote.
  std::this_thread::sleep_for(4s);
  if (Leader() < 0) {
    *why = "no new leader while the old one was down";
    return false;
  }
  if (!Restart(size_t(leader), why)) return false;
  std::this_thread::sleep_for(1s);
  return true;
}

int EtcdCluster::Leader(int64_t timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // An id stays 0 for a member that is down or does not answer. If member 0 is dead and the
    // others still name its id, say ids {0, 7, 9} and leader 5, nothing matches and the loop asks
    // again; once they name 9, the result is 2.
    std::vector<uint64_t> ids(members_.size(), 0);
    uint64_t leader = 0;
    for (size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].pid <= 0) continue;
      Client c({members_[i].spec.client_url}, 1000, ClientTls());
      uint64_t id = 0, lead = 0;
      if (c.MemberStatus(&id, &lead) == 0) {
        ids[i] = id;
        if (lead) leader = lead;
      }
    }
    for (size_t i = 0; i < members_.size(); ++i) {
      // Without the test for a nonzero leader, an unknown leader would match the 0 of a member
      // that is down.
      if (leader && ids[i] == leader) return int(i);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return -1;
}

}  // namespace zhk::cluster::etcd::testing
