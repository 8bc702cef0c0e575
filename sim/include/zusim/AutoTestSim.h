#pragma once
// Auto-test results of the simulated meter, served in the power-meter group (7). Tests change them
// through autoTest(meter) (meter.state<AutoTestState>()).
//
// The results are kept as the instrument keeps them: levels as sign-magnitude hundredths words
// (hundredths()), the one-way source power as a 14-bit fixed word (fixed14()), wavelengths as
// code and code addition. Two-way results are kept per unit (master side, slave side) and per
// wavelength number; which side is this meter follows the master bit 0x08 of settings().status.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "ZUDrvNet/platform/Clock.h"
#include "zusim/Meter.h"

namespace zusim {

// Signed hundredths as the instrument's sign-magnitude word: hundredths(-345) is -3.45.
constexpr std::uint16_t hundredths(int centi) {
  const int m = centi < 0 ? -centi : centi;
  return static_cast<std::uint16_t>(((m / 100) << 8) | (m % 100) | (centi < 0 ? 0x8000 : 0));
}
// The 14-bit fixed word: magnitude in hundredths, bit 14 the sign.
constexpr std::uint16_t fixed14(int centi) {
  const int m = centi < 0 ? -centi : centi;
  return static_cast<std::uint16_t>((m & 0x3FFF) | (centi < 0 ? 0x4000 : 0));
}

inline constexpr std::uint8_t kStatusMasterBit = 0x08;

struct OneWayResult {
  std::uint8_t validity = 4;  // 4: valid
  std::uint8_t codeAdd = 0;
  std::uint8_t code = 142;  // 1310 nm
  std::uint16_t remoteSerial = 6699;
  std::uint16_t sourcePower = fixed14(-350);
  std::uint16_t powerReading = hundredths(-789);
  std::uint16_t reference = hundredths(-342);
};

struct TwoWayInfoResult {
  struct Unit {
    std::uint16_t sourcePower;
    std::uint16_t reference;
    std::uint16_t returnLossOffset;
  };
  std::uint8_t codeAdd = 0;  // above 5: refused by the host
  std::uint8_t code = 142;
  Unit master{};
  Unit slave{};
};

struct TwoWayDataResult {
  struct Unit {
    std::uint16_t powerReading;
    std::uint16_t returnLoss;
  };
  std::uint8_t validity = 4;
  Unit master{};
  Unit slave{};
};

struct AutoTestState {
  OneWayResult oneWay;
  // By wavelength number (byte 2 of the request). A number without a result is answered with an
  // invalid one.
  std::map<std::uint8_t, TwoWayInfoResult> info{
      {1,
       {0,
        142,
        {hundredths(-350), hundredths(-345), hundredths(35)},
        {hundredths(-362), hundredths(-358), hundredths(41)}}},
      {2,
       {0,
        190,
        {hundredths(-410), hundredths(-405), hundredths(28)},
        {hundredths(-421), hundredths(-418), hundredths(33)}}},
  };
  std::map<std::uint8_t, TwoWayDataResult> data{
      {1, {4, {hundredths(-782), hundredths(4530)}, {hundredths(-795), hundredths(4487)}}},
      {2, {4, {hundredths(-736), hundredths(4712)}, {hundredths(-741), hundredths(4695)}}},
  };
  std::uint16_t remoteSerialNumber = 6699;  // request 18

  // Stamped on every data result; a new reading changes it.
  std::uint8_t sequence = 1;
  // Demo: a new reading every this long on the platform clock, counted from the first data
  // request; zero switches the timer off.
  zudrv::platform::Millis newReadingEvery{1000};
  std::optional<zudrv::platform::TimePoint> timerMark;
  // Tests: runs at each data request before the answer is made, e.g. to take a new reading after
  // so many requests.
  std::function<void(Meter&, AutoTestState&)> onDataRequest;

  // Older firmware: acknowledges the information request 21 without answering, answers 19.
  bool legacyInfoRequest = false;
};

inline AutoTestState& autoTest(Meter& m) { return m.state<AutoTestState>(); }
// A test (or the demo timer) takes a new two-way reading: the sequence number moves on.
void newReading(Meter& m);

void installAutoTestCommands(Meter& m);

}  // namespace zusim
