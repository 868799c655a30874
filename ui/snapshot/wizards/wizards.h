// The snapshot console's three wizards on the wizard page framework: New Pool (on the root), New
// Virtual Disk (on a pool) and New Snapshot (on a virtual disk or a snapshot). Each launch operation
// makes the wizard's shared state and its pages and hands them to the sheet that the console opens;
// the completion page makes the management calls, and adds the new objects to the console's tree.
//
// The state names the node the wizard was started on by its cookie and looks it up at each use: a node
// that went meanwhile is reported with the text of 0x20000003, never touched. A page whose connection
// failed shows the connection's status instead of calling through its null interfaces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "console/api/mmc.h"
#include "snapshot/wizard.h"

namespace zhk::snapshot {

class CComponentData;
class CQlNode;

// Dialog templates.
constexpr UINT IDD_POOL_WELCOME = 274, IDD_POOL_UNITS = 276, IDD_POOL_NAME = 275, IDD_POOL_DONE = 277;
constexpr UINT IDD_DISK_WELCOME = 105, IDD_DISK_NAME = 261, IDD_DISK_DRIVE = 263, IDD_DISK_FORMAT = 264,
               IDD_DISK_DONE = 262;
constexpr UINT IDD_SNAP_WELCOME = 280, IDD_SNAP_NAME = 281, IDD_SNAP_DRIVE = 283, IDD_SNAP_DONE = 282;
// Watermarks.
constexpr UINT IDB_DISK_WATERMARK = 272, IDB_POOL_WATERMARK = 278, IDB_SNAP_WATERMARK = 284;

// Controls.
enum : int {
  IDC_WIZ_WELCOME_TITLE = 353,
  IDC_WIZ_DONE_TITLE = 356,
  IDC_WIZ_DONE_MESSAGE = 355,
  IDC_WIZ_CLOSING = 361,
  IDC_WIZ_PICTURE = 372,
  IDC_WIZ_NAME = 243,
  IDC_WIZ_VALUE1 = 357,  // the computer (New Pool), the pool's or the parent's name
  IDC_WIZ_VALUE2 = 358,  // free space or the parent's capacity
  IDC_WIZ_DRIVE_TEXT = 359,
  IDC_WIZ_MAP = 346,
  IDC_WIZ_NO_MAP = 347,
  IDC_WIZ_DRIVES = 242,
  IDC_POOL_AVAILABLE = 410,
  IDC_POOL_SELECTED = 411,
  IDC_POOL_ADD = 412,
  IDC_POOL_REMOVE = 413,
  IDC_POOL_TOTAL = 414,
  IDC_POOL_NODE_LABEL = 415,
  IDC_POOL_NODE = 416,
  IDC_POOL_SEGMENT = 417,
  IDC_POOL_MAXIMUM = 418,
  IDC_DISK_CAPACITY = 419,
  IDC_DISK_UNIT = 420,
  IDC_DISK_FORMAT_YES = 421,
  IDC_DISK_FORMAT_NO = 422,
};

// The private message of the list request (its wParam: the cluster flag).
constexpr UINT WM_LIST_UNITS = WM_USER + 1;

// ---- the launch operations (the makers the console's CreatePropertyPages calls) ----

HRESULT LaunchNewPoolWizard(CComponentData* data, MMC_COOKIE cookie, IPropertySheetCallback* callback, LONG_PTR handle);
HRESULT LaunchNewVirtualDiskWizard(CComponentData* data, MMC_COOKIE cookie, IPropertySheetCallback* callback,
                                   LONG_PTR handle);
HRESULT LaunchNewSnapshotWizard(CComponentData* data, MMC_COOKIE cookie, IPropertySheetCallback* callback,
                                LONG_PTR handle);
// Installs the three launch operations as the console's wizard makers (the other makers stay).
void InstallWizardMakers();
// The wizards' texts, templates and watermarks in the resource module (once per process).
void RegisterWizardResources();

// ---- New Pool ----

class CPoolWizardData : public CWizardData {
 public:
  CPoolWizardData(const WCHAR* computer, CQlNode* node, CComponentData* console, const WCHAR* pool_name,
                  LONG_PTR scope_item);
  void SetClusterInfo(BOOL cluster, const WCHAR* cluster_name, const std::vector<std::u16string>& nodes);
  void SetPoolName(const WCHAR* name) { m_strPoolName = name != nullptr ? name : u""; }
  void SetSegmentSize(ULONG sectors) { m_ulSegmentSize = sectors; }
  void SetSelectedCount(ULONG count) { m_ulSelectedCount = count; }
  // The largest capacity among the selected units, in megabytes.
  std::uint64_t LargestSelectedUnit() const;

