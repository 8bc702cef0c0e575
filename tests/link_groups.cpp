// Function groups, the status query, identity and its caches, and the meter searches.

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "support/SimFixture.h"
#include "zusim/Loopback.h"

namespace zutest {
namespace {

// Checks which frames the meter object sends for group changes, status queries, identity reads and
// searches, and how much simulated time they take. Groups starts from a linked meter; a test
// clears the recorded traffic, makes a call and compares wire() with the expected payloads. A
// group change shows up as {0, 0, 0} followed by {group, 0, 0}. The simulated clock matters
// because a command more than 5000 ms after the last verify asks the status, {0, 0, 1}, first.
// PortProbe replaces the port transports instead, to watch the order of a search.
class Groups : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    link();
  }
};

TEST_F(Groups, SearchTrafficOnAFreshObject) {
  meter->Unlink();
  sim->clearReceived();
  ASSERT_EQ(meter->FindMeter(1, 9600), 1);
  // The serial number follows type and capabilities in the system group, at no group change.
  EXPECT_EQ(wire(), (Wire{{0, 0, 0}, {0, 0, 0}, {6, 0, 0}, {6, 0, 0}, {5, 0, 0}, {10, 0, 0}}));
}

// The status query comes second, after the opening leave frame; the rest of the traffic equals
// that of a search within the 5000 ms.
TEST_F(Groups, SearchAfterFiveSecondsAsksTheStatusFirst) {
  meter->Unlink();
  clock->advance(std::chrono::milliseconds(5001));
  sim->clearReceived();
  sim->setGroup(0);
  ASSERT_EQ(meter->FindMeter(1, 9600), 1);
  EXPECT_EQ(wire(), (Wire{{0, 0, 0}, {0, 0, 1}, {0, 0, 0}, {6, 0, 0}, {6, 0, 0}, {5, 0, 0}, {10, 0, 0}}));
}

// Power() runs into the status query because 5001 ms have passed, and that query finds the line
// dead. Although it failed, it restarts the 5000 ms period.
TEST_F(Groups, ALossFoundByTheStatusQueryStillCountsAsAVerify) {
  clock->advance(std::chrono::milliseconds(5001));
  sim->unplug();
  EXPECT_EQ(meter->Power(), 0.0);
  ASSERT_FALSE(meter->LinkState());
  sim->unplug(false);
  sim->clearReceived();
  ASSERT_EQ(meter->FindMeter(1, 9600), 1);
  // The loss came less than 5000 ms ago: no status query ahead of the search.
  EXPECT_EQ(wire(), (Wire{{0, 0, 0}, {0, 0, 0}, {6, 0, 0}, {6, 0, 0}, {5, 0, 0}, {10, 0, 0}}));
}

// The serial number read that follows the type never decides the search: refused, it is left
// unread; a meter that falls silent at it is no find.
TEST_F(Groups, TheSerialReadNeverDecidesTheSearch) {
  // With the other fifteen ports pointed at sim:none, the result depends on port 1 alone: 1 when
  // its meter is accepted, 0 when not.
  for (int p = 0; p < 16; ++p)
    if (p != 1) ZURS232::RS232::SetDevicePath(p, "sim:none");
  meter->Unlink();
  sim->addFault({zusim::FaultKind::NoAck, Fault::payload({10, 0, 0})});
  EXPECT_NO_THROW(EXPECT_EQ(meter->FindMeter(1, 9600), 1));
  EXPECT_TRUE(meter->LinkState());
  EXPECT_EQ(disconnects, 0);

  meter->Unlink();
  sim->clearFaults();
  sim->addFault({zusim::FaultKind::Unplug, Fault::payload({10, 0, 0})});
  EXPECT_NO_THROW(EXPECT_EQ(meter->FindMeter(1, 9600), 0));
  EXPECT_FALSE(meter->LinkState());
  for (int p = 0; p < 16; ++p)
    if (p != 1) zusim::detachLoopback(p);
}

TEST_F(Groups, VerifyOfTheCurrentGroupSendsNothing) {
  // The first verify does the group change; the second falls inside the 5000 ms period and finds
  // group 7 current.
  ASSERT_TRUE(Peer::ConnectionVerify(*meter, 7));
  sim->clearReceived();
  EXPECT_TRUE(Peer::ConnectionVerify(*meter, 7));
  EXPECT_TRUE(wire().empty());
}

TEST_F(Groups, SettleDelaysAfterLeavingLightSourceAndEnteringReturnLoss) {
  ASSERT_TRUE(Peer::ConnectionVerify(*meter, 8));
  sim->clearReceived();
  // Leaving group 8 costs 700 ms and entering group 10 costs 800 ms, 1500 ms together. Coming from
  // group 6, the 800 ms remain.
  EXPECT_EQ(elapsedMs([&] { EXPECT_TRUE(Peer::ConnectionVerify(*meter, 10)); }), 700 + 800);
  EXPECT_EQ(wire(), (Wire{{0, 0, 0}, {10, 0, 0}}));
  ASSERT_TRUE(Peer::ConnectionVerify(*meter, 6));
  EXPECT_EQ(elapsedMs([&] { EXPECT_TRUE(Peer::ConnectionVerify(*meter, 10)); }), 800);
  EXPECT_EQ(sim->group(), 10);
}

