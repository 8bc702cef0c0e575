// Several zudrv::Meter objects in one process: each with its own lock, ticks and link-lost notice;
// a call on one never waits for another; the search answers in the described order.

#include <ZUDrvNet/Meter.h>
#include <ZUDrvNet/ZUDrvNet.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ZUDrvNet/platform/Clock.h"
#include "support/Eventually.h"
#include "zusim/AutoTestSim.h"
#include "zusim/Loopback.h"
#include "zusim/Meter.h"

namespace {

using namespace std::chrono_literals;
using zudrv::ErrorKind;

using zutest::eventually;

// Simulated meters on chosen ports; every other port opens nothing. Exchanges run on virtual
// time, the timers on real time.
class Meters : public ::testing::Test {
 protected:
  void SetUp() override { zudrv::platform::setClock(std::make_shared<zudrv::platform::VirtualClock>()); }
  void TearDown() override {
    for (int p = 0; p < 16; ++p) {
      if (sims[static_cast<std::size_t>(p)]) zusim::detachLoopback(p);
      ZURS232::RS232::SetDevicePath(p, {});
    }
    zudrv::platform::setClock(nullptr);
  }
  void simulateOn(std::initializer_list<int> ports) {
    for (int p = 0; p < 16; ++p) ZURS232::RS232::SetDevicePath(p, "sim:none");
    for (int p : ports) {
      auto s = std::make_shared<zusim::Meter>();
      s->settings().serialNumber = static_cast<std::uint16_t>(1000 + p);
      zusim::attachLoopback(p, s);
      sims[static_cast<std::size_t>(p)] = s;
    }
  }
  zudrv::Meter on(int port) {
    auto m = zudrv::Meter::find(zudrv::Port::number(port));
    if (!m) ADD_FAILURE() << m.error().message();
    return std::move(*m);
  }
  std::array<std::shared_ptr<zusim::Meter>, 16> sims{};
};

TEST_F(Meters, SixteenMetersTickOnTheirOwnAndHearOnlyTheirOwnLoss) {
  simulateOn({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  std::vector<std::optional<zudrv::Meter>> m(16);
  std::array<std::atomic<int>, 16> ticks{};
  std::array<std::atomic<int>, 16> lost{};
  std::vector<zudrv::Subscription> subs;
  for (int p = 0; p < 16; ++p) {
    m[p] = on(p);
    subs.push_back(m[p]->on_tick([&ticks, p](const zudrv::Tick&) { ++ticks[p]; }));
    subs.push_back(m[p]->on_lost([&lost, p] { ++lost[p]; }));
    ASSERT_TRUE(m[p]->start_ticks(5ms));
  }
  auto allTickPast = [&](int n) {
    return eventually([&] {
      for (int p = 0; p < 16; ++p)
        if (m[p] && ticks[p] < n) return false;
      return true;
    });
  };
  ASSERT_TRUE(allTickPast(3));

  // One meter goes silent: its own call finds the loss, its own notice alone is told.
  sims[3]->unplug();
  EXPECT_EQ(m[3]->power().error().kind(), ErrorKind::LinkLost);
  EXPECT_EQ(lost[3], 1);
  for (int p = 0; p < 16; ++p) {
    if (p != 3) {
      EXPECT_EQ(lost[p], 0) << p;
    }
  }
  EXPECT_FALSE(m[3]->linked());

  // One is destroyed while the others work on.
  m[5].reset();
  m[3].reset();
  const int before = ticks[0];
  ASSERT_TRUE(allTickPast(before + 3));
  for (int p = 0; p < 16; ++p) {
    if (m[p]) {
      EXPECT_EQ(m[p]->identity()->serial_number, 1000u + static_cast<unsigned>(p));
    }
  }
}

// One waiter for two watches, woken only by their rows and ends: one ends by its count, the other
// by a lost link, and each end wakes the waiter (a missing wake leaves it waiting).
TEST_F(Meters, OneWaiterServesSeveralWatchesAndHearsEachEnd) {
  simulateOn({3, 5});
  auto a = on(3);
  auto b = on(5);
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t wakes = 0;
  const auto wake = [&] {
    {
      std::lock_guard lock(m);
      ++wakes;
    }
    cv.notify_all();
  };
  zudrv::Watch wa(a, 5ms, 3, wake);
  zudrv::Watch wb(b, 5ms, 0, wake);
  std::vector<zudrv::Watch::Row> rowsA;
  std::vector<zudrv::Watch::Row> rowsB;
  std::unique_lock lock(m);
  std::uint64_t seen = 0;
  while (!(wa.ended() && wb.ended())) {
    // A wake may come while the rows are fetched; `seen` keeps it from being missed.
    seen = wakes;
    lock.unlock();
    while (auto r = wa.next(0ms)) rowsA.push_back(std::move(*r));
    while (auto r = wb.next(0ms)) {
      if (rowsB.empty()) sims[5]->unplug();
      rowsB.push_back(std::move(*r));
    }
    lock.lock();
    if (wa.ended() && wb.ended()) break;
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return wakes != seen; }))
        << "a row or an end came without a wake: A " << rowsA.size() << " rows, B " << rowsB.size();
  }
  lock.unlock();
  EXPECT_EQ(rowsA.size(), 3u);
  EXPECT_FALSE(wa.error());
  ASSERT_TRUE(wb.error());
  EXPECT_EQ(wb.error()->kind(), ErrorKind::LinkLost);
  ASSERT_FALSE(rowsB.empty());
  EXPECT_TRUE(rowsB.front().power);
}

