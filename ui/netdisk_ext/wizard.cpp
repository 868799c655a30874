// The extension's New Network Disk wizard: the console's wizard without its disk page, the disk being the
// snapshot console's virtual disk or snapshot whose menu started it.
#include <algorithm>
#include <vector>

#include "netdisk/node.h"
#include "netdisk/wizards/wizard_page.h"
#include "netdisk_ext/keloext.h"

namespace zhk::netdisk_ext {

namespace {
constexpr ULONG kMostNodes = 64;
}  // namespace

CKeloExtClientPage::~CKeloExtClientPage() { HoldComponentData(nullptr); }

void CKeloExtClientPage::HoldComponentData(IUnknown* owner) {
  if (owner != nullptr) owner->AddRef();
  if (held_ != nullptr) held_->Release();
  held_ = owner;
}

void CKeloExtClientPage::SetExportData(const SnapshotExportData* data) {
  CKELONewDSPage4::SetExportData(data);
  if (data == nullptr || Editor().HasConnections()) return;
  IDurivivozu* object = ExportObject(*data);
  if (object == nullptr) return;
  _qlresourcename cluster{};
  std::vector<_qlresourcename> nodes(kMostNodes);
  ULONG count = 0, status = 0;
  HRESULT hr = object->MVyrGetClusterInfo(&cluster, nodes.data(), kMostNodes, &count, &status);
  if (zhk::netdisk::CallStatus(hr, status) != 0 || count == 0) {
    // A single computer: the export's own.
    IDiskServicesMgr* services = nullptr;
    object->QueryInterface(IID_IDiskServicesMgr, reinterpret_cast<void**>(&services));
    if (services != nullptr) {
      Editor().SetDiskServices(services);
      services->Release();
    }
  } else {
    // Each member on a connection of its own; the page keeps a copy of each that connected, which keeps
    // the connection when the holder made here goes.
    for (ULONG i = 0; i < std::min(count, kMostNodes); ++i) {
      const std::u16string name = zhk::netdisk::FieldText(nodes[i].Name, 33);
      if (name.empty()) continue;
      CNodePtrHolder member(name.c_str());
      if (member.IsValid()) Editor().AddMember(member);
    }
  }
  object->Release();
}

HRESULT CreateWizardPages(IUnknown* owner, IPropertySheetCallback* callback, const SnapshotExportData* data,
                          IDiskServicesMgr* services) {
  using namespace zhk::netdisk;
  if (callback == nullptr || data == nullptr || services == nullptr) return E_POINTER;
  // The serving connection: the node's interface (its connection shared when the extension made it).
  const std::u16string node = FieldText(data->OwnerNodeName, 33);
  IDurivivozu* object = nullptr;
  services->QueryInterface(IID_IDurivivozu, reinterpret_cast<void**>(&object));
  auto connections = std::make_shared<NewDiskConnections>();
  connections->cluster = data->ClusterFlag != 0;
  connections->computer_name = node;
  connections->computer = std::make_unique<zhk::netdisk::CNodePtrHolder>(node.c_str(), services, object, nullptr);
  connections->opened = true;
  if (object != nullptr) object->Release();
  auto* welcome = new CKELONewDSPage1;
  auto* name = new CKELONewDSPage2;
  auto* clients = new CKeloExtClientPage;
  auto* completion = new CKELONewDSPage5;
  // Sheet order: welcome, name, clients, completion; each page's index is its position.
  std::vector<CKELONewDSBasePage*> pages = {welcome, name, clients, completion};
  for (std::size_t i = 0; i < pages.size(); ++i) {
    pages[i]->SetCompletionPage(completion);
    pages[i]->SetFirstPage(welcome);
    pages[i]->SetPageIndex(int(i));
    pages[i]->SetConnections(connections);
  }
  for (CKELONewDSBasePage* page : pages) page->SetExportData(data);
  clients->HoldComponentData(owner);
  return AddWizardPages(callback, {pages.begin(), pages.end()});
}

}  // namespace zhk::netdisk_ext
