// The meter object's notifications, its polling timer and the public-call lock.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <thread>

#include "ZUDrvNet/platform/PeriodicTimer.h"
#include "ZUDrvNet/platform/ThreadName.h"
#include "support/Eventually.h"
#include "support/SimFixture.h"

namespace zutest {
namespace {

using namespace std::chrono_literals;
using tavo::NetMeterTestPeer;

// Exercises the event lists, the polling timer and the lock around public calls. A timer worker
// runs a tick, which takes mut1, advances a sequence number and raises DataReady; a lost link
// raises Disconnect instead. The Ticks tests call the tick by hand, the RealTimer tests let the
// worker do it. The events, the timer and mut1 are shared by meter objects, and a new meter
// replaces the first two, so subscribers are added after the meter is built and must not run once
// the variables they capture are gone.
TEST(Events, SubscribersRunInOrderAndRemoveTakesTheLastRegistration) {
  tavo::CEvents ev;
  std::vector<int> calls;
  tavo::EventHandler a = [&](double) { calls.push_back(1); };
  tavo::EventHandler b = [&](double) { calls.push_back(2); };
  ev.add_DataReadyEvent(a);
  ev.add_DataReadyEvent(b);
  ev.add_DataReadyEvent(a);
  ev.Fire_DataReadyEvent(1.0);
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 1}));
  calls.clear();
  // The handler a sits first and third. Removal takes the third entry, which leaves 1, 2; taking
  // the first would leave 2, 1.
  ev.remove_DataReadyEvent(a);
  ev.Fire_DataReadyEvent(2.0);
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  // A handler made separately from the same callable is another subscriber.
  auto f = [&](double) { calls.push_back(3); };
  tavo::EventHandler c1 = f, c2 = f;
  EXPECT_FALSE(c1 == c2);
  // Equality follows the handler and its copies, not the callable inside, so a host must keep the
  // handler it added, or a copy, to remove it later.
  tavo::EventHandler c1copy = c1;
  EXPECT_TRUE(c1 == c1copy);
}

// Each raise works from the public vector as it stands at that moment, so no separate list may be
// kept beside it. The three raises add 1, then 1 and 2, then 2.
TEST(Events, ARaiseCallsTheListAsItIsThenChangedDirectlyOrNot) {
  tavo::CEvents ev;
  std::vector<int> calls;
  tavo::EventHandler a = [&](double) { calls.push_back(1); };
  tavo::EventHandler b = [&](double) { calls.push_back(2); };
  ev.add_DataReadyEvent(a);
  ev.Fire_DataReadyEvent(1.0);
  ev.DataReadyEvent.push_back(b);  // put on the public list by hand
  ev.Fire_DataReadyEvent(2.0);
  ev.DataReadyEvent.erase(ev.DataReadyEvent.begin());  // and taken off it
  ev.Fire_DataReadyEvent(3.0);
  EXPECT_EQ(calls, (std::vector<int>{1, 1, 2, 2}));
}

// The raise must not walk the live vector, since adding to it could invalidate the iteration. The
// second raise registers the handler once more, yet the count stays at 1 because that entry also
// waits for the next raise.
TEST(Events, ASubscriberAddedDuringARaiseRunsFromTheNextOne) {
  tavo::CEvents ev;
  int later = 0;
  tavo::EventHandler second = [&](double) { ++later; };
  ev.add_DataReadyEvent([&](double) { ev.add_DataReadyEvent(second); });
  ev.Fire_DataReadyEvent(1.0);
  EXPECT_EQ(later, 0);
  ev.Fire_DataReadyEvent(2.0);
  EXPECT_EQ(later, 1);
}

// The exception reaches whoever raised the event, and subscribers registered after the failing one
// are skipped.
TEST(Events, AFailingSubscriberStopsTheRaise) {
  tavo::CEvents ev;
  int later = 0;
  ev.add_DisconnectEvent([](double) { throw std::runtime_error("host bug"); });
  ev.add_DisconnectEvent([&](double) { ++later; });
  EXPECT_THROW(ev.Fire_DisconnectEvent(0.0), std::runtime_error);
  EXPECT_EQ(later, 0);
}

class Ticks : public SimFixture {};

