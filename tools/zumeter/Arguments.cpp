/*
 * Turns words typed on the command line into checked values, and refuses bad ones with a message
 * that quotes them. Number parsing runs in two stages, a scan of the characters and then the
 * conversion, and both the option validators and the `set` check go through it. The validators
 * report a problem by returning text, while the `set` check throws. Nothing here keeps state
 * between calls.
 */
#include "Arguments.h"

#include <ZUDrvNet/Meter.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "Exit.h"

namespace zumeter {

namespace {

// std::from_chars would also take "inf", "nan" and exponents; the digits are checked by hand first.
bool plainDecimal(const std::string& text) {
  // Skips at most one leading sign, so "+-3" fails at its second character.
  std::size_t i = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
  bool digits = false;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  // Without a digit there is no number: "", "-" and "." all get through the loop and are refused
  // here.
  return digits;
}

std::string shortNumber(double v) { return zudrv::format_number(v); }

}  // namespace

std::optional<double> parseDecimal(const std::string& text) {
  if (!plainDecimal(text)) return std::nullopt;
  // Reading text[0] is in bounds because plainDecimal has already refused the empty string.
  const char* first = text.c_str() + (text[0] == '+' ? 1 : 0);
  char* end = nullptr;
  const double v = std::strtod(first, &end);
  // Well-formed digits can still fail: a 1 followed by 400 zeros overflows to infinity. The end
  // check refuses text that strtod read only in part, as it would "1.5" under a locale whose
  // decimal separator is a comma.
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string decimalText(double v) {
  if (!std::isfinite(v)) return zudrv::format_number(v);
  // Fixed notation of a double that large runs to a few hundred digits at most.
  std::array<char, 400> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf.data(), end) : zudrv::format_number(v);
}

bool sameWord(const std::string& a, const std::string& b) {
  // The sizes must be compared first, since std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, which a plain char above 127
           // may be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<bool> parseSwitch(const std::string& text) {
  for (const char* on : {"on", "true", "yes", "1"})
    if (sameWord(text, on)) return true;
  for (const char* off : {"off", "false", "no", "0"})
    if (sameWord(text, off)) return false;
  // Neither list matched; an empty optional keeps this apart from a valid "off".
  return std::nullopt;
}

CLI::Validator wholeNumber(long long lowest, std::optional<long long> highest) {
  const std::string range = highest ? "from " + std::to_string(lowest) + " to " + std::to_string(*highest)
                                    : "from " + std::to_string(lowest) + " up";
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        const auto v = parseDecimal(text);
        if (!v) return "'" + text + "' is not a number";
        // Judged by value, not spelling: "5.0" passes as whole, "5.5" does not. Both limits are
        // themselves allowed.
        if (*v != std::floor(*v) || *v < static_cast<double>(lowest) || (highest && *v > static_cast<double>(*highest)))
          return text + " is not a whole number " + range;
        return {};
      },
      "");
}

CLI::Validator numberFrom(double lowest, double highest, const std::string& unit) {
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        const auto v = parseDecimal(text);
        if (!v) return "'" + text + "' is not a number";
        if (*v < lowest || *v > highest)
          return text + " is out of range; give " + shortNumber(lowest) + " to " + shortNumber(highest) + " " + unit;
        return {};
      },
      "");
}

SetValue checkSetValue(const std::string& quantity, const std::string& value) {
  SetValue v;
  auto number = [&](const std::string& what) {
    const auto n = parseDecimal(value);
    if (!n) throw fail::badArguments("'" + value + "' is not a number for " + what, "see 'zumeter set --help'");
    return *n;
  };
  if (quantity == "wavelength") {
    if (sameWord(value, "up") || sameWord(value, "down")) {
      // A step leaves number at 0, and a typed wavelength leaves step at 0, so a nonzero step
      // marks the relative form.
      v.step = sameWord(value, "up") ? 1 : -1;
      return v;
    }
    v.number = number("the wavelength");
    // The check every face shares; the number typed is judged as the library judges a number sent.
    if (const auto ok = zudrv::check_wavelength_setting(v.number); !ok)
      throw fail::valueRejected(ok.error().message(), "give a whole number of nm, or up or down");
  } else if (quantity == "reference") {
    v.number = number("the reference");
    if (const auto ok = zudrv::check_reference_setting(v.number); !ok)
      throw fail::valueRejected(ok.error().message(), "give one from -99.99 to 99.99 with at most two decimals");
  } else if (quantity == "source") {
    v.number = number("the light-source device");
    // "2.0" passes as device 2; "1.5" and "0" are refused.
    if (v.number != std::floor(v.number) || v.number < 1)
      throw fail::valueRejected("the meter has no light-source device " + zudrv::format_number(v.number),
                                "give a whole device number from 1 up");
  } else {
    // Every quantity not named above lands here and is read as a switch, without its name being
    // checked.
    const auto on = parseSwitch(value);
    if (!on) throw fail::badArguments("set " + quantity + " takes on or off, not '" + value + "'", "");
    v.on = *on;
  }
  return v;
}

}  // namespace zumeter
