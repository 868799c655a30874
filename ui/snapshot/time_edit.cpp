// The console's wrapper of the time edit control.
#include "snapshot/time_edit.h"

#include "datetime/ids.h"
#include "ui/activex/container.h"
#include "ui/ole/olectl.h"

namespace zhk::snapshot {

using zhk::datetime::CLSID_ZHKTimeEdit;

// Hosts the time edit control in a child window and forwards property and value calls to it by
// dispatch id. Create makes the site window and Attach finds one that exists; both end in
// TakeControl, which fetches the control's dispatch interface and then records the window handle.
// The getters and setters go through that interface, so until one of the two has succeeded they
// return nullptr, FALSE, -1 or E_UNEXPECTED without making a call.
BOOL CZHKTimeEdit::Create(CWnd* parent, const RECT& rect, UINT id) {
  // The window class is named by the control's class id, so it has to be registered before
  // CreateWindowExW looks it up.
  zhk::ui::ole::RegisterControlClass(CLSID_ZHKTimeEdit);
  std::u16string class_name = zhk::GuidToString(CLSID_ZHKTimeEdit);
  HWND site = CreateWindowExW(0, class_name.c_str(), u"", WS_CHILD | WS_VISIBLE | WS_TABSTOP, rect.left, rect.top,
                              rect.right - rect.left, rect.bottom - rect.top, parent != nullptr ? parent->m_hWnd : nullptr,
                              reinterpret_cast<void*>(std::uintptr_t(id)), nullptr, nullptr);
  if (site == nullptr) return FALSE;
  if (!TakeControl(site)) {
    ::DestroyWindow(site);
    return FALSE;
  }
  return TRUE;
}

// Unlike Create, a failure here leaves the window alone, since the dialog made it.
BOOL CZHKTimeEdit::Attach(CWnd* parent, UINT id) {
  HWND site = parent != nullptr ? ::GetDlgItem(parent->m_hWnd, int(id)) : nullptr;
  return site != nullptr && TakeControl(site) ? TRUE : FALSE;
}

BOOL CZHKTimeEdit::TakeControl(HWND site) {
  IUnknown* control = zhk::ui::ole::ControlOf(site);
  if (control == nullptr || FAILED(zhk::com::Query(control, dispatch_.Put()))) return FALSE;
  // The control is the window's own window object; the wrapper only names the window.
  m_hWnd = site;
  return TRUE;
}

IDispatch* CZHKTimeEdit::GetDigitFont() {
  if (!dispatch_) return nullptr;
  VARIANT font;
  VariantInit(&font);
  if (FAILED(zhk::ui::ole::Invoke(dispatch_.get(), zhk::datetime::DISPID_DIGITFONT, DISPATCH_PROPERTYGET, {}, &font)) ||
      font.vt != VT_DISPATCH) {
    VariantClear(&font);
    return nullptr;
  }
  return font.pdispVal;  // the variant's reference goes to the caller
}

HRESULT CZHKTimeEdit::SetDigitFont(IDispatch* font) {
  if (!dispatch_) return E_UNEXPECTED;
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_DISPATCH;
  // Borrowed from the caller: no reference is added or released here.
  arg.pdispVal = font;
  return zhk::ui::ole::Invoke(dispatch_.get(), zhk::datetime::DISPID_DIGITFONT, DISPATCH_PROPERTYPUT, {arg});
}

BOOL CZHKTimeEdit::GetEnabled() {
  if (!dispatch_) return FALSE;
  VARIANT on;
  VariantInit(&on);
  if (FAILED(zhk::ui::ole::Invoke(dispatch_.get(), zhk::datetime::DISPID_ENABLED, DISPATCH_PROPERTYGET, {}, &on))) {
    return FALSE;
  }
  return on.vt == VT_BOOL && on.boolVal != VARIANT_FALSE;
}

HRESULT CZHKTimeEdit::SetEnabled(BOOL enabled) {
  if (!dispatch_) return E_UNEXPECTED;
  VARIANT on;
  VariantInit(&on);
  on.vt = VT_BOOL;
  // VARIANT_TRUE is -1, so a BOOL of 1 cannot be passed through as it is.
  on.boolVal = enabled ? VARIANT_TRUE : VARIANT_FALSE;
  return zhk::ui::ole::Invoke(dispatch_.get(), zhk::datetime::DISPID_ENABLED, DISPATCH_PROPERTYPUT, {on});
}

DATE CZHKTimeEdit::GetTime() {
  if (!dispatch_) return -1;
  DATE time = -1;
  VARIANT out;
  VariantInit(&out);
  // The control answers by writing through this pointer into the local time, not through a return
  // value.
  out.vt = VT_BYREF | VT_DATE;
  out.pdate = &time;
  if (FAILED(zhk::ui::ole::Invoke(dispatch_.get(), zhk::datetime::DISPID_GETVALUE, DISPATCH_METHOD, {out}))) return -1;
  return time;
}

HRESULT CZHKTimeEdit::SetTime(DATE time) {
  if (!dispatch_) return E_UNEXPECTED;
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_DATE;
  arg.date = time;
  return zhk::ui::ole::Invoke(dispatch_.get(), zhk::datetime::DISPID_SETVALUE, DISPATCH_METHOD, {arg});
}

}  // namespace zhk::snapshot
