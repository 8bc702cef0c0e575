#pragma once
// What the tool asks the operating system about serial devices, and where --simulate serves its
// meter: posix/Device.cpp and windows/Device.cpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Exit.h"

namespace zusim {
class Meter;
}  // namespace zusim

namespace zumeter {

// A device name as users of this system write one, for messages: /dev/ttyUSB0, COM3.
extern const char* const kExampleDevice;
// What --device takes, as help and messages name it: PATH, COMn.
extern const char* const kDeviceWord;

// Whether the device a path names is there; symbolic links followed.
bool deviceExists(const std::string& path);
// The path with symbolic links resolved, so two names of one device compare equal; empty when
// the device is not there.
std::string canonicalDevice(const std::string& path);
// Checks that a device path exists and opens as the library opens it, at `baud`; throws ToolError.
void checkDevice(const std::string& path, std::int32_t baud);
// After a search found nothing: the error for a port that exists but refuses us, which is the
// likelier cause than no meter at all.
std::optional<ToolError> refusedAfterSearch(const std::string& path);

// A program that holds a device open.
struct Holder {
  long pid = 0;
  std::string name;
  [[nodiscard]] std::string text() const { return name + " (pid " + std::to_string(pid) + ")"; }
};
// Other programs that hold `path` open, as far as the system lets this process see; empty when
// none. A program that opened the port before us without a lock takes the meter's answers, and the
// meter then seems silent. The server of a pseudo-terminal (zumeter-sim, socat) holds its own
// device open and is none of these.
std::vector<Holder> otherHolders(const std::string& path);
// "cat (pid 1234), minicom (pid 99)"
std::string holderList(const std::vector<Holder>& holders);

// The built-in simulated meter behind a device path that RS232 opens.
class SimulatedPort {
 public:
  virtual ~SimulatedPort() = default;
  [[nodiscard]] virtual const std::string& devicePath() const = 0;
};
// Throws ToolError(Failure) when the system cannot serve it.
std::unique_ptr<SimulatedPort> serveSimulator(std::shared_ptr<zusim::Meter> meter);

}  // namespace zumeter
