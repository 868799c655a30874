// The agent's variable table and dispatch under 1.3.6.1.4.1.58213.135.
//
// 66 entries in table order: the ten scalars .135.1.1.N (instance .0), the columns
// .135.1.T.1.1.C of the tables T = 2 (pools) to 6 (connected disks), whose cells add one row index
// from 1 to the table's row count, and the end entry .135.1.99.1.1.99, which names no object.
//
// GET answers exactly a scalar's instance .0 or a column followed by one row index in range; any
// other name is noSuchName. GETNEXT answers the first instance after the name in lexicographic
// order (the scalars, then table by table, column by column, the rows the cache holds), or
// noSuchName past the last one. Every other request type answers genErr for an instance and
// noSuchName for anything else. Table cells and the row-count scalars refresh the cache first when it
// is due.
#pragma once

#include <vector>

#include "snmp/snmp.h"
#include "tables.h"

namespace zhk::snmp {

struct MibEntry;
// Fills the binding's value for `row` (0 for a scalar); answers an error status.
using MibHandler = AsnInteger32 (*)(CSNMPAgent& agent, BYTE request, const MibEntry& entry, SnmpVarBind* binding,
                                    LONG row);

struct MibEntry {
  UINT id[6];          // relative to 1.3.6.1.4.1.58213
  UINT id_length;
  UINT selector;       // scalar or column number; 0 for the end entry
  BYTE type;           // ASN_INTEGER or ASN_OCTETSTRING
  UINT access;         // read-only for all
  MibHandler handler;  // null for the end entry
  int next;            // the following entry; the last column of a table chains to the end entry,
                       // the last scalar to none (-1)
  UINT table;          // 1 for the scalars, 2 to 6 for the tables, 99 for the end entry
};

inline constexpr UINT kEnterprise[] = {1, 3, 6, 1, 4, 1, 58213};
inline constexpr UINT kViewSubtree = 135;

const std::vector<MibEntry>& MibTable();

AsnInteger32 ResolveVarBind(CSNMPAgent& agent, SnmpVarBind* binding, BYTE request);

}  // namespace zhk::snmp
