// Calls that may run without the host holding mut1, alongside calls that change what they read.
// Their assertions are plain; the point is the ThreadSanitizer leg, which fails on a data race.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "support/SimFixture.h"

namespace zutest {
namespace {

constexpr int kRounds = 50;

class Concurrency : public SimFixture {};

TEST_F(Concurrency, MemoryLabelsWhileTheMeterIsFoundAgain) {
  std::atomic<bool> stop{false};
  std::atomic<int> labels{0};
  std::thread reader([&] {
    while (!stop) {
      // Lock-free by design: the label reads the display flag that each search writes.
      if (!meter->MemTranslateToNumber(3).empty()) ++labels;
      (void)meter->TimerOn();
    }
  });
  while (labels == 0) std::this_thread::yield();
  for (int i = 0; i < kRounds; ++i) {
    sim->settings().capability1 = i % 2 == 0 ? 0x10 : 0x00;  // the display type changes between searches
    EXPECT_EQ(meter->FindMeter(1, 9600), 1);
  }
  stop = true;
  reader.join();
}

TEST_F(Concurrency, RecordsRefreshedOnOneThreadAndReadOnAnotherUnderTheHostsOwnLock) {
  link();
  std::shared_ptr<netMemCell> cell = meter->MemLoc(0);
  ASSERT_TRUE(cell);
  const double reading = cell->GetLocalPowerReading(0);
  const auto addr = Peer::memMap(*meter).start;
  std::shared_ptr<tavo::netATData> view = meter->AutoTestData();
  const double oneWay = view->PowerReading();

  // The getters take no lock: a host that shares a record between threads serialises them itself.
  std::mutex host;
  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
  std::atomic<int> mismatches{0};
  std::thread reader([&] {
    while (!stop) {
      started = true;
      std::lock_guard lock(host);
      if (cell->GetLocalPowerReading(0) != reading) ++mismatches;
      if (view->PowerReading() != oneWay) ++mismatches;
    }
  });
  while (!started) std::this_thread::yield();
  for (int i = 0; i < kRounds; ++i) {
    std::lock_guard lock(host);
    EXPECT_TRUE(cell->TransferMemCell(addr));
    EXPECT_TRUE(view->GetCurrent());
  }
  stop = true;
  reader.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(Concurrency, ASubscriberThatHandsARecordToAnotherThreadAndWaitsForItEnds) {
  link();
  std::shared_ptr<netMemCell> cell = meter->MemLoc(0);
  ASSERT_TRUE(cell);
  std::shared_ptr<tavo::netATData> view = meter->AutoTestData();
  double read = 0;
  double viewed = 0;
  tavo::netMeter::pEvents->add_DataReadyEvent([&](double) {
    // The raising thread holds mut1 while the other thread reads.
    std::async(std::launch::async, [&] {
      read = cell->GetLocalPowerReading(0);
      viewed = view->PowerReading();
    }).wait();
  });
  auto done = std::async(std::launch::async, [] { tavo::NetMeterTestPeer::tick(); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_NE(read, 0.0);
  EXPECT_NE(viewed, -1000.0);
}

}  // namespace
}  // namespace zutest