  std::u16string m_strComputerName;
  BOOL m_bCluster = FALSE;
  WCHAR m_szClusterName[33] = {};
  std::u16string m_strCurrentNode;
  std::vector<std::u16string> m_nodeNames;
  std::u16string m_strPoolName;
  std::vector<const storageinfo*> m_available;  // into m_buffer
  std::vector<storageinfo> m_selected;
  ULONG m_ulSelectedCount = 0;
  std::vector<storageinfo> m_buffer;
  CQlNode* m_pLastUnitNode = nullptr;
  HIMAGELIST m_hImages = nullptr;
  ULONG m_ulSegmentSize = 64;

  ~CPoolWizardData() override;
};

// The capacity of a unit in megabytes (its units scaled: 1 KB, 2 MB, 3 GB, 4 TB).
std::uint64_t UnitMegabytes(const storageinfo& unit);

class CPoolWizard1 : public CQlWizardBase {
 public:
  CPoolWizard1();

 protected:
  void DoDataExchange(CDataExchange* dx) override;
};

class CPoolWizard3 : public CQlWizardBase {
 public:
  explicit CPoolWizard3(CPoolWizardData* state);
  BOOL OnInitDialog() override;
  LRESULT OnWizardNext() override;
  std::uint64_t Total() const { return m_ullTotal; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  void OnCancel() override;
  afx_msg LRESULT OnListRequest(WPARAM cluster, LPARAM);
  afx_msg void OnAdd();
  afx_msg void OnRemove();
  afx_msg void OnNodeChanged();
  afx_msg void OnAvailableDoubleClick(NMHDR* header, LRESULT* result);
  afx_msg void OnSelectedDoubleClick(NMHDR* header, LRESULT* result);
  DECLARE_MESSAGE_MAP()

 private:
  void ListAvailableUnits(BOOL cluster);
  void FillAvailableList(const std::vector<const storageinfo*>& units);
  // The units of `node` into the state's lists: the number listed, or -1 when the query failed (its
  // status in *status).
  int QueryUnits(const std::u16string& node, ULONG* status);
  // Moves the selected items (or, for a double click, the first one) of `from` to the other list.
  void Move(int from, bool double_click);
  void ShowTotal();

  CPoolWizardData* m_pState;
  int m_columnWidth = 0;
  std::uint64_t m_ullTotal = 0;
};

class CPoolWizard2 : public CQlWizardBase {
 public:
  explicit CPoolWizard2(CPoolWizardData* state);
  BOOL OnInitDialog() override;
  LRESULT OnWizardNext() override;
  struct Choice {
    std::u16string label;
    ULONG sectors;
  };
  const std::vector<Choice>& Choices() const { return m_choices; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  void OnCancel() override;
  afx_msg void OnNameChanged();
  afx_msg void OnSegmentChanged();
  DECLARE_MESSAGE_MAP()

 private:
  void FillSegmentSizeChoices();

  CPoolWizardData* m_pState;
  std::vector<Choice> m_choices;
  int m_nChoice = 0;
};

class CPoolWizard4 : public CQlWizardBase {
 public:
  explicit CPoolWizard4(CPoolWizardData* state);
  BOOL OnWizardFinish() override;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  void OnCancel() override;

 private:
  HRESULT CreatePool();
  void ReleaseState();

  CPoolWizardData* m_pState;
};

// ---- the state of New Virtual Disk and New Snapshot ----

// CQlWizardData with the cookie of the node the wizard was started on.
class CNodeWizardData : public CQlWizardData {
 public:
  CNodeWizardData(CComponentData* console, CQlNode* node);
  MMC_COOKIE Cookie() const { return m_cookie; }
  // The started-on node now, or nullptr when it went.
  CQlNode* LiveNode() const;

