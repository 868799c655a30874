// The console's property pages and the Add New Storage Units dialog.
#include "snapshot/pages/pages.h"

#include <mutex>

#include "base/strings.h"
#include "common/page_registry.h"
#include "snapshot/error_dlg.h"
#include "snapshot/module/component_data.h"
#include "snapshot/module/resources.h"
#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"
#include "ui/shell/shlobj.h"

namespace zhk::snapshot {
namespace {

// Implements the property pages for choosing a computer and for showing a pool, its storage units,
// its statistics and a virtual disk or snapshot, plus the dialog that adds units to a pool. Pages
// keep a cookie instead of a node pointer and look the node up in CComponentData when they need
// it, because the object can disappear while a page is open. AddConsolePage readies a page and
// hands it to the sheet, and OnDestroy takes it out of ThePropPageMgr again. RegisterPageTemplates
// defines in code the dialog layouts whose control ids the pages and the help tables share.
constexpr ULONG kNoHolder = 0x21000032;
// The longest computer name a 260-character field holds with its terminator.
constexpr int kMaxComputerName = 259;
// A pool holds at most this many storage units.
constexpr int kMaxUnits = 8;
// Units of this many MB (2 TB) or more are not offered.
constexpr ULONGLONG kLargestUnitMb = 0x200000;

// Each pair is a control id and its help topic. A label and its edit share one topic: 297, the
// "Type:" label, and 298, its edit, both lead to 1012. The ids have to agree with the layouts in
// RegisterPageTemplates.
constexpr HelpTopic kPoolTopics[] = {{251, 1010}, {296, 1011}, {297, 1012}, {298, 1012}, {299, 1013}, {300, 1013},
                                     {301, 1014}, {302, 1014}, {303, 1015}, {304, 1015}, {269, 1016}, {305, 1016},
                                     {309, 1017}, {310, 1017}, {363, 1054}, {364, 1055}, {367, 1056}, {368, 1056}};
constexpr HelpTopic kUnitTopics[] = {{331, 1018}, {213, 1019}};
constexpr HelpTopic kStatisticsTopics[] = {{311, 1020}, {312, 1020}, {313, 1021}, {246, 1021}, {314, 1022},
                                           {248, 1022}, {315, 1023}, {244, 1023}, {316, 1024}, {247, 1024},
                                           {317, 1025}, {245, 1025}, {318, 1026}, {249, 1026}, {369, 1061},
                                           {370, 1062}};
// Virtual disks and snapshots use the same dialog template, so this table and kSnapshotTopics list
// the same control ids with different topics: the name edit 243 leads to 1028 here and to 1036 for
// a snapshot.
constexpr HelpTopic kDiskTopics[] = {{339, 1027}, {243, 1028}, {340, 1029}, {229, 1029}, {341, 1030}, {225, 1030},
                                     {342, 1031}, {226, 1031}, {343, 1032}, {227, 1032}, {338, 1033}, {228, 1033},
                                     {344, 1034}, {230, 1034}, {345, 1057}, {231, 1057}, {346, 1058}, {232, 1058},
                                     {363, 1048}, {364, 1049}, {367, 1050}, {368, 1050}};
constexpr HelpTopic kSnapshotTopics[] = {{339, 1035}, {243, 1036}, {340, 1037}, {229, 1037}, {341, 1038}, {225, 1038},
                                         {342, 1039}, {226, 1039}, {343, 1040}, {227, 1040}, {338, 1041}, {228, 1041},
                                         {344, 1042}, {230, 1042}, {345, 1059}, {231, 1059}, {346, 1060}, {232, 1060},
                                         {363, 1051}, {364, 1052}, {367, 1053}, {368, 1053}};
constexpr HelpTopic kAddTopics[] = {{IDOK, 1044}, {IDCANCEL, 1063}, {362, 1043}, {371, 1064}};

// Bitmap 232's pictures for the unit types.
int UnitImage(const std::u16string& type) {
  if (EqualNoCase(type, std::u16string_view(u"Local"))) return kLocalUnitImage;
  if (EqualNoCase(type, std::u16string_view(u"Shared"))) return kSharedUnitImage;
  if (EqualNoCase(type, LoadConsoleString(IDS_UNIT_NETWORK))) return kNetworkUnitImage;
  // An unrecognised type gets picture 0, which belongs to the root node's pictures and not to the
  // units'.
  return 0;
}

// Cuts the strip into 16 by 16 pictures and makes pixels of the mask colour transparent.
// ImageList_AddMasked copies the pixels, so the bitmap can be deleted before the list is used. The
// result is null when the list cannot be created, and an empty list when only the bitmap fails to
// load.
HIMAGELIST UnitImages() {
  HIMAGELIST images = ImageList_Create(16, 16, ILC_COLOR24 | ILC_MASK, kScopeImageCount, 0);
  HBITMAP strip = LoadBitmapW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDB_SCOPE_IMAGES));
  if (images != nullptr && strip != nullptr) ImageList_AddMasked(images, strip, kScopeMaskColour);
  if (strip != nullptr) DeleteObject(strip);
  return images;
}

// The same index serves as the column's position and as its subitem number, which is what SetCell
// later addresses. The control only reads the title, so the const_cast changes nothing.
void InsertColumn(HWND list, int index, const std::u16string& title, int width) {
  LVCOLUMNW column{};
  column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT | LVCF_SUBITEM;
  column.fmt = LVCFMT_LEFT;
  column.cx = width;
  column.pszText = const_cast<WCHAR*>(title.c_str());
  column.iSubItem = index;
  SendMessageW(list, LVM_INSERTCOLUMNW, WPARAM(index), reinterpret_cast<LPARAM>(&column));
}

