/*
 * Answers one SNMP variable binding at a time from a constant table of scalars and table columns.
 * ResolveVarBind looks the name up, exactly for GET or as the following instance for GETNEXT. The
 * entry found supplies the handler, which switches on the entry's selector and stores the value
 * through SetInteger or SetOctets. Rows live in the agent's cached tables, which the lookups
 * refresh before they count rows, so a row number is meant only for the handler call that follows.
 * The GETNEXT search depends on the entries being stored in ascending identifier order.
 */
#include "mib.h"

#include <algorithm>
#include <cstring>

#include "driver_services.h"

namespace zhk::snmp {

namespace {

// ---- values ----

AsnInteger32 SetInteger(SnmpVarBind* binding, LONG value) {
  // The old value is released first, because overwriting the union would lose the pointer to any
  // memory it holds.
  SnmpUtilAsnAnyFree(&binding->value);
  binding->value.asnType = ASN_INTEGER;
  binding->value.asnValue.number = value;
  return SNMP_ERRORSTATUS_NOERROR;
}

// Copies the octets into the utility allocator's memory.
AsnInteger32 SetOctets(SnmpVarBind* binding, const void* bytes, size_t length) {
  // The copy is made before the old value is released, so a failed allocation leaves the binding
  // as it was. An empty input allocates nothing and ends as a null pointer with length 0.
  BYTE* copy = nullptr;
  if (length > 0) {
    copy = static_cast<BYTE*>(SnmpUtilMemAlloc(UINT(length)));
    if (!copy) return SNMP_ERRORSTATUS_GENERR;
    std::memcpy(copy, bytes, length);
  }
  SnmpUtilAsnAnyFree(&binding->value);
  binding->value.asnType = ASN_OCTETSTRING;
  // The third field tells SnmpUtilAsnAnyFree whether the octets are to be freed; it is false for
  // the null pointer of an empty input.
  binding->value.asnValue.string = {copy, UINT(length), copy != nullptr};
  return SNMP_ERRORSTATUS_NOERROR;
}

AsnInteger32 SetText(SnmpVarBind* binding, const std::string& text) { return SetOctets(binding, text.data(), text.size()); }
AsnInteger32 SetDate(SnmpVarBind* binding, const DateAndTime& date) { return SetOctets(binding, date.data(), date.size()); }

// Widens before clamping: 4294967295 becomes 2147483647, where a direct cast to LONG would give
// -1.
LONG U(ULONG value) { return ClampToInteger(LONGLONG(value)); }

// ---- handlers: one for the INTEGER and one for the OCTET STRING cells of each table ----

AsnInteger32 ScalarTextHandler(CSNMPAgent& agent, BYTE, const MibEntry& e, SnmpVarBind* b, LONG) {
  if (e.type != ASN_OCTETSTRING || e.selector != 1) return SNMP_ERRORSTATUS_GENERR;
  // The terminating NUL is not sent, since an OCTET STRING carries its own length.
  return SetOctets(b, agent.Version(), std::strlen(agent.Version()));
}

AsnInteger32 ScalarIntegerHandler(CSNMPAgent& agent, BYTE, const MibEntry& e, SnmpVarBind* b, LONG) {
  if (e.type != ASN_INTEGER) return SNMP_ERRORSTATUS_GENERR;
  // A row count ages with its table: a manager that polls only the counts would otherwise see the
  // tables of the last cell request, however old, and a walk counts the rows it then lists.
  if (e.selector >= 3 && e.selector <= 7) agent.RefreshTables();
  // The case numbers are the last number of the scalar's identifier, as BuildTable assigns them; a
  // scalar added there without a case here answers genErr.
  switch (e.selector) {
    case 2: return SetInteger(b, 1);
    case 3: return SetInteger(b, agent.Count(TableId::kPools));
    case 4: return SetInteger(b, agent.Count(TableId::kVirtualDisks));
    case 5: return SetInteger(b, agent.Count(TableId::kSnapshots));
    case 6: return SetInteger(b, agent.Count(TableId::kServedDisks));
    case 7: return SetInteger(b, agent.Count(TableId::kConnDisks));
    case 8: return SetInteger(b, DriverServicePresent(kSnapshotDriverService) ? 1 : 0);
    case 9: return SetInteger(b, DriverServicePresent(kNetdiskSupportService) ? 1 : 0);
    case 10: return SetInteger(b, DriverServicePresent(kNetdiskClientService) ? 1 : 0);
  }
  return SNMP_ERRORSTATUS_GENERR;
}

// Serves the 'i' columns of the pool string in BuildTable, 1 and 5 to 18; the 's' columns 2 to 4
// belong to PoolTextHandler. A column whose letter and case disagree answers genErr.
AsnInteger32 PoolIntegerHandler(CSNMPAgent& agent, BYTE, const MibEntry& e, SnmpVarBind* b, LONG row) {
  const CSNMPPoolTableRow* r = agent.Pools().At(row);
  if (e.type != ASN_INTEGER || !r) return SNMP_ERRORSTATUS_GENERR;
  CZHKPool& pool = r->Get();
  const _qlpoolinfo& info = pool.Record().geql.gePoolInfo;
  const _qlgetpoolstats& s = pool.Stats();
  switch (e.selector) {
    case 1: return SetInteger(b, pool.GetIndex());
    case 5: return SetInteger(b, U(info.gpiPoolOptions));
    case 6: return SetInteger(b, U(pool.Record().geResourceHdr.geResourceCapacity));
    case 7: return SetInteger(b, U(info.gpiNoOfFreeSeg));
    case 8: return SetInteger(b, U(info.gpiSegSize / 2));
    case 9: return SetInteger(b, U(info.gpiUnitCount));
    case 10: return SetInteger(b, U(s.gpsNoOfCopyOuts));
    case 11: return SetInteger(b, U(s.gpsNoOfDiskReads));
    case 12: return SetInteger(b, U(s.gpsNoOfDiskWrites));
    case 13: return SetInteger(b, U(s.gpsNoOfQlReads));
    case 14: return SetInteger(b, U(s.gpsNoOfQlWrites));
    case 15: return SetInteger(b, U(s.gpsNoOfSplitQlReads));
    case 16: return SetInteger(b, U(s.gpsNoOfSplitQlWrites));
    case 17: return SetInteger(b, pool.VirtualDiskCount());
    case 18: return SetInteger(b, pool.SnapshotCount());
  }
  return SNMP_ERRORSTATUS_GENERR;
}

AsnInteger32 PoolTextHandler(CSNMPAgent& agent, BYTE, const MibEntry& e, SnmpVarBind* b, LONG row) {
  const CSNMPPoolTableRow* r = agent.Pools().At(row);
  if (e.type != ASN_OCTETSTRING || !r) return SNMP_ERRORSTATUS_GENERR;
  switch (e.selector) {
    case 2: return SetText(b, r->Get().GetName());
    case 3: return SetDate(b, r->Get().CreationDate());
    case 4: return SetDate(b, r->Get().ModificationDate());
  }
  return SNMP_ERRORSTATUS_GENERR;
}

// Shared by the virtual-disk and snapshot tables, whose column strings are the same. A null disk,
// passed on by DiskAt when the table gives no row, answers genErr.
AsnInteger32 DiskInteger(CZHKVirtualDisk* disk, const MibEntry& e, SnmpVarBind* b) {
  if (e.type != ASN_INTEGER || !disk) return SNMP_ERRORSTATUS_GENERR;
  const snapinfo& info = disk->Info();
  switch (e.selector) {
    case 1: return SetInteger(b, disk->GetIndex());
    case 4: return SetInteger(b, U(info.gsnpiUnitNumber));
    case 7: return SetInteger(b, U(disk->Record().geResourceHdr.geResourceCapacity));
    case 8: return SetInteger(b, U(info.gsnpiDelSpace));
    case 9: return SetInteger(b, U(info.gsnpiFamilyNumber));
    case 10: return SetInteger(b, U(info.gsnpiSnapNumber));
  }
  return SNMP_ERRORSTATUS_GENERR;
}

AsnInteger32 DiskText(CZHKVirtualDisk* disk, const MibEntry& e, SnmpVarBind* b) {
  if (e.type != ASN_OCTETSTRING || !disk) return SNMP_ERRORSTATUS_GENERR;
  switch (e.selector) {
    case 2: return SetText(b, disk->GetName());
    case 3: return SetText(b, disk->PoolName());
    case 5: return SetText(b, disk->Drive());
    case 6: return SetDate(b, disk->CreationDate());
  }
  return SNMP_ERRORSTATUS_GENERR;
}

// Serves both tables because what their rows hold converts to CZHKVirtualDisk. The pointer refers
// to the cached object and is not kept beyond the handler call.
template <class Table>
CZHKVirtualDisk* DiskAt(const Table& table, LONG row) {
  auto* r = table.At(row);
  return r ? &r->Get() : nullptr;
}

AsnInteger32 VirtualDiskIntegerHandler(CSNMPAgent& agent, BYTE, const MibEntry& e, SnmpVarBind* b, LONG row) {
  return DiskInteger(DiskAt(agent.VirtualDisks(), row), e, b);
}
AsnInteger32 VirtualDiskTextHandler(CSNMPAgent& agent, BYTE, const MibEntry& e, SnmpVarBind* b, LONG row) {
  return DiskText(DiskAt(agent.VirtualDisks(), row), e, b);
}
AsnInteger32 SnapshotIntegerHandler(CSNMPAgent& agent, BYTE, const MibEntry& e, SnmpVarBind* b, LONG row) {
  return DiskInteger(DiskAt(agent.Snapshots(), row), e, b);
}
AsnInteger32 SnapshotTextHandler(CSNMPAgent& agent, BYTE, const MibEntry& e, SnmpVarBind* b, LONG row) {
  return DiskText(DiskAt(agent.Snapshots(), row), e, b);
}

AsnInteger32 ServedIntegerHandler(CSNMPAgent& agent, BYTE, const MibEntry& e, SnmpVarBind* b, LONG row) {
  const CSNMPServedDiskTableRow* r = agent.ServedDisks().At(row);
  if (e.type != ASN_INTEGER || !r) return SNMP_ERRORSTATUS_GENERR;
  const _DISK_INFO& info = r->Get().Info();
  switch (e.selector) {
    case 1: return SetInteger(b, r->Get().GetIndex());
    case 4: return SetInteger(b, U(info.DiskNumber));
    case 5: return SetInteger(b, U(info.Flags));
    // These go straight to ClampToInteger, which takes a LONGLONG; U would narrow a wider value to
    // ULONG before the clamp.
    case 6: return SetInteger(b, ClampToInteger(info.ConnectSuccessCount));
    case 7: return SetInteger(b, ClampToInteger(info.ConnectFailCount));
    case 8: return SetInteger(b, ClampToInteger(info.ReadCount));
    case 9: return SetInteger(b, ClampToInteger(info.WriteCount));
    case 10: return SetInteger(b, ClampToInteger(info.ReadByteCount));
    case 11: return SetInteger(b, ClampToInteger(info.WriteByteCount));
  }
  return SNMP_ERRORSTATUS_GENERR;
}

AsnInteger32 ServedTextHandler(CSNMPAgent& agent, BYTE, const MibEntry& e, SnmpVarBind* b, LONG row) {
  const CSNMPServedDiskTableRow* r = agent.ServedDisks().At(row);
  if (e.type != ASN_OCTETSTRING || !r) return SNMP_ERRORSTATUS_GENERR;
  switch (e.selector) {
    case 2: return SetText(b, r->Get().GetName());
    case 3: return SetText(b, r->Get().ClientNode());
  }
  return SNMP_ERRORSTATUS_GENERR;
}

AsnInteger32 ConnIntegerHandler(CSNMPAgent& agent, BYTE, const MibEntry& e, SnmpVarBind* b, LONG row) {
  const CSNMPConnDiskTableRow* r = agent.ConnDisks().At(row);
  if (e.type != ASN_INTEGER || !r) return SNMP_ERRORSTATUS_GENERR;
  const _CLIENT_DISK_INFO& info = r->Get().Info();
  switch (e.selector) {
    case 1: return SetInteger(b, r->Get().GetIndex());
    case 4: return SetInteger(b, U(info.DiskNumber));
    case 5: return SetInteger(b, U(info.Flags));
    case 6: return SetInteger(b, U(info.State));
  }
  return SNMP_ERRORSTATUS_GENERR;
}

AsnInteger32 ConnTextHandler(CSNMPAgent& agent, BYTE, const MibEntry& e, SnmpVarBind* b, LONG row) {
  const CSNMPConnDiskTableRow* r = agent.ConnDisks().At(row);
  if (e.type != ASN_OCTETSTRING || !r) return SNMP_ERRORSTATUS_GENERR;
  switch (e.selector) {
    // The server's name comes before the disk's own here, while in the served-disk table column 2
    // is the disk's name.
    case 2: return SetText(b, r->Get().ServerName());
    case 3: return SetText(b, r->Get().GetName());
  }
  return SNMP_ERRORSTATUS_GENERR;
}

// ---- the table ----

struct TableShape {
  // Also the table's number in the identifier and, cast to TableId, the key for agent.Count.
  UINT table;
  const char* columns;  // 'i' INTEGER, 's' OCTET STRING, one per column from 1
  MibHandler integer, text;
};

// Entries go in ascending identifier order: the scalars, then each table column by column.
// FindNextInstance takes the first match, so a new entry must be inserted at its place in that
// order.
std::vector<MibEntry> BuildTable() {
  std::vector<MibEntry> entries;
  for (UINT n = 1; n <= 10; ++n) {
    const bool text = n == 1;
    // The size is read before the push, so it is this entry's own index and adding 1 gives the
    // following one: scalar 1 sits at index 0 and chains to 1, while scalar 10 at index 9 ends
    // with -1.
    entries.push_back({{kViewSubtree, 1, 1, n}, 4, n, text ? ASN_OCTETSTRING : ASN_INTEGER, 0,
                       text ? ScalarTextHandler : ScalarIntegerHandler, n < 10 ? int(entries.size()) + 1 : -1, 1});
  }
  const TableShape shapes[] = {
      {2, "isssiiiiiiiiiiiiii", PoolIntegerHandler, PoolTextHandler},
      {3, "ississiiii", VirtualDiskIntegerHandler, VirtualDiskTextHandler},
      {4, "ississiiii", SnapshotIntegerHandler, SnapshotTextHandler},
      {5, "issiiiiiiii", ServedIntegerHandler, ServedTextHandler},
      {6, "issiii", ConnIntegerHandler, ConnTextHandler},
  };
  // Index of the end entry: 10 scalars plus 18 + 10 + 10 + 11 + 6 columns. It must change together
  // with the column strings and the number of scalars.
  constexpr int kEndEntry = 65;
  for (const TableShape& shape : shapes) {
    const UINT columns = UINT(std::strlen(shape.columns));
    for (UINT c = 1; c <= columns; ++c) {
      const bool text = shape.columns[c - 1] == 's';
      entries.push_back({{kViewSubtree, 1, shape.table, 1, 1, c}, 6, c, text ? ASN_OCTETSTRING : ASN_INTEGER, 0,
                         text ? shape.text : shape.integer, c < columns ? int(entries.size()) + 1 : kEndEntry,
                         shape.table});
    }
  }
  entries.push_back({{kViewSubtree, 1, 99, 1, 1, 99}, 6, 0, ASN_INTEGER, 0, nullptr, -1, 99});
  return entries;
}

// The entry's full identifier.
std::vector<UINT> FullId(const MibEntry& e) {
  // The seven enterprise numbers come first, so a scalar's identifier has 11 numbers and a
  // column's 13, both without the instance part.
  std::vector<UINT> id(std::begin(kEnterprise), std::end(kEnterprise));
  id.insert(id.end(), e.id, e.id + e.id_length);
  return id;
}

bool HasPrefix(const AsnObjectIdentifier& name, const std::vector<UINT>& prefix) {
  // A name equal to the prefix also passes, so callers must check the length before reading a
  // number behind it.
  if (name.idLength < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), name.ids);
}

int Compare(const std::vector<UINT>& a, const AsnObjectIdentifier& b) {
  // Borrows the vector's memory for the comparison, so nothing is to be freed; the cast is needed
  // because the structure's pointer is not const. The result is below, equal to or above 0 as `a`
  // sorts before, with or after `b`.
  AsnObjectIdentifier x{UINT(a.size()), const_cast<UINT*>(a.data())};
  return SnmpUtilOidCmp(&x, &b);
}

// The instance a name names: its entry and row (0 for a scalar); false for anything else.
bool FindInstance(CSNMPAgent& agent, const AsnObjectIdentifier& name, const MibEntry** entry, LONG* row) {
  const std::vector<MibEntry>& table = MibTable();
  for (const MibEntry& e : table) {
    if (!e.handler) continue;  // the end entry names no object
    const std::vector<UINT> id = FullId(e);
    // No entry's identifier is the beginning of another's, so the first match is the only one and
    // a wrong length can end the search.
    if (!HasPrefix(name, id)) continue;
    if (name.idLength != id.size() + 1) return false;
    // The one number behind the identifier: in .135.1.2.1.1.5.3 it is 3, the third row of the
    // pools' column 5.
    const UINT index = name.ids[id.size()];
    if (e.table == 1) {
      if (index != 0) return false;
      *entry = &e;
      *row = 0;
      return true;
    }
    // Refreshing comes before counting, so that the range check and the handler's row lookup see
    // the same table contents.
    agent.RefreshTables();
    if (index < 1 || index > UINT(agent.Count(TableId(e.table)))) return false;
    *entry = &e;
    *row = LONG(index);
    return true;
  }
  return false;
}

// The first instance after `name`: its entry, row and full name.
bool FindNextInstance(CSNMPAgent& agent, const AsnObjectIdentifier& name, const MibEntry** entry, LONG* row,
                      std::vector<UINT>* instance) {
  // One refresh per search, at the first table entry reached. A refresh falling due between two
  // columns could otherwise change the row counts halfway through.
  bool refreshed = false;
  for (const MibEntry& e : MibTable()) {
    if (!e.handler) continue;
    std::vector<UINT> id = FullId(e);
    if (e.table == 1) {
      id.push_back(0);
      // Compared with its .0 appended, so the name .135.1.1.2 finds .135.1.1.2.0, while
      // .135.1.1.2.0 itself moves on to .135.1.1.3.0.
      if (Compare(id, name) > 0) {
        *entry = &e;
        *row = 0;
        *instance = std::move(id);
        return true;
      }
      continue;
    }
    if (!refreshed) {
      agent.RefreshTables();
      refreshed = true;
    }
    // A negative count is raised to 0 first; made unsigned as it is, it would look like a huge
    // number of rows.
    const std::uint64_t rows = std::uint64_t(std::max<LONG>(agent.Count(TableId(e.table)), 0));
    std::uint64_t next;
    if (HasPrefix(name, id) && name.idLength > id.size()) {
      // In 64 bits an index of 4294967295 becomes 4294967296, which is above every possible row
      // count; in 32 bits it would wrap to 0 and pass the check below.
      next = std::uint64_t(name.ids[id.size()]) + 1;  // past this row and anything below it
    } else if (Compare(id, name) >= 0) {
      next = 1;  // the name sorts before the column (or is the column itself)
    } else {
      continue;  // the name is past this column
    }
    // With 3 pools, a name for row 3 of column 1 gives 4 and moves on to column 2, which sorts
    // after the name and so starts at row 1. The columns of an empty table all drop out here.
    if (next > rows) continue;
    id.push_back(UINT(next));
    *entry = &e;
    *row = LONG(next);
    *instance = std::move(id);
    return true;
  }
  return false;
}

}  // namespace

