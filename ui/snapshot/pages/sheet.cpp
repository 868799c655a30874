// The snap-in object's property sheets: which pages a node gets, and the wizard pages instead while a
// wizard sheet is being made.
#include "snapshot/module/component_data.h"
#include "snapshot/module/data_object.h"
#include "snapshot/module/resources.h"
#include "snapshot/pages/pages.h"
#include "snapshot/schedules/schedule_page.h"
#include "common/page_registry.h"

namespace zhk::snapshot {

// Builds the pages of one sheet for the object the console asks about. The data object yields a
// type and a cookie, and the cookie leads to a node whose type picks the pages. A pending wizard
// flag swaps the property pages for the result of an installed page maker. Otherwise the node is
// refreshed, and a pool's statistics are read, before a page is made, so a failed read returns
// with nothing to clean up.
HRESULT CComponentData::AddSelectComputerPage(IPropertySheetCallback* callback, LONG_PTR handle) {
  auto* page = new (std::nothrow) CManageComputerProp(this);
  if (page == nullptr) return E_OUTOFMEMORY;
  return AddConsolePage(page, 0, handle, callback);
}

HRESULT CComponentData::CreatePropertyPages(LPPROPERTYSHEETCALLBACK callback, LONG_PTR handle, LPDATAOBJECT object) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  CDataObject* own = GetInternalDataObject(object);
  if (own == nullptr || callback == nullptr) return E_UNEXPECTED;
  const MMC_COOKIE cookie = own->Cookie();
  m_propertyNotifyHandle = handle;
  // Answered before the node lookup, since this page is registered with cookie 0 and needs no
  // node.
  if (own->Type() == CCT_SNAPIN_MANAGER) return AddSelectComputerPage(callback, handle);
  CQlNode* node = FindNodeByCookie(cookie);
  const ULONG wizard = m_wizardFlag;
  // Cleared before the exits below, so a wizard request that fails cannot turn the next property
  // sheet into a wizard.
  m_wizardFlag = 0;
  if (node == nullptr) {
    ReportObjectGone();
    return E_UNEXPECTED;
  }
  const SnapshotPageMakers& makers = InstalledPageMakers();
  auto wizard_pages = [&](SnapshotPageMakers::PageMaker maker) {
    return maker != nullptr ? maker(this, cookie, callback, handle) : E_NOTIMPL;
  };
  HRESULT hr = S_OK;
  switch (node->NodeType()) {
    case kRootNodeType:
      return wizard ? wizard_pages(makers.new_pool_wizard) : S_OK;
    case kPoolNodeType: {
      if (wizard) return wizard_pages(makers.new_virtual_disk_wizard);
      // A pool that cannot be read now (deleted elsewhere, its node unreachable) was reported in words;
      // its pages would show what was read before as fact.
      hr = RefreshNode(node, 2);
      if (FAILED(hr)) return hr;
      // Looked up again by cookie, so the pointer from before the refresh is not relied on.
      node = FindNodeByCookie(cookie);
      if (node == nullptr || m_pQuilletMgr == nullptr) return E_UNEXPECTED;
      _qlgetpoolstats stats{};
      ULONG status = 0;
      const std::u16string name = node->Name();
      hr = m_pQuilletMgr->MQlGetPoolStats(name.c_str(), &stats, &status);
      if (FAILED(hr)) {
        ShowStatusError(IDS_STATISTICS_FAILED, status);
        return hr;
      }
      // The order is positional: 0 to 2 are reads, 3 to 5 writes, 6 copy-outs.
      const ULONG counters[7] = {stats.gpsNoOfQlReads,       stats.gpsNoOfDiskReads,   stats.gpsNoOfSplitQlReads,
                                 stats.gpsNoOfQlWrites,      stats.gpsNoOfDiskWrites,  stats.gpsNoOfSplitQlWrites,
                                 stats.gpsNoOfCopyOuts};
      node->SetPoolStatistics(counters);
      // All three pages exist before the first pass, so each must be added or removed. If the
      // second fails, the first stays, the third is removed and the second's error is returned.
      for (CConsolePage* page : std::initializer_list<CConsolePage*>{
               new CPoolPropInfo(this), new CPoolPropPhysDisks(this), new CPoolPropStats(this)}) {
        if (FAILED(hr)) {
          // The pages after a failed one are not shown.
          common::ThePropPageMgr().Remove(page);
          continue;
        }
        hr = AddConsolePage(page, cookie, handle, callback);
      }
      return hr;
    }
    case kVirtualDiskNodeType:
    case kSnapshotNodeType: {
      if (wizard) return wizard_pages(makers.new_snapshot_wizard);
      const bool disk = node->NodeType() == kVirtualDiskNodeType;
      hr = RefreshNode(node, 1);
      if (FAILED(hr)) return hr;
      hr = AddConsolePage(new CDiskPropInfo(this), cookie, handle, callback);
      if (SUCCEEDED(hr) && disk) {
        // An installed maker takes precedence over the built-in schedules page; a snapshot gets
        // neither.
        hr = (makers.disk_schedules_page != nullptr ? makers.disk_schedules_page : &AddDiskSchedulesPage)(
            this, cookie, callback, handle);
      }
      return hr;
    }
    default:
      return S_OK;
  }
}

}  // namespace zhk::snapshot
