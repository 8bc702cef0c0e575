#pragma once
// Axis ticks at round values: steps of 1, 2 or 5 times a power of ten, the axis widened to whole
// steps, so that a plot reads 0.1 0.2 0.3 rather than 0.1 0.2 0.3 0.4 0.4 0.5.

#include <algorithm>
#include <cmath>
#include <vector>

namespace zumeter {

struct Axis {
  double lo = 0;
  double hi = 1;
  double step = 1;
  int decimals = 0;  // enough to tell the ticks apart, no more

  [[nodiscard]] std::vector<double> ticks() const {
    std::vector<double> t;
    const auto n = static_cast<int>(std::lround((hi - lo) / step));
    // Built from whole multiples, so no tick drifts by the sum of rounding errors.
    for (int i = 0; i <= n; ++i) t.push_back((std::round(lo / step) + i) * step);
    return t;
  }
};

// An axis that covers lo..hi with at most `maxTicks` steps: the finest round step that does it
// once the ends are widened to whole steps.
inline Axis niceAxis(double lo, double hi, int maxTicks) {
  if (!(hi > lo)) hi = lo + 1;
  maxTicks = std::max(maxTicks, 1);
  const double rough = (hi - lo) / maxTicks;
  double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
  Axis a;
  for (int i = 0;; ++i) {
    const double step = magnitude * (i % 3 == 0 ? 1.0 : i % 3 == 1 ? 2.0 : 5.0);
    if (i % 3 == 2) magnitude *= 10;
    if (step < rough * (1 - 1e-9)) continue;
    a.step = step;
    a.lo = std::floor(lo / step + 1e-9) * step;
    a.hi = std::ceil(hi / step - 1e-9) * step;
    if ((a.hi - a.lo) / step <= maxTicks + 1e-9 || i > 30) break;
  }
  a.decimals = std::max(0, -static_cast<int>(std::floor(std::log10(a.step) + 1e-9)));
  return a;
}

}  // namespace zumeter