TEST_F(Ticks, TickWhileLinkedCountsOnAndRaisesDataReady) {
  link();
  std::vector<double> seen;
  tavo::netMeter::pEvents->add_DataReadyEvent([&](double v) { seen.push_back(v); });
  auto& lines = captureTrace();
  // The sequence number outlives a single meter and link, so the expected values are taken
  // relative to its present state.
  const auto start = NetMeterTestPeer::sequenceNo();
  NetMeterTestPeer::tick();
  NetMeterTestPeer::tick();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], static_cast<double>(start + 1));
  EXPECT_EQ(seen[1], static_cast<double>(start + 2));
  EXPECT_EQ(lines.front(), std::make_pair(std::string("fire dataReady ->"), std::string()));
  // Unlinking and linking again carries on counting.
  meter->Unlink();
  link();
  NetMeterTestPeer::tick();
  EXPECT_EQ(seen.back(), static_cast<double>(start + 3));
}

// Plain signed overflow is undefined in C++, so the step from INT32_MAX to INT32_MIN has to be
// made explicitly in the counter.
TEST_F(Ticks, SequenceWrapsToTheSmallestValue) {
  link();
  double seen = 0;
  tavo::netMeter::pEvents->add_DataReadyEvent([&](double v) { seen = v; });
  NetMeterTestPeer::sequenceNo() = INT32_MAX;
  NetMeterTestPeer::tick();
  EXPECT_EQ(seen, static_cast<double>(INT32_MIN));
}

TEST_F(Ticks, TickOnAClosedLinkOnlyTraces) {
  int raised = 0;
  tavo::netMeter::pEvents->add_DataReadyEvent([&](double) { ++raised; });
  auto& lines = captureTrace();
  // A separate thread carries the name that the trace records, and the join ensures the line is
  // written before it is checked.
  std::thread([] {
    zudrv::platform::setCurrentThreadName("tick-test");
    NetMeterTestPeer::tick();
  }).join();
  EXPECT_EQ(raised, 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::make_pair(std::string("purge timer event"), std::string("tick-test")));
}

// The tick holds mut1 while it raises the event, and LocalSerialNo takes mut1 again on the same
// thread, so the lock has to be re-entrant.
TEST_F(Ticks, SubscriberMayReadThroughThePublicCallsOnTheTickThread) {
  link();
  double serial = 0;
  tavo::netMeter::pEvents->add_DataReadyEvent([&](double) { serial = meter->LocalSerialNo(true); });
  std::thread([] { NetMeterTestPeer::tick(); }).join();
  EXPECT_EQ(serial, 4660.0);
}

TEST_F(Ticks, TimerStaysOffWhileTheLinkIsClosed) {
  meter->TimerOn(true);
  EXPECT_FALSE(meter->TimerOn());
  link();
  meter->TimerOn(true);
  EXPECT_TRUE(meter->TimerOn());
  meter->Unlink();
  EXPECT_FALSE(meter->TimerOn());
}

// The failed read returns 0 rather than throwing, and by then the loss has been notified once, the
// timer stopped and the link closed.
TEST_F(Ticks, LinkLossStopsTheTimer) {
  link();
  meter->TimerOn(true);
  sim->unplug();
  EXPECT_EQ(meter->LocalSerialNo(true), 0.0);
  EXPECT_EQ(disconnects, 1);
  EXPECT_FALSE(meter->TimerOn());
  EXPECT_FALSE(meter->LinkState());
}

TEST_F(Ticks, ErrorPassingThroughAPublicCallReleasesTheLock) {
  link();
  sim->addFault({zusim::FaultKind::NoAck, Fault::payload({10, 0, 0}), 2});
  EXPECT_THROW(meter->LocalSerialNo(true), ZU_RPC::CommunicationError);
  EXPECT_TRUE(meter->LinkState());
  // The probe must run on another thread: mut1 is re-entrant, so try_lock here would succeed even
  // if the failed call had kept it.
  auto other = std::async(std::launch::async, [] {
    const bool got = tavo::netMeter::mut1.try_lock();
    if (got) tavo::netMeter::mut1.unlock();
    return got;
  });
  EXPECT_TRUE(other.get());
}

// An exception leaving a destructor normally ends the program, so the destructor has to absorb
// this one and still close the port.
TEST_F(Ticks, DestructionSwallowsTheErrorOfTheLeavingPacket) {
  link();
  // The leave packet is refused before and after a successful resynchronisation.
  sim->addFault({zusim::FaultKind::NoAck, nth({0, 0, 0}, 1), 1});
  sim->addFault({zusim::FaultKind::NoAck, nth({0, 0, 0}, 4), 1});
  EXPECT_NO_THROW(meter.reset());
  EXPECT_FALSE(Peer::portOpened());
}

