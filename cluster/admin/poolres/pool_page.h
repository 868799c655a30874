// PoolResAdm: the cluster administrator's page for resources of the type "ZHK Pool": the pool's virtual
// disks and snapshots, read through the management client (Durivivozu, IQuilletMgr) after the page has
// appeared. The page reports nothing: a failure leaves the list empty, or disabled when the connection
// failed.
#pragma once

#include <string>

#include "framework/base_page.h"

// {4B1E7A23-5C3D-4E8F-9A01-2B3C4D5E6F74}
inline constexpr CLSID CLSID_PoolResAdm = {0x4B1E7A23, 0x5C3D, 0x4E8F, {0x9A, 0x01, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0x74}};

constexpr int IDC_PL_DISKS = 1110;        // list view (report view)
constexpr int IDC_PL_DISKS_LABEL = 1111;  // "Disks:"
// The page fills its list on this message, posted to itself once the page is shown.
constexpr UINT WM_FILL_POOL_LIST = WM_USER + 1;
constexpr UINT IDS_POOL_NAME = 200, IDS_POOL_CAPACITY = 201, IDS_POOL_DRIVE = 202, IDS_POOL_TYPE = 203,
               IDS_POOL_VIRTUAL = 204, IDS_POOL_SNAPSHOT = 205, IDS_POOL_KB = 206;  // 206 to 209: KB, MB, GB, TB

// The capacity column's text: the number and the unit (1 KB, 2 MB, 3 GB, 4 TB); a unit outside the table
// shows the number alone.
std::u16string CapacityText(ULONG capacity, ULONG units);

class CSnapPoolParamsPage : public CBasePropertyPage {
 public:
  CSnapPoolParamsPage() = default;
  static CBasePropertyPage* Make();

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnInitDialog() override;
  BOOL OnSetActive() override;

  afx_msg LRESULT OnFillList(WPARAM, LPARAM);
  afx_msg BOOL OnHelpInfo(HELPINFO* info);

 private:
  // The pool's disks into the list through the connected management object.
  void FillList(struct IQuilletMgr* manager, HWND list);
  std::u16string ClusterName() const;

  CWnd list_;

  DECLARE_MESSAGE_MAP()
};

extern const CluAdmExTable kPoolResAdmTable;
