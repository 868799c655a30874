// The "IP Subnets" page: the ordered subnet list that a network-disk client searches when it connects
// to network disks on other computers (the "IPConfig" value). One source serves the page's builds: a
// build names where the list comes from and goes (a SubnetSource) and its own texts, pictures and
// dialogs (SubnetPageFlavour). The control-panel build (KeloComm) works on this computer's list through
// the subnet list library; the console build reaches a node through the management object.
//
// Classes: CKELOCommGeneralPage (the page, dialog 102), CSubnetToolbar (its six buttons),
// CAddSubnetDlg and CEditSubnetDlg (the entry dialogs) and CAddressWnd (their octet fields).
//
// A list the page did not load whole is never saved: OK or Apply on a page whose load failed, or on a
// computer that is not a network-disk client, writes nothing (a build that reports failures also keeps
// the list and the toolbar disabled then). A stored list that does not exist yet loads as an empty list,
// which may be saved. In cluster mode the page edits one member's list at a time, chosen in a combo
// box; changing the member with unsaved edits asks whether to save them to the member shown.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kelo_records.h"
#include "ui/mfc/afxdlgs.h"
#include "ui/mfc/afxwin.h"
#include "ui/controls/commctrl.h"

namespace zhk::netdisk {

// Control ids of dialog 102.
constexpr int IDD_SUBNET_PAGE = 102;
constexpr int IDC_SUBNET_LIST = 1010;
constexpr int IDC_SUBNET_COMPUTER_LABEL = 349;
constexpr int IDC_SUBNET_COMPUTER = 350;
constexpr int IDC_SUBNET_TOOLBAR = 1023;
constexpr int IDC_SUBNET_TEXT = 1021;
// Toolbar commands.
constexpr int ID_SUBNET_NEW = 1001;
constexpr int ID_SUBNET_DELETE = 1002;
constexpr int ID_SUBNET_EDIT = 1003;
constexpr int ID_SUBNET_MOVE_DOWN = 1004;
constexpr int ID_SUBNET_MOVE_UP = 1005;
constexpr int ID_SUBNET_SCAN = 1006;
// The entry dialogs: address fields 1005 to 1008, mask fields 1009 to 1012.
constexpr int IDD_ADD_SUBNET = 131;
constexpr int IDC_ADDRESS_FIRST = 1005;
constexpr int IDC_MASK_FIRST = 1009;
constexpr int IDC_ADDRESS_LABEL = 1001;
constexpr int IDC_MASK_LABEL = 1003;

// Where the list is kept. Statuses are Win32 codes: 0, or the failure.
class SubnetSource {
 public:
  virtual ~SubnetSource() = default;
  // The stored list whole. ERROR_FILE_NOT_FOUND when there is none yet (an empty list the page may
  // save); any other failure leaves the page without a list it may save.
  virtual DWORD Load(std::vector<KELOSUBNETINFORMATION>* list) = 0;
  virtual DWORD Save(const std::vector<KELOSUBNETINFORMATION>& list) = 0;
  // The subnets of the computer's adapters.
  virtual DWORD Scan(std::vector<KELOSUBNETINFORMATION>* list) = 0;
  // False when the computer is no network-disk client (its page is read-only and disabled).
  virtual bool IsNetDiskClient() { return true; }
};

// One computer of a cluster whose list the page edits (the console build).
struct SubnetMember {
  std::u16string name;
  std::unique_ptr<SubnetSource> source;
};

// What differs between the builds.
struct SubnetPageFlavour {
  HINSTANCE module = nullptr;  // where the templates, strings and pictures are registered
  UINT toolbar_bitmap = 0;     // six 16x16 pictures in the buttons' order
  UINT edit_dialog = 0;        // the Edit dialog's template (the Add dialog's controls)
  UINT tips[6] = {};           // tool-tip strings in the buttons' order
  UINT save_error_caption = 0; // caption of text 13
  UINT field_error_caption = 0;  // caption of text 7
  UINT not_client_text = 0;    // shown when IsNetDiskClient answers false (0: not asked)
  UINT not_client_caption = 0;
  bool silent = false;         // load and scan failures show nothing
  // Not silent: a failure is shown by `report` (message, status); after a failed load the list and the
  // toolbar stay disabled.
  void (*report)(CWnd* parent, UINT message, DWORD status) = nullptr;
  UINT load_error_text = 0;
  UINT scan_error_text = 0;
  UINT ask_save_text = 0;      // asked on a member change with unsaved edits (Yes, No)
  UINT ask_save_caption = 0;
  // Context help: the topic of a control (0: no help).
  void (*help)(DWORD topic, HWND control) = nullptr;
};

// The string ids both builds share.
constexpr UINT IDS_SUBNET_COLUMN_ADDRESS = 1;
constexpr UINT IDS_SUBNET_COLUMN_MASK = 2;
constexpr UINT IDS_SUBNET_COLUMN_BROADCAST = 3;
constexpr UINT IDS_SUBNET_DOTTED = 4;  // "%1!d!.%2!d!.%3!d!.%4!d!", the lowest byte first
constexpr UINT IDS_SUBNET_FIELD_RANGE = 7;
constexpr UINT IDS_SUBNET_NOT_A_MASK = 8;  // "%1 is not a valid subnet mask. ..."
constexpr UINT IDS_SUBNET_INFORMATION = 10;
constexpr UINT IDS_SUBNET_DUPLICATE = 11;
constexpr UINT IDS_SUBNET_SAME_BROADCAST = 12;
constexpr UINT IDS_SUBNET_SAVE_FAILED = 13;

// An address in network byte order as dotted text.
std::u16string DottedAddress(DWORD address);

class CAddressWnd : public CWnd {
 public:
  CWnd* m_pNext = nullptr;
  CWnd* m_pPrev = nullptr;

