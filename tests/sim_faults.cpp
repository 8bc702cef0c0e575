// The faults a user names on zumeter-sim's command line (KIND[:ARG]): how they parse, and that
// each does to a linked host what --list-faults and docs/simulator.md say it does.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/SimFixture.h"
#include "zusim/FaultOption.h"

namespace zutest {
namespace {

using zusim::FaultKind;

// Fault texts pass through parseFault, which gives either a fault or an error message, and
// applyFault puts a parsed fault on a simulated meter together with a seed. The first test checks
// the parser alone, row by row. The parameterised one links a host, applies one fault and compares
// the next reading, the link state and the disconnect count with the expected outcome. The last
// bypasses the host and feeds frames straight to a meter, to check that a probability is applied
// repeatably.
TEST(FaultOption, ParsesKindsAndArgumentsAndRejectsTheRest) {
  struct Case {
    const char* text;
    bool ok;
    FaultKind kind = FaultKind::NoAck;
    int param = 0;
    double probability = 1.0;
    long long afterMs = 0;
    const char* says = "";  // part of the error of a refused one
  };
  constexpr const char* kNotProbability = "the argument is a probability between 0 and 1";
  constexpr const char* kNotShare = "the probability after '@' must lie between 0 and 1";
  constexpr const char* kNotDuration = "the argument is a duration with its unit";
  const Case cases[] = {
      {"no-ack", true, FaultKind::NoAck},
      {"no-ack:0.05", true, FaultKind::NoAck, 0, 0.05},
      {"wrong-ack:1", true, FaultKind::WrongAck},
      {"bad-checksum:0", true, FaultKind::CorruptReplyChecksum, 0, 0.0},
      {"cut-reply", true, FaultKind::CutReply, 2},
      {"cut-reply:3@0.5", true, FaultKind::CutReply, 3, 0.5},
      {"cut-train:4", true, FaultKind::CutTrain, 4},
      {"garbage", true, FaultKind::Garbage, 3},
      {"slow", true, FaultKind::Slow, 1200},
      {"slow:2s", true, FaultKind::Slow, 2000},
      {"slow:250ms@0.1", true, FaultKind::Slow, 250, 0.1},
      {"unplug-after:30s", true, FaultKind::Unplug, 0, 1.0, 30000},
      {"unplug-after:2m", true, FaultKind::Unplug, 0, 1.0, 120000},
      {"unplug", true, FaultKind::Unplug},
      {"no-ack:1.5", false},
      {"no-ack:-0.1", false},
      {"no-ack:", false},
      {"no-ack:x", false},
      {"cut-reply:4", false},
      {"garbage:-1", false},
      {"slow:100", false},
      {"slow:1h", false},
      {"slow:2s@2", false},
      {"unplug-after", false},
      {"unplug-after:30s@0.5", false},
      {"unplug:1s", false},
      {"NO-ACK", false},
      // Not a number at all: a NaN passes every range check, an infinity is no value either.
      {.text = "no-ack:nan", .ok = false, .says = kNotProbability},
      {.text = "no-ack:-nan", .ok = false, .says = kNotProbability},
      {.text = "wrong-ack:NaN", .ok = false, .says = kNotProbability},
      {.text = "bad-checksum:inf", .ok = false, .says = kNotProbability},
      {.text = "no-ack:-infinity", .ok = false, .says = kNotProbability},
      {.text = "slow:1ms@nan", .ok = false, .says = kNotShare},
      {.text = "cut-train:2@inf", .ok = false, .says = kNotShare},
      {.text = "slow:nanms", .ok = false, .says = kNotDuration},
      {.text = "slow:infs", .ok = false, .says = kNotDuration},
      {.text = "unplug-after:nanm", .ok = false, .says = kNotDuration},
      {.text = "slow:1e999ms", .ok = false, .says = kNotDuration},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto f = zusim::parseFault(c.text, error);
    // A mismatch ends the whole test here, so the field checks below run only on a fault that was
    // meant to parse.
    ASSERT_EQ(f.has_value(), c.ok) << c.text << ": " << error;
    if (!f) {
      EXPECT_FALSE(error.empty()) << c.text;
      EXPECT_NE(error.find(c.says), std::string::npos) << c.text << ": " << error;
      continue;
    }
    EXPECT_EQ(f->kind, c.kind) << c.text;
    EXPECT_EQ(f->param, c.param) << c.text;
    EXPECT_DOUBLE_EQ(f->probability, c.probability) << c.text;
    EXPECT_EQ(f->after.count(), c.afterMs) << c.text;
  }
}

// What a linked host meets on its next Power(), and for trains on AutoTestData() (4 packets) and
// MemLoc() (17 packets, read byte by byte when the train fails).
enum class Sees { Works, FailureValue, NoAutoTest, Lost };

struct HostCase {
  const char* fault;
  Sees sees;
};

// The two slow rows bracket the host's patience: the default delay of 1200 ms still gives a
// reading, 2000 ms does not. "no-ack:0" shows that a fault with probability 0 changes nothing even
// though it is applied.
const HostCase kHostCases[] = {
    {"no-ack", Sees::Lost},
    {"wrong-ack", Sees::Lost},
    {"garbage", Sees::Lost},
    {"bad-checksum", Sees::FailureValue},
    {"cut-reply", Sees::FailureValue},
    {"cut-train", Sees::NoAutoTest},
    {"slow", Sees::Works},
    {"slow:2s", Sees::FailureValue},
    {"unplug", Sees::Lost},
    {"unplug-after:1ms", Sees::Lost},
    {"no-ack:0", Sees::Works},
};

class UserFault : public SimFixture, public ::testing::WithParamInterface<HostCase> {};

TEST_P(UserFault, DoesToTheHostWhatTheListSays) {
  link();
  const auto cell = meter->MemLoc(9);  // the memory map is read before the fault
  ASSERT_TRUE(cell);
  std::string error;
  const auto f = zusim::parseFault(GetParam().fault, error);
  ASSERT_TRUE(f) << error;
  // Each row has probability 1 or 0, so the seed does not decide which frames are hit.
  zusim::applyFault(*sim, *f, 1);
  // Two milliseconds outlast the delay of the "unplug-after:1ms" row, so that its unplugging is
  // due before Power() is called.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // unplug-after counts real time
  double power = 0;
  bool threw = false;
  try {
    power = meter->Power();
  } catch (const ZU_RPC::CommunicationError&) {
    threw = true;
  }
  // A throw would leave power at its initial 0, the same number as the failure value, so the flag
  // is needed to tell the two apart.
  EXPECT_FALSE(threw);
  switch (GetParam().sees) {
    case Sees::Works:
      EXPECT_EQ(power, -12.34);
      EXPECT_TRUE(meter->MemLoc(9));
      break;
    case Sees::FailureValue:
      EXPECT_EQ(power, 0.0);
      EXPECT_TRUE(meter->LinkState());
      break;
    // Single readings are still right under this fault; only the train behind AutoTestData()
    // fails, and its reading shows that as -1000.0 rather than 0.0.
    case Sees::NoAutoTest:
      EXPECT_EQ(power, -12.34);
      EXPECT_EQ(meter->AutoTestData()->PowerReading(), -1000.0);
      EXPECT_TRUE(meter->MemLoc(9));
      EXPECT_TRUE(meter->LinkState());
      break;
    case Sees::Lost:
      EXPECT_EQ(power, 0.0);
      EXPECT_FALSE(meter->LinkState());
      // One loss must be reported exactly once, however many attempts the host made before giving
      // up.
      EXPECT_EQ(disconnects, 1);
      break;
  }
  if (GetParam().sees != Sees::Lost) {
    EXPECT_EQ(disconnects, 0);
  }
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique:
// "unplug-after:1ms" becomes "unplug_after_1ms". A new row must still differ from the others after
// this replacement.
INSTANTIATE_TEST_SUITE_P(Kinds, UserFault, ::testing::ValuesIn(kHostCases), [](const auto& info) {
  std::string n = info.param.fault;
  for (auto& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

TEST(FaultOption, AProbabilityHitsAShareOfTheFramesTheSameWayForTheSameSeed) {
  // Each call starts with a fresh meter, so the returned pattern of 400 marks depends on the seed
  // alone and not on an earlier run.
  auto hits = [](std::uint32_t seed) {
    zusim::Meter m;
    std::string error;
    zusim::applyFault(m, *zusim::parseFault("no-ack:0.25", error), seed);
    std::string pattern;
    for (int i = 0; i < 400; ++i) {
      const std::array<std::uint8_t, 4> zero{0, 0, 0, 0xFF};
      m.receive(zero, zusim::TimePoint{} + std::chrono::seconds(i));
      // Asking with the latest possible time means a reply cannot be missed for not being due yet;
      // 'x' therefore marks a frame that got none.
      pattern += m.take(zusim::TimePoint::max()) ? '.' : 'x';
    }
    return pattern;
  };
  const auto a = hits(7);
  EXPECT_EQ(a, hits(7));
  EXPECT_NE(a, hits(8));
  const auto lost = std::count(a.begin(), a.end(), 'x');
  // 400 frames at 0.25 give 100 losses on average with a standard deviation of about 8.7, so the
  // bounds of 60 and 140 lie more than four deviations away.
  EXPECT_GT(lost, 60);
  EXPECT_LT(lost, 140);
}

}  // namespace
}  // namespace zutest
