// Every dialog template of the network-disk console (its pages, wizard pages and dialogs, the
// "IP Subnets" page and the shared error dialogs) made as a dialog: each static's, button's and check
// box's text fits its control in the dialog's font. A program of its own, so that the process holds
// the console's templates and no test's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netdisk/add_snapin_page.h"
#include "netdisk/client_editor.h"
#include "netdisk/disk_pages.h"
#include "netdisk/errors.h"
#include "netdisk/resources.h"
#include "netdisk/security_page.h"
#include "netdisk/subnet_console.h"
#include "netdisk/subnet_page.h"
#include "netdisk/wizards/wizard_page.h"
#include "ui/mfc/afxwin.h"
#include "ui/testing/driver.h"
#include "ui/testing/layout.h"

namespace zhk::netdisk {
namespace {

TEST(DialogTextsTest, EveryTemplatesTextsFit) {
  zhk::ui::testing::StartTestApplication();
  RegisterConsoleResources();
  RegisterSharedDialogs();
  RegisterSelectComputerTemplate();
  RegisterDiskPageTemplates();
  RegisterSecurityPageTemplate();
  RegisterClientEditorResources();
  RegisterWizardResources();
  RegisterSubnetPageTemplates(AfxGetResourceHandle(), IDD_EDIT_SUBNET);
  EXPECT_EQ(zhk::ui::testing::TemplateTextProblems(AfxGetResourceHandle(), "netdisk_template"),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace zhk::netdisk
