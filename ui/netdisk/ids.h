// The network-disk console's fixed identities (class ids, node types) and resource ids.
#pragma once

#include "base/types.h"
#include "com/interfaces.h"

namespace zhk::netdisk {

// The snap-in (CComponentData) and its About object.
inline constexpr CLSID CLSID_KeloMgr = {0x366D818B, 0x9DCC, 0x4446, {0x88, 0xD0, 0xF8, 0x84, 0x4D, 0x8B, 0xFB, 0x5C}};
inline constexpr CLSID CLSID_KeloMgrAbout = {0xE39D914C, 0xEA61, 0x474F, {0xBD, 0x78, 0xF1, 0x53, 0xD9, 0xF6, 0x47, 0x17}};

// What an item of the console is.
enum NetDiskNodeKind : ULONG {
  kRootNode = 0,
  kServedDisk = 1,
  kConnectedDisk = 2,
  kConnectedFolder = 3,
  kServedFolder = 4,
  kUnsetNode = 5,
};

// The node type of each kind 0-4.
inline constexpr GUID kNodeTypes[5] = {
    {0xA8D04E83, 0xE1E7, 0x41FB, {0x92, 0x15, 0xEA, 0xFA, 0x07, 0xF4, 0xB3, 0x56}},  // root
    {0x34782CD2, 0x5ABB, 0x40CA, {0xA2, 0xB4, 0x98, 0xC2, 0xBC, 0x64, 0xCF, 0xC3}},  // served disk
    {0x6A6E1122, 0x3243, 0x4FF3, {0x8F, 0x99, 0x59, 0x24, 0xE9, 0x39, 0xBD, 0xA4}},  // connected disk
    {0x49165261, 0x3B74, 0x407D, {0xB6, 0xD5, 0xB4, 0x67, 0xF7, 0xEA, 0xD3, 0x50}},  // connected-disks folder
    {0x7EF189DA, 0x73F7, 0x47F3, {0xB8, 0x1A, 0x08, 0x97, 0xF4, 0x41, 0xF1, 0x39}},  // served-disks folder
};

// ---- resources ----
constexpr UINT IDS_DESCRIPTION = 102;
constexpr UINT IDS_PROVIDER = 103;
constexpr UINT IDS_VERSION = 104;
constexpr UINT IDS_DISK_NUMBER = 114;        // "Disk %1!d!"
constexpr UINT IDS_SELECT_COMPUTER = 119;
constexpr UINT IDS_OUT_OF_MEMORY = 121;
constexpr UINT IDS_ERROR = 122;
constexpr UINT IDS_WARNING = 123;
constexpr UINT IDS_NETWORK_DISK = 126;
constexpr UINT IDS_MENU_NEW_DISK = 131;
constexpr UINT IDS_MENU_NEW_DISK_STATUS = 132;
constexpr UINT IDS_NEW_DISK_WIZARD = 133;
constexpr UINT IDS_ROOT_NAME = 134;
constexpr UINT IDS_ROOT_TYPE = 135;
constexpr UINT IDS_ROOT_ON = 138;            // "... on %1"
constexpr UINT IDS_ROOT_LOCAL_MACHINE = 139;
constexpr UINT IDS_INVALID_COMPUTER = 140;
constexpr UINT IDS_QUALIFIED_DISK = 172;     // "\\%1\%2"
constexpr UINT IDS_MENU_CONNECT = 176;
constexpr UINT IDS_MENU_CONNECT_STATUS = 177;
constexpr UINT IDS_CONNECTED_FOLDER = 178;
constexpr UINT IDS_CONNECTED_FOLDER_TYPE = 179;
constexpr UINT IDS_SERVED_FOLDER = 184;
constexpr UINT IDS_SERVED_FOLDER_TYPE = 185;
constexpr UINT IDS_CANNOT_CONNECT = 204;     // "Unable to connect to node %1."
constexpr UINT IDS_CODE = 206;               // "%1!x!"
constexpr UINT IDS_CONNECTION_WIZARD = 207;
constexpr UINT IDS_ROOT_LOCAL_CLUSTER = 209;
constexpr UINT IDS_CLUSTER_MEMBER = 210;
constexpr UINT IDS_UNKNOWN = 235;
constexpr UINT IDS_NO_CLUSTER_TOOLS = 245;
// The result pane.
constexpr UINT IDS_COLUMN_NAME = 128;
constexpr UINT IDS_COLUMN_DISK = 129;
constexpr UINT IDS_COLUMN_CLIENT = 130;
constexpr UINT IDS_COLUMN_TYPE = 174;
constexpr UINT IDS_COLUMN_DRIVE_LETTER = 175;
constexpr UINT IDS_COLUMN_OWNER = 239;
constexpr UINT IDS_ERROR_SERVED_LIST = 230;
constexpr UINT IDS_ERROR_CONNECTED_LIST = 231;
constexpr UINT IDS_ERROR_SERVED_MEMBER = 232;     // "... on cluster member '%1'."
constexpr UINT IDS_ERROR_CONNECTED_MEMBER = 233;  // "... on cluster member '%1'."
// The disk commands.
constexpr UINT IDS_MENU_STOP_SERVING = 166;
constexpr UINT IDS_MENU_STOP_SERVING_STATUS = 167;
constexpr UINT IDS_ASK_STOP = 127;          // "... stop serving network disk '%1'?"
constexpr UINT IDS_DISK_IN_USE = 120;       // "... is currently being used by client %2. ..."
constexpr UINT IDS_DISK_NOT_FOUND = 241;    // "Network disk %1 cannot be found. ..."
constexpr UINT IDS_ASK_DISCONNECT = 195;    // "... delete the connection to '%1'?"
constexpr UINT IDS_DISCONNECT_FAILED = 234; // "Could not disconnect from network disk \\%1\%2."
constexpr UINT IDS_STOP_FAILED = 237;
constexpr UINT IDS_CONFIRMATION = 203;
// The disk pages.
constexpr UINT IDS_BYTES = 18;           // "%1!I64d! bytes"
constexpr UINT IDS_UNIT_MB = 19;
constexpr UINT IDS_UNIT_GB = 20;
constexpr UINT IDS_UNIT_KB = 21;
constexpr UINT IDS_UNIT_TB = 22;
constexpr UINT IDS_STATUS_AVAILABLE = 105;
constexpr UINT IDS_STATUS_CONNECTED = 109;
constexpr UINT IDS_STATUS_CONFIGURED = 110;
constexpr UINT IDS_CLUSTER_RESOURCE = 164;
constexpr UINT IDS_NOT_CLUSTER_RESOURCE = 165;
constexpr UINT IDS_NUMBER = 205;         // "%1!d!"
constexpr UINT IDS_CONNECTION_CONNECTING = 213;
constexpr UINT IDS_CONNECTION_CONNECTED = 214;
constexpr UINT IDS_CONNECTION_DISCONNECTING = 215;
constexpr UINT IDS_CONNECTION_DISCONNECTED = 216;
constexpr UINT IDS_CONNECTION_RECONNECTING = 217;
constexpr UINT IDS_CONNECTION_OFFLINE = 218;
constexpr UINT IDS_CONNECTION_IDLE = 219;  // "Online (Disconnected)"
constexpr UINT IDS_ERROR_DISK_INFORMATION = 236;
constexpr UINT IDS_NONE = 240;
constexpr UINT IDS_CONNECTION_FAILED = 243;
constexpr UINT IDS_STATE_UNKNOWN = 246;
constexpr UINT IDS_STATE_INHERITED = 247;
constexpr UINT IDS_STATE_INITIALIZING = 248;
constexpr UINT IDS_STATE_ONLINE = 249;
constexpr UINT IDS_STATE_OFFLINE = 250;
constexpr UINT IDS_STATE_FAILED = 251;
constexpr UINT IDS_STATE_PENDING = 252;
constexpr UINT IDS_STATE_ONLINE_PENDING = 253;
constexpr UINT IDS_STATE_OFFLINE_PENDING = 254;

constexpr UINT IDD_SELECT_COMPUTER = 105;
constexpr UINT IDD_YES_NO_ALL = 241;
constexpr int IDC_LOCAL_COMPUTER = 102;
constexpr int IDC_ANOTHER_COMPUTER = 103;
constexpr int IDC_COMPUTER_NAME = 104;
constexpr int IDC_BROWSE = 105;
constexpr int IDC_ALLOW_OVERRIDE = 106;
constexpr int IDC_YES_TO_ALL = 354;
constexpr int IDC_QUESTION_ICON = 355;
constexpr int IDC_QUESTION_TEXT = 1021;

constexpr int IDB_SCOPE_IMAGES = 202;
constexpr int IDB_FOLDER_SMALL = 205;
constexpr int IDB_FOLDER_LARGE = 206;
constexpr int IDB_FOLDER_SMALL_OPEN = 207;
constexpr int IDI_SNAPIN = 208;
constexpr int IDB_RESULT_LARGE = 201;  // 12 images of 32 x 32
constexpr int IDB_RESULT_SMALL = 203;  // 12 images of 16 x 16

// Menu commands.
constexpr LONG IDM_NEW_NETWORK_DISK = 100;
constexpr LONG IDM_CONNECT_NETWORK_DISK = 104;

}  // namespace zhk::netdisk
