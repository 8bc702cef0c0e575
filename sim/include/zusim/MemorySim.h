#pragma once
// The simulated meter's EEPROM and user memory: the byte read and the stream read of the system
// group, the memory group's cell size and cell count, and a builder that stores results as the
// instrument does, so that a test reads back what it put in.
//
// EEPROM bytes 19 and 20 hold the user memory's start address (high, low). Cell i lies at
// start + i * cellSize. The stream read continues from the address of the last byte read.

#include <cstdint>
#include <span>
#include <vector>

#include "zusim/Meter.h"

namespace zusim {

// Cell bytes of each memory type, built from values. Levels in dBm or dB, wavelengths in nm
// (600 to 1879). Bidirectional values are given as stored: the two-way master's side first.
namespace cell {

struct OneWay {
  double nm = 1310;
  double sourcePower = 0;  // of the far unit
  double powerReading = 0;
  double reference = 0;
};

struct BiDir {
  double nm = 1310;
  double sourcePowerMaster = 0, sourcePowerSlave = 0;
  double referenceMaster = 0, referenceSlave = 0;
  double powerReadingMaster = 0, powerReadingSlave = 0;
  double returnLossMaster = 0, returnLossSlave = 0;
  double rlOffsetMaster = 0, rlOffsetSlave = 0;
};

std::vector<std::uint8_t> source(double nm, double sourcePower, bool modulated);                 // type 1
std::vector<std::uint8_t> meter(double nm, double powerReading, double reference);               // type 2
std::vector<std::uint8_t> returnLoss(double nm, double returnLoss, double rlOffset);             // type 3
std::vector<std::uint8_t> autoTest(std::uint16_t remoteSerial, const OneWay& w);                 // type 4
std::vector<std::uint8_t> autoTestMulti(std::uint16_t remoteSerial, std::span<const OneWay> w);  // type 5, 1-4
std::vector<std::uint8_t> autoTestBiDir(std::uint16_t remoteSerial, bool master, std::span<const BiDir> w);  // 6

// The instrument's encodings, for tests that lay out bytes themselves.
std::uint16_t hundredths(double v);  // sign-magnitude: bit 15 sign, high byte integer part, low hundredths
std::uint16_t fixed14(double v);     // bits 0-13 hundredths, bit 14 sign

}  // namespace cell

struct MemorySim {
  static constexpr std::uint16_t kDefaultStart = 0x0100;
  static constexpr std::uint8_t kDefaultCellSize = 97;  // room for the largest cell
  static constexpr std::uint32_t kDefaultCellCount = 100;

  std::vector<std::uint8_t> eeprom = std::vector<std::uint8_t>(0x10000, 0);
  std::uint8_t cellSize = kDefaultCellSize;
  std::uint32_t cellCount = kDefaultCellCount;  // 1 to 65536
  std::uint16_t lastRead = 0;                   // where the stream read starts
  int byteReads = 0;
  int streamReads = 0;

  // Sets the map and empties the user memory.
  void format(std::uint16_t start, std::uint8_t size, std::uint32_t count);
  [[nodiscard]] std::uint16_t start() const;
  [[nodiscard]] std::uint32_t cellAddress(std::uint32_t index) const;
  // Stores a cell (any length) at cell `index`; bytes past the EEPROM's end wrap, as addresses do.
  void store(std::uint32_t index, std::span<const std::uint8_t> bytes);
  // A realistic mix of stored results followed by empty cells.
  void loadDemo();
};

// The firmware version the library reads from settings().firmwareHi/Lo (old firmware reports 4.xx
// with a zero high byte), and settings that make it report `version`.
std::int32_t firmwareVersion(const Settings& s);
void setFirmwareVersion(Settings& s, std::uint16_t version);

// Command handlers, with the demo memory loaded.
void installMemoryGroup(Meter& m);

}  // namespace zusim
