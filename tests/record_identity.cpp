// A stored result belongs to the instrument it was read from: transferring it again over a link
// to another meter fails, and a re-link to the same meter keeps it usable.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "support/SimFixture.h"

namespace zutest {
namespace {

class RecordIdentity : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    other->settings().serialNumber = 8738;
    link();
  }
  // Unlinks, puts `meter` on the port and finds it there.
  void relinkTo(const std::shared_ptr<zusim::Meter>& next) {
    meter->Unlink();
    zusim::attachLoopback(1, next);
    ASSERT_EQ(meter->FindMeter(1, 9600), 1);
  }
  std::shared_ptr<zusim::Meter> other = std::make_shared<zusim::Meter>();
};

// One record of each kind, taken from the meter; `again` transfers it anew, `value` reads one of
// its values (0.0 or -1000.0 when it holds none).
struct Kind {
  const char* name;
  std::function<std::function<bool()>(tavo::netMeter&, std::function<double()>&)> take;
};

const Kind kKinds[] = {
    {"memory cell",
     [](tavo::netMeter& m, std::function<double()>& value) -> std::function<bool()> {
       std::shared_ptr<netMemCell> cell = m.MemLoc(0);
       if (!cell) return {};
       const auto addr = ZU_RPC::ZuRpcTestPeer::memMap(m).start;
       value = [cell] { return cell->GetLocalPowerReading(0); };
       return [cell, addr] { return cell->TransferMemCell(addr); };
     }},
    {"one-way auto test",
     [](tavo::netMeter& m, std::function<double()>& value) -> std::function<bool()> {
       std::shared_ptr<tavo::netATData> view = m.AutoTestData();
       value = [view] { return view->PowerReading(); };
       return [view] { return view->GetCurrent(); };
     }},
    {"two-way information",
     [](tavo::netMeter& m, std::function<double()>& value) -> std::function<bool()> {
       std::shared_ptr<tavo::netATData> view = m.AutoTest2WayInfo(1);
       value = [view] { return view->SourcePower(); };
       return [view] { return view->GetCurrent(); };
     }},
    {"two-way data",
     [](tavo::netMeter& m, std::function<double()>& value) -> std::function<bool()> {
       std::shared_ptr<tavo::netATData> view = m.AutoTest2WayData(1);
       value = [view] { return view->PowerReading(); };
       return [view] { return view->GetCurrent(); };
     }},
};

bool holdsNoValue(double v) { return v == 0.0 || v == -1000.0; }

TEST_F(RecordIdentity, AnotherInstrumentIsRefusedAndTheSameOneServedAgain) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    relinkTo(sim);
    ASSERT_EQ(meter->LocalSerialNo(false), 4660.0);
    std::function<double()> value;
    const auto again = kind.take(*meter, value);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again());  // the same link
    const double fromA = value();
    EXPECT_FALSE(holdsNoValue(fromA));

    relinkTo(other);
    EXPECT_FALSE(again());
    EXPECT_TRUE(holdsNoValue(value())) << value();

    relinkTo(sim);
    EXPECT_TRUE(again());
    EXPECT_EQ(value(), fromA);
  }
}

TEST_F(RecordIdentity, EveryKindIsServedAfterARelinkThoughTheHostNeverAskedTheSerialNumber) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    std::function<double()> value;
    const auto again = kind.take(*meter, value);
    ASSERT_TRUE(again);
    const double before = value();
    relinkTo(sim);
    EXPECT_TRUE(again());
    EXPECT_EQ(value(), before);
  }
}

TEST_F(RecordIdentity, TheTransferAfterARelinkSendsOnlyItsOwnRequest) {
  std::function<double()> value;
  const auto again = kKinds[1].take(*meter, value);
  ASSERT_TRUE(again);
  relinkTo(sim);
  (void)meter->Power();  // into the power-meter group, where the request is sent
  sim->clearReceived();
  EXPECT_TRUE(again());
  EXPECT_EQ(wire(), (Wire{{17, 0, 0}}));
}

// One bad reply to the search's serial read: the first transfer that must vouch asks the number
// itself, once, and serves the record of the same meter; another meter's record is still refused.
TEST_F(RecordIdentity, ASearchWhoseSerialReadFailedLeavesTheAskingToTheTransfer) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    relinkTo(sim);
    std::function<double()> value;
    const auto again = kind.take(*meter, value);
    ASSERT_TRUE(again);
    const double before = value();

    sim->addFault({zusim::FaultKind::CorruptReplyChecksum, Fault::payload({10, 0, 0}), 1});
    relinkTo(sim);
    sim->clearReceived();
    EXPECT_TRUE(again());
    EXPECT_EQ(value(), before);
    EXPECT_TRUE(again());
    const auto asked = wire();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), Payload{10, 0, 0}), 1);

    other->addFault({zusim::FaultKind::CorruptReplyChecksum, Fault::payload({10, 0, 0}), 1});
    relinkTo(other);
    EXPECT_FALSE(again());
  }
}

TEST_F(RecordIdentity, AMeterThatGivesNoSerialNumberCannotVouchForARecordAfterARelink) {
  sim->settings().serialNumber = 0;
  relinkTo(sim);
  std::function<double()> value;
  const auto again = kKinds[0].take(*meter, value);
  ASSERT_TRUE(again);
  relinkTo(sim);
  EXPECT_FALSE(again());
}

TEST_F(RecordIdentity, TheSerialNumberReadAfterTheRecordWasTakenStillVouchesForIt) {
  std::function<double()> value;
  const auto again = kKinds[1].take(*meter, value);
  ASSERT_TRUE(again);
  ASSERT_EQ(meter->LocalSerialNo(false), 4660.0);
  relinkTo(sim);
  EXPECT_TRUE(again());
}

}  // namespace
}  // namespace zutest
