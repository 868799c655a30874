// zhk-node: creates, starts, stops and reports a node (see node/node.h).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/usage.h"
#include "node/node.h"
#include "registry/store.h"

namespace {

// One row of the command table. `name` is compared exactly with the first argument; `usage` and
// `text` go to the help output as they stand. Continuation lines inside both strings carry their
// own indentation, so changing the prefix that PrintHelp writes means changing the spaces in the
// rows too.
struct Command {
  const char* name;
  const char* usage;  // after "zhk-node "
  const char* text;
};

// Apart from a request for help, main accepts a first argument only if a row here has that name,
// and help lists the rows in this order. A new command needs its row, its options in main's
// parsing loop and a branch in the dispatch at main's end; with the row alone it ends in main's
// last usage error.
const Command kCommands[] = {
    {"create",
     "create --name NAME --root DIR --disk SIZE [--disk SIZE ...] [--admin-group GROUP]\n"
     "                [--driver /PATH/libNAME.so ...] [--program-dir DIR] [--test-clock]\n"
     "                [--shared-disk /PATH/IMAGE ...]",
     "create  makes a node: its registry, computer name NAME, and one local disk image per --disk\n"
     "        (sizes such as 64M or 1G; the first is PhysicalDrive0); each --driver module is\n"
     "        registered as kernel driver NAME, loaded when the node starts. The members of GROUP\n"
     "        (default zhk-administrators) use the node's devices and manage it. The node's program\n"
     "        path (where scheduled jobs' programs are found) is DIR, else the directory of zhk-node;\n"
     "        the Schedule service is registered, on a manual clock for tests with --test-clock. Each\n"
     "        --shared-disk lists an existing image as a further disk (several nodes listing one\n"
     "        image share it).\n"},
    {"start",
     "start [--root DIR] [--foreground] [--wait] [--kernel-host PROGRAM] [--netns NAME]\n"
     "               [--stop-timeout SECONDS]",
     "start   starts the kernel host, waits until it answers and has loaded every driver, then every\n"
     "        automatic service, and waits until they run; a driver that does not load, or an\n"
     "        automatic service whose program ends at once, fails the start. With --wait, start\n"
     "        returns only once every automatic service has left start pending (running, stopped,\n"
     "        or late past its wait hints). The supervisor stays in the background (in the\n"
     "        foreground with --foreground, until a stop signal). Services start after those they\n"
     "        depend on; at stop each gets the stop control and the time its wait hints ask for,\n"
     "        then SIGTERM, then after --stop-timeout (default 10) SIGKILL. With --netns the node\n"
     "        runs in the network\n"
     "        namespace NAME (as made by ip netns add); its sockets stay reachable from every\n"
     "        namespace. A node whose processes still run without their supervisor is not started.\n"
     "        The kernel host and the services load modules from ZHK_MODULE_DIR as start was given\n"
     "        it, else from the suite's module folder beside zhk-node (its build's or installation's).\n"},
    {"stop", "stop [--root DIR] [--timeout SECONDS]",
     "stop    stops the services and the kernel host and waits until they have ended (root, the\n"
     "        node's owner, or a member of its administrators group).\n"},
    {"status", "status [--root DIR]",
     "status  shows the node's processes, its services' and drivers' states; exit 0 running, 3 stopped\n"
     "        or no node, 1 partly running.\n"},
    {"service", "service start|stop NAME [--root DIR] [--timeout SECONDS]",
     "service starts or stops the service NAME of the running node, as the service control does, and\n"
     "        waits (default 60 s) until it runs or has stopped: a service registered while the node\n"
     "        runs starts without restarting the node (root or the node's administrators).\n"},
    {"events", "events [--root DIR]",
     "events  prints the node's event log, oldest first: time, source, type, id and text, the text\n"
     "        from the message file the source names (EventLog\\Application or System), as an event\n"
     "        viewer shows it.\n"},
};

const char kRootNote[] =
    "The root defaults to ZHK_NODE_ROOT, else /var/lib/zhk/node. Exit codes: 0 done, 1 failed,\n"
    "2 bad arguments, 3 no node (or stopped, for status), 4 permission denied.\n";

// The usage of one command, or of all of them when `only` is null.
void PrintHelp(const Command* only) {
  bool first = true;
  for (const Command& c : kCommands) {
    // Rows are compared by address, so `only` has to point into kCommands itself; a copy of a row
    // would match none and the command's help would be left out.
    if (only && &c != only) continue;
    // The six spaces are as wide as "usage:", which keeps the second and later usage lines aligned
    // under the first.
    std::printf("%s zhk-node %s\n", first ? "usage:" : "      ", c.usage);
    first = false;
  }
  std::printf("\n");
  for (const Command& c : kCommands) {
    if (!only || &c == only) std::fputs(c.text, stdout);
  }
  std::fputs(kRootNote, stdout);
}

// One line about what is wrong, and where help is.
int Usage(const std::string& what) { return zhk::UsageError("zhk-node", what); }

// The bare word "help" is accepted in the command's place; the option loop in main asks
// zhk::IsHelpArgument directly instead.
bool IsHelp(const std::string& a) { return zhk::IsHelpArgument(a.c_str()) || a == "help"; }

}  // namespace

