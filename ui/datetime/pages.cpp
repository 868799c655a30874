#include "datetime/pages.h"

#include "ui/controls/controls.h"
#include "ui/dialogs/dialogs.h"
#include "ui/mfc/afxwin.h"
#include "ui/resources/resources.h"

namespace zhk::datetime {

namespace {

// The pages' templates and captions, under this module's handle, registered when the first page is
// made. A page made in this module's state shows them in whatever process hosts it.
void RegisterPageResources() {
  static bool done = false;
  if (done) return;
  done = true;
  HINSTANCE module = AfxGetResourceHandle();
  struct Page {
    UINT dialog;
    UINT caption;
    const char16_t* name;
  } pages[] = {{kDatePageDialog, kDatePageCaption, u"Date Edit Control"},
               {kTimePageDialog, kTimePageCaption, u"Time Edit Control"}};
  for (const Page& p : pages) {
    zhk::ui::RegisterDialogTemplate(
        module, DialogTemplate{int(p.dialog), u"", u"MS Sans Serif", 8, WS_CHILD, 0, 0, 250, 62,
                                {{kPageNameText, WC_STATIC, p.name, SS_LEFT | WS_VISIBLE, 11, 8, 228, 10}}});
    zhk::ui::RegisterString(module, p.caption, u"General");
  }
}

}  // namespace

CZHKDateEditPropPage::CZHKDateEditPropPage() : COlePropertyPage(kDatePageDialog, kDatePageCaption) {}

HRESULT CZHKDateEditPropPage::Create(IUnknown* outer, REFIID riid, void** object) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  RegisterPageResources();
  return zhk::ui::ole::CreatePropertyPage<CZHKDateEditPropPage>(outer, riid, object);
}

CZHKTimeEditPropPage::CZHKTimeEditPropPage() : COlePropertyPage(kTimePageDialog, kTimePageCaption) {}

HRESULT CZHKTimeEditPropPage::Create(IUnknown* outer, REFIID riid, void** object) {
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  RegisterPageResources();
  return zhk::ui::ole::CreatePropertyPage<CZHKTimeEditPropPage>(outer, riid, object);
}

}  // namespace zhk::datetime
