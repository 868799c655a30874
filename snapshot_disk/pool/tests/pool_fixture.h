// The pool layer's test fixture: a pool device over image-backed units (stand-in unit filters),
// management requests carrying contexts of the fixture's own, the completions of the management
// operations handed down as recording doubles, and a stand-in for the pool-bind thread that runs the
// transfers deferred while a pool is bound. The map engine's pool-level entries are a double that
// reports at once (with a status a test may set), unless a test of the layers above hands down the
// engine's own (MapEntries).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ql_mgmt.h"
#include "kernel/disk.h"
#include "snapshot_disk/blockio/shop.h"
#include "snapshot_disk/core/lock.h"
#include "snapshot_disk/core/status_map.h"
#include "snapshot_disk/core/tests/device_fixture.h"
#include "snapshot_disk/pool/pool.h"
#include "snapshot_disk/txn/region.h"

namespace pooltest {

// ---- Doubles ----------------------------------------------------------------------------------------------

struct PoolDoubles {
  std::mutex mu;
  bool done = false;
  ULONG bind_status = 0xFFFFFFFF;   // the bind completion's status
  ULONG mgmt_success = 0xFFFFFFFF;  // the operation completion's success flag
  std::vector<std::string> map_unit_faults;  // what the map engine would find wrong in its views
  // The map-engine double: the status its entries report (0: success).
  ULONG map_new_status = 0;
  ULONG map_add_status = 0;
  ULONG map_bind_status = 0;
};
PoolDoubles& D();

// The completions of the management operations as the pool layer calls them: recorded in D().
void RecordBindCompletion(PIRP irp, PDEVICE_OBJECT pool_device, ULONG status);
void RecordOperationCompletion(PIRP irp, PDEVICE_OBJECT device, ULONG unused1, ULONG unused2, ULONG success);
// The map-engine double's entries.
extern const PoolMapEntries kMapEngineDouble;

// Hands a pool operation's context the device list of `units`: on each, the data follows the
// `metadata` sectors (and one more) of its `unit_sectors`.
void GiveDeviceList(QLNT* context, const std::vector<QlUnitFilterExtension*>& units, ULONG metadata,
                    ULONG unit_sectors);

// What the map engine relies on in a pool the pool layer has bound: a complete view (MapUnit) of
// every member, named by its unit number, with the member's free map when the engine opened the
// maps (`free_maps`). Faults are recorded.
inline void CheckMapViews(const char* call, QLCB* pcb, bool free_maps) {
  std::vector<std::string> faults;
  auto fault = [&](ULONG unit, const std::string& what) {
    faults.push_back(std::string(call) + ": unit " + std::to_string(unit) + ": " + what);
  };
  if (pcb->TxQueue.Flink != &pcb->TxQueue || pcb->TxQueue.Blink != &pcb->TxQueue) {
    fault(0, "transactions left pending");
  }
  ULONG members = 0, views = 0;
  for (MapUnit* u : pcb->MapUnits) views += u != nullptr ? 1 : 0;
  for (QLMB* m = poolFirstMember(pcb); m != nullptr; m = poolNextMember(pcb, m)) {
    ++members;
    const ULONG n = m->UnitNumber;
    const MapUnit& u = m->Map;
    if (n < 1 || n > MAP_MAX_UNITS || pcb->MapUnits[n] != &u) fault(n, "not named by MapUnits");
    if (u.UnitNumber != n || u.Device != m->Unit || m->Unit == nullptr) fault(n, "number or device");
    if (u.SegMapBitmap != m->SegMapBitmap || u.SegMapBitmap == nullptr) fault(n, "segment-map bitmap");
    if (u.FreeMap != &m->FreeMapRoot || u.FreedFrames != &m->FreedFrames ||
        u.FreeFrames != &m->FreeDataSegments || (free_maps && m->FreeMapRoot == nullptr)) {
      fault(n, "free space");
    }
    const QL_AREA* areas[2] = {&m->AreaA, &m->AreaB};
    for (ULONG i = 0; i < 2; ++i) {
      if (u.SegMapStart[i] != areas[i]->SegMap || u.NameTableStart[i] != areas[i]->NameTable ||
          u.FamilyTableStart[i] != areas[i]->FamilyTable || areas[i]->SegMap == 0) {
        fault(n, "region starts of area " + std::to_string(i));
      }
    }
    // A member laid out by a creation or an add has its segment-map region size in the QLMB; the
    // view takes it at the next bind.
    if (std::string(call) == "bind" && (u.SegMapSectors != m->SegMapSectors || u.SegMapSectors == 0))
      fault(n, "segment-map region size");
    if (u.NamFamBuffer != nullptr) fault(n, "name and family buffer left");
  }
  if (views != members) faults.push_back(std::string(call) + ": views of units that are no members");
  std::lock_guard<std::mutex> lock(D().mu);
  for (std::string& f : faults) D().map_unit_faults.push_back(std::move(f));
}


constexpr ULONG kSegment = 16;
constexpr ULONGLONG kUnitBytes = 8ull << 20;
constexpr ULONG kUnitSectors = ULONG(kUnitBytes / 512);

inline GUID UnitGuid(ULONG i) {
  GUID g{};
  std::memset(&g, int(0xA0 + i), sizeof g);
  return g;
}
inline const UCHAR kPoolGuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// ---- A reader of the unit images, written from the formats alone -------------------------------------------

inline std::vector<UCHAR> ReadSectors(const std::string& path, ULONG first, ULONG count) {
  std::vector<UCHAR> out(size_t(count) * 512);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(pread(fd, out.data(), out.size(), off_t(first) * 512), ssize_t(out.size()));
  close(fd);
  return out;
}
inline void WriteSectors(const std::string& path, ULONG first, const std::vector<UCHAR>& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), off_t(first) * 512), ssize_t(data.size()));
  close(fd);
}
inline uint32_t W(const std::vector<UCHAR>& b, size_t word) {
  return uint32_t(b[4 * word]) | uint32_t(b[4 * word + 1]) << 8 | uint32_t(b[4 * word + 2]) << 16 |
         uint32_t(b[4 * word + 3]) << 24;
}
inline void SetW(std::vector<UCHAR>& b, size_t byte, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[byte + i] = UCHAR(v >> (8 * i));
}

