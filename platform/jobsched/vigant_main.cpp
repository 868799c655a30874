// zhk-vigant: the job scheduler's agent, the service "Vigant" of a node that runs jobs (agent.h). It
// registers this node with the scheduler server named by "Server" under HKLM
// "Software\Korvane\Quenlow\Options" (default this node), polls it for work and runs the processes.
//
//   zhk-vigant service     runs the agent (zhk-node starts it with this argument)
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/strings.h"
#include "base/usage.h"
#include "base/winerror.h"
#include "jobsched/agent.h"
#include "registry/store.h"
#include "win32/service_program.h"
#include "win32/sysinfo.h"

namespace {

using zhk::ToUtf8;

// The scheduler server's node from the installation's options ("" when unset: this node).
std::string ServerNode(zhk::registry::Store* store) {
  zhk::registry::KeyId key;
  zhk::registry::Value v;
  std::u16string server;
  if (store->OpenKey(zhk::registry::kRegistryKey, u"MACHINE\\Software\\Korvane\\Quenlow\\Options", &key) ==
          ERROR_SUCCESS &&
      store->GetValue(key, u"Server", &v) == ERROR_SUCCESS && v.AsString(&server)) {
    return ToUtf8(server);
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (zhk::AnswerHelp(argc, argv,
                      "usage: zhk-vigant service\n"
                      "The scheduler's agent (the service \"Vigant\"), run by zhk-node.\n")) {
    return 0;
  }
  if (argc != 2 || std::string(argv[1]) != "service") return zhk::UsageError("zhk-vigant", "service is needed");
  zhk::registry::Store* store = zhk::registry::NodeStore();
  if (!store) {
    std::fprintf(stderr, "zhk-vigant: no node registry at %s\n", zhk::registry::NodeRoot().c_str());
    return 1;
  }
  zhk::jobsched::AgentOptions options;
  options.root = zhk::registry::NodeRoot();
  // The machine is this node, by the name its registry gives it: not the ZHK_NODE_NAME of whatever shell
  // started the node (another node's, say), which would register the agent as that node.
  options.machine = ToUtf8(zhk::win32::LocalComputerName());
  options.server = ServerNode(store);
  options.trusted_uid = geteuid();
  std::unique_ptr<zhk::jobsched::Agent> agent;
  zhk::win32::ServiceProgram program;
  program.program = "zhk-vigant";
  program.service = u"Vigant";
  program.start = [&](std::string* why) {
    agent = std::make_unique<zhk::jobsched::Agent>(store, options);
    DWORD e = agent->Start(why);
    if (e == ERROR_SUCCESS) {
      std::fprintf(stderr, "zhk-vigant: machine %s polls the scheduler server %s\n", options.machine.c_str(),
                   options.server.empty() ? "of this node" : options.server.c_str());
    }
    return e;
  };
  program.stop = [&] { agent->Stop(); };
  return zhk::win32::RunServiceProgram(program);
}
