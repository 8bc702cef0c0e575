#pragma once
// The few serial-port details that differ between POSIX and Windows; kept free of Asio so that
// installing the headers does not drag Asio along.

#include <cstdint>
#include <string>
#include <system_error>

namespace ZURS232::native {

#ifdef _WIN32
using Handle = void*;  // HANDLE
#else
using Handle = int;
#endif

// The device a port number opens when SetDevicePath has not overridden it; empty when out of range.
std::string defaultDevicePath(std::int32_t port);
// Drops input the driver holds but nobody has read yet.
void flushInput(Handle handle);
// True for errors after which the device will not come back (adapter unplugged, pty hung up).
bool meansDeviceGone(const std::error_code& ec);

}  // namespace ZURS232::native
