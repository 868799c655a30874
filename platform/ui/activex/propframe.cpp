// Property pages of controls and the property frame that shows them.
#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "com/comptr.h"
#include "ui/activex/afxctl.h"

using zhk::com::ComPtr;

namespace {

// The copy is made with CoTaskMemAlloc because the receiver frees it with CoTaskMemFree, as
// OleCreatePropertyFrame does. Three characters take four OLECHARs, the last for the terminator. A
// failed allocation answers null, which GetPageInfo turns into E_OUTOFMEMORY.
LPOLESTR TaskString(const std::u16string& text) {
  auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
  if (out == nullptr) return nullptr;
  std::copy(text.begin(), text.end(), out);
  out[text.size()] = 0;
  return out;
}

}  // namespace

// ---- pages ----

COlePropertyPage::COlePropertyPage(UINT template_id, UINT caption_id)
    : CDialog(template_id, nullptr), caption_id_(caption_id) {
  zhk::com::LockModule();
}

COlePropertyPage::~COlePropertyPage() {
  if (m_hWnd != nullptr) ::DestroyWindow(m_hWnd);
  for (IDispatch* o : objects_) o->Release();
  if (page_site_ != nullptr) page_site_->Release();
  zhk::com::UnlockModule();
}

HRESULT COlePropertyPage::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (riid != IID_IUnknown && riid != IID_IPropertyPage) return E_NOINTERFACE;
  *object = static_cast<IPropertyPage*>(this);
  AddRef();
  return S_OK;
}

ULONG COlePropertyPage::AddRef() { return ++refs_; }

ULONG COlePropertyPage::Release() {
  ULONG left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT COlePropertyPage::SetPageSite(IPropertyPageSite* site) {
  // Taking the new reference before dropping the old one keeps a site alive when the same one is
  // set again. Null detaches the page, which is what the frame does at its end.
  if (site != nullptr) site->AddRef();
  if (page_site_ != nullptr) page_site_->Release();
  page_site_ = site;
  return S_OK;
}

// Creates the page's window inside `parent`; a second call without Deactivate between answers
// E_UNEXPECTED. The rectangle holds edges while MoveWindow wants a size: left 10 and right 110
// give a width of 100.
HRESULT COlePropertyPage::Activate(HWND parent, const RECT* rect, BOOL) {
  AFX_MANAGE_STATE(m_pModuleState);
  if (m_hWnd != nullptr) return E_UNEXPECTED;
  if (!CDialog::Create(m_nIDTemplate, CWnd::FromHandle(parent))) return E_FAIL;
  if (rect != nullptr) ::MoveWindow(m_hWnd, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, TRUE);
  return S_OK;
}

HRESULT COlePropertyPage::Deactivate() {
  if (m_hWnd != nullptr) ::DestroyWindow(m_hWnd);
  return S_OK;
}

HRESULT COlePropertyPage::GetPageInfo(PROPPAGEINFO* info) {
  AFX_MANAGE_STATE(m_pModuleState);
  if (info == nullptr) return E_POINTER;
  std::u16string title;
  zhk::ui::mfc::LoadResourceString(caption_id_, &title);
  // Dialog units become pixels: with a base of 6 by 13, a template of 200 by 100 units gives
  // 200*6/4 = 300 by 100*13/8 = 162 pixels, rounded down. Without a template the size stays 0 by
  // 0.
  SIZE size{0, 0};
  if (const DialogTemplate* t = zhk::ui::FindDialogTemplate(AfxGetResourceHandle(), int(m_nIDTemplate))) {
    SIZE base = zhk::ui::DialogBaseUnits(t->font, t->point_size);
    size = SIZE{t->cx * base.cx / 4, t->cy * base.cy / 8};
  }
  *info = PROPPAGEINFO{sizeof(PROPPAGEINFO), TaskString(title), size, nullptr, nullptr, 0};
  return info->pszTitle != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT COlePropertyPage::SetObjects(ULONG count, IUnknown** objects) {
  AFX_MANAGE_STATE(m_pModuleState);
  if (count != 0 && objects == nullptr) return E_POINTER;
  // The new list is complete before the old one is released, so an object in both does not lose
  // its last reference in between. Each pointer carries the reference QueryInterface added; null
  // entries and objects without IDispatch are left out, and a count of 0 empties the list.
  std::vector<IDispatch*> found;
  for (ULONG i = 0; i < count; ++i) {
    IDispatch* d = nullptr;
    if (objects[i] != nullptr && SUCCEEDED(objects[i]->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)))) {
      found.push_back(d);
    }
  }
  for (IDispatch* o : objects_) o->Release();
  objects_ = std::move(found);
  return S_OK;
}

