// KeloCCluAdmEx: the cluster administrator's page for resources of the type "ZHK Connected Disk", as
// the "Parameters" property page (dialog 130) and the New Resource wizard's page (dialog 131): the
// serving computer and the network disk's name, both required. "Comment" is read and kept, never sent.
#pragma once

#include "framework/base_page.h"

// {4B1E7A21-5C3D-4E8F-9A01-2B3C4D5E6F72}
inline constexpr CLSID CLSID_KeloCCluAdmEx = {0x4B1E7A21, 0x5C3D, 0x4E8F, {0x9A, 0x01, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x72}};

constexpr int IDC_CD_SERVER_LABEL = 1010;
constexpr int IDC_CD_SERVER = 1011;
constexpr int IDC_CD_DISK_LABEL = 1012;
constexpr int IDC_CD_DISK = 1013;

class CKELODiskParamsPage : public CBasePropertyPage {
 public:
  CKELODiskParamsPage();
  static CBasePropertyPage* Make();

  // The two edited names only: "Comment" has no control and the page never changes it.
  DWORD BuildPropList(CClusPropList& list) override;
  const CObjectProperty* PropertyTable() const override { return table_; }
  int PropertyCount() const override { return 3; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnInitDialog() override;
  BOOL OnSetActive() override;

  afx_msg void OnNameChange();
  afx_msg BOOL OnHelpInfo(HELPINFO* info);
  afx_msg void OnDestroy();

 private:
  bool BothNames() const;

  CPropertyValue server_, disk_, comment_;
  CPropertyValue prev_server_, prev_disk_, prev_comment_;
  CStringW server_field_, disk_field_;
  CObjectProperty table_[3];

  DECLARE_MESSAGE_MAP()
};

extern const CluAdmExTable kKeloCCluAdmExTable;
