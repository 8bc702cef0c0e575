#include "ZUDrvNet/ports/SerialNative.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace ZURS232::native {

// Port n (1..15) is COMn; port 0, searched last, is COM16. The \\.\ form also reaches COM10 and above.
std::string defaultDevicePath(std::int32_t port) {
  if (port < 0 || port >= kPortCount) return {};
  return "\\\\.\\COM" + std::to_string(port == 0 ? kPortCount : port);
}

void flushInput(Handle handle) { ::PurgeComm(static_cast<HANDLE>(handle), PURGE_RXABORT | PURGE_RXCLEAR); }

bool meansDeviceGone(const std::error_code& ec) {
  if (ec.category() != std::system_category()) return false;
  switch (static_cast<DWORD>(ec.value())) {
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_BAD_COMMAND:
    case ERROR_ACCESS_DENIED:
    case ERROR_GEN_FAILURE:
    case ERROR_INVALID_HANDLE:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BROKEN_PIPE:
    case ERROR_DEVICE_REMOVED:
      return true;
    default:
      return false;
  }
}

}  // namespace ZURS232::native
