// Light-source group (8): source devices, their wavelengths and the one in use.

#include "zusim/LiveSim.h"

namespace zusim {

namespace {
constexpr std::uint8_t kLightSource = 8;

constexpr std::uint8_t kNumberOfDevices = 6;
constexpr std::uint8_t kDeviceWavelength = 7;
constexpr std::uint8_t kSetCurrentDevice = 12;
constexpr std::uint8_t kGetCurrentDevice = 13;

// Firmware before this version counts devices from 1 in the device-wavelength command.
constexpr int kZeroBasedFrom = 420;

int firmwareVersion(const Settings& s) {
  // Old firmware reports 4.xx with a zero high byte.
  const int hi = (s.firmwareHi == 0 && s.firmwareLo > 0x90) ? 1 : s.firmwareHi;
  return (hi << 8) | s.firmwareLo;
}
}  // namespace

void installLightSourceGroup(Meter& m) {
  m.on(kLightSource, kNumberOfDevices, [](Meter& s, const Payload&) {
    return Answer::reply(0, static_cast<std::uint8_t>(s.state<LiveState>().sourceWavelengths.size()), 0);
  });
  m.on(kLightSource, kDeviceWavelength, [](Meter& s, const Payload& p) {
    const auto& st = s.state<LiveState>();
    const int first = firmwareVersion(s.settings()) < kZeroBasedFrom ? 1 : 0;
    const int index = p[2] - first;
    if (index < 0 || index >= static_cast<int>(st.sourceWavelengths.size())) return wavelengthReply(0);
    return wavelengthReply(st.sourceWavelengths[static_cast<std::size_t>(index)]);
  });
  m.on(kLightSource, kGetCurrentDevice,
       [](Meter& s, const Payload&) { return Answer::reply(0, 0, s.state<LiveState>().currentDevice); });
  // Device 0 switches the sources off; numbers beyond the last device are ignored.
  m.on(kLightSource, kSetCurrentDevice, [](Meter& s, const Payload& p) {
    auto& st = s.state<LiveState>();
    if (p[2] <= st.sourceWavelengths.size()) st.currentDevice = p[2];
    return Answer::acknowledge();
  });
}

}  // namespace zusim
