// The simulator's signal model (zumeter-sim --signal): how its text parses, and that a meter's
// power readings follow it on the library's clock.

#include <ZUDrvNet/Meter.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ZUDrvNet/platform/Clock.h"
#include "zusim/LiveSim.h"
#include "zusim/Loopback.h"
#include "zusim/Meter.h"
#include "zusim/Signal.h"

namespace {

using namespace std::chrono_literals;

// Signal texts become a SignalModel, and a Signal built from a model and a start time yields one
// level per sample() call. The tests go from the parser to the bare generator and then to a whole
// meter, whose LiveState holds the signal. Those meter tests install a virtual clock first, attach
// the simulated meter to port 1, place the signal in it under its mutex and move time by hand.
// Both undo the attachment and the clock after the host's meter object is gone.
TEST(SignalOption, ParsesKeysAndRejectsTheRest) {
  struct Case {
    const char* text;
    bool ok;
    zusim::SignalModel model = {};
    const char* says = "";
  };
  // Keys may come in any order, and those left out keep their defaults: mean -12.34, noise 0,
  // drift 0, seed 1. Drift is converted to dB per hour, so -0.2/min gives -0.2 * 60 = -12 and
  // 1e-4/s gives 0.36; without a unit it is per hour already.
  const Case cases[] = {
      {"mean=-12.3,noise=0.02,drift=0.05/h,seed=9", true, {-12.3, 0.02, 0.05, 9}},
      {"seed=4,mean=3", true, {3.0, 0.0, 0.0, 4}},
      {"drift=-0.2/min", true, {-12.34, 0.0, -12.0, 1}},
      {"drift=1e-4/s", true, {-12.34, 0.0, 0.36, 1}},
      {"drift=0.5", true, {-12.34, 0.0, 0.5, 1}},
      {"noise=0", true, {}},
      {"", false, {}, "give mean="},
      {"mean", false, {}, "is not KEY=VALUE"},
      {"mean=", false, {}, "mean is a level"},
      {"mean=-200", false, {}, "mean is a level"},
      {"mean=nan", false, {}, "mean is a level"},
      {"noise=-0.1", false, {}, "noise is a standard deviation"},
      {"noise=inf", false, {}, "noise is a standard deviation"},
      {"drift=0.05/day", false, {}, "drift is dB per time"},
      {"drift=/h", false, {}, "drift is dB per time"},
      {"seed=-1", false, {}, "seed is a whole number"},
      {"seed=99999999999", false, {}, "seed is a whole number"},
      {"mean=1,", false, {}, "is not KEY=VALUE"},
      {"level=1", false, {}, "unknown key 'level'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto m = zusim::parseSignal(c.text, error);
    ASSERT_EQ(m.has_value(), c.ok) << error;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(m->meanDbm, c.model.meanDbm);
      EXPECT_DOUBLE_EQ(m->noiseDb, c.model.noiseDb);
      // Converting from minutes or seconds can leave a rounding error, hence a tolerance.
      EXPECT_NEAR(m->driftDbPerHour, c.model.driftDbPerHour, 1e-12);
      EXPECT_EQ(m->seed, c.model.seed);
    } else {
      EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
  }
}

TEST(SignalModel, SameSeedSameReadingsAndTheNoiseHasItsSpread) {
  const zusim::SignalModel model{-5.0, 0.5, 0.0, 42};
  const zudrv::platform::TimePoint t0{};
  // a and b are equal in everything and other differs only in its seed, so a difference in its
  // samples can come from nothing else.
  zusim::Signal a(model, t0), b(model, t0), other({-5.0, 0.5, 0.0, 43}, t0);
  double sum = 0, sq = 0, differ = 0;
  constexpr int kN = 20000;
  for (int i = 0; i < kN; ++i) {
    const double x = a.sample(t0);
    // Each generator is sampled once per round. An extra call on one of them would shift its noise
    // sequence and break the comparison.
    EXPECT_EQ(x, b.sample(t0));
    differ += x != other.sample(t0) ? 1 : 0;
    sum += x;
    sq += x * x;
  }
  const double mean = sum / kN;
  // With a spread of 0.5 over 20000 samples the mean has a standard error of about 0.0035, so 0.02
  // leaves ample room.
  EXPECT_NEAR(mean, -5.0, 0.02);
  // The variance is the mean of the squares less the square of the mean; its root must give back
  // the noise of 0.5.
  EXPECT_NEAR(std::sqrt(sq / kN - mean * mean), 0.5, 0.02);
  EXPECT_GT(differ, kN / 2);
}

TEST(SignalModel, MeterReadingsFollowItOnTheLibraryClock) {
  // The virtual clock goes in before the meter is found, and the signal takes its start time from
  // it, so drift and readings count from the same time.
  auto clock = std::make_shared<zudrv::platform::VirtualClock>();
  zudrv::platform::setClock(clock);
  auto sim = std::make_shared<zusim::Meter>();
  zusim::attachLoopback(1, sim);
  {
    auto m = zudrv::Meter::find(zudrv::Port::number(1));
    ASSERT_TRUE(m) << m.error().message();
    {
      std::lock_guard lock(sim->mutex());
      sim->state<zusim::LiveState>().signal.emplace(zusim::SignalModel{-12.0, 0.0, 0.5, 1}, clock->now());
    }
    // Replies carry hundredths of a dB, so the tolerance is just over one such step.
    EXPECT_NEAR(m->power()->value.dbm, -12.0, 0.011);
    clock->advance(std::chrono::hours(2));
    // At 0.5 dB an hour, two hours raise -12.0 to -11.0; the further half hour adds 0.25 and gives
    // -10.75.
    EXPECT_NEAR(m->power()->value.dbm, -11.0, 0.011);
    clock->advance(std::chrono::minutes(30));
    EXPECT_NEAR(m->power()->value.dbm, -10.75, 0.011);
  }
  zusim::detachLoopback(1);
  zudrv::platform::setClock(nullptr);
}

}  // namespace

namespace {

// The meter's replies carry hundredths of a dB.
double asReplied(double dbm) { return std::copysign(std::round(std::fabs(dbm) * 100.0) / 100.0, dbm); }

// A day of readings at 1 s on virtual time, through the meter; the statistics against the signal
// model's own samples, computed the plain way.
TEST(SignalModel, ADayAtOneSecondGivesTheModelsStatistics) {
  auto clock = std::make_shared<zudrv::platform::VirtualClock>();
  zudrv::platform::setClock(clock);
  auto sim = std::make_shared<zusim::Meter>();
  zusim::attachLoopback(1, sim);
  const zusim::SignalModel model{-12.3, 0.02, 0.05, 7};
  {
    auto m = zudrv::Meter::find(zudrv::Port::number(1));
    ASSERT_TRUE(m) << m.error().message();
    const auto origin = clock->now();
    {
      std::lock_guard lock(sim->mutex());
      sim->state<zusim::LiveState>().signal.emplace(model, origin);
    }
    // This second generator has the same model and start time as the one in the meter. They stay
    // equal only while each reading draws exactly one sample, so an additional power() call in the
    // loop would put them out of step.
    zusim::Signal own(model, origin);
    zudrv::PowerStatistics stats;
    constexpr int kSeconds = 24 * 3600;
    std::vector<double> mw;
    mw.reserve(kSeconds);
    for (int i = 0; i < kSeconds; ++i) {
      const auto at = origin + std::chrono::seconds(i);
      // Advancing by the distance to the target time, not by a fixed second, keeps reading i at
      // exactly i seconds even if the clock has moved in between.
      clock->advance(std::chrono::duration_cast<std::chrono::milliseconds>(at - clock->now()));
      const auto p = m->power();
      ASSERT_TRUE(p) << p.error().message();
      const double expected = asReplied(own.sample(at));
      // Exact equality is possible because the expected level is rounded to hundredths just as the
      // reply is.
      ASSERT_EQ(p->value.dbm, expected) << i;
      stats.add(i, p->value);
      // Levels are turned into milliwatts, 10^(dBm/10), because the linear statistics are compared
      // in that unit: -10 dBm is 0.1 mW.
      mw.push_back(std::pow(10.0, expected / 10.0));
    }
    // mt is the mean of the indices 0 to 86399, which is 43199.5.
    double mean = 0, mt = (kSeconds - 1) / 2.0;
    for (double x : mw) mean += x / kSeconds;
    double sxx = 0, stt = 0, stx = 0;
    for (int i = 0; i < kSeconds; ++i) {
      sxx += (mw[i] - mean) * (mw[i] - mean);
      stt += (i - mt) * (i - mt);
      // stx / stt is the least-squares slope per second; the factor 3600 below makes it a drift
      // per hour.
      stx += (i - mt) * (mw[i] - mean);
    }
    const auto& lin = stats.linear();
    EXPECT_EQ(lin.count(), static_cast<std::uint64_t>(kSeconds));
    EXPECT_NEAR(*lin.mean(), mean, 1e-9);
    // The divisor is the count less one, as for a sample's standard deviation.
    EXPECT_NEAR(*lin.stddev(), std::sqrt(sxx / (kSeconds - 1)), 1e-9);
    EXPECT_NEAR(*lin.drift_per_hour(), stx / stt * 3600, 1e-9);
    // And the model shows through: 0.05 dB an hour, around its level at noon.
    const auto s = stats.summary(zudrv::PowerUnit::Dbm);
    EXPECT_NEAR(*s.drift_per_hour, 0.05, 0.002);
    // A steady rise averages to its midpoint, 12 hours in: -12.3 + 0.6 = -11.7 dBm.
    EXPECT_NEAR(*s.mean, -12.3 + 0.05 * 12, 0.02);
  }
  zusim::detachLoopback(1);
  zudrv::platform::setClock(nullptr);
}

}  // namespace
