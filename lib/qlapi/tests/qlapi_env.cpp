/*
 * Builds a node inside the test process: a registry store and two disk images in a temporary
 * directory, the kernel with a scripted driver, and a device server on a socket under that
 * directory. SetUp brings these up from the store to the server, and TearDown closes the library's
 * handle and stops the server before the kernel and the store go. Requests that reach the driver
 * are handed to Answer, which works on the pools and forced failures a test has put in the
 * FakeDriver. Mapped letters become real symbolic links, so Target and the library's own letter
 * helpers can see them.
 */
#include "qlapi/tests/qlapi_env.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "kernel/disk.h"
#include "kernel/host/host.h"
#include "kernel/kernel.h"
#include "win32/device.h"

namespace qlapi_test {
namespace {

constexpr ULONG kMiB = 1024 * 1024;
// Set by SetUp and taken down by TearDown, so one fixture at a time may be live in the process.
std::unique_ptr<zhk::kernel::host::DeviceServer> g_server;

// An image of `bytes` whose master boot record holds the given partitions {first sector, sectors}.
void MakeImage(const std::string& path, ULONG bytes, const std::vector<std::pair<ULONG, ULONG>>& partitions,
               ULONG signature) {
  std::vector<UCHAR> mbr(512, 0);
  std::memcpy(&mbr[0x1B8], &signature, 4);
  // Four 16-byte entries fit between 0x1BE and the signature at 510, so a caller may pass at most
  // four partitions.
  for (size_t i = 0; i < partitions.size(); ++i) {
    UCHAR* e = &mbr[0x1BE + 16 * i];
    e[4] = 0x07;
    std::memcpy(e + 8, &partitions[i].first, 4);
    std::memcpy(e + 12, &partitions[i].second, 4);
  }
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(mbr.data()), 512);
  // Writing just the last byte gives the file its full length; the gap after the boot record reads
  // as zeros.
  out.seekp(bytes - 1);
  out.put(0);
}

std::string Name33(const UCHAR* slot) {
  // The bound keeps a slot without a terminator from being read past its end.
  size_t n = strnlen(reinterpret_cast<const char*>(slot), QL_NAME_SLOT - 1);
  return std::string(reinterpret_cast<const char*>(slot), n);
}

bool SameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

void FakeDriver::Install() {
  // The script holds a plain pointer to this object, so no request may reach it once the object is
  // destroyed.
  SetScript([this](QlMgmtRequest* r, PIRP irp) { Answer(r, irp); });
}

void FakeDriver::Answer(QlMgmtRequest* r, PIRP irp) {
  std::lock_guard<std::mutex> lock(mu);
  UCHAR* p = r->payload;
  r->status = 0;
  // A forced failure wins before any lookup or change, so a refused unbind leaves the disk's
  // letter and link as they were. It applies to each request of that operation until the test
  // removes the entry.
  if (auto it = fail.find(r->operation); it != fail.end()) {
    r->status = it->second;
    return;
  }
  auto find_pool = [&](const UCHAR* slot) -> FakePool* {
    for (auto& pool : pools)
      if (SameName(pool.name, Name33(slot))) return &pool;
    return nullptr;
  };
  switch (r->operation) {
    case QlOpGetResourceInfo: {
      FakePool* pool = find_pool(p + qlresource::kPoolName);
      if (!pool) {
        r->status = QL_NO_SUCH_POOL;
        return;
      }
      ULONG type = QlPayloadGetUlong(p, qlresource::kType);
      if (type == QL_RESOURCE_POOL) {
        // The slot still holds what the caller sent; clearing it first leaves the pool's stored
        // spelling terminated, provided the name is shorter than the slot.
        std::memset(p + qlresource::kResourceName, 0, QL_NAME_SLOT);
        std::memcpy(p + qlresource::kResourceName, pool->name.data(), pool->name.size());
        QlPayloadPutUlong(p, qlresource::kUnion + offsetof(_qlpoolinfo, gpiSegSize), pool->segment_size);
        QlPayloadPutUlong(p, qlresource::kUnion + offsetof(_qlpoolinfo, gpiUnitCount), ULONG(pool->units.size()));
        return;
      }
      for (auto& disk : pool->disks) {
        // Like an older driver, a query of type 1 finds virtual disks only.
        if (!SameName(disk.name, Name33(p + qlresource::kResourceName))) continue;
        // Leaving the loop here ends in QL_NO_SUCH_NAME, and the caller can ask again with the
        // snapshot type. Other types match by name alone.
        if (type == QL_RESOURCE_VIRTUAL_DISK && disk.snapshot) break;
        p[qlresource::kUnion + offsetof(snapinfo, gsnpiDriveString)] = UCHAR(disk.letter);
        QlPayloadPutUlong(p, qlresource::kUnion + offsetof(snapinfo, gsnpiUnitNumber), disk.unit);
        QlPayloadPutUlong(p, qlresource::kCapacity, 100);
        return;
      }
      r->status = QL_NO_SUCH_NAME;
      return;
    }
    case QlOpListResource: {
      ULONG type = QlPayloadGetUlong(p, qlpayload::kListType);
      ULONG room = QlPayloadGetUlong(p, qlpayload::kListByteLength);
      std::vector<std::string> names;
      std::vector<ULONG> numbers;
      if (type == QL_LIST_POOLS) {
        for (auto& pool : pools) names.push_back(pool.name);
      } else {
        FakePool* pool = find_pool(p + qlpayload::kListPoolName);
        if (!pool) {
          r->status = QL_NO_SUCH_POOL;
          return;
        }
        if (type == QL_LIST_POOL_DISKS)
          for (auto& disk : pool->disks) names.push_back(disk.name);
        if (type == QL_LIST_POOL_UNITS) numbers = pool->units;
      }
      // The count is reported even when the room is too small, together with the bytes needed:
      // three units with room for 8 bytes answer count 3, length 12 and QL_BUFFER_TOO_SMALL. A
      // type that is none of the three gives an empty list and success.
      ULONG n = ULONG(type == QL_LIST_POOL_UNITS ? numbers.size() : names.size());
      ULONG needed = type == QL_LIST_POOL_UNITS ? n * 4 : n * ULONG(sizeof(_qlresourcename));
      QlPayloadPutUlong(p, qlpayload::kListCount, n);
      if (room < needed) {
        QlPayloadPutUlong(p, qlpayload::kListByteLength, needed);
        r->status = QL_BUFFER_TOO_SMALL;
        return;
      }
      UCHAR* out = CallerList(irp, *r, room);
      if (!out) {
        r->status = QL_NO_MEMORY;
        return;
      }
      for (ULONG i = 0; i < n; ++i) {
        if (type == QL_LIST_POOL_UNITS) {
          std::memcpy(out + 4 * i, &numbers[i], 4);
        } else {
          std::memcpy(out + QL_NAME_SLOT * i, names[i].c_str(), names[i].size() + 1);
        }
      }
      return;
    }
    case QlOpMapDisk:
    case QlOpUnbindQuillet: {
      FakePool* pool = find_pool(p + qlpayload::kPoolName);
      if (!pool) {
        r->status = QL_NO_SUCH_POOL;
        return;
      }
      for (auto& disk : pool->disks) {
        if (!SameName(disk.name, Name33(p + qlpayload::kDiskName))) continue;
        // An unbind goes by the letter recorded for the disk and ignores the one in the request.
        // With no recorded letter the link name built below is meaningless, but the request is
        // refused before it is used.
        char letter = r->operation == QlOpMapDisk ? char(p[qlpayload::kThirdName]) : disk.letter;
        std::u16string link = u"\\DosDevices\\" + std::u16string(1, char16_t(letter)) + u":";
        UNICODE_STRING link_name;
        RtlInitUnicodeString(&link_name, link.c_str());
        if (r->operation == QlOpMapDisk) {
          if (disk.letter) {
            r->status = QL_LETTER_STILL_ASSIGNED;
            return;
          }
          // Letter F on unit 1 links \DosDevices\F: to \Device\Harddisk1\Partition1, so the disk's
          // unit must match a local disk for its volume to be reached.
          std::u16string target = QlapiTest::PartitionPath(disk.unit, 1);
          UNICODE_STRING target_name;
          RtlInitUnicodeString(&target_name, target.c_str());
          if (!NT_SUCCESS(IoCreateSymbolicLink(&link_name, &target_name))) {
            r->status = QL_LETTER_STILL_ASSIGNED;
            return;
          }
          // Recorded only once the link exists, so a letter already taken elsewhere leaves this
          // disk unmapped.
          disk.letter = letter;
        } else {
          if (!disk.letter) {
            r->status = QL_BAD_DRIVE_LETTER;
            return;
          }
          // The result is not looked at: the disk loses its letter even if the link was already
          // removed.
          IoDeleteSymbolicLink(&link_name);
          disk.letter = 0;
        }
        return;
      }
      r->status = QL_NO_SUCH_DISK;
      return;
    }
    case QlOpUnbindPool:
    case QlOpDeletePool:
    case QlOpCreateSnap:
    case QlOpCreatePrimaryDisk:
      // Only the pool's existence is checked. The pool list stays as it is, so a test can delete
      // or unbind the same pool repeatedly.
      r->status = find_pool(p + qlpayload::kPoolName) ? 0 : QL_NO_SUCH_POOL;
      return;
    default:
      r->status = QL_NOT_SUPPORTED;
  }
}

void QlapiTest::SetUp() {
  char dir[] = "/tmp/zhk-qlapi-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  root_ = dir;
  setenv("ZHK_NODE_ROOT", root_.c_str(), 1);
  mkdir((root_ + "/run").c_str(), 0755);
  zhk::registry::StoreOptions options;
  options.durable = false;
  store_ = zhk::registry::Store::Open(root_ + "/registry.db", options);
  ASSERT_TRUE(store_);
  zhk::registry::SetNodeStore(store_.get());

  // Sectors are 512 bytes: 8 MiB is 16384 sectors and the third partition ends at 14336, so all
  // three fit, back to back from 2048.
  MakeImage(root_ + "/disk0.img", 8 * kMiB, {{2048, 4096}, {6144, 4096}, {10240, 4096}}, 0x51A0);
  MakeImage(root_ + "/disk1.img", 4 * kMiB, {{2048, 4096}}, 0x51A1);
  zhk::kernel::KernelStartup({});
  ASSERT_EQ(zhk::kernel::StartLocalDisks(std::vector<zhk::kernel::LocalDiskImage>{{0, root_ + "/disk0.img"},
                                                                                  {1, root_ + "/disk1.img"}}),
            STATUS_SUCCESS);
  ASSERT_NE(zhk::kernel::LoadDriver(u"\\Driver\\QlTest", ScriptedDriverEntry), nullptr);
  g_server = std::make_unique<zhk::kernel::host::DeviceServer>(zhk::kernel::host::PolicyForGroup(""));
  std::string why;
  ASSERT_TRUE(NT_SUCCESS(g_server->Listen(root_ + "/run/kernel.sock", &why))) << why;
  // Drops any handle the library still caches, so its next call opens the driver through this
  // server.
  QlCloseDeviceHandle();
}

void QlapiTest::TearDown() {
  QlCloseDeviceHandle();
  SetScript(nullptr);
  // TearDown also runs after a SetUp that failed part way, when there may be no server yet.
  if (g_server) g_server->Stop();
  g_server.reset();
  EXPECT_EQ(zhk::kernel::KernelShutdown(), "");
  // The global pointer is cleared before the store it points to is destroyed.
  zhk::registry::SetNodeStore(nullptr);
  store_.reset();
  std::filesystem::remove_all(root_);
}

std::vector<ULONG> QlapiTest::ReceivedOps() {
  std::vector<ULONG> ops;
  for (const auto& r : ReceivedRequests()) ops.push_back(r.operation);
  return ops;
}

std::u16string QlapiTest::Target(const std::u16string& name) {
  char16_t buffer[512];
  // An empty result means the query failed, as for an undefined name. Otherwise the returned text
  // ends at the first terminator, which is the current mapping.
  if (QueryDosDeviceW(name.c_str(), buffer, 512) == 0) return u"";
  return buffer;
}

bool QlapiTest::Define(const std::u16string& name, const std::u16string& target) {
  // The raw flag stores the target as given; without it the path would be converted and would no
  // longer compare equal to PartitionPath.
  return DefineDosDeviceW(DDD_RAW_TARGET_PATH, name.c_str(), target.c_str());
}

// Reads the volume flag straight from the device object, because opening the volume could mount it
// again. A partition that does not exist also reads as not mounted.
bool QlapiTest::Mounted(ULONG disk, ULONG partition) {
  PDEVICE_OBJECT device = zhk::kernel::LocalDiskDevice(disk, partition);
  return device && (device->Vpb->Flags & VPB_MOUNTED);
}

void QlapiTest::SetMounted(ULONG disk, ULONG partition, bool mounted) {
  // A failed assertion returns from this helper only; the calling test is marked failed but runs
  // on.
  ASSERT_TRUE(zhk::kernel::SetLocalVolumeMounted(disk, partition, mounted));
}

std::u16string QlapiTest::PartitionPath(ULONG disk, ULONG partition) {
  return zhk::FromAnsi("\\Device\\Harddisk" + std::to_string(disk) + "\\Partition" + std::to_string(partition));
}

}  // namespace qlapi_test
