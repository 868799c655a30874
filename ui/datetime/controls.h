// The two controls of ZhkDateTimeCtrls: CZHKDateEditCtrl and CZHKTimeEditCtrl.
//
// Both are framework controls (COleControl): the container hosts them by class id and they take the
// site window as their own. Dispatch members DigitFont, GetDate/GetTime, SetDate/SetTime and the stock
// Enabled; persistence of the version, Enabled and DigitFont; the "General" property page. While the
// program runs the control's window holds its field panel; at design time it draws the control's
// picture instead. Every change of a field's text sends the host window (the control window's parent)
// WM_COMMAND with the control's id and EN_CHANGE.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "datetime/panels.h"
#include "ui/activex/afxctl.h"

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

class CDateTimeControl : public COleControl {
 public:
  // What the members do, for the module's own callers.
  DATE GetValue();
  void SetValue(DATE value);
  void SetDigitFontDesc(const DigitFontDesc& font);
  HWND Window() const { return m_hWnd; }
  CFieldPanel* Panel() const { return panel_.get(); }
  // The drawing without a panel (design time): a white framed rectangle, the two-part button strip at
  // the right and the separators.
  void DrawDesignTime(HDC dc, const RECT& bounds);

  // Dispatch members.
  LPFONTDISP GetDigitFont();
  void SetDigitFont(LPFONTDISP font);
  void GetValueOut(DATE* value) { *value = GetValue(); }

 protected:
  CDateTimeControl(const IID& dispatch, const IID& events, const CLSID& page);
  ~CDateTimeControl() override;
  virtual std::unique_ptr<CFieldPanel> MakePanel(CWnd* parent, const RECT& rect, DATE value) = 0;
  virtual DATE ReadPanel() = 0;
  virtual void ShowValue(DATE value) = 0;
  // The separator texts and their x positions at design time, for a control `width` wide.
  virtual void DesignSeparators(int width, std::vector<std::pair<int, std::string>>* out) const = 0;

  void DoPropExchange(CPropExchange* px) override;
  void OnEnabledChanged() override;
  void OnDraw(CDC* dc, const RECT& bounds, const RECT& invalid) override;
  std::vector<CLSID> GetPropPageIds() const override { return {page_}; }

  afx_msg int OnCreate(CREATESTRUCTW* cs);
  afx_msg void OnDestroy();
  afx_msg void OnSize(UINT type, int cx, int cy);
  afx_msg void OnSetFocus(CWnd* old);
  DECLARE_MESSAGE_MAP()

  DATE value_;

 private:
  bool HasPanel() const { return panel_ != nullptr && panel_->m_hWnd != nullptr; }
  void ApplyFont();
  void NotifyHost();

  CLSID page_;
  CFontHolder font_;
  std::unique_ptr<CFieldPanel> panel_;
};

class CZHKDateEditCtrl final : public CDateTimeControl {
 public:
  static HRESULT Create(IUnknown* outer, REFIID riid, void** object);
  CZHKDateEditCtrl();
  CDateFieldPanel* DatePanel() const { return static_cast<CDateFieldPanel*>(Panel()); }

 protected:
  DECLARE_DISPATCH_MAP()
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
  DECLARE_DISPATCH_MAP()
  std::unique_ptr<CFieldPanel> MakePanel(CWnd* parent, const RECT& rect, DATE value) override;
  DATE ReadPanel() override;
  void ShowValue(DATE value) override;
  void DesignSeparators(int width, std::vector<std::pair<int, std::string>>* out) const override;
};

}  // namespace zhk::datetime
