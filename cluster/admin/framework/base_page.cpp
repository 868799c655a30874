/*
 * Supplies the base behaviour of property and wizard pages that show and edit a cluster object's
 * private properties. InitPage picks the template, reads the object's property list and parses it
 * through the page's property table, whose entries point at a current and a previous value. A
 * saving UpdateData runs DoDataExchange, which has the cluster validate the edited values;
 * OnApply, OnWizardNext and OnWizardFinish then call ApplyChanges again to store them. After a
 * store the previous values catch up with the current ones. The free functions at the end exchange
 * and check single dialog fields and stop a failed save through dx->Fail.
 */
#include "base_page.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <string>

#include "base/strings.h"
#include "ui/controls/controls.h"
#include "ui/resources/resources.h"
#include "win32/sysinfo.h"

// Puts the icon and title controls ahead of the page's own items. DoDataExchange binds both IDs,
// so a page template has to contain them. The title starts at x 35 and is cx - 42 wide, which
// leaves a margin of 7: with cx 252 it is 210 wide and ends at 245.
DialogTemplate ExtensionPageTemplate(int id, const char16_t* caption, short cx, short cy,
                                     std::vector<DialogItem> items) {
  constexpr DWORD kShown = WS_CHILD | WS_VISIBLE;
  std::vector<DialogItem> all = {
      {IDC_PP_ICON, u"Static", nullptr, kShown | SS_ICON, 7, 7, 20, 20},
      {IDC_PP_TITLE, u"Static", u"", kShown | SS_LEFTNOWORDWRAP, 35, 12, short(cx - 42), 10},
  };
  all.insert(all.end(), items.begin(), items.end());
  return DialogTemplate{id, caption, u"MS Shell Dlg", 8, DS_SETFONT | DS_CONTROL | WS_CHILD, 0, 0, cx, cy, std::move(all)};
}

// SetCursor returns the cursor it replaces, so scopes nest: an inner scope puts back the wait
// cursor, and the outermost one puts back the cursor from before.
CWaitCursorScope::CWaitCursorScope() : previous_(SetCursor(LoadCursorW(nullptr, IDC_WAIT))) {}
CWaitCursorScope::~CWaitCursorScope() { SetCursor(previous_); }

BEGIN_MESSAGE_MAP(CBasePropertyPage, CPropertyPage)
END_MESSAGE_MAP()

CBasePropertyPage::CBasePropertyPage(UINT idd, UINT idd_wizard, UINT caption)
    : CPropertyPage(idd, caption), idd_(idd), idd_wizard_(idd_wizard) {
  // The dialog template is looked up in this module, not in the host program that shows the page.
  m_psp.hInstance = CluAdmExModuleInstance();
}

