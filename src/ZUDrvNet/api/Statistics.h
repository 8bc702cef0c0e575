#pragma once
// Running statistics of a series of readings, in constant memory however long it runs: Welford's
// method for the variance, and the least-squares line over (time, value) from running co-moments,
// so a day of readings costs what ten do.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ZUDrvNet/api/Values.h"

namespace zudrv {

// Statistics of plain numbers. Times are seconds from any fixed origin.
class Statistics {
 public:
  void add(double seconds, double value);
  // A reading that failed: counted, never a number.
  void add_failed() { ++failed_; }

  [[nodiscard]] std::uint64_t count() const { return n_; }  // values, failed ones not included
  [[nodiscard]] std::uint64_t failed() const { return failed_; }
  // Empty until a value was added.
  [[nodiscard]] std::optional<double> last() const;
  [[nodiscard]] std::optional<double> min() const;
  [[nodiscard]] std::optional<double> max() const;
  [[nodiscard]] std::optional<double> mean() const;
  // The sample standard deviation (n - 1); 0 for a single value.
  [[nodiscard]] std::optional<double> stddev() const;
  [[nodiscard]] std::optional<double> peak_to_peak() const;
  // Slope of the least-squares line, per second; 0 until two distinct times were seen.
  [[nodiscard]] std::optional<double> slope() const;
  [[nodiscard]] std::optional<double> drift_per_hour() const;

 private:
  std::uint64_t n_ = 0;
  std::uint64_t failed_ = 0;
  double last_ = 0;
  double min_ = 0;
  double max_ = 0;
  double meanT_ = 0;
  double meanX_ = 0;
  double m2X_ = 0;  // sum of squared deviations of the values
  double m2T_ = 0;  // of the times
  double cTX_ = 0;  // co-moment of time and value
};

// The unit power is shown in. Relative readings (dB against the reference) are shown in dB.
enum class PowerUnit : std::uint8_t { Dbm, Mw, Uw, Nw, Pw };
std::string_view to_string(PowerUnit unit);                  // "dBm", "mW", "uW", "nW", "pW"
std::optional<PowerUnit> power_unit(std::string_view name);  // the same names, any case

// Power in `unit`: 10^(dBm/10) mW.
double from_dbm(double dbm, PowerUnit unit);

// Power statistics, computed in linear power (mW) and shown in the unit asked for. In dBm, the
// mean, min, max and last are the linear ones converted; peak-to-peak is 10 log10(max/min) dB;
// the standard deviation and the drift are relative to the mean, in dB at the mean
// (10/ln 10 times the linear value over the mean), so they are small numbers of dB as on a meter.
class PowerStatistics {
 public:
  struct Summary {
    std::uint64_t count = 0;
    std::uint64_t failed = 0;
    // Empty until a reading was added; in `unit` (dB for the spread when it is dBm).
    std::optional<double> last, min, mean, max, stddev, peak_to_peak, drift_per_hour;
    PowerUnit unit = PowerUnit::Dbm;
  };

  // The first reading's time is the origin of the drift line.
  void add(const Reading<Dbm>& reading);
  void add(double seconds, Dbm power);
  void add_failed() { mw_.add_failed(); }
  [[nodiscard]] Summary summary(PowerUnit unit) const;
  [[nodiscard]] const Statistics& linear() const { return mw_; }  // in mW

 private:
  Statistics mw_;
  std::optional<std::chrono::steady_clock::time_point> origin_;
};

}  // namespace zudrv
