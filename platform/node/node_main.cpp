// zhk-node: creates, starts, stops and reports a node (see node/node.h).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "node/node.h"
#include "registry/store.h"

namespace {

const char kHelp[] =
    "usage: zhk-node create --name NAME --root DIR --disk SIZE [--disk SIZE ...] [--admin-group GROUP]\n"
    "                       [--driver /PATH/libNAME.so ...] [--program-dir DIR] [--test-clock]\n"
    "                       [--shared-disk /PATH/IMAGE ...]\n"
    "       zhk-node start [--root DIR] [--foreground] [--kernel-host PROGRAM] [--netns NAME]\n"
    "                      [--stop-timeout SECONDS]\n"
    "       zhk-node stop [--root DIR] [--timeout SECONDS]\n"
    "       zhk-node status [--root DIR]\n"
    "\n"
    "create  makes a node: its registry, computer name NAME, and one local disk image per --disk\n"
    "        (sizes such as 64M or 1G; the first is PhysicalDrive0); each --driver module is\n"
    "        registered as kernel driver NAME, loaded when the node starts. The node's program path\n"
    "        (where scheduled jobs' programs are found) is DIR, else the directory of zhk-node; the\n"
    "        Schedule service is registered, on a manual clock for tests with --test-clock. Each\n"
    "        --shared-disk lists an existing image as a further disk (several nodes listing one\n"
    "        image share it).\n"
    "start   starts the kernel host, waits until it answers, then every automatic service; the\n"
    "        supervisor stays in the background (in the foreground with --foreground, until a\n"
    "        stop signal). Services start after those they depend on; at stop each gets the stop\n"
    "        control and the time its wait hints ask for, then SIGTERM, then after --stop-timeout\n"
    "        (default 10) SIGKILL. With --netns the node runs in the network namespace NAME (as\n"
    "        made by ip netns add); its sockets stay reachable from every namespace.\n"
    "stop    stops the services and the kernel host and waits until they have ended.\n"
    "status  shows the node's processes and its services' states; exit 0 running, 3 stopped, 1 partly\n"
    "        running.\n"
    "The root defaults to ZHK_NODE_ROOT, else /var/lib/zhk/node.\n";

int Usage(const char* what) {
  if (what) std::fprintf(stderr, "zhk-node: %s\n", what);
  std::fputs(kHelp, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage(nullptr);
  std::string command = argv[1];
  if (command == "--help" || command == "help") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  zhk::node::CreateOptions create;
  zhk::node::StartOptions start;
  std::string root;
  int timeout = 60;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* option) -> const char* {
      if (i + 1 >= argc) {
        Usage((std::string(option) + " needs a value").c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--root") {
      root = value("--root");
    } else if (a == "--name" && command == "create") {
      create.name = value("--name");
    } else if (a == "--disk" && command == "create") {
      std::uint64_t bytes;
      const char* text = value("--disk");
      if (!zhk::node::ParseSize(text, &bytes)) return Usage((std::string("bad size ") + text).c_str());
      create.disks.push_back(bytes);
    } else if (a == "--shared-disk" && command == "create") {
      create.shared_disks.push_back(value("--shared-disk"));
    } else if (a == "--driver" && command == "create") {
      create.drivers.push_back(value("--driver"));
    } else if (a == "--program-dir" && command == "create") {
      create.program_dir = value("--program-dir");
      if (create.program_dir.empty() || create.program_dir[0] != '/') return Usage("--program-dir needs an absolute directory");
    } else if (a == "--test-clock" && command == "create") {
      create.test_clock = true;
    } else if (a == "--admin-group" && command == "create") {
      create.admin_group = value("--admin-group");
    } else if (a == "--foreground" && command == "start") {
      start.foreground = true;
    } else if (a == "--netns" && command == "start") {
      start.netns = value("--netns");
    } else if (a == "--kernel-host" && command == "start") {
      start.kernel_host = value("--kernel-host");
    } else if (a == "--stop-timeout" && command == "start") {
      start.stop_timeout_s = std::atoi(value("--stop-timeout"));
      if (start.stop_timeout_s <= 0 || start.stop_timeout_s > 3600) return Usage("bad stop timeout");
    } else if (a == "--timeout" && command == "stop") {
      timeout = std::atoi(value("--timeout"));
      if (timeout <= 0) return Usage("bad timeout");
    } else {
      return Usage(("unknown argument " + a).c_str());
    }
  }
  if (root.empty()) {
    if (command == "create") return Usage("create needs --root");
    root = zhk::registry::NodeRoot();
  }
  if (command == "create") {
    if (create.name.empty()) return Usage("create needs --name");
    create.root = root;
    std::string error = zhk::node::CreateNode(create);
    if (!error.empty()) {
      std::fprintf(stderr, "zhk-node: %s\n", error.c_str());
      return 1;
    }
    std::printf("node %s created at %s with %zu disk(s)\n", create.name.c_str(), root.c_str(),
                create.disks.size());
    return 0;
  }
  if (command == "start") {
    start.root = root;
    return zhk::node::StartNode(start);
  }
  if (command == "stop") return zhk::node::StopNode(root, timeout);
  if (command == "status") return zhk::node::PrintStatus(root);
  return Usage(("unknown command " + command).c_str());
}
