#include "ZUDrvNet/api/Limits.h"

#include "ZUDrvNet/link/Limits.h"

namespace zudrv {

std::string format_number(double v) { return ZU_RPC::formatNumber(v); }

Status check_wavelength(double nm) { return ZU_RPC::checkWavelength(nm); }

Status check_level(double level, std::string_view what, std::string_view unit) {
  return ZU_RPC::checkLevel(level, what, unit);
}

}  // namespace zudrv
