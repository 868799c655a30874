// zhk-cluadmin [CLUSTER-OR-NODE] [--properties RESOURCE]: the cluster administrator. Its window lists
// the cluster's groups and their resources with state and owner; Properties opens the chosen
// resource's property sheet (the extensions' pages included), New Resource runs the wizard.
// --properties opens the sheet of RESOURCE at once and ends with it (exit 0 after OK, 1 after Cancel).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/strings.h"
#include "com/objbase.h"
#include "ui/cluadmin/host.h"
#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"
#include "ui/win/app.h"
#include "win32/errors.h"

namespace {

using namespace zhk::cluadmin;

struct Main {
  HCLUSTER cluster = nullptr;
  std::vector<GroupRow> groups;
  std::vector<std::u16string> line_resource;  // the resource of each line ("" for a group)
};

void Refresh(HWND dialog, Main& m) {
  HWND list = GetDlgItem(dialog, IDC_MAIN_TREE);
  SendMessageW(list, LB_RESETCONTENT, 0, 0);
  m.line_resource.clear();
  if (DWORD e = ReadClusterTree(m.cluster, &m.groups)) {
    std::u16string text = u"The cluster cannot be read (error " + zhk::FromUtf8(std::to_string(e)) + u").";
    SendMessageW(list, LB_ADDSTRING, 0, LPARAM(text.c_str()));
    m.line_resource.push_back(u"");
    return;
  }
  for (const GroupRow& g : m.groups) {
    m.line_resource.push_back(u"");
    for (const ResourceRow& r : g.resources) m.line_resource.push_back(r.name);
  }
  for (const std::u16string& line : TreeLines(m.groups)) SendMessageW(list, LB_ADDSTRING, 0, LPARAM(line.c_str()));
}

INT_PTR MainProc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* m = reinterpret_cast<Main*>(GetWindowLongPtrW(dialog, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG:
      SetWindowLongPtrW(dialog, DWLP_USER, lparam);
      Refresh(dialog, *reinterpret_cast<Main*>(lparam));
      return TRUE;
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        case IDC_MAIN_PROPERTIES: {
          LRESULT at = SendDlgItemMessageW(dialog, IDC_MAIN_TREE, LB_GETCURSEL, 0, 0);
          if (at < 0 || size_t(at) >= m->line_resource.size() || m->line_resource[size_t(at)].empty()) {
            MessageBoxW(dialog, u"Choose a resource first.", u"Cluster Administrator", MB_OK | MB_ICONINFORMATION);
            return TRUE;
          }
          ShowResourceProperties(m->cluster, {m->line_resource[size_t(at)]}, dialog);
          Refresh(dialog, *m);
          return TRUE;
        }
        case IDC_MAIN_NEW:
          RunNewResourceWizard(m->cluster, dialog);
          Refresh(dialog, *m);
          return TRUE;
        case IDCANCEL:
          EndDialog(dialog, 0);
          return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

void RegisterMain() {
  constexpr DWORD kChild = WS_CHILD | WS_VISIBLE | WS_TABSTOP;
  zhk::ui::RegisterDialogTemplate(
      nullptr, DialogTemplate{IDD_HOST_MAIN, u"Cluster Administrator", u"MS Shell Dlg", 8,
                              DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, 0, 320, 220,
                              {{IDC_MAIN_TREE, u"ListBox", nullptr, kChild | WS_BORDER | WS_VSCROLL | LBS_NOTIFY, 7, 7, 306, 180},
                               {IDC_MAIN_PROPERTIES, u"Button", u"&Properties...", kChild | BS_PUSHBUTTON, 7, 195, 70, 16},
                               {IDC_MAIN_NEW, u"Button", u"&New Resource...", kChild | BS_PUSHBUTTON, 83, 195, 70, 16},
                               {IDCANCEL, u"Button", u"Close", kChild | BS_PUSHBUTTON, 243, 195, 70, 16}}});
}

int Usage() {
  std::fprintf(stderr, "usage: zhk-cluadmin [CLUSTER-OR-NODE] [--properties RESOURCE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string target, properties;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--properties") == 0 && i + 1 < argc) {
      properties = argv[++i];
    } else if (argv[i][0] == '-' || !target.empty()) {
      return Usage();
    } else {
      target = argv[i];
    }
  }
  zhk::ui::StartApplication(argc, argv);
  CoInitialize(nullptr);
  std::u16string name = zhk::FromUtf8(target);
  HCLUSTER cluster = OpenCluster(name.empty() ? nullptr : name.c_str());
  if (!cluster) {
    std::fprintf(stderr, "zhk-cluadmin: cannot open the cluster %s (error %u)\n", target.empty() ? "of this node" : target.c_str(),
                 unsigned(GetLastError()));
    CoUninitialize();
    return 1;
  }
  int code = 0;
  if (!properties.empty()) {
    INT_PTR r = ShowResourceProperties(cluster, {zhk::FromUtf8(properties)}, nullptr);
    code = r == 1 ? 0 : 1;
  } else {
    RegisterMain();
    Main m;
    m.cluster = cluster;
    DialogBoxParamW(nullptr, IDD_HOST_MAIN, nullptr, MainProc, reinterpret_cast<LPARAM>(&m));
  }
  CloseCluster(cluster);
  CoUninitialize();
  return code;
}
