#pragma once
// What the meter takes, for a host to check a value before it asks, and to write one as a person
// does. The link's own limits, with their messages: there is one of each.

#include <string>
#include <string_view>

#include "ZUDrvNet/api/Result.h"

namespace zudrv {

// "1310", "-3.5", "not a number".
std::string format_number(double v);
// A wavelength the meter can be set to: whole nm, 600 up to, not including, 1880.
Status check_wavelength(double nm);
// A level in hundredths, -99.99 to 99.99; `what` and `unit` name it in the message.
Status check_level(double level, std::string_view what, std::string_view unit);

}  // namespace zudrv