// Asks for the end of the list, but the lists here are created with LVS_SORTASCENDING, so the
// control may put the row elsewhere. Later SetCell calls must therefore use the returned index and
// not the count. The param travels with the row and identifies its unit after sorting.
int InsertRow(HWND list, const std::u16string& text, int image, LPARAM param) {
  LVITEMW item{};
  item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM;
  item.iItem = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  item.pszText = const_cast<WCHAR*>(text.c_str());
  item.iImage = image;
  item.lParam = param;
  return int(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
}

void SetCell(HWND list, int row, int column, const std::u16string& text) {
  LVITEMW item{};
  item.iSubItem = column;
  item.pszText = const_cast<WCHAR*>(text.c_str());
  SendMessageW(list, LVM_SETITEMTEXTW, WPARAM(row), reinterpret_cast<LPARAM>(&item));
}

int ClientWidth(HWND window) {
  RECT r{};
  GetClientRect(window, &r);
  return r.right - r.left;
}

std::u16string Decimal(ULONGLONG value) { return FromUtf8(std::to_string(value)); }

}  // namespace

// Looks up only requests that concern a control; any other request, null included, answers TRUE
// without opening a topic. A control that is missing from the table gives FALSE. With kPoolTopics,
// control 300 opens topic 1013.
BOOL AnswerHelp(std::span<const HelpTopic> topics, const HELPINFO* info) {
  if (info == nullptr || info->iContextType != HELPINFO_WINDOW) return TRUE;
  for (const HelpTopic& t : topics) {
    if (t.control == info->iCtrlId) {
      HelpShowTopic(t.topic, static_cast<HWND>(info->hItemHandle));
      return TRUE;
    }
  }
  return FALSE;
}

// ---- every page ----

BEGIN_MESSAGE_MAP(CConsolePage, CPropertyPage)
ON_WM_HELPINFO()
ON_WM_DESTROY()
END_MESSAGE_MAP()

CConsolePage::CConsolePage(UINT template_id, CComponentData* data) : CPropertyPage(template_id), m_pData(data) {
  // The page's template and strings are found by id in the resource module, so both registrations
  // come before the page can be created as a window.
  RegisterSnapinResources();
  RegisterPageTemplates();
  m_psp.lParam = reinterpret_cast<LPARAM>(this);
  // From here on the page manager tracks the page, until OnDestroy removes it or AddConsolePage
  // does so because no sheet page came of it.
  common::ThePropPageMgr().Add(this);
}

// Looks the node up afresh on each call, so a deleted object gives nullptr and callers have to
// test for it. The loss is reported once per page, since a page can ask many times: the Statistics
// page asks at each load of its controls.
CQlNode* CConsolePage::Node() {
  CQlNode* node = m_pData != nullptr ? m_pData->FindNodeByCookie(m_cookie) : nullptr;
  if (node == nullptr && !m_bGoneReported) {
    m_bGoneReported = true;
    m_pData->ReportObjectGone();
  }
  return node;
}

// Keeps a copy of the node's record beside the cookie. CurrentNode and the add dialog pass both to
// CurrentObject, whereas Node goes by the cookie alone. Without a node the record is all zeros.
void CConsolePage::SetNode(MMC_COOKIE cookie) {
  m_cookie = cookie;
  const CQlNode* node = m_pData != nullptr ? m_pData->FindNodeByCookie(cookie) : nullptr;
  m_seen = node != nullptr ? node->Record() : _qlgetresource{};
}

CQlNode* CConsolePage::CurrentNode() { return m_pData->CurrentObject(m_cookie, m_seen); }

// The Cancel button belongs to the property sheet, which is the page's parent window, so it is
// looked up there and not in the page.
void CConsolePage::DisableSheetCancel() { ::EnableWindow(::GetDlgItem(::GetParent(m_hWnd), IDCANCEL), FALSE); }

// A missing node counts as not clustered, which hides all four controls. The template creates them
// visible, so a page that has them must call this while it initialises.
void CConsolePage::ShowClusterControls(const CQlNode* node) {
  const bool clustered = node != nullptr && node->ClusterFlag();
  for (int id : {IDC_CLUSTER_GROUP, IDC_CLUSTER_TEXT, IDC_OWNER_LABEL, IDC_OWNER}) {
    ::ShowWindow(::GetDlgItem(m_hWnd, id), clustered ? SW_SHOW : SW_HIDE);
  }
  if (clustered) SetDlgItemText(IDC_OWNER, node->OwnerNodeName().c_str());
}

BOOL CConsolePage::OnHelpInfo(HELPINFO* info) { return AnswerHelp(m_topics, info); }

void CConsolePage::OnDestroy() {
  CPropertyPage::OnDestroy();
  // Comes before Remove, after which no member of this page may be used.
  if (m_notifyHandle != 0) MMCPropertyChangeNotify(m_notifyHandle, 1);
  // The page object goes once its window is gone.
  common::ThePropPageMgr().Remove(this);
}

// The order matters: the node, the page pointer and the notify handle are set first, then
// MMCPropPageCallback adjusts m_psp, and only then is the sheet page created.
// CreatePropertySheetPageW takes its own copy of the structure, so later changes to m_psp would
// have no effect on the sheet.
HRESULT AddConsolePage(CConsolePage* page, MMC_COOKIE cookie, LONG_PTR handle, IPropertySheetCallback* callback) {
  page->SetNode(cookie);
  page->m_psp.lParam = reinterpret_cast<LPARAM>(page);
  page->SetNotifyHandle(handle);
  if (FAILED(MMCPropPageCallback(&page->m_psp))) {
    common::ThePropPageMgr().Remove(page);
    return S_OK;
  }
  HPROPSHEETPAGE sheet_page = CreatePropertySheetPageW(&page->m_psp);
  if (sheet_page == nullptr) {
    // No window will exist for this page, so OnDestroy cannot take it out of the manager and it
    // has to be done here.
    common::ThePropPageMgr().Remove(page);
    return E_UNEXPECTED;
  }
  return callback->AddPage(sheet_page);
}

// ---- Select Computer ----

