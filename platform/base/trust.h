// Whether a file or folder that a privileged program acts on can be trusted: nobody but its owner
// may be able to change it, and its owner must be root or the user the program runs as. A node's
// root, registry and run/ folder and the driver modules its kernel host loads are checked this way;
// a user who can rewrite any of them could make the node's programs do anything as their user.
#pragma once

#include <string>

namespace zhk {

// "" when `path` (not followed when it is a symbolic link) is owned by root or by this process's
// effective user and is writable by nobody else (no group or other write permission); otherwise a
// message that names the path, what is wrong and the fix. `what` names the path in the message
// ("the node root", "the driver module").
std::string UntrustedPath(const std::string& path, const std::string& what);

// UntrustedPath of a file, and of the folder that holds it (a folder others can write lets them
// replace the file; one with the sticky bit does not).
std::string UntrustedFile(const std::string& path, const std::string& what);

}  // namespace zhk
