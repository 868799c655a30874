// What the NetDiskCmd handlers share: the connection each command starts with, names out of fixed
// fields, the cluster's resources, and the status values the handlers answer.
#pragma once

#include <string>
#include <vector>

#include "base/types.h"
#include "client/vyrmgrc.h"

namespace zhk::netdiskcmd {

// The tool's own failure for what the user typed and for a list with nothing to show.
constexpr ULONG kStatusGeneralFailure = 0xC0000001;
constexpr ULONG kStatusNoSuchService = 0xE0010010;
constexpr ULONG kStatusNoDriver = 0xE0010005;
constexpr ULONG kStatusLetterNotFree = 0xE0010007;
constexpr ULONG kStatusServiceHeld = 0xE001000F;

constexpr ULONG kTextOutOfMemory = 128;
constexpr ULONG kTextNameTooLong = 104;
constexpr ULONG kTextOwner = 1065;

// Cluster resource types of network disks.
constexpr const WCHAR* kServedDiskType = u"ZHK Served Disk";
constexpr const WCHAR* kConnectedDiskType = u"ZHK Connected Disk";
constexpr LONG kResourceOnline = 2;
// The disk number of a record made from a cluster resource that is not online.
constexpr ULONG kNoDiskNumber = 0xFFFFFFFF;

// The session's current interfaces for a command.
struct Connection {
  IDurivivozu* vyr = nullptr;
  IDiskServicesMgr* disks = nullptr;
  bool cluster = false;
};
// ConnectNetDiskNode; on failure text 1046 is printed with the status and the command ends with 1.
bool OpenConnection(const WCHAR* node, Connection* c, ULONG* result);

// Asks for the served disk `name`, available disks first, then configured ones. 0 with *found, or the
// failure (kStatusNoSuchService when the node serves no disk of that name).
ULONG QueryServed(IDiskServicesMgr* disks, const WCHAR* name, _DISK_INFO* info, bool* found);

// A fixed name field as text.
std::u16string Field(const WCHAR* field, std::size_t room);
// Fills a record's text field of `room` units, as Field reads it: the whole text when it fits (with
// no terminator when it fills the field), else cut between characters; the rest zero.
void PutField(WCHAR* field, std::size_t room, std::u16string_view text);
// \\server\disk
std::u16string PathOf(std::u16string_view server, std::u16string_view disk);

// The cluster's resources of `type` through the first reachable member's IDurivivozu2 (empty when
// there is none or the call fails).
std::vector<_CLUSTER_RESOURCE_INFO> ClusterResources(const WCHAR* type);
// The resource named `name` of the cluster (type `type`), when there is one.
bool FindClusterResource(const WCHAR* name, const WCHAR* type, _CLUSTER_RESOURCE_INFO* info);

// Out of memory: text 128 with 0xC0000001.
ULONG ReportOutOfMemory();

// Counts from a node beyond this are broken answers, not reasons to allocate.
constexpr ULONG kMaxRecords = 1 << 16;

}  // namespace zhk::netdiskcmd