const std::vector<MibEntry>& MibTable() {
  // Built on the first call and not changed afterwards, so the entry pointers that the lookups
  // hand out stay valid.
  static const std::vector<MibEntry> table = BuildTable();
  return table;
}

AsnInteger32 ResolveVarBind(CSNMPAgent& agent, SnmpVarBind* binding, BYTE request) {
  const MibEntry* entry = nullptr;
  LONG row = 0;
  switch (request) {
    case SNMP_PDU_GET:
      if (!FindInstance(agent, binding->name, &entry, &row)) return SNMP_ERRORSTATUS_NOSUCHNAME;
      return entry->handler(agent, request, *entry, binding, row);
    case SNMP_PDU_GETNEXT: {
      std::vector<UINT> instance;
      if (!FindNextInstance(agent, binding->name, &entry, &row, &instance)) return SNMP_ERRORSTATUS_NOSUCHNAME;
      AsnObjectIdentifier next{UINT(instance.size()), instance.data()}, copy{};
      // The found name lies in a local vector, so the binding needs its own copy in the utility
      // allocator's memory. Copying before the old name is freed leaves the binding whole if the
      // copy fails.
      if (SnmpUtilOidCpy(&copy, &next) != SNMPAPI_NOERROR) return SNMP_ERRORSTATUS_GENERR;
      SnmpUtilOidFree(&binding->name);
      binding->name = copy;
      return entry->handler(agent, request, *entry, binding, row);
    }
    default:
      return FindInstance(agent, binding->name, &entry, &row) ? SNMP_ERRORSTATUS_GENERR : SNMP_ERRORSTATUS_NOSUCHNAME;
  }
}

}  // namespace zhk::snmp