BEGIN_MESSAGE_MAP(CManageComputerProp, CConsolePage)
ON_BN_CLICKED(IDC_LOCAL_COMPUTER, OnLocal)
ON_BN_CLICKED(IDC_ANOTHER_COMPUTER, OnAnother)
ON_BN_CLICKED(IDC_BROWSE, OnBrowse)
END_MESSAGE_MAP()

CManageComputerProp::CManageComputerProp(CComponentData* data) : CConsolePage(IDD_SELECT_COMPUTER, data) {
  // The page holds a reference on the component data until its destructor runs, because
  // OnWizardFinish still calls into it.
  static_cast<IComponentData*>(m_pData)->AddRef();
}

CManageComputerProp::~CManageComputerProp() { static_cast<IComponentData*>(m_pData)->Release(); }

void CManageComputerProp::EnableName(BOOL enable) {
  ::EnableWindow(::GetDlgItem(m_hWnd, IDC_COMPUTER_NAME), enable);
  ::EnableWindow(::GetDlgItem(m_hWnd, IDC_BROWSE), enable);
}

BOOL CManageComputerProp::OnSetActive() {
  // The base class clears this flag in OnSetActive, so it is read beforehand; read afterwards it
  // would be false and the first-time set-up below would be skipped.
  const bool first = m_bFirstSetActive;
  BOOL result = CConsolePage::OnSetActive();
  ::SendMessageW(::GetParent(m_hWnd), PSM_SETWIZBUTTONS, 0, LPARAM(PSWIZB_FINISH));
  if (first) {
    SendDlgItemMessage(IDC_COMPUTER_NAME, EM_LIMITTEXT, kMaxComputerName, 0);
    // Done on the first activation only, so returning to the page keeps the user's choice.
    // CheckRadioButton clears the buttons with ids from the first to the last argument, so no
    // unrelated button may have an id in between.
    CheckRadioButton(IDC_LOCAL_COMPUTER, IDC_ANOTHER_COMPUTER, IDC_LOCAL_COMPUTER);
    ::SetFocus(::GetDlgItem(m_hWnd, IDC_LOCAL_COMPUTER));
    EnableName(FALSE);
  }
  return result;
}

void CManageComputerProp::DoDataExchange(CDataExchange* dx) {
  CConsolePage::DoDataExchange(dx);
  // Data flows only from the controls to the members here; the starting state of the controls is
  // set in OnSetActive.
  if (!dx->m_bSaveAndValidate) return;
  m_bLocal = IsDlgButtonChecked(IDC_LOCAL_COMPUTER) == BST_CHECKED ? TRUE : FALSE;
  if (m_bLocal) {
    // A name typed before switching back to the local computer is dropped, so m_strName is filled
    // only when another computer is chosen.
    m_strName.Empty();
  } else {
    GetDlgItemText(IDC_COMPUTER_NAME, m_strName);
  }
}

void CManageComputerProp::OnLocal() {
  if (IsDlgButtonChecked(IDC_LOCAL_COMPUTER) == BST_CHECKED) EnableName(FALSE);
}

// The mirror of OnLocal: the name edit and the Browse button are usable only while this choice is
// checked.
void CManageComputerProp::OnAnother() {
  if (IsDlgButtonChecked(IDC_ANOTHER_COMPUTER) == BST_CHECKED) EnableName(TRUE);
}

void CManageComputerProp::OnBrowse() {
  LPITEMIDLIST root = nullptr;
  // Starts the browse dialog at the network folder. If the call fails, root stays null and the
  // shell begins at the desktop instead.
  SHGetSpecialFolderLocation(m_hWnd, CSIDL_NETWORK, &root);
  WCHAR chosen[MAX_PATH] = {};
  const std::u16string title = LoadConsoleString(IDS_SELECT_COMPUTER_TITLE);
  BROWSEINFOW info{};
  info.hwndOwner = m_hWnd;
  info.pidlRoot = root;
  // The shell writes the chosen display name here and expects room for MAX_PATH characters.
  info.pszDisplayName = chosen;
  info.lpszTitle = title.c_str();
  info.ulFlags = BIF_BROWSEFORCOMPUTER;
  LPITEMIDLIST picked = SHBrowseForFolderW(&info);
  IMalloc* malloc = nullptr;
  SHGetMalloc(&malloc);
  // A cancelled dialog returns null and leaves the edit as it was. The shell allocated both item
  // lists, so they are freed through its allocator, which is itself released last.
  if (picked != nullptr) {
    chosen[MAX_PATH - 1] = 0;
    SetDlgItemText(IDC_COMPUTER_NAME, chosen);
    if (malloc != nullptr) malloc->Free(picked);
  }
  if (root != nullptr && malloc != nullptr) malloc->Free(root);
  if (malloc != nullptr) malloc->Release();
}

// UpdateData runs DoDataExchange, which sets m_bLocal and m_strName, so it has to come before
// either is read. The override check box is not part of that exchange and is read directly. Only a
// failed exchange or an empty name for another computer keeps the wizard open.
BOOL CManageComputerProp::OnWizardFinish() {
  if (!UpdateData(TRUE)) return FALSE;
  const BOOL allow = IsDlgButtonChecked(IDC_ALLOW_OVERRIDE) == BST_CHECKED ? TRUE : FALSE;
  if (!m_bLocal && m_strName.IsEmpty()) {
    const std::u16string text = LoadConsoleString(IDS_INVALID_COMPUTER), caption = LoadConsoleString(IDS_ERROR_CAPTION);
    ::MessageBoxW(m_hWnd, text.c_str(), caption.c_str(), MB_OK);
    return FALSE;
  }
  ULONG code = 0;
  // A null name stands for this computer. The code filled in here is what the error dialog below
  // explains.
  HRESULT hr = m_pData->ConnectToComputer(m_bLocal ? nullptr : m_strName.GetString(), allow, &code);
  m_pData->SetDirty();
  // A failed connect is shown to the user but does not stop the wizard: the base class finish runs
  // in either case.
  if (FAILED(hr)) {
    // m_strName is empty for the local computer, so the message takes a fixed text in its place.
    const std::u16string name = m_bLocal ? LoadConsoleString(IDS_LOCAL_MACHINE_UPPER) : std::u16string(m_strName.GetString());
    const std::u16string message = FormatConsoleString(IDS_CONNECT_NODE_FAILED, {name});
    WCHAR text[513];
    CStringW error_text = GetErrorText(code, text, 513) == 0x20000025 ? StatusText(code) : CStringW(text);
    CErrorDlg dialog(message.c_str(), error_text.GetString(), StatusCodeText(code).GetString(), this);
    dialog.DoModal();
  }
  return CConsolePage::OnWizardFinish();
}

