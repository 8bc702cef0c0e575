#pragma once
// Opens a serial device as a transport; one implementation per platform (posix/, windows/).

#include <cstdint>
#include <memory>
#include <string>

#include "ZUDrvNet/ports/Transport.h"

namespace ZURS232::native {

// Opens `path` raw 8N1 at `baud`, no flow control, for this process alone; nullptr, with `why`
// telling busy, not a serial device, missing, no permission or another error, when it cannot.
std::unique_ptr<Transport> openSerialDevice(const std::string& path, std::int32_t baud, IoResult& why);

}  // namespace ZURS232::native