TEST_F(Meters, ACallOnOneMeterNeverWaitsForAnotherThatIsBusy) {
  simulateOn({1, 2});
  auto a = on(1);
  auto b = on(2);
  // B's tick callback holds B's lock until released.
  std::promise<void> inside;
  std::promise<void> release;
  auto releasedFuture = release.get_future().share();
  std::atomic<bool> once{false};
  auto sub = b.on_tick([&](const zudrv::Tick&) {
    if (once.exchange(true)) return;
    inside.set_value();
    releasedFuture.wait();
  });
  ASSERT_TRUE(b.start_ticks(1ms));
  inside.get_future().wait();
  auto p = std::async(std::launch::async, [&] { return a.power(); });
  const bool served = p.wait_for(20s) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(served);
  EXPECT_TRUE(p.get());
  b.stop_ticks();
}

TEST_F(Meters, TicksGetTheirTurnBetweenCallsOfAThreadThatCallsWithoutPause) {
  simulateOn({1});
  auto a = on(1);
  std::atomic<int> ticks{0};
  auto sub = a.on_tick([&](const zudrv::Tick&) { ++ticks; });
  std::atomic<bool> stop{false};
  std::thread caller([&] {
    while (!stop) (void)a.power();
  });
  ASSERT_TRUE(a.start_ticks(1ms));
  EXPECT_TRUE(eventually([&] { return ticks >= 20; }));
  stop = true;
  caller.join();
}

TEST_F(Meters, TheSearchAnswersWithTheFirstMeterInTheDescribedOrder) {
  // Ports 1 to 15 come before port 0.
  simulateOn({0, 7, 3});
  auto first = zudrv::Meter::find();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->port(), 3);
  first->unlink();
  const auto all = zudrv::Meter::find_all();
  std::vector<int> ports;
  for (const auto& m : all) ports.push_back(m.port());
  EXPECT_EQ(ports, (std::vector<int>{3, 7, 0}));
}

TEST_F(Meters, NoMeterAnywhereIsAnError) {
  simulateOn({});
  const auto none = zudrv::Meter::find();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::NoMeter);
  EXPECT_TRUE(zudrv::Meter::find_all().empty());
}

TEST_F(Meters, ADescribedMeterObjectBesideTakesNothingFromThem) {
  simulateOn({1, 2});
  auto a = on(1);
  std::atomic<int> ticks{0};
  std::atomic<int> lost{0};
  auto t = a.on_tick([&](const zudrv::Tick&) { ++ticks; });
  auto l = a.on_lost([&] { ++lost; });
  ASSERT_TRUE(a.start_ticks(2ms));
  ASSERT_TRUE(eventually([&] { return ticks >= 3; }));
  {
    // Its construction replaces the process-wide events and timer, which this meter never used.
    tavo::netMeter described;
    ASSERT_EQ(described.FindMeter(2, 9600), 2);
    const int before = ticks;
    EXPECT_TRUE(eventually([&] { return ticks >= before + 3; }));
  }
  sims[1]->unplug();
  (void)a.power();
  EXPECT_EQ(lost, 1);
}

}  // namespace