// ---- pool General ----

CPoolPropInfo::CPoolPropInfo(CComponentData* data) : CConsolePage(IDD_POOL_GENERAL, data) { SetTopics(kPoolTopics); }

// In MFC a DDV call applies to the control of the DDX call just before it, so each pair has to
// stay together. While loading, DDV_MaxChars limits the length of the edit; while saving, it
// checks the text.
void CPoolPropInfo::DoDataExchange(CDataExchange* dx) {
  CConsolePage::DoDataExchange(dx);
  DDX_Text(dx, 296, m_name);
  DDV_MaxChars(dx, m_name, 32);
  DDX_Text(dx, 298, m_type);
  DDV_MaxChars(dx, m_type, 32);
  DDX_Text(dx, 300, m_capacity);
  DDV_MaxChars(dx, m_capacity, 32);
  DDX_Text(dx, 310, m_free);
  DDV_MaxChars(dx, m_free, 100);
  DDX_Text(dx, 305, m_segment);
  DDV_MaxChars(dx, m_segment, 128);
  DDX_Text(dx, 302, m_created);
  DDV_MaxChars(dx, m_created, 64);
  DDX_Text(dx, 304, m_modified);
  DDV_MaxChars(dx, m_modified, 64);
}

BOOL CPoolPropInfo::OnInitDialog() {
  // LoadIconW returns a shared icon, which must not be destroyed, so the handle is not kept.
  HICON icon = LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDI_POOL));
  SendDlgItemMessage(251, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
  const CQlNode* node = Node();
  // When the node is gone the members stay empty and the page still opens, with blank fields and
  // the cluster controls hidden.
  if (node != nullptr) {
    const PoolDetails& pool = node->Pool();
    m_name = node->Name().c_str();
    m_type = node->TypeText().c_str();
    m_capacity = node->CapacityText().c_str();
    m_free = FormatConsoleNumber(IDS_SIZE_MB, ULONG(pool.free_mb)).c_str();
    // The segment size is counted in blocks of 512 bytes: 128 gives 128 * 512 / 1024 = 64 KB, and
    // an odd count is rounded down. The product is formed in 64 bits because in 32 bits it would
    // wrap from 8388608 blocks on.
    m_segment = FormatConsoleNumber(IDS_SEGMENT_KB, ULONG(ULONGLONG(pool.segment_size) * 512 / 1024)).c_str();
    m_created = pool.creation.c_str();
    m_modified = pool.modification.c_str();
  }
  DisableSheetCancel();
  ShowClusterControls(node);
  // Called last because the base class moves the members into the edits with UpdateData(FALSE);
  // values set after this would not appear.
  return CConsolePage::OnInitDialog();
}

// ---- Storage Units ----

BEGIN_MESSAGE_MAP(CPoolPropPhysDisks, CConsolePage)
ON_BN_CLICKED(IDC_ADD_UNIT, OnAdd)
END_MESSAGE_MAP()

CPoolPropPhysDisks::CPoolPropPhysDisks(CComponentData* data) : CConsolePage(IDD_STORAGE_UNITS, data) {
  SetTopics(kUnitTopics);
  // Keeps the component data alive while the page exists; the destructor gives the reference back.
  static_cast<IComponentData*>(m_pData)->AddRef();
}

CPoolPropPhysDisks::~CPoolPropPhysDisks() {
  if (m_images != nullptr) ImageList_Destroy(m_images);
  static_cast<IComponentData*>(m_pData)->Release();
}

// The base class goes first here, as the page exchanges no members and talks to the list directly.
// The image list and the columns have to be in place before Fill adds rows and cells.
BOOL CPoolPropPhysDisks::OnInitDialog() {
  CConsolePage::OnInitDialog();
  HWND list = ::GetDlgItem(m_hWnd, IDC_UNIT_LIST);
  // Four equal columns: a client width of 402 pixels gives 100 each, with two left over.
  m_columnWidth = ClientWidth(list) / 4;
  m_images = UnitImages();
  SendMessageW(list, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(m_images));
  const UINT titles[4] = {IDS_COLUMN_UNIT, IDS_COLUMN_UNIT_CAPACITY, IDS_COLUMN_UNIT_TYPE, IDS_COLUMN_REMOVABLE};
  for (int i = 0; i < 4; ++i) InsertColumn(list, i, LoadConsoleString(titles[i]), m_columnWidth);
  SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  Fill();
  return TRUE;
}

// Rebuilds the list from nothing, so it can be called again after units were added. With the pool
// gone the list stays empty and the Add button is disabled.
void CPoolPropPhysDisks::Fill() {
  HWND list = ::GetDlgItem(m_hWnd, IDC_UNIT_LIST);
  SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
  const CQlNode* pool = Node();
  if (pool != nullptr) {
    for (const CQlNode* unit : m_pData->List(CComponentData::kStorageUnits)) {
      // The component data's list is not limited to this pool, so units of other pools are passed
      // over.
      if (!unit->IsChildOf(*pool)) continue;
      const int row = InsertRow(list, LoadConsoleString(IDS_UNIT_PREFIX) + unit->Name(), UnitImage(unit->TypeText()),
                                LPARAM(unit->Cookie()));
      SetCell(list, row, 1, unit->CapacityText());
      SetCell(list, row, 2, unit->TypeText());
      SetCell(list, row, 3, u"No");
    }
  }
  // A pool takes at most eight units.
  const int rows = int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
  ::EnableWindow(::GetDlgItem(m_hWnd, IDC_ADD_UNIT), pool != nullptr && rows < kMaxUnits);
}

