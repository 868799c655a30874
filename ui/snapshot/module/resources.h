// The snapshot console's resources: string ids, bitmaps and the icon. RegisterSnapinResources puts them
// (and the error dialog's) into the resource module once per process.
#pragma once

#include <initializer_list>
#include <string>

#include "base/types.h"
#include "ui/win/app.h"
#include "ui/win/winuser.h"

namespace zhk::snapshot {

enum SnapinString : UINT {
  IDS_SNAPIN_DESCRIPTION = 105,  // "Use the Vovadere Roruvez to manage pools, virtual disks, and snapshots."
  IDS_SNAPIN_PROVIDER = 106,
  IDS_SNAPIN_VERSION = 107,
  IDS_TYPE_POOL = 112,
  IDS_TYPE_VIRTUAL_DISK = 113,
  IDS_TYPE_SNAPSHOT = 115,
  IDS_DELETE_CAPTION = 121,
  IDS_DELETE_QUESTION = 122,
  IDS_ROOT_PREFIX = 128,  // "Vovadere Roruvez on "
  IDS_TYPE_ROOT = 129,
  IDS_UNIT_LOCAL = 130,
  IDS_UNIT_SHARED = 131,
  IDS_UNIT_NETWORK = 132,
  IDS_LOCAL_MACHINE = 134,
  IDS_ERROR_CAPTION = 151,
  IDS_SIZE_MB = 155,       // "%1!lu! MB"
  IDS_DRIVE_SUFFIX = 157,  // " (%1!s!)"
  IDS_OBJECT_INFO_FAILED = 173,
  IDS_LIST_FAILED = 177,
  IDS_CONNECT_NODE_FAILED = 218,
  IDS_WARNING_CAPTION = 224,
  IDS_CLUSTER_MEMBER = 225,
  IDS_LOCAL_CLUSTER = 226,
  IDS_CONNECT_LOCAL_FAILED = 228,
  IDS_CAPACITY_KB = 233,
  IDS_CAPACITY_MB = 234,
  IDS_CAPACITY_GB = 235,
  IDS_CAPACITY_TB = 236,
  IDS_NO_CLUSTER_TOOLS = 238,
  // The result pane, menus and commands.
  IDS_UNIT_PREFIX = 116,           // "Disk "
  IDS_NO_UNIT_SELECTED = 118,
  IDS_COLUMN_UNIT = 123,
  IDS_COLUMN_UNIT_CAPACITY = 124,
  IDS_COLUMN_UNIT_TYPE = 125,
  IDS_COLUMN_NAME = 142,
  IDS_COLUMN_TYPE = 143,
  IDS_COLUMN_CAPACITY = 144,
  IDS_COLUMN_DELSPACE = 145,
  IDS_COLUMN_REMOVABLE = 146,
  IDS_COLUMN_CREATED = 147,
  IDS_COLUMN_FAMILY = 148,
  IDS_COLUMN_FREE = 149,
  IDS_SELECT_COMPUTER_TITLE = 150,
  IDS_INVALID_COMPUTER = 152,
  IDS_SEGMENT_KB = 165,            // "%1!lu! KB"
  IDS_NO_UNITS_AVAILABLE = 166,
  IDS_DRIVES_FAILED = 170,
  IDS_UNMAP_FAILED = 171,
  IDS_STATISTICS_FAILED = 174,
  IDS_DELETE_POOL_FAILED = 178,
  IDS_DELETE_DISK_FAILED = 179,
  IDS_FORMAT_FAILED = 181,
  IDS_FORMAT_QUESTION = 182,
  IDS_FORMAT_CAPTION = 183,
  IDS_NEW_VIRTUAL_DISK_WIZARD = 186,
  IDS_DELETE_DISK_WARNING = 195,
  IDS_DELETE_WARNING_CAPTION = 196,
  IDS_NEW_POOL_WIZARD = 198,
  IDS_NEW_SNAPSHOT_WIZARD = 200,
  IDS_DELETE_SNAPSHOT_WARNING = 211,
  IDS_AN_ERROR_OCCURRED = 213,
  IDS_ADD_UNITS_CAPTION = 215,
  IDS_UNITS_ADDED = 216,
  IDS_ADD_UNITS_FAILED = 217,
  IDS_LOCAL_MACHINE_UPPER = 221,   // "LOCAL MACHINE"
  IDS_COLUMN_OWNER = 230,
  IDS_DISK_NUMBER = 231,           // "%1!d!"
  IDS_NO_DRIVE = 232,              // "(none)"
  IDS_UNMAP_CAPTION = 239,
  IDS_UNMAP_QUESTION = 240,
  IDS_SCHEDULES_NOT_REMOVED = 274,
};

// Bitmaps: the scope image strip (fourteen 16 by 16 pictures; 0-7 are the closed and open pictures of
// root, pool, virtual disk and snapshot), the static folder's small and large pictures. The icon.
constexpr int IDB_SCOPE_IMAGES = 232;
constexpr int IDB_FOLDER_SMALL = 233;
constexpr int IDB_FOLDER_LARGE = 246;
constexpr int IDI_SNAPIN = 212;
// The toolbar's five pictures; the result pane's 32 by 32 pictures; the pages' icons.
constexpr int IDB_TOOLBAR = 231;
constexpr int IDB_LARGE_IMAGES = 244;
constexpr int IDI_POOL = 251;
constexpr int IDI_VIRTUAL_DISK = 252;
constexpr int IDI_SNAPSHOT = 253;
// Pictures of the strip for storage units: local, shared, network.
constexpr int kLocalUnitImage = 8;
constexpr int kSharedUnitImage = 10;
constexpr int kNetworkUnitImage = 12;
constexpr int kScopeImageCount = 14;
// The transparent colours of the strip and of the folder pictures.
constexpr COLORREF kScopeMaskColour = 0x00008080;   // RGB(128, 128, 0)
constexpr COLORREF kFolderMaskColour = 0x00808000;  // RGB(0, 128, 128)

void RegisterSnapinResources();
// The resources are in the process's tables, which then hold texts of this module: the module stays
// loaded from then on.
bool SnapinResourcesRegistered();

// String `id` of the console (empty when it has none).
std::u16string LoadConsoleString(UINT id);
// String `id` formatted with FormatMessage inserts.
std::u16string FormatConsoleString(UINT id, std::initializer_list<std::u16string> texts);
std::u16string FormatConsoleNumber(UINT id, ULONG value);

}  // namespace zhk::snapshot
