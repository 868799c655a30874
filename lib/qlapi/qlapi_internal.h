// qlapi's own pieces shared by its source files.
#pragma once

#include <vector>

#include "qlapi/driveletters.h"
#include "qlapi/qlapi.h"

namespace qlapi {

// A zero-filled request of version 1 for `op`.
void QlInitRequest(QlMgmtRequest* request, ULONG op);

// Sends the request on the process's handle (opening it when none is held). Answers 0 or the Win32
// error of the open or of the device control.
DWORD QlSendRequest(QlMgmtRequest* request);
// The same, as the exports answer it: 0x20000000 for any failure to send, else the status word.
ULONG QlSend(QlMgmtRequest* request);

// A name into an 8-bit slot of `max_chars` + 1 bytes: NULL 0x20000007; empty, longer than
// `max_chars` or not in the code page 0x20000011.
ULONG QlToAnsiName(const WCHAR* name, UCHAR* slot, ULONG max_chars = QL_NAME_SLOT - 1);
// An 8-bit name of a slot of `slot_size` bytes (NUL-terminated or not) into `wide` of 33 characters.
void QlWidenName(const UCHAR* slot, ULONG slot_size, WCHAR* wide);

// "X:": a letter of A-Z or a-z and a colon.
bool QlIsDriveString(const WCHAR* drive);

// The name list of a pool (type 1) or of the pools (type 2), grown once when 0x2000000F answers:
// starts with room for 8 names.
ULONG QlListNames(const WCHAR* pool_name, ULONG type, std::vector<_qlresourcename>* names, ULONG* count);

// Letters taken from the disks of a pool before an unbind, to put back when it does not happen.
struct RemovedLetters {
  ULONG disk_number;
  driveletters::LetterTable table;
};
ULONG QlDismountPoolDisks(const WCHAR* pool_name, std::vector<RemovedLetters>* removed);

}  // namespace qlapi
