// The pool layer's test fixture over image-backed units with the real map engine, and the doubles of
// the management completions it waits for (defined in pool_bind_test.cpp).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "front_fixture.h"
#include "kernel/disk.h"
#include "snapshot_disk/pool/pool.h"
#include "snapshot_disk/front/ql_poolops.h"
#include "snapshot_disk/txn/region.h"
#include "snapshot_disk/blockio/shop.h"


namespace pooltest {

using namespace fronttest;

// ---- Doubles ----------------------------------------------------------------------------------------------

struct PoolDoubles {
  std::mutex mu;
  bool done = false;
  ULONG bind_status = 0xFFFFFFFF;   // QlPoolBindComplete
  ULONG mgmt_success = 0xFFFFFFFF;  // QlManagementOperationComplete
  std::vector<std::string> map_unit_faults;  // what the map engine would find wrong in its views
};
PoolDoubles& D();

// What the map engine relies on in a pool the pool layer has bound: a complete view (MapUnit) of
// every member, named by its unit number. Faults are recorded.
inline void CheckMapViews(const char* call, QLCB* pcb) {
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
        u.FreeFrames != &m->FreeDataSegments || m->FreeMapRoot == nullptr) {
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

class PoolTest : public FrontTest {
 protected:
  void SetUp() override {
    FrontTest::SetUp();
    {
      std::lock_guard<std::mutex> lock(D().mu);
      D().map_unit_faults.clear();
    }
    ASSERT_NO_FATAL_FAILURE(StartPoolUnits(3, kUnitBytes, "GOLD", &paths_, units_, &pool_));
    metadata_ = regionMetadataSectors(kUnitSectors, kSegment);
  }
  void TearDown() override {
    zhk::kernel::ClearPoolFailures();
    if (pool_->Pcb != nullptr) {
      EXPECT_EQ(Unbind(), 1u);
    }
    {
      // Every pool handed to the map engine (creation, add, bind) had its views complete.
      std::lock_guard<std::mutex> lock(D().mu);
      EXPECT_EQ(D().map_unit_faults, std::vector<std::string>{});
    }
    FrontTest::TearDown();
  }

  // Runs the pool-bind thread's part (the front end's double only records the deferred transfers)
  // until the operation reports.
  void Wait() {
    bool ok = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const size_t ran = RunPosted();
      {
        std::lock_guard<std::mutex> lock(D().mu);
        if (D().done && ran == 0) {
          ok = true;
          break;
        }
      }
      // Completions that were just run may post more at once: look again without sleeping.
      if (ran == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_TRUE(ok) << "the pool operation did not report";
  }

  PIRP NewIrp(QlMgmtRequest* request, const std::vector<ULONG>& disks) {
    PIRP irp = IoAllocateIrp(4, FALSE);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    irp->AssociatedIrp.SystemBuffer = request;
    QLNT* context = QlSetupIrpContextForManagementOperation(irp, pool_->DeviceObject,
                                                            pool_->DeviceObject, request);
    EXPECT_NE(context, nullptr);
    if (!disks.empty()) {
      std::vector<QlUnitFilterExtension*> units;
      for (ULONG d : disks) units.push_back(units_[d]);
      GiveDeviceList(context, units, metadata_, kUnitSectors);
    }
    std::lock_guard<std::mutex> lock(D().mu);
    D().done = false;
    D().bind_status = D().mgmt_success = 0xFFFFFFFF;
    return irp;
  }
  void FreeIrp(PIRP irp) {
    QLNT* context = QlGetIrpContext(irp);
    EXPECT_EQ(context->TopSlot, nullptr);
    EXPECT_EQ(context->DeviceList, nullptr);
    QlRestoreIrpFileObject(irp, context);
    QlDeallocQLNTAndStartWaiter(context);
    IoFreeIrp(irp);
  }
  QlMgmtRequest Request(ULONG op, const std::vector<ULONG>& disks, ULONG flags = 0) {
    QlMgmtRequest r = MakeRequest(op);
    std::strcpy(reinterpret_cast<char*>(r.payload), "GOLD");
    QlPayloadPutUlong(r.payload, qlpayload::kUnitCount, ULONG(disks.size()));
    for (size_t i = 0; i < disks.size(); ++i) {
      GUID g = UnitGuid(disks[i]);
      std::memcpy(r.payload + qlpayload::kUnits + 40 * i + 4, &g, 16);
    }
    QlPayloadPutUlong(r.payload, qlpayload::kSegmentSize, kSegment);
    QlPayloadPutUlong(r.payload, qlpayload::kPoolFlags, flags);
    std::memcpy(r.payload + qlpayload::kPoolGuid, kPoolGuid, 16);
    return r;
  }
  // Creation (6) or bind (19) of the units on `disks`: the pool layer's status.
  ULONG Bind(ULONG op, const std::vector<ULONG>& disks, ULONG flags = 0, ULONG fail_nth = 0) {
    QlMgmtRequest r = Request(op, disks, flags);
    PIRP irp = NewIrp(&r, disks);
    if (fail_nth != 0) zhk::kernel::FailPoolAllocationAfter(fail_nth);
    poolBind(irp);
    Wait();
    FreeIrp(irp);
    ULONG status;
    {
      std::lock_guard<std::mutex> lock(D().mu);
      status = D().bind_status;
    }
    if (status == 0 && pool_->Pcb != nullptr) CheckMapViews(op == QlOpBindPool ? "bind" : "new", pool_->Pcb);
    return status;
  }
  // Add (1): the success flag and the request's status word.
  std::pair<ULONG, ULONG> Add(const std::vector<ULONG>& disks) {
    QlMgmtRequest r = Request(QlOpAddUnits, disks);
    PIRP irp = NewIrp(&r, disks);
    poolBind(irp);
    Wait();
    FreeIrp(irp);
    ULONG success;
    {
      std::lock_guard<std::mutex> lock(D().mu);
      success = D().mgmt_success;
    }
    if (success == 1) CheckMapViews("add", pool_->Pcb);
    return {success, r.status};
  }
  ULONG Unbind() {
    QlMgmtRequest r = Request(QlOpUnbindPool, {});
    PIRP irp = NewIrp(&r, {});
    poolUnbind(pool_->DeviceObject, 0, irp, 0);
    Wait();
    FreeIrp(irp);
    std::lock_guard<std::mutex> lock(D().mu);
    return D().mgmt_success;
  }
  // Whole homeblock and membership doublets of one area of a unit: 4 sectors.
  std::vector<UCHAR> AreaBytes(ULONG disk, ULONG area) {
    return ReadSectors(paths_[disk], area == 0 ? 1 : metadata_ / 2 + 1, 4);
  }
  // Nothing of the pool layer is left: no control block, no resource, filters detached.
  void ExpectNothingLeft() {
    EXPECT_EQ(pool_->Pcb, nullptr);
    EXPECT_EQ(pool_->PoolConfigLock, nullptr);
    EXPECT_TRUE(IsListEmpty(&gQlAnchor.PoolList));
    EXPECT_TRUE(IsListEmpty(&gQlAnchor.ResourceList));
    for (auto* unit : units_) EXPECT_EQ(unit->Member, nullptr);
  }

  std::vector<std::string> paths_;
  QlUnitFilterExtension* units_[3] = {};
  QlPoolExtension* pool_ = nullptr;
  ULONG metadata_ = 0;
};

}  // namespace pooltest
