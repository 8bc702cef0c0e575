// Power-meter commands of zuRPC: wavelength, power, reference, relative mode, hold, tone.
//
// Power-meter group (7). Command packet: code, byte 1, byte 2 (byte 3 the checksum).
// Reply byte 0 is not examined; reply byte 3 is the checksum SendReceive checks.
//   code  command                byte 1         byte 2          reply
//    4    set hold               0              1 on / 0 off    -
//    5    number of wavelengths  0              0               byte 2 count
//    6    set wavelength         0              wavelength code -
//    7    get wavelength         0              wavelengthId    byte 2 code, byte 1 code addition
//    8    step wavelength        0              1 up / 0 down   -
//    9    set relative mode      0              1 on / 0 off    -
//   10    get relative mode      0              0               byte 2 bit 0
//   11    set reference          high byte      low byte        -            (signed hundredths)
//   12    get reference          0              0               byte 1 high, byte 2 low
//   15    get tone               0              0               bytes 1, 2: four decimal digits
//   16    get power reading      0              0               byte 1 high, byte 2 low
// The wavelength commands 6, 7 and 8 are understood in the return-loss group (10) as well, so the
// wavelength can be changed without leaving a return-loss measurement.

#include <cmath>
#include <cstdlib>

#include "ZUDrvNet/link/Encodings.h"
#include "ZUDrvNet/link/zuRPC.h"

