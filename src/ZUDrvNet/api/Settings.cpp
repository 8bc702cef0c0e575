// The value checks of the settings, shared by every face.

#include "ZUDrvNet/api/Settings.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string>

#include "ZUDrvNet/link/Limits.h"
#include "ZUDrvNet/link/Try.h"

namespace zudrv {

namespace {

// The shortest text that reads back as `v`: "0.01", "1e-05", "1550.0000001". A double holds most
// decimals only nearly, so its own digits would say little.
std::string shortest(double v) {
  std::array<char, 64> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return ec == std::errc() ? std::string(buf.data(), end) : ZU_RPC::formatNumber(v);
}

// Digits after the point of that text: 0.01 has 2, 1e-05 has 5, 1550 none.
int decimalPlaces(const std::string& text) {
  const auto e = text.find('e');
  const std::string mantissa = text.substr(0, e);
  const auto point = mantissa.find('.');
  int places = point == std::string::npos ? 0 : static_cast<int>(mantissa.size() - point - 1);
  if (e != std::string::npos) {
    const char* from = text.c_str() + e + 1;
    if (*from == '+') ++from;
    int exponent = 0;
    std::from_chars(from, text.c_str() + text.size(), exponent);
    places -= exponent;
  }
  return places > 0 ? places : 0;
}

constexpr int kReferenceDecimals = 2;  // signed hundredths

}  // namespace

Status check_wavelength_setting(double nm) {
  ZUDRV_CHECK(ZU_RPC::checkWavelength(nm));
  if (const std::string text = shortest(nm); decimalPlaces(text) > 0)
    return fail(ErrorKind::OutOfRange, "wavelength " + text + " nm: the meter takes whole nm");
  return {};
}

Status check_reference_setting(double dbm) {
  ZUDRV_CHECK(ZU_RPC::checkLevel(dbm, "reference", "dBm"));
  if (const std::string text = shortest(dbm); decimalPlaces(text) > kReferenceDecimals)
    return fail(ErrorKind::OutOfRange, "reference " + text + " dBm: the meter takes steps of 0.01 dBm");
  return {};
}

}  // namespace zudrv
