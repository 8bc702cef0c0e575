// Memory-cell records: reading a cell by its header, decoding every memory type, the firmware
// generations, failed reads, and a record that outlives its meter.

#include <gtest/gtest.h>

#include <array>
#include <random>

#include "memory_fixture.h"

namespace zutest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Stores cells in the simulated memory, reads them back through MemLoc, and checks the decoded
// values and the number of reads. The header byte comes first: bits 7 to 5 give the type, bit 4
// the master flag, bit 2 the in-use mark and bits 1 and 0 the wavelength count less one. Type,
// count and firmware then decide how many bytes follow and whether they come as a stream or one by
// one. The getters decode the bytes held in the record, and give 0 for an index beyond the count
// or a value the type lacks.
class MemCell : public MemoryFixture {
 protected:
  // Stores `cell` at index 0 of a meter with firmware `version`, and reads it back.
  std::unique_ptr<netMemCell> readBack(const Bytes& cell, std::uint16_t version = 517) {
    firmware(version);
    mem().store(0, cell);
    (void)meter->MemCount();  // the map is read once per link; keep it out of the counts
    sim->clearReceived();
    return meter->MemLoc(0);
  }
  // A cell whose byte k (k >= 3) is k, so that a two-byte signed-hundredths field at byte k decodes
  // to k + (k + 1) / 100 and tells which bytes a getter took.
  static Bytes numbered(std::uint8_t header, std::size_t size) {
    Bytes c(size);
    // Bytes 1 and 2 stay 0, which means no additions to the wavelength codes.
    for (std::size_t k = 3; k < size; ++k) c[k] = static_cast<std::uint8_t>(k);
    c[0] = header;
    return c;
  }
  // The value expected from a getter that takes its whole part from byte k and its hundredths from
  // the next: at(31) is 31.32.
  static double at(int k) { return k + (k + 1) / 100.0; }
};

TEST_F(MemCell, EmptyCellReadsOnlyItsHeader) {
  // 0xFB has its type and count bits set, yet they count for nothing while bit 0x04 is clear.
  for (const std::uint8_t header : {0x00, 0xFB}) {  // in-use bit clear
    SCOPED_TRACE(int{header});
    const auto c = readBack({header, 0x11, 0x22, 142, 0x12, 0x34});
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->GetType(), 0);
    EXPECT_EQ(c->GetCount(), 0);
    EXPECT_EQ(c->GetTypeString(), std::nullopt);
    EXPECT_EQ(c->GetWavelength(0), 0.0);
    EXPECT_EQ(c->GetRemoteSerialNo(), 0u);
    EXPECT_EQ(byteReads(), 1);
    EXPECT_EQ(streamReads(), 0);
  }
}

TEST_F(MemCell, FailedHeaderReadGivesARecordThatHoldsNothing) {
  mem().store(0, zusim::cell::meter(1310, -12.0, -3.0));
  (void)meter->MemCount();
  // The fault damages one header reply. The caller gets an empty record instead of a null pointer,
  // and because the failure is not remembered, the next MemLoc reads the cell normally.
  sim->addFault({zusim::FaultKind::CorruptReplyChecksum, Fault::payload(headerRead(0)), 1});
  const auto empty = meter->MemLoc(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->GetType(), 0);
  EXPECT_EQ(empty->GetLocalPowerReading(0), 0.0);
  const auto again = meter->MemLoc(0);
  ASSERT_NE(again, nullptr);
  EXPECT_DOUBLE_EQ(again->GetLocalPowerReading(0), -12.0);
}

TEST_F(MemCell, TypesZeroAndSevenAreRefused) {
  // The in-use bit 0x04 is set and the top three bits are 000 or 111: 0xE4 >> 5 is 7. Unlike a
  // free cell, which gives an empty record, these give a null pointer.
  for (const std::uint8_t header : {0x04, 0x07, 0x0F, 0xE4, 0xE7, 0xFF}) {
    SCOPED_TRACE(int{header});
    EXPECT_EQ(readBack(numbered(header, 97)), nullptr);
  }
}

