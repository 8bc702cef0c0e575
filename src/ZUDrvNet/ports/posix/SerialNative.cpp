#include "ZUDrvNet/ports/SerialNative.h"

#include <termios.h>

#include <array>
#include <cerrno>

namespace ZURS232::native {

namespace {
// Port number -> device. The library searches ports 1..15 and then 0, so USB adapters come first:
//   0      /dev/ttyS3
//   1..8   /dev/ttyUSB0 .. /dev/ttyUSB7   (FTDI, CP210x, PL2303 adapters)
//   9..12  /dev/ttyACM0 .. /dev/ttyACM3   (CDC-ACM adapters)
//   13..15 /dev/ttyS0 .. /dev/ttyS2       (built-in ports)
constexpr std::array<const char*, 16> kDefaultPaths = {
    "/dev/ttyS3",   "/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB3", "/dev/ttyUSB4",
    "/dev/ttyUSB5", "/dev/ttyUSB6", "/dev/ttyUSB7", "/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyACM2",
    "/dev/ttyACM3", "/dev/ttyS0",   "/dev/ttyS1",   "/dev/ttyS2",
};
}  // namespace

std::string defaultDevicePath(std::int32_t port) {
  if (port < 0 || port >= static_cast<std::int32_t>(kDefaultPaths.size())) return {};
  return kDefaultPaths[static_cast<std::size_t>(port)];
}

void flushInput(Handle handle) { ::tcflush(handle, TCIFLUSH); }

bool meansDeviceGone(const std::error_code& ec) {
  if (ec.category() != std::system_category() && ec.category() != std::generic_category()) return false;
  switch (ec.value()) {
    case EIO:
    case ENXIO:
    case ENODEV:
    case EBADF:
    case EPIPE:
    case ENOENT:
      return true;
    default:
      return false;
  }
}

}  // namespace ZURS232::native