// Stops early when the pool is gone, which Node has then reported. The dialog gets the record
// saved by SetNode, so it checks against the object the page was opened for. The list is refilled
// however the dialog ended.
void CPoolPropPhysDisks::OnAdd() {
  if (Node() == nullptr) return;
  CAddSUDlg dialog(m_cookie, m_seen, m_pData, this);
  dialog.DoModal();
  Fill();
  // The pool is looked up again because it may have gone while the dialog was open. Using
  // FindNodeByCookie directly avoids a report at this point.
  if (CQlNode* pool = m_pData->FindNodeByCookie(m_cookie)) m_pData->RefreshNode(pool, 2);
}

// ---- Add New Storage Units ----

BEGIN_MESSAGE_MAP(CAddSUDlg, CDialog)
ON_WM_HELPINFO()
END_MESSAGE_MAP()

CAddSUDlg::CAddSUDlg(MMC_COOKIE pool, const _qlgetresource& seen, CComponentData* data, CWnd* parent)
    : CDialog(IDD_ADD_UNITS, parent), m_pool(pool), m_seen(seen), m_pData(data) {
  // This dialog does not derive from CConsolePage, whose constructor registers the templates for
  // the pages, so it does so itself.
  RegisterPageTemplates();
}

CAddSUDlg::~CAddSUDlg() {
  if (m_images != nullptr) ImageList_Destroy(m_images);
}

BOOL CAddSUDlg::OnHelpInfo(HELPINFO* info) { return AnswerHelp(kAddTopics, info); }

// Prepares the list, finds the pool and asks the manager that holds it for free units. When the
// pool or manager is missing, the query fails or no unit is free, the user is told and the dialog
// ends itself with IDCANCEL. EndDialog during initialisation closes the dialog before it is shown.
BOOL CAddSUDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  HWND list = ::GetDlgItem(m_hWnd, IDC_NEW_UNIT_LIST);
  m_images = UnitImages();
  SendMessageW(list, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(m_images));
  m_columnWidth = ClientWidth(list) / 3;
  const UINT titles[3] = {IDS_COLUMN_UNIT, IDS_COLUMN_UNIT_CAPACITY, IDS_COLUMN_UNIT_TYPE};
  for (int i = 0; i < 3; ++i) InsertColumn(list, i, LoadConsoleString(titles[i]), m_columnWidth);
  SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  // Room for 50 units. m_available stores pointers into this buffer, so it must not be resized or
  // reassigned while those are in use.
  m_buffer.assign(50, storageinfo{});
  const CQlNode* pool = m_pData->FindNodeByCookie(m_pool);
  if (pool == nullptr) {
    m_pData->ReportObjectGone();
    EndDialog(IDCANCEL);
    return TRUE;
  }
  const std::u16string pool_name = pool->Name();
  IQuilletMgr* manager = m_pData->GetQuilletMgrForObject(pool_name.c_str());
  if (manager == nullptr) {
    // In a cluster no connected node holds the pool now.
    m_pData->ShowStatusError(IDS_AN_ERROR_OCCURRED, kNoHolder);
    EndDialog(IDCANCEL);
    return TRUE;
  }
  ULONG count = 0, status = 0;
  HRESULT hr = manager->MQlGetAvailableStorageUnits(nullptr, m_buffer.data(), 50, &count, 0, &status);
  if (FAILED(hr)) {
    m_pData->ShowStatusError(IDS_AN_ERROR_OCCURRED, status);
    EndDialog(IDCANCEL);
    return TRUE;
  }
  if (count == 0) {
    const std::u16string text = LoadConsoleString(IDS_NO_UNITS_AVAILABLE), caption = LoadConsoleString(IDS_ADD_UNITS_CAPTION);
    ::MessageBoxW(m_hWnd, text.c_str(), caption.c_str(), MB_OK | MB_ICONEXCLAMATION);
    EndDialog(IDCANCEL);
    return TRUE;
  }
  // The count is bounded by the buffer size as well, so a larger reported count cannot lead past
  // the 50 entries.
  for (ULONG i = 0; i < count && i < 50; ++i) m_available.push_back(&m_buffer[i]);
  Fill();
  // The list can be empty although units were returned, because Fill leaves out those that are too
  // large. Otherwise the first row is selected, so Add works without a click.
  if (SendMessageW(list, LVM_GETITEMCOUNT, 0, 0) > 0) {
    LVITEMW state{};
    state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    state.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageW(list, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&state));
  }
  ::SetFocus(::GetDlgItem(m_hWnd, IDOK));
  // FALSE tells the dialog manager that the focus has been set; with TRUE it would move it to the
  // first control in tab order.
  return FALSE;
}

