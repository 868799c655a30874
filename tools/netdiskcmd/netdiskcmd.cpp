// NetDiskCmd's front end: the entry, the dispatcher, MANAGE and the interactive loop.
#include "netdiskcmd/netdiskcmd.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/usage.h"
#include "base/winerror.h"
#include "com/objbase.h"
#include "common/cli_args.h"
#include "common/node_session.h"

namespace zhk::netdiskcmd {
namespace {

constexpr ULONG kTextBanner = 1;
constexpr ULONG kTextPrompt = 2;
constexpr ULONG kTextManagingNode = 3;
constexpr ULONG kTextClusterMembers = 5;
constexpr ULONG kTextManagingCluster = 6;
constexpr ULONG kTextManagingLocal = 7;
constexpr ULONG kTextInvalidSyntax = 100;
constexpr ULONG kTextMoreInformation = 1008;
constexpr ULONG kTextConnectFailed = 1046;
constexpr ULONG kTextClusterInfo = 1048;
constexpr ULONG kTextClusterInfoMemory = 1049;

// The limit holds for both ways in: a line typed at the prompt and the joined program arguments.
constexpr std::size_t kLineChars = COMMAND_LINE_CHARS - 1;
// No cluster has more members than this; a larger count is a broken answer.
constexpr ULONG kMaxMembers = 1 << 10;

// RunCommand sets this for EXIT and QUIT, and InteractiveLoop tests it before each prompt.
bool g_exit = false;

// The status is E_FAIL, 0x80004005, so a command-line run with bad syntax exits with its low byte,
// 5.
ULONG InvalidSyntax() {
  cli::WriteText(cli::LoadText(kTextInvalidSyntax));
  cli::WriteText(cli::LoadText(kTextMoreInformation));
  return ULONG(E_FAIL);
}

// Shows the open session: the node, or the cluster and its members (`width` characters each).
ULONG ShowSession(const WCHAR* width) {
  IDurivivozu* vyr = nullptr;
  IDiskServicesMgr* disks = nullptr;
  bool member = false;
  ULONG status = ConnectNetDiskNode(SessionNode(), &vyr, &disks, &member);
  if (status != 0) {
    PrintError(kTextConnectFailed, status);
    cli::PrintNodeUnreached(SessionNode(), status);
    return 1;
  }
  if (!member) {
    PrintMessage(kTextManagingNode, {SessionNode()});
    return 0;
  }
  _qlresourcename cluster{};
  ULONG count = 0, rc = 0;
  vyr->MVyrGetClusterInfo(&cluster, nullptr, 0, &count, &rc);
  // The call above offers no room and only wants the count, so ERROR_MORE_DATA is an expected
  // answer. After the second call, which has room, it counts as a failure.
  if (rc != 0 && rc != ERROR_MORE_DATA) {
    PrintError(kTextClusterInfo, rc);
    return rc;
  }
  if (count == 0) return 0;
  if (count > kMaxMembers) {
    PrintError(kTextClusterInfoMemory, 0);
    return ERROR_OUTOFMEMORY;
  }
  std::vector<_qlresourcename> names(count);
  ULONG filled = 0;
  rc = 0;
  vyr->MVyrGetClusterInfo(&cluster, names.data(), count, &filled, &rc);
  if (rc != 0) {
    PrintError(kTextClusterInfo, rc);
    return rc;
  }
  // The loop below indexes names by this number, so a node that claims more than it was given room
  // for must not lead past the end.
  filled = std::min(filled, count);
  // The length search stops at 33 units, so a name that fills its field without a terminator is
  // not read beyond it.
  PrintMessage(kTextManagingCluster, {std::u16string(cluster.Name, WideLength(cluster.Name, 33))});
  cli::PrintFormat(u"%s: ", {cli::LoadText(kTextClusterMembers)});
  for (ULONG i = 0; i < filled; ++i) {
    cli::PrintFormat(width, {std::u16string(names[i].Name, WideLength(names[i].Name, 33))});
    // Four names go on a row. With 6 members the breaks follow i = 3 and i = 5; with 4, both
    // conditions hold at i = 3 and one break is written.
    if (i % 4 == 3 || i + 1 == filled) cli::WriteText(u"\n");
  }
  return 0;
}

// The commands that change something, carried to their end once begun: on a cluster each is several
// steps (a served disk's group, its resource, its properties).
bool ChangesSomething(int id) {
  switch (id) {
    case kServeByDisk:
    case kServeByDrive:
    case kStopServing:
    case kConnect:
    case kDisconnect:
    case kAddClient:
    case kRemoveClient: return true;
    default: return false;
  }
}

ULONG RunCommand(int id, const WCHAR* node) {
  std::optional<ChangeUnderWay> change;
  // The object lives in the function's scope, not in this statement, so it lasts until the handler
  // has returned. For commands that only read, the optional stays empty.
  if (ChangesSomething(id)) change.emplace("netdiskcmd");
  cli::MatchCopies w;
  // The pointer comes from the session or from the matcher, neither owned here, so the handlers
  // get the one Keep answers instead.
  node = w.Keep(node);
  const WCHAR* p0 = w.Parameter(0);
  const WCHAR* p1 = w.Parameter(1);
  switch (id) {
    case kListServed: return ListServedDisks(node);
    case kShowServed: return ShowServedDisk(node, p0);
    case kServeByDisk: return ServeDisk(node, p0, nullptr, w.Value(u"DI*SK"));
    case kServeByDrive: return ServeDisk(node, p0, p1, nullptr);
    case kStopServing: return StopServing(node, p0);
    case kListUsed: return ListConnections(node);
    case kShowUsed: return ShowConnection(node, p0);
    case kConnect: return Connect(node, p0, p1);
    case kDisconnect: return Disconnect(node, p0);
    case kListClients: return ListClients(node);
    case kAddClient: return AddClient(node, p0);
    case kRemoveClient: return RemoveClient(node, p0);
    case kDrives: return ListDrives(node, HasSwitch(u"C*LUSTER") != 0);
    case kManage: return ManageNode(p0, HasSwitch(u"L*OCAL") != 0);
    case kExit: g_exit = true; return 0;
    case kHelp: cli::WriteText(kUsage); return 0;
    // An empty line is no error: it gives status 0, while COMMAND_NO_MATCH falls to the default
    // and prints the syntax texts.
    case COMMAND_EMPTY_LINE: return 0;
    default: return InvalidSyntax();
  }
}

// A command's status is dropped here, so a failure does not end the session. The connection is
// kept from one command to the next and closed once, after the loop.
ULONG InteractiveLoop() {
  g_exit = false;
  while (!g_exit) {
    cli::PrintFormat(u"%s", {cli::LoadText(kTextPrompt)});
    std::u16string line;
    int got = cli::ReadInputLine(stdin, kLineChars, &line);
    // Leaving by break, like EXIT, still reaches the disconnect below. A negative answer costs
    // only that line, and the prompt returns.
    if (got == 0) break;
    if (got < 0) {
      InvalidSyntax();
      continue;
    }
    DispatchNetDiskCommand(line.c_str(), true);
  }
  DisconnectNetDiskNode();
  return 0;
}

}  // namespace

// Tables are tried in a fixed order, and only COMMAND_NO_MATCH moves on to the next; other
// negative answers go straight to RunCommand. For example, "PC1 SERVE" fails in kAlwaysTable,
// matches kCommandLineTable as kListServed and takes PC1 as its node.
ULONG DispatchNetDiskCommand(const WCHAR* line, bool interactive) {
  const WCHAR* node = nullptr;
  int id = MatchCommand(line, &kAlwaysTable);
  if (interactive) {
    if (id == COMMAND_NO_MATCH) id = MatchCommand(line, &kInteractiveTable);
    // At the prompt each command works on the session's node; the node-first table is not
    // consulted, so MANAGE is the way to change it.
    node = SessionNode();
  } else if (id == COMMAND_NO_MATCH) {
    id = MatchCommand(line, &kCommandLineTable);
    if (id >= 0) {
      node = GetParameter(2);
      // "HELP SERVE" asks for help, not for the computer HELP.
      if (node && (EqualNoCase(node, u"HELP") || EqualNoCase(node, u"HEL"))) id = kHelp;
    } else if (id == COMMAND_NO_MATCH) {
      id = MatchCommand(line, &kHelpTable);
    }
  }
  return RunCommand(id, node);
}

// A name together with /LOCAL is refused before anything is touched. A name alone switches the
// session and shows it, /LOCAL alone closes it, and neither just reports the current state.
ULONG ManageNode(const WCHAR* node, bool local) {
  if (node && local) {
    PrintError(kTextInvalidSyntax, 0);
    return 1;
  }
  if (node) {
    IDurivivozu* vyr = nullptr;
    IDiskServicesMgr* disks = nullptr;
    bool member = false;
    ULONG status = ConnectNetDiskNode(node, &vyr, &disks, &member);
    if (status != 0) {
      PrintError(kTextConnectFailed, status);
      return kTextConnectFailed;
    }
    return ShowSession(u"%-17s");
  }
  if (local) {
    DisconnectNetDiskNode();
    PrintText(kTextManagingLocal);
    return 0;
  }
  // This is answered without connecting, because ShowSession would open a session to the local
  // computer just to describe it.
  if (!SessionNode()) {
    PrintText(kTextManagingLocal);
    return 0;
  }
  return ShowSession(u"%-16s");
}

int NetDiskCmdMain(int argc, char** argv) {
  if (cli::AnswerHelp(argc, argv, kUsage)) return 0;
  // This must come before the first LoadText, which the banner and InvalidSyntax both use; the
  // help answer above prints kUsage directly and does not need it.
  cli::SetTextTable(kNetDiskTexts, kNetDiskTextCount);
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ULONG status = 0;
  if (argc < 2) {
    cli::PrintFormat(u"%s", {cli::LoadText(kTextBanner)});
    status = InteractiveLoop();
  } else {
    std::u16string line;
    // Joining with a line end keeps a blank inside one argument distinct from the joint between
    // two.
    if (cli::JoinArguments(argc, argv, u"\n", kLineChars, &line)) {
      status = DispatchNetDiskCommand(line.c_str(), false);
    } else {
      status = InvalidSyntax();
    }
    DisconnectNetDiskNode();
  }
  // Both branches have disconnected by now, so the session's interfaces are given up before COM
  // closes. S_FALSE also counts as success and needs its matching call.
  if (SUCCEEDED(hr)) CoUninitialize();
  // An interactive run exits with 0 whatever its commands answered. For a single command, status
  // 0xE0010010 becomes exit code 16, its low byte.
  return argc < 2 ? 0 : cli::ExitCodeOf("netdiskcmd", status);
}

}  // namespace zhk::netdiskcmd
