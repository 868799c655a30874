// "Stop serving" from the snapshot console's context menu through the console host: the question, the
// call it makes on a single computer and in a cluster, the errors it reports; and the command reaching
// an extension object before it was initialised.
#include "netdisk_ext/tests/ext_fixture.h"
#include "ui/shell/shlobj.h"
#include "win32/memory.h"

namespace zhk::netdisk_ext {
namespace {

using testing::Box;
using testing::Disk;
using testing::ErrorDialog;
using testing::Item;
using zhk::ui::testing::ModalStep;

constexpr const char16_t* kStopItem = u"All Tasks/Stop serving";
constexpr ULONG kAvailable = 0x0F;
const std::u16string kQuestion = u"Do you really want to stop serving network disk 'ND7'?";
const std::u16string kStopFailed = u"Could not stop serving the network disk.";

const std::string kAsked =
    "#1 NODEA IDiskServicesMgr.MDCGetConfiguration()\n"
    "#1 NODEA IDiskServicesMgr.MDSGetDiskCount()\n"
    "#1 NODEA IDiskServicesMgr.MDSGetDiskStatus(1, 0)\n";

class StopTest : public testing::ExtFixture {
 protected:
  // A served disk 7 "ND7" of the local computer, selected.
  void Served() {
    model_->nodes[u"NODEA"].disks = {Disk(7, kAvailable, u"ND7")};
    Add({Item(u"v1 (F:)", 7, u'F')});
    ASSERT_TRUE(Select(u"v1 (F:)"));
  }
  std::string Stop(std::vector<ModalStep> modals) {
    return Act([&] { EXPECT_TRUE(console_->MenuCommand(0, kStopItem)); }, std::move(modals));
  }
};

TEST_F(StopTest, NoStopsNothingAndYesStopsTheDiskByItsNumber) {
  Served();
  EXPECT_EQ(Stop({Box(u"Warning", kQuestion, IDNO)}), kAsked + kAsked);
  EXPECT_EQ(Stop({Box(u"Warning", kQuestion, IDYES)}),
            kAsked + kAsked + "#1 NODEA IDiskServicesMgr.MDSStopService(7, null, 0)\n");
  // Stopped: the menu offers serving again.
  EXPECT_EQ(Tasks(), std::vector<std::u16string>{u"Serve as Network Disk | Serve as a network disk"});
}

TEST_F(StopTest, InAClusterTheOwnerNodeStopsItByName) {
  Cluster();
  model_->nodes[u"NODEB"].disks = {Disk(7, kAvailable, u"ND7")};
  model_->name_space = {{u"V1", {u"P1", u"NODEB"}}};
  testing::FixtureItem disk = Item(u"v1 (F:)", 7, u'F', u"v1");
  disk.cluster_flag = 1;
  Add({disk}, u"CLUS");
  ASSERT_TRUE(Select(u"v1 (F:)"));
  std::string calls = Stop({Box(u"Warning", kQuestion, IDYES)});
  EXPECT_NE(calls.find("#2 NODEB IDiskServicesMgr.MDSStopService(4294967295, ND7, 0)\n"), std::string::npos) << calls;
  EXPECT_TRUE(model_->nodes[u"NODEB"].disks.empty());
}

TEST_F(StopTest, AFailureIsReported) {
  struct Case {
    const char* what;
    std::function<void()> fault;
    std::u16string code, details;
  };
  const Case cases[] = {
      {"a status", [this] { model_->Fail(u"NODEA", "MDSStopService", 0xE001000F, S_OK); }, u"e001000f",
       u"The network disk is already being used."},
      {"a failed call", [this] { model_->Raise(u"NODEA", "MDSStopService"); }, u"8000ffff",
       u"Catastrophic failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    model_->Reset();
    model_->Add(u"NODEA").driver_mask = 3;
    Served();
    c.fault();
    Stop({Box(u"Warning", kQuestion, IDYES), ErrorDialog(kStopFailed, c.code)});
    console_->Close(false);
    console_.reset();
  }
}

TEST_F(StopTest, ACommandBeforeInitialisationUsesTheFirstConsole) {
  Served();
  // The console's management object, as the snapshot console hands it out.
  FirstConsole first;
  ASSERT_NO_FATAL_FAILURE(OpenFirstConsole(&first));
  // The question comes through the first console's IConsole.
  Act([&] { EXPECT_EQ(first.menu->Command(IDM_STOP_SERVING, first.block.get()), S_OK); },
      {Box(u"Warning", kQuestion, IDNO)});
  // Not served: said, and nothing asked.
  model_->nodes[u"NODEA"].disks[0].Flags = 0x03;
  Act([&] { EXPECT_EQ(first.menu->Command(IDM_STOP_SERVING, first.block.get()), S_OK); },
      {ErrorDialog(kStopFailed, u"e0010004", u"The disk is not being served.")});
  // No export block: refused.
  EXPECT_EQ(first.menu->Command(IDM_STOP_SERVING, nullptr), E_UNEXPECTED);
  EXPECT_EQ(first.menu->Command(55, first.block.get()), S_OK);
  CloseFirstConsole(first);
}

}  // namespace
}  // namespace zhk::netdisk_ext
