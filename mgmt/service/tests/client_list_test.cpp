// The client list against a scripted cluster registry and a scripted server: its text through a run of
// enables and disables, nothing written off a cluster or when the server cannot count or list its
// clients, and every cluster handle and key closed on every path.
#include "service/client_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/winerror.h"
#include "client/cluster_binding.h"

namespace zhk::vyrmgrs {
namespace {

namespace cb = zhk::clusbind;

// The scripted cluster registry: which keys were made, what was written, what is still open.
struct Registry {
  bool cluster = true;
  int open_clusters = 0;
  int open_keys = 0;
  std::vector<std::u16string> created;  // subkey paths
  std::map<std::u16string, std::u16string> values;  // "ClientList" -> text
  int writes = 0;
  DWORD written_size = 0;
};
Registry g_reg;

// The scripted server: its clients as the driver lists them, and forced failures.
struct Server {
  std::vector<_CLIENT_INFO> clients;
  ULONG count_status = 0;
  ULONG list_status = 0;
};
Server g_server;

_CLIENT_INFO Client(const char16_t* name) {
  _CLIENT_INFO c;
  std::memset(&c, 0xEE, sizeof c);  // no terminator unless the name brings one
  size_t n = std::char_traits<char16_t>::length(name);
  std::memcpy(c.NodeName, name, std::min<size_t>(n + 1, 16) * sizeof(WCHAR));
  return c;
}

ULONG Count(ULONG* count) {
  if (g_server.count_status) return g_server.count_status;
  *count = ULONG(g_server.clients.size());
  return 0;
}
ULONG List(_CLIENT_INFO* table, ULONG room, ULONG* count) {
  if (g_server.list_status) return g_server.list_status;
  if (room < g_server.clients.size()) return 0xC0000023;
  std::copy(g_server.clients.begin(), g_server.clients.end(), table);
  *count = ULONG(g_server.clients.size());
  return 0;
}
const ClientSource kSource = {Count, List};

cb::ClusterApi ScriptedApi() {
  cb::ClusterApi api;
  api.OpenCluster = [](const WCHAR*) -> HCLUSTER {
    if (!g_reg.cluster) return nullptr;
    ++g_reg.open_clusters;
    return reinterpret_cast<HCLUSTER>(0x10);
  };
  api.CloseCluster = [](HCLUSTER) -> BOOL {
    --g_reg.open_clusters;
    return TRUE;
  };
  api.GetClusterKey = [](HCLUSTER, REGSAM) -> HKEY {
    ++g_reg.open_keys;
    return reinterpret_cast<HKEY>(0x20);
  };
  api.ClusterRegCreateKey = [](HKEY, const WCHAR* subkey, DWORD, REGSAM, SECURITY_ATTRIBUTES*, HKEY* out, DWORD*) -> LONG {
    g_reg.created.push_back(subkey);
    ++g_reg.open_keys;
    *out = reinterpret_cast<HKEY>(0x30);
    return ERROR_SUCCESS;
  };
  api.ClusterRegCloseKey = [](HKEY) -> LONG {
    --g_reg.open_keys;
    return ERROR_SUCCESS;
  };
  api.ClusterRegSetValue = [](HKEY key, const WCHAR* name, DWORD type, const BYTE* data, DWORD size) -> DWORD {
    EXPECT_EQ(key, reinterpret_cast<HKEY>(0x30));
    EXPECT_EQ(type, DWORD(REG_SZ));
    ++g_reg.writes;
    g_reg.written_size = size;
    g_reg.values[name] = std::u16string(reinterpret_cast<const WCHAR*>(data), size / 2 - 1);
    return ERROR_SUCCESS;
  };
  return api;
}

class ClientListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reg = Registry{};
    g_server = Server{};
    api_ = ScriptedApi();
    cb::SetClusterApi(&api_);
  }
  void TearDown() override {
    EXPECT_EQ(g_reg.open_clusters, 0) << "a cluster handle left open";
    EXPECT_EQ(g_reg.open_keys, 0) << "a key left open";
    cb::SetClusterApi(nullptr);
  }
  std::u16string List() const { return g_reg.values.at(kClientListValue); }
  cb::ClusterApi api_;
};

TEST_F(ClientListTest, TheListFollowsTheServersClientsInItsOrder) {
  g_server.clients = {Client(u"NODEB")};
  ASSERT_EQ(RewriteClientList(kSource), 0u);
  EXPECT_EQ(List(), u"NODEB");
  EXPECT_EQ(g_reg.written_size, 12u);  // characters and the terminator
  ASSERT_EQ(g_reg.created.size(), 1u);
  EXPECT_EQ(g_reg.created[0], u"ResourceTypes\\ZHK Served Disk\\Parameters");

  g_server.clients = {Client(u"NODEB"), Client(u"NODEC")};
  ASSERT_EQ(RewriteClientList(kSource), 0u);
  EXPECT_EQ(List(), u"NODEB NODEC");

  // A name that fills its 16 characters has no terminator: it is taken whole and no further.
  g_server.clients = {Client(u"NODEB"), Client(u"ABCDEFGHIJKLMNOP")};
  ASSERT_EQ(RewriteClientList(kSource), 0u);
  EXPECT_EQ(List(), u"NODEB ABCDEFGHIJKLMNOP");

  g_server.clients = {};
  ASSERT_EQ(RewriteClientList(kSource), 0u);
  EXPECT_EQ(List(), u"");
  EXPECT_EQ(g_reg.written_size, 2u);
  EXPECT_EQ(g_reg.writes, 4);
}

TEST_F(ClientListTest, NothingIsWrittenOffAClusterOrWhenTheServerCannotTell) {
  g_server.clients = {Client(u"NODEB")};
  ASSERT_EQ(RewriteClientList(kSource), 0u);

  struct Case {
    const char* what;
    bool cluster;
    ULONG count_status, list_status;
    DWORD expected;
  };
  const Case cases[] = {
      {"off a cluster", false, 0, 0, ERROR_NOT_FOUND},
      {"count fails", true, 0xE0010005, 0, 0xE0010005},
      {"listing fails", true, 0, 0xE001000C, 0xE001000C},
  };
  for (const Case& c : cases) {
    g_reg.cluster = c.cluster;
    g_server.clients = {Client(u"NODEB"), Client(u"NODEC")};
    g_server.count_status = c.count_status;
    g_server.list_status = c.list_status;
    EXPECT_EQ(RewriteClientList(kSource), c.expected) << c.what;
    EXPECT_EQ(g_reg.writes, 1) << c.what;
    EXPECT_EQ(List(), u"NODEB") << c.what;
    EXPECT_EQ(g_reg.open_clusters, 0) << c.what;
    EXPECT_EQ(g_reg.open_keys, 0) << c.what;
  }
}

TEST_F(ClientListTest, TheTextJoinsNamesWithinTheirFields) {
  const _CLIENT_INFO clients[] = {Client(u"A"), Client(u"ABCDEFGHIJKLMNOP"), Client(u"C")};
  EXPECT_EQ(ClientListText(clients, 3), u"A ABCDEFGHIJKLMNOP C");
  EXPECT_EQ(ClientListText(clients, 0), u"");
}

}  // namespace
}  // namespace zhk::vyrmgrs
