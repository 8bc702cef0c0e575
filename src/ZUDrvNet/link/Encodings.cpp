// The three byte encodings. The arithmetic follows the instrument's own order of operations, so
// that rounding at the hundredths matches what its display shows.

#include "ZUDrvNet/link/Encodings.h"

#include <cmath>
#include <cstdio>

#include "ZUDrvNet/link/Limits.h"

namespace ZU_RPC {

namespace {
constexpr std::uint8_t kCodeAddMask = 0x07;
constexpr std::uint8_t kCodeAddMax = 4;  // 5..7: no valid wavelength

constexpr std::uint8_t kSignBit = 0x80;
constexpr std::uint8_t kIntegerMask = 0x7F;

constexpr std::uint16_t kFixMagnitudeMask = 0x3FFF;
constexpr std::uint16_t kFixSignBit = 0x4000;
}  // namespace

double Codebyte2Wavelength(std::uint8_t code, std::uint8_t codeAdd) {
  const std::uint32_t a = codeAdd & kCodeAddMask;
  if (a > kCodeAddMax) return 0.0;
  return static_cast<double>(kWavelengthBase + kWavelengthStep * code + a);
}

std::uint8_t Wavelength2Codebyte(double Lambda) {
  // Written as "not inside" so that NaN falls out as well.
  if (!(Lambda >= kCodableFromNm)) return 0;
  const double steps = (Lambda - static_cast<double>(kWavelengthBase)) / static_cast<double>(kWavelengthStep);
  // Anything from step 256 on is out of range; checking before the conversion also keeps values too
  // large for 32 bits away from it.
  if (!(steps < static_cast<double>(kWavelengthCodes))) return 0;
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(steps));
}

double SpecialSigned2Double(std::uint8_t hiByte, std::uint8_t loByte) {
  const bool negative = (hiByte & kSignBit) != 0;
  double v = static_cast<double>(hiByte & kIntegerMask) + static_cast<double>(loByte) / 100.0;
  if (v > kLevelLimit) v = kLevelLimit;
  return negative ? -v : v;
}

std::uint32_t Double2SpecialSigned(double dbm) {
  if (std::isnan(dbm)) return 0;
  const bool negative = dbm < 0.0;  // -0.0 is not negative
  const double m = negative ? -dbm : dbm;
  // Out of range gives 0 rather than a clamp; infinity lands here too.
  if (m > kLevelLimit) return 0;
  const auto n = static_cast<std::uint32_t>(100.0 * (m + 0.005));
  std::uint32_t integer = n / 100;
  const std::uint32_t hundredths = n % 100;
  if (negative) integer |= kSignBit;
  return hundredths | (integer << 8);
}

double ConvertModFix(std::uint8_t hi, std::uint8_t lo) {
  const auto w = static_cast<std::uint16_t>((hi << 8) | lo);
  const double v = static_cast<double>(w & kFixMagnitudeMask) / 100.0;
  return (w & kFixSignBit) != 0 ? -v : v;
}

}  // namespace ZU_RPC

// ---- limits ----------------------------------------------------------------------------------

namespace ZU_RPC {

std::string formatNumber(double v) {
  if (std::isnan(v)) return "not a number";
  if (std::isinf(v)) return v > 0 ? "infinity" : "minus infinity";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

bool codableWavelength(double nm) { return nm >= kCodableFromNm && nm < kCodableBelowNm; }

zudrv::Status checkWavelength(double nm) {
  if (codableWavelength(nm)) return {};
  return zudrv::fail(zudrv::ErrorKind::OutOfRange, "wavelength " + formatNumber(nm) + " nm: the meter takes " +
                                                       formatNumber(kCodableFromNm) + " to " +
                                                       formatNumber(kCodableBelowNm - 1) + " nm");
}

bool sameWavelength(double nm, double inUse) {
  constexpr double kDeadBandNm = 4;
  return std::fabs(std::trunc(nm - inUse)) <= kDeadBandNm;
}

bool codableLevel(double level) { return std::fabs(level) <= kLevelLimit; }

zudrv::Status checkLevel(double level, std::string_view what, std::string_view unit) {
  if (codableLevel(level)) return {};
  const std::string u(unit);
  return zudrv::fail(zudrv::ErrorKind::OutOfRange, std::string(what) + " " + formatNumber(level) + " " + u +
                                                       ": the meter takes " + formatNumber(-kLevelLimit) + " to " +
                                                       formatNumber(kLevelLimit) + " " + u);
}

}  // namespace ZU_RPC
