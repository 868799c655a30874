/*
 * Copies the server's enabled clients into one cluster registry value. RewriteClientList opens the
 * key first, so off a cluster the source is not asked at all; it then counts, lists, joins the
 * names through ClientListText and writes the text in a single set.
 */
#include "service/client_list.h"

#include <vector>

#include "base/winerror.h"
#include "client/cluster_binding.h"
#include "kelo_api/keloapi.h"

namespace zhk::vyrmgrs {
namespace {

namespace cb = zhk::clusbind;

constexpr size_t kNameChars = sizeof(_CLIENT_INFO::NodeName) / sizeof(WCHAR);

}  // namespace

bool OpenClientListKey(ClientListKey* out) {
  *out = ClientListKey{};
  HCLUSTER cluster = cb::OpenCluster(nullptr);
  if (!cluster) return false;
  HKEY root = cb::GetClusterKey(cluster, KEY_ALL_ACCESS);
  HKEY key = nullptr;
  LONG e = root ? cb::ClusterRegCreateKey(root, kClientListKeyPath, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr)
                : LONG(ERROR_CANTOPEN);
  if (root) cb::ClusterRegCloseKey(root);
  if (e != ERROR_SUCCESS || !key) {
    cb::CloseCluster(cluster);
    return false;
  }
  *out = {key, cluster};
  return true;
}

void CloseClientListKey(ClientListKey* k) {
  if (k->key) cb::ClusterRegCloseKey(k->key);
  if (k->cluster) cb::CloseCluster(k->cluster);
  *k = ClientListKey{};
}

const ClientSource& ServerClientSource() {
  static const ClientSource source = {KeloGetEnabledClientCount, KeloListEnabledClientNodes};
  return source;
}

std::u16string ClientListText(const _CLIENT_INFO* clients, ULONG count) {
  std::u16string text;
  for (ULONG i = 0; i < count; ++i) {
    const WCHAR* name = clients[i].NodeName;
    // The bound is tested before the character, so a name that fills its field is taken whole
    // without a read past it.
    size_t length = 0;
    while (length < kNameChars && name[length]) ++length;
    if (i > 0) text += u' ';
    text.append(name, length);
  }
  return text;
}

DWORD RewriteClientList(const ClientSource& source) {
  ClientListKey key;
  if (!OpenClientListKey(&key)) return ERROR_NOT_FOUND;
  std::u16string text;
  ULONG count = 0;
  DWORD status = source.count(&count);
  // With no clients the list call is skipped and status stays 0, so the empty text replaces the
  // old list.
  if (status == 0 && count > 0) {
    std::vector<_CLIENT_INFO> clients(count);
    ULONG listed = 0;
    status = source.list(clients.data(), count, &listed);
    // A server whose list grew between the two calls answers more room: nothing is written then.
    if (status == 0) text = ClientListText(clients.data(), std::min<ULONG>(listed, count));
  }
  if (status == 0) {
    // The byte count takes in the terminator: for "A B" it is (3 + 1) * 2 = 8.
    status = cb::ClusterRegSetValue(key.key, kClientListValue, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                    DWORD((text.size() + 1) * sizeof(WCHAR)));
  }
  CloseClientListKey(&key);
  return status;
}

}  // namespace zhk::vyrmgrs
