/*
 * Shows the disks of one pool in a list on a resource's property page, and supplies the table
 * through which the host gets the page, its dialog templates and its strings. Initialisation posts
 * WM_FILL_POOL_LIST; its handler inserts the columns, creates the management object, connects
 * under the cluster's name and lets FillList add a row for each readable disk. The COM references
 * live within that one handler call, so the page keeps no connection afterwards. In a wizard the
 * same class has no list, reads nothing and only enables Next.
 */
#include "poolres/pool_page.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "base/strings.h"
#include "client/vyrmgrc.h"
#include "framework/page_help.h"
#include "ui/controls/commctrl.h"
#include "ui/controls/controls.h"
#include "ui/resources/resources.h"

namespace {

constexpr std::pair<DWORD, DWORD> kPopupIds[] = {{1045, 1047}};
// The status by which the sizing call in FillList says that a larger buffer is needed; any other
// status ends the listing.
constexpr ULONG kMoreData = 0x2000000F;

// The module's help: defined at its first page's initialisation, with the desktop as the caller, and
// unloaded with the module.
zhk::common::HelpModule& Help() {
  static zhk::common::HelpModule help(zhk::common::HelpSettings{"snapin.chm", "MWSHelp_UNITRESADM", "Marrowind",
                                                                "::\\snapin.hhc", "::\\snapin.hhk", "::/snapin.txt",
                                                                "start.htm", kPopupIds});
  return help;
}

// The zeroed buffer makes a missing string come back empty; one longer than 63 characters is cut.
std::u16string ModuleString(UINT id) {
  WCHAR text[64] = {};
  LoadStringW(CluAdmExModuleInstance(), id, text, 64);
  return text;
}

// A fixed field of wide characters, up to its terminator or its end.
template <size_t N>
std::u16string Field(const WCHAR (&field)[N]) {
  // The bound is tested before the character, so a field filled to its last element without a
  // terminator is not read past its end.
  size_t n = 0;
  while (n < N && field[n] != 0) ++n;
  return std::u16string(field, field + n);
}

}  // namespace

std::u16string CapacityText(ULONG capacity, ULONG units) {
  // The largest 32-bit capacity, 4294967295, takes ten digits and a terminator, well within 16.
  char number[16];
  std::snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(capacity));  // never negative
  std::u16string text = zhk::FromUtf8(number);
  // The unit strings must keep consecutive ids in this order: unit 2 loads IDS_POOL_KB + 1, which
  // is 207, "MB".
  if (units >= 1 && units <= 4) text += u" " + ModuleString(IDS_POOL_KB + units - 1);
  return text;
}

BEGIN_MESSAGE_MAP(CSnapPoolParamsPage, CBasePropertyPage)
  ON_MESSAGE(WM_FILL_POOL_LIST, OnFillList)
  ON_WM_HELPINFO()
END_MESSAGE_MAP()

CBasePropertyPage* CSnapPoolParamsPage::Make() { return new CSnapPoolParamsPage(); }

void CSnapPoolParamsPage::DoDataExchange(CDataExchange* dx) {
  // The wizard's template has no list, so binding it there would fail on a missing control.
  if (!Peo() || !Peo()->BWizard()) DDX_Control(dx, IDC_PL_DISKS, list_);
  CBasePropertyPage::DoDataExchange(dx);
}

BOOL CSnapPoolParamsPage::OnInitDialog() {
  BOOL focus = CBasePropertyPage::OnInitDialog();
  // The help object is shared by the module's pages, so only the first page initialises it.
  if (!Help().Loaded()) Help().InitWindow(nullptr);  // no window of its own: the desktop
  // Posted rather than called, so that creating the object and connecting, which may block, do not
  // hold up the dialog's initialisation.
  if (!Peo() || !Peo()->BWizard()) PostMessage(WM_FILL_POOL_LIST);
  return focus;
}

BOOL CSnapPoolParamsPage::OnSetActive() {
  if (Peo() && Peo()->BWizard()) EnableNext(TRUE);
  return CBasePropertyPage::OnSetActive();
}