void CAddSUDlg::Fill() {
  HWND list = ::GetDlgItem(m_hWnd, IDC_NEW_UNIT_LIST);
  for (const storageinfo* unit : m_available) {
    ULONGLONG mb = unit->gsiUnitCapacity;
    // Brings the capacity to MB for the size limit: code 1 is KB and is rounded down, 3 is GB, 4
    // is TB, and other codes are taken as MB. 2047 GB becomes 2096128, while 2 TB becomes 2097152.
    switch (unit->gsiCapacityUnits) {
      case 1: mb /= 1024; break;
      case 3: mb *= 1024; break;
      case 4: mb *= 1048576; break;
      default: break;
    }
    // 2097152 is exactly the limit, so a 2 TB unit is left out and one of 2047 GB is listed. A
    // unit left out stays in m_available but has no row, so it cannot be selected.
    if (mb >= kLargestUnitMb) continue;
    int image = 0;
    std::u16string type;
    // A unit of an unknown type still gets a row, with picture 0 and an empty type text.
    switch (unit->gsiUnitType) {
      case 1: image = kLocalUnitImage; type = LoadConsoleString(IDS_UNIT_LOCAL); break;
      case 2: image = kSharedUnitImage; type = LoadConsoleString(IDS_UNIT_SHARED); break;
      case 4: image = kNetworkUnitImage; type = LoadConsoleString(IDS_UNIT_NETWORK); break;
      default: break;
    }
    // The unit number is stored with the row so that OnOK can find the matching entry.
    const int row = InsertRow(list, LoadConsoleString(IDS_UNIT_PREFIX) + Decimal(unit->gsiUnitNumber), image,
                              LPARAM(unit->gsiUnitNumber));
    SetCell(list, row, 1, Decimal(unit->gsiUnitCapacity) + u" MB");
    SetCell(list, row, 2, type);
  }
}

// Copies the selected units into m_selected, closes the dialog and then does the work. The copies
// lie next to each other, which Add needs to pass them as one array.
void CAddSUDlg::OnOK() {
  HWND list = ::GetDlgItem(m_hWnd, IDC_NEW_UNIT_LIST);
  m_selected.clear();
  for (int row = -1;;) {
    // The search starts after the given row, so -1 begins at the top, and a negative answer means
    // that no selected row is left.
    row = int(SendMessageW(list, LVM_GETNEXTITEM, WPARAM(row), LVNI_SELECTED));
    if (row < 0) break;
    LVITEMW item{};
    item.mask = LVIF_PARAM;
    item.iItem = row;
    SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    // Rows are matched by unit number and not by position, because the list is sorted by text:
    // "Disk 10" comes before "Disk 2", whatever the order in m_available.
    for (const storageinfo* unit : m_available) {
      if (LPARAM(unit->gsiUnitNumber) == item.lParam) {
        m_selected.push_back(*unit);
        break;
      }
    }
  }
  // EndDialog only marks the dialog for closing; its window exists until this handler returns, so
  // it can still own the message boxes shown below and in Add. An empty selection closes the
  // dialog too.
  EndDialog(IDOK);
  if (m_selected.empty()) {
    const std::u16string text = LoadConsoleString(IDS_NO_UNIT_SELECTED), caption = LoadConsoleString(IDS_AN_ERROR_OCCURRED);
    ::MessageBoxW(m_hWnd, text.c_str(), caption.c_str(), MB_OK | MB_ICONEXCLAMATION);
    return;
  }
  Add();
}

void CAddSUDlg::Add() {
  // The pool may have been deleted while the dialog was open, its name perhaps given to another pool.
  CQlNode* pool = m_pData->CurrentObject(m_pool, m_seen);
  if (pool == nullptr) return;
  const std::u16string pool_name = pool->Name();
  // The manager is asked for again instead of being kept from OnInitDialog, since the pool may
  // have another holder by now.
  IQuilletMgr* manager = m_pData->GetQuilletMgrForObject(pool_name.c_str());
  if (manager == nullptr) {
    m_pData->ShowStatusError(IDS_ADD_UNITS_FAILED, kNoHolder);
    return;
  }
  ULONG status = 0;
  // All units go in one call, and the nodes are made only after it succeeds, so a failure leaves
  // the console's tree unchanged.
  if (FAILED(manager->MQlAddStorageUnits(pool_name.c_str(), m_selected.data(), ULONG(m_selected.size()), &status))) {
    m_pData->ShowStatusError(IDS_ADD_UNITS_FAILED, status);
    return;
  }
  for (const storageinfo& unit : m_selected) {
    _qlgetresource record{};
    const std::u16string number = Decimal(unit.gsiUnitNumber);
    // By now the units are in the pool. If one record cannot be read, only that unit's node is
    // left out; the others are still made and the success message still appears.
    if (SUCCEEDED(m_pData->GetObjectRecord(pool_name.c_str(), number.c_str(), 4, &record, nullptr, nullptr))) {
      m_pData->CreateNode(&record, kStorageUnitNodeType, pool_name.c_str(), m_pool);
    }
  }
  const std::u16string text = LoadConsoleString(IDS_UNITS_ADDED), caption = LoadConsoleString(IDS_ADD_UNITS_CAPTION);
  ::MessageBoxW(m_hWnd, text.c_str(), caption.c_str(), MB_OK | MB_ICONINFORMATION);
}

// ---- Statistics ----

CPoolPropStats::CPoolPropStats(CComponentData* data) : CConsolePage(IDD_STATISTICS, data) { SetTopics(kStatisticsTopics); }

// Loading fetches the counters from the node, and the base classes load the controls when the page
// is created and again when it is reactivated, so returning to the page shows the node's current
// values. With the node gone, the previous values stay.
void CPoolPropStats::DoDataExchange(CDataExchange* dx) {
  CConsolePage::DoDataExchange(dx);
  if (!dx->m_bSaveAndValidate) {
    if (const CQlNode* node = Node()) {
      for (int i = 0; i < 7; ++i) m_counters[i] = node->PoolStatistics()[i];
    }
  }
  // The edits by counter: reads received, reads issued, split reads, writes received, writes issued,
  // split writes, copy-outs.
  static constexpr int kEdits[7] = {244, 246, 245, 247, 248, 249, 312};
  // Position i means the same counter in PoolStatistics, m_counters and kEdits: i = 2 is split
  // reads and goes to edit 245. A change of order in one needs the same change in the others.
  for (int i = 0; i < 7; ++i) {
    DDX_Text(dx, kEdits[i], m_counters[i]);
    DDV_MinMaxUInt(dx, m_counters[i], 0, 4294967295u);
  }
}

