// KELO_API: the user-mode library through which programs command the two network-disk drivers, the
// server filter driver on "\\.\KELO_Server" (commands 1 to 16) and the client disk driver on
// "\\.\KELO" (commands 101 to 106); the commands and their records are in kelo_api.h, the records
// callers get in kelo_records.h.
//
// The library keeps no state and starts no thread: each call checks that its caller is an
// administrator (else 0xE001000C, before the device is opened), checks its arguments, opens the
// device, sends one request as an overlapped device control, waits for the reply and closes the
// device again. Calls may run on any number of threads.
//
// Every export answers a 32-bit status: 0, a KELO_API_STATUS code, an NTSTATUS from the driver's
// reply, or a Win32 error code from the transport (0xE0010005 when the driver is not loaded; 24, 1002
// and 22 for a reply that is too short, has no "KELO" magic or another version). Outputs are written
// only when the call answers 0; a NULL output or table answers 87 and sends nothing.
//
// Names are NUL-terminated wide strings, copied into the request and upper-cased there: service
// and server (cluster) names have 1 to 24 characters, client node names 1 to 16. A NULL name answers
// the same status as a bad one.
#pragma once

#include "base/types.h"
#include "kelo_api.h"
#include "kelo_records.h"

#define KELOAPI_EXPORT extern "C" __attribute__((visibility("default")))

inline constexpr const char16_t* kKeloServerDevice = u"\\\\.\\KELO_Server";
inline constexpr const char16_t* kKeloClientDevice = u"\\\\.\\KELO";

constexpr ULONG KELO_SERVICE_NAME_MAX = 24;
constexpr ULONG KELO_CLUSTER_NAME_MAX = 24;
constexpr ULONG KELO_NODE_NAME_MAX = 16;

// ---- Transport ---------------------------------------------------------------------------------

// 1 when the calling thread's token (the process's when the thread has none) holds the built-in
// Administrators alias, else 0 (also when the token cannot be read).
KELOAPI_EXPORT ULONG IsAdministrator();
// The request header: magic "KELO", version 3, 0, the command, status 0xC0000001.
KELOAPI_EXPORT void InitHeader(KELO_API_HEADER* header, ULONG command);
// One overlapped device control IOCTL_KELO_API on `device`; waits for it. 0, 0xE0010005 for a device
// that does not exist, or a Win32 error. *reply_length gets the bytes returned.
KELOAPI_EXPORT ULONG SendCommand(const WCHAR* device, void* input, ULONG input_length, void* output,
                                 ULONG output_length, ULONG* reply_length);
// The status of a reply: a transport failure as it is, 24 for a reply shorter than the header, 1002
// for a wrong magic, 22 for another version, else the header's status.
KELOAPI_EXPORT ULONG ValidateMessage(ULONG transport_status, const void* record, ULONG reply_length);
// Diagnostic texts on standard output, only while the environment variable "KELO_DEBUG" is set.
KELOAPI_EXPORT void kelo_debug_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The system's text for the thread's last Win32 error, as kelo_debug_printf prints.
KELOAPI_EXPORT void ShowError();

// ---- Server (Kelo_Server) ----------------------------------------------------------------------

// Serves a disk (named by a drive letter in the low byte of `drive_letter`, or by `disk_number` when
// that is 0) under `service_name`; flags bit 0 cluster service, bit 1 standby. The disk's mounted
// partitions are dismounted first (after the name was found good).
KELOAPI_EXPORT ULONG KeloStartService(ULONG drive_letter, ULONG disk_number, const WCHAR* service_name,
                                      ULONG reserved, ULONG flags);
