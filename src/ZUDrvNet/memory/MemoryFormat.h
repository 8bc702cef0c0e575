#pragma once
// The stored-results family in one table: EEPROM and memory-group commands, the memory map's fixed
// EEPROM locations, the location labels, and the layout of a memory cell for each memory type.
//
// Commands (byte 3 is the checksum):
//   system group (6)  9, addr hi, addr lo    byte read: reply byte 2 is the EEPROM byte
//   system group (6)  13, packets, 0         stream read: `packets` replies, 3 EEPROM bytes each,
//                                            starting at the address of the last byte read
//   memory group (9)  7, 0, 0                cell size: reply byte 2
//   memory group (9)  10, 0, 0               cell count - 1: reply bytes 1 (high), 2 (low)
//
// Memory cell: byte 0 header, bytes 1 and 2 code additions (one nibble per wavelength, low nibble
// of byte 1 first), then the type's fields. Two-byte values stand high byte first.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ZU_RPC::mem {

inline constexpr std::uint8_t kCmdByteRead = 9;
inline constexpr std::uint8_t kCmdStreamRead = 13;
inline constexpr std::uint8_t kCmdCellSize = 7;
inline constexpr std::uint8_t kCmdCellCount = 10;

inline constexpr std::uint32_t kStartAddrHi = 19;   // EEPROM byte: user memory start, high byte
inline constexpr std::uint32_t kStartAddrLo = 20;   // low byte
inline constexpr std::uint32_t kAddrMask = 0xFFFF;  // the link carries 16-bit addresses

// Firmware generations of the memory reads.
inline constexpr std::int32_t kFirmwareStreamRead = 515;      // stream read offered from here
inline constexpr std::int32_t kFirmwareLambdaInHeader = 500;  // header bits 0-1 hold the count
inline constexpr std::int32_t kFirmwareNoCodeAdd = 411;       // and below: additions read as 0
inline constexpr std::int32_t kOldFirmwareLambdaCount = 2;

// Cell header, byte 0.
inline constexpr std::uint8_t kHeaderLambdaMask = 0x03;  // wavelength count - 1
inline constexpr std::uint8_t kHeaderInUse = 0x04;
inline constexpr std::uint8_t kHeaderBiMaster = 0x10;
inline constexpr unsigned kHeaderTypeShift = 5;
inline constexpr std::uint8_t kHeaderTypeMask = 0x07;

inline constexpr std::size_t kCodeAddByte = 1;  // wavelength i: byte 1 + i / 2, nibble i % 2
inline constexpr std::size_t kSerialByte = 3;   // far unit's serial number, bytes 3 and 4
inline constexpr std::size_t kModulationByte = 4;
inline constexpr std::uint8_t kModulationBit = 0x80;

inline constexpr std::size_t kCellBufferSize = 100;  // largest cell (97) plus the stream's overhang
inline constexpr std::int32_t kMaxLambdas = 4;

enum class Encoding : std::uint8_t { None, Fixed14, Hundredths };
// Which getter side a field serves; a Pair holds the master-side value at `offset` and the
// slave-side value two bytes later, given as local or remote by the cell's master flag.
enum class Side : std::uint8_t { Local, Remote, Pair };

struct Field {
  std::uint8_t offset = 0;  // from the start of the wavelength block
  Encoding encoding = Encoding::None;
  Side side = Side::Local;
};
inline constexpr std::uint8_t kPairStep = 2;

enum Quantity : std::uint8_t { kSourcePower, kReference, kPowerReading, kReturnLoss, kRLOffset, kQuantities };

// One memory type. A cell is `blockStart` bytes followed by one block per wavelength; the
// wavelength code is block byte 0. Cell length = blockStart + blockSize * wavelengths.
struct CellLayout {
  std::string_view name;
  std::uint8_t blockStart;
  std::uint8_t blockSize;
  bool multiWavelength;  // wavelength count from the header; otherwise 1
  bool bidirectional;    // master flag in the header
  bool remoteSerial;     // bytes 3 and 4
  bool modulation;       // bit 7 of byte 4
  std::array<Field, kQuantities> fields;
};

