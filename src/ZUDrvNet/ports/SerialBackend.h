#pragma once
// Kept for code that names the transport interface by its older name.

#include "ZUDrvNet/ports/Transport.h"
