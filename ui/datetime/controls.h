// The two controls of ZhkDateTimeCtrls: CZHKDateEditCtrl and CZHKTimeEditCtrl.
//
// A control is an in-process COM object with IDispatch (DigitFont, GetDate/GetTime, SetDate/SetTime,
// Enabled), persistence through IPersistStreamInit, and a window of its own made inside the host's
// window by in-place activation (IOleObject::DoVerb), and names its property page. Its window holds its field panel; every change of
// a field's text sends the host window (the window's parent) WM_COMMAND with the control's id and
// EN_CHANGE.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "datetime/panels.h"
#include "ui/ole/olectl.h"
#include "ui/ole/olefont.h"

namespace zhk::datetime {

// The font of the digits, as a font object describes it.
struct DigitFontDesc {
  std::u16string face = u"MS Sans Serif";
  LONGLONG size = 80000;  // points times 10000
  short weight = 400;
  short charset = 0;  // ANSI
  bool italic = false;
  bool underline = false;
  bool strike = false;
  friend bool operator==(const DigitFontDesc&, const DigitFontDesc&) = default;
};

class CDateTimeControl : public IDispatch, public IPersistStreamInit, public IOleObject, public IOleInPlaceObject,
                         public IConnectionPointContainer, public ISpecifyPropertyPages {
 public:
  // IUnknown.
  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // IDispatch.
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, UINT* arg_error) override;
  // IPersistStreamInit.
  HRESULT GetClassID(CLSID* clsid) override;
  HRESULT IsDirty() override;
  HRESULT Load(IStream* stream) override;
  HRESULT Save(IStream* stream, BOOL clear_dirty) override;
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override;
  HRESULT InitNew() override;
  // IOleObject.
  HRESULT SetClientSite(IOleClientSite* site) override;
  HRESULT GetClientSite(IOleClientSite** site) override;
  HRESULT SetHostNames(LPCOLESTR, LPCOLESTR) override { return S_OK; }
  HRESULT Close(DWORD save_option) override;
  HRESULT SetMoniker(DWORD, IMoniker*) override { return E_NOTIMPL; }
  HRESULT GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
  HRESULT InitFromData(IDataObject*, BOOL, DWORD) override { return E_NOTIMPL; }
  HRESULT GetClipboardData(DWORD, IDataObject**) override { return E_NOTIMPL; }
  HRESULT DoVerb(LONG verb, MSG* message, IOleClientSite* active_site, LONG index, HWND parent,
                 LPCRECT position) override;
  HRESULT EnumVerbs(IEnumOLEVERB**) override { return OLEOBJ_E_NOVERBS; }
  HRESULT Update() override { return S_OK; }
  HRESULT IsUpToDate() override { return S_OK; }
  HRESULT GetUserClassID(CLSID* clsid) override;
  HRESULT GetUserType(DWORD, LPOLESTR*) override { return E_NOTIMPL; }
  HRESULT SetExtent(DWORD, SIZEL*) override { return E_NOTIMPL; }
  HRESULT GetExtent(DWORD, SIZEL*) override { return E_NOTIMPL; }
  HRESULT Advise(IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
  HRESULT Unadvise(DWORD) override { return E_NOTIMPL; }
  HRESULT EnumAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }
  HRESULT GetMiscStatus(DWORD aspect, DWORD* status) override;
  HRESULT SetColorScheme(LOGPALETTE*) override { return E_NOTIMPL; }
  // IOleInPlaceObject.
  HRESULT GetWindow(HWND* hwnd) override;
  HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  HRESULT InPlaceDeactivate() override;
  HRESULT UIDeactivate() override { return S_OK; }
  HRESULT SetObjectRects(LPCRECT position, LPCRECT clip) override;
  HRESULT ReactivateAndUndo() override { return E_NOTIMPL; }
  // IConnectionPointContainer: the (empty) event interface.
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) override;
  // ISpecifyPropertyPages: the control's "General" page.
  HRESULT GetPages(CAUUID* pages) override;

  // What the members do, for the module's own callers.
  DATE GetValue();
  void SetValue(DATE value);
  void SetDigitFont(const DigitFontDesc& font);
  const DigitFontDesc& DigitFont() const { return font_; }
  void SetEnabled(bool enabled);
  bool Enabled() const { return enabled_; }
  HWND Window() const;
  CFieldPanel* Panel() const { return panel_.get(); }
  // The drawing without a panel (design time): a white framed rectangle, the two-part button strip at
  // the right and the separators.
  void DrawDesignTime(HDC dc, const RECT& bounds) const;

 protected:
  CDateTimeControl(const CLSID& clsid, const IID& events);
  virtual ~CDateTimeControl();
  virtual std::unique_ptr<CFieldPanel> MakePanel(CWnd* parent, const RECT& rect, DATE value) = 0;
  virtual DATE ReadPanel() = 0;
  virtual void ShowValue(DATE value) = 0;
  // The separator texts and their x positions at design time, for a control `width` wide.
  virtual void DesignSeparators(int width, std::vector<std::pair<int, std::string>>* out) const = 0;

  DATE value_;

 private:
  class ControlWindow;
  void ApplyFont();
  void NotifyHost();
  void DestroyControlWindow();

  std::atomic<ULONG> refs_{1};
  CLSID clsid_;
  zhk::ui::ole::EventSource* events_;
  DigitFontDesc font_;
  HFONT hfont_ = nullptr;
  bool enabled_ = true;
  bool dirty_ = false;
  IOleClientSite* site_ = nullptr;
  std::unique_ptr<ControlWindow> window_;
  std::unique_ptr<CFieldPanel> panel_;
};

class CZHKDateEditCtrl final : public CDateTimeControl {
 public:
  static HRESULT Create(IUnknown* outer, REFIID riid, void** object);
  CZHKDateEditCtrl();
  CDateFieldPanel* DatePanel() const { return static_cast<CDateFieldPanel*>(Panel()); }

 protected:
  std::unique_ptr<CFieldPanel> MakePanel(CWnd* parent, const RECT& rect, DATE value) override;
  DATE ReadPanel() override;
  void ShowValue(DATE value) override;
  void DesignSeparators(int width, std::vector<std::pair<int, std::string>>* out) const override;
};

class CZHKTimeEditCtrl final : public CDateTimeControl {
 public:
  static HRESULT Create(IUnknown* outer, REFIID riid, void** object);
  CZHKTimeEditCtrl();
  CTimeFieldPanel* TimePanel() const { return static_cast<CTimeFieldPanel*>(Panel()); }

 protected:
  std::unique_ptr<CFieldPanel> MakePanel(CWnd* parent, const RECT& rect, DATE value) override;
  DATE ReadPanel() override;
  void ShowValue(DATE value) override;
  void DesignSeparators(int width, std::vector<std::pair<int, std::string>>* out) const override;
};

}  // namespace zhk::datetime
