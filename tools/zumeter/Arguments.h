#pragma once
// Reading the values people type on zumeter's command line: numbers in plain decimal notation
// (no hexadecimal, exponents, inf or nan), switches in their usual spellings, and the checks that
// make a number option's message read like a sentence.

#include <optional>
#include <string>

#include "CliFwd.h"

namespace zumeter {

// A number in plain decimal notation ("-5.55", "+3", ".5"); nothing else.
std::optional<double> parseDecimal(const std::string& text);
// `v` in the shortest plain decimal notation that parseDecimal reads back as `v`: 1e-5 is
// "0.00001", so a number given in another notation (JSON) is judged as if typed.
std::string decimalText(double v);
// on/off, true/false, yes/no, 1/0 in any case.
std::optional<bool> parseSwitch(const std::string& text);
// Compares ignoring ASCII case.
bool sameWord(const std::string& a, const std::string& b);

// Option checks: "'abc' is not a number", "-1 is not a whole number from 0 up".
CLI::Validator wholeNumber(long long lowest, std::optional<long long> highest = std::nullopt);
CLI::Validator numberFrom(double lowest, double highest, const std::string& unit);

// What `zumeter set` may send. The rule for every setting: a value the meter cannot hold exactly
// is refused (ToolError ValueRejected) before anything is sent, never rounded. Wavelengths and
// references are judged by the check every face shares (zudrv::check_wavelength_setting,
// zudrv::check_reference_setting), its words included.

struct SetValue {
  int step = 0;       // wavelength up (1) or down (-1)
  double number = 0;  // wavelength in nm, reference in dBm, light-source device
  bool on = false;    // relative, hold, return-loss
};
// Reads the value of `set QUANTITY VALUE`; throws ToolError (BadArguments, ValueRejected).
SetValue checkSetValue(const std::string& quantity, const std::string& value);

}  // namespace zumeter