std::u16string CSnapPoolParamsPage::ClusterName() const {
  // Without a page object or a cluster key the name is empty, and OnFillList still goes on to
  // connect with it.
  HKEY root = Peo() ? GetClusterKey(Peo()->Hcluster(), KEY_READ) : nullptr;
  if (!root) return u"";
  // At most 1024 bytes, and the text ends within them whatever the value holds.
  WCHAR name[512] = {};
  // One character is held back: 1022 of the 1024 bytes may be filled, leaving name[511] for the
  // terminator.
  DWORD type = 0, size = sizeof name - sizeof(WCHAR);
  LONG e = ClusterRegQueryValue(root, u"ClusterName", &type, reinterpret_cast<BYTE*>(name), &size);
  ClusterRegCloseKey(root);
  // The key is already closed here, so each return below leaves nothing open. A value too long for
  // the buffer is an error too and gives an empty name.
  if (e != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return u"";
  // The size counts bytes: a five-letter name stored with its terminator returns 12, so name[6] is
  // cleared, and a value stored without one still ends.
  name[std::min<size_t>(size / sizeof(WCHAR), std::size(name) - 1)] = 0;
  return name;
}

LRESULT CSnapPoolParamsPage::OnFillList(WPARAM, LPARAM) {
  HWND list = ::GetDlgItem(m_hWnd, IDC_PL_DISKS);
  if (!list) return FALSE;
  // Name, Drive, Type, Capacity: inserted as Name at 0, Type at 2, Drive at 1 and Capacity at 3, each a
  // quarter of the list's width less one pixel.
  RECT area{};
  ::GetClientRect(list, &area);
  int width = (area.right - area.left) / 4 - 1;
  const std::pair<int, UINT> columns[] = {
      {0, IDS_POOL_NAME}, {2, IDS_POOL_TYPE}, {1, IDS_POOL_DRIVE}, {3, IDS_POOL_CAPACITY}};
  // The positions depend on this order: Type, asked for at 2 while only Name exists, lands at 1,
  // then Drive inserted at 1 pushes it to 2, and Capacity follows at 3.
  for (auto [at, title] : columns) {
    std::u16string text = ModuleString(title);
    LVCOLUMNW column{};
    column.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT;
    column.fmt = LVCFMT_LEFT;
    column.cx = width;
    column.pszText = text.data();
    ::SendMessageW(list, LVM_INSERTCOLUMNW, WPARAM(at), reinterpret_cast<LPARAM>(&column));
  }
  LRESULT extended = ::SendMessageW(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0);
  if ((extended & LVS_EX_FULLROWSELECT) == 0)
    ::SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);

  IDurivivozu* object = nullptr;
  MULTI_QI wanted{&IID_IDurivivozu, nullptr, S_OK};
  HRESULT hr = CoCreateInstanceEx(CLSID_Durivivozu, nullptr,
                                  CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER, nullptr, 1,
                                  &wanted);
  // The call as a whole and the single requested interface report separately, so both results are
  // checked before the pointer is used.
  if (FAILED(hr) || FAILED(wanted.hr) || !wanted.pItf) return FALSE;
  object = static_cast<IDurivivozu*>(wanted.pItf);
  IQuilletMgr* manager = nullptr;
  // A successful query adds a second reference; on failure only the first is held and must be
  // released here.
  if (FAILED(object->QueryInterface(IID_IQuilletMgr, reinterpret_cast<void**>(&manager))) || !manager) {
    object->Release();
    return FALSE;
  }
  std::u16string cluster = ClusterName();
  ::InvalidateRect(m_hWnd, nullptr, TRUE);
  {
    CWaitCursorScope wait;
    LONG member = 0;
    ULONG status = 0;
    hr = object->MVyrConnect(cluster.c_str(), &member, 0, &status);
    // The refusal may come as the call's result or as a status. Either one disables the list,
    // which keeps its columns but gets no rows.
    if (FAILED(hr) || status != 0) {
      ::EnableWindow(list, FALSE);
    } else {
      FillList(manager, list);
    }
    // Reached whether or not the connection was made. The disconnect goes through object, so
    // object's reference must be the last one released.
    manager->Release();
    object->MVyrDisconnect(&status);
    object->Release();
  }
  return TRUE;
}

