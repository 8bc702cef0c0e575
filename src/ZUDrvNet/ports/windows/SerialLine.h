#pragma once
// The line a COM port is set to on open; apart from the open so that a test can check the settings
// without a port.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>

namespace ZURS232::native {

// Raw 8N1 at `baud`, no flow control, DTR and RTS raised as a POSIX open raises them: a cable or
// meter powered or gated by them answers on both platforms. Other fields of `dcb` stay as they are.
void setLine(DCB& dcb, std::int32_t baud);

}  // namespace ZURS232::native
