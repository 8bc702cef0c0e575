// EEPROM byte and stream reads, the memory map with its per-link cache, and the location labels.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "memory_fixture.h"

namespace zutest {
namespace {

// Checks EEPROM reads, the memory map and the location labels against a simulated meter. Each test
// sets up the simulator, calls the meter, then compares the result with the frames that arrived.
// The map is read on first use and kept until the link closes, so a test that changes the cells
// must do so before the first MemCount or drop the cached map. Labels are worked out without
// sending a packet.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using EEProm = MemoryFixture;

// The address is cut to 16 bits, so 0x12345 reads 0x2345. The checksum is the inverted low byte of
// the payload sum: 0x09 + 0x23 + 0x45 = 0x71, which gives 0x8E.
TEST_F(EEProm, ByteReadSendsTheLow16AddressBits) {
  mem().eeprom[0x2345] = 0xAB;
  EXPECT_EQ(meter->ReadEEPromByte(0x12345), 0xAB);
  EXPECT_EQ(wire(), (Wire{{0x09, 0x23, 0x45}}));
  EXPECT_EQ(sim->received().back().checksum, 0x8E);
}

// A result of 0 may be a stored zero or a failed read; only ReadEEPromByteChecked tells them
// apart. Each fault spoils one reply, and the read is not repeated by itself.
TEST_F(EEProm, FailedByteReadGivesZero) {
  mem().eeprom[0x0040] = 0xAB;
  sim->addFault({zusim::FaultKind::CorruptReplyChecksum, Fault::code(6, 9), 1});
  EXPECT_EQ(meter->ReadEEPromByte(0x40), 0);
  std::uint8_t v = 0x77;
  sim->addFault({zusim::FaultKind::CorruptReplyChecksum, Fault::code(6, 9), 1});
  EXPECT_FALSE(Peer::ReadEEPromByteChecked(*meter, 0x40, v));
  EXPECT_TRUE(Peer::ReadEEPromByteChecked(*meter, 0x40, v));
  EXPECT_EQ(v, 0xAB);

  meter->Unlink();
  sim->clearReceived();
  EXPECT_EQ(meter->ReadEEPromByte(0x40), 0);
  EXPECT_TRUE(wire().empty());
}

// The stream command carries no address, so a byte read sets the position first. The stream starts
// with that same byte, not the one after it, and 11 packets of 3 bytes fill buf[0] to buf[32].
TEST_F(EEProm, StreamReadContinuesFromTheLastByteRead) {
  for (int k = 0; k < 40; ++k) mem().eeprom[0x0200 + k] = static_cast<std::uint8_t>(0xC0 + k);
  firmware(515);
  (void)meter->ReadEEPromByte(0x0200);
  sim->clearReceived();
  std::array<std::uint8_t, 36> buf{};
  buf.fill(0xEE);
  ASSERT_TRUE(meter->ReadEEPromData(buf, 11));
  EXPECT_EQ(wire(), (Wire{{12, 0, 0}, {0x0D, 0x0B, 0x00}}));
  EXPECT_EQ(sim->received().back().checksum, 0xE7);
  for (int k = 0; k < 33; ++k) EXPECT_EQ(buf[k], 0xC0 + k) << k;
  EXPECT_EQ(buf[33], 0xEE);
}

TEST_F(EEProm, StreamReadRefusedBelowFirmware515WithoutAPacket) {
  std::array<std::uint8_t, 33> buf{};
  // Setting the cached version directly spares the version question, so the refusal can be checked
  // against an empty wire.
  Peer::firmware(*meter) = 514;
  EXPECT_FALSE(meter->ReadEEPromData(buf, 11));
  EXPECT_TRUE(wire().empty());
  // A version that cannot be read counts as 0.
  Peer::firmware(*meter) = 0;
  sim->addFault({zusim::FaultKind::CorruptReplyChecksum, Fault::code(6, 12), -1});
  EXPECT_FALSE(meter->ReadEEPromData(buf, 11));
  EXPECT_EQ(streamReads(), 0);
}

// The buffer must hold 3 bytes per packet: 11 packets need 33, so 32 is refused, while a larger
// buffer such as 4 bytes for one packet is accepted.
TEST_F(EEProm, StreamReadRefusesAShortBufferBeforeSending) {
  struct Case {
    std::size_t size;
    std::uint8_t packets;
    bool ok;
  };
  const Case cases[] = {{32, 11, false}, {33, 11, true}, {3, 1, false}, {4, 1, true}, {5, 2, false}, {6, 2, true}};
  firmware(515);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, " << int{c.packets} << " packets");
    sim->clearReceived();
    std::vector<std::uint8_t> buf(c.size);
    EXPECT_EQ(meter->ReadEEPromData(buf, c.packets), c.ok);
    EXPECT_EQ(streamReads(), c.ok ? 1 : 0);
  }
}

TEST_F(EEProm, StreamReadFailsOnAShortTrain) {
  firmware(515);
  std::array<std::uint8_t, 33> buf{};
  sim->addFault({zusim::FaultKind::CutTrain, Fault::code(6, 13), 1, 10});
  EXPECT_FALSE(meter->ReadEEPromData(buf, 11));
  EXPECT_TRUE(meter->ReadEEPromData(buf, 11));
}

using MemoryMap = MemoryFixture;

TEST_F(MemoryMap, ReadOnceFromTheStartBytesAndTheMemoryGroup) {
  mem().format(0x0100, 97, 100);
  EXPECT_EQ(meter->MemCount(), 100.0);
  EXPECT_EQ(wire(), (Wire{{9, 0, 19}, {9, 0, 20}, {0, 0, 0}, {9, 0, 0}, {7, 0, 0}, {10, 0, 0}}));
  EXPECT_EQ(Peer::memMap(*meter), (Peer::MemMap{256, 100, 97}));
  EXPECT_EQ(sim->group(), 9);  // left in the memory group

  // Cell 5 lies at 256 + 5 * 97 = 741.
  sim->clearReceived();
  ASSERT_NE(meter->MemLoc(5), nullptr);
  // This copy keeps the iterators valid. Code 9 also enters the memory group, but the meter is in
  // it already, so the first such frame is the header read.
  const auto reads = sim->received();
  const auto first =
      std::find_if(reads.begin(), reads.end(), [](const zusim::Received& r) { return r.payload[0] == 9; });
  ASSERT_NE(first, reads.end());
  EXPECT_EQ(first->payload, (Payload{0x09, 0x02, 0xE5}));
  EXPECT_EQ(first->checksum, 0x0F);
  EXPECT_EQ(frames(9, 7) + frames(9, 10), 0);  // the map came from the cache
}

// The reply holds count minus one, which lets 65536 cells fit in 16 bits as 65535. Clearing the
// mapped flag forces a new read in each round.
TEST_F(MemoryMap, CountReplyIsCountMinusOne) {
  for (const std::uint32_t count : {1u, 2u, 256u, 65536u}) {
    SCOPED_TRACE(count);
    mem().cellCount = count;
    Peer::memMapped(*meter) = false;
    EXPECT_EQ(meter->MemCount(), count);
  }
}

TEST_F(MemoryMap, AFailedStartByteCountsAsZero) {
  for (const std::uint8_t addr : {19, 20}) {
    SCOPED_TRACE(int{addr});
    Peer::memMapped(*meter) = false;
    sim->clearReceived();
    sim->addFault({zusim::FaultKind::CorruptReplyChecksum, Fault::payload({9, 0, addr}), 1});
    EXPECT_EQ(meter->MemCount(), 8.0);
    EXPECT_TRUE(Peer::memMapped(*meter));
    // Byte 19 is the high half of the start and byte 20 the low half, so losing byte 19 turns
    // 0x0100 into 0, and the map still counts as read.
    EXPECT_EQ(Peer::memMap(*meter).start, addr == 19 ? (kStart & 0x00FF) : (kStart & 0xFF00));
  }
}

// Code 7 fetches the cell size and code 10 the count, in that order. If either fails the map stays
// unmapped and the next MemCount asks again; a lost count must not become 0 + 1.
TEST_F(MemoryMap, FailedMemoryGroupCommandLeavesCountZero) {
  mem().format(0x0100, 50, 10);
  sim->addFault({zusim::FaultKind::CorruptReplyChecksum, Fault::code(9, 10), 1});
  EXPECT_EQ(meter->MemCount(), 0.0);
  EXPECT_FALSE(Peer::memMapped(*meter));
  EXPECT_EQ(Peer::memMap(*meter).size, 50);  // the cell size had been read
  sim->addFault({zusim::FaultKind::CorruptReplyChecksum, Fault::code(9, 7), 1});
  EXPECT_EQ(meter->MemCount(), 0.0);
  EXPECT_EQ(meter->MemCount(), 10.0);
}

TEST_F(MemoryMap, ClosedLinkGivesZeroAndAsksAgainLater) {
  meter->Unlink();
  sim->clearReceived();
  EXPECT_EQ(meter->MemCount(), 0.0);
  EXPECT_FALSE(Peer::memMapped(*meter));
  EXPECT_TRUE(wire().empty());
  link();
  EXPECT_EQ(meter->MemCount(), 8.0);
}

TEST_F(MemoryMap, CachedForTheLinkAndReadAfreshAfterClose) {
  EXPECT_EQ(meter->MemCount(), 8.0);
  mem().cellCount = 20;  // the cache does not notice
  sim->clearReceived();
  EXPECT_EQ(meter->MemCount(), 8.0);
  EXPECT_TRUE(wire().empty());

  meter->Unlink();
  link();
  EXPECT_EQ(meter->MemCount(), 20.0);
  EXPECT_EQ(wire(), (Wire{{9, 0, 19}, {9, 0, 20}, {0, 0, 0}, {9, 0, 0}, {7, 0, 0}, {10, 0, 0}}));
}

using Labels = MemoryFixture;

// Steps of one up to 200 are followed by steps of ten: index 378 gives 200 + (378 - 199) * 10 =
// 1990. The ID range repeats this from 379, and fractions are cut off.
TEST_F(Labels, RangesAndTheirBoundaries) {
  struct Case {
    double index;
    const char* label;
  };
  const Case cases[] = {
      {0, "mem 1"},
      {198, "mem 199"},
      {199, "mem 200"},
      {200, "mem 210"},
      {378, "mem 1990"},
      {378.9, "mem 1990"},
      {379, "ID 1"},
      {577, "ID 199"},
      {578, "ID 200"},
      {757, "ID 1990"},
      {758, "mem/ID 1"},
      {846, "mem/ID 89"},
      {847, "Invalid memory no"},
      {5000, "Invalid memory no"},
      {4294967295.0, "Invalid memory no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(meter->MemTranslateToNumber(c.index), c.label);
  }
  EXPECT_TRUE(wire().empty());
}

TEST_F(Labels, DisplayTypeNumbersEveryLocationPlainly) {
  Peer::displayType(*meter) = true;
  EXPECT_EQ(meter->MemTranslateToNumber(0), "mem 1");
  EXPECT_EQ(meter->MemTranslateToNumber(199), "mem 200");
  EXPECT_EQ(meter->MemTranslateToNumber(846), "mem 847");
  EXPECT_EQ(meter->MemTranslateToNumber(5000), "mem 5001");
}

// Converting a double outside the unsigned range is undefined in C++, so the check must come
// before the conversion. NaN fails every ordered comparison and must still land on the refusing
// side; -0.5 is refused although it would truncate to 0.
TEST_F(Labels, IndexOutsideTheUnsignedRangeIsInvalid) {
  for (const bool displayType : {false, true}) {
    Peer::displayType(*meter) = displayType;
    for (const double index : {-1.0, -0.5, -4294967296.0, 4294967296.0, 1e300, kNaN, kInf, -kInf}) {
      SCOPED_TRACE(testing::Message() << index << " display type " << displayType);
      EXPECT_EQ(meter->MemTranslateToNumber(index), "Invalid memory no");
      EXPECT_EQ(meter->MemLoc(index), nullptr);
    }
  }
  EXPECT_TRUE(wire().empty());
}

}  // namespace
}  // namespace zutest
