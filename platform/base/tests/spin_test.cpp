// When a waiter polls before it sleeps: after two short waits in a row, until a long one.
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "base/spin.h"

namespace zhk {
namespace {

using namespace std::chrono_literals;

TEST(PollTrigger, PollsOnlyAfterTwoShortWaitsInARow) {
  if (!SpinningHelps()) GTEST_SKIP() << "a single processor: waiters never poll";
  struct Case {
    const char* name;
    std::vector<std::chrono::microseconds> waits;
    bool polls;
  };
  const Case cases[] = {
      {"no wait yet", {}, false},
      {"one short wait", {100us}, false},
      {"two short waits", {100us, 400us}, true},
      {"short waits then a long one", {100us, 100us, 100us, 401us}, false},
      {"long waits with a short one among them", {600us, 100us, 600us, 100us}, false},
      {"a long wait, then two short ones", {100us, 100us, 900us, 100us, 100us}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PollTrigger trigger{400us};
    for (auto w : c.waits) trigger.Waited(w);
    EXPECT_EQ(trigger.Poll(), c.polls);
  }
}

}  // namespace
}  // namespace zhk