HRESULT COlePropertyPage::Show(UINT command) {
  if (m_hWnd != nullptr) ::ShowWindow(m_hWnd, int(command));
  return S_OK;
}

HRESULT COlePropertyPage::Move(const RECT* rect) {
  if (rect == nullptr) return E_POINTER;
  if (m_hWnd != nullptr) ::MoveWindow(m_hWnd, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, TRUE);
  return S_OK;
}

// S_FALSE is a success code too, so callers must compare with S_OK rather than use SUCCEEDED.
HRESULT COlePropertyPage::IsPageDirty() { return modified_ ? S_OK : S_FALSE; }

HRESULT COlePropertyPage::Apply() {
  AFX_MANAGE_STATE(m_pModuleState);
  // When the controls' contents are refused, the page stays modified and Apply fails, which makes
  // the frame keep its sheet open.
  if (m_hWnd != nullptr && !UpdateData(TRUE)) return E_FAIL;
  OnObjectsChanged();
  modified_ = false;
  return S_OK;
}

HRESULT COlePropertyPage::Help(LPCOLESTR) { return E_NOTIMPL; }
HRESULT COlePropertyPage::TranslateAccelerator(MSG*) { return S_FALSE; }

// Hands out the page's own storage without adding references: the pointer holds until the next
// SetObjects or the page's end.
IDispatch** COlePropertyPage::GetObjectArray(ULONG* count) {
  if (count != nullptr) *count = ULONG(objects_.size());
  return objects_.data();
}

void COlePropertyPage::SetModifiedFlag(BOOL modified) {
  modified_ = modified != FALSE;
  if (page_site_ != nullptr) page_site_->OnStatusChange(modified_ ? PROPPAGESTATUS_DIRTY : 0);
}

void COlePropertyPage::OnObjectsChanged() {}

// ---- the frame ----

namespace {

// One page of the frame: the sheet's page window holds the page's own window.
class FramePage final : public IPropertyPageSite {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (riid != IID_IUnknown && riid != IID_IPropertyPageSite) return E_NOINTERFACE;
    *object = static_cast<IPropertyPageSite*>(this);
    AddRef();
    return S_OK;
  }
  // The frame owns its pages' sites; the count only keeps the page's calls honest.
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT OnStatusChange(DWORD flags) override {
    // `window` is set only between WM_INITDIALOG and WM_DESTROY, so a change reported outside that
    // time is ignored. GetParent gives the sheet, which enables its Apply button on PSM_CHANGED.
    if (window != nullptr && (flags & PROPPAGESTATUS_DIRTY) != 0) {
      SendMessageW(GetParent(window), PSM_CHANGED, reinterpret_cast<WPARAM>(window), 0);
    }
    return S_OK;
  }
  HRESULT GetLocaleID(LCID* lcid) override {
    if (lcid == nullptr) return E_POINTER;
    *lcid = 0;
    return S_OK;
  }
  HRESULT GetPageContainer(IUnknown** container) override {
    if (container != nullptr) *container = nullptr;
    return E_NOTIMPL;
  }
  HRESULT TranslateAccelerator(MSG*) override { return S_FALSE; }

  ComPtr<IPropertyPage> page;
  std::u16string title;
  // The sheet's record points at this template and at `title`, so both must last until
  // PropertySheetW returns.
  DialogTemplate tmpl{};
  HWND window = nullptr;  // the sheet's page window
  ULONG refs = 0;
};

