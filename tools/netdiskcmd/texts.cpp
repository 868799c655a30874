// The string table of NetDiskCmd. The ids are the tool's message interface: scripts and people read
// these texts, so they keep their wording.
#include "netdiskcmd/netdiskcmd.h"

namespace zhk::netdiskcmd {

// Maps numeric message ids to UTF-16 texts, many of them printf-style formats that the command
// handlers fill in. A handler passes an id and an argument list, so the number, order and types of
// the placeholders in a text must match what the handler passes: row 602 takes path, state, disk
// number and letters, in that order. Entries are grouped by subject and not sorted (518 stands
// before 512), and the ids have gaps, so an id is neither an index nor fit for a binary search
// here. Some texts carry their own line breaks and some, such as 512 and 520, end without one.
const cli::TextEntry kNetDiskTexts[] = {
    // Session and front end.
    {1, u"\nZHK Storage Software network disk command-line tool\nCopyright (C) Korvane. All rights reserved.\n"},
    {2, u"NetDiskCmd>"},
    {3, u"\nManaging node %s\n"},
    {5, u"Cluster members"},
    {6, u"\nManaging cluster %s\n"},
    {7, u"\nManaging local node."},
    {100, u"Invalid syntax\n"},
    {1008, u"For more information on NetDiskCmd commands, use:\n\n NetDiskCmd HELP\n\n"},
    {1046, u"Error connecting to specified computer.\n"},
    {1048, u"Unable to get cluster information."},
    {1049, u"Unable to allocate memory for the cluster information."},
    {1080, u"\nYou must install the Microsoft Cluster administration tools\nbefore managing this machine.\n\n"},

    // Byte counts.
    {18, u"%I64d bytes"},
    {19, u"%I64d.%02I64d MB"},
    {20, u"%I64d.%02I64d GB"},
    {21, u"%I64d.%02I64d KB"},
    {22, u"%I64d.%02I64d TB"},
    {606, u"\n"},

    // Errors and warnings, with the status first.
    {102, u"Error %X: Provide either a drive letter or a disk number but not both \n"},
    {104, u"Error %X: Name too long.\n"},
    {106, u"Error %X: Command failed.\n"},
    {107, u"Error %X: \\\\%s\\%s is already mounted on a computer.\n"},
    {109, u"Error %X: The disk is being used; it has open files.\n"},
    {110, u"Error %X: The computer is not on the list of registered clients.\n"},
    {111, u"Error %X: The disk is already being served.\n"},
    {112, u"Error %X: The disk is not being served.\n"},
    {113, u"Error %X: The network disk server software is not started.\n"},
    {114, u"Error %X: Invalid disk number.\n"},
    {115, u"Error %X: Invalid drive letter.\n"},
    {116, u"Error %X: Invalid client name.\n"},
    {118, u"Error %X: Invalid network disk name.\n"},
    {119, u"Error %X: No cluster name.\n"},
    {120, u"Error %X: Access denied; you do not have the correct security privileges.\n"},
    {121, u"Error %X: This is not a cluster resource.\n"},
    {123, u"Error %X: Failed to stop serving the network disk; a client is currently connected to it.\n"},
    {124, u"Error %X: The network disk client software is not started.\n"},
    {125, u"Error %X: Network disk name not found.\n"},
    {126, u"Error %X: The network disk name already exists.\n"},
    {128, u"Error %X: Unable to allocate memory.\n"},
    {130, u"Error %X: The specified network disk does not exist on this computer or cluster.\n"},
    {131, u"Error %X: Failed to connect to \\\\%s\\%s\nCheck that your computer is registered to connect to network "
          u"disks on %s.\n"},
    {132, u"Warning %X: Unable to use the requested drive %s.  Drive %s is mapped to \\\\%s\\%s\n"},
    {135, u"Error %X: Unable to map requested drive %s to \\\\%s\\%s.\nDrive letter may be in use.\n"},
    {136, u"Error %X: Unable to disconnect network disk \\\\%s\\%s.\n"},
    {137, u"Error %X: Unable to get client name from the registry.\n"},
    {139, u"Error %X: Unable to get network disk information.\n"},
    {140, u"Error %X: Unable to disconnect drive %s; network disk not found.\n"},
    {141, u"Error %X: The disk is off line: it is a storage unit of a pool, or a virtual disk or snapshot whose "
          u"pool is not bound or that has no drive letter. Serve a virtual disk or snapshot of a bound pool by its "
          u"drive letter.\n"},
    {1056, u"Error %X: Internal mount error.\n"},
    {1062, u"Error %X: Insufficient system resources to complete the operation.\n"},
    {1063, u"Error %X: Unable to bring network disk \\\\%s\\%s online.\n"},
    {1064, u"Error %X: No such network disk \\\\%s\\%s\n"},
    {1076, u"Error %X: Unable to map requested drive %s to \\\\%s\\%s.\nDrive letter is not available on all cluster "
           u"members.\n"},
    {1077, u"Error %X: Could not find network disk \\\\%s\\%s\n"},
    {1082, u"Error %X: Could not find network disk \\\\%s\\%s\n%s does not serve a network disk of that name.\n"},
    {1083, u"Error %X: Could not find network disk \\\\%s\\%s\nNo computer named %s answered, or it does not serve a "
           u"network disk of that name.\n"},
    {1084, u"\nDrive %s is not connected to a network disk.\n"},
    {1085, u"\nThis computer is not connected to network disk \\\\%s\\%s.\n"},

    // Served disks.
    {511, u"\nThis computer is configured to serve %d network disk:\n\n"},
    {518, u"\nThis computer is configured to serve %d network disks:\n\n"},
    {512, u"Network disk                           Disk number   Client"},
    {513, u"-----------------------------------------------------------------------"},
    {514, u"\nNetwork disk:      %-s\n"},
    {515, u"Client:            %-s\n"},
    {516, u"Disk number:       %-d\n"},
    {517, u"Cluster resource:  %-s\n"},
    {519, u"Read operations:   %-d\n"},
    {520, u"Bytes read:        "},
    {521, u"Write operations:  %-d\n"},
    {522, u"Bytes written:     "},
    {523, u"\nThis computer is not serving any network disks.\n\n"},
    {525, u"\nThis cluster is configured to serve %d network disk:\n\n"},
    {526, u"Yes"},
    {527, u"No"},
    {529, u"\nThis cluster is not serving any network disks.\n\n"},
    {530, u"\nThis cluster is configured to serve %d network disks:\n\n"},
    {531, u"Disk number:       Offline or unknown\n"},
    {532, u"%-39s%-14d%-16s\n"},
    {533, u"\nThe specified network disk is not being served by this computer.\n"},
    {534, u"%-39s     Unknown  %-16s\n"},
    {535, u"\nThe specified network disk is not being served by this cluster.\n"},
    {1065, u"Owner:             %-s\n"},

    // Registered clients.
    {500, u"\nClients registered to connect to network disks served by this computer:  \n\n"},
    {501, u" (all)\n"},
    {502, u" %s\n"},
    {503, u"Warning: All clients are now registered to connect to the network disks served by this computer.\n"},
    {504, u"\nClients registered to connect to network disks served by this cluster:\n\n"},
    {506, u"\nWarning: The lists of registered clients differ on one or more cluster members.\n"},
    {507, u"\nClients registered to connect to network disks owned by member %s:  \n\n"},
    {508, u" (none)\n"},
    {509, u"Warning: No client is now registered to connect to the network disks served by this computer.\n"},
    {1066, u"The following errors occurred on cluster member %s:\n"},

    // Connected disks.
    {524, u"Drive:             %s\n"},
    {600, u"\nThis computer is configured to connect to %d network disk:\n\n"},
    {601, u"Network disk                      Status         Disk  Drives\n"
          u"------------------------------------------------------------------"},
    {602, u"%-34s%-15s%-6d%-s\n"},
    {604, u"\nThis computer is not configured to connect to any network disks.\n\n"},
    {605, u"\nThis computer is configured to connect to %d network disks:\n\n"},
    {607, u"\nThis cluster is configured to connect to %d network disk:\n\n"},
    {608, u"\nThis cluster is not configured to connect to any network disks.\n\n"},
    {609, u"\nThis cluster is configured to connect to %d network disks:\n\n"},
    {610, u"%-34s%-15s\n"},
    {1067, u"Connecting"},
    {1068, u"Connected"},
    {1069, u"Disconnecting"},
    {1070, u"Disconnected"},
    {1071, u"Reconnecting"},
    {1072, u"Offline"},
    {1073, u"Online (Disconnected)"},
    {1074, u"Status:            %-s\n"},
    {1075, u"Network disk \\\\%s\\%s connected to drive %c.\n"},
    {1078, u"Network disk \\\\%s\\%s connected as disk %d (no drive letter assigned).\n"},
    {1079, u"Failed"},

    // Drive letters.
    {1051, u"Unable to obtain the list of available disk drives."},
    {1053, u"Unable to list available drive letters."},
    {1054, u"\nAvailable drive letters: %s\n\n"},
};
// The count is derived from the array, so adding or removing an entry needs no second edit. It has
// to be computed where the initializer is visible, because sizeof needs the complete array type
// and a declaration with empty brackets does not give it. Both names are const at namespace scope,
// which means internal linkage unless an earlier declaration marks them extern.
const std::size_t kNetDiskTextCount = sizeof(kNetDiskTexts) / sizeof(kNetDiskTexts[0]);

// Adjacent literals join into one string, so each line needs its own \n and there is no comma
// between them. Each doubled backslash prints as one: \\\\server\\disk is 16 characters here but
// 13 on screen, so the description columns look shifted in the source where a path occurs. The USE
// lines mirror the handlers: Connect takes a drive letter or * followed by a path, while showing
// and disconnecting take a letter or a path. The text has no id and stands outside the table, so a
// changed command form has to be edited here by hand.
const WCHAR kUsage[] =
    u"\nNetDiskCmd [node] command [arguments]\n\n"
    u"  SERVE                          lists the network disks this computer or cluster serves\n"
    u"  SERVE name                     shows one served network disk\n"
    u"  SERVE name /DISK:n             serves disk n under the network disk name\n"
    u"  SERVE name drive               serves the disk of the drive letter\n"
    u"  SERVE name /DELETE             stops serving the network disk\n"
    u"  REGISTER                       lists the client computers registered to connect\n"
    u"  REGISTER client [/DELETE]      registers a client computer, or removes it (* is every\n"
    u"                                 client computer)\n"
    u"  USE                            lists the network disks this computer connects to\n"
    u"  USE drive | \\\\server\\disk       shows one connected network disk\n"
    u"  USE drive | * \\\\server\\disk    connects a network disk (* takes any drive letter)\n"
    u"  USE drive | \\\\server\\disk /DELETE  disconnects a network disk\n"
    u"  DRIVES [/CLUSTER]              lists the free drive letters\n"
    u"  HELP, /?                       shows this text\n\n"
    u"At the prompt (no arguments): MANAGE [node] [/LOCAL], EXIT, QUIT.\n\n";

}  // namespace zhk::netdiskcmd
