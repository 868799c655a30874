/*
 * Gives the command handlers their common steps: opening a connection, looking up a served disk,
 * moving text in and out of fixed fields, and reading cluster resources. OpenConnection reports
 * its own failure, so a handler only passes on the result. The cluster lookups do not use that
 * connection: they go through the member sessions, so they find nothing when no member offers
 * IDurivivozu2. Each lookup releases the interface it obtained before it returns.
 */
#include "netdiskcmd/handler_support.h"

#include <algorithm>

#include "base/strings.h"
#include "base/winerror.h"
#include "common/node_session.h"
#include "netdiskcmd/netdiskcmd.h"

namespace zhk::netdiskcmd {
namespace {

constexpr ULONG kTextConnectFailed = 1046;

// IDurivivozu2 of the first member that has one (the caller releases it), or null.
IDurivivozu2* FirstMemberVyr2() {
  for (ULONG i = 0; i < MemberCount(); ++i) {
    IDurivivozu* vyr = MemberVyr(i);
    if (!vyr) continue;
    void* p = nullptr;
    if (SUCCEEDED(vyr->QueryInterface(IID_IDurivivozu2, &p)) && p) return static_cast<IDurivivozu2*>(p);
  }
  return nullptr;
}

}  // namespace

bool OpenConnection(const WCHAR* node, Connection* c, ULONG* result) {
  ULONG status = ConnectNetDiskNode(node, &c->vyr, &c->disks, &c->cluster);
  if (status == 0) return true;
  PrintError(kTextConnectFailed, status);
  cli::PrintNodeUnreached(node, status);
  *result = 1;
  return false;
}

ULONG QueryServed(IDiskServicesMgr* disks, const WCHAR* name, _DISK_INFO* info, bool* found) {
  *found = false;
  ULONG status = 0;
  // Flag 1 asks for available disks and flag 0 for configured ones, so a disk that is both is
  // answered as available.
  for (ULONG flags : {1u, 0u}) {
    ULONG change = 0, rc = 0;
    *info = _DISK_INFO{};
    HRESULT hr = disks->MDSGetServiceStatus(name, info, &change, flags, &rc);
    status = StatusOf(hr, rc);
    if (status == 0) {
      *found = true;
      return 0;
    }
    // Only this failure leads to the second question; 0xE0010005, for example, is returned at
    // once. If both passes answer 0xE0010010, the loop ends and that is the result.
    if (status != kStatusNoSuchService) return status;
  }
  return status;
}

std::u16string Field(const WCHAR* field, std::size_t room) { return std::u16string(field, WideLength(field, room)); }

void PutField(WCHAR* field, std::size_t room, std::u16string_view text) {
  const std::u16string_view kept = CutUnits(text, room);
  // std::copy answers the end of the text, where the zeros begin: room 8 with "DISK1" gives five
  // units and three zeros. The text kept must not exceed room, or the subtraction would wrap.
  std::fill_n(std::copy(kept.begin(), kept.end(), field), room - kept.size(), u'\0');
}

std::u16string PathOf(std::u16string_view server, std::u16string_view disk) {
  std::u16string path = u"\\\\";
  path += server;
  path += u'\\';
  path += disk;
  return path;
}

std::vector<_CLUSTER_RESOURCE_INFO> ClusterResources(const WCHAR* type) {
  std::vector<_CLUSTER_RESOURCE_INFO> records;
  IDurivivozu2* vyr2 = FirstMemberVyr2();
  if (!vyr2) return records;
  ULONG count = 0;
  // With no buffer this call only asks for the count, so E_OUTOFMEMORY is accepted here as well as
  // S_OK.
  HRESULT hr = vyr2->MVyrGetClusterResourceInfo(nullptr, type, nullptr, 0, &count);
  if ((hr == S_OK || hr == E_OUTOFMEMORY) && count > 0 && count <= kMaxRecords) {
    records.resize(count);
    ULONG filled = 0;
    hr = vyr2->MVyrGetClusterResourceInfo(nullptr, type, records.data(), count, &filled);
    // The second answer can differ from the first: 5 announced and 3 filled leaves 3 records. The
    // minimum keeps a larger answer from adding blank records, and a failure empties the list.
    records.resize(hr == S_OK ? std::min(filled, count) : 0);
  }
  vyr2->Release();
  return records;
}

bool FindClusterResource(const WCHAR* name, const WCHAR* type, _CLUSTER_RESOURCE_INFO* info) {
  IDurivivozu2* vyr2 = FirstMemberVyr2();
  if (!vyr2) return false;
  ULONG count = 0;
  *info = _CLUSTER_RESOURCE_INFO{};
  // An absent name answers S_OK with no record: the count tells.
  HRESULT hr = vyr2->MVyrGetClusterResourceInfo(name, type, info, 1, &count);
  vyr2->Release();
  return hr == S_OK && count > 0;
}

ULONG ReportOutOfMemory() {
  PrintMessage(kTextOutOfMemory, {kStatusGeneralFailure});
  return kStatusGeneralFailure;
}

}  // namespace zhk::netdiskcmd
