#pragma once
// Live measurements of the simulated meter: power-meter group (7), light-source group (8) and
// return-loss group (10). Tests change the readings through meter.state<LiveState>().
//
// Hold and tone are status bits (settings().status): hold 0x30, tone present 0x02.

#include <cstdint>
#include <optional>
#include <vector>

#include "zusim/Meter.h"
#include "zusim/Signal.h"

namespace zusim {

struct LiveState {
  // Power meter. wavelengths[i] is wavelengthId i + 1; id 0 asks for the one in use.
  std::vector<std::uint16_t> wavelengths{1310, 1550, 850, 1300};
  std::size_t wavelengthInUse = 0;  // index into wavelengths
  double powerDbm = -12.34;
  // Largest random deviation (dB) added to each power reading; 0 keeps readings exact for tests.
  double powerDrift = 0.0;
  std::uint32_t driftSeed = 1;
  // When set, power readings follow it instead of powerDbm.
  std::optional<Signal> signal;
  double referenceDbm = -10.0;
  bool relativeMode = false;
  std::uint16_t tone = 1270;  // four decimal digits, sent one per nibble

  // Light source. sourceWavelengths[i] is device number i + 1; 0 means no device in use.
  std::vector<std::uint16_t> sourceWavelengths{1310, 1550};
  std::uint8_t currentDevice = 1;

  // Return loss.
  double returnLossDb = 45.67;

  [[nodiscard]] std::uint16_t wavelength() const {
    return wavelengths.empty() ? 0 : wavelengths[wavelengthInUse % wavelengths.size()];
  }
};

inline constexpr std::uint8_t kStatusToneBit = 0x02;
inline constexpr std::uint8_t kStatusHoldBits = 0x30;

// Replies: a level in sign-magnitude hundredths in bytes 1 (high) and 2 (low), magnitude clamped
// to what the bytes carry; a wavelength as code addition in byte 1 and code in byte 2.
Answer levelReply(double value);
Answer wavelengthReply(std::uint16_t nm);

// Wavelength read, set and step (codes 6, 7, 8): the power-meter group and the return-loss group
// both understand them.
void installWavelengthCommands(Meter& m, std::uint8_t group);
void installPowerMeterGroup(Meter& m);
void installLightSourceGroup(Meter& m);
void installReturnLossGroup(Meter& m);
// The three above.
void installLiveGroups(Meter& m);

}  // namespace zusim