TEST_F(MemCell, SourceCellModulationFlagAndFixedLevel) {
  struct Case {
    std::uint8_t b4, b5;
    bool modulated;
    double power;
  };
  // Bit 7 of byte 4 is the modulation flag, bit 6 the sign, and the remaining 14 bits are
  // hundredths. 0x84, 0xD2 leaves 0x04D2 = 1234, so 12.34 with modulation on; 0x44 has the sign
  // bit instead.
  const Case cases[] = {{0x84, 0xD2, true, 12.34}, {0x44, 0xD2, false, -12.34}, {0xC4, 0xD2, true, -12.34}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.b4} << " " << int{c.b5});
    const auto cell = readBack({0x24, 0x02, 0x00, 142, c.b4, c.b5});
    ASSERT_NE(cell, nullptr);
    // The stream length counts units of three bytes, rounded up, so a 6-byte cell asks for 2. The
    // checksum is the complement of the payload sum: 0x0D + 0x02 = 0x0F gives 0xF0.
    EXPECT_EQ(wire().back(), (Payload{0x0D, 0x02, 0x00}));
    EXPECT_EQ(sim->received().back().checksum, 0xF0);
    EXPECT_EQ(cell->GetTypeString(), "Source Data");
    EXPECT_EQ(cell->GetModulation(), c.modulated);
    EXPECT_DOUBLE_EQ(cell->GetRemoteSourcePower(0), c.power);
    // Code 142 stands for 600 + 5 * 142 = 1310, and byte 1 adds 2.
    EXPECT_EQ(cell->GetWavelength(0), 1312.0);
    EXPECT_EQ(cell->GetLocalPowerReading(0), 0.0);
  }
}

TEST_F(MemCell, Type5LengthFollowsTheFirmware) {
  // A type 5 cell takes 5 + 7 * count bytes: 33 for four wavelengths, or 11 units of three. Index
  // 3 starts at byte 5 + 3 * 7 = 26, and its reference lies five bytes further, at 31.
  const auto fresh = readBack(numbered(0xA7, 33), 515);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->GetCount(), 4);
  EXPECT_EQ(wire().back(), (Payload{0x0D, 0x0B, 0x00}));
  EXPECT_EQ(byteReads(), 1);
  EXPECT_DOUBLE_EQ(fresh->GetLocalReference(3), at(31));

  // Below 500 the header's count is ignored: two wavelengths, 19 bytes, read one by one.
  const auto old = readBack(numbered(0xA7, 33), 499);
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->GetCount(), 2);
  EXPECT_EQ(streamReads(), 0);
  // 5 + 7 * 2 = 19, with the header read counted in.
  EXPECT_EQ(byteReads(), 19);
  EXPECT_DOUBLE_EQ(old->GetLocalReference(1), at(17));
  EXPECT_EQ(old->GetLocalReference(2), 0.0);
}

// Bytes 1 and 2 hold one addition per nibble, low nibble first: 0x32 adds 2 to index 0 and 3 to
// index 1. Codes are 5 nm apart, so additions of 0 to 4 fill the gap, and a larger one makes the
// wavelength 0, as the 5 in 0x05 does. In 0xF8 the low nibble masks to 0 and keeps 1550, while the
// high one masks to 7 and gives 0.
TEST_F(MemCell, CodeAdditionsPerWavelength) {
  struct Case {
    std::uint8_t b1, b2;
    std::array<double, 4> nm;
  };
  // Codes 140, 142, 190, 205: 1300, 1310, 1550, 1625 nm without additions.
  const Case cases[] = {
      {0x32, 0x00, {1302, 1313, 1550, 1625}},
      {0x05, 0x41, {0, 1310, 1551, 1629}},
      {0x7F, 0xF8, {0, 0, 1550, 0}},  // bits 3 and 7 are not part of an addition
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.b1} << " " << int{c.b2});
    Bytes cell = numbered(0xA7, 33);
    cell[1] = c.b1;
    cell[2] = c.b2;
    // The code opens each wavelength's block of seven bytes, hence 5, 12, 19 and 26.
    cell[5] = 140, cell[12] = 142, cell[19] = 190, cell[26] = 205;
    const auto r = readBack(cell);
    ASSERT_NE(r, nullptr);
    for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(r->GetWavelength(i), c.nm[i]) << int{i};
    EXPECT_EQ(r->GetWavelength(4), 0.0);
  }
}

