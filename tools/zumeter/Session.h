#pragma once
// One run of zumeter: where to look for the meter (a device, a port, USB-HID, the built-in
// simulator), the trace, and the meter object itself with its link-lost watch.

#include <ZUDrvNet/Meter.h>
#include <ZUDrvNet/ZUDrvNet.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Device.h"
#include "Output.h"

namespace zusim {
class Meter;
}  // namespace zusim

namespace zumeter {

struct Options {
  bool simulate = false;
  std::string device;  // a device path, or usb:VID:PID[:SERIAL]
  int port = -1;       // a serial port number, 0 to 15
  std::string hid;     // VID:PID of a USB-HID meter
  bool trace = false;
  bool verbose = false;  // trace plus every packet as hex
  Format format = Format::Table;
  int simulateUnplugAfter = -1;  // test aid: the simulator goes silent after this many readings
  std::string simulateMute;      // test aid: GROUP:CODE the simulator acknowledges and never answers
  std::string recordFile;        // capture every serial call into this file
  std::string replayFile;        // serve the serial ports from this capture
};

class Session {
 public:
  // Sets up trace, device mapping and simulator; throws ToolError for a device that is missing or
  // cannot be opened and for a bad --hid or usb: selector.
  explicit Session(Options options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Finds the meter where the options say; throws ToolError (no meter, device access).
  void connect();
  // Unlinks, then throws ToolError(ReplayMismatch) when a --replay run did something the capture
  // does not hold.
  void checkReplay();
  zudrv::Meter& meter() { return *meter_; }
  [[nodiscard]] const Options& options() const { return options_; }
  [[nodiscard]] std::int16_t port() const { return port_; }
  // Where the meter was found, for people: "serial port 1 (/dev/pts/4)" or "USB-HID 1234:5678".
  [[nodiscard]] std::string where() const;
  [[nodiscard]] std::string devicePath() const;
  // The built-in simulated meter, when --simulate is on.
  zusim::Meter* simulated();

 private:
  void mapOnlyPort(int port);
  void tapPackets();

  Options options_;
  std::shared_ptr<zusim::Meter> sim_;
  std::unique_ptr<SimulatedPort> server_;
  std::optional<zudrv::Meter> meter_;
  bool replayChecked_ = false;
  int chosenPort_ = -1;  // the one port searched, or -1 for the whole search
  std::uint16_t hidVendor_ = 0;
  std::uint16_t hidProduct_ = 0;
  std::int16_t port_ = 0;
};

// The tool's failure for a failed result of the library; `during` names the work ("while reading
// the power"). The exit status follows the error's kind (docs/zumeter.md).
ToolError toolError(const zudrv::Error& e, const std::string& during);

// Reads "VID:PID" (hexadecimal); throws ToolError(BadArguments).
void parseUsbIds(const std::string& text, std::uint16_t& vendor, std::uint16_t& product);
// Checks that tcp://HOST:PORT or rfc2217://HOST:PORT is well formed; throws ToolError(BadArguments).
void checkNetworkPath(const std::string& path);

}  // namespace zumeter
