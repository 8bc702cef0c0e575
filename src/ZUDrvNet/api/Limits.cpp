/*
 * Hands number formatting to the link layer's formatter, which messages share.
 */
#include "ZUDrvNet/api/Limits.h"

#include "ZUDrvNet/link/Limits.h"

namespace zudrv {

std::string format_number(double v) { return ZU_RPC::formatNumber(v); }

}  // namespace zudrv
