// The two-way data record's wait for a new reading, on virtual time.

#include <gtest/gtest.h>

#include "autotest_fixture.h"

namespace zutest {
namespace {

using ZU_RPC::CAutoTest2WayData;

class AutoTestWait : public AutoTestFixture {
 protected:
  void SetUp() override {
    AutoTestFixture::SetUp();
    record.Init(meter.get());
  }
  // Accepts the meter's current reading (sequence number 1) without waiting.
  void acceptCurrent() {
    ASSERT_TRUE(record.TransferATData(1, false));
    sim->clearReceived();
  }
  struct Outcome {
    bool ok;
    long long ms;
    int requests;
  };
  Outcome waitForNew() {
    bool ok = false;
    const auto ms = elapsedMs([&] { ok = record.TransferATData(1, true); });
    return {ok, ms, count({20, 0, 1})};
  }
  bool ready() {
    double v = 0.0;
    return record.GetRemotePowerReading(v);
  }
  CAutoTest2WayData record;
};

TEST_F(AutoTestWait, WithoutWaitingTheFirstValidReadIsTakenWhateverItsNumber) {
  at().sequence = 0;  // the same as a new record's
  bool ok = false;
  EXPECT_EQ(elapsedMs([&] { ok = record.TransferATData(1, false); }), 0);
  EXPECT_TRUE(ok);
  EXPECT_EQ(count({20, 0, 1}), 1);
}

TEST_F(AutoTestWait, NewReadingOutcomes) {
  struct Case {
    const char* name;
    std::uint8_t meterSequence;  // at the first read
    bool acceptFirst;            // a reading with number 1 was accepted before
    int newReadingAt;            // the data request that brings a new number; 0 for never
    Outcome expected;
  };
  const Case cases[] = {
      // Every outcome costs one pause and one read after the change is seen.
      {"new at once", 2, true, 0, {true, 200, 2}},
      {"new after three re-reads", 1, true, 4, {true, 800, 5}},
      {"fresh record, meter at 1", 1, false, 0, {true, 200, 2}},
      {"fresh record waits for a number other than 0", 0, false, 3, {true, 600, 4}},
      // 61 re-reads of an unchanged number, 200 ms apart.
      {"never", 1, true, 0, {false, 12200, 62}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    record = CAutoTest2WayData();
    record.Init(meter.get());
    at().onDataRequest = nullptr;
    at().sequence = 1;
    if (c.acceptFirst) acceptCurrent();
    at().sequence = c.meterSequence;
    if (c.newReadingAt > 0) atDataRequest(c.newReadingAt, [this](zusim::AutoTestState&) { zusim::newReading(*sim); });
    sim->clearReceived();
    const auto got = waitForNew();
    EXPECT_EQ(got.ok, c.expected.ok);
    EXPECT_EQ(got.ms, c.expected.ms);
    EXPECT_EQ(got.requests, c.expected.requests);
    EXPECT_EQ(ready(), c.expected.ok);
  }
}

TEST_F(AutoTestWait, TimedOutWaitKeepsTheAcceptedNumber) {
  acceptCurrent();
  at().sequence = 1;
  EXPECT_FALSE(waitForNew().ok);
  // Still waiting for a number other than 1.
  at().sequence = 1;
  EXPECT_EQ(waitForNew().ms, 12200);
  at().sequence = 2;
  EXPECT_EQ(waitForNew().ms, 200);
}

// The result face holds every read of the wait to the validity rule; the record's own course looks
// only at the sequence number and takes the read after the change untested.
TEST_F(AutoTestWait, WhichReadsOfTheWaitMustBeValid) {
  using zudrv::core::Course;
  struct Case {
    const char* name;
    Course course;
    int invalidAt;  // the data request whose result is invalid
    bool ok;
    int requests;  // data requests made until the wait ends
  };
  // The number changes at the second request; the third is the read after the pause.
  const Case cases[] = {
      {"checked: a re-read before the change", Course::Checked, 2, false, 2},
      {"checked: the read after the change", Course::Checked, 3, false, 3},
      {"described: a re-read before the change", Course::Described, 2, true, 3},
      {"described: the read after the change", Course::Described, 3, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zudrv::core::DataBytes bytes;
    std::shared_ptr<const ZU_RPC::LinkSession> taken;
    auto& link = Peer::core(*meter);
    at().sequence = 1;
    at().data[1].validity = 4;
    at().onDataRequest = nullptr;
    ASSERT_TRUE(link.transferData(bytes, 1, false, taken, c.course));
    sim->clearReceived();
    auto n = std::make_shared<int>(0);
    at().onDataRequest = [n, c](zusim::Meter& m, zusim::AutoTestState& s) {
      ++*n;
      s.data[1].validity = *n == c.invalidAt ? 0 : 4;
      if (*n == 2) zusim::newReading(m);
    };
    EXPECT_EQ(static_cast<bool>(link.transferData(bytes, 1, true, taken, c.course)), c.ok);
    EXPECT_EQ(count({20, 0, 1}), c.requests);
    EXPECT_EQ(bytes.ready, c.ok);
    // A refused reading's number was not taken: the next wait sees it as new.
    at().onDataRequest = nullptr;
    at().data[1].validity = 4;
    if (!c.ok) {
      EXPECT_EQ(elapsedMs([&] { EXPECT_TRUE(link.transferData(bytes, 1, true, taken, c.course)); }), 200);
    }
  }
}

TEST_F(AutoTestWait, FailedReReadEndsTheWait) {
  acceptCurrent();
  sim->addFault({zusim::FaultKind::CorruptReplyChecksum, nth({20, 0, 1}, 3), 1});
  const auto got = waitForNew();
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.ms, 400);
  EXPECT_EQ(got.requests, 3);
}

TEST_F(AutoTestWait, DemoTimerBringsNewReadings) {
  at().newReadingEvery = std::chrono::milliseconds(1000);
  acceptCurrent();  // starts the timer
  const auto got = waitForNew();
  EXPECT_TRUE(got.ok);
  EXPECT_EQ(got.ms, 1200);  // five re-reads reach the first tick, then the pause and the read
}

}  // namespace
}  // namespace zutest
