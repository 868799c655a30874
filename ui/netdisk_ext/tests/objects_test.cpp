// The extension's objects called directly: the component data's notifications and page query, the
// component of a view (it has no items of its own and sets its image strips), and the two statuses
// whose texts come from the system rather than from the extension's table.
#include "netdisk/tests/fake_console.h"
#include "netdisk_ext/tests/ext_fixture.h"

// The two calls the fake console leaves to its tests: the extension makes neither here.
namespace zhk::netdisk::testing {
HRESULT FakeConsole::UpdateAllViews(LPDATAOBJECT, LPARAM, LONG_PTR) { return E_NOTIMPL; }
HRESULT FakeConsole::AddPrimaryPages(LPUNKNOWN, BOOL, HWND, BOOL) { return E_NOTIMPL; }
}  // namespace zhk::netdisk::testing

namespace zhk::netdisk_ext {
namespace {

using testing::Disk;
using testing::ErrorDialog;
using testing::Item;

class ObjectsTest : public testing::ExtFixture {
 protected:
  void SetUp() override {
    ExtFixture::SetUp();
    ASSERT_EQ(CoCreateInstance(CLSID_KeloExt, nullptr, CLSCTX_INPROC_SERVER, IID_IComponentData,
                               reinterpret_cast<void**>(&data_)),
              S_OK);
  }
  void TearDown() override {
    if (data_ != nullptr) {
      data_->Destroy();
      data_->Release();
    }
    ExtFixture::TearDown();
  }
  IComponentData* data_ = nullptr;
};

TEST_F(ObjectsTest, TheComponentDataAnswersForTheItemsOfOthers) {
  SnapshotExportData block{};
  block.UnitNumber = 7;
  testing::ExportBlockObject with(block);
  struct Case {
    MMC_NOTIFY_TYPE event;
    IDataObject* object;
    HRESULT answer;
  } const cases[] = {
      {MMCN_DELETE, &with, S_OK},          {MMCN_DELETE, nullptr, E_UNEXPECTED}, {MMCN_EXPAND, &with, S_OK},
      {MMCN_PROPERTY_CHANGE, &with, S_OK}, {MMCN_REMOVE_CHILDREN, &with, S_OK},  {MMCN_SELECT, &with, S_FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.event));
    EXPECT_EQ(data_->Notify(c.object, c.event, 0, 0), c.answer);
  }
  IExtendPropertySheet* sheet = nullptr;
  ASSERT_EQ(data_->QueryInterface(IID_IExtendPropertySheet, reinterpret_cast<void**>(&sheet)), S_OK);
  EXPECT_EQ(sheet->QueryPagesFor(&with), S_OK);
  EXPECT_EQ(sheet->QueryPagesFor(nullptr), S_FALSE);
  sheet->Release();
  EXPECT_EQ(data_->QueryDataObject(0, CCT_SCOPE, nullptr), E_UNEXPECTED);
}

TEST_F(ObjectsTest, TheComponentHasNoItemsAndSetsItsImages) {
  zhk::netdisk::testing::FakeConsole console;
  console.result_images = true;
  IComponent* component = nullptr;
  ASSERT_EQ(data_->CreateComponent(&component), S_OK);
  ASSERT_NE(component, nullptr);
  EXPECT_EQ(component->Initialize(&console), S_OK);
  struct Case {
    MMC_NOTIFY_TYPE event;
    HRESULT answer;
  } const cases[] = {
      {MMCN_ACTIVATE, S_OK}, {MMCN_COLUMN_CLICK, S_OK},       {MMCN_REMOVE_CHILDREN, S_OK}, {MMCN_DELETE, S_OK},
      {MMCN_PROPERTY_CHANGE, S_OK}, {MMCN_SHOW, S_OK},         {MMCN_SELECT, S_OK},          {MMCN_ADD_IMAGES, S_OK},
      {MMCN_EXPAND, E_UNEXPECTED},  {MMCN_DBLCLICK, E_UNEXPECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.event));
    EXPECT_EQ(component->Notify(nullptr, c.event, 0, 0), c.answer);
  }
  // Both strips of two pictures each, red see-through.
  EXPECT_EQ(console.log, "ImageListSetStrip start=0 mask=255 bitmap\n");
  IDataObject* object = reinterpret_cast<IDataObject*>(1);
  EXPECT_EQ(component->QueryDataObject(0, CCT_RESULT, &object), S_OK);
  EXPECT_EQ(object, nullptr);
  LPOLESTR view = reinterpret_cast<LPOLESTR>(1);
  LONG options = -1;
  EXPECT_EQ(component->GetResultViewType(0, &view, &options), S_FALSE);
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(options, 0);
  EXPECT_EQ(component->CompareObjects(nullptr, nullptr), S_FALSE);
  IExtendPropertySheet* sheet = nullptr;
  ASSERT_EQ(component->QueryInterface(IID_IExtendPropertySheet, reinterpret_cast<void**>(&sheet)), S_OK);
  EXPECT_EQ(sheet->QueryPagesFor(nullptr), S_FALSE);
  sheet->Release();
  EXPECT_EQ(component->Destroy(0), S_OK);
  component->Release();
}

// 0xC0000259 and 0xE0000010 have no text of the extension's own (the network-disk console has one for
// each): the details show the system's, and this system has none for them.
TEST_F(ObjectsTest, TwoStatusesTakeTheSystemsTexts) {
  model_->nodes[u"NODEA"].disks = {Disk(7, 0x0F, u"ND7")};
  Add({Item(u"v1 (F:)", 7, u'F')});
  ASSERT_TRUE(Select(u"v1 (F:)"));
  struct Case {
    ULONG status;
    std::u16string code, details;
  } const cases[] = {
      {0xC0000259, u"c0000259", u""},
      {0xE0000010, u"e0000010", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(zhk::ToUtf8(c.code));
    model_->faults.clear();
    model_->Fail(u"NODEA", "MDSStopService", c.status, S_OK);
    Act([&] { EXPECT_TRUE(console_->MenuCommand(0, u"All Tasks/Stop serving")); },
        {testing::Box(u"Warning", u"Do you really want to stop serving network disk 'ND7'?", IDYES),
         ErrorDialog(u"Could not stop serving the network disk.", c.code, c.details)});
  }
  model_->faults.clear();
}

}  // namespace
}  // namespace zhk::netdisk_ext