TEST_F(MemCell, Firmware411AndBelowDropsTheAdditions) {
  struct Case {
    std::uint16_t version;
    double nm;
  };
  const Case cases[] = {{0x0090, 1310}, {411, 1310}, {412, 1313}, {499, 1313}, {515, 1313}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // The two levels are encoded differently. The power 0x04, 0xD2 is 1234 hundredths; the
    // reference 0x83, 0x10 is a sign bit, 3 whole and 16 hundredths.
    const auto r = readBack({0x44, 0x03, 0x00, 142, 0x04, 0xD2, 0x83, 0x10}, c.version);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->GetWavelength(0), c.nm);
    EXPECT_DOUBLE_EQ(r->GetLocalPowerReading(0), 12.34);
    EXPECT_DOUBLE_EQ(r->GetLocalReference(0), -3.16);
  }
}

// Local and remote values swap places with the master flag. A wavelength's block is 23 bytes, so
// the local power of index 1 sits at 14 + 23 = 37 with the flag set and reads 37.38; with the flag
// clear it comes from byte 39 and reads 39.40.
TEST_F(MemCell, BiDirPairsSwapWithTheMasterFlag) {
  struct Case {
    const char* getter;
    double (netMemCell::*get)(std::uint8_t);
    std::uint8_t wavelength;
    int masterSet, masterClear;  // cell byte of the high byte
  };
  const Case cases[] = {
      {"RemoteSourcePower", &netMemCell::GetRemoteSourcePower, 0, 8, 6},
      {"LocalReference", &netMemCell::GetLocalReference, 0, 10, 12},
      {"RemoteReference", &netMemCell::GetRemoteReference, 0, 12, 10},
      {"LocalPowerReading", &netMemCell::GetLocalPowerReading, 1, 37, 39},
      {"RemotePowerReading", &netMemCell::GetRemotePowerReading, 1, 39, 37},
      {"LocalReturnLoss", &netMemCell::GetLocalReturnLoss, 0, 18, 20},
      {"RemoteReturnLoss", &netMemCell::GetRemoteReturnLoss, 1, 43, 41},
      {"LocalRLOffset", &netMemCell::GetLocalRLOffset, 1, 45, 47},
      {"RemoteRLOffset", &netMemCell::GetRemoteRLOffset, 0, 24, 22},
  };
  // 0xD5 and 0xC5 differ in bit 4 alone, the master flag; both mean type 6 with two wavelengths.
  const auto set = readBack(numbered(0xD5, 51));
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(streamReads(), 1);
  const auto clear = readBack(numbered(0xC5, 51));
  ASSERT_NE(clear, nullptr);
  for (auto* r : {set.get(), clear.get()}) {
    EXPECT_EQ(r->GetCount(), 2);
    EXPECT_EQ(r->GetTypeString(), "Multi Wavelength Bi-Dir Auto Test");
    EXPECT_EQ(r->GetRemoteSerialNo(), 3u * 256 + 4);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.getter);
    EXPECT_DOUBLE_EQ(((*set).*c.get)(c.wavelength), at(c.masterSet));
    EXPECT_DOUBLE_EQ(((*clear).*c.get)(c.wavelength), at(c.masterClear));
    EXPECT_EQ(((*set).*c.get)(2), 0.0);
  }
}

TEST_F(MemCell, BiDirLevelsAreSignedHundredths) {
  Bytes c = numbered(0xD4, 28);
  // Bit 7 is the sign, 0x14 = 20 the whole part and 0x00 the hundredths. A meter cell's power, in
  // contrast, is the 14-bit form.
  c[14] = 0x94, c[15] = 0x00;  // 14-bit fixed would read 51.20
  const auto r = readBack(c);
  ASSERT_NE(r, nullptr);
  EXPECT_DOUBLE_EQ(r->GetLocalPowerReading(0), -20.0);
}

