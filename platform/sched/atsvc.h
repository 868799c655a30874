// The network job scheduling API of the Schedule service: jobs that the service of a node starts at
// set times, added, listed and deleted from this node or another.
//
// A server name NULL or "" is this node; "NAME" or "\\NAME" is the node of that name, found as the RPC
// stand-in finds nodes (rpc/endpoint.h: this node, the node directory, else ssh). The service serves
// the API on its end point "\pipe\zhk_schedule"; a node whose service does not answer gives
// NERR_ServiceNotInstalled (2184, "the service has not been started").
//
// Results: NERR_Success (0); ERROR_INVALID_PARAMETER (87) for a job the service refuses (see
// job.h: CheckJob) or a bad argument; ERROR_ACCESS_DENIED (5) for a caller who is neither root nor in
// the node's administrators group; NERR_JobNotFound (2151) for an id no job has; ERROR_MORE_DATA (234)
// while an enumeration has more entries; ERROR_NOT_ENOUGH_MEMORY (8) when the node holds its most jobs.
#pragma once

#include <cstdint>

#include "base/types.h"

using DWORD_PTR = ULONG_PTR;
using LPBYTE = BYTE*;
using NET_API_STATUS = DWORD;

constexpr NET_API_STATUS NERR_Success = 0;
constexpr NET_API_STATUS NERR_BufTooSmall = 2123;
constexpr NET_API_STATUS NERR_JobNotFound = 2151;
constexpr NET_API_STATUS NERR_ServiceNotInstalled = 2184;  // the service has not been started
constexpr DWORD MAX_PREFERRED_LENGTH = 0xFFFFFFFF;

// Flags of a job. In: only JOB_RUN_PERIODICALLY. Out also: the last start failed, the job runs today.
constexpr UCHAR JOB_RUN_PERIODICALLY = 0x01;
constexpr UCHAR JOB_EXEC_ERROR = 0x02;
constexpr UCHAR JOB_RUNS_TODAY = 0x04;
constexpr UCHAR JOB_INPUT_FLAGS = JOB_RUN_PERIODICALLY;

// JobTime: milliseconds after local midnight, below 86,400,000. DaysOfMonth: bit 0 the 1st ... bit 30
// the 31st. DaysOfWeek: bit 0 Monday ... bit 6 Sunday. A date is a day of the job when its day of the
// month or its day of the week is in a mask; a job with both masks 0 runs once, at its next JobTime.
struct AT_INFO {
  DWORD_PTR JobTime;
  DWORD DaysOfMonth;
  UCHAR DaysOfWeek;
  UCHAR Flags;
  WCHAR* Command;
};

struct AT_ENUM {
  DWORD JobId;
  DWORD_PTR JobTime;
  DWORD DaysOfMonth;
  UCHAR DaysOfWeek;
  UCHAR Flags;
  WCHAR* Command;
};

// Adds a job; *job_id is its id (ids count from 1 and are never reused on a node).
NET_API_STATUS NetScheduleJobAdd(const WCHAR* server, LPBYTE buffer /* AT_INFO */, DWORD* job_id);
// Deletes every job with min_job_id <= id <= max_job_id; NERR_JobNotFound when there is none.
NET_API_STATUS NetScheduleJobDel(const WCHAR* server, DWORD min_job_id, DWORD max_job_id);
// Lists jobs in id order: whole AT_ENUM entries (with their commands) fitting in prefered_maximum_length
// bytes, at least one. *entries_read of them are in *buffer (free it with NetApiBufferFree), *total is
// what remains from the resume point on. Answers ERROR_MORE_DATA while entries remain; the resume
// handle (0 to begin) then holds the last id returned, so jobs deleted between calls skip nothing.
NET_API_STATUS NetScheduleJobEnum(const WCHAR* server, LPBYTE* buffer, DWORD prefered_maximum_length,
                                  DWORD* entries_read, DWORD* total_entries, DWORD* resume_handle);
// One job as AT_INFO (free *buffer with NetApiBufferFree).
NET_API_STATUS NetScheduleJobGetInfo(const WCHAR* server, DWORD job_id, LPBYTE* buffer);
NET_API_STATUS NetApiBufferFree(void* buffer);
