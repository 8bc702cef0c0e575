#pragma once
// The instrument's three byte encodings of wavelengths and levels. Stateless, never fail: an input
// outside what an encoding can carry gives that function's fixed out-of-range result.
//
// Wavelength code:   nm = 600 + 5 * code + (codeAdd & 7); an addition of 5..7 means "no wavelength".
// Signed hundredths: hi bit 7 sign, hi bits 0..6 integer part, lo hundredths; magnitude <= 99.99.
// 14-bit fixed:      word = hi << 8 | lo; bits 0..13 hundredths, bit 14 sign, bit 15 not part of it.

#include <cstdint>

namespace ZU_RPC {

inline constexpr std::uint32_t kWavelengthBase = 600;  // nm of code 0
inline constexpr std::uint32_t kWavelengthStep = 5;    // nm per code
inline constexpr std::uint32_t kWavelengthCodes = 256;
// The wavelengths a code byte can carry: 600 nm up to, not including, 1880 nm.
inline constexpr double kCodableFromNm = kWavelengthBase;
inline constexpr double kCodableBelowNm = kWavelengthBase + kWavelengthStep * kWavelengthCodes;
// Levels in signed hundredths carry a magnitude up to 99.99.
inline constexpr double kLevelLimit = 99.99;

// Wavelength in nm, or 0.0 when the low three bits of `codeAdd` are above 4. The upper five bits
// of `codeAdd` are ignored, so a byte carrying other flags may be passed as it is.
double Codebyte2Wavelength(std::uint8_t code, std::uint8_t codeAdd);

// Code of the 5 nm step at or below `Lambda`; 0 (also the code of 600 nm) below 600 nm, from
// 1880 nm on, and for NaN.
std::uint8_t Wavelength2Codebyte(double Lambda);

// Level in dBm or dB, clamped to -99.99..99.99.
double SpecialSigned2Double(std::uint8_t hiByte, std::uint8_t loByte);

// Signed hundredths as a word: high byte in bits 8..15, low byte in bits 0..7. Rounds to the
// nearest hundredth; 0 for a magnitude above 99.99 (not clamped) and for NaN.
std::uint32_t Double2SpecialSigned(double dbm);

// Level of a 14-bit fixed value, -163.83..163.83; bit 15 (a separate flag in stored records) ignored.
double ConvertModFix(std::uint8_t hi, std::uint8_t lo);

}  // namespace ZU_RPC
