// UnitResAdm: the cluster administrator's page for resources of the type "ZHK Storage Unit": the unit's
// disk number and identifier, shown read-only (the management client creates these resources and
// writes their properties). The New Resource wizard's page shows only a note: a storage unit cannot be
// made by hand, so its Next and Finish are refused.
#pragma once

#include "framework/base_page.h"

// {4B1E7A22-5C3D-4E8F-9A01-2B3C4D5E6F73}
inline constexpr CLSID CLSID_UnitResAdm = {0x4B1E7A22, 0x5C3D, 0x4E8F, {0x9A, 0x01, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x73}};

constexpr int IDC_SU_NUMBER_LABEL = 1010;
constexpr int IDC_SU_NUMBER = 1011;
constexpr int IDC_SU_ID_LABEL = 1012;
constexpr int IDC_SU_ID = 1013;
constexpr int IDC_SU_NOTE = 1014;

class CPoolMemParamsPage : public CBasePropertyPage {
 public:
  CPoolMemParamsPage();
  static CBasePropertyPage* Make();

  const CObjectProperty* PropertyTable() const override { return table_; }
  int PropertyCount() const override { return 2; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnInitDialog() override;
  BOOL OnSetActive() override;

  afx_msg void OnFieldChange();
  afx_msg BOOL OnHelpInfo(HELPINFO* info);

 private:
  CPropertyValue number_, identifier_;
  CPropertyValue prev_number_, prev_identifier_;
  CStringW identifier_field_;
  CObjectProperty table_[2];

  DECLARE_MESSAGE_MAP()
};

extern const CluAdmExTable kUnitResAdmTable;
