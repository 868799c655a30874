// The cached storage objects behind the agent's table rows: one CZHKResource per row, holding a
// copy of the record the access libraries answered when the table was built. Cells are read from
// these copies; only a pool's disk counts (columns 17 and 18) ask the library again, once per object.
//
// Text cells are UTF-8 (text for people; names the system keeps as wide text). Dates are the
// 8-octet DateAndTime of the host process's local time. Integer cells are signed 32-bit: a counter
// or an unsigned field above 2147483647 answers 2147483647 (never a negative number).
#pragma once

#include <array>
#include <optional>
#include <string>

#include "base/types.h"
#include "kelo_records.h"
#include "ql_mgmt.h"

namespace zhk::snmp {

using DateAndTime = std::array<BYTE, 8>;

// Year (high, low octet), month, day, hour, minutes, seconds, deci-seconds (0) of a FILETIME in the
// process's local time; all zeros for a time that has no calendar form (negative, too far).
DateAndTime MakeDateAndTime(LONGLONG filetime);
// A value as a signed 32-bit INTEGER, stopping at the bounds of that range.
LONG ClampToInteger(LONGLONG value);
// The text of a fixed wide field (up to its first NUL or its end), as UTF-8.
std::string FieldText(const WCHAR* field, size_t room);

class CZHKResource {
 public:
  CZHKResource(LONG index, const _qlgetresource* record);
  virtual ~CZHKResource() = default;
  CZHKResource(const CZHKResource&) = delete;
  CZHKResource& operator=(const CZHKResource&) = delete;

  // The resource's name (made on first use).
  virtual const std::string& GetName();
  virtual ULONG GetState() const { return state_; }
  virtual LONG GetIndex() const { return index_; }
  // Renews the age tick when it is 10000 ms old; answers 1.
  virtual int CheckAge();
  virtual int Reserved() { return -1; }

  const _qlgetresource& Record() const { return record_; }

 protected:
  virtual std::string MakeName() const;
  std::optional<std::string> name_;
  ULONG state_ = 0;
  LONG index_;
  DWORD age_tick_;
  _qlgetresource record_;
};

class CZHKPool : public CZHKResource {
 public:
  CZHKPool(LONG index, const _qlgetresource& record, const _qlgetpoolstats& stats);
  const _qlgetpoolstats& Stats() const { return stats_; }
  const DateAndTime& CreationDate();
  const DateAndTime& ModificationDate();
  // The pool's virtual disks and snapshots, counted on first request (0 without the driver's service).
  LONG VirtualDiskCount();
  LONG SnapshotCount();

 protected:
  std::string MakeName() const override;

 private:
  LONG CountDisks(ULONG type, bool snapshots);
  _qlgetpoolstats stats_;
  std::optional<DateAndTime> created_, modified_;
  LONG vdisk_count_ = -1;
  LONG snapshot_count_ = -1;
};

// A virtual disk or a snapshot (the record's snapinfo arm).
class CZHKVirtualDisk : public CZHKResource {
 public:
  CZHKVirtualDisk(LONG index, const _qlgetresource& record);
  const std::string& PoolName();
  // The drive text ("X:"), a single blank when the disk has none.
  const std::string& Drive();
  const DateAndTime& CreationDate();
  const snapinfo& Info() const { return record_.geql.gePrimaryInfo; }

 private:
  std::optional<std::string> pool_, drive_;
  std::optional<DateAndTime> created_;
};

class CZHKSnapshot : public CZHKVirtualDisk {
 public:
  using CZHKVirtualDisk::CZHKVirtualDisk;
};

class CZHKServedDisk : public CZHKResource {
 public:
  CZHKServedDisk(LONG index, const _DISK_INFO& info);
  const _DISK_INFO& Info() const { return info_; }
  // The first client's node name, a single blank when there is none.
  const std::string& ClientNode();

 protected:
  std::string MakeName() const override;

 private:
  _DISK_INFO info_;
  std::optional<std::string> client_;
};

class CZHKConnDisk : public CZHKResource {
 public:
  CZHKConnDisk(LONG index, const _CLIENT_DISK_INFO& info);
  const _CLIENT_DISK_INFO& Info() const { return info_; }
  // The serving node's or cluster's name, a single blank when empty.
  const std::string& ServerName();

 protected:
  std::string MakeName() const override;

 private:
  _CLIENT_DISK_INFO info_;
  std::optional<std::string> server_;
};

}  // namespace zhk::snmp
