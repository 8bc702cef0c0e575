// Calls that may run without the host holding mut1, alongside calls that change what they read.
// Their assertions are plain; the point is the ThreadSanitizer leg, which fails on a data race.

#include <gtest/gtest.h>

#include <atomic>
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

TEST_F(Concurrency, RecordGettersWhileAnotherThreadTransfersTheSameRecord) {
  link();
  ASSERT_EQ(meter->LocalSerialNo(false), 4660.0);
  std::shared_ptr<netMemCell> cell = meter->MemLoc(0);
  ASSERT_TRUE(cell);
  const double reading = cell->GetLocalPowerReading(0);
  const auto addr = Peer::memMap(*meter).start;
  std::shared_ptr<tavo::netATData> view = meter->AutoTestData();
  const double oneWay = view->PowerReading();

  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
  std::atomic<int> mismatches{0};
  std::thread reader([&] {
    while (!stop) {
      started = true;
      // A getter sees the record before or after a transfer, never half of one.
      const double r = cell->GetLocalPowerReading(0);
      if (r != reading && r != 0.0) ++mismatches;
      const double v = view->PowerReading();
      if (v != oneWay && v != -1000.0) ++mismatches;
    }
  });
  while (!started) std::this_thread::yield();
  for (int i = 0; i < kRounds; ++i) {
    EXPECT_TRUE(cell->TransferMemCell(addr));
    EXPECT_TRUE(view->GetCurrent());
  }
  stop = true;
  reader.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace zutest
