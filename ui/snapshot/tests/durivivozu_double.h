// What a test sets and reads of the management object's stand-in (snapshot_test_durivivozu).
#pragma once

#include "base/types.h"

struct DurivivozuDoubleState {
  int objects_live = 0;
  int connects = 0;
  int disconnects = 0;
  int fail_connects = 0;                // the next n connects fail with connect_status
  ULONG connect_status = 0x21000031;
  bool fail_create = false;             // the class makes no object
  ULONG configuration = 4;              // MDCGetConfiguration's mask
  WCHAR last_node[64] = {};             // the node name of the last connect
};

using DurivivozuDoubleFunction = DurivivozuDoubleState* (*)();
