// The registered-client editor: which client computers may connect to the network disks a computer (or
// every member of a cluster) serves. The registered name "*" lets any client connect, an empty list
// none. The Security page of the
// served-disks folder and the New Network Disk wizard's client page both edit through it; the page
// holds the controls below and hands their clicks on.
//
// Using it from a page (a CPropertyPage whose template has controls 302 to 309):
//   editor.SetDiskServices(services) or editor.AddMember(holder) for each cluster member;
//   editor.Attach(this);
//   editor.Show() whenever the page is shown (it reloads the lists, and may ask how to make the
//   members' lists the same);
//   editor.OnAdd(), OnRemove(), OnAllowAny(), OnRestrict() for the clicks on 306, 307, 302 and 308;
//   editor.Apply() on Apply, OK or Next: false when a call failed (each failure was shown, and what was
//   not done stays queued for the next Apply).
//
// Names are compared without case and read within their 16-character field. A list that cannot be
// read is never taken for an empty one: the page says so and is locked, and a locked page applies
// nothing. Apply registers a member's new names before it unregisters the others, so no list passes
// through empty (closed to every client) on its way to a non-empty one. "Allow any client" registers
// "*" and unregisters the other names; restricting unregisters "*".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/vyrmgrc.h"
#include "netdisk/node_holder.h"
#include "ui/mfc/afxdlgs.h"

namespace zhk::netdisk {

// The controls of a page that edits registered clients.
constexpr int IDC_ALLOW_ANY_CLIENT = 302;
constexpr int IDC_CLIENTS_TEXT = 303;
constexpr int IDC_ADD_CLIENT = 306;
constexpr int IDC_REMOVE_CLIENT = 307;
constexpr int IDC_RESTRICT_CLIENTS = 308;
constexpr int IDC_CLIENT_LIST = 309;
// The Add dialog.
constexpr UINT IDD_ADD_CLIENT = 234;
// The registered name that lets any client connect.
constexpr char16_t kAnyClientName[] = u"*";
constexpr int IDC_BROWSE_CLIENT = 310, IDC_ADD_CLIENT_TEXT = 311, IDC_CLIENT_NAME_LABEL = 312, IDC_CLIENT_NAME = 313;
// The warning dialog of differing cluster lists.
constexpr UINT IDD_SECURITY_WARNING = 235;
constexpr int IDC_WARNING_TEXT = 329, IDC_WARNING_CHOOSE = 330, IDC_USE_COMMON = 331, IDC_USE_ANY = 332,
              IDC_USE_MEMBER = 333, IDC_WARNING_MEMBER = 334;
// Texts.
constexpr UINT IDS_REGISTERED_CLIENT = 118;   // the list's column
constexpr UINT IDS_CLUSTER_CLIENTS = 170;     // 303 for a cluster
constexpr UINT IDS_COMPUTER_CLIENTS = 171;    // 303 for a single computer
constexpr UINT IDS_SECURITY_ERROR = 173;      // a list could not be read
constexpr UINT IDS_NO_COMMON_CLIENTS = 220;
constexpr UINT IDS_NAME_TOO_LONG = 238;       // "... %1!d! characters or less."
constexpr UINT IDS_REGISTER_FAILED = 260;     // "... register client %1 on %2."
constexpr UINT IDS_UNREGISTER_FAILED = 261;   // "... unregister client %1 on %2."

// The longest client name (the record's 16-character field with its terminator).
constexpr int kMaxClientName = 15;

// A client name as it stands in its record (at most 16 characters, the terminator not needed).
std::u16string ClientName(const _CLIENT_INFO& record);

// Reads the registered clients of a serving computer: the count, then that many records (the count
// asked again when the list grew meanwhile). Entries are taken only up to the room asked for. The
// status of the failed call (its HRESULT when the status is 0), else 0.
ULONG ReadRegisteredClients(IDiskServicesMgr* services, std::vector<_CLIENT_INFO>* clients);

// Asks for one client computer name (dialog 234): at most 15 characters, typed or browsed for.
class CKELOAddClientDlg : public CDialog {
 public:
  explicit CKELOAddClientDlg(CWnd* parent = nullptr);
  BOOL OnInitDialog() override;
  // The name given (after OK).
  const CStringW& Name() const { return name_; }

 protected:
  void OnOK() override;
  afx_msg void OnNameChange();
  afx_msg void OnBrowse();
  afx_msg BOOL OnHelpInfo(HELPINFO* info);
  DECLARE_MESSAGE_MAP()

