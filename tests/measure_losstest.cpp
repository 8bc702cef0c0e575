// Light-source and loss-test commands over the simulated meter.

#include <gtest/gtest.h>

#include "measure_fixture.h"

namespace zutest {
namespace {

using zusim::Fault;
using zusim::FaultKind;
// Drives the light-source and loss-test calls of a linked meter and compares the packets that
// reach the simulator. Commands belong to a group, 8 for light sources and 10 for return loss,
// entered on demand by a leave packet and an enter packet and then kept. The return-loss mode is a
// cached flag apart from the group the instrument is really in, so tests look at both.
constexpr Payload kLeave{0, 0, 0};
constexpr Payload kEnter8{8, 0, 0};
constexpr Payload kEnter10{10, 0, 0};

class LossTest : public LiveFixture {
 protected:
  // The two bytes form the version times 100: 0x01, 0xA4 is 420, or 4.20. The meter caches what it
  // read, so a change needs a new link to take effect.
  void firmware(std::uint8_t hi, std::uint8_t lo) {
    sim->settings().firmwareHi = hi;
    sim->settings().firmwareLo = lo;
  }
  // The device-wavelength commands that went out, by their device byte.
  [[nodiscard]] std::vector<int> deviceWavelengthAsks() const {
    std::vector<int> out;
    for (const auto& r : sim->received())
      if (r.checksumOk && r.group == 8 && r.payload[0] == 7) out.push_back(r.payload[2]);
    return out;
  }
};

TEST_F(LossTest, DeviceQueriesAndSelection) {
  live().currentDevice = 2;
  EXPECT_EQ(meter->DeviceCount(), 2);
  EXPECT_EQ(meter->CurrentDevice(), 2);
  meter->CurrentDevice(1);
  // The first query pays for entering group 8; the two calls after it find the group in place and
  // send one packet apiece.
  EXPECT_EQ(wire(), (Wire{kLeave, kEnter8, {6, 0, 0}, {13, 0, 0}, {12, 0, 1}}));
  EXPECT_EQ(live().currentDevice, 1);
  // Leaving the light-source group takes its settle time.
  EXPECT_EQ(elapsedMs([&] { meter->Power(); }), 700);
}

TEST_F(LossTest, DeviceNumberIsSentUnchanged) {
  ASSERT_TRUE(Peer::ConnectionVerify(*meter, 8));
  sim->clearReceived();
  meter->CurrentDevice(3);
  EXPECT_EQ(wire(), (Wire{{12, 0, 3}}));
}

TEST_F(LossTest, DeviceWavelengthIndexFollowsTheFirmware) {
  struct Case {
    const char* what;
    std::uint8_t fwHi, fwLo;
    bool readable;
    std::uint8_t id;
    int asked;
  };
  // From 4.20 on the id goes out as given. Below that, or with no readable version, one is added,
  // so id 0 asks for 1. The sum stays a byte: 255 wraps to 0.
  const Case cases[] = {
      {"4.20", 0x01, 0xA4, true, 0, 0},        {"5.17", 0x02, 0x05, true, 1, 1},
      {"4.19", 0x01, 0xA3, true, 0, 1},        {"old 4.xx report", 0x00, 0x95, true, 0, 1},
      {"unreadable", 0x02, 0x05, false, 0, 1}, {"wraps", 0x01, 0x00, true, 255, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    meter->Unlink();  // forgets the cached version
    firmware(c.fwHi, c.fwLo);
    link();
    // The version is read after linking, when first needed, so a fault set here still hits it.
    if (!c.readable) sim->addFault({FaultKind::CorruptReplyChecksum, Fault::code(6, 12), 1});
    (void)meter->DeviceWavelength(c.id);
    EXPECT_EQ(deviceWavelengthAsks(), std::vector<int>{c.asked});
    sim->clearFaults();
  }
}

TEST_F(LossTest, DeviceWavelengthOfTheDeviceInUse) {
  // The device in use is numbered from 1, so device 2 is id 1. Firmware 0x0100 is 2.56, which adds
  // the one back and asks for 2.
  live().currentDevice = 2;
  EXPECT_EQ(meter->DeviceWavelength(), 1550.0);
  EXPECT_EQ(deviceWavelengthAsks(), std::vector<int>{1});
  meter->Unlink();
  firmware(0x01, 0x00);
  link();
  EXPECT_EQ(meter->DeviceWavelength(), 1550.0);
  EXPECT_EQ(deviceWavelengthAsks(), std::vector<int>{2});
}

TEST_F(LossTest, NoDeviceInUseAsksNoWavelength) {
  live().currentDevice = 0;
  EXPECT_EQ(meter->DeviceWavelength(), 0.0);
  EXPECT_TRUE(deviceWavelengthAsks().empty());
}

TEST_F(LossTest, ReturnLossModeIsTheGroupAndTheCachedFlag) {
  EXPECT_EQ(elapsedMs([&] { meter->ReturnLossMode(true); }), 800);
  EXPECT_TRUE(meter->ReturnLossMode());
  EXPECT_EQ(wire(), (Wire{kLeave, kEnter10}));
  // A power reading moves the instrument to group 7 but not the flag; return loss moves it back.
  meter->Power();
  EXPECT_EQ(sim->group(), 7);
  EXPECT_TRUE(meter->ReturnLossMode());
  live().returnLossDb = 45.67;
  sim->clearReceived();
  EXPECT_DOUBLE_EQ(meter->ReturnLoss(), 45.67);
  // The last two packets have the same bytes but differ in meaning: the first enters group 10, and
  // inside that group {10, 0, 0} asks for the return loss.
  EXPECT_EQ(wire(), (Wire{kLeave, kEnter10, {10, 0, 0}}));
  meter->ReturnLossMode(false);
  EXPECT_FALSE(meter->ReturnLossMode());
  EXPECT_EQ(sim->group(), 7);
}

TEST_F(LossTest, ReturnLossReadsWithTheModeOff) {
  EXPECT_DOUBLE_EQ(meter->ReturnLoss(), 45.67);
  EXPECT_EQ(sim->group(), 10);
  EXPECT_FALSE(meter->ReturnLossMode());
}

TEST_F(LossTest, ReturnLossNeedsTheCapability) {
  meter->Unlink();
  sim->settings().capability2 = 0;
  link();
  EXPECT_FALSE(meter->SupportReturnLoss());
  // The mode can be switched on without the capability; it is the reading that is held back,
  // before it sends a packet.
  meter->ReturnLossMode(true);
  ASSERT_TRUE(meter->ReturnLossMode());
  sim->clearReceived();
  EXPECT_EQ(meter->ReturnLoss(), 0.0);
  EXPECT_TRUE(wire().empty());
}

TEST_F(LossTest, FailedSwitchesLeaveTheFlagFalse) {
  meter->Unlink();
  meter->ReturnLossMode(true);
  EXPECT_FALSE(meter->ReturnLossMode());
  link();
  meter->ReturnLossMode(true);
  ASSERT_TRUE(meter->ReturnLossMode());
  meter->Unlink();
  EXPECT_TRUE(meter->ReturnLossMode());  // closing the link keeps it
  // The switch fails on the closed link, and a failed switch leaves false whichever way it was
  // meant to go.
  meter->ReturnLossMode(false);
  EXPECT_FALSE(meter->ReturnLossMode());
}

TEST_F(LossTest, TwoWayModeRefreshesTheStatus) {
  sim->settings().status = 0x04;
  EXPECT_TRUE(meter->AutoTestTwoWayMode());
  EXPECT_EQ(wire(), (Wire{{0, 0, 1}}));
  sim->settings().status = 0x00;
  // The fault spoils one refresh, so the first call answers with the old flag and the second sees
  // the cleared bit.
  sim->addFault({FaultKind::CorruptReplyChecksum, Fault::payload({0, 0, 1}), 1});
  EXPECT_TRUE(meter->AutoTestTwoWayMode());
  EXPECT_FALSE(meter->AutoTestTwoWayMode());
}

}  // namespace
}  // namespace zutest