void CSnapPoolParamsPage::FillList(IQuilletMgr* manager, HWND list) {
  const CObjData* o = Peo() ? Peo()->PodObjData() : nullptr;
  if (!o) return;
  const std::u16string pool = o->name;
  ULONG count = 0, status = 0;
  // With no buffer and a size of 0 this call only asks for the count. An empty pool does not
  // answer kMoreData, so it ends here with an empty list.
  manager->MQlListResource(nullptr, pool.c_str(), 1, nullptr, 0, &count, &status);
  if (status != kMoreData) return;  // only the count asked for goes on
  std::vector<_qlresourcename> names;
  try {
    names.resize(count);
  } catch (const std::bad_alloc&) {
    return;
  }
  ULONG got = 0;
  HRESULT hr = manager->MQlListResource(nullptr, pool.c_str(), 1, names.data(), count, &got, &status);
  if (FAILED(hr) || status != 0 || got == 0) return;
  // Keeps the loop inside names even if the second call reports more entries than the buffer
  // holds.
  got = std::min(got, count);
  const std::u16string virtual_text = ModuleString(IDS_POOL_VIRTUAL), snapshot_text = ModuleString(IDS_POOL_SNAPSHOT);
  // Counted apart from i so that skipped disks leave no gaps: if the second of three cannot be
  // read, the third goes to row 1.
  int row = 0;
  for (ULONG i = 0; i < got; ++i) {
    std::u16string name = Field(names[i].Name);
    _qlgetresource record{};
    hr = manager->MQlGetResourceInfo(pool.c_str(), 1, name.c_str(), &record, &status);
    if (FAILED(hr) || status != 0) continue;  // a disk whose record cannot be read is left out
    const snapinfo& disk = record.geql.geSnapInfo;
    // The cells follow the column positions, so their order must change together with the columns
    // in OnFillList. A disk S1 with snapshot number 1, capacity 64 and unit 2 gives "S1", its
    // drive, "Snapshot", "64 MB".
    std::u16string cells[4] = {name, Field(disk.gsnpiDriveString), disk.gsnpiSnapNumber != 0 ? snapshot_text : virtual_text,
                               CapacityText(record.geResourceHdr.geResourceCapacity,
                                            record.geResourceHdr.geResourceCapacityUnits)};
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = row;
    item.pszText = cells[0].data();
    // The returned index, not row, addresses the remaining cells, since the list decides where the
    // item goes; a negative one means that nothing was inserted.
    int at = int(::SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    if (at < 0) continue;
    for (int c = 1; c < 4; ++c) {
      LVITEMW cell{};
      cell.iSubItem = c;
      cell.pszText = cells[c].data();
      ::SendMessageW(list, LVM_SETITEMTEXTW, WPARAM(at), reinterpret_cast<LPARAM>(&cell));
    }
    ++row;
  }
}

BOOL CSnapPoolParamsPage::OnHelpInfo(HELPINFO* info) {
  // The label shares the list's topic; whatever ShowControlHelp does not handle goes to the base
  // page.
  static constexpr ControlHelpTopic kTopics[] = {{IDC_PL_DISKS, 1047}, {IDC_PL_DISKS_LABEL, 1047}};
  return ShowControlHelp(Help(), info, kTopics) ? TRUE : CBasePropertyPage::OnHelpInfo(info);
}

// ---- the module's table ----

namespace {

void RegisterResources(HINSTANCE module) {
  constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
  zhk::ui::RegisterDialogTemplate(
      module, ExtensionPageTemplate(IDD_CLUADMEX_PAGE, u"Parameters", 252, 218,
                                    {
                                        {IDC_PL_DISKS_LABEL, u"Static", u"Disks:", kChild, 7, 38, 60, 8},
                                        {IDC_PL_DISKS, WC_LISTVIEW, nullptr,
                                         kChild | WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS,
                                         7, 50, 238, 160},
                                    }));
  // Has no controls, which is why the page checks BWizard() before it touches the list.
  zhk::ui::RegisterDialogTemplate(module,
                                  ExtensionPageTemplate(IDD_CLUADMEX_WIZARD_PAGE, u"Quillet Pool Parameters", 293, 172, {}));
  zhk::ui::RegisterStrings(module, {{IDS_POOL_NAME, u"Name"},
                                    {IDS_POOL_CAPACITY, u"Capacity"},
                                    {IDS_POOL_DRIVE, u"Drive"},
                                    {IDS_POOL_TYPE, u"Type"},
                                    {IDS_POOL_VIRTUAL, u"Virtual"},
                                    {IDS_POOL_SNAPSHOT, u"Snapshot"},
                                    {IDS_POOL_KB, u"KB"},
                                    {IDS_POOL_KB + 1, u"MB"},
                                    {IDS_POOL_KB + 2, u"GB"},
                                    {IDS_POOL_KB + 3, u"TB"}});
}

// The null entry ends the list of factories.
const PageFactory kPages[] = {&CSnapPoolParamsPage::Make, nullptr};
const PageFactory* const kPageLists[] = {kPages};

}  // namespace

// The written \0 and the literal's own terminator end the type names with two nulls. Both page
// lists are the same, because the page itself tells a wizard from a property sheet.
const CluAdmExTable kPoolResAdmTable = {
    u"ZHK Pool\0",
    kPageLists,
    kPageLists,
    CLSID_PoolResAdm,
    u"CLUADMEX.PoolResAdm",
    u"Cluster Administrator Quillet Pool Extension (PoolResAdm) 1.0",
    u"Apartment",
    u"snapin.chm",
    u"::/snapin.txt",
    &RegisterResources,
};