TEST_F(MemCell, BuiltCellsReadBack) {
  using zusim::cell::BiDir;
  using zusim::cell::OneWay;
  const OneWay w1310{1310, -3.52, -21.87, -3.61};
  // 1551 is not a multiple of 5 nm, so this entry needs an addition: code 190 plus 1.
  const OneWay w1550{1551, -3.98, -120.44, -4.02};
  // Ten different levels, so a getter that takes the wrong half of a pair or a neighbouring field
  // gives a wrong number.
  const BiDir b1490{1490, -1.11, -2.22, -3.33, -4.44, -25.55, -26.66, 47.77, 48.88, 0.99, 0.11};

  auto r = readBack(zusim::cell::meter(1312, -52.5, -3.25));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->GetTypeString(), "Meter Data");
  EXPECT_EQ(r->GetWavelength(0), 1312.0);
  EXPECT_DOUBLE_EQ(r->GetLocalPowerReading(0), -52.5);
  EXPECT_DOUBLE_EQ(r->GetLocalReference(0), -3.25);
  EXPECT_EQ(r->GetLocalReturnLoss(0), 0.0);
  EXPECT_EQ(r->GetRemoteSourcePower(0), 0.0);
  EXPECT_EQ(r->GetRemoteSerialNo(), 0u);

  r = readBack(zusim::cell::returnLoss(1550, 121.3, -0.5));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->GetType(), 3);
  EXPECT_EQ(r->GetTypeString(), "Return Loss Data");
  EXPECT_DOUBLE_EQ(r->GetLocalReturnLoss(0), 121.3);
  EXPECT_DOUBLE_EQ(r->GetLocalRLOffset(0), -0.5);
  EXPECT_EQ(r->GetLocalPowerReading(0), 0.0);
  EXPECT_EQ(streamReads(), 1);
  EXPECT_EQ(wire().back(), (Payload{13, 4, 0}));

  r = readBack(zusim::cell::autoTest(54321, w1310));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->GetTypeString(), "1 Wavelength Source > Meter Auto Test");
  EXPECT_EQ(r->GetCount(), 1);
  EXPECT_EQ(r->GetRemoteSerialNo(), 54321u);
  EXPECT_EQ(r->GetWavelength(0), 1310.0);
  EXPECT_DOUBLE_EQ(r->GetRemoteSourcePower(0), -3.52);
  EXPECT_DOUBLE_EQ(r->GetLocalPowerReading(0), -21.87);
  EXPECT_DOUBLE_EQ(r->GetLocalReference(0), -3.61);
  EXPECT_EQ(r->GetModulation(), false);

  r = readBack(zusim::cell::autoTestMulti(7, std::array{w1310, w1550, w1310}));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->GetTypeString(), "Multi Wavelength Source > Meter Auto Test");
  EXPECT_EQ(r->GetCount(), 3);
  EXPECT_EQ(r->GetWavelength(1), 1551.0);
  EXPECT_DOUBLE_EQ(r->GetLocalPowerReading(1), -120.44);
  EXPECT_DOUBLE_EQ(r->GetRemoteSourcePower(2), -3.52);
  EXPECT_EQ(r->GetRemotePowerReading(1), 0.0);

  for (const bool master : {true, false}) {
    SCOPED_TRACE(master);
    r = readBack(zusim::cell::autoTestBiDir(99, master, std::array{b1490, b1490, b1490, b1490}));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->GetCount(), 4);
    // 5 + 23 * 4 = 97 bytes, which rounds up to 33 units of three.
    EXPECT_EQ(wire().back(), (Payload{13, 33, 0}));
    EXPECT_EQ(r->GetWavelength(3), 1490.0);
    // Gives m for a cell stored with the master flag and s without it. The remote getters below
    // expect the same pairs in the opposite order.
    const auto mine = [&](double m, double s) { return master ? m : s; };
    EXPECT_DOUBLE_EQ(r->GetLocalPowerReading(3), mine(-25.55, -26.66));
    EXPECT_DOUBLE_EQ(r->GetRemotePowerReading(3), mine(-26.66, -25.55));
    EXPECT_DOUBLE_EQ(r->GetRemoteSourcePower(3), mine(-2.22, -1.11));
    EXPECT_DOUBLE_EQ(r->GetLocalReturnLoss(3), mine(47.77, 48.88));
    EXPECT_DOUBLE_EQ(r->GetRemoteRLOffset(3), mine(0.11, 0.99));
  }
}

