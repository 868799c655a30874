// The command language of ShotCmd: also the interface of the batch jobs that run it, so the entries,
// their order and their switches do not change.
#include "shotcmd/shotcmd.h"

namespace zhk::shotcmd {
namespace {

// Defines the command language as constant tables: an entry ties a command id to its text and to
// the switches it may carry. The switch lists come first, as named arrays that several entries can
// share, so a change to one list reaches each entry that names it. The entries are grouped in four
// arrays, and Table() turns each array into a count and a pointer, the form in which they leave
// the anonymous namespace. The usage text at the end is written by hand and nothing ties it to the
// tables.
#define SWITCHES(name, ...) const WCHAR* const name[] = {__VA_ARGS__};
// Shared by the five list commands in both kAlways and kCommandLine, so a switch added here
// appears in ten entries. These must stay real arrays: ENTRY divides sizeof the list by sizeof its
// first element, which gives 2 for kCapacity but would not give a count for a pointer.
SWITCHES(kNode, u"NOD*E:%s")
SWITCHES(kPoolShow, u"UNI*TS", u"ST*ATISTICS")
SWITCHES(kPoolCreate, u"UNI*TS:%s", u"SE*GSIZE:%s")
SWITCHES(kPoolAdd, u"A*DD:%s")
SWITCHES(kPoolRemove, u"REM*OVE:%s")
SWITCHES(kDelete, u"D*ELETE")
SWITCHES(kPool, u"PO*OL:%s")
SWITCHES(kCapacity, u"C*APACITY:%s", u"PO*OL:%s")
SWITCHES(kMap, u"M*APDRIVE:%s", u"UNM*APDRIVE", u"PO*OL:%s")
SWITCHES(kFormat, u"F*ORMAT", u"FS:%s", u"PO*OL:%s")
SWITCHES(kDiskDelete, u"D*ELETE", u"UNM*APDRIVE", u"PO*OL:%s")
SWITCHES(kParent, u"PA*RENT:%s", u"PO*OL:%s", u"REC*ORD")
SWITCHES(kLocal, u"L*OCAL")
SWITCHES(kHelpSwitch, u"?")
#undef SWITCHES

#define ENTRY(id, text, switches) {id, text, sizeof(switches) / sizeof(switches[0]), switches}
#define PLAIN(id, text) {id, text, 0, nullptr}

const CommandTemplate kAlways[] = {
    ENTRY(kListPools, u"PO*OLS", kNode),
    ENTRY(kShowPool, u"PO*OL %s0", kPoolShow),
    ENTRY(kCreatePool, u"PO*OL %s0", kPoolCreate),
    ENTRY(kAddUnit, u"PO*OL %s0", kPoolAdd),
    ENTRY(kRemoveUnit, u"PO*OL %s0", kPoolRemove),
    ENTRY(kDeletePool, u"PO*OL %s0", kDelete),
    ENTRY(kListDisks, u"VIR*TUALDISKS", kNode),
    ENTRY(kShowDisk, u"VIR*TUALDISK %s0", kPool),
    ENTRY(kCreateDisk, u"VIR*TUALDISK %s0", kCapacity),
    ENTRY(kMapDisk, u"VIR*TUALDISK %s0", kMap),
    ENTRY(kFormatDisk, u"VIR*TUALDISK %s0", kFormat),
    ENTRY(kDeleteDisk, u"VIR*TUALDISK %s0", kDiskDelete),
    ENTRY(kListSnapshots, u"SNA*PSHOTS", kNode),
    ENTRY(kShowSnapshot, u"SNA*PSHOT %s0", kPool),
    ENTRY(kCreateSnapshot, u"SNA*PSHOT %s0", kParent),
    ENTRY(kMapSnapshot, u"SNA*PSHOT %s0", kMap),
    ENTRY(kFormatSnapshot, u"SNA*PSHOT %s0", kFormat),
    ENTRY(kDeleteSnapshot, u"SNA*PSHOT %s0", kDiskDelete),
    ENTRY(kListUnits, u"UNI*TS", kNode),
    ENTRY(kListDrives, u"DRI*VES", kNode),
    PLAIN(kHelp, u"HEL*P"),
};

// The same commands with %s1, the node, in front of the command word. The order follows kAlways,
// with a second kShowDisk that takes no switches and without kHelp. The switch lists are shared
// but the texts are not, so a new or changed command has to be entered in both arrays.
const CommandTemplate kCommandLine[] = {
    ENTRY(kListPools, u"%s1 PO*OLS", kNode),
    ENTRY(kShowPool, u"%s1 PO*OL %s0", kPoolShow),
    ENTRY(kCreatePool, u"%s1 PO*OL %s0", kPoolCreate),
    ENTRY(kAddUnit, u"%s1 PO*OL %s0", kPoolAdd),
    ENTRY(kRemoveUnit, u"%s1 PO*OL %s0", kPoolRemove),
    ENTRY(kDeletePool, u"%s1 PO*OL %s0", kDelete),
    ENTRY(kListDisks, u"%s1 VIR*TUALDISKS", kNode),
    ENTRY(kShowDisk, u"%s1 VIR*TUALDISK %s0", kPool),
    PLAIN(kShowDisk, u"%s1 VIR*TUALDISK %s0"),
    ENTRY(kCreateDisk, u"%s1 VIR*TUALDISK %s0", kCapacity),
    ENTRY(kMapDisk, u"%s1 VIR*TUALDISK %s0", kMap),
    ENTRY(kFormatDisk, u"%s1 VIR*TUALDISK %s0", kFormat),
    ENTRY(kDeleteDisk, u"%s1 VIR*TUALDISK %s0", kDiskDelete),
    ENTRY(kListSnapshots, u"%s1 SNA*PSHOTS", kNode),
    ENTRY(kShowSnapshot, u"%s1 SNA*PSHOT %s0", kPool),
    ENTRY(kCreateSnapshot, u"%s1 SNA*PSHOT %s0", kParent),
    ENTRY(kMapSnapshot, u"%s1 SNA*PSHOT %s0", kMap),
    ENTRY(kFormatSnapshot, u"%s1 SNA*PSHOT %s0", kFormat),
    ENTRY(kDeleteSnapshot, u"%s1 SNA*PSHOT %s0", kDiskDelete),
    ENTRY(kListUnits, u"%s1 UNI*TS", kNode),
    ENTRY(kListDrives, u"%s1 DRI*VES", kNode),
};

// Two spellings can lead to one id: MANAGE with or without a name gives kManage, and EXIT and QUIT
// both give kExit.
const CommandTemplate kInteractive[] = {
    ENTRY(kManage, u"MAN*AGE %s0", kLocal),
    ENTRY(kManage, u"MAN*AGE", kLocal),
    PLAIN(kExit, u"EX*IT"),
    PLAIN(kExit, u"QUI*T"),
};

// Reaches the same kHelp id as the HEL*P word in kAlways, but through the ? switch.
const CommandTemplate kHelpEntries[] = {
    ENTRY(kHelp, u"", kHelpSwitch),
};

#undef ENTRY
#undef PLAIN

// N is deduced from the array itself, so the count follows when entries are added or removed, and
// a plain pointer does not compile here.
template <std::size_t N>
constexpr CommandTable Table(const CommandTemplate (&entries)[N]) {
  // Only the address is kept, which holds because the arrays have static storage. kInteractive,
  // for example, becomes {4, kInteractive}.
  return {ULONG(N), entries};
}

}  // namespace

// A const at namespace scope is internal to its file unless an extern declaration precedes it, so
// these tables and kUsage need one to be reachable from elsewhere.
const CommandTable kAlwaysTable = Table(kAlways);
const CommandTable kCommandLineTable = Table(kCommandLine);
const CommandTable kInteractiveTable = Table(kInteractive);
const CommandTable kHelpTable = Table(kHelpEntries);

// Keep this in step with the switch lists by hand. The FAT|NTFS choice also mirrors the two names
// FormatDisk accepts, and MANAGE, EXIT and QUIT come from kInteractive alone.
const WCHAR kUsage[] =
    u"\n"
    u"ShotCmd [node] command [name] [/switch[:value] ...]\n"
    u"\n"
    u"POOLS [/NODE:x]\n"
    u"POOL name [/UNITS] [/STATISTICS]\n"
    u"POOL name /UNITS:list [/SEGSIZE:n]\n"
    u"POOL name /ADD:unit\n"
    u"POOL name /REMOVE:unit\n"
    u"POOL name /DELETE\n"
    u"UNITS [/NODE:x]\n"
    u"DRIVES [/NODE:x]\n"
    u"VIRTUALDISKS [/NODE:x]\n"
    u"VIRTUALDISK name [/POOL:p]\n"
    u"VIRTUALDISK name /CAPACITY:n /POOL:p\n"
    u"VIRTUALDISK name /MAPDRIVE:x or /UNMAPDRIVE [/POOL:p]\n"
    u"VIRTUALDISK name /FORMAT [/FS:FAT|NTFS] [/POOL:p]\n"
    u"VIRTUALDISK name /DELETE [/UNMAPDRIVE] [/POOL:p]\n"
    u"SNAPSHOTS [/NODE:x]\n"
    u"SNAPSHOT name [/POOL:p]\n"
    u"SNAPSHOT name /PARENT:d [/POOL:p] [/RECORD]\n"
    u"SNAPSHOT name /MAPDRIVE:x or /UNMAPDRIVE [/POOL:p]\n"
    u"SNAPSHOT name /FORMAT [/FS:FAT|NTFS] [/POOL:p]\n"
    u"SNAPSHOT name /DELETE [/UNMAPDRIVE] [/POOL:p]\n"
    u"MANAGE [node] [/LOCAL]\n"
    u"EXIT\n"
    u"QUIT\n"
    u"\n";

}  // namespace zhk::shotcmd