 protected:
  LRESULT WindowProc(UINT message, WPARAM wparam, LPARAM lparam) override;
};

// The help topics of the entry dialogs' controls, and of the page's (the toolbar's by button).
DWORD SubnetDialogHelpTopic(int control);

class CAddSubnetDlg : public CDialog {
 public:
  explicit CAddSubnetDlg(const SubnetPageFlavour& flavour, UINT template_id = IDD_ADD_SUBNET, CWnd* parent = nullptr);
  DWORD m_dwIPAddress = 0;
  DWORD m_dwSubnetMask = 0;
  DWORD m_dwBroadcastAddress = 0;

  BOOL OnInitDialog() override;

 protected:
  void OnOK() override;
  BOOL OnCommand(WPARAM wparam, LPARAM lparam) override;
  BOOL OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) override;
  // The separators and frames between the octet fields are white: each group reads as one box.
  afx_msg HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT kind);
  void CheckField(int id);
  // Whether field `id` holds a value of its range; if not, it takes the nearer bound and the user is
  // told (text 7), the focus on the field.
  bool FieldInRange(int id);
  DECLARE_MESSAGE_MAP()

  const SubnetPageFlavour& flavour_;
  CAddressWnd fields_[8];
  bool checking_ = false;   // a range message is open
  bool ready_ = false;      // the fields are filled: changes are the user's
};

class CEditSubnetDlg : public CAddSubnetDlg {
 public:
  CEditSubnetDlg(const SubnetPageFlavour& flavour, DWORD address, DWORD mask, CWnd* parent = nullptr);
};

class CSubnetToolbar : public CWnd {
 public:
  // Creates the toolbar as a child of `page` with tool tips and no divider, with its six buttons.
  BOOL Create(CWnd* page, const SubnetPageFlavour& flavour);
  void Enable(int command, bool enable);
  bool IsEnabled(int command) const;
};

class CKELOCommGeneralPage : public CPropertyPage {
 public:
  CKELOCommGeneralPage(std::unique_ptr<SubnetSource> source, SubnetPageFlavour flavour);
  ~CKELOCommGeneralPage() override;
  // Cluster mode: the members offered in the combo box, the first shown first (before the page is
  // shown).
  void SetMembers(std::vector<SubnetMember> members);
  bool IsClusterMode() const { return !members_.empty(); }
  // The member shown (-1: not in cluster mode).
  int CurrentMember() const { return current_; }

  BOOL OnInitDialog() override;
  BOOL OnApply() override;

  // The entry table: flag 1 present, 0 deleted.
  struct Entry {
    DWORD flag;
    DWORD address;
    DWORD mask;
    DWORD broadcast;
  };
  const std::vector<Entry>& Entries() const { return entries_; }
  // True once the list was loaded whole (it may be saved).
  bool Loaded() const { return loaded_; }
  int SelectedItem() const { return selected_; }
  CSubnetToolbar& Toolbar() { return toolbar_; }

 protected:
  BOOL OnCommand(WPARAM wparam, LPARAM lparam) override;
  BOOL OnNotify(WPARAM wparam, LPARAM lparam, LRESULT* result) override;
  BOOL OnWndMsg(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) override;

 private:
  SubnetSource& Source();
  void OnMemberChange();
  void Report(UINT message, DWORD status);
  void OnHelp(const HELPINFO* info);
  void FillList();
  // The list of the computer shown; the failure's status, else 0.
  DWORD LoadEntries();
  bool SaveEntries();
  void UpdateToolbar();
  void Select(int item);
  int InsertItem(int at, int index);
  // The entry index list item `item` carries.
  int ItemEntry(int item) const;
  void AddEntry(DWORD address, DWORD mask, DWORD broadcast, bool quiet);
  void OnNew();
  void OnEdit();
  void OnDelete();
  void OnMove(int by);
  void OnScan();
  HWND List() const;
  void SetPageModified();
  std::u16string String(UINT id) const;

  std::unique_ptr<SubnetSource> source_;
  std::vector<SubnetMember> members_;
  int current_ = -1;
  SubnetPageFlavour flavour_;
  std::vector<Entry> entries_;
  int selected_ = -1;
  bool modified_ = false;
  bool loaded_ = false;
  CSubnetToolbar toolbar_;
};

// Registers the page's templates in `module`: the page (dialog 102), the Add dialog (131) and the Edit
// dialog (`edit_dialog`).
void RegisterSubnetPageTemplates(HINSTANCE module, UINT edit_dialog);
// The toolbar's six pictures (New, Delete, Edit, Move Up, Move Down, Scan) as a packed DIB.
std::vector<BYTE> SubnetToolbarPicture();

}  // namespace zhk::netdisk
