// The New Network Disk wizard: serves one local disk of the managed computer (or of one member of the
// managed cluster) under a name, optionally restricting which clients may connect. Welcome → the disk →
// its name → the registered clients (Next serves) → completion.
//
// The wizard opens connections of its own when the welcome page is first shown: one to the managed
// computer, or one per member of the managed cluster. The pages share them; each ends (MVyrDisconnect)
// once, when the last page goes.
#pragma once

#include <memory>
#include <vector>

#include "netdisk/client_editor.h"
#include "netdisk/wizards/wizard_page.h"
#include "snapshot_console.h"

namespace zhk::netdisk {

class CKELONewDSPage5;

// The wizard's own connections.
struct NewDiskConnections {
  bool cluster = false;
  std::u16string computer_name;                        // single computer (empty: this computer)
  std::vector<std::unique_ptr<CNodePtrHolder>> members;  // cluster: one per member, in order
  std::unique_ptr<CNodePtrHolder> computer;            // single computer
  bool opened = false;
};

class CKELONewDSBasePage : public CKeloWizardPage {
 public:
  ~CKELONewDSBasePage() override;

  // ---- what the console hands over ----
  // The connections all pages of one wizard share (the welcome page opens them).
  void SetConnections(std::shared_ptr<NewDiskConnections> connections) { connections_ = std::move(connections); }
  void SetFirstPage(CKELONewDSBasePage* first) { first_page_ = first; }

  // ---- the snapshot console's extension: the disk is chosen there ----
  // Takes the disk of the snapshot console's export block: its number, drive letter and name, and the
  // computer owning it. When the wizard has no connection yet, the export's management object becomes
  // it (the extension hands over the owner node's first). Nothing for a null export.
  virtual void SetExportData(const SnapshotExportData* data);
  // The drive letter the disk is served under (0: its first partition's).
  virtual void SetDriveLetter(WCHAR letter) { drive_letter_ = letter; }
  WCHAR GetDriveLetter() const { return drive_letter_; }

 protected:
  explicit CKELONewDSBasePage(UINT template_id);
  // Both directions, before the page's own: the first time on the welcome page the wizard's
  // connections are opened.
  void DoDataExchange(CDataExchange* dx) override;
  // The single computer's disk services (null in a cluster or without a connection).
  IDiskServicesMgr* ComputerServices() const;
  bool IsCluster() const { return connections_ != nullptr && connections_->cluster; }
  CKELONewDSPage5* Completion() const;

  std::shared_ptr<NewDiskConnections> connections_;
  CKELONewDSBasePage* first_page_ = nullptr;
  WCHAR drive_letter_ = 0;
};

// Welcome.
class CKELONewDSPage1 : public CKELONewDSBasePage {
 public:
  CKELONewDSPage1();

 protected:
  void DoDataExchange(CDataExchange* dx) override;
};

// The network disk's name.
class CKELONewDSPage2 : public CKELONewDSBasePage {
 public:
  CKELONewDSPage2();
  LRESULT OnWizardNext() override;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  afx_msg void OnNameChange();
  DECLARE_MESSAGE_MAP()

 private:
  bool IsUnique(const CStringW& name);
  bool name_changed_ = false;
};

// The disk (and, in a cluster, the member serving it).
class CKELONewDSPage3 : public CKELONewDSBasePage {
 public:
  CKELONewDSPage3();
  LRESULT OnWizardNext() override;
  LRESULT OnWizardBack() override;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  afx_msg void OnListChanged(NMHDR* header, LRESULT* result);
  afx_msg void OnMemberChange();
  DECLARE_MESSAGE_MAP()

 private:
  // The connection the list is filled from: the selected member's, or the computer's.
  CNodePtrHolder* Source() const;
  void Fill();
  void Empty();
};

// The registered clients (the editor of the Security page); Next writes the client changes, then serves
// the disk. A client change that fails keeps the wizard on this page and serves nothing, so no disk is
// served to clients other than those shown.
class CKELONewDSPage4 : public CKELONewDSBasePage {
 public:
  CKELONewDSPage4();
  ~CKELONewDSPage4() override;
  // The console (held until the page goes), told of the disk served.
  void SetComponentData(CComponentData* owner);
  LRESULT OnWizardNext() override;
  // The editor; unless it was given its computer or members before the page is first shown, it takes
  // the wizard's own connections then.
  CRegisteredClientEditor& Editor() { return editor_; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  afx_msg void OnAdd();
  afx_msg void OnRemove();
  afx_msg void OnAllowAny();
  afx_msg void OnRestrict();
  DECLARE_MESSAGE_MAP()

 private:
  void Serve();
  CComponentData* owner_ = nullptr;
  CRegisteredClientEditor editor_;
  bool editor_set_up_ = false;
};

// Completion: the outcome. It also holds what the pages chose.
class CKELONewDSPage5 : public CKELONewDSBasePage {
 public:
  CKELONewDSPage5();
  ~CKELONewDSPage5() override;

  void SetDisk(ULONG number, CNodePtrHolder* serving) {
    disk_number_ = number;
    serving_ = serving;
  }
  ULONG GetDiskNumber() const { return disk_number_; }
  // The connection of the computer serving the disk (owned by the wizard's connections).
  CNodePtrHolder* GetServing() const { return serving_; }
  void SetDiskName(const CStringW& name) { disk_name_ = name; }
  const CStringW& GetDiskName() const { return disk_name_; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;

 private:
  ULONG disk_number_ = 0;
  CNodePtrHolder* serving_ = nullptr;
  CStringW disk_name_;
};

// The drive letters of a disk's partitions in partition order, each a bare letter, joined with ", "
// (at most 149 characters); empty when a call fails or none has a letter.
CStringW DriveLettersOf(IDiskServicesMgr* services, ULONG disk);
// The first of them (0: none).
WCHAR FirstDriveLetterOf(IDiskServicesMgr* services, ULONG disk);

}  // namespace zhk::netdisk