int main(int argc, char** argv) {
  zhk::GuardStandardStreams("zhk-node");
  if (argc < 2) return Usage("a command is needed: create, start, stop, status, service or events");
  std::string command = argv[1];
  // This has to come before the table is searched: no row is called help, so the word would be
  // refused as an unknown command.
  if (IsHelp(command)) {
    PrintHelp(nullptr);
    return 0;
  }
  // Points at the table's own row, not at a copy, because PrintHelp(known) compares addresses.
  const Command* known = nullptr;
  for (const Command& c : kCommands) {
    if (command == c.name) known = &c;
  }
  if (!known) return Usage("unknown command " + command);
  zhk::node::CreateOptions create;
  zhk::node::StartOptions start;
  std::string root;
  // Seconds, shared by stop and service; the other commands do not accept --timeout.
  int timeout = 60;
  std::string verb, service;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Only service takes operands. The first one without a dash is the verb, the second the
    // service name and a third is refused; options may stand between them. An empty argument
    // counts as an operand, so an empty verb is refused here and a name left empty is caught after
    // the loop.
    if (command == "service" && (a.empty() || a[0] != '-')) {
      if (verb.empty()) {
        if (a != "start" && a != "stop") return Usage("service takes start or stop, not " + a);
        verb = a;
      } else if (service.empty()) {
        service = a;
      } else {
        return Usage("unknown argument " + a);
      }
      continue;
    }
    // Gives the argument after the option and moves `i` onto it, so the loop's own ++i then steps
    // past both. With "--disk 64M", `i` goes from "--disk" to "64M" and the next round reads what
    // follows. The value may itself start with a dash. If nothing follows, the program exits here
    // with the usage error's code.
    auto value = [&](const char* option) -> const char* {
      if (i + 1 >= argc) std::exit(Usage(std::string(option) + " needs a value"));
      return argv[++i];
    };
    // A help argument that serves as an option's value does not get here, as value() has already
    // stepped over it: "--name --help" takes "--help" as the name.
    if (zhk::IsHelpArgument(argv[i])) {
      PrintHelp(known);
      return 0;
    }
    // The options below --root also test the command, so an option of another command falls
    // through to the unknown argument error instead of being ignored.
    if (a == "--root") {
      root = value("--root");
    } else if (a == "--name" && command == "create") {
      create.name = value("--name");
    } else if (a == "--disk" && command == "create") {
      std::uint64_t bytes;
      const char* text = value("--disk");
      if (!zhk::node::ParseSize(text, &bytes)) return Usage(std::string("bad size ") + text);
      // Repeated --disk options add up in the order given, and that order decides the drive
      // numbers: the first is PhysicalDrive0.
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
    } else if (a == "--wait" && command == "start") {
      start.wait = true;
    } else if (a == "--netns" && command == "start") {
      start.netns = value("--netns");
    } else if (a == "--kernel-host" && command == "start") {
      start.kernel_host = value("--kernel-host");
    } else if (a == "--stop-timeout" && command == "start") {
      start.stop_timeout_s = std::atoi(value("--stop-timeout"));
      // atoi gives 0 for text that is no number, which is refused together with zero and negative
      // values. The upper bound of an hour also keeps the later conversion to milliseconds, at
      // most 3,600,000, well inside an int.
      if (start.stop_timeout_s <= 0 || start.stop_timeout_s > 3600) return Usage("bad stop timeout");
    } else if (a == "--timeout" && (command == "stop" || command == "service")) {
      timeout = std::atoi(value("--timeout"));
      if (timeout <= 0) return Usage("bad timeout");
    } else {
      return Usage("unknown argument " + a);
    }
  }
  // create insists on an explicit root so that a node is not made at the default place by
  // omission; an empty --root value counts as none.
  if (root.empty()) {
    if (command == "create") return Usage("create needs --root");
    root = zhk::registry::NodeRoot();
  }
  if (command == "create") {
    if (create.name.empty()) return Usage("create needs --name");
    create.root = root;
    // Its registry, then its disk images: an interrupt meanwhile waits until the node is whole.
    zhk::ChangeUnderWay change("zhk-node");
    // CreateNode reports through its text: empty means the node was made, anything else is the
    // reason for exit code 1.
    std::string error = zhk::node::CreateNode(create);
    if (!error.empty()) {
      std::fprintf(stderr, "zhk-node: %s\n", error.c_str());
      return 1;
    }
    // Every disk the node lists: its own images and the shared ones, which are said apart.
    const size_t shared = create.shared_disks.size();
    // The total counts both kinds of disk: two --disk and one --shared-disk print "with 3 disk(s),
    // 1 of them shared".
    std::printf("node %s created at %s with %zu disk(s)", create.name.c_str(), root.c_str(),
                create.disks.size() + shared);
    if (shared) std::printf(", %zu of them shared", shared);
    std::printf("\n");
    return 0;
  }
  if (command == "start") {
    start.root = root;
    return zhk::node::StartNode(start);
  }
  if (command == "stop") return zhk::node::StopNode(root, timeout);
  if (command == "status") return zhk::node::PrintStatus(root);
  if (command == "events") return zhk::node::PrintEvents(root);
  if (command == "service") {
    if (service.empty()) return Usage("service needs start or stop and a service name");
    // The parsing loop let only start or stop into `verb`, and a service name is stored only after
    // a verb, so whatever is not "start" here is "stop".
    return zhk::node::ControlNodeService(root, verb == "start", service, timeout);
  }
  // Reached only by a command that has a row in kCommands but no branch above.
  return Usage("unknown command " + command);
}
