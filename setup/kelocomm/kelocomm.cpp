/*
 * Serves the Control Panel's messages for one applet and shows its property sheet. Constructing
 * theApplet stores it in g_applet, and CPlApplet passes each message it handles through that
 * pointer to a virtual method. DblClk runs the subnet page in a modal sheet, and the page reaches
 * the stored list and the adapter scan through LocalSubnets. Names, icon and texts come from the
 * module's resources, so NewInquire and DblClk register these before using them.
 */
#include "setup/kelocomm/kelocomm.h"

#include <cstring>
#include <memory>
#include <vector>

#include "base/strings.h"
#include "common/help.h"
#include "kelo_mgt_ext/kelo_mgt_ext.h"
#include "netdisk/subnet_page.h"
#include "setup/common/product_key.h"
#include "ui/mfc/afxdlgs.h"
#include "ui/resources/resources.h"
#include "ui/sheets/prsht.h"
#include "win32/registry.h"

namespace zhk::kelocomm {
namespace {

// Initialised as a constant, so it is already null when theApplet's constructor runs and is not
// reset afterwards.
CCplApplet* g_applet = nullptr;

// The help ids shown as popups; every other id opens "start.htm".
constexpr std::pair<DWORD, DWORD> kPopupIds[] = {{1, 27}, {33, 34}, {44, 62}, {266, 267}, {269, 274}};

// Built at the first call, which is normally Init's, and shared by ShowHelp and Exit.
common::HelpModule& Help() {
  static common::HelpModule help(common::HelpSettings{"snapin.chm", "ZHKHelp_NDCONTROL", "Velmora Tessivane Help",
                                                      "::\\snapin.hhc", "::\\snapin.hhk", "::/snapin.txt",
                                                      "start.htm", kPopupIds});
  return help;
}

// An id without a string gives "", since the buffer starts out zeroed; longer texts are cut to 255
// characters.
std::string Text(UINT id) {
  char buffer[256] = {};
  LoadStringA(AfxGetResourceHandle(), id, buffer, sizeof buffer);
  return buffer;
}

void Copy(char* to, std::size_t room, const std::string& text) {
  std::strncpy(to, text.c_str(), room - 1);
  // strncpy writes no terminator when the text fills the room, so the last byte is set by hand.
  to[room - 1] = 0;
}

// This computer's list through the subnet list library.
class LocalSubnets : public netdisk::SubnetSource {
 public:
  DWORD Load(std::vector<KELOSUBNETINFORMATION>* list) override {
    DWORD count = 0;
    // With no buffer this call only asks for the number of entries; a stored but empty list skips
    // the loop and succeeds.
    DWORD status = KELOGetSubnetInformation(nullptr, 0, &count);
    if (status != ERROR_SUCCESS) return status;  // ERROR_FILE_NOT_FOUND: none stored yet
    // The entries are fetched whenever there are any; the list may grow between the two reads.
    while (count != 0) {
      list->resize(count);
      // If 3 entries were counted and 5 are there now, ERROR_MORE_DATA brings the new count and
      // the loop resizes to 5 and asks again.
      status = KELOGetSubnetInformation(list->data(), count, &count);
      if (status == ERROR_SUCCESS) break;
      if (status != ERROR_MORE_DATA) return status;
    }
    // Drops the surplus records when the second read returned fewer than were counted.
    list->resize(count);
    return ERROR_SUCCESS;
  }
  DWORD Save(const std::vector<KELOSUBNETINFORMATION>& list) override {
    return KELOSetSubnetInformation(list.empty() ? nullptr : list.data(), DWORD(list.size()));
  }
  DWORD Scan(std::vector<KELOSUBNETINFORMATION>* list) override {
    DWORD count = 0;
    // The scan goes on only when the count query asks for room.
    if (KELOGetScannedSubnetInformation(nullptr, 0, &count) != ERROR_MORE_DATA) return ERROR_GEN_FAILURE;
    list->resize(count);
    // Unlike Load, this does not retry: a result that grew after the count ends as
    // ERROR_GEN_FAILURE. A count of 0 skips the fetch and gives an empty list.
    if (count && KELOGetScannedSubnetInformation(list->data(), count, &count) != ERROR_SUCCESS)
      return ERROR_GEN_FAILURE;
    list->resize(count);
    return ERROR_SUCCESS;
  }
  bool IsNetDiskClient() override { return kelocomm::IsNetDiskClient(); }
};

void ShowHelp(DWORD topic, HWND control) { Help().ShowTopic(topic, control); }

netdisk::SubnetPageFlavour Flavour() {
  netdisk::SubnetPageFlavour f;
  f.module = AfxGetResourceHandle();
  f.toolbar_bitmap = IDB_SUBNET_TOOLBAR;
  f.edit_dialog = IDD_EDIT_SUBNET;
  // String ids in button order, not numeric order: new, delete, edit, move up, move down, scan.
  // They must match the table in RegisterResources.
  const UINT tips[6] = {19, 20, 23, 21, 22, 18};
  std::copy(std::begin(tips), std::end(tips), f.tips);
  f.save_error_caption = IDS_ERROR;
  f.field_error_caption = IDS_ERROR;
  f.not_client_text = IDS_NOT_A_CLIENT;
  f.not_client_caption = IDS_ERROR;
  f.silent = true;
  f.help = &ShowHelp;
  return f;
}

}  // namespace

bool IsNetDiskClient() {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, setup::kProductKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD value = 0, type = 0, size = sizeof value;
  // The value's name comes from the string table, so the strings must be registered first; DblClk
  // does that before it creates the page.
  const std::string name = Text(IDS_NETDISK_CLIENT);
  LONG e = RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  // A value of another type counts as no client, and one larger than a DWORD already fails the
  // query because size is 4.
  return e == ERROR_SUCCESS && type == REG_DWORD && value != 0;
}

CCplApplet::CCplApplet() { g_applet = this; }
CCplApplet::~CCplApplet() {
  // Clears the pointer only if it still names this object, so destroying an older applet does not
  // unregister a newer one.
  if (g_applet == this) g_applet = nullptr;
}
LONG CCplApplet::DblClk(HWND, UINT, LONG_PTR) { return 0; }
LONG CCplApplet::Exit() {
  Help().Unload();
  return 0;
}
LONG CCplApplet::GetCount() { return 1; }
LONG CCplApplet::Init() {
  // A missing installation path leaves help off and says nothing.
  Help().InitWindow(nullptr);
  // Control Panel takes 0 from CPL_INIT as a failure and unloads the applet, so a missing help
  // file must not change this answer.
  return 1;
}
LONG CCplApplet::NewInquire(UINT, NEWCPLINFOA* info) {
  if (info) {
    std::memset(info, 0, sizeof *info);
    info->dwSize = sizeof *info;
  }
  return 0;
}
LONG CCplApplet::Select(UINT, LONG_PTR) { return 1; }
LONG CCplApplet::Stop(UINT, LONG_PTR) { return 1; }

LONG CNetDiskApplet::NewInquire(UINT, NEWCPLINFOA* info) {
  if (!info) return 0;
  RegisterResources();
  std::memset(info, 0, sizeof *info);
  info->dwSize = sizeof *info;
  info->hIcon = LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDI_APPLET));
  // The fields are fixed char arrays, so sizeof gives the room in bytes and Copy cuts a longer
  // text to fit.
  Copy(info->szName, sizeof info->szName, Text(IDS_APPLET_NAME));
  Copy(info->szInfo, sizeof info->szInfo, Text(IDS_APPLET_INFO));
  Copy(info->szHelpFile, sizeof info->szHelpFile, Text(IDS_HELP_FILE));
  return 0;
}

