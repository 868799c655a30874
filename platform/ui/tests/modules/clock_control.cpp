// The fixture control of the framework: a field showing a time, a font property, the stock Enabled
// property, one event and one property page. Built in the 8-bit character mode.
#include <cstring>

#include "com/server.h"
#include "ui/activex/afxctl.h"
#include "ui/mfc/afxdisp.h"
#include "ui/tests/modules/clock_control.h"

namespace {

// Implements an ActiveX control that shows a time in a child edit, together with its property page
// and the exports of the COM server that holds both. Callers come in through the dispatch map;
// SetTime stores the value, rewrites the field, notifies the parent window and then fires the
// event. The child edit is made only when the control is created in user mode, so the other
// members that touch m_field test its window handle first. The page knows the control only as an
// IDispatch. Both creators register the dialog resources before they build an object.
const FONTDESC kDefaultFont = {sizeof(FONTDESC), const_cast<LPOLESTR>(u"MS Sans Serif"), {{80000, 0}}, 400, 0, FALSE, FALSE, FALSE};

class CTestClockCtrl : public COleControl {
 public:
  CTestClockCtrl() { InitializeIIDs(&DIID_TestClock, &DIID_TestClockEvents); }

  LPFONTDISP GetDigitFont() { return m_font.GetFontDispatch(); }
  // kDefaultFont is the description the holder falls back on when the caller passes no font
  // object.
  void SetDigitFont(LPFONTDISP font) {
    m_font.InitializeFont(&kDefaultFont, font);
    // WM_SETFONT lends the handle and does not hand it over, so the field must be told again
    // whenever m_font is rebuilt. Before the window exists there is nothing to tell; OnCreate
    // passes the font on.
    if (m_field.m_hWnd != nullptr) m_field.SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(m_font.GetFontHandle()), TRUE);
    InvalidateControl();
    // The font is saved by DoPropExchange, so a change marks the control dirty. The time is not
    // saved, and SetTime leaves the flag alone.
    SetModifiedFlag();
  }
  void GetTime(DATE* time) { *time = m_time; }
  void SetTime(DATE time) {
    // Stored before anyone is told, so a handler that calls GetTime from the notification or the
    // event gets the new value.
    m_time = time;
    // A DATE counts days and keeps the time of day in its fraction: 36526.5 shows as 12:00.
    CString text = COleDateTime(time).Format(_T("%H:%M"));
    if (m_field.m_hWnd != nullptr) m_field.SetWindowText(text);
    if (m_hWnd != nullptr) {
      // The edit's own notifications go to this control, so the host's EN_CHANGE is sent by hand
      // with the control's id and window. SendMessage returns after the parent has handled it,
      // hence before the event fires.
      GetParent()->SendMessage(WM_COMMAND, MAKEWPARAM(WORD(GetDlgCtrlID()), EN_CHANGE), reinterpret_cast<LPARAM>(m_hWnd));
    }
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_DATE;
    arg.date = time;
    FireEvent(kClockTimeSet, {arg});
  }
  void AmbientPoints(LONG* points) {
    IFontDisp* font = AmbientFont();
    CFontHolder holder;
    holder.InitializeFont(&kDefaultFont, font);
    // The ambient font comes with a reference that the caller must release, once the holder has
    // been initialized from it.
    if (font != nullptr) font->Release();
    LOGFONTW lf{};
    // A CY is scaled by 10000, so the default font's 80000 comes out as 8 points; -1 means no
    // description was available.
    CY size{};
    *points = holder.GetDescription(&lf, &size) ? LONG(size.int64 / 10000) : -1;
  }

 protected:
  void DoPropExchange(CPropExchange* px) override {
    // The version goes first because loading and saving both run through this method and must meet
    // the items in the same order. MAKELONG(0, 1) is major 1, minor 0.
    ExchangeVersion(px, MAKELONG(0, 1));
    COleControl::DoPropExchange(px);
    PX_Font(px, "DigitFont", m_font, &kDefaultFont);
  }
  void OnEnabledChanged() override {
    if (m_field.m_hWnd != nullptr) m_field.EnableWindow(GetEnabled());
  }
  // White behind the field while the program runs; grey while it is designed (no field then).
  void OnDraw(CDC* dc, const RECT& bounds, const RECT&) override {
    dc->FillSolidRect(&bounds, AmbientUserMode() ? RGB(255, 255, 255) : RGB(128, 128, 128));
  }
  afx_msg int OnCreate(CREATESTRUCTW* cs) {
    if (COleControl::OnCreate(cs) == -1) return -1;
    // Success without a field: in design mode m_field keeps its null handle.
    if (!AmbientUserMode()) return 0;
    RECT r{};
    GetClientRect(&r);
    r.right -= 15;
    if (!m_field.Create("Edit", "", WS_CHILD | WS_VISIBLE | ES_RIGHT, r, this, kClockField)) return -1;
    // A font loaded or set before the window existed reaches the field here.
    m_field.SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(m_font.GetFontHandle()), FALSE);
    return 0;
  }

  CFontHolder m_font;
  CWnd m_field;
  DATE m_time = 0;

  DECLARE_MESSAGE_MAP()
  DECLARE_DISPATCH_MAP()
  DECLARE_PROPPAGEIDS(CTestClockCtrl)
};