// ---- disk General ----

CDiskPropInfo::CDiskPropInfo(CComponentData* data) : CConsolePage(IDD_DISK_GENERAL, data) { SetTopics(kDiskTopics); }

// Serves virtual disks and snapshots alike, choosing the icon and the help table by node type. The
// members are filled before the base class call at the end, which copies them into the edits.
BOOL CDiskPropInfo::OnInitDialog() {
  const CQlNode* node = Node();
  if (node != nullptr) {
    // The template's picture is the virtual disk's; a snapshot shows its own.
    m_bSnapshot = node->NodeType() == kSnapshotNodeType;
    // The constructor has already set the virtual disk's topics, so only a snapshot needs another
    // table.
    if (m_bSnapshot) SetTopics(kSnapshotTopics);
    HICON icon = LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(m_bSnapshot ? IDI_SNAPSHOT : IDI_VIRTUAL_DISK));
    SendDlgItemMessage(IDC_DISK_ICON, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
    const DiskDetails& disk = node->Disk();
    m_name = node->Name().c_str();
    m_type = node->TypeText().c_str();
    m_capacity = node->CapacityText().c_str();
    m_delspace = FormatConsoleNumber(IDS_SIZE_MB, ULONG(disk.size_mb)).c_str();
    m_number = FormatConsoleNumber(IDS_DISK_NUMBER, node->UnitNumber()).c_str();
    m_family = node->FamilyText().c_str();
    // The string from LoadConsoleString is a temporary that lasts until the end of this statement.
    // The text has to be taken over into the member here, not through a pointer kept for later.
    m_drive = disk.drive.empty() ? LoadConsoleString(IDS_NO_DRIVE).c_str() : disk.drive.c_str();
    m_created = disk.creation.c_str();
    // A disk whose pool node cannot be found shows an empty pool field.
    const CQlNode* pool = m_pData->PoolNodeOf(node);
    m_pool = pool != nullptr ? pool->Name().c_str() : u"";
  }
  ShowClusterControls(node);
  DisableSheetCancel();
  return CConsolePage::OnInitDialog();
}

void CDiskPropInfo::DoDataExchange(CDataExchange* dx) {
  CConsolePage::DoDataExchange(dx);
  struct Field {
    int id;
    CStringW* text;
    int max;
  } fields[] = {{243, &m_name, 32},    {229, &m_type, 32},   {225, &m_capacity, 32},
                {230, &m_delspace, 32}, {231, &m_number, 16}, {232, &m_family, 16},
                {228, &m_drive, 32},    {227, &m_created, 128}, {226, &m_pool, 32}};
  // Each entry ties an edit to its member and maximum length. A new field needs an entry here and
  // a row with the same edit id in the disk template below.
  for (const Field& f : fields) {
    DDX_Text(dx, f.id, *f.text);
    DDV_MaxChars(dx, *f.text, f.max);
  }
}

// ---- templates ----

