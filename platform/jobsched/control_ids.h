// What the job scheduler's control and the programs that host it share: the control's class id, its
// dispatch ids, its events, which event answers which asynchronous request, and the texts of its last
// errors.
//
// Five requests answer through events: LogonBDX, RequestInventory, RequestScheduleList, SaveSchedule
// and LaunchASchedule. Their dispatch result only says whether the request was sent; the control's
// worker thread then posts one answering event to the host's thread:
//   LogonBDX             3 (server) logged on, 12 () logged on to that server already,
//                        2 (server) refused, 1 (server) server unreachable; 4 () comes first when this
//                        node's agent does not answer
//   RequestInventory     6 (server)
//   RequestScheduleList  9 (server)
//   SaveSchedule         7 (server, schedule)
//   LaunchASchedule      8 (schedule, run id)
// A failure of one of the last four is 10 (the request's name, such as "SaveSchedule") with the reason
// in the last error; a connection that breaks during any request is 1 (server). 14 (schedule) tells
// that a launched schedule's run changed state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/guid.h"

namespace zhk::jobsched {

// {6D2A94C1-3B7E-4F05-9C18-E4A7B25D0F63}
inline constexpr GUID CLSID_Jupanocx = {0x6D2A94C1, 0x3B7E, 0x4F05, {0x9C, 0x18, 0xE4, 0xA7, 0xB2, 0x5D, 0x0F, 0x63}};
// The events' dispatch interface. {6D2A94C2-3B7E-4F05-9C18-E4A7B25D0F63}
inline constexpr GUID DIID_JupanocxEvents = {0x6D2A94C2, 0x3B7E, 0x4F05,
                                             {0x9C, 0x18, 0xE4, 0xA7, 0xB2, 0x5D, 0x0F, 0x63}};

// Events.
constexpr int32_t kEvConnectionFailed = 1;     // (server)
constexpr int32_t kEvLogonRefused = 2;         // (server)
constexpr int32_t kEvLoggedOn = 3;             // (server)
constexpr int32_t kEvAgentNotFound = 4;        // ()
constexpr int32_t kEvInventoryReceived = 6;    // (server)
constexpr int32_t kEvScheduleSaved = 7;        // (server, schedule)
constexpr int32_t kEvScheduleLaunched = 8;     // (schedule, run id)
constexpr int32_t kEvScheduleListReceived = 9; // (server)
constexpr int32_t kEvRequestFailed = 10;       // (request name)
constexpr int32_t kEvAlreadyLoggedOn = 12;     // ()
constexpr int32_t kEvRunStateChanged = 14;     // (schedule)

enum class Request { kNone, kLogon, kInventory, kScheduleList, kSave, kLaunch };

inline const char* RequestName(Request r) {
  switch (r) {
    case Request::kLogon: return "LogonBDX";
    case Request::kInventory: return "RequestInventory";
    case Request::kScheduleList: return "RequestScheduleList";
    case Request::kSave: return "SaveSchedule";
    case Request::kLaunch: return "LaunchASchedule";
    case Request::kNone: break;
  }
  return "";
}

enum class Answer { kNone, kSuccess, kFailure };

// Whether an event answers the request waited for. `text` is the event's first string argument (the
// server, the request's name, or the schedule for 8 and 14), `second` its second string (the schedule
// for 7). `schedule` is the schedule the save or launch named; names compare without case.
inline bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 32);
    if (y >= 'a' && y <= 'z') y = char(y - 32);
    if (x != y) return false;
  }
  return true;
}

inline Answer EventAnswers(Request waited, int32_t event, std::string_view text, std::string_view second,
                           std::string_view schedule) {
  if (waited == Request::kNone) return Answer::kNone;
  if (event == kEvConnectionFailed) return Answer::kFailure;
  switch (waited) {
    case Request::kLogon:
      if (event == kEvLoggedOn || event == kEvAlreadyLoggedOn) return Answer::kSuccess;
      if (event == kEvLogonRefused) return Answer::kFailure;
      break;
    case Request::kInventory:
      if (event == kEvInventoryReceived) return Answer::kSuccess;
      break;
    case Request::kScheduleList:
      if (event == kEvScheduleListReceived) return Answer::kSuccess;
      break;
    case Request::kSave:
      if (event == kEvScheduleSaved && SameName(second, schedule)) return Answer::kSuccess;
      break;
    case Request::kLaunch:
      if (event == kEvScheduleLaunched && SameName(text, schedule)) return Answer::kSuccess;
      break;
    case Request::kNone:
      break;
  }
  if (event == kEvRequestFailed && text == RequestName(waited)) return Answer::kFailure;
  return Answer::kNone;
}

}  // namespace zhk::jobsched
