#pragma once
// Monotonic time and sleeping, injectable so that the link can run on virtual time in tests.

#include <atomic>
#include <chrono>
#include <memory>

namespace zudrv::platform {

using Millis = std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  virtual void sleepFor(Millis duration) = 0;
  void sleepUntil(TimePoint t) {
    const auto n = now();
    if (t > n) sleepFor(std::chrono::ceil<Millis>(t - n));
  }
};

class SystemClock final : public Clock {
 public:
  TimePoint now() override;
  void sleepFor(Millis duration) override;
};

// Time moves only when someone sleeps or advances it; a sleep returns at once.
class VirtualClock final : public Clock {
 public:
  TimePoint now() override;
  void sleepFor(Millis duration) override { advance(duration); }
  void advance(Millis duration);
  // Total time slept or advanced since construction.
  Millis elapsed() const { return Millis(offsetMs_.load()); }

 private:
  const TimePoint start_ = std::chrono::steady_clock::now();
  std::atomic<long long> offsetMs_{0};
};

// The clock every sleep and wait of the library goes through.
std::shared_ptr<Clock> clock();
// nullptr restores the system clock.
void setClock(std::shared_ptr<Clock> c);

// Set while a clock other than the system's is in place. Without one, now() reads the system's
// directly: every exchange asks the time, and copying the shared clock out of its atomic costs
// several locked instructions each time.
bool otherClock();

inline TimePoint now() { return otherClock() ? clock()->now() : std::chrono::steady_clock::now(); }
inline void sleepFor(Millis duration) { clock()->sleepFor(duration); }

}  // namespace zudrv::platform
