// The console build of the "IP Subnets" page (subnet_page.h): the connected-disks folder's page, which
// edits the subnet list of the managed computer, or of each member of its cluster, through the
// management object.
#pragma once

#include <vector>

#include "client/vyrmgrc.h"
#include "console/api/mmc.h"
#include "netdisk/subnet_page.h"

namespace zhk::netdisk {

class CComponentData;

// The page's texts and pictures in the console's tables.
constexpr UINT IDS_SUBNET_ASK_SAVE = 208;
constexpr UINT IDS_SUBNET_TIP_SCAN = 222;  // 222 to 227: Scan, New, Delete, Move Up, Move Down, Edit
constexpr UINT IDS_SUBNET_LOAD_FAILED = 228;
constexpr UINT IDS_SUBNET_SCAN_FAILED = 229;
constexpr int IDB_SUBNET_TOOLBAR = 236;
constexpr UINT IDD_EDIT_SUBNET = 237;

// One computer's list through its IDiskServicesMgr (one reference held). Statuses are the management
// object's: a call's status, or its HRESULT when the status is 0.
class ManagedSubnets : public SubnetSource {
 public:
  explicit ManagedSubnets(IDiskServicesMgr* services);
  ~ManagedSubnets() override;
  ManagedSubnets(const ManagedSubnets&) = delete;
  ManagedSubnets& operator=(const ManagedSubnets&) = delete;
  DWORD Load(std::vector<KELOSUBNETINFORMATION>* list) override;
  DWORD Save(const std::vector<KELOSUBNETINFORMATION>& list) override;
  DWORD Scan(std::vector<KELOSUBNETINFORMATION>* list) override;

 private:
  IDiskServicesMgr* services_;
};

// The console build's texts, pictures, dialogs and help.
SubnetPageFlavour ConsoleSubnetFlavour();

// The maker of the connected-disks folder's page.
HRESULT CreateSubnetsPage(CComponentData* owner, IPropertySheetCallback* callback, LONG_PTR handle);
// Installs CreateSubnetsPage as the console's maker of that page.
void InstallSubnetsPage();

}  // namespace zhk::netdisk
