// Auto-test requests and records: where the trains land, validity, the master-flag translation,
// the fallback information request and the far unit's serial number.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "autotest_fixture.h"

namespace zutest {
namespace {

using ZU_RPC::CAutoTest1WayData;
using ZU_RPC::CAutoTest2WayData;
using ZU_RPC::CAutoTest2WayInfo;
using zusim::Answer;
using zusim::Meter;

// Runs the one-way record, the two-way information and data records and the meter's raw buffer
// calls against a simulated meter, and checks both the decoded values and the requests sent. A
// test typically sets the answers through at(), binds a record with Init(), fetches with
// TransferATData() and reads through getters that return a success flag and write their argument.
// The tests share the simulator's log of received packets, so it must be cleared before later
// traffic is judged. The fixture has already selected group 7, which is why the expected packet
// lists hold no group change.
class AutoTestRecords : public AutoTestFixture {};

// ---- buffer layouts ----------------------------------------------------------------------------

// Reply payloads a0.., b0.., ...: each byte says where it came from, 0xEE marks a byte never written.
std::vector<Payload> markedTrain(int replies) {
  std::vector<Payload> t;
  for (int k = 0; k < replies; ++k) {
    // Five replies end at 0xE2, so no marked byte can equal the 0xEE filler. A sixth would start
    // at 0xF0, and a seventh would wrap to 0x00.
    const auto base = static_cast<std::uint8_t>(0xA0 + 0x10 * k);
    t.push_back({base, static_cast<std::uint8_t>(base + 1), static_cast<std::uint8_t>(base + 2)});
  }
  return t;
}

// Reply k puts its three bytes at offset 4 * k. Byte 3 takes the checksum of the first reply,
// while bytes 7, 11, 15 and 19 must keep what the caller had there.
TEST_F(AutoTestRecords, TrainsLandByTheTrainRuleAndLeaveTheGapsAlone) {
  // The two-way calls overwrite byte 0 with the master flag, so 0xA0 turns into 0x01 there. The
  // one-way call keeps 0xA0 even on a master.
  setMaster(true);
  struct Case {
    const char* name;
    std::uint8_t code;
    int replies;
    std::function<bool(std::span<std::uint8_t>)> call;
    std::vector<std::uint8_t> expected;
  };
  // Computed over the bytes as they were sent. Byte 3 therefore still belongs to 0xA0 after the
  // two-way calls have put the flag in byte 0.
  const std::uint8_t cs1 = zusim::checksum({0xA0, 0xA1, 0xA2});
  const std::vector<Case> cases{
      {"one-way",
       17,
       4,
       [&](std::span<std::uint8_t> b) { return meter->PM_GetAutoTestBuffer(b); },
       {0xA0, 0xA1, 0xA2, cs1, 0xB0, 0xB1, 0xB2, 0xEE, 0xC0, 0xC1, 0xC2, 0xEE, 0xD0, 0xD1, 0xD2, 0xEE}},
      // Byte 0 becomes the master flag.
      {"information",
       21,
       5,
       [&](std::span<std::uint8_t> b) { return meter->LT_GetAutoTest2WayInfoBuffer(b, 1); },
       {0x01, 0xA1, 0xA2, cs1,  0xB0, 0xB1, 0xB2, 0xEE, 0xC0, 0xC1,
        0xC2, 0xEE, 0xD0, 0xD1, 0xD2, 0xEE, 0xE0, 0xE1, 0xE2, 0xEE}},
      {"data",
       20,
       4,
       [&](std::span<std::uint8_t> b) { return meter->LT_GetAutoTest2WayDataBuffer(b, 1); },
       {0x01, 0xA1, 0xA2, cs1, 0xB0, 0xB1, 0xB2, 0xEE, 0xC0, 0xC1, 0xC2, 0xEE, 0xD0, 0xD1, 0xD2, 0xEE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto train = markedTrain(c.replies);
    // The handler captures the train by value because the simulator keeps it after this
    // iteration's local is gone.
    sim->on(7, c.code, [train](Meter&, const Payload&) { return Answer::train(train); });
    // Comparing the whole prefilled buffer catches a stray write into a gap as well as a wrong
    // data byte.
    std::vector<std::uint8_t> buf(c.expected.size(), 0xEE);
    ASSERT_TRUE(c.call(buf));
    EXPECT_EQ(buf, c.expected);
  }
}

TEST_F(AutoTestRecords, ShortBuffersAreRefusedBeforeAnyTraffic) {
  ASSERT_TRUE(Peer::ConnectionVerify(*meter, 6));  // a group change would be traffic too
  sim->clearReceived();
  struct Case {
    const char* name;
    std::size_t least;
    std::function<bool(std::span<std::uint8_t>)> call;
  };
  // The last reply needs its three bytes but not the gap after them: four replies take 3 * 4 + 3 =
  // 15 bytes, five take 4 * 4 + 3 = 19.
  const std::vector<Case> cases{
      {"one-way", 15, [&](std::span<std::uint8_t> b) { return meter->PM_GetAutoTestBuffer(b); }},
      {"information", 19, [&](std::span<std::uint8_t> b) { return meter->LT_GetAutoTest2WayInfoBuffer(b, 1); }},
      {"data", 15, [&](std::span<std::uint8_t> b) { return meter->LT_GetAutoTest2WayDataBuffer(b, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte more than the least length, so that buf[least] can show a write past the end of the
    // span.
    std::vector<std::uint8_t> buf(c.least + 1, 0xEE);
    EXPECT_FALSE(c.call(std::span(buf).first(c.least - 1)));
    EXPECT_TRUE(wire().empty());
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t b) { return b == 0xEE; }));
    // The least length is enough, and nothing lands past it.
    EXPECT_TRUE(c.call(std::span(buf).first(c.least)));
    EXPECT_EQ(buf[c.least], 0xEE);
    // The accepted call has moved the meter to group 7. Going back to group 6 makes a group change
    // by the next case's refused call visible again.
    ASSERT_TRUE(Peer::ConnectionVerify(*meter, 6));
    sim->clearReceived();
  }
}

// ---- one-way record -----------------------------------------------------------------------------

TEST_F(AutoTestRecords, OneWayDecodesEveryField) {
  // Only the low bits of 0xF3 count as the code addition, here 3. The wavelengths expected in
  // these tests agree with 600 + 5 * code + addition, so 600 + 5 * 156 + 3 = 1383.
  at().oneWay = {4, 0xF3, 156, 0x1234, 0x84D2, hundredths(-1234), hundredths(-350)};
  CAutoTest1WayData r;
  r.Init(meter.get());
  ASSERT_TRUE(r.TransferATData());
  EXPECT_EQ(wire(), (Wire{{17, 0, 0}}));
  double v = 0.0;
  EXPECT_TRUE(r.GetWavelength(v));
  EXPECT_EQ(v, 1383.0);
  EXPECT_TRUE(r.GetRemoteSerialNo(v));
  EXPECT_EQ(v, 4660.0);
  // 0x84D2 without bit 15 is 0x04D2, or 1234 hundredths.
  EXPECT_TRUE(r.GetSourcePower(v));  // bit 15 of the fixed word is not part of the value
  EXPECT_DOUBLE_EQ(v, 12.34);
  EXPECT_TRUE(r.GetPowerReading(v));  // high byte in reply 3, low byte in reply 4
  EXPECT_DOUBLE_EQ(v, -12.34);
  EXPECT_TRUE(r.GetReference(v));
  EXPECT_DOUBLE_EQ(v, -3.5);

  // The serial number is an unsigned 16-bit value: 0xFFFF must read as 65535, not as -1 or as an
  // error.
  at().oneWay.remoteSerial = 0xFFFF;
  at().oneWay.codeAdd = 0x05;
  ASSERT_TRUE(r.TransferATData());
  EXPECT_TRUE(r.GetRemoteSerialNo(v));
  EXPECT_EQ(v, 65535.0);
  // Set to something other than 0.0 so that the getter is seen to write the zero itself.
  v = 1.0;
  EXPECT_TRUE(r.GetWavelength(v));  // no valid wavelength, but a result all the same
  EXPECT_EQ(v, 0.0);
}

TEST_F(AutoTestRecords, OneWayResultIsValidOnlyWithValidityFour) {
  // 0x84 differs from 4 only in its top bit, which shows that the whole byte is compared and not a
  // masked part of it.
  for (const std::uint8_t validity : {0, 3, 5, 0x84}) {
    SCOPED_TRACE(int{validity});
    CAutoTest1WayData r;
    r.Init(meter.get());
    at().oneWay.validity = 4;
    ASSERT_TRUE(r.TransferATData());
    at().oneWay.validity = validity;
    EXPECT_FALSE(r.TransferATData());  // hides the earlier result, whose bytes are still held
    // On failure GetWavelength() leaves the caller's variable alone, unlike the four getters
    // below, which set it to 0.0. Callers may depend on either behaviour.
    double lambda = 123.0;
    EXPECT_FALSE(r.GetWavelength(lambda));
    EXPECT_EQ(lambda, 123.0);
    for (auto g : {&CAutoTest1WayData::GetSourcePower, &CAutoTest1WayData::GetReference,
                   &CAutoTest1WayData::GetPowerReading, &CAutoTest1WayData::GetRemoteSerialNo}) {
      double v = 7.0;
      EXPECT_FALSE((r.*g)(v));
      EXPECT_EQ(v, 0.0);
    }
  }
}

// Without Init() a record has no meter to ask: the transfer must return false and send nothing,
// and a getter must still give a defined 0.0.
TEST_F(AutoTestRecords, UnboundRecordsFailWithoutTraffic) {
  CAutoTest1WayData one;
  CAutoTest2WayInfo info;
  CAutoTest2WayData data;
  EXPECT_FALSE(one.TransferATData());
  EXPECT_FALSE(info.TransferATData(1));
  EXPECT_FALSE(data.TransferATData(1, true));
  EXPECT_TRUE(wire().empty());
  double v = 5.0;
  EXPECT_FALSE(data.GetLocalReturnLossReading(v));
  EXPECT_EQ(v, 0.0);
}

// ---- master flag ---------------------------------------------------------------------------------

class AutoTestMasterFlag : public AutoTestFixture, public ::testing::WithParamInterface<bool> {};

// In the simulated results the first group of values belongs to the master side and the second to
// the other side. On the master the local source power is -1.01 and the remote one -2.01; on the
// slave the two swap.
TEST_P(AutoTestMasterFlag, LocalIsTheMasterSideOnlyOnTheMaster) {
  const bool master = GetParam();
  // Must come before the transfers, because a record translates with the flag that held when its
  // bytes were fetched.
  setMaster(master);
  at().info[1] = {1,
                  142,
                  {hundredths(-101), hundredths(-102), hundredths(103)},
                  {hundredths(-201), hundredths(-202), hundredths(203)}};
  at().data[1] = {4, {hundredths(-111), hundredths(112)}, {hundredths(-211), hundredths(212)}};
  CAutoTest2WayInfo info;
  CAutoTest2WayData data;
  info.Init(meter.get());
  data.Init(meter.get());
  ASSERT_TRUE(info.TransferATData(1));
  ASSERT_TRUE(data.TransferATData(1, false));

  const double m = master ? 1.0 : 2.0;  // the hundreds digit of this meter's values
  const double o = master ? 2.0 : 1.0;
  struct Row {
    const char* name;
    bool ok;
    double value;
    double expected;
  };
  auto get = [](auto& r, auto g) {
    double v = 0.0;
    const bool ok = (r.*g)(v);
    return std::pair{ok, v};
  };
  std::vector<Row> rows;
  auto add = [&](const char* name, std::pair<bool, double> got, double expected) {
    rows.push_back({name, got.first, got.second, expected});
  };
  add("local source", get(info, &CAutoTest2WayInfo::GetLocalSourcePower), -(m + 0.01));
  add("local reference", get(info, &CAutoTest2WayInfo::GetLocalReference), -(m + 0.02));
  add("local offset", get(info, &CAutoTest2WayInfo::GetLocalReturnLossOffset), m + 0.03);
  add("remote source", get(info, &CAutoTest2WayInfo::GetRemoteSourcePower), -(o + 0.01));
  add("remote reference", get(info, &CAutoTest2WayInfo::GetRemoteReference), -(o + 0.02));
  add("remote offset", get(info, &CAutoTest2WayInfo::GetRemoteReturnLossOffset), o + 0.03);
  // The wavelength is common to both sides, so it does not depend on the flag: 600 + 5 * 142 + 1 =
  // 1311.
  add("wavelength", get(info, &CAutoTest2WayInfo::GetWavelength), 1311.0);
  add("local power", get(data, &CAutoTest2WayData::GetLocalPowerReading), -(m + 0.11));
  add("remote power", get(data, &CAutoTest2WayData::GetRemotePowerReading), -(o + 0.11));
  add("local return loss", get(data, &CAutoTest2WayData::GetLocalReturnLossReading), m + 0.12);
  add("remote return loss", get(data, &CAutoTest2WayData::GetRemoteReturnLossReading), o + 0.12);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(r.ok);
    EXPECT_DOUBLE_EQ(r.value, r.expected);
  }
}

// Bool() runs the test with false and with true, and the generator turns these into the name
// endings slave and master.
INSTANTIATE_TEST_SUITE_P(MasterAndSlave, AutoTestMasterFlag, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "master" : "slave"; });

TEST_F(AutoTestRecords, TranslationFollowsTheFlagOfTheTransferNotTheLinkNow) {
  at().data[1] = {4, {hundredths(-100), 0}, {hundredths(-200), 0}};
  CAutoTest2WayData data;
  data.Init(meter.get());
  setMaster(true);
  ASSERT_TRUE(data.TransferATData(1, false));
  // This changes the flag the link holds, but the record was filled as master and must go on
  // giving -1.0 as its local power.
  setMaster(false);
  double v = 0.0;
  EXPECT_TRUE(data.GetLocalPowerReading(v));
  EXPECT_DOUBLE_EQ(v, -1.0);
  // Number 0 keeps the record's number 1, so the same data is fetched again. Only the flag is new,
  // and local now means the second group, -2.0.
  ASSERT_TRUE(data.TransferATData(0, false));
  EXPECT_TRUE(data.GetLocalPowerReading(v));
  EXPECT_DOUBLE_EQ(v, -2.0);
}

// ---- information record ------------------------------------------------------------------------

TEST_F(AutoTestRecords, InformationFallsBackToRequestNineteenWithoutCodeAddition) {
  // Makes the simulator leave request 21 unanswered, so the record has to fall back to request 19.
  at().legacyInfoRequest = true;
  // An addition of 6 would make the transfer fail if it were used, since the limit is 5. With it
  // dropped the wavelength is 600 + 5 * 190 = 1550.
  at().info[2] = {6, 190, {}, {}};  // old firmware's byte 1 is no code addition: it is dropped
  CAutoTest2WayInfo info;
  info.Init(meter.get());
  bool ok = false;
  // Request 21 is acknowledged but never answered: one reply wait is lost on it.
  EXPECT_EQ(elapsedMs([&] { ok = info.TransferATData(2); }), 1500);
  ASSERT_TRUE(ok);
  // Request 18 asks for the far unit's serial number and comes from the record's first transfer.
  // The fallback repeats the wavelength number of the request it replaces.
  EXPECT_EQ(wire(), (Wire{{18, 0, 0}, {21, 0, 2}, {19, 0, 2}}));
  double v = 0.0;
  EXPECT_TRUE(info.GetWavelength(v));
  EXPECT_EQ(v, 1550.0);
}

TEST_F(AutoTestRecords, InformationFailsWhenBothRequestsFail) {
  at().legacyInfoRequest = true;
  sim->addFault({zusim::FaultKind::CorruptReplyChecksum, Fault::code(7, 19)});
  std::array<std::uint8_t, 20> buf{};
  EXPECT_FALSE(meter->LT_GetAutoTest2WayInfoBuffer(buf, 1));
  // The buffer call is used directly here, so the record's serial number request does not appear.
  EXPECT_EQ(wire(), (Wire{{21, 0, 1}, {19, 0, 1}}));
}

TEST_F(AutoTestRecords, InformationCodeAdditionAboveFiveIsRefused) {
  CAutoTest2WayInfo info;
  info.Init(meter.get());
  // 5 is the edge: the transfer is accepted, but the wavelength reads as 0.0 with success. From 6
  // on the whole transfer is refused, and the earlier good result is hidden with it.
  at().info[1].codeAdd = 5;
  ASSERT_TRUE(info.TransferATData(1));
  double v = 1.0;
  EXPECT_TRUE(info.GetWavelength(v));
  EXPECT_EQ(v, 0.0);
  at().info[1].codeAdd = 6;
  EXPECT_FALSE(info.TransferATData(1));
  EXPECT_FALSE(info.GetLocalSourcePower(v));
  EXPECT_EQ(v, 0.0);
}

// Only the low byte goes out: 300 is 0x12C, so 0x2C = 44 is sent, while the record itself keeps
// 300. Zero and negative numbers mean the one used last.
TEST_F(AutoTestRecords, WavelengthNumberIsSentAsItsLowByteAndKeptUntilReplaced) {
  CAutoTest2WayData data;
  data.Init(meter.get());
  (void)data.TransferATData(0, false);  // a new record's number is 0
  (void)data.TransferATData(300, false);
  (void)data.TransferATData(-1, false);
  (void)data.TransferATData(0, false);
  EXPECT_EQ(wire(), (Wire{{20, 0, 0}, {20, 0, 44}, {20, 0, 44}, {20, 0, 44}}));
  EXPECT_EQ(data.GetWavelengthNumber(), 300);

  CAutoTest2WayInfo info;
  info.Init(meter.get());
  sim->clearReceived();
  (void)info.TransferATData(2);
  (void)info.TransferATData(-5);
  EXPECT_EQ(wire(), (Wire{{18, 0, 0}, {21, 0, 2}, {21, 0, 2}}));
}

TEST_F(AutoTestRecords, FarUnitSerialNumberIsAskedOnceAndZeroWhenUnreadable) {
  // The final 1 limits the fault to a single hit. A second serial number request would succeed, so
  // the 0.0 below proves that none was made.
  sim->addFault({zusim::FaultKind::CorruptReplyChecksum, Fault::code(7, 18), 1});
  at().info[1].codeAdd = 7;
  CAutoTest2WayInfo info;
  info.Init(meter.get());
  EXPECT_FALSE(info.TransferATData(1));
  double sn = 5.0;
  EXPECT_FALSE(info.GetRemoteSerialNo(sn));
  // While no transfer has succeeded this getter gives -1.0 rather than the 0.0 of the others.
  // After a good transfer an unreadable serial number is 0.0 with success.
  EXPECT_EQ(sn, -1.0);
  at().info[1].codeAdd = 0;
  ASSERT_TRUE(info.TransferATData(1));
  EXPECT_TRUE(info.GetRemoteSerialNo(sn));
  EXPECT_EQ(sn, 0.0);
  EXPECT_EQ(count({18, 0, 0}), 1);
}

TEST_F(AutoTestRecords, FarUnitSerialNumberLeavesTheMeterOwnAlone) {
  at().remoteSerialNumber = 0x1A2B;
  // Makes the meter read its own number, 0x1234 = 4660, before the far unit's 0x1A2B = 6699 is
  // fetched, so an overwrite would show.
  EXPECT_EQ(meter->LocalSerialNo(true), 4660.0);
  CAutoTest2WayInfo info;
  info.Init(meter.get());
  ASSERT_TRUE(info.TransferATData(1));
  double sn = 0.0;
  EXPECT_TRUE(info.GetRemoteSerialNo(sn));
  EXPECT_EQ(sn, 6699.0);
  sim->clearReceived();
  // With false the number comes from what the meter already holds, as the empty packet list
  // confirms.
  EXPECT_EQ(meter->LocalSerialNo(false), 4660.0);
  EXPECT_TRUE(wire().empty());
}

// ---- data record ---------------------------------------------------------------------------------

TEST_F(AutoTestRecords, LocalReturnLossNeedsAMeterWithReturnLoss) {
  // The master bit is not set here, so local is the second pair: 44.87 is this meter's return loss
  // and 45.30 the far unit's.
  at().data[1] = {4, {0, hundredths(4530)}, {0, hundredths(4487)}};
  // This blocks only the local getter. The transfer still succeeds and the far unit's value stays
  // readable.
  Peer::supportReturnLoss(*meter) = false;
  CAutoTest2WayData data;
  data.Init(meter.get());
  ASSERT_TRUE(data.TransferATData(1, false));
  double v = 1.0;
  EXPECT_FALSE(data.GetLocalReturnLossReading(v));
  EXPECT_EQ(v, 0.0);
  EXPECT_TRUE(data.GetRemoteReturnLossReading(v));
  EXPECT_DOUBLE_EQ(v, 45.3);
  // Asked of the link at each call, not at the transfer.
  Peer::supportReturnLoss(*meter) = true;
  EXPECT_TRUE(data.GetLocalReturnLossReading(v));
  EXPECT_DOUBLE_EQ(v, 44.87);
  // The fetched bytes are still in the record, yet the local return loss is refused because there
  // is no link left to ask for support.
  meter.reset();  // no link any more
  EXPECT_FALSE(data.GetLocalReturnLossReading(v));
  EXPECT_EQ(v, 0.0);
}

TEST_F(AutoTestRecords, DataResultIsValidOnlyWithValidityFour) {
  CAutoTest2WayData data;
  data.Init(meter.get());
  // Like the one-way record, this one refuses a result whose validity is not 4, and its getters
  // then return false and 0.0.
  at().data[1].validity = 3;
  EXPECT_FALSE(data.TransferATData(1, false));
  double v = 1.0;
  EXPECT_FALSE(data.GetRemotePowerReading(v));
  EXPECT_EQ(v, 0.0);
  EXPECT_EQ(data.GetWavelengthNumber(), 1);  // kept whether or not the transfer succeeded
}

// ---- records outliving their meter -----------------------------------------------------------------

TEST_F(AutoTestRecords, RecordsOfADestroyedMeterFailWithoutTouchingIt) {
  CAutoTest1WayData one;
  CAutoTest2WayInfo info;
  CAutoTest2WayData data;
  one.Init(meter.get());
  info.Init(meter.get());
  data.Init(meter.get());
  // Gives the data record a valid result, so that the getter's failure below comes from the
  // destroyed meter and not from an empty record.
  ASSERT_TRUE(data.TransferATData(1, false));
  meter.reset();
  // Cleared after the reset, so that the final check covers only what the records themselves send.
  sim->clearReceived();
  EXPECT_FALSE(one.TransferATData());
  EXPECT_FALSE(info.TransferATData(1));
  EXPECT_FALSE(data.TransferATData(1, true));
  double v = 1.0;
  EXPECT_FALSE(data.GetLocalReturnLossReading(v));
  EXPECT_EQ(v, 0.0);
  EXPECT_TRUE(wire().empty());
}

}  // namespace
}  // namespace zutest
