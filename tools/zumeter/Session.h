#pragma once
// One run of zumeter: where to look for the meter (a device, a port, USB-HID, the built-in
// simulator), the trace, and the meter object itself with its link-lost watch.

#include <ZUDrvNet/Meter.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Device.h"
#include "Output.h"

namespace zusim {
class Meter;
}  // namespace zusim

namespace zumeter {

class TerminalKeeper;

struct Options {
  bool simulate = false;
  std::vector<std::string> devices;  // device paths, or usb:VID:PID[:SERIAL]; one meter each
  // From a configuration file, beside `devices`: each meter's name, and the serial number it must have.
  std::vector<std::string> names;
  std::vector<std::optional<std::uint32_t>> expectedSerials;
  int port = -1;    // a serial port number, 0 to 15
  std::string hid;  // VID:PID of a USB-HID meter
  bool trace = false;
  bool verbose = false;  // trace plus every packet as hex
  Format format = Format::Table;
  int simulateUnplugAfter = -1;  // test aid: the simulator goes silent after this many readings
  std::string simulateMute;      // test aid: GROUP:CODE the simulator acknowledges and never answers
  int simulateGarbleAfter = -1;  // test aid: after this many cells of memory every reply is garbled
  std::string simulateSignal;    // --signal: the simulator's readings follow this model
  std::string recordFile;        // capture every serial call into this file
  std::string replayFile;        // serve the serial ports from this capture
  // doctor: a named device that is missing or refuses us is told by the search, after the checks.
  bool deferDeviceChecks = false;
};

// A meter on one named place, as the commands show it beside its values.
struct MeterLabel {
  std::optional<std::uint32_t> serialNumber;
  std::string device;
  std::string name;  // from a configuration file, else empty
  [[nodiscard]] json toJson() const;
  [[nodiscard]] std::string text() const;  // "4660 /dev/pts/3", "bench-a 4660 /dev/pts/3"
};

class Session {
 public:
  // Sets up trace, device mapping and simulator; throws ToolError for a device that is missing or
  // cannot be opened and for a bad --hid or usb: selector.
  explicit Session(Options options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Finds every meter where the options say; throws ToolError (no meter, device access) for the
  // first that is not there.
  void connect();
  // Meter i alone, as connect() finds each; a meter whose serial number is not the one the
  // configuration expects is no meter there (NoMeter). Throws ToolError as connect does.
  void connect(std::size_t i);
  // Whether meter i is linked (after connect or relink succeeded).
  [[nodiscard]] bool linked(std::size_t i) const { return slots_[i].meter.has_value(); }
  // Meter i again after its link was lost: the old meter object goes, the same port is searched;
  // throws ToolError as connect does. No other thread may be using meter(i).
  void relink(std::size_t i);
  // find --all: every meter that answers where the options say (the whole search, or the named
  // devices), each a meter of the session; throws ToolError(NoMeter) as connect does when none does.
  void connectAll();
  // Unlinks, then throws ToolError(ReplayMismatch) when a --replay run did something the capture
  // does not hold.
  void checkReplay();
  // checkReplay, then throws ToolError(Failure) when the --record capture could not be written.
  void finish();
  // One meter for each --device, else one.
  [[nodiscard]] std::size_t meterCount() const { return slots_.size(); }
  zudrv::Meter& meter(std::size_t i = 0) { return *slots_[i].meter; }
  [[nodiscard]] const Options& options() const { return options_; }
  [[nodiscard]] std::int16_t port(std::size_t i = 0) const { return slots_[i].port; }
  // Where the meter was found, for people: "serial port 1 (/dev/pts/4)" or "USB-HID 1234:5678".
  [[nodiscard]] std::string where(std::size_t i = 0) const;
  [[nodiscard]] std::string devicePath(std::size_t i = 0) const;
  // The devices --device, --port or --simulate name; empty for the whole search.
  [[nodiscard]] std::vector<std::string> namedDevices() const;
  // The port numbers of those devices; empty for the whole search.
  [[nodiscard]] std::vector<int> namedPorts() const;
  // Serial number (read once found, with several meters) and device.
  [[nodiscard]] MeterLabel label(std::size_t i) const;
  // A failed exchange on a device that another program holds open too: that program is the
  // likelier cause, and the error names it (exit 5). Other errors pass as they are.
  [[nodiscard]] ToolError explain(const ToolError& e, std::size_t i = 0) const;
  // The built-in simulated meter, when --simulate is on.
  zusim::Meter* simulated();

 private:
  struct Slot {
    explicit Slot(int chosen = -1) : chosenPort(chosen) {}
    int chosenPort = -1;  // the one port searched, or -1 for the whole search
    std::int16_t port = 0;
    std::optional<zudrv::Meter> meter;
    std::optional<std::uint32_t> serialNumber;
    std::optional<ToolError> deviceProblem;  // deferred for doctor
  };
  // The library's trace to stderr when asked; `watchNet` also keeps the network ports' last line.
  void useTrace(bool watchNet = false) const;
  void mapOnlyPorts();
  void tapPackets();
  void startRecording();
  void connect(Slot& slot);

  Options options_;
  std::shared_ptr<zusim::Meter> sim_;
  std::unique_ptr<SimulatedPort> server_;
  std::vector<Slot> slots_;
  bool recording_ = false;  // --record: the capture is on until the session ends
  std::unique_ptr<TerminalKeeper> terminals_;
  bool replayChecked_ = false;
  std::uint16_t hidVendor_ = 0;
  std::uint16_t hidProduct_ = 0;
};

// Each meter's key in paths, topics and metrics: its name, else its serial number where no other
// unnamed meter has that number, else its device made safe ("/dev/ttyUSB0" as "ttyUSB0"). Throws
// ToolError(BadArguments) when two would have one key.
std::vector<std::string> meterKeys(const std::vector<MeterLabel>& labels);

// The tool's failure for a failed result of the library; `during` names the work ("while reading
// the power"). The exit status follows the error's kind (docs/zumeter.md).
ToolError toolError(const zudrv::Error& e, const std::string& during);

// Reads "VID:PID" (hexadecimal); throws ToolError(BadArguments).
void parseUsbIds(const std::string& text, std::uint16_t& vendor, std::uint16_t& product);
// Checks that tcp://HOST:PORT or rfc2217://HOST:PORT is well formed; throws ToolError(BadArguments).
void checkNetworkPath(const std::string& path);

}  // namespace zumeter
