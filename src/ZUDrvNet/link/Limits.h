#pragma once
// What the instrument can take, each limit with its message in one place.

#include <string>
#include <string_view>

#include "ZUDrvNet/link/Result.h"

namespace ZU_RPC {

// A number as a person writes it: "1310", "-3.5", "not a number".
std::string formatNumber(double v);

// A wavelength a code byte can carry: 600 nm up to, not including, 1880 nm.
bool codableWavelength(double nm);
zudrv::Status checkWavelength(double nm);
// Whether a wavelength is the one in use already: a change this small (whole nm, truncated) is
// not sent.
bool sameWavelength(double nm, double inUse);

// A level in signed hundredths: -99.99 to 99.99.
bool codableLevel(double level);
zudrv::Status checkLevel(double level, std::string_view what, std::string_view unit);

}  // namespace ZU_RPC