TEST_F(Groups, LateCommandAsksTheStatusFirstAndTrustsIt) {
  ASSERT_TRUE(Peer::ConnectionVerify(*meter, 7));
  clock->advance(std::chrono::milliseconds(5001));
  sim->clearReceived();
  EXPECT_TRUE(Peer::ConnectionVerify(*meter, 7));
  EXPECT_EQ(wire(), (Wire{{0, 0, 1}}));
  // The instrument was switched by hand meanwhile: the status tells.
  sim->setGroup(8);
  // The query above restarted the period. Without this second advance the cached group 7 would be
  // taken as current and the switch to 8 would go unnoticed.
  clock->advance(std::chrono::milliseconds(5001));
  sim->clearReceived();
  EXPECT_TRUE(Peer::ConnectionVerify(*meter, 7));
  EXPECT_EQ(wire(), (Wire{{0, 0, 1}, {0, 0, 0}, {7, 0, 0}}));
}

TEST_F(Groups, FailedStatusReplyLeavesTheGroupUnknown) {
  sim->addFault({zusim::FaultKind::CorruptReplyChecksum, Fault::payload({0, 0, 1}), 1});
  EXPECT_FALSE(Peer::GetCurrentGroupID(*meter));
  // 255 stands for an unknown group. The next verify then goes through leave and enter, with no
  // settle delay.
  EXPECT_EQ(Peer::group(*meter), 255);
  sim->clearReceived();
  EXPECT_EQ(elapsedMs([&] { EXPECT_TRUE(Peer::ConnectionVerify(*meter, 6)); }), 0);
  EXPECT_EQ(wire(), (Wire{{0, 0, 0}, {6, 0, 0}}));
}

TEST_F(Groups, StatusBitsSetEveryFlag) {
  using F = Peer::Flags;
  struct Case {
    std::uint8_t status;
    F flags;
  };
  // Bits 0 to 3 set one flag each. Either 0x10 or 0x20 sets the fifth flag, and 0xC0 shows that
  // bits 6 and 7 set none.
  const Case cases[] = {
      {0x20, {false, false, false, false, true}},  {0x10, {false, false, false, false, true}},
      {0xC0, {false, false, false, false, false}}, {0x01, {true, false, false, false, false}},
      {0x02, {false, true, false, false, false}},  {0x04, {false, false, true, false, false}},
      {0x08, {false, false, false, true, false}},  {0x3F, {true, true, true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.status});
    sim->settings().status = c.status;
    ASSERT_TRUE(Peer::GetCurrentGroupID(*meter));
    EXPECT_EQ(Peer::flags(*meter), c.flags);
  }
}

TEST_F(Groups, FirmwareVersionWithTheOldFirmwareAdjustment) {
  struct Case {
    std::uint8_t hi, lo;
    std::int32_t version;
  };
  // The version is hi * 256 + lo, so 0x02, 0x05 gives 517. With hi zero and lo above 0x90, 256 is
  // added: 0x95 is 149 and becomes 405, while 0x90 stays 144.
  const Case cases[] = {{0x02, 0x05, 517}, {0x00, 0x95, 405}, {0x00, 0x91, 401}, {0x00, 0x90, 144}, {0x01, 0xA4, 420}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // Zero marks the version as not read, which makes the next call query the simulator with the
    // new bytes.
    Peer::firmware(*meter) = 0;
    sim->settings().firmwareHi = c.hi;
    sim->settings().firmwareLo = c.lo;
    EXPECT_EQ(meter->GetFirmwareVersion(), c.version);
    sim->clearReceived();
    EXPECT_EQ(meter->GetFirmwareVersion(), c.version);  // cached
    EXPECT_TRUE(wire().empty());
  }
}

// 0x1234 is 4660. Passing true forces the read {10, 0, 0} although the number is cached.
TEST_F(Groups, SerialNumberIsCachedUnlessReread) {
  sim->settings().serialNumber = 0x1234;
  EXPECT_EQ(meter->LocalSerialNo(false), 4660.0);
  sim->clearReceived();
  EXPECT_EQ(meter->LocalSerialNo(false), 4660.0);
  EXPECT_TRUE(wire().empty());
  EXPECT_EQ(meter->LocalSerialNo(true), 4660.0);
  EXPECT_EQ(wire(), (Wire{{10, 0, 0}}));
}

