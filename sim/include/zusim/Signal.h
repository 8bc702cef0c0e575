#pragma once
// A power signal with known statistics, for testing logs and limits: the reading at time t (from
// when the signal was set, on the library's clock) is mean + drift t + gaussian noise, the noise
// drawn from a seeded generator, so a seed gives the same readings every run.
//
// Named as zumeter-sim --signal and its control pipe name it: mean=DBM,noise=DB,drift=DB/h,seed=N,
// any of them in any order; drift takes /h, /min or /s (dB per that time).

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "ZUDrvNet/platform/Clock.h"

namespace zusim {

struct SignalModel {
  double meanDbm = -12.34;
  double noiseDb = 0.0;  // standard deviation of the noise
  double driftDbPerHour = 0.0;
  std::uint32_t seed = 1;
  auto operator<=>(const SignalModel&) const = default;
};

// Nothing, with `error` set to one line, when the text does not parse.
std::optional<SignalModel> parseSignal(std::string_view text, std::string& error);

class Signal {
 public:
  Signal(const SignalModel& model, zudrv::platform::TimePoint origin);
  // The next reading, at `now`; each call draws the next noise value.
  double sample(zudrv::platform::TimePoint now);
  [[nodiscard]] const SignalModel& model() const { return model_; }

 private:
  SignalModel model_;
  zudrv::platform::TimePoint origin_;
  std::mt19937_64 rng_;
  std::normal_distribution<double> noise_{0.0, 1.0};
};

}  // namespace zusim
