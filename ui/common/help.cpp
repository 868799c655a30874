// The help module.
#include "common/help.h"

#include "win32/module.h"
#include "win32/registry.h"

namespace zhk::common {

bool GetInstallPathA(std::string* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Korvane\\ZHK Storage Software\\1.00.000", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  // One byte is held back for the terminator, because a registry string may be stored without one.
  // A value longer than 1023 bytes makes the query fail, and the function answers false.
  char buffer[1024] = {};
  DWORD size = sizeof buffer - 1, type = 0;
  LONG rc = RegQueryValueExA(key, "Path", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  buffer[std::min<DWORD>(size, sizeof buffer - 1)] = 0;
  *path = buffer;
  return true;
}

bool HelpModule::LoadLibrary() {
  // Repeated calls cost nothing once the entry is found. The library and the entry are kept
  // together: when the entry is missing, the library is freed again and both stay null.
  if (html_help_ != nullptr) return true;
  library_ = LoadLibraryW(u"HHCTRL.OCX");
  if (library_ == nullptr) return false;
  html_help_ = reinterpret_cast<HTMLHELPA>(GetProcAddress(library_, "HtmlHelpA"));
  if (html_help_ == nullptr) {
    FreeLibrary(library_);
    library_ = nullptr;
    return false;
  }
  return true;
}

// The file path and main window are kept, so a later InitWindow can load HTML Help again, while
// ShowTopic answers E_UNEXPECTED until then.
void HelpModule::Unload() {
  html_help_ = nullptr;
  if (library_ != nullptr) FreeLibrary(library_);
  library_ = nullptr;
}

HRESULT HelpModule::InitWindow(HWND main) {
  std::string folder;
  if (!GetInstallPathA(&folder)) return E_UNEXPECTED;
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  // With the folder C:\ZHK and the file snapin.chm this becomes C:\ZHK\snapin.chm, and the
  // contents path C:\ZHK\snapin.chm::\snapin.hhc. It is set before the library is loaded, so S_OK
  // does not prove that help is available; Loaded tells.
  file_ = folder + settings_.file;
  main_ = main;
  if (!LoadLibrary()) return S_OK;  // help stays off
  std::string contents = file_ + settings_.contents, index = file_ + settings_.index;
  HH_WINTYPE type{};
  type.cbStruct = 192;
  type.pszType = settings_.window_type;
  type.fsValidMembers = 0x502;
  type.fsWinProperties = HHWIN_PROP_TRI_PANE;
  type.pszCaption = settings_.caption;
  type.hwndCaller = main;
  type.pszToc = contents.c_str();
  type.pszIndex = index.c_str();
  type.pszFile = settings_.home;
  type.fsToolBarFlags = 0x107E;
  // Declared outside the block because the structure holds a bare pointer into it. This string,
  // contents and index must all live until the HH_SET_WIN_TYPE call.
  std::string home;
  if (const HelpWindowType* w = settings_.window) {
    type.fsValidMembers = w->valid_members;
    type.fsWinProperties = w->properties;
    type.rcWindowPos = w->position;
    type.iNavWidth = w->nav_width;
    type.fsToolBarFlags = w->toolbar_flags;
    if (w->file_is_help_file) type.pszFile = file_.c_str();
    if (w->jump1 != nullptr) {
      // The jump button leads to the help file's own home page, nowhere outside it.
      home = file_ + "::/" + settings_.home;
      type.pszJump1 = w->jump1;
      type.pszUrlJump1 = home.c_str();
    }
  }
  html_help_(main, nullptr, HH_SET_WIN_TYPE, reinterpret_cast<DWORD_PTR>(&type));
  return S_OK;
}

bool HelpModule::IsPopup(DWORD id) const {
  for (auto [first, last] : settings_.popup_ids) {
    if (id >= first && id <= last) return true;
  }
  return false;
}

HRESULT HelpModule::ShowTopic(DWORD id, HWND window) {
  if (html_help_ == nullptr || file_.empty()) return E_UNEXPECTED;
  if (window == nullptr) window = main_;
  if (IsPopup(id)) {
    // HTML Help reads pairs of control id and help id up to a pair of zeros. Control 1001 with
    // help id 5000 gives 1001, 5000, 0, 0, so window must be the control itself for the popup to
    // match.
    DWORD pairs[4] = {DWORD(GetDlgCtrlID(window)), id, 0, 0};
    std::string popups = file_ + settings_.popups;
    html_help_(window, popups.c_str(), HH_TP_HELP_CONTEXTMENU, reinterpret_cast<DWORD_PTR>(pairs));
    return S_OK;
  }
  if (settings_.window != nullptr && settings_.window->file_is_help_file) {
    // The window type is defined again over the remembered window first.
    if (InitWindow(main_) != S_OK || html_help_ == nullptr) return E_UNEXPECTED;
  }
  // The form file>window type, such as C:\ZHK\snapin.chm>ZHKHelp_KeloMgr, makes the topic open in
  // the window type InitWindow defined.
  std::string typed = file_ + ">" + settings_.window_type;
  html_help_(main_, typed.c_str(), HH_DISPLAY_TOPIC, reinterpret_cast<DWORD_PTR>(settings_.home));
  return S_OK;
}

}  // namespace zhk::common
