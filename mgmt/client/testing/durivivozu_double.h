// The management object's recording double: the class Durivivozu (IDurivivozu, IQuilletMgr,
// IDiskServicesMgr) as an in-process server module that tests register in a test node's registry. It
// answers from a small model of nodes, pools, storage units, virtual disks and snapshots, logs every
// call, and fails any call a test names.
//
// The model is a script (DurivivozuDoubleScript, or the file named by ZHK_DURIVIVOZU_SCRIPT, read at the
// first call of a process). Lines, blank-separated; numbers decimal or 0x hexadecimal:
//   localnode NAME                 MVyrGetLocalNode's answer (default ALPHA)
//   cluster NAME MEMBER,...        every connection is to a member of that cluster
//   config NODE MASK               MDCGetConfiguration on a connection to NODE (default: the state's
//                                  `configuration`)
//   drives MASK                    MVyrGetAvailableDrives's mask
//   fail METHOD STATUS [W1,W2...]  METHOD answers STATUS (E_UNEXPECTED; MQlQueryNameSpace answers the
//                                  status as its HRESULT), on every call whose logged words (arguments
//                                  and the connection's node) hold all of W1, W2, ...; with
//                                  times=N, only the next N such calls
//   pool NODE NAME key=value...    a pool owned by NODE: cap units free seg created modified major minor
//                                  count
//   offline NAME                   the pool's information answers 0x20000021
//   disk POOL NAME key=value...    a virtual disk (snap=0) or snapshot: cap units del drive family snap
//                                  created number parent
//   unit POOL NAME key=value...    a storage unit of the pool: cap units number type
//   avail key=value...             an available unit: cap units number type
//   ns NAME POOL NODE              the name space's answer for NAME (default: a pool's own name and
//                                  owner, a disk's or unit's pool and the pool's owner); times=N: for
//                                  the next N queries, then the default
//   nodestate NODE STATE           MVyrGetClusterNodeState's answer for NODE (default 0, up)
//   stats POOL V1 ... V7           the pool's counters (copy-outs, disk reads, disk writes, reads,
//                                  writes, split reads, split writes)
//   signal METHOD SIGNO...         each call of METHOD raises these signals in order as it begins, as
//                                  an interrupt of the caller while the call runs
//
// Log: one line per call, "Interface.Method arguments @node = status" (node "-" before a connection;
// status in hexadecimal), kept in memory (DurivivozuDoubleLog) and appended to the file named by
// ZHK_DURIVIVOZU_LOG.
#pragma once

#include "base/types.h"

// Counters and settings a test in the same process reads and sets (DurivivozuDouble()).
struct DurivivozuDoubleState {
  int objects_live = 0;
  int connects = 0;
  int disconnects = 0;
  int fail_connects = 0;                // the next n connects fail with connect_status
  ULONG connect_status = 0x21000031;
  bool fail_create = false;             // the class makes no object
  ULONG configuration = 4;              // MDCGetConfiguration's mask for nodes without a "config" line
  WCHAR last_node[64] = {};             // the node name of the last connect
};

using DurivivozuDoubleFunction = DurivivozuDoubleState* (*)();
// Replaces the model (and keeps the log).
using DurivivozuDoubleScriptFunction = void (*)(const char* script);
// The calls since the last reset, one per line.
using DurivivozuDoubleLogFunction = const char* (*)();
// Empties the model, the log and the counters.
using DurivivozuDoubleResetFunction = void (*)();
