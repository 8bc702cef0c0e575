// Packets, acknowledge, resynchronisation and trains.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <thread>

#include "support/SimFixture.h"

namespace zutest {
namespace {

using ZU_RPC::proto::Packet;

// Checks the packet exchange from the checksum up to multi-packet trains against the simulated
// meter. A command without a proper acknowledge leads to a pause, zero packets, the group packet
// and one resend; the tests break this course at different steps to tell a plain failure, an
// exception and a closed link apart. Simulator faults are set before the call, and the frames
// received, the virtual time spent and the disconnect count are compared afterwards.
TEST(Checksum, ComplementOfTheByteSum) {
  struct Case {
    Payload p;
    std::uint8_t sum;
  };
  // The sum wraps to one byte before it is inverted: 200 + 100 + 50 = 350 = 0x15E, whose low byte
  // 0x5E gives 0xA1.
  const Case cases[] = {{{0, 0, 0}, 0xFF},   {{0, 0, 1}, 0xFE},          {{6, 0, 0}, 0xF9},     {{10, 0, 0}, 0xF5},
                        {{255, 0, 0}, 0x00}, {{0x12, 0x34, 0x56}, 0x63}, {{200, 100, 50}, 0xA1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.p));
    EXPECT_EQ(ZU_RPC::proto::checksum(c.p[0], c.p[1], c.p[2]), c.sum);
  }
}

// Leaves the meter in group 7, where command 0x55 is registered, and then clears the received
// frames, so wire() shows only what the test itself sends.
class Exchange : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    link();
    // A test command in the power-meter group: answers a train of five packets.
    sim->on(7, 0x55, [](zusim::Meter&, const Payload&) {
      return zusim::Answer::train({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, {13, 14, 15}});
    });
    ASSERT_TRUE(Peer::ConnectionVerify(*meter, 7));
    sim->clearReceived();
  }
  std::uint8_t lastChecksumSent() const { return sim->received().back().checksum; }
};

TEST_F(Exchange, SendRawStoresTheChecksumInTheCallersBuffer) {
  // The 0x77 is a leftover that must be overwritten: the payload sums to 0xFF, whose complement is
  // 0x00.
  Packet p{0xFF, 0, 0, 0x77};
  EXPECT_TRUE(Peer::SendRaw(*meter, p));
  EXPECT_EQ(p[3], 0x00);
  EXPECT_EQ(lastChecksumSent(), 0x00);
  p[0] = 0;
  EXPECT_TRUE(Peer::SendRaw(*meter, p));
  EXPECT_EQ(p[3], 0xFF);
  EXPECT_EQ(lastChecksumSent(), 0xFF);
}

TEST_F(Exchange, WrongAcknowledgeResynchronisesAndResends) {
  sim->addFault({zusim::FaultKind::WrongAck, Fault::payload({16, 0, 0}), 1});
  Packet p{16, 0, 0, 0};
  const auto ms = elapsedMs([&] { EXPECT_TRUE(Peer::Send(*meter, p)); });
  // The first zero packet answers the resynchronisation, the second leaves the group, {7, 0, 0}
  // enters it again, and then the command is resent.
  EXPECT_EQ(wire(), (Wire{{16, 0, 0}, {0, 0, 0}, {0, 0, 0}, {7, 0, 0}, {16, 0, 0}}));
  EXPECT_EQ(ms, 250);  // the pause only: every answer came at once
  EXPECT_TRUE(meter->LinkState());
  EXPECT_EQ(disconnects, 0);
}

TEST_F(Exchange, FailedResyncClosesTheLinkAndRaisesDisconnectOnce) {
  auto& lines = captureTrace();
  sim->unplug();
  Packet p{16, 0, 0, 0};
  const auto ms = elapsedMs([&] { EXPECT_FALSE(Peer::Send(*meter, p)); });
  // The command waits the full 1500 ms for its acknowledge, then come the 250 ms pause and three
  // zero packets at the shorter wait of 500 ms: 3250 ms in all.
  EXPECT_EQ(ms, 1500 + 250 + 3 * 500);
  EXPECT_FALSE(meter->LinkState());
  EXPECT_EQ(disconnects, 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), std::make_pair(std::string("fire DISCONNECT ->"), std::string()));
  // The zero packets of the resynchronisation went out three times.
  EXPECT_EQ(sim->received().size(), 4u);
}

TEST_F(Exchange, ZeroPacketLostAfterResyncFailsWithoutClosing) {
  sim->addFault({zusim::FaultKind::NoAck, Fault::payload({16, 0, 0}), 1});
  // The first zero packet is answered, so the resynchronisation itself succeeds; losing the second
  // gives false, with neither an exception nor a closed link.
  sim->addFault({zusim::FaultKind::NoAck, nth({0, 0, 0}, 2), 1});
  Packet p{16, 0, 0, 0};
  EXPECT_FALSE(Peer::Send(*meter, p));
  EXPECT_TRUE(meter->LinkState());
  EXPECT_EQ(disconnects, 0);
}