LONG CNetDiskApplet::DblClk(HWND window, UINT, LONG_PTR) {
  RegisterResources();
  const std::string title = Text(IDS_SHEET_TITLE);
  auto sheet = std::make_unique<CPropertySheet>(title.c_str(), CWnd::FromHandle(window));
  // Leaves out the Apply button.
  sheet->m_psh.dwFlags |= PSH_NOAPPLYNOW;
  auto page = std::make_unique<netdisk::CKELOCommGeneralPage>(std::make_unique<LocalSubnets>(), Flavour());
  sheet->AddPage(page.get());
  sheet->DoModal();
  // The sheet holds a plain pointer to the page. Locals are destroyed in reverse order, which
  // would take the page first, so the sheet is destroyed here while its page still exists.
  sheet.reset();
  return 0;
}

}  // namespace zhk::kelocomm

namespace {
zhk::kelocomm::CNetDiskApplet theApplet;
}

LONG CPlApplet(HWND window, UINT message, LPARAM param1, LPARAM param2) {
  // Makes this module's MFC state current for the call, so that AfxGetResourceHandle names this
  // module and not the host program.
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  zhk::kelocomm::CCplApplet* applet = zhk::kelocomm::g_applet;
  if (!applet) return 0;
  switch (message) {
    case CPL_INIT: return applet->Init();
    case CPL_GETCOUNT: return applet->GetCount();
    // The old inquiry is left unanswered; the applet's name, info and icon are given through
    // CPL_NEWINQUIRE.
    case CPL_INQUIRE: return 0;
    case CPL_SELECT: return applet->Select(UINT(param1), param2);
    case CPL_DBLCLK: return applet->DblClk(window, UINT(param1), param2);
    case CPL_STOP: return applet->Stop(UINT(param1), param2);
    case CPL_EXIT: return applet->Exit();
    case CPL_NEWINQUIRE: return applet->NewInquire(UINT(param1), reinterpret_cast<NEWCPLINFOA*>(param2));
    default: return 1;
  }
}
