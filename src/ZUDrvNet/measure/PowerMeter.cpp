// Power-meter commands: wavelength, power, reference, relative mode, hold, tone.
//
// Power-meter group (7). Command packet: code, byte 1, byte 2 (byte 3 the checksum).
// Reply byte 0 is not examined; reply byte 3 is the checksum the exchange checks.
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
#include <optional>

#include "ZUDrvNet/link/Core.h"
#include "ZUDrvNet/link/Described.h"
#include "ZUDrvNet/link/Encodings.h"
#include "ZUDrvNet/link/Limits.h"
#include "ZUDrvNet/link/Try.h"
#include "ZUDrvNet/link/zuRPC.h"

namespace zudrv::core {

namespace {
namespace proto = ZU_RPC::proto;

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

double level(const Packet& rx) {
  return ZU_RPC::SpecialSigned2Double(rx[proto::kReplyLevelHi], rx[proto::kReplyLevelLo]);
}
}  // namespace

Result<std::uint8_t> Link::pmWavelengthCount() {
  ZUDRV_CHECK(verify(proto::kGroupPowerMeter));
  Packet tx{kCmdNumberOfWavelengths, 0, 0, 0};
  Packet rx{};
  ZUDRV_CHECK(sendReceive(tx, rx));
  return rx[kReplyCount];
}

Result<double> Link::pmWavelength(std::uint8_t wavelengthId) {
  ZUDRV_CHECK(statusQuery());
  // Read in the return-loss group without leaving it.
  if (m_CurrentGroupID != proto::kGroupReturnLoss) ZUDRV_CHECK(verify(proto::kGroupPowerMeter));
  Packet tx{kCmdGetWavelength, 0, wavelengthId, 0};
  Packet rx{};
  ZUDRV_CHECK(sendReceive(tx, rx));
  return ZU_RPC::Codebyte2Wavelength(rx[proto::kReplyCode], rx[proto::kReplyCodeAdd]);
}

Status Link::pmSetWavelength(double nm, Course course) {
  // Out of the code byte's range the instrument would be silently tuned to 600 nm instead: refuse.
  ZUDRV_CHECK(ZU_RPC::checkWavelength(nm));
  auto read = pmWavelength(kWavelengthInUse);
  // The instrument's own course takes a failed read-back as 0 nm and sends the change anyway.
  if (!read && (course == Course::Checked || isRefusal(read.error()))) return fail(read.error());
  const double inUse = read ? *read : 0.0;
  if (ZU_RPC::sameWavelength(nm, inUse)) return {};
  Packet tx{kCmdSetWavelength, 0, ZU_RPC::Wavelength2Codebyte(nm), 0};
  ZUDRV_CHECK(send(tx));
  if (m_CurrentGroupID == proto::kGroupReturnLoss) zudrv::platform::sleepFor(kSettleAfterWavelengthInReturnLoss);
  return {};
}

Status Link::pmStepWavelength(bool up) {
  // Follows the cached mode, not the group the instrument reports.
  const auto group = m_RetLossMode ? proto::kGroupReturnLoss : proto::kGroupPowerMeter;
  ZUDRV_CHECK(verify(group));
  Packet tx{kCmdStepWavelength, 0, onOff(up), 0};
  return send(tx);
}

Result<double> Link::pmPower() {
  ZUDRV_CHECK(verify(proto::kGroupPowerMeter));
  Packet tx{kCmdGetPower, 0, 0, 0};
  Packet rx{};
  ZUDRV_CHECK(sendReceive(tx, rx));
  return level(rx);
}

Result<double> Link::pmReference() {
  ZUDRV_CHECK(verify(proto::kGroupPowerMeter));
  Packet tx{kCmdGetReference, 0, 0, 0};
  Packet rx{};
  ZUDRV_CHECK(sendReceive(tx, rx));
  return level(rx);
}

Status Link::pmSetReference(double dbm) {
  // The encoder's out-of-range result reads as 0.00 dBm on the instrument, which would silently
  // replace the user's reference: refuse instead.
  ZUDRV_CHECK(ZU_RPC::checkLevel(dbm, "reference", "dBm"));
  ZUDRV_CHECK(verify(proto::kGroupPowerMeter));
  const std::uint32_t word = ZU_RPC::Double2SpecialSigned(dbm);
  Packet tx{kCmdSetReference, static_cast<std::uint8_t>((word >> 8) & 0xFF), static_cast<std::uint8_t>(word & 0xFF), 0};
  return send(tx);
}

Result<bool> Link::pmRelMode() {
  ZUDRV_CHECK(verify(proto::kGroupPowerMeter));
  Packet tx{kCmdGetRelMode, 0, 0, 0};
  Packet rx{};
  ZUDRV_CHECK(sendReceive(tx, rx));
  return (rx[kReplyRelMode] & kRelModeBit) != 0;
}

Status Link::pmSetRelMode(bool on) {
  ZUDRV_CHECK(verify(proto::kGroupPowerMeter));
  Packet tx{kCmdSetRelMode, 0, onOff(on), 0};
  return send(tx);
}

Status Link::pmSetHold(bool on) {
  ZUDRV_CHECK(verify(proto::kGroupPowerMeter));
  Packet tx{kCmdSetHold, 0, onOff(on), 0};
  ZUDRV_CHECK(send(tx));
  m_OnHold = on;
  return {};
}

Result<double> Link::pmTone() {
  // The return-loss measurement has no tone; asking would pull the instrument out of it.
  if (m_RetLossMode) return 0.0;
  ZUDRV_CHECK(verify(proto::kGroupPowerMeter));
  if (!m_Tone) return 0.0;
  return toneReading();
}

Result<std::optional<double>> Link::pmToneAsked() {
  // The status query reads the tone flag in any group, return loss included, without leaving it.
  ZUDRV_CHECK(statusQuery());
  if (!m_Tone) return std::nullopt;
  if (m_RetLossMode)
    return fail(zudrv::ErrorKind::NotSupported,
                "a tone is detected, but reading it would end the return-loss measurement; turn return-loss mode off");
  ZUDRV_CHECK(verify(proto::kGroupPowerMeter));
  ZUDRV_TRY(tone, toneReading());
  return std::optional<double>(*tone);
}

Result<double> Link::toneReading() {
  Packet tx{kCmdGetTone, 0, 0, 0};
  Packet rx{};
  ZUDRV_CHECK(sendReceive(tx, rx));
  return static_cast<double>(decimalNibbles(rx[kReplyToneHi], rx[kReplyToneLo]));
}

}  // namespace zudrv::core

