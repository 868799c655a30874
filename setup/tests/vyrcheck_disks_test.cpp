// The uninstall check's network-disk checks and its way to a cluster, against the network-disk side of
// the management object's double registered in a test node: the questions asked, the calls made on
// which node, and the uninstaller started or not.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"
#include "client/testing/disk_services_double.h"
#include "com/objbase.h"
#include "registry/store.h"
#include "setup/tests/setup_test_env.h"
#include "setup/tests/vyrcheck_fixture.h"
#include "setup/vyrcheck/vyrcheck.h"
#include "ui/resources/resources.h"
#include "ui/testing/driver.h"
#include "ui/testing/modal_script.h"

namespace {

using zhk::registry::Value;
using zhk::setup::testing::ReadLines;
using zhk::ui::testing::ModalScript;
using zhk::vyrcheck::Text;

_CLIENT_DISK_INFO Connection(ULONG state) {
  _CLIENT_DISK_INFO d{};
  d.State = state;
  return d;
}

class VyrCheckDisksTest : public zhk::setup::testing::VyrCheckFixture {
 protected:
  void SetUp() override {
    SetupTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(LoadDouble(ZHK_DISK_DOUBLE));
    model_ = reinterpret_cast<DurivivozuDoubleModelFunction>(dlsym(double_, "DurivivozuDoubleModel"))();
    model_->Reset();
    model_->Add(u"NODEA");
    for (auto name : {u"Vyrmgrs", u"kelo", u"kelo_server"}) {
      auto key = Key(std::u16string(u"SYSTEM\\CurrentControlSet\\Services\\") + name);
      store_->SetValue(key, u"ImagePath", Value::Sz(u"/usr/lib/zhk/none"));
      store_->SetValue(key, u"Start", Value::Dword(3));
      store_->SetValue(key, u"Type", Value::Dword(1));
    }
  }
  // The uninstallers started, waited for (they log once they run).
  std::vector<std::string> Started(std::size_t expected) {
    zhk::ui::testing::PumpUntil([&] { return ReadLines(log_).size() >= expected; }, std::chrono::seconds(60));
    return ReadLines(log_);
  }
  // The calls since the last look, as "node method" without the object number and arguments.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (std::size_t i = seen_; i < model_->log.size(); ++i) {
      const std::string& line = model_->log[i];
      const std::size_t node = line.find(' ') + 1, call = line.find(' ', node) + 1;
      out.push_back(line.substr(node, call - node) + line.substr(call, line.find('(') - call));
    }
    seen_ = model_->log.size();
    return out;
  }

  zhk::vyrmgrc_double::Model* model_ = nullptr;
  std::size_t seen_ = 0;
};

