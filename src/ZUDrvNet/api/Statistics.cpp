/*
 * Folds timed values into running sums and derives spread and slope from them on demand. Power
 * readings arrive in dBm, are converted to mW and are accumulated only in that linear form. A
 * summary then scales the mW figures to a linear unit or takes logarithms for dBm, so one series
 * can be shown in several units. Unit names and factors share one table, whose first row is also
 * the lookup fallback.
 */
#include "ZUDrvNet/api/Statistics.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <string>

namespace zudrv {

void Statistics::add(double seconds, double value) {
  ++n_;
  last_ = value;
  if (n_ == 1) {
    min_ = max_ = value;
  } else {
    min_ = std::min(min_, value);
    max_ = std::max(max_, value);
  }
  // Welford, for the values and jointly for (time, value): the co-moment uses the time's old
  // deviation and the value's new one.
  const auto n = static_cast<double>(n_);
  // Both deviations must be taken before the means move. Values 1 then 3: dX is 2, the mean
  // becomes 2, and m2X_ grows by 2 * 1 = 2.
  const double dT = seconds - meanT_;
  const double dX = value - meanX_;
  meanT_ += dT / n;
  meanX_ += dX / n;
  m2X_ += dX * (value - meanX_);
  m2T_ += dT * (seconds - meanT_);
  cTX_ += dT * (value - meanX_);
}

std::optional<double> Statistics::last() const { return n_ ? std::optional(last_) : std::nullopt; }
std::optional<double> Statistics::min() const { return n_ ? std::optional(min_) : std::nullopt; }
std::optional<double> Statistics::max() const { return n_ ? std::optional(max_) : std::nullopt; }
std::optional<double> Statistics::mean() const { return n_ ? std::optional(meanX_) : std::nullopt; }

std::optional<double> Statistics::stddev() const {
  if (!n_) return std::nullopt;
  if (n_ < 2) return 0.0;
  // The floor at 0 keeps a sum that rounding took below zero from becoming NaN.
  return std::sqrt(std::max(0.0, m2X_ / static_cast<double>(n_ - 1)));
}

std::optional<double> Statistics::peak_to_peak() const { return n_ ? std::optional(max_ - min_) : std::nullopt; }

std::optional<double> Statistics::slope() const {
  if (!n_) return std::nullopt;
  // Times that are all equal, as with a single reading, leave no spread to divide by.
  if (m2T_ <= 0) return 0.0;
  return cTX_ / m2T_;
}

std::optional<double> Statistics::drift_per_hour() const {
  const auto s = slope();
  return s ? std::optional(*s * 3600.0) : std::nullopt;
}

namespace {

struct UnitName {
  PowerUnit unit;
  std::string_view name;
  double perMw;  // this unit's value of 1 mW
};
// The 0 for dBm is no factor: conversions branch on dBm before they would multiply by it.
constexpr UnitName kUnits[] = {{PowerUnit::Dbm, "dBm", 0},
                               {PowerUnit::Mw, "mW", 1},
                               {PowerUnit::Uw, "uW", 1e3},
                               {PowerUnit::Nw, "nW", 1e6},
                               {PowerUnit::Pw, "pW", 1e9}};

const UnitName& named(PowerUnit unit) {
  for (const auto& u : kUnits)
    if (u.unit == unit) return u;
  return kUnits[0];
}

}  // namespace

std::string_view to_string(PowerUnit unit) { return named(unit).name; }

std::optional<PowerUnit> power_unit(std::string_view name) {
  std::string lower(name);
  // Through unsigned char, because tolower is undefined for negative values other than EOF.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& u : kUnits) {
    std::string known(u.name);
    std::ranges::transform(known, known.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == known) return u.unit;
  }
  return std::nullopt;
}

double from_dbm(double dbm, PowerUnit unit) {
  if (unit == PowerUnit::Dbm) return dbm;
  // -30 dBm is 0.001 mW, so 1 uW or 1000 nW.
  return std::pow(10.0, dbm / 10.0) * named(unit).perMw;
}

void PowerStatistics::add(const Reading<Dbm>& reading) {
  if (!origin_) origin_ = reading.taken.steady;
  add(std::chrono::duration<double>(reading.taken.steady - *origin_).count(), reading.value);
}

void PowerStatistics::add(double seconds, Dbm power) { mw_.add(seconds, from_dbm(power.dbm, PowerUnit::Mw)); }

PowerStatistics::Summary PowerStatistics::summary(PowerUnit unit) const {
  Summary s;
  s.count = mw_.count();
  s.failed = mw_.failed();
  s.unit = unit;
  // The dereferences below rely on this return, as the getters are empty without a value.
  if (!mw_.count()) return s;
  const double scale = named(unit).perMw;
  if (unit != PowerUnit::Dbm) {
    s.last = *mw_.last() * scale;
    s.min = *mw_.min() * scale;
    s.mean = *mw_.mean() * scale;
    s.max = *mw_.max() * scale;
    s.stddev = *mw_.stddev() * scale;
    s.peak_to_peak = *mw_.peak_to_peak() * scale;
    s.drift_per_hour = *mw_.drift_per_hour() * scale;
    return s;
  }
  const auto db = [](double mw) { return 10.0 * std::log10(mw); };
  // Slope of 10 log10(x) at the mean: with a mean of 2 mW, a deviation of 0.02 mW gives about
  // 0.043 dB.
  const double perMean = 10.0 / std::numbers::ln10 / *mw_.mean();
  s.last = db(*mw_.last());
  s.min = db(*mw_.min());
  s.mean = db(*mw_.mean());
  s.max = db(*mw_.max());
  s.stddev = *mw_.stddev() * perMean;
  s.peak_to_peak = *s.max - *s.min;
  s.drift_per_hour = *mw_.drift_per_hour() * perMean;
  return s;
}

}  // namespace zudrv
