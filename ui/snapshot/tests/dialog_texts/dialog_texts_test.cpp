// Every dialog template of the snapshot console (its pages, wizard pages, dialogs and the error dialog)
// made as a dialog: each static's, button's and check box's text fits its control in the dialog's font.
// A program of its own, so that the process holds the console's templates and no test's.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "snapshot/error_dlg.h"
#include "snapshot/pages/pages.h"
#include "snapshot/schedules/schedule_page.h"
#include "snapshot/tests/fixture.h"
#include "snapshot/view/map_drive_dlg.h"
#include "snapshot/wizards/wizards.h"
#include "ui/mfc/afxwin.h"
#include "ui/testing/layout.h"

namespace zhk::snapshot {
namespace {

class DialogTextsTest : public testing::ConsoleFixture {};

TEST_F(DialogTextsTest, EveryTemplatesTextsFit) {
  // The schedule dialog holds the time control, made through COM.
  char resolved[PATH_MAX];
  ASSERT_EQ(zhk::com::RegisterServerModule(realpath(ZHK_DATETIME_MODULE, resolved) ? resolved : ZHK_DATETIME_MODULE),
            S_OK);
  RegisterConsoleResources();
  RegisterPageTemplates();
  RegisterWizardResources();
  RegisterMapDriveTemplate();
  RegisterScheduleResources();
  EXPECT_EQ(zhk::ui::testing::TemplateTextProblems(AfxGetResourceHandle(), "snapshot_template"),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace zhk::snapshot
