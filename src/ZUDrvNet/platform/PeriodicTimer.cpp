#include "ZUDrvNet/platform/PeriodicTimer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "ZUDrvNet/platform/ThreadName.h"
#include "ZUDrvNet/platform/TimerResolution.h"

namespace zudrv::platform {
namespace {
constexpr double kMinIntervalMs = 1.0;
// About 24 days: far beyond any useful polling period, and safe to add to a time point.
constexpr double kMaxIntervalMs = 2147483647.0;

std::chrono::steady_clock::duration toDuration(double ms) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double, std::milli>(ms));
}
}  // namespace

PeriodicTimer::PeriodicTimer(Tick tick, double intervalMs, std::string threadName) : s_(std::make_shared<State>()) {
  s_->tick = std::move(tick);
  s_->threadName = std::move(threadName);
  setInterval(intervalMs);
}

PeriodicTimer::~PeriodicTimer() {
  {
    std::lock_guard lock(s_->m);
    if (s_->enabled) releaseFineTimer();
    s_->enabled = false;
    s_->stopping = true;
  }
  s_->cv.notify_all();
  if (!worker_.joinable()) return;
  worker_.request_stop();
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();  // joining ourselves would never return; the state lives on in the thread
  } else {
    worker_.join();
  }
}

void PeriodicTimer::setEnabled(bool on) {
  {
    std::lock_guard lock(s_->m);
    if (s_->enabled == on) return;
    s_->enabled = on;
    on ? holdFineTimer() : releaseFineTimer();
    s_->rescheduled = true;
    if (on && !worker_.joinable()) worker_ = std::jthread(&PeriodicTimer::run, s_);
  }
  s_->cv.notify_all();
}

bool PeriodicTimer::enabled() const {
  std::lock_guard lock(s_->m);
  return s_->enabled;
}

void PeriodicTimer::setInterval(double ms) {
  if (!(ms > 0.0)) return;  // also refuses NaN
  {
    std::lock_guard lock(s_->m);
    // Under a millisecond the worker would tick flat out and starve everything else of mut1.
    s_->intervalMs = std::clamp(ms, kMinIntervalMs, kMaxIntervalMs);
    s_->rescheduled = true;
  }
  s_->cv.notify_all();
}

double PeriodicTimer::interval() const {
  std::lock_guard lock(s_->m);
  return s_->intervalMs;
}

std::uint64_t PeriodicTimer::tickCount() const {
  std::lock_guard lock(s_->m);
  return s_->ticks;
}

void PeriodicTimer::run(const std::stop_token& st, std::shared_ptr<State> s) {
  setCurrentThreadName(s->threadName);
  using SteadyClock = std::chrono::steady_clock;
  std::unique_lock lk(s->m);
  auto next = SteadyClock::now();
  while (!s->stopping && !st.stop_requested()) {
    if (!s->enabled) {
      s->cv.wait(lk, [&] { return s->enabled || s->stopping; });
      continue;
    }
    if (s->rescheduled) {
      s->rescheduled = false;
      next = SteadyClock::now() + toDuration(s->intervalMs);
    }
    if (s->cv.wait_until(lk, next, [&] { return !s->enabled || s->rescheduled || s->stopping; })) continue;
    if (s->stopping || st.stop_requested()) break;
    lk.unlock();
    try {
      s->tick(st);
    } catch (...) {
      // A failing tick must not end the timer.
    }
    lk.lock();
    ++s->ticks;
    const auto n = SteadyClock::now();
    next += toDuration(s->intervalMs);
    if (next < n) next = n;  // missed while the tick ran: take it once, now
  }
}

}  // namespace zudrv::platform