class PoolTest : public devtest::DeviceTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The map engine's pool-level entries the pool layer is given: the double, by default.
  virtual const PoolMapEntries* MapEntries() { return &kMapEngineDouble; }

  // Starts `count` disks of `unit_bytes` (their image paths in *paths), each a reserved unit
  // (units[0] to units[count - 1]), and makes the offline pool device `name` (*pool), whose stack
  // is deep enough for the units.
  void StartPoolUnits(ULONG count, ULONGLONG unit_bytes, const char* name, std::vector<std::string>* paths,
                      QlUnitFilterExtension** units, QlPoolExtension** pool);
  // Runs the transfers that completed while their pool was being bound, as the pool-bind thread
  // does; answers how many it ran.
  size_t RunDeferred();
  // Runs the pool-bind thread's part until the operation reports.
  void Wait();

  // A management request on the pool device with a context of the fixture (and the device list of
  // `disks`); FreeIrp releases both.
  PIRP NewIrp(QlMgmtRequest* request, const std::vector<ULONG>& disks);
  // Attaches a context of the fixture to `irp`, as the front end does for a management operation on
  // the two devices; FreeIrp releases it.
  static QLNT* AttachContext(PIRP irp, PDEVICE_OBJECT device1, PDEVICE_OBJECT device2, PVOID request);
  void FreeIrp(PIRP irp);
  QlMgmtRequest Request(ULONG op, const std::vector<ULONG>& disks, ULONG flags = 0);
  // Creation (6) or bind (19) of the units on `disks`: the pool layer's status.
  ULONG Bind(ULONG op, const std::vector<ULONG>& disks, ULONG flags = 0, ULONG fail_nth = 0);
  // Add (1): the success flag and the request's status word.
  std::pair<ULONG, ULONG> Add(const std::vector<ULONG>& disks);
  // Unbind (20): the success flag.
  ULONG Unbind();
  // Whole homeblock and membership doublets of one area of a unit: 4 sectors.
  std::vector<UCHAR> AreaBytes(ULONG disk, ULONG area) {
    return ReadSectors(paths_[disk], area == 0 ? 1 : metadata_ / 2 + 1, 4);
  }
  // An add of unit 2 to the pool `pcb` of `total` segments on units 0 and 1 answered `status` and
  // left the pool as it was: its members, their flags and space, the configuration lock free.
  void ExpectAddRefused(std::pair<ULONG, ULONG> answer, ULONG status, QLCB* pcb, ULONG total);
  // Nothing of the pool layer is left: no control block, no resource, units no members.
  void ExpectNothingLeft();

  std::vector<std::string> paths_;
  QlUnitFilterExtension* units_[3] = {};
  QlPoolExtension* pool_ = nullptr;
  ULONG metadata_ = 0;
  bool engine_maps_ = false;  // the real engine opens the maps (MapEntries)
};

}  // namespace pooltest
