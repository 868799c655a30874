// Modules loaded at run time: LoadLibraryW, GetProcAddress and FreeLibrary.
//
// A module is named "NAME.dll" or "NAME.ocx" (the suffix compared without case); it is the shared library
// "libNAME.so" in the platform's module folder, whose file name is compared without case as well. The
// folder is the setting ZHK_MODULE_DIR, else the one that goes with the running program (below);
// nothing else is searched (not the current directory, not the loader's search path), and a name
// holding a path separator or ".." is never a module. A module loaded twice answers the same handle and is unloaded when every
// LoadLibraryW has met its FreeLibrary.
//
// Failures, in the thread's last error:
//   LoadLibraryW     ERROR_DLL_NOT_FOUND (1157) when no such module is in the folder or the name is not
//                    of the form above; ERROR_BAD_EXE_FORMAT (193) when the file is there but the loader
//                    refuses it; ERROR_ACCESS_DENIED when the file or a folder above it could be changed
//                    by a user other than root and this process's (base/trust.h; the reason goes to
//                    standard error): a module runs as the process's user, often root. The file loaded
//                    is the one checked.
//   GetProcAddress   ERROR_INVALID_HANDLE for a handle LoadLibraryW did not answer or that was freed;
//                    ERROR_PROC_NOT_FOUND (127) when the module has no such entry point
//   FreeLibrary      ERROR_INVALID_HANDLE as above
//
// LoadLibraryExW with LOAD_LIBRARY_AS_DATAFILE reads a module file without loading it, for its message
// table (base/message_resource.h), as an event viewer reads the texts of other programs' events: the
// file is a module name (in the module folder, as above), an absolute path to a file (a driver module,
// a program), or an absolute path whose last part is a module name ("/opt/zhk/qlapi.dll" is the module
// qlapi in /opt/zhk). The handle serves FormatMessage with FORMAT_MESSAGE_FROM_HMODULE (no texts when the
// file has none) and stays valid for the life of the process; FreeLibrary accepts it and keeps it. The
// file is read once in a process: a later load of it answers the same handle.
// ERROR_MOD_NOT_FOUND when no regular file is there, ERROR_BAD_EXE_FORMAT when it is not a 64-bit ELF
// file or its message table is malformed, ERROR_INVALID_PARAMETER for another flag or a file handle.
// Flags 0 is LoadLibraryW.
#pragma once

#include <string>
#include <string_view>

#include "base/types.h"
#include "win32/message.h"

using FARPROC = void (*)();

constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;

HMODULE LoadLibraryW(const WCHAR* file_name);
HMODULE LoadLibraryExW(const WCHAR* file_name, HANDLE file, DWORD flags);
FARPROC GetProcAddress(HMODULE module, const char* proc_name);
BOOL FreeLibrary(HMODULE module);

// The system folder: the module folder (below), which holds the platform's system programs (the disk
// checkers chkntfs and chkdsk) beside its modules. Answers the length without the terminator, or,
// when `size` characters cannot hold it with its terminator, the room needed (nothing is written).
DWORD GetSystemDirectoryW(WCHAR* buffer, DWORD size);

namespace zhk::win32 {

inline constexpr const char* kDefaultModuleDir = "/usr/lib/zhk";

// Loads the module file at an absolute path, as an installer or a registration tool names the modules it
// registers (their handles work with GetProcAddress and FreeLibrary). ERROR_BAD_PATHNAME for a path that
// is not absolute, ERROR_MOD_NOT_FOUND when no regular file is there, ERROR_ACCESS_DENIED as for
// LoadLibraryW, ERROR_BAD_EXE_FORMAT when the loader refuses it.
HMODULE LoadModuleFile(const std::string& path);

// The module folder: ZHK_MODULE_DIR, else ModuleDirectoryFor the running program (/proc/self/exe).
std::string ModuleDirectory();

// The module folder that goes with the program at `program` (an absolute path), so that a program
// finds the suite's modules wherever the build or the installation put them with nothing set: the
// installed layout PREFIX/bin/PROGRAM with the modules in PREFIX/lib/zhk, when that folder exists;
// else the build tree the program lies in (the nearest folder above it holding CMakeCache.txt and a
// folder "modules"), its "modules"; else kDefaultModuleDir.
std::string ModuleDirectoryFor(const std::string& program);

// The file of module `name` in `directory` ("" when there is none): the entry whose name equals
// "lib" + NAME + ".so" without case, for a name "NAME.dll" or "NAME.ocx" whose NAME has 1 to 64 letters, digits,
// '_', '-' or '.' and does not begin with '.'.
std::string FindModuleFile(const std::string& directory, std::u16string_view name);

}  // namespace zhk::win32
