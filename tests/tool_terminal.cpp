// The live status line of log on a terminal: as many of its figures as the width holds, so that
// a line redrawn under each row never wraps and leaves a piece of itself above.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../tools/zumeter/Terminal.h"

namespace {

using zumeter::fittedFields;

TEST(ToolTerminal, TheStatusLineFitsTheWidth) {
  const std::vector<std::string> fields = {"pass", "n 1200", "last -12.300 dBm", "mean -12.283 dBm", "sd 0.023 dB"};
  struct Case {
    std::size_t columns;
    const char* line;
  };
  for (const Case c : {Case{120, "pass  n 1200  last -12.300 dBm  mean -12.283 dBm  sd 0.023 dB"},
                       Case{40, "pass  n 1200  last -12.300 dBm"}, Case{31, "pass  n 1200  last -12.300 dBm"},
                       Case{30, "pass  n 1200"}, Case{3, "pa"}, Case{0, ""}}) {
    const std::string line = fittedFields(fields, c.columns);
    EXPECT_EQ(line, c.line) << c.columns;
    EXPECT_LT(line.size(), std::max<std::size_t>(c.columns, 1)) << c.columns;
  }
}

}  // namespace
