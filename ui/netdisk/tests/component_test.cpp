// The result pane's component driven directly over a recording view, for what a console never asks of
// it: a selection of rows of different kinds, and texts of columns the pane does not have.
#include "netdisk/component.h"
#include "netdisk/resources.h"
#include "netdisk/tests/fixture.h"

namespace zhk::netdisk {
namespace {

// A view as the component sees it: rows (their parameters and whether they are selected), verbs and the
// menu items it is offered.
class FakeView final : public IConsole, public IResultData, public IConsoleVerb, public IContextMenuCallback {
 public:
  // The position in this vector is the item index that GetNextItem reads and writes, so the order
  // here is the order in which the component meets the rows.
  std::vector<std::pair<LPARAM, bool>> rows;
  // Keeps the last value set for each verb. Reading a verb that was never set through operator[]
  // inserts false, so a check for false also passes when the component left that verb alone.
  std::map<MMC_CONSOLE_VERB, bool> enabled;
  std::vector<LONG> menu;

  // Each base brings its own IUnknown, so the cast decides which pointer is handed out. IUnknown
  // gets the IConsole one, which keeps the object's identity the same for each query. The verb and
  // menu interfaces are not found here: the first comes from QueryConsoleVerb, the second is
  // passed straight to AddMenuItems.
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (riid == IID_IUnknown || riid == IID_IConsole) {
      *object = static_cast<IConsole*>(this);
    } else if (riid == IID_IResultData) {
      *object = static_cast<IResultData*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  // Reaching zero deletes nothing, because the view is a member of the fixture, which owns it.
  ULONG Release() override { return --refs; }
  ULONG refs = 1;
  // IConsole
  HRESULT SetHeader(LPHEADERCTRL) override { return S_OK; }
  HRESULT SetToolbar(LPTOOLBAR) override { return E_NOTIMPL; }
  HRESULT QueryResultView(LPUNKNOWN*) override { return E_NOTIMPL; }
  HRESULT QueryScopeImageList(LPIMAGELIST*) override { return E_NOTIMPL; }
  HRESULT QueryResultImageList(LPIMAGELIST*) override { return E_NOTIMPL; }
  HRESULT UpdateAllViews(LPDATAOBJECT, LPARAM, LONG_PTR) override { return S_OK; }
  HRESULT MessageBox(LPCWSTR, LPCWSTR, UINT, int*) override { return S_OK; }
  HRESULT QueryConsoleVerb(LPCONSOLEVERB* verbs) override {
    *verbs = this;
    // The caller gets its own reference to the same object and has to release it.
    AddRef();
    return S_OK;
  }
  HRESULT SelectScopeItem(HSCOPEITEM) override { return E_NOTIMPL; }
  HRESULT GetMainWindow(HWND* window) override {
    *window = nullptr;
    return E_FAIL;
  }
  HRESULT NewWindow(HSCOPEITEM, DWORD) override { return E_NOTIMPL; }
  // IResultData
  HRESULT InsertItem(LPRESULTDATAITEM) override { return E_NOTIMPL; }
  HRESULT DeleteItem(HRESULTITEM, int) override { return E_NOTIMPL; }
  HRESULT FindItemByLParam(LPARAM, HRESULTITEM*) override { return S_FALSE; }
  HRESULT DeleteAllRsltItems() override { return S_OK; }
  HRESULT SetItem(LPRESULTDATAITEM) override { return E_NOTIMPL; }
  HRESULT GetItem(LPRESULTDATAITEM) override { return E_NOTIMPL; }
  HRESULT GetNextItem(LPRESULTDATAITEM item) override {
    // The search starts after the index passed in: -1 begins at row 0, and 0 goes on with row 1.
    // The clamp keeps a lower index from turning into a huge unsigned one.
    for (std::size_t i = std::size_t(std::max(item->nIndex + 1, 0)); i < rows.size(); ++i) {
      // Unselected rows are skipped only when the caller both sets RDI_STATE in the mask and asks
      // for LVIS_SELECTED; otherwise each row counts.
      if ((item->mask & RDI_STATE) && (item->nState & LVIS_SELECTED) && !rows[i].second) continue;
      item->nIndex = int(i);
      item->lParam = rows[i].first;
      return S_OK;
    }
    return S_FALSE;
  }
  HRESULT ModifyItemState(int, HRESULTITEM, UINT, UINT) override { return E_NOTIMPL; }
  HRESULT ModifyViewStyle(MMC_RESULT_VIEW_STYLE, MMC_RESULT_VIEW_STYLE) override { return E_NOTIMPL; }
  HRESULT SetViewMode(LONG) override { return E_NOTIMPL; }
  HRESULT GetViewMode(LONG*) override { return E_NOTIMPL; }
  HRESULT UpdateItem(HRESULTITEM) override { return E_NOTIMPL; }
  HRESULT Sort(int, DWORD, LPARAM) override { return E_NOTIMPL; }
  HRESULT SetDescBarText(LPOLESTR) override { return E_NOTIMPL; }
  HRESULT SetItemCount(int, DWORD) override { return E_NOTIMPL; }
  // IConsoleVerb
  HRESULT GetVerbState(MMC_CONSOLE_VERB, MMC_BUTTON_STATE, BOOL*) override { return E_NOTIMPL; }
  HRESULT SetVerbState(MMC_CONSOLE_VERB verb, MMC_BUTTON_STATE, BOOL set) override {
    enabled[verb] = set != 0;
    return S_OK;
  }
  HRESULT SetDefaultVerb(MMC_CONSOLE_VERB) override { return S_OK; }
  HRESULT GetDefaultVerb(MMC_CONSOLE_VERB*) override { return E_NOTIMPL; }
  // IContextMenuCallback
  HRESULT AddItem(CONTEXTMENUITEM* item) override {
    // Only the command identifier is kept, in the order offered, so comparing this list checks the
    // order too.
    menu.push_back(item->lCommandID);
    return S_OK;
  }
};

class ComponentTest : public testing::NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    RegisterConsoleResources();
    model_->Add(u"NODEA").driver_mask = 3;
    void* object = nullptr;
    ASSERT_EQ(CComponentData::Create(nullptr, IID_IComponentData, &object), S_OK);
    // The void pointer holds an IComponentData pointer, so it must go back to that type first; a
    // direct cast to the class would miss any base offset.
    data_ = static_cast<CComponentData*>(static_cast<IComponentData*>(object));
    ASSERT_EQ(data_->ConnectToComputer(FALSE, nullptr, FALSE), S_OK);
    ASSERT_TRUE(data_->IsConnected());
    ASSERT_EQ(CComponent::Create(data_, &component_), S_OK);
    ASSERT_EQ(component_->Initialize(&view_), E_NOTIMPL);  // the view has no image list
  }
  // This runs even when an assertion in SetUp stopped early, hence the null checks. The component
  // goes before the data it was created from.
  void TearDown() override {
    if (component_ != nullptr) {
      component_->Destroy(0);
      component_->Release();
    }
    if (data_ != nullptr) {
      data_->Destroy();
      data_->Release();
    }
    NodeFixture::TearDown();
  }
  CQlNode* AddDisk(NetDiskNodeKind kind, const char16_t* name) {
    NodeDescription d;
    d.name = name;
    d.kind = kind;
    d.record.Flags = kind == kServedDisk ? 0x0F : 3;
    return data_->AddNode(new CQlNode, &d, kind, 0, nullptr, nullptr);
  }
  // The multi-selection data object of the rows selected.
  IDataObject* Selection(std::vector<CQlNode*> nodes) {
    // Replaces the rows of an earlier call, so the selection is exactly these nodes in this order.
    // The caller releases the object returned.
    view_.rows.clear();
    // A row carries the node's handle, not its address.
    for (CQlNode* n : nodes) view_.rows.push_back({LPARAM(n->Handle()), true});
    IDataObject* object = nullptr;
    EXPECT_EQ(component_->QueryDataObject(MMC_MULTI_SELECT_COOKIE, CCT_RESULT, &object), S_OK);
    return object;
  }

