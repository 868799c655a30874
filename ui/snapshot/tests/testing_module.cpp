// What the test build of the module adds: recording makers for the wizards (each logs its call and adds
// no page; the schedules page is the real one, over the ShotSched double), and the entry points
// through which a test in the same process reads that log and the module's ShotSched double.
#include <string>

#include "base/strings.h"
#include "com/server.h"
#include "shotsched/testing/shotsched_double.h"
#include "snapshot/module/component_data.h"
#include "ui/activex/container.h"

namespace {

std::string g_log;

template <int Kind>
HRESULT Record(zhk::snapshot::CComponentData* data, MMC_COOKIE cookie, IPropertySheetCallback*, LONG_PTR) {
  static const char* const kKinds[] = {"new pool wizard", "new virtual disk wizard", "new snapshot wizard"};
  const zhk::snapshot::CQlNode* node = data->FindNodeByCookie(cookie);
  g_log += std::string(kKinds[Kind]) + " " + (node != nullptr ? zhk::ToUtf8(node->Name()) : "?") + "\n";
  return S_OK;
}

const bool g_installed = [] {
  zhk::snapshot::InstallPageMakers({&Record<0>, &Record<1>, &Record<2>, nullptr});
  return true;
}();

}  // namespace

ZHK_COM_EXPORT const char* SnapshotTestingMakerLog() { return g_log.c_str(); }
ZHK_COM_EXPORT zhk::shotsched::testing::ScheduleDouble* SnapshotTestingSchedules() {
  return &zhk::shotsched::testing::TheScheduleDouble();
}
ZHK_COM_EXPORT void SnapshotTestingResetCaches() { zhk::snapshot::ResetProcessCachesForTests(); }
// The control hosted in a site window that this module's dialogs made (the container is the module's).
ZHK_COM_EXPORT IUnknown* SnapshotTestingControlOf(HWND site) { return zhk::ui::ole::ControlOf(site); }
