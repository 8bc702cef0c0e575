#pragma once
// Results of the zudrv layer; defined with the link, which returns them.
#include "ZUDrvNet/link/Result.h"