// Stops a service by name, or without a name the service on the disk (whose mounted partitions are
// dismounted first). Flags bit 2: the low byte of `disk_number` is a drive letter.
KELOAPI_EXPORT ULONG KeloStopService(ULONG disk_number, const WCHAR* service_name, ULONG flags);
KELOAPI_EXPORT ULONG KeloGetPartitionCount(ULONG disk_number, ULONG* count);
// Room `room` (at least 1) entries; each gets its partition number, flags and drive letter.
KELOAPI_EXPORT ULONG KeloGetPartitionStatus(ULONG disk_number, _PART_INFO* table, ULONG room, ULONG* count);
KELOAPI_EXPORT ULONG KeloGetDiskCount(ULONG* disk_count, ULONG* configured_count);
// Flags bit 0: disks only; bit 1: configured services only.
KELOAPI_EXPORT ULONG KeloGetDiskStatus(_DISK_INFO* table, ULONG room, ULONG* count, ULONG* change_id,
                                       ULONG flags);
// Flags bit 0: look among the cluster services.
KELOAPI_EXPORT ULONG KeloGetServiceStatus(const WCHAR* service_name, _DISK_INFO* info, ULONG* change_id,
                                          ULONG flags);
KELOAPI_EXPORT ULONG KeloSetClusterName(const WCHAR* name);
// `buffer` holds at least 25 characters: the name, terminated.
KELOAPI_EXPORT ULONG KeloGetClusterName(WCHAR* buffer);
// Returns when the server's change id differs from `change_id`, or when the waits are completed.
KELOAPI_EXPORT ULONG KeloWaitForChangeNotification(ULONG change_id);
// The same wait, given up when the event `cancel` is signalled first: the driver lets go of this one
// request alone (no other caller's wait ends) and the call answers 995 (ERROR_OPERATION_ABORTED).
// With `cancel` nullptr it is KeloWaitForChangeNotification.
KELOAPI_EXPORT ULONG KeloWaitForChangeNotificationEx(ULONG change_id, HANDLE cancel);
KELOAPI_EXPORT ULONG KeloCompleteChangeNotification();
// The registered client nodes. A registered node is served only from an address that the serving
// node's hosts file (system/system32/drivers/etc/hosts) gives its name; the name "*" lets every node
// connect from any address; an empty list lets none.
KELOAPI_EXPORT ULONG KeloEnableClientNode(const WCHAR* node_name);
KELOAPI_EXPORT ULONG KeloDisableClientNode(const WCHAR* node_name);
KELOAPI_EXPORT ULONG KeloGetEnabledClientCount(ULONG* count);
KELOAPI_EXPORT ULONG KeloListEnabledClientNodes(_CLIENT_INFO* table, ULONG room, ULONG* count);
// Prints the served-disk picture of this node on standard output (diagnostic).
KELOAPI_EXPORT ULONG GetStatus();

// ---- Client (Kelo) -----------------------------------------------------------------------------

// Mounts the network disk `service` of `server` (flags bits 0 to 2; the password is not used) and
// tells running programs about its drive letters.
KELOAPI_EXPORT ULONG KeloClientMountService(const WCHAR* server, const WCHAR* service, const WCHAR* password,
                                            ULONG flags, ULONG* disk_number);
// Flags bit 0: leave drive letters and volumes alone; bit 1: force. Without bit 0 the disk's letters
// are removed and its volumes dismounted first, and the letters are put back when the driver refuses.
KELOAPI_EXPORT ULONG KeloClientDismountService(const WCHAR* server, const WCHAR* service, ULONG flags);
KELOAPI_EXPORT ULONG KeloClientSetServiceFlags(const WCHAR* server, const WCHAR* service, ULONG flags);
KELOAPI_EXPORT ULONG KeloClientGetServiceInfo(const WCHAR* server, const WCHAR* service, _CLIENT_DISK_INFO* info);
KELOAPI_EXPORT ULONG KeloClientGetServiceConfig(const WCHAR* server, const WCHAR* service, ULONG* disk_number,
                                                ULONG* partition_count);
KELOAPI_EXPORT ULONG KeloClientGetServiceCount(ULONG* count);
KELOAPI_EXPORT ULONG KeloClientGetServiceList(_CLIENT_DISK_INFO* table, ULONG room, ULONG* count);