namespace {

// The private-property controls of each object kind the host shows.
DWORD ObjectOf(CLUADMEX_OBJECT_TYPE type) {
  switch (type) {
    case CLUADMEX_OT_NODE: return CLUS_OBJECT_NODE;
    case CLUADMEX_OT_GROUP: return CLUS_OBJECT_GROUP;
    case CLUADMEX_OT_RESOURCE: return CLUS_OBJECT_RESOURCE;
    case CLUADMEX_OT_RESOURCETYPE: return CLUS_OBJECT_RESOURCE_TYPE;
    case CLUADMEX_OT_NETWORK: return CLUS_OBJECT_NETWORK;
    case CLUADMEX_OT_NETINTERFACE: return CLUS_OBJECT_NETINTERFACE;
    default: return 0;
  }
}

// One control sent to the object of the record (output ignored).
DWORD SendToObject(const CExtObject& ext, DWORD function, const CClusPropList& list) {
  // The record must be present and of a known kind; otherwise the caller gets
  // ERROR_INVALID_PARAMETER and nothing is sent.
  const CObjData* o = ext.PodObjData();
  if (!o) return ERROR_INVALID_PARAMETER;
  // A control code carries the object kind in its top byte and the function below it, so kind 1
  // contributes 0x01000000. One function value thus serves each kind of object.
  DWORD code = ObjectOf(o->type) << 24 | function;
  // The control functions take a non-const input pointer, hence the cast; the list is input here
  // and no output buffer is passed.
  void* in = const_cast<BYTE*>(list.PbPropList());
  DWORD size = list.CbPropList(), returned = 0;
  ClusterControlFunctions& f = ClusterControls();
  switch (o->type) {
    case CLUADMEX_OT_NODE: return f.node(reinterpret_cast<HNODE>(o->handle), nullptr, code, in, size, nullptr, 0, &returned);
    case CLUADMEX_OT_GROUP: return f.group(reinterpret_cast<HGROUP>(o->handle), nullptr, code, in, size, nullptr, 0, &returned);
    case CLUADMEX_OT_RESOURCE: return f.resource(o->handle, nullptr, code, in, size, nullptr, 0, &returned);
    case CLUADMEX_OT_RESOURCETYPE:
      // A resource type has no handle of its own and is addressed by cluster handle and type name.
      return f.resource_type(ext.Hcluster(), o->name.c_str(), nullptr, code, in, size, nullptr, 0, &returned);
    case CLUADMEX_OT_NETWORK: return f.network(reinterpret_cast<HNETWORK>(o->handle), nullptr, code, in, size, nullptr, 0, &returned);
    case CLUADMEX_OT_NETINTERFACE:
      return f.net_interface(reinterpret_cast<HNETINTERFACE>(o->handle), nullptr, code, in, size, nullptr, 0, &returned);
    default: return ERROR_INVALID_PARAMETER;
  }
}

// Run after a successful store, so that the next BuildPropList hands over the stored values as the
// previous ones. Entries lacking either pointer are skipped, as they are there.
void FollowPrevious(const CObjectProperty* table, int count) {
  for (int i = 0; i < count; ++i) {
    if (table[i].value && table[i].previous) *table[i].previous = *table[i].value;
  }
}

}  // namespace

// Must run before the page window is created, since the template chosen here is what the window is
// built from. The result is TRUE when reading and parsing both succeed; otherwise init_status_
// keeps the error code.
BOOL CBasePropertyPage::InitPage(CExtObject* ext) {
  CWaitCursorScope wait;
  ext_ = ext;
  m_psp.dwFlags &= ~PSP_HASHELP;  // the pages answer help requests themselves
  UINT idd = ext->BWizard() ? idd_wizard_ : idd_;
  // The MFC member and the m_psp field both name the template and have to stay in step.
  m_nIDTemplate = idd;
  m_psp.pszTemplate = MAKEINTRESOURCEW(int(idd));
  m_psp.hInstance = CluAdmExModuleInstance();
  init_status_ = 0;

  const CObjData* o = ext->PodObjData();
  if (!o) {
    init_status_ = ERROR_INVALID_PARAMETER;
    return FALSE;
  }
  title_ = o->name;
  CClusPropList list;
  DWORD object = ObjectOf(o->type);
  DWORD code = object << 24 | CLUSCTL_FUNCTION_GET_PRIVATE_PROPERTIES;
  switch (o->type) {
    case CLUADMEX_OT_NODE: init_status_ = list.GetNodeProperties(reinterpret_cast<HNODE>(o->handle), code); break;
    case CLUADMEX_OT_GROUP: init_status_ = list.GetGroupProperties(reinterpret_cast<HGROUP>(o->handle), code); break;
    case CLUADMEX_OT_RESOURCE: init_status_ = list.GetResourceProperties(o->handle, code); break;
    case CLUADMEX_OT_RESOURCETYPE: init_status_ = list.GetResourceTypeProperties(ext->Hcluster(), o->name.c_str(), code); break;
    case CLUADMEX_OT_NETWORK: init_status_ = list.GetNetworkProperties(reinterpret_cast<HNETWORK>(o->handle), code); break;
    case CLUADMEX_OT_NETINTERFACE:
      init_status_ = list.GetNetInterfaceProperties(reinterpret_cast<HNETINTERFACE>(o->handle), code);
      break;
    default: init_status_ = ERROR_INVALID_PARAMETER; break;
  }
#ifdef ZHK_CLUADMEX_TYPE_PROPS
  CClusPropList type_list;
  // Both lists are read before either is parsed, so a failed type read leaves the page's values
  // untouched.
  if (init_status_ == 0 && o->type == CLUADMEX_OT_RESOURCE)
    init_status_ = type_list.GetResourceTypeProperties(ext->Hcluster(), kServedDiskType,
                                                       CLUSCTL_RESOURCE_TYPE_GET_PRIVATE_PROPERTIES);
#endif
  if (init_status_ == 0) init_status_ = ParseProperties(list);
#ifdef ZHK_CLUADMEX_TYPE_PROPS
  if (init_status_ == 0 && o->type == CLUADMEX_OT_RESOURCE) init_status_ = ParseProperties(type_list);
#endif
  return init_status_ == 0;
}

