// CBasePropertyPage: the page every extension page derives from. A derived page declares the table of
// private properties it shows (property_table.h); the base reads them from the cluster when the page
// is made, and on Apply and on the wizard's Next and Finish sends what changed (in a wizard: every
// property), first to be validated, then to be set.
//
// Pages are made and deleted by their CExtObject. They read what is shown from the object data record
// at every activation and keep nothing that points into it.
#pragma once

#include <string>

#include "clus_prop_list.h"
#include "ext_object.h"
#include "property_table.h"
#include "ui/mfc/afxdlgs.h"

#ifdef ZHK_CLUADMEX_TYPE_PROPS
// The resource type whose private properties the served-disk extension's pages also edit.
inline constexpr const char16_t* kServedDiskType = u"ZHK Served Disk";
#endif

constexpr UINT IDD_CLUADMEX_PAGE = 130;
constexpr UINT IDD_CLUADMEX_WIZARD_PAGE = 131;
constexpr int IDC_PP_ICON = 1000;
constexpr int IDC_PP_TITLE = 1001;

// A page's dialog template in the extensions' shape: a child dialog of `cx` by `cy` dialog units with
// the icon (1000) and the title (1001) at the top, then `items`.
DialogTemplate ExtensionPageTemplate(int id, const char16_t* caption, short cx, short cy,
                                     std::vector<DialogItem> items);

// Shows the wait cursor while it lives.
class CWaitCursorScope {
 public:
  CWaitCursorScope();
  ~CWaitCursorScope();
  CWaitCursorScope(const CWaitCursorScope&) = delete;
  CWaitCursorScope& operator=(const CWaitCursorScope&) = delete;

 private:
  HCURSOR previous_;
};

class CBasePropertyPage : public CPropertyPage {
 public:
  CBasePropertyPage(UINT idd = IDD_CLUADMEX_PAGE, UINT idd_wizard = IDD_CLUADMEX_WIZARD_PAGE, UINT caption = 0);
  ~CBasePropertyPage() override = default;

  // Reads and parses the object's private properties and prepares the page; false on failure
  // (InitStatus says why).
  virtual BOOL InitPage(CExtObject* ext);
  // A property not in the table: 0 goes on, anything else stops the reading with that error.
  virtual DWORD ParseUnknownProperty(const char16_t* name, DWORD format, const BYTE* data, DWORD size);
  // Sends the changed values (validate_only: the validate control alone); true on success.
  virtual BOOL ApplyChanges(BOOL validate_only);
  // Adds every table property to the list (the list keeps only the changed ones, unless in a wizard).
  virtual DWORD BuildPropList(CClusPropList& list);
#ifdef ZHK_CLUADMEX_TYPE_PROPS
  // Properties meant for the served-disk resource type; the base adds none.
  virtual DWORD BuildTypePropList(CClusPropList& list);
#endif
  virtual const CObjectProperty* PropertyTable() const { return nullptr; }
  virtual int PropertyCount() const { return 0; }

  CExtObject* Peo() const { return ext_; }
  HPROPSHEETPAGE Hpage() const { return hpage_; }
  void SetHpage(HPROPSHEETPAGE page) { hpage_ = page; }
  DWORD InitStatus() const { return init_status_; }
  BOOL BBackPressed() const { return back_pressed_; }
  const std::u16string& Title() const { return title_; }

  // In a wizard: Next enabled or disabled through the extension object's wizard callback.
  void EnableNext(BOOL enable);

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnInitDialog() override;
  BOOL OnSetActive() override;
  BOOL OnApply() override;
  LRESULT OnWizardNext() override;
  BOOL OnWizardFinish() override;
  LRESULT OnWizardBack() override;
  // A change of any control marks the page modified.
  BOOL OnCommand(WPARAM wparam, LPARAM lparam) override;

  // Parses one property list into the table; 0 or the error.
  DWORD ParseProperties(const CClusPropList& list);
  // Sends `list` to the object with the validate or the set control of its kind; a failure shows
  // FormatError's text. 5024 counts as success when setting. After a set, the previous values follow.
  BOOL SetPrivateProps(const CClusPropList& list, BOOL validate_only);
#ifdef ZHK_CLUADMEX_TYPE_PROPS
  BOOL SetTypePrivateProps(const CClusPropList& list, BOOL validate_only);
#endif
  // Shows the text of `code` in a message box.
  void ShowError(DWORD code);

 private:
  static DWORD UnknownThunk(void* page, const char16_t* name, DWORD format, const BYTE* data, DWORD size);

  CExtObject* ext_ = nullptr;
  HPROPSHEETPAGE hpage_ = nullptr;
  BOOL back_pressed_ = FALSE;
  UINT idd_;
  UINT idd_wizard_;
  DWORD init_status_ = 0;
  std::u16string title_;
  CWnd icon_control_;
  CWnd title_control_;

  DECLARE_MESSAGE_MAP()
};

// The dialog-data helpers of the storage pages.
// Saving: reads the control as a signed or unsigned integer ("-2147483648" is taken in a signed field
// whose minimum is that value); one that does not read or lies outside [minimum, maximum] shows
// string 61714 with the bounds, exclamation icon, help id 61714, and fails the exchange. Loading: the
// control's text is limited to the longer of the bounds written in decimal, and shows the value.
void ExchangeNumber(CDataExchange* dx, int control, DWORD& value, DWORD minimum, DWORD maximum, BOOL is_signed);
// Saving an empty value: string 31101 with the label's text (StripLabelMarks), exclamation icon; the
// focus goes to the edit and the exchange fails.
void CheckRequiredText(CDataExchange* dx, int edit, int label, const CStringW& value);
// Every '&' and ':' removed; with a Chinese, Japanese or Korean default language also each "(&X)".
std::u16string StripLabelMarks(std::u16string text);
