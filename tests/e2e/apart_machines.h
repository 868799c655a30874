// Machines that share no folder, for tests of a cluster across machines: machine i runs the node
// names[i] in network namespace i, with its own root <folder>/machine-<name>/<name> (the name in
// lower case) and its own, empty node folder <folder>/machine-<name>/nodes, and the first `sshds` of
// them an sshd standing for that machine's ssh service, all with the keys of the first, and the
// bridge installed where every machine finds it. The sshds' client configuration resolves every host
// name it knows to the first machine's address: only the addresses the cluster records (each node's
// table of remote nodes) bring a call to another machine.
#pragma once

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "netns/netns.h"
#include "sshd/test_sshd.h"

namespace zhk::e2e {

class ApartMachines {
 public:
  using TestSshd = zhk::testing::TestSshd;

  // The folders, the bridge (a copy of `bridge_program`) and the sshds, prepared but not started; the
  // client configuration knows each node's name and `more_hosts` (the cluster's name). 0, 77 with
  // the reason in *why (a skip), or another failure.
  int Prepare(const zhk::testing::TestNetwork* net, const std::string& folder, const std::vector<std::string>& names,
              size_t sshds, const std::vector<std::string>& more_hosts, const std::string& bridge_program,
              std::string* why) {
    net_ = net;
    names_ = names;
    const std::string bridge = folder + "/bin/zhk-rpc-bridge";
    std::filesystem::create_directories(folder + "/bin");
    chmod((folder + "/bin").c_str(), 0755);
    std::filesystem::copy_file(bridge_program, bridge, std::filesystem::copy_options::overwrite_existing);
    if (chmod(bridge.c_str(), 0755) != 0) {
      *why = "cannot make the bridge runnable";
      return 1;
    }
    setenv("ZHK_RPC_BRIDGE", bridge.c_str(), 1);
    std::vector<TestSshd::Host> hosts;
    for (const std::string& n : names) {
      std::string lower = n;
      for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
      const std::string machine = folder + "/machine-" + lower;
      roots_.push_back(machine + "/" + lower);
      node_dirs_.push_back(machine + "/nodes");
      std::filesystem::create_directories(node_dirs_.back());
      chmod(machine.c_str(), 0755);
      chmod(node_dirs_.back().c_str(), 0755);
      hosts.push_back({lower});
    }
    for (const std::string& h : more_hosts) hosts.push_back({h});
    for (size_t i = 0; i < sshds; ++i) {
      sshds_.push_back(std::make_unique<TestSshd>());
      const std::string dir = folder + "/ssh-" + std::to_string(i);
      std::filesystem::create_directories(dir);
      chmod(dir.c_str(), 0755);
      int prepared = i == 0 ? sshds_[0]->Prepare(dir, net->Address(0), SessionEnv(0), hosts, why)
                            : sshds_[i]->PrepareLike(*sshds_[0], dir, net->Address(int(i)), SessionEnv(i), why);
      if (prepared != 0) return prepared;
    }
    if (sshds) setenv("ZHK_SSH_CONFIG", sshds_[0]->ClientConfig().c_str(), 1);
    return 0;
  }
  // Each sshd in its machine's namespace, reached from the next machine's.
  int StartSshds(std::string* why) {
    for (size_t i = 0; i < sshds_.size(); ++i) {
      if (int started = sshds_[i]->Start(In(i), why, In((i + 1) % names_.size())); started != 0) return started;
    }
    return 0;
  }
  void Stop() {
    for (auto& s : sshds_) s->Stop();
    for (const char* name : {"ZHK_NODE_DIR", "ZHK_NODE_NAME", "ZHK_SSH_CONFIG", "ZHK_RPC_BRIDGE"}) unsetenv(name);
  }

  const std::string& Root(size_t i) const { return roots_[i]; }
  const std::string& NodeDir(size_t i) const { return node_dirs_[i]; }
  TestSshd& Sshd(size_t i) { return *sshds_[i]; }
  // This process (and what it starts) becomes a program of node i.
  void OnNode(size_t i) const {
    setenv("ZHK_NODE_ROOT", roots_[i].c_str(), 1);
    setenv("ZHK_NODE_NAME", names_[i].c_str(), 1);
    setenv("ZHK_NODE_DIR", node_dirs_[i].c_str(), 1);
  }
  // What a session of machine i's sshd runs with: that machine's node.
  std::string SessionEnv(size_t i) const {
    return "ZHK_NODE_ROOT=" + roots_[i] + " ZHK_NODE_NAME=" + names_[i] + " ZHK_NODE_DIR=" + node_dirs_[i];
  }
  // Runs a function in machine i's namespace.
  TestSshd::InNamespace In(size_t i) const {
    return [this, i](const std::function<bool()>& fn) {
      bool ok = false;
      return net_->RunIn(int(i), [&] { ok = fn(); }) && ok;
    };
  }

 private:
  const zhk::testing::TestNetwork* net_ = nullptr;
  std::vector<std::string> names_, roots_, node_dirs_;
  std::vector<std::unique_ptr<TestSshd>> sshds_;
};

}  // namespace zhk::e2e
