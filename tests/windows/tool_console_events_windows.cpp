// zumeter on Windows: which console events end a watch, and which must hold the process until the
// plot and capture are written and the port let go.

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "../../tools/zumeter/windows/ConsoleEvents.h"

namespace {

struct Case {
  DWORD event;
  int signal;
  bool waitForEnd;
};

TEST(ZumeterConsoleEvents, BreakEndsAWatchAsCtrlCAndAClosingConsoleWaitsForItsEnd) {
  const std::vector<Case> cases = {
      {CTRL_C_EVENT, SIGINT, false},      {CTRL_BREAK_EVENT, SIGINT, false},    {CTRL_CLOSE_EVENT, SIGTERM, true},
      {CTRL_LOGOFF_EVENT, SIGTERM, true}, {CTRL_SHUTDOWN_EVENT, SIGTERM, true}, {42, 0, false},
  };
  for (const auto& c : cases) {
    const auto got = zumeter::consoleStop(c.event);
    EXPECT_EQ(got.signal, c.signal) << c.event;
    EXPECT_EQ(got.waitForEnd, c.waitForEnd) << c.event;
  }
}

}  // namespace
