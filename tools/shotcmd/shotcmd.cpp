/*
 * Turns a typed line or the program's arguments into one handler call. ShotCmdMain sets up the
 * texts and COM, then runs either InteractiveLoop or a single command; both go through
 * DispatchShotCommand, which finds the command id in the grammar tables, and RunCommand, which
 * collects the parameters and calls the handler. The session in cli::Session() is shared by the
 * handlers and stays open between interactive lines until it is disconnected. Matching must come
 * before parameters are read, since they belong to the latest match.
 */
#include "shotcmd/shotcmd.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/usage.h"
#include "com/objbase.h"
#include "common/cli_args.h"
#include "common/cli_text.h"
#include "common/node_session.h"
#include "common/shot_texts.h"
#include "shotcmd/handler_support.h"

namespace zhk::shotcmd {

using cli::LoadText;
using cli::PrintFailure;
using cli::PrintFormat;
using cli::PrintText;
using cli::Session;

namespace {

constexpr ULONG kTextPrompt = 1;
constexpr ULONG kTextManagingNode = 2;
constexpr ULONG kTextManagingClusterNode = 3;
constexpr ULONG kTextIllegalSyntax = 31;
constexpr ULONG kTextHelpHint = 130;
constexpr ULONG kTextClusterMembers = 113;
constexpr ULONG kTextManagingCluster = 114;
constexpr ULONG kTextManagingLocal = 115;

// One line of input, as the grammar takes it.
constexpr std::size_t kLineChars = COMMAND_LINE_CHARS - 1;

// Set by the EXIT command in RunCommand and read by InteractiveLoop after each line.
bool g_exit = false;

// Answers E_FAIL so that callers can return it directly; the message itself carries no status.
ULONG IllegalSyntax() {
  PrintFailure(kTextIllegalSyntax, 0);
  PrintFormat(u"%s", {LoadText(kTextHelpHint)});
  return ULONG(E_FAIL);
}

// Shows the open session: the node, or the cluster, the node within it and its members.
ULONG ShowSession() {
  const cli::NodeSession& s = Session();
  if (!s.clusterMember) {
    PrintFormat(u"%s %s.\n", {LoadText(kTextManagingNode), s.node});
    return 0;
  }
  std::vector<std::u16string> members;
  std::u16string cluster_name;
  ULONG status = ClusterMembers(s.vyr, &members, &cluster_name);
  if (status != 0) {
    PrintFailure(kTextClusterInfo, status);
    return status;
  }
  // Without members ClusterMembers leaves the cluster name empty, so there is nothing to show.
  if (members.empty()) return 0;
  // A session opened under the cluster's own name has no separate node to report; case does not
  // count in the comparison.
  if (!EqualNoCase(s.node, cluster_name)) {
    PrintFormat(u"%s %s.\n", {LoadText(kTextManagingClusterNode), s.node});
  }
  PrintFormat(u"%s %s.\n", {LoadText(kTextManagingCluster), cluster_name});
  PrintFormat(u"%s: ", {LoadText(kTextClusterMembers)});
  for (size_t i = 0; i < members.size(); ++i) {
    PrintFormat(u"%-16s", {members[i]});
    // Four names to a row, and a line end after the last: with 6 members the breaks follow the
    // fourth and the sixth.
    if (i % 4 == 3 || i + 1 == members.size()) cli::WriteText(u"\n");
  }
  return 0;
}

// The commands that change something: several calls of the management object each (units reserved,
// then the pool made; a disk deleted, then its rotation schedules), carried to their end once begun.
// A format is one call that the node finishes whether the tool waits or not: it stays interruptible.
bool ChangesSomething(int id) {
  switch (id) {
    case kCreatePool:
    case kAddUnit:
    case kRemoveUnit:
    case kDeletePool:
    case kCreateDisk:
    case kCreateSnapshot:
    case kMapDisk:
    case kMapSnapshot:
    case kDeleteDisk:
    case kDeleteSnapshot: return true;
    default: return false;
  }
}

ULONG RunCommand(int id, const WCHAR* node) {
  // Declared outside the `if` so that it lasts until the handler has returned; inside, it would
  // end before the change began.
  std::optional<ChangeUnderWay> change;
  if (ChangesSomething(id)) change.emplace("shotcmd");
  cli::MatchCopies w;
  node = w.Keep(node);
  const WCHAR* name = w.Parameter(0);
  const WCHAR* pool = w.Value(u"PO*OL");
  switch (id) {
    case kListPools: return ListPools(node);
    case kShowPool: return ShowPool(node, name, HasSwitch(u"UNI*TS"), HasSwitch(u"ST*ATISTICS"));
    case kCreatePool: return CreatePool(node, name, w.Value(u"UNI*TS"), w.Value(u"SE*GSIZE"));
    case kAddUnit: return AddUnit(node, name, w.Value(u"A*DD"));
    case kRemoveUnit: return RemoveUnit(node, name, w.Value(u"REM*OVE"));
    case kDeletePool: return DeletePool(node, name);
    case kListDisks: return ListDisks(node, false);
    case kListSnapshots: return ListDisks(node, true);
    case kShowDisk:
    // Disk and snapshot forms share a handler, and the comparison with the id tells it which one
    // was typed.
    case kShowSnapshot: return ShowDisk(node, name, pool, id == kShowSnapshot);
    case kCreateDisk: return CreateDisk(node, name, pool, w.Value(u"C*APACITY"));
    case kCreateSnapshot: return CreateSnapshot(node, name, pool, w.Value(u"PA*RENT"));
    case kMapDisk:
    case kMapSnapshot:
      return MapDisk(node, name, pool, w.Value(u"M*APDRIVE"), HasSwitch(u"UNM*APDRIVE"), id == kMapSnapshot);
    case kFormatDisk:
    case kFormatSnapshot: return FormatDisk(node, name, pool, w.Value(u"FS"), id == kFormatSnapshot);
    case kDeleteDisk:
    case kDeleteSnapshot: return DeleteDisk(node, name, pool, HasSwitch(u"UNM*APDRIVE"), id == kDeleteSnapshot);
    case kListUnits: return ListUnits(node, HasSwitch(u"NOD*E"));
    case kListDrives: return ListDrives(node, HasSwitch(u"NOD*E"));
    case kManage: return ManageNode(name, HasSwitch(u"L*OCAL"));
    case kExit: g_exit = true; return 0;
    case kHelp: return cli::ShowHelp(kUsage);
    // A blank line is no error and prints nothing; an id without a case, a failed match included,
    // is reported as illegal syntax below.
    case COMMAND_EMPTY_LINE: return 0;
    default: return IllegalSyntax();
  }
}

// The interactive session: prompt, read, dispatch, until EXIT, QUIT or the end of input.
ULONG InteractiveLoop() {
  g_exit = false;
  while (!g_exit) {
    PrintFormat(u"%s", {LoadText(kTextPrompt)});
    std::u16string line;
    int got = cli::ReadInputLine(stdin, kLineChars, &line);
    // 0 is the end of the input and leaves the loop like EXIT does; a negative answer is a line
    // that could not be taken, after which the prompt returns.
    if (got == 0) break;
    if (got < 0) {
      IllegalSyntax();
      continue;
    }
    // The status is dropped: a failed command has printed its own message, and the session goes
    // on.
    DispatchShotCommand(line.c_str(), true);
  }
  cli::DisconnectNode();
  return 0;
}

}  // namespace

// The tables are tried in order, and the next one is asked only after COMMAND_NO_MATCH; another
// negative answer goes straight to RunCommand. Interactive lines work on the node of the open
// session, or null, while command-line ones take it from parameter 1 of their match, beside the
// name in parameter 0.
ULONG DispatchShotCommand(const WCHAR* line, bool interactive) {
  const WCHAR* node = nullptr;
  int id = MatchCommand(line, &kAlwaysTable);
  if (interactive) {
    if (id == COMMAND_NO_MATCH) id = MatchCommand(line, &kInteractiveTable);
    node = Session().open ? Session().node : nullptr;
  } else if (id == COMMAND_NO_MATCH) {
    id = MatchCommand(line, &kCommandLineTable);
    if (id >= 0) {
      node = GetParameter(1);
    } else if (id == COMMAND_NO_MATCH) {
      id = MatchCommand(line, &kHelpTable);
    }
  }
  return RunCommand(id, node);
}

// A node opens a session and shows it, the local switch drops the current one, and neither just
// shows the state. Both together contradict each other and are refused before the session is
// touched.
ULONG ManageNode(const WCHAR* node, bool local) {
  if (node && local) return IllegalSyntax();
  if (node) {
    ULONG status = cli::OpenSessionOrReport(node);
    if (status != 0) return status;
    return ShowSession();
  }
  if (local) {
    cli::DisconnectNode();
    PrintText(kTextManagingLocal);
    return 0;
  }
  if (!Session().open) {
    PrintText(kTextManagingLocal);
    return 0;
  }
  return ShowSession();
}

int ShotCmdMain(int argc, char** argv) {
  // Help is answered before the text table, COM or a session exists, so it needs none of them.
  if (cli::AnswerHelp(argc, argv, kUsage)) return 0;
  cli::SetTextTable(cli::kShotTexts, cli::kShotTextCount);
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ULONG status = 0;
  if (argc < 2) {
    PrintFormat(u"%s", {LoadText(cli::kShotTextBanner)});
    status = InteractiveLoop();
  } else {
    std::u16string line;
    if (cli::JoinArguments(argc, argv, u"\n", kLineChars, &line)) {
      status = DispatchShotCommand(line.c_str(), false);
    } else {
      status = IllegalSyntax();
    }
    // Comes before CoUninitialize, as interface pointers must be released while COM is still up.
    // InteractiveLoop does the same at its own end.
    cli::DisconnectNode();
  }
  // S_FALSE, COM already initialized on this thread, counts as success and needs its matching call
  // too; after a failure there must be none.
  if (SUCCEEDED(hr)) CoUninitialize();
  // An interactive run exits with 0 whatever its commands answered; a single command passes its
  // status on.
  return argc < 2 ? 0 : cli::ExitCodeOf("shotcmd", status);
}

}  // namespace zhk::shotcmd