// Serves the sheet's page window, which only hosts the page's own one. DWLP_USER is empty until
// WM_INITDIALOG stores the FramePage there, so the later cases test `self` before using it.
INT_PTR FramePageProc(HWND hwnd, UINT message, WPARAM, LPARAM lparam) {
  auto* self = reinterpret_cast<FramePage*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  switch (message) {
    case WM_INITDIALOG: {
      self = reinterpret_cast<FramePage*>(reinterpret_cast<PROPSHEETPAGEW*>(lparam)->lParam);
      SetWindowLongPtrW(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
      // Set before Activate so that a change the page reports while starting reaches the sheet.
      self->window = hwnd;
      RECT r{};
      GetClientRect(hwnd, &r);
      if (SUCCEEDED(self->page->Activate(hwnd, &r, TRUE))) self->page->Show(SW_SHOW);
      return TRUE;
    }
    case WM_NOTIFY: {
      if (self == nullptr || reinterpret_cast<NMHDR*>(lparam)->code != PSN_APPLY) return FALSE;
      LRESULT answer = PSNRET_NOERROR;
      // Pages without changes are passed over. A failed Apply answers PSNRET_INVALID_NOCHANGEPAGE,
      // which keeps the sheet open; the answer travels in DWLP_MSGRESULT because the dialog
      // procedure's return value only says that the message was handled.
      if (self->page->IsPageDirty() == S_OK && FAILED(self->page->Apply())) answer = PSNRET_INVALID_NOCHANGEPAGE;
      SetWindowLongPtrW(hwnd, DWLP_MSGRESULT, answer);
      return TRUE;
    }
    case WM_DESTROY:
      if (self != nullptr) {
        self->page->Deactivate();
        self->window = nullptr;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

HRESULT OleCreatePropertyFrame(HWND owner, UINT, UINT, LPCOLESTR caption, ULONG object_count, IUnknown** objects,
                               ULONG page_count, const CLSID* pages, LCID, DWORD, void*) {
  if (object_count == 0 || objects == nullptr || page_count == 0 || pages == nullptr) return E_INVALIDARG;
  std::vector<std::unique_ptr<FramePage>> frame;
  // Detaches the pages from their sites before the FramePage objects are destroyed; a page still
  // held elsewhere would otherwise keep a pointer to a deleted site. `page` is empty when its
  // creation failed.
  auto drop = [&frame] {
    for (auto& p : frame) {
      if (p->page) p->page->SetPageSite(nullptr);
    }
  };
  for (ULONG i = 0; i < page_count; ++i) {
    auto p = std::make_unique<FramePage>();
    HRESULT hr = CoCreateInstance(pages[i], nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyPage, p->page.PutVoid());
    if (SUCCEEDED(hr)) hr = p->page->SetPageSite(p.get());
    if (SUCCEEDED(hr)) hr = p->page->SetObjects(object_count, objects);
    PROPPAGEINFO info{};
    if (SUCCEEDED(hr)) hr = p->page->GetPageInfo(&info);
    if (FAILED(hr)) {
      frame.push_back(std::move(p));
      drop();
      return hr;
    }
    p->title = info.pszTitle != nullptr ? info.pszTitle : u"";
    CoTaskMemFree(info.pszTitle);
    CoTaskMemFree(info.pszDocString);
    CoTaskMemFree(info.pszHelpFile);
    // An empty page of the page's size, in the units of the frame's font.
    SIZE base = zhk::ui::DialogBaseUnits(u"MS Shell Dlg", 8);
    // Pixels go back to dialog units rounded up, so that the page is not cut: with a base of 6,
    // 301 pixels give (301*4 + 5)/6 = 201 units, where plain division would give 200.
    p->tmpl = DialogTemplate{int(i + 1), u"", u"MS Shell Dlg", 8, WS_CHILD, 0, 0,
                             short((info.size.cx * 4 + base.cx - 1) / base.cx), short((info.size.cy * 8 + base.cy - 1) / base.cy),
                             {}};
    frame.push_back(std::move(p));
  }

  std::vector<PROPSHEETPAGEW> records;
  for (auto& p : frame) {
    PROPSHEETPAGEW r{};
    r.dwSize = sizeof r;
    r.dwFlags = PSP_DLGINDIRECT | PSP_USETITLE;
    r.pResource = &p->tmpl;
    r.pszTitle = p->title.c_str();
    r.pfnDlgProc = FramePageProc;
    r.lParam = reinterpret_cast<LPARAM>(p.get());
    records.push_back(r);
  }
  std::u16string title = caption != nullptr ? caption : u"";
  title = title.empty() ? u"Properties" : title + u" Properties";
  PROPSHEETHEADERW header{};
  header.dwSize = sizeof header;
  header.dwFlags = PSH_PROPSHEETPAGE;
  header.hwndParent = owner;
  header.pszCaption = title.c_str();
  header.nPages = UINT(records.size());
  header.ppsp = records.data();
  INT_PTR result = PropertySheetW(&header);
  drop();
  // Only a negative result is a failure; a cancelled sheet also answers S_OK.
  return result < 0 ? E_FAIL : S_OK;
}
