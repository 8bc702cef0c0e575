// Light-source and loss-test commands of zuRPC: source devices, return-loss mode and reading, and
// the two-way auto-test flag.
//
// Command packet: code, byte 1, byte 2 (byte 3 the checksum). Reply byte 0 is not examined.
//   group  code  command                  byte 1  byte 2     reply
//     8     6    number of devices        0       0          byte 1 count
//     8     7    device wavelength        0       deviceId   byte 2 code, byte 1 code addition
//     8    12    set current device       0       n          -
//     8    13    get current device       0       0          byte 2 device number
//    10    10    return-loss reading      0       0          byte 1 high, byte 2 low (signed hundredths, dB)
// Return-loss mode on the instrument is simply group 10 being current.

#include "ZUDrvNet/link/Encodings.h"
#include "ZUDrvNet/link/zuRPC.h"

namespace ZU_RPC {

namespace {
using proto::Packet;

constexpr std::uint8_t kCmdNumberOfDevices = 6;
constexpr std::uint8_t kCmdDeviceWavelength = 7;
constexpr std::uint8_t kCmdSetCurrentDevice = 12;
constexpr std::uint8_t kCmdGetCurrentDevice = 13;
constexpr std::uint8_t kCmdReturnLoss = 10;

// Reply byte positions.
constexpr std::size_t kReplyDeviceCount = 1;
constexpr std::size_t kReplyDevice = 2;
}  // namespace

std::uint8_t zuRPC::LS_GetNumberOfDevices() {
  if (!ConnectionVerify(proto::kGroupLightSource)) return 0;
  Packet tx{kCmdNumberOfDevices, 0, 0, 0};
  Packet rx{};
  if (!SendReceive(tx, rx)) return 0;
  return rx[kReplyDeviceCount];
}

double zuRPC::LS_GetDeviceWavelength(std::uint8_t deviceId) {
  if (!ConnectionVerify(proto::kGroupLightSource)) return 0.0;
  Packet tx{kCmdDeviceWavelength, 0, deviceId, 0};
  Packet rx{};
  if (!SendReceive(tx, rx)) return 0.0;
  return Codebyte2Wavelength(rx[proto::kReplyCode], rx[proto::kReplyCodeAdd]);
}

std::uint8_t zuRPC::LS_GetCurrentDevice() {
  if (!ConnectionVerify(proto::kGroupLightSource)) return 0;
  Packet tx{kCmdGetCurrentDevice, 0, 0, 0};
  Packet rx{};
  if (!SendReceive(tx, rx)) return 0;
  return rx[kReplyDevice];
}

void zuRPC::LS_SetCurrentDevice(std::uint8_t n) {
  if (!ConnectionVerify(proto::kGroupLightSource)) return;
  Packet tx{kCmdSetCurrentDevice, 0, n, 0};
  (void)Send(tx);
}

bool zuRPC::LT_GetReturnLossMode() { return m_RetLossMode; }

void zuRPC::LT_SetReturnLossMode(bool onOff) {
  if (onOff) {
    // Set only when the instrument really is in the return-loss group now.
    m_RetLossMode = ConnectionVerify(proto::kGroupReturnLoss);
    return;
  }
  (void)ConnectionVerify(proto::kGroupPowerMeter);
  m_RetLossMode = false;
}

double zuRPC::LT_GetReturnLossReading() {
  if (!m_SupportReturnLoss) return 0.0;
  // Enters group 10 whatever the mode flag says, and leaves the flag alone.
  if (!ConnectionVerify(proto::kGroupReturnLoss)) return 0.0;
  Packet tx{kCmdReturnLoss, 0, 0, 0};
  Packet rx{};
  if (!SendReceive(tx, rx)) return 0.0;
  return SpecialSigned2Double(rx[proto::kReplyLevelHi], rx[proto::kReplyLevelLo]);
}

bool zuRPC::LT_SupportReturnLoss() { return m_SupportReturnLoss; }

bool zuRPC::LT_GetAutoTest2WayMode() {
  (void)GetCurrentGroupID();
  return m_2WayAutoTest;
}

}  // namespace ZU_RPC
