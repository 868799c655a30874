// An sshd of a test, standing for the ssh service of another machine: keys made for the run, a
// configuration that takes keys only (no passwords, no forwarding, no terminal), and a client
// configuration with one ssh host per node name, so that the system ssh reaches it as any remote
// caller would. The caller runs it in a network namespace of its own (Start takes a function that runs
// code there), listening on one address, port 22; its sessions get the environment the caller names.
//
//   zhk::testing::TestSshd sshd;
//   int rc = sshd.Prepare(dir, "10.201.7.2", "ZHK_NODE_DIR=" + dir + "/nodes",
//                         {{"nodeb"}, {"nodeu", TestSshd::kTestUser}}, &why);   // 77: skip
//   if (rc == 0) rc = sshd.Start([&](const std::function<bool()>& f) { return RunInNodeNamespace(f); }, &why);
//   setenv("ZHK_SSH_CONFIG", sshd.ClientConfig().c_str(), 1);
//
// Prepare needs root, /usr/sbin/sshd, /usr/bin/ssh and ssh-keygen, and answers 77 (the skip code) when
// one is missing. A user of the run's own (useradd, not in any group of the caller's) is made when
// possible; Stop removes it. Every process is ended by its id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace zhk::testing {

// ---- processes and files of tests ----

// Starts args[0] with an argument vector: standard input from /dev/null, output and errors to out_fd
// (/dev/null when out_fd < 0). -1 when it could not start.
pid_t SpawnProgram(const std::vector<std::string>& args, int out_fd);
// Waits at most `limit` for a child to end; false when it is still running.
bool WaitForChild(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr);
// Ends a child: SIGTERM, SIGKILL when it has not ended within two seconds; reaps it.
void EndChild(pid_t pid);
// Runs a program to its end, at most ten seconds; its exit code, or -1 when it could not start, was
// killed or took too long (then it is killed). Its output and errors go to *output.
int RunFor(const std::vector<std::string>& args, std::string* output = nullptr);
pid_t ParentOf(pid_t pid);        // 0 when it cannot be read
std::string ProgramOf(pid_t pid);  // the program a process runs, empty when it cannot be read
// Every process below pid (children, their children, ...), read from /proc.
std::vector<pid_t> Descendants(pid_t pid);
bool WriteTextFile(const std::string& path, const std::string& text, mode_t mode);
std::string ReadTextFile(const std::string& path);

class TestSshd {
 public:
  enum Login { kRoot, kTestUser };
  enum Key { kAuthorizedKey, kStrangerKey };
  struct Host {
    std::string name;           // the ssh host name, as the node's name lower-cased
    Login login = kRoot;        // kTestUser falls back to root when no user could be made
    Key key = kAuthorizedKey;   // kStrangerKey: a key the sshd never authorized
    bool known_host_key = true; // false: the client knows the sshd under another host key
  };

  TestSshd() = default;
  TestSshd(const TestSshd&) = delete;
  TestSshd& operator=(const TestSshd&) = delete;
  ~TestSshd() { Stop(); }

  // Makes the user, the keys and both configurations in `dir` (an existing directory of the test's).
  // `session_env`: the words of sshd's SetEnv for every session ("NAME=value ..."). 0 when ready, 77
  // when this machine cannot hold the test, 1 on a failure; *why says what.
  int Prepare(const std::string& dir, const std::string& address, const std::string& session_env,
              const std::vector<Host>& hosts, std::string* why);
  // Another sshd for another address (another machine), like `first`, which is prepared: the same host
  // key and authorized keys, its own session environment and directory; `first`'s client configuration
  // reaches it when ssh is given its address as HostName. 0 when ready, 1 on a failure.
  int PrepareLike(const TestSshd& first, const std::string& dir, const std::string& address,
                  const std::string& session_env, std::string* why);
  // Runs the function it is given on a thread of some network namespace; false when it could not.
  using InNamespace = std::function<bool(const std::function<bool()>&)>;
  // Starts sshd through `in_namespace` (the namespace that holds `address`) and waits until it
  // answers there, asked from the clients' namespace (`from_clients`; the caller's own when empty).
  int Start(const InNamespace& in_namespace, std::string* why, const InNamespace& from_clients = nullptr);
  // Ends every process of sshd's sessions (it ends a call that hangs).
  void EndSessions();
  // Ends sshd and its sessions, removes the user. Keeps the directory.
  void Stop();

  pid_t pid() const { return sshd_; }
  const std::string& ClientConfig() const { return client_config_; }
  const std::string& user() const { return user_; }
  uid_t user_uid() const { return user_uid_; }
  gid_t user_gid() const { return user_gid_; }
  std::string Log() const;

 private:
  void AddUser();
  bool WriteConfigs(const std::string& session_env, const std::vector<Host>& hosts, std::string* why);
  bool WriteSshdConfig(const std::string& keys_dir, const std::string& session_env);

  std::string dir_;
  std::string address_;
  std::string client_config_;
  pid_t sshd_ = -1;
  std::string user_;
  uid_t user_uid_ = uid_t(-1);
  gid_t user_gid_ = gid_t(-1);
};

}  // namespace zhk::testing
