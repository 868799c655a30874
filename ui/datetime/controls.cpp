// The date and time controls: dispatch members, persistence, the field panel and host notification.
#include "datetime/controls.h"

#include <cstring>

#include "base/strings.h"
#include "com/server.h"
#include "datetime/ids.h"
#include "ui/controls/controls.h"
#include "ui/win/app.h"

namespace zhk::datetime {

namespace {

// Hosts a row of digit fields inside a framework control and keeps one DATE for it. While the
// panel's window exists the fields hold the value and GetValue reads them back into value_;
// without a panel value_ alone carries it. Font and enabled state go the same way: the control
// stores them and hands them to the panel if there is one. A change in a field returns through the
// panel's on_change callback and goes on to the host as WM_COMMAND. The date and time classes
// differ in the panel they make, how it is read and shown, and where the separators stand at
// design time.
const FONTDESC kDefaultDigitFont = {sizeof(FONTDESC), const_cast<LPOLESTR>(u"MS Sans Serif"), {{80000, 0}}, 400, 0,
                                    FALSE, FALSE, FALSE};

}  // namespace

// ---- the common control ----

BEGIN_MESSAGE_MAP(CDateTimeControl, COleControl)
  ON_WM_CREATE()
  ON_WM_DESTROY()
  ON_WM_SIZE()
  ON_WM_SETFOCUS()
END_MESSAGE_MAP()

CDateTimeControl::CDateTimeControl(const IID& dispatch, const IID& events, const CLSID& page)
    : value_(COleDateTime::GetCurrentTime().m_dt), page_(page) {
  InitializeIIDs(&dispatch, &events);
  font_.InitializeFont(&kDefaultDigitFont);
}

// The callback holds a bare pointer to this control. The panel is a member and dies after this
// body, so the callback is cut first and cannot run on a half-destroyed control.
CDateTimeControl::~CDateTimeControl() {
  if (panel_ != nullptr) panel_->on_change = nullptr;
}

int CDateTimeControl::OnCreate(CREATESTRUCTW* cs) {
  if (COleControl::OnCreate(cs) == -1) return -1;
  if (!AmbientUserMode()) return 0;  // designed: the picture only
  RECT client;
  GetClientRect(&client);
  panel_ = MakePanel(this, client, value_);
  if (panel_ == nullptr) return -1;
  ApplyFont();
  OnEnabledChanged();
  // Set last, so that filling the fields and applying the font and enabled state during creation
  // send the host no change messages.
  panel_->on_change = [this] { NotifyHost(); };
  return 0;
}

void CDateTimeControl::OnDestroy() {
  // The value the fields show outlives the window.
  if (HasPanel()) {
    panel_->on_change = nullptr;
    // WM_DESTROY reaches a parent window before its children are destroyed, so the fields still
    // have their text at this point.
    value_ = ReadPanel();
  }
  COleControl::OnDestroy();
}

void CDateTimeControl::OnSize(UINT, int cx, int cy) {
  // The panel fills the whole client area; its own WM_SIZE then places the fields.
  if (HasPanel()) panel_->MoveWindow(0, 0, cx, cy);
}

// The control's window takes no input itself. It passes the focus to the field the panel names:
// the month for a date, the minute for a time.
void CDateTimeControl::OnSetFocus(CWnd*) {
  if (HasPanel()) panel_->FirstFocus()->SetFocus();
}

void CDateTimeControl::OnDraw(CDC* dc, const RECT& bounds, const RECT&) {
  if (panel_ == nullptr) DrawDesignTime(dc->m_hDC, bounds);
}

LPFONTDISP CDateTimeControl::GetDigitFont() { return font_.GetFontDispatch(); }

// The three calls after the font is set belong together: the fields get the new handle, the design
// picture is redrawn with it, and the modified flag tells the container there is something to
// save.
void CDateTimeControl::SetDigitFont(LPFONTDISP font) {
  font_.InitializeFont(&kDefaultDigitFont, font);
  ApplyFont();
  InvalidateControl();
  SetModifiedFlag();
}

void CDateTimeControl::SetDigitFontDesc(const DigitFontDesc& font) {
  // FONTDESC takes a non-const string pointer, so the face name is copied; the copy must live
  // until InitializeFont returns.
  std::u16string face = font.face;
  FONTDESC desc{sizeof(FONTDESC), face.data(), {}, font.weight, font.charset, font.italic, font.underline, font.strike};
  desc.cySize.int64 = font.size;
  font_.InitializeFont(&desc);
  ApplyFont();
  InvalidateControl();
  SetModifiedFlag();
}

// Reading is not passive: the panel replaces empty or impossible fields by its stored value and
// value_ takes the result.
DATE CDateTimeControl::GetValue() {
  if (HasPanel()) value_ = ReadPanel();
  return value_;
}

// Without a panel the value waits in value_, from which OnCreate later fills the fields. With one,
// each field shown notifies the host just as typing does.
void CDateTimeControl::SetValue(DATE value) {
  value_ = value;
  if (HasPanel()) ShowValue(value);
}

// Harmless before the window exists: the font stays in font_ and OnCreate calls this again.
void CDateTimeControl::ApplyFont() {
  HFONT font = font_.GetFontHandle();
  if (font != nullptr && HasPanel()) panel_->SetDigitFont(font);
}

void CDateTimeControl::OnEnabledChanged() {
  if (!HasPanel()) return;
  // Disabling the panel's window would stop input but leave its children looking enabled, so they
  // are switched too.
  panel_->EnableWindow(GetEnabled());
  panel_->EnableChildren(GetEnabled());
}

// The message is sent, not posted, so the host has handled the change before the field's own
// processing goes on.
void CDateTimeControl::NotifyHost() {
  if (m_hWnd == nullptr) return;
  HWND host = ::GetParent(m_hWnd);
  if (host != nullptr) {
    ::SendMessageW(host, WM_COMMAND, MAKEWPARAM(WORD(::GetDlgCtrlID(m_hWnd)), EN_CHANGE), reinterpret_cast<LPARAM>(m_hWnd));
  }
}

// Persistence: the version (1.0), the stock properties and DigitFont.
void CDateTimeControl::DoPropExchange(CPropExchange* px) {
  // The version goes first because what follows is read against it. MAKELONG(0, 1) puts minor 0 in
  // the low word and major 1 in the high word. The order of the exchanges is the stored format, so
  // it must stay the same for saving and loading.
  ExchangeVersion(px, MAKELONG(0, 1));
  COleControl::DoPropExchange(px);
  PX_Font(px, "DigitFont", font_, &kDefaultDigitFont);
  if (px->IsLoading()) {
    ApplyFont();
    InvalidateControl();
  }
}

void CDateTimeControl::DrawDesignTime(HDC dc, const RECT& bounds) {
  HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
  HBRUSH black = CreateSolidBrush(RGB(0, 0, 0));
  HBRUSH face = CreateSolidBrush(GetSysColor(COLOR_BTNFACE));
  FillRect(dc, &bounds, white);
  FrameRect(dc, &bounds, black);
  // The button strip: 13 pixels at the right, in two halves.
  const int mid = (bounds.top + bounds.bottom) / 2;
  // With bounds from 0 to 117 the strip covers x 104 to 117. Both halves take mid as their edge,
  // so no gap is left when the height is odd.
  RECT upper{bounds.right - 13, bounds.top, bounds.right, mid};
  RECT lower{bounds.right - 13, mid, bounds.right, bounds.bottom};
  for (RECT* half : {&upper, &lower}) {
    FillRect(dc, half, face);
    FrameRect(dc, half, black);
  }
  std::vector<std::pair<int, std::string>> separators;
  DesignSeparators(bounds.right - bounds.left, &separators);
  ::SetBkMode(dc, TRANSPARENT);
  HFONT digits = font_.GetFontHandle();
  // Without a font handle the texts are drawn in whatever font the DC already has.
  HFONT previous = digits != nullptr ? static_cast<HFONT>(SelectObject(dc, digits)) : nullptr;
  for (const auto& [x, text] : separators) {
    std::u16string wide = FromAnsi(text);
    TextOutW(dc, bounds.left + x, bounds.top + 2, wide.c_str(), int(wide.size()));
  }
  // The digit font belongs to font_, so it is taken out of the DC and not deleted; the three
  // brushes were made here and are.
  if (previous != nullptr) SelectObject(dc, previous);
  DeleteObject(white);
  DeleteObject(black);
  DeleteObject(face);
}

// ---- the two controls ----

BEGIN_DISPATCH_MAP(CZHKDateEditCtrl, CDateTimeControl)
  DISP_PROPERTY_EX_ID(CZHKDateEditCtrl, "DigitFont", DISPID_DIGITFONT, GetDigitFont, SetDigitFont, VT_DISPATCH)
  DISP_FUNCTION_ID(CZHKDateEditCtrl, "GetDate", DISPID_GETVALUE, GetValueOut, VT_EMPTY, VTS_PDATE)
  DISP_FUNCTION_ID(CZHKDateEditCtrl, "SetDate", DISPID_SETVALUE, SetValue, VT_EMPTY, VTS_DATE)
  DISP_STOCKPROP_ENABLED()
END_DISPATCH_MAP()

CZHKDateEditCtrl::CZHKDateEditCtrl()
    : CDateTimeControl(DIID__DZHKDateEdit, DIID__DZHKDateEditEvents, CLSID_ZHKDateEditPropPage) {}

HRESULT CZHKDateEditCtrl::Create(IUnknown* outer, REFIID riid, void** object) {
  return zhk::ui::ole::CreateControl<CZHKDateEditCtrl, CLSID_ZHKDateEdit>(outer, riid, object);
}

std::unique_ptr<CFieldPanel> CZHKDateEditCtrl::MakePanel(CWnd* parent, const RECT& rect, DATE value) {
  auto panel = std::make_unique<CDateFieldPanel>();
  // The value must be stored before Create, which ends by displaying the stored value. A null
  // result makes OnCreate fail the window.
  panel->Stored() = COleDateTime(value);
  if (!panel->Create(parent, rect)) return nullptr;
  return panel;
}

// The cast in DatePanel holds because MakePanel of this class makes nothing but a CDateFieldPanel;
// the time control relies on the same pairing.
DATE CZHKDateEditCtrl::ReadPanel() { return DatePanel()->ReadValue(); }

void CZHKDateEditCtrl::ShowValue(DATE value) {
  DatePanel()->Stored() = COleDateTime(value);
  DatePanel()->Display();
}

void CZHKDateEditCtrl::DesignSeparators(int width, std::vector<std::pair<int, std::string>>* out) const {
  // The width less 17 pixels is split into ten units, and the separators start after two and five
  // of them. A width of 117 gives e = 10 and positions 22 and 52.
  const int e = (width - 17) / 10;
  out->push_back({2 * e + 2, Regional().date_sep});
  out->push_back({5 * e + 2, Regional().date_sep});
}

// ---- the time control ----

BEGIN_DISPATCH_MAP(CZHKTimeEditCtrl, CDateTimeControl)
  DISP_PROPERTY_EX_ID(CZHKTimeEditCtrl, "DigitFont", DISPID_DIGITFONT, GetDigitFont, SetDigitFont, VT_DISPATCH)
  DISP_FUNCTION_ID(CZHKTimeEditCtrl, "GetTime", DISPID_GETVALUE, GetValueOut, VT_EMPTY, VTS_PDATE)
  DISP_FUNCTION_ID(CZHKTimeEditCtrl, "SetTime", DISPID_SETVALUE, SetValue, VT_EMPTY, VTS_DATE)
  DISP_STOCKPROP_ENABLED()
END_DISPATCH_MAP()

CZHKTimeEditCtrl::CZHKTimeEditCtrl()
    : CDateTimeControl(DIID__DZHKTimeEdit, DIID__DZHKTimeEditEvents, CLSID_ZHKTimeEditPropPage) {}

HRESULT CZHKTimeEditCtrl::Create(IUnknown* outer, REFIID riid, void** object) {
  return zhk::ui::ole::CreateControl<CZHKTimeEditCtrl, CLSID_ZHKTimeEdit>(outer, riid, object);
}

std::unique_ptr<CFieldPanel> CZHKTimeEditCtrl::MakePanel(CWnd* parent, const RECT& rect, DATE value) {
  auto panel = std::make_unique<CTimeFieldPanel>();
  panel->Stored() = COleDateTime(value);
  if (!panel->Create(parent, rect)) return nullptr;
  return panel;
}

DATE CZHKTimeEditCtrl::ReadPanel() { return TimePanel()->ReadValue(); }

void CZHKTimeEditCtrl::ShowValue(DATE value) {
  TimePanel()->Stored() = COleDateTime(value);
  TimePanel()->Display();
}

void CZHKTimeEditCtrl::DesignSeparators(int width, std::vector<std::pair<int, std::string>>* out) const {
  // Eight units here, with one separator after the second: a width of 97 gives d = 10 and position
  // 22.
  const int d = (width - 17) / 8;
  out->push_back({2 * d + 2, Regional().time_sep});
}

}  // namespace zhk::datetime