  FakeView view_;
  CComponentData* data_ = nullptr;
  IComponent* component_ = nullptr;
};

TEST_F(ComponentTest, AMixedSelectionIsKindFiveAndOffersNoCommand) {
  CQlNode* served = AddDisk(kServedDisk, u"D1");
  CQlNode* served2 = AddDisk(kServedDisk, u"D2");
  CQlNode* connected = AddDisk(kConnectedDisk, u"\\\\SRV\\C1");
  // A cast, not a QueryInterface, so it takes no reference and nothing is released for it.
  auto* menu = dynamic_cast<IExtendContextMenu*>(component_);
  ASSERT_NE(menu, nullptr);
  // Two served disks keep their common kind and offer one command; a served and a connected disk
  // give kUnsetNode and an empty menu, whichever comes first.
  struct Case {
    std::vector<CQlNode*> nodes;
    NetDiskNodeKind kind;
    std::vector<LONG> menu;
    bool del;
  } const cases[] = {{{served, served2}, kServedDisk, {IDM_STOP_SERVING}, false},
                     {{served, connected}, kUnsetNode, {}, false},
                     {{connected, served}, kUnsetNode, {}, false}};
  for (const Case& c : cases) {
    IDataObject* object = Selection(c.nodes);
    ASSERT_NE(object, nullptr);
    CDataObject* d = ExtractDataObject(object);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->GetKind(), c.kind);
    EXPECT_EQ(d->MultiSelection(), c.nodes);
    // AddItem appends, so the commands of the previous case have to go first.
    view_.menu.clear();
    LONG allowed = CCM_INSERTIONALLOWED_TASK;
    EXPECT_EQ(menu->AddMenuItems(object, &view_, &allowed), S_OK);
    EXPECT_EQ(view_.menu, c.menu);
    view_.enabled.clear();
    // The low word 0 says a result item rather than a scope item, the high word 1 that it is being
    // selected.
    EXPECT_EQ(component_->Notify(object, MMCN_SELECT, MAKELONG(0, 1), 0), S_OK);
    EXPECT_EQ(view_.enabled[MMC_VERB_DELETE], c.del);
    EXPECT_FALSE(view_.enabled[MMC_VERB_PROPERTIES]);
    object->Release();
  }
  // Rows not selected are not taken.
  view_.rows = {{LPARAM(served->Handle()), false}, {LPARAM(connected->Handle()), true}};
  // With the first row unselected only the connected disk counts, so the kind is its own and not
  // kUnsetNode.
  IDataObject* object = nullptr;
  ASSERT_EQ(component_->QueryDataObject(MMC_MULTI_SELECT_COOKIE, CCT_RESULT, &object), S_OK);
  EXPECT_EQ(ExtractDataObject(object)->GetKind(), kConnectedDisk);
  object->Release();
}

