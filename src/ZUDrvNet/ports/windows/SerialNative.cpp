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

IoResult openFailure(const std::error_code& ec, bool opened) {
  if (ec.category() != std::system_category()) return IoResult::Error;
  const auto code = static_cast<DWORD>(ec.value());
  if (opened) {
    // It opened, but takes no serial settings: a file, NUL, a printer port.
    switch (code) {
      case ERROR_INVALID_FUNCTION:
      case ERROR_INVALID_HANDLE:
      case ERROR_INVALID_PARAMETER:
      case ERROR_NOT_SUPPORTED:
        return IoResult::NotADevice;
      default:
        return IoResult::Error;
    }
  }
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return IoResult::Missing;
    // COM ports carry no per-user permission; Windows refuses a port that is open elsewhere with
    // access denied.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return IoResult::Busy;
    default:
      return IoResult::Error;
  }
}

}  // namespace ZURS232::native
