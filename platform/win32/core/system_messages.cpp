// The system's message texts: one for each Win32 error code of base/winerror.h (what FormatMessage
// answers with FORMAT_MESSAGE_FROM_SYSTEM) and one for each NT status value of base/ntstatus.h that
// reaches user mode (the message table of the module "ntdll.dll").
#include "win32/message.h"

#include <mutex>

#include "base/strings.h"
#include "win32/errors.h"

namespace {

// One row of either table. The rows are constexpr and point at string literals, so they need no
// set-up at run time and the pointers handed out stay valid for the life of the program. The
// initialisers are positional: code, name, text. To add a message it is enough to add a row,
// because the functions below walk the whole table and keep no count or index of their own.
struct SystemMessage {
  // Unsigned, so status values with the top bit set are cast with ULONG in their rows. A negative
  // constant in a braced initialiser would be a narrowing conversion, which the compiler must
  // reject. STATUS_UNSUCCESSFUL, for example, is held as 0xC0000001.
  DWORD code;
  // The symbolic spelling of the code, which Win32ErrorName hands out. It is a separate literal
  // that the compiler does not compare with the code beside it, so a change to one must be made to
  // the other by hand. The status rows hold null here, because no function looks up a name in that
  // table.
  const char* name;
  // UTF-16 text, kept with its closing CR LF. Some status texts also have a caption in braces on a
  // line of its own, so they contain a line break in the middle. Inserts such as %1 and %2 in the
  // text of ERROR_MR_MID_NOT_FOUND are stored as they are, and the lookups here do not fill them
  // in.
  const char16_t* text;
};

// Texts end with CR LF, as the platform's message tables store them.
constexpr SystemMessage kWin32Messages[] = {
    {ERROR_SUCCESS, "ERROR_SUCCESS", u"The operation completed successfully.\r\n"},
    {ERROR_INVALID_FUNCTION, "ERROR_INVALID_FUNCTION", u"Incorrect function.\r\n"},
    {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND", u"The system cannot find the file specified.\r\n"},
    {ERROR_PATH_NOT_FOUND, "ERROR_PATH_NOT_FOUND", u"The system cannot find the path specified.\r\n"},
    {ERROR_TOO_MANY_OPEN_FILES, "ERROR_TOO_MANY_OPEN_FILES", u"The system cannot open the file.\r\n"},
    {ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED", u"Access is denied.\r\n"},
    {ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE", u"The handle is invalid.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY",
     u"Not enough storage is available to process this command.\r\n"},
    {ERROR_INVALID_DATA, "ERROR_INVALID_DATA", u"The data is invalid.\r\n"},
    {ERROR_OUTOFMEMORY, "ERROR_OUTOFMEMORY",
     u"Not enough storage is available to complete this operation.\r\n"},
    {ERROR_INVALID_DRIVE, "ERROR_INVALID_DRIVE", u"The system cannot find the drive specified.\r\n"},
    {ERROR_WRITE_PROTECT, "ERROR_WRITE_PROTECT", u"The media is write protected.\r\n"},
    {ERROR_NOT_READY, "ERROR_NOT_READY", u"The device is not ready.\r\n"},
    {ERROR_BAD_COMMAND, "ERROR_BAD_COMMAND", u"The device does not recognize the command.\r\n"},
    {ERROR_CRC, "ERROR_CRC", u"Data error (cyclic redundancy check).\r\n"},
    {ERROR_BAD_LENGTH, "ERROR_BAD_LENGTH",
     u"The program issued a command but the command length is incorrect.\r\n"},
    {ERROR_SECTOR_NOT_FOUND, "ERROR_SECTOR_NOT_FOUND",
     u"The drive cannot find the sector requested.\r\n"},
    {ERROR_WRITE_FAULT, "ERROR_WRITE_FAULT", u"The system cannot write to the specified device.\r\n"},
    {ERROR_READ_FAULT, "ERROR_READ_FAULT", u"The system cannot read from the specified device.\r\n"},
    {ERROR_GEN_FAILURE, "ERROR_GEN_FAILURE",
     u"A device attached to the system is not functioning.\r\n"},
    {ERROR_SHARING_VIOLATION, "ERROR_SHARING_VIOLATION",
     u"The process cannot access the file because it is being used by another process.\r\n"},
    {ERROR_LOCK_VIOLATION, "ERROR_LOCK_VIOLATION",
     u"The process cannot access the file because another process has locked a portion of the "
     u"file.\r\n"},
    {ERROR_WRONG_DISK, "ERROR_WRONG_DISK", u"The wrong diskette is in the drive.\r\n"},
    {ERROR_HANDLE_EOF, "ERROR_HANDLE_EOF", u"Reached the end of the file.\r\n"},
    {ERROR_NOT_SUPPORTED, "ERROR_NOT_SUPPORTED", u"The request is not supported.\r\n"},
    {ERROR_BAD_NETPATH, "ERROR_BAD_NETPATH", u"The network path was not found.\r\n"},
    {ERROR_NETWORK_BUSY, "ERROR_NETWORK_BUSY", u"The network is busy.\r\n"},
    {ERROR_DEV_NOT_EXIST, "ERROR_DEV_NOT_EXIST",
     u"The specified network resource or device is no longer available.\r\n"},
    {ERROR_UNEXP_NET_ERR, "ERROR_UNEXP_NET_ERR", u"An unexpected network error occurred.\r\n"},
    {ERROR_BAD_REM_ADAP, "ERROR_BAD_REM_ADAP", u"The remote adapter is not compatible.\r\n"},
    {ERROR_NETNAME_DELETED, "ERROR_NETNAME_DELETED",
     u"The specified network name is no longer available.\r\n"},
    {ERROR_BAD_NET_NAME, "ERROR_BAD_NET_NAME", u"The network name cannot be found.\r\n"},
    {ERROR_FILE_EXISTS, "ERROR_FILE_EXISTS", u"The file exists.\r\n"},
    {ERROR_INVALID_PASSWORD, "ERROR_INVALID_PASSWORD", u"The specified network password is not correct.\r\n"},
    {ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER", u"The parameter is incorrect.\r\n"},
    {ERROR_BROKEN_PIPE, "ERROR_BROKEN_PIPE", u"The pipe has been ended.\r\n"},
    {ERROR_OPEN_FAILED, "ERROR_OPEN_FAILED",
     u"The system cannot open the device or file specified.\r\n"},
    {ERROR_NOT_LOCKED, "ERROR_NOT_LOCKED",
     u"The segment is already unlocked.\r\n"},
    {ERROR_BUFFER_OVERFLOW, "ERROR_BUFFER_OVERFLOW", u"The file name is too long.\r\n"},
    {ERROR_DISK_FULL, "ERROR_DISK_FULL", u"There is not enough space on the disk.\r\n"},
    {ERROR_CALL_NOT_IMPLEMENTED, "ERROR_CALL_NOT_IMPLEMENTED",
     u"This function is not supported on this system.\r\n"},
    {ERROR_SEM_TIMEOUT, "ERROR_SEM_TIMEOUT", u"The semaphore timeout period has expired.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, "ERROR_INSUFFICIENT_BUFFER",
     u"The data area passed to a system call is too small.\r\n"},
    {ERROR_INVALID_NAME, "ERROR_INVALID_NAME",
     u"The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {ERROR_INVALID_LEVEL, "ERROR_INVALID_LEVEL", u"The system call level is not correct.\r\n"},
    {ERROR_MOD_NOT_FOUND, "ERROR_MOD_NOT_FOUND", u"The specified module could not be found.\r\n"},
    {ERROR_DIR_NOT_EMPTY, "ERROR_DIR_NOT_EMPTY", u"The directory is not empty.\r\n"},
    {ERROR_BAD_PATHNAME, "ERROR_BAD_PATHNAME", u"The specified path is invalid.\r\n"},
    {ERROR_BUSY, "ERROR_BUSY", u"The requested resource is in use.\r\n"},
    {ERROR_ALREADY_EXISTS, "ERROR_ALREADY_EXISTS",
     u"Cannot create a file when that file already exists.\r\n"},
    {ERROR_BAD_EXE_FORMAT, "ERROR_BAD_EXE_FORMAT", u"The program is not a valid application.\r\n"},
    {ERROR_ENVVAR_NOT_FOUND, "ERROR_ENVVAR_NOT_FOUND",
     u"The system could not find the environment option that was entered.\r\n"},
    {ERROR_BAD_PIPE, "ERROR_BAD_PIPE", u"The pipe state is invalid.\r\n"},
    {ERROR_PIPE_BUSY, "ERROR_PIPE_BUSY", u"All pipe instances are busy.\r\n"},
    {ERROR_NO_DATA, "ERROR_NO_DATA", u"The pipe is being closed.\r\n"},
    {ERROR_PIPE_NOT_CONNECTED, "ERROR_PIPE_NOT_CONNECTED",
     u"No process is on the other end of the pipe.\r\n"},
    {ERROR_MORE_DATA, "ERROR_MORE_DATA", u"More data is available.\r\n"},
    {WAIT_TIMEOUT, "WAIT_TIMEOUT", u"The wait operation timed out.\r\n"},
    {ERROR_NO_MORE_ITEMS, "ERROR_NO_MORE_ITEMS", u"No more data is available.\r\n"},
    {ERROR_MR_MID_NOT_FOUND, "ERROR_MR_MID_NOT_FOUND",
     u"The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
    {ERROR_INVALID_ADDRESS, "ERROR_INVALID_ADDRESS", u"Attempt to access invalid address.\r\n"},
    {ERROR_OPERATION_ABORTED, "ERROR_OPERATION_ABORTED",
     u"The I/O operation has been aborted because of either a thread exit or an application "
     u"request.\r\n"},
    {ERROR_IO_INCOMPLETE, "ERROR_IO_INCOMPLETE",
     u"Overlapped I/O event is not in a signaled state.\r\n"},
    {ERROR_IO_PENDING, "ERROR_IO_PENDING", u"Overlapped I/O operation is in progress.\r\n"},
    {ERROR_NOACCESS, "ERROR_NOACCESS", u"Invalid access to memory location.\r\n"},
    {ERROR_INVALID_FLAGS, "ERROR_INVALID_FLAGS", u"Invalid flags.\r\n"},
    {ERROR_BADDB, "ERROR_BADDB", u"The configuration registry database is corrupt.\r\n"},
    {ERROR_BADKEY, "ERROR_BADKEY", u"The configuration registry key is invalid.\r\n"},
    {ERROR_CANTOPEN, "ERROR_CANTOPEN", u"The configuration registry key could not be opened.\r\n"},
    {ERROR_CANTREAD, "ERROR_CANTREAD", u"The configuration registry key could not be read.\r\n"},
    {ERROR_CANTWRITE, "ERROR_CANTWRITE", u"The configuration registry key could not be written.\r\n"},
    {ERROR_REGISTRY_RECOVERED, "ERROR_REGISTRY_RECOVERED",
     u"One of the files in the registry database had to be recovered by use of a log or alternate "
     u"copy. The recovery was successful.\r\n"},
    {ERROR_REGISTRY_CORRUPT, "ERROR_REGISTRY_CORRUPT",
     u"The registry is corrupted.\r\n"},
    {ERROR_REGISTRY_IO_FAILED, "ERROR_REGISTRY_IO_FAILED",
     u"An I/O operation initiated by the registry failed unrecoverably.\r\n"},
    {ERROR_NOT_REGISTRY_FILE, "ERROR_NOT_REGISTRY_FILE",
     u"The system has attempted to load or restore a file into the registry, but the specified file "
     u"is not in a registry file format.\r\n"},
    {ERROR_KEY_DELETED, "ERROR_KEY_DELETED",
     u"Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {ERROR_KEY_HAS_CHILDREN, "ERROR_KEY_HAS_CHILDREN",
     u"Cannot create a symbolic link in a registry key that already has subkeys or values.\r\n"},
    {ERROR_SERVICE_REQUEST_TIMEOUT, "ERROR_SERVICE_REQUEST_TIMEOUT",
     u"The service did not respond to the start or control request in a timely fashion.\r\n"},
    {ERROR_SERVICE_ALREADY_RUNNING, "ERROR_SERVICE_ALREADY_RUNNING",
     u"An instance of the service is already running.\r\n"},
    {ERROR_SERVICE_DISABLED, "ERROR_SERVICE_DISABLED",
     u"The service cannot be started, either because it is disabled or because it has no enabled "
     u"devices associated with it.\r\n"},
    {ERROR_SERVICE_DOES_NOT_EXIST, "ERROR_SERVICE_DOES_NOT_EXIST",
     u"The specified service does not exist as an installed service.\r\n"},
    {ERROR_SERVICE_NOT_ACTIVE, "ERROR_SERVICE_NOT_ACTIVE", u"The service has not been started.\r\n"},
    {ERROR_SERVICE_EXISTS, "ERROR_SERVICE_EXISTS", u"The specified service already exists.\r\n"},
    {ERROR_DEPENDENT_SERVICES_RUNNING, "ERROR_DEPENDENT_SERVICES_RUNNING",
     u"A stop control has been sent to a service that other running services are dependent on.\r\n"},
    {ERROR_INVALID_SERVICE_CONTROL, "ERROR_INVALID_SERVICE_CONTROL",
     u"The requested control is not valid for this service.\r\n"},
    {ERROR_SERVICE_DATABASE_LOCKED, "ERROR_SERVICE_DATABASE_LOCKED", u"The service database is locked.\r\n"},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "ERROR_SERVICE_CANNOT_ACCEPT_CTRL",
     u"The service cannot accept control messages at this time.\r\n"},
    {ERROR_CIRCULAR_DEPENDENCY, "ERROR_CIRCULAR_DEPENDENCY",
     u"Circular service dependency was specified.\r\n"},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, "ERROR_FAILED_SERVICE_CONTROLLER_CONNECT",
     u"The service process could not connect to the service controller.\r\n"},
    {ERROR_DATABASE_DOES_NOT_EXIST, "ERROR_DATABASE_DOES_NOT_EXIST",
     u"The database specified does not exist.\r\n"},
    {ERROR_SERVICE_SPECIFIC_ERROR, "ERROR_SERVICE_SPECIFIC_ERROR",
     u"The service has returned a service-specific error code.\r\n"},
    {ERROR_PROCESS_ABORTED, "ERROR_PROCESS_ABORTED", u"The process terminated unexpectedly.\r\n"},
    {ERROR_SERVICE_DEPENDENCY_FAIL, "ERROR_SERVICE_DEPENDENCY_FAIL",
     u"The dependency service or group failed to start.\r\n"},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "ERROR_SERVICE_MARKED_FOR_DELETE",
     u"The specified service has been marked for deletion.\r\n"},
    {ERROR_INVALID_THREAD_ID, "ERROR_INVALID_THREAD_ID", u"Invalid thread identifier.\r\n"},
    {ERROR_MEDIA_CHANGED, "ERROR_MEDIA_CHANGED", u"The media in the drive may have changed.\r\n"},
    {ERROR_NO_UNICODE_TRANSLATION, "ERROR_NO_UNICODE_TRANSLATION",
     u"No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
    {ERROR_IO_DEVICE, "ERROR_IO_DEVICE",
     u"The request could not be performed because of an I/O device error.\r\n"},
    {ERROR_DISK_OPERATION_FAILED, "ERROR_DISK_OPERATION_FAILED",
     u"While accessing the hard disk, a disk operation failed even after retries.\r\n"},
    {ERROR_DLL_NOT_FOUND, "ERROR_DLL_NOT_FOUND",
     u"One of the library files needed to run this application cannot be found.\r\n"},
    {ERROR_NOT_FOUND, "ERROR_NOT_FOUND", u"Element not found.\r\n"},
    {ERROR_DEVICE_ALREADY_REMEMBERED, "ERROR_DEVICE_ALREADY_REMEMBERED",
     u"The local device name is already in use.\r\n"},
    {ERROR_INVALID_COMPUTERNAME, "ERROR_INVALID_COMPUTERNAME",
     u"The format of the specified computer name is invalid.\r\n"},
    {ERROR_INVALID_SERVICENAME, "ERROR_INVALID_SERVICENAME",
     u"The format of the specified service name is invalid.\r\n"},
    {ERROR_CONNECTION_REFUSED, "ERROR_CONNECTION_REFUSED",
     u"The remote system refused the network connection.\r\n"},
    {ERROR_NETWORK_UNREACHABLE, "ERROR_NETWORK_UNREACHABLE",
     u"The network location cannot be reached.\r\n"},
    {ERROR_HOST_UNREACHABLE, "ERROR_HOST_UNREACHABLE", u"The remote system is not reachable.\r\n"},
    {ERROR_NO_TOKEN, "ERROR_NO_TOKEN", u"An attempt was made to reference a token that does not exist.\r\n"},
    {ERROR_NOT_ALL_ASSIGNED, "ERROR_NOT_ALL_ASSIGNED",
     u"Not all privileges referenced are assigned to the caller.\r\n"},
    {ERROR_REVISION_MISMATCH, "ERROR_REVISION_MISMATCH",
     u"Indicates two revision levels are incompatible.\r\n"},
    {ERROR_INVALID_SID, "ERROR_INVALID_SID", u"The security ID structure is invalid.\r\n"},
    {ERROR_PRIVILEGE_NOT_HELD, "ERROR_PRIVILEGE_NOT_HELD",
     u"A required privilege is not held by the client.\r\n"},
    {ERROR_INTERNAL_ERROR, "ERROR_INTERNAL_ERROR", u"The security account database contains an "
                                                   u"internal inconsistency.\r\n"},
    {ERROR_DISK_CORRUPT, "ERROR_DISK_CORRUPT",
     u"The disk structure is corrupted and unreadable.\r\n"},
    {ERROR_NO_SYSTEM_RESOURCES, "ERROR_NO_SYSTEM_RESOURCES",
     u"Insufficient system resources exist to complete the requested service.\r\n"},
    {ERROR_TIMEOUT, "ERROR_TIMEOUT", u"This operation returned because the timeout period expired.\r\n"},
    {ERROR_INVALID_USER_BUFFER, "ERROR_INVALID_USER_BUFFER",
     u"The supplied user buffer is not valid for the requested operation.\r\n"},
    {ERROR_RESOURCE_DATA_NOT_FOUND, "ERROR_RESOURCE_DATA_NOT_FOUND",
     u"The specified image file did not contain a resource section.\r\n"},
    {ERROR_RESOURCE_TYPE_NOT_FOUND, "ERROR_RESOURCE_TYPE_NOT_FOUND",
     u"The specified resource type cannot be found in the image file.\r\n"},
    {ERROR_DEVICE_IN_USE, "ERROR_DEVICE_IN_USE",
     u"The device is in use by an active process and cannot be disconnected.\r\n"},
    {ERROR_NOT_CONNECTED, "ERROR_NOT_CONNECTED", u"This network connection does not exist.\r\n"},
    {ERROR_RESOURCE_NOT_AVAILABLE, "ERROR_RESOURCE_NOT_AVAILABLE",
     u"The cluster resource is not available.\r\n"},
    {ERROR_RESOURCE_NOT_FOUND, "ERROR_RESOURCE_NOT_FOUND",
     u"The cluster resource could not be found.\r\n"},
    {ERROR_GROUP_NOT_AVAILABLE, "ERROR_GROUP_NOT_AVAILABLE",
     u"The cluster group is not available for any new requests.\r\n"},
    {ERROR_RESOURCE_ONLINE, "ERROR_RESOURCE_ONLINE",
     u"The operation could not be completed because the cluster resource is online.\r\n"},
    {ERROR_RESOURCE_PROPERTIES_STORED, "ERROR_RESOURCE_PROPERTIES_STORED",
     u"The properties were stored but not all changes will take effect until the next time the "
     u"resource is brought online.\r\n"},
    // The remote call run time's codes, which the management object passes on as statuses.
    {1700, "RPC_S_INVALID_STRING_BINDING", u"The string binding is not valid.\r\n"},
    {1701, "RPC_S_WRONG_KIND_OF_BINDING", u"The binding is of the wrong kind for this operation.\r\n"},
    {1702, "RPC_S_INVALID_BINDING", u"The binding handle is not valid.\r\n"},
    {1703, "RPC_S_PROTSEQ_NOT_SUPPORTED", u"The protocol sequence is not supported.\r\n"},
    {1706, "RPC_S_INVALID_ENDPOINT_FORMAT", u"The end point is not in a valid format.\r\n"},
    {1707, "RPC_S_INVALID_NET_ADDR", u"The network address is not valid.\r\n"},
    {1713, "RPC_S_ALREADY_LISTENING", u"The server is already listening for remote calls.\r\n"},
    {1715, "RPC_S_NOT_LISTENING", u"The server is not listening for remote calls.\r\n"},
    {1717, "RPC_S_UNKNOWN_IF", u"The server does not know the interface asked for.\r\n"},
    {1722, "RPC_S_SERVER_UNAVAILABLE", u"The server that answers remote calls cannot be reached.\r\n"},
    {1723, "RPC_S_SERVER_TOO_BUSY", u"The server is too busy to carry out this call.\r\n"},
    {1726, "RPC_S_CALL_FAILED", u"The remote call failed.\r\n"},
    {1727, "RPC_S_CALL_FAILED_DNE", u"The remote call failed and was not carried out.\r\n"},
    {1728, "RPC_S_PROTOCOL_ERROR", u"The remote call broke the call protocol.\r\n"},
    {1734, "RPC_X_INVALID_BOUND", u"An array bound of the remote call is not valid.\r\n"},
    {1745, "RPC_S_PROCNUM_OUT_OF_RANGE", u"The server has no operation of this number.\r\n"},
    {1747, "RPC_S_UNKNOWN_AUTHN_SERVICE", u"The authentication service is not known.\r\n"},
    {1780, "RPC_X_NULL_REF_POINTER", u"A required pointer of the remote call was null.\r\n"},
    {1783, "RPC_X_BAD_STUB_DATA", u"The remote call carried data that could not be read.\r\n"},
    {1818, "RPC_S_CALL_CANCELLED", u"The remote call was cancelled.\r\n"},
};

// Texts of the NT status values that reach user mode ("ntdll.dll"'s message table).
constexpr SystemMessage kNtStatusMessages[] = {
    {ULONG(STATUS_UNSUCCESSFUL), nullptr, u"{Operation Failed}\r\nThe requested operation was unsuccessful.\r\n"},
    {ULONG(STATUS_NOT_IMPLEMENTED), nullptr, u"{Not Implemented}\r\nThe requested operation is not implemented.\r\n"},
    {ULONG(STATUS_INVALID_HANDLE), nullptr, u"An invalid HANDLE was specified.\r\n"},
    {ULONG(STATUS_INVALID_PARAMETER), nullptr, u"An invalid parameter was passed to a service or function.\r\n"},
    {ULONG(STATUS_NO_SUCH_DEVICE), nullptr, u"A device which does not exist was specified.\r\n"},
    {ULONG(STATUS_INVALID_DEVICE_REQUEST), nullptr,
     u"The specified request is not a valid operation for the target device.\r\n"},
    {ULONG(STATUS_NO_MEMORY), nullptr,
     u"{Not Enough Quota}\r\nNot enough virtual memory or paging file quota is available to complete "
     u"the specified operation.\r\n"},
    {ULONG(STATUS_ACCESS_DENIED), nullptr,
     u"{Access Denied}\r\nA process has requested access to an object, but has not been granted "
     u"those access rights.\r\n"},
    {ULONG(STATUS_BUFFER_TOO_SMALL), nullptr,
     u"{Buffer Too Small}\r\nThe buffer is too small to contain the entry. No information has been "
     u"written to the buffer.\r\n"},
    {ULONG(STATUS_OBJECT_NAME_NOT_FOUND), nullptr, u"Object Name not found.\r\n"},
    {ULONG(STATUS_OBJECT_NAME_COLLISION), nullptr, u"Object Name already exists.\r\n"},
    {ULONG(STATUS_DEVICE_ALREADY_ATTACHED), nullptr,
     u"{Already Attached}\r\nAn attempt was made to attach to a device that was already attached to another "
     u"device.\r\n"},
    {ULONG(STATUS_INSUFFICIENT_RESOURCES), nullptr,
     u"Insufficient system resources exist to complete the API.\r\n"},
    {ULONG(STATUS_DEVICE_DATA_ERROR), nullptr, u"A data error occurred.\r\n"},
    {ULONG(STATUS_DEVICE_NOT_CONNECTED), nullptr, u"The device is not connected.\r\n"},
    {ULONG(STATUS_DEVICE_NOT_READY), nullptr, u"The device is not ready.\r\n"},
    {ULONG(STATUS_IO_TIMEOUT), nullptr,
     u"{Device Timeout}\r\nThe specified I/O operation was not completed before the time-out period "
     u"expired.\r\n"},
    {ULONG(STATUS_NOT_SUPPORTED), nullptr, u"The request is not supported.\r\n"},
    {ULONG(STATUS_NETWORK_BUSY), nullptr, u"{Network Busy}\r\nThe network is busy.\r\n"},
    {ULONG(STATUS_DEVICE_DOES_NOT_EXIST), nullptr,
     u"This device does not exist.\r\n"},
    {ULONG(STATUS_UNEXPECTED_NETWORK_ERROR), nullptr,
     u"{Unexpected Network Error}\r\nAn unexpected network error occurred.\r\n"},
    {ULONG(STATUS_BAD_REMOTE_ADAPTER), nullptr,
     u"{Incorrect Network Adapter}\r\nThe remote adapter is not compatible.\r\n"},
    {ULONG(STATUS_DISK_FULL), nullptr, u"{Disk Full}\r\nThe disk is full.\r\n"},
    {ULONG(STATUS_CANCELLED), nullptr, u"The I/O request was canceled.\r\n"},
    {ULONG(STATUS_INVALID_DEVICE_STATE), nullptr, u"The device is not in a valid state to perform this request.\r\n"},
    {ULONG(STATUS_DEVICE_PROTOCOL_ERROR), nullptr, u"A device protocol error has occurred.\r\n"},
    {ULONG(STATUS_CONNECTION_REFUSED), nullptr, u"The remote system refused the connection.\r\n"},
    {ULONG(STATUS_CONNECTION_RESET), nullptr, u"The connection was reset by the remote system.\r\n"},
    {ULONG(STATUS_NETWORK_UNREACHABLE), nullptr, u"The remote network is not reachable by the transport.\r\n"},
    {ULONG(STATUS_HOST_UNREACHABLE), nullptr, u"The remote system is not reachable by the transport.\r\n"},
    {ULONG(STATUS_DEVICE_OFF_LINE), nullptr,
     u"{Device Offline}\r\nThe device has been taken offline.\r\n"},
    {ULONG(STATUS_DEVICE_BUSY), nullptr, u"{Device Busy}\r\nThe device is currently busy.\r\n"},
    {ULONG(STATUS_NO_MORE_ENTRIES), nullptr, u"{No More Entries}\r\nNo more entries are available from an enumeration operation.\r\n"},
};

}  // namespace

namespace zhk::win32 {

// Finds the symbolic name of a Win32 error: 1722 gives "RPC_S_SERVER_UNAVAILABLE". The answer is
// null for a code outside the table, so a caller must test it before building a std::string from
// it. The string belongs to the table and must not be freed.
const char* Win32ErrorName(DWORD error) {
  // A plain scan, because the rows are not in numeric order: ERROR_DEVICE_IN_USE (2404) stands
  // before ERROR_NOT_CONNECTED (2250), and the rows from 1700 on come last. A binary search would
  // miss codes unless the table were sorted first.
  for (const SystemMessage& m : kWin32Messages) {
    // The first match ends the search, so if a code were entered twice the later row would have no
    // effect. Every row of this table has a name, so a null result can mean just one thing: the
    // code is not listed.
    if (m.code == error) return m.name;
  }
  return nullptr;
}

// Finds the text of a Win32 error as the table stores it, line end included: 5 gives "Access is
// denied." followed by CR LF. It walks the same table as Win32ErrorName, so a code has either both
// a name and a text or neither. SystemMessageLine is the form to use where the line end is
// unwanted.
const char16_t* SystemMessageText(DWORD error) {
  // Status values are not searched here. 0xC0000001 has a text in the other table, but this
  // function answers null for it; those texts are reached through the module that
  // NtdllMessageModule registers.
  for (const SystemMessage& m : kWin32Messages) {
    // Returns a pointer into constant data, so there is nothing to free, and several threads may
    // look up messages at once without a lock.
    if (m.code == error) return m.text;
  }
  // Null means an unlisted code and not success: ERROR_SUCCESS is a row like the others and has
  // its own text. The choice of a substitute text is left to the caller.
  return nullptr;
}

// Gives the message as a single UTF-8 line without its line end: 2 becomes "The system cannot find
// the file specified." with the full stop kept. Unlike SystemMessageText it has no null result, so
// callers can join the string to others without a test; an unlisted code is treated as an empty
// text.
std::string SystemMessageLine(DWORD error) {
  // Null for an unlisted code. The next line must test it, since constructing a std::u16string
  // from a null pointer is undefined behaviour.
  const char16_t* text = SystemMessageText(error);
  // A copy is needed because the table is constant and the trimming shortens the string. The loop
  // takes CR, LF and spaces off the end in whatever order they come, and its test for empty comes
  // first because back() on an empty string is undefined. Text before the last visible character
  // is left alone; the Win32 rows have line breaks just at their end, so the result is one line.
  std::u16string line = text ? text : u"";
  while (!line.empty() && (line.back() == u'\n' || line.back() == u'\r' || line.back() == u' ')) line.pop_back();
  // Converted after the trimming, so the loop above compares UTF-16 units and the caller gets
  // UTF-8 with no line end.
  return ToUtf8(line);
}

// Joins the number and the message for display: 5 gives "error 5, Access is denied." A code with
// no row keeps its number and loses the comma, so 99999 gives "error 99999". The number is thus
// present in both cases, and an unlisted error can still be identified.
std::string ErrorCodeAndText(DWORD error) {
  // Emptiness serves as the sign of an unlisted code. This works because every row of the Win32
  // table still has visible text after trimming; a row with a blank text would look the same as a
  // missing one.
  const std::string text = SystemMessageLine(error);
  // The number is written in decimal and unsigned. A status value passed here by mistake for a
  // Win32 error would come out as a large number with no text: 0xC0000001 gives "error
  // 3221225473". The parentheses matter, because + binds more tightly than the conditional
  // operator.
  return "error " + std::to_string(error) + (text.empty() ? "" : ", " + text);
}

// Registers the status texts as the message table of "ntdll.dll" and returns the module handle for
// it. This happens on the first call and not at program start, so code that needs these texts
// should get the handle from here. Later calls return the same handle without registering again.
HMODULE NtdllMessageModule() {
  // The initialiser of a local static runs once even if several threads make the first call
  // together: the others wait until it has finished. If it throws, for instance when memory runs
  // out, the variable stays uninitialised and the next call tries again. A handle that is returned
  // is kept for good, whatever its value. The registration must not call back into this function,
  // since entering the initialiser again from the same thread is undefined.
  static HMODULE module = [] {
    // Local to the initialiser, so this list is gone once the registration has returned; the
    // literals its texts come from remain.
    std::vector<MessageTableEntry> entries;
    // Each entry is numbered with the full 32-bit status, such as 0xC0000022 for
    // STATUS_ACCESS_DENIED, and not with its low 16 bits. The text goes in whole, with its caption
    // line and line ends. The name is left out, being null in these rows. A row added to the
    // status table is picked up here with no other change.
    for (const SystemMessage& m : kNtStatusMessages) entries.push_back({m.code, m.text});
    return RegisterMessageTable(u"ntdll.dll", entries);
  }();
  // Past the first call this is a plain read of a value that no longer changes, so callers need no
  // lock of their own.
  return module;
}

}  // namespace zhk::win32