// The real timer, on real time: behaviour only, with generous limits.
// A subscriber that finds the meter again when the link is lost, with silent ports on the way.
class Relink : public SimFixture {
 protected:
  static constexpr int kSilentPorts[] = {2, 3, 4};
  // Gives each of the 16 ports a known state: 1 keeps the fixture's meter, 2 to 4 share one silent
  // meter, and the rest have no device. The cost of a full search can then be computed exactly.
  void SetUp() override {
    SimFixture::SetUp();
    silent->unplug();
    for (int p = 0; p < 16; ++p) {
      if (p == 1) continue;
      if (std::find(std::begin(kSilentPorts), std::end(kSilentPorts), p) != std::end(kSilentPorts))
        zusim::attachLoopback(p, silent);
      else
        ZURS232::RS232::SetDevicePath(p, "sim:none");
    }
    link();
    tavo::netMeter::pEvents->add_DisconnectEvent(relink);
  }
  // Port attachments are not tied to this object, so they are undone here to keep the silent meter
  // out of later tests.
  void TearDown() override {
    SimFixture::TearDown();
    for (int p = 0; p < 16; ++p)
      if (p != 1) zusim::detachLoopback(p);
  }
  // What one exchange with a silent meter costs: the wait for the acknowledge, the pause and three
  // zero packets.
  static constexpr long long kSilentExchangeMs = 1500 + 250 + 3 * 500;

  std::shared_ptr<zusim::Meter> silent = std::make_shared<zusim::Meter>();
  int relinks = 0;
  std::int16_t found = -1;
  // Kept as a member so that a test can remove this very handler. It searches from inside the
  // Disconnect notification; found stays -1 until it has run, and 0 means that no meter answered.
  tavo::EventHandler relink = [this](double) {
    ++relinks;
    found = meter->FindMeter();
  };
};

TEST_F(Relink, ASubscriberThatFindsNoMeterEndsWithinOneSearch) {
  auto& lines = captureTrace();
  sim->unplug();
  // The lost exchange, then a search over the silent meter and the three silent ports.
  EXPECT_EQ(elapsedMs([&] { EXPECT_EQ(meter->Power(), 0.0); }), kSilentExchangeMs * 4 + kSilentExchangeMs);
  EXPECT_EQ(relinks, 1);
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(found, 0);
  EXPECT_FALSE(meter->LinkState());
  const auto quiet = std::count_if(lines.begin(), lines.end(), [](const auto& l) {
    return l.first == "DISCONNECT not raised again inside its own notification";
  });
  // One suppressed notice for each silent port searched, 1 to 4. Raising them would call the
  // subscriber again from within its own search, and each nested search would start another.
  EXPECT_EQ(quiet, 4);
}

TEST_F(Relink, ASubscriberFindsTheMeterBackOnAnotherPort) {
  auto back = std::make_shared<zusim::Meter>();
  // Replaces the silent meter on port 4, so the search passes ports 1 to 3 before it gets an
  // answer. The Power call that lost the link is not repeated; only the next one reads a value.
  zusim::attachLoopback(4, back);
  sim->unplug();
  (void)meter->Power();
  EXPECT_EQ(relinks, 1);
  EXPECT_EQ(found, 4);
  EXPECT_TRUE(meter->LinkState());
  EXPECT_EQ(meter->Power(), -12.34);
  EXPECT_EQ(disconnects, 1);
}

// Suppression applies only inside a Disconnect notification. With the searching subscriber
// removed, this direct search reports ports 1 to 4 one by one.
TEST_F(Relink, OutsideANotificationEverySilentPortIsReportedAsBefore) {
  tavo::netMeter::pEvents->remove_DisconnectEvent(relink);
  meter->Unlink();
  sim->unplug();
  EXPECT_EQ(meter->FindMeter(1, 9600), 0);
  EXPECT_EQ(disconnects, 4);
}

class RealTimer : public ::testing::Test {
 protected:
  // Finding the meter also opens the link, without which TimerOn(true) has no effect.
  void SetUp() override {
    zusim::attachLoopback(1, sim);
    meter = std::make_unique<tavo::netMeter>();
    ASSERT_EQ(meter->FindMeter(1, 9600), 1);
  }
  void TearDown() override {
    meter.reset();
    // Another meter object replaces the timer and joins its worker, so that no tick of this test,
    // one that was waiting for the lock included, runs after its subscribers' variables are gone.
    tavo::netMeter{};
    zusim::detachLoopback(1);
  }
  std::shared_ptr<zusim::Meter> sim = std::make_shared<zusim::Meter>();
  std::unique_ptr<tavo::netMeter> meter;
};

