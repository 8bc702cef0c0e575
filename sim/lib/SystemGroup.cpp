// System group (6): instrument type, capabilities, serial number, firmware version.

#include "zusim/Meter.h"

namespace zusim {

namespace {
constexpr std::uint8_t kSystem = 6;
}

// The handlers read the settings when a request comes in, so a setting changed later shows in the
// next reply.
void installSystemGroup(Meter& m) {
  m.on(kSystem, 6, [](Meter& s, const Payload&) { return Answer::reply(0, 0, s.settings().instrumentType); });
  m.on(kSystem, 5,
       [](Meter& s, const Payload&) { return Answer::reply(0, s.settings().capability1, s.settings().capability2); });
  m.on(kSystem, 10, [](Meter& s, const Payload&) {
    const auto sn = s.settings().serialNumber;
    // High byte first: serial number 1000 is sent as 3, 232.
    return Answer::reply(0, static_cast<std::uint8_t>(sn >> 8), static_cast<std::uint8_t>(sn & 0xFF));
  });
  m.on(kSystem, 12,
       [](Meter& s, const Payload&) { return Answer::reply(0, s.settings().firmwareHi, s.settings().firmwareLo); });
}

}  // namespace zusim
