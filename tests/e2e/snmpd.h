// Debian's snmpd for the end-to-end tests: a master agent on a loopback port of its own, its AgentX
// socket, configuration, state and log in a folder of the test's, and net-snmp's tools to ask it.
// The node's service "SNMP" (zhk-snmp-host install --agentx-socket AgentxSocket()) serves its
// extension agents to it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/node_fixture.h"

namespace zhk::e2e {

class TestSnmpd {
 public:
  static constexpr const char* kProgram = "/usr/sbin/snmpd";

  TestSnmpd() = default;
  TestSnmpd(const TestSnmpd&) = delete;
  TestSnmpd& operator=(const TestSnmpd&) = delete;
  ~TestSnmpd() { Stop(); }

  static bool Installed() { return access(kProgram, X_OK) == 0; }

  // Starts snmpd with "public" for reading and "zhkwrite" for writing the maker's subtree, and waits
  // until it answers its own objects. False when it would not start.
  bool Start(const std::string& folder) {
    folder_ = folder;
    agentx_ = folder + "/agentx.sock";
    const std::string conf = folder + "/snmpd.conf";
    std::ofstream(conf) << "rocommunity public 127.0.0.1\n"
                        << "rwcommunity zhkwrite 127.0.0.1 .1.3.6.1.4.1.58213\n"
                        << "master agentx\n"
                        << "agentXSocket " << agentx_ << "\n"
                        << "agentXTimeout 30\n";
    std::filesystem::create_directory(folder + "/snmpd-state");
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = FreeUdpPort();
      const std::string address = "udp:127.0.0.1:" + std::to_string(port_);
      const std::string log = folder + "/snmpd.log";
      pid_ = fork();
      if (pid_ == 0) {
        setenv("SNMP_PERSISTENT_DIR", (folder + "/snmpd-state").c_str(), 1);
        setenv("MIBS", "", 1);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(kProgram, kProgram, "-f", "-C", "-c", conf.c_str(), "-Lo", address.c_str(), nullptr);
        _exit(127);
      }
      // It answers its own objects once it listens; one that ended (its port taken meanwhile) is
      // started again on another port.
      bool ended = false;
      const bool up = WaitFor(
          [&] {
            int status = 0;
            ended = waitpid(pid_, &status, WNOHANG) == pid_;
            return ended || Run("snmpget", {"-v2c", "-c", "public", Target(), ".1.3.6.1.2.1.1.3.0"}) == 0;
          },
          std::chrono::seconds(30));
      if (ended) {
        pid_ = -1;
      } else if (!up) {
        Stop();
      }
    }
    return pid_ > 0;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t Pid() const { return pid_; }
  const std::string& AgentxSocket() const { return agentx_; }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Log() const { return folder_ + "/snmpd.log"; }

  // An SNMP tool (snmpget, snmpwalk, ...) with no MIBs (names as numbers, strings in hex); its exit
  // code, its output in *output.
  int Run(const std::string& tool, std::vector<std::string> args, std::string* output = nullptr) const {
    args.insert(args.begin(), {"-m", "", "-On", "-Ox", "-t", "10", "-r", "1"});
    std::string out;
    int rc = RunProgram("/usr/bin/" + tool, args, &out, folder_);
    if (output) *output = out;
    return rc;
  }

 private:
  static int FreeUdpPort() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
  }

  std::string folder_, agentx_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace zhk::e2e
