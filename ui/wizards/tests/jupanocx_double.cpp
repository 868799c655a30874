/*
 * Serves an in-process COM control that takes the scheduler control's place in tests. Invoke
 * matches a call against the control table, records it in one process-wide state, answers it from
 * scripted values and queues any events scripted for that id. Events go through g_pending and a
 * posted window message to OnFire, so none is raised inside the call that caused it. Tests script
 * and read the state through the exported JupanocxDouble and push their own events through
 * JupanocxDoubleFire. State and queue carry no lock, so they rely on use from one thread.
 */
#include "wizards/tests/jupanocx_double.h"

#include "com/server.h"
#include "jobsched/control_ids.h"
#include "jobsched/control_variant.h"
#include "ui/activex/afxctl.h"

namespace {

using namespace zhk::jobsched;

constexpr UINT kFire = WM_USER + 0x302;
const IID kDispatchIid = DIID_JupanocxEvents;

JupanocxDoubleState& State() {
  static JupanocxDoubleState state;
  return state;
}

class CDoubleCtrl;
CDoubleCtrl* g_live = nullptr;
// Kept outside the control so that events fired before a control or its window exists wait here
// for the next window.
std::deque<EventArgs> g_pending;

class CDoubleCtrl : public COleControl {
 public:
  CDoubleCtrl() {
    InitializeIIDs(&kDispatchIid, &DIID_JupanocxEvents);
    ++State().controls_live;
    ++State().created;
    g_live = this;
  }
  ~CDoubleCtrl() override {
    --State().controls_live;
    // With A made before B, destroying A must leave g_live on B.
    if (g_live == this) g_live = nullptr;
  }

  void Post(const EventArgs& e) {
    g_pending.push_back(e);
    if (m_hWnd) PostMessage(kFire, 0, 0);
  }

  // Kind, count and types are checked before anything is recorded, so a refused call leaves no
  // entry and uses up no scripted answer or event. Ids outside the table go to the base class.
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, UINT* arg_error) override {
    const CtlEntry* e = FindControlEntry(id);
    if (!e) return COleControl::Invoke(id, riid, lcid, flags, params, result, exception, arg_error);
    CtlKind kind = (flags & DISPATCH_PROPERTYPUT) ? CtlKind::kPut
                   : (flags & DISPATCH_METHOD)     ? CtlKind::kMethod
                                                   : CtlKind::kGet;
    // A caller may set METHOD and PROPERTYGET together for a getter; the lines above then choose
    // kMethod, and this turns it back into kGet.
    if (e->kind == CtlKind::kGet && (flags & DISPATCH_PROPERTYGET)) kind = CtlKind::kGet;
    if (kind != e->kind) return DISP_E_MEMBERNOTFOUND;
    UINT count = params ? params->cArgs : 0;
    if (count != e->params.size()) return DISP_E_BADPARAMCOUNT;
    JupanocxDoubleCall call{id, e->name, std::vector<CtlValue>(count)};
    for (UINT i = 0; i < count; ++i) {
      // DISPPARAMS holds the arguments last first: with three of them, i = 0 reads rgvarg[2].
      if (!FromVariant(params->rgvarg[count - 1 - i], e->params[i], &call.args[i])) {
        if (arg_error) *arg_error = i;
        return DISP_E_TYPEMISMATCH;
      }
    }
    JupanocxDoubleState& s = State();
    s.calls.push_back(call);
    CtlValue value;
    // A queued value goes before the standing answer: queued {3} with answer 1 gives 3, 1, 1.
    auto q = s.queued.find(id);
    if (q != s.queued.end() && !q->second.empty()) {
      value = q->second.front();
      q->second.pop_front();
    } else if (auto a = s.answer.find(id); a != s.answer.end()) {
      value = a->second;
    } else {
      switch (e->result) {
        case CtlType::kBool: value = true; break;
        case CtlType::kI4: value = int32_t(0); break;
        case CtlType::kString: value = std::string(); break;
        default: break;
      }
    }
    auto ev = s.events_after.find(id);
    if (ev != s.events_after.end() && !ev->second.empty()) {
      for (const EventArgs& x : ev->second.front()) Post(x);
      // An empty list also uses up a turn, which lets a script keep one call silent.
      ev->second.pop_front();
    }
    if (result) {
      VariantInit(result);
      if (e->result != CtlType::kVoid) *result = ToVariant(value);
    }
    return S_OK;
  }

 protected:
  afx_msg LRESULT OnFire(WPARAM, LPARAM) {
    while (!g_pending.empty()) {
      EventArgs e = g_pending.front();
      // Taken off before firing, because a handler may call Invoke again and add to the queue.
      g_pending.pop_front();
      std::vector<VARIANT> args;
      for (const CtlValue& v : e.args) args.push_back(ToVariant(v));
      FireEvent(e.id, args);
      for (VARIANT& v : args) VariantClear(&v);
    }
    return 0;
  }
  afx_msg int OnCreate(CREATESTRUCTW* cs) {
    if (COleControl::OnCreate(cs) == -1) return -1;
    if (!g_pending.empty()) PostMessage(kFire, 0, 0);
    return 0;
  }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CDoubleCtrl, COleControl)
  ON_WM_CREATE()
  ON_MESSAGE(kFire, OnFire)
END_MESSAGE_MAP()

HRESULT CreateDouble(IUnknown* outer, REFIID riid, void** object) {
  if (State().fail_create) return E_FAIL;
  return zhk::ui::ole::CreateControl<CDoubleCtrl, CLSID_Jupanocx>(outer, riid, object);
}

const zhk::com::ClassEntry kClasses[] = {{CLSID_Jupanocx, &CreateDouble}};

zhk::com::ServerRegistration Registration() {
  zhk::com::ServerRegistration r;
  zhk::com::ClassRegistration control;
  control.clsid = CLSID_Jupanocx;
  control.description = u"Jupanocx Control (recording double)";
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
// Refusing to unload keeps the pointer from JupanocxDouble valid after the last control is gone.
ZHK_COM_EXPORT HRESULT DllCanUnloadNow() { return S_FALSE; }
ZHK_COM_EXPORT HRESULT DllRegisterServer() { return zhk::com::RegisterServer(Registration()); }
ZHK_COM_EXPORT HRESULT DllUnregisterServer() { return zhk::com::UnregisterServer(Registration()); }
extern "C" __attribute__((visibility("default"))) JupanocxDoubleState* JupanocxDouble() { return &State(); }
extern "C" __attribute__((visibility("default"))) void JupanocxDoubleFire(const EventArgs& e) {
  if (g_live) {
    g_live->Post(e);
  } else {
    g_pending.push_back(e);
  }
}
