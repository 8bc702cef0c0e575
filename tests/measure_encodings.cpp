// The wavelength code, signed-hundredths and 14-bit fixed encodings.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "ZUDrvNet/link/Encodings.h"

namespace {

using namespace ZU_RPC;
// Checks three number encodings as plain functions, without a meter: tables of values go through
// an encoder, are compared with the expected bits and are decoded again. The wavelength code
// counts 5 nm steps up from 600 nm. Signed hundredths hold the sign in bit 15, the whole part in
// the high byte and the hundredths in the low one. The fixed form has its sign in bit 14 above a
// 14-bit count of hundredths.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(MeasureEncodings, WavelengthCodeBothWays) {
  struct Case {
    double nm;
    std::uint8_t code;
    double back;
  };
  // The code is (nm - 600) / 5, truncated: 1383 gives 156.6, so 156, which reads back as 1380.
  // 1879.9 is still 255, while 1880 would be 256 and gives 0. NaN, the infinities and 1e300 have
  // no integer value in C++, so the range has to be tested before a cast.
  const Case cases[] = {
      {850, 50, 850},
      {1300, 140, 1300},
      {1310, 142, 1310},
      {1490, 178, 1490},
      {1550, 190, 1550},
      {1625, 205, 1625},
      {1314.99, 142, 1310},
      {1383, 156, 1380},
      {600, 0, 600},
      {604.99, 0, 600},
      {599.9, 0, 600},
      {1879.9, 255, 1875},
      {1880, 0, 600},
      {-1, 0, 600},
      {kNaN, 0, 600},
      {kInf, 0, 600},
      {-kInf, 0, 600},
      {1e300, 0, 600},
      {4294967296.0 * 5 + 600, 0, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nm);
    EXPECT_EQ(Wavelength2Codebyte(c.nm), c.code);
    EXPECT_EQ(Codebyte2Wavelength(Wavelength2Codebyte(c.nm), 0), c.back);
  }
}

TEST(MeasureEncodings, CodeAdditionUsesOnlyTheLowThreeBits) {
  EXPECT_EQ(Codebyte2Wavelength(156, 0x03), 1383.0);
  EXPECT_EQ(Codebyte2Wavelength(156, 0xF3), 1383.0);
  // The low three bits of 0x0D are 5, and an addition above 4 makes the whole wavelength 0.0.
  EXPECT_EQ(Codebyte2Wavelength(156, 0x0D), 0.0);
  EXPECT_EQ(Codebyte2Wavelength(255, 4), 1879.0);
  EXPECT_EQ(Codebyte2Wavelength(0, 0), 600.0);
  for (unsigned b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const auto low = static_cast<std::uint8_t>(b & 7);
    EXPECT_EQ(Codebyte2Wavelength(200, static_cast<std::uint8_t>(b)), Codebyte2Wavelength(200, low));
    EXPECT_EQ(Codebyte2Wavelength(200, low) == 0.0, low > 4);
  }
}

TEST(MeasureEncodings, SignedHundredthsBothWays) {
  struct Case {
    double value;
    std::uint32_t word;
    double back;
  };
  // 1.005 * 100 falls just under 100.5 in double arithmetic and rounds to 100, while 2.675 * 100
  // comes out as 267.5 and gives 268. 99.994 would round to 99.99 but is refused, so the limit
  // applies before rounding.
  const Case cases[] = {
      {-12.34, 0x8C22, -12.34},
      {12.34, 0x0C22, 12.34},
      {-0.5, 0x8032, -0.5},
      {-3.0, 0x8300, -3.0},
      {5.678, 0x0544, 5.68},
      {0.005, 0x0001, 0.01},
      {0.004, 0x0000, 0.0},
      {99.99, 0x6363, 99.99},
      {-99.99, 0xE363, -99.99},
      {1.005, 0x0100, 1.0},
      {2.675, 0x0244, 2.68},
      // Out of range is 0, never clamped.
      {99.994, 0, 0.0},
      {-100.0, 0, 0.0},
      {-150.0, 0, 0.0},
      {kNaN, 0, 0.0},
      {kInf, 0, 0.0},
      {-kInf, 0, 0.0},
      {-1e300, 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::uint32_t w = Double2SpecialSigned(c.value);
    EXPECT_EQ(w, c.word);
    EXPECT_DOUBLE_EQ(
        SpecialSigned2Double(static_cast<std::uint8_t>((w >> 8) & 0xFF), static_cast<std::uint8_t>(w & 0xFF)), c.back);
  }
}

TEST(MeasureEncodings, SignOfZero) {
  // -0.001 is below zero and keeps its sign although it rounds to zero hundredths; -0.0 does not
  // compare below zero and gets none.
  EXPECT_EQ(Double2SpecialSigned(-0.001), 0x8000U);
  EXPECT_EQ(Double2SpecialSigned(-0.0), 0U);
  const double z = SpecialSigned2Double(0x80, 0x00);
  EXPECT_EQ(z, 0.0);
  EXPECT_TRUE(std::signbit(z));
}

TEST(MeasureEncodings, SignedHundredthsDecoderClampsBytesTheEncoderNeverMakes) {
  // The low byte is not held to 99 by itself: 12 + 2.55 is 14.55. The limit is on the sum, so 99 +
  // 1.00 becomes 99.99.
  EXPECT_DOUBLE_EQ(SpecialSigned2Double(0x0C, 0xFF), 14.55);
  EXPECT_DOUBLE_EQ(SpecialSigned2Double(0x63, 0x64), 99.99);
  EXPECT_DOUBLE_EQ(SpecialSigned2Double(0x7F, 0xFF), 99.99);
  EXPECT_DOUBLE_EQ(SpecialSigned2Double(0xFF, 0xFF), -99.99);
  for (unsigned hi = 0; hi < 256; ++hi)
    for (unsigned lo = 0; lo < 256; lo += 5)
      ASSERT_LE(std::fabs(SpecialSigned2Double(static_cast<std::uint8_t>(hi), static_cast<std::uint8_t>(lo))), 99.99);
}

TEST(MeasureEncodings, FixedValueIgnoresBit15) {
  struct Case {
    std::uint8_t hi, lo;
    double value;
  };
  const Case cases[] = {{0x04, 0xD2, 12.34},  {0x44, 0xD2, -12.34}, {0x84, 0xD2, 12.34},
                        {0xC4, 0xD2, -12.34}, {0x3F, 0xFF, 163.83}, {0x7F, 0xFF, -163.83}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int{c.hi} << ' ' << int{c.lo});
    EXPECT_DOUBLE_EQ(ConvertModFix(c.hi, c.lo), c.value);
  }
}

}  // namespace
