// Object manager: reference-counted kernel objects and the object name space.
//
// The name space is a tree of directories rooted at "\". Names compare without case
// (zhk::FoldCase) and keep the spelling they were created with. A symbolic link names another path;
// lookups follow it wherever it appears ("\DosDevices" is itself a link to "\??", so
// "\DosDevices\QUILLET" and "\??\QUILLET" are the same link). At start the kernel creates "\",
// "\Device", "\Driver", "\??", "\DosDevices" and "\ObjectTypes".
//
// Lifetime. Every object has a pointer count; ObReferenceObject / ObDereferenceObject move it, and
// the object is destroyed when it reaches 0. A name holds one reference on its object (and one on
// the directory that holds it). A named object that is not permanent loses its name when its last
// handle closes; a permanent one keeps it until ObMakeTemporaryObject (or the call that deletes it,
// such as IoDeleteDevice or IoDeleteSymbolicLink).
//
// Locking: one internal lock guards the name space. ObReferenceObject and ObDereferenceObject may
// be called at or below DISPATCH_LEVEL; everything that creates, names or looks up objects needs
// PASSIVE_LEVEL.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/ntstatus.h"
#include "base/types.h"
#include "kernel/ex.h"
#include "kernel/ke.h"

// ---- Access rights ------------------------------------------------------------------------------
// Recorded and not enforced: kernel callers have every right. The common rights (GENERIC_*,
// SYNCHRONIZE, ...) are in base/types.h.

constexpr ACCESS_MASK DIRECTORY_QUERY = 0x0001;
constexpr ACCESS_MASK DIRECTORY_TRAVERSE = 0x0002;
constexpr ACCESS_MASK DIRECTORY_CREATE_OBJECT = 0x0004;
constexpr ACCESS_MASK DIRECTORY_CREATE_SUBDIRECTORY = 0x0008;
constexpr ACCESS_MASK DIRECTORY_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | 0xF;
constexpr ACCESS_MASK SYMBOLIC_LINK_QUERY = 0x0001;
constexpr ACCESS_MASK SYMBOLIC_LINK_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | 0x1;

// ---- Object types
// ---------------------------------------------------------------------------------
// ObReferenceObjectByHandle checks the kind of object against one of these (nullptr: any kind).

struct OBJECT_TYPE;
using POBJECT_TYPE = OBJECT_TYPE*;
extern POBJECT_TYPE IoFileObjectType;
extern POBJECT_TYPE IoDeviceObjectType;
extern POBJECT_TYPE IoDriverObjectType;
extern POBJECT_TYPE ObDirectoryObjectType;
extern POBJECT_TYPE ObSymbolicLinkObjectType;
extern POBJECT_TYPE PsThreadType;  // the objects behind PsCreateSystemThread's handles

struct OBJECT_HANDLE_INFORMATION {
  ULONG HandleAttributes;
  ACCESS_MASK GrantedAccess;
};
using POBJECT_HANDLE_INFORMATION = OBJECT_HANDLE_INFORMATION*;

// Adds a reference to an object of the object manager (device, driver, file, directory, link) or to
// an object that a handle lookup handed out (a thread). Referencing anything else is a bug check.
void ObReferenceObject(PVOID object);
// Drops a reference; the object is destroyed when the last one goes (a file object's device then
// receives IRP_MJ_CLEANUP and IRP_MJ_CLOSE).
void ObDereferenceObject(PVOID object);
// Gives the object behind a handle with one reference added: STATUS_INVALID_HANDLE for a handle
// that is not open, STATUS_OBJECT_TYPE_MISMATCH when it is not of `object_type`.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desired_access,
                                   POBJECT_TYPE object_type, KPROCESSOR_MODE access_mode,
                                   PVOID* object, POBJECT_HANDLE_INFORMATION handle_information);
// Adds a reference when `object` is of `object_type`; else STATUS_OBJECT_TYPE_MISMATCH.
NTSTATUS ObReferenceObjectByPointer(PVOID object, ACCESS_MASK desired_access,
                                    POBJECT_TYPE object_type, KPROCESSOR_MODE access_mode);
// Makes a permanent object temporary: it loses its name once no handle is open on it.
void ObMakeTemporaryObject(PVOID object);

// Directories and links by handle. The object's name comes from object_attributes->ObjectName
// (absolute, or relative to RootDirectory, a directory handle). OBJ_PERMANENT keeps the name after
// the handle closes; OBJ_OPENIF opens an existing directory of that name and answers
// STATUS_OBJECT_NAME_EXISTS. An existing name otherwise answers STATUS_OBJECT_NAME_COLLISION.
NTSTATUS ZwCreateDirectoryObject(PHANDLE directory_handle, ACCESS_MASK desired_access,
                                 POBJECT_ATTRIBUTES object_attributes);
