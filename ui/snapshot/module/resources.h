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
};

// Bitmaps: the scope image strip (fourteen 16 by 16 pictures; 0-7 are the closed and open pictures of
// root, pool, virtual disk and snapshot), the static folder's small and large pictures. The icon.
constexpr int IDB_SCOPE_IMAGES = 232;
constexpr int IDB_FOLDER_SMALL = 233;
constexpr int IDB_FOLDER_LARGE = 246;
constexpr int IDI_SNAPIN = 212;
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
