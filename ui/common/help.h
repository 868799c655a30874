// The help module every console, extension and the control-panel applet carry: HTML Help loaded at run
// time, the help file found in the installation folder, one window type per caller, and help ids shown
// either as a control's popup or as a topic in the help window.
#pragma once

#include <span>
#include <string>

#include "com/hresult.h"
#include "ui/help/htmlhelp.h"

namespace zhk::common {

// The installation folder: the 8-bit value "Path" under HKEY_LOCAL_MACHINE
// "SOFTWARE\Korvane\ZHK Storage Software\1.00.000"; false when the key or the value is missing.
bool GetInstallPathA(std::string* path);

// The members of a caller's help window type beyond its names, where they differ from the plain tri-pane
// window the network-disk consoles define.
struct HelpWindowType {
  DWORD valid_members;
  DWORD properties;
  RECT position;
  int nav_width;
  DWORD toolbar_flags;
  const char* jump1;  // the first jump button's text; it opens the help file's home page
  // The help window's file is the help file itself (not its home page), and the window type is defined
  // again before each display of the help window.
  bool file_is_help_file;
};

// What one caller's help is: its file in the installation folder, its window type and the help ids
// shown as popups (inclusive ranges); every other id opens the help window at the home page.
struct HelpSettings {
  const char* file;         // "snapin.chm"
  const char* window_type;  // "ZHKHelp_KeloMgr"
  const char* caption;      // the help window's caption
  const char* contents;     // "::\snapin.hhc"
  const char* index;        // "::\snapin.hhk"
  const char* popups;       // "::/snapin.txt"
  const char* home;         // "start.htm"
  std::span<const std::pair<DWORD, DWORD>> popup_ids;
  const HelpWindowType* window = nullptr;  // nullptr: the plain tri-pane window
};

// One caller's help state (module-wide in each console).
class HelpModule {
 public:
  explicit HelpModule(const HelpSettings& settings) : settings_(settings) {}
  ~HelpModule() { Unload(); }
  HelpModule(const HelpModule&) = delete;
  HelpModule& operator=(const HelpModule&) = delete;

  // Loads "HHCTRL.OCX" and finds its "HtmlHelpA": false (help stays off) when either is missing.
  bool LoadLibrary();
  // Frees HTML Help and forgets its entry.
  void Unload();
  // Builds the help file's paths from the installation folder and defines the window type over `main`
  // (loading HTML Help on first use). E_UNEXPECTED when the installation path cannot be read.
  HRESULT InitWindow(HWND main);
  // A popup help id: the popup of (the control id of `window`, id); any other id: the help window at
  // the home page. `window` nullptr: the main window given to InitWindow. E_UNEXPECTED without HTML Help
  // or before InitWindow.
  HRESULT ShowTopic(DWORD id, HWND window);
  bool IsPopup(DWORD id) const;
  // HTML Help is loaded and the window type defined.
  bool Loaded() const { return html_help_ != nullptr && !file_.empty(); }

 private:
  HelpSettings settings_;
  HMODULE library_ = nullptr;
  HTMLHELPA html_help_ = nullptr;
  HWND main_ = nullptr;
  std::string file_;  // the help file's full path, empty before InitWindow
};

}  // namespace zhk::common
