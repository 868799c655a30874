// The scheduler control's recording double: a control module with the control's class id that tests
// register in a test node's registry in place of the real one. It checks every call against the
// control's table (a wrong id, count or type gets the dispatch error, as the real control answers),
// records it, answers from a script and fires the events the script ties to a call (posted to its
// window, so the host hears them only while it dispatches messages).
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "jobsched/control_engine.h"
#include "jobsched/control_table.h"

struct JupanocxDoubleCall {
  int32_t dispid = 0;
  std::string name;
  std::vector<zhk::jobsched::CtlValue> args;
};

struct JupanocxDoubleState {
  std::vector<JupanocxDoubleCall> calls;
  // Answers by dispatch id, taken in order; when none is left, `answer` (or true / 0 / "").
  std::map<int32_t, std::deque<zhk::jobsched::CtlValue>> queued;
  std::map<int32_t, zhk::jobsched::CtlValue> answer;
  // Events fired after a call of the dispatch id (each call takes the next list).
  std::map<int32_t, std::deque<std::vector<zhk::jobsched::EventArgs>>> events_after;
  int controls_live = 0;
  int created = 0;
  bool fail_create = false;  // the class makes no control
};

using JupanocxDoubleFunction = JupanocxDoubleState* (*)();
// Fires an event of the live control now (posted to its window).
using JupanocxDoubleFireFunction = void (*)(const zhk::jobsched::EventArgs& event);
