// Power-meter group (7): wavelengths, power reading, reference, relative mode, hold and tone.

#include <algorithm>
#include <cmath>

#include "zusim/LiveSim.h"

namespace zusim {

namespace {
// Group number the handlers below are registered under; the codes that follow tell its commands
// apart.
constexpr std::uint8_t kPowerMeter = 7;

constexpr std::uint8_t kSetHold = 4;
constexpr std::uint8_t kNumberOfWavelengths = 5;
constexpr std::uint8_t kSetWavelength = 6;
constexpr std::uint8_t kGetWavelength = 7;
constexpr std::uint8_t kStepWavelength = 8;
constexpr std::uint8_t kSetRelMode = 9;
constexpr std::uint8_t kGetRelMode = 10;
constexpr std::uint8_t kSetReference = 11;
constexpr std::uint8_t kGetReference = 12;
constexpr std::uint8_t kGetTone = 15;
constexpr std::uint8_t kGetPower = 16;

constexpr int kBaseNm = 600;
constexpr int kStepNm = 5;
constexpr std::uint8_t kNoWavelength = 5;  // code addition meaning "none"

// Integer division drops the remainder, so neighbours share a code: 1310 and 1313 both give (710
// or 713) / 5 = 142. The subtraction is done in int, so a value below the base goes negative and
// does not wrap.
int codeOf(std::uint16_t nm) { return (nm - kBaseNm) / kStepNm; }

// Inverse of levelReply. Bit 7 of the first byte is the sign, its other seven bits are the whole
// part and the second byte holds hundredths: 0x8C, 34 gives -(12 + 0.34) = -12.34.
double decodeLevel(std::uint8_t hi, std::uint8_t lo) {
  const double v = (hi & 0x7F) + lo / 100.0;
  return (hi & 0x80) != 0 ? -v : v;
}

// Two decimal digits, one per nibble.
std::uint8_t digitPair(unsigned v) { return static_cast<std::uint8_t>(((v / 10 % 10) << 4) | (v % 10)); }

// A small deterministic wobble so a demo shows a live reading.
double drift(LiveState& s) {
  if (s.powerDrift <= 0.0) return 0.0;
  // One step of a linear congruential generator, stored back so the next reading differs. The low
  // 8 bits are dropped below because they repeat soonest in such a generator.
  s.driftSeed = s.driftSeed * 1664525U + 1013904223U;
  const double unit = static_cast<double>(s.driftSeed >> 8) / static_cast<double>(1U << 24);  // 0..1
  // Stretches 0..1 to -powerDrift..+powerDrift: 0.25 with a powerDrift of 0.2 gives -0.1.
  return (2.0 * unit - 1.0) * s.powerDrift;
}
}  // namespace

// Encodes a level for the power, reference and return-loss replies as a sign bit, whole units and
// hundredths.
Answer levelReply(double value) {
  // Rounding comes before the split, so 9.999 becomes 1000 and is sent as 10 and 0, not as 9 and
  // 100. The cap of 12799 keeps the whole part within seven bits, leaving bit 7 free for the sign.
  const long hundredths = std::min(std::lround(std::fabs(value) * 100.0), 127L * 100 + 99);
  auto hi = static_cast<std::uint8_t>(hundredths / 100);
  const auto lo = static_cast<std::uint8_t>(hundredths % 100);
  // A small negative value such as -0.004 rounds to zero and is sent without the sign.
  if (value < 0.0 && hundredths != 0) hi |= 0x80;
  return Answer::reply(0, hi, lo);
}

// Sends a wavelength as a 5 nm code plus an addition of 0 to 4: 1312 gives code 142 and addition
// 2, since 600 + 142 * 5 + 2 = 1312.
Answer wavelengthReply(std::uint16_t nm) {
  if (nm < kBaseNm) return Answer::reply(0, kNoWavelength, 0);
  const int code = std::min(codeOf(nm), 255);
  // With the code capped at 255, the addition passes 4 from 1880 nm up (1280 - 1275 = 5), and the
  // reply then says "none". 1879 is the highest wavelength that fits.
  const int add = nm - kBaseNm - code * kStepNm;
  if (add > 4) return Answer::reply(0, kNoWavelength, 0);
  return Answer::reply(0, static_cast<std::uint8_t>(add), static_cast<std::uint8_t>(code));
}

// The power-meter and return-loss groups both register these. The handlers work on one LiveState,
// so a wavelength selected through one group is also the one in use for the other.
void installWavelengthCommands(Meter& m, std::uint8_t group) {
  m.on(group, kGetWavelength, [](Meter& s, const Payload& p) {
    const auto& st = s.state<LiveState>();
    const std::size_t id = p[2];
    // Id 0 asks for the wavelength in use; listed ones count from 1, hence the id - 1 below.
    if (id == 0) return wavelengthReply(st.wavelength());
    if (id > st.wavelengths.size()) return Answer::reply(0, kNoWavelength, 0);
    return wavelengthReply(st.wavelengths[id - 1]);
  });
  // Selects the listed wavelength the code stands for; an unknown code changes nothing.
  m.on(group, kSetWavelength, [](Meter& s, const Payload& p) {
    auto& st = s.state<LiveState>();
    for (std::size_t i = 0; i < st.wavelengths.size(); ++i)
      if (codeOf(st.wavelengths[i]) == p[2]) st.wavelengthInUse = i;
    return Answer::acknowledge();
  });
  m.on(group, kStepWavelength, [](Meter& s, const Payload& p) {
    auto& st = s.state<LiveState>();
    const std::size_t n = st.wavelengths.size();
    // Stepping back adds n - 1 because the unsigned index cannot go below zero: with n = 3, index
    // 0 goes to (0 + 2) % 3 = 2. The inner remainder first brings a stale index back into range,
    // and the test for n avoids a division by zero.
    if (n != 0) st.wavelengthInUse = (st.wavelengthInUse % n + (p[2] != 0 ? 1 : n - 1)) % n;
    return Answer::acknowledge();
  });
}

void installPowerMeterGroup(Meter& m) {
  installWavelengthCommands(m, kPowerMeter);
  m.on(kPowerMeter, kNumberOfWavelengths, [](Meter& s, const Payload&) {
    return Answer::reply(0, 0, static_cast<std::uint8_t>(s.state<LiveState>().wavelengths.size()));
  });
  m.on(kPowerMeter, kGetPower, [](Meter& s, const Payload&) {
    auto& st = s.state<LiveState>();
    // A signal model, once set, replaces powerDbm and the drift wobble altogether.
    if (st.signal) return levelReply(st.signal->sample(zudrv::platform::now()));
    return levelReply(st.powerDbm + drift(st));
  });
  m.on(kPowerMeter, kGetReference,
       [](Meter& s, const Payload&) { return levelReply(s.state<LiveState>().referenceDbm); });
  m.on(kPowerMeter, kSetReference, [](Meter& s, const Payload& p) {
    s.state<LiveState>().referenceDbm = decodeLevel(p[1], p[2]);
    return Answer::acknowledge();
  });
  m.on(kPowerMeter, kGetRelMode,
       [](Meter& s, const Payload&) { return Answer::reply(0, 0, s.state<LiveState>().relativeMode ? 1 : 0); });
  m.on(kPowerMeter, kSetRelMode, [](Meter& s, const Payload& p) {
    s.state<LiveState>().relativeMode = p[2] != 0;
    return Answer::acknowledge();
  });
  m.on(kPowerMeter, kSetHold, [](Meter& s, const Payload& p) {
    auto& status = s.settings().status;
    // Only the hold bits change; the rest of the status byte is kept.
    status = static_cast<std::uint8_t>(p[2] != 0 ? status | kStatusHoldBits : status & ~kStatusHoldBits);
    return Answer::acknowledge();
  });
  m.on(kPowerMeter, kGetTone, [](Meter& s, const Payload&) {
    const unsigned tone = s.state<LiveState>().tone;
    // Four decimal digits, two to a byte: 270 is sent as 0x02, 0x70.
    return Answer::reply(0, digitPair(tone / 100), digitPair(tone % 100));
  });
}

void installLiveGroups(Meter& m) {
  installPowerMeterGroup(m);
  installLightSourceGroup(m);
  installReturnLossGroup(m);
}

}  // namespace zusim
