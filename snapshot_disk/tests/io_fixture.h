// A pool on image-backed units made and used the way a client does: through the control device
// (reserve, create pool, create disk, snapshot, drive letter, delete) and reads and writes of the
// disk devices, with the real map engine behind them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "front_fixture.h"
#include "kernel/disk.h"
#include "snapshot_disk/engine/io.h"
#include "snapshot_disk/front/ql_poolops.h"

namespace iotest {

using fronttest::Engine;
using fronttest::FrontTest;

class IoTest : public FrontTest {
 protected:
  static constexpr const char* kPool = "IOP";

  void SetUp() override {
    FrontTest::SetUp();
    mapSetStartIoHook(nullptr);  // the real engine
    fronttest::ForwardCompletions() = true;
    std::lock_guard<std::mutex> lock(Engine().mu);
    Engine().run_posted = true;
  }
  void TearDown() override {
    if (pool_made_ && PoolExt() != nullptr && PoolExt()->Pcb != nullptr) {
      QlMgmtRequest r = fronttest::MakeRequest(QlOpUnbindPool);
      Name(r, qlpayload::kPoolName, kPool);
      EXPECT_EQ(Send(r), 0u) << "unbind";
    }
    fronttest::ForwardCompletions() = false;
    FrontTest::TearDown();
  }

