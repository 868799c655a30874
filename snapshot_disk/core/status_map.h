// The driver's internal statuses (status.h) as the QlApiStatus codes that management requests
// answer. The pool layer, the map engine and the shop lists fill a request's status word with it.
#pragma once

#include "base/types.h"
#include "ql_mgmt.h"

// An internal status of the pool and map layers as a QlApiStatus (0x2000001A when unknown).
QlApiStatus MapVMSToNTError(ULONG internal_status);
struct QlErrorMapEntry {
  ULONG Internal;
  QlApiStatus Code;
};
extern const QlErrorMapEntry GlQlErrorMapTable[];
