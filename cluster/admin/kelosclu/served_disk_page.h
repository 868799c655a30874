// KeloSCluAdmEx: the cluster administrator's page for resources of the type "ZHK Served Disk", as the
// "Parameters" property page (dialog 130) and as the New Resource wizard's page (dialog 131). It edits
// the resource's "DiskID" (the served disk's drive letter) and carries the type-wide "ClientList" (the
// registered client computers), which dialog 135 edits.
#pragma once

#include <string>

#include "framework/base_page.h"

// {4B1E7A20-5C3D-4E8F-9A01-2B3C4D5E6F71}
inline constexpr CLSID CLSID_KeloSCluAdmEx = {0x4B1E7A20, 0x5C3D, 0x4E8F, {0x9A, 0x01, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x71}};

// The page's controls. The registered-client controls (1120, 1119, 1110, 1121) and 1013 are created
// hidden and disabled; they keep their behaviour.
constexpr int IDC_SD_DRIVE_LABEL = 1012;
constexpr int IDC_SD_DRIVE = 1122;          // drop-down list of the letters A to Z
constexpr int IDC_SD_ETCHED = -1;          // the etched line (no id of its own)
constexpr int IDC_SD_CLIENTS_LABEL = 1120;
constexpr int IDC_SD_CLIENTS = 1119;        // the client list, one name per line (read-only)
constexpr int IDC_SD_MODIFY = 1110;         // "Modify...": dialog 135
constexpr int IDC_SD_NOTE = 1121;
constexpr int IDC_SD_NAME = 1013;           // read-only upper-case edit
// Dialog 135 "Registered clients".
constexpr UINT IDD_REGISTERED_CLIENTS = 135;
constexpr int IDC_RC_LIST = 1114;
constexpr int IDC_RC_NAME = 1111;
constexpr int IDC_RC_ADD = 1119;
constexpr int IDC_RC_REMOVE = 1118;
constexpr UINT IDS_WHITESPACE_IN_CLIENT = 31201;  // "Whitespace characters are not allowed in client names"

// The names of a client list (split at white space) joined by `separator`.
std::u16string JoinClientNames(const std::u16string& list, const std::u16string& separator);

class CKELOSrvcParamsPage : public CBasePropertyPage {
 public:
  CKELOSrvcParamsPage();
  static CBasePropertyPage* Make();

  DWORD ParseUnknownProperty(const char16_t* name, DWORD format, const BYTE* data, DWORD size) override;
  BOOL ApplyChanges(BOOL validate_only) override;
  // "ClientList" on the type's list, only when the user changed it (in the wizard too: the list is
  // the type's, and sending what the page read would undo a registration made meanwhile).
  DWORD BuildTypePropList(CClusPropList& list) override;
  const CObjectProperty* PropertyTable() const override { return table_; }
  int PropertyCount() const override { return 1; }

  const std::u16string& DriveLetter() const { return drive_.text; }
  const std::u16string& ClientList() const { return clients_; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnInitDialog() override;
  BOOL OnSetActive() override;

  afx_msg void OnModify();
  afx_msg void OnSelectionChange();
  afx_msg BOOL OnHelpInfo(HELPINFO* info);
  afx_msg void OnDestroy();
  afx_msg void OnContextHelp() {}

 private:
  bool LetterChosen() const;

  CPropertyValue drive_, prev_drive_;
  std::u16string clients_, prev_clients_;
  CStringW display_;  // the client list, one name per line
  CObjectProperty table_[1];
  CWnd drive_control_, clients_control_;

  DECLARE_MESSAGE_MAP()
};

// Dialog 135: the registered clients as a sorted list, a name to add or remove.
class CRegisteredClientsDlg : public CDialog {
 public:
  CRegisteredClientsDlg(const std::u16string& clients, CWnd* parent);
  // The list, names joined by single blanks (after OK).
  const std::u16string& Clients() const { return clients_; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnInitDialog() override;

  afx_msg void OnSelectionChange();
  afx_msg void OnAdd();
  afx_msg void OnRemove();
  afx_msg void OnNameChange();
  afx_msg void OnShowWindow(BOOL show, UINT status);

 private:
  std::u16string Name() const;
  void Buttons(bool add, bool remove, int default_id);
  void BackToName();

  std::u16string clients_;

  DECLARE_MESSAGE_MAP()
};

extern const CluAdmExTable kKeloSCluAdmExTable;
