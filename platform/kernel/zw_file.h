// Files of the system root from kernel mode: ZwCreateFile on "\SystemRoot\..." names, then
// ZwReadFile, ZwWriteFile, ZwQueryInformationFile and ZwSetInformationFile on the handle it answers.
//
// "\SystemRoot" is a folder of the host (KernelOptions::system_root; the kernel host gives it the
// node's "system" folder). The rest of the name is a path below it whose components are neither
// empty, "." nor ".."; no component may be a symbolic link, so a name never leaves the folder.
// Names compare with case, as the host's files do. Folders on the way are not created, and only
// files open (a folder answers STATUS_ACCESS_DENIED). Any other name goes to a device (kernel/io.h).
//
// Every I/O is synchronous: the call returns when the transfer is done. With
// FILE_NO_INTERMEDIATE_BUFFERING offsets and lengths must be whole 512-byte sectors, and a write has
// reached the host's disk when it returns (as with FILE_WRITE_THROUGH). Every routine here must be
// called at PASSIVE_LEVEL; a call at a raised IRQL is a bug check. Handles are kernel handles
// (kernel/handles.h): ZwClose closes them.
#pragma once

#include <cstddef>
#include <string>

#include "base/ntstatus.h"
#include "base/types.h"
#include "kernel/io.h"

// Create dispositions beyond kernel/io.h's FILE_OPEN, FILE_CREATE and FILE_OPEN_IF.
constexpr ULONG FILE_OVERWRITE = 4;
constexpr ULONG FILE_OVERWRITE_IF = 5;

// Create options.
constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
constexpr ULONG FILE_WRITE_THROUGH = 0x00000002;
constexpr ULONG FILE_SEQUENTIAL_ONLY = 0x00000004;
constexpr ULONG FILE_NO_INTERMEDIATE_BUFFERING = 0x00000008;
constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;
constexpr ULONG FILE_RANDOM_ACCESS = 0x00000800;

// IO_STATUS_BLOCK::Information of a successful create (FILE_OPENED is in kernel/io.h).
constexpr ULONG_PTR FILE_SUPERSEDED = 0;
constexpr ULONG_PTR FILE_CREATED = 2;
constexpr ULONG_PTR FILE_OVERWRITTEN = 3;

enum FILE_INFORMATION_CLASS {
  FileStandardInformation = 5,
  FilePositionInformation = 14,
  FileEndOfFileInformation = 20,
};

struct FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
};
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24 && offsetof(FILE_STANDARD_INFORMATION, Directory) == 21);
using PFILE_STANDARD_INFORMATION = FILE_STANDARD_INFORMATION*;

struct FILE_POSITION_INFORMATION {
  LARGE_INTEGER CurrentByteOffset;
};
static_assert(sizeof(FILE_POSITION_INFORMATION) == 8);

struct FILE_END_OF_FILE_INFORMATION {
  LARGE_INTEGER EndOfFile;
};
static_assert(sizeof(FILE_END_OF_FILE_INFORMATION) == 8);

// Reads `length` bytes at `byte_offset` (the handle's position when nullptr; the position then
// moves on). io_status->Information holds the bytes read, fewer at the end of the file;
// STATUS_END_OF_FILE when the offset is at or past the end. Event, APC and key must be absent.
NTSTATUS ZwReadFile(HANDLE file, HANDLE event, PVOID apc_routine, PVOID apc_context, PIO_STATUS_BLOCK io_status,
                    PVOID buffer, ULONG length, PLARGE_INTEGER byte_offset, PULONG key);
// Writes `length` bytes at `byte_offset` (as ZwReadFile); the file grows as needed.
NTSTATUS ZwWriteFile(HANDLE file, HANDLE event, PVOID apc_routine, PVOID apc_context, PIO_STATUS_BLOCK io_status,
                     PVOID buffer, ULONG length, PLARGE_INTEGER byte_offset, PULONG key);
// FileStandardInformation and FilePositionInformation; STATUS_INFO_LENGTH_MISMATCH when the record
// does not fit, STATUS_INVALID_INFO_CLASS for another class.
NTSTATUS ZwQueryInformationFile(HANDLE file, PIO_STATUS_BLOCK io_status, PVOID information, ULONG length,
                                FILE_INFORMATION_CLASS information_class);
// FileEndOfFileInformation (the file is cut or extended with zeros; needs write access) and
// FilePositionInformation.
NTSTATUS ZwSetInformationFile(HANDLE file, PIO_STATUS_BLOCK io_status, PVOID information, ULONG length,
                              FILE_INFORMATION_CLASS information_class);

namespace zhk::kernel::internal {

// True when `name` is below "\SystemRoot\" (compared without case, as object names are).
bool IsSystemRootName(PCUNICODE_STRING name);
// ZwCreateFile's work for such a name; `system_root` is the host folder.
NTSTATUS CreateSystemRootFile(const std::string& system_root, PHANDLE handle, ACCESS_MASK access,
                              PCUNICODE_STRING name, PIO_STATUS_BLOCK io_status, ULONG disposition,
                              ULONG options);

}  // namespace zhk::kernel::internal
