#pragma once
// A repeating timer whose ticks run on one worker thread of its own.
//
// Safe to disable from inside a tick and from a thread that a tick is waiting for: disabling never
// waits for a tick. A tick that falls due while the previous one still runs is taken once, right
// after it, so ticks never queue up behind a slow subscriber. The tick receives a stop token so that
// it can give up waiting (for a lock, say) when the timer is destroyed.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace zudrv::platform {

class PeriodicTimer {
 public:
  using Tick = std::function<void(std::stop_token)>;
  static constexpr double kDefaultIntervalMs = 100.0;

  explicit PeriodicTimer(Tick tick, double intervalMs = kDefaultIntervalMs, std::string threadName = "zu-timer");
  // Stops the worker. Joins it, except when called from the worker itself, which then finishes the
  // tick it is running and ends on its own.
  ~PeriodicTimer();
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;

  void setEnabled(bool on);
  bool enabled() const;
  // 0, negative or NaN keep the interval as it was; a change restarts the period.
  void setInterval(double ms);
  double interval() const;
  // Ticks completed so far.
  std::uint64_t tickCount() const;

 private:
  struct State {
    std::mutex m;
    std::condition_variable_any cv;
    bool enabled = false;
    bool rescheduled = false;
    // Set under m before the worker's stop is requested. The worker waits on this flag, not on a
    // stop_token wait: MinGW's libstdc++ 12 can leave a thread for ever in the removal of a stop
    // callback that runs on another thread at the same moment.
    bool stopping = false;
    double intervalMs = kDefaultIntervalMs;
    std::uint64_t ticks = 0;
    Tick tick;
    std::string threadName;
  };
  static void run(const std::stop_token& st, std::shared_ptr<State> s);

  std::shared_ptr<State> s_;
  std::jthread worker_;  // started by the first enable
};

}  // namespace zudrv::platform
