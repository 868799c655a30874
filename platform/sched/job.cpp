/*
 * Converts a job between its in-memory form and its stored record, and decides which jobs are
 * acceptable. CheckJob tests the numeric fields and hands the command to CheckCommand, which
 * splits it with SplitCommand and requires a valid program name as first word. DecodeJob runs the
 * same CheckJob on what it reads, so a stored record meets the rules of a newly added job. The
 * functions share no state and report failure through their results.
 */
#include "sched/job.h"

#include <cstring>

#include "base/winerror.h"
#include "sched/program_path.h"

namespace zhk::sched {

// Does no checking of its own. The length field has 16 bits, so the command must already be within
// kMaxCommand; the reserved fields are 0 from the initializer, as DecodeJob demands.
std::vector<uint8_t> EncodeJob(const Job& job) {
  JobRecordHeader h{};
  h.magic = kJobMagic;
  h.version = kJobVersion;
  h.command_units = uint16_t(job.command.size());
  h.job_id = job.id;
  h.job_time = job.job_time;
  h.days_of_month = job.days_of_month;
  h.days_of_week = job.days_of_week;
  h.flags = job.flags;
  h.last_slot_day = job.last_slot_day;
  h.last_exit_code = job.last_exit_code;
  h.last_start_error = job.last_start_error;
  h.added_time = job.added_time;
  h.last_run_time = job.last_run_time;
  std::vector<uint8_t> out(sizeof h + 2 * job.command.size());
  std::memcpy(out.data(), &h, sizeof h);
  uint8_t* p = out.data() + sizeof h;
  for (char16_t c : job.command) {
    *p++ = uint8_t(c);
    *p++ = uint8_t(c >> 8);
  }
  return out;
}

// Fills a local job and moves it to *job only after the last check, so a malformed record leaves
// the caller's job untouched.
bool DecodeJob(const uint8_t* data, size_t size, Job* job, std::string* why) {
  auto fail = [&](const char* w) {
    *why = w;
    return false;
  };
  JobRecordHeader h;
  if (size < sizeof h) return fail("record shorter than its header");
  std::memcpy(&h, data, sizeof h);
  if (h.magic != kJobMagic) return fail("magic");
  if (h.version != kJobVersion) return fail("version");
  if (h.command_units == 0 || h.command_units > kMaxCommand) return fail("command length");
  // The size must match exactly, which also keeps the loop below inside the data: a command of 10
  // units needs 56 + 20 = 76 bytes.
  if (size != sizeof h + 2 * size_t(h.command_units)) return fail("record size");
  if (h.reserved0 || h.reserved1) return fail("reserved fields");
  Job j;
  j.id = h.job_id;
  j.job_time = h.job_time;
  j.days_of_month = h.days_of_month;
  j.days_of_week = h.days_of_week;
  j.flags = h.flags;
  j.last_slot_day = h.last_slot_day;
  j.last_exit_code = h.last_exit_code;
  j.last_start_error = h.last_start_error;
  j.added_time = h.added_time;
  j.last_run_time = h.last_run_time;
  const uint8_t* p = data + sizeof h;
  for (size_t i = 0; i < h.command_units; ++i, p += 2) j.command.push_back(char16_t(p[0] | (p[1] << 8)));
  if (j.id == 0) return fail("job id");
  if (CheckJob(j.job_time, j.days_of_month, j.days_of_week, j.flags, j.command) != ERROR_SUCCESS) {
    return fail("job fields");
  }
  *job = std::move(j);
  return true;
}

// Example: the text a "b c"d "" gives three words: a, then b cd, then an empty one. On unbalanced
// quotes *words may already hold the earlier words.
bool SplitCommand(std::u16string_view command, std::vector<std::u16string>* words) {
  words->clear();
  std::u16string word;
  bool in_word = false, quoted = false;
  for (char16_t c : command) {
    if (c == u'"') {
      quoted = !quoted;
      // A quote alone starts a word, so "" yields an empty argument instead of vanishing.
      in_word = true;
    } else if (!quoted && (c == u' ' || c == u'\t')) {
      if (in_word) words->push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (quoted) return false;
  if (in_word) words->push_back(std::move(word));
  return true;
}

bool CheckCommand(std::u16string_view command) {
  if (command.empty() || command.size() > kMaxCommand) return false;
  for (char16_t c : command) {
    // Covers the control characters below the space, DEL, and the range 0x80 to 0x9F. A tab is
    // among them, so it separates words in SplitCommand but never passes here.
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return false;
  }
  std::vector<std::u16string> words;
  // A command of blanks only splits into no words; testing for that first makes words[0] valid.
  if (!SplitCommand(command, &words) || words.empty()) return false;
  return ValidProgramName(words[0]);
}

DWORD CheckJob(DWORD_PTR job_time, DWORD days_of_month, UCHAR days_of_week, UCHAR flags,
               std::u16string_view command) {
  if (job_time >= kDayMs) return ERROR_INVALID_PARAMETER;
  if (days_of_month & ~kDaysOfMonthMask) return ERROR_INVALID_PARAMETER;
  if (days_of_week & ~kDaysOfWeekMask) return ERROR_INVALID_PARAMETER;
  if (flags & ~JOB_INPUT_FLAGS) return ERROR_INVALID_PARAMETER;
  // A periodic job without any day could never run again.
  if ((flags & JOB_RUN_PERIODICALLY) && days_of_month == 0 && days_of_week == 0) return ERROR_INVALID_PARAMETER;
  return CheckCommand(command) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

}  // namespace zhk::sched
