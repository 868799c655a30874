/*
 * Runs the list calls of the management objects and hands their records or status to the command
 * handlers. ListResources and AvailableUnits wrap their call in a lambda so that CountThenFetch
 * can repeat it; ClusterMembers makes its own pair of calls. The rest turns name fields into text,
 * parses typed numbers and finds a disk's pool and owner node. No state is kept between calls.
 */
#include "shotcmd/handler_support.h"

#include "base/strings.h"
#include "common/cli_text.h"

namespace zhk::shotcmd {
namespace {

// No listing is this long; a count beyond it is a broken answer, not a reason to allocate gigabytes.
constexpr ULONG kMaxEntries = 1 << 16;

// A list that grows between the count and the fetch (a rotation job's new snapshot) answers the fetch
// 0x2000000F: it is counted again, a few times, before the listing gives up.
constexpr int kFetchTries = 5;

template <typename Record, typename Call>
ULONG CountThenFetch(Call call, std::vector<Record>* out) {
  out->clear();
  ULONG status = 0;
  for (int tries = 0; tries < kFetchTries; ++tries) {
    ULONG count = 0;
    status = 0;
    call(nullptr, 0, &count, &status);
    if (status != 0 && status != QL_BUFFER_TOO_SMALL) return status;
    if (count == 0) return 0;
    if (count > kMaxEntries) return ULONG(E_OUTOFMEMORY);
    // The list may shrink before the fetch, so the fetched count decides the final size; one that
    // exceeds the room is cut to it.
    out->resize(count);
    ULONG filled = 0;
    status = 0;
    call(out->data(), count, &filled, &status);
    if (status == 0) {
      out->resize(std::min(filled, count));
      return 0;
    }
    out->clear();
    if (status != QL_BUFFER_TOO_SMALL) return status;
  }
  // Reached when each try found the list grown: the caller gets 0x2000000F and an empty list.
  return status;
}

}  // namespace

std::u16string NameOf(const WCHAR* field, std::size_t room) { return std::u16string(field, WideLength(field, room)); }

ULONG ListResources(IQuilletMgr* ql, const WCHAR* node, const WCHAR* pool, ULONG type,
                    std::vector<_qlresourcename>* names) {
  return CountThenFetch<_qlresourcename>(
      [&](_qlresourcename* buffer, ULONG room, ULONG* count, ULONG* status) {
        ql->MQlListResource(node, pool, type, buffer, room, count, status);
      },
      names);
}

ULONG AvailableUnits(IQuilletMgr* ql, const WCHAR* node, ULONG flags, std::vector<storageinfo>* units) {
  return CountThenFetch<storageinfo>(
      [&](storageinfo* buffer, ULONG room, ULONG* count, ULONG* status) {
        ql->MQlGetAvailableStorageUnits(node, buffer, room, count, flags, status);
      },
      units);
}

ULONG ClusterMembers(IDurivivozu* vyr, std::vector<std::u16string>* members, std::u16string* cluster_name) {
  members->clear();
  _qlresourcename cluster{};
  ULONG count = 0, status = 0;
  // The first call has no room for names and asks for the count, so ERROR_MORE_DATA is no failure
  // here. With no members, *cluster_name stays untouched.
  vyr->MVyrGetClusterInfo(&cluster, nullptr, 0, &count, &status);
  if (status != 0 && status != ERROR_MORE_DATA) return status;
  if (count == 0) return 0;
  if (count > kMaxEntries) return ULONG(E_OUTOFMEMORY);
  std::vector<_qlresourcename> names(count);
  ULONG filled = 0;
  status = 0;
  vyr->MVyrGetClusterInfo(&cluster, names.data(), count, &filled, &status);
  if (status != 0) return status;
  for (ULONG i = 0; i < std::min(filled, count); ++i) members->push_back(NameOf(names[i]));
  if (cluster_name) *cluster_name = NameOf(cluster);
  return 0;
}

ULONG ReportListFailure(ULONG text, ULONG status) {
  cli::PrintFailure(status == ULONG(E_OUTOFMEMORY) ? kTextOutOfMemory : text, status);
  return status;
}

bool ParseCanonical(const WCHAR* text, ULONG* value) {
  if (!text || !*text) return false;
  // "0" passes, "07" does not.
  if (text[0] == u'0' && text[1] != 0) return false;
  ULONGLONG v = 0;
  for (const WCHAR* p = text; *p; ++p) {
    if (*p < u'0' || *p > u'9') return false;
    v = v * 10 + ULONGLONG(*p - u'0');
    // Checked after each digit, so v cannot overflow: 2147483647 passes, 2147483648 is refused.
    // *value is written on success alone.
    if (v > 0x7FFFFFFF) return false;
  }
  *value = ULONG(v);
  return true;
}

ULONG QueryNameSpace(IQuilletMgr* ql, const WCHAR* name, std::u16string* pool, std::u16string* node) {
  _qlresourcename p{}, n{};
  ULONG status = 0;
  HRESULT hr = ql->MQlQueryNameSpace(name, &p, &n, &status);
  // The call's own status goes before the HRESULT; on either failure *pool and *node keep their
  // old contents.
  if (status != 0) return status;
  if (hr != S_OK) return ULONG(hr);
  *pool = NameOf(p);
  *node = NameOf(n);
  return 0;
}

}  // namespace zhk::shotcmd
