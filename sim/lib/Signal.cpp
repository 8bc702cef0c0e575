/*
 * Turns a text such as mean=-12.3,drift=0.05/h into a checked SignalModel, and computes power
 * readings from one. parseSignal is the gate for user text; a Signal then adds the mean, the drift
 * since its origin and noise from its own seeded generator. Sampling advances that generator, so
 * the noise depends on how many samples were taken before.
 */
#include "zusim/Signal.h"

#include <charconv>
#include <cmath>

namespace zusim {

namespace {

// The whole text must be one finite number: trailing characters, "inf" and "nan" are refused.
bool parseNumber(std::string_view s, double& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(out);
}

// Levels the meter's replies can carry, and rates that keep a long run inside them.
constexpr double kMaxLevel = 127.99;
constexpr double kMaxNoise = 20.0;
constexpr double kMaxDriftPerHour = 3.6e6;

}  // namespace

// Keys may come in any order; one left out keeps the model's default, and of a repeated key the
// last counts. On failure the result is empty and error quotes the full text.
std::optional<SignalModel> parseSignal(std::string_view text, std::string& error) {
  SignalModel m;
  const auto bad = [&](const std::string& why) {
    error = "signal '" + std::string(text) + "': " + why;
    return std::nullopt;
  };
  if (text.empty()) return bad("give mean=DBM,noise=DB,drift=DB/h,seed=N (any of them)");
  std::string_view rest = text;
  while (true) {
    const auto comma = rest.find(',');
    // Without a comma the count is npos and the item is all that remains. A trailing comma leaves
    // an empty item, which is refused for having no '='.
    const auto item = rest.substr(0, comma);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) return bad("'" + std::string(item) + "' is not KEY=VALUE");
    const auto key = item.substr(0, eq);
    auto value = item.substr(eq + 1);
    if (key == "mean") {
      if (!parseNumber(value, m.meanDbm) || std::fabs(m.meanDbm) > kMaxLevel)
        return bad("mean is a level in dBm from -127.99 to 127.99");
    } else if (key == "noise") {
      if (!parseNumber(value, m.noiseDb) || m.noiseDb < 0 || m.noiseDb > kMaxNoise)
        return bad("noise is a standard deviation in dB from 0 to 20");
    } else if (key == "drift") {
      // A drift without a unit is taken per hour.
      double perHour = 1.0;
      if (value.ends_with("/h")) {
        value.remove_suffix(2);
      } else if (value.ends_with("/min")) {
        value.remove_suffix(4);
        perHour = 60.0;
      } else if (value.ends_with("/s")) {
        value.remove_suffix(2);
        perHour = 3600.0;
      }
      double d = 0;
      // The limit applies to the converted rate: -0.2/min is checked and stored as -12 dB per
      // hour.
      if (!parseNumber(value, d) || std::fabs(d * perHour) > kMaxDriftPerHour)
        return bad("drift is dB per time, like 0.05/h, -0.2/min or 1e-4/s");
      m.driftDbPerHour = d * perHour;
    } else if (key == "seed") {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), m.seed);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size())
        return bad("seed is a whole number from 0 to 4294967295");
    } else {
      return bad("unknown key '" + std::string(key) + "' (mean, noise, drift, seed)");
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return m;
}

Signal::Signal(const SignalModel& model, zudrv::platform::TimePoint origin)
    : model_(model), origin_(origin), rng_(model.seed) {}

// With a mean of -12.3, a drift of 0.05 and no noise, a sample two hours after the origin gives
// -12.2. When noise is zero the generator is not touched.
double Signal::sample(zudrv::platform::TimePoint now) {
  const double hours = std::chrono::duration<double, std::ratio<3600>>(now - origin_).count();
  const double n = model_.noiseDb > 0 ? model_.noiseDb * noise_(rng_) : 0.0;
  return model_.meanDbm + model_.driftDbPerHour * hours + n;
}

}  // namespace zusim
