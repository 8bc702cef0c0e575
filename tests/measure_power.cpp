// Power-meter commands over the simulated meter: wire traffic, decoding and the cached flags.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "measure_fixture.h"

namespace zutest {
namespace {

using zusim::Answer;
using zusim::Fault;
using zusim::FaultKind;
// Calls the power-meter getters and setters and compares the frames sent, the decoded result and
// the simulator's live state. The helpers bring the meter into a known group or status and then
// clear the traffic, so a test sees just the frames of its own calls. Two kinds of state decide
// what is sent: the current group, which costs a leave and an enter frame to change, and the
// cached flags. The return-loss flag picks group 10 instead of 7 for the wavelength commands, and
// the status flags answer Hold and gate ToneDetect.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr Payload kLeave{0, 0, 0};
// Entering group 7 and asking for the wavelength inside a group are the same three bytes; in the
// expected traffic, the place right after kLeave marks the entry.
constexpr Payload kEnter7{7, 0, 0};
constexpr Payload kStatus{0, 0, 1};

class PowerMeter : public LiveFixture {
 protected:
  // Puts the meter in group 7 and forgets that traffic.
  void inPowerMeterGroup() {
    ASSERT_TRUE(Peer::ConnectionVerify(*meter, 7));
    sim->clearReceived();
  }
  void returnLossModeOn() {
    meter->ReturnLossMode(true);
    ASSERT_TRUE(meter->ReturnLossMode());
    sim->clearReceived();
  }
  // Lets the meter re-read the status byte.
  void refreshStatus(std::uint8_t status) {
    sim->settings().status = status;
    // GetCurrentGroupID copies the status bits into the cached flags, so the simulator's setting
    // has no effect on them until this call.
    ASSERT_TRUE(Peer::GetCurrentGroupID(*meter));
    sim->clearReceived();
  }
};

// The first query pays for the group change; the following three find group 7 current.
TEST_F(PowerMeter, QueriesEnterGroup7AndDecodeTheirReply) {
  live().powerDbm = -23.45;
  live().referenceDbm = -7.5;
  EXPECT_DOUBLE_EQ(meter->Power(), -23.45);
  EXPECT_EQ(wire(), (Wire{kLeave, kEnter7, {16, 0, 0}}));
  sim->clearReceived();
  EXPECT_EQ(meter->NumberOfWavelengths(), 4);
  EXPECT_DOUBLE_EQ(meter->Reference(), -7.5);
  EXPECT_FALSE(meter->RelativeMode());
  EXPECT_EQ(wire(), (Wire{{5, 0, 0}, {12, 0, 0}, {10, 0, 0}}));
}

TEST_F(PowerMeter, LevelRepliesUseBytesOneAndTwo) {
  struct Case {
    std::uint8_t hi, lo;
    double dbm;
  };
  // Bit 7 of the first level byte is the sign, its other bits the whole part, and the second byte
  // the hundredths: 0x8C, 0x22 is -(12 + 0.34). 0x7F, 0xFF would be 129.55 and is capped at 99.99.
  // The 0xEE in byte 0 must have no effect.
  for (const Case c : {Case{0x8C, 0x22, -12.34}, Case{0x7F, 0xFF, 99.99}, Case{0x00, 0x00, 0.0}}) {
    SCOPED_TRACE(c.dbm);
    sim->on(7, 16, [c](zusim::Meter&, const Payload&) { return Answer::reply(0xEE, c.hi, c.lo); });
    sim->on(7, 12, [c](zusim::Meter&, const Payload&) { return Answer::reply(0xEE, c.hi, c.lo); });
    EXPECT_DOUBLE_EQ(meter->Power(), c.dbm);
    EXPECT_DOUBLE_EQ(meter->Reference(), c.dbm);
  }
}

TEST_F(PowerMeter, RelativeModeIsBitZeroOfByteTwo) {
  for (const auto& [b2, on] : {std::pair{0x01, true}, std::pair{0xFF, true}, std::pair{0x02, false}}) {
    SCOPED_TRACE(b2);
    sim->on(7, 10,
            [b2 = b2](zusim::Meter&, const Payload&) { return Answer::reply(0, 0, static_cast<std::uint8_t>(b2)); });
    EXPECT_EQ(meter->RelativeMode(), on);
  }
}

// A damaged reply and a closed link look the same to the caller, 0 or false; on the closed link
// nothing is sent.
TEST_F(PowerMeter, FailedQueriesGiveZero) {
  sim->addFault({FaultKind::CorruptReplyChecksum, Fault::code(7, 16), 1});
  EXPECT_EQ(meter->Power(), 0.0);
  meter->Unlink();
  sim->clearReceived();
  EXPECT_EQ(meter->Power(), 0.0);
  EXPECT_EQ(meter->NumberOfWavelengths(), 0);
  EXPECT_FALSE(meter->RelativeMode());
  EXPECT_TRUE(wire().empty());
}

TEST_F(PowerMeter, SettingsSendTheirByte) {
  inPowerMeterGroup();
  meter->RelativeMode(true);
  meter->Reference(-12.34);
  meter->Reference(99.99);
  meter->RelativeMode(false);
  // -12.34 becomes 0x80 | 12 = 0x8C and 34 = 0x22; 99.99 becomes 0x63, 0x63, which is 99 twice.
  EXPECT_EQ(wire(), (Wire{{9, 0, 1}, {11, 0x8C, 0x22}, {11, 0x63, 0x63}, {9, 0, 0}}));
  EXPECT_DOUBLE_EQ(live().referenceDbm, 99.99);
}

TEST_F(PowerMeter, ReferenceOutOfRangeSendsTheEncodersZero) {
  inPowerMeterGroup();
  // The upper limit is 99.99, so 99.994 is already outside, and so is -100.0 at the lower end.
  for (const double dbm : {-150.0, 99.994, -100.0, kNaN, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(dbm);
    // A start value other than zero shows that the encoded zero reached the simulator.
    live().referenceDbm = -10.0;
    sim->clearReceived();
    meter->Reference(dbm);
    EXPECT_EQ(wire(), (Wire{{11, 0, 0}}));
    EXPECT_DOUBLE_EQ(live().referenceDbm, 0.0);
  }
}

TEST_F(PowerMeter, WavelengthReadsTheStatusFirst) {
  EXPECT_EQ(meter->Wavelength(), 1310.0);
  EXPECT_EQ(wire(), (Wire{kStatus, kLeave, kEnter7, {7, 0, 0}}));
  sim->clearReceived();
  // The explicit std::uint8_t selects the read by index; a double argument would set the
  // wavelength.
  EXPECT_EQ(meter->Wavelength(std::uint8_t{2}), 1550.0);
  EXPECT_EQ(wire(), (Wire{kStatus, {7, 0, 2}}));
}

TEST_F(PowerMeter, WavelengthInReturnLossGroupStaysThere) {
  returnLossModeOn();
  EXPECT_EQ(meter->Wavelength(), 1310.0);
  EXPECT_EQ(wire(), (Wire{kStatus, {7, 0, 0}}));
  EXPECT_EQ(sim->group(), 10);
}

TEST_F(PowerMeter, SettingAWavelengthWithinFourNmSendsOnlyTheReadBack) {
  inPowerMeterGroup();
  const Wire readBack{kStatus, {7, 0, 0}};
  struct Case {
    double nm;
    Wire sent;
  };
  // The threshold applies to the distance from the wavelength read back: 4.9 nm sends nothing, 5
  // nm sends. The code is (nm - 600) / 5 rounded down, so 1315 gives 143 and 1879.9 gives 255;
  // 1880 would need 256, which does not fit the byte.
  const Case cases[] = {{1314.9, {}},
                        {1305.1, {}},
                        {1315, {{6, 0, 143}}},
                        {1305, {{6, 0, 141}}},
                        {1879.9, {{6, 0, 255}}},
                        {600, {{6, 0, 0}}},
                        // Out of the code's range: code 0, as for 600 nm.
                        {500, {{6, 0, 0}}},
                        {599.99, {{6, 0, 0}}},
                        {1880, {{6, 0, 0}}},
                        {2000, {{6, 0, 0}}},
                        {kNaN, {{6, 0, 0}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nm);
    // A code sent by the case before has changed the wavelength in use, so it is put back to keep
    // 1310 as the base of the comparison.
    live().wavelengthInUse = 0;  // 1310
    sim->clearReceived();
    meter->Wavelength(c.nm);
    Wire expected = readBack;
    expected.insert(expected.end(), c.sent.begin(), c.sent.end());
    EXPECT_EQ(wire(), expected);
  }
}

TEST_F(PowerMeter, WavelengthChangeInReturnLossGroupPauses600Ms) {
  inPowerMeterGroup();
  EXPECT_EQ(elapsedMs([&] { meter->Wavelength(1550.0); }), 0);
  EXPECT_EQ(live().wavelength(), 1550);
  returnLossModeOn();
  // The change in group 7 took 0 ms; the pause belongs to return-loss mode. Code 142 is (1310 -
  // 600) / 5.
  EXPECT_EQ(elapsedMs([&] { meter->Wavelength(1310.0); }), 600);
  EXPECT_EQ(wire(), (Wire{kStatus, {7, 0, 0}, {6, 0, 142}}));
  EXPECT_EQ(live().wavelength(), 1310);
}

// With no value to compare against, the setter sends the code anyway: (1550 - 600) / 5 = 190.
TEST_F(PowerMeter, SetWavelengthStillSendsAfterAFailedReadBack) {
  inPowerMeterGroup();
  sim->addFault({FaultKind::CorruptReplyChecksum, Fault::payload({7, 0, 0}), 1});
  meter->Wavelength(1550.0);
  EXPECT_EQ(wire(), (Wire{kStatus, {7, 0, 0}, {6, 0, 190}}));
}

// The last byte gives the direction, 1 for up and 0 for down. The group follows the cached flag,
// not the group the instrument is in.
TEST_F(PowerMeter, SteppingFollowsTheReturnLossFlag) {
  meter->WavelengthUp();
  EXPECT_EQ(wire(), (Wire{kLeave, kEnter7, {8, 0, 1}}));
  EXPECT_EQ(live().wavelength(), 1550);
  returnLossModeOn();
  meter->WavelengthDown();
  EXPECT_EQ(wire(), (Wire{{8, 0, 0}}));
  EXPECT_EQ(sim->received().back().group, 10);
  // The instrument was moved to group 7 by a power reading; the cached flag takes it back.
  meter->Power();
  sim->clearReceived();
  meter->WavelengthUp();
  EXPECT_EQ(wire(), (Wire{kLeave, {10, 0, 0}, {8, 0, 1}}));
}

// The setter updates the cache once its frame is acknowledged, and a status refresh overwrites it
// from bit 0x10.
TEST_F(PowerMeter, HoldIsAnsweredFromTheCache) {
  EXPECT_FALSE(meter->Hold());
  EXPECT_TRUE(wire().empty());
  meter->Hold(true);
  EXPECT_EQ(wire(), (Wire{kLeave, kEnter7, {4, 0, 1}}));
  sim->clearReceived();
  EXPECT_TRUE(meter->Hold());
  EXPECT_TRUE(wire().empty());
  // Released on the instrument's keypad: the next status refresh tells.
  refreshStatus(0x00);
  EXPECT_FALSE(meter->Hold());
  refreshStatus(0x10);
  EXPECT_TRUE(meter->Hold());
}

// The line dies at the setting frame, so the flag keeps its old value and the loss is reported
// once.
TEST_F(PowerMeter, HoldNotAcknowledgedKeepsTheFlag) {
  inPowerMeterGroup();
  sim->addFault({FaultKind::Unplug, Fault::payload({4, 0, 1}), 1});
  meter->Hold(true);
  EXPECT_FALSE(meter->Hold());
  EXPECT_EQ(disconnects, 1);
}

TEST_F(PowerMeter, ToneIsAskedOnlyWhenTheStatusSaysOne) {
  inPowerMeterGroup();
  EXPECT_EQ(meter->ToneDetect(), 0.0);
  EXPECT_TRUE(wire().empty());
  refreshStatus(zusim::kStatusToneBit);
  live().tone = 1270;
  EXPECT_EQ(meter->ToneDetect(), 1270.0);
  EXPECT_EQ(wire(), (Wire{{15, 0, 0}}));
}

TEST_F(PowerMeter, ToneDigitsAboveNineAreTakenAtFaceValue) {
  refreshStatus(zusim::kStatusToneBit);
  sim->on(7, 15, [](zusim::Meter&, const Payload&) { return Answer::reply(0, 0xFF, 0xFF); });
  // The four hex digits are weighted like decimal ones: 15 * 1000 + 15 * 100 + 15 * 10 + 15 =
  // 16665.
  EXPECT_EQ(meter->ToneDetect(), 16665.0);
}

// Return-loss mode takes precedence over the tone bit. The tone query belongs to group 7, so
// asking it would move the instrument out of group 10.
TEST_F(PowerMeter, ToneIsZeroWithoutExchangeInReturnLossMode) {
  refreshStatus(zusim::kStatusToneBit);
  returnLossModeOn();
  EXPECT_EQ(meter->ToneDetect(), 0.0);
  EXPECT_TRUE(wire().empty());
  EXPECT_EQ(sim->group(), 10);
}

TEST_F(PowerMeter, AutoTestModeRefreshesTheStatusEveryCall) {
  sim->settings().status = 0x01;
  EXPECT_TRUE(meter->AutoTestMode());
  EXPECT_TRUE(meter->AutoTestMode());
  EXPECT_EQ(wire(), (Wire{kStatus, kStatus}));
  sim->settings().status = 0x00;
  // The fault hits one status reply, so the fourth call reads 0x00 and turns false.
  sim->addFault({FaultKind::CorruptReplyChecksum, Fault::payload(kStatus), 1});
  EXPECT_TRUE(meter->AutoTestMode());  // the refresh failed: the flag as it was
  EXPECT_FALSE(meter->AutoTestMode());
}

// Unlink does not clear the cached flag, so the true from status 0x01 is still the answer.
TEST_F(PowerMeter, AutoTestModeOnAClosedLinkRunsTheLostLinkCourseAndAnswersTheCache) {
  refreshStatus(0x01);
  meter->Unlink();
  sim->clearReceived();
  EXPECT_TRUE(meter->AutoTestMode());
  EXPECT_TRUE(wire().empty());  // the closed port refuses every write
  EXPECT_EQ(disconnects, 1);    // the attempt fails inside the exchange, which reports the link lost
}

}  // namespace
}  // namespace zutest
