#pragma once
// ZUDrvNet's result-typed layer: zudrv::Meter, its values and results. Usable beside the described
// classes of <ZUDrvNet/ZUDrvNet.h> in one program.

#include "ZUDrvNet/api/Limits.h"
#include "ZUDrvNet/api/Meter.h"
#include "ZUDrvNet/api/Result.h"
#include "ZUDrvNet/api/Settings.h"
#include "ZUDrvNet/api/Statistics.h"
#include "ZUDrvNet/api/Values.h"