// The connected and served disks in use, each check's question and what the answer does.
TEST_F(VyrCheckDisksTest, NetworkDisksInUse) {
  struct Case {
    const char* what;
    std::vector<ULONG> connections;  // their states
    ULONG configured;                // served disks
    const char* fail;                // a method that fails on the node
    std::u16string text;             // the question's first part (empty: none asked)
    int caption;
    int answer;
    int exit_code;
    bool served_checked;
  };
  const Case cases[] = {
      {"one connected in use among closed ones", {5, 1, 8}, 0, nullptr, Text(101), 2, IDNO, 2, false},
      {"two connected in use, Yes skips the rest", {1, 3}, 2, nullptr,
       u"Warning: There are  2 Network disks being imported into this system.", 2, IDYES, 0, false},
      {"every connection closed", {5, 8}, 0, nullptr, u"", 0, 0, 0, true},
      {"one served disk", {}, 1, nullptr, Text(102), 3, IDNO, 2, true},
      {"three served disks", {}, 3, nullptr, u"Warning: There are 3 Network Disks being exported from this system.", 3,
       IDYES, 0, true},
      {"connections unreadable", {1}, 0, "MDCGetServiceCount", Text(105), 4, IDNO, 2, false},
      {"list unreadable", {1}, 0, "MDCGetServiceList", Text(105), 4, IDNO, 2, false},
      {"served disks unreadable", {}, 0, "MDSGetDiskCount", Text(105), 4, IDNO, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(log_);
    model_->faults.clear();
    zhk::vyrmgrc_double::Node& node = model_->Add(u"NODEA");
    node.connections.clear();
    for (ULONG state : c.connections) node.connections.push_back(Connection(state));
    node.disks.assign(c.configured, _DISK_INFO{});
    node.configured = c.configured;
    if (c.fail) model_->Fail(u"NODEA", c.fail, 0xE0010001);
    Calls();
    {
      ModalScript script;
      script.ExpectMessageBox(Text(110), Text(111), IDOK);
      if (!c.text.empty()) script.ExpectMessageBox(Text(c.caption), c.text + Text(109), c.answer);
      EXPECT_EQ(zhk::vyrcheck::CheckAndUninstall("", nullptr), c.exit_code);
    }
    const std::vector<std::string> calls = Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "NODEA IDiskServicesMgr.MDSGetDiskCount"), c.served_checked)
        << testing::PrintToString(calls);
    EXPECT_EQ(Started(c.exit_code == 0 ? 1 : 0).size(), c.exit_code == 0 ? 1u : 0u);
  }
  // Silent: the first disk in use stops the uninstall without a question.
  std::filesystem::remove(log_);
  model_->faults.clear();
  model_->Add(u"NODEA").connections = {Connection(1)};
  EXPECT_EQ(zhk::vyrcheck::CheckAndUninstall("/S", nullptr), zhk::vyrcheck::kExitCancelled);
  EXPECT_TRUE(Started(0).empty());
}

// A cluster member checks through a connection to the cluster's name, or its own node when the cluster
// cannot be reached; the wait cursor is gone once the check ends.
TEST_F(VyrCheckDisksTest, ClusterMemberChecksThroughTheClusterName) {
  for (auto name : {u"NODEA", u"NODEB"}) {
    zhk::vyrmgrc_double::Node& node = model_->Add(name);
    node.cluster = u"CLU";
    node.members = {u"NODEA", u"NODEB"};
  }
  // The log names the node a call reached ("-" before a connection).
  const std::vector<std::string> head = {"- IDurivivozu.MVyrGetLocalNode", "NODEA IDurivivozu.MVyrConnect",
                                         "NODEA IDurivivozu.MVyrGetClusterInfo", "NODEA IDurivivozu.MVyrDisconnect",
                                         "CLU IDurivivozu.MVyrConnect"};
  struct Case {
    const char* what;
    bool cluster_reachable;
    std::vector<std::string> tail;
  };
  const Case cases[] = {
      {"through the cluster", true,
       {"NODEA IDiskServicesMgr.MDCGetServiceCount", "NODEA IDiskServicesMgr.MDSGetDiskCount",
        "NODEA IDurivivozu.MVyrDisconnect"}},
      {"back to the local node", false,
       {"NODEA IDurivivozu.MVyrConnect", "NODEA IDiskServicesMgr.MDCGetServiceCount",
        "NODEA IDiskServicesMgr.MDSGetDiskCount", "NODEA IDurivivozu.MVyrDisconnect"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(log_);
    model_->faults.clear();
    if (!c.cluster_reachable) model_->Fail(u"CLU", "MVyrConnect", 0x21000031);
    Calls();
    const int waits = zhk::ui::WaitCursorCount();
    EXPECT_EQ(zhk::vyrcheck::CheckAndUninstall("/S", nullptr), zhk::vyrcheck::kExitGoOn);
    EXPECT_GT(zhk::ui::WaitCursorCount(), waits);
    EXPECT_FALSE(zhk::ui::WaitCursorShown());
    std::vector<std::string> expected = head;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(Calls(), expected);
    EXPECT_EQ(Started(1), std::vector<std::string>{"/REGSERVER silent"});
  }
}

}  // namespace