TEST_F(Exchange, GroupPacketOfResyncCarriesTheUnknownGroupAsIs) {
  // 255 marks an unknown group. It is not replaced by a valid number, so the fourth frame is {255,
  // 0, 0} with checksum 0x00.
  Peer::group(*meter) = 255;
  sim->addFault({zusim::FaultKind::NoAck, Fault::payload({16, 0, 0}), 1});
  Packet p{16, 0, 0, 0};
  Peer::Send(*meter, p);
  const auto got = wire();
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[3], (Payload{255, 0, 0}));
  EXPECT_EQ(sim->received()[3].checksum, 0x00);
}

TEST_F(Exchange, ResyncIntoTheReturnLossGroupDoesNotSettle) {
  ASSERT_TRUE(Peer::ConnectionVerify(*meter, 10));
  sim->addFault({zusim::FaultKind::NoAck, Fault::payload({16, 0, 0}), 1});
  Packet p{16, 0, 0, 0};
  // Only the missing acknowledge and the pause are paid for; an ordinary change into group 10
  // would add 800 ms.
  EXPECT_EQ(elapsedMs([&] { EXPECT_TRUE(Peer::Send(*meter, p)); }), 1500 + 250);
}

TEST_F(Exchange, StillUnacknowledgedAfterResyncThrowsAndKeepsTheLink) {
  // Two hits cover both the first send and the resend, the only case here that ends in an
  // exception.
  sim->addFault({zusim::FaultKind::NoAck, Fault::payload({16, 0, 0}), 2});
  Packet p{16, 0, 0, 0};
  // The inner catch checks the text and rethrows, so that EXPECT_THROW can check the type.
  EXPECT_THROW(
      {
        try {
          Peer::Send(*meter, p);
        } catch (const ZU_RPC::CommunicationError& e) {
          EXPECT_STREQ(e.what(), "Communication failure after resync");
          throw;
        }
      },
      ZU_RPC::CommunicationError);
  EXPECT_TRUE(meter->LinkState());
  EXPECT_EQ(disconnects, 0);
}

TEST_F(Exchange, SyncWithNoAttemptsOnlyPausesAndRestoresTheWaitTime) {
  EXPECT_EQ(elapsedMs([&] { EXPECT_FALSE(Peer::Sync(*meter, 0)); }), 250);
  EXPECT_TRUE(wire().empty());
  // The wait time is back at 1500 ms: a missing acknowledge costs exactly that.
  sim->addFault({zusim::FaultKind::NoAck, Fault::payload({0, 0, 0}), 1});
  Packet zero{0, 0, 0, 0};
  // Resynchronisation shortens the wait to 500 ms, so a cost of 1500 ms here proves that the
  // longer one was put back even though no attempt was made.
  EXPECT_EQ(elapsedMs([&] { EXPECT_FALSE(Peer::SendRaw(*meter, zero)); }), 1500);
}

TEST_F(Exchange, DamagedReplyFailsWithoutResync) {
  for (const auto kind : {zusim::FaultKind::CorruptReplyChecksum, zusim::FaultKind::CutReply}) {
    sim->clearReceived();
    sim->addFault({kind, Fault::payload({10, 0, 0}), 1, 2});
    Packet tx{10, 0, 0, 0};
    Packet rx{};
    EXPECT_FALSE(Peer::SendReceive(*meter, tx, rx));
    // The command was acknowledged and only its reply was damaged, so it is not sent a second
    // time.
    EXPECT_EQ(wire().size(), 1u);
  }
  EXPECT_TRUE(meter->LinkState());
}

TEST_F(Exchange, TrainAtStrideFourLeavesTheChecksumSlotsAlone) {
  std::array<std::uint8_t, 16> back;
  back.fill(0xEE);
  Packet to{0x55, 0, 0, 0};
  ASSERT_TRUE(Peer::Train(*meter, to, back, 4));
  // Only the first reply is stored with its checksum, 0xF9 in slot 3. Slots 7, 11 and 15 keep the
  // 0xEE fill, so callers must not read checksums there.
  const std::array<std::uint8_t, 16> want{1, 2, 3, 0xF9, 4, 5, 6, 0xEE, 7, 8, 9, 0xEE, 10, 11, 12, 0xEE};
  EXPECT_EQ(back, want);
}

TEST_F(Exchange, TrainAtStrideThreeLaysPayloadsEndToEnd) {
  std::array<std::uint8_t, 6> back{};
  Packet to{0x55, 0, 0, 0};
  ASSERT_TRUE(Peer::EETrain(*meter, to, back, 2));
  // With no gap between payloads, the second packet's 4 takes slot 3, where the first reply's
  // checksum would stand.
  EXPECT_EQ(back, (std::array<std::uint8_t, 6>{1, 2, 3, 4, 5, 6}));
}