NTSTATUS ZwOpenDirectoryObject(PHANDLE directory_handle, ACCESS_MASK desired_access,
                               POBJECT_ATTRIBUTES object_attributes);
NTSTATUS ZwCreateSymbolicLinkObject(PHANDLE link_handle, ACCESS_MASK desired_access,
                                    POBJECT_ATTRIBUTES object_attributes, PUNICODE_STRING target);
NTSTATUS ZwOpenSymbolicLinkObject(PHANDLE link_handle, ACCESS_MASK desired_access,
                                  POBJECT_ATTRIBUTES object_attributes);
// Copies the link's target into `target` (up to its MaximumLength; STATUS_BUFFER_TOO_SMALL when it
// does not fit) and its length in bytes into *returned_length when given.
NTSTATUS ZwQuerySymbolicLinkObject(HANDLE link_handle, PUNICODE_STRING target,
                                   PULONG returned_length);
// Makes the object behind the handle temporary (ObMakeTemporaryObject).
NTSTATUS ZwMakeTemporaryObject(HANDLE handle);

namespace zhk::kernel {

enum class ObjectKind : UCHAR { Directory, SymbolicLink, Device, Driver, File, Other };

// Creates an object of `body_size` zero-filled bytes in nonpaged pool under `tag`, with one
// reference. `destroy` runs when the last reference goes and must release the memory with
// ObFreeObjectBody (it may do so later, after I/O that it starts). `release` (optional) runs
// instead when a kernel shutdown frees an object that is still referenced: it frees what the body
// owns outside the pool, sends no I/O and does not free the body. PASSIVE_LEVEL or
// DISPATCH_LEVEL; nullptr when pool is short.
PVOID ObCreateObject(ObjectKind kind, SIZE_T body_size, ULONG tag, void (*destroy)(PVOID body),
                     void (*release)(PVOID body) = nullptr);
void ObFreeObjectBody(PVOID body);
// The kind of an object of the object manager (bug check for anything else).
ObjectKind ObKindOf(PVOID object);
bool ObIsObject(PVOID object);
LONG ObPointerCount(PVOID object);

// A new handle on `object` (of the object manager) that takes over one reference of the caller's;
// ZwClose drops it.
HANDLE ObInsertHandle(PVOID object);

// Gives `object` the name `path` (absolute; the directories on the way must exist).
// STATUS_OBJECT_NAME_COLLISION when the name exists, STATUS_OBJECT_PATH_NOT_FOUND when a directory
// on the way is missing, STATUS_OBJECT_NAME_INVALID for an empty component.
NTSTATUS ObInsertObjectName(PVOID object, std::u16string_view path, bool permanent);
// Takes the name away (nothing when it has none).
void ObRemoveObjectName(PVOID object);
// The full name ("\Device\QLDRIVER"), "" for an unnamed object.
std::u16string ObObjectName(PVOID object);

// Looks a path up, following symbolic links (the last component too when `follow_final_link`),
// and answers the object with one reference added. When the walk reaches a device before the path
// ends, the rest of the path (from its backslash) goes to *remaining when given; without
// `remaining` that answers STATUS_OBJECT_PATH_NOT_FOUND. Errors: STATUS_OBJECT_PATH_SYNTAX_BAD (not
// absolute), STATUS_OBJECT_NAME_INVALID, STATUS_OBJECT_PATH_NOT_FOUND (a directory on the way is
// missing), STATUS_OBJECT_NAME_NOT_FOUND (the last component is missing).
NTSTATUS ObLookupObject(std::u16string_view path, bool follow_final_link, PVOID* object,
                        std::u16string* remaining = nullptr);

// ---- Enumeration for tools ----
struct NameSpaceEntry {
  std::u16string name;         // the entry's own name, as spelt when created
  std::u16string type;         // "Directory", "SymbolicLink", "Device", "Driver", "File", "Object"
  std::u16string link_target;  // for a symbolic link
};
// The entries of a directory (links on the way are followed), in the order of their folded names.
NTSTATUS QueryNameSpaceDirectory(std::u16string_view path, std::vector<NameSpaceEntry>* entries);
// The target of the symbolic link at `path` (the last component is not followed).
NTSTATUS QuerySymbolicLink(std::u16string_view path, std::u16string* target);
// Every name in the tree, one line each: the full path, then " -> target" for links, and the type.
std::vector<std::u16string> DumpNameSpace();

// Lifecycle, called by KernelStartup / KernelShutdown.
void ObInitialize();
// Takes every name away and frees every object that is still referenced (without running its
// I/O); answers the number of objects that had to be freed that way.
ULONG ObShutdown();

}  // namespace zhk::kernel
