// zhk-devices: lists the devices of a node's kernel and its DOS device names.
//
//   zhk-devices [--root DIR]
//
// Exit 0 when the kernel host answered, else 1 with the Win32 error.
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/usage.h"
#include "base/strings.h"
#include "win32/device.h"
#include "registry/store.h"
#include "win32/errors.h"
#include "win32/service_wire.h"

namespace {

const char kHelp[] =
    "usage: zhk-devices [--root DIR]\n"
    "\n"
    "Lists the devices of the kernel of the node at DIR (else ZHK_NODE_ROOT, else /var/lib/zhk/node)\n"
    "and its DOS device names. Root and the node's administrators may ask. Exit 0 when the kernel host\n"
    "answered, 1 when not, 2 on bad arguments.\n";

int Usage(const std::string& what) { return zhk::UsageError("zhk-devices", what); }

}  // namespace

int main(int argc, char** argv) {
  zhk::GuardStandardStreams("zhk-devices");
  // Arguments are handled left to right, so a bad one ends the run with the usage error even when
  // a help argument follows it.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (zhk::IsHelpArgument(a.c_str())) {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--root" && i + 1 < argc) {
      // The directory travels through the environment because the listing calls below take no
      // root, so this must happen before them. The final 1 replaces an inherited value, and with
      // several --root arguments the last one wins.
      setenv("ZHK_NODE_ROOT", argv[++i], 1);
    } else if (a == "--root") {
      // Reached only when --root is the last argument, as the branch above takes every other case.
      return Usage("--root needs a value");
    } else {
      return Usage("unknown argument " + a);
    }
  }
  std::vector<zhk::win32::KernelNameEntry> devices, links;
  DWORD error = zhk::win32::ListKernelNameSpace(u"\\Device", &devices);
  // Asked only after the first listing succeeded, so error keeps the first failure. Both lists are
  // complete before anything is printed, and a failure leaves stdout empty.
  if (!error) error = zhk::win32::ListKernelNameSpace(u"\\DosDevices", &links);
  if (error) {
    const char* name = zhk::win32::Win32ErrorName(error);
    const std::string why = zhk::win32::scm::NodeNotRunning(zhk::registry::NodeRoot());
    std::fprintf(stderr, "zhk-devices: the kernel host of %s did not answer: error %u%s%s%s%s\n",
                 zhk::win32::KernelHostSocketPath().c_str(), error, name ? " " : "", name ? name : "",
                 why.empty() ? "" : "; ", why.c_str());
    return 1;
  }
  std::printf("Devices:\n");
  for (const auto& e : devices) {
    if (e.type == u"Directory") continue;
    std::printf("  %-40s %s\n", zhk::ToUtf8(e.path).c_str(), zhk::ToUtf8(e.type).c_str());
  }
  std::printf("DOS device names:\n");
  for (const auto& e : links) {
    if (e.type != u"SymbolicLink") continue;
    // Keeps what follows the last backslash: "\DosDevices\C:" gives "C:". Without a backslash,
    // npos + 1 wraps to 0 and the whole path stays.
    std::string name = zhk::ToUtf8(e.path.substr(e.path.rfind(u'\\') + 1));
    std::printf("  %-20s -> %s\n", name.c_str(), zhk::ToUtf8(e.target).c_str());
  }
  return 0;
}
