#pragma once
// The link's wire constants: packet framing, wait times, function groups and their settle delays,
// the status query and the system group's identity commands.
//
// Command packet, host to instrument, and reply packet, instrument to host:
//   byte 0   command code (meaning depends on the current group), or a group number to enter
//   byte 1   first argument, 0 when none
//   byte 2   second argument, 0 when none
//   byte 3   checksum: ~(byte0 + byte1 + byte2) & 0xFF
// Each command packet is acknowledged by one byte equal to its checksum.

#include <array>
#include <cstddef>
#include <cstdint>

#include "ZUDrvNet/platform/Clock.h"

namespace ZU_RPC::proto {

using Packet = std::array<std::uint8_t, 4>;
using zudrv::platform::Millis;

inline constexpr std::uint8_t checksum(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
  return static_cast<std::uint8_t>(~(b0 + b1 + b2));
}
inline constexpr bool checksumOk(const Packet& p) { return p[3] == checksum(p[0], p[1], p[2]); }

// Wait times and pauses of the exchange.
inline constexpr std::int32_t kSendWaitMs = 1500;  // acknowledge and each reply packet
inline constexpr std::int32_t kSyncWaitMs = 500;   // each zero packet while resynchronising
inline constexpr Millis kSyncPause{250};           // lets the instrument drop a half-received frame
inline constexpr std::int32_t kSyncAttempts = 3;

// Function groups: a group is entered with (group, 0, 0) and left with the zero packet.
enum Group : std::uint8_t {
  kGroupNone = 0,
  kGroupSystem = 6,
  kGroupPowerMeter = 7,
  kGroupLightSource = 8,
  kGroupMemory = 9,
  kGroupReturnLoss = 10,
  kGroupUnknown = 255,  // held while the status query runs and after it fails
};
inline constexpr Millis kSettleAfterLeavingLightSource{700};
inline constexpr Millis kSettleAfterEnteringReturnLoss{800};

// A command more than this long after the previous one re-reads the status first.
inline constexpr Millis kStatusRefreshAfter{5000};

// Status query (0, 0, 1), valid in every group: reply byte 1 status bits, byte 2 current group.
inline constexpr Packet kStatusQuery{0, 0, 1, 0};
inline constexpr std::uint8_t kStatusAutoTest = 0x01;
inline constexpr std::uint8_t kStatusTone = 0x02;
inline constexpr std::uint8_t kStatus2WayAutoTest = 0x04;
inline constexpr std::uint8_t kStatus2WayMaster = 0x08;
inline constexpr std::uint8_t kStatusHold = 0x30;  // either bit

// System group (6) commands.
inline constexpr std::uint8_t kCmdInstrumentType = 6;  // reply byte 2: type
inline constexpr std::uint8_t kCmdCapabilities = 5;    // reply byte 1 & 0x10 display type, byte 2 & 0x08 return loss
inline constexpr std::uint8_t kCapDisplayType = 0x10;
inline constexpr std::uint8_t kCapReturnLoss = 0x08;
inline constexpr std::uint8_t kCmdSerialNumber = 10;     // reply bytes 1, 2: high, low
inline constexpr std::uint8_t kCmdFirmwareVersion = 12;  // reply bytes 1, 2: high, low
// Old firmware reports versions 4.xx with a zero high byte and a low byte above 0x90.
inline constexpr std::uint8_t kFirmwareLowByteLimit = 0x90;

// Only these instrument types are meters this library works with.
inline constexpr bool isMeterType(std::uint8_t type) { return type == 1 || type == 4; }

inline constexpr std::int32_t kSearchBaud = 9600;
inline constexpr std::int16_t kUsbPortNumber = 100;

// Where a reply carries an encoded value, whichever group's command asked for it: a wavelength as
// code addition and code, a level as signed hundredths, high byte first.
inline constexpr std::size_t kReplyCodeAdd = 1;
inline constexpr std::size_t kReplyCode = 2;
inline constexpr std::size_t kReplyLevelHi = 1;
inline constexpr std::size_t kReplyLevelLo = 2;

// Two reply bytes, high first.
inline constexpr std::uint32_t word(std::uint8_t hi, std::uint8_t lo) { return (std::uint32_t{hi} << 8) | lo; }

}  // namespace ZU_RPC::proto
