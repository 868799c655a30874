// The module of the job scheduler's ActiveX control (class CLSID_Jupanocx): the control hosted by
// class id in a dialog, its dispatch surface by the ids of control_table.h, its events through its
// connection point, and its own logon dialog. The work is the engine's (control_engine.h); the engine's
// answers, made on its worker thread, are posted to the control's window and fired as events from the
// window's thread, so a host hears them only while it dispatches messages.
//
// The server it logs on to is the value "Server" of HKLM "Software\Korvane\Quenlow\Options" (a node
// name), else this node. LogonBDX fires event 4 first when this node's agent (the service "Vigant")
// does not run.
#include <memory>
#include <mutex>

#include "base/strings.h"
#include "com/server.h"
#include "jobsched/control_engine.h"
#include "jobsched/control_ids.h"
#include "jobsched/control_variant.h"
#include "registry/store.h"
#include "ui/activex/afxctl.h"
#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"
#include "win32/services.h"

namespace {

using namespace zhk::jobsched;

constexpr int kLogonDialog = 4101;
constexpr int kLogonAccount = 4102;
constexpr int kLogonPassword = 4103;
constexpr UINT kEventPosted = WM_USER + 0x301;

// The events' interface id doubles as the control's dispatch interface id: nothing asks for it by id.
const IID kDispatchIid = DIID_JupanocxEvents;

void RegisterResources() {
  static std::once_flag once;
  std::call_once(once, [] {
    zhk::ui::RegisterDialogTemplate(
        AfxGetResourceHandle(),
        DialogTemplate{kLogonDialog, u"Log On to the Scheduler", u"MS Sans Serif", 8,
                       WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 0, 186, 70,
                       {{-1, WC_STATIC, u"&Account:", WS_VISIBLE, 7, 9, 50, 8},
                        {kLogonAccount, WC_EDIT, u"", WS_VISIBLE | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 60, 7, 119, 12},
                        {-1, WC_STATIC, u"&Password:", WS_VISIBLE, 7, 27, 50, 8},
                        {kLogonPassword, WC_EDIT, u"",
                         WS_VISIBLE | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL | ES_PASSWORD, 60, 25, 119, 12},
                        {IDOK, WC_BUTTON, u"OK", WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 75, 49, 50, 14},
                        {IDCANCEL, WC_BUTTON, u"Cancel", WS_VISIBLE | WS_TABSTOP, 129, 49, 50, 14}}});
  });
}

// The control's logon dialog: the account and the password, read when OK ends it.
class CLogonDlg : public CDialog {
 public:
  CLogonDlg() : CDialog(kLogonDialog) {}
  std::string account, password;

 protected:
  void OnOK() override {
    account = Text(kLogonAccount);
    password = Text(kLogonPassword);
    SetDlgItemTextW(m_hWnd, kLogonPassword, u"");
    CDialog::OnOK();
  }
  std::string Text(int id) {
    WCHAR buf[256] = {};
    GetDlgItemTextW(m_hWnd, id, buf, 255);
    std::string s = zhk::ToUtf8(buf);
    std::fill(std::begin(buf), std::end(buf), u'\0');
    return s;
  }
};

std::string ConfiguredServer() {
  zhk::registry::Store* store = zhk::registry::NodeStore();
  zhk::registry::KeyId key;
  zhk::registry::Value v;
  std::u16string server;
  if (store && store->OpenKey(zhk::registry::kRegistryKey, u"MACHINE\\Software\\Korvane\\Quenlow\\Options", &key) == 0 &&
      store->GetValue(key, u"Server", &v) == 0 && v.AsString(&server)) {
    return zhk::ToUtf8(server);
  }
  return "";
}

// What the worker thread hands to the window: shared, so that an answer after the control is gone
// finds no window and is dropped.
struct Mailbox {
  std::mutex mu;
  HWND hwnd = nullptr;
  std::vector<EventArgs> events;
};

// Whether this node's agent, the service "Vigant", runs.
bool AgentRunning() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceW(manager, u"Vigant", SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS status{};
  bool running = service && QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING;
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  return running;
}

class CJupanocxCtrl : public COleControl {
 public:
  CJupanocxCtrl()
      : mailbox_(std::make_shared<Mailbox>()),
        engine_([box = mailbox_](const EventArgs& e) {
                  std::lock_guard<std::mutex> lock(box->mu);
                  box->events.push_back(e);
                  if (box->hwnd) PostMessageW(box->hwnd, kEventPosted, 0, 0);
                },
                [](std::string* account, std::string* password) {
                  CLogonDlg dlg;
                  if (dlg.DoModal() != IDOK) return false;
                  *account = dlg.account;
                  *password = std::move(dlg.password);
                  return true;
                }) {
    InitializeIIDs(&kDispatchIid, &DIID_JupanocxEvents);
  }
  ~CJupanocxCtrl() override {
    std::lock_guard<std::mutex> lock(mailbox_->mu);
    mailbox_->hwnd = nullptr;
  }

  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    HRESULT hr = S_OK;
    for (UINT i = 0; i < count; ++i) {
      ids[i] = DISPID_UNKNOWN;
      for (const CtlEntry& e : ControlTable()) {
        if (i == 0 && zhk::FromUtf8(e.name) == std::u16string(names[i])) ids[i] = e.dispid;
      }
      if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  }

  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, UINT* arg_error) override {
    AFX_MANAGE_STATE(AfxGetStaticModuleState());
    const CtlEntry* e = FindControlEntry(id);
    if (!e) return COleControl::Invoke(id, riid, lcid, flags, params, result, exception, arg_error);
    CtlKind kind = (flags & DISPATCH_PROPERTYPUT) ? CtlKind::kPut
                   : (flags & DISPATCH_METHOD)     ? CtlKind::kMethod
                                                   : CtlKind::kGet;
    if (e->kind == CtlKind::kGet && (flags & DISPATCH_PROPERTYGET)) kind = CtlKind::kGet;
    if (kind != e->kind) return DISP_E_MEMBERNOTFOUND;
    UINT count = params ? params->cArgs : 0;
    if (count != e->params.size()) return DISP_E_BADPARAMCOUNT;
    std::vector<CtlValue> args(count);
    for (UINT i = 0; i < count; ++i) {
      // rgvarg holds the arguments last first.
      if (!FromVariant(params->rgvarg[count - 1 - i], e->params[i], &args[i])) {
        if (arg_error) *arg_error = i;
        return DISP_E_TYPEMISMATCH;
      }
    }
    CtlValue value;
    size_t bad = 0;
    switch (engine_.Call(id, kind, args, &value, &bad)) {
      case ControlEngine::CallResult::kOk: break;
      case ControlEngine::CallResult::kNoMember: return DISP_E_MEMBERNOTFOUND;
      case ControlEngine::CallResult::kBadCount: return DISP_E_BADPARAMCOUNT;
      case ControlEngine::CallResult::kBadType:
        if (arg_error) *arg_error = UINT(bad);
        return DISP_E_TYPEMISMATCH;
    }
    if (result) {
      VariantInit(result);
      if (e->result != CtlType::kVoid) *result = ToVariant(value);
    }
    return S_OK;
  }

