// NetDiskCmd: network disks from a shell, through the management object. SERVE serves local disks to
// client computers, REGISTER keeps the list of clients allowed to connect, USE connects and
// disconnects network disks served elsewhere, DRIVES lists free drive letters; on the local computer,
// a named computer or a whole cluster.
//
// One command from the program's arguments (node first or not), or, without arguments, an interactive
// session at the prompt "NetDiskCmd>" that keeps its connection across commands. On a cluster the
// session holds one management object per member (MemberSession), and the commands walk them.
//
// Messages are texts of the tool's string table: the failure printer prints "%s Error: %08lX\n", and
// the texts that begin "Error %X" or "Warning %X" carry the status themselves. A command-line run
// exits with 0 only for status 0 (else the status's low 8 bits, or 1; the full status on standard
// error).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/types.h"
#include "client/vyrmgrc.h"
#include "common/cli_text.h"
#include "common/command_grammar.h"

namespace zhk::netdiskcmd {

// ---- command language ------------------------------------------------------------------------------

extern const CommandTable kAlwaysTable;       // 14 entries, both modes
extern const CommandTable kCommandLineTable;  // 13 entries: the node as first word (parameter 2)
extern const CommandTable kInteractiveTable;  // MANAGE, EXIT, QUIT
extern const CommandTable kHelpTable;         // /? alone

enum NetDiskCommand : int {
  kListServed = 0, kShowServed = 1, kServeByDisk = 2, kServeByDrive = 3, kStopServing = 4,
  kListUsed = 5, kShowUsed = 6, kConnect = 7, kDisconnect = 8,
  kListClients = 9, kAddClient = 10, kRemoveClient = 11,
  kExit = 12, kHelp = 13, kManage = 17, kDrives = 18,
};

// Program entry: argc/argv as main gets them (UTF-8). Answers the exit code.
int NetDiskCmdMain(int argc, char** argv);
// Matches and runs one command line; answers the command's status.
ULONG DispatchNetDiskCommand(const WCHAR* line, bool interactive);
// MANAGE [node] [/LOCAL].
ULONG ManageNode(const WCHAR* node, bool local);

// ---- handlers (`node`: the node the dispatcher hands over, NULL for the local computer) -------------

ULONG ListServedDisks(const WCHAR* node);
ULONG ShowServedDisk(const WCHAR* node, const WCHAR* name);
// SERVE name /DISK:n and SERVE name drive: exactly one of `drive` and `disk` is expected.
ULONG ServeDisk(const WCHAR* node, const WCHAR* name, const WCHAR* drive, const WCHAR* disk);
ULONG StopServing(const WCHAR* node, const WCHAR* name);
ULONG ListClients(const WCHAR* node);
ULONG AddClient(const WCHAR* node, const WCHAR* client);
ULONG RemoveClient(const WCHAR* node, const WCHAR* client);
ULONG ListConnections(const WCHAR* node);
// USE drive, or USE \\server\disk.
ULONG ShowConnection(const WCHAR* node, const WCHAR* target);
// USE drive \\server\disk, drive being a letter (with or without ':') or "*".
ULONG Connect(const WCHAR* node, const WCHAR* drive, const WCHAR* path);
ULONG Disconnect(const WCHAR* node, const WCHAR* target);
ULONG ListDrives(const WCHAR* node, bool cluster);

// ---- session ------------------------------------------------------------------------------------------

// One cluster member's own management object, connected to that member.
class MemberSession {
 public:
  // Connects a new object to `node` (NULL or empty: the local computer); `cluster` is kept as the
  // cluster's name. Check Valid() afterwards.
  MemberSession(const WCHAR* node, const WCHAR* cluster);
  MemberSession(const MemberSession&) = delete;
  MemberSession& operator=(const MemberSession&) = delete;
  virtual ~MemberSession();

  bool Valid() const { return disks != nullptr && vyr != nullptr; }

  WCHAR nodeName[260] = {};
  WCHAR clusterName[260] = {};
  IDiskServicesMgr* disks = nullptr;
  IDurivivozu* vyr = nullptr;
  bool connected = false;
  bool clusterMember = false;  // the node is a cluster member (MVyrConnect's answer)
};

// Opens or reuses the session for `node` (NULL: the current node, or the local computer when none is
// open) and answers its current interfaces (owned by the session) and whether the node is a cluster
// member. 0, or the failure; on a cluster member without the cluster library text 1080 is printed and
// the answer is E_UNEXPECTED; 0x21000031 when a cluster's members cannot be read or none answers.
ULONG ConnectNetDiskNode(const WCHAR* node, IDurivivozu** vyr, IDiskServicesMgr** disks, bool* clusterMember);
// Closes the session and every member session.
void DisconnectNetDiskNode();

// The open session's current node name, or NULL.
const WCHAR* SessionNode();
// Members of a cluster session: the count (0 for a single node), and by index below it the member's
// interface, node name and cluster name (NULL / empty where the member could not be reached or the
// index is out of range).
ULONG MemberCount();
IDiskServicesMgr* MemberDisks(ULONG index);
IDurivivozu* MemberVyr(ULONG index);
const WCHAR* MemberNodeName(ULONG index);
const WCHAR* MemberClusterName(ULONG index);
// Makes the member whose node name or cluster name is `name` (NULL: the current node name) current.
bool SelectMember(const WCHAR* name);
void FreeMembers();

// ---- helpers ------------------------------------------------------------------------------------------

// The tool's own printers: "%s\n" with text `id`; the failure printer ("%s Error: %08lX\n", or
// "%s\n" for code 0); a text with its printf inserts filled from `args`.
void PrintText(ULONG id);
void PrintError(ULONG id, ULONG code);
void PrintMessage(ULONG id, const cli::TextArgs& args);
// The system's message for `code` with "%s\n"; nothing when the system has none.
void PrintSystemError(ULONG code);
// A byte count in bytes, KB, MB, GB or TB with two decimals, then a line end.
void PrintByteCount(ULONGLONG bytes);
// \\server\disk, each part 1 to 23 characters, at most 51 characters in all.
bool ParseNetDiskPath(const WCHAR* text, std::u16string* server, std::u16string* disk);
// A drive argument: one letter, alone or followed by ':'. The letter upper-cased, or 0.
WCHAR ParseDriveLetter(const WCHAR* text);
// The letters whose bits are set (bit 0 = A), from A to Z, one after another.
std::u16string DriveLettersFromMask(ULONG mask);
// The status a method answered: its return code, else a failing HRESULT, else 0.
ULONG StatusOf(HRESULT hr, ULONG returnCode);

// The usage text HELP and /? print.
extern const WCHAR kUsage[];

// The string table.
extern const cli::TextEntry kNetDiskTexts[];
extern const std::size_t kNetDiskTextCount;

}  // namespace zhk::netdiskcmd
