// The polling timer on Windows: the 1 ms system timer is held while ticks run and given back when
// they stop, however they stop; and, asked for by the Windows leg, how evenly the ticks fall.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "ZUDrvNet/platform/PeriodicTimer.h"
#include "ZUDrvNet/platform/TimerResolution.h"

namespace {

using zudrv::platform::fineTimerHolds;
using zudrv::platform::PeriodicTimer;

TEST(PeriodicTimerWindows, HoldsTheFineTimerOnlyWhileEnabled) {
  const int before = fineTimerHolds();
  {
    PeriodicTimer a([](std::stop_token) {}, 1000.0);
    PeriodicTimer b([](std::stop_token) {}, 1000.0);
    EXPECT_EQ(fineTimerHolds(), before);  // made, never enabled
    a.setEnabled(true);
    a.setEnabled(true);
    EXPECT_EQ(fineTimerHolds(), before + 1);
    b.setEnabled(true);
    EXPECT_EQ(fineTimerHolds(), before + 2);
    a.setEnabled(false);
    a.setEnabled(false);
    EXPECT_EQ(fineTimerHolds(), before + 1);
    a.setEnabled(true);
    EXPECT_EQ(fineTimerHolds(), before + 2);
  }  // destroyed while enabled
  EXPECT_EQ(fineTimerHolds(), before);
}

TEST(PeriodicTimerWindows, ATickThatDestroysItsTimerGivesTheFineTimerBack) {
  const int before = fineTimerHolds();
  std::mutex m;
  std::unique_ptr<PeriodicTimer> timer;
  bool done = false;
  std::condition_variable cv;
  {
    std::lock_guard lock(m);
    timer = std::make_unique<PeriodicTimer>(
        [&](std::stop_token) {
          std::lock_guard inner(m);
          timer.reset();
          done = true;
          cv.notify_all();
        },
        1.0);
    timer->setEnabled(true);
  }
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
  EXPECT_EQ(fineTimerHolds(), before);
}

// Not a test of timing: it prints how late the ticks fall, when ZUDRVNET_TICK_JITTER is set.
TEST(PeriodicTimerWindows, TickJitter) {
  if (std::getenv("ZUDRVNET_TICK_JITTER") == nullptr) GTEST_SKIP() << "set ZUDRVNET_TICK_JITTER to measure";
  using Clock = std::chrono::steady_clock;
  constexpr double kIntervalMs = 5.0;
  constexpr std::size_t kTicks = 200;
  std::mutex m;
  std::condition_variable cv;
  std::vector<Clock::time_point> at;
  at.reserve(kTicks);
  PeriodicTimer timer(
      [&](std::stop_token) {
        std::lock_guard lock(m);
        if (at.size() < kTicks) at.push_back(Clock::now());
        cv.notify_all();
      },
      kIntervalMs);
  timer.setEnabled(true);
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return at.size() == kTicks; });
  }
  timer.setEnabled(false);
  std::vector<double> off;  // how far each gap is from the period, in ms
  for (std::size_t i = 1; i < at.size(); ++i)
    off.push_back(std::abs(std::chrono::duration<double, std::milli>(at[i] - at[i - 1]).count() - kIntervalMs));
  std::sort(off.begin(), off.end());
  std::printf("tick jitter at %.0f ms over %zu ticks: median %.2f ms, 99th percentile %.2f ms, worst %.2f ms\n",
              kIntervalMs, off.size() + 1, off[off.size() / 2], off[off.size() * 99 / 100], off.back());
  ASSERT_EQ(at.size(), kTicks);
}

}  // namespace