TEST_F(RealTimer, TicksArriveOnANamedWorkerThread) {
  std::atomic<int> ticks{0};
  std::string name;
  std::mutex m;
  tavo::netMeter::pEvents->add_DataReadyEvent([&](double) {
    // Only the first tick writes the name, and the count goes up afterwards, so once three ticks
    // are seen the name is complete.
    if (ticks == 0) {
      std::lock_guard lock(m);
      name = zudrv::platform::currentThreadName();
    }
    ++ticks;
  });
  meter->TimerInterval(5);
  meter->TimerOn(true);
  EXPECT_TRUE(eventually([&] { return ticks >= 3; }));
  meter->TimerOn(false);
  std::lock_guard lock(m);
  EXPECT_EQ(name, "zu-timer");
}

// A host thread that calls back to back asks for mut1 the moment its last call let it go; a tick
// that waits already is served before that next call, in turn.
TEST_F(RealTimer, TheTickGetsItsTurnBetweenBackToBackCalls) {
  std::atomic<int> calls{0};
  std::atomic<int> callsBeforeTheTick{-1};
  tavo::netMeter::pEvents->add_DataReadyEvent([&](double) {
    int none = -1;
    // The exchange succeeds only while the value is -1, so later ticks cannot overwrite what the
    // first one recorded.
    callsBeforeTheTick.compare_exchange_strong(none, calls.load());
  });
  // Declared outside the locked block so that a failed assertion releases mut1 before the host
  // thread is joined; joining it with mut1 held would deadlock.
  std::jthread host;
  {
    // Holding mut1 fixes the queue: the tick is seen waiting before the host thread starts. On
    // release the tick goes first, while the host's first Power call is still blocked and calls is
    // still 0.
    std::lock_guard lock(tavo::netMeter::mut1);
    meter->TimerOn(true);
    ASSERT_TRUE(eventually([] { return tavo::netMeter::mut1.waiting() == 1; }));  // the tick waits
    host = std::jthread([&](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        (void)meter->Power();
        ++calls;
      }
    });
    ASSERT_TRUE(eventually([] { return tavo::netMeter::mut1.waiting() == 2; }));  // the host behind it
  }
  EXPECT_TRUE(eventually([&] { return callsBeforeTheTick >= 0; }));
  // Assigning an empty jthread requests a stop and joins the old thread, so calls is final when it
  // is checked.
  host = {};
  meter->TimerOn(false);
  EXPECT_EQ(callsBeforeTheTick.load(), 0);
  EXPECT_GT(calls.load(), 0);
}

// Unlink switches the timer off on the timer's own worker, so switching off must not wait for the
// running tick to end: the worker would wait for itself.
TEST_F(RealTimer, UnlinkFromInsideATickDoesNotDeadlock) {
  std::atomic<bool> done{false};
  tavo::netMeter::pEvents->add_DataReadyEvent([&](double) {
    meter->Unlink();
    done = true;
  });
  meter->TimerInterval(5);
  meter->TimerOn(true);
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_FALSE(meter->TimerOn());
}

// The caller holds mut1 and the tick needs it, so a TimerOn(false) that waited for the tick would
// never return. A tick already waiting is therefore still delivered after the timer is off.
TEST_F(RealTimer, DisablingWhileATickWaitsForTheLockReturnsAtOnce) {
  std::atomic<int> ticks{0};
  tavo::netMeter::pEvents->add_DataReadyEvent([&](double) { ++ticks; });
  meter->TimerInterval(1);
  {
    std::lock_guard lock(tavo::netMeter::mut1);
    meter->TimerOn(true);
    ASSERT_TRUE(eventually([] { return tavo::netMeter::mut1.waiting() == 1; }));  // a tick waits for mut1
    meter->TimerOn(false);
  }
  // The tick that was waiting takes its turn, once; no other comes.
  EXPECT_TRUE(eventually([&] { return ticks == 1; }));
  EXPECT_EQ(tavo::netMeter::mut1.waiting(), 0u);
  EXPECT_EQ(ticks.load(), 1);
}