// Zero doubles as the not-read mark of the cache, so a meter whose number is 0 costs one exchange
// per call.
TEST_F(Groups, SerialNumberZeroIsAskedAgainEveryTime) {
  sim->settings().serialNumber = 0;
  meter->Unlink();
  ASSERT_EQ(meter->FindMeter(1, 9600), 1);
  EXPECT_EQ(meter->LocalSerialNo(false), 0.0);
  sim->clearReceived();
  EXPECT_EQ(meter->LocalSerialNo(false), 0.0);
  EXPECT_EQ(wire(), (Wire{{10, 0, 0}}));
}

TEST_F(Groups, CloseForgetsIdentityButKeepsCapabilities) {
  ASSERT_TRUE(meter->GetFirmwareVersion() > 0);
  ASSERT_TRUE(meter->LocalSerialNo(false) > 0);
  meter->Unlink();
  EXPECT_EQ(meter->LocalSerialNo(false), 0.0);
  EXPECT_EQ(meter->GetFirmwareVersion(), 0);
  EXPECT_TRUE(Peer::supportReturnLoss(*meter));
}

TEST_F(Groups, CapabilityBitsComeFromTheTypeQuery) {
  sim->settings().capability1 = 0x10;
  sim->settings().capability2 = 0x00;
  EXPECT_EQ(Peer::GetInstrumentType(*meter), 1);
  EXPECT_TRUE(Peer::displayType(*meter));
  EXPECT_FALSE(Peer::supportReturnLoss(*meter));
}

// A deliberate close sends the leave frame but is not reported as a lost link, so disconnects
// stays 0.
TEST_F(Groups, UnlinkLeavesTheGroupAndClosesOnce) {
  sim->clearReceived();
  meter->Unlink();
  EXPECT_EQ(wire(), (Wire{{0, 0, 0}}));
  EXPECT_FALSE(meter->LinkState());
  sim->clearReceived();
  meter->Unlink();
  EXPECT_TRUE(wire().empty());
  EXPECT_EQ(disconnects, 0);
}

// Records which serial ports a search opened, in order; none of them has a meter.
class PortProbe : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    for (int p = 0; p < 16; ++p) {
      // The empty pointer makes the port count as not opened, and the search moves on. The lock
      // guards tried and bauds.
      ZURS232::RS232::SetTransport(p, [this, p](const std::string&, std::int32_t baud) {
        std::lock_guard lock(m);
        tried.push_back(p);
        bauds.insert(baud);
        return std::unique_ptr<ZURS232::Transport>();
      });
    }
  }
  void TearDown() override {
    // The factories capture this, so they have to be removed while the fixture still exists.
    for (int p = 0; p < 16; ++p) ZURS232::RS232::SetTransport(p, {});
    SimFixture::TearDown();
  }
  std::mutex m;
  std::vector<int> tried;
  std::set<std::int32_t> bauds;
};

TEST_F(PortProbe, SearchOrderWrapsAroundAndAlwaysUses9600) {
  EXPECT_EQ(meter->FindMeter(14, 115200), 0);
  EXPECT_EQ(tried, (std::vector<int>{14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
  EXPECT_EQ(bauds, (std::set<std::int32_t>{9600}));
  tried.clear();
  EXPECT_EQ(meter->FindMeter(), 0);  // no HID ids set: straight to the serial search from port 1
  EXPECT_EQ(tried.front(), 1);
  EXPECT_EQ(tried.back(), 0);
  EXPECT_FALSE(meter->LinkState());
}

TEST_F(PortProbe, WrongInstrumentTypeIsClosedAndTheSearchGoesOn) {
  auto other = std::make_shared<zusim::Meter>();
  other->settings().instrumentType = 2;
  zusim::attachLoopback(3, other);
  zusim::attachLoopback(5, sim);
  EXPECT_EQ(meter->FindMeter(3, 9600), 5);
  EXPECT_TRUE(meter->LinkState());
  // The last frame to the type 2 meter is {5, 0, 0}: neither the serial number read nor a leave
  // frame follows the rejection.
  EXPECT_EQ(other->payloads().back(), (Payload{5, 0, 0}));
  zusim::detachLoopback(3);
  zusim::detachLoopback(5);
}

TEST_F(PortProbe, SilentPortCostsTheFullFailureCourseAndOneDisconnect) {
  auto mute = std::make_shared<zusim::Meter>();
  mute->unplug();
  zusim::attachLoopback(2, mute);
  zusim::attachLoopback(3, sim);
  // The dead port costs 3250 ms in all; the successful search on port 3 adds no simulated time.
  EXPECT_EQ(elapsedMs([&] { EXPECT_EQ(meter->FindMeter(2, 9600), 3); }), 1500 + 250 + 3 * 500);
  EXPECT_EQ(disconnects, 1);
  zusim::detachLoopback(2);
  zusim::detachLoopback(3);
}

}  // namespace
}  // namespace zutest