TEST_F(MemCell, FailedStreamFallsBackToByteReads) {
  const Bytes cell = zusim::cell::meter(1550, -7.5, -3.0);
  // The cut stream is replaced by single reads: the header plus the 7 bytes after it make 8. No
  // value is lost.
  sim->addFault({zusim::FaultKind::CutTrain, Fault::code(6, 13), 1, 1});
  const auto r = readBack(cell);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(streamReads(), 1);
  EXPECT_EQ(byteReads(), 8);
  EXPECT_DOUBLE_EQ(r->GetLocalPowerReading(0), -7.5);
  EXPECT_DOUBLE_EQ(r->GetLocalReference(0), -3.0);
}

TEST_F(MemCell, FailedByteReadLeavesZeroInItsPlace) {
  // Firmware 499 is read byte by byte, which lets the fault hit one chosen byte.
  firmware(499);
  mem().store(0, zusim::cell::meter(1550, -7.5, -3.0));
  (void)meter->MemCount();
  // Byte 5 is the low byte of the power. -7.5 is stored as 0x42, 0xEE, the sign bit 0x40 over
  // 0x02EE = 750; with the low byte gone, 0x0200 = 512 remains.
  const auto a = cellAddr(0) + 5;
  sim->addFault({zusim::FaultKind::CorruptReplyChecksum,
                 Fault::payload({9, static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a & 0xFF)}), 1});
  const auto r = meter->MemLoc(0);
  ASSERT_NE(r, nullptr);
  EXPECT_DOUBLE_EQ(r->GetLocalPowerReading(0), -5.12);  // 0x42 0xEE with its low byte read as 0
  EXPECT_DOUBLE_EQ(r->GetLocalReference(0), -3.0);      // the reads after it went on
  const auto again = meter->MemLoc(0);
  ASSERT_NE(again, nullptr);
  EXPECT_DOUBLE_EQ(again->GetLocalPowerReading(0), -7.5);
}

TEST_F(MemCell, IndexMustBeBelowTheCellCount) {
  mem().store(7, zusim::cell::meter(1310, -1, -1));
  // The fraction is dropped, so 7.99 reads cell 7, the last one here. Index 8 is refused before a
  // byte is read.
  EXPECT_NE(meter->MemLoc(7.99), nullptr);
  sim->clearReceived();
  EXPECT_EQ(meter->MemLoc(8), nullptr);
  EXPECT_EQ(byteReads(), 0);
  // Without a map yet, the map is read first.
  meter->Unlink();
  link();
  EXPECT_EQ(meter->MemLoc(8), nullptr);
  EXPECT_EQ(frames(9, 10), 1);
}

TEST_F(MemCell, RecordOutlivesItsMeter) {
  mem().store(3, zusim::cell::meter(1310, -12.5, -3.0));
  auto r = meter->MemLoc(3);
  ASSERT_NE(r, nullptr);
  // The record holds its own copy of the bytes, so the level can still be decoded. A new transfer
  // needs the meter and returns false with nothing sent.
  meter.reset();
  sim->clearReceived();
  EXPECT_DOUBLE_EQ(r->GetLocalPowerReading(0), -12.5);
  EXPECT_FALSE(r->TransferMemCell(cellAddr(3)));
  EXPECT_EQ(r->GetTypeString(), std::nullopt);
  EXPECT_TRUE(sim->received().empty());

  // A record that has had no meter, or was given a null one, refuses the transfer in the same way.
  netMemCell unbound;
  EXPECT_FALSE(unbound.TransferMemCell(0));
  unbound.Init(nullptr);
  EXPECT_FALSE(unbound.TransferMemCell(0));
}

