#pragma once
// A number as the library writes it in its messages, for a host to write one the same way. The
// checks of a setting's value are in Settings.h.

#include <string>

namespace zudrv {

// "1310", "-3.5", "not a number".
std::string format_number(double v);

}  // namespace zudrv
