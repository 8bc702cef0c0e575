// Light-source and loss-test commands: source devices, return-loss mode and reading, and the
// two-way auto-test flag.
//
// Command packet: code, byte 1, byte 2 (byte 3 the checksum). Reply byte 0 is not examined.
//   group  code  command                  byte 1  byte 2     reply
//     8     6    number of devices        0       0          byte 1 count
//     8     7    device wavelength        0       deviceId   byte 2 code, byte 1 code addition
//     8    12    set current device       0       n          -
//     8    13    get current device       0       0          byte 2 device number
//    10    10    return-loss reading      0       0          byte 1 high, byte 2 low (signed hundredths, dB)
// Return-loss mode on the instrument is simply group 10 being current.

#include "ZUDrvNet/link/Core.h"
#include "ZUDrvNet/link/Described.h"
#include "ZUDrvNet/link/Encodings.h"
#include "ZUDrvNet/link/Try.h"
#include "ZUDrvNet/link/zuRPC.h"

namespace zudrv::core {

namespace {
namespace proto = ZU_RPC::proto;

constexpr std::uint8_t kCmdNumberOfDevices = 6;
constexpr std::uint8_t kCmdDeviceWavelength = 7;
constexpr std::uint8_t kCmdSetCurrentDevice = 12;
constexpr std::uint8_t kCmdGetCurrentDevice = 13;
constexpr std::uint8_t kCmdReturnLoss = 10;

// Reply byte positions.
constexpr std::size_t kReplyDeviceCount = 1;
constexpr std::size_t kReplyDevice = 2;

// Below this firmware version the device-wavelength command counts devices from 1.
constexpr std::int32_t kFirmwareZeroBasedDevices = 420;
}  // namespace

Result<double> Link::lsSourceWavelength(std::uint8_t index, Course course) {
  // An unreadable version counts as older in the instrument's own course. 255 wraps to 0, as the
  // instrument expects.
  auto firmware = firmwareVersion();
  if (!firmware && (course == Course::Checked || isRefusal(firmware.error()))) return fail(firmware.error());
  if (firmware.value_or(0) < kFirmwareZeroBasedDevices) index = static_cast<std::uint8_t>(index + 1);
  return lsDeviceWavelength(index);
}

Result<std::uint8_t> Link::lsDeviceCount() {
  ZUDRV_CHECK(verify(proto::kGroupLightSource));
  Packet tx{kCmdNumberOfDevices, 0, 0, 0};
  Packet rx{};
  ZUDRV_CHECK(sendReceive(tx, rx));
  return rx[kReplyDeviceCount];
}

Result<double> Link::lsDeviceWavelength(std::uint8_t deviceId) {
  ZUDRV_CHECK(verify(proto::kGroupLightSource));
  Packet tx{kCmdDeviceWavelength, 0, deviceId, 0};
  Packet rx{};
  ZUDRV_CHECK(sendReceive(tx, rx));
  return ZU_RPC::Codebyte2Wavelength(rx[proto::kReplyCode], rx[proto::kReplyCodeAdd]);
}

Result<std::uint8_t> Link::lsCurrentDevice() {
  ZUDRV_CHECK(verify(proto::kGroupLightSource));
  Packet tx{kCmdGetCurrentDevice, 0, 0, 0};
  Packet rx{};
  ZUDRV_CHECK(sendReceive(tx, rx));
  return rx[kReplyDevice];
}

Status Link::lsSetCurrentDevice(std::uint8_t n) {
  ZUDRV_CHECK(verify(proto::kGroupLightSource));
  Packet tx{kCmdSetCurrentDevice, 0, n, 0};
  return send(tx);
}

Status Link::ltSetReturnLossMode(bool on) {
  if (on) {
    // Set only when the instrument really is in the return-loss group now.
    auto entered = verify(proto::kGroupReturnLoss);
    if (entered || !isRefusal(entered.error())) m_RetLossMode = entered.has_value();
    return entered;
  }
  auto left = verify(proto::kGroupPowerMeter);
  if (left || !isRefusal(left.error())) m_RetLossMode = false;
  return left;
}

Result<double> Link::ltReturnLoss() {
  if (!m_SupportReturnLoss) return 0.0;
  // Enters group 10 whatever the mode flag says, and leaves the flag alone.
  ZUDRV_CHECK(verify(proto::kGroupReturnLoss));
  Packet tx{kCmdReturnLoss, 0, 0, 0};
  Packet rx{};
  ZUDRV_CHECK(sendReceive(tx, rx));
  return ZU_RPC::SpecialSigned2Double(rx[proto::kReplyLevelHi], rx[proto::kReplyLevelLo]);
}

}  // namespace zudrv::core

// ---- the described operations ---------------------------------------------------------------

namespace ZU_RPC {

std::uint8_t zuRPC::LS_GetNumberOfDevices() { return described(core().lsDeviceCount(), 0); }
double zuRPC::LS_GetDeviceWavelength(std::uint8_t deviceId) {
  return described(core().lsDeviceWavelength(deviceId), 0.0);
}
std::uint8_t zuRPC::LS_GetCurrentDevice() { return described(core().lsCurrentDevice(), 0); }
void zuRPC::LS_SetCurrentDevice(std::uint8_t n) { (void)described(core().lsSetCurrentDevice(n)); }
bool zuRPC::LT_GetReturnLossMode() { return core().m_RetLossMode; }
void zuRPC::LT_SetReturnLossMode(bool onOff) { (void)described(core().ltSetReturnLossMode(onOff)); }
double zuRPC::LT_GetReturnLossReading() { return described(core().ltReturnLoss(), 0.0); }
bool zuRPC::LT_SupportReturnLoss() { return core().m_SupportReturnLoss; }

bool zuRPC::LT_GetAutoTest2WayMode() {
  (void)described(core().statusQuery());
  return core().m_2WayAutoTest;
}

}  // namespace ZU_RPC