// Plain-function callback for ReadPropertyTable. The untyped pointer is the this that
// ParseProperties passes, so the cast back must name the same class.
DWORD CBasePropertyPage::UnknownThunk(void* page, const char16_t* name, DWORD format, const BYTE* data, DWORD size) {
  return static_cast<CBasePropertyPage*>(page)->ParseUnknownProperty(name, format, data, size);
}

DWORD CBasePropertyPage::ParseProperties(const CClusPropList& list) {
  try {
    return ReadPropertyTable(list.PbPropList(), list.CbPropList(), PropertyTable(), PropertyCount(), UnknownThunk, this);
  } catch (const std::bad_alloc&) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// The default accepts a property that is not in the table by reporting success and ignoring its
// data.
DWORD CBasePropertyPage::ParseUnknownProperty(const char16_t*, DWORD, const BYTE*, DWORD) { return 0; }

DWORD CBasePropertyPage::BuildPropList(CClusPropList& list) {
  const CObjectProperty* table = PropertyTable();
  for (int i = 0; i < PropertyCount(); ++i) {
    const CObjectProperty& p = table[i];
    // An entry needs both values to be written; one without a previous value can be read from the
    // cluster but is not sent back.
    if (!p.value || !p.previous) continue;
    DWORD e = 0;
    switch (p.format) {
      case CLUSPROP_FORMAT_DWORD:
        e = list.AddProp(p.name, p.value->number, p.previous->number);
        break;
      case CLUSPROP_FORMAT_SZ:
      case CLUSPROP_FORMAT_EXPAND_SZ:
        e = list.AddProp(p.name, p.value->text, p.previous->text, p.format);
        break;
      // Formats other than number and text go as raw bytes with explicit sizes, under the format
      // the table gives.
      default:
        e = list.AddProp(p.name, p.value->bytes.data(), DWORD(p.value->bytes.size()), p.previous->bytes.data(),
                         DWORD(p.previous->bytes.size()), p.format);
        break;
    }
    // The first failure ends the build, and ApplyChanges then sends nothing.
    if (e) return e;
  }
  return 0;
}

#ifdef ZHK_CLUADMEX_TYPE_PROPS
DWORD CBasePropertyPage::BuildTypePropList(CClusPropList&) { return 0; }
#endif

void CBasePropertyPage::ShowError(DWORD code) {
  std::u16string text;
  FormatError(&text, code);
  AfxMessageBox(text.c_str(), MB_OK | MB_ICONEXCLAMATION);
}

// Builds the lists afresh on each call, for validating and for storing alike. Errors have already
// been shown to the user when this returns FALSE, so callers need not report them again.
BOOL CBasePropertyPage::ApplyChanges(BOOL validate_only) {
  CClusPropList list(ext_->BWizard());
#ifdef ZHK_CLUADMEX_TYPE_PROPS
  CClusPropList type_list(ext_->BWizard());
#endif
  {
    CWaitCursorScope wait;
    DWORD e = BuildPropList(list);
#ifdef ZHK_CLUADMEX_TYPE_PROPS
    if (e == 0) e = BuildTypePropList(type_list);
#endif
    if (e) {
      ShowError(e);
      return FALSE;
    }
  }
  // The object's own list goes first; the type list is sent once that has succeeded.
  if (!SetPrivateProps(list, validate_only)) return FALSE;
#ifdef ZHK_CLUADMEX_TYPE_PROPS
  if (!SetTypePrivateProps(type_list, validate_only)) return FALSE;
#endif
  return TRUE;
}

BOOL CBasePropertyPage::SetPrivateProps(const CClusPropList& list, BOOL validate_only) {
  // An empty list counts as success without a call to the cluster.
  if (list.CbPropList() == 0) return TRUE;
  DWORD function = validate_only ? CLUSCTL_FUNCTION_VALIDATE_PRIVATE_PROPERTIES : CLUSCTL_FUNCTION_SET_PRIVATE_PROPERTIES;
  DWORD e = SendToObject(*ext_, function, list);
  if (e != 0) {
    ShowError(e);
    // ERROR_RESOURCE_PROPERTIES_STORED means the values were saved but are not yet in effect. On a
    // store the user sees the message and the page carries on as after a success; during
    // validation any error is a refusal.
    if (validate_only || e != ERROR_RESOURCE_PROPERTIES_STORED) return FALSE;
  }
  if (!validate_only) FollowPrevious(PropertyTable(), PropertyCount());
  return TRUE;
}

#ifdef ZHK_CLUADMEX_TYPE_PROPS
BOOL CBasePropertyPage::SetTypePrivateProps(const CClusPropList& list, BOOL validate_only) {
  if (list.CbPropList() == 0) return TRUE;
  // These constants are complete control codes with the object kind included, so nothing is
  // shifted in as SendToObject does.
  DWORD code = validate_only ? CLUSCTL_RESOURCE_TYPE_VALIDATE_PRIVATE_PROPERTIES : CLUSCTL_RESOURCE_TYPE_SET_PRIVATE_PROPERTIES;
  DWORD returned = 0;
  DWORD e = ClusterControls().resource_type(ext_->Hcluster(), kServedDiskType, nullptr, code,
                                            const_cast<BYTE*>(list.PbPropList()), list.CbPropList(), nullptr, 0,
                                            &returned);
  if (e != 0) {
    ShowError(e);
    if (validate_only || e != ERROR_RESOURCE_PROPERTIES_STORED) return FALSE;
  }
  return TRUE;
}
#endif

void CBasePropertyPage::EnableNext(BOOL enable) {
  // Does nothing outside a wizard, or while the callback or the page handle is missing, so pages
  // may call it in either mode.
  if (ext_ && ext_->BWizard() && ext_->WizardCallback() && hpage_) ext_->WizardCallback()->EnableNext(hpage_, enable);
}

void CBasePropertyPage::DoDataExchange(CDataExchange* dx) {
  CPropertyPage::DoDataExchange(dx);
  DDX_Control(dx, IDC_PP_ICON, icon_control_);
  DDX_Control(dx, IDC_PP_TITLE, title_control_);
  if (!dx->m_bSaveAndValidate) {
    title_control_.SetWindowText(title_.c_str());
  } else if (!back_pressed_) {
    CWaitCursorScope wait;
    // Validation uses the property table as it stands at this moment. A derived page that moves
    // its fields into the table after calling this base method would have the old values
    // validated. Fail throws, which makes UpdateData return FALSE.
    if (!ApplyChanges(TRUE)) dx->Fail();
  }
}

BOOL CBasePropertyPage::OnInitDialog() {
  // The title is set before the base call because that call runs the loading exchange, which
  // writes title_ into the control.
  if (const CObjData* o = ext_ ? ext_->PodObjData() : nullptr) title_ = o->name;
  BOOL focus = CPropertyPage::OnInitDialog();
  if (ext_ && ext_->Hicon()) ::SendDlgItemMessageW(m_hWnd, IDC_PP_ICON, STM_SETICON, WPARAM(ext_->Hicon()), 0);
  return focus;
}

BOOL CBasePropertyPage::OnSetActive() {
  if (!ext_ || FAILED(ext_->ReadObjectInfo())) return FALSE;
  // Refreshed before the base call, which reloads the controls when the page is activated again.
  if (const CObjData* o = ext_->PodObjData()) title_ = o->name;
  back_pressed_ = FALSE;
  return CPropertyPage::OnSetActive();
}

BOOL CBasePropertyPage::OnApply() {
  CWaitCursorScope wait;
  // Order matters: UpdateData collects the fields and validates them through DoDataExchange, and
  // ApplyChanges(FALSE) stores them only if that passed.
  if (!UpdateData(TRUE) || !ApplyChanges(FALSE)) return FALSE;
  return CPropertyPage::OnApply();
}

LRESULT CBasePropertyPage::OnWizardNext() {
  CWaitCursorScope wait;
  // -1 keeps the wizard on this page.
  if (!UpdateData(TRUE) || !ApplyChanges(FALSE)) return -1;
  return CPropertyPage::OnWizardNext();
}

BOOL CBasePropertyPage::OnWizardFinish() {
  CWaitCursorScope wait;
  if (!UpdateData(TRUE) || !ApplyChanges(FALSE)) return FALSE;
  return CPropertyPage::OnWizardFinish();
}

LRESULT CBasePropertyPage::OnWizardBack() {
  LRESULT answer = CPropertyPage::OnWizardBack();
  // Once the step back is accepted, later saving exchanges skip validation, so half-filled fields
  // do not hold the user here. OnSetActive clears the flag when the page is shown again.
  if (answer != -1) back_pressed_ = TRUE;
  return answer;
}

BOOL CBasePropertyPage::OnCommand(WPARAM wparam, LPARAM lparam) {
  WORD code = HIWORD(wparam);
  HWND control = reinterpret_cast<HWND>(lparam);
  bool changed = code == BN_CLICKED || code == CBN_SELCHANGE || code == CBN_EDITCHANGE ||
                 // the program's own loading of an edit is no change of the user's
                 (code == EN_CHANGE && control && ::GetFocus() == control);
  // BN_CLICKED is 0, the same code a menu command carries, so the control handle is needed to tell
  // them apart.
  if (changed && control && m_hWnd) SetModified(TRUE);
  return CPropertyPage::OnCommand(wparam, lparam);
}

// ---- dialog-data helpers ----

namespace {

std::u16string Decimal(DWORD v, BOOL is_signed) {
  return zhk::FromUtf8(is_signed ? std::to_string(LONG(v)) : std::to_string(v));
}

// The text as a 32-bit integer; false when it is none.
bool ReadNumber(const std::u16string& text, BOOL is_signed, DWORD* out) {
  std::string s = zhk::ToUtf8(text);
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  if (b == std::string::npos) return false;
  s = s.substr(b, e - b + 1);
  char* end = nullptr;
  errno = 0;
  if (is_signed) {
    // The integer reading refuses the smallest value's text; the caller takes it separately.
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (*end || errno || v < -2147483647LL || v > 2147483647LL) return false;
    *out = DWORD(LONG(v));
  } else {
    // strtoull accepts a minus sign and wraps the result: "-18446744073709551615" would come out
    // as 1. Signs are therefore refused beforehand.
    if (s[0] == '-' || s[0] == '+') return false;
    unsigned long long v = std::strtoull(s.c_str(), &end, 10);
    if (*end || errno || v > 0xFFFFFFFFull) return false;
    *out = DWORD(v);
  }
  return true;
}

}  // namespace

// Loading writes the value as decimal text; saving parses it and checks the range, both bounds
// included. For signed fields the DWORDs hold the bits of a LONG.
void ExchangeNumber(CDataExchange* dx, int control, DWORD& value, DWORD minimum, DWORD maximum, BOOL is_signed) {
  HWND edit = dx->PrepareEditCtrl(control);
  if (!dx->m_bSaveAndValidate) {
    // Typing is limited to the longer of the two bounds: a range of 0 to 65535 allows 5
    // characters, -10 to 5 allows 3.
    size_t limit = std::max(Decimal(minimum, is_signed).size(), Decimal(maximum, is_signed).size());
    ::SendMessageW(edit, EM_LIMITTEXT, WPARAM(limit), 0);
    ::SetWindowTextW(edit, Decimal(value, is_signed).c_str());
    return;
  }
  WCHAR buffer[64] = {};
  ::GetWindowTextW(edit, buffer, 64);
  std::u16string text = buffer;
  DWORD v = 0;
  bool ok = ReadNumber(text, is_signed, &v);
  // ReadNumber refuses this one text, so it is accepted here, provided the range really starts at
  // the smallest LONG.
  if (!ok && is_signed && LONG(minimum) == LONG(INT_MIN) && zhk::ToUtf8(text) == "-2147483648") {
    v = minimum;
    ok = true;
  }
  // The comparison must follow the signedness. With a range of -10 to 5, -3 is held as 0xFFFFFFFD:
  // it passes as a LONG but would exceed 5 as a DWORD.
  if (ok) ok = is_signed ? LONG(v) >= LONG(minimum) && LONG(v) <= LONG(maximum) : v >= minimum && v <= maximum;
  if (!ok) {
    WCHAR format[256] = {};
    LoadStringW(CluAdmExModuleInstance(), AFX_IDP_PARSE_INT_RANGE, format, 256);
    std::u16string message = format;
    for (auto [mark, bound] : {std::pair{u"%1", minimum}, std::pair{u"%2", maximum}}) {
      size_t at = message.find(mark);
      if (at != std::u16string::npos) message.replace(at, 2, Decimal(bound, is_signed));
    }
    AfxMessageBox(message.c_str(), MB_OK | MB_ICONEXCLAMATION, AFX_IDP_PARSE_INT_RANGE);
    // Fail throws, so a refused number never reaches value. It also returns the focus to the edit
    // named in PrepareEditCtrl above.
    dx->Fail();
  }
  value = v;
}

void CheckRequiredText(CDataExchange* dx, int edit, int label, const CStringW& value) {
  // Acts on saving alone, and only when the field is empty.
  if (!dx->m_bSaveAndValidate || !value.IsEmpty()) return;
  WCHAR text[1025] = {};
  ::GetDlgItemTextW(dx->m_pDlgWnd->m_hWnd, label, text, 1025);
  WCHAR format[256] = {};
  LoadStringW(CluAdmExModuleInstance(), IDS_REQUIRED_FIELD_EMPTY, format, 256);
  std::u16string message = format;
  size_t at = message.find(u"%1");
  // The label's own text names the field in the message; a format without the mark is shown as it
  // is.
  if (at != std::u16string::npos) message.replace(at, 2, StripLabelMarks(text));
  AfxMessageBox(message.c_str(), MB_OK | MB_ICONEXCLAMATION);
  // Tells the exchange which control failed, so that Fail puts the focus there.
  dx->PrepareEditCtrl(edit);
  dx->Fail();
}

// Turns a control label into plain text, so "&Name:" becomes "Name".
std::u16string StripLabelMarks(std::u16string text) {
  WORD primary = PRIMARYLANGID(GetUserDefaultLangID());
  // East Asian labels often carry the access key in brackets at the end. Under these user
  // languages "Size(&S):" loses "(&S)" as a whole and ends as "Size"; the last step alone would
  // leave "Size(S)". After an erase the index stays put, so the text that moved up is examined
  // too.
  if (primary == LANG_CHINESE || primary == LANG_JAPANESE || primary == LANG_KOREAN) {
    for (size_t at = 0; at + 3 < text.size();) {
      if (text[at] == u'(' && text[at + 1] == u'&' && text[at + 3] == u')')
        text.erase(at, 4);
      else
        ++at;
    }
  }
  std::erase_if(text, [](char16_t c) { return c == u'&' || c == u':'; });
  return text;
}