inline constexpr Field kNone{};
inline constexpr std::array<CellLayout, 6> kCellLayouts{{
    // 1: code at 3, source power at 4.
    {"Source Data",
     3,
     3,
     false,
     false,
     false,
     true,
     {Field{1, Encoding::Fixed14, Side::Remote}, kNone, kNone, kNone, kNone}},
    // 2: code at 3, power reading at 4, reference at 6.
    {"Meter Data",
     3,
     5,
     false,
     false,
     false,
     false,
     {kNone, Field{3, Encoding::Hundredths, Side::Local}, Field{1, Encoding::Fixed14, Side::Local}, kNone, kNone}},
    // 3: code at 3, return loss at 4, offset at 6, bytes 8 and 9 not decoded.
    {"Return Loss Data",
     3,
     7,
     false,
     false,
     false,
     false,
     {kNone, kNone, kNone, Field{1, Encoding::Fixed14, Side::Local}, Field{3, Encoding::Hundredths, Side::Local}}},
    // 4 and 5: serial at 3, blocks of 7 from 5: code, source power, power reading, reference.
    {"1 Wavelength Source > Meter Auto Test",
     5,
     7,
     false,
     false,
     true,
     false,
     {Field{1, Encoding::Hundredths, Side::Remote}, Field{5, Encoding::Hundredths, Side::Local},
      Field{3, Encoding::Fixed14, Side::Local}, kNone, kNone}},
    {"Multi Wavelength Source > Meter Auto Test",
     5,
     7,
     true,
     false,
     true,
     false,
     {Field{1, Encoding::Hundredths, Side::Remote}, Field{5, Encoding::Hundredths, Side::Local},
      Field{3, Encoding::Fixed14, Side::Local}, kNone, kNone}},
    // 6: serial at 3, blocks of 23 from 5: code, then master/slave pairs; bytes 21, 22 not decoded.
    {"Multi Wavelength Bi-Dir Auto Test",
     5,
     23,
     true,
     true,
     true,
     false,
     {Field{1, Encoding::Hundredths, Side::Pair}, Field{5, Encoding::Hundredths, Side::Pair},
      Field{9, Encoding::Hundredths, Side::Pair}, Field{13, Encoding::Hundredths, Side::Pair},
      Field{17, Encoding::Hundredths, Side::Pair}}},
}};
inline constexpr std::string_view kUnknownTypeName = "Unknown Memory Type";

inline constexpr const CellLayout* layoutOf(std::int32_t memType) {
  return memType >= 1 && memType <= static_cast<std::int32_t>(kCellLayouts.size())
             ? &kCellLayouts[static_cast<std::size_t>(memType - 1)]
             : nullptr;
}

inline constexpr std::int32_t cellSize(const CellLayout& l, std::int32_t lambdas) {
  return l.blockStart + l.blockSize * lambdas;
}

// Every field of every wavelength lies inside the cell, and every streamed cell inside the buffer.
inline constexpr bool layoutsFit() {
  for (const auto& l : kCellLayouts) {
    const std::int32_t lambdas = l.multiWavelength ? kMaxLambdas : 1;
    const std::int32_t size = cellSize(l, lambdas);
    if ((size + 2) / 3 * 3 > static_cast<std::int32_t>(kCellBufferSize)) return false;
    for (const auto& f : l.fields) {
      const std::int32_t pair = f.side == Side::Pair ? kPairStep : 0;
      if (f.encoding != Encoding::None && l.blockStart + l.blockSize * (lambdas - 1) + f.offset + pair + 1 >= size)
        return false;
    }
  }
  return true;
}
static_assert(layoutsFit());

// Location labels: the first range that holds the index gives the pattern and the number
// first + step * (index - from).
struct LabelRange {
  std::uint32_t from;
  std::uint32_t to;  // inclusive
  std::string_view pattern;
  std::uint32_t first;
  std::uint32_t step;
};
inline constexpr std::string_view kLabelMem = "mem {0}";
inline constexpr std::string_view kLabelPlaceholder = "{0}";
inline constexpr std::array<LabelRange, 5> kLabelRanges{{
    {0, 198, kLabelMem, 1, 1},
    {199, 378, kLabelMem, 200, 10},
    {379, 577, "ID {0}", 1, 1},
    {578, 757, "ID {0}", 200, 10},
    {758, 846, "mem/ID {0}", 1, 1},
}};
inline constexpr std::string_view kInvalidLabel = "Invalid memory no";

}  // namespace ZU_RPC::mem