TEST_F(MemCell, RebindingAndTransferringAgain) {
  mem().store(1, zusim::cell::autoTestBiDir(5, true, std::array{zusim::cell::BiDir{}}));
  mem().store(2, zusim::cell::source(1550, -5, false));
  // One record is used for three cells in turn, so what a longer cell left behind must not show
  // through a shorter one.
  netMemCell r;
  r.Init(meter.get());
  ASSERT_TRUE(r.TransferMemCell(cellAddr(1)));
  EXPECT_EQ(r.GetType(), 6);
  ASSERT_TRUE(r.TransferMemCell(cellAddr(2)));
  EXPECT_EQ(r.GetType(), 1);
  EXPECT_EQ(r.GetCount(), 1);
  EXPECT_EQ(r.GetWavelength(0), 1550.0);
  // An empty cell leaves the type of the cell read before.
  ASSERT_TRUE(r.TransferMemCell(cellAddr(5)));
  EXPECT_EQ(r.GetType(), 1);
  EXPECT_EQ(r.GetCount(), 0);
  EXPECT_EQ(r.GetWavelength(0), 0.0);
}

TEST_F(MemCell, HostileCellsStayInsideTheRecord) {
  // Any header with any content, old and new firmware: nothing is read or decoded past the cell.
  std::mt19937 rng(4711);
  // The three versions cover the different paths: 411 drops the wavelength additions, 499 applies
  // them but reads byte by byte, and 517 uses the stream.
  for (const std::uint16_t version : {411, 499, 517}) {
    firmware(version);
    for (int header = 0; header < 256; ++header) {
      // 99 bytes is more than the longest cell, 97 for four two-way wavelengths. The generator has
      // a fixed seed, so a failing cell comes up again on the next run.
      Bytes c(99);
      for (auto& b : c) b = static_cast<std::uint8_t>(rng());
      c[0] = static_cast<std::uint8_t>(header);
      mem().store(0, c);
      const auto r = meter->MemLoc(0);
      // Types 0 and 7 with the in-use bit set give a null pointer, so there is nothing to decode.
      if (!r) continue;
      ASSERT_LE(r->GetCount(), 4);
      // Tries the indexes 0, 51, 102, 153, 204 and 255: one that can be valid and five far beyond
      // the largest count.
      for (int i = 0; i < 256; i += 51) {
        const auto w = static_cast<std::uint8_t>(i);
        const double v = r->GetWavelength(w) + r->GetRemoteSourcePower(w) + r->GetLocalReference(w) +
                         r->GetRemoteReference(w) + r->GetLocalPowerReading(w) + r->GetRemotePowerReading(w) +
                         r->GetLocalReturnLoss(w) + r->GetRemoteReturnLoss(w) + r->GetLocalRLOffset(w) +
                         r->GetRemoteRLOffset(w);
        // Upper bound of the sum: a wavelength is at most 600 + 5 * 255 + 4 = 1879, and each of
        // the nine levels at most 163.83, the largest 14-bit value in hundredths.
        EXPECT_LE(std::abs(v), 1880 + 9 * 163.83);
      }
    }
  }
}

TEST_F(MemCell, WholeDemoMemoryOverTheSimulator) {
  mem().loadDemo();
  // The map is read once per link, so the link is renewed after the demo cells are loaded.
  meter->Unlink();
  link();
  const auto count = static_cast<std::uint32_t>(meter->MemCount());
  ASSERT_EQ(count, zusim::MemorySim::kDefaultCellCount);
  std::vector<int> types;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto r = meter->MemLoc(i);
    ASSERT_NE(r, nullptr) << i;
    types.push_back(r->GetType());
  }
  std::vector<int> expected{2, 2, 2, 2, 1, 3, 4, 5, 5, 6, 6, 2};
  // The cells after the twelve demo records are free and report type 0.
  expected.resize(count, 0);
  EXPECT_EQ(types, expected);
  // With the flag clear, the local power comes from the second half of its pair.
  const auto bidir = meter->MemLoc(10);  // master flag clear
  ASSERT_NE(bidir, nullptr);
  EXPECT_EQ(bidir->GetWavelength(1), 1550.0);
  EXPECT_DOUBLE_EQ(bidir->GetLocalPowerReading(1), -20.71);
  EXPECT_EQ(meter->MemLoc(8)->GetCount(), 4);
  EXPECT_EQ(meter->MemLoc(8)->GetWavelength(0), 850.0);
}

}  // namespace
}  // namespace zutest
