// A job of the Schedule service: its checks, its command's argument vector and its stored record.
//
// Stored record (one REG_BINARY value per job, little-endian, written whole so a crash never leaves
// half a job):
//   offset size field
//     0     4   magic "ZJOB" (0x424F4A5A)
//     4     2   version (1)
//     6     2   command length in UTF-16 units (1 to kMaxCommand)
//     8     4   job id
//    12     4   JobTime (ms after local midnight)
//    16     4   DaysOfMonth
//    20     1   DaysOfWeek
//    21     1   Flags (input flags only)
//    22     2   reserved, 0
//    24     4   last slot dealt with: local day number (days since 1970-01-01), 0 none
//    28     4   last run's exit code
//    32     4   last start's error (Win32 code), 0 when it started
//    36     4   reserved, 0
//    40     8   time the job was added (100 ns since 1601, UTC)
//    48     8   last run's start time (100 ns since 1601), 0 never
//    56         the command, UTF-16LE, without terminator
// A record of another magic, version or size, with reserved bits set or fields out of range, is
// malformed: it is reported and never run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/types.h"
#include "sched/atsvc.h"

namespace zhk::sched {

constexpr DWORD kDayMs = 86400000;
constexpr size_t kMaxCommand = 1023;     // characters of a command
constexpr uint32_t kMaxJobs = 1024;      // jobs of one node
constexpr uint32_t kDaysOfMonthMask = 0x7FFFFFFF;
constexpr uint8_t kDaysOfWeekMask = 0x7F;

struct Job {
  DWORD id = 0;
  DWORD job_time = 0;
  DWORD days_of_month = 0;
  UCHAR days_of_week = 0;
  UCHAR flags = 0;
  std::u16string command;
  uint32_t last_slot_day = 0;
  DWORD last_exit_code = 0;
  DWORD last_start_error = 0;
  int64_t added_time = 0;     // 100 ns since 1601
  int64_t last_run_time = 0;  // 100 ns since 1601, 0 never

  bool periodic() const { return flags & JOB_RUN_PERIODICALLY; }
};

#pragma pack(push, 1)
struct JobRecordHeader {
  uint32_t magic;
  uint16_t version;
  uint16_t command_units;
  uint32_t job_id;
  uint32_t job_time;
  uint32_t days_of_month;
  uint8_t days_of_week;
  uint8_t flags;
  uint16_t reserved0;
  uint32_t last_slot_day;
  uint32_t last_exit_code;
  uint32_t last_start_error;
  uint32_t reserved1;
  int64_t added_time;
  int64_t last_run_time;
};
#pragma pack(pop)
static_assert(sizeof(JobRecordHeader) == 56);
static_assert(offsetof(JobRecordHeader, job_time) == 12 && offsetof(JobRecordHeader, last_slot_day) == 24);
static_assert(offsetof(JobRecordHeader, added_time) == 40 && offsetof(JobRecordHeader, last_run_time) == 48);
constexpr uint32_t kJobMagic = 0x424F4A5A;  // "ZJOB"
constexpr uint16_t kJobVersion = 1;

std::vector<uint8_t> EncodeJob(const Job& job);
// False with *why for a malformed record.
bool DecodeJob(const uint8_t* data, size_t size, Job* job, std::string* why);

// Checks a job to be added: JobTime below a day, DaysOfMonth within bits 0-30, DaysOfWeek within
// bits 0-6, flags only JOB_RUN_PERIODICALLY, a periodic job with some day, and its command
// (CheckCommand). ERROR_SUCCESS or ERROR_INVALID_PARAMETER.
DWORD CheckJob(DWORD_PTR job_time, DWORD days_of_month, UCHAR days_of_week, UCHAR flags,
               std::u16string_view command);

// A command: 1 to kMaxCommand characters, no control characters, balanced double quotes, and a first
// word that is a bare program name (program_path.h: ValidProgramName).
bool CheckCommand(std::u16string_view command);

// The argument vector of a command: blanks (space, tab) separate arguments; a double-quoted run is
// part of one argument, without its quotes; there are no escapes. False for unbalanced quotes.
bool SplitCommand(std::u16string_view command, std::vector<std::u16string>* words);

}  // namespace zhk::sched
