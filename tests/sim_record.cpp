// The simulator's record of the frames it received: the most recent ones, and a count of all, so
// that a long session stays flat in memory.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>

#include "zusim/Meter.h"

namespace {

using zusim::Meter;
using zusim::Payload;

// Frame i is (i >> 8, i & 0xFF, 0): a status-free payload in group 0 the meter only acknowledges.
void sendFrames(Meter& m, std::size_t from, std::size_t count) {
  for (std::size_t i = from; i < from + count; ++i) {
    const Payload p{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i & 0xFF), 7};
    const std::array<std::uint8_t, 4> frame{p[0], p[1], p[2], zusim::checksum(p)};
    m.receive(frame, zusim::TimePoint{});
    m.dropArrived(zusim::TimePoint::max());
  }
}

TEST(SimRecord, KeepsTheMostRecentFramesInOrderAndCountsEveryOne) {
  Meter m;
  constexpr std::size_t kOver = 300;
  sendFrames(m, 0, Meter::kReceivedKept + kOver);
  EXPECT_EQ(m.framesReceived(), Meter::kReceivedKept + kOver);
  const auto kept = m.payloads();
  ASSERT_EQ(kept.size(), Meter::kReceivedKept);
  for (const std::size_t at : {std::size_t{0}, Meter::kReceivedKept - 1}) {
    const std::size_t i = at + kOver;
    EXPECT_EQ(kept[at], (Payload{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i & 0xFF), 7})) << at;
  }
  EXPECT_EQ(m.received().size(), Meter::kReceivedKept);

  m.clearReceived();
  EXPECT_TRUE(m.received().empty());
  EXPECT_EQ(m.framesReceived(), 0U);
  sendFrames(m, 0, 2);
  EXPECT_EQ(m.payloads().front(), (Payload{0, 0, 7}));
  EXPECT_EQ(m.framesReceived(), 2U);
}

// A meter serving a program (zumeter-sim, zumeter --simulate) keeps no record at all: its memory
// does not grow by a frame's worth with each exchange of a long watch or serve.
TEST(SimRecord, AServingMeterKeepsNoRecordButCountsTheFrames) {
  Meter m;
  sendFrames(m, 0, 10);
  m.keepReceived(0);
  EXPECT_TRUE(m.received().empty());
  sendFrames(m, 10, 1000);
  EXPECT_TRUE(m.received().empty());
  EXPECT_EQ(m.framesReceived(), 1010u);
  m.keepReceived(4);
  sendFrames(m, 0, 10);
  EXPECT_EQ(m.received().size(), 4u);
}

}  // namespace
