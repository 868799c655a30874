/*
 * Turns library records into the values that table cells show. Each object copies its record when
 * constructed and converts a text, date or disk count on first request, keeping the result for
 * later ones. The base's GetName calls the virtual MakeName, through which pools, served disks and
 * connected disks choose their own name field. Kept results are not recomputed, so fresh values
 * need a new object.
 */
#include "resources.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/filetime.h"
#include "base/strings.h"
#include "driver_services.h"
#include "library_calls.h"
#include "win32/sysinfo.h"

namespace zhk::snmp {

DateAndTime MakeDateAndTime(LONGLONG filetime) {
  DateAndTime date{};
  SYSTEMTIME st{};
  if (!TimeToLocalSystemTime(filetime, &st)) return date;
  // The year takes two octets, the high one first: 2024 is 0x07E8 and gives 7 and 232.
  date[0] = BYTE(st.wYear >> 8);
  date[1] = BYTE(st.wYear & 0xFF);
  date[2] = BYTE(st.wMonth);
  date[3] = BYTE(st.wDay);
  date[4] = BYTE(st.wHour);
  date[5] = BYTE(st.wMinute);
  date[6] = BYTE(st.wSecond);
  date[7] = 0;
  return date;
}

LONG ClampToInteger(LONGLONG value) {
  if (value > std::numeric_limits<LONG>::max()) return std::numeric_limits<LONG>::max();
  if (value < std::numeric_limits<LONG>::min()) return std::numeric_limits<LONG>::min();
  return LONG(value);
}

std::string FieldText(const WCHAR* field, size_t room) {
  // The room is tested before the character is read, so a field filled to its end without a NUL is
  // not read past.
  size_t n = 0;
  while (n < room && field[n] != 0) ++n;
  return ToUtf8(std::u16string_view(field, n));
}

namespace {
// A blank stands for an empty text, so that every text cell has at least one octet.
std::string OrBlank(std::string text) { return text.empty() ? std::string(" ") : text; }
}  // namespace

// ---- CZHKResource ----

CZHKResource::CZHKResource(LONG index, const _qlgetresource* record) : index_(index), age_tick_(GetTickCount()) {
  if (record) {
    record_ = *record;
  } else {
    // Served and connected disks pass null and keep their data in info_; for them Record() answers
    // all zeros.
    std::memset(&record_, 0, sizeof record_);
  }
}

const std::string& CZHKResource::GetName() {
  // Made here and not in the constructor, where a derived class's MakeName would not be reached
  // yet.
  if (!name_) name_ = MakeName();
  return *name_;
}

std::string CZHKResource::MakeName() const {
  return FieldText(record_.geResourceHdr.geResourceName, std::size(record_.geResourceHdr.geResourceName));
}

int CZHKResource::CheckAge() {
  const DWORD now = GetTickCount();
  // Unsigned subtraction gives the right age across the tick counter's wrap: from 0xFFFFF000 to
  // 0x1000 is 8192 ms, still below the limit.
  if (now - age_tick_ >= 10000) age_tick_ = now;
  return 1;
}

// ---- CZHKPool ----

CZHKPool::CZHKPool(LONG index, const _qlgetresource& record, const _qlgetpoolstats& stats)
    : CZHKResource(index, &record), stats_(stats) {}

std::string CZHKPool::MakeName() const {
  // A pool is named by gePoolName, not by the geResourceName that the base class reads.
  return FieldText(record_.geResourceHdr.gePoolName, std::size(record_.geResourceHdr.gePoolName));
}

const DateAndTime& CZHKPool::CreationDate() {
  if (!created_) created_ = MakeDateAndTime(record_.geql.gePoolInfo.gpiCreationDate);
  return *created_;
}

const DateAndTime& CZHKPool::ModificationDate() {
  if (!modified_) modified_ = MakeDateAndTime(record_.geql.gePoolInfo.gpiDateMemberMod);
  return *modified_;
}

// Lists the names in the pool, reads each one's record as `type` and counts those whose snapshot
// number fits: zero for a virtual disk, anything else for a snapshot. A failed listing answers 0,
// and a name whose record cannot be read is left out.
LONG CZHKPool::CountDisks(ULONG type, bool snapshots) {
  if (!DriverServicePresent(kSnapshotDriverService)) return 0;
  std::vector<std::u16string> names;
  // The record's field, terminated whatever it holds.
  const auto& field = record_.geResourceHdr.gePoolName;
  const std::u16string pool(field, std::find(std::begin(field), std::end(field), u'\0'));
  if (!ListResourceNames(pool.c_str(), QL_LIST_POOL_DISKS, &names)) return 0;
  LONG count = 0;
  for (const std::u16string& name : names) {
    _qlgetresource disk{};
    if (QlGetResourceInfo(pool.c_str(), type, name.c_str(), sizeof disk, &disk) != 0) continue;
    if ((disk.geql.gePrimaryInfo.gsnpiSnapNumber != 0) == snapshots) ++count;
  }
  return count;
}

LONG CZHKPool::VirtualDiskCount() {
  // -1 means not counted yet. An answer of 0 is kept too, so the same object does not list the
  // pool again for this count.
  if (vdisk_count_ < 0) vdisk_count_ = CountDisks(QL_RESOURCE_VIRTUAL_DISK, false);
  return vdisk_count_;
}

LONG CZHKPool::SnapshotCount() {
  if (snapshot_count_ < 0) snapshot_count_ = CountDisks(QL_RESOURCE_SNAPSHOT, true);
  return snapshot_count_;
}

// ---- CZHKVirtualDisk ----

CZHKVirtualDisk::CZHKVirtualDisk(LONG index, const _qlgetresource& record) : CZHKResource(index, &record) {}

const std::string& CZHKVirtualDisk::PoolName() {
  if (!pool_) pool_ = FieldText(record_.geResourceHdr.gePoolName, std::size(record_.geResourceHdr.gePoolName));
  return *pool_;
}

const std::string& CZHKVirtualDisk::Drive() {
  if (!drive_) {
    std::string text = FieldText(Info().gsnpiDriveString, std::size(Info().gsnpiDriveString));
    if (text.size() > 15) text.resize(15);  // the cell's room: 16 bytes with the terminator
    drive_ = OrBlank(text);
  }
  return *drive_;
}

const DateAndTime& CZHKVirtualDisk::CreationDate() {
  if (!created_) created_ = MakeDateAndTime(Info().gsnpiCreatedDate);
  return *created_;
}

// ---- CZHKServedDisk ----

CZHKServedDisk::CZHKServedDisk(LONG index, const _DISK_INFO& info) : CZHKResource(index, nullptr), info_(info) {}

std::string CZHKServedDisk::MakeName() const { return FieldText(info_.ServiceName, std::size(info_.ServiceName)); }

const std::string& CZHKServedDisk::ClientNode() {
  // The blank is kept like any other text, so an empty node name is converted only once.
  if (!client_) client_ = OrBlank(FieldText(info_.ClientNodeName, std::size(info_.ClientNodeName)));
  return *client_;
}

// ---- CZHKConnDisk ----

CZHKConnDisk::CZHKConnDisk(LONG index, const _CLIENT_DISK_INFO& info) : CZHKResource(index, nullptr), info_(info) {}

std::string CZHKConnDisk::MakeName() const { return FieldText(info_.ServiceName, std::size(info_.ServiceName)); }

const std::string& CZHKConnDisk::ServerName() {
  if (!server_) server_ = OrBlank(FieldText(info_.ClusterName, std::size(info_.ClusterName)));
  return *server_;
}

}  // namespace zhk::snmp
