// The management service's end-to-end tests: a node of zhk-node with the snapshot-disk driver and
// VYRMGRS, this process a program of the node that calls the service over its interface.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kernel/diskio.h"
#include "qlapi/qlapi.h"
#include "ql_status.h"
#include "registry/store.h"
#include "service/namespace.h"
#include "service/tests/service_client.h"
#include "tests/e2e/node_fixture.h"
#include "win32/device.h"
#include "win32/registry.h"
#include "win32/services.h"
#include "win32/volume.h"

namespace zhk::e2e {

using namespace std::chrono_literals;
using namespace zhk::vyrmgrs;
using zhk::vyrmgrs::testing::CallService;
using zhk::vyrmgrs::testing::ServiceState;

// Operation 0 on this node's service: its answer, and whether it said this node is a cluster member.
inline ULONG CallOperation0(LONG* member = nullptr) {
  LONG answer = -1;
  ULONG status = CallService([&](handle_t b) { return RpcVyrIsClusterMember(b, &answer); });
  if (member) *member = answer;
  return status;
}

// The names the driver lists (pools, or a pool's disks and snapshots), read by this process.
inline std::vector<std::u16string> DriverNames(const WCHAR* pool, ULONG type) {
  _qlresourcename names[16];
  ULONG bytes = sizeof names, count = 0;
  std::vector<std::u16string> out;
  if (QlListResource(pool, type, names, &bytes, &count) != 0) return out;
  for (ULONG i = 0; i < count; ++i) out.push_back(names[i].Name);
  std::sort(out.begin(), out.end());
  return out;
}

// The name-space record `name` should hold: zero-filled, then its fields.
inline NamespaceRecord Expected(ULONG type, std::u16string_view pool, WCHAR letter = 0) {
  NamespaceRecord r{};
  r.Type = type;
  r.State = kStateReady;
  std::copy(pool.begin(), pool.end(), r.PoolName);
  r.DriveLetter = letter;
  return r;
}

// Whether `name`'s value is exactly `expected`, byte by byte.
inline ::testing::AssertionResult RecordIs(const WCHAR* name, const NamespaceRecord& expected) {
  NamespaceRecord r{};
  DWORD size = 0;
  DWORD e = ReadNamespaceEntry(name, &r, sizeof r, &size);
  if (e != ERROR_SUCCESS || size != sizeof r) return ::testing::AssertionFailure() << "read " << e << ", " << size;
  if (std::memcmp(&r, &expected, sizeof r) != 0) {
    return ::testing::AssertionFailure() << "type " << r.Type << " state " << r.State << " pool "
                                         << ToUtf8(r.PoolName) << " letter " << int(r.DriveLetter);
  }
  return ::testing::AssertionSuccess();
}

inline bool HasEntry(const WCHAR* name) {
  NamespaceRecord r{};
  DWORD size = 0;
  return ReadNamespaceEntry(name, &r, sizeof r, &size) != ERROR_FILE_NOT_FOUND;
}

// What a unit's name-space record says its reservation is for: "none" (no record), "on purpose" or
// "held for 'POOL'".
inline std::u16string HeldFor(const storageinfo& unit) {
  NamespaceRecord r{};
  DWORD size = 0;
  if (ReadNamespaceEntry(UnitEntryName(unit.gsiUnitId).c_str(), &r, sizeof r, &size) != ERROR_SUCCESS) return u"none";
  return r.Held == kHeldForPool ? u"held for '" + std::u16string(r.PoolName) + u"'" : std::u16string(u"on purpose");
}

// The volume of drive `letter` (a partition), read back through its device into the file `path`.
inline bool SaveVolume(WCHAR letter, const std::string& path) {
  const WCHAR name[] = {u'\\', u'\\', u'.', u'\\', letter, u':', 0};
  HANDLE volume = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (volume == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "open: " << GetLastError();
    return false;
  }
  PARTITION_INFORMATION partition{};
  DWORD returned = 0;
  if (!DeviceIoControl(volume, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &partition, sizeof partition, &returned,
                       nullptr)) {
    ADD_FAILURE() << "partition information: " << GetLastError();
    CloseHandle(volume);
    return false;
  }
  const size_t bytes = size_t(partition.PartitionLength.QuadPart);
  std::vector<char> data(bytes);
  bool ok = true;
  constexpr size_t kChunk = 1 << 20;
  for (size_t at = 0; ok && at < bytes; at += kChunk) {
    DWORD n = DWORD(std::min(kChunk, bytes - at)), got = 0;
    ok = ReadFile(volume, data.data() + at, n, &got, nullptr) && got == n;
    if (!ok) ADD_FAILURE() << "read at " << at << ": " << GetLastError() << ", " << got;
  }
  CloseHandle(volume);
  std::ofstream(path, std::ios::binary).write(data.data(), std::streamsize(bytes));
  return ok;
}

// The file `image` written onto the volume of `drive` ("X:"), locked and dismounted while it is written.
inline void WriteVolume(const char16_t* drive, const std::string& image) {
  std::ifstream in(image, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  win32::Volume volume;
  ASSERT_EQ(volume.Open(drive, true), 0u);
  ASSERT_EQ(volume.LockAndDismount(), 0u);
  constexpr size_t kChunk = 1 << 20;
  for (size_t at = 0; at < data.size(); at += kChunk) {
    DWORD n = DWORD(std::min(kChunk, data.size() - at));
    ASSERT_EQ(volume.Write(at, data.data() + at, n), 0u) << at;
  }
  ASSERT_EQ(volume.Flush(), 0u);
}

inline std::vector<ULONG> AvailableUnits() {
  storageinfo units[8] = {};
  ULONG bytes = sizeof units, count = 0;
  std::vector<ULONG> numbers;
  if (QlGetAvailableStorageUnits(units, &bytes, &count) != 0) return numbers;
  for (ULONG i = 0; i < count; ++i) numbers.push_back(units[i].gsiUnitNumber);
  return numbers;
}

inline bool Has(const std::vector<ULONG>& v, ULONG n) { return std::find(v.begin(), v.end(), n) != v.end(); }

// What an operation may change on the node: every name-space value, the driver's pools, Pool1's disks
// and snapshots, the units it offers, and the node's drive letters.
struct NodeState {
  std::map<std::u16string, std::vector<BYTE>> entries;
  std::vector<std::u16string> pools, disks;
  std::vector<ULONG> available;
  DWORD drives = 0;
  bool operator==(const NodeState&) const = default;
};

inline NodeState ReadNodeState() {
  NodeState state;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kNamespacePath, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
    for (DWORD i = 0;; ++i) {
      WCHAR name[261];
      DWORD cch = 261, type = 0, size = 512;
      std::vector<BYTE> data(size);
      if (RegEnumValueW(key, i, name, &cch, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) break;
      data.resize(size);
      state.entries[name] = data;
    }
    RegCloseKey(key);
  }
  state.pools = DriverNames(nullptr, QL_LIST_POOLS);
  state.disks = DriverNames(u"Pool1", QL_LIST_POOL_DISKS);
  state.available = AvailableUnits();
  state.drives = GetLogicalDrives();
  return state;
}

class VyrmgrsNode : public NodeTest {
 protected:
  void SetUp() override {
    NodeTest::SetUp();
    std::filesystem::create_directory(base_ + "/modules");
    // This node has no cluster software; its module folder holds the format library.
    std::filesystem::create_symlink(ZHK_FMIFS_MODULE, base_ + "/modules/libfmifs.so");
    setenv("ZHK_MODULE_DIR", (base_ + "/modules").c_str(), 1);
    QlCloseDeviceHandle();
  }
  void TearDown() override {
    QlCloseDeviceHandle();
    registry::SetNodeStore(nullptr);
    store_.reset();
    unsetenv("ZHK_MODULE_DIR");
    NodeTest::TearDown();
  }
  // This process is a program of this test's node.
  void UseNodeStore() {
    store_ = registry::Store::Open(root_ + "/registry.db");
    ASSERT_NE(store_, nullptr);
    registry::SetNodeStore(store_.get());
  }
  std::unique_ptr<registry::Store> store_;
  // A node with the snapshot-disk driver and three disks (8, 16, 16 MB), the service installed and
  // running, this process a program of the node.
  void StartWithService(const std::string& admin_group = "") {
  CreateAndStart({"8M", "16M", "16M"}, [](registry::Store& store) {
    AddService(store, u"QlDriver", 1, 1, ZHK_QLDRIVER_MODULE);
  }, admin_group);
  UseNodeStore();
  ASSERT_EQ(RunProgram(ZHK_VYRMGRS_PROGRAM, {"/SERVICE"}), 0);
  Restart();
  ASSERT_TRUE(WaitFor([] { return ServiceState() == SERVICE_RUNNING; }, 30s));
  }
  // Disks 1 and 2 (16 MB each) get GUIDs and are reserved through the service, ready for a pool.
  void ReserveUnits(storageinfo (&units)[2]) {
    for (ULONG i = 0; i < 2; ++i) {
      units[i] = {1, CreateGuid(), i + 1, 1, 0, QL_CAPACITY_MB, 16};
      ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlWriteGuidOnDisk(b, units[i].gsiUnitId, LONG(i + 1)); }),
                0u);
      ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlReserveStorageUnit(b, &units[i]); }), 0u);
    }
  }
  void Restart() {
    QlCloseDeviceHandle();
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"stop", "--root", root_}), 0);
    ASSERT_EQ(RunProgram(ZHK_NODE_PROGRAM, {"start", "--root", root_}), 0);
  }
};

}  // namespace zhk::e2e
