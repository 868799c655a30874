// The node's program path and the resolver of bare program names in it.
//
// The path is the REG_EXPAND_SZ (or REG_SZ) value "Path" under HKEY_LOCAL_MACHINE
// "SYSTEM\CurrentControlSet\Control\Session Manager\Environment": directories separated by ';',
// %NAME% replaced by the environment variable NAME when it is set. `zhk-node create --program-dir`
// writes it. A program the node starts by name (a scheduled job's command) is looked up only there,
// never in the caller's PATH nor relative to any directory.
//
// A directory is used only when it is absolute, belongs to root or to the trusted user (the user the
// service runs as), and no one else may write it; any other is ignored. A program found there must be
// a regular executable file with the same owner rule, not writable by others.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"
#include "registry/store.h"

namespace zhk::sched {

inline constexpr const char16_t* kEnvironmentKey =
    u"MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

// A bare program name: letters, digits, '.', '-', '_' only, not "." or "..", at most 255 characters.
bool ValidProgramName(std::u16string_view name);

// The directories of the node's program path, in order (empty when the value is missing).
std::vector<std::string> NodeProgramPath(registry::Store* store);
// Writes `dirs` as the node's program path.
DWORD SetNodeProgramPath(registry::Store* store, const std::vector<std::string>& dirs);

// Resolves a bare program name: letters, digits, '.', '-', '_'; a trailing ".EXE" (any case) is
// dropped and the name is compared without case with the files of each usable directory in turn.
// ERROR_SUCCESS with the absolute path in *path; ERROR_INVALID_PARAMETER for a name that is not bare;
// ERROR_FILE_NOT_FOUND when no usable directory holds it; ERROR_ACCESS_DENIED when the file found may
// be changed by others or is not executable.
DWORD ResolveProgram(std::u16string_view name, const std::vector<std::string>& dirs, uid_t trusted_uid,
                     std::string* path);

// True when `dir` is a directory the resolver uses (see above).
bool TrustedDirectory(const std::string& dir, uid_t trusted_uid);

}  // namespace zhk::sched
