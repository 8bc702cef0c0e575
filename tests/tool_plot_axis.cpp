// zumeter's plot axes: ticks at round values, covering the readings, labelled apart.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <string>

#include "../tools/zumeter/Axis.h"

namespace {

TEST(ToolPlotAxis, TicksSitAtRoundValuesAndCoverTheRange) {
  struct Case {
    double lo, hi;
    double step;
  };
  const Case cases[] = {
      {0.1, 0.5, 0.1},         // once drawn as 0.1 0.2 0.3 0.4 0.4 0.5
      {-12.39, -12.29, 0.05},  // a flat trace's 0.1 dB band
      {0.06, 12.3, 5},         // seconds of a short watch
      {-45.2, -3.7, 10},      {0, 3600, 1000}, {-7.95, -7.85, 0.05},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lo) + " .. " + std::to_string(c.hi));
    const zumeter::Axis a = zumeter::niceAxis(c.lo, c.hi, 5);
    EXPECT_DOUBLE_EQ(a.step, c.step);
    EXPECT_LE(a.lo, c.lo + 1e-9);
    EXPECT_GE(a.hi, c.hi - 1e-9);
    const auto ticks = a.ticks();
    ASSERT_GE(ticks.size(), 2u);
    EXPECT_LE(ticks.size(), 6u);
    std::set<std::string> labels;
    for (double t : ticks) {
      EXPECT_NEAR(std::remainder(t, a.step), 0.0, a.step * 1e-6) << t;
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.*f", a.decimals, t);
      labels.insert(buf);
    }
    EXPECT_EQ(labels.size(), ticks.size());
  }
}

}  // namespace
