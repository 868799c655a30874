// Starting a program whose output goes to a capped log: an absolute path and an argument vector,
// never a shell. The program writes into a pipe whose other end a thread of the caller copies into
// the log, so the log's size stays capped however much the program writes: a full log moves to
// <log>.1 (replacing the one there) and a new one begins, so one log never exceeds twice the cap.
// Standard input is /dev/null; the environment is the caller's, with `environment`'s entries; it runs
// as the caller, or as `user` when given (win32/process.h). The program starts from the file checked,
// and only when it and every folder above it are owned by root or the caller's user and writable by
// nobody else: otherwise ERROR_ACCESS_DENIED, with the reason on standard error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/types.h"
#include "sched/scheduler.h"
#include "win32/process.h"

namespace zhk::sched {

// ERROR_SUCCESS with *run, or the Win32 error of the failed start (win32/process.h).
DWORD StartLoggedProgram(const std::string& program, const std::vector<std::u16string>& args,
                         const std::string& directory, const std::string& log, uint64_t max_log_bytes,
                         std::unique_ptr<Run>* run, const std::optional<win32::ProcessUser>& user = std::nullopt,
                         const std::vector<std::u16string>& environment = {});

// The ids of the logs in `folder` named <prefix><id>.log or <prefix><id>.log.1 (a capped log's moved
// part), ascending, each once.
std::vector<int64_t> LogIds(const std::string& folder, const std::string& prefix);
// Removes <prefix><id>.log and <prefix><id>.log.1 from `folder`.
void RemoveLog(const std::string& folder, const std::string& prefix, int64_t id);

}  // namespace zhk::sched