 private:
  CStringW name_;
};

// Asks how differing cluster lists are made the same (dialog 235).
class CKeloSecurityWarning : public CDialog {
 public:
  enum Option : ULONG { kNone = 0, kUseAny = 1, kUseCommon = 2, kUseMember = 3 };
  explicit CKeloSecurityWarning(CWnd* parent = nullptr);
  // A member offered in the combo box (one with a connection); the dialog does not own it.
  void AddMember(CNodePtrHolder* member);
  BOOL OnInitDialog() override;
  // After OK: the option, and with kUseMember the member chosen.
  ULONG GetOption() const { return option_; }
  CNodePtrHolder* GetMember() const { return chosen_; }

 protected:
  void OnOK() override;
  afx_msg void OnOption();
  afx_msg BOOL OnHelpInfo(HELPINFO* info);
  DECLARE_MESSAGE_MAP()

 private:
  std::vector<CNodePtrHolder*> members_;
  ULONG option_ = kNone;
  CNodePtrHolder* chosen_ = nullptr;
};

class CRegisteredClientEditor {
 public:
  CRegisteredClientEditor();
  ~CRegisteredClientEditor();
  CRegisteredClientEditor(const CRegisteredClientEditor&) = delete;
  CRegisteredClientEditor& operator=(const CRegisteredClientEditor&) = delete;

  // A single computer's services (the editor takes a reference).
  void SetDiskServices(IDiskServicesMgr* services);
  // A cluster member (copied: the copy shares the member's connection). Sets cluster mode.
  void AddMember(const CNodePtrHolder& member);
  bool IsCluster() const { return cluster_; }
  // The page holding the controls; it is marked modified on every change.
  void Attach(CPropertyPage* page) { page_ = page; }
  // The wizard's way of showing a locked page: the radio button of the list that was read (308 with a
  // list, else 302) stays checked, every control disabled. Without it a locked page checks neither. A
  // page locked because a list could not be read checks neither in both ways: nothing was read.
  void SetCheckReadChoiceWhenLocked(bool on) { check_when_locked_ = on; }
  // Whether a computer or a member was handed over.
  bool HasConnections() const { return services_ != nullptr || !members_.empty(); }

  // The page is shown: its text, the lists loaded (in a cluster, the members' lists compared and, when
  // they differ, the warning dialog), the radio buttons and the list set.
  void Show();
  void OnAdd();
  void OnRemove();
  void OnAllowAny();
  void OnRestrict();
  // Writes the changes: true when every call succeeded (a locked page writes nothing and answers
  // true).
  bool Apply();

  bool IsLocked() const { return locked_; }
  // The registered list as loaded or computed (nullopt: "*" is registered, any client may connect);
  // blank records are names removed on the page.
  const std::optional<std::vector<_CLIENT_INFO>>& Registered() const { return registered_; }
  const std::vector<_CLIENT_INFO>& Additions() const { return additions_; }
  const std::vector<_CLIENT_INFO>& Removals() const { return removals_; }
  // The members still taking part (those without the server driver leave).
  std::size_t MemberCount() const { return members_.size(); }

 private:
  enum class Agreement { kAgree, kDiffer, kFailed };
  void Load();
  // Reads `services`' list into the registered list; in a cluster also queues its names.
  bool LoadFrom(IDiskServicesMgr* services, const CNodePtrHolder* member);
  Agreement CheckAgreement();
  // The intersection (common) or union of the members' lists; false when a list could not be read
  // (reported, page locked) or the intersection is empty.
  bool Combine(bool common);
  void Queue(const _CLIENT_INFO& record);
  void Lock(bool uncheck);
  void Failed(ULONG status);
  void SetControls();
  void FillList();
  void Modified();
  bool ApplyTo(IDiskServicesMgr* services, const std::u16string& name, bool allow_any, bool clear);
  HWND Control(int id) const;
  std::u16string MemberName(const CNodePtrHolder* member) const;

  CPropertyPage* page_ = nullptr;
  IDiskServicesMgr* services_ = nullptr;     // single computer: held
  std::vector<std::unique_ptr<CNodePtrHolder>> members_;
  bool cluster_ = false;
  const CNodePtrHolder* current_ = nullptr;  // the member whose list is shown
  const CNodePtrHolder* source_ = nullptr;   // the member chosen as the source
  bool source_chosen_ = false;
  bool computed_ = false;
  bool locked_ = false;
  bool read_ = false;     // the list shown was read (or made from the lists read)
  bool check_when_locked_ = false;
  bool changed_ = false;  // the user changed something since the last Apply
  std::optional<std::vector<_CLIENT_INFO>> registered_;
  std::vector<_CLIENT_INFO> additions_;
  std::vector<_CLIENT_INFO> removals_;
};

// Registers dialogs 234 and 235 and the editor's texts (once per process).
void RegisterClientEditorResources();

}  // namespace zhk::netdisk