namespace {

class Results : public Meters {
 protected:
  void SetUp() override {
    Meters::SetUp();
    simulateOn({1});
  }
  zusim::Meter& sim() { return *sims[1]; }
};

// Matches the n-th (1-based) frame of group 6 with command code `code`, counting from when made.
std::function<bool(const zusim::Payload&, std::uint8_t)> nthCommand(std::uint8_t code, int n) {
  return [code, n, seen = std::make_shared<int>(0)](const zusim::Payload& p, std::uint8_t g) {
    return g == 6 && p[0] == code && ++*seen == n;
  };
}

TEST_F(Results, ACellThatFailsOnItsOwnIsARowWithItsErrorAndTheListingGoesOn) {
  auto m = on(1);
  ASSERT_EQ(m.memory_count().value_or(0), 100u);
  // The third header read (cell 2) comes back with a wrong checksum, every time it is asked.
  sim().addFault({zusim::FaultKind::CorruptReplyChecksum, nthCommand(9, 3), 1});
  const auto all = m.memory();
  // The listing goes on past the cell, but one that holds a failed cell is not complete.
  ASSERT_FALSE(all.error) << all.error->message();
  EXPECT_FALSE(all.complete());
  ASSERT_EQ(all.cells.size(), 100u);
  EXPECT_EQ(all.cells[2].state, zudrv::MemoryCell::State::Failed);
  ASSERT_TRUE(all.cells[2].error);
  EXPECT_EQ(all.cells[2].error->kind(), ErrorKind::BadReply);
  EXPECT_EQ(all.cells[2].label, "mem 3");
  EXPECT_EQ(all.cells[4].state, zudrv::MemoryCell::State::Stored);
}

TEST_F(Results, AListingThatLostItsLinkSaysHowManyCellsTheMeterHolds) {
  auto m = on(1);
  sim().addFault({zusim::FaultKind::Unplug, nthCommand(9, 6), 1});
  const auto part = m.memory();
  ASSERT_FALSE(part.complete());
  EXPECT_EQ(part.error->kind(), ErrorKind::LinkLost);
  EXPECT_EQ(part.count, 100u);
  EXPECT_LT(part.cells.size(), 100u);
}

TEST_F(Results, ACapabilitiesReplyLostInTheSearchIsAskedAgainNotTakenAsNo) {
  sim().addFault({zusim::FaultKind::CorruptReplyChecksum, zusim::Fault::code(6, 5), 1});
  auto m = on(1);
  const auto rl = m.return_loss_supported();
  ASSERT_TRUE(rl) << rl.error().message();
  EXPECT_TRUE(*rl);
  sim().addFault({zusim::FaultKind::CorruptReplyChecksum, zusim::Fault::code(6, 5), -1});
  m.unlink();
  auto again = on(1);
  EXPECT_EQ(again.return_loss_supported().error().kind(), ErrorKind::BadReply);
  EXPECT_EQ(again.set_return_loss_mode(true).error().kind(), ErrorKind::BadReply);
}

TEST_F(Results, AWavelengthTheMeterDoesNotMeasureAtIsRefused) {
  auto m = on(1);
  const auto r = m.set_wavelength(zudrv::Nm{1490});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::OutOfRange);
  EXPECT_NE(r.error().message().find("1310"), std::string::npos) << r.error().message();
  EXPECT_TRUE(m.set_wavelength(zudrv::Nm{1550}));
  EXPECT_EQ(m.wavelength()->nm, 1550);
  EXPECT_EQ(m.set_wavelength(zudrv::Nm{2000}).error().message(), "wavelength 2000 nm: the meter takes 600 to 1879 nm");
}

TEST_F(Results, WaitingForANewTwoWayReadingNeverGivesTheHeldOneBack) {
  auto m = on(1);
  auto& at = zusim::autoTest(sim());
  ASSERT_TRUE(m.autotest_two_way_data(1));  // starts the far unit's readings, one a second
  const auto held = at.sequence;
  ASSERT_TRUE(m.autotest_two_way_data(1, true));
  EXPECT_NE(at.sequence, held);
  // The far unit takes no new reading: the wait ends without one.
  at.newReadingEvery = zudrv::platform::Millis{0};
  const auto r = m.autotest_two_way_data(1, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
}

TEST_F(Results, ACutReplyInAnAutoTestIsAnErrorNotAZero) {
  auto m = on(1);
  sim().addFault({zusim::FaultKind::CutTrain, zusim::Fault::code(7, 20), 1, 2});
  const auto d = m.autotest_two_way_data(1);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), ErrorKind::Timeout);
  sim().addFault({zusim::FaultKind::CorruptReplyChecksum, zusim::Fault::code(7, 18), 1});
  const auto info = m.autotest_two_way_info(1);
  ASSERT_FALSE(info);  // the far unit's serial number did not arrive
  EXPECT_EQ(info.error().kind(), ErrorKind::BadReply);
  EXPECT_TRUE(m.autotest_two_way_info(1));
}

}  // namespace
