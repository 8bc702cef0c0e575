#pragma once
// The one check of a setting's value, for every face that takes one (zudrv::Meter, Python, zumeter
// set, serve, SCPI): a value the meter cannot hold exactly is refused, never rounded. The decision
// is that of the number as written in its shortest form, so 1550.0000001 nm and 1e-5 dBm read as
// they would typed on zumeter's command line (as 1550.0000001 and 0.00001).

#include "ZUDrvNet/api/Result.h"

namespace zudrv {

// A wavelength the meter can be set to: whole nanometres that its code byte carries (600 to 1879).
// OutOfRange with a message that names the value, otherwise nothing.
Status check_wavelength_setting(double nm);
// A reference level the meter can hold: -99.99 to 99.99 dBm in steps of 0.01 dBm.
Status check_reference_setting(double dbm);

}  // namespace zudrv
