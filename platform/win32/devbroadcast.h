// Device-change broadcasts: BroadcastSystemMessageW with WM_DEVICECHANGE and a volume record, as the
// drive-letter code of the access libraries and the management object send them when a volume
// arrives or leaves.
//
// There is no desktop here to tell. Each broadcast of a volume change is recorded instead, one line in
// <node root>/log/device-broadcasts.log (appended in one write, so that lines of several processes do
// not mix), and ReadDeviceBroadcasts() reads them back. Other messages are accepted and not recorded.
// A node maps and unmaps letters for as long as it runs: a log that has reached
// kDeviceBroadcastLogCap bytes moves to device-broadcasts.log.1 (replacing the one there) and a new
// one begins, so the two files together never pass twice the cap.
#pragma once

#include <string>
#include <vector>

#include "base/types.h"
#include "win32/msgqueue.h"

constexpr UINT WM_DEVICECHANGE = 0x0219;
constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr ULONG DBT_DEVTYP_VOLUME = 2;
constexpr USHORT DBTF_MEDIA = 0x0001;
constexpr USHORT DBTF_NET = 0x0002;

// Flags and recipients of BroadcastSystemMessageW.
constexpr DWORD BSF_QUERY = 0x00000001;
constexpr DWORD BSF_IGNORECURRENTTASK = 0x00000002;
constexpr DWORD BSF_FLUSHDISK = 0x00000004;
constexpr DWORD BSF_NOHANG = 0x00000008;
constexpr DWORD BSF_POSTMESSAGE = 0x00000010;
constexpr DWORD BSF_FORCEIFHUNG = 0x00000020;
constexpr DWORD BSF_NOTIMEOUTIFNOTHUNG = 0x00000040;
constexpr DWORD BSM_ALLCOMPONENTS = 0x00000000;
constexpr DWORD BSM_VXDS = 0x00000001;
constexpr DWORD BSM_NETDRIVER = 0x00000002;
constexpr DWORD BSM_INSTALLABLEDRIVERS = 0x00000004;
constexpr DWORD BSM_APPLICATIONS = 0x00000008;
constexpr DWORD BSM_ALLDESKTOPS = 0x00000010;

struct DEV_BROADCAST_HDR {
  ULONG dbch_size;
  ULONG dbch_devicetype;
  ULONG dbch_reserved;
};

struct DEV_BROADCAST_VOLUME {
  ULONG dbcv_size;        // 20
  ULONG dbcv_devicetype;  // DBT_DEVTYP_VOLUME
  ULONG dbcv_reserved;
  ULONG dbcv_unitmask;    // bit i: letter 'A' + i
  USHORT dbcv_flags;
};
static_assert(sizeof(DEV_BROADCAST_VOLUME) == 20);

// Sends `message` to the recipients *recipients names (null: every component). A WM_DEVICECHANGE whose
// lParam points to a DEV_BROADCAST_VOLUME is recorded, with the module that sent it as its sender.
// Answers a positive value, or -1 with ERROR_INVALID_PARAMETER for a BSF_QUERY that is also posted.
LONG BroadcastSystemMessageW(DWORD flags, DWORD* recipients, UINT message, WPARAM wparam, LPARAM lparam);

namespace zhk::win32 {

// One recorded volume broadcast.
struct DeviceBroadcast {
  WPARAM event = 0;  // DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE
  ULONG unit_mask = 0;
  USHORT volume_flags = 0;
  DWORD broadcast_flags = 0;
  DWORD recipients = 0;
  std::string sender;  // the sending module's name ("qlapi", "VYRMGRC", a program's name)
};

// BroadcastSystemMessageW for a sender that names itself (a module built into several libraries).
LONG BroadcastSystemMessageAs(const char* sender, DWORD flags, DWORD* recipients, UINT message, WPARAM wparam,
                              LPARAM lparam);
inline constexpr unsigned kDeviceBroadcastLogCap = 1u << 20;

// The volume broadcasts recorded on this node (the moved log's, then the current one's), oldest first.
std::vector<DeviceBroadcast> ReadDeviceBroadcasts();
std::string DeviceBroadcastLogPath();

}  // namespace zhk::win32
