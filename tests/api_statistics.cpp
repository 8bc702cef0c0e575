// Running statistics against the same quantities computed here the plain way: two passes over the
// kept samples, the least-squares slope from its textbook sums.

#include <ZUDrvNet/Meter.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

struct Sample {
  double t;
  double x;
};

struct Reference {
  double mean, stddev, min, max, slope;
};

// Needs at least one sample, since s[0] seeds both extremes. The means come from the first pass,
// so the second can sum deviations from them directly and the slope needs no running update.
Reference reference(const std::vector<Sample>& s) {
  const auto n = static_cast<double>(s.size());
  double sumT = 0, sumX = 0;
  for (const auto& p : s) {
    sumT += p.t;
    sumX += p.x;
  }
  const double mt = sumT / n, mx = sumX / n;
  double sxx = 0, stt = 0, stx = 0, lo = s[0].x, hi = s[0].x;
  for (const auto& p : s) {
    sxx += (p.x - mx) * (p.x - mx);
    stt += (p.t - mt) * (p.t - mt);
    stx += (p.t - mt) * (p.x - mx);
    lo = std::min(lo, p.x);
    hi = std::max(hi, p.x);
  }
  // The divisor n - 1 is zero for one sample, so the deviation is given as 0 there. Equal times
  // make stt zero and the slope is given as 0 too: for 1, 3, 8 at the same time the mean is 4, sxx
  // is 9 + 1 + 16 = 26 and the deviation sqrt(13).
  return {mx, s.size() > 1 ? std::sqrt(sxx / (n - 1)) : 0.0, lo, hi, stt > 0 ? stx / stt : 0.0};
}

// A noise of zero or less never draws from the generator, so the seed then has no effect. Each
// time is i * period rather than a running sum, which keeps rounding from building up over 86400
// samples.
std::vector<Sample> series(int n, double period, double mean, double slope, double noise, unsigned seed) {
  std::mt19937_64 rng(seed);
  // A normal distribution requires a positive deviation, so 1.0 stands in when no noise is wanted;
  // it is then never sampled.
  std::normal_distribution<double> g(0.0, noise > 0 ? noise : 1.0);
  std::vector<Sample> out;
  for (int i = 0; i < n; ++i) {
    const double t = i * period;
    out.push_back({t, mean + slope * t + (noise > 0 ? g(rng) : 0.0)});
  }
  return out;
}

struct Case {
  const char* name;
  std::vector<Sample> samples;
};

