// The Network Disk Connection wizard: connects the managed computer (or, in a managed cluster, the first
// member able to) to a network disk that another computer or cluster serves. Welcome → the serving
// computer → its network disks (Next connects) → completion.
//
// Connections: the welcome page opens the wizard's own connection to the managed computer (or to each
// member of the managed cluster), which the disk page connects through. The computer check opens one
// to the serving computer (or one per member of the serving cluster); the completion page keeps it and
// the disk page lists its disks. Each ends (MVyrDisconnect) once, when the last page holding it goes.
#pragma once

#include <memory>
#include <vector>

#include "netdisk/wizards/wizard_page.h"

namespace zhk::netdisk {

class CKeloNewImportDiskPage3;
class CKeloNewImportDiskPage5;

class CKeloNewImportDiskBasePage : public CKeloWizardPage {
 public:
  ~CKeloNewImportDiskBasePage() override;

  // ---- what the console hands over ----
  void SetFirstPage(CKeloNewImportDiskBasePage* first) { first_page_ = first; }
  void SetDiskPage(CKeloNewImportDiskPage3* disk_page) { disk_page_ = disk_page; }
  // The managed computer (empty: the local computer).
  void SetComputerName(const WCHAR* name) { computer_name_ = name != nullptr ? name : u""; }
  // A copy of one of the managed cluster's member connections (shares its connection).
  void AddMember(const CNodePtrHolder& member);

  // The connection the page works on (null: none).
  IDiskServicesMgr* GetDiskServices() const { return disk_services_; }
  const std::vector<std::unique_ptr<CNodePtrHolder>>& GetMembers() const { return members_; }
  bool HasMembers() const { return !members_.empty(); }

  // The page's disk services (a reference taken) and member connections (copies) become these.
  void SetDiskServices(IDiskServicesMgr* services);
  void SetMembers(const std::vector<std::unique_ptr<CNodePtrHolder>>& members);

 protected:
  explicit CKeloNewImportDiskBasePage(UINT template_id);
  // Both directions, before the page's own: the first time, the page opens its own connections to the
  // computer or members it was given (the welcome page only: no other page works on them).
  void DoDataExchange(CDataExchange* dx) override;
  void OpenConnections();

  CKeloNewImportDiskBasePage* first_page_ = nullptr;
  CKeloNewImportDiskPage3* disk_page_ = nullptr;
  IDiskServicesMgr* disk_services_ = nullptr;
  std::vector<std::unique_ptr<CNodePtrHolder>> members_;
  std::u16string computer_name_;
  bool connected_ = false;
  std::unique_ptr<CNodePtrHolder> computer_connection_;
};

// Welcome.
class CKeloNewImportDiskPage1 : public CKeloNewImportDiskBasePage {
 public:
  CKeloNewImportDiskPage1();

 protected:
  void DoDataExchange(CDataExchange* dx) override;
};

// The serving computer.
class CKeloNewImportDiskPage2 : public CKeloNewImportDiskBasePage {
 public:
  CKeloNewImportDiskPage2();
  LRESULT OnWizardNext() override;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  afx_msg void OnNameChange();
  afx_msg void OnBrowse();
  DECLARE_MESSAGE_MAP()

 private:
  void UpdateButtons();
};

// The serving computer's network disks; Next connects.
class CKeloNewImportDiskPage3 : public CKeloNewImportDiskBasePage {
 public:
  CKeloNewImportDiskPage3();
  ~CKeloNewImportDiskPage3() override;
  // The console (held until the page goes), told when a connection was made.
  void SetComponentData(CComponentData* owner);
  LRESULT OnWizardNext() override;
  LRESULT OnWizardBack() override;

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  afx_msg void OnListChanged(NMHDR* header, LRESULT* result);
  afx_msg void OnNameChange();
  DECLARE_MESSAGE_MAP()

 private:
  void Fill();
  void FillFrom(IDiskServicesMgr* services);
  void Empty();
  void UpdateButtons();
  void Connect();

  CComponentData* owner_ = nullptr;
  std::vector<_DISK_INFO> rows_;  // each row's record; a row's item data is its index here
};

// Completion: the outcome. It also holds the computer check, the serving computer's name and the disk
// to connect.
class CKeloNewImportDiskPage5 : public CKeloNewImportDiskBasePage {
 public:
  CKeloNewImportDiskPage5();
  ~CKeloNewImportDiskPage5() override;

  // Finds the serving computer `name` (a cluster member stands for its cluster, after a warning over
  // `parent`), hands its connection or its members' to the disk page and answers the name to show.
  CStringW CheckComputer(const CStringW& name, HWND parent);

  const CStringW& GetServerName() const { return server_name_; }
  void SetDiskName(const CStringW& name) { disk_name_ = name; }
  const CStringW& GetDiskName() const { return disk_name_; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;

 private:
  void DropServing();

  CStringW server_name_;
  CStringW disk_name_;
  bool cluster_ = false;
  std::unique_ptr<CNodePtrHolder> serving_;  // the serving computer's connection (not a cluster)
};

}  // namespace zhk::netdisk