  static void Name(QlMgmtRequest& r, ULONG offset, const char* name) {
    std::strncpy(reinterpret_cast<char*>(r.payload + offset), name, QL_NAME_SLOT - 1);
  }
  // Sends a management request; answers its status word.
  ULONG Send(QlMgmtRequest& r) {
    fronttest::Result res = fronttest::SendMgmt(&r);
    EXPECT_EQ(res.status, STATUS_SUCCESS);
    return r.status;
  }
  static GUID UnitGuid(ULONG i) {
    GUID g{};
    std::memset(&g, int(0x50 + i), sizeof g);
    return g;
  }
  // Operations 6 (create, `bind` false) or 19 (bind) over units 0 .. units - 1; the whole answer
  // into *answer when given.
  ULONG PoolOp(bool bind, ULONG units, ULONG segment, ULONG flags, QlMgmtRequest* answer = nullptr) {
    QlMgmtRequest r = fronttest::MakeRequest(bind ? QlOpBindPool : QlOpCreatePool);
    for (ULONG u = 0; u < units; ++u) {
      // The units are reserved for the pool first (again for a bind: an unbind releases them).
      QlMgmtRequest reserve = fronttest::MakeRequest(QlOpReserveStorageUnit);
      QlPayloadPutUlong(reserve.payload, qlpayload::kUnitRecord + offsetof(storageinfo, gsiUnitNumber), u);
      ULONG reserved = Send(reserve);
      if (reserved != 0 && !bind) return reserved;
      storageinfo info{};
      info.gsiVersion = 1;
      info.gsiUnitId = UnitGuid(u);
      info.gsiUnitNumber = u;
      info.gsiUnitType = 1;
      std::memcpy(r.payload + qlpayload::kUnits + u * sizeof info, &info, sizeof info);
    }
    Name(r, qlpayload::kPoolName, kPool);
    QlPayloadPutUlong(r.payload, qlpayload::kUnitCount, units);
    QlPayloadPutUlong(r.payload, qlpayload::kSegmentSize, segment);
    QlPayloadPutUlong(r.payload, qlpayload::kPoolFlags, bind ? flags | qlpayload::kPoolFlagSegmentSizeValid : flags);
    const UCHAR guid[16] = {0x10, 0x20, 0x30, 0x40, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::memcpy(r.payload + qlpayload::kPoolGuid, guid, 16);
    ULONG s = Send(r);
    pool_made_ = pool_made_ || s == 0;
    if (answer != nullptr) *answer = r;
    return s;
  }
  ULONG UnbindPool() {
    QlMgmtRequest r = fronttest::MakeRequest(QlOpUnbindPool);
    Name(r, qlpayload::kPoolName, kPool);
    return Send(r);
  }
  // Starts `units` units of `unit_bytes` and makes the pool on them.
  void MakePool(ULONG units, ULONG segment, ULONG flags, ULONGLONG unit_bytes) {
    paths_ = StartDisks(std::vector<ULONGLONG>(units, unit_bytes));
    ASSERT_EQ(PoolOp(false, units, segment, flags), 0u) << "pool creation";
    ASSERT_NE(Pcb(), nullptr);
  }
  QlPoolExtension* PoolExt() {
    PDEVICE_OBJECT d = QlGetDeviceObjectByName(kPool, &Ctl()->PoolList, &Ctl()->SpinLock, QlKindPool);
    return d == nullptr ? nullptr : static_cast<QlPoolExtension*>(d->DeviceExtension);
  }
  QLCB* Pcb() {
    QlPoolExtension* p = PoolExt();
    return p == nullptr ? nullptr : p->Pcb;
  }
  PDEVICE_OBJECT Dev(const std::string& name) {
    QlPoolExtension* p = PoolExt();
    return QlGetDeviceObjectByName(name.c_str(), &p->DiskList, &p->SpinLock, QlKindDisk);
  }
  // A request completes to its caller just before the engine lets go of its holds (the list's
  // callback runs after the completion): waits, bounded, until no lock of the pool or the family
  // is held and no copy-on-write holds converted hash locks.
  bool HoldsReleased(const Fte* f) {
    auto idle = [&] {
      return f->BusyCount == 0 && PoolExt()->PoolConfigLock->Mode == QL_MODE_FREE &&
             cluReadersHeld(PoolExt()->PoolConfigLock) == 0 &&
             (f->FamilyLock == nullptr || f->FamilyLock->Mode == QL_MODE_FREE) &&
             Pcb()->FreeMapLock->Mode == QL_MODE_FREE;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!idle()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  QLUCB* Disk(const std::string& name) {
    PDEVICE_OBJECT d = Dev(name);
    return d == nullptr ? nullptr : static_cast<QLUCB*>(d->DeviceExtension);
  }

  // Disk operations: the request's status word.
  ULONG CreateDisk(const std::string& name, ULONGLONG sectors) {
    QlMgmtRequest r = fronttest::MakeRequest(QlOpCreatePrimaryDisk);
    Name(r, qlpayload::kPoolName, kPool);
    Name(r, qlpayload::kDiskName, name.c_str());
    QlPayloadPutUlonglong(r.payload, qlpayload::kCapacity, sectors);
    return Send(r);
  }
  ULONG Snapshot(const std::string& parent, const std::string& name) {
    QlMgmtRequest r = fronttest::MakeRequest(QlOpCreateSnap);
    Name(r, qlpayload::kPoolName, kPool);
    Name(r, qlpayload::kDiskName, parent.c_str());
    Name(r, qlpayload::kThirdName, name.c_str());
    return Send(r);
  }
  ULONG Letter(const std::string& name, char letter) {
    QlMgmtRequest r = fronttest::MakeRequest(QlOpMapDisk);
    Name(r, qlpayload::kPoolName, kPool);
    Name(r, qlpayload::kDiskName, name.c_str());
    r.payload[qlpayload::kThirdName] = UCHAR(letter);
    return Send(r);
  }
  ULONG Unletter(const std::string& name) {
    QlMgmtRequest r = fronttest::MakeRequest(QlOpUnbindQuillet);
    Name(r, qlpayload::kPoolName, kPool);
    Name(r, qlpayload::kDiskName, name.c_str());
    return Send(r);
  }
  ULONG Delete(const std::string& name) {
    QlMgmtRequest r = fronttest::MakeRequest(QlOpDeleteQuillet);
    Name(r, qlpayload::kPoolName, kPool);
    Name(r, qlpayload::kDiskName, name.c_str());
    return Send(r);
  }
  // Creation and a drive letter in one step.
  void MakeDisk(const std::string& name, ULONGLONG sectors, char letter) {
    ASSERT_EQ(CreateDisk(name, sectors), 0u) << name;
    ASSERT_EQ(Letter(name, letter), 0u) << name;
  }
  void MakeSnapshot(const std::string& parent, const std::string& name, char letter) {
    ASSERT_EQ(Snapshot(parent, name), 0u) << name;
    ASSERT_EQ(Letter(name, letter), 0u) << name;
  }
  void Remove(const std::string& name) {
    ASSERT_EQ(Unletter(name), 0u) << name;
    ASSERT_EQ(Delete(name), 0u) << name;
  }

  // Reads and writes of a disk device (offsets in sectors).
  NTSTATUS Write(const std::string& name, ULONGLONG sector, const std::vector<UCHAR>& data) {
    std::vector<UCHAR> copy = data;
    fronttest::Result r =
        fronttest::Transfer(Dev(name), IRP_MJ_WRITE, LONGLONG(sector * 512), copy.data(), ULONG(copy.size()));
    return r.status;
  }
  NTSTATUS Read(const std::string& name, ULONGLONG sector, ULONG sectors, std::vector<UCHAR>* out) {
    out->assign(size_t(sectors) * 512, 0xEE);
    fronttest::Result r =
        fronttest::Transfer(Dev(name), IRP_MJ_READ, LONGLONG(sector * 512), out->data(), ULONG(out->size()));
    return r.status;
  }
  std::vector<UCHAR> ReadAll(const std::string& name, ULONGLONG sectors) {
    std::vector<UCHAR> out;
    EXPECT_EQ(Read(name, 0, ULONG(sectors), &out), STATUS_SUCCESS) << name;
    return out;
  }
  static std::vector<UCHAR> Pattern(ULONG sectors, ULONG seed) {
    std::vector<UCHAR> b(size_t(sectors) * 512);
    ULONG x = seed * 2654435761u + 1;
    for (auto& c : b) {
      x = x * 1103515245u + 12345u;
      c = UCHAR(x >> 16);
    }
    return b;
  }

  // Copies of `segment` in the family's segment maps: (frame, mask) of each used entry.
  std::vector<std::pair<ULONG, USHORT>> Copies(ULONG family, ULONG segment) {
    std::vector<std::pair<ULONG, USHORT>> out;
    Fte* f = mapFamTabEntry(Pcb()->FamilyTable, LONG(family));
    for (PLIST_ENTRY e = f->SegMaps.Flink; e != &f->SegMaps; e = e->Flink) {
      SegMap* m = CONTAINING_RECORD(e, SegMap, Header.Links);
      for (LONG k = 0; k <= m->TopSheet; ++k) {
        SegSheet* s = mapSegMapSheet(m, k);
        for (const SegEntry& entry : s->Entries) {
          if (!SegEntryIsFree(&entry) && SegEntrySegment(&entry) == segment) {
            out.push_back({SegEntryFrame(&entry), SegEntryMask(&entry)});
          }
        }
      }
    }
    return out;
  }

  std::vector<std::string> paths_;
  bool pool_made_ = false;
};

// The sizes of the writes of `log` into the unit's segment-map regions, in order.
inline std::vector<size_t> SegMapWrites(QLCB* pcb, const std::vector<zhk::kernel::DiskWriteRecord>& log) {
  std::vector<size_t> sizes;
  MapUnit* unit = nullptr;
  for (MapUnit* m : pcb->MapUnits) unit = unit != nullptr ? unit : m;
  if (unit == nullptr) return sizes;
  for (const zhk::kernel::DiskWriteRecord& r : log) {
    const ULONGLONG sector = r.offset / 512;
    for (ULONG area = 0; area < 2; ++area) {
      if (sector >= unit->SegMapStart[area] && sector < ULONGLONG(unit->SegMapStart[area]) + unit->SegMapSectors) {
        sizes.push_back(r.data.size());
      }
    }
  }
  return sizes;
}

}  // namespace iotest
