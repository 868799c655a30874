// The New Pool Wizard: welcome, the storage units (on a cluster, of one node), the pool's name and
// segment size, and the completion page that creates the pool and adds it and its units to the tree.
#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "snapshot/module/component_data.h"
#include "snapshot/module/resources.h"
#include "snapshot/tree/node.h"
#include "snapshot/wizards/common.h"
#include "ui/controls/commctrl.h"
#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"

namespace zhk::snapshot {

using namespace wizards;

namespace {

// Collects the units, name and segment size of a new pool over a run of pages, then creates the
// pool and its tree nodes. LaunchNewPoolWizard builds one CPoolWizardData and hands it to the
// pages that work on it, so choices travel from page to page through that state. The units page
// queries into m_buffer, keeps pointers to the results in m_available and copies the chosen units
// to m_selected when Next is pressed. The name page derives its segment sizes from those copies,
// so it has to follow the units page. The completion page creates the pool while its controls are
// being loaded, and a selected count of zero tells it to create nothing.
constexpr ULONG kQueryRoom = 50;
// Units of this many MB (2 TB) or more are not offered.
constexpr std::uint64_t kLargestUnitMb = 0x200000;
// The longest name that CPoolWizard2::OnWizardNext accepts, without the terminating null.
constexpr int kMaxPoolName = 31;
// The edit box stops typed input at this length, so a typed name stays below the limit that
// OnWizardNext tests.
constexpr int kPoolNameBox = 23;
const char16_t kCaption[] = u"New Pool Wizard";
const char16_t kCreatePool[] = u"Create pool";
// Ends with a line break so that a status text can be appended on a line of its own.
const char16_t kCreated[] = u"The pool was successfully created.\r\n";

// std::to_string gives plain ASCII digits here, so the UTF-8 conversion keeps them one for one,
// without separators.
std::u16string Decimal(std::uint64_t value) { return FromUtf8(std::to_string(value)); }

void InsertColumn(HWND list, int index, const std::u16string& title, int width) {
  LVCOLUMNW column{};
  column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT | LVCF_SUBITEM;
  column.fmt = LVCFMT_LEFT;
  column.cx = width;
  column.pszText = const_cast<WCHAR*>(title.c_str());
  // Ties the column to the cell number that Cell and SetCell use: 0 is the row's own text, 1 the
  // capacity and 2 the type.
  column.iSubItem = index;
  SendMessageW(list, LVM_INSERTCOLUMNW, WPARAM(index), reinterpret_cast<LPARAM>(&column));
}

int Count(HWND list) { return int(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); }

// Reads through a fixed buffer of 64 characters, so a longer cell text comes back cut to 63. The
// buffer starts zeroed, which makes an unanswered request an empty string.
std::u16string Cell(HWND list, int row, int column) {
  WCHAR text[64] = {};
  LVITEMW item{};
  item.iSubItem = column;
  item.pszText = text;
  item.cchTextMax = int(std::size(text));
  SendMessageW(list, LVM_GETITEMTEXTW, WPARAM(row), reinterpret_cast<LPARAM>(&item));
  return text;
}

void SetCell(HWND list, int row, int column, const std::u16string& text) {
  LVITEMW item{};
  item.iSubItem = column;
  // The structure serves reading and writing alike and so wants a writable pointer; when setting a
  // text the control only reads from it.
  item.pszText = const_cast<WCHAR*>(text.c_str());
  SendMessageW(list, LVM_SETITEMTEXTW, WPARAM(row), reinterpret_cast<LPARAM>(&item));
}

// Gives the row both selection and focus. The lists allow several selected rows, so this adds to
// the selection and leaves other selected rows as they are.
void Select(HWND list, int row) {
  LVITEMW state{};
  state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
  state.state = LVIS_SELECTED | LVIS_FOCUSED;
  SendMessageW(list, LVM_SETITEMSTATE, WPARAM(row), reinterpret_cast<LPARAM>(&state));
}

// A row: its text, picture and item data, and its "Capacity" and "Type" cells.
struct Row {
  std::u16string text, capacity, type;
  int image = 0;
  LPARAM data = 0;
};

// Item data and picture come back only because their mask bits are set. The two further cells are
// not part of the item itself and need a request each.
Row ReadRow(HWND list, int index) {
  WCHAR text[64] = {};
  LVITEMW item{};
  item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM;
  item.iItem = index;
  item.pszText = text;
  item.cchTextMax = int(std::size(text));
  SendMessageW(list, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
  return Row{text, Cell(list, index, 1), Cell(list, index, 2), item.iImage, item.lParam};
}

int AppendRow(HWND list, const Row& row) {
  LVITEMW item{};
  item.mask = LVIF_TEXT | LVIF_IMAGE | LVIF_PARAM;
  // An index equal to the current count puts the row at the end, after those already listed.
  item.iItem = Count(list);
  item.pszText = const_cast<WCHAR*>(row.text.c_str());
  item.iImage = row.image;
  item.lParam = row.data;
  const int at = int(SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
  // Inserting an item can set only its first column, so the other cells are written once the row
  // exists, at the index the list reported.
  SetCell(list, at, 1, row.capacity);
  SetCell(list, at, 2, row.type);
  return at;
}

// The number that starts a "Capacity" text.
std::uint64_t LeadingNumber(const std::u16string& text) {
  // Takes digits up to the first other character: "512 MB" goes 5, 51, 512 and stops at the space.
  // A text that doesn't start with a digit gives 0.
  std::uint64_t value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') break;
    value = value * 10 + std::uint64_t(c - u'0');
  }
  return value;
}

}  // namespace

// Brings a capacity to megabytes by its unit code. Code 3 with 500 gives 512000, and code 4 with 2
// gives 2097152. Code 1 divides and drops the remainder, so 1023 becomes 0. Any other code passes
// the number through as megabytes already.
std::uint64_t UnitMegabytes(const storageinfo& unit) {
  std::uint64_t mb = unit.gsiUnitCapacity;
  switch (unit.gsiCapacityUnits) {
    case 1: return mb / 1024;
    case 3: return mb * 1024;
    case 4: return mb * 1024 * 1024;
    default: return mb;
  }
}

// ---- the state ----

CPoolWizardData::CPoolWizardData(const WCHAR* computer, CQlNode* node, CComponentData* console,
                                 const WCHAR* pool_name, LONG_PTR scope_item)
    : CWizardData(node, console, kNodeRoot, pool_name, scope_item), m_strComputerName(computer != nullptr ? computer : u"") {
  m_buffer.assign(kQueryRoom, storageinfo{});
}

CPoolWizardData::~CPoolWizardData() {
  if (m_hImages != nullptr) ImageList_Destroy(m_hImages);
}

// Must run before CPoolWizard3 is constructed, because that constructor reads the flag and both
// kinds of name. A null cluster name becomes an empty one, node names are cut to 32 characters,
// and a repeated call replaces the earlier node list.
void CPoolWizardData::SetClusterInfo(BOOL cluster, const WCHAR* cluster_name, const std::vector<std::u16string>& nodes) {
  m_bCluster = cluster;
  zhk::WideCopy(m_szClusterName, std::size(m_szClusterName), cluster_name != nullptr ? cluster_name : u"");
  m_nodeNames.clear();
  for (const std::u16string& n : nodes) m_nodeNames.push_back(n.substr(0, 32));
}

// Bounded by the count as well as by the vector, because cancelling sets the count to zero without
// emptying m_selected. With nothing selected the result is 0.
std::uint64_t CPoolWizardData::LargestSelectedUnit() const {
  std::uint64_t largest = 0;
  for (ULONG i = 0; i < m_ulSelectedCount && i < m_selected.size(); ++i) largest = std::max(largest, UnitMegabytes(m_selected[i]));
  return largest;
}

// ---- welcome ----

CPoolWizard1::CPoolWizard1() : CQlWizardBase(IDD_POOL_WELCOME, 0) {
  // The dialog template must be registered before a window can be made from it. The page
  // constructors repeat this call, and after the first one it does nothing.
  RegisterWizardResources();
  CreateTitleFont();
}

void CPoolWizard1::DoDataExchange(CDataExchange* dx) {
  CQlWizardBase::DoDataExchange(dx);
  // The exchange runs in both directions; only loading the controls has work to do here.
  if (dx->m_bSaveAndValidate) return;
  SetCaption(this, kCaption);
  ShowTitleAndWatermark(this, IDC_WIZ_WELCOME_TITLE, IDB_POOL_WATERMARK);
  // Leaves out the Back flag, since no page comes before this one.
  SetButtons(this, PSWIZB_NEXT_FLAG);
}

// ---- storage units ----

BEGIN_MESSAGE_MAP(CPoolWizard3, CQlWizardBase)
ON_MESSAGE(WM_LIST_UNITS, OnListRequest)
ON_BN_CLICKED(IDC_POOL_ADD, OnAdd)
ON_BN_CLICKED(IDC_POOL_REMOVE, OnRemove)
ON_CBN_SELCHANGE(IDC_POOL_NODE, OnNodeChanged)
ON_NOTIFY(NM_DBLCLK, IDC_POOL_AVAILABLE, OnAvailableDoubleClick)
ON_NOTIFY(NM_DBLCLK, IDC_POOL_SELECTED, OnSelectedDoubleClick)
END_MESSAGE_MAP()

CPoolWizard3::CPoolWizard3(CPoolWizardData* state) : CQlWizardBase(IDD_POOL_UNITS, 0), m_pState(state) {
  RegisterWizardResources();
  CreateTitleFont();
  if (state->m_bCluster) {
    // Sorts out which name the console was connected by. If it was a node's name, that node
    // becomes the current one and the computer name is replaced by the cluster's. If it was the
    // cluster's own name, the first known node is taken. Case is ignored in the comparison.
    if (!EqualNoCase(std::u16string_view(state->m_strComputerName), std::u16string_view(state->m_szClusterName))) {
      // The node's name has to be saved before the next assignment overwrites it.
      state->m_strCurrentNode = state->m_strComputerName;
      state->m_strComputerName = state->m_szClusterName;
    } else if (!state->m_nodeNames.empty()) {
      state->m_strCurrentNode = state->m_nodeNames.front();
    }
  }
}

BOOL CPoolWizard3::OnInitDialog() {
  CQlWizardBase::OnInitDialog();
  ::EnableWindow(::GetDlgItem(m_hWnd, IDC_POOL_ADD), FALSE);
  ::EnableWindow(::GetDlgItem(m_hWnd, IDC_POOL_REMOVE), FALSE);
  HWND available = ::GetDlgItem(m_hWnd, IDC_POOL_AVAILABLE), selected = ::GetDlgItem(m_hWnd, IDC_POOL_SELECTED);
  // The image list belongs to the shared state, so it is built only if the state has none yet.
  if (m_pState->m_hImages == nullptr) {
    m_pState->m_hImages = ImageList_Create(16, 16, ILC_COLOR24 | ILC_MASK, kScopeImageCount, 0);
    HBITMAP strip = LoadBitmapW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDB_SCOPE_IMAGES));
    if (m_pState->m_hImages != nullptr && strip != nullptr) ImageList_AddMasked(m_pState->m_hImages, strip, kScopeMaskColour);
    // ImageList_AddMasked copies the pixels, so the bitmap can be deleted at once.
    if (strip != nullptr) DeleteObject(strip);
  }
  RECT client{};
  ::GetClientRect(available, &client);
  // Each column gets a third of the client width. In the loop below the middle one gets 10 pixels
  // more, so a client width of 300 gives 100, 110 and 100.
  m_columnWidth = (client.right - client.left) / 3;
  const UINT titles[3] = {IDS_COLUMN_UNIT, IDS_COLUMN_UNIT_CAPACITY, IDS_COLUMN_UNIT_TYPE};
  for (HWND list : {available, selected}) {
    SendMessageW(list, LVM_SETIMAGELIST, LVSIL_SMALL, reinterpret_cast<LPARAM>(m_pState->m_hImages));
    for (int i = 0; i < 3; ++i) InsertColumn(list, i, LoadConsoleString(titles[i]), m_columnWidth + (i == 1 ? 10 : 0));
    SendMessageW(list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  }
  if (!m_pState->m_bCluster) {
    for (int id : {IDC_POOL_NODE_LABEL, IDC_POOL_NODE}) ::ShowWindow(::GetDlgItem(m_hWnd, id), SW_HIDE);
  } else {
    HWND box = ::GetDlgItem(m_hWnd, IDC_POOL_NODE);
    // The template creates the label and the box hidden and disabled, so both properties have to
    // be changed on a cluster.
    for (int id : {IDC_POOL_NODE_LABEL, IDC_POOL_NODE}) {
      ::ShowWindow(::GetDlgItem(m_hWnd, id), SW_SHOW);
      ::EnableWindow(::GetDlgItem(m_hWnd, id), TRUE);
    }
    for (const std::u16string& name : m_pState->m_nodeNames) {
      SendMessageW(box, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    }
    // Selecting from code sends no CBN_SELCHANGE, so OnNodeChanged doesn't run and the units are
    // queried just once, by the message posted below. The search starts at the top and takes the
    // first entry that begins with the given text.
    SendMessageW(box, CB_SELECTSTRING, WPARAM(-1), reinterpret_cast<LPARAM>(m_pState->m_strCurrentNode.c_str()));
  }
  ::SetFocus(::GetDlgItem(m_hWnd, IDC_POOL_TOTAL));
  ::PostMessageW(m_hWnd, WM_LIST_UNITS, WPARAM(m_pState->m_bCluster), 0);
  // FALSE tells the dialog manager that the focus has been set here and must not be moved to the
  // first control. The posted message waits in the queue until this method has returned, so the
  // unit query doesn't hold up the set-up of the page.
  return FALSE;
}

void CPoolWizard3::DoDataExchange(CDataExchange* dx) {
  CQlWizardBase::DoDataExchange(dx);
  if (dx->m_bSaveAndValidate) return;
  SetCaption(this, kCaption);
  // Coming back to this page with units already selected keeps Next available. An empty selection
  // shows a total of 0 and allows neither Next nor Back.
  if (Count(::GetDlgItem(m_hWnd, IDC_POOL_SELECTED)) > 0) {
    SetButtons(this, PSWIZB_NEXT_FLAG);
  } else {
    SetItemText(this, IDC_POOL_TOTAL, u"0");
    SetButtons(this, 0);
  }
}

// Returns the number of units found, or -1 with the driver's status if the call failed.
// m_available points into m_buffer, so the two are always reset together: pointers kept across a
// new query would show the new contents under the old choice.
int CPoolWizard3::QueryUnits(const std::u16string& node, ULONG* status) {
  m_pState->m_buffer.assign(kQueryRoom, storageinfo{});
  m_pState->m_available.clear();
  ULONG count = 0;
  *status = 0;
  if (FAILED(GetQuilletMgr()->MQlGetAvailableStorageUnits(node.c_str(), m_pState->m_buffer.data(), kQueryRoom, &count, 0,
                                                         status))) {
    return -1;
  }
  // The reported count is held to the room in the buffer: a count of 60 still yields 50 entries
  // and a result of 50.
  for (ULONG i = 0; i < count && i < kQueryRoom; ++i) m_pState->m_available.push_back(&m_pState->m_buffer[i]);
  return int(std::min(count, kQueryRoom));
}

// The posted message carries the cluster flag in its first parameter.
LRESULT CPoolWizard3::OnListRequest(WPARAM cluster, LPARAM) {
  ListAvailableUnits(BOOL(cluster));
  return 0;
}

// Makes the first listing after the page opens. A missing connection, a failed state query, a node
// that isn't up and a failed unit query each report their reason and leave the available list
// unfilled. Only a successful query that found units reaches FillAvailableList.
void CPoolWizard3::ListAvailableUnits(BOOL cluster) {
  ::InvalidateRect(m_hWnd, nullptr, TRUE);
  m_pState->m_buffer.assign(kQueryRoom, storageinfo{});
  m_pState->m_available.clear();
  const std::u16string failed_message = LoadConsoleString(IDS_AN_ERROR_OCCURRED);
  auto show_failure = [&](ULONG status) {
    ShowErrorDialog(failed_message, StatusString(status), status);
    SetButtons(this, 0);
  };
  if (GetQuilletMgr() == nullptr || GetDurivivozu() == nullptr) {
    // No connection: its status, and nothing is asked.
    show_failure(ConnectionStatus(this));
  } else {
    std::u16string node;
    bool have_node = true;
    if (!cluster) {
      node = m_pState->m_strComputerName;
    } else {
      LONG state = -1;
      ULONG status = 0;
      if (FAILED(GetDurivivozu()->MVyrGetClusterNodeState(m_pState->m_strCurrentNode.c_str(), &state, &status))) {
        show_failure(status);
        have_node = false;
      } else if (state != 0) {
        static const char16_t* const kStates[] = {u"Unknown", u"", u"Down", u"Paused", u"Joining"};
        // States start at -1, so the table is indexed one higher: state 2 reads entry 3, "Paused".
        // Entry 1 is blank because state 0 means the node is ready and never gets here. A state
        // outside -1 to 3 shows an empty name.
        const std::u16string name = state >= -1 && state <= 3 ? kStates[state + 1] : u"";
        ::MessageBoxW(m_hWnd, Format(u"Cluster node state: %1!s!", {name}).c_str(), u"Cluster node not ready", MB_OK);
        have_node = false;
      } else {
        node = m_pState->m_strCurrentNode;
      }
    }
    if (have_node) {
      ULONG status = 0;
      const int listed = QueryUnits(node, &status);
      if (listed < 0) {
        show_failure(status);
      } else if (listed == 0) {
        for (int id : {IDC_POOL_AVAILABLE, IDC_POOL_SELECTED}) SendMessageW(::GetDlgItem(m_hWnd, id), LVM_DELETEALLITEMS, 0, 0);
        ::MessageBoxW(m_hWnd, LoadConsoleString(IDS_NO_UNITS_AVAILABLE).c_str(), kCreatePool, MB_OK | MB_ICONEXCLAMATION);
        SetButtons(this, 0);
      } else {
        FillAvailableList(m_pState->m_available);
      }
    }
  }
  HWND available = ::GetDlgItem(m_hWnd, IDC_POOL_AVAILABLE);
  // Asks the list itself and not the query result, because units can be found and still be
  // filtered out as too large.
  if (Count(available) > 0) {
    Select(available, 0);
    ::EnableWindow(::GetDlgItem(m_hWnd, IDC_POOL_ADD), TRUE);
    ::SetFocus(::GetDlgItem(m_hWnd, IDC_POOL_ADD));
  }
}

// Empties both lists before filling one, since rows already moved to the selected side belong to
// the previous query. A unit of an unlisted type keeps picture 0 and an empty type cell.
void CPoolWizard3::FillAvailableList(const std::vector<const storageinfo*>& units) {
  HWND available = ::GetDlgItem(m_hWnd, IDC_POOL_AVAILABLE);
  SendMessageW(available, LVM_DELETEALLITEMS, 0, 0);
  SendMessageW(::GetDlgItem(m_hWnd, IDC_POOL_SELECTED), LVM_DELETEALLITEMS, 0, 0);
  for (const storageinfo* unit : units) {
    // The limit itself is excluded: a unit of 2097151 MB is listed, one of 2097152 MB is not.
    if (UnitMegabytes(*unit) >= kLargestUnitMb) continue;
    Row row;
    row.text = LoadConsoleString(IDS_UNIT_PREFIX) + Decimal(unit->gsiUnitNumber);
    row.data = LPARAM(unit->gsiUnitNumber);
    switch (unit->gsiUnitType) {
      case 1: row.image = kLocalUnitImage; row.type = LoadConsoleString(IDS_UNIT_LOCAL); break;
      case 2: row.image = kSharedUnitImage; row.type = LoadConsoleString(IDS_UNIT_SHARED); break;
      case 4: row.image = kNetworkUnitImage; row.type = LoadConsoleString(IDS_UNIT_NETWORK); break;
      default: break;
    }
    // The driver lists megabytes: the capacity is shown as it came.
    row.capacity = Decimal(unit->gsiUnitCapacity) + u" MB";
    AppendRow(available, row);
  }
  // Covers the case where the query found units but the size limit dropped them all; callers deal
  // with an empty query themselves.
  if (!units.empty() && Count(available) == 0) {
    ::MessageBoxW(m_hWnd, LoadConsoleString(IDS_NO_UNITS_AVAILABLE).c_str(), kCreatePool, MB_OK | MB_ICONEXCLAMATION);
    SetButtons(this, 0);
  }
}

void CPoolWizard3::OnNodeChanged() {
  HWND box = ::GetDlgItem(m_hWnd, IDC_POOL_NODE);
  const std::u16string node = SelectedText(box);
  if (node.empty()) return;
  // Everything that depends on the old node goes first: its units, both lists, the total and the
  // buttons. Whichever way the method leaves afterwards, no unit of one node can be combined with
  // another node.
  m_pState->m_available.clear();
  for (int id : {IDC_POOL_AVAILABLE, IDC_POOL_SELECTED}) SendMessageW(::GetDlgItem(m_hWnd, id), LVM_DELETEALLITEMS, 0, 0);
  m_ullTotal = 0;
  ShowTotal();
  ::EnableWindow(::GetDlgItem(m_hWnd, IDC_POOL_ADD), FALSE);
  ::EnableWindow(::GetDlgItem(m_hWnd, IDC_POOL_REMOVE), FALSE);
  SetButtons(this, 0);
  if (GetQuilletMgr() == nullptr || GetDurivivozu() == nullptr) {
    ShowErrorDialog(LoadConsoleString(IDS_AN_ERROR_OCCURRED), StatusString(ConnectionStatus(this)), ConnectionStatus(this));
    m_pState->m_strCurrentNode = node;
    return;
  }
  LONG state = 0;
  ULONG status = 0;
  if (SUCCEEDED(GetDurivivozu()->MVyrGetClusterNodeState(node.c_str(), &state, &status)) && state != 0) {
    static const char16_t* const kStates[] = {u"Unknown", u"", u"Down", u"Paused", u"Joining"};
    const std::u16string name = state >= -1 && state <= 3 ? kStates[state + 1] : u"";
    ::MessageBoxW(m_hWnd, Format(u"Cluster node state: %1!s!", {name}).c_str(), u"Cluster node not ready", MB_OK);
    // The new node isn't recorded on this path, so m_strCurrentNode still names the previous one
    // while the lists stay empty.
    return;
  }
  const int listed = QueryUnits(node, &status);
  m_pState->m_strCurrentNode = node;
  if (listed == 0) {
    ::MessageBoxW(m_hWnd, LoadConsoleString(IDS_NO_UNITS_AVAILABLE).c_str(), kCreatePool, MB_OK | MB_ICONEXCLAMATION);
  } else if (listed > 0) {
    FillAvailableList(m_pState->m_available);
    HWND available = ::GetDlgItem(m_hWnd, IDC_POOL_AVAILABLE);
    if (Count(available) > 0) {
      Select(available, 0);
      ::EnableWindow(::GetDlgItem(m_hWnd, IDC_POOL_ADD), TRUE);
    }
  }
}

void CPoolWizard3::ShowTotal() { SetItemText(this, IDC_POOL_TOTAL, Decimal(m_ullTotal)); }

// Moves the selected rows to the other list, or just the first selected row on a double click.
// Rows are collected, then copied, then deleted, so that the indices stay valid while they are
// being read. The total and the buttons are brought into line at the end.
void CPoolWizard3::Move(int from, bool double_click) {
  HWND source = ::GetDlgItem(m_hWnd, from);
  HWND target = ::GetDlgItem(m_hWnd, from == IDC_POOL_AVAILABLE ? IDC_POOL_SELECTED : IDC_POOL_AVAILABLE);
  std::vector<int> rows;
  for (int row = -1;;) {
    // The search begins after the given row, so -1 includes row 0. The indices are therefore
    // collected in ascending order, which the deletion and the new selection below depend on.
    row = int(SendMessageW(source, LVM_GETNEXTITEM, WPARAM(row), LVNI_SELECTED));
    if (row < 0) break;
    rows.push_back(row);
    if (double_click) break;
  }
  if (rows.empty()) return;
  const bool to_selected = from == IDC_POOL_AVAILABLE;
  for (int row : rows) {
    const Row moved = ReadRow(source, row);
    const int at = AppendRow(target, moved);
    if (double_click) Select(target, at);
    const std::uint64_t mb = LeadingNumber(moved.capacity);
    // The total is unsigned, so a subtraction that would go below zero gives 0 and doesn't wrap.
    // Adding 1024 MB and 2048 MB gives 3072; taking the first back leaves 2048.
    m_ullTotal = to_selected ? m_ullTotal + mb : (m_ullTotal >= mb ? m_ullTotal - mb : 0);
  }
  // Deletes from the bottom up, because removing a row shifts the ones below it: with rows 1 and
  // 3, deleting 1 first would turn 3 into 2.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) SendMessageW(source, LVM_DELETEITEM, WPARAM(*it), 0);
  ShowTotal();
  // The source selects what now stands where the last moved item stood, else the item above.
  const int left = Count(source);
  // Of five rows, moving 1 and 2 gives 2 - 2 + 1 = 1, where old row 3 now stands. Moving only the
  // last, row 4, gives 4, which is held to 3, the last one left.
  if (left > 0) Select(source, std::min(rows.back() - int(rows.size()) + 1, left - 1));
  HWND add = ::GetDlgItem(m_hWnd, IDC_POOL_ADD), remove = ::GetDlgItem(m_hWnd, IDC_POOL_REMOVE);
  if (to_selected) {
    ::EnableWindow(remove, TRUE);
    SetButtons(this, PSWIZB_NEXT_FLAG);
    if (Count(source) == 0) ::EnableWindow(add, FALSE);
  } else {
    ::EnableWindow(add, TRUE);
    if (Count(source) == 0) {
      ::EnableWindow(remove, FALSE);
      SetButtons(this, 0);
    }
  }
}

void CPoolWizard3::OnAdd() { Move(IDC_POOL_AVAILABLE, false); }
void CPoolWizard3::OnRemove() { Move(IDC_POOL_SELECTED, false); }

void CPoolWizard3::OnAvailableDoubleClick(NMHDR*, LRESULT* result) {
  Move(IDC_POOL_AVAILABLE, true);
  *result = 0;
}

void CPoolWizard3::OnSelectedDoubleClick(NMHDR*, LRESULT* result) {
  Move(IDC_POOL_SELECTED, true);
  *result = 0;
}

// Turns the rows of the selected list back into unit records by their numbers. They are stored as
// copies, so they stay valid if m_buffer is filled again. Returning -1 keeps the wizard on this
// page.
LRESULT CPoolWizard3::OnWizardNext() {
  HWND selected = ::GetDlgItem(m_hWnd, IDC_POOL_SELECTED);
  const int rows = Count(selected);
  if (rows == 0) {
    ::MessageBoxW(m_hWnd, LoadConsoleString(IDS_NO_UNIT_SELECTED).c_str(), kCreatePool, MB_OK | MB_ICONEXCLAMATION);
    SetButtons(this, 0);
    return -1;
  }
  // The page can be left by Next more than once, so the earlier choice is dropped before the new
  // one is collected.
  m_pState->m_selected.clear();
  for (int row = 0; row < rows; ++row) {
    const LPARAM number = ReadRow(selected, row).data;
    for (const storageinfo* unit : m_pState->m_available) {
      if (LPARAM(unit->gsiUnitNumber) == number) {
        m_pState->m_selected.push_back(*unit);
        break;
      }
    }
  }
  m_pState->SetSelectedCount(ULONG(m_pState->m_selected.size()));
  return CQlWizardBase::OnWizardNext();
}

void CPoolWizard3::OnCancel() {
  // A zero count is what the completion page takes as a sign that no pool is to be created.
  m_pState->SetSelectedCount(0);
  CQlWizardBase::OnCancel();
}

// ---- name and segment size ----

BEGIN_MESSAGE_MAP(CPoolWizard2, CQlWizardBase)
ON_EN_CHANGE(IDC_WIZ_NAME, OnNameChanged)
ON_CBN_SELCHANGE(IDC_POOL_SEGMENT, OnSegmentChanged)
END_MESSAGE_MAP()

CPoolWizard2::CPoolWizard2(CPoolWizardData* state) : CQlWizardBase(IDD_POOL_NAME, 0), m_pState(state) {
  RegisterWizardResources();
  CreateTitleFont();
}

BOOL CPoolWizard2::OnInitDialog() {
  CQlWizardBase::OnInitDialog();
  return TRUE;
}

// Offers the segment sizes that suit the largest chosen unit: the larger the unit, the larger the
// smallest segment. For 300000 MB the second range applies, giving "Default" and "64 KB" at 128
// sectors and "128 KB" at 256. From 1048576 MB up there is no choice at all.
void CPoolWizard2::FillSegmentSizeChoices() {
  const std::uint64_t largest = m_pState->LargestSelectedUnit();
  m_choices.clear();
  if (largest < 262144) {
    m_choices = {{u"256 GB", 64}, {u"256 GB", 64}, {u"512 GB", 128}, {u"1 TB", 256}};
  } else if (largest < 524288) {
    m_choices = {{u"512 GB", 128}, {u"512 GB", 128}, {u"1 TB", 256}};
  } else if (largest < 1048576) {
    m_choices = {{u"1 TB", 256}, {u"1 TB", 256}};
  }
  HWND box = ::GetDlgItem(m_hWnd, IDC_POOL_SEGMENT);
  SendMessageW(box, CB_RESETCONTENT, 0, 0);
  for (std::size_t i = 0; i < m_choices.size(); ++i) {
    // Two sectors make one KB, so 64 sectors are labelled "32 KB". The first entry shows "Default"
    // and uses the same size as the second.
    const std::u16string label = i == 0 ? u"Default" : Format(u"%1!d! KB", {ULONG(m_choices[i].sectors / 2)});
    SendMessageW(box, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(label.c_str()));
  }
  m_nChoice = 0;
  if (!m_choices.empty()) {
    // Selecting from code doesn't notify the page, so the maximum size is written here and not by
    // OnSegmentChanged.
    SendMessageW(box, CB_SETCURSEL, 0, 0);
    SetItemText(this, IDC_POOL_MAXIMUM, m_choices[0].label);
  }
}

void CPoolWizard2::DoDataExchange(CDataExchange* dx) {
  CQlWizardBase::DoDataExchange(dx);
  if (dx->m_bSaveAndValidate) return;
  // Runs on each load and not just once, because the user may have gone back and chosen units of
  // another size. It also returns the choice to "Default".
  FillSegmentSizeChoices();
  if (m_choices.empty()) {
    // No segment size serves units this large: Back only (the press of the disabled Next does nothing).
    SetButtons(this, PSWIZB_BACK_FLAG);
    ::SendMessageW(::GetParent(m_hWnd), PSM_PRESSBUTTON, PSBTN_NEXT, 0);
    return;
  }
  SetCaption(this, kCaption);
  SendDlgItemMessage(IDC_WIZ_NAME, EM_LIMITTEXT, kPoolNameBox, 0);
  SetItemText(this, IDC_WIZ_VALUE1, m_pState->m_strComputerName);
  // A name typed on an earlier visit is still in the box, so Next can be offered straight away.
  SetButtons(this, ItemText(this, IDC_WIZ_NAME).empty() ? PSWIZB_BACK_FLAG : PSWIZB_BACK_FLAG | PSWIZB_NEXT_FLAG);
}

void CPoolWizard2::OnNameChanged() {
  // Emptying the box leaves the buttons as they are; OnWizardNext then refuses the empty name.
  if (!ItemText(this, IDC_WIZ_NAME).empty()) SetButtons(this, PSWIZB_BACK_FLAG | PSWIZB_NEXT_FLAG);
}

void CPoolWizard2::OnSegmentChanged() {
  const int index = int(SendDlgItemMessage(IDC_POOL_SEGMENT, CB_GETCURSEL, 0, 0));
  // With no selection the box answers -1. Only an index within m_choices is stored, so
  // OnWizardNext can use m_nChoice without testing it again.
  if (index < 0 || index >= int(m_choices.size()) || index == m_nChoice) return;
  SetItemText(this, IDC_POOL_MAXIMUM, m_choices[std::size_t(index)].label);
  m_nChoice = index;
}

LRESULT CPoolWizard2::OnWizardNext() {
  const std::u16string name = ItemText(this, IDC_WIZ_NAME);
  if (name.empty() || name.size() > std::size_t(kMaxPoolName) || m_choices.empty()) {
    MessageWithoutOwner(Format(u"Invalid name; a pool name cannot exceed %1!d! characters in length.", {ULONG(kMaxPoolName)}),
                        u"New Pool Wizard Error", MB_OK | MB_ICONEXCLAMATION);
    return -1;
  }
  m_pState->SetPoolName(name.c_str());
  m_pState->SetSegmentSize(m_choices[std::size_t(m_nChoice)].sectors);
  return CQlWizardBase::OnWizardNext();
}

void CPoolWizard2::OnCancel() {
  m_pState->SetSelectedCount(0);
  CQlWizardBase::OnCancel();
}

// ---- completion ----

CPoolWizard4::CPoolWizard4(CPoolWizardData* state) : CQlWizardBase(IDD_POOL_DONE, 0), m_pState(state) {
  RegisterWizardResources();
  CreateTitleFont();
}

void CPoolWizard4::DoDataExchange(CDataExchange* dx) {
  CQlWizardBase::DoDataExchange(dx);
  if (dx->m_bSaveAndValidate) return;
  SetCaption(this, kCaption);
  ShowTitleAndWatermark(this, IDC_WIZ_DONE_TITLE, IDB_POOL_WATERMARK);
  // The state is null once it has been released, and a completed page must not create a second
  // pool.
  if (m_pState == nullptr || GetCompleted()) return;
  const std::u16string close_with_cancel = LoadConsoleString(IDS_CLOSE_WITH_CANCEL);
  if (m_pState->m_ulSelectedCount == 0 || GetCancelled()) {
    SetItemText(this, IDC_WIZ_DONE_MESSAGE, LoadConsoleString(IDS_CANCEL_SELECTED));
    SetItemText(this, IDC_WIZ_CLOSING, close_with_cancel);
    SetButtons(this, PSWIZB_DISABLEDFINISH_FLAG);
    return;
  }
  HCURSOR old = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
  const HRESULT hr = CreatePool();
  SetCursor(old);
  // The pool is made once: the page keeps its texts if it is shown again.
  SetCompleted(TRUE);
  if (FAILED(hr)) {
    SetItemText(this, IDC_WIZ_DONE_TITLE, LoadConsoleString(IDS_AN_ERROR_OCCURRED));
    SetItemText(this, IDC_WIZ_CLOSING, close_with_cancel);
    SetButtons(this, PSWIZB_DISABLEDFINISH_FLAG);
  } else {
    SetButtons(this, PSWIZB_FINISH_FLAG);
    // The pool exists by now and cancelling couldn't undo it, so Finish becomes the only way out.
    DisableSheetCancel(this);
  }
}

// Creates the pool first and builds its tree nodes from records read back afterwards. A failure
// after the creation call therefore leaves a pool that exists, which is why those messages begin
// with kCreated.
HRESULT CPoolWizard4::CreatePool() {
  CPoolWizardData& s = *m_pState;
  CComponentData* console = s.GetConsole();
  if (GetQuilletMgr() == nullptr) {
    SetItemText(this, IDC_WIZ_DONE_MESSAGE, StatusString(ConnectionStatus(this)));
    return E_UNEXPECTED;
  }
  // On a cluster the computer name holds the cluster's name, while the units belong to one node,
  // so that node is addressed.
  const std::u16string node = s.m_bCluster ? s.m_strCurrentNode : s.m_strComputerName;
  // A writable copy of the name with its own terminating null.
  std::vector<WCHAR> pool(s.m_strPoolName.begin(), s.m_strPoolName.end());
  pool.push_back(0);
  ULONG status = 0;
  HRESULT hr = GetQuilletMgr()->MQlCreatePool(pool.data(), node.c_str(), s.m_selected.data(), s.m_ulSelectedCount,
                                             s.m_ulSegmentSize, 0, &status);
  if (FAILED(hr)) {
    SetItemText(this, IDC_WIZ_DONE_MESSAGE, StatusString(status));
    return hr;
  }
  const WCHAR* name = s.m_strPoolName.c_str();
  _qlgetresource record{};
  SYSTEMTIME creation{}, modification{};
  hr = console->GetObjectRecord(name, name, 2, &record, &creation, &modification, &status);
  if (FAILED(hr)) {
    // The pool exists; its node comes with the next expansion of the root.
    SetItemText(this, IDC_WIZ_DONE_MESSAGE, kCreated + StatusString(status));
    return hr;
  }
  CQlNode* pool_node = console->CreateNode(&record, kPoolNodeType, nullptr, 0);
  if (pool_node == nullptr) return E_OUTOFMEMORY;
  // The cookie is kept so that the pool's node can be looked up again before each unit is attached
  // to it.
  const MMC_COOKIE pool_cookie = pool_node->Cookie();
  console->UpdateNodeTexts(name, pool_node, 1, &record, &creation, &modification);
  hr = console->InsertScopeNode(pool_node, console->RootScopeItem());
  SetItemText(this, IDC_WIZ_DONE_MESSAGE, kCreated);
  for (ULONG i = 0; i < s.m_ulSelectedCount && i < s.m_selected.size(); ++i) {
    const std::u16string number = Decimal(s.m_selected[i].gsiUnitNumber);
    _qlgetresource unit{};
    hr = console->GetObjectRecord(name, number.c_str(), 4, &unit, nullptr, nullptr, &status);
    if (FAILED(hr)) {
      SetItemText(this, IDC_WIZ_DONE_MESSAGE, kCreated + StatusString(status));
      // A unit whose record can't be read gets no node, but the remaining units are still tried.
      continue;
    }
    // Checks that the pool's node is still in the tree, since the unit's node is created under its
    // cookie.
    if (console->FindNodeByCookie(pool_cookie) == nullptr) {
      SetItemText(this, IDC_WIZ_DONE_MESSAGE, kCreated + StatusString(kNoSuchObject));
      return E_UNEXPECTED;
    }
    s.m_pLastUnitNode = console->CreateNode(&unit, kStorageUnitNodeType, name, pool_cookie);
    SetItemText(this, IDC_WIZ_DONE_MESSAGE, kCreated);
  }
  return hr;
}

// Gives up this page's hold on the state. Clearing the pointer makes a second call harmless and
// turns later loads of the page into an early return.
void CPoolWizard4::ReleaseState() {
  if (m_pState != nullptr) m_pState->Release();
  m_pState = nullptr;
}

BOOL CPoolWizard4::OnWizardFinish() {
  ReleaseState();
  return CQlWizardBase::OnWizardFinish();
}

void CPoolWizard4::OnCancel() {
  ReleaseState();
  CQlWizardBase::OnCancel();
}

// ---- launch ----

HRESULT LaunchNewPoolWizard(CComponentData* data, MMC_COOKIE cookie, IPropertySheetCallback* callback, LONG_PTR) {
  if (data == nullptr || callback == nullptr) return E_UNEXPECTED;
  RegisterWizardResources();
  CQlNode* node = data->FindNodeByCookie(cookie);
  auto* state = new CPoolWizardData(data->ComputerName().c_str(), node, data, nullptr, 0);
  state->AddRef();
  // Comes before the pages are made, because CPoolWizard3's constructor already works with the
  // cluster names.
  if (data->IsCluster()) state->SetClusterInfo(TRUE, data->ClusterName().c_str(), data->ClusterNodeNames());
  // The order here is the order of the pages: units before the name, since the segment sizes
  // depend on the units chosen. The braces also construct from left to right, so CPoolWizard3
  // settles the computer and node names first.
  std::vector<CQlWizardBase*> pages = {new CPoolWizard1, new CPoolWizard3(state), new CPoolWizard2(state),
                                       new CPoolWizard4(state)};
  return LaunchWizardPages(callback, state, pages, data->ComputerName().c_str());
}

}  // namespace zhk::snapshot
