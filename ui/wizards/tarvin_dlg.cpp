#include "wizards/tarvin_dlg.h"

#include <string>
#include <vector>

#include "base/strings.h"
#include "jobsched/control_ids.h"
#include "wizards/resource.h"
#include "wizards/zhkwiz.h"

BEGIN_MESSAGE_MAP(CTarvinDlg, CDialog)
  ON_WM_CLOSE()
  ON_WM_DESTROY()
END_MESSAGE_MAP()

CTarvinDlg::~CTarvinDlg() {
  if (m_hWnd) DestroyWindow();
  if (m_sinks) m_sinks->Release();
}

BOOL CTarvinDlg::Create() { return CDialog::Create(IDD_TARVIN, nullptr) && m_jupanocx.GetDispatch() != nullptr; }

void CTarvinDlg::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  // The control's window belongs to the control; the wrapper only keeps its site.
  m_jupanocx.SetSite(::GetDlgItem(m_hWnd, IDC_JUPANOCXCTRL));
}

BOOL CTarvinDlg::OnInitDialog() {
  CDialog::OnInitDialog();
  // The event sink map: every event of control 1078 goes to the application with its texts.
  m_sinks = new zhk::ui::ole::SinkMap;
  for (int id : {1, 2, 3, 4, 6, 7, 8, 9, 10, 12, 14}) {
    m_sinks->On(id, [id](DISPPARAMS* p) {
      std::vector<std::string> texts;
      for (UINT i = p ? p->cArgs : 0; i-- > 0;) {  // rgvarg holds the arguments last first
        const VARIANT& v = p->rgvarg[i];
        if (v.vt == VT_BSTR) texts.push_back(zhk::ToUtf8(std::u16string_view(v.bstrVal ? v.bstrVal : u"")));
      }
      if (CZHKWizApp* app = ZhkWizApp()) app->OnControlEvent(id, texts);
    });
  }
  HWND site = ::GetDlgItem(m_hWnd, IDC_JUPANOCXCTRL);
  if (site) zhk::ui::ole::ConnectEvents(site, zhk::jobsched::DIID_JupanocxEvents, m_sinks, &m_cookie);
  return TRUE;
}

void CTarvinDlg::OnClose() { CDialog::OnCancel(); }

void CTarvinDlg::OnDestroy() {
  HWND site = ::GetDlgItem(m_hWnd, IDC_JUPANOCXCTRL);
  if (site && m_cookie) zhk::ui::ole::DisconnectEvents(site, zhk::jobsched::DIID_JupanocxEvents, m_cookie);
  m_cookie = 0;
  m_jupanocx.ReleaseDispatch();
  m_jupanocx.SetSite(nullptr);
  CDialog::OnDestroy();
}
