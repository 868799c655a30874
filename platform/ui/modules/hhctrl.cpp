// The HTML Help module "HHCTRL.OCX": its two entries pass every call to the stand-in's HTML Help.
#include "base/strings.h"
#include "ui/help/htmlhelp.h"

extern "C" {

__attribute__((visibility("default"))) HWND HtmlHelpA(HWND caller, LPCSTR file, UINT command, DWORD_PTR data) {
  return zhk::ui::HtmlHelp(caller, file == nullptr ? u"" : zhk::FromAnsi(file), command, data, false);
}

__attribute__((visibility("default"))) HWND HtmlHelpW(HWND caller, LPCWSTR file, UINT command, DWORD_PTR data) {
  return zhk::ui::HtmlHelp(caller, file == nullptr ? u"" : std::u16string(file), command, data, true);
}

}  // extern "C"
