// Whether a file or folder that a privileged program acts on can be trusted: nobody but its owner
// may be able to change it or any folder above it, and every owner must be root or the user the
// program runs as (the node's administrator). A node's root, registry and run/ folder, the driver
// modules its kernel host loads, the programs its supervisor starts and the modules and sockets of its
// SNMP host are checked this way; a user who can rewrite any of them, or rename a folder on the way to
// them, could make the node's programs do anything as their user.
//
// The rules, for the path itself and for every folder from / down to it:
//   - owned by root or by this process's effective user;
//   - not writable by its group or by others, except a folder with the sticky bit (/tmp), whose
//     entries only their owners may rename or remove;
//   - a symbolic link is followed (it cannot change while its folder is trusted), and what it names is
//     judged by the same rules, with every folder above it.
// A path holding ".." is refused.
#pragma once

#include <string>

namespace zhk {

// "" when `path` and every folder above it keep the rules; otherwise a message that names the path
// or folder at fault, what is wrong and the fix. `what` names the path in the message ("the node
// root", "the driver module").
std::string UntrustedPath(const std::string& path, const std::string& what);

// UntrustedPath of the deepest folder of `path` that exists (`path` itself when it does), for a path
// about to be made: "" when nobody else could change what it will name.
std::string UntrustedPlace(const std::string& path, const std::string& what);

// Opens `path` (O_PATH, close-on-exec) after checking it as UntrustedPath does, each folder looked at
// through the descriptor of the one above it and the path through the descriptor answered, so that
// what was checked is what is opened whatever is renamed meanwhile. The descriptor, or -1 and *why
// with errno: EACCES when a rule is broken, else the error of the lookup (ENOENT, ENOTDIR, ...).
int OpenTrustedPath(const std::string& path, const std::string& what, std::string* why);

// Shared libraries loaded from the file OpenTrustedPath opened, through /proc/self/fd/N, so that the
// loader reads that very file, never one put in its place. The loader knows a module by that name as
// well as by its file: the descriptor of a module file stays open while the file is loaded (one per
// file, shared by its loads), so that the number never names another file meanwhile.
enum class ModuleLoad {
  kLoaded,
  kMissing,      // no such file (or a folder on the way is missing)
  kUntrusted,    // the path or a folder above it breaks the rules, or it is no regular file
  kNotLoadable,  // the loader refused the file (dlerror's text in *why)
};

// Loads the regular file `path` with dlopen's `dl_flags` into *handle; *why says why not.
ModuleLoad LoadTrustedModule(const std::string& path, const std::string& what, int dl_flags, void** handle,
                             std::string* why);

// dlclose of a handle LoadTrustedModule answered; the descriptors of files no longer loaded close.
void UnloadTrustedModule(void* handle);

}  // namespace zhk