// Only the exception is dropped; the subscriber stays registered, as the three calls show. An
// exception that left the worker thread would end the process.
TEST_F(RealTimer, AFailingSubscriberIsDroppedAndTheTimerGoesOn) {
  std::atomic<int> calls{0};
  tavo::netMeter::pEvents->add_DataReadyEvent([&](double) {
    ++calls;
    throw std::runtime_error("host bug");
  });
  meter->TimerInterval(5);
  meter->TimerOn(true);
  EXPECT_TRUE(eventually([&] { return calls >= 3; }));
}

TEST_F(RealTimer, SecondMeterReplacesAndStopsTheRunningTimer) {
  std::atomic<int> oldTicks{0};
  tavo::netMeter::pEvents->add_DataReadyEvent([&](double) { ++oldTicks; });
  meter->TimerInterval(1);
  meter->TimerOn(true);
  ASSERT_TRUE(eventually([&] { return oldTicks > 0; }));
  {
    tavo::netMeter second;  // replaces events and timer while ticks run
    // Taken after the constructor has returned, by which time the old worker must have stopped.
    // The sleep spans about twenty 1 ms periods, enough for a surviving timer to show itself.
    const int frozen = oldTicks;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(oldTicks.load(), frozen);
    EXPECT_FALSE(second.TimerOn());
  }
}

// NaN compares false with everything, so a test for "zero or less" alone would let it through; the
// period must be accepted only when it is greater than zero.
TEST(TimerInterval, ZeroNegativeOrNaNKeepThePeriod) {
  zudrv::platform::PeriodicTimer t([](std::stop_token) {}, 100);
  for (const double bad : {0.0, -5.0, std::nan("")}) {
    t.setInterval(bad);
    EXPECT_EQ(t.interval(), 100.0);
  }
  t.setInterval(250);
  EXPECT_EQ(t.interval(), 250.0);
}

// These values are positive, so they are raised to 1 ms rather than ignored like zero. 4.9e-324 is
// the smallest positive double.
TEST(TimerInterval, APeriodUnderAMillisecondIsOneMillisecond) {
  zudrv::platform::PeriodicTimer t([](std::stop_token) {}, 100);
  for (const double tiny : {1e-6, 4.9e-324, 0.999}) {
    t.setInterval(tiny);
    EXPECT_EQ(t.interval(), 1.0) << tiny;
  }
}

TEST(TimerInterval, SlowTicksAreTakenOnceNotQueued) {
  std::atomic<int> ticks{0};
  zudrv::platform::PeriodicTimer t(
      [&](std::stop_token) {
        ++ticks;
        std::this_thread::sleep_for(30ms);
      },
      1);
  const auto from = std::chrono::steady_clock::now();
  t.setEnabled(true);
  std::this_thread::sleep_for(150ms);
  t.setEnabled(false);
  const auto window = std::chrono::steady_clock::now() - from;
  // A 1 ms period behind a 30 ms tick: without coalescing ~150 ticks would be owed. One worker runs
  // them one after another, so however long this thread slept, no more began than fit the window.
  EXPECT_LE(ticks.load(), window / 30ms + 1);
}

// The callback owns the timer through holder, and the timer owns the callback. The reset breaks
// that cycle from the worker itself, so the destructor cannot join the thread, and the callback
// must stay alive until it returns because it still uses done afterwards.
TEST(TimerInterval, DestroyedFromItsOwnTickEndsCleanly) {
  std::promise<void> done;
  auto holder = std::make_shared<std::unique_ptr<zudrv::platform::PeriodicTimer>>();
  *holder = std::make_unique<zudrv::platform::PeriodicTimer>(
      [holder, &done](std::stop_token) {
        holder->reset();
        done.set_value();
      },
      1);
  (*holder)->setEnabled(true);
  EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
}

// std::exit destroys static objects but not locals or the leaked meter, so the shared timer and
// events go down while ticks may be running. Exit code 3 proves that the process ended by that
// call and not by a crash or a hang.
TEST(ProcessExit, ExitingWithTheTimerRunningEndsCleanly) {
  // This style starts the test program afresh for the child process instead of continuing from a
  // plain fork, which matters when threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto sim = std::make_shared<zusim::Meter>();
        zusim::attachLoopback(1, sim);
        auto* meter = new tavo::netMeter;  // never destroyed: the host just exits
        tavo::netMeter::pEvents->add_DataReadyEvent([meter](double) { meter->LocalSerialNo(true); });
        meter->FindMeter(1, 9600);
        meter->TimerInterval(1);
        meter->TimerOn(true);
        std::this_thread::sleep_for(20ms);
        std::exit(3);
      },
      testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace zutest