void RegisterPageTemplates() {
  // Page and dialog constructors all call this, and call_once makes the registration happen a
  // single time even when several threads arrive together.
  static std::once_flag once;
  std::call_once(once, [] {
    HINSTANCE module = AfxGetResourceHandle();
    // The pages are child dialogs inside the sheet. The caption is not drawn as a title bar there;
    // the sheet uses the template's title as the tab's text.
    const DWORD page = WS_CHILD | WS_CAPTION | DS_CONTROL;
    // Read-only edits let the user select and copy a value, and scroll sideways when it is longer
    // than the field. They have no WS_TABSTOP, so the Tab key passes over them.
    const DWORD ro = WS_VISIBLE | WS_BORDER | ES_READONLY | ES_AUTOHSCROLL;
    const DWORD label = WS_VISIBLE;
    zhk::ui::RegisterDialogTemplate(
        module,
        DialogTemplate{int(IDD_SELECT_COMPUTER), u"Select Computer", u"MS Sans Serif", 8, page, 0, 0, 252, 140,
                       {{IDC_SELECT_TEXT, u"Static", u"Select the computer you want this snap-in to manage. ", label, 7,
                         7, 238, 10},
                        {IDC_MANAGE_GROUP, u"Button", u"This snap-in will always manage:", WS_VISIBLE | BS_GROUPBOX, 7,
                         22, 238, 82},
                        {IDC_LOCAL_COMPUTER, u"Button", u"&Local computer:  (the computer this console is running on)",
                         WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, 14, 36, 224, 10},
                        {IDC_ANOTHER_COMPUTER, u"Button", u"&Another computer:", WS_VISIBLE | BS_AUTORADIOBUTTON, 14,
                         52, 76, 10},
                        {IDC_COMPUTER_NAME, u"Edit", nullptr, WS_VISIBLE | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 92,
                         50, 94, 13},
                        {IDC_BROWSE, u"Button", u"B&rowse...", WS_VISIBLE | WS_TABSTOP, 190, 50, 50, 14},
                        {IDC_ALLOW_OVERRIDE, u"Button",
                         u"Allo&w the selected computer to be changed when launching from the command line.  This only "
                         u"applies if you save the console.",
                         WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX | BS_MULTILINE, 14, 70, 224, 28}}});
    // Label and edit rows of the General pages.
    auto row = [&](std::vector<DialogItem>& items, int label_id, const char16_t* text, int edit, short y) {
      // The label sits two units lower than its edit, which lines its text up with the text inside
      // the edit's border: at y = 38 the label is at 40.
      items.push_back({label_id, u"Static", text, label, 7, short(y + 2), 70, 10});
      items.push_back({edit, u"Edit", nullptr, ro, 80, y, 165, 12});
    };
    auto cluster = [](std::vector<DialogItem>& items, const char16_t* text, short y) {
      // Positions are relative to y, so both General pages can share the block: at 140 the frame
      // ends at 186, within the pool page's height of 194. These are the four controls that
      // ShowClusterControls shows or hides.
      items.push_back({IDC_CLUSTER_GROUP, u"Button", u"Cluster Resource", WS_VISIBLE | BS_GROUPBOX, 7, y, 238, 46});
      items.push_back({IDC_CLUSTER_TEXT, u"Static", text, label, 14, short(y + 13), 224, 10});
      items.push_back({IDC_OWNER_LABEL, u"Static", u"Current owner:", label, 14, short(y + 28), 60, 10});
      items.push_back({IDC_OWNER, u"Static", nullptr, label, 80, short(y + 28), 158, 10});
    };
    std::vector<DialogItem> pool = {{251, u"Static", nullptr, WS_VISIBLE | SS_ICON, 7, 7, 21, 20},
                                    {296, u"Edit", nullptr, ro, 40, 11, 205, 12}};
    // Rows are 16 units apart and the edits are 12 high, which leaves a gap of 4. The ids are the
    // ones used in CPoolPropInfo::DoDataExchange and kPoolTopics.
    row(pool, 297, u"Type:", 298, 38);
    row(pool, 299, u"Capacity:", 300, 54);
    row(pool, 309, u"Free space:", 310, 70);
    row(pool, 269, u"Segment size:", 305, 86);
    row(pool, 301, u"Created:", 302, 102);
    row(pool, 303, u"Modified:", 304, 118);
    cluster(pool, u"This pool is a cluster resource.", 140);
    zhk::ui::RegisterDialogTemplate(
        module, DialogTemplate{int(IDD_POOL_GENERAL), u"General", u"MS Sans Serif", 8, page, 0, 0, 252, 194, pool});
    std::vector<DialogItem> disk = {
        {IDC_DISK_ICON, u"Static", nullptr, WS_VISIBLE | SS_ICON, 7, 7, 21, 20},
        {243, u"Edit", nullptr, ro, 40, 11, 205, 12}};
    row(disk, 340, u"Type:", 229, 38);
    row(disk, 341, u"Capacity:", 225, 54);
    row(disk, 342, u"Pool:", 226, 70);
    row(disk, 343, u"Created:", 227, 86);
    row(disk, 338, u"Drive letter:", 228, 102);
    row(disk, 344, u"Delspace:", 230, 118);
    row(disk, 345, u"Disk number:", 231, 134);
    row(disk, 346, u"Family:", 232, 150);
    cluster(disk, u"The pool for this disk is a cluster resource.", 170);
    zhk::ui::RegisterDialogTemplate(
        module, DialogTemplate{int(IDD_DISK_GENERAL), u"General", u"MS Sans Serif", 8, page, 0, 0, 252, 224, disk});
    zhk::ui::RegisterDialogTemplate(
        module,
        DialogTemplate{int(IDD_STORAGE_UNITS), u"Storage Units", u"MS Sans Serif", 8, page, 0, 0, 252, 194,
                       {{IDC_UNIT_LIST, WC_LISTVIEW, nullptr,
                         WS_VISIBLE | WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_SORTASCENDING | LVS_SHOWSELALWAYS, 7, 7,
                         238, 156},
                        {IDC_REMOVE_UNIT, u"Button", u"Remove", WS_VISIBLE | WS_TABSTOP | WS_DISABLED, 141, 170, 50, 14},
                        {IDC_ADD_UNIT, u"Button", u"Add...", WS_VISIBLE | WS_TABSTOP, 195, 170, 50, 14}}});
    std::vector<DialogItem> stats = {
        {369, u"Button", u"Read Operations", WS_VISIBLE | BS_GROUPBOX, 7, 7, 238, 62},
        {370, u"Button", u"Write Operations", WS_VISIBLE | BS_GROUPBOX, 7, 76, 238, 78}};
    auto stat = [&](int label_id, const char16_t* text, int edit, short y) {
      // Numbers are aligned to the right. The last read row ends at 52 + 12 = 64, inside the first
      // frame, which ends at 69; the last write row ends at 149, inside the second, which ends at
      // 154.
      stats.push_back({label_id, u"Static", text, label, 14, short(y + 2), 110, 10});
      stats.push_back({edit, u"Edit", nullptr, ro | ES_RIGHT, 150, y, 88, 12});
    };
    stat(315, u"Reads received:", 244, 20);
    stat(313, u"Reads issued to disk:", 246, 36);
    stat(317, u"Split reads:", 245, 52);
    stat(316, u"Writes received:", 247, 89);
    stat(314, u"Writes issued to disk:", 248, 105);
    stat(318, u"Split writes:", 249, 121);
    stat(311, u"Copy-outs:", 312, 137);
    zhk::ui::RegisterDialogTemplate(
        module, DialogTemplate{int(IDD_STATISTICS), u"Statistics", u"MS Sans Serif", 8, page, 0, 0, 252, 194, stats});
    // Unlike the pages, this is a popup window with its own title bar, since it is run with
    // DoModal. The Add button has the id IDOK and is the default, so both a click and the Enter
    // key lead to OnOK.
    zhk::ui::RegisterDialogTemplate(
        module,
        DialogTemplate{int(IDD_ADD_UNITS), u"Add New Storage Units", u"MS Sans Serif", 8,
                       WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 244, 150,
                       {{IDC_ADD_UNITS_TEXT, u"Static", u"Select the storage units that you want to add to the pool.",
                         label, 7, 7, 230, 10},
                        {IDC_NEW_UNIT_LIST, WC_LISTVIEW, nullptr,
                         WS_VISIBLE | WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_SORTASCENDING | LVS_SHOWSELALWAYS |
                             LVS_NOSORTHEADER,
                         7, 20, 230, 100},
                        {IDOK, u"Button", u"Add", WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 131, 128, 50, 14},
                        {IDCANCEL, u"Button", u"Cancel", WS_VISIBLE | WS_TABSTOP, 187, 128, 50, 14}}});
  });
}

}  // namespace zhk::snapshot