BEGIN_MESSAGE_MAP(CTestClockCtrl, COleControl)
  ON_WM_CREATE()
END_MESSAGE_MAP()

BEGIN_DISPATCH_MAP(CTestClockCtrl, COleControl)
  DISP_PROPERTY_EX_ID(CTestClockCtrl, "DigitFont", kClockFont, GetDigitFont, SetDigitFont, VT_DISPATCH)
  DISP_FUNCTION_ID(CTestClockCtrl, "GetTime", kClockGetTime, GetTime, VT_EMPTY, VTS_PDATE)
  DISP_FUNCTION_ID(CTestClockCtrl, "SetTime", kClockSetTime, SetTime, VT_EMPTY, VTS_DATE)
  DISP_FUNCTION_ID(CTestClockCtrl, "AmbientPoints", kClockAmbientPoints, AmbientPoints, VT_EMPTY, VTS_PI4)
  DISP_STOCKPROP_ENABLED()
END_DISPATCH_MAP()

BEGIN_PROPPAGEIDS(CTestClockCtrl, 1)
  PROPPAGEID(CLSID_TestClockPage)
END_PROPPAGEIDS(CTestClockCtrl)

// The page: the control's Enabled as a check box.
class CTestClockPage : public COlePropertyPage {
 public:
  CTestClockPage() : COlePropertyPage(kClockPage, kClockPageCaption) {}

 protected:
  BOOL OnInitDialog() override {
    COlePropertyPage::OnInitDialog();
    ULONG count = 0;
    IDispatch** objects = GetObjectArray(&count);
    VARIANT enabled;
    VariantInit(&enabled);
    if (count > 0 && SUCCEEDED(zhk::ui::ole::Invoke(objects[0], DISPID_ENABLED, DISPATCH_PROPERTYGET, {}, &enabled))) {
      CheckDlgButton(kClockPageEnabled, enabled.boolVal != 0 ? BST_CHECKED : BST_UNCHECKED);
    }
    return TRUE;
  }
  void OnObjectsChanged() override {
    ULONG count = 0;
    IDispatch** objects = GetObjectArray(&count);
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BOOL;
    // Automation's true is -1, not 1, so the check state is translated and not passed through.
    value.boolVal = IsDlgButtonChecked(kClockPageEnabled) == BST_CHECKED ? VARIANT_TRUE : VARIANT_FALSE;
    for (ULONG i = 0; i < count; ++i) zhk::ui::ole::Invoke(objects[i], DISPID_ENABLED, DISPATCH_PROPERTYPUT, {value});
  }
  afx_msg void OnEnabledClicked() { SetModifiedFlag(); }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CTestClockPage, COlePropertyPage)
  ON_BN_CLICKED(kClockPageEnabled, OnEnabledClicked)
END_MESSAGE_MAP()

// The module's resources, registered as the program's own.
void RegisterResources() {
  // Either class may be asked for first, so both creators call this and the flag keeps the
  // registration to one.
  static bool done = false;
  if (done) return;
  done = true;
  zhk::ui::RegisterDialogTemplate(
      nullptr, DialogTemplate{kClockPage, u"", u"MS Sans Serif", 8, WS_CHILD, 0, 0, 150, 60,
                              {{kClockPageEnabled, WC_BUTTON, u"Enabled", BS_AUTOCHECKBOX | WS_TABSTOP | WS_VISIBLE, 7, 7, 80, 10}}});
  zhk::ui::RegisterString(nullptr, kClockPageCaption, u"General");
}

HRESULT CreateClock(IUnknown* outer, REFIID riid, void** object) {
  RegisterResources();
  return zhk::ui::ole::CreateControl<CTestClockCtrl, CLSID_TestClock>(outer, riid, object);
}
HRESULT CreatePage(IUnknown* outer, REFIID riid, void** object) {
  RegisterResources();
  return zhk::ui::ole::CreatePropertyPage<CTestClockPage>(outer, riid, object);
}

const zhk::com::ClassEntry kClasses[] = {{CLSID_TestClock, &CreateClock}, {CLSID_TestClockPage, &CreatePage}};

zhk::com::ServerRegistration Registration() {
  // The address of a function in this module tells ModulePath which module to look up.
  std::string path = zhk::com::ModulePath(reinterpret_cast<const void*>(&Registration));
  zhk::com::ServerRegistration r;
  zhk::com::ClassRegistration control;
  control.clsid = CLSID_TestClock;
  control.description = u"Test clock control";
  control.threading_model = u"Apartment";
  control.module_path = path;
  control.control = zhk::com::ClassRegistration::Control{1, 0x20191, 1, 0};
  r.classes.push_back(control);
  zhk::com::ClassRegistration page;
  page.clsid = CLSID_TestClockPage;
  page.description = u"Test clock property page";
  page.module_path = path;
  r.classes.push_back(page);
  return r;
}

}  // namespace

ZHK_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
  return zhk::com::GetClassObject(kClasses, clsid, riid, object);
}
ZHK_COM_EXPORT HRESULT DllCanUnloadNow() { return zhk::com::ModuleCanUnloadNow(); }
ZHK_COM_EXPORT HRESULT DllRegisterServer() { return zhk::com::RegisterServer(Registration()); }
ZHK_COM_EXPORT HRESULT DllUnregisterServer() { return zhk::com::UnregisterServer(Registration()); }