 protected:
  afx_msg int OnCreate(CREATESTRUCTW* cs) {
    if (COleControl::OnCreate(cs) == -1) return -1;
    engine_.SetServer(ConfiguredServer());
    engine_.SetAgentCheck(&AgentRunning);
    std::lock_guard<std::mutex> lock(mailbox_->mu);
    mailbox_->hwnd = m_hWnd;
    return 0;
  }
  afx_msg void OnDestroy() {
    {
      std::lock_guard<std::mutex> lock(mailbox_->mu);
      mailbox_->hwnd = nullptr;
    }
    COleControl::OnDestroy();
  }
  afx_msg LRESULT OnEventPosted(WPARAM, LPARAM) {
    std::vector<EventArgs> events;
    {
      std::lock_guard<std::mutex> lock(mailbox_->mu);
      events.swap(mailbox_->events);
    }
    for (const EventArgs& e : events) {
      std::vector<VARIANT> args;
      for (const CtlValue& v : e.args) args.push_back(ToVariant(v));
      FireEvent(e.id, args);  // queues copies
      for (VARIANT& v : args) VariantClear(&v);
    }
    return 0;
  }
  void OnDraw(CDC* dc, const RECT& bounds, const RECT&) override { dc->FillSolidRect(&bounds, RGB(192, 192, 192)); }

  DECLARE_MESSAGE_MAP()

 private:
  std::shared_ptr<Mailbox> mailbox_;
  ControlEngine engine_;
};

BEGIN_MESSAGE_MAP(CJupanocxCtrl, COleControl)
  ON_WM_CREATE()
  ON_WM_DESTROY()
  ON_MESSAGE(kEventPosted, OnEventPosted)
END_MESSAGE_MAP()

HRESULT CreateJupanocx(IUnknown* outer, REFIID riid, void** object) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  RegisterResources();
  return zhk::ui::ole::CreateControl<CJupanocxCtrl, CLSID_Jupanocx>(outer, riid, object);
}

const zhk::com::ClassEntry kClasses[] = {{CLSID_Jupanocx, &CreateJupanocx}};

zhk::com::ServerRegistration Registration() {
  zhk::com::ServerRegistration r;
  zhk::com::ClassRegistration control;
  control.clsid = CLSID_Jupanocx;
  control.description = u"Jupanocx Control";
  control.prog_id = u"Jupanocx.JupanocxCtrl.1";
  control.threading_model = u"Apartment";
  control.module_path = zhk::com::ModulePath(reinterpret_cast<const void*>(&Registration));
  control.control = zhk::com::ClassRegistration::Control{1, 0x20191, 1, 0};
  r.classes.push_back(control);
  return r;
}

}  // namespace

ZHK_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
  return zhk::com::GetClassObject(kClasses, clsid, riid, object);
}
ZHK_COM_EXPORT HRESULT DllCanUnloadNow() { return zhk::com::ModuleCanUnloadNow(); }
ZHK_COM_EXPORT HRESULT DllRegisterServer() { return zhk::com::RegisterServer(Registration()); }
ZHK_COM_EXPORT HRESULT DllUnregisterServer() { return zhk::com::UnregisterServer(Registration()); }
