#pragma once
// The one interface for everything that carries bytes to and from the meter: a serial device, the
// USB-HID bridge, the in-process simulator, a capture wrapped around any of them. The port fronts
// (RS232, HID) own one; nothing above them knows which.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace ZURS232 {

// Serial port numbers 0 to 15 each name a device (RS232::SetDevicePath).
inline constexpr std::int32_t kPortCount = 16;
// The wait time a port starts with, before its first SetWaitTime.
inline constexpr std::int32_t kInitialWaitTimeMs = 1500;

// Why an open, read or write did not complete; the public calls report only true or false, the
// trace and LastError() say more.
enum class IoResult {
  Ok,
  Timeout,
  Error,
  Disconnected,
  Busy,          // another program holds the device
  NotADevice,    // the path names something that is not a serial device
  Missing,       // nothing at that path
  AccessDenied,  // no permission to open it
};

// A few words for traces and messages: "time-out", "busy", ...
const char* describe(IoResult r);

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends every byte or fails.
  virtual IoResult write(std::span<const std::uint8_t> bytes) = 0;
  // Fills the whole buffer, or fails once `wait` has passed without it filling.
  virtual IoResult read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) = 0;
  // Drops whatever was received and not yet read.
  virtual void purge() = 0;
  virtual void close() = 0;
  // The next read will be followed at once by reads of `bytes` more: the rest of a reply or of a
  // train. A transport may collect them in the same wake-up; what each read returns, and when it
  // gives up, stay the same.
  virtual void expect(std::size_t bytes) { (void)bytes; }
};

// Opens `path` at `baud`; nullptr when it cannot.
using SerialOpener = std::function<std::unique_ptr<Transport>(const std::string& path, std::int32_t baud)>;

}  // namespace ZURS232
