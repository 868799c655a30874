#include "sched/at_command.h"

#include <strings.h>

#include <cctype>

#include "base/strings.h"

namespace zhk::sched {
namespace {

constexpr const char* kDays[] = {"M", "T", "W", "Th", "F", "S", "Su"};

bool ParseTime(const std::string& text, DWORD* ms) {
  std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 2 || text.size() != colon + 3) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != colon && !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  int hours = std::stoi(text.substr(0, colon)), minutes = std::stoi(text.substr(colon + 1));
  if (hours > 23 || minutes > 59) return false;
  *ms = DWORD(hours * 3600000 + minutes * 60000);
  return true;
}

// Adds one date ("Th", "15") to the masks.
bool AddDate(const std::string& date, DWORD* month, UCHAR* week) {
  for (int d = 0; d < 7; ++d) {
    if (strcasecmp(date.c_str(), kDays[d]) == 0) {
      *week |= UCHAR(1u << d);
      return true;
    }
  }
  if (date.empty() || date.size() > 2) return false;
  for (char c : date) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  int day = std::stoi(date);
  if (day < 1 || day > 31) return false;
  *month |= 1u << (day - 1);
  return true;
}

// "/every:..." or "/next:..." (any case): the switch's name in *name and its dates in the masks.
bool ParseDates(const std::string& word, AtJob* job, std::string* why) {
  std::size_t colon = word.find(':');
  std::string name = word.substr(0, colon);
  if (strcasecmp(name.c_str(), "/every") != 0 && strcasecmp(name.c_str(), "/next") != 0) {
    *why = "unknown switch " + word;
    return false;
  }
  if (colon == std::string::npos || colon + 1 == word.size()) {
    *why = name + " needs dates (M,T,W,Th,F,S,Su or 1 to 31)";
    return false;
  }
  if (strcasecmp(name.c_str(), "/every") == 0) job->flags |= JOB_RUN_PERIODICALLY;
  std::string list = word.substr(colon + 1);
  std::size_t at = 0;
  for (;;) {
    std::size_t comma = list.find(',', at);
    std::string date = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (!AddDate(date, &job->days_of_month, &job->days_of_week)) {
      *why = "bad date \"" + date + "\" (M,T,W,Th,F,S,Su or 1 to 31)";
      return false;
    }
    if (comma == std::string::npos) return true;
    at = comma + 1;
  }
}

}  // namespace

bool ParseAtJob(const std::vector<std::string>& words, AtJob* job, std::string* why) {
  *job = AtJob{};
  if (words.empty() || !ParseTime(words[0], &job->job_time)) {
    *why = words.empty() ? "a time is needed" : "bad time " + words[0] + " (H:MM or HH:MM, 24-hour)";
    return false;
  }
  std::size_t i = 1;
  if (i < words.size() && words[i].size() > 1 && words[i][0] == '/') {
    if (!ParseDates(words[i], job, why)) return false;
    ++i;
  }
  if (i == words.size()) {
    *why = "a command is needed";
    return false;
  }
  // One word is the command line as it stands ("keenshot \"v1\" ..."); several are its arguments.
  std::string command;
  if (i + 1 == words.size()) {
    command = words[i];
  } else {
    // Each word stays one argument: the service splits a command line at blanks outside double quotes
    // and takes the quotes away, so a word that is empty or holds a blank is quoted, and one that holds
    // a double quote cannot be passed whole.
    for (; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w.find('"') != std::string::npos) {
        *why = "an argument cannot hold a double quote: " + w;
        return false;
      }
      bool quote = w.empty() || w.find_first_of(" \t") != std::string::npos;
      if (!command.empty()) command += ' ';
      command += quote ? "\"" + w + "\"" : w;
    }
  }
  bool valid = true;
  job->command = FromUtf8(command, &valid);
  if (!valid || job->command.empty()) {
    *why = "the command is not valid text";
    return false;
  }
  return true;
}

std::string DaysText(DWORD days_of_month, UCHAR days_of_week, UCHAR flags) {
  std::string out;
  for (int i = 0; i < 7; ++i) {
    if (days_of_week & (1 << i)) out += std::string(out.empty() ? "" : " ") + kDays[i];
  }
  for (int i = 0; i < 31; ++i) {
    if (days_of_month & (1u << i)) out += (out.empty() ? "" : " ") + std::to_string(i + 1);
  }
  if (out.empty()) out = "once";
  return std::string(flags & JOB_RUN_PERIODICALLY ? "each " : "next ") + out;
}

}  // namespace zhk::sched
