#include "ZUDrvNet/platform/Clock.h"

#include <thread>

namespace zudrv::platform {

TimePoint SystemClock::now() { return std::chrono::steady_clock::now(); }

void SystemClock::sleepFor(Millis duration) {
  if (duration.count() > 0) std::this_thread::sleep_for(duration);
}

TimePoint VirtualClock::now() { return start_ + Millis(offsetMs_.load()); }

void VirtualClock::advance(Millis duration) {
  if (duration.count() > 0) offsetMs_.fetch_add(duration.count());
}

namespace {
std::shared_ptr<Clock> systemClock() {
  static const auto c = std::make_shared<SystemClock>();
  return c;
}
std::atomic<std::shared_ptr<Clock>>& current() {
  // Never destroyed: detached timer threads may still ask for the clock during exit.
  static auto* c = new std::atomic<std::shared_ptr<Clock>>(systemClock());
  return *c;
}

std::atomic<bool> g_otherClock{false};
}  // namespace

std::shared_ptr<Clock> clock() { return current().load(); }

bool otherClock() { return g_otherClock.load(std::memory_order_acquire); }

void setClock(std::shared_ptr<Clock> c) {
  // The flag goes up after the clock is in place and down before the system's returns, so that a
  // reader who sees it up always finds the other clock or the system's, both right.
  const bool other = c != nullptr;
  if (!other) g_otherClock.store(false, std::memory_order_release);
  current().store(other ? std::move(c) : systemClock());
  if (other) g_otherClock.store(true, std::memory_order_release);
}

}  // namespace zudrv::platform