 private:
  MMC_COOKIE m_cookie;
};

// The drive-letter page of New Virtual Disk and New Snapshot: its two radio buttons and the choice kept
// in the state.
class CDriveLetterPage : public CQlWizardBase {
 public:
  CDriveLetterPage(UINT template_id, CNodeWizardData* state);

 protected:
  afx_msg void OnMap();
  afx_msg void OnNoMap();
  // "Map drive letter" checked with the list enabled (and `drive` selected in it when given), or "No
  // drive letter" checked with the list disabled.
  void ShowChoice(bool map, const WCHAR* drive);
  // The choice into the state: "Map drive letter" with a letter maps it; otherwise nothing is mapped,
  // and going back also forgets the letter.
  void StoreChoice(bool back);
  DECLARE_MESSAGE_MAP()

  CNodeWizardData* m_pState;
};

// ---- New Virtual Disk ----

class CQlWizard1 : public CQlWizardBase {
 public:
  CQlWizard1();

 protected:
  void DoDataExchange(CDataExchange* dx) override;
};

class CQlWizard2 : public CQlWizardBase {
 public:
  explicit CQlWizard2(CNodeWizardData* state);
  LRESULT OnWizardNext() override;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  afx_msg void OnTextChanged();
  DECLARE_MESSAGE_MAP()

 private:
  CNodeWizardData* m_pState;
};

class CQlWizard3 : public CDriveLetterPage {
 public:
  explicit CQlWizard3(CNodeWizardData* state);
  LRESULT OnWizardNext() override;
  LRESULT OnWizardBack() override;
  BOOL LettersLoaded() const { return m_bLettersLoaded; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;

 private:
  void FillDriveLetters();

  BOOL m_bLettersLoaded = FALSE;
};

class CQlWizard4 : public CQlWizardBase {
 public:
  explicit CQlWizard4(CNodeWizardData* state);
  BOOL OnInitDialog() override;
  LRESULT OnWizardNext() override;

 protected:
  void DoDataExchange(CDataExchange* dx) override;

 private:
  CNodeWizardData* m_pState;
};

class CQlWizard5 : public CQlWizardBase {
 public:
  explicit CQlWizard5(CNodeWizardData* state);
  BOOL OnWizardFinish() override;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  void OnCancel() override;

 private:
  HRESULT CreateVirtualDisk();
  HRESULT MapNewDisk();
  HRESULT FormatNewDisk();
  void ReleaseState();

  CNodeWizardData* m_pState;
  std::u16string m_strPool;
};

// ---- New Snapshot ----

class CSSWizard1 : public CQlWizardBase {
 public:
  explicit CSSWizard1(CNodeWizardData* state = nullptr);
  LRESULT OnWizardNext() override;
  BOOL OnQueryCancel() override;

 protected:
  void DoDataExchange(CDataExchange* dx) override;

 private:
  CNodeWizardData* m_pState;
};

class CSSWizard2 : public CQlWizardBase {
 public:
  explicit CSSWizard2(CNodeWizardData* state = nullptr);
  LRESULT OnWizardNext() override;
  BOOL OnQueryCancel() override;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  afx_msg void OnNameChanged();
  DECLARE_MESSAGE_MAP()

 private:
  CNodeWizardData* m_pState;
};

class CSSWizard3 : public CDriveLetterPage {
 public:
  explicit CSSWizard3(CNodeWizardData* state = nullptr);
  LRESULT OnWizardNext() override;
  LRESULT OnWizardBack() override;
  BOOL DrivesLoaded() const { return m_bDrivesLoaded; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;

 private:
  void FillDriveList();

  BOOL m_bDrivesLoaded = FALSE;
};

class CSSWizard4 : public CQlWizardBase {
 public:
  explicit CSSWizard4(CNodeWizardData* state = nullptr);
  BOOL OnWizardFinish() override;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  void OnCancel() override;

 private:
  HRESULT CreateSnapshot();
  HRESULT MapDriveLetter();
  void ReleaseState();

  CNodeWizardData* m_pState;
  std::u16string m_strPool;
};

}  // namespace zhk::snapshot