namespace ZU_RPC {

namespace {
using proto::Packet;

constexpr std::uint8_t kCmdSetHold = 4;
constexpr std::uint8_t kCmdNumberOfWavelengths = 5;
constexpr std::uint8_t kCmdSetWavelength = 6;
constexpr std::uint8_t kCmdGetWavelength = 7;
constexpr std::uint8_t kCmdStepWavelength = 8;
constexpr std::uint8_t kCmdSetRelMode = 9;
constexpr std::uint8_t kCmdGetRelMode = 10;
constexpr std::uint8_t kCmdSetReference = 11;
constexpr std::uint8_t kCmdGetReference = 12;
constexpr std::uint8_t kCmdGetTone = 15;
constexpr std::uint8_t kCmdGetPower = 16;

// Reply byte positions.
constexpr std::size_t kReplyCount = 2;
constexpr std::size_t kReplyRelMode = 2;
constexpr std::uint8_t kRelModeBit = 0x01;
constexpr std::size_t kReplyToneHi = 1;
constexpr std::size_t kReplyToneLo = 2;

constexpr std::uint8_t kWavelengthInUse = 0;  // wavelengthId of the one in use
// A change this small (whole nm, truncated) is taken as "already there" and not sent.
constexpr std::int32_t kWavelengthDeadBand = 4;
// The instrument needs this long after a wavelength change before the next return-loss command.
constexpr zudrv::platform::Millis kSettleAfterWavelengthInReturnLoss{600};

constexpr std::uint8_t onOff(bool on) { return on ? 1 : 0; }

// Four decimal digits, one per nibble, most significant first. Nibbles above 9 are taken at face
// value, as the instrument's own display does.
std::uint32_t decimalNibbles(std::uint8_t hi, std::uint8_t lo) {
  const std::uint32_t d1 = hi >> 4U;
  const std::uint32_t d2 = hi & 0x0FU;
  const std::uint32_t d3 = lo >> 4U;
  const std::uint32_t d4 = lo & 0x0FU;
  return ((d1 * 10 + d2) * 10 + d3) * 10 + d4;
}
}  // namespace

std::uint8_t zuRPC::PM_GetNumberOfWavelengths() {
  if (!ConnectionVerify(proto::kGroupPowerMeter)) return 0;
  Packet tx{kCmdNumberOfWavelengths, 0, 0, 0};
  Packet rx{};
  if (!SendReceive(tx, rx)) return 0;
  return rx[kReplyCount];
}

double zuRPC::PM_GetWavelength(std::uint8_t wavelengthId) {
  if (!GetCurrentGroupID()) return 0.0;
  // Read in the return-loss group without leaving it.
  if (m_CurrentGroupID != proto::kGroupReturnLoss && !ConnectionVerify(proto::kGroupPowerMeter)) return 0.0;
  Packet tx{kCmdGetWavelength, 0, wavelengthId, 0};
  Packet rx{};
  if (!SendReceive(tx, rx)) return 0.0;
  return Codebyte2Wavelength(rx[proto::kReplyCode], rx[proto::kReplyCodeAdd]);
}

void zuRPC::PM_SetWavelength(double newWl) {
  // Out of the code byte's range the instrument would be silently tuned to 600 nm instead: refuse.
  if (!(newWl >= kCodableFromNm && newWl < kCodableBelowNm)) return;
  const double inUse = PM_GetWavelength(kWavelengthInUse);
  const double diff = std::trunc(newWl - inUse);
  if (std::fabs(diff) <= kWavelengthDeadBand) return;
  Packet tx{kCmdSetWavelength, 0, Wavelength2Codebyte(newWl), 0};
  if (Send(tx) && m_CurrentGroupID == proto::kGroupReturnLoss)
    zudrv::platform::sleepFor(kSettleAfterWavelengthInReturnLoss);
}

void zuRPC::PM_SelectWavelengthUpDown(bool up) {
  // Follows the cached mode, not the group the instrument reports.
  const auto group = m_RetLossMode ? proto::kGroupReturnLoss : proto::kGroupPowerMeter;
  if (!ConnectionVerify(group)) return;
  Packet tx{kCmdStepWavelength, 0, onOff(up), 0};
  (void)Send(tx);
}

double zuRPC::PM_GetPowerReading() {
  if (!ConnectionVerify(proto::kGroupPowerMeter)) return 0.0;
  Packet tx{kCmdGetPower, 0, 0, 0};
  Packet rx{};
  if (!SendReceive(tx, rx)) return 0.0;
  return SpecialSigned2Double(rx[proto::kReplyLevelHi], rx[proto::kReplyLevelLo]);
}

double zuRPC::PM_GetReference() {
  if (!ConnectionVerify(proto::kGroupPowerMeter)) return 0.0;
  Packet tx{kCmdGetReference, 0, 0, 0};
  Packet rx{};
  if (!SendReceive(tx, rx)) return 0.0;
  return SpecialSigned2Double(rx[proto::kReplyLevelHi], rx[proto::kReplyLevelLo]);
}

void zuRPC::PM_SetReference(double dbm) {
  // The encoder's out-of-range result reads as 0.00 dBm on the instrument, which would silently
  // replace the user's reference: refuse instead.
  if (std::isnan(dbm) || std::fabs(dbm) > kLevelLimit) return;
  if (!ConnectionVerify(proto::kGroupPowerMeter)) return;
  const std::uint32_t word = Double2SpecialSigned(dbm);
  Packet tx{kCmdSetReference, static_cast<std::uint8_t>((word >> 8) & 0xFF), static_cast<std::uint8_t>(word & 0xFF), 0};
  (void)Send(tx);
}

bool zuRPC::PM_GetRelMode() {
  if (!ConnectionVerify(proto::kGroupPowerMeter)) return false;
  Packet tx{kCmdGetRelMode, 0, 0, 0};
  Packet rx{};
  if (!SendReceive(tx, rx)) return false;
  return (rx[kReplyRelMode] & kRelModeBit) != 0;
}

void zuRPC::PM_SetRelMode(bool on) {
  if (!ConnectionVerify(proto::kGroupPowerMeter)) return;
  Packet tx{kCmdSetRelMode, 0, onOff(on), 0};
  (void)Send(tx);
}

bool zuRPC::PM_GetHold() { return m_OnHold; }

void zuRPC::PM_SetHold(bool on) {
  if (!ConnectionVerify(proto::kGroupPowerMeter)) return;
  Packet tx{kCmdSetHold, 0, onOff(on), 0};
  if (Send(tx)) m_OnHold = on;
}

double zuRPC::PM_GetTone() {
  // The return-loss measurement has no tone; asking would pull the instrument out of it.
  if (m_RetLossMode) return 0.0;
  if (!ConnectionVerify(proto::kGroupPowerMeter)) return 0.0;
  if (!m_Tone) return 0.0;
  Packet tx{kCmdGetTone, 0, 0, 0};
  Packet rx{};
  if (!SendReceive(tx, rx)) return 0.0;
  return static_cast<double>(decimalNibbles(rx[kReplyToneHi], rx[kReplyToneLo]));
}

bool zuRPC::PM_GetAutoTestMode() {
  (void)GetCurrentGroupID();
  return m_AutoTest;
}

}  // namespace ZU_RPC
