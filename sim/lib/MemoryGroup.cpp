// EEPROM reads (system group 6) and the memory map (memory group 9), with a builder for stored cells.

#include <algorithm>
#include <array>
#include <cmath>

#include "zusim/MemorySim.h"

namespace zusim {

namespace {
constexpr std::uint8_t kSystem = 6;
constexpr std::uint8_t kMemory = 9;
constexpr std::uint8_t kCmdByteRead = 9;
constexpr std::uint8_t kCmdStreamRead = 13;
constexpr std::uint8_t kCmdCellSize = 7;
constexpr std::uint8_t kCmdCellCount = 10;
constexpr std::uint16_t kStartHi = 19;
constexpr std::uint16_t kStartLo = 20;
constexpr std::int32_t kFirstStreamingFirmware = 515;

// Header: type in bits 5-7, in-use bit 2, two-way master bit 4, wavelength count - 1 in bits 0-1.
enum Type : std::uint8_t { kSource = 1, kMeter = 2, kReturnLoss = 3, kAutoTest = 4, kAutoTestMulti = 5, kBiDir = 6 };
// A two-way master with two wavelengths gives 6 << 5 | 0x04 | 0x10 | 1 = 0xD5. Four wavelengths
// are stored as 3, so the count must be 1 to 4.
std::uint8_t header(Type t, std::size_t lambdas = 1, bool master = false) {
  return static_cast<std::uint8_t>((t << 5) | 0x04 | (master ? 0x10 : 0) | ((lambdas - 1) & 3));
}

struct Code {
  std::uint8_t code;
  std::uint8_t add;
};
// The code counts steps of 5 nm from 600 and `add` holds the rest: 1310 gives 710, so code 142 and
// add 0; 1313 has add 3. The clamp at 1279 keeps the code within a byte, as 1279 / 5 is 255.
Code wavelength(double nm) {
  const long n = std::clamp(std::lround(nm) - 600L, 0L, 1279L);
  return {static_cast<std::uint8_t>(n / 5), static_cast<std::uint8_t>(n % 5)};
}

void put(std::vector<std::uint8_t>& c, std::uint16_t word) {
  c.push_back(static_cast<std::uint8_t>(word >> 8));
  c.push_back(static_cast<std::uint8_t>(word & 0xFF));
}

// Bytes 1 and 2: one addition per nibble, wavelength 0 in the low nibble of byte 1.
void additions(std::vector<std::uint8_t>& c, const std::array<std::uint8_t, 4>& add) {
  c.push_back(static_cast<std::uint8_t>(add[0] | (add[1] << 4)));
  c.push_back(static_cast<std::uint8_t>(add[2] | (add[3] << 4)));
}

// Builds the four bytes that open a source, meter or return-loss cell: header, two addition bytes,
// code. Callers append the values, so the order of their put calls is the layout.
std::vector<std::uint8_t> single(Type t, double nm) {
  const Code w = wavelength(nm);
  std::vector<std::uint8_t> c{header(t)};
  additions(c, {w.add, 0, 0, 0});
  c.push_back(w.code);
  return c;
}

// Opens an auto-test cell with five bytes: header, two addition bytes, serial. The wavelength
// codes are left to the callers, which write each in front of its wavelength's values.
template <typename W>
std::vector<std::uint8_t> multi(Type t, std::uint16_t serial, std::span<const W> ws, bool master) {
  // An empty list still counts as one wavelength in the header, while the loop below stops at
  // ws.size() and reads nothing.
  const std::size_t n = std::clamp<std::size_t>(ws.size(), 1, 4);
  std::array<std::uint8_t, 4> add{};
  for (std::size_t i = 0; i < std::min(n, ws.size()); ++i) add[i] = wavelength(ws[i].nm).add;
  std::vector<std::uint8_t> c{header(t, n, master)};
  additions(c, add);
  put(c, serial);
  return c;
}
}  // namespace

namespace cell {

// Sign in bit 15, whole part in the high byte, hundredths in the low byte: -3.52 gives 352, then
// 0x0334, then 0x8334. Larger magnitudes are held at 99.99.
std::uint16_t hundredths(double v) {
  const long cents = std::lround(std::min(std::fabs(v), 99.99) * 100);
  return static_cast<std::uint16_t>(((cents / 100) << 8) | (cents % 100) | (v < 0 ? 0x8000 : 0));
}

// Hundredths as one number in bits 0-13 with the sign in bit 14: -12.34 gives 1234, 0x04D2, then
// 0x44D2. The cap 0x3FFF stands for 163.83. Bit 15 stays clear, and source() puts its modulated
// flag there.
std::uint16_t fixed14(double v) {
  const long cents = std::min(std::lround(std::fabs(v) * 100), 0x3FFFL);
  return static_cast<std::uint16_t>(cents | (v < 0 ? 0x4000 : 0));
}

std::vector<std::uint8_t> source(double nm, double sourcePower, bool modulated) {
  auto c = single(kSource, nm);
  put(c, static_cast<std::uint16_t>(fixed14(sourcePower) | (modulated ? 0x8000 : 0)));
  return c;
}

std::vector<std::uint8_t> meter(double nm, double powerReading, double reference) {
  auto c = single(kMeter, nm);
  put(c, fixed14(powerReading));
  put(c, hundredths(reference));
  return c;
}

std::vector<std::uint8_t> returnLoss(double nm, double returnLoss, double rlOffset) {
  auto c = single(kReturnLoss, nm);
  put(c, fixed14(returnLoss));
  put(c, hundredths(rlOffset));
  put(c, 0);  // stored but carries nothing the host reads
  return c;
}

namespace {
// Five opening bytes and seven per wavelength, so 12 bytes for one and 33 for four. Entries past
// the fourth are dropped, in step with the count in the header.
std::vector<std::uint8_t> oneWay(Type t, std::uint16_t remoteSerial, std::span<const OneWay> ws) {
  auto c = multi(t, remoteSerial, ws, false);
  for (const auto& w : ws.first(std::min<std::size_t>(ws.size(), 4))) {
    c.push_back(wavelength(w.nm).code);
    put(c, hundredths(w.sourcePower));
    put(c, fixed14(w.powerReading));
    put(c, hundredths(w.reference));
  }
  return c;
}
}  // namespace

std::vector<std::uint8_t> autoTest(std::uint16_t remoteSerial, const OneWay& w) {
  return oneWay(kAutoTest, remoteSerial, std::span(&w, 1));
}

std::vector<std::uint8_t> autoTestMulti(std::uint16_t remoteSerial, std::span<const OneWay> w) {
  return oneWay(kAutoTestMulti, remoteSerial, w);
}

// Each wavelength takes 23 bytes: code, ten values, an empty word. Master values precede slave
// values whichever unit the cell belongs to; `master` just sets the header bit.
std::vector<std::uint8_t> autoTestBiDir(std::uint16_t remoteSerial, bool master, std::span<const BiDir> ws) {
  auto c = multi(kBiDir, remoteSerial, ws, master);
  for (const auto& w : ws.first(std::min<std::size_t>(ws.size(), 4))) {
    c.push_back(wavelength(w.nm).code);
    for (const double v :
         {w.sourcePowerMaster, w.sourcePowerSlave, w.referenceMaster, w.referenceSlave, w.powerReadingMaster,
          w.powerReadingSlave, w.returnLossMaster, w.returnLossSlave, w.rlOffsetMaster, w.rlOffsetSlave})
      put(c, hundredths(v));
    put(c, 0);  // stored but carries nothing the host reads
  }
  return c;
}

}  // namespace cell

// A zero high byte with a low byte above 0x90 is read as if the high byte were 1: 0 and 0xA4 give
// 0x01A4, which is 420.
std::int32_t firmwareVersion(const Settings& s) {
  const std::int32_t hi = (s.firmwareHi == 0 && s.firmwareLo > 0x90) ? 1 : s.firmwareHi;
  return (hi << 8) | s.firmwareLo;
}

void setFirmwareVersion(Settings& s, std::uint16_t version) {
  s.firmwareHi = static_cast<std::uint8_t>(version >> 8);
  s.firmwareLo = static_cast<std::uint8_t>(version & 0xFF);
}

// Wipes all cells, so it must come before store. The start address lives in the EEPROM itself;
// size and count are kept beside it and served by the memory group.
void MemorySim::format(std::uint16_t start, std::uint8_t size, std::uint32_t count) {
  std::fill(eeprom.begin(), eeprom.end(), 0);
  eeprom[kStartHi] = static_cast<std::uint8_t>(start >> 8);
  eeprom[kStartLo] = static_cast<std::uint8_t>(start & 0xFF);
  cellSize = size;
  // At most 65536, because the cell-count command sends count - 1 in two bytes, and at least 1, so
  // that the subtraction cannot wrap.
  cellCount = std::clamp<std::uint32_t>(count, 1, 0x10000);
}

std::uint16_t MemorySim::start() const {
  return static_cast<std::uint16_t>((eeprom[kStartHi] << 8) | eeprom[kStartLo]);
}

// Start 0x0100, size 64 and index 3 give 0x01C0; sums past 0xFFFF wrap to the beginning.
std::uint32_t MemorySim::cellAddress(std::uint32_t index) const { return (start() + index * cellSize) & 0xFFFF; }

// The length is not compared with cellSize: longer data runs into the next cell, and shorter data
// leaves the rest of the cell as it was.
void MemorySim::store(std::uint32_t index, std::span<const std::uint8_t> bytes) {
  const std::uint32_t at = cellAddress(index);
  for (std::size_t k = 0; k < bytes.size(); ++k) eeprom[(at + k) & 0xFFFF] = bytes[k];
}

void MemorySim::loadDemo() {
  format(kDefaultStart, kDefaultCellSize, kDefaultCellCount);
  const cell::OneWay at1310{1310, -3.52, -21.87, -3.61};
  const cell::OneWay at1550{1550, -3.98, -20.44, -4.02};
  const cell::OneWay fourWay[] = {{850, -2.10, -24.03, -2.33}, {1300, -3.40, -22.90, -3.51}, at1310, at1550};
  const cell::BiDir bidir[] = {
      {1310, -3.51, -3.62, -3.60, -3.70, -21.90, -22.05, 46.20, 45.80, 0.35, 0.41},
      {1550, -4.00, -4.12, -4.05, -4.20, -20.50, -20.71, 48.10, 47.65, 0.30, 0.38},
  };
  const std::vector<std::uint8_t> cells[] = {
      cell::meter(1310, -12.34, -3.50),
      cell::meter(1550, -15.02, -3.91),
      cell::meter(1310, -20.57, -3.50),
      cell::meter(1550, -22.18, -3.91),
      cell::source(1310, -5.00, true),
      cell::returnLoss(1550, 45.21, 0.35),
      cell::autoTest(4711, at1310),
      cell::autoTestMulti(4711, std::array{at1310, at1550}),
      cell::autoTestMulti(4712, fourWay),
      cell::autoTestBiDir(4711, true, bidir),
      cell::autoTestBiDir(4712, false, bidir),
      cell::meter(1490, -18.03, -3.72),
  };
  std::uint32_t i = 0;
  for (const auto& c : cells) store(i++, c);
  // The rest stays empty: the in-use bit is clear.
}

void installMemoryGroup(Meter& m) {
  m.state<MemorySim>().loadDemo();
  m.on(kSystem, kCmdByteRead, [](Meter& s, const Payload& p) {
    auto& mem = s.state<MemorySim>();
    // Remembered as the place where a later stream read begins.
    mem.lastRead = static_cast<std::uint16_t>((p[1] << 8) | p[2]);
    ++mem.byteReads;
    // Bytes 0 and 1 echo the address; the host reads byte 2 only.
    return Answer::reply(p[1], p[2], mem.eeprom[mem.lastRead]);
  });
  m.on(kSystem, kCmdStreamRead, [](Meter& s, const Payload& p) {
    // Older firmware does not know the command: acknowledged, never answered.
    if (firmwareVersion(s.settings()) < kFirstStreamingFirmware) return Answer::acknowledge();
    auto& mem = s.state<MemorySim>();
    ++mem.streamReads;
    std::vector<Payload> train;
    std::uint16_t a = mem.lastRead;
    // p[1] counts three-byte packets. Streaming starts with the byte last read, not the one after
    // it, and leaves lastRead alone, so a repeated request returns the same bytes.
    for (int j = 0; j < p[1]; ++j) {
      Payload q{};
      for (auto& b : q) b = mem.eeprom[a++];
      train.push_back(q);
    }
    return Answer::train(std::move(train));
  });
  m.on(kMemory, kCmdCellSize,
       [](Meter& s, const Payload&) { return Answer::reply(0, 0, s.state<MemorySim>().cellSize); });
  m.on(kMemory, kCmdCellCount, [](Meter& s, const Payload&) {
    // The reply is the last index, not the count: 65536 cells give 0xFFFF, one cell gives 0.
    const std::uint32_t last = s.state<MemorySim>().cellCount - 1;
    return Answer::reply(0, static_cast<std::uint8_t>(last >> 8), static_cast<std::uint8_t>(last & 0xFF));
  });
}

}  // namespace zusim
