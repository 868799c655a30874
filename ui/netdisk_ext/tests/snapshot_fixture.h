// A primary snap-in standing in for the snapshot console in the extension's tests: a root with one scope
// item per configured virtual disk or snapshot, of the snapshot console's node types, whose data objects
// hand out the export block (include/snapshot_console.h). On Initialize it makes its own management
// object, connects it to the configured node and puts it in the process's interface table, as the
// snapshot console does.
#pragma once

#include <string>
#include <vector>

#include "base/guid.h"
#include "snapshot_console.h"

namespace zhk::netdisk_ext::testing {

inline constexpr CLSID CLSID_SnapshotFixture = {0x8C41E7A2, 0x3B19, 0x4D6F, {0xA5, 0x2E, 0x71, 0x0C, 0x9D, 0x44, 0xE8, 0xF1}};

struct FixtureItem {
  std::u16string display;                  // the scope item's name
  SnapshotNodeType type = kVirtualDiskNodeType;
  bool has_export = true;                  // the data object gives the export block
  enum Object { kConsoleObject, kNoObject, kForgedHandle } object = kConsoleObject;
  ULONG cluster_flag = 0;
  ULONG unit = 0;
  WCHAR letter = 0;
  std::u16string name;                     // the export's object name (33 characters written as given)
  std::u16string owner;
};

struct FixtureConfig {
  std::u16string node;                     // the node the console's object connects to (empty: local)
  std::vector<FixtureItem> items;
  std::vector<std::string> log;            // what the extension's data objects were asked
};

}  // namespace zhk::netdisk_ext::testing

// Exported by the fixture module: its configuration, read when the snap-in is added.
using SnapshotFixtureConfigFunction = zhk::netdisk_ext::testing::FixtureConfig* (*)();
