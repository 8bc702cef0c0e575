#include "ZUDrvNet/ports/SerialNative.h"

// Asio first: it brings in Winsock 2, which must come before <windows.h>.
#include <asio/error.hpp>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "ZUDrvNet/ports/windows/SerialLine.h"

namespace ZURS232::native {

namespace {
// Asio reports Windows error codes in a category of its own, not std::system_category().
bool windowsError(const std::error_code& ec) {
  return ec.category() == asio::error::get_system_category() || ec.category() == std::system_category();
}
}  // namespace

// Port n (1..15) is COMn; port 0, searched last, is COM16. The \\.\ form also reaches COM10 and above.
std::string defaultDevicePath(std::int32_t port) {
  if (port < 0 || port >= kPortCount) return {};
  return "\\\\.\\COM" + std::to_string(port == 0 ? kPortCount : port);
}

void setLine(DCB& dcb, std::int32_t baud) {
  dcb.DCBlength = sizeof(DCB);
  dcb.BaudRate = static_cast<DWORD>(baud);
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
}

void flushInput(Handle handle) { ::PurgeComm(static_cast<HANDLE>(handle), PURGE_RXABORT | PURGE_RXCLEAR); }

bool meansDeviceGone(const std::error_code& ec) {
  if (!windowsError(ec)) return false;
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
  if (!windowsError(ec)) return IoResult::Error;
  switch (static_cast<DWORD>(ec.value())) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return IoResult::Missing;
    // COM ports carry no per-user permission; Windows refuses a port that is open elsewhere with
    // access denied.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return IoResult::Busy;
    // It opens but takes no serial settings (a file, NUL, a printer port). Asio's open already
    // reads the settings, so these come from the open too.
    case ERROR_INVALID_HANDLE:
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
      return IoResult::NotADevice;
    case ERROR_INVALID_PARAMETER:
      return opened ? IoResult::NotADevice : IoResult::Error;
    default:
      return IoResult::Error;
  }
}

}  // namespace ZURS232::native
