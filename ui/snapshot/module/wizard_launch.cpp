// The start of the batch job wizards program.
#include <unistd.h>

#include "base/strings.h"
#include "registry/store.h"
#include "sched/program_path.h"
#include "snapshot/module/component_data.h"
#include "win32/handles.h"
#include "win32/process.h"

namespace zhk::snapshot {
namespace {

// A field the program reads as one argument: no quote (the program's own command line would split
// there) and no control character.
bool PlainField(const WCHAR* text) {
  for (const WCHAR* p = text; p != nullptr && *p != 0; ++p) {
    if (*p == u'"' || *p < 0x20 || *p == 0x7F) return false;
  }
  return true;
}

}  // namespace

BOOL LaunchBatchWizard(const WCHAR* keyword, const WCHAR* node, const WCHAR* disk) {
  if (!PlainField(keyword) || !PlainField(node) || !PlainField(disk)) return FALSE;
  // The program is found in the node's program path only, and started by its absolute path with the
  // three fields as its arguments.
  std::string program;
  if (zhk::sched::ResolveProgram(u"zhkwiz.exe", zhk::sched::NodeProgramPath(zhk::registry::NodeStore()), geteuid(),
                                 &program) != ERROR_SUCCESS) {
    return FALSE;
  }
  auto text = [](const WCHAR* s) { return s != nullptr ? std::u16string(s) : std::u16string(); };
  PROCESS_INFORMATION info{};
  if (!zhk::win32::StartProcess(zhk::FromUtf8(program), {text(keyword), text(node), text(disk)},
                                zhk::win32::ProcessOptions{}, &info)) {
    return FALSE;
  }
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  return TRUE;
}

}  // namespace zhk::snapshot