// ---- the described operations ---------------------------------------------------------------

namespace ZU_RPC {

std::uint8_t zuRPC::PM_GetNumberOfWavelengths() { return described(core().pmWavelengthCount(), 0); }
double zuRPC::PM_GetWavelength(std::uint8_t wavelengthId) { return described(core().pmWavelength(wavelengthId), 0.0); }

void zuRPC::PM_SetWavelength(double newWl) {
  if (!codableWavelength(newWl)) return;
  (void)described(core().pmSetWavelength(newWl, zudrv::core::Course::Described));
}

void zuRPC::PM_SelectWavelengthUpDown(bool up) { (void)described(core().pmStepWavelength(up)); }
double zuRPC::PM_GetPowerReading() { return described(core().pmPower(), 0.0); }
double zuRPC::PM_GetReference() { return described(core().pmReference(), 0.0); }

void zuRPC::PM_SetReference(double dbm) {
  if (!codableLevel(dbm)) return;
  (void)described(core().pmSetReference(dbm));
}

bool zuRPC::PM_GetRelMode() { return described(core().pmRelMode(), false); }
void zuRPC::PM_SetRelMode(bool on) { (void)described(core().pmSetRelMode(on)); }
bool zuRPC::PM_GetHold() { return core().m_OnHold; }
void zuRPC::PM_SetHold(bool on) { (void)described(core().pmSetHold(on)); }
double zuRPC::PM_GetTone() { return described(core().pmTone(), 0.0); }

bool zuRPC::PM_GetAutoTestMode() {
  (void)described(core().statusQuery());
  return core().m_AutoTest;
}

}  // namespace ZU_RPC