TEST_F(ComponentTest, TextsOfColumnsAndItemsThePaneDoesNotHave) {
  CQlNode* served = AddDisk(kServedDisk, u"D1");
  RESULTDATAITEM item{};
  item.mask = RDI_STR | RDI_IMAGE;
  item.lParam = LPARAM(served->Handle());
  item.nCol = 4;
  // A text set beforehand shows that the failing call clears the pointer instead of leaving it as
  // it was.
  item.str = const_cast<LPOLESTR>(u"left over");
  EXPECT_EQ(component_->GetDisplayInfo(&item), E_UNEXPECTED);
  EXPECT_EQ(item.str, nullptr);
  item.nCol = 1;
  EXPECT_EQ(component_->GetDisplayInfo(&item), S_OK);
  EXPECT_EQ(std::u16string(item.str), u"Disk 0");
  // The mask asks for the image as well, and it is filled in for column 1 too.
  EXPECT_EQ(item.nImage, 1);
  EXPECT_EQ(component_->GetDisplayInfo(nullptr), E_UNEXPECTED);
  // A data object only for the disks the pane lists.
  IDataObject* object = nullptr;
  EXPECT_EQ(component_->QueryDataObject(MMC_COOKIE(served->Handle()), CCT_RESULT, &object), S_OK);
  object->Release();
  // A handle that belongs to no node is refused, and so is the zero cookie below.
  EXPECT_EQ(component_->QueryDataObject(MMC_COOKIE(served->Handle() + 1000), CCT_RESULT, &object), E_UNEXPECTED);
  EXPECT_EQ(component_->QueryDataObject(0, CCT_RESULT, &object), E_UNEXPECTED);
  LPOLESTR type = nullptr;
  // Starts at a value neither call is expected to give, so the checks prove that the options were
  // written.
  LONG options = -1;
  EXPECT_EQ(component_->GetResultViewType(0, &type, &options), S_FALSE);
  EXPECT_EQ(options, MMC_VIEW_OPTIONS_NONE);
  // A nonzero cookie gets multiple selection, while the zero cookie above gets no options; both
  // return S_FALSE.
  EXPECT_EQ(component_->GetResultViewType(5, &type, &options), S_FALSE);
  EXPECT_EQ(options, MMC_VIEW_OPTIONS_MULTISELECT);
}

}  // namespace
}  // namespace zhk::netdisk
