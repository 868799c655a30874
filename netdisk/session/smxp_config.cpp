// The broadcast-address list: the configuration thread that reads "IPConfig" and the refresh work
// (kind 9) that asks it to.
//
// "IPConfig" (REG_BINARY under the services key "KELO\Parameters\SM") is a 12-byte header
// {version, reserved, count} and count records {address, mask, broadcast address}, the header words
// little-endian, the addresses in network byte order. The transport takes a value whose first word is
// below 2, whose count is at least 1 and whose length is exactly 12 + 12 x count; otherwise (and when
// the value is missing) the list in force stays, or the built-in list of one record whose broadcast
// address is 255.255.255.255 is installed when there is none.
#include <cstring>

#include "base/le.h"
#include "kernel/rtl.h"
#include "kernel/zw.h"
#include "session/sm_pool.h"
#include "session/smxp_internal.h"

namespace {

constexpr ULONG kHeaderSize = 12;
constexpr ULONG kRecordSize = 12;
constexpr LONGLONG kRefreshWait = 1000000;         // 0.1 s
constexpr LONGLONG kFirstRefreshWait = 10000000;  // 1 s

PSMXP_SUBNET_LIST AllocList(ULONG count) {
  SIZE_T size = offsetof(SMXP_SUBNET_LIST, Subnets) + SIZE_T(count) * sizeof(SMXP_SUBNET);
  auto* list = static_cast<PSMXP_SUBNET_LIST>(ExAllocatePoolWithTag(NonPagedPool, size, kSmTransportTag));
  if (list) {
    list->Count = count;
    list->BuiltIn = FALSE;
  }
  return list;
}

// Installs `list` (or copies it into the one in force when the counts agree) and frees what is no
// longer used.
void Install(PSMXP_SUBNET_LIST list) {
  PSMXP_SUBNET_LIST old = nullptr;
  smAcquire(&g_smxp.Lock);
  PSMXP_SUBNET_LIST current = g_smxp.BroadcastList;
  if (current && !current->BuiltIn && !list->BuiltIn && current->Count == list->Count) {
    std::memcpy(current->Subnets, list->Subnets, SIZE_T(list->Count) * sizeof(SMXP_SUBNET));
    old = list;
  } else {
    old = current;
    g_smxp.BroadcastList = list;
  }
  smRelease(&g_smxp.Lock);
  if (old) ExFreePoolWithTag(old, kSmTransportTag);
}

void InstallDefaultIfNone() {
  smAcquire(&g_smxp.Lock);
  bool none = g_smxp.BroadcastList == nullptr;
  smRelease(&g_smxp.Lock);
  if (!none) return;
  if (PSMXP_SUBNET_LIST list = smxpDefaultList()) {
    smAcquire(&g_smxp.Lock);
    if (!g_smxp.BroadcastList) {
      g_smxp.BroadcastList = list;
      list = nullptr;
    }
    smRelease(&g_smxp.Lock);
    if (list) ExFreePoolWithTag(list, kSmTransportTag);
  }
}

struct ReadResult {
  PSMXP_SUBNET_LIST list;  // a new list when the value was taken
};

NTSTATUS OnValue(PWSTR, ULONG, PVOID data, ULONG length, PVOID context, PVOID) {
  auto* out = static_cast<ReadResult*>(context);
  if (length < kHeaderSize || !data) return STATUS_SUCCESS;
  auto* bytes = static_cast<const UCHAR*>(data);
  ULONG count = zhk::LeGet32(bytes + 8);
  // 12 + 12 x count in 64 bits: a count near 2^32 must not wrap round to a short length.
  if (zhk::LeGet32(bytes) >= 2 || count < 1 || ULONGLONG(length) != kHeaderSize + ULONGLONG(kRecordSize) * count) {
    return STATUS_SUCCESS;
  }
  PSMXP_SUBNET_LIST list = AllocList(count);
  if (!list) return STATUS_SUCCESS;
  for (ULONG i = 0; i < count; ++i) {
    const UCHAR* r = bytes + kHeaderSize + SIZE_T(i) * kRecordSize;
    std::memcpy(&list->Subnets[i].Address, r, 4);
    std::memcpy(&list->Subnets[i].Mask, r + 4, 4);
    std::memcpy(&list->Subnets[i].Broadcast, r + 8, 4);
  }
  out->list = list;
  return STATUS_SUCCESS;
}

void ReadIpConfig() {
  ReadResult result{nullptr};
  RTL_QUERY_REGISTRY_TABLE table[2] = {};
  table[0].QueryRoutine = OnValue;
  table[0].Flags = RTL_QUERY_REGISTRY_NOEXPAND;
  table[0].Name = const_cast<PWSTR>(u"IPConfig");
  table[0].DefaultType = REG_NONE;
  RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"KELO\\Parameters\\SM", table, &result, nullptr);
  if (result.list) {
    Install(result.list);
  } else {
    InstallDefaultIfNone();
  }
}

}  // namespace

PSMXP_SUBNET_LIST smxpDefaultList() {
  PSMXP_SUBNET_LIST list = AllocList(1);
  if (list) {
    list->BuiltIn = TRUE;
    list->Subnets[0] = SMXP_SUBNET{0, 0, 0xFFFFFFFF};
  }
  return list;
}

void configRoutine(PVOID) {
  for (;;) {
    KeWaitForSingleObject(&g_smxp.ConfigRequest, Executive, KernelMode, FALSE, nullptr);
    smAcquire(&g_smxp.Lock);
    bool stop = g_smxp.ConfigStop;
    smRelease(&g_smxp.Lock);
    if (stop) {
      KeSetEvent(&g_smxp.ConfigDone, IO_NO_INCREMENT, FALSE);
      KeSetEvent(&g_smxp.ConfigExited, IO_NO_INCREMENT, FALSE);
      return;
    }
    ReadIpConfig();
    KeSetEvent(&g_smxp.ConfigDone, IO_NO_INCREMENT, FALSE);
  }
}

void smxpRefreshStep(PSMXP_REQUEST r) {
  if (g_smxp.PreviousKind != SMXP_WORK_REFRESH) {
    smAcquire(&g_smxp.Lock);
    bool none = g_smxp.BroadcastList == nullptr;
    smRelease(&g_smxp.Lock);
    if (none) InstallDefaultIfNone();
    KeClearEvent(&g_smxp.ConfigDone);
    KeSetEvent(&g_smxp.ConfigRequest, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -(none ? kFirstRefreshWait : kRefreshWait);
    KeWaitForSingleObject(&g_smxp.ConfigDone, Executive, KernelMode, FALSE, &timeout);
  }
  smxpReport(r, SM_SUCCESS, 0, 0, 0);
}

void smxpRefresh(SMXP_COMPLETION completion, PVOID context) {
  PSMXP_REQUEST r = smxpAllocRequest(SMXP_WORK_REFRESH, nullptr, 0, FALSE, completion, context);
  if (!r) {
    smxpFailAtOnce(SM_NO_MEMORY, nullptr, 0, completion, context);
    return;
  }
  smxpQueueWork(r, false);
}

ULONG smxpCopyBroadcastList(SMXP_SUBNET* out, ULONG room, BOOLEAN* built_in) {
  smAcquire(&g_smxp.Lock);
  ULONG count = 0;
  if (PSMXP_SUBNET_LIST list = g_smxp.BroadcastList) {
    count = list->Count;
    for (ULONG i = 0; i < count && i < room; ++i) out[i] = list->Subnets[i];
    if (built_in) *built_in = list->BuiltIn;
  }
  smRelease(&g_smxp.Lock);
  return count;
}
