// The snapshot console's snap-in in this process over a node of zhk-node with the snapshot-disk driver,
// the management service and the management object: the tree it shows after expanding every item
// equals what shotcmd lists, and an extension reads a virtual disk's export block.
#include <gtest/gtest.h>

#include <cstring>

#include "com/objbase.h"
#include "snapshot/module/component_data.h"
#include "snapshot/module/data_object.h"
#include "snapshot/tests/console_fake.h"
#include "tests/e2e/run_as.h"
#include "tests/e2e/vyrmgrs_fixture.h"
#include "ui/shell/shlobj.h"
#include "ui/testing/driver.h"

namespace zhk::e2e {
namespace {

// Builds one pool, one virtual disk with a drive letter and one snapshot through the service and
// shotcmd, then drives the snap-in's component data object by hand, as a management console would.
// The console state is loaded from a stream first, and the tree is then opened level by level,
// since each cookie comes from a node looked up after its parent was expanded. The displayed names
// are compared with fixed texts, after a check that shotcmd lists the same disk and snapshot.
// Last, the data object of v1 yields a block whose interface handle is resolved and called.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class SnapshotConsoleNode : public VyrmgrsNode {
 protected:
  void SetUp() override {
    VyrmgrsNode::SetUp();
    setenv("ZHK_NODE_NAME", "e2enode", 1);
    zhk::ui::testing::StartTestApplication();
  }
  // The variable belongs to the whole process, so it is removed here to keep it from later tests.
  void TearDown() override {
    unsetenv("ZHK_NODE_NAME");
    VyrmgrsNode::TearDown();
  }
  std::string Shotcmd(const std::vector<std::string>& args) {
    Output o;
    // A failed command is reported with both outputs but does not end the test; the caller still
    // gets the text.
    EXPECT_EQ(RunAs(nullptr, SHOTCMD_PROGRAM, args, &o, base_), 0) << o.out << o.err;
    return o.out;
  }
};

TEST_F(SnapshotConsoleNode, ExpandedTreeEqualsTheToolsListingAndExportsTheDisk) {
  // An ASSERT inside a helper only returns from that helper; this wrapper makes its failure end
  // the test too.
  ASSERT_NO_FATAL_FAILURE(StartWithService());
  ASSERT_EQ(com::RegisterServerModule(ZHK_VYRMGRC_MODULE), S_OK);
  storageinfo units[2];
  ASSERT_NO_FATAL_FAILURE(ReserveUnits(units));
  WCHAR pool[33] = u"p1";
  ASSERT_EQ(CallService([&](handle_t b) { return ::RpcQlCreatePool(b, pool, units, 2, 64, QL_POOL_CREATE); }), 0u);
  Shotcmd({"virtualdisk", "v1", "/capacity:10", "/pool:p1"});
  Shotcmd({"snapshot", "s1", "/parent:", "v1"});
  Shotcmd({"virtualdisk", "v1", "/mapdrive:e"});
  const std::string listing = Shotcmd({"pool", "p1"});
  // The newline and the space pin the name to the start of a row: "\nv1 " matches neither "v10"
  // nor a v1 named further along in the row of s1.
  ASSERT_TRUE(Has(listing, "\nv1 ") && Has(listing, "\ns1 ")) << listing;

  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  {
    zhk::snapshot::testing::FakeConsole console;
    auto* data = new zhk::snapshot::CComponentData;
    data->Initialize(static_cast<IConsole*>(&console));
    // The saved state of a console that manages this computer.
    const USHORT state[10] = {1, 0, 0, 1, 70, 70, 70, 70, 70, 70};
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    ULONG written = 0;
    stream->Write(state, sizeof(state), &written);
    LARGE_INTEGER zero{};
    // Writing left the position behind the 20 bytes of state, and Load reads from the current
    // position.
    stream->Seek(zero, 0, nullptr);
    ASSERT_EQ(data->Load(stream), S_OK);
    stream->Release();
    ASSERT_TRUE(data->IsConnected());

    // Cookie 0 stands for the root, whose item in the console is 1; other cookies are translated
    // by the console.
    auto expand = [&](MMC_COOKIE cookie) {
      IDataObject* object = nullptr;
      EXPECT_EQ(data->QueryDataObject(cookie, CCT_SCOPE, &object), S_OK);
      EXPECT_EQ(data->Notify(object, MMCN_EXPAND, TRUE, cookie == 0 ? 1 : console.ItemOf(cookie)), S_OK);
      object->Release();
    };
    auto shown = [&](MMC_COOKIE cookie) {
      std::vector<std::u16string> out;
      for (LPARAM child : console.Children(cookie == 0 ? 1 : console.ItemOf(cookie))) {
        out.push_back(data->FindNodeByCookie(child)->GetDisplayText());
      }
      return out;
    };
    expand(0);
    EXPECT_EQ(shown(0), std::vector<std::u16string>{u"p1"});
    const MMC_COOKIE p1 = data->FindNodeByName(u"p1")->Cookie();
    expand(p1);
    EXPECT_EQ(shown(p1), std::vector<std::u16string>{u"v1 (E:)"});
    const MMC_COOKIE v1 = data->FindNodeByName(u"v1")->Cookie();
    expand(v1);
    EXPECT_EQ(shown(v1), std::vector<std::u16string>{u"s1"});

    // What an extension of the virtual-disk node type reads.
    IDataObject* object = nullptr;
    ASSERT_EQ(data->QueryDataObject(v1, CCT_SCOPE, &object), S_OK);
    HGLOBAL block = nullptr;
    ASSERT_EQ(zhk::snapshot::ExtractData(object, CLIPFORMAT(RegisterClipboardFormatW(kSnapshotExportFormat)),
                                         sizeof(SnapshotExportData), &block),
              S_OK);
    SnapshotExportData exported;
    // The copy allows the block and the data object to be released before the fields are checked.
    // The interface handle in it is resolved only afterwards, so it must outlive both.
    std::memcpy(&exported, GlobalLock(block), sizeof(exported));
    GlobalUnlock(block);
    GlobalFree(block);
    object->Release();
    EXPECT_EQ(exported.DriveLetter, u'E');
    EXPECT_EQ(std::u16string(exported.ObjectName), u"v1");
    EXPECT_EQ(exported.UnitNumber, data->FindNodeByName(u"v1")->Record().geql.geSnapInfo.gsnpiUnitNumber);
    EXPECT_NE(exported.UnitNumber, 0xFFFFFFFFu);
    IDurivivozu* durivivozu = nullptr;
    ASSERT_EQ(com::ResolveInterfaceHandle(exported.Durivivozu, IID_IDurivivozu, reinterpret_cast<void**>(&durivivozu)),
              S_OK);
    ULONG mask = 0, status = 0;
    EXPECT_EQ(durivivozu->MVyrGetAvailableDrives(nullptr, &mask, 0, &status), S_OK) << status;
    // Bit 0 is A, so E is bit 4 (0x10); a set bit would mean the letter is still free.
    EXPECT_EQ(mask & (1u << ('E' - 'A')), 0u) << "E: is taken by v1";
    durivivozu->Release();

    // Both calls come while the console, a local of this block, still exists, and before
    // CoUninitialize.
    data->Destroy();
    data->Release();
  }
  CoUninitialize();
}

}  // namespace
}  // namespace zhk::e2e
