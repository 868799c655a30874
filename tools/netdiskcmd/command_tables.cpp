// The command language of NetDiskCmd: scripts run it, so the entries, their order and their switches
// do not change.
#include "netdiskcmd/netdiskcmd.h"

namespace zhk::netdiskcmd {
namespace {

// Each use makes a named array, so ENTRY can take its length with sizeof; a bare pointer there
// would give a wrong count. PLAIN has no array to measure and passes 0 and null itself.
#define SWITCHES(name, ...) const WCHAR* const name[] = {__VA_ARGS__};
SWITCHES(kDisk, u"DI*SK:%s")
SWITCHES(kDelete, u"D*ELETE")
SWITCHES(kDrivesSwitches, u"C*LUSTER", u"N*ODE:%s")
SWITCHES(kLocal, u"L*OCAL")
SWITCHES(kHelpSwitch, u"?")
#undef SWITCHES

#define ENTRY(id, text, switches) {id, text, sizeof(switches) / sizeof(switches[0]), switches}
#define PLAIN(id, text) {id, text, 0, nullptr}

const CommandTemplate kAlways[] = {
    PLAIN(kListServed, u"SER*VE"),
    PLAIN(kShowServed, u"SER*VE %s0"),
    PLAIN(kServeByDrive, u"SER*VE %s0 %s1"),
    ENTRY(kServeByDisk, u"SER*VE %s0", kDisk),
    ENTRY(kStopServing, u"SER*VE %s0", kDelete),
    PLAIN(kListUsed, u"US*E"),
    PLAIN(kShowUsed, u"US*E %s0"),
    PLAIN(kConnect, u"US*E %s0 %s1"),
    ENTRY(kDisconnect, u"US*E %s0", kDelete),
    PLAIN(kListClients, u"REG*ISTER"),
    PLAIN(kAddClient, u"REG*ISTER %s0"),
    ENTRY(kRemoveClient, u"REG*ISTER %s0", kDelete),
    ENTRY(kDrives, u"DRI*VES", kDrivesSwitches),
    PLAIN(kHelp, u"HEL*P"),
};

// The node takes parameter 2, so parameters 0 and 1 mean the same as in kAlways and RunCommand
// needs no second case. An id must stand for the same command in both tables.
const CommandTemplate kCommandLine[] = {
    PLAIN(kListServed, u"%s2 SER*VE"),
    PLAIN(kShowServed, u"%s2 SER*VE %s0"),
    PLAIN(kServeByDrive, u"%s2 SER*VE %s0 %s1"),
    ENTRY(kServeByDisk, u"%s2 SER*VE %s0", kDisk),
    ENTRY(kStopServing, u"%s2 SER*VE %s0", kDelete),
    PLAIN(kListUsed, u"%s2 US*E"),
    PLAIN(kShowUsed, u"%s2 US*E %s0"),
    PLAIN(kConnect, u"%s2 US*E %s0 %s1"),
    ENTRY(kDisconnect, u"%s2 US*E %s0", kDelete),
    PLAIN(kListClients, u"%s2 REG*ISTER"),
    PLAIN(kAddClient, u"%s2 REG*ISTER %s0"),
    ENTRY(kRemoveClient, u"%s2 REG*ISTER %s0", kDelete),
    ENTRY(kDrives, u"%s2 DRIVE*S", kDrivesSwitches),
};

// Both MANAGE forms share one id, and ManageNode tells them apart by whether its node is null.
const CommandTemplate kInteractive[] = {
    ENTRY(kManage, u"MAN*AGE %s0", kLocal),
    ENTRY(kManage, u"MAN*AGE", kLocal),
    PLAIN(kExit, u"EX*IT"),
    PLAIN(kExit, u"QUI*T"),
};

// The empty text stands for a line with no command word, only the switch. It gives the same id as
// HELP, so both print the usage.
const CommandTemplate kHelpEntries[] = {
    ENTRY(kHelp, u"", kHelpSwitch),
};

#undef ENTRY
#undef PLAIN

// N is deduced from the array, so a table's count follows when entries are added or removed.
template <std::size_t N>
constexpr CommandTable TableOf(const CommandTemplate (&entries)[N]) {
  return CommandTable{ULONG(N), entries};
}

}  // namespace

// The declarations in netdiskcmd.h give these constants external linkage; without them, const at
// namespace scope would stay private to this unit.
const CommandTable kAlwaysTable = TableOf(kAlways);
const CommandTable kCommandLineTable = TableOf(kCommandLine);
const CommandTable kInteractiveTable = TableOf(kInteractive);
const CommandTable kHelpTable = TableOf(kHelpEntries);

}  // namespace zhk::netdiskcmd
