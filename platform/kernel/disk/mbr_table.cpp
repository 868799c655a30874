// Master-boot-record partition tables (see mbr.h for the format).
#include "kernel/mbr.h"

#include <cstring>
#include <set>
#include <vector>

#include "base/le.h"
#include "kernel/ex.h"
#include "kernel/ke.h"

namespace {

// Translates between the on-disk chain of partition tables and drive layout records. Reading
// follows the chain from sector 0 through the extended boot records into a list of raw sectors,
// which is then decoded into partition records or, to change one type, patched and written back a
// sector at a time. Writing goes the other way: a layout is cut into groups of four entries, each
// group is given a sector, and all sectors are built in memory before the first write. No state is
// kept between calls, and each transfer blocks its caller, so this is PASSIVE_LEVEL code.
constexpr ULONG kSignatureOffset = 0x1B8;
constexpr ULONG kTableOffset = 0x1BE;
constexpr ULONG kEntrySize = 16;
constexpr ULONG kBootSignatureOffset = 0x1FE;
// Bounds the memory and time a long chain can take: a chain that leads on to a 129th table is
// reported as corrupt.
constexpr ULONG kMaxTables = 128;
constexpr ULONG kLayoutTag = MakeTag('M', 'b', 'r', ' ');

// Indexes bytes 510 and 511 unchecked, so the sector must hold at least 512 bytes; ValidSectorSize
// ensures that for the callers.
bool HasBootSignature(const std::vector<UCHAR>& sector) {
  return sector[kBootSignatureOffset] == 0x55 && sector[kBootSignatureOffset + 1] == 0xAA;
}

// Sends one synchronous sector transfer to `device` and waits for it.
NTSTATUS TransferSector(PDEVICE_OBJECT device, UCHAR major, ULONGLONG lba, ULONG sector_size,
                        UCHAR* buffer) {
  // The event and status block live on this stack frame, so the function must not return while the
  // request is still pending.
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  LARGE_INTEGER offset;
  offset.QuadPart = LONGLONG(lba * sector_size);
  PIRP irp =
      IoBuildSynchronousFsdRequest(major, device, buffer, sector_size, &offset, &event, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  NTSTATUS status = IoCallDriver(device, irp);
  // Only a pending request needs the wait, and its final status is then in the status block;
  // otherwise the value IoCallDriver returned is already the result.
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  return status;
}

// A raw table together with the sector it came from, so that its entries can be resolved relative
// to it and a patched copy can go back to the same place.
struct TableSector {
  ULONGLONG lba = 0;
  std::vector<UCHAR> bytes;
};

bool ValidSectorSize(ULONG sector_size) {
  return sector_size >= 512 && sector_size % 512 == 0 && sector_size <= 64 * 1024;
}

// Reads the chain of table sectors: sector 0, then each extended boot record. `*ext_base` gets the
// start of the first extended partition (0 when there is none). A sector 0 without boot signature
// gives no tables.
NTSTATUS ReadTables(PDEVICE_OBJECT device, ULONG sector_size, std::vector<TableSector>* tables,
                    ULONGLONG* ext_base) {
  zhk::kernel::AssertIrqlAtMost(PASSIVE_LEVEL, "reading a partition table");
  if (!ValidSectorSize(sector_size)) return STATUS_INVALID_PARAMETER;
  tables->clear();
  *ext_base = 0;
  std::set<ULONGLONG> seen;
  ULONGLONG lba = 0;
  while (true) {
    // A sector seen twice means the chain loops, which would otherwise never end.
    if (tables->size() == kMaxTables || !seen.insert(lba).second) return STATUS_DISK_CORRUPT_ERROR;
    TableSector sector;
    sector.lba = lba;
    sector.bytes.assign(sector_size, 0);
    NTSTATUS status = TransferSector(device, IRP_MJ_READ, lba, sector_size, sector.bytes.data());
    if (!NT_SUCCESS(status)) return status;
    if (!HasBootSignature(sector.bytes)) {
      // An extended boot record without signature ends the chain (a blank disk has no tables).
      return STATUS_SUCCESS;
    }
    ULONGLONG next = 0;
    for (ULONG i = 0; i < 4 && next == 0; ++i) {
      const UCHAR* e = &sector.bytes[kTableOffset + i * kEntrySize];
      // Only the first container entry with a nonzero start is followed, so each table has at most
      // one successor.
      if (IsContainerPartition(e[4]) && zhk::LeGet32(e + 8) != 0) {
        // Links in extended boot records count from the first extended partition, not from the
        // table holding them. With that partition at sector 10000, a link of 20000 leads to sector
        // 30000.
        next = (tables->empty() ? 0 : *ext_base) + zhk::LeGet32(e + 8);
      }
    }
    // Must run before the push below, since an empty list is what marks sector 0. Later links
    // leave the base unchanged.
    if (tables->empty()) *ext_base = next;
    tables->push_back(std::move(sector));
    if (next == 0) return STATUS_SUCCESS;
    lba = next;
  }
}

// The entries of the tables as partition records, in table order.
std::vector<PARTITION_INFORMATION> DecodeTables(const std::vector<TableSector>& tables,
                                                ULONGLONG ext_base, ULONG sector_size) {
  std::vector<PARTITION_INFORMATION> entries;
  ULONG ordinal = 0;
  for (size_t t = 0; t < tables.size(); ++t) {
    for (ULONG i = 0; i < 4; ++i) {
      const UCHAR* e = &tables[t].bytes[kTableOffset + i * kEntrySize];
      // An unused entry stays all zero but still takes its slot, so entry n of the result belongs
      // to table n / 4.
      PARTITION_INFORMATION info{};
      UCHAR type = e[4];
      if (type != PARTITION_ENTRY_UNUSED) {
        ULONG rel = zhk::LeGet32(e + 8);
        // Ordinary partitions count from their own table, containers from the extended base. In a
        // table at sector 30000, a partition with relative start 63 begins at sector 30063.
        ULONGLONG start = IsContainerPartition(type) ? (t == 0 ? 0 : ext_base) + rel
                                                     : tables[t].lba + rel;
        info.StartingOffset.QuadPart = LONGLONG(start * sector_size);
        info.PartitionLength.QuadPart = LONGLONG(ULONGLONG(zhk::LeGet32(e + 12)) * sector_size);
        info.HiddenSectors = rel;
        info.PartitionType = type;
        info.BootIndicator = e[0] == 0x80;
        info.RecognizedPartition = IsUsedPartition(type);
        // Numbers run from 1 over used entries only; containers keep 0. IoSetPartitionInformation
        // counts the same way, and the two must stay in step.
        if (IsUsedPartition(type)) info.PartitionNumber = ++ordinal;
      }
      entries.push_back(info);
    }
  }
  return entries;
}

// CHS address of `lba` as the three bytes of a table entry.
void EncodeChs(ULONGLONG lba, ULONG sectors_per_track, ULONG heads, UCHAR* out) {
  ULONGLONG cylinder = 1023;
  ULONG head = heads - 1;
  ULONG sector = sectors_per_track;
  // Addresses past cylinder 1023 do not fit and keep the largest values set above. With 63 sectors
  // and 255 heads, sector 2048 gives cylinder 0, head 32, sector 33.
  if (lba / (ULONGLONG(heads) * sectors_per_track) <= 1023) {
    cylinder = lba / (ULONGLONG(heads) * sectors_per_track);
    head = ULONG((lba / sectors_per_track) % heads);
    sector = ULONG(lba % sectors_per_track) + 1;
  }
  out[0] = UCHAR(head);
  // The low six bits hold the sector, the top two hold bits 8 and 9 of the cylinder.
  out[1] = UCHAR((sector & 0x3F) | ((cylinder >> 2) & 0xC0));
  out[2] = UCHAR(cylinder & 0xFF);
}

}  // namespace

// On success the caller owns the returned pool block and must free it. On a failure after the
// argument check, `*layout` is null. A disk without tables succeeds with a count and signature of
// 0.
NTSTATUS IoReadPartitionTable(PDEVICE_OBJECT device, ULONG sector_size,
                              BOOLEAN return_recognized_partitions,
                              PDRIVE_LAYOUT_INFORMATION* layout) {
  if (!device || !layout) return STATUS_INVALID_PARAMETER;
  *layout = nullptr;
  std::vector<TableSector> tables;
  ULONGLONG ext_base = 0;
  NTSTATUS status = ReadTables(device, sector_size, &tables, &ext_base);
  if (!NT_SUCCESS(status)) return status;
  std::vector<PARTITION_INFORMATION> entries = DecodeTables(tables, ext_base, sector_size);
  // Dropping unused and container entries loses the grouping by four, though the remaining entries
  // keep their partition numbers.
  if (return_recognized_partitions) {
    std::vector<PARTITION_INFORMATION> used;
    for (const auto& e : entries) {
      if (IsUsedPartition(e.PartitionType)) used.push_back(e);
    }
    entries.swap(used);
  }
  ULONG count = ULONG(entries.size());
  // Room for at least one entry, so that callers may look at PartitionEntry[0] of an empty layout.
  auto* out = static_cast<PDRIVE_LAYOUT_INFORMATION>(ExAllocatePoolWithTag(
      NonPagedPool, DriveLayoutSize(count > 0 ? count : 1), kLayoutTag));
  if (!out) return STATUS_INSUFFICIENT_RESOURCES;
  // Pool memory arrives filled with a nonzero pattern, which would otherwise show in the spare
  // entry of an empty layout.
  std::memset(out, 0, DriveLayoutSize(count > 0 ? count : 1));
  out->PartitionCount = count;
  out->Signature = tables.empty() ? 0 : zhk::LeGet32(&tables[0].bytes[kSignatureOffset]);
  for (ULONG i = 0; i < count; ++i) out->PartitionEntry[i] = entries[i];
  *layout = out;
  return STATUS_SUCCESS;
}

NTSTATUS IoSetPartitionInformation(PDEVICE_OBJECT device, ULONG sector_size,
                                   ULONG partition_number, ULONG partition_type) {
  // The range test comes before the narrowing cast, or 0x107 would pass as type 0x07.
  if (!device || partition_number == 0 || partition_type > 0xFF ||
      !IsUsedPartition(UCHAR(partition_type))) {
    return STATUS_INVALID_PARAMETER;
  }
  std::vector<TableSector> tables;
  ULONGLONG ext_base = 0;
  NTSTATUS status = ReadTables(device, sector_size, &tables, &ext_base);
  if (!NT_SUCCESS(status)) return status;
  ULONG ordinal = 0;
  for (auto& table : tables) {
    for (ULONG i = 0; i < 4; ++i) {
      UCHAR* e = &table.bytes[kTableOffset + i * kEntrySize];
      // The ordinal advances only for used entries, because the first test short-circuits.
      if (!IsUsedPartition(e[4]) || ++ordinal != partition_number) continue;
      e[4] = UCHAR(partition_type);
      return TransferSector(device, IRP_MJ_WRITE, table.lba, sector_size, table.bytes.data());
    }
  }
  return STATUS_INVALID_PARAMETER;
}

// Positions in the layout decide the table: entries 0 to 3 go to sector 0, 4 to 7 to the next
// table. Relative starts are recomputed from the byte offsets, so `HiddenSectors` and
// `PartitionNumber` are ignored.
NTSTATUS IoWritePartitionTable(PDEVICE_OBJECT device, ULONG sector_size, ULONG sectors_per_track,
                               ULONG number_of_heads, PDRIVE_LAYOUT_INFORMATION layout) {
  zhk::kernel::AssertIrqlAtMost(PASSIVE_LEVEL, "IoWritePartitionTable");
  // The geometry limits match the CHS encoding: six bits for a sector number counted from 1, one
  // byte for a head counted from 0.
  if (!device || !layout || !ValidSectorSize(sector_size) || sectors_per_track == 0 ||
      sectors_per_track > 63 || number_of_heads == 0 || number_of_heads > 256) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG count = layout->PartitionCount;
  // Rounds up, so 5 entries need 2 tables; an empty layout still writes sector 0.
  ULONG groups = count == 0 ? 1 : (count + 3) / 4;
  auto entry = [&](ULONG g, ULONG i) -> const PARTITION_INFORMATION* {
    ULONG index = g * 4 + i;
    return index < count ? &layout->PartitionEntry[index] : nullptr;
  };
  auto group_in_use = [&](ULONG g) {
    for (ULONG i = 0; i < 4; ++i) {
      const PARTITION_INFORMATION* e = entry(g, i);
      if (e && e->PartitionType != PARTITION_ENTRY_UNUSED) return true;
    }
    return false;
  };
  while (groups > 1 && !group_in_use(groups - 1)) --groups;

  // Where each table goes: group 0 in sector 0, group g + 1 at the first extended entry of group g.
  std::vector<ULONGLONG> lba(groups, 0);
  ULONGLONG ext_base = 0;
  for (ULONG g = 0; g + 1 < groups; ++g) {
    ULONGLONG next = 0;
    for (ULONG i = 0; i < 4 && next == 0; ++i) {
      const PARTITION_INFORMATION* e = entry(g, i);
      if (e && IsContainerPartition(e->PartitionType)) {
        // A negative or unaligned offset is not caught here, but the checks in the build loop
        // reject it before anything is written.
        next = ULONGLONG(e->StartingOffset.QuadPart) / sector_size;
      }
    }
    if (next == 0) return STATUS_INVALID_PARAMETER;  // entries no table leads to
    if (g == 0) ext_base = next;
    lba[g + 1] = next;
  }

  // Build every sector before writing any.
  std::vector<std::vector<UCHAR>> sectors(groups, std::vector<UCHAR>(sector_size, 0));
  // Sector 0 is read first so that the bytes outside the signature and table fields, such as boot
  // code, survive the rewrite.
  NTSTATUS status = TransferSector(device, IRP_MJ_READ, 0, sector_size, sectors[0].data());
  if (!NT_SUCCESS(status)) return status;
  if (!HasBootSignature(sectors[0])) std::fill(sectors[0].begin(), sectors[0].end(), 0);
  zhk::LePut32(&sectors[0][kSignatureOffset], 0, layout->Signature);
  sectors[0][kSignatureOffset + 4] = 0;
  sectors[0][kSignatureOffset + 5] = 0;
  for (ULONG g = 0; g < groups; ++g) {
    std::vector<UCHAR>& s = sectors[g];
    for (ULONG i = 0; i < 4; ++i) {
      UCHAR* out = &s[kTableOffset + i * kEntrySize];
      std::memset(out, 0, kEntrySize);
      const PARTITION_INFORMATION* e = entry(g, i);
      if (!e || e->PartitionType == PARTITION_ENTRY_UNUSED) continue;
      LONGLONG offset = e->StartingOffset.QuadPart;
      LONGLONG length = e->PartitionLength.QuadPart;
      if (offset <= 0 || length < 0 || offset % sector_size != 0 || length % sector_size != 0) {
        return STATUS_INVALID_PARAMETER;
      }
      ULONGLONG start = ULONGLONG(offset) / sector_size;
      ULONGLONG sectors_count = ULONGLONG(length) / sector_size;
      ULONGLONG base = IsContainerPartition(e->PartitionType) ? (g == 0 ? 0 : ext_base) : lba[g];
      // Keeps the unsigned subtraction below from wrapping, and keeps a partition from starting on
      // its own table sector.
      if (start <= base) return STATUS_INVALID_PARAMETER;
      ULONGLONG rel = start - base;
      if (rel > 0xFFFFFFFFull || sectors_count > 0xFFFFFFFFull) return STATUS_INVALID_PARAMETER;
      out[0] = e->BootIndicator ? 0x80 : 0x00;
      EncodeChs(start, sectors_per_track, number_of_heads, out + 1);
      out[4] = e->PartitionType;
      // The end address is that of the last sector, inclusive; a zero length uses the start to
      // avoid stepping back before it.
      EncodeChs(sectors_count ? start + sectors_count - 1 : start, sectors_per_track,
                number_of_heads, out + 5);
      zhk::LePut32(out + 8, 0, ULONG(rel));
      zhk::LePut32(out + 12, 0, ULONG(sectors_count));
    }
    s[kBootSignatureOffset] = 0x55;
    s[kBootSignatureOffset + 1] = 0xAA;
  }

  // The extended boot records first, the master boot record last, so that sector 0 never leads to
  // a table that is not written yet.
  for (ULONG g = groups; g-- > 0;) {
    status = TransferSector(device, IRP_MJ_WRITE, lba[g], sector_size, sectors[g].data());
    // Stopping here leaves the tables already written in place, with sector 0 not yet replaced if
    // an extended record failed.
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}