TEST(Statistics, MatchTwoPassReference) {
  const std::vector<Case> cases = {
      {"one value", {{5.0, -3.25}}},
      {"two values", {{0.0, 1.0}, {2.0, 4.0}}},
      {"same time", {{1.0, 1.0}, {1.0, 3.0}, {1.0, 8.0}}},
      {"constant", series(50, 1.0, 0.125, 0.0, 0.0, 1)},
      {"pure line", series(100, 0.5, 2.0, 1e-3, 0.0, 1)},
      {"noisy drift", series(1000, 1.0, 0.0589, 2e-7, 1e-4, 7)},
      {"large offset", series(5000, 1.0, 1e6, 1e-3, 0.5, 3)},
      {"a day at 1 s", series(86400, 1.0, 0.05, -1e-9, 1e-5, 11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zudrv::Statistics s;
    for (const auto& p : c.samples) s.add(p.t, p.x);
    const auto r = reference(c.samples);
    // 1e-9, relative to the values' size.
    const double tol = 1e-9 * std::max(1.0, std::abs(r.mean));
    // Count, last value and extremes involve no rounding, so they are compared exactly, and so is
    // the single subtraction behind peak-to-peak. Mean, deviation and slope may round differently
    // in the two methods and get a tolerance.
    EXPECT_EQ(s.count(), c.samples.size());
    EXPECT_EQ(*s.last(), c.samples.back().x);
    EXPECT_NEAR(*s.mean(), r.mean, tol);
    EXPECT_NEAR(*s.stddev(), r.stddev, tol);
    EXPECT_EQ(*s.min(), r.min);
    EXPECT_EQ(*s.max(), r.max);
    EXPECT_EQ(*s.peak_to_peak(), r.max - r.min);
    // Drift is the slope times 3600, so the slope's tolerance is divided by the same factor and
    // both checks are equally strict.
    EXPECT_NEAR(*s.slope(), r.slope, tol / 3600);
    EXPECT_NEAR(*s.drift_per_hour(), r.slope * 3600, tol);
  }
}

TEST(Statistics, FailedReadingsAreCountedApart) {
  zudrv::Statistics s;
  // With no reading the results hold no value, rather than a zero that could pass for a
  // measurement.
  EXPECT_FALSE(s.mean());
  EXPECT_FALSE(s.stddev());
  s.add_failed();
  EXPECT_EQ(s.count(), 0U);
  EXPECT_EQ(s.failed(), 1U);
  EXPECT_FALSE(s.last());
  s.add(0, 2.0);
  // A failure between two readings must not shift the mean: (2 + 4) / 2 is 3, while counting both
  // failures as zeros would give 1.5.
  s.add_failed();
  s.add(1, 4.0);
  EXPECT_EQ(s.count(), 2U);
  EXPECT_EQ(s.failed(), 2U);
  EXPECT_DOUBLE_EQ(*s.mean(), 3.0);
}

TEST(PowerStatistics, LinearPowerShownInTheUnitAsked) {
  // -10 dBm and -20 dBm: 0.1 mW and 0.01 mW, mean 0.055 mW, not -15 dBm.
  const std::vector<Sample> dbm = {{0, -10.0}, {1800, -20.0}, {3600, -13.0}};
  std::vector<Sample> mw;
  for (const auto& p : dbm) mw.push_back({p.t, std::pow(10.0, p.x / 10.0)});
  const auto r = reference(mw);
  zudrv::PowerStatistics ps;
  for (const auto& p : dbm) ps.add(p.t, zudrv::Dbm{p.x});
  ps.add_failed();

  struct UnitCase {
    zudrv::PowerUnit unit;
    double mean, min, max, last, stddev, pp, drift;
  };
  // The slope of 10 * log10(x) at the mean, in dB per mW. It turns the small linear spread and
  // drift into dB: with a mean of 0.05337 mW, k is about 81.4. Peak-to-peak doesn't use it, being
  // the difference of the converted extremes, -10 - (-20) = 10.
  const double k = 10.0 / std::log(10.0) / r.mean;
  const std::vector<UnitCase> cases = {
      {zudrv::PowerUnit::Mw, r.mean, r.min, r.max, mw.back().x, r.stddev, r.max - r.min, r.slope * 3600},
      {zudrv::PowerUnit::Uw, r.mean * 1e3, r.min * 1e3, r.max * 1e3, mw.back().x * 1e3, r.stddev * 1e3,
       (r.max - r.min) * 1e3, r.slope * 3600 * 1e3},
      {zudrv::PowerUnit::Dbm, 10 * std::log10(r.mean), -20.0, -10.0, -13.0, r.stddev * k, 10.0, r.slope * 3600 * k},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(zudrv::to_string(c.unit)));
    const auto s = ps.summary(c.unit);
    EXPECT_EQ(s.count, 3U);
    EXPECT_EQ(s.failed, 1U);
    EXPECT_NEAR(*s.mean, c.mean, 1e-9);
    EXPECT_NEAR(*s.min, c.min, 1e-9);
    EXPECT_NEAR(*s.max, c.max, 1e-9);
    EXPECT_NEAR(*s.last, c.last, 1e-9);
    EXPECT_NEAR(*s.stddev, c.stddev, 1e-9);
    EXPECT_NEAR(*s.peak_to_peak, c.pp, 1e-9);
    EXPECT_NEAR(*s.drift_per_hour, c.drift, 1e-9);
  }
  // Ties the reference to a fixed number, so the expected values don't rest on this file's
  // arithmetic alone. Averaging the dBm values instead would give -14.33.
  EXPECT_NEAR(10 * std::log10(r.mean), -12.726791359316938, 1e-9);
}

// The stamps start five hours past the clock's epoch, which must not matter to the drift. With
// times centred on 0.5 h and powers on 4 mW, the sums are 1.5 + 0 + 3 = 4.5 and 0.5, hence 9.
TEST(PowerStatistics, ReadingTimesFromTheFirst) {
  zudrv::PowerStatistics ps;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(5);
  ps.add(zudrv::Reading<zudrv::Dbm>{{0.0}, {t0, {}}});
  ps.add(zudrv::Reading<zudrv::Dbm>{{0.0}, {t0 + std::chrono::minutes(30), {}}});
  ps.add(zudrv::Reading<zudrv::Dbm>{{10.0}, {t0 + std::chrono::hours(1), {}}});
  // 1, 1, 10 mW at 0, 0.5, 1 h: slope 9 mW/h.
  EXPECT_NEAR(*ps.summary(zudrv::PowerUnit::Mw).drift_per_hour, 9.0, 1e-9);
  EXPECT_FALSE(zudrv::PowerStatistics{}.summary(zudrv::PowerUnit::Dbm).mean);
}

TEST(PowerStatistics, UnitNames) {
  // Each name must parse back to its own unit. Case is ignored, as DBM shows, and an unknown name
  // gives no unit instead of a default.
  for (auto u : {zudrv::PowerUnit::Dbm, zudrv::PowerUnit::Mw, zudrv::PowerUnit::Uw})
    EXPECT_EQ(zudrv::power_unit(zudrv::to_string(u)), u);
  EXPECT_EQ(zudrv::power_unit("DBM"), zudrv::PowerUnit::Dbm);
  EXPECT_FALSE(zudrv::power_unit("W"));
  EXPECT_FALSE(zudrv::power_unit(""));
}

}  // namespace
