// KeloComm: the Control Panel applet "Network Disks", which edits this computer's network-disk subnet
// list (the "IP Subnets" page in its control-panel build, on the subnet list library).
//
// The module's one export is CPlApplet. Its applet object CNetDiskApplet, one per module, registers
// itself at construction as the object CPlApplet serves.
#pragma once

#include "base/types.h"
#include "ui/shell/cpl.h"

namespace zhk::kelocomm {

// The module's string table and pictures.
constexpr UINT IDS_APPLET_NAME = 14;      // "Network Disks"
constexpr UINT IDS_APPLET_INFO = 15;
constexpr UINT IDS_HELP_FILE = 16;        // "snapin.chm"
constexpr UINT IDS_SHEET_TITLE = 17;      // "Network Disks Properties"
constexpr UINT IDS_NETDISK_CLIENT = 24;   // the product key's value "NetDisk Client"
constexpr UINT IDS_NOT_A_CLIENT = 25;
constexpr UINT IDS_ERROR = 5;
constexpr int IDI_APPLET = 129;
constexpr int IDB_SUBNET_TOOLBAR = 135;
constexpr int IDD_EDIT_SUBNET = 132;

// A Control Panel applet: the base answers as the platform's does, the network-disk applet overrides
// DblClk and NewInquire.
class CCplApplet {
 public:
  CCplApplet();
  virtual ~CCplApplet();
  virtual LONG DblClk(HWND window, UINT applet, LONG_PTR data);
  virtual LONG Exit();
  virtual LONG GetCount();
  virtual LONG Init();
  virtual LONG NewInquire(UINT applet, NEWCPLINFOA* info);
  virtual LONG Select(UINT applet, LONG_PTR data);
  virtual LONG Stop(UINT applet, LONG_PTR data);
};

class CNetDiskApplet : public CCplApplet {
 public:
  LONG DblClk(HWND window, UINT applet, LONG_PTR data) override;
  LONG NewInquire(UINT applet, NEWCPLINFOA* info) override;
};

// True when the product key's "NetDisk Client" is there and not 0.
bool IsNetDiskClient();

// Registers the module's templates, strings and pictures (once).
void RegisterResources();

}  // namespace zhk::kelocomm

// Exported from the module whatever the build hides.
extern "C" __attribute__((visibility("default"))) LONG CPlApplet(HWND window, UINT message, LPARAM param1,
                                                                 LPARAM param2);
