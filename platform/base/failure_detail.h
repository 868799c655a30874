// Words on why a call failed, beyond its code: the last failed remote call of this thread says what
// stopped it ("node ALPHA: ssh ended before reaching the node's end point; ssh: Permission denied
// (publickey)."), so that a tool can tell its user more than the code's text. One record per thread,
// shared by every module of the process.
#pragma once

#include <string>

namespace zhk {

// Records `text` as this thread's detail (NULL or "" forgets it). Never throws: a detail that cannot be
// kept is forgotten.
void SetFailureDetail(const char* text) noexcept;
// This thread's detail, "" when none was recorded since the last call began.
std::string FailureDetail();

}  // namespace zhk