TEST_F(Exchange, TrainOfOneOrLessReadsTheFirstReplyOnly) {
  // Zero and negative counts act like one: the first reply is stored with its checksum and the
  // rest of the buffer stays untouched.
  for (const int n : {1, 0, -3}) {
    std::array<std::uint8_t, 8> back{};
    Packet to{0x55, 0, 0, 0};
    EXPECT_TRUE(Peer::Train(*meter, to, back, n));
    EXPECT_EQ(back, (std::array<std::uint8_t, 8>{1, 2, 3, 0xF9, 0, 0, 0, 0}));
  }
}

TEST_F(Exchange, TrainCutShortKeepsThePacketsStoredSoFar) {
  sim->addFault({zusim::FaultKind::CutTrain, Fault::payload({0x55, 0, 0}), 1, 2});
  std::array<std::uint8_t, 16> back{};
  Packet to{0x55, 0, 0, 0};
  EXPECT_FALSE(Peer::Train(*meter, to, back, 4));
  // Two of the four packets arrived: index 4 starts the second and index 8 would start the third.
  // After a false result the buffer may therefore be partly filled.
  EXPECT_EQ(back[4], 4);
  EXPECT_EQ(back[8], 0);
}

TEST_F(Exchange, TrainTooLongForTheBufferSendsNothing) {
  std::array<std::uint8_t, 14> back{};  // four packets at stride four need 15
  Packet to{0x55, 0, 0, 0};
  EXPECT_FALSE(Peer::Train(*meter, to, back, 4));
  // Three bytes are refused even for a single packet, although its payload alone would fit.
  std::array<std::uint8_t, 3> tiny{};
  EXPECT_FALSE(Peer::EETrain(*meter, to, tiny, 1));
  // Five packets at stride three need 15 bytes, one more than there is.
  std::array<std::uint8_t, 14> eight{};
  EXPECT_FALSE(Peer::EETrain(*meter, to, eight, 5));
  EXPECT_TRUE(wire().empty());
}

TEST_F(Exchange, StrayBytesBeforeTheAcknowledgeCountAsAMissingOne) {
  sim->addFault({zusim::FaultKind::Garbage, Fault::payload({0x55, 0, 0}), 1, 3});
  Packet tx{0x55, 0, 0, 0};
  Packet rx{};
  ASSERT_TRUE(Peer::SendReceive(*meter, tx, rx));
  // The first stray byte is taken for the acknowledge. The reply must come from the resend, with
  // nothing left over from the first answer.
  EXPECT_EQ(rx, (Packet{1, 2, 3, 0xF9}));
  EXPECT_EQ(wire(), (Wire{{0x55, 0, 0}, {0, 0, 0}, {0, 0, 0}, {7, 0, 0}, {0x55, 0, 0}}));
}

TEST_F(Exchange, EveryExchangeOnALostLinkRunsTheLostLinkCourseAgain) {
  sim->unplug();
  // Passing true forces an exchange, which finds the meter gone and closes the link with the first
  // event.
  EXPECT_EQ(meter->LocalSerialNo(true), 0.0);
  ASSERT_EQ(disconnects, 1);
  // These skip the group check: on the closed port each write fails, resynchronisation pauses and
  // fails, Close runs and the host hears of the loss once more.
  struct Call {
    const char* name;
    std::function<void()> run;
    int exchanges;
  };
  const Call calls[] = {
      {"AutoTestMode", [&] { meter->AutoTestMode(); }, 1},
      {"AutoTestTwoWayMode", [&] { meter->AutoTestTwoWayMode(); }, 1},
      {"Wavelength()", [&] { EXPECT_EQ(meter->Wavelength(), 0.0); }, 1},
      {"Wavelength(1550)", [&] { meter->Wavelength(1550.0); }, 2},  // reads the one in use, then sets
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    const int before = disconnects;
    // A write on the closed port fails at once, so an exchange costs only the 250 ms pause;
    // Wavelength(1550) makes two and takes 500 ms.
    EXPECT_EQ(elapsedMs(c.run), 250 * c.exchanges);
    EXPECT_EQ(disconnects, before + c.exchanges);
    // A failed resynchronisation must restore the wait time too, or later calls would run with the
    // short one.
    EXPECT_EQ(Peer::waitTime(*meter), 1500);
    EXPECT_FALSE(meter->LinkState());
  }
  // The group-checked rows send nothing on a closed link and stay quiet.
  const int before = disconnects;
  EXPECT_EQ(meter->Power(), 0.0);
  EXPECT_EQ(disconnects, before);
}

}  // namespace
}  // namespace zutest
